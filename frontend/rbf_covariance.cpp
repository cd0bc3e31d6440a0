#include "frontend/rbf_covariance.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "frontend/fast_exp.h"
#include "frontend/stored_products.h"
#include "frontend/tile_products.h"

namespace norvane::frontend {

namespace {

// Below this many kernel entries a loop stays on the calling thread.
constexpr std::int64_t kParallelMin = std::int64_t{1} << 15;

// What a product target multiplies with.
enum class Factor {
    kernel,       // K
    outputscale,  // dK/dos = K / os
    lengthscale,  // dK/dl: K .* dz^2 / l
};

// kt (r x w, ld r) <- os * exp(-|za_(i0+i) - zb_(j0+k)|^2 / 2) and d2 (same
// layout) <- the squared distances; d2 may be kt itself. Differences are
// taken coordinate by coordinate (no |a|^2 + |b|^2 - 2ab cancellation), so
// coincident points give exactly os. kDim > 0 fixes the dimension at compile
// time so that a column's distances and exponentials are one vector loop;
// kDim == 0 takes `dim` and sums the dimensions in passes over the column.
template <int kDim>
[[gnu::always_inline]] inline void kernel_tile(const PointSet& a, std::int64_t i0, std::int64_t r,
                                               const PointSet& b, std::int64_t j0, std::int64_t w,
                                               std::int64_t dim, float os, float* kt, float* d2) {
    const float* za = a.z + i0;
    for (std::int64_t k = 0; k < w; ++k) {
        const float* zb = b.z + j0 + k;
        float* s = d2 + k * r;
        float* kc = kt + k * r;
        if constexpr (kDim > 0) {
            float c[kDim];
            for (int d = 0; d < kDim; ++d) c[d] = zb[d * b.count];
#pragma omp simd
            for (std::int64_t i = 0; i < r; ++i) {
                float sum = 0.0f;
#pragma GCC unroll 8
                for (int d = 0; d < kDim; ++d) {
                    const float diff = za[d * a.count + i] - c[d];
                    sum += diff * diff;
                }
                s[i] = sum;
                kc[i] = os * exp_nonpositive(-0.5f * sum);
            }
        } else {
            for (std::int64_t d = 0; d < dim; ++d) {
                const float* zd = za + d * a.count;
                const float c = zb[d * b.count];
#pragma omp simd
                for (std::int64_t i = 0; i < r; ++i) {
                    const float diff = zd[i] - c;
                    s[i] = (d == 0 ? 0.0f : s[i]) + diff * diff;
                }
            }
#pragma omp simd
            for (std::int64_t i = 0; i < r; ++i) kc[i] = os * exp_nonpositive(-0.5f * s[i]);
        }
    }
}

// kernel_tile for the dimension at hand.
[[gnu::always_inline]] inline void kernel_tile_any(const PointSet& a, std::int64_t i0,
                                                   std::int64_t r, const PointSet& b,
                                                   std::int64_t j0, std::int64_t w,
                                                   std::int64_t dim, float os, float* kt,
                                                   float* d2) {
    switch (dim) {
        case 1: return kernel_tile<1>(a, i0, r, b, j0, w, dim, os, kt, d2);
        case 2: return kernel_tile<2>(a, i0, r, b, j0, w, dim, os, kt, d2);
        case 3: return kernel_tile<3>(a, i0, r, b, j0, w, dim, os, kt, d2);
        case 4: return kernel_tile<4>(a, i0, r, b, j0, w, dim, os, kt, d2);
        case 5: return kernel_tile<5>(a, i0, r, b, j0, w, dim, os, kt, d2);
        case 6: return kernel_tile<6>(a, i0, r, b, j0, w, dim, os, kt, d2);
        default: return kernel_tile<0>(a, i0, r, b, j0, w, dim, os, kt, d2);
    }
}

// Whole columns j0 .. j0+w-1 of K(A, B) into t (a.count x w, ld a.count),
// built for each instruction set. The parallel loop stays in each function:
// the compiler outlines its body with the target of the function it is in.
#define NORVANE_FILL_PANEL_COLUMNS()                                                  \
    const std::int64_t na = a.count;                                                 \
    _Pragma("omp parallel for schedule(static) if (na * w >= kParallelMin)")        \
    for (std::int64_t k = 0; k < w; ++k)                                             \
        kernel_tile_any(a, 0, na, b, j0 + k, 1, dim, os, t + k * na, t + k * na);
[[gnu::target("arch=x86-64-v4")]] void fill_panel_avx512(const PointSet& a, const PointSet& b,
                                                         std::int64_t dim, std::int64_t j0,
                                                         std::int64_t w, float os, float* t) {
    NORVANE_FILL_PANEL_COLUMNS()
}
[[gnu::target("arch=x86-64-v3")]] void fill_panel_avx2(const PointSet& a, const PointSet& b,
                                                       std::int64_t dim, std::int64_t j0,
                                                       std::int64_t w, float os, float* t) {
    NORVANE_FILL_PANEL_COLUMNS()
}
void fill_panel_portable(const PointSet& a, const PointSet& b, std::int64_t dim, std::int64_t j0,
                         std::int64_t w, float os, float* t) {
    NORVANE_FILL_PANEL_COLUMNS()
}
#undef NORVANE_FILL_PANEL_COLUMNS

void fill_kernel_panel(const PointSet& a, const PointSet& b, std::int64_t dim, std::int64_t j0,
                       std::int64_t w, float os, float* t) {
    switch (chosen_vector_isa()) {
        case VectorIsa::avx512: return fill_panel_avx512(a, b, dim, j0, w, os, t);
        case VectorIsa::avx2: return fill_panel_avx2(a, b, dim, j0, w, os, t);
        case VectorIsa::portable: break;
    }
    fill_panel_portable(a, b, dim, j0, w, os, t);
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

// t (r x w, ld r) .*= the weights of rows i0 .. i0+r-1 of `a` against
// columns j0 .. j0+w-1 of `b`, one variable at a time: for a column, variable
// v's factor is a gather from the column of C_v its code selects.
[[gnu::always_inline]] inline void weight_tile(float* t, std::int64_t r, std::int64_t w,
                                               const CategoricalInputs& cat, const PointSet& a,
                                               std::int64_t i0, const PointSet& b,
                                               std::int64_t j0) {
    for (std::int64_t k = 0; k < w; ++k) {
        float* tc = t + k * r;
        for (std::int64_t v = 0; v < cat.num_vars; ++v) {
            const std::int64_t levels = cat.levels[v];
            const float* column = cat.corr + cat.offsets[v] + b.codes[v * b.count + j0 + k];
            const std::int32_t* codes = a.codes + v * a.count + i0;
#pragma omp simd
            for (std::int64_t i = 0; i < r; ++i) tc[i] *= column[std::int64_t{codes[i]} * levels];
        }
    }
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
        NORVANE_ASSIGN_OR_RETURN(dense_, StoredMatrix::allocate(n_));
    }
    // Only now commit: a failure above leaves the previous state intact.
    std::copy(params, params + p_count, params_.begin());
    mixed_dense_.clear();  // built for the previous parameters
    inv_lengthscale_ = std::move(inv);
    outputscale_ = params[p_count - 1];
    zt_ = std::move(zt);
    if (materialized())
        fill_kernel_panel({zt_.data(), n_}, {zt_.data(), n_}, dim_, 0, n_, outputscale_,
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
    // evaluates the kernel tile by tile.
    const float* whole_matrix = cat ? current_mixed_dense(*cat)
                                    : (materialized() ? dense_.data() : nullptr);
    auto whole = [&](Factor f) { return whole_matrix != nullptr && f != Factor::lengthscale; };
    // K is symmetric, and so is K_mixed when every correlation matrix is.
    const bool symmetric = whole_matrix != nullptr && (!cat || mixed_symmetric_);
    auto stream_target = [&](const GradientTarget& t) -> StreamTarget {
        switch (factor(t.param)) {
            case Factor::lengthscale:
                return {t.out, 1.0f / params_[t.param], true, is_ard() ? t.param : -1};
            case Factor::outputscale:
                return {t.out, 1.0f / outputscale_, false, -1};
            case Factor::kernel:
                break;
        }
        return {t.out, 1.0f, false, -1};
    };
    std::vector<StreamTarget> stream;
    try {
        stream.reserve(targets.size());
    } catch (const std::bad_alloc&) {
        return Status::error("reference front end: out of memory");
    }
    // Materialized route without categorical inputs: when a lengthscale
    // derivative is asked for, one streaming pass over the stored matrix
    // serves every target together.
    if (!cat && materialized()) {
        bool any_lengthscale = false;
        for (const GradientTarget& t : targets)
            any_lengthscale = any_lengthscale || factor(t.param) == Factor::lengthscale;
        if (any_lengthscale) {
            for (const GradientTarget& t : targets) stream.push_back(stream_target(t));
            return stream_products(n_, dim_, zt_.data(), dense_.data(), in, m, stream,
                                   stream_workspace_);
        }
    }

    // Targets with the same entries (K and dK/dos = K / os) share them in
    // the tiles; each gets its own scale.
    for (const GradientTarget& t : targets) {
        const Factor f = factor(t.param);
        if (whole(f)) {
            const float alpha = f == Factor::outputscale ? 1.0f / outputscale_ : 1.0f;
            if (symmetric)
                NORVANE_TRY(symmetric_product(n_, m, alpha, whole_matrix, in, t.out,
                                              stream_workspace_));
            else
                skinny_product(n_, m, alpha, whole_matrix, in, t.out);
            continue;
        }
        stream.push_back(stream_target(t));
    }
    if (stream.empty()) return {};
    const PointSet points{zt_.data(), n_, cat ? cat->codes : nullptr};
    return tile_products(points, points, dim_, outputscale_, cat, in, m, stream, panel_width_);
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
        mixed_symmetric_ = true;
        for (std::int64_t v = 0; v < cat.num_vars; ++v) {
            const std::int64_t levels = cat.levels[v];
            const float* cv = cat.corr + cat.offsets[v];
            for (std::int64_t a = 0; a < levels; ++a)
                for (std::int64_t b = 0; b < a; ++b)
                    mixed_symmetric_ = mixed_symmetric_ && cv[a * levels + b] == cv[b * levels + a];
        }
        const float* k = dense_.data();
        if (!materialized()) {
            fill_kernel_panel({zt_.data(), n_}, {zt_.data(), n_}, dim_, 0, n_, outputscale_,
                              dense.data());
            k = dense.data();
        }
        const PointSet points{zt_.data(), n_, cat.codes};
#pragma omp parallel for schedule(static) if (n_ * n_ >= kParallelMin)
        for (std::int64_t j = 0; j < n_; ++j) {
            if (k != dense.data()) std::copy_n(k + j * n_, n_, dense.data() + j * n_);
            weight_tile(dense.data() + j * n_, n_, 1, cat, points, 0, points, j);
        }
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
    const StreamTarget kernel{out, 1.0f, false, -1};
    return tile_products({zt_test.data(), n_test, test_codes}, {zt_.data(), n_, cat ? cat->codes : nullptr},
                 dim_, outputscale_, cat, v, m, {&kernel, 1}, panel_width_);
}

Status RbfCovariance::fill_cross(float* out, const float* x_test, std::int64_t n_test) const {
    NORVANE_ASSIGN_OR_RETURN(std::vector<float> zt_test, scaled_transposed(x_test, n_test, inv_lengthscale_));
    fill_kernel_panel({zt_.data(), n_}, {zt_test.data(), n_test}, dim_, 0, n_test, outputscale_,
                      out);
    return {};
}

}  // namespace norvane::frontend
