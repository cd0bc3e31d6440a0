// Correlation matrices of one categorical input variable with L levels, and
// their derivatives, computed on the host in single precision.
//
// Kernel type codes: 0 "gd" (one shared correlation), 1 "cr" (per-level
// values), 2 "ehh" (exponentiated hypersphere), 3 "hh" (hypersphere Gram
// matrix), 4 "fe" (hypersphere angles and per-level values). Any other code
// is no kernel: it owns no parameters and the routines write nothing.
//
// Parameters of one variable are a contiguous run of constrained values:
//   gd: [theta]                      cr: [t_0 .. t_{L-1}]
//   ehh, hh: the L(L-1)/2 angles, row a of the factor owning a angles from
//            index a(a-1)/2 (theta[1][0], theta[2][0], theta[2][1], ...)
//   fe: the angles as above, then t_0 .. t_{L-1}
// Matrices are L x L, row-major: entry (a, b) at a * L + b.
#pragma once

#include <cstdint>

namespace norvane::kernels::categorical_kernel {

enum KernelType : std::int64_t { kGd = 0, kCr = 1, kEhh = 2, kHh = 3, kFe = 4 };

// ln(1e6) in f32: the sharpness of the exponentiated hypersphere types.
inline constexpr float kHypersphereScale = 13.815511f;

// True for the codes 0 .. 4 (an unsigned test: negative codes are not kernels).
inline bool is_kernel_type(std::int64_t type) {
    return static_cast<std::uint64_t>(type) <= 4u;
}

// Parameters owned by a variable with L levels and kernel `type`: 1, L,
// L(L-1)/2, L(L-1)/2, L(L+1)/2 for the codes 0 .. 4 and 0 for any other code.
std::int64_t param_count(std::int64_t levels, std::int64_t type);

// Number of hypersphere angles of an L-level factor, L(L-1)/2.
inline std::int64_t angle_count(std::int64_t levels) { return levels * (levels - 1) / 2; }

// exp in f32 of x clamped to [-88.37626, 88.37627]; a NaN argument takes the
// upper bound.
float clamped_exp(float x);

// out (L^2) <- C. scratch: L^2 values for the types 2, 3 and 4. Writes
// nothing for another type or L <= 0.
void compute_correlation_matrix(float* out, const float* params, std::int64_t levels,
                                std::int64_t type, float* scratch);

// out (L^2) <- dC / d params[j], j local to the variable's run. `corr` is the
// matrix computed for the same parameters (read by the types 2 and 4).
// scratch: 2 L^2 values. Writes nothing for another type or L <= 0.
void compute_correlation_gradient(float* out, const float* params, const float* corr,
                                  std::int64_t levels, std::int64_t type, std::int64_t j,
                                  float* scratch);

// dF (L^2) <- dF / d angle_j for the hypersphere factor F of `angles`
// (0 <= j < L(L-1)/2). Only the row owning angle j is non-zero.
void _compute_dC_dtheta(float* dF, const float* F, const float* angles, std::int64_t levels,
                        std::int64_t j);

}  // namespace norvane::kernels::categorical_kernel
