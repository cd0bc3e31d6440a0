#include "frontend/stored_products.h"

#include <omp.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "frontend/instruction_set.h"
#include "frontend/vector_lanes.h"

namespace norvane::frontend {

namespace {

// Below this many kernel entries a loop stays on the calling thread.
constexpr std::int64_t kParallelMin = std::int64_t{1} << 15;

// Vectors of V floats. The tiles below keep arrays of them (G x Q dot
// products, G entries) in registers; that holds only when every loop over
// such an array is unrolled completely, so those loops say so: the
// optimiser's own size limits unroll them at -O3 but not at -O2, where the
// arrays would stay in memory and the products run at half the speed.
using lanes::lane_sum;
using lanes::load;
using lanes::store;
using lanes::Vec;

// The dimensions a product's squared differences sum over; none for K itself.
struct DimRange {
    std::int64_t begin, end;
    bool plain() const { return begin == end; }
    bool operator==(const DimRange&) const = default;
};

DimRange dims_of(const StreamTarget& t, std::int64_t dim) {
    if (!t.squared) return {0, 0};
    return t.dim_index < 0 ? DimRange{0, dim} : DimRange{t.dim_index, t.dim_index + 1};
}

constexpr std::int64_t kWidth = 64;         // right-hand sides per pass over K
constexpr std::int64_t kBlock = 64;         // columns of K per task, at most
constexpr std::int64_t kTileBytes = 24576;  // a row tile's B, zt and K: within L1
constexpr std::int64_t kAccBytes = std::int64_t{1} << 18;      // a task's dot products
constexpr std::int64_t kEntryBytes = std::int64_t{1} << 19;    // a tile's kept entries
constexpr std::int64_t kSumRows = 1024;     // rows per task when the threads' shares are summed

// A pass over a symmetric K for one chunk of right-hand sides: the distinct
// products it forms (K itself first when a target asks for it; targets with
// the same entries, such as K and its outputscale derivative, share one),
// which of them each target scales, and the tiling.
struct Pass {
    std::int64_t n, dim;
    const float* zt;
    const float* k;
    const float* b;
    std::span<const StreamTarget> targets;
    std::vector<DimRange> products;
    std::vector<std::int64_t> product_of;
    std::int64_t c0 = 0, width = 0;  // the chunk of right-hand sides
    std::int64_t block = 0;          // columns per task, a multiple of the vector width
    std::int64_t rows = 0;           // rows per tile, a multiple of the vector width
    // The products two at a time (the first of a pair possibly K itself) and
    // the right-hand sides in chunks that fit the registers.
    struct Chunk {
        std::int64_t g0, q0;
        int width;
        bool pair, plain, first;
        int dims;  // dimensions of each squared-difference product, if they agree; else 0
    };
    std::vector<Chunk> chunks;

    std::int64_t count() const { return static_cast<std::int64_t>(products.size()); }

    // Entry (i, j) of product g, one at a time.
    float entry(std::int64_t g, std::int64_t i, std::int64_t j) const {
        float sq = 1.0f;
        if (!products[g].plain()) {
            sq = 0.0f;
            for (std::int64_t d = products[g].begin; d < products[g].end; ++d) {
                const float diff = zt[d * n + i] - zt[d * n + j];
                sq += diff * diff;
            }
        }
        return k[j * n + i] * sq;
    }
};

// The tiling for `width` right-hand sides and vectors of v floats: a row
// tile's B, scaled points and column of K stay in L1 and its kept entries in
// L2; a task's accumulators stay in L2.
void plan(Pass& p, std::int64_t width, std::int64_t v, std::int64_t max_q1,
          std::int64_t max_q2) {
    const std::int64_t f = sizeof(float), products = p.count();
    p.chunks.clear();
    for (std::int64_t g0 = 0; g0 < products; g0 += 2) {
        const bool pair = products - g0 >= 2;
        const std::int64_t max_q = pair ? max_q2 : max_q1;
        const std::int64_t count = (width + max_q - 1) / max_q;
        std::int64_t dims = -1;
        for (std::int64_t g = g0; g < g0 + (pair ? 2 : 1); ++g) {
            const DimRange r = p.products[g];
            if (r.plain()) continue;
            dims = dims == -1 || dims == r.end - r.begin ? r.end - r.begin : 0;
        }
        std::int64_t q0 = 0;
        for (std::int64_t c = 0; c < count; ++c) {
            const int w = static_cast<int>(width / count + (c < width % count ? 1 : 0));
            p.chunks.push_back({g0, q0, w, pair, p.products[g0].plain(), c == 0,
                                static_cast<int>(std::max<std::int64_t>(dims, 0))});
            q0 += w;
        }
    }
    p.width = width;
    p.block = std::clamp(kAccBytes / (products * width * v * f) / v * v, v, kBlock);
    const std::int64_t by_l1 = kTileBytes / ((width + p.dim + 1) * f);
    const std::int64_t by_l2 = kEntryBytes / (p.block * products * f);
    p.rows = std::clamp(std::min(by_l1, by_l2) / v * v, v, std::int64_t{1024});
}

// Every array of a thread's working memory starts on a cache line: a vector
// load or store that straddles two lines costs about twice as much, and the
// tiles make several per entry.
constexpr std::int64_t kLineFloats = 64 / sizeof(float);

constexpr std::int64_t whole_lines(std::int64_t floats) {
    return (floats + kLineFloats - 1) / kLineFloats * kLineFloats;
}

// The first cache-line boundary in a workspace (a float array of any address).
float* first_line(std::vector<float>& workspace) {
    const auto address = reinterpret_cast<std::uintptr_t>(workspace.data());
    const std::uintptr_t line = (address + 63) / 64 * 64;
    return workspace.data() + (line - address) / sizeof(float);
}

// A thread's working memory, in floats.
struct Scratch {
    float* acc;      // block x products x width vectors: the columns' dot products
    float* entries;  // per column, rows x products (and a line of padding when that
                     // is an even number of lines): a tile's entries for the second
                     // sweep
    float* bp;       // rows x width, packed by vectors of rows
    float* zp;       // rows x dim, packed by vectors of rows
    float* zj;       // dim: the current column's scaled point
    float* bj;       // block x width: B's rows at the task's columns
    float* part;     // products x width x n: this thread's share of the results

    // The arrays' lengths, in the order they are laid out.
    static std::array<std::int64_t, 7> lengths(const Pass& p, std::int64_t v) {
        const std::int64_t products = p.count();
        return {p.block * products * p.width * v, p.block * (p.rows / v * products + 1) * v,
                p.rows * p.width, p.rows * p.dim, p.dim, p.block * p.width,
                products * p.width * p.n};
    }
    static std::int64_t size(const Pass& p, std::int64_t v) {
        std::int64_t total = 0;
        for (const std::int64_t length : lengths(p, v)) total += whole_lines(length);
        return total;
    }
    // `base` on a cache line.
    static Scratch at(float* base, const Pass& p, std::int64_t v) {
        Scratch s;
        float** arrays[] = {&s.acc, &s.entries, &s.bp, &s.zp, &s.zj, &s.bj, &s.part};
        const auto length = lengths(p, v);
        for (std::size_t a = 0; a < length.size(); ++a) {
            *arrays[a] = base;
            base += whole_lines(length[a]);
        }
        return s;
    }
};

// One column j of K against a row tile of packed inputs: per vector of V rows,
// the tile's right-hand sides (`width` vectors) and scaled points (`dim`
// vectors) lie next to each other.
struct Column {
    const float* kc;     // K's column j, from the tile's first row
    const float* ahead;  // a later column, fetched meanwhile
    const float* zj;     // point j's scaled coordinates
    const float* bp;     // packed right-hand sides
    const float* zp;     // packed scaled points
    float* keep;         // where the column's entries go for the second sweep, or null
    std::int64_t keep_step;  // floats from one vector of rows to the next there
    std::int64_t vectors, width, dim;
};

// G products' entries of column j over the tile, each against Q right-hand
// sides from b (packed, from the chunk's first): the G x Q partial dot
// products live in registers for the tile and in `acc` (product g's Q vectors
// at acc + g * stride) between tiles. The first product is K itself when
// kPlainFirst; the others are K .* S over their dimensions, kDims of them
// each (any number when 0). With kKeep the entries are also stored for the
// second sweep.
template <int V, int G, int Q, bool kPlainFirst, bool kKeep, int kDims>
[[gnu::always_inline]] inline void dot_tile(const Column& c, const DimRange* dims, const float* b,
                                            float* acc, std::int64_t stride) {
    Vec<V> s[G][Q];
#pragma GCC unroll 32
    for (int g = 0; g < G; ++g)
#pragma GCC unroll 32
        for (int q = 0; q < Q; ++q) s[g][q] = load<V>(acc + g * stride + q * V);
    const std::int64_t b_step = c.width * V, z_step = c.dim * V;
    // Each product's dimensions, and with kDims of them point j's
    // coordinates in every lane, held through the loop.
    std::int64_t begin[G], end[G];
    Vec<V> zj[G][kDims > 0 ? kDims : 1] = {};
#pragma GCC unroll 32
    for (int g = 0; g < G; ++g) {
        begin[g] = dims[g].begin;
        end[g] = dims[g].end;
        if (kDims > 0 && !(kPlainFirst && g == 0)) {
#pragma GCC unroll 32
            for (int d = 0; d < kDims; ++d) zj[g][d] = Vec<V>{} + c.zj[begin[g] + d];
        }
    }
    // The column's pointers in locals: the stores of kept entries may alias
    // anything, and would have them read again on every vector.
    const float* z = c.zp;
    const float* kc = c.kc;
    const float* ahead = c.ahead;
    const float* zj_any = c.zj;
    float* keep = c.keep;
    const std::int64_t vectors = c.vectors, keep_step = c.keep_step;
    for (std::int64_t r = 0; r < vectors; ++r, b += b_step, z += z_step) {
        __builtin_prefetch(ahead + r * V, 0, 2);
        const Vec<V> kv = load<V>(kc + r * V);
        Vec<V> e[G];
#pragma GCC unroll 32
        for (int g = 0; g < G; ++g) {
            if (kPlainFirst && g == 0) {
                e[g] = kv;
            } else {
                Vec<V> sq = {};
                if constexpr (kDims > 0) {
#pragma GCC unroll 32
                    for (int d = 0; d < kDims; ++d) {
                        const Vec<V> diff = load<V>(z + (begin[g] + d) * V) - zj[g][d];
                        sq += diff * diff;
                    }
                } else {
                    for (std::int64_t d = begin[g]; d < end[g]; ++d) {
                        const Vec<V> diff = load<V>(z + d * V) - zj_any[d];
                        sq += diff * diff;
                    }
                }
                e[g] = kv * sq;
            }
            if constexpr (kKeep) store<V>(keep + g * V, e[g]);
        }
        if constexpr (kKeep) keep += keep_step;
#pragma GCC unroll 32
        for (int q = 0; q < Q; ++q) {
            Vec<V> bv = load<V>(b + q * V);
            // One load of B's vector for every product, not one each.
            if constexpr (G > 1 && V == 16)
                asm("" : "+v"(bv));
            else if constexpr (G > 1)
                asm("" : "+x"(bv));
#pragma GCC unroll 32
            for (int g = 0; g < G; ++g) s[g][q] += e[g] * bv;
        }
    }
#pragma GCC unroll 32
    for (int g = 0; g < G; ++g)
#pragma GCC unroll 32
        for (int q = 0; q < Q; ++q) store<V>(acc + g * stride + q * V, s[g][q]);
}

// The second sweep over an off-diagonal tile: for each vector of rows i, G
// products' kept entries of the task's columns j against Q right-hand sides'
// values at those columns (bj: per column, `width` vectors each holding one
// value in every lane), added into the thread's results at rows i (product
// g's Q rows at part + g * stride, ld n).
template <int V, int G, int Q>
[[gnu::always_inline]] inline void spread_tile(const float* entries, std::int64_t row_step,
                                               std::int64_t column_step, std::int64_t columns,
                                               const float* bj, std::int64_t width,
                                               std::int64_t vectors, float* part,
                                               std::int64_t n, std::int64_t stride) {
    // With fewer than four sums per vector of rows, each is split into U
    // over alternate columns, so that four additions are in flight and not
    // one waiting on the last.
    constexpr int U = G * Q >= 4 ? 1 : 4 / (G * Q);
    for (std::int64_t r = 0; r < vectors; ++r, entries += row_step, part += V) {
        Vec<V> s[U][G][Q];
#pragma GCC unroll 32
        for (int u = 0; u < U; ++u)
#pragma GCC unroll 32
            for (int g = 0; g < G; ++g)
#pragma GCC unroll 32
                for (int q = 0; q < Q; ++q) s[u][g][q] = Vec<V>{};
        const float* e = entries;
        const float* bq = bj;
        auto add = [&](int u, const float* ej, const float* bqj) __attribute__((always_inline)) {
            Vec<V> ev[G];
#pragma GCC unroll 32
            for (int g = 0; g < G; ++g) ev[g] = load<V>(ej + g * V);
#pragma GCC unroll 32
            for (int q = 0; q < Q; ++q)
#pragma GCC unroll 32
                for (int g = 0; g < G; ++g) s[u][g][q] += ev[g] * bqj[q];
        };
        std::int64_t j = 0;
        for (; j + U <= columns; j += U, e += U * column_step, bq += U * width) {
#pragma GCC unroll 32
            for (int u = 0; u < U; ++u) add(u, e + u * column_step, bq + u * width);
        }
        for (; j < columns; ++j, e += column_step, bq += width) add(0, e, bq);
#pragma GCC unroll 32
        for (int g = 0; g < G; ++g)
#pragma GCC unroll 32
            for (int q = 0; q < Q; ++q) {
                Vec<V> sum = s[0][g][q];
#pragma GCC unroll 32
                for (int u = 1; u < U; ++u) sum += s[u][g][q];
                float* o = part + g * stride + q * n;
                store<V>(o, load<V>(o) + sum);
            }
    }
}

template <int V, int G, bool kPlainFirst, bool kKeep, int kDims, int... Qs>
[[gnu::always_inline]] inline void dot_tile(std::integer_sequence<int, Qs...>, int width,
                                            const Column& c, const DimRange* dims, const float* b,
                                            float* acc, std::int64_t stride) {
    ((width == Qs + 1 ? dot_tile<V, G, Qs + 1, kPlainFirst, kKeep, kDims>(c, dims, b, acc, stride)
                      : void()),
     ...);
}

template <int V, int G, int... Qs>
[[gnu::always_inline]] inline void spread_tile(std::integer_sequence<int, Qs...>, int width,
                                               const float* entries, std::int64_t row_step,
                                               std::int64_t column_step, std::int64_t columns,
                                               const float* bj, std::int64_t ldb,
                                               std::int64_t vectors, float* part, std::int64_t n,
                                               std::int64_t stride) {
    ((width == Qs + 1 ? spread_tile<V, G, Qs + 1>(entries, row_step, column_step, columns, bj, ldb,
                                                  vectors, part, n, stride)
                      : void()),
     ...);
}

// A pair of products: the squared differences unrolled for one to three
// dimensions per product (a lengthscale per dimension, or an isotropic one
// over up to three).
template <int V, int kQ, bool kPlainFirst, bool kKeep>
[[gnu::always_inline]] inline void dot_pair(const Pass::Chunk& ch, const Column& c,
                                            const DimRange* dims, const float* b, float* acc,
                                            std::int64_t stride) {
    const auto widths = std::make_integer_sequence<int, kQ>{};
    switch (ch.dims) {
        case 1: return dot_tile<V, 2, kPlainFirst, kKeep, 1>(widths, ch.width, c, dims, b, acc, stride);
        case 2: return dot_tile<V, 2, kPlainFirst, kKeep, 2>(widths, ch.width, c, dims, b, acc, stride);
        case 3: return dot_tile<V, 2, kPlainFirst, kKeep, 3>(widths, ch.width, c, dims, b, acc, stride);
        default: return dot_tile<V, 2, kPlainFirst, kKeep, 0>(widths, ch.width, c, dims, b, acc, stride);
    }
}

// One chunk of the first sweep: the instantiation for its pair, K and width.
template <int V, int kQ1, int kQ2, bool kKeep>
[[gnu::always_inline]] inline void dot_chunk(const Pass::Chunk& ch, const Column& c,
                                             const DimRange* dims, const float* b, float* acc,
                                             std::int64_t stride) {
    if (ch.pair && ch.plain)
        dot_pair<V, kQ2, true, kKeep>(ch, c, dims, b, acc, stride);
    else if (ch.pair)
        dot_pair<V, kQ2, false, kKeep>(ch, c, dims, b, acc, stride);
    else if (ch.plain)
        dot_tile<V, 1, true, kKeep, 0>(std::make_integer_sequence<int, kQ1>{}, ch.width, c, dims, b, acc, stride);
    else if (ch.dims == 1)
        dot_tile<V, 1, false, kKeep, 1>(std::make_integer_sequence<int, kQ1>{}, ch.width, c, dims, b, acc, stride);
    else
        dot_tile<V, 1, false, kKeep, 0>(std::make_integer_sequence<int, kQ1>{}, ch.width, c, dims, b, acc, stride);
}

// One row tile [i0, i1) of the task's columns [j0, j1): the first sweep takes
// every column's entries over the tile into its dot products; below the
// diagonal block (`keep`) the entries are kept and the second sweep adds the
// symmetric half, entry (i, j) times B's row j, into the thread's results at
// row i.
template <int V, int kQ1, int kQ2>
[[gnu::always_inline]] inline void row_tile(const Pass& p, std::int64_t j0, std::int64_t j1,
                                            std::int64_t i0, std::int64_t i1, std::int64_t next,
                                            bool keep, const Scratch& w) {
    const std::int64_t n = p.n, dim = p.dim, width = p.width, products = p.count();
    const std::int64_t vectors = (i1 - i0) / V, columns = j1 - j0;
    const std::int64_t per_column = products * width * V;
    for (std::int64_t q = 0; q < width; ++q) {
        const float* from = p.b + (p.c0 + q) * n + i0;
        for (std::int64_t r = 0; r < vectors; ++r)
            store<V>(w.bp + (r * width + q) * V, load<V>(from + r * V));
    }
    for (std::int64_t d = 0; d < dim; ++d) {
        const float* from = p.zt + d * n + i0;
        for (std::int64_t r = 0; r < vectors; ++r)
            store<V>(w.zp + (r * dim + d) * V, load<V>(from + r * V));
    }
    // A column's entries lie together, its columns an odd number of cache
    // lines apart so that they do not crowd into a few cache sets.
    const std::int64_t keep_step = products * V;
    const std::int64_t column_step = (vectors * products | 1) * V;
    for (std::int64_t j = j0; j < j1; ++j) {
        // Two columns ahead, wrapping to the next tile's first columns.
        std::int64_t ja = j + 2, ia = i0;
        if (ja >= j1) {
            ja = j0 + (ja - j1) % columns;
            ia = next;
        }
        for (std::int64_t d = 0; d < dim; ++d) w.zj[d] = p.zt[d * n + j];
        Column c{p.k + j * n + i0, p.k + ja * n + ia, w.zj, w.bp, w.zp,
                 nullptr, keep_step, vectors, width, dim};
        float* acc = w.acc + (j - j0) * per_column;
        for (const Pass::Chunk& ch : p.chunks) {
            const float* b = w.bp + ch.q0 * V;
            float* a = acc + (ch.g0 * width + ch.q0) * V;
            const DimRange* dims = &p.products[ch.g0];
            if (keep && ch.first) {
                c.keep = w.entries + (j - j0) * column_step + ch.g0 * V;
                dot_chunk<V, kQ1, kQ2, true>(ch, c, dims, b, a, width * V);
            } else {
                dot_chunk<V, kQ1, kQ2, false>(ch, c, dims, b, a, width * V);
            }
            c.ahead = c.kc;  // fetched by the first chunk already
        }
    }
    if (!keep) return;
    for (const Pass::Chunk& ch : p.chunks) {
        const float* e = w.entries + ch.g0 * V;
        float* part = w.part + (ch.g0 * width + ch.q0) * n + i0;
        if (ch.pair)
            spread_tile<V, 2>(std::make_integer_sequence<int, kQ2>{}, ch.width, e, keep_step,
                              column_step, columns, w.bj + ch.q0, width, vectors, part, n, width * n);
        else
            spread_tile<V, 1>(std::make_integer_sequence<int, kQ1>{}, ch.width, e, keep_step,
                              column_step, columns, w.bj + ch.q0, width, vectors, part, n, width * n);
    }
}

// Task [j0, j1) of a symmetric pass: K's columns j0 .. j1-1 from row j0 down
// (the lower triangle and the diagonal block), each read from memory once.
// Rows j of the results get the columns' dot products with B (by symmetry,
// column j of K against B); rows i below the block get the same entries
// times B's rows j0 .. j1-1, so the upper triangle is never read.
template <int V, int kQ1, int kQ2>
[[gnu::always_inline]] inline void symmetric_task(const Pass& p, std::int64_t j0,
                                                  std::int64_t j1, const Scratch& w) {
    const std::int64_t n = p.n, width = p.width, products = p.count();
    const std::int64_t whole = n - n % V, columns = j1 - j0;
    const std::int64_t per_column = products * width * V;
    std::fill(w.acc, w.acc + columns * per_column, 0.0f);
    for (std::int64_t j = j0; j < j1; ++j)
        for (std::int64_t q = 0; q < width; ++q)
            w.bj[(j - j0) * width + q] = p.b[(p.c0 + q) * n + j];
    // The diagonal block's rows, then the rows below it, whose entries serve
    // the symmetric half too.
    const std::int64_t diagonal_end = std::min(j1, whole);
    for (std::int64_t i0 = j0; i0 < whole;) {
        const bool below = i0 >= j1;
        const std::int64_t i1 = std::min(below ? whole : diagonal_end, i0 + p.rows);
        row_tile<V, kQ1, kQ2>(p, j0, j1, i0, i1, i1 < whole ? i1 : i0, below, w);
        i0 = i1;
    }
    // The dot products' lanes, then the rows past the last whole vector.
    for (std::int64_t j = j0; j < j1; ++j)
        for (std::int64_t g = 0; g < products; ++g)
            for (std::int64_t q = 0; q < width; ++q) {
                float sum = lane_sum<V>(load<V>(w.acc + (j - j0) * per_column + (g * width + q) * V));
                const float* bq = p.b + (p.c0 + q) * n;
                for (std::int64_t i = whole; i < n; ++i) sum += p.entry(g, i, j) * bq[i];
                w.part[(g * width + q) * n + j] += sum;
            }
    for (std::int64_t i = std::max(j1, whole); i < n; ++i)
        for (std::int64_t g = 0; g < products; ++g)
            for (std::int64_t q = 0; q < width; ++q) {
                float sum = 0.0f;
                for (std::int64_t j = j0; j < j1; ++j)
                    sum += p.entry(g, i, j) * w.bj[(j - j0) * width + q];
                w.part[(g * width + q) * n + i] += sum;
            }
}

// Per instruction set: the vector width and as many right-hand sides per
// chunk as keep the accumulators, the entries and one vector of B in the
// registers.
[[gnu::target("arch=x86-64-v4")]] void symmetric_task_avx512(const Pass& p, std::int64_t j0,
                                                             std::int64_t j1, const Scratch& w) {
    symmetric_task<16, 16, 9>(p, j0, j1, w);
}
[[gnu::target("arch=x86-64-v3")]] void symmetric_task_avx2(const Pass& p, std::int64_t j0,
                                                           std::int64_t j1, const Scratch& w) {
    symmetric_task<8, 12, 4>(p, j0, j1, w);
}
void symmetric_task_generic(const Pass& p, std::int64_t j0, std::int64_t j1, const Scratch& w) {
    symmetric_task<4, 8, 4>(p, j0, j1, w);
}

struct TaskKernel {
    void (*task)(const Pass&, std::int64_t, std::int64_t, const Scratch&);
    std::int64_t width;   // floats per vector
    std::int64_t q1, q2;  // right-hand sides per chunk with one product and with two
};

TaskKernel pick_task_kernel() {
    switch (chosen_vector_isa()) {
        case VectorIsa::avx512: return {symmetric_task_avx512, 16, 16, 9};
        case VectorIsa::avx2: return {symmetric_task_avx2, 8, 12, 4};
        case VectorIsa::portable: break;
    }
    return {symmetric_task_generic, 4, 8, 4};
}

constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

StoredMatrix& StoredMatrix::operator=(StoredMatrix&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        mapping_ = std::exchange(other.mapping_, nullptr);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

void StoredMatrix::release() {
    if (mapping_ != nullptr) munmap(mapping_, mapped_);
    data_ = nullptr;
    mapping_ = nullptr;
    mapped_ = 0;
}

// An anonymous mapping is zero until written and gets its pages at the first
// touch, so the advice given right after mapping decides their size. The
// mapping is one huge page longer than the matrix so that the matrix can
// start on a huge-page boundary.
Result<StoredMatrix> StoredMatrix::allocate(std::int64_t n) {
    StoredMatrix m;
    if (n <= 0) return m;
    const std::size_t limit = (std::numeric_limits<std::size_t>::max() - 2 * kHugePage) /
                              sizeof(float);
    const auto side = static_cast<std::size_t>(n);
    auto too_large = [&] {
        return Status::error("reference front end: out of memory materializing K (" +
                             std::to_string(n) + " x " + std::to_string(n) + ")");
    };
    if (side > limit / side) return too_large();
    const std::size_t bytes = side * side * sizeof(float);
    const std::size_t length = (bytes + kHugePage - 1) / kHugePage * kHugePage + kHugePage;
    void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                         -1, 0);
    if (mapping == MAP_FAILED) return too_large();
    m.mapping_ = mapping;
    m.mapped_ = length;
    const auto start = (reinterpret_cast<std::uintptr_t>(mapping) + kHugePage - 1) /
                       kHugePage * kHugePage;
    m.data_ = reinterpret_cast<float*>(start);
#ifdef MADV_HUGEPAGE
    madvise(m.data_, length - kHugePage, MADV_HUGEPAGE);  // advice only: may be refused
#endif
    return m;
}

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

// By symmetry row j of K B is column j of K dotted with B's columns: one
// pass of a single product.
Status symmetric_product(std::int64_t n, std::int64_t cols, float alpha, const float* k,
                         const float* b, float* c, std::vector<float>& workspace) {
    const StreamTarget target{c, alpha, false, -1};
    return stream_products(n, 0, nullptr, k, b, cols, {&target, 1}, workspace);
}

// Tasks of K's columns go to the threads in a fixed order, each thread adding into
// its own share of the results; the shares are then summed in thread order,
// so a given thread count always gives the same rounding.
Status stream_products(std::int64_t n, std::int64_t dim, const float* zt, const float* k,
                       const float* b, std::int64_t cols, std::span<const StreamTarget> targets,
                       std::vector<float>& workspace) {
    static const TaskKernel kernel = pick_task_kernel();
    if (n <= 0 || cols <= 0 || targets.empty()) return {};
    Pass p{n, dim, zt, k, b, targets, {}, {}, 0, 0, 0, 0, {}};
    const int threads = n * n >= kParallelMin ? omp_get_max_threads() : 1;
    std::int64_t per_thread = 0;
    try {
        // K itself first: the tiles take it as the plain product of a pair.
        p.product_of.assign(targets.size(), -1);
        for (const bool plain : {true, false})
            for (std::size_t t = 0; t < targets.size(); ++t) {
                const DimRange r = dims_of(targets[t], dim);
                if (r.plain() != plain) continue;
                const auto found = std::find(p.products.begin(), p.products.end(), r);
                p.product_of[t] = found - p.products.begin();
                if (found == p.products.end()) p.products.push_back(r);
            }
        // Room for the widest chunk's tiling and for the last one's, whose
        // tiles can be taller.
        for (const std::int64_t width : {std::min(kWidth, cols), (cols - 1) % kWidth + 1}) {
            plan(p, width, kernel.width, kernel.q1, kernel.q2);
            per_thread = std::max(per_thread, Scratch::size(p, kernel.width));
        }
        // One line more, for the first array's start.
        const std::size_t total = static_cast<std::size_t>(threads * per_thread + kLineFloats);
        if (workspace.size() < total) workspace.resize(total);
    } catch (const std::bad_alloc&) {
        return Status::error("reference front end: out of memory");
    }
    const std::int64_t products = p.count();
    float* const base = first_line(workspace);
    for (std::int64_t c0 = 0; c0 < cols; c0 += kWidth) {
        p.c0 = c0;
        plan(p, std::min(kWidth, cols - c0), kernel.width, kernel.q1, kernel.q2);
        const std::int64_t tasks = (n + p.block - 1) / p.block;
        const std::int64_t results = products * p.width;
        const std::int64_t part =
            Scratch::at(base, p, kernel.width).part - base;
#pragma omp parallel num_threads(threads)
        {
            const int team = omp_get_num_threads();
            const Scratch w =
                Scratch::at(base + omp_get_thread_num() * per_thread, p, kernel.width);
            std::fill(w.part, w.part + results * n, 0.0f);
#pragma omp barrier
            // Iteration i goes to thread i % team; a task's work falls with
            // its first column, so every other round of `team` tasks runs
            // backwards (the last round, partial, has gaps).
            const std::int64_t seats = (tasks + team - 1) / team * team;
#pragma omp for schedule(static, 1)
            for (std::int64_t i = 0; i < seats; ++i) {
                const std::int64_t round = i / team, seat = i % team;
                const std::int64_t t = round * team + (round % 2 ? team - 1 - seat : seat);
                if (t < tasks) kernel.task(p, t * p.block, std::min(n, (t + 1) * p.block), w);
            }
            // Every row of every result: the threads' shares in order, scaled
            // per target.
#pragma omp for schedule(static)
            for (std::int64_t i0 = 0; i0 < n; i0 += kSumRows) {
                const std::int64_t rows = std::min(kSumRows, n - i0);
                float sums[kSumRows];
                for (std::int64_t rq = 0; rq < results; ++rq) {
                    std::fill(sums, sums + rows, 0.0f);
                    for (int t = 0; t < team; ++t) {
                        const float* share = base + t * per_thread + part + rq * n + i0;
                        for (std::int64_t i = 0; i < rows; ++i) sums[i] += share[i];
                    }
                    const std::int64_t g = rq / p.width, q = rq % p.width;
                    for (std::size_t s = 0; s < targets.size(); ++s) {
                        if (p.product_of[s] != g) continue;
                        float* out = targets[s].out + (c0 + q) * n + i0;
                        for (std::int64_t i = 0; i < rows; ++i) out[i] = targets[s].scale * sums[i];
                    }
                }
            }
        }
    }
    return {};
}

}  // namespace norvane::frontend
