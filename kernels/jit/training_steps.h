// Steps that several training loops take alike: the preconditioner build
// (every loop); the centred targets, the evaluation and the alpha sum of the
// single-output loops (over generated routines and over mixed inputs).
#pragma once

#include <cstdint>

#include "device/buffer.h"
#include "device/context.h"
#include "device/status.h"
#include "kernels/bbmm_engine.h"
#include "kernels/cg_solver.h"
#include "kernels/pivoted_cholesky.h"

namespace norvane::kernels::jit::jit_training {

// The preconditioner every training loop builds: at most `rank` columns,
// trace tolerance 0.001 for a precond_method other than 0 (0 for method 0),
// num_probes + 1 columns of probes, noise tolerance 0.01 and seed 42; the
// noise mode and per-point vector are those of the provider (0 and none for
// an operator that holds its noise itself).
template <class P>
Result<pivoted_cholesky::PivotedCholeskyPrecond> build_training_precond(
    P& provider, std::int64_t rank, std::int64_t precond_method, std::int64_t num_probes,
    std::int64_t noise_mode = 0, float* noise_vector = nullptr) {
    return pivoted_cholesky::build_pivoted_cholesky_precond_unified(
        provider, rank, precond_method != 0 ? 0.001f : 0.0f, num_probes + 1,
        static_cast<int>(precond_method), 0.01f, std::uint64_t{42}, noise_mode, noise_vector);
}

// The targets of a single-output loop on the device and the block y - mean
// that each evaluation solves against.
class CentredTargets {
public:
    // y: host, n values.
    Status upload(device::GpuContext& ctx, const float* y, std::int64_t n);
    Status centre(device::GpuContext& ctx, float mean);
    const float* centred() const { return centred_.data(); }

private:
    std::int64_t n_ = 0;
    device::HostStagingBuffer<float> host_;
    device::GpuBuffer<float> targets_, centred_;
};

// One likelihood evaluation of a single-output loop in iteration i: the
// targets centred at `mean`, then the BBMM engine with a warm start after the
// first iteration. S is the loop's settings record (n, num_probes,
// max_cg_iter, max_tridiag_iter, cg_tol, use_preconditioner).
template <class P, class Q, class S>
Result<UnifiedBBMMResult> evaluate_centred(device::GpuContext& ctx, P& provider, Q& precond,
                                           CentredTargets& targets, CGBufferPool& pool,
                                           const S& s, float mean, std::int64_t i) {
    NORVANE_TRY(targets.centre(ctx, mean));
    return combined_inv_quad_logdet::bbmm_with_precond(
        provider, precond, targets.centred(), s.n, pool, s.num_probes, s.max_cg_iter,
        s.max_tridiag_iter, s.cg_tol, i, i > 0, s.use_preconditioner);
}

// sum_i x[i] over n device values (the device reduction), read on the host.
Result<float> device_sum(device::GpuContext& ctx, const float* x, std::int64_t n);

}  // namespace norvane::kernels::jit::jit_training
