#include "kernels/categorical_kernel.h"

#include <algorithm>
#include <cmath>

namespace norvane::kernels::categorical_kernel {

namespace {

constexpr float kSineGuard = 1e-10f;

// F (L^2) of the angle run: row 0 is e_0, row a carries the running product
// of sines along its a angles.
void build_factor(float* F, const float* angles, std::int64_t L) {
    std::fill(F, F + L * L, 0.0f);
    F[0] = 1.0f;
    for (std::int64_t a = 1; a < L; ++a) {
        const float* theta = angles + angle_count(a);
        float prod = 1.0f;
        for (std::int64_t k = 0; k < a; ++k) {
            const float s = std::sin(theta[k]);
            const float c = std::cos(theta[k]);
            F[a * L + k] = prod * c;
            prod *= s;
        }
        F[a * L + a] = prod;
    }
}

// G[a][b] = sum_{m <= min(a, b)} F[a][m] F[b][m], fused, ascending m.
float gram(const float* F, std::int64_t L, std::int64_t a, std::int64_t b) {
    float g = 0.0f;
    const std::int64_t top = std::min(a, b);
    for (std::int64_t m = 0; m <= top; ++m) g = std::fma(F[a * L + m], F[b * L + m], g);
    return g;
}

// D[a][b] = sum_m dF[a][m] F[b][m] + F[a][m] dF[b][m] over the full row.
float gram_derivative(const float* F, const float* dF, std::int64_t L, std::int64_t a,
                      std::int64_t b) {
    float d = 0.0f;
    for (std::int64_t m = 0; m < L; ++m) {
        d = std::fma(dF[a * L + m], F[b * L + m], d);
        d = std::fma(F[a * L + m], dF[b * L + m], d);
    }
    return d;
}

// Derivative of an "ehh"-style matrix (or the angle part of "fe") with
// respect to angle j: D * (S * C) off the diagonal, 0 on it.
void hypersphere_exp_gradient(float* out, const float* angles, const float* corr,
                              std::int64_t L, std::int64_t j, float* scratch) {
    float* F = scratch;
    float* dF = scratch + L * L;
    build_factor(F, angles, L);
    _compute_dC_dtheta(dF, F, angles, L, j);
    for (std::int64_t a = 0; a < L; ++a)
        for (std::int64_t b = 0; b < L; ++b)
            out[a * L + b] = a == b ? 0.0f
                                    : gram_derivative(F, dF, L, a, b) *
                                          (kHypersphereScale * corr[a * L + b]);
}

}  // namespace

std::int64_t param_count(std::int64_t levels, std::int64_t type) {
    switch (is_kernel_type(type) ? type : -1) {
        case kGd: return 1;
        case kCr: return levels;
        case kEhh:
        case kHh: return angle_count(levels);
        case kFe: return levels * (levels + 1) / 2;
        default: return 0;
    }
}

float clamped_exp(float x) {
    x = x < 88.37627f ? x : 88.37627f;
    x = x > -88.37626f ? x : -88.37626f;
    return std::exp(x);
}

void compute_correlation_matrix(float* out, const float* params, std::int64_t L,
                                std::int64_t type, float* scratch) {
    if (!is_kernel_type(type) || L <= 0) return;
    const bool hypersphere = type == kEhh || type == kHh || type == kFe;
    if (hypersphere) build_factor(scratch, params, L);
    const float* t = type == kFe ? params + angle_count(L) : params;
    for (std::int64_t a = 0; a < L; ++a) {
        for (std::int64_t b = 0; b < L; ++b) {
            float v = 1.0f;
            switch (type) {
                case kGd:
                    if (a != b) v = clamped_exp(-params[0]);
                    break;
                case kCr:
                    if (a != b) v = clamped_exp(-(t[a] + t[b]));
                    break;
                case kEhh:
                    if (a != b) v = clamped_exp((1.0f - gram(scratch, L, a, b)) * -kHypersphereScale);
                    break;
                case kHh:
                    v = gram(scratch, L, a, b);
                    break;
                case kFe:
                    if (a != b)
                        v = clamped_exp(
                            -((t[a] + t[b]) - (gram(scratch, L, a, b) - 1.0f) * kHypersphereScale));
                    break;
                default: break;
            }
            out[a * L + b] = v;
        }
    }
}

void compute_correlation_gradient(float* out, const float* params, const float* corr,
                                  std::int64_t L, std::int64_t type, std::int64_t j,
                                  float* scratch) {
    if (!is_kernel_type(type) || L <= 0) return;
    switch (type) {
        case kGd: {
            const float d = -clamped_exp(-params[0]);
            for (std::int64_t a = 0; a < L; ++a)
                for (std::int64_t b = 0; b < L; ++b) out[a * L + b] = a == b ? 0.0f : d;
            return;
        }
        case kCr:
            for (std::int64_t a = 0; a < L; ++a)
                for (std::int64_t b = 0; b < L; ++b)
                    out[a * L + b] = a != b && (a == j || b == j)
                                         ? -clamped_exp(-(params[a] + params[b]))
                                         : 0.0f;
            return;
        case kEhh:
            hypersphere_exp_gradient(out, params, corr, L, j, scratch);
            return;
        case kHh: {
            float* F = scratch;
            float* dF = scratch + L * L;
            build_factor(F, params, L);
            _compute_dC_dtheta(dF, F, params, L, j);
            for (std::int64_t a = 0; a < L; ++a)
                for (std::int64_t b = 0; b < L; ++b) out[a * L + b] = gram_derivative(F, dF, L, a, b);
            return;
        }
        case kFe: {
            const std::int64_t angles = angle_count(L);
            if (j < angles) {
                hypersphere_exp_gradient(out, params, corr, L, j, scratch);
                return;
            }
            const std::int64_t k = j - angles;
            for (std::int64_t a = 0; a < L; ++a)
                for (std::int64_t b = 0; b < L; ++b)
                    out[a * L + b] = a != b && (a == k || b == k) ? -corr[a * L + b] : 0.0f;
            return;
        }
        default: return;
    }
}

void _compute_dC_dtheta(float* dF, const float* F, const float* angles, std::int64_t L,
                        std::int64_t j) {
    std::fill(dF, dF + L * L, 0.0f);
    std::int64_t r = 0, c = 0;
    for (std::int64_t row = 1; row < L; ++row) {
        const std::int64_t first = angle_count(row);
        if (j >= first && j < first + row) {
            r = row;
            c = j - first;
            break;
        }
    }
    // No angle j (L < 2 or j out of range): nothing depends on it, and the
    // run holds no value to read.
    if (r == 0) return;
    const float* theta = angles + angle_count(r);
    float P = 1.0f;
    for (std::int64_t k = 0; k < c; ++k) P *= std::sin(theta[k]);
    const float s = std::sin(theta[c]);
    const float k_cos = std::cos(theta[c]);
    dF[r * L + c] = P * -s;
    if (std::fabs(s) > kSineGuard) {
        const float q = k_cos / s;
        for (std::int64_t m = c + 1; m < r; ++m) dF[r * L + m] = q * F[r * L + m];
        dF[r * L + r] = q * F[r * L + r];
        return;
    }
    // An angle at 0: the quotient would divide by the vanishing sine.
    for (std::int64_t m = c + 1; m <= r; ++m) {
        float v = P * k_cos;
        for (std::int64_t q = c + 1; q < m; ++q) v *= std::sin(theta[q]);
        if (m < r) v *= std::cos(theta[m]);
        dF[r * L + m] = v;
    }
}

}  // namespace norvane::kernels::categorical_kernel
