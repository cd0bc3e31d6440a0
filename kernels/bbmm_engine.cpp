#include "kernels/bbmm_engine.h"

#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::kernels::combined_inv_quad_logdet::detail {

namespace {
std::size_t sz(std::int64_t v) { return static_cast<std::size_t>(v); }
}  // namespace

Status check_engine_pool_fits(const CGBufferPool& pool, std::int64_t n, std::int64_t num_probes) {
    if (n <= 0 || num_probes <= 0) return {};
    if (n > pool.capacity_n || num_probes > pool.capacity_num_probes ||
        num_probes + 1 > pool.capacity_num_cols)
        return Status::error("bbmm_with_precond: CGBufferPool too small for n=" + std::to_string(n) +
                             ", num_probes=" + std::to_string(num_probes) +
                             " (capacities: n=" + std::to_string(pool.capacity_n) +
                             ", num_cols=" + std::to_string(pool.capacity_num_cols) +
                             ", num_probes=" + std::to_string(pool.capacity_num_probes) +
                             "); size it with ensure_capacity first");
    return {};
}

Status route_sync(device::GpuContext& ctx, std::source_location where) {
    Status st = ctx.synchronize();
    if (st.ok()) return st;
    std::string_view file = where.file_name();
    if (auto at = file.rfind("kernels/"); at != std::string_view::npos) file.remove_prefix(at);
    return Status::error(st.message() + " (at " + std::string(file) + ":" +
                         std::to_string(where.line()) + ":" + std::to_string(where.column()) + ")");
}

float probe_logdet(const BatchedCGResult& solve, std::int64_t num_probes, std::int64_t n) {
    std::vector<std::vector<float>> diags, off_diags;
    diags.reserve(sz(num_probes));
    off_diags.reserve(sz(num_probes));
    for (std::int64_t c = 1; c <= num_probes; ++c) {
        diags.push_back(solve.diags[sz(c)]);
        off_diags.push_back(solve.off_diags[sz(c)]);
    }
    std::int64_t used = 0;
    const float estimate = native_numerics::compute_logdet_from_tridiag_batched_native(
        diags, off_diags, solve.tridiag_size, num_probes, n, &used);
    return used == 0 ? std::numeric_limits<float>::quiet_NaN() : estimate;
}

Result<float> reduce_one_parameter(const GradientInputs& in, CGBufferPool& pool, const float* u,
                                   const float* W) {
    device::GpuContext ctx = in.ctx;
    NORVANE_TRY(cg_solver::launch_dot_batched(ctx, in.alpha, u, pool.grad_quad.data(), in.n, 1));
    NORVANE_TRY(cg_solver::launch_dot_batched(ctx, in.probe_solutions, W, pool.grad_trace.data(),
                                              in.n, in.num_probes));
    NORVANE_TRY(ctx.copy_to_host(pool.grad_quad_host.data(), pool.grad_quad.data(), 1));
    NORVANE_TRY(ctx.copy_to_host(pool.grad_trace_host.data(), pool.grad_trace.data(),
                                 sz(in.num_probes)));
    NORVANE_TRY(ctx.synchronize());
    return gradient_entry(pool.grad_quad_host.data()[0], pool.grad_trace_host.data(),
                          in.num_probes, in.nf, in.tf);
}

Status reduce_fused(const GradientInputs& in, CGBufferPool& pool, std::vector<float>& gradient) {
    device::GpuContext ctx = in.ctx;
    const std::int64_t n = in.n, T = in.num_probes, m = in.m;
    const float* block = pool.fused_grad.data();
    float* dots = pool.fused_dots.data();
    NORVANE_TRY(bbmm_gpu_kernels::launch_dot_vector_columns(ctx, in.alpha, block, dots, n, m));
    NORVANE_TRY(bbmm_gpu_kernels::launch_dot_param_columns(ctx, in.probe_solutions, block + m * n,
                                                           dots + m, n, T, m));
    NORVANE_TRY(ctx.copy_to_host(pool.fused_dots_host.data(), dots, sz(m * (T + 1))));
    NORVANE_TRY(ctx.synchronize());
    const float* host = pool.fused_dots_host.data();
    gradient.clear();
    for (std::int64_t p = 0; p < m; ++p)
        gradient.push_back(gradient_entry(host[p], host + m + p * T, T, in.nf, in.tf));
    return {};
}

Status gradient_tail(const GradientInputs& in, CGBufferPool& pool, UnifiedBBMMResult& out) {
    device::GpuContext ctx = in.ctx;
    const std::int64_t n = in.n, T = in.num_probes;
    NORVANE_TRY(ctx.synchronize());
    NORVANE_TRY(cg_solver::launch_dot_batched(ctx, in.alpha, in.alpha, pool.weights_dot.data(), n, 1));
    NORVANE_TRY(cg_solver::launch_dot_batched(ctx, in.probe_solutions, in.right_factors,
                                              pool.probe_dots.data(), n, T));
    {
        NORVANE_ASSIGN_OR_RETURN(auto quad_host, ctx.alloc_host<float>(1));
        NORVANE_ASSIGN_OR_RETURN(auto trace_host, ctx.alloc_host<float>(sz(T)));
        NORVANE_TRY(ctx.copy_to_host(quad_host.data(), pool.weights_dot.data(), 1));
        NORVANE_TRY(ctx.copy_to_host(trace_host.data(), pool.probe_dots.data(), sz(T)));
        NORVANE_TRY(ctx.synchronize());
        out.gradient.push_back(gradient_entry(quad_host.data()[0], trace_host.data(), T, in.nf, in.tf));
    }
    NORVANE_TRY(ctx.synchronize());

    NORVANE_ASSIGN_OR_RETURN(auto alpha, ctx.alloc<float>(sz(n)));
    NORVANE_ASSIGN_OR_RETURN(auto solutions, ctx.alloc<float>(sz(n * T)));
    NORVANE_ASSIGN_OR_RETURN(auto factors, ctx.alloc<float>(sz(n * T)));
    NORVANE_TRY(ctx.copy_on_device(alpha.data(), in.alpha, sz(n)));
    NORVANE_TRY(ctx.copy_on_device(solutions.data(), in.probe_solutions, sz(n * T)));
    NORVANE_TRY(cg_solver::launch_copy(ctx, factors.data(), in.right_factors, n * T));
    NORVANE_TRY(ctx.synchronize());
    out.alpha = std::move(alpha);
    out.probe_solutions = std::move(solutions);
    out.right_factors = std::move(factors);
    return {};
}

}  // namespace norvane::kernels::combined_inv_quad_logdet::detail
