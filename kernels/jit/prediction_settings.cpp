#include "kernels/jit/prediction_settings.h"

#include <cstdlib>
#include <limits>

namespace norvane::kernels::jit {
namespace {

// The characters that Python's str.isspace() accepts in the ASCII range.
bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of the key, or `fallback` when it is not set.
std::string_view env_or(const char* key, std::string_view fallback) {
    const char* v = std::getenv(key);
    return v ? std::string_view(v) : fallback;
}

}  // namespace

std::optional<std::int64_t> parse_base10_int(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !is_digit(text.front()) || !is_digit(text.back())) return std::nullopt;

    // Accumulate the magnitude as unsigned so that the most negative value fits.
    constexpr std::uint64_t kMaxMagnitude =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    std::uint64_t magnitude = 0;
    char prev = '\0';
    for (char c : text) {
        if (c == '_') {
            if (prev == '_') return std::nullopt;  // digits on both sides of each underscore
        } else if (is_digit(c)) {
            const auto d = static_cast<std::uint64_t>(c - '0');
            if (magnitude > (kMaxMagnitude - d) / 10) return std::nullopt;
            magnitude = magnitude * 10 + d;
        } else {
            return std::nullopt;
        }
        prev = c;
    }
    if (negative) {
        if (magnitude == kMaxMagnitude) return std::numeric_limits<std::int64_t>::min();
        return -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude == kMaxMagnitude) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

bool exact_blocked_blas_enabled() {
    const std::string_view v = env_or("NORVANE_EXACT_BLOCKED_BLAS_MATVEC", "1");
    return !(v == "0" || v == "false" || v == "no");
}

std::int64_t exact_blocked_blas_min_cols() {
    const auto v = parse_base10_int(env_or("NORVANE_EXACT_BLOCKED_BLAS_MIN_COLS", "64"));
    if (!v) return 64;
    return *v < 1 ? 1 : *v;
}

std::int64_t exact_blocked_blas_tile_cols(std::int64_t limit) {
    const auto v = parse_base10_int(env_or("NORVANE_EXACT_BLOCKED_BLAS_TILE_COLS", "1024"));
    std::int64_t tile = v ? *v : 1024;
    if (tile < 1) tile = 1;
    return tile < limit ? tile : limit;
}

LoveCrossSettings love_cross_settings(std::int64_t rank) {
    LoveCrossSettings s;
    const std::string_view strategy = env_or("NORVANE_LOVE_CROSS_STRATEGY", "fused");
    s.blas_requested = strategy == "materialize_blas" || strategy == "blas";

    // An unset key means the rank itself.
    const char* width_text = std::getenv("NORVANE_LOVE_CROSS_CHUNK_WIDTH");
    const std::int64_t v = width_text ? parse_base10_int(width_text).value_or(rank) : rank;
    std::int64_t w = (v > 0 && v < rank) ? v : rank;
    if (w < 1) w = 1;
    s.chunk = env_or("NORVANE_LOVE_SYNC_MODE", "safe") == "reduced" ? rank : w;
    return s;
}

std::int64_t exact_cross_chunk_cols(std::int64_t remaining) {
    if (remaining >= 16) return 16;
    if (remaining >= 11) return 11;
    if (remaining >= 6) return 6;
    return 1;
}

}  // namespace norvane::kernels::jit
