#include "kernels/jit/mixed_prediction_args.h"

#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernels/jit/argument_checks.h"
#include "kernels/jit/binding_args.h"
#include "kernels/jit/binding_transfers.h"
#include "kernels/jit/categorical_args.h"
#include "kernels/jit/jit_engine_binding_helpers.h"
#include "kernels/jit/prediction_args.h"
#include "kernels/jit/provider_from_info.h"
#include "kernels/jit/py_array_view.h"
#include "kernels/jit/py_status.h"
#include "kernels/jit/py_values.h"
#include "kernels/py_conversion.h"

namespace norvane::kernels::jit::mixed_prediction_args {

namespace {

namespace h = jit_engine_binding_helpers;
using binding_args::PositionalArgs;
using binding_transfers::as_count;
using binding_transfers::at_site;
using device::GpuBuffer;
using device::GpuContext;
using device::HostStagingBuffer;

constexpr Py_ssize_t kNumFields = 20;

// The positional arguments by position, for the messages of failed
// conversions.
constexpr std::string_view kNames[] = {
    "provider_info",       "train_targets",          "test_inputs",
    "train_categorical_codes", "test_categorical_codes", "kernel_params",
    "scalar_noise",        "mean_offset",            "categorical_correlations",
    "categorical_matrix_offsets", "categorical_levels", "n_train",
    "n_test",              "input_dim",              "num_cat_vars",
    "max_cg_iter",         "cg_tol",                 "unused",
    "lanczos_rank_override", "training_route_code",
};

std::string prefix(const MixedFunction& fn) { return std::string(fn.name) + ": "; }

// An array field as a flattened C-contiguous array of `dtype` holding exactly
// `expected` values (-1: any count) in the shape of `form`; with `or_flat`,
// a one-dimensional array of those values is taken too (the packed codes).
struct ShapeRule {
    binding_args::Form form;
    bool or_flat = false;
};

// Integer arrays are read as 64-bit values through the categorical reader
// (which refuses NaN and infinite floating-point entries); float arrays as
// float32. A failed conversion names the argument.
Result<PyRef> checked_array(PyObject* numpy, const PositionalArgs& a, Py_ssize_t index,
                            const char* dtype, const MixedFunction& fn, std::string_view what,
                            std::int64_t expected, std::string_view reason, const ShapeRule& rule) {
    PyRef array;
    if (std::string_view(dtype) == "int64") {
        NORVANE_ASSIGN_OR_RETURN(array,
                                 categorical_args::integer_array(numpy, a.at(index), fn.name, what));
    } else {
        Result<PyRef> converted = contiguous_array(numpy, a.at(index), dtype);
        if (!converted.ok()) return a.named(index, converted.status());
        array = std::move(converted).value();
    }
    NORVANE_ASSIGN_OR_RETURN(std::vector<std::int64_t> shape,
                             binding_args::array_shape(array.get()));
    // A vector of another length is refused by its count below.
    const bool vector = shape.size() == 1 && (rule.or_flat || rule.form.dims.size() == 1);
    if (!vector)
        NORVANE_TRY(binding_args::require_form(shape, rule.form, prefix(fn) + std::string(what)));
    PyRef flat = PyRef::steal(PyObject_CallMethod(array.get(), "flatten", nullptr));
    if (!flat) return status_from_python_error();
    NORVANE_ASSIGN_OR_RETURN(std::int64_t size, binding_args::array_size(flat.get()));
    if (expected >= 0)
        NORVANE_TRY(
            binding_args::require_size(size, expected, prefix(fn) + std::string(what), reason));
    return flat;
}

// Two-dimensional test inputs (argument 2) must have the description's
// width; any other shape is refused with the form later.
Status check_test_input_width(PyObject* numpy, const PositionalArgs& a, const MixedFunction& fn,
                              std::int64_t dim) {
    Result<PyRef> converted = contiguous_array(numpy, a.at(2), "float32");
    if (!converted.ok()) return a.named(2, converted.status());
    NORVANE_ASSIGN_OR_RETURN(std::vector<std::int64_t> shape,
                             binding_args::array_shape(converted.value().get()));
    if (shape.size() != 2) return Status();
    return argument_checks::require_input_width(shape[1], dim, fn.name, "test_inputs");
}

// Levels in [1, 2^31), each variable's L x L matrix inside the packed
// correlations and a correlation matrix, and every code of both code arrays in [0, L). The integer
// arrays were read as 64-bit values, so that nothing wraps into range on its
// way to the routines' 32-bit arrays.
Status check_categorical(const MixedFunction& fn, const MixedPredictionCall& c) {
    constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();
    NORVANE_ASSIGN_OR_RETURN(auto levels_view, ArrayValues<std::int64_t>::of(c.levels.get()));
    NORVANE_ASSIGN_OR_RETURN(auto offsets_view, ArrayValues<std::int64_t>::of(c.offsets.get()));
    std::span<const std::int64_t> levels = levels_view.values();
    std::span<const std::int64_t> offsets = offsets_view.values();
    for (std::int64_t v = 0; v < c.num_cat_vars; ++v) {
        const std::int64_t levels_v = levels[static_cast<std::size_t>(v)];
        const std::int64_t offset = offsets[static_cast<std::size_t>(v)];
        const std::string var = " of categorical variable " + std::to_string(v);
        if (levels_v < 1 || levels_v > kMax32)
            return Status::error(prefix(fn) + "categorical_levels" + var + " is " +
                                 std::to_string(levels_v) + ", expected 1 to " +
                                 std::to_string(kMax32));
        if (offset < 0 || offset > kMax32 || offset + levels_v * levels_v > c.num_correlations)
            return Status::error(prefix(fn) + "the " + std::to_string(levels_v) + " x " +
                                 std::to_string(levels_v) + " correlation matrix" + var +
                                 " at offset " + std::to_string(offset) +
                                 " does not lie inside categorical_correlations (" +
                                 std::to_string(c.num_correlations) + " values)");
    }
    NORVANE_ASSIGN_OR_RETURN(auto corr_view, ArrayValues<float>::of(c.correlations.get()));
    const float* corr = corr_view.values().data();
    for (std::int64_t v = 0; v < c.num_cat_vars; ++v)
        NORVANE_TRY(argument_checks::require_correlation_matrix(
            corr + offsets[static_cast<std::size_t>(v)], levels[static_cast<std::size_t>(v)],
            fn.name,
            "categorical_correlations (the matrix of categorical variable " + std::to_string(v) +
                ")"));
    const std::pair<PyObject*, std::pair<const char*, std::int64_t>> code_arrays[] = {
        {c.train_codes.get(), {"train_categorical_codes", c.n_train}},
        {c.test_codes.get(), {"test_categorical_codes", c.n_test}},
    };
    for (const auto& [array, named] : code_arrays) {
        const auto& [what, n] = named;
        NORVANE_ASSIGN_OR_RETURN(auto view, ArrayValues<std::int64_t>::of(array));
        std::span<const std::int64_t> codes = view.values();
        for (std::int64_t v = 0; v < c.num_cat_vars; ++v) {
            const std::int64_t levels_v = levels[static_cast<std::size_t>(v)];
            for (std::int64_t i = 0; i < n; ++i) {
                const std::int64_t code = codes[static_cast<std::size_t>(v * n + i)];
                if (code < 0 || code >= levels_v)
                    return Status::error(prefix(fn) + what + " holds level " +
                                         std::to_string(code) + " for categorical variable " +
                                         std::to_string(v) + " at point " + std::to_string(i) +
                                         ", outside [0, " + std::to_string(levels_v) + ")");
            }
        }
    }
    return Status();
}

// The twelve keys of the description, by the shared reader; its "n" must be
// n_train.
Status read_description(const MixedFunction& fn, PyObject* info, MixedPredictionCall& c) {
    NORVANE_ASSIGN_OR_RETURN(
        const ProviderDescription d,
        read_provider_description(info, ProviderReader::mixed_single_output_prediction));
    const ErasedJITProviderParts& q = d.parts;
    if (q.n != c.n_train)
        return Status::error(prefix(fn) + "the provider description's n is " + std::to_string(q.n) +
                             " but n_train is " + std::to_string(c.n_train));
    c.num_gradient_params = q.num_gradient_params;
    c.state_parts = q;
    c.parts = MixedPredictionProviderParts{.provider_ptr = q.provider_ptr,
                                           .n = q.n,
                                           .x_ptr = q.x_ptr,
                                           .extract_diagonal = q.extract_diagonal,
                                           .update_params = q.update_params,
                                           .update_noise = q.update_noise,
                                           .get_noise = q.get_noise,
                                           .get_diagonal_value = q.get_diagonal_value,
                                           .mixed_forward_matvec = q.mixed_forward_matvec,
                                           .mixed_cross_matvec = q.mixed_cross_matvec,
                                           .mixed_materialize = q.mixed_materialize};
    return Status();
}

// Stages `count` values of `array` in a host buffer of `elements` values and,
// when `dev` is given, copies them into a device buffer of the same size.
template <class T>
Status upload(GpuContext& ctx, PyObject* array, std::int64_t count, std::size_t elements,
              HostStagingBuffer<T>& host, GpuBuffer<T>* dev) {
    NORVANE_ASSIGN_OR_RETURN(host, at_site(ctx.alloc_host<T>(elements)));
    NORVANE_TRY(at_site(ctx.synchronize()));
    if constexpr (std::is_same_v<T, float>) {
        NORVANE_TRY(py_conversion::bulk_copy_to_host_buffer(array, host, count));
    } else {
        NORVANE_TRY(py_conversion::bulk_copy_int32_to_host_buffer(array, host, count));
    }
    if (dev == nullptr) return Status();
    NORVANE_ASSIGN_OR_RETURN(*dev, at_site(ctx.alloc<T>(elements)));
    return at_site(ctx.copy_bytes(dev->data(), host.data(), elements * sizeof(T),
                                  device::CopyKind::host_to_device));
}

std::size_t at_least_one(std::int64_t count) { return count > 0 ? as_count(count) : 1; }

}  // namespace

Result<MixedPredictionCall> read_mixed_prediction_call(PyObject* args, const MixedFunction& fn) {
    namespace ac = argument_checks;
    PositionalArgs a(args, fn.name, kNames);
    NORVANE_TRY(a.count(kNumFields, PY_SSIZE_T_MAX,
                        std::string(fn.name) + "() expects at least 20 positional arguments, got " +
                            std::to_string(a.size()))
                    .status());
    NORVANE_TRY(binding_args::require_description_mappings(a, kNames));
    MixedPredictionCall c;
    NORVANE_ASSIGN_OR_RETURN(c.numpy, binding_args::import_numpy());
    PyObject* info = a.at(0);
    // The counts (n_train, n_test, input_dim, num_cat_vars) are integer
    // settings like the others: 12.0 reads as 12, 12.5 is refused.
    NORVANE_TRY(a.read({{6, &c.scalar_noise}, {7, &c.mean_offset}, {11, &c.n_train},
                        {12, &c.n_test}, {13, &c.input_dim}, {14, &c.num_cat_vars},
                        {15, &c.max_cg_iter}, {16, &c.cg_tol}}));
    // Argument 17 must be an integer, nothing more; the mean alone reads no
    // rank, but every function takes the same integers.
    std::int64_t unused = 0, rank_override = 0;
    NORVANE_TRY(a.read({{17, &unused}, {18, &rank_override}}));
    NORVANE_TRY(a.read({{19, &c.route}}));
    NORVANE_TRY(argument_checks::require_public_route(c.route, a.label(19)));
    if (fn.reads_rank) {
        NORVANE_ASSIGN_OR_RETURN(c.lanczos_rank, h::_resolve_exact_predict_lanczos_rank(
                                                     info, rank_override, true, c.route == 1));
        c.lanczos_rank = ac::lanczos_rank_within(c.lanczos_rank, c.n_train);
    }

    // Scalars. Without a training point there is no model to condition on,
    // without a test point nothing to predict.
    NORVANE_TRY(ac::require_at_least(c.n_train, 1, fn.name, "n_train"));
    NORVANE_TRY(ac::require_at_least(c.n_test, 1, fn.name, "n_test"));
    NORVANE_TRY(ac::require_not_negative(c.num_cat_vars, fn.name, "num_cat_vars"));
    // Every solve needs at least one step: with none the weights would be 0
    // and the mean the prior mean.
    NORVANE_TRY(ac::require_at_least(c.max_cg_iter, 1, fn.name, "max_cg_iter"));
    NORVANE_TRY(
        binding_args::require_finite_non_negative(c.scalar_noise, prefix(fn) + "scalar_noise"));
    NORVANE_TRY(binding_args::require_finite(c.mean_offset, prefix(fn) + "mean_offset"));
    // A tolerance of 0 or below is meaningful: the solves then run to their limit.
    NORVANE_TRY(binding_args::require_finite(c.cg_tol, prefix(fn) + "cg_tol"));
    if (fn.builds_root) {
        // The root (n_train x rank) and its projections (n_test x rank).
        NORVANE_TRY(prediction_args::check_love_root_fits(c.n_train, c.lanczos_rank, fn.name));
        NORVANE_TRY(prediction_args::check_love_root_fits(c.n_test, c.lanczos_rank, fn.name));
    }

    NORVANE_TRY(read_description(fn, info, c));
    // The routines read `dim` values per test point whatever input_dim says:
    // fewer would be read past their end, more at the wrong points.
    NORVANE_ASSIGN_OR_RETURN(const std::int64_t dim, ac::described_dim(info, fn.name));
    PyObject* np = c.numpy.get();
    // The width of two-dimensional test inputs first, by the shared rule;
    // then the count the caller gave for it.
    NORVANE_TRY(check_test_input_width(np, a, fn, dim));
    if (c.input_dim != dim)
        return Status::error(prefix(fn) + "input_dim is " + std::to_string(c.input_dim) +
                             ", the covariance's description has dim=" + std::to_string(dim));
    NORVANE_ASSIGN_OR_RETURN(
        const std::int64_t test_count,
        ac::checked_product(c.n_test, c.input_dim, fn.name, "n_test * input_dim"));
    NORVANE_ASSIGN_OR_RETURN(
        const std::int64_t train_code_count,
        ac::checked_product(c.num_cat_vars, c.n_train, fn.name, "num_cat_vars * n_train"));
    NORVANE_ASSIGN_OR_RETURN(
        const std::int64_t test_code_count,
        ac::checked_product(c.num_cat_vars, c.n_test, fn.name, "num_cat_vars * n_test"));

    // Arrays: converted, measured, then their values checked.
    using binding_args::any_vector_form;
    using binding_args::matrix_form;
    using binding_args::vector_form;
    NORVANE_ASSIGN_OR_RETURN(c.train_targets,
                             checked_array(np, a, 1, "float32", fn, "train_targets", c.n_train,
                                           "n_train", {vector_form(c.n_train, "n_train")}));
    NORVANE_ASSIGN_OR_RETURN(
        c.test_inputs,
        checked_array(np, a, 2, "float32", fn, "test_inputs", test_count, "n_test * input_dim",
                      {matrix_form(c.n_test, c.input_dim, "n_test", "input_dim")}));
    NORVANE_ASSIGN_OR_RETURN(
        c.train_codes,
        checked_array(np, a, 3, "int64", fn, "train_categorical_codes", train_code_count,
                      "num_cat_vars * n_train",
                      {matrix_form(c.num_cat_vars, c.n_train, "num_cat_vars", "n_train"), true}));
    NORVANE_ASSIGN_OR_RETURN(
        c.test_codes,
        checked_array(np, a, 4, "int64", fn, "test_categorical_codes", test_code_count,
                      "num_cat_vars * n_test",
                      {matrix_form(c.num_cat_vars, c.n_test, "num_cat_vars", "n_test"), true}));
    NORVANE_ASSIGN_OR_RETURN(
        c.kernel_params,
        checked_array(np, a, 5, "float32", fn, "kernel_params", c.num_gradient_params,
                      "num_gradient_params of the provider description",
                      {vector_form(c.num_gradient_params, "num_gradient_params")}));
    NORVANE_ASSIGN_OR_RETURN(
        c.correlations,
        checked_array(
            np, a, 8, "float32", fn, "categorical_correlations", -1, "",
            {any_vector_form("a one-dimensional array (the matrices packed row-major)")}));
    NORVANE_ASSIGN_OR_RETURN(c.num_correlations, binding_args::array_size(c.correlations.get()));
    NORVANE_ASSIGN_OR_RETURN(
        c.offsets,
        checked_array(np, a, 9, "int64", fn, "categorical_matrix_offsets", c.num_cat_vars,
                      "num_cat_vars", {vector_form(c.num_cat_vars, "num_cat_vars")}));
    NORVANE_ASSIGN_OR_RETURN(
        c.levels, checked_array(np, a, 10, "int64", fn, "categorical_levels", c.num_cat_vars,
                                "num_cat_vars", {vector_form(c.num_cat_vars, "num_cat_vars")}));
    const std::pair<PyObject*, const char*> float_arrays[] = {
        {c.train_targets.get(), "train_targets"},
        {c.test_inputs.get(), "test_inputs"},
        {c.correlations.get(), "categorical_correlations"},
    };
    for (const auto& [array, what] : float_arrays)
        NORVANE_TRY(binding_args::require_finite_values(array, prefix(fn) + what));
    // Hyperparameters are handed to update_params in their positive form.
    NORVANE_TRY(binding_args::require_finite_values(c.kernel_params.get(),
                                                    prefix(fn) + "kernel_params",
                                                    binding_args::ValueBound::positive));
    NORVANE_TRY(check_categorical(fn, c));
    return c;
}

std::string allocation_purpose(const MixedFunction& fn, const MixedPredictionCall& call) {
    if (fn.builds_root)
        return argument_checks::sizes_purpose(fn.name, {{"lanczos_rank", call.lanczos_rank},
                                                        {"n_train", call.n_train},
                                                        {"n_test", call.n_test}});
    return argument_checks::sizes_purpose(fn.name,
                                          {{"n_train", call.n_train}, {"n_test", call.n_test}});
}

MixedCategoricalArrays MixedPredictionDevice::categorical(const MixedPredictionCall& call) const {
    MixedCategoricalArrays cat;
    cat.train_cat_codes = train_codes.data();
    cat.cat_corr = correlations.data();
    cat.cat_offsets = offsets.data();
    cat.cat_levels = levels.data();
    cat.num_cat_vars = call.num_cat_vars;
    return cat;
}

MixedPredictionInputs MixedPredictionDevice::inputs(const MixedPredictionCall& call) const {
    MixedPredictionInputs in;
    in.y = targets.data();
    in.x_test = test_inputs.data();
    in.test_cat_codes = test_codes.data();
    in.n_train = call.n_train;
    in.n_test = call.n_test;
    in.dim = call.input_dim;
    in.mean = call.mean_offset;
    in.max_cg_iter = call.max_cg_iter;
    in.cg_tol = call.cg_tol;
    in.lanczos_rank = call.lanczos_rank;
    in.materialized = call.route == 1;
    return in;
}

Result<PreparedMixedPrediction> prepare_mixed_prediction(const MixedPredictionCall& c,
                                                         ProviderStateGuard& guard) {
    MixedPredictionDevice d;
    NORVANE_ASSIGN_OR_RETURN(d.ctx, at_site(GpuContext::create(0)));
    const std::int64_t train_codes = c.n_train * c.num_cat_vars;
    const std::int64_t test_codes = c.n_test * c.num_cat_vars;
    NORVANE_TRY(upload(d.ctx, c.train_codes.get(), train_codes, as_count(train_codes),
                       d.train_codes_host, &d.train_codes));
    NORVANE_TRY(upload(d.ctx, c.correlations.get(), c.num_correlations,
                       at_least_one(c.num_correlations), d.correlations_host, &d.correlations));
    NORVANE_TRY(upload(d.ctx, c.offsets.get(), c.num_cat_vars, at_least_one(c.num_cat_vars),
                       d.offsets_host, &d.offsets));
    NORVANE_TRY(upload(d.ctx, c.levels.get(), c.num_cat_vars, at_least_one(c.num_cat_vars),
                       d.levels_host, &d.levels));

    NORVANE_ASSIGN_OR_RETURN(MixedPredictionProvider provider,
                             MixedPredictionProvider::create(d.ctx, c.parts));
    NORVANE_TRY(upload<float>(d.ctx, c.kernel_params.get(), c.num_gradient_params,
                              at_least_one(c.num_gradient_params), d.params_host, nullptr));
    NORVANE_TRY(guard.record(c.state_parts, nullptr));
    NORVANE_TRY(provider.update_params(d.params_host.data()));
    provider.update_noise(c.scalar_noise);

    NORVANE_TRY(upload(d.ctx, c.train_targets.get(), c.n_train, as_count(c.n_train), d.targets_host,
                       &d.targets));
    const std::int64_t test_count = c.n_test * c.input_dim;
    NORVANE_TRY(upload(d.ctx, c.test_inputs.get(), test_count, as_count(test_count), d.test_host,
                       &d.test_inputs));
    NORVANE_TRY(upload(d.ctx, c.test_codes.get(), test_codes, as_count(test_codes),
                       d.test_codes_host, &d.test_codes));
    NORVANE_TRY(at_site(d.ctx.synchronize()));
    return PreparedMixedPrediction{std::move(d), std::move(provider)};
}

}  // namespace norvane::kernels::jit::mixed_prediction_args
