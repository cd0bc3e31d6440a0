#include "kernels/pivoted_cholesky.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "device/gemm.h"
#include "kernels/cg_solver.h"
#include "kernels/native_numerics.h"

namespace norvane::kernels::pivoted_cholesky {
namespace {

std::size_t sz(std::int64_t v) { return static_cast<std::size_t>(v); }

// R = (C C^T)^-1 from the lower Cholesky factor C: G = C^-1 row by row, then
// R[i][j] = sum_{k >= max(i, j)} G[k][i] G[k][j] in ascending k, the same
// products for both triangles so R is exactly symmetric.
void inverse_from_cholesky(const std::vector<float>& C, std::int64_t rank, float* R) {
    std::vector<float> G(sz(rank * rank), 0.0f);
    for (std::int64_t i = 0; i < rank; ++i) {
        const float cii = C[sz(i * rank + i)];
        G[sz(i * rank + i)] = 1.0f / cii;
        for (std::int64_t j = 0; j < i; ++j) {
            float acc = 0.0f;
            for (std::int64_t k = j; k < i; ++k) acc += C[sz(i * rank + k)] * G[sz(k * rank + j)];
            G[sz(i * rank + j)] = -acc / cii;
        }
    }
    for (std::int64_t i = 0; i < rank; ++i) {
        for (std::int64_t j = 0; j < rank; ++j) {
            float acc = 0.0f;
            for (std::int64_t k = std::max(i, j); k < rank; ++k)
                acc += G[sz(k * rank + i)] * G[sz(k * rank + j)];
            R[i * rank + j] = acc;
        }
    }
}

// Host side of both inner-matrix routines: M (after the caller's adjustment)
// into R = M^-1, by Cholesky, else by the dense LU inverse.
Status invert_inner_matrix(const std::vector<float>& M, std::int64_t rank, float* R) {
    std::vector<float> C(sz(rank * rank));
    if (native_numerics::cholesky_decompose(M.data(), rank, C.data())) {
        inverse_from_cholesky(C, rank, R);
        return {};
    }
    return native_numerics::matrix_inv_native(M.data(), rank, R);
}

// Downloads the rank x rank device matrix into a host array.
Result<std::vector<float>> download_square(GpuContext& ctx, const GpuBuffer<float>& dev,
                                           std::int64_t rank) {
    NORVANE_ASSIGN_OR_RETURN(HostStagingBuffer<float> staging, ctx.alloc_host<float>(sz(rank * rank)));
    NORVANE_TRY(ctx.copy_to_host(staging.data(), dev.data(), sz(rank * rank)));
    NORVANE_TRY(ctx.synchronize());
    return std::vector<float>(staging.data(), staging.data() + rank * rank);
}

}  // namespace

Result<HostStagingBuffer<float>> _compute_LTL_plus_noise_inv(GpuContext& ctx,
                                                             const GpuBuffer<float>& L,
                                                             std::int64_t n, std::int64_t rank,
                                                             float noise) {
    NORVANE_ASSIGN_OR_RETURN(HostStagingBuffer<float> R, ctx.alloc_host<float>(sz(rank * rank)));
    NORVANE_ASSIGN_OR_RETURN(GpuBuffer<float> Mdev, ctx.alloc<float>(sz(rank * rank)));
    // L^T L + I on the device; the identity is then traded for the noise.
    NORVANE_TRY(launch_build_capacitance(ctx, Mdev.data(), L.data(), n, rank, 1.0f));
    NORVANE_ASSIGN_OR_RETURN(std::vector<float> M, download_square(ctx, Mdev, rank));
    // M = L^T L + max(noise, 1e-6) I; fmax gives 1e-6 for a NaN noise.
    const float shift = std::fmax(noise, 1e-6f) - 1.0f;
    for (std::int64_t i = 0; i < rank; ++i) M[sz(i * rank + i)] += shift;
    NORVANE_TRY(invert_inner_matrix(M, rank, R.data()));
    return R;
}

Result<HostStagingBuffer<float>> _compute_LTL_plus_noise_inv_vector(GpuContext& ctx,
                                                                    const GpuBuffer<float>& L,
                                                                    const float* noise_ptr,
                                                                    std::int64_t n,
                                                                    std::int64_t rank) {
    NORVANE_ASSIGN_OR_RETURN(GpuBuffer<float> Mdev, ctx.alloc<float>(sz(rank * rank)));
    NORVANE_TRY(launch_build_capacitance_vector(ctx, Mdev.data(), L.data(), noise_ptr, n, rank));
    NORVANE_ASSIGN_OR_RETURN(std::vector<float> M, download_square(ctx, Mdev, rank));
    NORVANE_ASSIGN_OR_RETURN(HostStagingBuffer<float> R, ctx.alloc_host<float>(sz(rank * rank)));
    NORVANE_TRY(invert_inner_matrix(M, rank, R.data()));
    return R;
}

Status apply_pivoted_cholesky_precond_gpu(GpuContext& ctx, const PivotedCholeskyPrecond& precond,
                                          const float* in, float* out, std::int64_t n,
                                          std::int64_t num_cols, bool synchronize) {
    // The factor and the work blocks have the build's n rows.
    if (n != precond.n)
        return Status::error("pivoted Cholesky preconditioner: applied to blocks of " +
                             std::to_string(n) + " rows, but it was built for n=" +
                             std::to_string(precond.n));
    if (num_cols > precond.max_num_cols)
        return Status::error("Preconditioner work buffers too small: num_cols=" +
                             std::to_string(num_cols) +
                             " > max_num_cols=" + std::to_string(precond.max_num_cols) +
                             ". Rebuild preconditioner with larger max_num_cols.");
    const float inv = 1.0f / precond.noise;
    const bool per_point = precond.noise_mode != 0;
    if (precond.rank <= 0) {
        if (per_point)
            NORVANE_TRY(launch_divide_by_noise_vector(ctx, out, in, precond.noise_vector_ptr, n,
                                                      num_cols));
        else
            NORVANE_TRY(launch_scale_block(ctx, out, in, inv, n, num_cols));
    } else {
        const std::int64_t rank = precond.rank;
        const float* V = in;
        if (per_point) {
            NORVANE_TRY(launch_divide_by_noise_vector(ctx, precond.work_full.data(), in,
                                                      precond.noise_vector_ptr, n, num_cols));
            V = precond.work_full.data();
        }
        // work_proj (rank x num_cols) = L^T V.
        NORVANE_TRY(device::gemm(ctx, device::Transpose::transpose, device::Transpose::none, rank,
                                 num_cols, n, 1.0f, precond.L.data(), n, V, n, 0.0f,
                                 precond.work_proj.data(), rank));
        NORVANE_TRY(launch_small_matmul(ctx, precond.work_coef.data(), precond.M_inv.data(),
                                        precond.work_proj.data(), rank, num_cols));
        // work_full (n x num_cols) = L work_coef.
        NORVANE_TRY(device::gemm(ctx, device::Transpose::none, device::Transpose::none, n,
                                 num_cols, rank, 1.0f, precond.L.data(), n,
                                 precond.work_coef.data(), rank, 0.0f, precond.work_full.data(),
                                 n));
        if (per_point)
            NORVANE_TRY(launch_woodbury_combine_vector(ctx, out, in, precond.work_full.data(),
                                                       precond.noise_vector_ptr, n, num_cols));
        else
            NORVANE_TRY(launch_woodbury_combine(ctx, out, in, precond.work_full.data(), inv, n,
                                                num_cols));
    }
    if (synchronize) NORVANE_TRY(ctx.synchronize());
    return {};
}

float capacitance_log_det(const std::vector<float>& capacitance, std::int64_t rank) {
    // Cholesky, else (not positive definite in single precision) the dense LU
    // log-determinant, which is NaN (never a finite stand-in) for a singular
    // matrix.
    return native_numerics::compute_slogdet_native(capacitance.data(), rank);
}

Result<float> compute_precond_log_det(GpuContext& ctx, const PivotedCholeskyPrecond& precond) {
    const std::int64_t n = precond.n;
    const std::int64_t rank = precond.rank;
    const bool per_point = precond.noise_mode != 0;
    const float log_noise = std::log(precond.noise);

    NORVANE_ASSIGN_OR_RETURN(GpuBuffer<float> Mdev, ctx.alloc<float>(sz(rank * rank)));
    if (per_point)
        NORVANE_TRY(launch_build_capacitance_vector(ctx, Mdev.data(), precond.L.data(),
                                                    precond.noise_vector_ptr, n, rank));
    else
        NORVANE_TRY(launch_build_capacitance(ctx, Mdev.data(), precond.L.data(), n, rank,
                                             1.0f / precond.noise));
    NORVANE_ASSIGN_OR_RETURN(HostStagingBuffer<float> HM, ctx.alloc_host<float>(sz(rank * rank)));
    HostStagingBuffer<float> HN;
    if (per_point) {
        NORVANE_ASSIGN_OR_RETURN(HN, ctx.alloc_host<float>(sz(n)));
    }
    NORVANE_TRY(ctx.copy_to_host(HM.data(), Mdev.data(), sz(rank * rank)));
    if (per_point) {
        // A non-owning view of the provider's noise storage.
        const auto noise_view = GpuBuffer<float>::foreign(precond.noise_vector_ptr, sz(n));
        NORVANE_TRY(ctx.copy_to_host(HN.data(), noise_view.data(), sz(n)));
    }
    NORVANE_TRY(ctx.synchronize());

    const std::vector<float> capacitance(HM.data(), HM.data() + rank * rank);
    const float logdet_M = capacitance_log_det(capacitance, rank);
    float noise_term = 0.0f;
    if (per_point) {
        for (std::int64_t i = 0; i < n; ++i) noise_term += std::log(HN.data()[i]);
    } else {
        noise_term = static_cast<float>(n) * log_noise;
    }
    return logdet_M + noise_term;
}

Result<GpuBuffer<float>> sample_from_preconditioner_gpu(GpuContext& ctx,
                                                        const PivotedCholeskyPrecond& precond,
                                                        std::int64_t num_samples,
                                                        std::uint64_t seed) {
    const std::int64_t n = precond.n;
    const std::int64_t m = num_samples;
    const std::uint64_t noise_seed = seed + 1000000ULL;
    const bool per_point = precond.noise_mode != 0;
    if (precond.rank >= 1) {
        const std::int64_t rank = precond.rank;
        NORVANE_ASSIGN_OR_RETURN(GpuBuffer<float> Z, ctx.alloc<float>(sz(rank * m)));
        NORVANE_TRY(launch_fill_standard_normal(ctx, Z.data(), rank * m, seed));
        NORVANE_ASSIGN_OR_RETURN(GpuBuffer<float> E, ctx.alloc<float>(sz(n * m)));
        NORVANE_TRY(launch_fill_standard_normal(ctx, E.data(), n * m, noise_seed));
        NORVANE_ASSIGN_OR_RETURN(GpuBuffer<float> result, ctx.alloc<float>(sz(n * m)));
        // result (n x m) = L[:, :rank] Z.
        NORVANE_TRY(device::gemm(ctx, device::Transpose::none, device::Transpose::none, n, m, rank,
                                 1.0f, precond.L.data(), n, Z.data(), rank, 0.0f, result.data(),
                                 n));
        NORVANE_TRY(ctx.synchronize());
        if (per_point) {
            NORVANE_TRY(launch_add_sqrt_noise_sample(ctx, result.data(), E.data(),
                                                     precond.noise_vector_ptr, n, m));
        } else {
            const float s = std::sqrt(precond.noise);
            NORVANE_TRY(launch_axpy(ctx, result.data(), E.data(), s, n * m));
        }
        NORVANE_TRY(ctx.synchronize());
        return result;
    }
    NORVANE_ASSIGN_OR_RETURN(GpuBuffer<float> X, ctx.alloc<float>(sz(n * m)));
    NORVANE_TRY(launch_fill_standard_normal(ctx, X.data(), n * m, noise_seed));
    NORVANE_ASSIGN_OR_RETURN(GpuBuffer<float> result, ctx.alloc<float>(sz(n * m)));
    if (per_point) {
        NORVANE_TRY(launch_sqrt_noise_sample(ctx, result.data(), X.data(), precond.noise_vector_ptr,
                                             n, m));
    } else {
        const float s = std::sqrt(precond.noise);
        NORVANE_TRY(launch_scale_block(ctx, result.data(), X.data(), s, n, m));
    }
    NORVANE_TRY(ctx.synchronize());
    return result;
}

Status PivotedCholeskyPrecond::apply_precond(GpuContext& ctx, const float* in, float* out,
                                             std::int64_t rows, std::int64_t num_cols,
                                             bool sync) const {
    return apply_pivoted_cholesky_precond_gpu(ctx, *this, in, out, rows, num_cols, sync);
}

Status PivotedCholeskyPrecond::sample_probes(GpuContext& ctx, float* out, std::int64_t num_probes,
                                             std::uint64_t seed) const {
    NORVANE_ASSIGN_OR_RETURN(GpuBuffer<float> samples,
                             sample_from_preconditioner_gpu(ctx, *this, num_probes, seed));
    NORVANE_TRY(cg_solver::launch_copy(ctx, out, samples.data(), n * num_probes));
    return ctx.synchronize();
}

Status normalize_columns_gpu(GpuContext& ctx, float* data, float* norms, std::int64_t n,
                             std::int64_t num_cols, bool synchronize) {
    NORVANE_TRY(launch_normalize_columns(ctx, data, norms, n, num_cols));
    if (synchronize) NORVANE_TRY(ctx.synchronize());
    return {};
}

namespace detail {

std::int64_t sample_pivot(const float* residual, const std::vector<bool>& selected,
                          std::int64_t n, float u) {
    float total = 0.0f;
    for (std::int64_t i = 0; i < n; ++i)
        if (!selected[sz(i)] && residual[i] > 0.0f) total += residual[i];
    if (1e-10f > total) return -1;
    const float target = u * total;
    float running = 0.0f;
    for (std::int64_t i = 0; i < n; ++i) {
        if (selected[sz(i)] || !(residual[i] > 0.0f)) continue;
        running += residual[i];
        if (running >= target) return i;
    }
    return -1;
}

Result<PivotedCholeskyPrecond> placeholder_precond(GpuContext& ctx, std::int64_t n, float noise,
                                                   std::int64_t noise_mode,
                                                   float* noise_vector_ptr) {
    PivotedCholeskyPrecond p;
    NORVANE_ASSIGN_OR_RETURN(p.L, ctx.alloc<float>(1));
    NORVANE_ASSIGN_OR_RETURN(p.M_inv_host, ctx.alloc_host<float>(1));
    p.M_inv_host.data()[0] = 0.0f;
    NORVANE_ASSIGN_OR_RETURN(p.M_inv, ctx.alloc<float>(1));
    NORVANE_ASSIGN_OR_RETURN(p.work_proj, ctx.alloc<float>(1));
    NORVANE_ASSIGN_OR_RETURN(p.work_coef, ctx.alloc<float>(1));
    NORVANE_ASSIGN_OR_RETURN(p.work_full, ctx.alloc<float>(1));
    p.noise = noise;
    p.rank = 0;
    p.n = n;
    p.max_num_cols = 1;
    p.log_det_value = 0.0f;
    p.noise_mode = noise_mode;
    p.noise_vector_ptr = noise_vector_ptr;
    return p;
}

Result<PivotedCholeskyPrecond> finish_precond(GpuContext& ctx, GpuBuffer<float> L,
                                              std::int64_t n, std::int64_t rank, float noise,
                                              std::int64_t max_num_cols,
                                              std::int64_t noise_mode, float* noise_vector_ptr) {
    PivotedCholeskyPrecond p;
    if (noise_mode != 0) {
        NORVANE_ASSIGN_OR_RETURN(p.M_inv_host,
                                 _compute_LTL_plus_noise_inv_vector(ctx, L, noise_vector_ptr, n, rank));
    } else {
        NORVANE_ASSIGN_OR_RETURN(p.M_inv_host, _compute_LTL_plus_noise_inv(ctx, L, n, rank, noise));
    }
    NORVANE_ASSIGN_OR_RETURN(p.M_inv, ctx.alloc<float>(sz(rank * rank)));
    NORVANE_TRY(ctx.copy_to_device(p.M_inv.data(), p.M_inv_host.data(), sz(rank * rank)));
    NORVANE_TRY(ctx.synchronize());
    NORVANE_ASSIGN_OR_RETURN(p.work_proj, ctx.alloc<float>(sz(rank * max_num_cols)));
    NORVANE_ASSIGN_OR_RETURN(p.work_coef, ctx.alloc<float>(sz(rank * max_num_cols)));
    NORVANE_ASSIGN_OR_RETURN(p.work_full, ctx.alloc<float>(sz(n * max_num_cols)));
    p.L = std::move(L);
    p.noise = noise;
    p.rank = rank;
    p.n = n;
    p.max_num_cols = max_num_cols;
    p.log_det_value = 0.0f;
    p.noise_mode = noise_mode;
    p.noise_vector_ptr = noise_vector_ptr;
    NORVANE_ASSIGN_OR_RETURN(p.log_det_value, compute_precond_log_det(ctx, p));
    return p;
}

}  // namespace detail
}  // namespace norvane::kernels::pivoted_cholesky
