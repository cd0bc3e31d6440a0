// C entry points of the reference front end: object registry, test hooks and
// the generated-routine stand-ins over RbfCovariance.
#include "frontend/reference_frontend.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "device/clock.h"
#include "frontend/rbf_covariance.h"
#include "frontend/routine_hooks.h"

namespace norvane::frontend {
namespace {

struct ReferenceObject {
    std::unique_ptr<RbfCovariance> cov;
    RoutineHooks hooks;
};

// What a description handle states about its object: the point count and the
// address of the training inputs that the engine sizes its blocks by.
struct Statement {
    std::int64_t object;
    std::int64_t n;
    const float* x;
};

// A handle resolved for a routine call: the object, and what the description
// that the handle came from states about it (none for the object's own handle,
// which states the object's own size and inputs).
struct Resolved {
    ReferenceObject* obj = nullptr;
    std::optional<Statement> statement;
};

// Live objects by handle. Handles come back from Python and the engine as
// plain integers; every entry point resolves them here before touching
// anything, so a stale or foreign handle is an error, not a wild pointer.
// Handles are drawn from a counter and never reused, so a handle of a closed
// object never names a later one, even when the later one gets the same
// memory.
class Registry {
public:
    static Registry& instance() {
        static Registry registry;
        return registry;
    }

    std::int64_t add(std::unique_ptr<ReferenceObject> obj) {
        std::lock_guard lock(mutex_);
        const std::int64_t handle = ++issued_;
        objects_.emplace(handle, std::move(obj));
        return handle;
    }

    // A new handle of the live object `object` for a description that states
    // n points at x; 0 when `object` is not live. Released with the object.
    std::int64_t state(std::int64_t object, std::int64_t n, const float* x) {
        std::lock_guard lock(mutex_);
        if (objects_.find(object) == objects_.end()) return 0;
        const std::int64_t handle = ++issued_;
        statements_.emplace(handle, Statement{object, n, x});
        return handle;
    }

    // The object of its own handle; description handles are not taken here.
    ReferenceObject* find(std::int64_t handle) {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(handle);
        return it == objects_.end() ? nullptr : it->second.get();
    }

    // The object of either kind of handle, with the description's statement;
    // no object for a handle that is not live.
    Resolved resolve(std::int64_t handle) {
        std::lock_guard lock(mutex_);
        if (auto it = objects_.find(handle); it != objects_.end())
            return {it->second.get(), std::nullopt};
        auto st = statements_.find(handle);
        if (st == statements_.end()) return {};
        auto it = objects_.find(st->second.object);
        if (it == objects_.end()) return {};
        return {it->second.get(), st->second};
    }

    bool remove(std::int64_t handle) {
        std::unique_ptr<ReferenceObject> doomed;
        {
            std::lock_guard lock(mutex_);
            auto it = objects_.find(handle);
            if (it == objects_.end()) return false;
            doomed = std::move(it->second);
            objects_.erase(it);
            for (auto st = statements_.begin(); st != statements_.end();)
                st = st->second.object == handle ? statements_.erase(st) : std::next(st);
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::int64_t issued_ = 0;
    std::unordered_map<std::int64_t, std::unique_ptr<ReferenceObject>> objects_;
    std::unordered_map<std::int64_t, Statement> statements_;
};

// Why a description's statement does not fit its object, or "" when it does.
std::string misfit(const std::optional<Statement>& statement, const RbfCovariance& cov) {
    if (!statement) return "";
    if (statement->n != cov.n())
        return "reference front end: the provider description gives n = " +
               std::to_string(statement->n) + ", but its covariance object has " +
               std::to_string(cov.n()) + " points";
    if (statement->x != cov.x())
        return "reference front end: the provider description's x_ptr is not the address of "
               "its covariance object's training inputs";
    return "";
}

char* malloc_text(const std::string& text) {
    char* p = static_cast<char*>(std::malloc(text.size() + 1));
    if (p) std::memcpy(p, text.c_str(), text.size() + 1);
    return p;
}

// Fills the caller's record (message and optional trace malloc'd, the caller
// frees both) and returns the failure byte.
std::uint8_t report(NorvaneRoutineError* err, const std::string& message,
                    const std::string* trace = nullptr) {
    if (err == nullptr) return 1;
    err->message = malloc_text(message);
    err->length = err->message ? message.size() : 0;
    err->capacity = err->message ? message.size() + 1 : 0;
    err->trace = trace ? malloc_text(*trace) : nullptr;
    err->has_trace = err->trace ? 1 : 0;
    return 1;
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Handles come from a counter and are never reused, so a handle the registry
// does not know belongs to an object that is gone (or was never issued).
std::string unknown_handle(std::int64_t handle) {
    return "reference front end: unknown provider handle " + std::to_string(handle) +
           ": its covariance object was closed or garbage-collected; keep a reference to the "
           "object (the ReferenceKernel) for as long as its provider_info() is used";
}

void fill_nan(float* out, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) out[i] = kNaN;
}

// One routine call: resolves the handle, counts the call and fires an armed
// injection. A routine proceeds only when entered() is true. An entered call
// is recorded with its column count and wall time when it ends.
class Call {
public:
    Call(std::int64_t handle, RoutineId id, NorvaneRoutineError* err)
        : id_(id), err_(err), start_ns_(norvane::device::monotonic_ns()) {
        const Resolved resolved = Registry::instance().resolve(handle);
        if (!resolved.obj) {
            report(err_, unknown_handle(handle));
            return;
        }
        // A description of another size or other inputs than the object's
        // gets no product: its caller's blocks are not the object's size.
        if (const std::string why = misfit(resolved.statement, *resolved.obj->cov); !why.empty()) {
            report(err_, why);
            return;
        }
        obj_ = resolved.obj;
        const RoutineHooks::Entry entry = obj_->hooks.enter(id);
        if (entry.injection == Injection::fail) {
            const std::string name = routine_info(id).name;
            const std::string trace = "norvane_reference_frontend::" + name;
            report(err_, "injected failure in " + name + " (call " + std::to_string(entry.call) + ")",
                   &trace);
            obj_ = nullptr;
            return;
        }
        nan_ = entry.injection == Injection::nan;
    }

    ~Call() {
        if (obj_) obj_->hooks.record(id_, cols_, norvane::device::monotonic_ns() - start_ns_);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    bool entered() const { return obj_ != nullptr; }
    // The column count the call is recorded with (0 until set).
    void set_cols(std::int64_t cols) { cols_ = cols; }
    bool nan() const { return nan_; }
    RbfCovariance& cov() { return *obj_->cov; }

    std::uint8_t fail(const std::string& what) {
        return report(err_, std::string(routine_info(id_).name) + ": " + what);
    }
    std::uint8_t finish(const Status& status) {
        return status.ok() ? 0 : report(err_, status.message());
    }

private:
    RoutineId id_;
    NorvaneRoutineError* err_;
    std::int64_t start_ns_;
    std::int64_t cols_ = 0;
    ReferenceObject* obj_ = nullptr;
    bool nan_ = false;
};

// Common checks of a block product; true when the call has work to do.
bool check_cols(Call& call, std::int64_t num_cols, std::uint8_t& result) {
    if (num_cols < 0) {
        result = call.fail("num_cols must not be negative (got " + std::to_string(num_cols) + ")");
        return false;
    }
    call.set_cols(num_cols);
    result = 0;
    return num_cols > 0;
}

bool check_test_points(Call& call, const float* x_test, std::int64_t n_test,
                       std::uint8_t& result) {
    if (n_test < 0) {
        result = call.fail("n_test must not be negative (got " + std::to_string(n_test) + ")");
        return false;
    }
    if (n_test > 0 && x_test == nullptr) {
        result = call.fail("x_test is null");
        return false;
    }
    result = 0;
    return n_test > 0;
}

bool all_set(std::initializer_list<const void*> ptrs) {
    for (const void* p : ptrs)
        if (p == nullptr) return false;
    return true;
}

// Every parameter's derivative product into out, parameter-major (parameter
// p's block at p * n * num_cols); the mixed covariance's when `cat` is given.
std::uint8_t fused_gradient(Call& call, float* out, const float* in, std::int64_t num_cols,
                            const CategoricalInputs* cat) {
    if (!call.entered()) return 1;
    std::uint8_t result;
    if (!check_cols(call, num_cols, result)) return result;
    if (!all_set({out, in})) return call.fail("null block address");
    RbfCovariance& cov = call.cov();
    const std::int64_t block = cov.n() * num_cols;
    if (call.nan()) return fill_nan(out, cov.num_params() * block), 0;
    std::vector<GradientTarget> targets;
    for (std::int64_t p = 0; p < cov.num_params(); ++p) targets.push_back({p, out + p * block});
    return call.finish(cat ? cov.mixed_gradients(targets, in, num_cols, *cat)
                           : cov.gradients(targets, in, num_cols));
}

}  // namespace
}  // namespace norvane::frontend

using namespace norvane::frontend;
using norvane::Status;

extern "C" {

uint8_t norvane_ref_create(int64_t* out_handle, const float* x, int64_t n, int64_t dim,
                           int32_t kernel, int32_t route, int64_t noise_mode,
                           const float* params, int64_t num_params, float noise,
                           const float* noise_vector, NorvaneRoutineError* err) {
    if (out_handle == nullptr) return report(err, "reference front end: out_handle is null");
    if (kernel != NORVANE_REF_RBF_ISOTROPIC && kernel != NORVANE_REF_RBF_ARD)
        return report(err, "reference front end: unknown kernel " + std::to_string(kernel));
    if (route != NORVANE_REF_MATRIX_FREE && route != NORVANE_REF_MATERIALIZED)
        return report(err, "reference front end: unknown route " + std::to_string(route));
    RbfConfig config;
    config.x = x;
    config.n = n;
    config.dim = dim;
    config.variant = kernel == NORVANE_REF_RBF_ARD ? RbfVariant::ard : RbfVariant::isotropic;
    config.route = route == NORVANE_REF_MATERIALIZED ? CovarianceRoute::materialized
                                                     : CovarianceRoute::matrix_free;
    config.noise_mode = noise_mode;
    config.params = params;
    config.num_params = num_params;
    config.noise = noise;
    config.noise_vector = noise_vector;
    auto cov = RbfCovariance::create(config);
    if (!cov.ok()) return report(err, cov.status().message());
    auto obj = std::make_unique<ReferenceObject>();
    obj->cov = std::move(cov).value();
    *out_handle = Registry::instance().add(std::move(obj));
    return 0;
}

uint8_t norvane_ref_destroy(int64_t handle) { return Registry::instance().remove(handle) ? 0 : 1; }

int64_t norvane_ref_state(int64_t handle, int64_t n, const float* x) {
    return Registry::instance().state(handle, n, x);
}

int64_t norvane_ref_num_params(int64_t handle) {
    ReferenceObject* obj = Registry::instance().find(handle);
    return obj ? obj->cov->num_params() : -1;
}

const float* norvane_ref_x_ptr(int64_t handle) {
    ReferenceObject* obj = Registry::instance().find(handle);
    return obj ? obj->cov->x() : nullptr;
}

void norvane_ref_set_panel_width(int64_t handle, int64_t width) {
    if (ReferenceObject* obj = Registry::instance().find(handle)) obj->cov->set_panel_width(width);
}

void norvane_ref_free(void* ptr) { std::free(ptr); }

int64_t norvane_ref_call_count(int64_t handle, const char* routine) {
    ReferenceObject* obj = Registry::instance().find(handle);
    if (!obj || !routine) return -1;
    const auto id = routine_by_name(routine);
    return id ? obj->hooks.count(*id) : -1;
}

int64_t norvane_ref_shape_counts(int64_t handle, NorvaneRefShapeCount* out, int64_t capacity) {
    ReferenceObject* obj = Registry::instance().find(handle);
    if (!obj) return -1;
    int64_t count = 0;
    obj->hooks.each_shape([&](const ShapeRecord& r) {
        if (out != nullptr && count < capacity)
            out[count] = {routine_info(r.routine).name, r.cols, r.calls, r.nanoseconds};
        ++count;
    });
    return count;
}

void norvane_ref_reset_call_counts(int64_t handle) {
    if (ReferenceObject* obj = Registry::instance().find(handle)) obj->hooks.reset_counts();
}

uint8_t norvane_ref_inject(int64_t handle, const char* routine, int64_t k, int32_t kind,
                           NorvaneRoutineError* err) {
    ReferenceObject* obj = Registry::instance().find(handle);
    if (!obj) return report(err, unknown_handle(handle));
    const auto id = routine ? routine_by_name(routine) : std::nullopt;
    if (!id)
        return report(err, std::string("reference front end: unknown routine '") +
                               (routine ? routine : "") + "'");
    if (k < 1) return report(err, "reference front end: k must be at least 1 (got " +
                                      std::to_string(k) + ")");
    const RoutineInfo& info = routine_info(*id);
    if (kind == NORVANE_REF_INJECT_FAIL) {
        if (!info.fallible)
            return report(err, std::string("reference front end: ") + info.name + " cannot fail");
        obj->hooks.arm(*id, k, Injection::fail);
    } else if (kind == NORVANE_REF_INJECT_NAN) {
        if (!info.float_outputs)
            return report(err,
                          std::string("reference front end: ") + info.name + " has no float output");
        obj->hooks.arm(*id, k, Injection::nan);
    } else {
        return report(err, "reference front end: unknown injection kind " + std::to_string(kind));
    }
    return 0;
}

void norvane_ref_clear_injections(int64_t handle) {
    if (ReferenceObject* obj = Registry::instance().find(handle)) obj->hooks.clear();
}

uint8_t norvane_ref_forward_matvec(int64_t h, float* out, const float* in, int64_t num_cols,
                                   NorvaneRoutineError* err) {
    Call call(h, RoutineId::forward_matvec, err);
    if (!call.entered()) return 1;
    std::uint8_t result;
    if (!check_cols(call, num_cols, result)) return result;
    if (!all_set({out, in})) return call.fail("null block address");
    if (call.nan()) return fill_nan(out, call.cov().n() * num_cols), 0;
    return call.finish(call.cov().forward(out, in, num_cols));
}

uint8_t norvane_ref_gradient_matvec(int64_t h, float* out, const float* in, int64_t num_cols,
                                    int64_t param_index, uint8_t /*sync*/,
                                    NorvaneRoutineError* err) {
    Call call(h, RoutineId::gradient_matvec, err);
    if (!call.entered()) return 1;
    const int64_t p_count = call.cov().num_params();
    if (param_index < 0 || param_index >= p_count)
        return call.fail("param_index " + std::to_string(param_index) + " out of range for " +
                         std::to_string(p_count) + " hyperparameters");
    std::uint8_t result;
    if (!check_cols(call, num_cols, result)) return result;
    if (!all_set({out, in})) return call.fail("null block address");
    if (call.nan()) return fill_nan(out, call.cov().n() * num_cols), 0;
    const GradientTarget target{param_index, out};
    return call.finish(call.cov().gradients({&target, 1}, in, num_cols));
}

uint8_t norvane_ref_fused_gradient_matvec(int64_t h, float* out, const float* in,
                                          int64_t num_cols, NorvaneRoutineError* err) {
    Call call(h, RoutineId::fused_gradient_matvec, err);
    return fused_gradient(call, out, in, num_cols, nullptr);
}

uint8_t norvane_ref_fused_ls_os_gradient_matvec(int64_t h, float* out_0, float* out_1,
                                                const float* in, int64_t num_cols,
                                                NorvaneRoutineError* err) {
    Call call(h, RoutineId::fused_ls_os_gradient_matvec, err);
    if (!call.entered()) return 1;
    RbfCovariance& cov = call.cov();
    if (cov.num_params() != 2)
        return call.fail("needs 2 hyperparameters, the kernel has " +
                         std::to_string(cov.num_params()));
    std::uint8_t result;
    if (!check_cols(call, num_cols, result)) return result;
    if (!all_set({out_0, out_1, in})) return call.fail("null block address");
    if (call.nan()) {
        fill_nan(out_0, cov.n() * num_cols);
        fill_nan(out_1, cov.n() * num_cols);
        return 0;
    }
    const GradientTarget targets[] = {{0, out_0}, {1, out_1}};
    return call.finish(cov.gradients(targets, in, num_cols));
}

uint8_t norvane_ref_fused_3param_gradient_matvec(int64_t h, float* out_0, float* out_1,
                                                 float* out_2, const float* in, int64_t num_cols,
                                                 NorvaneRoutineError* err) {
    Call call(h, RoutineId::fused_3param_gradient_matvec, err);
    if (!call.entered()) return 1;
    RbfCovariance& cov = call.cov();
    if (cov.num_params() != 3)
        return call.fail("needs 3 hyperparameters, the kernel has " +
                         std::to_string(cov.num_params()));
    std::uint8_t result;
    if (!check_cols(call, num_cols, result)) return result;
    if (!all_set({out_0, out_1, out_2, in})) return call.fail("null block address");
    if (call.nan()) {
        for (float* o : {out_0, out_1, out_2}) fill_nan(o, cov.n() * num_cols);
        return 0;
    }
    // The engine's order: hyperparameter 2 in the second output, 1 in the third.
    const GradientTarget targets[] = {{0, out_0}, {2, out_1}, {1, out_2}};
    return call.finish(cov.gradients(targets, in, num_cols));
}

uint8_t norvane_ref_extract_diagonal(int64_t h, float* out, NorvaneRoutineError* err) {
    Call call(h, RoutineId::extract_diagonal, err);
    if (!call.entered()) return 1;
    if (!out) return call.fail("null output address");
    if (call.nan()) return fill_nan(out, call.cov().n()), 0;
    call.cov().constant_diagonal(out, call.cov().n());
    return 0;
}

uint8_t norvane_ref_update_params(int64_t h, const float* params, NorvaneRoutineError* err) {
    Call call(h, RoutineId::update_params, err);
    if (!call.entered()) return 1;
    const Status status = call.cov().set_params(params);
    return status.ok() ? 0 : call.fail(status.message());
}

uint8_t norvane_ref_get_params(int64_t h, float* out, int64_t capacity, NorvaneRoutineError* err) {
    Call call(h, RoutineId::get_params, err);
    if (!call.entered()) return 1;
    if (!out) return call.fail("null output address");
    const std::vector<float>& params = call.cov().params();
    if (capacity < static_cast<std::int64_t>(params.size()))
        return call.fail("the object has " + std::to_string(params.size()) +
                         " hyperparameters, the output has room for " + std::to_string(capacity));
    if (call.nan()) return fill_nan(out, static_cast<std::int64_t>(params.size())), 0;
    std::copy(params.begin(), params.end(), out);
    return 0;
}

uint8_t norvane_ref_describe(int64_t h, NorvaneProviderShape* out, NorvaneRoutineError* err) {
    Call call(h, RoutineId::describe, err);
    if (!call.entered()) return 1;
    if (!out) return call.fail("null output address");
    const RbfCovariance& cov = call.cov();
    *out = {cov.n(), cov.dim(), cov.num_params(),
            static_cast<int64_t>(reinterpret_cast<std::uintptr_t>(cov.x()))};
    return 0;
}

void norvane_ref_update_noise(int64_t h, float noise) {
    Call call(h, RoutineId::update_noise, nullptr);
    if (call.entered()) call.cov().set_noise(noise);
}

float norvane_ref_get_noise(int64_t h) {
    Call call(h, RoutineId::get_noise, nullptr);
    if (!call.entered() || call.nan()) return kNaN;
    return call.cov().noise();
}

int64_t norvane_ref_get_noise_mode(int64_t h) {
    Call call(h, RoutineId::get_noise_mode, nullptr);
    return call.entered() ? call.cov().noise_mode() : 0;
}

float* norvane_ref_get_noise_vector_ptr(int64_t h) {
    Call call(h, RoutineId::get_noise_vector_ptr, nullptr);
    return call.entered() ? call.cov().noise_vector() : nullptr;
}

float norvane_ref_get_diagonal_value(int64_t h) {
    Call call(h, RoutineId::get_diagonal_value, nullptr);
    if (!call.entered() || call.nan()) return kNaN;
    return call.cov().diagonal_value();
}

uint8_t norvane_ref_cross_matvec(int64_t h, float* out, const float* x_test, const float* v,
                                 int64_t n_test, int64_t num_cols, NorvaneRoutineError* err) {
    Call call(h, RoutineId::cross_matvec, err);
    if (!call.entered()) return 1;
    std::uint8_t result;
    if (!check_test_points(call, x_test, n_test, result)) return result;
    if (!check_cols(call, num_cols, result)) return result;
    if (!all_set({out, v})) return call.fail("null block address");
    if (call.nan()) return fill_nan(out, n_test * num_cols), 0;
    return call.finish(call.cov().cross(out, x_test, v, n_test, num_cols));
}

uint8_t norvane_ref_extract_diagonal_test(int64_t h, float* out, const float* x_test,
                                          int64_t n_test, NorvaneRoutineError* err) {
    Call call(h, RoutineId::extract_diagonal_test, err);
    if (!call.entered()) return 1;
    std::uint8_t result;
    if (!check_test_points(call, x_test, n_test, result)) return result;
    if (!out) return call.fail("null output address");
    if (call.nan()) return fill_nan(out, n_test), 0;
    call.cov().constant_diagonal(out, n_test);
    return 0;
}

uint8_t norvane_ref_fill_cross_covariance(int64_t h, float* out, const float* x_test,
                                          int64_t n_test, NorvaneRoutineError* err) {
    Call call(h, RoutineId::fill_cross_covariance, err);
    if (!call.entered()) return 1;
    std::uint8_t result;
    if (!check_test_points(call, x_test, n_test, result)) return result;
    call.set_cols(n_test);
    if (!out) return call.fail("null output address");
    if (call.nan()) return fill_nan(out, call.cov().n() * n_test), 0;
    return call.finish(call.cov().fill_cross(out, x_test, n_test));
}

uint8_t norvane_ref_mixed_forward_matvec(int64_t h, float* out, const float* in,
                                         const int32_t* codes, const float* corr,
                                         const int32_t* offsets, const int32_t* levels,
                                         int64_t num_cat_vars, int64_t num_cols, float noise,
                                         NorvaneRoutineError* err) {
    Call call(h, RoutineId::mixed_forward_matvec, err);
    if (!call.entered()) return 1;
    std::uint8_t result;
    if (!check_cols(call, num_cols, result)) return result;
    if (!all_set({out, in})) return call.fail("null block address");
    if (call.nan()) return fill_nan(out, call.cov().n() * num_cols), 0;
    const CategoricalInputs cat{codes, corr, offsets, levels, num_cat_vars};
    return call.finish(call.cov().mixed_forward(out, in, num_cols, noise, cat));
}

uint8_t norvane_ref_mixed_fused_gradient_matvec(int64_t h, float* out, const float* in,
                                                const int32_t* codes, const float* corr,
                                                const int32_t* offsets, const int32_t* levels,
                                                int64_t num_cat_vars, int64_t num_cols,
                                                NorvaneRoutineError* err) {
    Call call(h, RoutineId::mixed_fused_gradient_matvec, err);
    const CategoricalInputs cat{codes, corr, offsets, levels, num_cat_vars};
    return fused_gradient(call, out, in, num_cols, &cat);
}

uint8_t norvane_ref_mixed_cross_matvec(int64_t h, float* out, const float* x_test,
                                       const float* v, const int32_t* test_codes,
                                       const int32_t* train_codes, const float* corr,
                                       const int32_t* offsets, const int32_t* levels,
                                       int64_t num_cat_vars, int64_t n_test, int64_t num_cols,
                                       NorvaneRoutineError* err) {
    Call call(h, RoutineId::mixed_cross_matvec, err);
    if (!call.entered()) return 1;
    std::uint8_t result;
    if (!check_test_points(call, x_test, n_test, result)) return result;
    if (!check_cols(call, num_cols, result)) return result;
    if (!all_set({out, v})) return call.fail("null block address");
    if (call.nan()) return fill_nan(out, n_test * num_cols), 0;
    const CategoricalInputs cat{train_codes, corr, offsets, levels, num_cat_vars};
    return call.finish(call.cov().mixed_cross(out, x_test, v, test_codes, n_test, num_cols, cat));
}

uint8_t norvane_ref_mixed_extract_diagonal(int64_t h, float* out, const int32_t* codes,
                                           const float* corr, const int32_t* offsets,
                                           const int32_t* levels, int64_t num_cat_vars,
                                           NorvaneRoutineError* err) {
    Call call(h, RoutineId::mixed_extract_diagonal, err);
    if (!call.entered()) return 1;
    if (!out) return call.fail("null output address");
    if (call.nan()) return fill_nan(out, call.cov().n()), 0;
    const CategoricalInputs cat{codes, corr, offsets, levels, num_cat_vars};
    return call.finish(call.cov().mixed_diagonal(out, cat));
}

uint8_t norvane_ref_mixed_materialize(int64_t h, const int32_t* codes, const float* corr,
                                      const int32_t* offsets, const int32_t* levels,
                                      int64_t num_cat_vars, NorvaneRoutineError* err) {
    Call call(h, RoutineId::mixed_materialize, err);
    if (!call.entered()) return 1;
    const CategoricalInputs cat{codes, corr, offsets, levels, num_cat_vars};
    return call.finish(call.cov().materialize_mixed(cat));
}

uint8_t norvane_ref_kronecker_forward_matvec(int64_t h, float* out, const float* in,
                                             const float* task_matrix, const float* task_noise,
                                             int64_t num_cols, int64_t num_tasks,
                                             float outputscale, NorvaneRoutineError* err) {
    Call call(h, RoutineId::kronecker_forward_matvec, err);
    if (!call.entered()) return 1;
    std::uint8_t result;
    if (!check_cols(call, num_cols, result)) return result;
    if (!all_set({out, in, task_matrix, task_noise})) return call.fail("null block address");
    if (call.nan()) return fill_nan(out, call.cov().n() * num_tasks * num_cols), 0;
    return call.finish(call.cov().kronecker_forward(out, in, task_matrix, task_noise, num_cols,
                                                    num_tasks, outputscale));
}

uint8_t norvane_ref_kronecker_gradient_matvec(int64_t h, float* out, const float* in,
                                              const float* task_matrix, int64_t num_cols,
                                              int64_t num_tasks, float outputscale,
                                              NorvaneRoutineError* err) {
    Call call(h, RoutineId::kronecker_gradient_matvec, err);
    if (!call.entered()) return 1;
    std::uint8_t result;
    if (!check_cols(call, num_cols, result)) return result;
    if (!all_set({out, in, task_matrix})) return call.fail("null block address");
    RbfCovariance& cov = call.cov();
    if (call.nan()) return fill_nan(out, (cov.num_params() + 1) * cov.n() * num_tasks * num_cols), 0;
    return call.finish(
        cov.kronecker_gradients(out, in, task_matrix, num_cols, num_tasks, outputscale));
}

}  // extern "C"
