// Reference front end: every routine against dense float64 loops, derivative
// products against central finite differences of K, both routes against each
// other, failure injection and the error-record ownership rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "frontend/reference_frontend.h"
#include "frontend/stored_products.h"

namespace {

// What follows the handle in the refusal of a handle that is gone.
const std::string kGone =
    ": its covariance object was closed or garbage-collected; keep a reference to the object "
    "(the ReferenceKernel) for as long as its provider_info() is used";

using Matrix = std::vector<double>;  // column-major

// Dense float64 kernel matrix K(A, B): rows are points of A, columns of B.
Matrix dense_kernel(const std::vector<float>& a, std::int64_t na, const std::vector<float>& b,
                    std::int64_t nb, std::int64_t dim, bool ard, const std::vector<double>& p) {
    Matrix k(static_cast<std::size_t>(na * nb));
    const double os = p.back();
    for (std::int64_t j = 0; j < nb; ++j)
        for (std::int64_t i = 0; i < na; ++i) {
            double r2 = 0.0;
            for (std::int64_t d = 0; d < dim; ++d) {
                const double l = p[ard ? d : 0];
                const double diff = (double(a[i * dim + d]) - double(b[j * dim + d])) / l;
                r2 += diff * diff;
            }
            k[j * na + i] = os * std::exp(-0.5 * r2);
        }
    return k;
}

// C (rows x m) = A (rows x inner) * B (inner x m, float), all column-major.
std::vector<double> matmul(const Matrix& a, std::int64_t rows, std::int64_t inner,
                           const std::vector<float>& b, std::int64_t m) {
    std::vector<double> c(static_cast<std::size_t>(rows * m), 0.0);
    for (std::int64_t col = 0; col < m; ++col)
        for (std::int64_t k = 0; k < inner; ++k)
            for (std::int64_t i = 0; i < rows; ++i)
                c[col * rows + i] += a[k * rows + i] * double(b[col * inner + k]);
    return c;
}

void expect_close(const float* got, const std::vector<double>& want, const std::string& what) {
    double scale = 1.0;
    for (double w : want) scale = std::max(scale, std::abs(w));
    for (std::size_t i = 0; i < want.size(); ++i)
        ASSERT_NEAR(got[i], want[i], 2e-4 * scale) << what << " at " << i;
}

std::vector<float> random_values(std::size_t count, unsigned seed, float lo, float hi) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(count);
    for (float& x : v) x = dist(gen);
    return v;
}

// Owns one object of the library.
struct Object {
    int64_t handle = 0;
    Object(const std::vector<float>& x, int64_t n, int64_t dim, int32_t kernel, int32_t route,
           const std::vector<float>& params, float noise, int64_t noise_mode = 0,
           const float* noise_vector = nullptr) {
        NorvaneRoutineError err{};
        const uint8_t failed =
            norvane_ref_create(&handle, x.data(), n, dim, kernel, route, noise_mode, params.data(),
                               static_cast<int64_t>(params.size()), noise, noise_vector, &err);
        EXPECT_EQ(failed, 0) << (err.message ? err.message : "");
        std::free(err.message);
        std::free(err.trace);
    }
    ~Object() { EXPECT_EQ(norvane_ref_destroy(handle), 0); }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
};

std::string take_message(NorvaneRoutineError& err) {
    std::string text = err.message ? std::string(err.message, err.length) : std::string();
    std::free(err.message);
    std::free(err.trace);
    err = NorvaneRoutineError{};
    return text;
}

struct Case {
    const char* name;
    int64_t n, dim;
    int32_t kernel, route;
    int64_t panel_width;  // 0: default (one panel at these sizes)
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FrontendRoutines : public ::testing::TestWithParam<Case> {};

// Every routine of one object against the float64 reference, including the
// derivative products against central differences of the reference K.
TEST_P(FrontendRoutines, MatchDenseReference) {
    const Case& c = GetParam();
    const int64_t n = c.n, dim = c.dim, m = 3, nt = 7;
    const bool ard = c.kernel == NORVANE_REF_RBF_ARD;
    std::vector<float> params = ard ? std::vector<float>{0.6f, 1.1f, 0.8f} : std::vector<float>{0.7f};
    params.resize(ard ? dim : 1);
    params.push_back(1.3f);  // outputscale
    const int64_t p_count = static_cast<int64_t>(params.size());
    const std::vector<double> pd(params.begin(), params.end());
    const float noise = 0.05f;

    const auto x = random_values(n * dim, 11, 0.0f, 2.0f);
    const auto xt = random_values(nt * dim, 12, 0.0f, 2.0f);
    const auto v = random_values(n * m, 13, -1.0f, 1.0f);
    Object obj(x, n, dim, c.kernel, c.route, params, noise);
    if (c.panel_width) norvane_ref_set_panel_width(obj.handle, c.panel_width);
    NorvaneRoutineError err{};

    // forward: (K + noise I) v
    const Matrix k = dense_kernel(x, n, x, n, dim, ard, pd);
    auto want = matmul(k, n, n, v, m);
    for (int64_t i = 0; i < n * m; ++i) want[i] += double(noise) * v[i];
    std::vector<float> out(n * m, -7.0f);
    ASSERT_EQ(norvane_ref_forward_matvec(obj.handle, out.data(), v.data(), m, &err), 0);
    expect_close(out.data(), want, "forward");

    // dK/dtheta_p v by central differences of the reference K.
    std::vector<std::vector<double>> dk_v;
    for (int64_t p = 0; p < p_count; ++p) {
        const double h = 1e-5 * pd[p];
        auto plus = pd, minus = pd;
        plus[p] += h;
        minus[p] -= h;
        const Matrix kp = dense_kernel(x, n, x, n, dim, ard, plus);
        const Matrix km = dense_kernel(x, n, x, n, dim, ard, minus);
        Matrix dk(kp.size());
        for (std::size_t i = 0; i < dk.size(); ++i) dk[i] = (kp[i] - km[i]) / (2 * h);
        dk_v.push_back(matmul(dk, n, n, v, m));
        ASSERT_EQ(norvane_ref_gradient_matvec(obj.handle, out.data(), v.data(), m, p, 0, &err), 0);
        expect_close(out.data(), dk_v[p], "gradient_matvec p=" + std::to_string(p));
    }

    // fused, parameter-major
    std::vector<float> fused(p_count * n * m, -7.0f);
    ASSERT_EQ(norvane_ref_fused_gradient_matvec(obj.handle, fused.data(), v.data(), m, &err), 0);
    for (int64_t p = 0; p < p_count; ++p)
        expect_close(fused.data() + p * n * m, dk_v[p], "fused p=" + std::to_string(p));

    std::vector<float> o0(n * m), o1(n * m), o2(n * m);
    if (p_count == 2) {
        ASSERT_EQ(norvane_ref_fused_ls_os_gradient_matvec(obj.handle, o0.data(), o1.data(),
                                                          v.data(), m, &err), 0);
        expect_close(o0.data(), dk_v[0], "ls_os out_0");
        expect_close(o1.data(), dk_v[1], "ls_os out_1");
    } else {
        EXPECT_EQ(norvane_ref_fused_ls_os_gradient_matvec(obj.handle, o0.data(), o1.data(),
                                                          v.data(), m, &err), 1);
        EXPECT_EQ(take_message(err), "fused_ls_os_gradient_matvec: needs 2 hyperparameters, "
                                     "the kernel has " + std::to_string(p_count));
    }
    if (p_count == 3) {
        ASSERT_EQ(norvane_ref_fused_3param_gradient_matvec(obj.handle, o0.data(), o1.data(),
                                                           o2.data(), v.data(), m, &err), 0);
        expect_close(o0.data(), dk_v[0], "3param out_0 = D_0");
        expect_close(o1.data(), dk_v[2], "3param out_1 = D_2");
        expect_close(o2.data(), dk_v[1], "3param out_2 = D_1");
    } else {
        EXPECT_EQ(norvane_ref_fused_3param_gradient_matvec(obj.handle, o0.data(), o1.data(),
                                                           o2.data(), v.data(), m, &err), 1);
        take_message(err);
    }

    // diagonals
    std::vector<float> diag(n, -1.0f), diag_t(nt, -1.0f);
    ASSERT_EQ(norvane_ref_extract_diagonal(obj.handle, diag.data(), &err), 0);
    expect_close(diag.data(), std::vector<double>(n, pd.back()), "extract_diagonal");
    EXPECT_FLOAT_EQ(norvane_ref_get_diagonal_value(obj.handle), params.back());
    ASSERT_EQ(norvane_ref_extract_diagonal_test(obj.handle, diag_t.data(), xt.data(), nt, &err), 0);
    expect_close(diag_t.data(), std::vector<double>(nt, pd.back()), "extract_diagonal_test");

    // cross products: K(X*, X) v and the n x n_test block K(X, X*)
    const Matrix ks = dense_kernel(xt, nt, x, n, dim, ard, pd);
    std::vector<float> cross(nt * m, -7.0f);
    ASSERT_EQ(norvane_ref_cross_matvec(obj.handle, cross.data(), xt.data(), v.data(), nt, m, &err),
              0);
    expect_close(cross.data(), matmul(ks, nt, n, v, m), "cross_matvec");
    std::vector<float> block(n * nt + 1, -7.0f);  // one guard value past the block
    ASSERT_EQ(norvane_ref_fill_cross_covariance(obj.handle, block.data(), xt.data(), nt, &err), 0);
    expect_close(block.data(), dense_kernel(x, n, xt, nt, dim, ard, pd), "fill_cross_covariance");
    EXPECT_EQ(block[n * nt], -7.0f);
    EXPECT_EQ(err.message, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrontendRoutines,
    ::testing::Values(
        Case{"iso_free", 23, 2, NORVANE_REF_RBF_ISOTROPIC, NORVANE_REF_MATRIX_FREE, 0},
        Case{"iso_free_panels_odd_tail", 23, 2, NORVANE_REF_RBF_ISOTROPIC,
             NORVANE_REF_MATRIX_FREE, 5},
        Case{"iso_dense", 23, 3, NORVANE_REF_RBF_ISOTROPIC, NORVANE_REF_MATERIALIZED, 5},
        Case{"ard2_free_3param", 19, 2, NORVANE_REF_RBF_ARD, NORVANE_REF_MATRIX_FREE, 4},
        Case{"ard2_dense_3param", 19, 2, NORVANE_REF_RBF_ARD, NORVANE_REF_MATERIALIZED, 4},
        Case{"ard3_free", 17, 3, NORVANE_REF_RBF_ARD, NORVANE_REF_MATRIX_FREE, 0},
        Case{"ard1_free_ls_os", 15, 1, NORVANE_REF_RBF_ARD, NORVANE_REF_MATRIX_FREE, 0},
        Case{"n1", 1, 2, NORVANE_REF_RBF_ISOTROPIC, NORVANE_REF_MATERIALIZED, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The two routes give the same products after the same parameter update.
TEST(Frontend, RoutesAgreeAfterUpdate) {
    const int64_t n = 41, dim = 3, m = 4;
    const auto x = random_values(n * dim, 21, -1.0f, 1.0f);
    const auto v = random_values(n * m, 22, -1.0f, 1.0f);
    const std::vector<float> p0{1.0f, 1.0f, 1.0f, 1.0f}, p1{0.4f, 0.9f, 1.7f, 2.2f};
    Object free_obj(x, n, dim, NORVANE_REF_RBF_ARD, NORVANE_REF_MATRIX_FREE, p0, 0.1f);
    Object dense_obj(x, n, dim, NORVANE_REF_RBF_ARD, NORVANE_REF_MATERIALIZED, p0, 0.1f);
    norvane_ref_set_panel_width(free_obj.handle, 6);
    NorvaneRoutineError err{};
    for (const Object* o : {&free_obj, &dense_obj})
        ASSERT_EQ(norvane_ref_update_params(o->handle, p1.data(), &err), 0);
    std::vector<float> a(n * m), b(n * m), fa(4 * n * m), fb(4 * n * m);
    ASSERT_EQ(norvane_ref_forward_matvec(free_obj.handle, a.data(), v.data(), m, &err), 0);
    ASSERT_EQ(norvane_ref_forward_matvec(dense_obj.handle, b.data(), v.data(), m, &err), 0);
    ASSERT_EQ(norvane_ref_fused_gradient_matvec(free_obj.handle, fa.data(), v.data(), m, &err), 0);
    ASSERT_EQ(norvane_ref_fused_gradient_matvec(dense_obj.handle, fb.data(), v.data(), m, &err), 0);
    for (int64_t i = 0; i < n * m; ++i) EXPECT_NEAR(a[i], b[i], 1e-5f * (1 + std::abs(b[i])));
    for (int64_t i = 0; i < 4 * n * m; ++i) EXPECT_NEAR(fa[i], fb[i], 1e-5f * (1 + std::abs(fb[i])));
}

// Per-point noise modes use the object's noise vector, which callers write
// through get_noise_vector_ptr; mode 0 uses the scalar set by update_noise.
TEST(Frontend, NoiseModes) {
    const int64_t n = 9, dim = 1;
    const auto x = random_values(n * dim, 31, 0.0f, 3.0f);
    const std::vector<float> params{0.5f, 2.0f};
    std::vector<float> e(n * n, 0.0f);  // identity block: forward returns K + noise
    for (int64_t i = 0; i < n; ++i) e[i * n + i] = 1.0f;
    const Matrix k = dense_kernel(x, n, x, n, dim, false, {0.5, 2.0});
    NorvaneRoutineError err{};
    std::vector<float> out(n * n);

    Object scalar(x, n, dim, NORVANE_REF_RBF_ISOTROPIC, NORVANE_REF_MATRIX_FREE, params, 0.3f);
    norvane_ref_update_noise(scalar.handle, 0.25f);
    EXPECT_EQ(norvane_ref_get_noise(scalar.handle), 0.25f);
    EXPECT_EQ(norvane_ref_get_noise_mode(scalar.handle), 0);
    ASSERT_EQ(norvane_ref_forward_matvec(scalar.handle, out.data(), e.data(), n, &err), 0);
    Matrix want = k;
    for (int64_t i = 0; i < n; ++i) want[i * n + i] += 0.25;
    expect_close(out.data(), want, "scalar noise");

    std::vector<float> initial(n);
    for (int64_t i = 0; i < n; ++i) initial[i] = 0.1f * (i + 1);
    Object vec(x, n, dim, NORVANE_REF_RBF_ISOTROPIC, NORVANE_REF_MATERIALIZED, params, 0.3f, 2,
               initial.data());
    EXPECT_EQ(norvane_ref_get_noise_mode(vec.handle), 2);
    float* noise = norvane_ref_get_noise_vector_ptr(vec.handle);
    ASSERT_NE(noise, nullptr);
    EXPECT_EQ(noise[4], initial[4]);
    noise[3] = 1.5f;  // as the training loop writes it
    norvane_ref_update_noise(vec.handle, 9.0f);  // the scalar plays no part
    ASSERT_EQ(norvane_ref_forward_matvec(vec.handle, out.data(), e.data(), n, &err), 0);
    want = k;
    for (int64_t i = 0; i < n; ++i) want[i * n + i] += i == 3 ? 1.5 : double(initial[i]);
    expect_close(out.data(), want, "per-point noise");
}

TEST(Frontend, InjectedFailuresCountersAndErrorOwnership) {
    const int64_t n = 6, dim = 2;
    const auto x = random_values(n * dim, 41, 0.0f, 1.0f);
    const std::vector<float> v(n, 1.0f);
    Object obj(x, n, dim, NORVANE_REF_RBF_ISOTROPIC, NORVANE_REF_MATRIX_FREE, {1.0f, 1.0f}, 0.1f);
    std::vector<float> out(n);
    NorvaneRoutineError err{};

    ASSERT_EQ(norvane_ref_inject(obj.handle, "forward_matvec", 3, NORVANE_REF_INJECT_FAIL, &err), 0);
    for (int call = 1; call <= 2; ++call)
        ASSERT_EQ(norvane_ref_forward_matvec(obj.handle, out.data(), v.data(), 1, &err), 0);
    out[0] = 42.0f;
    ASSERT_EQ(norvane_ref_forward_matvec(obj.handle, out.data(), v.data(), 1, &err), 1);
    // The record holds malloc'd text of `length` bytes (NUL-terminated) and a
    // trace; the caller owns and frees both.
    const std::string expected = "injected failure in forward_matvec (call 3)";
    ASSERT_NE(err.message, nullptr);
    EXPECT_EQ(err.length, expected.size());
    EXPECT_GE(err.capacity, err.length);
    EXPECT_EQ(std::string(err.message, err.length), expected);
    EXPECT_EQ(err.message[err.length], '\0');
    EXPECT_EQ(err.has_trace, 1);
    EXPECT_STREQ(err.trace, "norvane_reference_frontend::forward_matvec");
    std::free(err.message);
    std::free(err.trace);
    err = NorvaneRoutineError{};
    EXPECT_EQ(out[0], 42.0f);  // a failed call writes nothing
    // One-shot: the next call succeeds and leaves the record untouched.
    ASSERT_EQ(norvane_ref_forward_matvec(obj.handle, out.data(), v.data(), 1, &err), 0);
    EXPECT_EQ(err.message, nullptr);
    EXPECT_EQ(norvane_ref_call_count(obj.handle, "forward_matvec"), 4);

    ASSERT_EQ(norvane_ref_inject(obj.handle, "cross_matvec", 1, NORVANE_REF_INJECT_NAN, &err), 0);
    std::vector<float> cross(3 * 1, 0.0f);
    ASSERT_EQ(norvane_ref_cross_matvec(obj.handle, cross.data(), x.data(), v.data(), 3, 1, &err), 0);
    for (float c : cross) EXPECT_TRUE(std::isnan(c));
    ASSERT_EQ(norvane_ref_inject(obj.handle, "get_noise", 2, NORVANE_REF_INJECT_NAN, &err), 0);
    EXPECT_FALSE(std::isnan(norvane_ref_get_noise(obj.handle)));
    EXPECT_TRUE(std::isnan(norvane_ref_get_noise(obj.handle)));

    ASSERT_EQ(norvane_ref_inject(obj.handle, "update_params", 1, NORVANE_REF_INJECT_FAIL, &err), 0);
    norvane_ref_clear_injections(obj.handle);
    const float p[] = {2.0f, 3.0f};
    EXPECT_EQ(norvane_ref_update_params(obj.handle, p, &err), 0);
    EXPECT_EQ(norvane_ref_call_count(obj.handle, "update_params"), 1);
    EXPECT_EQ(norvane_ref_call_count(obj.handle, "get_noise"), 2);
    norvane_ref_reset_call_counts(obj.handle);
    EXPECT_EQ(norvane_ref_call_count(obj.handle, "forward_matvec"), 0);
    EXPECT_EQ(norvane_ref_call_count(obj.handle, "no_such_routine"), -1);

    struct BadInjection { const char* routine; int64_t k; int32_t kind; const char* message; };
    const BadInjection bad[] = {
        {"no_such_routine", 1, NORVANE_REF_INJECT_FAIL, "reference front end: unknown routine 'no_such_routine'"},
        {"forward_matvec", 0, NORVANE_REF_INJECT_FAIL, "reference front end: k must be at least 1 (got 0)"},
        {"get_noise", 1, NORVANE_REF_INJECT_FAIL, "reference front end: get_noise cannot fail"},
        {"update_params", 1, NORVANE_REF_INJECT_NAN, "reference front end: update_params has no float output"},
        {"forward_matvec", 1, 7, "reference front end: unknown injection kind 7"},
    };
    for (const BadInjection& b : bad) {
        EXPECT_EQ(norvane_ref_inject(obj.handle, b.routine, b.k, b.kind, &err), 1) << b.message;
        EXPECT_EQ(take_message(err), b.message);
    }
}

TEST(Frontend, ShapeCountsByRoutineAndColumnCount) {
    const int64_t n = 5, dim = 2, max_cols = 80;
    const auto x = random_values(n * dim, 43, 0.0f, 1.0f);
    const std::vector<float> v(n * max_cols, 1.0f);
    Object obj(x, n, dim, NORVANE_REF_RBF_ISOTROPIC, NORVANE_REF_MATERIALIZED, {1.0f, 1.0f}, 0.1f);
    std::vector<float> out(n * max_cols * 2);
    NorvaneRoutineError err{};
    auto shapes = [&] {
        std::vector<NorvaneRefShapeCount> r(100);
        r.resize(static_cast<std::size_t>(norvane_ref_shape_counts(obj.handle, r.data(), 100)));
        return r;
    };
    EXPECT_TRUE(shapes().empty());  // creation sets the parameters without a routine call

    for (int64_t cols : {3, 1, 3})
        ASSERT_EQ(norvane_ref_forward_matvec(obj.handle, out.data(), v.data(), cols, &err), 0);
    ASSERT_EQ(norvane_ref_fill_cross_covariance(obj.handle, out.data(), x.data(), 4, &err), 0);
    const float p[] = {0.5f, 2.0f};
    ASSERT_EQ(norvane_ref_update_params(obj.handle, p, &err), 0);
    // A call that an injected failure ends did no work and is left out.
    ASSERT_EQ(norvane_ref_inject(obj.handle, "forward_matvec", 1, NORVANE_REF_INJECT_FAIL, &err), 0);
    ASSERT_EQ(norvane_ref_forward_matvec(obj.handle, out.data(), v.data(), 3, &err), 1);
    std::free(err.message);
    std::free(err.trace);
    err = NorvaneRoutineError{};

    struct Want { const char* routine; int64_t cols, calls; };
    const Want want[] = {{"forward_matvec", 3, 2}, {"forward_matvec", 1, 1},
                         {"fill_cross_covariance", 4, 1}, {"update_params", 0, 1}};
    auto got = shapes();
    ASSERT_EQ(got.size(), std::size(want));
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_STREQ(got[i].routine, want[i].routine) << i;
        EXPECT_EQ(got[i].num_cols, want[i].cols) << i;
        EXPECT_EQ(got[i].calls, want[i].calls) << i;
        EXPECT_GE(got[i].nanoseconds, 0) << i;
    }
    // The count comes back whatever the capacity; only `capacity` records are written.
    NorvaneRefShapeCount two[2] = {};
    two[1].calls = -7;
    EXPECT_EQ(norvane_ref_shape_counts(obj.handle, two, 1), 4);
    EXPECT_STREQ(two[0].routine, "forward_matvec");
    EXPECT_EQ(two[1].calls, -7);
    EXPECT_EQ(norvane_ref_shape_counts(obj.handle, nullptr, 0), 4);
    EXPECT_EQ(norvane_ref_shape_counts(0, nullptr, 0), -1);

    // The table has room for 64 pairs: column counts 1 .. 80 of the fused
    // gradient fill the 60 places left, then are summed under -1; a pair
    // already in the table keeps counting.
    for (int64_t cols = 1; cols <= max_cols; ++cols)
        ASSERT_EQ(norvane_ref_fused_gradient_matvec(obj.handle, out.data(), v.data(), cols, &err), 0);
    ASSERT_EQ(norvane_ref_forward_matvec(obj.handle, out.data(), v.data(), 1, &err), 0);
    got = shapes();
    ASSERT_EQ(got.size(), 65u);
    EXPECT_EQ(got[1].calls, 2);  // forward_matvec, 1 column
    EXPECT_EQ(got[63].num_cols, 60);
    EXPECT_STREQ(got[64].routine, "fused_gradient_matvec");
    EXPECT_EQ(got[64].num_cols, -1);
    EXPECT_EQ(got[64].calls, max_cols - 60);

    norvane_ref_reset_call_counts(obj.handle);
    EXPECT_TRUE(shapes().empty());
    ASSERT_EQ(norvane_ref_forward_matvec(obj.handle, out.data(), v.data(), 2, &err), 0);
    got = shapes();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].num_cols, 2);
}

TEST(Frontend, StoredMatrixIsZeroedAlignedAndOwned) {
    using norvane::frontend::StoredMatrix;
    auto made = StoredMatrix::allocate(1500);  // 9 MB: more than one huge page
    ASSERT_TRUE(made.ok()) << made.status().message();
    StoredMatrix m = std::move(made).value();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(m.data()) % (std::uintptr_t{2} << 20), 0u);
    const std::int64_t count = 1500 * 1500;
    for (std::int64_t i : {std::int64_t{0}, count / 2, count - 1}) EXPECT_EQ(m.data()[i], 0.0f);
    m.data()[count - 1] = 3.0f;  // the whole matrix is writable

    StoredMatrix moved = std::move(m);
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(moved.data()[count - 1], 3.0f);
    moved.clear();
    EXPECT_TRUE(moved.empty());

    auto none = StoredMatrix::allocate(0);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    // Sizes past the address space are refused before anything is mapped.
    for (std::int64_t n : {std::int64_t{1} << 31, std::int64_t{1} << 40}) {
        auto huge = StoredMatrix::allocate(n);
        ASSERT_FALSE(huge.ok()) << n;
        EXPECT_EQ(huge.status().message(), "reference front end: out of memory materializing K (" +
                                               std::to_string(n) + " x " + std::to_string(n) + ")");
    }
}

TEST(Frontend, RejectsBadInput) {
    const std::vector<float> x(8, 0.5f), params{1.0f, 1.0f};
    struct Bad {
        const char* name;
        const float* x;
        int64_t n, dim;
        int32_t kernel;
        std::vector<float> params;
        const char* message;
    };
    const Bad bad[] = {
        {"null x", nullptr, 4, 2, NORVANE_REF_RBF_ISOTROPIC, params, "reference front end: x is null"},
        {"n=0", x.data(), 0, 2, NORVANE_REF_RBF_ISOTROPIC, params, "reference front end: n must be positive (got 0)"},
        {"n<0", x.data(), -3, 2, NORVANE_REF_RBF_ISOTROPIC, params, "reference front end: n must be positive (got -3)"},
        {"dim=0", x.data(), 4, 0, NORVANE_REF_RBF_ISOTROPIC, params, "reference front end: dim must be positive (got 0)"},
        {"ard count", x.data(), 4, 2, NORVANE_REF_RBF_ARD, params, "reference front end: expected 3 hyperparameters, got 2"},
        {"kernel", x.data(), 4, 2, 9, params, "reference front end: unknown kernel 9"},
        {"zero lengthscale", x.data(), 4, 2, NORVANE_REF_RBF_ISOTROPIC, {0.0f, 1.0f},
         "reference front end: parameter 0 must be positive and finite (got 0)"},
    };
    for (const Bad& b : bad) {
        int64_t handle = 0;
        NorvaneRoutineError err{};
        EXPECT_EQ(norvane_ref_create(&handle, b.x, b.n, b.dim, b.kernel, NORVANE_REF_MATRIX_FREE, 0,
                                     b.params.data(), static_cast<int64_t>(b.params.size()), 0.1f,
                                     nullptr, &err), 1) << b.name;
        EXPECT_EQ(take_message(err), b.message) << b.name;
        EXPECT_EQ(handle, 0) << b.name;
    }

    Object obj(x, 4, 2, NORVANE_REF_RBF_ISOTROPIC, NORVANE_REF_MATERIALIZED, params, 0.1f);
    NorvaneRoutineError err{};
    std::vector<float> out(4, 0.0f);
    const std::vector<float> v(4, 1.0f);
    const float nan_params[] = {std::nanf(""), 1.0f};
    EXPECT_EQ(norvane_ref_update_params(obj.handle, nan_params, &err), 1);
    EXPECT_EQ(take_message(err), "update_params: parameter 0 must be positive and finite (got nan)");
    EXPECT_EQ(norvane_ref_gradient_matvec(obj.handle, out.data(), v.data(), 1, 2, 0, &err), 1);
    EXPECT_EQ(take_message(err), "gradient_matvec: param_index 2 out of range for 2 hyperparameters");
    EXPECT_EQ(norvane_ref_forward_matvec(obj.handle, out.data(), v.data(), -1, &err), 1);
    EXPECT_EQ(take_message(err), "forward_matvec: num_cols must not be negative (got -1)");
    // The rejected update left the parameters as they were: K has diagonal 1 + noise.
    ASSERT_EQ(norvane_ref_forward_matvec(obj.handle, out.data(), v.data(), 1, &err), 0);
    EXPECT_NEAR(out[0], 4 * 1.0 + 0.1, 1e-5);  // all four points coincide

    // Handles are checked: a destroyed or foreign handle is an error, not a crash.
    int64_t stale = 0;
    ASSERT_EQ(norvane_ref_create(&stale, x.data(), 4, 2, NORVANE_REF_RBF_ISOTROPIC,
                                 NORVANE_REF_MATRIX_FREE, 0, params.data(), 2, 0.1f, nullptr, &err), 0);
    EXPECT_EQ(norvane_ref_destroy(stale), 0);
    EXPECT_EQ(norvane_ref_destroy(stale), 1);
    EXPECT_EQ(norvane_ref_forward_matvec(stale, out.data(), v.data(), 1, &err), 1);
    EXPECT_EQ(take_message(err),
              "reference front end: unknown provider handle " + std::to_string(stale) + kGone);
    EXPECT_TRUE(std::isnan(norvane_ref_get_noise(12345)));
    EXPECT_EQ(norvane_ref_get_noise_vector_ptr(12345), nullptr);
}

// describe answers what the object is; get_params fills only a buffer with
// room for every hyperparameter. A handle of a description that misstates
// the object, and an unknown handle, get no answer.
TEST(Frontend, DescribeAndGetParamsCapacity) {
    const int64_t n = 5, dim = 3;
    const std::vector<float> x = random_values(n * dim, 11, 0.0f, 2.0f);
    const std::vector<float> params{0.5f, 0.7f, 0.9f, 1.3f};  // ARD: dim lengthscales, outputscale
    Object obj(x, n, dim, NORVANE_REF_RBF_ARD, NORVANE_REF_MATRIX_FREE, params, 0.1f);
    NorvaneRoutineError err{};

    NorvaneProviderShape shape{};
    ASSERT_EQ(norvane_ref_describe(obj.handle, &shape, &err), 0) << take_message(err);
    EXPECT_EQ(shape.n, n);
    EXPECT_EQ(shape.dim, dim);
    EXPECT_EQ(shape.num_gradient_params, 4);
    EXPECT_EQ(shape.x_ptr, static_cast<int64_t>(reinterpret_cast<std::uintptr_t>(
                               norvane_ref_x_ptr(obj.handle))));
    EXPECT_EQ(norvane_ref_call_count(obj.handle, "describe"), 1);

    const int64_t stated = norvane_ref_state(obj.handle, n - 1, norvane_ref_x_ptr(obj.handle));
    NorvaneProviderShape untouched{-1, -1, -1, -1};
    EXPECT_EQ(norvane_ref_describe(stated, &untouched, &err), 1);
    EXPECT_EQ(take_message(err), "reference front end: the provider description gives n = 4, "
                                 "but its covariance object has 5 points");
    EXPECT_EQ(untouched.n, -1);
    EXPECT_EQ(norvane_ref_describe(12345, &untouched, &err), 1);
    EXPECT_EQ(take_message(err), "reference front end: unknown provider handle 12345" + kGone);
    EXPECT_EQ(norvane_ref_describe(obj.handle, nullptr, &err), 1);
    EXPECT_EQ(take_message(err), "describe: null output address");

    // A buffer with room for fewer than the four values is left as it was.
    std::vector<float> out(6, -1.0f);
    EXPECT_EQ(norvane_ref_get_params(obj.handle, out.data(), 3, &err), 1);
    EXPECT_EQ(take_message(err),
              "get_params: the object has 4 hyperparameters, the output has room for 3");
    EXPECT_EQ(out, std::vector<float>(6, -1.0f));
    EXPECT_EQ(norvane_ref_get_params(obj.handle, out.data(), -1, &err), 1);
    take_message(err);
    ASSERT_EQ(norvane_ref_get_params(obj.handle, out.data(), 5, &err), 0) << take_message(err);
    EXPECT_EQ(out, (std::vector<float>{0.5f, 0.7f, 0.9f, 1.3f, -1.0f, -1.0f}));
}

}  // namespace
