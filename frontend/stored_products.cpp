#include "frontend/stored_products.h"

#include <omp.h>

#include <algorithm>
#include <utility>

namespace norvane::frontend {

namespace {

// Below this many kernel entries a loop stays on the calling thread.
constexpr std::int64_t kParallelMin = std::int64_t{1} << 15;

constexpr std::int64_t kStreamSlab = 256;   // rows per task
constexpr std::int64_t kStreamBlock = 256;  // columns of K per tile: a slab's tile stays in L2
constexpr std::int64_t kStreamCols = 16;    // right-hand sides per pass over a slab

template <int V>
using Vec [[gnu::vector_size(V * sizeof(float))]] = float;

template <int V>
[[gnu::always_inline]] inline Vec<V> load(const float* p) {
    Vec<V> v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

template <int V>
[[gnu::always_inline]] inline void store(float* p, const Vec<V>& v) {
    __builtin_memcpy(p, &v, sizeof v);
}

// The dimensions a target's squared differences sum over; none for K itself.
struct DimRange {
    std::int64_t begin, end;
    bool operator==(const DimRange&) const = default;
};

DimRange dims_of(const StreamTarget& t, std::int64_t dim) {
    if (!t.squared) return {0, 0};
    return t.dim_index < 0 ? DimRange{0, dim} : DimRange{t.dim_index, t.dim_index + 1};
}

// Targets with the same entries (K and its outputscale derivative; the same
// lengthscale twice) share one product: the first of them computes it.
std::int64_t leader_of(std::span<const StreamTarget> targets, std::int64_t t, std::int64_t dim) {
    const DimRange r = dims_of(targets[t], dim);
    std::int64_t s = 0;
    while (!(dims_of(targets[s], dim) == r)) ++s;
    return s;
}

// One row tile of a slab against a block of K's columns, for a chunk of C
// right-hand sides and up to two products: A (entries K, or K .* S when
// kSquaredA) and, when kHasB, B (entries K .* S). The tile's accumulators
// live in registers from the first column of the block to the last.
struct TileArgs {
    const float* k;         // K at the tile's first row and the block's first column
    std::int64_t n;         // leading dimension of K, zt and B
    std::int64_t columns;   // of the block
    const float* zi;        // zt at the tile's first row
    const float* zj;        // zt at the block's first column
    const float* b;         // B at the block's first row and the chunk's first column
    DimRange dims_a, dims_b;
    float* acc_a;           // kStreamSlab apart per right-hand side
    float* acc_b;
    const float* prefetch;  // the tile's rows of the next block, or null
    std::int64_t prefetch_columns;
};

template <int V>
[[gnu::always_inline]] inline Vec<V> squared_sum(const TileArgs& a, DimRange r, std::int64_t j) {
    Vec<V> s{};
    for (std::int64_t d = r.begin; d < r.end; ++d) {
        const Vec<V> diff = load<V>(a.zi + d * a.n) - a.zj[d * a.n + j];
        s += diff * diff;
    }
    return s;
}

template <int V, int C, bool kSquaredA, bool kHasB>
[[gnu::always_inline]] inline void row_tile(const TileArgs& a) {
    Vec<V> acc_a[C], acc_b[C];
    for (int q = 0; q < C; ++q) {
        acc_a[q] = load<V>(a.acc_a + q * kStreamSlab);
        if constexpr (kHasB) acc_b[q] = load<V>(a.acc_b + q * kStreamSlab);
    }
    for (std::int64_t j = 0; j < a.columns; ++j) {
        if (a.prefetch && j < a.prefetch_columns) __builtin_prefetch(a.prefetch + j * a.n);
        const Vec<V> kv = load<V>(a.k + j * a.n);
        Vec<V> ea = kv, eb{};
        if constexpr (kSquaredA) ea = kv * squared_sum<V>(a, a.dims_a, j);
        if constexpr (kHasB) eb = kv * squared_sum<V>(a, a.dims_b, j);
        for (int q = 0; q < C; ++q) {
            const float bq = a.b[q * a.n + j];
            acc_a[q] += ea * bq;
            if constexpr (kHasB) acc_b[q] += eb * bq;
        }
    }
    for (int q = 0; q < C; ++q) {
        store<V>(a.acc_a + q * kStreamSlab, acc_a[q]);
        if constexpr (kHasB) store<V>(a.acc_b + q * kStreamSlab, acc_b[q]);
    }
}

template <int V, int C>
[[gnu::always_inline]] inline void row_tile(const TileArgs& a, bool squared_a, bool has_b) {
    if (squared_a)
        has_b ? row_tile<V, C, true, true>(a) : row_tile<V, C, true, false>(a);
    else
        has_b ? row_tile<V, C, false, true>(a) : row_tile<V, C, false, false>(a);
}

template <int V, int... Cs>
[[gnu::always_inline]] inline void row_tile(std::integer_sequence<int, Cs...>, int c,
                                            const TileArgs& a, bool squared_a, bool has_b) {
    ((c == Cs + 1 ? row_tile<V, Cs + 1>(a, squared_a, has_b) : void()), ...);
}

struct SlabArgs {
    std::int64_t n, dim;
    const float* zt;
    const float* k;
    const float* b;
    std::int64_t cols;
    std::span<const StreamTarget> targets;
    std::int64_t i0, rows;
    float* acc;  // targets x kStreamCols x kStreamSlab
};

float* acc_of(const SlabArgs& s, std::int64_t t, std::int64_t q) {
    return s.acc + (t * kStreamCols + q) * kStreamSlab;
}

// Every product of rows r .. r+V-1 (slab-relative) against columns j0 ..
// j0+columns-1, right-hand sides c0 .. c0+width-1: the products go in pairs,
// the right-hand sides in chunks of at most kMaxCols.
template <int V, int kMaxCols>
[[gnu::always_inline]] inline void rows_block(const SlabArgs& s, std::int64_t r, std::int64_t j0,
                                              std::int64_t columns, std::int64_t c0,
                                              std::int64_t width, const float* prefetch,
                                              std::int64_t prefetch_columns) {
    const std::int64_t nt = static_cast<std::int64_t>(s.targets.size());
    const std::int64_t chunks = (width + kMaxCols - 1) / kMaxCols;
    std::int64_t q0 = 0;
    for (std::int64_t c = 0; c < chunks; ++c) {
        const int cw = static_cast<int>(width / chunks + (c < width % chunks ? 1 : 0));
        TileArgs a{};
        a.k = s.k + j0 * s.n + s.i0 + r;
        a.n = s.n;
        a.columns = columns;
        a.zi = s.zt + s.i0 + r;
        a.zj = s.zt + j0;
        a.b = s.b + (c0 + q0) * s.n + j0;
        a.prefetch = c == 0 ? prefetch : nullptr;
        a.prefetch_columns = prefetch_columns;
        std::int64_t first = -1;  // the pending product of a pair
        // (A lambda would be compiled for the base instruction set.)
        auto run = [&](std::int64_t ta, std::int64_t tb) __attribute__((always_inline)) {
            a.dims_a = dims_of(s.targets[ta], s.dim);
            a.acc_a = acc_of(s, ta, q0) + r;
            if (tb >= 0) {
                a.dims_b = dims_of(s.targets[tb], s.dim);
                a.acc_b = acc_of(s, tb, q0) + r;
            }
            row_tile<V>(std::make_integer_sequence<int, kMaxCols>{}, cw, a, s.targets[ta].squared,
                        tb >= 0);
            a.prefetch = nullptr;
        };
        for (std::int64_t t = 0; t < nt; ++t) {
            if (leader_of(s.targets, t, s.dim) != t) continue;
            if (first < 0) {
                first = t;
                continue;
            }
            // K itself, if asked for, takes the A side.
            s.targets[t].squared ? run(first, t) : run(t, first);
            first = -1;
        }
        if (first >= 0) run(first, -1);
        q0 += cw;
    }
}

// A slab's products: tiles of V rows (single rows at the end of K) against
// blocks of kStreamBlock columns, the next block's part of K prefetched while
// the current one is multiplied.
template <int V, int kMaxCols>
[[gnu::always_inline]] inline void stream_slab(const SlabArgs& s) {
    const std::int64_t nt = static_cast<std::int64_t>(s.targets.size());
    for (std::int64_t c0 = 0; c0 < s.cols; c0 += kStreamCols) {
        const std::int64_t width = std::min(kStreamCols, s.cols - c0);
        for (std::int64_t t = 0; t < nt; ++t)
            if (leader_of(s.targets, t, s.dim) == t)
                for (std::int64_t q = 0; q < width; ++q)
                    std::fill_n(acc_of(s, t, q), s.rows, 0.0f);
        for (std::int64_t j0 = 0; j0 < s.n; j0 += kStreamBlock) {
            const std::int64_t columns = std::min(kStreamBlock, s.n - j0);
            const std::int64_t next = j0 + columns;
            const std::int64_t next_columns = std::min(kStreamBlock, s.n - next);
            std::int64_t r = 0;
            for (; r + V <= s.rows; r += V) {
                const float* pf = next_columns > 0 ? s.k + next * s.n + s.i0 + r : nullptr;
                rows_block<V, kMaxCols>(s, r, j0, columns, c0, width, pf, next_columns);
            }
            for (; r < s.rows; ++r)
                rows_block<1, kMaxCols>(s, r, j0, columns, c0, width, nullptr, 0);
        }
        for (std::int64_t t = 0; t < nt; ++t) {
            const std::int64_t l = leader_of(s.targets, t, s.dim);
            const float scale = s.targets[t].scale;
            for (std::int64_t q = 0; q < width; ++q) {
                float* out = s.targets[t].out + (c0 + q) * s.n + s.i0;
                const float* a = acc_of(s, l, q);
                for (std::int64_t i = 0; i < s.rows; ++i) out[i] = scale * a[i];
            }
        }
    }
}

// Per instruction set: the row tile's width in floats (one vector register)
// and as many right-hand sides per chunk as keep two products' accumulators
// in the registers.
[[gnu::target("arch=x86-64-v4")]] void stream_slab_avx512(const SlabArgs& s) {
    stream_slab<16, 10>(s);
}
[[gnu::target("arch=x86-64-v3")]] void stream_slab_avx2(const SlabArgs& s) {
    stream_slab<8, 5>(s);
}
void stream_slab_generic(const SlabArgs& s) { stream_slab<4, 4>(s); }

using SlabFunction = void (*)(const SlabArgs&);

SlabFunction pick_stream_slab() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("x86-64-v4")) return stream_slab_avx512;
    if (__builtin_cpu_supports("x86-64-v3")) return stream_slab_avx2;
    return stream_slab_generic;
}

}  // namespace

// Reads K once: each thread owns a slab of rows and walks K's columns, adding
// column j times B's row j into its slab of C, which stays in cache. A
// general GEMM would pack all of K on every call instead.
// Built without FMA for now: the engine's prediction tests hold the forward
// product's float32 rounding to tight margins.
__attribute__((target_clones("avx2", "default")))
void skinny_product(std::int64_t n, std::int64_t cols, float alpha, const float* k, const float* b,
                    float* c) {
    constexpr std::int64_t kSlab = 512;     // rows per task: a slab of C fits in L1/L2
    constexpr std::int64_t kMaxCols = 16;   // columns per pass over the slab's rows of K
    const std::int64_t slabs = (n + kSlab - 1) / kSlab;
#pragma omp parallel for schedule(static) if (n * n >= kParallelMin)
    for (std::int64_t s = 0; s < slabs; ++s) {
        const std::int64_t i0 = s * kSlab, rows = std::min(kSlab, n - i0);
        float acc[kSlab * kMaxCols];
        for (std::int64_t c0 = 0; c0 < cols; c0 += kMaxCols) {
            const std::int64_t width = std::min(kMaxCols, cols - c0);
            std::fill(acc, acc + rows * width, 0.0f);
            // Four columns of K at a time: one load and store of the slab of C
            // per four products.
            std::int64_t j = 0;
            for (; j + 4 <= n; j += 4) {
                const float* k0 = k + j * n + i0;
                const float *k1 = k0 + n, *k2 = k1 + n, *k3 = k2 + n;
                for (std::int64_t q = 0; q < width; ++q) {
                    const float* bq = b + (c0 + q) * n + j;
                    const float b0 = bq[0], b1 = bq[1], b2 = bq[2], b3 = bq[3];
                    float* a = acc + q * rows;
#pragma omp simd
                    for (std::int64_t i = 0; i < rows; ++i)
                        a[i] += k0[i] * b0 + k1[i] * b1 + k2[i] * b2 + k3[i] * b3;
                }
            }
            for (; j < n; ++j) {
                const float* kc = k + j * n + i0;
                for (std::int64_t q = 0; q < width; ++q) {
                    const float bj = b[(c0 + q) * n + j];
                    float* a = acc + q * rows;
#pragma omp simd
                    for (std::int64_t i = 0; i < rows; ++i) a[i] += kc[i] * bj;
                }
            }
            for (std::int64_t q = 0; q < width; ++q) {
                float* out = c + (c0 + q) * n + i0;
                const float* a = acc + q * rows;
                for (std::int64_t i = 0; i < rows; ++i) out[i] = alpha * a[i];
            }
        }
    }
}

std::int64_t stream_workspace(std::int64_t num_targets) {
    return num_targets * kStreamCols * kStreamSlab;
}

// Each thread owns a slab of rows; per tile of K (the slab's rows against a
// block of columns) the entries of every distinct product are formed once,
// the squared differences of a pair of products from the same load of K, and
// multiplied into accumulators held in registers.
void stream_products(std::int64_t n, std::int64_t dim, const float* zt, const float* k,
                     const float* b, std::int64_t cols, std::span<const StreamTarget> targets,
                     float* work) {
    static const SlabFunction slab_function = pick_stream_slab();
    const std::int64_t per_thread = stream_workspace(static_cast<std::int64_t>(targets.size()));
    const std::int64_t slabs = (n + kStreamSlab - 1) / kStreamSlab;
#pragma omp parallel for schedule(static) if (n * n >= kParallelMin)
    for (std::int64_t s = 0; s < slabs; ++s) {
        const std::int64_t i0 = s * kStreamSlab;
        slab_function({n, dim, zt, k, b, cols, targets, i0, std::min(kStreamSlab, n - i0),
                       work + omp_get_thread_num() * per_thread});
    }
}

}  // namespace norvane::frontend
