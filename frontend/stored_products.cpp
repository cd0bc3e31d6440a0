#include "frontend/stored_products.h"

#include <omp.h>

#include <algorithm>
#include <utility>

namespace norvane::frontend {

namespace {

// Below this many kernel entries a loop stays on the calling thread.
constexpr std::int64_t kParallelMin = std::int64_t{1} << 15;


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

// A pass over a symmetric K for the gradient products.
struct StreamArgs {
    std::int64_t n, dim;
    const float* zt;
    const float* k;
    const float* b;
    std::int64_t cols;
    std::span<const StreamTarget> targets;
};

// Products with a symmetric K, row j of the result being column j of K (or
// of K .* S) dotted with B's columns.
struct DotArgs {
    std::int64_t n;
    const float* k;
    const float* b;
    const float* zt;  // for K .* S
    DimRange dims;
};

// J columns of K from column j0 (entries K, or K .* S when kSquared) against
// Q columns of B over rows i0 .. i1-1 (a multiple of V apart), the J x Q
// partial dot products held in registers and carried in `acc` from one row
// tile to the next.
template <int V, int J, int Q, bool kSquared>
[[gnu::always_inline]] inline void dot_tile(const DotArgs& a, std::int64_t j0, const float* b,
                                            std::int64_t i0, std::int64_t i1, Vec<V>* acc) {
    const std::int64_t n = a.n;
    const float* k = a.k + j0 * n;
    Vec<V> s[J][Q];
    for (int j = 0; j < J; ++j)
        for (int q = 0; q < Q; ++q) s[j][q] = acc[j * Q + q];
    for (std::int64_t i = i0; i < i1; i += V) {
        Vec<V> kv[J];
        for (int j = 0; j < J; ++j) kv[j] = load<V>(k + j * n + i);
        if constexpr (kSquared) {
            Vec<V> sq[J] = {};
            for (std::int64_t d = a.dims.begin; d < a.dims.end; ++d) {
                const Vec<V> zi = load<V>(a.zt + d * n + i);
                for (int j = 0; j < J; ++j) {
                    const Vec<V> diff = zi - a.zt[d * n + j0 + j];
                    sq[j] += diff * diff;
                }
            }
            for (int j = 0; j < J; ++j) kv[j] *= sq[j];
        }
        for (int q = 0; q < Q; ++q) {
            const Vec<V> bv = load<V>(b + q * n + i);
            for (int j = 0; j < J; ++j) s[j][q] += kv[j] * bv;
        }
    }
    for (int j = 0; j < J; ++j)
        for (int q = 0; q < Q; ++q) acc[j * Q + q] = s[j][q];
}

template <int V, int J, bool kSquared, int... Qs>
[[gnu::always_inline]] inline void dot_tile(std::integer_sequence<int, Qs...>, int width,
                                            const DotArgs& a, std::int64_t j0, const float* b,
                                            std::int64_t i0, std::int64_t i1, Vec<V>* acc) {
    ((width == Qs + 1 ? dot_tile<V, J, Qs + 1, kSquared>(a, j0, b, i0, i1, acc) : void()), ...);
}

constexpr std::int64_t kDotRows = 1024;   // rows per tile: the tile's part of K stays in L1
constexpr std::int64_t kDotWidth = 64;    // right-hand sides per pass over the columns

// sums (width x J, ld J) <- K's columns j0 .. j0+J-1 (or K .* S's) dotted
// with B's columns c0 .. c0+width-1 (width at most kDotWidth): row tile by
// row tile, the right-hand sides in chunks of at most kMaxCols, and the rows
// past the last whole vector added one by one.
template <int V, int J, int kMaxCols, bool kSquared>
[[gnu::always_inline]] inline void dot_columns(const DotArgs& a, std::int64_t j0, std::int64_t c0,
                                               std::int64_t width, float* sums) {
    const std::int64_t n = a.n;
    Vec<V> acc[J * kDotWidth];
    for (std::int64_t e = 0; e < J * width; ++e) acc[e] = Vec<V>{};
    const std::int64_t whole = n - n % V;
    const std::int64_t chunks = (width + kMaxCols - 1) / kMaxCols;
    for (std::int64_t i0 = 0; i0 < whole; i0 += kDotRows) {
        const std::int64_t i1 = std::min(whole, i0 + kDotRows);
        std::int64_t q0 = 0;
        for (std::int64_t ch = 0; ch < chunks; ++ch) {
            const int cw = static_cast<int>(width / chunks + (ch < width % chunks ? 1 : 0));
            dot_tile<V, J, kSquared>(std::make_integer_sequence<int, kMaxCols>{}, cw, a, j0,
                                     a.b + (c0 + q0) * n, i0, i1, acc + J * q0);
            q0 += cw;
        }
    }
    std::int64_t q0 = 0;
    for (std::int64_t ch = 0; ch < chunks; ++ch) {
        const std::int64_t cw = width / chunks + (ch < width % chunks ? 1 : 0);
        for (std::int64_t j = 0; j < J; ++j)
            for (std::int64_t q = 0; q < cw; ++q) {
                const Vec<V>& v = acc[J * q0 + j * cw + q];
                float sum = 0.0f;
                for (int l = 0; l < V; ++l) sum += v[l];
                const float* kc = a.k + (j0 + j) * n;
                const float* bq = a.b + (c0 + q0 + q) * n;
                for (std::int64_t i = whole; i < n; ++i) {
                    float e = kc[i];
                    if constexpr (kSquared) {
                        float sq = 0.0f;
                        for (std::int64_t d = a.dims.begin; d < a.dims.end; ++d) {
                            const float diff = a.zt[d * n + i] - a.zt[d * n + j0 + j];
                            sq += diff * diff;
                        }
                        e *= sq;
                    }
                    sum += e * bq[i];
                }
                sums[(q0 + q) * J + j] = sum;
            }
        q0 += cw;
    }
}

// Rows j0 .. j1-1 of C = alpha K B: groups of J of K's columns, single
// columns at the end.
template <int V, int J, int kMaxCols>
[[gnu::always_inline]] inline void symmetric_rows(std::int64_t n, std::int64_t cols, float alpha,
                                                  const float* k, const float* b, float* c,
                                                  std::int64_t j0, std::int64_t j1) {
    const DotArgs a{n, k, b, nullptr, {0, 0}};
    float sums[J * kDotWidth];
    for (std::int64_t c0 = 0; c0 < cols; c0 += kDotWidth) {
        const std::int64_t width = std::min(kDotWidth, cols - c0);
        auto put = [&](std::int64_t j, std::int64_t w) __attribute__((always_inline)) {
            for (std::int64_t q = 0; q < width; ++q)
                for (std::int64_t i = 0; i < w; ++i)
                    c[(c0 + q) * n + j + i] = alpha * sums[q * w + i];
        };
        std::int64_t j = j0;
        for (; j + J <= j1; j += J) {
            dot_columns<V, J, kMaxCols, false>(a, j, c0, width, sums);
            put(j, J);
        }
        for (; j < j1; ++j) {
            dot_columns<V, 1, kMaxCols, false>(a, j, c0, width, sums);
            put(j, 1);
        }
    }
}

// Rows j0 .. j1-1 of every target's product: per group of columns, each
// distinct product in turn (K's columns come from memory for the first and
// from cache for the others).
template <int V, int J, int kMaxCols>
[[gnu::always_inline]] inline void stream_rows(const StreamArgs& s, std::int64_t j0,
                                               std::int64_t j1) {
    const std::int64_t n = s.n, nt = static_cast<std::int64_t>(s.targets.size());
    float sums[J * kDotWidth];
    for (std::int64_t c0 = 0; c0 < s.cols; c0 += kDotWidth) {
        const std::int64_t width = std::min(kDotWidth, s.cols - c0);
        auto group = [&](std::int64_t j, auto columns) __attribute__((always_inline)) {
            constexpr int w = decltype(columns)::value;
            for (std::int64_t l = 0; l < nt; ++l) {
                if (leader_of(s.targets, l, s.dim) != l) continue;
                const DotArgs a{n, s.k, s.b, s.zt, dims_of(s.targets[l], s.dim)};
                if (s.targets[l].squared)
                    dot_columns<V, w, kMaxCols, true>(a, j, c0, width, sums);
                else
                    dot_columns<V, w, kMaxCols, false>(a, j, c0, width, sums);
                for (std::int64_t t = l; t < nt; ++t) {
                    if (leader_of(s.targets, t, s.dim) != l) continue;
                    const float scale = s.targets[t].scale;
                    for (std::int64_t q = 0; q < width; ++q)
                        for (std::int64_t i = 0; i < w; ++i)
                            s.targets[t].out[(c0 + q) * n + j + i] = scale * sums[q * w + i];
                }
            }
        };
        std::int64_t j = j0;
        for (; j + J <= j1; j += J) group(j, std::integral_constant<int, J>{});
        for (; j < j1; ++j) group(j, std::integral_constant<int, 1>{});
    }
}

// Per instruction set: the vector width, the columns of K per group and as
// many right-hand sides per chunk as keep the J x kMaxCols accumulators, the
// J columns' vectors and one of B's in the registers.
[[gnu::target("arch=x86-64-v4")]] void symmetric_rows_avx512(
    std::int64_t n, std::int64_t cols, float alpha, const float* k, const float* b, float* c,
    std::int64_t j0, std::int64_t j1) {
    symmetric_rows<16, 4, 6>(n, cols, alpha, k, b, c, j0, j1);
}
[[gnu::target("arch=x86-64-v3")]] void symmetric_rows_avx2(
    std::int64_t n, std::int64_t cols, float alpha, const float* k, const float* b, float* c,
    std::int64_t j0, std::int64_t j1) {
    symmetric_rows<8, 4, 2>(n, cols, alpha, k, b, c, j0, j1);
}
void symmetric_rows_generic(std::int64_t n, std::int64_t cols, float alpha, const float* k,
                            const float* b, float* c, std::int64_t j0, std::int64_t j1) {
    symmetric_rows<4, 4, 2>(n, cols, alpha, k, b, c, j0, j1);
}

[[gnu::target("arch=x86-64-v4")]] void stream_rows_avx512(const StreamArgs& s, std::int64_t j0,
                                                          std::int64_t j1) {
    stream_rows<16, 2, 9>(s, j0, j1);
}
[[gnu::target("arch=x86-64-v3")]] void stream_rows_avx2(const StreamArgs& s, std::int64_t j0,
                                                        std::int64_t j1) {
    stream_rows<8, 2, 4>(s, j0, j1);
}
void stream_rows_generic(const StreamArgs& s, std::int64_t j0, std::int64_t j1) {
    stream_rows<4, 2, 4>(s, j0, j1);
}

using StreamRowsFunction = void (*)(const StreamArgs&, std::int64_t, std::int64_t);

StreamRowsFunction pick_stream_rows() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("x86-64-v4")) return stream_rows_avx512;
    if (__builtin_cpu_supports("x86-64-v3")) return stream_rows_avx2;
    return stream_rows_generic;
}

using RowsFunction = void (*)(std::int64_t, std::int64_t, float, const float*, const float*,
                              float*, std::int64_t, std::int64_t);

RowsFunction pick_symmetric_rows() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("x86-64-v4")) return symmetric_rows_avx512;
    if (__builtin_cpu_supports("x86-64-v3")) return symmetric_rows_avx2;
    return symmetric_rows_generic;
}

}  // namespace

// For a K that may not be symmetric. Reads K once: each thread owns a slab of
// rows and walks K's columns, adding column j times B's row j into its slab
// of C, which stays in cache. A general GEMM would pack all of K on every
// call instead.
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

// By symmetry row j of K B is column j of K dotted with B's columns: each
// thread owns a contiguous range of C's rows, so it reads its range of K's
// columns front to back, once, while B stays in its cache.
void symmetric_product(std::int64_t n, std::int64_t cols, float alpha, const float* k,
                       const float* b, float* c) {
    static const RowsFunction rows_function = pick_symmetric_rows();
    constexpr std::int64_t kBlock = 64;  // columns of K per task
    const std::int64_t blocks = (n + kBlock - 1) / kBlock;
#pragma omp parallel for schedule(dynamic) if (n * n >= kParallelMin)
    for (std::int64_t t = 0; t < blocks; ++t)
        rows_function(n, cols, alpha, k, b, c, t * kBlock, std::min(n, (t + 1) * kBlock));
}

// As symmetric_product, for every distinct product: each task takes a block
// of K's columns, which it reads from memory once.
void stream_products(std::int64_t n, std::int64_t dim, const float* zt, const float* k,
                     const float* b, std::int64_t cols, std::span<const StreamTarget> targets) {
    static const StreamRowsFunction rows_function = pick_stream_rows();
    constexpr std::int64_t kBlock = 64;  // columns of K per task
    const std::int64_t blocks = (n + kBlock - 1) / kBlock;
    const StreamArgs args{n, dim, zt, k, b, cols, targets};
#pragma omp parallel for schedule(dynamic) if (n * n >= kParallelMin)
    for (std::int64_t t = 0; t < blocks; ++t)
        rows_function(args, t * kBlock, std::min(n, (t + 1) * kBlock));
}

}  // namespace norvane::frontend
