// RbfCovariance: the covariance object behind the reference front end's
// routines. RBF kernel over n training points, isotropic or ARD, with products
// computed matrix-free (K built panel by panel on every call, multiplied by
// BLAS) or from a dense copy of K rebuilt by every parameter update.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "device/status.h"

namespace norvane::frontend {

enum class RbfVariant { isotropic, ard };
enum class CovarianceRoute { matrix_free, materialized };

struct RbfConfig {
    const float* x = nullptr;  // n x dim, row-major
    std::int64_t n = 0;
    std::int64_t dim = 0;
    RbfVariant variant = RbfVariant::isotropic;
    CovarianceRoute route = CovarianceRoute::matrix_free;
    std::int64_t noise_mode = 0;
    const float* params = nullptr;  // num_params constrained values
    std::int64_t num_params = 0;
    float noise = 0.0f;
    const float* noise_vector = nullptr;  // n values, or null: filled with `noise`
};

// One derivative product of a fused call: out <- dK/dtheta_param * in.
struct GradientTarget {
    std::int64_t param;
    float* out;
};

class RbfCovariance {
public:
    static Result<std::unique_ptr<RbfCovariance>> create(const RbfConfig& config);

    std::int64_t n() const { return n_; }
    std::int64_t dim() const { return dim_; }
    std::int64_t num_params() const { return static_cast<std::int64_t>(params_.size()); }
    bool is_ard() const { return variant_ == RbfVariant::ard; }
    bool materialized() const { return route_ == CovarianceRoute::materialized; }
    const float* x() const { return x_.data(); }

    // P constrained values, each positive and finite; on failure nothing changes.
    Status set_params(const float* params);
    void set_noise(float noise) { noise_ = noise; }
    float noise() const { return noise_; }
    std::int64_t noise_mode() const { return noise_mode_; }
    float* noise_vector() { return noise_vector_.data(); }
    float diagonal_value() const { return outputscale_; }

    // Training points per panel of the matrix-free products (tests shrink it
    // to cross panel boundaries on small problems); 0 restores the default.
    void set_panel_width(std::int64_t width) { panel_width_ = width; }

    // out <- (K + noise) in; in, out: n x m column-major.
    Status forward(float* out, const float* in, std::int64_t m) const;
    // Every target's out <- dK/dtheta_param in. Params must be < num_params().
    Status gradients(std::span<const GradientTarget> targets, const float* in,
                     std::int64_t m) const;
    // out[i] <- k(x, x) for count points.
    void constant_diagonal(float* out, std::int64_t count) const;
    // out (n_test x m) <- K(X_test, X) v; x_test: n_test x dim row-major.
    Status cross(float* out, const float* x_test, const float* v, std::int64_t n_test,
                 std::int64_t m) const;
    // out (n x n_test, column-major) <- K(X, X_test).
    Status fill_cross(float* out, const float* x_test, std::int64_t n_test) const;

    // Multi-output products over blocks of m task-major vectors of n * T
    // values (vector c, task t, point j at c*n*T + t*n + j); task_matrix is
    // T x T row-major. The object's own noise plays no part.
    // out <- s (B (x) K) in + task_noise[t] in.
    Status kronecker_forward(float* out, const float* in, const float* task_matrix,
                             const float* task_noise, std::int64_t m, std::int64_t num_tasks,
                             float s) const;
    // out: P + 1 blocks of n*T*m values, block p = s (B (x) dK/dtheta_p) in
    // for p < P, block P = (B (x) K) in.
    Status kronecker_gradients(float* out, const float* in, const float* task_matrix,
                               std::int64_t m, std::int64_t num_tasks, float s) const;

private:
    RbfCovariance() = default;

    // Like gradients(), where param -1 stands for K itself.
    Status products(std::span<const GradientTarget> targets, const float* in,
                    std::int64_t m) const;
    std::int64_t panel_width(std::int64_t rows) const;
    // dim x count block of points scaled by the inverse lengthscales.
    Result<std::vector<float>> scaled_transposed(const float* points, std::int64_t count,
                                                 const std::vector<float>& inv_lengthscale) const;

    std::int64_t n_ = 0;
    std::int64_t dim_ = 0;
    RbfVariant variant_ = RbfVariant::isotropic;
    CovarianceRoute route_ = CovarianceRoute::matrix_free;
    std::int64_t noise_mode_ = 0;
    std::int64_t panel_width_ = 0;

    std::vector<float> x_;               // n x dim, row-major
    std::vector<float> params_;          // constrained values
    std::vector<float> inv_lengthscale_; // dim values
    float outputscale_ = 1.0f;
    std::vector<float> zt_;              // dim x n: zt_[d * n + i] = x_id / l_d
    float noise_ = 0.0f;
    std::vector<float> noise_vector_;    // n values
    std::vector<float> dense_;           // materialized route: K, n x n
};

}  // namespace norvane::frontend
