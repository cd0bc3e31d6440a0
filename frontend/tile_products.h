// Matrix-free products of the RBF covariance: kernel entries evaluated block
// by block and multiplied with the right-hand sides while they are in L1, on
// the processor's own vector instructions (AVX-512, AVX2 with FMA, or the
// portable SSE2 baseline, chosen at run time).
#pragma once

#include <cstdint>
#include <span>

#include "device/status.h"
#include "frontend/instruction_set.h"
#include "frontend/rbf_covariance.h"
#include "frontend/stored_products.h"

namespace norvane::frontend {

// Points scaled by the inverse lengthscales, dim x count (coordinate d of
// point i at d * count + i), with their categorical codes (variable-major
// over count) when the product has categorical inputs.
struct PointSet {
    const float* z;
    std::int64_t count;
    const std::int32_t* codes = nullptr;
};

// Rows of A per block: a block's entries against a stretch of B's points are
// formed, then multiplied, before the next block starts.
inline constexpr std::int64_t kTileBlockRows = 32;

// Every target's out (a.count x m, ld a.count) <- t.scale * (K(A, B) .* S_t) in,
// in: b.count x m with ld b.count, K(a, b) = os exp(-|z_a - z_b|^2 / 2) weighted
// by `cat` when it is given (rows coded by a.codes, columns by b.codes), S_t as
// in StreamTarget (the dimension index counts in the scaled coordinates).
// tile_cols > 0 fixes the points of B per tile (tests cross tile boundaries
// on small problems); 0 picks it from the number of distinct products. `isa`
// must be one this processor runs. The error is an allocation failure.
Status tile_products(const PointSet& a, const PointSet& b, std::int64_t dim, float os,
                     const CategoricalInputs* cat, const float* in, std::int64_t m,
                     std::span<const StreamTarget> targets, std::int64_t tile_cols,
                     VectorIsa isa = chosen_vector_isa());

}  // namespace norvane::frontend
