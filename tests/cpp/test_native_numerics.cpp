// Host numerics: dense Cholesky / LU / inverse / log-determinant, the
// tridiagonal eigen-solver and the Lanczos-quadrature log-determinant, checked
// against float64 references written here (Gauss-Jordan, cyclic Jacobi, a plain
// Lanczos with full reorthogonalisation) and hand-computed values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernels/native_numerics.h"

namespace norvane::kernels::native_numerics {
namespace {

using Matrix = std::vector<double>;  // row-major n x n

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<float> to_f32(const Matrix& a) { return std::vector<float>(a.begin(), a.end()); }

// Random SPD matrix B B^T / n + shift * I, float64.
Matrix random_spd(int n, double shift, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> nd;
    Matrix b(n * n), a(n * n, 0.0);
    for (double& x : b) x = nd(gen);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = 0;
            for (int k = 0; k < n; ++k) s += b[i * n + k] * b[j * n + k];
            a[i * n + j] = s / n + (i == j ? shift : 0.0);
        }
    return a;
}

Matrix random_general(int n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> ud(-1.0, 1.0);
    Matrix a(n * n);
    for (double& x : a) x = ud(gen);
    return a;
}

// Inverse by Gauss-Jordan with partial pivoting, float64.
Matrix inverse_f64(Matrix a, int n) {
    Matrix inv(n * n, 0.0);
    for (int i = 0; i < n; ++i) inv[i * n + i] = 1.0;
    for (int k = 0; k < n; ++k) {
        int p = k;
        for (int i = k + 1; i < n; ++i)
            if (std::abs(a[i * n + k]) > std::abs(a[p * n + k])) p = i;
        for (int c = 0; c < n; ++c) {
            std::swap(a[k * n + c], a[p * n + c]);
            std::swap(inv[k * n + c], inv[p * n + c]);
        }
        const double piv = a[k * n + k];
        for (int c = 0; c < n; ++c) {
            a[k * n + c] /= piv;
            inv[k * n + c] /= piv;
        }
        for (int i = 0; i < n; ++i) {
            if (i == k) continue;
            const double f = a[i * n + k];
            for (int c = 0; c < n; ++c) {
                a[i * n + c] -= f * a[k * n + c];
                inv[i * n + c] -= f * inv[k * n + c];
            }
        }
    }
    return inv;
}

// ln |det a| by Gaussian elimination with partial pivoting, float64.
double logabsdet_f64(Matrix a, int n) {
    double s = 0;
    for (int k = 0; k < n; ++k) {
        int p = k;
        for (int i = k + 1; i < n; ++i)
            if (std::abs(a[i * n + k]) > std::abs(a[p * n + k])) p = i;
        for (int c = 0; c < n; ++c) std::swap(a[k * n + c], a[p * n + c]);
        s += std::log(std::abs(a[k * n + k]));
        for (int i = k + 1; i < n; ++i) {
            const double f = a[i * n + k] / a[k * n + k];
            for (int c = k; c < n; ++c) a[i * n + c] -= f * a[k * n + c];
        }
    }
    return s;
}

// Cyclic Jacobi eigen-decomposition of a symmetric matrix, float64. Returns
// ascending eigenvalues; `vecs` gets eigenvector k in column k.
std::vector<double> jacobi_eigh(Matrix a, int n, Matrix& vecs) {
    vecs.assign(n * n, 0.0);
    for (int i = 0; i < n; ++i) vecs[i * n + i] = 1.0;
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0;
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j) off += a[i * n + j] * a[i * n + j];
        if (off < 1e-30) break;
        for (int p = 0; p < n; ++p)
            for (int q = p + 1; q < n; ++q) {
                const double apq = a[p * n + q];
                if (std::abs(apq) < 1e-300) continue;
                const double theta = (a[q * n + q] - a[p * n + p]) / (2 * apq);
                const double t = (theta >= 0 ? 1.0 : -1.0) /
                                 (std::abs(theta) + std::sqrt(theta * theta + 1));
                const double c = 1 / std::sqrt(t * t + 1), s = t * c;
                for (int k = 0; k < n; ++k) {  // columns p, q
                    const double akp = a[k * n + p], akq = a[k * n + q];
                    a[k * n + p] = c * akp - s * akq;
                    a[k * n + q] = s * akp + c * akq;
                }
                for (int k = 0; k < n; ++k) {  // rows p, q
                    const double apk = a[p * n + k], aqk = a[q * n + k];
                    a[p * n + k] = c * apk - s * aqk;
                    a[q * n + k] = s * apk + c * aqk;
                }
                for (int k = 0; k < n; ++k) {
                    const double vkp = vecs[k * n + p], vkq = vecs[k * n + q];
                    vecs[k * n + p] = c * vkp - s * vkq;
                    vecs[k * n + q] = s * vkp + c * vkq;
                }
            }
    }
    std::vector<int> order(n);
    for (int i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](int x, int y) { return a[x * n + x] < a[y * n + y]; });
    std::vector<double> vals(n);
    Matrix sorted(n * n);
    for (int k = 0; k < n; ++k) {
        vals[k] = a[order[k] * n + order[k]];
        for (int i = 0; i < n; ++i) sorted[i * n + k] = vecs[i * n + order[k]];
    }
    vecs = sorted;
    return vals;
}

Matrix tridiag_dense(const std::vector<float>& d, const std::vector<float>& e) {
    const int n = static_cast<int>(d.size());
    Matrix t(n * n, 0.0);
    for (int i = 0; i < n; ++i) t[i * n + i] = d[i];
    for (int i = 0; i + 1 < n; ++i) t[i * n + i + 1] = t[(i + 1) * n + i] = e[i];
    return t;
}

// Per-probe Lanczos-quadrature value sum_k v_k[0]^2 ln(lambda_k) in float64,
// over the eigenvalues at or above 1e-6 * max(1e-10, largest).
double quadrature_f64(const std::vector<float>& d, const std::vector<float>& e) {
    const int n = static_cast<int>(d.size());
    Matrix v;
    const std::vector<double> lam = jacobi_eigh(tridiag_dense(d, e), n, v);
    const double thr = 1e-6 * std::max(1e-10, lam.back());
    double s = 0;
    for (int k = 0; k < n; ++k)
        if (lam[k] >= thr) s += v[k] * v[k] * std::log(lam[k]);
    return s;
}

Matrix cholesky_f64(const Matrix& a, int n) {
    Matrix l(n * n, 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            double h = a[i * n + j];
            for (int k = 0; k < j; ++k) h -= l[i * n + k] * l[j * n + k];
            l[i * n + j] = j < i ? h / l[j * n + j] : std::sqrt(h);
        }
    return l;
}

double max_abs(const Matrix& a) {
    double m = 0;
    for (double x : a) m = std::max(m, std::abs(x));
    return m;
}

// ---------------------------------------------------------------------------
// Dense Cholesky

struct SpdCase {
    const char* name;
    int n;
    double shift;
    std::uint32_t seed;
};
constexpr SpdCase kSpdCases[] = {
    {"1x1", 1, 0.5, 1},
    {"3x3", 3, 0.2, 2},
    {"12x12", 12, 0.1, 3},
    {"40x40 ill-conditioned", 40, 1e-3, 4},
};

TEST(DenseCholesky, MatchesFloat64FactorAndZeroesUpperTriangle) {
    for (const SpdCase& c : kSpdCases) {
        SCOPED_TRACE(c.name);
        const Matrix a = random_spd(c.n, c.shift, c.seed);
        const Matrix ref = cholesky_f64(a, c.n);
        std::vector<float> in = to_f32(a);
        // The upper triangle is never read: fill it with garbage.
        for (int i = 0; i < c.n; ++i)
            for (int j = i + 1; j < c.n; ++j) in[i * c.n + j] = kNaN;
        std::vector<float> factor(c.n * c.n, 7.0f);
        ASSERT_TRUE(cholesky_decompose(in.data(), c.n, factor.data()));
        const double tol = 1e-5 * max_abs(ref) * (c.shift < 1e-2 ? 100 : 1);
        for (int i = 0; i < c.n; ++i)
            for (int j = 0; j < c.n; ++j) {
                if (j > i) {
                    EXPECT_EQ(factor[i * c.n + j], 0.0f);
                } else {
                    EXPECT_NEAR(factor[i * c.n + j], ref[i * c.n + j], tol) << i << "," << j;
                }
            }
    }
}

TEST(DenseCholesky, NonPositivePivotAndEmpty) {
    const float indefinite[] = {1, 0, 0, -1};
    float factor[4];
    EXPECT_FALSE(cholesky_decompose(indefinite, 2, factor));
    const float zero_pivot[] = {1, 2, 2, 4};
    EXPECT_FALSE(cholesky_decompose(zero_pivot, 2, factor));
    EXPECT_TRUE(cholesky_decompose(nullptr, 0, nullptr));
    // 2x2 by hand: [[4, 2], [2, 5]] = L L^T with L = [[2, 0], [1, 2]].
    const float a[] = {4, 2, 2, 5};
    ASSERT_TRUE(cholesky_decompose(a, 2, factor));
    EXPECT_EQ(factor[0], 2.0f);
    EXPECT_EQ(factor[1], 0.0f);
    EXPECT_EQ(factor[2], 1.0f);
    EXPECT_EQ(factor[3], 2.0f);
}

// ---------------------------------------------------------------------------
// Dense LU

struct LuCase {
    const char* name;
    std::vector<float> a;  // 2x2
    std::int64_t swaps;
    std::vector<std::int64_t> perm;
    std::vector<float> lu;  // storage as the routine leaves it
};

TEST(DenseLu, HandComputedPivotingTiesAndSingularColumns) {
    const LuCase cases[] = {
        {"pivot swap", {1, 2, 3, 4}, 1, {1, 0}, {1.0f / 3.0f, 2.0f - (1.0f / 3.0f) * 4.0f, 3, 4}},
        {"tie keeps first", {2, 1, -2, 3}, 0, {0, 1}, {2, 1, -1, 4}},
        {"no swap", {4, 1, 2, 3}, 0, {0, 1}, {4, 1, 0.5f, 2.5f}},
        {"zero first column", {0, 1, 0, 2}, -1, {}, {}},
        {"zero column at step 1", {1, 2, 2, 4}, -1, {}, {}},
        {"NaN counts as zero", {kNaN, 1, 0, 3}, -1, {}, {}},
    };
    for (const LuCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> lu(4);
        std::vector<std::int64_t> perm(2);
        const std::vector<float> before = c.a;
        EXPECT_EQ(lu_decompose(c.a.data(), 2, lu.data(), perm.data()), c.swaps);
        if (c.swaps >= 0) {
            EXPECT_EQ(perm, c.perm);
            for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(lu[i], c.lu[i]) << i;
        }
        for (int i = 0; i < 4; ++i)  // input unchanged (NaN compares by bits)
            EXPECT_TRUE(std::memcmp(&c.a[i], &before[i], sizeof(float)) == 0);
    }
    EXPECT_EQ(lu_decompose(nullptr, 0, nullptr, nullptr), 0);
}

TEST(DenseLu, ReconstructsPermutedMatrix) {
    const int n = 9;
    const Matrix a = random_general(n, 11);
    const std::vector<float> af = to_f32(a);
    std::vector<float> lu(n * n);
    std::vector<std::int64_t> perm(n);
    ASSERT_GE(lu_decompose(af.data(), n, lu.data(), perm.data()), 0);
    std::vector<std::int64_t> sorted = perm;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < n; ++i) ASSERT_EQ(sorted[i], i);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = 0;  // (L U)[i][j], L unit lower, both read through perm
            for (int k = 0; k <= std::min(i, j); ++k) {
                const double l = k == i ? 1.0 : lu[perm[i] * n + k];
                s += l * lu[perm[k] * n + j];
            }
            EXPECT_NEAR(s, af[perm[i] * n + j], 1e-5) << i << "," << j;
            if (j < i) {
                EXPECT_LE(std::abs(lu[perm[i] * n + j]), 1.0f);  // partial pivoting
            }
        }
}

// ---------------------------------------------------------------------------
// Dense inverse and log-determinant

struct DenseCase {
    const char* name;
    int n;
    std::vector<float> a;
};

std::vector<DenseCase> dense_cases() {
    return {
        {"1x1 positive (Cholesky)", 1, {4.0f}},
        {"1x1 negative (LU)", 1, {-2.0f}},
        {"diag(1,-1) indefinite", 2, {1, 0, 0, -1}},
        {"diag(2,-3)", 2, {2, 0, 0, -3}},
        {"spd 8x8 (Cholesky)", 8, to_f32(random_spd(8, 0.3, 21))},
        {"general 7x7 (LU)", 7, to_f32(random_general(7, 22))},
        {"symmetric indefinite 6x6", 6, [] {
             Matrix a = random_spd(6, 0.3, 23);
             for (int i = 0; i < 6; ++i) a[i * 6 + i] -= 2.0;
             return to_f32(a);
         }()},
    };
}

TEST(DenseInverse, MatchesFloat64Inverse) {
    for (const DenseCase& c : dense_cases()) {
        SCOPED_TRACE(c.name);
        const Matrix a(c.a.begin(), c.a.end());
        const Matrix ref = inverse_f64(a, c.n);
        std::vector<float> inv(c.n * c.n, kNaN);
        ASSERT_TRUE(matrix_inv_native(c.a.data(), c.n, inv.data()).ok());
        const double tol = 2e-4 * max_abs(ref);
        for (int i = 0; i < c.n * c.n; ++i) EXPECT_NEAR(inv[i], ref[i], tol) << i;
    }
}

TEST(DenseInverse, CholeskyPathIsExactlySymmetricAndReadsLowerTriangleOnly) {
    const int n = 6;
    Matrix a = random_spd(n, 0.5, 31);
    std::vector<float> skewed = to_f32(a);
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) skewed[i * n + j] += 10.0f;  // upper triangle ignored
    const Matrix ref = inverse_f64(a, n);
    std::vector<float> inv(n * n);
    ASSERT_TRUE(matrix_inv_native(skewed.data(), n, inv.data()).ok());
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            EXPECT_EQ(inv[i * n + j], inv[j * n + i]);
            EXPECT_NEAR(inv[i * n + j], ref[i * n + j], 1e-4 * max_abs(ref));
        }
}

TEST(DenseInverse, SingularMatrixFailsAndLeavesOutputUntouched) {
    const DenseCase cases[] = {
        {"1x1 zero", 1, {0.0f}},
        {"rank one 2x2", 2, {1, 2, 2, 4}},
        {"zero column 3x3", 3, {0, 1, 2, 0, 3, 4, 0, 5, -6}},
    };
    for (const DenseCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> inv(c.n * c.n, 123.0f);
        const Status st = matrix_inv_native(c.a.data(), c.n, inv.data());
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.message(), "Matrix is singular and cannot be inverted");
        for (float x : inv) EXPECT_EQ(x, 123.0f);
    }
    float untouched = 5.0f;
    EXPECT_TRUE(matrix_inv_native(nullptr, 0, &untouched).ok());
    EXPECT_EQ(untouched, 5.0f);
}

TEST(DenseSlogdet, MatchesFloat64LogAbsDet) {
    for (const DenseCase& c : dense_cases()) {
        SCOPED_TRACE(c.name);
        const Matrix a(c.a.begin(), c.a.end());
        const double ref = logabsdet_f64(a, c.n);
        EXPECT_NEAR(compute_slogdet_native(c.a.data(), c.n), ref, 1e-4 * std::max(1.0, std::abs(ref)));
    }
    const float one_by_one[] = {4.0f};
    EXPECT_FLOAT_EQ(compute_slogdet_native(one_by_one, 1), std::log(4.0f));
    const float diag_pm[] = {1, 0, 0, -1};
    EXPECT_EQ(compute_slogdet_native(diag_pm, 2), 0.0f);  // sign dropped
    EXPECT_EQ(compute_slogdet_native(nullptr, 0), 0.0f);
}

TEST(DenseSlogdet, SingularMatrixGivesNaNNotAFiniteSentinel) {
    const DenseCase cases[] = {
        {"1x1 zero", 1, {0.0f}},
        {"rank one 2x2", 2, {1, 2, 2, 4}},
        {"zero column 3x3", 3, {0, 1, 2, 0, 3, 4, 0, 5, -6}},
    };
    for (const DenseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const float v = compute_slogdet_native(c.a.data(), c.n);
        EXPECT_TRUE(std::isnan(v)) << v;
    }
}

// ---------------------------------------------------------------------------
// Tridiagonal eigen-solver

void expect_eigh_matches_reference(const std::vector<float>& d, const std::vector<float>& e) {
    const int n = static_cast<int>(d.size());
    const Matrix t = tridiag_dense(d, e);
    Matrix ref_vecs;
    const std::vector<double> ref = jacobi_eigh(t, n, ref_vecs);
    std::vector<float> vals(n), vecs(n * n);
    testing::internal::CaptureStdout();
    tridiagonal_eigh_native(d.data(), e.data(), n, vals.data(), vecs.data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const double norm = std::max(1e-30, max_abs(t));
    for (int k = 0; k < n; ++k) {
        EXPECT_NEAR(vals[k], ref[k], 2e-5 * norm) << "eigenvalue " << k;
        if (k > 0) {
            EXPECT_LE(vals[k - 1], vals[k]);
        }
        // Residual |T z_k - lambda_k z_k|, orthonormality, and agreement with
        // the reference vector (up to sign) where the eigenvalue is isolated.
        for (int i = 0; i < n; ++i) {
            double r = -static_cast<double>(vals[k]) * vecs[i * n + k];
            for (int j = 0; j < n; ++j) r += t[i * n + j] * vecs[j * n + k];
            EXPECT_NEAR(r, 0.0, 2e-5 * norm) << "residual " << k << "," << i;
        }
        for (int l = 0; l <= k; ++l) {
            double dot = 0;
            for (int i = 0; i < n; ++i) dot += double(vecs[i * n + k]) * vecs[i * n + l];
            EXPECT_NEAR(dot, k == l ? 1.0 : 0.0, 2e-5) << k << "," << l;
        }
        double gap = std::numeric_limits<double>::infinity();
        if (k > 0) gap = std::min(gap, ref[k] - ref[k - 1]);
        if (k + 1 < n) gap = std::min(gap, ref[k + 1] - ref[k]);
        if (gap > 1e-2 * norm) {
            double dot = 0;
            for (int i = 0; i < n; ++i) dot += ref_vecs[i * n + k] * vecs[i * n + k];
            EXPECT_NEAR(std::abs(dot), 1.0, 1e-4) << "eigenvector " << k;
        }
    }
}

TEST(TridiagonalEigh, RandomTridiagonalsMatchJacobi) {
    struct Case {
        const char* name;
        int n;
        std::uint32_t seed;
    };
    const Case cases[] = {{"n=1", 1, 1},  {"n=2", 2, 2},   {"n=3", 3, 3},
                          {"n=8", 8, 4},  {"n=25", 25, 5}, {"n=60", 60, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " seed=" << c.seed);
        std::mt19937 gen(c.seed);
        std::uniform_real_distribution<float> ud(-2.0f, 2.0f);
        std::vector<float> d(c.n), e(std::max(c.n - 1, 0));
        for (float& x : d) x = ud(gen);
        for (float& x : e) x = ud(gen);
        expect_eigh_matches_reference(d, e);
    }
}

TEST(TridiagonalEigh, RepeatedAndClusteredEigenvalues) {
    // Two identical decoupled 2x2 blocks: eigenvalues 0, 0, 2, 2.
    expect_eigh_matches_reference({1, 1, 1, 1}, {1, 0, 1});
    // Lanczos-like matrix with a tight cluster at the top.
    expect_eigh_matches_reference({5, 5, 5, 5, 5}, {1e-4f, 1e-4f, 1e-4f, 1e-4f});
    // Scaled identity plus a small coupling in the middle.
    expect_eigh_matches_reference({3, 3, 3, 3}, {0, 2, 0});
}

TEST(TridiagonalEigh, DecoupledDiagonalSortsWithFirstOfEqualMinima) {
    struct Case {
        const char* name;
        std::vector<float> d;
        std::vector<float> vals;
        std::vector<int> columns;  // eigenvector k is unit vector columns[k]
    };
    const Case cases[] = {
        {"distinct", {3, 1, 2}, {1, 2, 3}, {1, 2, 0}},
        {"repeated", {2, 1, 2, 1}, {1, 1, 2, 2}, {1, 3, 2, 0}},
        {"already sorted ties", {1, 1, 1}, {1, 1, 1}, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int n = static_cast<int>(c.d.size());
        const std::vector<float> e(n - 1, 0.0f);
        std::vector<float> vals(n), vecs(n * n, kNaN);
        tridiagonal_eigh_native(c.d.data(), e.data(), n, vals.data(), vecs.data());
        EXPECT_EQ(vals, c.vals);
        for (int k = 0; k < n; ++k)
            for (int i = 0; i < n; ++i)
                EXPECT_EQ(vecs[i * n + k], i == c.columns[k] ? 1.0f : 0.0f) << i << "," << k;
    }
}

TEST(TridiagonalEigh, SizeOneAndZeroReadOnlyWhatExists) {
    const float d = 3.5f;
    float val = 0, vec = 0;
    tridiagonal_eigh_native(&d, nullptr, 1, &val, &vec);  // off_diag not read
    EXPECT_EQ(val, 3.5f);
    EXPECT_EQ(vec, 1.0f);
    float untouched = 9.0f;
    tridiagonal_eigh_native(nullptr, nullptr, 0, &untouched, &untouched);
    EXPECT_EQ(untouched, 9.0f);
}

TEST(TridiagonalEigh, SweepCapPrintsWarningAndStillReturns) {
    // A NaN coupling never passes the split test, so index 0 runs into the
    // cap of 200 * n sweeps; the routine warns and moves on.
    const float d[] = {1.0f, 2.0f};
    const float e[] = {kNaN};
    float vals[2], vecs[4];
    testing::internal::CaptureStdout();
    tridiagonal_eigh_native(d, e, 2, vals, vecs);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "WARNING: QR eigendecomposition did not fully converge (l= 0 / 2 ). "
              "Using approximate eigenvalues.\n");

    const float d3[] = {1.0f, 2.0f, 3.0f};
    const float e3[] = {0.5f, kNaN};
    float vals3[3], vecs3[9];
    testing::internal::CaptureStdout();
    tridiagonal_eigh_native(d3, e3, 3, vals3, vecs3);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("WARNING: QR eigendecomposition did not fully converge (l= "),
              std::string::npos);
    EXPECT_NE(out.find(" / 3 ). Using approximate eigenvalues.\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Lanczos-quadrature log-determinant

using Lists = std::vector<std::vector<float>>;

TEST(LanczosLogdet, SizeOneProbesAndThreshold) {
    struct Case {
        const char* name;
        float value;
        float contribution;  // ln(value) or 0 when below the threshold
    };
    const Case cases[] = {
        {"2", 2.0f, std::log(2.0f)},
        {"1e-16 reaches threshold", 1e-16f, std::log(1e-16f)},
        {"below 1e-16", 5e-17f, 0.0f},
        {"zero", 0.0f, 0.0f},
        {"negative", -3.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One probe of interest next to a probe of value e: the mean counts both.
        const Lists diags = {{c.value}, {std::exp(1.0f)}};
        std::int64_t used = -1;
        const float got = compute_logdet_from_tridiag_batched_native(diags, {}, 1, 2, 10, &used);
        EXPECT_EQ(used, 2);
        EXPECT_NEAR(got, 10.0 * (c.contribution + 1.0) / 2.0, 1e-4 * std::abs(got) + 1e-5);
    }

    // Size 2, decoupled: eigenvalue d[0] carries the whole weight. Largest
    // eigenvalue 1, so T = 1e-6f; T itself counts, the float below it does not.
    const float thr = 1e-6f;
    const float just_below = std::nextafter(thr, 0.0f);
    EXPECT_FLOAT_EQ(compute_logdet_from_tridiag_batched_native({{thr, 1.0f}}, {{0.0f}}, 2, 1, 1),
                    std::log(thr));
    EXPECT_EQ(compute_logdet_from_tridiag_batched_native({{just_below, 1.0f}}, {{0.0f}}, 2, 1, 1),
              0.0f);
}

TEST(LanczosLogdet, RandomTridiagonalsMatchFloat64Quadrature) {
    std::mt19937 gen(41);
    std::uniform_real_distribution<float> diag(1.0f, 4.0f), off(-0.8f, 0.8f);
    const int m = 12, probes = 5, scale = 30;
    Lists d(probes, std::vector<float>(m)), e(probes, std::vector<float>(m - 1));
    double ref = 0;
    for (int p = 0; p < probes; ++p) {
        for (float& x : d[p]) x = diag(gen);
        for (float& x : e[p]) x = off(gen);
        ref += quadrature_f64(d[p], e[p]);
    }
    ref = scale * ref / probes;
    std::int64_t used = 0;
    const float got = compute_logdet_from_tridiag_batched_native(d, e, m, probes, scale, &used);
    EXPECT_EQ(used, probes);
    EXPECT_NEAR(got, ref, 1e-5 * std::abs(ref) + 1e-5);
}

TEST(LanczosLogdet, UnusableProbesAreDroppedFromTheMean) {
    const std::vector<float> good_d = {2.0f, 3.0f, 1.5f}, good_e = {0.5f, -0.25f};
    const double good = quadrature_f64(good_d, good_e);
    struct Case {
        const char* name;
        std::vector<float> d, e;
    };
    const Case bad[] = {
        {"NaN diagonal", {2.0f, kNaN, 1.5f}, good_e},
        {"+1e20 off-diagonal", good_d, {1e20f, 0.1f}},
        {"-1e20 diagonal", {-1e20f, 3.0f, 1.5f}, good_e},
        {"NaN off-diagonal", good_d, {0.5f, kNaN}},
        {"infinite off-diagonal (QL never settles)", good_d, {kInf, 0.1f}},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
        const Lists d = {good_d, c.d, good_d}, e = {good_e, c.e, good_e};
        std::int64_t used = -1;
        testing::internal::CaptureStdout();
        const float got = compute_logdet_from_tridiag_batched_native(d, e, 3, 3, 7, &used);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // dropped silently
        EXPECT_EQ(used, 2);
        EXPECT_NEAR(got, 7.0 * good, 1e-5 * std::abs(7.0 * good));

        // Every probe dropped: 0, and the caller can tell from the count.
        used = -1;
        EXPECT_EQ(compute_logdet_from_tridiag_batched_native({c.d}, {c.e}, 3, 1, 7, &used), 0.0f);
        EXPECT_EQ(used, 0);
    }
}

TEST(LanczosLogdet, EmptyInputsReturnZeroWithoutReading) {
    std::int64_t used = -1;
    EXPECT_EQ(compute_logdet_from_tridiag_batched_native({}, {}, 0, 5, 100, &used), 0.0f);
    EXPECT_EQ(used, 0);
    EXPECT_EQ(compute_logdet_from_tridiag_batched_native({}, {}, 4, 0, 100), 0.0f);
    EXPECT_EQ(compute_logdet_from_tridiag_batched_native({}, {}, 4, -3, 100), 0.0f);
    // Only the first num_probes entries and tridiag_size values are read.
    const Lists d = {{2.0f, 9.0f}, {kNaN}}, e = {{}, {}};
    EXPECT_FLOAT_EQ(compute_logdet_from_tridiag_batched_native(d, e, 1, 1, 1), std::log(2.0f));
}

// Plain float64 Lanczos with full reorthogonalisation from unit vector q0;
// returns the tridiagonal (alpha, beta) of at most `steps` steps.
void lanczos_f64(const Matrix& a, int n, std::vector<double> q0, int steps,
                 std::vector<float>& alpha, std::vector<float>& beta) {
    std::vector<std::vector<double>> q = {std::move(q0)};
    alpha.clear();
    beta.clear();
    for (int j = 0; j < steps; ++j) {
        std::vector<double> w(n, 0.0);
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < n; ++k) w[i] += a[i * n + k] * q[j][k];
        double al = 0;
        for (int i = 0; i < n; ++i) al += q[j][i] * w[i];
        alpha.push_back(static_cast<float>(al));
        if (j + 1 == steps) break;
        for (int pass = 0; pass < 2; ++pass)
            for (const auto& qi : q) {
                double dot = 0;
                for (int i = 0; i < n; ++i) dot += qi[i] * w[i];
                for (int i = 0; i < n; ++i) w[i] -= dot * qi[i];
            }
        double b = 0;
        for (double x : w) b += x * x;
        b = std::sqrt(b);
        if (b < 1e-10) break;
        beta.push_back(static_cast<float>(b));
        for (double& x : w) x /= b;
        q.push_back(std::move(w));
    }
}

TEST(LanczosLogdet, EstimatesDenseLogdetOf200x200Covariance) {
    // RBF covariance of 200 points on [0, 6] (length scale 0.25) plus noise
    // 0.1: the kind of operator the likelihood engine hands over.
    const int n = 200, probes = 96, steps = 40;
    std::mt19937 gen(2024);
    std::uniform_real_distribution<double> ux(0.0, 6.0);
    std::vector<double> x(n);
    for (double& v : x) v = ux(gen);
    Matrix a(n * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const double r = (x[i] - x[j]) / 0.25;
            a[i * n + j] = std::exp(-0.5 * r * r) + (i == j ? 0.1 : 0.0);
        }
    Matrix l = cholesky_f64(a, n);
    double exact = 0;
    for (int i = 0; i < n; ++i) exact += 2 * std::log(l[i * n + i]);
    Matrix v;
    const std::vector<double> lam = jacobi_eigh(a, n, v);

    Lists d, e;
    std::vector<double> per_probe_ref;
    std::normal_distribution<double> nd;
    for (int p = 0; p < probes; ++p) {
        std::vector<double> z(n);
        double norm = 0;
        for (double& t : z) {
            t = nd(gen);
            norm += t * t;
        }
        for (double& t : z) t /= std::sqrt(norm);
        // n * z^T log(A) z for the unit probe, from the dense eigen-decomposition.
        double q = 0;
        for (int k = 0; k < n; ++k) {
            double c = 0;
            for (int i = 0; i < n; ++i) c += v[i * n + k] * z[i];
            q += c * c * std::log(lam[k]);
        }
        per_probe_ref.push_back(n * q);
        std::vector<float> al, be;
        lanczos_f64(a, n, z, steps, al, be);
        ASSERT_EQ(al.size(), static_cast<std::size_t>(steps));
        d.push_back(al);
        e.push_back(be);
    }

    // Each probe: the quadrature equals n * z^T log(A) z closely.
    for (int p = 0; p < probes; p += 7) {
        const float one = compute_logdet_from_tridiag_batched_native({d[p]}, {e[p]}, steps, 1, n);
        EXPECT_NEAR(one, per_probe_ref[p], 1e-3 * std::abs(per_probe_ref[p])) << "probe " << p;
    }

    // All probes: within the statistical error of the probe mean, and within
    // a few percent of the dense log-determinant.
    double mean = 0, var = 0;
    for (double r : per_probe_ref) mean += r / probes;
    for (double r : per_probe_ref) var += (r - mean) * (r - mean) / (probes - 1);
    const double stderr_mean = std::sqrt(var / probes);
    std::int64_t used = 0;
    const float est = compute_logdet_from_tridiag_batched_native(d, e, steps, probes, n, &used);
    EXPECT_EQ(used, probes);
    EXPECT_NEAR(est, exact, 4.0 * stderr_mean) << "stderr " << stderr_mean;
    EXPECT_NEAR(est, exact, 0.04 * std::abs(exact));
}

}  // namespace
}  // namespace norvane::kernels::native_numerics
