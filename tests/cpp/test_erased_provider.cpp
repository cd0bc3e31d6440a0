// ErasedJITProvider: forwarding to generated routines, no-op defaults,
// synchronisation before block routines only, failure pass-through, record
// lifetime. The routines here are small fakes following the calling
// convention; each records the arguments it received.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "device/context.h"
#include "device/testing.h"
#include "frontend/reference_frontend.h"
#include "kernels/jit/erased_provider.h"
#include "kernels/jit/jit_training.h"
#include "kernels/preconditioner_trait.h"
#include "reference_rbf_provider.h"
#include "support/device_test.h"

namespace {

using norvane::Status;
using norvane::device::GpuContext;
namespace dt = norvane::device::testing;
using norvane::kernels::jit::ErasedJITProvider;
using norvane::kernels::jit::ErasedJITProviderParts;

// The generated covariance object behind the opaque handle.
struct FakeObject {
    std::string last_routine;
    std::vector<std::uint64_t> last_args;  // arguments after the handle, bit patterns
    std::int64_t calls = 0;
    std::int64_t syncs_at_call = -1;  // device sync count seen by the last call
    bool err_was_zeroed = true;
    float noise = 0.25f;
    std::int64_t noise_mode = 2;
    float noise_vector[4] = {};
    // When set, the next fallible routine fails with this text (and a trace).
    std::string fail_text;
    bool fail = false;
};

std::uint64_t bits(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
std::uint64_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
std::uint64_t bits(std::int64_t v) { return static_cast<std::uint64_t>(v); }
std::uint64_t bits(std::uint8_t v) { return v; }

FakeObject& obj(std::int64_t h) { return *reinterpret_cast<FakeObject*>(h); }

template <class... A>
std::uint8_t record(const char* name, std::int64_t h, NorvaneRoutineError* err, A... args) {
    FakeObject& o = obj(h);
    o.last_routine = name;
    o.last_args = {bits(args)...};
    ++o.calls;
    o.syncs_at_call = dt::calls(dt::Op::sync);
    if (err) {
        o.err_was_zeroed = err->message == nullptr && err->length == 0 &&
                           err->capacity == 0 && err->trace == nullptr && err->has_trace == 0;
        if (o.fail) {
            o.fail = false;
            err->message = static_cast<char*>(std::malloc(o.fail_text.size()));
            std::memcpy(err->message, o.fail_text.data(), o.fail_text.size());
            err->length = o.fail_text.size();
            err->capacity = o.fail_text.size();
            err->trace = static_cast<char*>(std::malloc(6));
            std::memcpy(err->trace, "trace", 6);
            err->has_trace = 1;
            return 1;
        }
    }
    return 0;
}

}  // namespace

extern "C" {
std::uint8_t ep_fake_forward(std::int64_t h, float* out, const float* in, std::int64_t c,
                             NorvaneRoutineError* e) {
    return record("forward_matvec", h, e, out, in, c);
}
std::uint8_t ep_fake_gradient(std::int64_t h, float* out, const float* in, std::int64_t c,
                              std::int64_t p, std::uint8_t s, NorvaneRoutineError* e) {
    return record("gradient_matvec", h, e, out, in, c, p, s);
}
std::uint8_t ep_fake_fused(std::int64_t h, float* out, const float* in, std::int64_t c,
                           NorvaneRoutineError* e) {
    return record("fused_gradient_matvec", h, e, out, in, c);
}
std::uint8_t ep_fake_ls_os(std::int64_t h, float* o0, float* o1, const float* in, std::int64_t c,
                           NorvaneRoutineError* e) {
    return record("fused_ls_os_gradient_matvec", h, e, o0, o1, in, c);
}
std::uint8_t ep_fake_3param(std::int64_t h, float* o0, float* o1, float* o2, const float* in,
                            std::int64_t c, NorvaneRoutineError* e) {
    return record("fused_3param_gradient_matvec", h, e, o0, o1, o2, in, c);
}
std::uint8_t ep_fake_diag(std::int64_t h, float* out, NorvaneRoutineError* e) {
    return record("extract_diagonal", h, e, out);
}
std::uint8_t ep_fake_update_params(std::int64_t h, const float* p, NorvaneRoutineError* e) {
    return record("update_params", h, e, p);
}
void ep_fake_update_noise(std::int64_t h, float v) {
    record("update_noise", h, nullptr, v);
    obj(h).noise = v;
}
float ep_fake_get_noise(std::int64_t h) {
    record("get_noise", h, nullptr);
    return obj(h).noise;
}
std::int64_t ep_fake_get_noise_mode(std::int64_t h) {
    record("get_noise_mode", h, nullptr);
    return obj(h).noise_mode;
}
float* ep_fake_get_noise_vector_ptr(std::int64_t h) {
    record("get_noise_vector_ptr", h, nullptr);
    return obj(h).noise_vector;
}
float ep_fake_get_diagonal_value(std::int64_t h) {
    record("get_diagonal_value", h, nullptr);
    return 1.5f;
}
std::uint8_t ep_fake_cross(std::int64_t h, float* out, const float* xt, const float* v,
                           std::int64_t nt, std::int64_t c, NorvaneRoutineError* e) {
    return record("cross_matvec", h, e, out, xt, v, nt, c);
}
std::uint8_t ep_fake_diag_test(std::int64_t h, float* out, const float* xt, std::int64_t nt,
                               NorvaneRoutineError* e) {
    return record("extract_diagonal_test", h, e, out, xt, nt);
}
std::uint8_t ep_fake_fill_cross(std::int64_t h, float* out, const float* xt, std::int64_t nt,
                                NorvaneRoutineError* e) {
    return record("fill_cross_covariance", h, e, out, xt, nt);
}
std::uint8_t ep_fake_kron_fwd(std::int64_t h, float* out, const float* in, const float* b,
                              const float* tn, std::int64_t c, std::int64_t t, float os,
                              NorvaneRoutineError* e) {
    return record("kronecker_forward_matvec", h, e, out, in, b, tn, c, t, os);
}
std::uint8_t ep_fake_kron_grad(std::int64_t h, float* out, const float* in, const float* b,
                               std::int64_t c, std::int64_t t, float os, NorvaneRoutineError* e) {
    return record("kronecker_gradient_matvec", h, e, out, in, b, c, t, os);
}
std::uint8_t ep_fake_mixed_fwd(std::int64_t h, float* out, const float* in,
                               const std::int32_t* cc, const float* corr,
                               const std::int32_t* off, const std::int32_t* lv, std::int64_t nv,
                               std::int64_t c, float noise, NorvaneRoutineError* e) {
    return record("mixed_forward_matvec", h, e, out, in, cc, corr, off, lv, nv, c, noise);
}
std::uint8_t ep_fake_mixed_grad(std::int64_t h, float* out, const float* in,
                                const std::int32_t* cc, const float* corr,
                                const std::int32_t* off, const std::int32_t* lv,
                                std::int64_t nv, std::int64_t c, NorvaneRoutineError* e) {
    return record("mixed_fused_gradient_matvec", h, e, out, in, cc, corr, off, lv, nv, c);
}
std::uint8_t ep_fake_mixed_cross(std::int64_t h, float* out, const float* xt, const float* v,
                                 const std::int32_t* tc, const std::int32_t* rc,
                                 const float* corr, const std::int32_t* off,
                                 const std::int32_t* lv, std::int64_t nv, std::int64_t nt,
                                 std::int64_t c, NorvaneRoutineError* e) {
    return record("mixed_cross_matvec", h, e, out, xt, v, tc, rc, corr, off, lv, nv, nt, c);
}
std::uint8_t ep_fake_mixed_diag(std::int64_t h, float* out, const std::int32_t* cc,
                                const float* corr, const std::int32_t* off,
                                const std::int32_t* lv, std::int64_t nv,
                                NorvaneRoutineError* e) {
    return record("mixed_extract_diagonal", h, e, out, cc, corr, off, lv, nv);
}
std::uint8_t ep_fake_mixed_mat(std::int64_t h, const std::int32_t* cc, const float* corr,
                               const std::int32_t* off, const std::int32_t* lv, std::int64_t nv,
                               NorvaneRoutineError* e) {
    return record("mixed_materialize", h, e, cc, corr, off, lv, nv);
}
}

namespace {

ErasedJITProviderParts required_parts(FakeObject& o) {
    ErasedJITProviderParts p;
    p.provider_ptr = reinterpret_cast<std::intptr_t>(&o);
    p.n = 4;
    p.num_gradient_params = 3;
    p.forward_matvec = ep_fake_forward;
    p.gradient_matvec = ep_fake_gradient;
    p.fused_gradient_matvec = ep_fake_fused;
    p.fused_ls_os_gradient_matvec = ep_fake_ls_os;
    p.fused_3param_gradient_matvec = ep_fake_3param;
    p.extract_diagonal = ep_fake_diag;
    p.update_params = ep_fake_update_params;
    p.update_noise = ep_fake_update_noise;
    p.get_noise = ep_fake_get_noise;
    p.get_diagonal_value = ep_fake_get_diagonal_value;
    return p;
}

ErasedJITProviderParts all_parts(FakeObject& o) {
    ErasedJITProviderParts p = required_parts(o);
    p.get_noise_mode = ep_fake_get_noise_mode;
    p.get_noise_vector_ptr = ep_fake_get_noise_vector_ptr;
    p.cross_matvec = ep_fake_cross;
    p.extract_diagonal_test = ep_fake_diag_test;
    p.fill_cross_covariance = ep_fake_fill_cross;
    p.kronecker_forward_matvec = ep_fake_kron_fwd;
    p.kronecker_gradient_matvec = ep_fake_kron_grad;
    p.mixed_forward_matvec = ep_fake_mixed_fwd;
    p.mixed_fused_gradient_matvec = ep_fake_mixed_grad;
    p.mixed_cross_matvec = ep_fake_mixed_cross;
    p.mixed_extract_diagonal = ep_fake_mixed_diag;
    p.mixed_materialize = ep_fake_mixed_mat;
    return p;
}

struct ErasedProviderTest : norvane::testing_support::DeviceTest {
    FakeObject o;

    ErasedJITProvider make(const ErasedJITProviderParts& parts) {
        auto p = ErasedJITProvider::create(ctx, parts);
        EXPECT_TRUE(p.ok()) << p.status().message();
        return std::move(p).value();
    }
};

// Distinct recognisable addresses and values for argument checks.
float* A(int k) { return reinterpret_cast<float*>(0x1000 * k); }
const std::int32_t* I(int k) { return reinterpret_cast<const std::int32_t*>(0x1000 * k); }

struct ForwardCase {
    const char* name;
    std::function<Status(ErasedJITProvider&)> call;
    std::vector<std::uint64_t> expected;  // arguments after the handle, error record excluded
};

std::vector<ForwardCase> block_cases() {
    return {
        {"forward_matvec", [](auto& p) { return p.forward_matvec(A(1), A(2), 3); },
         {bits(A(1)), bits(A(2)), 3}},
        {"extract_diagonal", [](auto& p) { return p.extract_diagonal(A(1)); }, {bits(A(1))}},
        {"gradient_matvec", [](auto& p) { return p.gradient_matvec(A(1), A(2), 3, 2, true); },
         {bits(A(1)), bits(A(2)), 3, 2, 1}},
        {"fused_gradient_matvec", [](auto& p) { return p.fused_gradient_matvec(A(1), A(2), 5); },
         {bits(A(1)), bits(A(2)), 5}},
        {"fused_ls_os_gradient_matvec",
         [](auto& p) { return p.fused_ls_os_gradient_matvec(A(1), A(2), A(3), 1); },
         {bits(A(1)), bits(A(2)), bits(A(3)), 1}},
        {"fused_3param_gradient_matvec",
         [](auto& p) { return p.fused_3param_gradient_matvec(A(1), A(2), A(3), A(4), 6); },
         {bits(A(1)), bits(A(2)), bits(A(3)), bits(A(4)), 6}},
        {"cross_matvec", [](auto& p) { return p.cross_matvec(A(1), A(2), A(3), 7, 2); },
         {bits(A(1)), bits(A(2)), bits(A(3)), 7, 2}},
        {"extract_diagonal_test", [](auto& p) { return p.extract_diagonal_test(A(1), A(2), 9); },
         {bits(A(1)), bits(A(2)), 9}},
        {"fill_cross_covariance", [](auto& p) { return p.fill_cross_covariance(A(1), A(2), 8); },
         {bits(A(1)), bits(A(2)), 8}},
        {"kronecker_forward_matvec",
         [](auto& p) { return p.kronecker_forward_matvec(A(1), A(2), A(3), A(4), 2, 3, 0.5f); },
         {bits(A(1)), bits(A(2)), bits(A(3)), bits(A(4)), 2, 3, bits(0.5f)}},
        {"kronecker_gradient_matvec",
         [](auto& p) { return p.kronecker_gradient_matvec(A(1), A(2), A(3), 2, 3, 1.25f); },
         {bits(A(1)), bits(A(2)), bits(A(3)), 2, 3, bits(1.25f)}},
        {"mixed_forward_matvec",
         [](auto& p) {
             return p.mixed_forward_matvec(A(1), A(2), I(3), A(4), I(5), I(6), 2, 3, 0.125f);
         },
         {bits(A(1)), bits(A(2)), bits(I(3)), bits(A(4)), bits(I(5)), bits(I(6)), 2, 3,
          bits(0.125f)}},
        {"mixed_fused_gradient_matvec",
         [](auto& p) {
             return p.mixed_fused_gradient_matvec(A(1), A(2), I(3), A(4), I(5), I(6), 2, 3);
         },
         {bits(A(1)), bits(A(2)), bits(I(3)), bits(A(4)), bits(I(5)), bits(I(6)), 2, 3}},
        {"mixed_cross_matvec",
         [](auto& p) {
             return p.mixed_cross_matvec(A(1), A(2), A(3), I(4), I(5), A(6), I(7), I(8), 2, 11,
                                         3);
         },
         {bits(A(1)), bits(A(2)), bits(A(3)), bits(I(4)), bits(I(5)), bits(A(6)), bits(I(7)),
          bits(I(8)), 2, 11, 3}},
        {"mixed_materialize",
         [](auto& p) { return p.mixed_materialize(I(1), A(2), I(3), I(4), 5); },
         {bits(I(1)), bits(A(2)), bits(I(3)), bits(I(4)), 5}},
    };
}

TEST_F(ErasedProviderTest, BlockOperationsSyncThenForwardArgumentsUnchanged) {
    ErasedJITProvider p = make(all_parts(o));
    for (const ForwardCase& c : block_cases()) {
        SCOPED_TRACE(c.name);
        const std::int64_t syncs = dt::calls(dt::Op::sync);
        const std::int64_t calls = o.calls;
        Status st = c.call(p);
        ASSERT_TRUE(st.ok()) << st.message();
        EXPECT_EQ(o.calls, calls + 1);
        EXPECT_EQ(o.last_routine, c.name);
        EXPECT_EQ(o.last_args, c.expected);
        // Exactly one synchronisation, before the routine, none after it.
        EXPECT_EQ(o.syncs_at_call, syncs + 1);
        EXPECT_EQ(dt::calls(dt::Op::sync), syncs + 1);
        EXPECT_TRUE(o.err_was_zeroed);
    }
}

TEST_F(ErasedProviderTest, StateOperationsCallTheirRoutineWithoutSync) {
    ErasedJITProvider p = make(all_parts(o));
    // An armed sync failure must not be consumed by a state operation.
    dt::fail_nth(dt::Op::sync, 1);
    const std::int64_t syncs = dt::calls(dt::Op::sync);
    const float params[3] = {1, 2, 3};

    ASSERT_TRUE(p.update_params(params).ok());
    EXPECT_EQ(o.last_routine, "update_params");
    EXPECT_EQ(o.last_args, std::vector<std::uint64_t>{bits(params)});
    p.update_noise(0.75f);
    EXPECT_EQ(o.last_routine, "update_noise");
    EXPECT_EQ(p.get_noise(), 0.75f);
    EXPECT_EQ(p.get_noise_mode(), 2);
    EXPECT_EQ(p.get_noise_vector_ptr(), o.noise_vector);
    EXPECT_EQ(p.get_diagonal_value(), 1.5f);
    EXPECT_EQ(o.calls, 6);
    EXPECT_EQ(dt::calls(dt::Op::sync), syncs);

    // The failure is still armed for the next block operation.
    EXPECT_FALSE(p.forward_matvec(A(1), A(2), 1).ok());
}

TEST_F(ErasedProviderTest, AbsentOptionalRoutinesAreNoOps) {
    ErasedJITProvider p = make(required_parts(o));
    EXPECT_FALSE(p.has_cross_matvec());
    EXPECT_FALSE(p.has_fill_cross_covariance());
    EXPECT_FALSE(p.has_kronecker());
    EXPECT_FALSE(p.has_mixed());
    EXPECT_EQ(p.get_noise_mode(), 0);
    EXPECT_EQ(p.get_noise_vector_ptr(), nullptr);

    // Real blocks filled with a sentinel: a no-op must leave them as they were.
    std::vector<float> out(16, -7.0f), in(16, 1.0f);
    const std::int32_t codes[4] = {0, 1, 0, 1};
    const std::int64_t calls = o.calls;
    const std::vector<std::pair<const char*, std::function<Status()>>> optional = {
        {"cross_matvec", [&] { return p.cross_matvec(out.data(), in.data(), in.data(), 4, 1); }},
        {"extract_diagonal_test",
         [&] { return p.extract_diagonal_test(out.data(), in.data(), 4); }},
        {"fill_cross_covariance",
         [&] { return p.fill_cross_covariance(out.data(), in.data(), 4); }},
        {"kronecker_forward_matvec",
         [&] {
             return p.kronecker_forward_matvec(out.data(), in.data(), in.data(), in.data(), 1, 2,
                                               1.0f);
         }},
        {"kronecker_gradient_matvec",
         [&] { return p.kronecker_gradient_matvec(out.data(), in.data(), in.data(), 1, 2, 1.0f); }},
        {"mixed_forward_matvec",
         [&] {
             return p.mixed_forward_matvec(out.data(), in.data(), codes, in.data(), codes, codes,
                                           1, 1, 0.1f);
         }},
        {"mixed_fused_gradient_matvec",
         [&] {
             return p.mixed_fused_gradient_matvec(out.data(), in.data(), codes, in.data(), codes,
                                                  codes, 1, 1);
         }},
        {"mixed_cross_matvec",
         [&] {
             return p.mixed_cross_matvec(out.data(), in.data(), in.data(), codes, codes,
                                         in.data(), codes, codes, 1, 4, 1);
         }},
        {"mixed_materialize",
         [&] { return p.mixed_materialize(codes, in.data(), codes, codes, 1); }},
    };
    for (const auto& [name, call] : optional) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(call().ok());
        EXPECT_EQ(out, std::vector<float>(16, -7.0f));
    }
    EXPECT_EQ(o.calls, calls);
}

TEST_F(ErasedProviderTest, FlagsFollowTheSuppliedRoutines) {
    {
        // A lone Kronecker gradient routine is kept but does not set the flag.
        ErasedJITProviderParts parts = required_parts(o);
        parts.kronecker_gradient_matvec = ep_fake_kron_grad;
        parts.fill_cross_covariance = ep_fake_fill_cross;
        ErasedJITProvider p = make(parts);
        EXPECT_FALSE(p.has_kronecker());
        EXPECT_TRUE(p.has_fill_cross_covariance());
        EXPECT_FALSE(p.has_cross_matvec());
        ASSERT_TRUE(p.kronecker_gradient_matvec(A(1), A(2), A(3), 1, 2, 1.0f).ok());
        EXPECT_EQ(o.last_routine, "kronecker_gradient_matvec");
    }
    {
        ErasedJITProviderParts parts = required_parts(o);
        parts.cross_matvec = ep_fake_cross;
        parts.kronecker_forward_matvec = ep_fake_kron_fwd;
        ErasedJITProvider p = make(parts);
        EXPECT_TRUE(p.has_cross_matvec());
        EXPECT_TRUE(p.has_kronecker());
        EXPECT_FALSE(p.has_fill_cross_covariance());
        EXPECT_FALSE(p.has_mixed());
    }
    EXPECT_TRUE(make(all_parts(o)).has_mixed());
}

TEST_F(ErasedProviderTest, RefusesNullRequiredRoutinesAndBadSizes) {
    using Parts = ErasedJITProviderParts;
    const std::vector<std::pair<const char*, std::function<void(Parts&)>>> cases = {
        {"forward_matvec", [](Parts& p) { p.forward_matvec = nullptr; }},
        {"gradient_matvec", [](Parts& p) { p.gradient_matvec = nullptr; }},
        {"fused_gradient_matvec", [](Parts& p) { p.fused_gradient_matvec = nullptr; }},
        {"fused_ls_os_gradient_matvec", [](Parts& p) { p.fused_ls_os_gradient_matvec = nullptr; }},
        {"fused_3param_gradient_matvec",
         [](Parts& p) { p.fused_3param_gradient_matvec = nullptr; }},
        {"extract_diagonal", [](Parts& p) { p.extract_diagonal = nullptr; }},
        {"update_params", [](Parts& p) { p.update_params = nullptr; }},
        {"update_noise", [](Parts& p) { p.update_noise = nullptr; }},
        {"get_noise", [](Parts& p) { p.get_noise = nullptr; }},
        {"get_diagonal_value", [](Parts& p) { p.get_diagonal_value = nullptr; }},
        {"n must be non-negative", [](Parts& p) { p.n = -1; }},
        {"num_gradient_params must be non-negative",
         [](Parts& p) { p.num_gradient_params = -2; }},
        {"must be supplied together", [](Parts& p) { p.mixed_cross_matvec = nullptr; }},
    };
    for (const auto& [needle, edit] : cases) {
        SCOPED_TRACE(needle);
        Parts parts = all_parts(o);
        edit(parts);
        auto p = ErasedJITProvider::create(ctx, parts);
        ASSERT_FALSE(p.ok());
        EXPECT_NE(p.status().message().find(needle), std::string::npos) << p.status().message();
    }
    EXPECT_EQ(ctx.use_count(), 1);
}

TEST_F(ErasedProviderTest, SyncFailureIsReportedWithLocationAndSkipsTheRoutine) {
    ErasedJITProvider p = make(all_parts(o));
    for (const ForwardCase& c : block_cases()) {
        SCOPED_TRACE(c.name);
        const std::int64_t calls = o.calls;
        dt::fail_nth(dt::Op::sync, 1);
        Status st = c.call(p);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(o.calls, calls);
        EXPECT_NE(st.message().find("synchronize failed (injected failure)"), std::string::npos)
            << st.message();
        EXPECT_NE(st.message().find("(at kernels/jit/erased_provider.cpp:"), std::string::npos)
            << st.message();
    }
    // The next operation goes through again.
    EXPECT_TRUE(p.forward_matvec(A(1), A(2), 1).ok());
}

TEST_F(ErasedProviderTest, RoutineFailureTextPassesUnchanged) {
    ErasedJITProvider p = make(all_parts(o));
    // Arbitrary bytes, no trailing NUL in the record, an embedded newline.
    const std::string text = "kernel 'rbf': lengthscale must be positive\n  got -0.5";
    for (const ForwardCase& c : block_cases()) {
        SCOPED_TRACE(c.name);
        o.fail = true;
        o.fail_text = text;
        Status st = c.call(p);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.message(), text);
    }
    o.fail = true;
    o.fail_text = "update_params: wrong count";
    const float params[3] = {};
    Status st = p.update_params(params);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), "update_params: wrong count");
}

TEST(RoutineErrorConversion, CopiesTextFreesAndZeroesTheRecord) {
    using norvane::kernels::jit::status_from_routine_error;
    const char text[] = "bad\0tail";  // length-delimited: the embedded NUL is text
    NorvaneRoutineError err{};
    err.message = static_cast<char*>(std::malloc(sizeof text));
    std::memcpy(err.message, text, sizeof text);
    err.length = sizeof text - 1;
    err.capacity = sizeof text;
    err.trace = static_cast<char*>(std::malloc(2));
    err.trace[0] = 't';
    err.trace[1] = '\0';
    err.has_trace = 1;
    Status st = status_from_routine_error(1, err);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), std::string(text, sizeof text - 1));
    EXPECT_EQ(err.message, nullptr);
    EXPECT_EQ(err.trace, nullptr);
    EXPECT_EQ(err.length, 0u);
    EXPECT_EQ(err.has_trace, 0);

    // A failure without text still fails, with a message of its own.
    NorvaneRoutineError empty{};
    Status st2 = status_from_routine_error(1, empty);
    ASSERT_FALSE(st2.ok());
    EXPECT_FALSE(st2.message().empty());
    EXPECT_TRUE(status_from_routine_error(0, empty).ok());
}

TEST_F(ErasedProviderTest, CloneMoveAndDropBalanceContextReferences) {
    {
        ErasedJITProvider p = make(all_parts(o));
        EXPECT_EQ(ctx.use_count(), 2);
        {
            ErasedJITProvider c = p.clone();
            EXPECT_EQ(ctx.use_count(), 3);
            EXPECT_TRUE(c.has_ctx());
            EXPECT_TRUE(c.ctx().same_as(ctx));
            // Both records drive the same covariance object.
            c.update_noise(0.5f);
            EXPECT_EQ(p.get_noise(), 0.5f);

            ErasedJITProvider moved(std::move(c));
            EXPECT_EQ(ctx.use_count(), 3);
            EXPECT_TRUE(moved.has_ctx());
            EXPECT_FALSE(c.has_ctx());  // NOLINT(bugprone-use-after-move)
            EXPECT_TRUE(moved.forward_matvec(A(1), A(2), 1).ok());
        }
        EXPECT_EQ(ctx.use_count(), 2);
    }
    EXPECT_EQ(ctx.use_count(), 1);

    // A record without a context takes no reference and its block operations fail.
    auto bare = ErasedJITProvider::create(GpuContext(), required_parts(o));
    ASSERT_TRUE(bare.ok());
    EXPECT_FALSE(bare->has_ctx());
    ErasedJITProvider copy = bare->clone();
    EXPECT_FALSE(copy.has_ctx());
    EXPECT_EQ(ctx.use_count(), 1);
    const std::int64_t calls = o.calls;
    EXPECT_FALSE(copy.forward_matvec(A(1), A(2), 1).ok());
    EXPECT_EQ(o.calls, calls);
}

// The operation sets accept a minimal conforming type and reject types that
// miss an operation.
struct UnitPreconditioner {
    Status apply_precond(GpuContext&, const float*, float*, std::int64_t, std::int64_t, bool) {
        return {};
    }
    Status sample_probes(GpuContext&, float*, std::int64_t, std::uint64_t) { return {}; }
    float log_det() const { return 0.0f; }
};
struct NoLogDet {
    Status apply_precond(GpuContext&, const float*, float*, std::int64_t, std::int64_t, bool) {
        return {};
    }
    Status sample_probes(GpuContext&, float*, std::int64_t, std::uint64_t) { return {}; }
};
static_assert(norvane::kernels::preconditioner_trait::Preconditioner<UnitPreconditioner>);
static_assert(!norvane::kernels::preconditioner_trait::Preconditioner<NoLogDet>);
static_assert(norvane::kernels::jit::jit_training::JITGradientProvider<ErasedJITProvider>);
static_assert(!norvane::kernels::gradient_provider::ForwardProvider<UnitPreconditioner>);

// Over the reference front end, every product through the provider equals the
// routine called directly on the same object and inputs, bit for bit.
struct ReferenceCase {
    const char* name;
    std::int32_t kernel;
    std::int32_t route;
    std::int64_t dim;
    std::vector<float> params;  // P = 2 (isotropic) or dim + 1 (ARD)
};

class ReferenceFrontendTest : public ErasedProviderTest,
                              public ::testing::WithParamInterface<ReferenceCase> {
protected:
    static constexpr std::int64_t kN = 23, kTest = 9, kCols = 3;
    std::int64_t handle = 0;
    std::vector<float> x, x_test, v, v_test;

    void SetUp() override {
        const ReferenceCase& c = GetParam();
        std::mt19937 rng(20240611);
        std::normal_distribution<float> g(0.0f, 1.0f);
        auto fill = [&](std::vector<float>& a, std::int64_t count) {
            a.resize(static_cast<std::size_t>(count));
            for (float& e : a) e = g(rng);
        };
        fill(x, kN * c.dim);
        fill(x_test, kTest * c.dim);
        fill(v, kN * kCols);
        NorvaneRoutineError err{};
        const std::uint8_t failed = norvane_ref_create(
            &handle, x.data(), kN, c.dim, c.kernel, c.route, 0, c.params.data(),
            static_cast<std::int64_t>(c.params.size()), 0.1f, nullptr, &err);
        ASSERT_EQ(failed, 0) << norvane::kernels::jit::status_from_routine_error(failed, err)
                                    .message();
        norvane_ref_set_panel_width(handle, 8);  // small panels: cross their boundaries
    }
    void TearDown() override {
        norvane_ref_destroy(handle);
        ErasedProviderTest::TearDown();
    }

    ErasedJITProvider reference_provider() {
        ErasedJITProviderParts p = norvane::testing_support::reference_parts(
            handle, kN, norvane_ref_num_params(handle));
        p.supports_fused_gradient = true;
        p.supports_fused_ls_os = p.num_gradient_params == 2;
        p.supports_fused_3param = p.num_gradient_params == 3;
        return make(p);
    }

    // Runs `through` (the provider) and `direct` (the routine) into separate
    // NaN-filled outputs of `count` floats and expects identical bits.
    void expect_same(const char* what, std::int64_t count,
                     const std::function<Status(float*)>& through,
                     const std::function<std::uint8_t(float*, NorvaneRoutineError*)>& direct) {
        SCOPED_TRACE(what);
        const auto size = static_cast<std::size_t>(count);
        std::vector<float> a(size, std::nanf("")), b(size, std::nanf(""));
        Status st = through(a.data());
        ASSERT_TRUE(st.ok()) << st.message();
        NorvaneRoutineError err{};
        const std::uint8_t failed = direct(b.data(), &err);
        ASSERT_EQ(failed, 0) << norvane::kernels::jit::status_from_routine_error(failed, err)
                                    .message();
        for (std::size_t i = 0; i < size; ++i) {
            ASSERT_FALSE(std::isnan(a[i])) << "element " << i << " not written";
            ASSERT_EQ(std::bit_cast<std::uint32_t>(a[i]), std::bit_cast<std::uint32_t>(b[i]))
                << "element " << i;
        }
    }
};

TEST_P(ReferenceFrontendTest, ProductsMatchTheRoutinesCalledDirectly) {
    ErasedJITProvider p = reference_provider();
    const std::int64_t np = p.num_gradient_params();
    const std::int64_t h = handle;
    const float* in = v.data();
    const float* xt = x_test.data();

    for (const std::int64_t cols : {std::int64_t{1}, kCols}) {
        SCOPED_TRACE(cols);
        expect_same("forward_matvec", kN * cols,
                    [&](float* o) { return p.forward_matvec(o, in, cols); },
                    [&](float* o, NorvaneRoutineError* e) {
                        return norvane_ref_forward_matvec(h, o, in, cols, e);
                    });
        for (std::int64_t k = 0; k < np; ++k)
            expect_same("gradient_matvec", kN * cols,
                        [&](float* o) { return p.gradient_matvec(o, in, cols, k, false); },
                        [&](float* o, NorvaneRoutineError* e) {
                            return norvane_ref_gradient_matvec(h, o, in, cols, k, 0, e);
                        });
        expect_same("fused_gradient_matvec", np * kN * cols,
                    [&](float* o) { return p.fused_gradient_matvec(o, in, cols); },
                    [&](float* o, NorvaneRoutineError* e) {
                        return norvane_ref_fused_gradient_matvec(h, o, in, cols, e);
                    });
        const std::int64_t block = kN * cols;
        if (np == 2)
            expect_same("fused_ls_os_gradient_matvec", 2 * block,
                        [&](float* o) {
                            return p.fused_ls_os_gradient_matvec(o, o + block, in, cols);
                        },
                        [&](float* o, NorvaneRoutineError* e) {
                            return norvane_ref_fused_ls_os_gradient_matvec(h, o, o + block, in,
                                                                           cols, e);
                        });
        if (np == 3)
            expect_same("fused_3param_gradient_matvec", 3 * block,
                        [&](float* o) {
                            return p.fused_3param_gradient_matvec(o, o + block, o + 2 * block,
                                                                  in, cols);
                        },
                        [&](float* o, NorvaneRoutineError* e) {
                            return norvane_ref_fused_3param_gradient_matvec(
                                h, o, o + block, o + 2 * block, in, cols, e);
                        });
        expect_same("cross_matvec", kTest * cols,
                    [&](float* o) { return p.cross_matvec(o, xt, in, kTest, cols); },
                    [&](float* o, NorvaneRoutineError* e) {
                        return norvane_ref_cross_matvec(h, o, xt, in, kTest, cols, e);
                    });
    }
    expect_same("extract_diagonal", kN, [&](float* o) { return p.extract_diagonal(o); },
                [&](float* o, NorvaneRoutineError* e) {
                    return norvane_ref_extract_diagonal(h, o, e);
                });
    expect_same("extract_diagonal_test", kTest,
                [&](float* o) { return p.extract_diagonal_test(o, xt, kTest); },
                [&](float* o, NorvaneRoutineError* e) {
                    return norvane_ref_extract_diagonal_test(h, o, xt, kTest, e);
                });
    expect_same("fill_cross_covariance", kN * kTest,
                [&](float* o) { return p.fill_cross_covariance(o, xt, kTest); },
                [&](float* o, NorvaneRoutineError* e) {
                    return norvane_ref_fill_cross_covariance(h, o, xt, kTest, e);
                });

    // State set through the provider is what the direct routines see.
    std::vector<float> params = GetParam().params;
    for (float& q : params) q *= 1.5f;
    ASSERT_TRUE(p.update_params(params.data()).ok());
    p.update_noise(0.3f);
    EXPECT_EQ(norvane_ref_get_noise(h), 0.3f);
    EXPECT_EQ(p.get_diagonal_value(), norvane_ref_get_diagonal_value(h));
    expect_same("forward_matvec after update", kN * kCols,
                [&](float* o) { return p.forward_matvec(o, in, kCols); },
                [&](float* o, NorvaneRoutineError* e) {
                    return norvane_ref_forward_matvec(h, o, in, kCols, e);
                });
}

TEST_P(ReferenceFrontendTest, ReferenceFailuresPassThroughUnchanged) {
    ErasedJITProvider p = reference_provider();
    std::vector<float> out(static_cast<std::size_t>(kN), 0.0f);
    NorvaneRoutineError err{};
    ASSERT_EQ(norvane_ref_inject(handle, "forward_matvec", 1, NORVANE_REF_INJECT_FAIL, &err), 0);
    norvane_ref_reset_call_counts(handle);
    Status st = p.forward_matvec(out.data(), v.data(), 1);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), "injected failure in forward_matvec (call 1)");
    EXPECT_EQ(norvane_ref_call_count(handle, "forward_matvec"), 1);

    // A bad parameter is refused by the routine; its own text reaches the caller.
    std::vector<float> bad(GetParam().params.size(), -1.0f);
    Status up = p.update_params(bad.data());
    ASSERT_FALSE(up.ok());
    EXPECT_FALSE(up.message().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, ReferenceFrontendTest,
    ::testing::Values(
        ReferenceCase{"isotropic_matrix_free", NORVANE_REF_RBF_ISOTROPIC, NORVANE_REF_MATRIX_FREE,
                      3, {0.8f, 1.3f}},
        ReferenceCase{"ard2_materialized", NORVANE_REF_RBF_ARD, NORVANE_REF_MATERIALIZED, 2,
                      {0.7f, 1.1f, 0.9f}},
        ReferenceCase{"ard3_matrix_free", NORVANE_REF_RBF_ARD, NORVANE_REF_MATRIX_FREE, 3,
                      {0.6f, 1.2f, 0.9f, 1.4f}}),
    [](const ::testing::TestParamInfo<ReferenceCase>& info) { return info.param.name; });

}  // namespace

