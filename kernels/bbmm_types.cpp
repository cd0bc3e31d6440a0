#include "kernels/bbmm_types.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

namespace norvane::kernels {
namespace {

// Element count of a buffer in terms of the capacities.
enum class Extent { nc, c, one, mc, n, nk, k, nk1p, k1p };

struct Slot {
    device::GpuBuffer<float> CGBufferPool::* dev;
    device::HostStagingBuffer<float> CGBufferPool::* host;
};

struct Entry {
    Slot slot;
    Extent extent;
};

constexpr Entry dev(device::GpuBuffer<float> CGBufferPool::* m, Extent e) {
    return {{m, nullptr}, e};
}
constexpr Entry host(device::HostStagingBuffer<float> CGBufferPool::* m, Extent e) {
    return {{nullptr, m}, e};
}

using P = CGBufferPool;
using E = Extent;

// Allocation order of construction.
constexpr std::array kBuffers = {
    dev(&P::x, E::nc),
    dev(&P::r, E::nc),
    dev(&P::z, E::nc),
    dev(&P::p, E::nc),
    dev(&P::ap, E::nc),
    dev(&P::rz_old, E::c),
    dev(&P::rz_new, E::c),
    dev(&P::pap, E::c),
    dev(&P::alpha, E::c),
    dev(&P::beta, E::c),
    dev(&P::residual_norms_sq, E::c),
    dev(&P::mean_residual, E::one),
    host(&P::mean_residual_host, E::one),
    dev(&P::alpha_history, E::mc),
    dev(&P::beta_history, E::mc),
    host(&P::alpha_history_host, E::mc),
    host(&P::beta_history_host, E::mc),
    dev(&P::targets, E::n),
    dev(&P::probes, E::nk),
    dev(&P::probes_normalized, E::nk),
    dev(&P::probe_norms, E::k),
    dev(&P::rhs_block, E::nc),
    dev(&P::rhs_norms, E::c),
    dev(&P::quad_term, E::one),
    host(&P::quad_term_host, E::one),
    dev(&P::representer_weights, E::n),
    dev(&P::probe_solutions, E::nk),
    dev(&P::weights_dot, E::one),
    dev(&P::probe_dots, E::k),
    dev(&P::probe_draws, E::nk),
    dev(&P::grad_weights_0, E::n),
    dev(&P::grad_probes_0, E::nk),
    dev(&P::grad_weights_1, E::n),
    dev(&P::grad_probes_1, E::nk),
    dev(&P::grad_weights_2, E::n),
    dev(&P::grad_probes_2, E::nk),
    dev(&P::grad_quad, E::one),
    dev(&P::grad_trace, E::k),
    host(&P::grad_trace_host, E::k),
    host(&P::grad_quad_host, E::one),
    dev(&P::fused_grad, E::nk1p),
    dev(&P::fused_dots, E::k1p),
    host(&P::fused_dots_host, E::k1p),
};

// Growth replaces the three grad_weights_* before the three grad_probes_*.
constexpr std::array<std::size_t, kBuffers.size()> growth_order() {
    std::array<std::size_t, kBuffers.size()> order{};
    std::size_t out = 0;
    constexpr std::size_t first_grad = 30;  // grad_weights_0
    for (std::size_t i = 0; i < first_grad; ++i) order[out++] = i;
    for (std::size_t i = first_grad; i < first_grad + 6; i += 2) order[out++] = i;
    for (std::size_t i = first_grad + 1; i < first_grad + 6; i += 2) order[out++] = i;
    for (std::size_t i = first_grad + 6; i < kBuffers.size(); ++i) order[out++] = i;
    return order;
}
constexpr auto kGrowthOrder = growth_order();
static_assert(kBuffers[30].slot.dev == &P::grad_weights_0 &&
              kBuffers[35].slot.dev == &P::grad_probes_2);

struct Sizes {
    std::int64_t n, cols, probes, iters, params;
};

// Largest element count a buffer may have, so that its byte size fits.
constexpr std::int64_t kMaxElements = std::numeric_limits<std::int64_t>::max() / sizeof(float);

bool mul(std::int64_t a, std::int64_t b, std::int64_t& out) {
    return !__builtin_mul_overflow(a, b, &out) && out <= kMaxElements;
}

// Element count of `e`, or -1 when it does not fit.
std::int64_t elements(Extent e, const Sizes& s) {
    std::int64_t a = 0, b = 0;
    switch (e) {
        case E::nc: return mul(s.n, s.cols, a) ? a : -1;
        case E::c: return s.cols;
        case E::one: return 1;
        case E::mc: return mul(s.iters, s.cols, a) ? a : -1;
        case E::n: return s.n;
        case E::nk: return mul(s.n, s.probes, a) ? a : -1;
        case E::k: return s.probes;
        case E::nk1p:
            if (s.probes == std::numeric_limits<std::int64_t>::max()) return -1;
            return mul(s.n, s.probes + 1, a) && mul(a, s.params, b) ? b : -1;
        case E::k1p:
            if (s.probes == std::numeric_limits<std::int64_t>::max()) return -1;
            return mul(s.probes + 1, s.params, a) ? a : -1;
    }
    return -1;
}

Status check_sizes(const Sizes& s) {
    for (const Entry& b : kBuffers)
        if (elements(b.extent, s) < 0)
            return Status::error("CGBufferPool: buffer sizes are negative or overflow (n=" +
                                 std::to_string(s.n) + ", num_cols=" + std::to_string(s.cols) +
                                 ", num_probes=" + std::to_string(s.probes) +
                                 ", max_tridiag_iter=" + std::to_string(s.iters) +
                                 ", num_kernel_params=" + std::to_string(s.params) + ")");
    return {};
}

// Allocates the buffer of `b` and stores it, releasing the one it replaces.
Status replace(CGBufferPool& pool, device::GpuContext& ctx, const Entry& b, const Sizes& s) {
    const auto count = static_cast<std::size_t>(elements(b.extent, s));
    if (b.slot.dev) {
        NORVANE_ASSIGN_OR_RETURN(pool.*b.slot.dev, ctx.alloc<float>(count));
    } else {
        NORVANE_ASSIGN_OR_RETURN(pool.*b.slot.host, ctx.alloc_host<float>(count));
    }
    return {};
}

Status check_non_negative(std::initializer_list<std::pair<const char*, std::int64_t>> args) {
    for (const auto& [name, value] : args)
        if (value < 0)
            return Status::error(std::string("CGBufferPool: ") + name +
                                 " must be non-negative, got " + std::to_string(value));
    return {};
}

// 20% margin: max(r, floor(12 r / 10)), which is r itself for r <= 0.
std::int64_t with_margin(std::int64_t r) {
    std::int64_t grown = 0;
    if (r <= 0 || __builtin_mul_overflow(r, 12, &grown)) return r;
    return std::max(r, grown / 10);
}

}  // namespace

Result<CGBufferPool> CGBufferPool::create(device::GpuContext& ctx, std::int64_t n,
                                          std::int64_t num_cols, std::int64_t num_probes,
                                          std::int64_t max_tridiag_iter) {
    NORVANE_TRY(check_non_negative({{"n", n},
                                    {"num_cols", num_cols},
                                    {"num_probes", num_probes},
                                    {"max_tridiag_iter", max_tridiag_iter}}));
    CGBufferPool pool;
    pool.capacity_n = n;
    pool.capacity_num_cols = num_cols;
    pool.capacity_num_probes = num_probes;
    pool.capacity_max_tridiag_iter = max_tridiag_iter;
    const Sizes s{n, num_cols, num_probes, max_tridiag_iter, pool.capacity_num_kernel_params};
    NORVANE_TRY(check_sizes(s));
    // On failure `pool` goes out of scope and releases what was allocated.
    for (const Entry& b : kBuffers) NORVANE_TRY(replace(pool, ctx, b, s));
    return pool;
}

Status CGBufferPool::ensure_capacity(device::GpuContext& ctx, std::int64_t n,
                                     std::int64_t num_cols, std::int64_t num_probes,
                                     std::int64_t max_tridiag_iter, std::int64_t rank,
                                     std::int64_t dim, std::int64_t num_kernel_params) {
    // Signed comparisons: a negative request fits (the training loop passes a
    // rank of 0 or below when it runs without a preconditioner). Should such a
    // request meet a growth, the rank and dimension capacities, which size no
    // allocated buffer, record it; a negative size of an allocated buffer is
    // refused below before anything is replaced.
    const bool fits = n <= capacity_n && num_cols <= capacity_num_cols &&
                      num_probes <= capacity_num_probes &&
                      max_tridiag_iter <= capacity_max_tridiag_iter && rank <= capacity_rank &&
                      dim <= capacity_dim && num_kernel_params <= capacity_num_kernel_params;
    if (fits && !regrow_required_) return {};

    const std::int64_t new_n = with_margin(n);
    const std::int64_t new_cols = with_margin(num_cols);
    const std::int64_t new_probes = with_margin(num_probes);
    const std::int64_t new_iters = with_margin(max_tridiag_iter);
    const Sizes s{new_n, new_cols, new_probes, new_iters, num_kernel_params};
    NORVANE_TRY(check_sizes(s));

    for (std::size_t i : kGrowthOrder) {
        if (Status st = replace(*this, ctx, kBuffers[i], s); !st.ok()) {
            // Earlier buffers already have the new sizes, later ones the old:
            // the recorded capacities describe neither.
            regrow_required_ = true;
            return st;
        }
    }
    capacity_num_params_fused = num_kernel_params;
    capacity_num_kernel_params = num_kernel_params;
    capacity_n = new_n;
    capacity_num_cols = new_cols;
    capacity_num_probes = new_probes;
    capacity_max_tridiag_iter = new_iters;
    capacity_rank = with_margin(rank);
    capacity_dim = with_margin(dim);
    regrow_required_ = false;
    return {};
}

}  // namespace norvane::kernels
