// Environment switches of single-output prediction. Every function reads the
// process environment anew at each call; nothing is cached and nothing fails:
// a missing key or an invalid value gives the default.
//
//   NORVANE_EXACT_BLOCKED_BLAS_MATVEC    "1"     blocked-BLAS solves on unless "0", "false", "no"
//   NORVANE_EXACT_BLOCKED_BLAS_MIN_COLS  "64"    narrowest block that takes the blocked-BLAS solve
//   NORVANE_EXACT_BLOCKED_BLAS_TILE_COLS "1024"  training points per blocked-BLAS tile
//   NORVANE_LOVE_CROSS_STRATEGY          "fused" "blas" / "materialize_blas": one GEMM
//   NORVANE_LOVE_CROSS_CHUNK_WIDTH       rank    root columns per fused cross product
//   NORVANE_LOVE_SYNC_MODE               "safe"  "reduced": one cross product over all columns
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace norvane::kernels::jit {

// Base-10 integer in the form Python's int() accepts: surrounding white space,
// an optional "+" or "-", decimal digits with single underscores between
// digits. Empty text, any other character or a value outside the signed
// 64-bit range gives nullopt.
std::optional<std::int64_t> parse_base10_int(std::string_view text);

// False exactly when NORVANE_EXACT_BLOCKED_BLAS_MATVEC is "0", "false" or "no"
// (byte for byte).
bool exact_blocked_blas_enabled();

// NORVANE_EXACT_BLOCKED_BLAS_MIN_COLS raised to at least 1; 64 when unset or
// invalid.
std::int64_t exact_blocked_blas_min_cols();

// min(v, limit), v = NORVANE_EXACT_BLOCKED_BLAS_TILE_COLS raised to at least 1,
// 1024 when unset or invalid.
std::int64_t exact_blocked_blas_tile_cols(std::int64_t limit);

// How the LOVE variance forms its cross product with an n x rank root.
struct LoveCrossSettings {
    // "blas" or "materialize_blas" was requested (taken only when the provider
    // can fill a dense cross-covariance block).
    bool blas_requested = false;
    // Root columns per fused cross product: the chunk width w (0 < w < rank,
    // else rank, at least 1), or rank in "reduced" sync mode.
    std::int64_t chunk = 1;
};
LoveCrossSettings love_cross_settings(std::int64_t rank);

// Columns of the next unit-vector chunk of an exact cross-covariance block
// without a fill routine, given the training indices still to do: 16, 11, 6
// or 1, the largest that fits.
std::int64_t exact_cross_chunk_cols(std::int64_t remaining);

}  // namespace norvane::kernels::jit
