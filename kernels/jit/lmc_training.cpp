#include "kernels/jit/lmc_training.h"

#include <utility>

#include "kernels/native_numerics.h"

namespace norvane::kernels::jit::jit_lmc {

Status check_lmc_counts(std::string_view function, std::int64_t R, std::int64_t T,
                        std::int64_t n, const LMCLoopSettings& s, const device::GpuContext& ctx,
                        bool arrays_present) {
    auto refuse = [&](const std::string& what) {
        return Status::error(std::string(function) + ": " + what);
    };
    auto at_least_one = [&](const char* name, std::int64_t v) {
        return refuse(std::string(name) + " must be at least 1 (got " + std::to_string(v) + ")");
    };
    if (R < 1) return refuse("at least one latent kernel is needed (got " + std::to_string(R) + ")");
    if (T < 1) return at_least_one("num_tasks", T);
    if (n < 1) return at_least_one("n", n);
    if (s.num_probes < 1) return at_least_one("num_probes", s.num_probes);
    if (s.max_cg_iter < 1) return at_least_one("max_cg_iter", s.max_cg_iter);
    // The log-determinant is a Lanczos estimate: without a step it would be
    // dropped from the likelihood.
    if (s.max_tridiag_iter < 1) return at_least_one("max_tridiag_iter", s.max_tridiag_iter);
    if (!ctx.valid()) return refuse("no device context");
    if (!arrays_present) return refuse("a host array is missing");
    if (n > std::numeric_limits<std::int64_t>::max() / T / (s.num_probes + 1))
        return refuse("n * num_tasks * (num_probes + 1) overflows");
    return {};
}

float LmcBuildReference::change(const LmcBuildReference& now, float threshold,
                                bool& exceeded) const {
    float max_rel = 0.0f;
    exceeded = false;
    auto exceeds = [&](float v, float ref) {
        const float d = std::fabs(v - ref) / (std::fabs(ref) + 1e-8f);
        if (d > max_rel) max_rel = d;  // a NaN ratio changes nothing
        return d > threshold;
    };
    for (std::size_t g = 0; g < params.size(); ++g)
        exceeded = exceeds(now.params[g], params[g]) || exceeded;
    if (exceeded) return max_rel;
    const std::pair<const std::vector<float>*, const std::vector<float>*> later[] = {
        {&now.cat, &cat}, {&now.task, &task}, {&now.noise, &noise}};
    for (const auto& [values, refs] : later)
        for (std::size_t e = 0; e < refs->size(); ++e)
            if (exceeds((*values)[e], (*refs)[e])) {
                exceeded = true;
                return max_rel;
            }
    return max_rel;
}

bool factor_with_jitter(float* A, float* C, std::int64_t T) {
    if (native_numerics::cholesky_decompose(A, T, C)) return true;
    for (std::int64_t t = 0; t < T; ++t) A[t * T + t] += 1e-4f;
    return native_numerics::cholesky_decompose(A, T, C);
}

}  // namespace norvane::kernels::jit::jit_lmc
