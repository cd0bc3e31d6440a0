// RbfCovariance: the covariance object behind the reference front end's
// routines. RBF kernel over n training points, isotropic or ARD, with products
// computed matrix-free (K evaluated tile by tile on every call, each tile
// multiplied with the right-hand sides while it is in L1: tile_products.h) or
// from a dense copy of K rebuilt by every parameter update.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "device/status.h"
#include "frontend/stored_products.h"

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

// The categorical inputs of a mixed product, as the engine passes them: codes
// variable-major (point i, variable v at v * rows + i), the packed row-major
// correlation matrices (variable v's L_v x L_v matrix at offsets[v]) and the
// level counts. The mixed covariance is k_rbf(x, x') * prod_v C_v[c_v, c'_v].
struct CategoricalInputs {
    const std::int32_t* codes = nullptr;
    const float* corr = nullptr;
    const std::int32_t* offsets = nullptr;
    const std::int32_t* levels = nullptr;
    std::int64_t num_vars = 0;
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
    const std::vector<float>& params() const { return params_; }
    void set_noise(float noise) { noise_ = noise; }
    float noise() const { return noise_; }
    std::int64_t noise_mode() const { return noise_mode_; }
    float* noise_vector() { return noise_vector_.data(); }
    float diagonal_value() const { return outputscale_; }

    // Points of B per kernel tile of the computed products (tests shrink it
    // to cross tile boundaries on small problems); 0 restores the default.
    void set_panel_width(std::int64_t width) { panel_width_ = width; }

    // out <- (K + noise) in; in, out: n x m column-major.
    Status forward(float* out, const float* in, std::int64_t m) const;
    // Every target's out <- dK/dtheta_param in. Params must be < num_params().
    Status gradients(std::span<const GradientTarget> targets, const float* in,
                     std::int64_t m) const;
    // The mixed products: the same operations with every kernel entry (i, j)
    // weighted by prod_v C_v[code_v(i), code_v(j)] from `cat`; the forward
    // product adds noise * in with the noise given. Codes outside [0, L_v),
    // level counts below 1 and negative offsets are refused.
    Status mixed_forward(float* out, const float* in, std::int64_t m, float noise,
                         const CategoricalInputs& cat) const;
    Status mixed_gradients(std::span<const GradientTarget> targets, const float* in,
                           std::int64_t m, const CategoricalInputs& cat) const;
    // out[i] <- k(x_i, x_i) prod_v C_v[c, c].
    Status mixed_diagonal(float* out, const CategoricalInputs& cat) const;
    // out (n_test x m) <- K_mixed(X_test, X) v; test_codes variable-major over n_test.
    Status mixed_cross(float* out, const float* x_test, const float* v,
                       const std::int32_t* test_codes, std::int64_t n_test, std::int64_t m,
                       const CategoricalInputs& cat);
    // Stores the dense mixed matrix for `cat`; later mixed products with the
    // same categorical values (and no parameter update since) use it, any
    // other values (derivative blocks) are computed tile by tile.
    Status materialize_mixed(const CategoricalInputs& cat);

    // out[i] <- k(x, x) for count points.
    void constant_diagonal(float* out, std::int64_t count) const;
    // out (n_test x m) <- K(X_test, X) v; x_test: n_test x dim row-major.
    // With `cat`, the mixed cross-covariance for the test points' codes.
    Status cross(float* out, const float* x_test, const float* v, std::int64_t n_test,
                 std::int64_t m, const CategoricalInputs* cat = nullptr,
                 const std::int32_t* test_codes = nullptr) const;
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

    // Like gradients(), where param -1 stands for K itself; with `cat` the
    // mixed covariance's products.
    Status products(std::span<const GradientTarget> targets, const float* in, std::int64_t m,
                    const CategoricalInputs* cat = nullptr) const;
    // The stored mixed matrix when it was built from exactly `cat`, else null.
    const float* current_mixed_dense(const CategoricalInputs& cat) const;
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
    StoredMatrix dense_;                 // materialized route: K, n x n
    mutable std::vector<float> stream_workspace_;  // the stored-matrix products' scratch
    // materialize_mixed: K_mixed (n x n) and the categorical values it was built from.
    std::vector<float> mixed_dense_;
    std::vector<std::int32_t> mixed_codes_, mixed_offsets_, mixed_levels_;
    std::vector<float> mixed_corr_;
    bool mixed_symmetric_ = false;       // every correlation matrix was symmetric
};

}  // namespace norvane::frontend
