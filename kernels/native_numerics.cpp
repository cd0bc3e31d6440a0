#include "kernels/native_numerics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

namespace norvane::kernels::native_numerics {
namespace {

// Running sums of products are formed one fused multiply-add at a time in
// increasing index order, so that results do not depend on the compiler.

// Cholesky steps shared by the three dense routines. `L` is zeroed first.
bool cholesky_into(const float* a, std::int64_t n, float* L) {
    for (std::int64_t i = 0; i < n * n; ++i) L[i] = 0.0f;
    for (std::int64_t i = 0; i < n; ++i) {
        for (std::int64_t j = 0; j <= i; ++j) {
            float h = a[i * n + j];
            for (std::int64_t k = 0; k < j; ++k) h = std::fma(-L[i * n + k], L[j * n + k], h);
            if (j < i) {
                L[i * n + j] = h / L[j * n + j];
            } else {
                if (h <= 0.0f) return false;  // NaN is not <= 0 and flows on
                L[i * n + i] = std::sqrt(h);
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Implicit QL eigen-solver for symmetric tridiagonals, written once for the f32
// routine and the f64 per-probe solve of the log-determinant. The two differ
// in the split test, the sweep cap and the sign rule of the shift.

template <class T>
struct QlSettings {
    T rel_tol;            // split when |e[j]| <= rel_tol * (|d[j]| + |d[j+1]|)
    T abs_floor;          // ... or when |e[j]| < abs_floor (0 disables)
    std::int64_t sweep_cap;  // sweeps allowed per index l
    bool warn_on_cap;     // true: print and move on; false: give up
    bool sign_bit_shift;  // true: r takes g's sign bit; false: + when g >= 0
};

template <class T>
bool split_at(const T* d, const T* e, std::int64_t j, const QlSettings<T>& s) {
    const T ae = std::abs(e[j]);
    if (s.abs_floor > T(0) && ae < s.abs_floor) return true;
    return ae <= s.rel_tol * (std::abs(d[j]) + std::abs(d[j + 1]));
}

// d: n diagonal values, e: n values (e[n-1] = 0), both overwritten.
// z: z_rows x n, row-major, holding the first z_rows rows of the eigenvector
// matrix (identity on entry); rotations and the sort touch only those rows,
// which is all the log-determinant needs of z. On return d is ascending.
// Returns false when the cap was reached and the settings say to give up.
template <class T>
bool ql_eigen(T* d, T* e, std::int64_t n, T* z, std::int64_t z_rows, const QlSettings<T>& s) {
    for (std::int64_t l = 0; l < n; ++l) {
        std::int64_t sweeps = 0;
        for (;;) {
            const std::int64_t end = std::max(l, n - 1);
            std::int64_t j = l;
            while (j < end && !split_at(d, e, j, s)) ++j;
            if (j == l) break;
            if (sweeps == s.sweep_cap) {
                if (!s.warn_on_cap) return false;
                std::printf(
                    "WARNING: QR eigendecomposition did not fully converge (l= %lld / %lld ). "
                    "Using approximate eigenvalues.\n",
                    static_cast<long long>(l), static_cast<long long>(n));
                break;
            }
            ++sweeps;

            T g = (d[l + 1] - d[l]) / (e[l] + e[l]);
            const T ag = std::abs(g);
            T r;
            if (ag > T(1)) {
                const T t = T(1) / ag;
                r = ag * std::sqrt(T(1) + t * t);
            } else {
                r = std::sqrt(g * g + T(1));
            }
            const T signed_r = s.sign_bit_shift ? std::copysign(r, g) : (g >= T(0) ? r : -r);
            g = d[j] - d[l] + e[l] / (g + signed_r);

            T sn = 1, c = 1, p = 0;
            bool deflated = false;
            for (std::int64_t i = j - 1; i >= l; --i) {
                const T f = sn * e[i];
                const T b = c * e[i];
                const T af = std::abs(f);
                const T agg = std::abs(g);
                if (af > agg) {
                    const T t = agg / af;
                    r = af * std::sqrt(T(1) + t * t);
                } else if (g == T(0) || std::isnan(g)) {
                    r = 0;
                } else {
                    const T t = af / agg;
                    r = agg * std::sqrt(T(1) + t * t);
                }
                e[i + 1] = r;
                if (r == T(0)) {
                    d[i + 1] = d[i + 1] - p;
                    e[j] = 0;
                    deflated = true;
                    break;
                }
                sn = f / r;
                c = g / r;
                g = d[i + 1] - p;
                r = sn * (d[i] - g) + T(2) * c * b;
                p = sn * r;
                d[i + 1] = g + p;
                for (std::int64_t k = 0; k < z_rows; ++k) {
                    T* row = z + k * n;
                    const T zi = row[i];
                    const T zi1 = row[i + 1];
                    row[i + 1] = sn * zi + c * zi1;
                    row[i] = c * zi - sn * zi1;
                }
                g = c * r - b;
            }
            if (!deflated) {
                d[l] = d[l] - p;
                e[l] = g;
                e[j] = 0;
            }
        }
    }

    // Selection sort: a candidate is replaced only by a strictly smaller value,
    // so the first of equal minima wins and a NaN is never chosen.
    for (std::int64_t idx = 0; idx + 1 < n; ++idx) {
        std::int64_t best = idx;
        for (std::int64_t k = idx + 1; k < n; ++k)
            if (d[k] < d[best]) best = k;
        if (best != idx) {
            std::swap(d[idx], d[best]);
            for (std::int64_t k = 0; k < z_rows; ++k) std::swap(z[k * n + idx], z[k * n + best]);
        }
    }
    return true;
}

// Exactly the f32 values nearest +-1e20: the sentinel that upstream code writes
// for a failed coefficient.
bool unusable(float v) { return std::isnan(v) || v == 1e20f || v == -1e20f; }

}  // namespace

bool cholesky_decompose(const float* matrix, std::int64_t n, float* factor) {
    if (n <= 0) return true;
    return cholesky_into(matrix, n, factor);
}

std::int64_t lu_decompose(const float* matrix, std::int64_t n, float* lu, std::int64_t* perm) {
    if (n <= 0) return 0;
    for (std::int64_t i = 0; i < n * n; ++i) lu[i] = matrix[i];
    for (std::int64_t i = 0; i < n; ++i) perm[i] = i;
    std::int64_t swaps = 0;
    for (std::int64_t k = 0; k < n; ++k) {
        std::int64_t pivot = k;
        float largest = 0.0f;
        for (std::int64_t i = k; i < n; ++i) {
            const float v = std::abs(lu[perm[i] * n + k]);
            if (v > largest) {  // strict: first of equal maxima; NaN never chosen
                largest = v;
                pivot = i;
            }
        }
        if (largest == 0.0f) return -1;
        if (pivot != k) {
            std::swap(perm[k], perm[pivot]);
            ++swaps;
        }
        const float* q = lu + perm[k] * n;
        for (std::int64_t i = k + 1; i < n; ++i) {
            float* r = lu + perm[i] * n;
            const float m = r[k] / q[k];
            r[k] = m;
            for (std::int64_t c = k + 1; c < n; ++c) r[c] = std::fma(-m, q[c], r[c]);
        }
    }
    return swaps;
}

Status matrix_inv_native(const float* matrix, std::int64_t n, float* inverse) {
    if (n <= 0) return Status();
    const std::size_t nn = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    std::vector<float> L(nn);
    if (cholesky_into(matrix, n, L.data())) {
        // V = L^-1 (lower triangular), then inverse = V^T V.
        std::vector<float> V(nn, 0.0f);
        for (std::int64_t i = 0; i < n; ++i) {
            const float lii = L[i * n + i];
            V[i * n + i] = 1.0f / lii;
            for (std::int64_t j = 0; j < i; ++j) {
                float acc = 0.0f;
                for (std::int64_t k = j; k < i; ++k) acc = std::fma(L[i * n + k], V[k * n + j], acc);
                V[i * n + j] = -acc / lii;
            }
        }
        // (i, j) and (j, i) multiply the same pairs in the same order, so the
        // result is exactly symmetric.
        for (std::int64_t i = 0; i < n; ++i) {
            for (std::int64_t j = 0; j < n; ++j) {
                float acc = 0.0f;
                for (std::int64_t k = std::max(i, j); k < n; ++k)
                    acc = std::fma(V[k * n + i], V[k * n + j], acc);
                inverse[i * n + j] = acc;
            }
        }
        return Status();
    }

    std::vector<float> lu(nn);
    std::vector<std::int64_t> perm(static_cast<std::size_t>(n));
    if (lu_decompose(matrix, n, lu.data(), perm.data()) < 0)
        return Status::error("Matrix is singular and cannot be inverted");
    std::vector<float> y(static_cast<std::size_t>(n));
    for (std::int64_t l = 0; l < n; ++l) {
        for (std::int64_t i = 0; i < n; ++i) {
            const float* row = lu.data() + perm[i] * n;
            float acc = perm[i] == l ? 1.0f : 0.0f;
            for (std::int64_t k = 0; k < i; ++k) acc = std::fma(-row[k], y[k], acc);
            y[i] = acc;
        }
        for (std::int64_t i = n - 1; i >= 0; --i) {
            const float* row = lu.data() + perm[i] * n;
            float acc = y[i];
            for (std::int64_t k = i + 1; k < n; ++k) acc = std::fma(-row[k], inverse[k * n + l], acc);
            inverse[i * n + l] = acc / row[i];
        }
    }
    return Status();
}

float compute_slogdet_native(const float* matrix, std::int64_t n) {
    if (n <= 0) return 0.0f;
    const std::size_t nn = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    std::vector<float> L(nn);
    if (cholesky_into(matrix, n, L.data())) {
        float sum = 0.0f;
        for (std::int64_t i = 0; i < n; ++i) sum += std::log(L[i * n + i]);
        return 2.0f * sum;
    }
    std::vector<float> lu(nn);
    std::vector<std::int64_t> perm(static_cast<std::size_t>(n));
    if (lu_decompose(matrix, n, lu.data(), perm.data()) < 0)
        return std::numeric_limits<float>::quiet_NaN();
    float sum = 0.0f;
    for (std::int64_t j = 0; j < n; ++j) sum += std::log(std::abs(lu[perm[j] * n + j]));
    return sum;
}

void tridiagonal_eigh_native(const float* diag, const float* off_diag, std::int64_t n,
                             float* eigenvalues, float* eigenvectors) {
    if (n <= 0) return;
    std::vector<float> d(diag, diag + n);
    std::vector<float> e(static_cast<std::size_t>(n), 0.0f);
    for (std::int64_t j = 0; j + 1 < n; ++j) e[j] = off_diag[j];
    for (std::int64_t i = 0; i < n * n; ++i) eigenvectors[i] = 0.0f;
    for (std::int64_t i = 0; i < n; ++i) eigenvectors[i * n + i] = 1.0f;

    const QlSettings<float> settings{1e-6f, 1e-30f, 200 * n, true, true};
    ql_eigen(d.data(), e.data(), n, eigenvectors, n, settings);
    for (std::int64_t i = 0; i < n; ++i) eigenvalues[i] = d[i];
}

float compute_logdet_from_tridiag_batched_native(const std::vector<std::vector<float>>& diags,
                                                 const std::vector<std::vector<float>>& off_diags,
                                                 std::int64_t tridiag_size,
                                                 std::int64_t num_probes, std::int64_t scale,
                                                 std::int64_t* used_probes) {
    if (used_probes) *used_probes = 0;
    if (tridiag_size <= 0 || num_probes <= 0) return 0.0f;
    const std::int64_t m = tridiag_size;
    const std::size_t ms = static_cast<std::size_t>(m);

    // Scratch shared by all probes. Only row 0 of the eigenvector matrix enters
    // the quadrature weights, so only that row is carried through the rotations.
    std::vector<double> d(ms), e(ms), z0(ms);
    const QlSettings<double> settings{1e-14, 0.0, 1000 * m, false, false};

    float total = 0.0f;
    std::int64_t valid = 0;
    for (std::int64_t p = 0; p < num_probes; ++p) {
        const std::vector<float>& dp = diags[static_cast<std::size_t>(p)];
        bool usable = true;
        for (std::int64_t i = 0; i < m && usable; ++i) {
            if (unusable(dp[i])) usable = false;
            d[i] = dp[i];
        }
        if (!usable) continue;
        if (m > 1) {
            const std::vector<float>& ep = off_diags[static_cast<std::size_t>(p)];
            for (std::int64_t i = 0; i + 1 < m && usable; ++i) {
                if (unusable(ep[i])) usable = false;
                e[i] = ep[i];
            }
            if (!usable) continue;
        }
        e[ms - 1] = 0.0;
        for (std::size_t k = 0; k < ms; ++k) z0[k] = k == 0 ? 1.0 : 0.0;

        if (!ql_eigen(d.data(), e.data(), m, z0.data(), 1, settings)) continue;

        float largest = 1e-10f;
        for (std::size_t k = 0; k < ms; ++k) {
            const float lam = static_cast<float>(d[k]);
            if (lam > largest) largest = lam;  // NaN never compares greater
        }
        const float threshold = 1e-6f * largest;
        float sum = 0.0f;
        for (std::size_t k = 0; k < ms; ++k) {
            const float lam = static_cast<float>(d[k]);
            if (!(lam >= threshold)) continue;
            const float w = static_cast<float>(z0[k] * z0[k]);
            sum += w * std::log(lam);
        }
        total += sum;
        ++valid;
    }
    if (used_probes) *used_probes = valid;
    if (valid == 0) return 0.0f;
    return (total / static_cast<float>(valid)) * static_cast<float>(scale);
}

}  // namespace norvane::kernels::native_numerics
