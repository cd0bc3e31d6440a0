#include "kernels/combined_inv_quad_logdet.h"

#include <cmath>

namespace norvane::kernels::combined_inv_quad_logdet {

namespace {

// 1/a, with 1 standing in for a step length that is zero, negative or below
// 1e-10 (a guarded column). A NaN is not below the threshold: inv(NaN) = NaN.
float guarded_inverse(float a) { return a < 1e-10f ? 1.0f : 1.0f / a; }

}  // namespace

std::int64_t build_lanczos_tridiagonals(const float* alpha_history, const float* beta_history,
                                        std::int64_t recorded_rows, std::int64_t num_cols,
                                        std::vector<std::vector<float>>& diags,
                                        std::vector<std::vector<float>>& off_diags) {
    std::int64_t rows_built = 0;
    for (std::int64_t j = 0; j < recorded_rows; ++j) {
        float largest_off = 0.0f;
        for (std::int64_t c = 0; c < num_cols; ++c) {
            const float inv_a = guarded_inverse(alpha_history[j * num_cols + c]);
            if (j == 0) {
                diags[c].push_back(inv_a);
                continue;
            }
            const float inv_prev = guarded_inverse(alpha_history[(j - 1) * num_cols + c]);
            const float beta_prev = beta_history[(j - 1) * num_cols + c];
            diags[c].push_back(std::fma(inv_prev, beta_prev, inv_a));
            // std::max passes a NaN first operand through.
            const float off = std::sqrt(std::max(beta_prev, 0.0f)) * inv_prev;
            off_diags[c].push_back(off);
            if (off > largest_off) largest_off = off;
        }
        rows_built = j + 1;
        if (j >= 1 && !(largest_off >= 1e-6f)) break;
    }
    return rows_built;
}

namespace detail {

Status check_pool_fits(const CGBufferPool& pool, std::int64_t n, std::int64_t num_cols,
                       std::int64_t recorded_rows) {
    if (n <= 0 || num_cols <= 0) return {};  // refused by the first launch
    const auto block = static_cast<std::size_t>(n * num_cols);
    const auto cols = static_cast<std::size_t>(num_cols);
    const auto history = static_cast<std::size_t>(recorded_rows * num_cols);
    const bool fits = pool.x.size() >= block && pool.r.size() >= block &&
                      pool.z.size() >= block && pool.p.size() >= block &&
                      pool.ap.size() >= block && pool.rz_old.size() >= cols &&
                      pool.rz_new.size() >= cols && pool.pap.size() >= cols &&
                      pool.alpha.size() >= cols && pool.beta.size() >= cols &&
                      pool.residual_norms_sq.size() >= cols && pool.mean_residual.size() >= 1 &&
                      pool.mean_residual_host.size() >= 1 && pool.alpha_history.size() >= history &&
                      pool.beta_history.size() >= history &&
                      pool.alpha_history_host.size() >= history &&
                      pool.beta_history_host.size() >= history;
    if (fits) return {};
    return Status::error("batched_cg_unified: CG buffer pool too small for n=" + std::to_string(n) +
                         ", num_cols=" + std::to_string(num_cols) + ", recorded iterations=" +
                         std::to_string(recorded_rows) + " (capacities n=" +
                         std::to_string(pool.capacity_n) + ", num_cols=" +
                         std::to_string(pool.capacity_num_cols) + ", max_tridiag_iter=" +
                         std::to_string(pool.capacity_max_tridiag_iter) + ")");
}

}  // namespace detail

}  // namespace norvane::kernels::combined_inv_quad_logdet
