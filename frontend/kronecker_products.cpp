// Multi-output (Kronecker) products of the RBF covariance: the task-major
// block is spread into T*m data-space columns, multiplied by K (or its
// derivatives) in one product, and folded back with the task matrix in double.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "frontend/rbf_covariance.h"

namespace norvane::frontend {
namespace {

// Data-space column u*m + c holds the task-u slice of vector c.
std::vector<float> spread_tasks(const float* in, std::int64_t n, std::int64_t T, std::int64_t m) {
    std::vector<float> x(static_cast<std::size_t>(n * T * m));
    for (std::int64_t u = 0; u < T; ++u)
        for (std::int64_t c = 0; c < m; ++c)
            std::copy_n(in + c * n * T + u * n, n, x.begin() + (u * m + c) * n);
    return x;
}

// out[c, t, j] = s * sum_u B[t, u] * y[(u*m + c)*n + j] (+ noise[t] * in[c, t, j]).
void fold_tasks(float* out, const float* y, const float* in, const float* B, const float* noise,
                std::int64_t n, std::int64_t T, std::int64_t m, float s) {
#pragma omp parallel for schedule(static) if (n * T * m >= (1 << 15))
    for (std::int64_t c = 0; c < m; ++c)
        for (std::int64_t t = 0; t < T; ++t)
            for (std::int64_t j = 0; j < n; ++j) {
                double acc = 0.0;
                for (std::int64_t u = 0; u < T; ++u)
                    acc += double(B[t * T + u]) * y[(u * m + c) * n + j];
                double value = double(s) * acc;
                const std::int64_t at = c * n * T + t * n + j;
                if (noise) value += double(noise[t]) * in[at];
                out[at] = static_cast<float>(value);
            }
}

Status check_tasks(std::int64_t num_tasks) {
    if (num_tasks < 1)
        return Status::error("num_tasks must be at least 1 (got " + std::to_string(num_tasks) + ")");
    return {};
}

}  // namespace

Status RbfCovariance::kronecker_forward(float* out, const float* in, const float* task_matrix,
                                        const float* task_noise, std::int64_t m,
                                        std::int64_t num_tasks, float s) const {
    NORVANE_TRY(check_tasks(num_tasks));
    const std::vector<float> x = spread_tasks(in, n_, num_tasks, m);
    std::vector<float> y(x.size());
    const GradientTarget kernel{-1, y.data()};
    NORVANE_TRY(products({&kernel, 1}, x.data(), num_tasks * m));
    fold_tasks(out, y.data(), in, task_matrix, task_noise, n_, num_tasks, m, s);
    return {};
}

Status RbfCovariance::kronecker_gradients(float* out, const float* in, const float* task_matrix,
                                          std::int64_t m, std::int64_t num_tasks,
                                          float s) const {
    NORVANE_TRY(check_tasks(num_tasks));
    const std::int64_t P = num_params();
    const std::int64_t block = n_ * num_tasks * m;
    const std::vector<float> x = spread_tasks(in, n_, num_tasks, m);
    std::vector<float> y(static_cast<std::size_t>((P + 1) * block));
    std::vector<GradientTarget> targets;
    for (std::int64_t p = 0; p < P; ++p) targets.push_back({p, y.data() + p * block});
    targets.push_back({-1, y.data() + P * block});
    NORVANE_TRY(products(targets, x.data(), num_tasks * m));
    for (std::int64_t p = 0; p <= P; ++p)
        fold_tasks(out + p * block, y.data() + p * block, in, task_matrix, nullptr, n_, num_tasks,
                   m, p < P ? s : 1.0f);
    return {};
}

}  // namespace norvane::frontend
