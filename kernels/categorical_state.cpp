#include "kernels/categorical_state.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "kernels/categorical_kernel.h"

namespace norvane::kernels {

namespace ck = categorical_kernel;

namespace {

constexpr std::int64_t kMaxLevels = std::numeric_limits<std::int32_t>::max();

Status overflow(const char* what) {
    return Status::error(std::string("categorical state: ") + what + " overflows 64 bits");
}

}  // namespace

Result<CategoricalCorrelationState> CategoricalCorrelationState::create(
    const device::GpuContext& ctx, std::vector<std::int64_t> levels,
    std::vector<std::int64_t> kernel_types, std::int64_t n) {
    CategoricalCorrelationState s;
    s.ctx = ctx;
    s.num_cat_vars = static_cast<std::int64_t>(levels.size());
    s.n = n;
    if (kernel_types.size() < levels.size())
        return Status::error("categorical state: " + std::to_string(kernel_types.size()) +
                             " kernel types for " + std::to_string(levels.size()) + " variables");
    if (n < 0) return Status::error("categorical state: n must not be negative");

    std::int64_t max_levels = 0;
    for (std::int64_t v = 0; v < s.num_cat_vars; ++v) {
        const std::int64_t L = levels[v];
        if (L < 1 || L > kMaxLevels)
            return Status::error("categorical state: variable " + std::to_string(v) + " has " +
                                 std::to_string(L) + " levels, expected 1 to " +
                                 std::to_string(kMaxLevels));
        max_levels = std::max(max_levels, L);
        s.param_offsets.push_back(s.total_cat_params);
        // L <= 2^31 - 1: the count L(L+1)/2 and L^2 fit in 64 bits.
        if (__builtin_add_overflow(s.total_cat_params, ck::param_count(L, kernel_types[v]),
                                   &s.total_cat_params))
            return overflow("the parameter count");
        s.matrix_offsets.push_back(s.total_matrix_size);
        if (__builtin_add_overflow(s.total_matrix_size, L * L, &s.total_matrix_size))
            return overflow("the packed matrix size");
        if (s.total_matrix_size > kMaxLevels)
            return Status::error("categorical state: the packed matrices need " +
                                 std::to_string(s.total_matrix_size) +
                                 " values, more than 32-bit offsets address");
    }
    std::int64_t num_codes = 0;
    if (__builtin_mul_overflow(n, s.num_cat_vars, &num_codes)) return overflow("the code count");
    s.levels = std::move(levels);
    s.kernel_types = std::move(kernel_types);

    const auto nv = static_cast<std::size_t>(s.num_cat_vars);
    const auto m = static_cast<std::size_t>(s.total_matrix_size);
    NORVANE_ASSIGN_OR_RETURN(s.codes_device,
                             s.ctx.alloc<std::int32_t>(static_cast<std::size_t>(num_codes)));
    NORVANE_ASSIGN_OR_RETURN(s.corr_device, s.ctx.alloc<float>(m));
    NORVANE_ASSIGN_OR_RETURN(s.offsets_device, s.ctx.alloc<std::int32_t>(nv));
    NORVANE_ASSIGN_OR_RETURN(s.levels_device, s.ctx.alloc<std::int32_t>(nv));
    NORVANE_ASSIGN_OR_RETURN(s.corr_host, s.ctx.alloc_host<float>(m));
    NORVANE_ASSIGN_OR_RETURN(
        s.scratch_host, s.ctx.alloc_host<float>(static_cast<std::size_t>(2 * max_levels * max_levels)));

    NORVANE_ASSIGN_OR_RETURN(auto offsets_host, s.ctx.alloc_host<std::int32_t>(nv));
    NORVANE_ASSIGN_OR_RETURN(auto levels_host, s.ctx.alloc_host<std::int32_t>(nv));
    for (std::size_t v = 0; v < nv; ++v) {
        offsets_host.data()[v] = static_cast<std::int32_t>(s.matrix_offsets[v]);
        levels_host.data()[v] = static_cast<std::int32_t>(s.levels[v]);
    }
    // Every matrix starts as the identity, so that none is ever read
    // uninitialised: a one-level variable's matrix is [[1]] whatever its
    // kernel type (it depends on no parameter), and a caller that refreshes
    // only the variables with parameters still sends defined values.
    std::fill(s.corr_host.data(), s.corr_host.data() + m, 0.0f);
    for (std::size_t v = 0; v < nv; ++v)
        for (std::int64_t a = 0; a < s.levels[v]; ++a)
            s.corr_host.data()[s.matrix_offsets[v] + a * s.levels[v] + a] = 1.0f;
    NORVANE_TRY(s.ctx.copy_to_device(s.corr_device.data(), s.corr_host.data(), m));
    NORVANE_TRY(s.ctx.copy_to_device(s.offsets_device.data(), offsets_host.data(), nv));
    NORVANE_TRY(s.ctx.copy_to_device(s.levels_device.data(), levels_host.data(), nv));
    NORVANE_TRY(s.ctx.synchronize());
    return s;
}

Status CategoricalCorrelationState::upload_categorical_data(
    const device::HostStagingBuffer<std::int32_t>& codes) {
    const std::size_t count = codes_device.size();
    if (codes.size() < count)
        return Status::error("categorical state: " + std::to_string(codes.size()) +
                             " codes staged, expected " + std::to_string(count));
    NORVANE_TRY(ctx.copy_to_device(codes_device.data(), codes.data(), count));
    return ctx.synchronize();
}

Status CategoricalCorrelationState::update_correlation_matrices(const float* p) {
    for (std::int64_t v = 0; v < num_cat_vars; ++v)
        ck::compute_correlation_matrix(corr_host.data() + matrix_offsets[v], p + param_offsets[v],
                                       levels[v], kernel_types[v], scratch_host.data());
    NORVANE_TRY(ctx.copy_to_device(corr_device.data(), corr_host.data(),
                                   static_cast<std::size_t>(total_matrix_size)));
    return ctx.synchronize();
}

void CategoricalCorrelationState::compute_all_gradient_correlations(float* out, const float* p) {
    std::int64_t h = 0;
    for (std::int64_t v = 0; v < num_cat_vars; ++v) {
        const std::int64_t count = ck::param_count(levels[v], kernel_types[v]);
        for (std::int64_t j = 0; j < count; ++j, ++h) {
            float* block = out + h * total_matrix_size;
            for (std::int64_t o = 0; o < num_cat_vars; ++o) {
                const std::int64_t off = matrix_offsets[o];
                if (o == v) {
                    ck::compute_correlation_gradient(block + off, p + param_offsets[v],
                                                     corr_host.data() + off, levels[v],
                                                     kernel_types[v], j, scratch_host.data());
                } else {
                    std::copy(corr_host.data() + off,
                              corr_host.data() + off + levels[o] * levels[o], block + off);
                }
            }
        }
    }
}

}  // namespace norvane::kernels
