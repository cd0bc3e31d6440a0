// Predictive variance of a data kernel over mixed continuous and categorical
// inputs at n_test test points,
//
//   var_j = k(x*_j, x*_j) - k_j^T (K + s I)^-1 k_j,
//
// K the training covariance of the view, s its provider's current noise, k_j
// the cross covariances of test point j, k(x*, x*) the provider's constant
// prior value. Variances below 1e-10 become 1e-10; a NaN stays NaN.
#pragma once

#include <cstdint>

#include "device/buffer.h"
#include "device/context.h"
#include "device/status.h"
#include "kernels/jit/mixed_kronecker_view.h"
#include "kernels/jit/solve_residual.h"

namespace norvane::kernels::jit::jit_multi_output_mixed {

// variance_method 1: LOVE (a rank-`lanczos_rank` Lanczos inverse root of
// K + s I, one cross product with its columns); any other value: exact, test
// points in blocks of at most 512 whose cross covariances are read through
// the mixed cross product on batches of unit vectors (16, then 11 or 6, then
// 1 columns), one deterministic CG solve (max_cg_iter, cg_tol) per point.
// test_inputs: device, n_test x dim point-major; test_codes: device,
// num_cat_vars x n_test variable-major. With `materialize` the provider first
// rebuilds its dense kernel. n_test = 0 gives an empty buffer on both routes;
// a Lanczos rank above n_train is taken as n_train. Returns a new device
// buffer of n_test values. Each exact solve is checked and continued where
// its recurrence drifted (solve_residual::solve_single_rhs_checked); with a
// log, its true residual is noted there as "the variance solves", with the
// test point's index within the call: first_column + its index here.
Result<device::GpuBuffer<float>> predict_variance_mixed_jit(
    MixedKroneckerBaseProviderView& view, device::GpuContext& ctx, const float* test_inputs,
    const std::int32_t* test_codes, std::int64_t n_train, std::int64_t n_test, std::int64_t dim,
    std::int64_t variance_method, std::int64_t max_cg_iter, float cg_tol,
    std::int64_t lanczos_rank, bool materialize, solve_residual::SolveLog* log = nullptr,
    std::int64_t first_column = 0);

}  // namespace norvane::kernels::jit::jit_multi_output_mixed
