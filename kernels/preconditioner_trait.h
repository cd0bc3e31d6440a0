// Operation set of a preconditioner: a symmetric positive-definite n x n
// matrix M approximating the operator A of a provider.
//
// Blocks are n x num_cols f32 device blocks, column-major. Unlike a
// provider's products, apply_precond takes the INPUT block first and the
// OUTPUT block second.
#pragma once

#include <concepts>
#include <cstdint>

#include "device/context.h"
#include "device/status.h"

namespace norvane::kernels::preconditioner_trait {

template <class Q>
concept Preconditioner = requires(Q& q, const Q& cq, device::GpuContext& ctx, const float* in,
                                  float* out, std::int64_t n, std::int64_t num_cols, bool sync,
                                  std::int64_t num_probes, std::uint64_t seed) {
    // out <- M^-1 * in; `sync` asks for a synchronisation of ctx before
    // returning (generic callers pass false). `in` is not modified.
    { q.apply_precond(ctx, in, out, n, num_cols, sync) } -> std::same_as<Status>;
    // Fills out (n x num_probes, column-major) with draws from N(0, M) by the
    // preconditioner's seeded generator.
    { q.sample_probes(ctx, out, num_probes, seed) } -> std::same_as<Status>;
    // log det M, stored at construction.
    { cq.log_det() } -> std::convertible_to<float>;
};

}  // namespace norvane::kernels::preconditioner_trait
