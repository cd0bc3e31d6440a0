#include "frontend/rbf_covariance.h"

#include <cblas.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "frontend/stored_products.h"

namespace norvane::frontend {

namespace {

// Floats of one kernel panel: rows x width, about 32 MB.
constexpr std::int64_t kPanelBudget = std::int64_t{8} << 20;
constexpr std::int64_t kMaxPanelWidth = 512;
// Below this many kernel entries a loop stays on the calling thread.
constexpr std::int64_t kParallelMin = std::int64_t{1} << 15;

// What a product target multiplies with.
enum class Factor {
    kernel,       // K
    outputscale,  // dK/dos = K / os
    lengthscale,  // dK/dl: K .* dz^2 / l
};

template <class T>
Result<std::unique_ptr<T[]>> allocate(std::int64_t count) {
    try {
        return std::make_unique_for_overwrite<T[]>(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        return Status::error("reference front end: out of memory allocating " +
                             std::to_string(count) + " values");
    }
}

// T[k * na + i] = os * exp(-|za_i - zb_(j0+k)|^2 / 2) for i < na, k < w, with
// za (dim x na) and zb (dim x nb) points already scaled by 1/l. Differences
// are taken coordinate by coordinate (no |a|^2 + |b|^2 - 2ab cancellation),
// so coincident points give exactly os.
void fill_kernel_panel(const float* za, std::int64_t na, const float* zb, std::int64_t nb,
                       std::int64_t dim, std::int64_t j0, std::int64_t w, float os, float* t) {
#pragma omp parallel for schedule(static) if (na * w >= kParallelMin)
    for (std::int64_t k = 0; k < w; ++k) {
        float* col = t + k * na;
        std::fill(col, col + na, 0.0f);
        for (std::int64_t d = 0; d < dim; ++d) {
            const float c = zb[d * nb + j0 + k];
            const float* a = za + d * na;
            for (std::int64_t i = 0; i < na; ++i) {
                const float diff = a[i] - c;
                col[i] += diff * diff;
            }
        }
        for (std::int64_t i = 0; i < na; ++i) col[i] = os * std::exp(-0.5f * col[i]);
    }
}

// T = Kp .* sq * factor over an n x w panel of training points j0 .. j0+w-1,
// sq the squared scaled difference in dimension `dim_index` (all dimensions
// summed when it is -1).
void fill_lengthscale_panel(const float* zt, std::int64_t n, std::int64_t dim,
                            std::int64_t dim_index, std::int64_t j0, std::int64_t w,
                            const float* kp, float factor, float* t) {
    const std::int64_t d_begin = dim_index < 0 ? 0 : dim_index;
    const std::int64_t d_end = dim_index < 0 ? dim : dim_index + 1;
#pragma omp parallel for schedule(static) if (n * w >= kParallelMin)
    for (std::int64_t k = 0; k < w; ++k) {
        float* col = t + k * n;
        std::fill(col, col + n, 0.0f);
        for (std::int64_t d = d_begin; d < d_end; ++d) {
            const float c = zt[d * n + j0 + k];
            const float* a = zt + d * n;
            for (std::int64_t i = 0; i < n; ++i) {
                const float diff = a[i] - c;
                col[i] += diff * diff;
            }
        }
        const float* kc = kp + k * n;
        for (std::int64_t i = 0; i < n; ++i) col[i] = kc[i] * col[i] * factor;
    }
}

// C (m x cols, ldc) = alpha * A (m x k, lda) * B (k x cols, ldb) + beta * C.
void sgemm(std::int64_t m, std::int64_t cols, std::int64_t k, float alpha, const float* a,
           std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c,
           std::int64_t ldc) {
    cblas_sgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, static_cast<blasint>(m),
                static_cast<blasint>(cols), static_cast<blasint>(k), alpha, a,
                static_cast<blasint>(lda), b, static_cast<blasint>(ldb), beta, c,
                static_cast<blasint>(ldc));
}

// Constrained values: each positive and finite.
Status check_params(const float* params, std::int64_t count) {
    if (params == nullptr) return Status::error("params is null");
    for (std::int64_t p = 0; p < count; ++p) {
        if (!(std::isfinite(params[p]) && params[p] > 0.0f)) {
            char value[32];
            std::snprintf(value, sizeof value, "%g", static_cast<double>(params[p]));
            return Status::error("parameter " + std::to_string(p) +
                                 " must be positive and finite (got " + value + ")");
        }
    }
    return {};
}

// Refuses categorical inputs that would be read out of bounds: missing
// arrays, level counts below 1, negative offsets and codes outside
// [0, L_v) of `rows` points. Returns the packed size the matrices span.
Result<std::int64_t> check_categorical(const CategoricalInputs& cat, const std::int32_t* codes,
                                       std::int64_t rows) {
    if (cat.num_vars < 0)
        return Status::error("num_cat_vars must not be negative (got " +
                             std::to_string(cat.num_vars) + ")");
    if (cat.num_vars == 0) return std::int64_t{0};
    if (!codes || !cat.corr || !cat.offsets || !cat.levels)
        return Status::error("null categorical array address");
    std::int64_t span = 0;
    for (std::int64_t v = 0; v < cat.num_vars; ++v) {
        const std::int64_t L = cat.levels[v];
        if (L < 1 || cat.offsets[v] < 0)
            return Status::error("categorical variable " + std::to_string(v) + ": levels " +
                                 std::to_string(L) + ", offset " + std::to_string(cat.offsets[v]));
        span = std::max(span, cat.offsets[v] + L * L);
        const std::int32_t* c = codes + v * rows;
        for (std::int64_t i = 0; i < rows; ++i)
            if (c[i] < 0 || c[i] >= L)
                return Status::error("categorical variable " + std::to_string(v) + ": code " +
                                     std::to_string(c[i]) + " of point " + std::to_string(i) +
                                     " outside [0, " + std::to_string(L) + ")");
    }
    return span;
}

// prod_v C_v[a_v(i), b_v(j)] for point i of the `na` points coded by `a` and
// point j of the `nb` points coded by `b`.
inline float categorical_weight(const CategoricalInputs& cat, const std::int32_t* a,
                                std::int64_t na, std::int64_t i, const std::int32_t* b,
                                std::int64_t nb, std::int64_t j) {
    float w = 1.0f;
    for (std::int64_t v = 0; v < cat.num_vars; ++v)
        w *= cat.corr[std::int64_t{cat.offsets[v]} + std::int64_t{a[v * na + i]} * cat.levels[v] +
                      b[v * nb + j]];
    return w;
}

// dst (rows x w) <- src .* weights of rows 0..rows-1 against columns j0..j0+w-1.
void weight_panel(float* dst, const float* src, std::int64_t rows, std::int64_t w,
                  std::int64_t j0, const CategoricalInputs& cat, const std::int32_t* row_codes,
                  const std::int32_t* col_codes, std::int64_t n_cols) {
#pragma omp parallel for schedule(static) if (rows * w >= kParallelMin)
    for (std::int64_t k = 0; k < w; ++k)
        for (std::int64_t i = 0; i < rows; ++i)
            dst[k * rows + i] = src[k * rows + i] *
                                categorical_weight(cat, row_codes, rows, i, col_codes, n_cols, j0 + k);
}

}  // namespace

Result<std::unique_ptr<RbfCovariance>> RbfCovariance::create(const RbfConfig& config) {
    if (config.x == nullptr) return Status::error("reference front end: x is null");
    if (config.n <= 0)
        return Status::error("reference front end: n must be positive (got " +
                             std::to_string(config.n) + ")");
    if (config.dim <= 0)
        return Status::error("reference front end: dim must be positive (got " +
                             std::to_string(config.dim) + ")");
    const std::int64_t expected =
        config.variant == RbfVariant::ard ? config.dim + 1 : std::int64_t{2};
    if (config.num_params != expected)
        return Status::error("reference front end: expected " + std::to_string(expected) +
                             " hyperparameters, got " + std::to_string(config.num_params));
    if (Status st = check_params(config.params, expected); !st.ok())
        return Status::error("reference front end: " + st.message());

    std::unique_ptr<RbfCovariance> cov(new (std::nothrow) RbfCovariance());
    if (!cov) return Status::error("reference front end: out of memory");
    try {
        cov->n_ = config.n;
        cov->dim_ = config.dim;
        cov->variant_ = config.variant;
        cov->route_ = config.route;
        cov->noise_mode_ = config.noise_mode;
        cov->noise_ = config.noise;
        cov->x_.assign(config.x, config.x + config.n * config.dim);
        if (config.noise_vector)
            cov->noise_vector_.assign(config.noise_vector, config.noise_vector + config.n);
        else
            cov->noise_vector_.assign(static_cast<std::size_t>(config.n), config.noise);
        cov->params_.assign(static_cast<std::size_t>(expected), 0.0f);
    } catch (const std::bad_alloc&) {
        return Status::error("reference front end: out of memory copying the inputs");
    }
    NORVANE_TRY(cov->set_params(config.params));
    return cov;
}

Status RbfCovariance::set_params(const float* params) {
    const std::int64_t p_count = num_params();
    NORVANE_TRY(check_params(params, p_count));
    std::vector<float> inv(static_cast<std::size_t>(dim_));
    for (std::int64_t d = 0; d < dim_; ++d) inv[d] = 1.0f / params[is_ard() ? d : 0];
    NORVANE_ASSIGN_OR_RETURN(std::vector<float> zt, scaled_transposed(x_.data(), n_, inv));
    if (materialized() && dense_.empty()) {
        try {
            dense_.resize(static_cast<std::size_t>(n_) * static_cast<std::size_t>(n_));
        } catch (const std::bad_alloc&) {
            return Status::error("reference front end: out of memory materializing K (" +
                                 std::to_string(n_) + " x " + std::to_string(n_) + ")");
        }
    }
    // Only now commit: a failure above leaves the previous state intact.
    std::copy(params, params + p_count, params_.begin());
    mixed_dense_.clear();  // built for the previous parameters
    inv_lengthscale_ = std::move(inv);
    outputscale_ = params[p_count - 1];
    zt_ = std::move(zt);
    if (materialized())
        fill_kernel_panel(zt_.data(), n_, zt_.data(), n_, dim_, 0, n_, outputscale_,
                          dense_.data());
    return {};
}

Result<std::vector<float>> RbfCovariance::scaled_transposed(
    const float* points, std::int64_t count, const std::vector<float>& inv_lengthscale) const {
    std::vector<float> zt;
    try {
        zt.resize(static_cast<std::size_t>(dim_ * count));
    } catch (const std::bad_alloc&) {
        return Status::error("reference front end: out of memory scaling the inputs");
    }
    for (std::int64_t i = 0; i < count; ++i)
        for (std::int64_t d = 0; d < dim_; ++d)
            zt[d * count + i] = points[i * dim_ + d] * inv_lengthscale[d];
    return zt;
}

std::int64_t RbfCovariance::panel_width(std::int64_t rows) const {
    if (panel_width_ > 0) return std::min(panel_width_, n_);
    const std::int64_t w = kPanelBudget / std::max<std::int64_t>(rows, 1);
    return std::clamp<std::int64_t>(w, 1, std::min(kMaxPanelWidth, n_));
}

Status RbfCovariance::forward(float* out, const float* in, std::int64_t m) const {
    const GradientTarget kernel{-1, out};
    NORVANE_TRY(products({&kernel, 1}, in, m));
    const float* noise = noise_mode_ == 0 ? nullptr : noise_vector_.data();
#pragma omp parallel for schedule(static) if (n_ * m >= kParallelMin)
    for (std::int64_t c = 0; c < m; ++c) {
        float* o = out + c * n_;
        const float* v = in + c * n_;
        for (std::int64_t i = 0; i < n_; ++i) o[i] += (noise ? noise[i] : noise_) * v[i];
    }
    return {};
}

Status RbfCovariance::gradients(std::span<const GradientTarget> targets, const float* in,
                                std::int64_t m) const {
    return products(targets, in, m);
}

// A target's param -1 stands for K itself (the forward product).
Status RbfCovariance::products(std::span<const GradientTarget> targets, const float* in,
                               std::int64_t m, const CategoricalInputs* cat) const {
    const std::int64_t p_count = num_params();
    auto factor = [&](std::int64_t p) {
        if (p < 0) return Factor::kernel;
        return p == p_count - 1 ? Factor::outputscale : Factor::lengthscale;
    };
    // Products with the covariance itself (scaled) stream a stored dense
    // matrix once each when there is one for these inputs; everything else
    // goes panel by panel.
    const float* whole_matrix = cat ? current_mixed_dense(*cat)
                                    : (materialized() ? dense_.data() : nullptr);
    auto whole = [&](Factor f) { return whole_matrix != nullptr && f != Factor::lengthscale; };
    // Materialized route without categorical inputs: when a lengthscale
    // derivative is asked for, one streaming pass over the stored matrix
    // serves every target together.
    if (!cat && materialized()) {
        bool any_lengthscale = false;
        for (const GradientTarget& t : targets)
            any_lengthscale = any_lengthscale || factor(t.param) == Factor::lengthscale;
        if (any_lengthscale) {
            std::vector<StreamTarget> stream;
            try {
                stream.reserve(targets.size());
            } catch (const std::bad_alloc&) {
                return Status::error("reference front end: out of memory");
            }
            for (const GradientTarget& t : targets) {
                const Factor f = factor(t.param);
                if (f == Factor::lengthscale)
                    stream.push_back({t.out, 1.0f / params_[t.param], true, is_ard() ? t.param : -1});
                else
                    stream.push_back({t.out, f == Factor::outputscale ? 1.0f / outputscale_ : 1.0f,
                                      false, -1});
            }
            const std::int64_t per_thread = stream_workspace(static_cast<std::int64_t>(stream.size()));
            NORVANE_ASSIGN_OR_RETURN(auto work, allocate<float>(per_thread * omp_get_max_threads()));
            stream_products(n_, dim_, zt_.data(), dense_.data(), in, m, stream, work.get());
            return {};
        }
    }

    bool need_panels = false;
    for (const GradientTarget& t : targets) {
        const Factor f = factor(t.param);
        if (whole(f)) {
            skinny_product(n_, m, f == Factor::outputscale ? 1.0f / outputscale_ : 1.0f,
                           whole_matrix, in, t.out);
        } else {
            need_panels = true;
        }
    }
    if (!need_panels) return {};

    const std::int64_t w_max = panel_width(n_);
    NORVANE_ASSIGN_OR_RETURN(auto scratch, allocate<float>(n_ * w_max));
    std::unique_ptr<float[]> kernel_panel, weighted_panel;
    if (!materialized()) {
        NORVANE_ASSIGN_OR_RETURN(kernel_panel, allocate<float>(n_ * w_max));
    }
    if (cat) {
        NORVANE_ASSIGN_OR_RETURN(weighted_panel, allocate<float>(n_ * w_max));
    }
    // out accumulates panel after panel in ascending order: out += P_J in[J, :].
    for (std::int64_t j0 = 0; j0 < n_; j0 += w_max) {
        const std::int64_t w = std::min(w_max, n_ - j0);
        const float beta = j0 == 0 ? 0.0f : 1.0f;
        const float* kp = nullptr;  // n x w: columns j0 .. j0+w-1 of K, ld n
        if (materialized()) {
            kp = dense_.data() + j0 * n_;
        } else {
            fill_kernel_panel(zt_.data(), n_, zt_.data(), n_, dim_, j0, w, outputscale_,
                              kernel_panel.get());
            kp = kernel_panel.get();
        }
        if (cat) {
            // The categorical weights multiply every entry, so the derivative
            // panels below built from kp are the mixed covariance's too.
            weight_panel(weighted_panel.get(), kp, n_, w, j0, *cat, cat->codes, cat->codes, n_);
            kp = weighted_panel.get();
        }
        for (const GradientTarget& t : targets) {
            const Factor f = factor(t.param);
            if (whole(f)) continue;
            if (f == Factor::lengthscale) {
                // dK/dl_d = K (x_d - x'_d)^2 / l_d^3 = K dz_d^2 / l_d with z = x / l;
                // isotropic: the squared differences of all dimensions.
                fill_lengthscale_panel(zt_.data(), n_, dim_, is_ard() ? t.param : -1, j0, w, kp,
                                       1.0f / params_[t.param], scratch.get());
                sgemm(n_, m, w, 1.0f, scratch.get(), n_, in + j0, n_, beta, t.out, n_);
            } else {
                sgemm(n_, m, w, f == Factor::outputscale ? 1.0f / outputscale_ : 1.0f, kp, n_,
                      in + j0, n_, beta, t.out, n_);
            }
        }
    }
    return {};
}

const float* RbfCovariance::current_mixed_dense(const CategoricalInputs& cat) const {
    if (mixed_dense_.empty() || cat.num_vars != static_cast<std::int64_t>(mixed_levels_.size()))
        return nullptr;
    if (!std::equal(mixed_levels_.begin(), mixed_levels_.end(), cat.levels) ||
        !std::equal(mixed_offsets_.begin(), mixed_offsets_.end(), cat.offsets) ||
        !std::equal(mixed_codes_.begin(), mixed_codes_.end(), cat.codes) ||
        !std::equal(mixed_corr_.begin(), mixed_corr_.end(), cat.corr))
        return nullptr;
    return mixed_dense_.data();
}

Status RbfCovariance::materialize_mixed(const CategoricalInputs& cat) {
    NORVANE_ASSIGN_OR_RETURN(const std::int64_t span, check_categorical(cat, cat.codes, n_));
    mixed_dense_.clear();
    try {
        const auto nv = static_cast<std::size_t>(cat.num_vars);
        std::vector<float> dense(static_cast<std::size_t>(n_) * static_cast<std::size_t>(n_));
        mixed_codes_.assign(cat.codes, cat.codes + nv * static_cast<std::size_t>(n_));
        mixed_offsets_.assign(cat.offsets, cat.offsets + nv);
        mixed_levels_.assign(cat.levels, cat.levels + nv);
        mixed_corr_.assign(cat.corr, cat.corr + span);
        const float* k = dense_.data();
        if (!materialized()) {
            fill_kernel_panel(zt_.data(), n_, zt_.data(), n_, dim_, 0, n_, outputscale_,
                              dense.data());
            k = dense.data();
        }
        weight_panel(dense.data(), k, n_, n_, 0, cat, cat.codes, cat.codes, n_);
        mixed_dense_ = std::move(dense);
    } catch (const std::bad_alloc&) {
        return Status::error("reference front end: out of memory materializing the mixed K (" +
                             std::to_string(n_) + " x " + std::to_string(n_) + ")");
    }
    return {};
}

Status RbfCovariance::mixed_forward(float* out, const float* in, std::int64_t m, float noise,
                                    const CategoricalInputs& cat) const {
    NORVANE_TRY(check_categorical(cat, cat.codes, n_).status());
    const GradientTarget kernel{-1, out};
    NORVANE_TRY(products({&kernel, 1}, in, m, &cat));
#pragma omp parallel for schedule(static) if (n_ * m >= kParallelMin)
    for (std::int64_t c = 0; c < m; ++c)
        for (std::int64_t i = 0; i < n_; ++i) out[c * n_ + i] += noise * in[c * n_ + i];
    return {};
}

Status RbfCovariance::mixed_gradients(std::span<const GradientTarget> targets, const float* in,
                                      std::int64_t m, const CategoricalInputs& cat) const {
    NORVANE_TRY(check_categorical(cat, cat.codes, n_).status());
    return products(targets, in, m, &cat);
}

Status RbfCovariance::mixed_diagonal(float* out, const CategoricalInputs& cat) const {
    NORVANE_TRY(check_categorical(cat, cat.codes, n_).status());
    for (std::int64_t i = 0; i < n_; ++i)
        out[i] = outputscale_ * categorical_weight(cat, cat.codes, n_, i, cat.codes, n_, i);
    return {};
}

Status RbfCovariance::mixed_cross(float* out, const float* x_test, const float* v,
                                  const std::int32_t* test_codes, std::int64_t n_test,
                                  std::int64_t m, const CategoricalInputs& cat) {
    NORVANE_TRY(check_categorical(cat, cat.codes, n_).status());
    NORVANE_TRY(check_categorical(cat, test_codes, n_test).status());
    return cross(out, x_test, v, n_test, m, &cat, test_codes);
}

void RbfCovariance::constant_diagonal(float* out, std::int64_t count) const {
    std::fill(out, out + count, outputscale_);
}

Status RbfCovariance::cross(float* out, const float* x_test, const float* v,
                            std::int64_t n_test, std::int64_t m, const CategoricalInputs* cat,
                            const std::int32_t* test_codes) const {
    NORVANE_ASSIGN_OR_RETURN(std::vector<float> zt_test, scaled_transposed(x_test, n_test, inv_lengthscale_));
    const std::int64_t w_max = panel_width(n_test);
    NORVANE_ASSIGN_OR_RETURN(auto panel, allocate<float>(n_test * w_max));
    for (std::int64_t j0 = 0; j0 < n_; j0 += w_max) {
        const std::int64_t w = std::min(w_max, n_ - j0);
        // panel: n_test x w, K(X_test, X[j0 .. j0+w-1])
        fill_kernel_panel(zt_test.data(), n_test, zt_.data(), n_, dim_, j0, w, outputscale_,
                          panel.get());
        if (cat)
            weight_panel(panel.get(), panel.get(), n_test, w, j0, *cat, test_codes, cat->codes, n_);
        sgemm(n_test, m, w, 1.0f, panel.get(), n_test, v + j0, n_, j0 == 0 ? 0.0f : 1.0f, out,
              n_test);
    }
    return {};
}

Status RbfCovariance::fill_cross(float* out, const float* x_test, std::int64_t n_test) const {
    NORVANE_ASSIGN_OR_RETURN(std::vector<float> zt_test, scaled_transposed(x_test, n_test, inv_lengthscale_));
    fill_kernel_panel(zt_.data(), n_, zt_test.data(), n_test, dim_, 0, n_test, outputscale_, out);
    return {};
}

}  // namespace norvane::frontend
