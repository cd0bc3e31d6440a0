#include "frontend/tile_products.h"

#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "frontend/fast_exp.h"
#include "frontend/vector_lanes.h"

namespace norvane::frontend {

namespace {

// Below this many kernel entries a product stays on the calling thread.
constexpr std::int64_t kParallelMin = std::int64_t{1} << 15;
constexpr std::int64_t kRows = kTileBlockRows;
// A tile's entries, every product's: they stay in L1 from being formed to
// being multiplied, next to the right-hand sides' rows they meet.
constexpr std::int64_t kEntryBytes = 16384;
constexpr std::int64_t kMinCols = 16;
constexpr std::int64_t kMaxCols = 256;
// Floats per cache line: every thread's scratch starts on a line of its own.
constexpr std::int64_t kLine = 16;

using lanes::load;
using lanes::splat;
using lanes::store;
using lanes::Vec;

// What a distinct product multiplies the kernel entries with: nothing, the
// squared distance, or the squared difference of one dimension (>= 0).
constexpr std::int64_t kPlain = -2;
constexpr std::int64_t kAllDims = -1;

std::int64_t kind_of(const StreamTarget& t) {
    if (!t.squared) return kPlain;
    return t.dim_index < 0 ? kAllDims : t.dim_index;
}

// One call's products.
struct Job {
    PointSet a, b;
    std::int64_t dim;
    const CategoricalInputs* cat;
    const float* bt;  // B's rows, j-major: point j's m values at j * m
    std::int64_t m;
    std::int64_t cols;                        // B's points per tile
    std::vector<std::int64_t> kinds;          // the distinct products, K itself first
    std::vector<std::pair<int, int>> chunks;  // right-hand sides (first, count) per pass
    std::span<const StreamTarget> targets;
    std::vector<std::int64_t> product_of;     // per target
    float os;

    std::int64_t count() const { return static_cast<std::int64_t>(kinds.size()); }
};

// A thread's working memory.
struct Scratch {
    float* entries;       // cols x products x kRows: a tile's entries, column by column
    float* acc;           // products x m x kRows: the block's sums
    float* zr;            // dim x kRows: the block's points, zero past the last row
    float* k;             // kRows: a column's kernel values when K is not a product
    std::int32_t* index;  // num_vars x kRows: the rows' codes times the level count

    static std::int64_t floats(const Job& j) {
        const std::int64_t g = j.count();
        const std::int64_t total = (j.cols * g + g * j.m + j.dim + 1) * kRows;
        return (total + kLine - 1) / kLine * kLine;
    }
    static std::int64_t ints(const Job& j) {
        const std::int64_t total = (j.cat ? j.cat->num_vars : 0) * kRows;
        return (total + kLine - 1) / kLine * kLine;
    }
};

// Column j of B against U vectors of the block's rows from row i0: every
// product's entries into e (product g's kRows values at g * kRows, from i0).
// The U vectors go through the distance and the exponential together, so
// that their chains interleave. kDim > 0 fixes the dimension; 0 takes
// job.dim.
template <int V, int U, int kDim>
[[gnu::always_inline]] inline void column_entries(const Job& job, std::int64_t j, std::int64_t i0,
                                                  const Scratch& w, float* e) {
    using VU [[gnu::vector_size(V * sizeof(float))]] = std::uint32_t;
    const std::int64_t nb = job.b.count, dim = job.dim;
    const float* zb = job.b.z + j;
    const float* zr = w.zr + i0;
    e += i0;
    Vec<V> s[U], k[U];
#pragma GCC unroll 16
    for (int u = 0; u < U; ++u) s[u] = Vec<V>{};
    if constexpr (kDim > 0) {
#pragma GCC unroll 8
        for (int d = 0; d < kDim; ++d) {
            const Vec<V> c = splat<V>(zb[d * nb]);
#pragma GCC unroll 16
            for (int u = 0; u < U; ++u) {
                const Vec<V> diff = load<V>(zr + d * kRows + u * V) - c;
                s[u] += diff * diff;
            }
        }
    } else {
        for (std::int64_t d = 0; d < dim; ++d) {
            const Vec<V> c = splat<V>(zb[d * nb]);
#pragma GCC unroll 16
            for (int u = 0; u < U; ++u) {
                const Vec<V> diff = load<V>(zr + d * kRows + u * V) - c;
                s[u] += diff * diff;
            }
        }
    }
#pragma GCC unroll 16
    for (int u = 0; u < U; ++u) k[u] = job.os * exp_nonpositive_lanes<Vec<V>, VU>(s[u] * -0.5f);
    const bool plain = job.kinds[0] == kPlain;
    // The categorical weights multiply every entry, so the derivative entries
    // formed from k below are the mixed covariance's too. Variable v's factor
    // is a gather from the column of C_v that point j's code selects.
    if (const CategoricalInputs* cat = job.cat) {
        float* kw = plain ? e : w.k + i0;
#pragma GCC unroll 16
        for (int u = 0; u < U; ++u) store<V>(kw + u * V, k[u]);
        for (std::int64_t v = 0; v < cat->num_vars; ++v) {
            const float* column = cat->corr + cat->offsets[v] + job.b.codes[v * nb + j];
            const std::int32_t* index = w.index + v * kRows + i0;
#pragma omp simd
            for (std::int64_t i = 0; i < U * V; ++i) kw[i] *= column[index[i]];
        }
#pragma GCC unroll 16
        for (int u = 0; u < U; ++u) k[u] = load<V>(kw + u * V);
    } else if (plain) {
#pragma GCC unroll 16
        for (int u = 0; u < U; ++u) store<V>(e + u * V, k[u]);
    }
    // dK/dl_d = K (x_d - x'_d)^2 / l_d^3 = K dz_d^2 / l_d with z = x / l; all
    // dimensions summed: the squared distance. The targets' scales come at
    // the end.
    for (std::int64_t g = plain ? 1 : 0; g < job.count(); ++g) {
        float* eg = e + g * kRows;
        const std::int64_t kind = job.kinds[g];
        if (kind == kAllDims) {
#pragma GCC unroll 16
            for (int u = 0; u < U; ++u) store<V>(eg + u * V, k[u] * s[u]);
        } else {
            const Vec<V> c = splat<V>(zb[kind * nb]);
#pragma GCC unroll 16
            for (int u = 0; u < U; ++u) {
                const Vec<V> diff = load<V>(zr + kind * kRows + u * V) - c;
                store<V>(eg + u * V, k[u] * (diff * diff));
            }
        }
    }
}

template <int V, int U, int kDim>
[[gnu::always_inline]] inline void tile_entries(const Job& job, std::int64_t j0, std::int64_t w,
                                                const Scratch& s) {
    static_assert(kRows % (U * V) == 0);
    const std::int64_t step = job.count() * kRows;
    for (std::int64_t c = 0; c < w; ++c)
        for (std::int64_t i0 = 0; i0 < kRows; i0 += U * V)
            column_entries<V, U, kDim>(job, j0 + c, i0, s, s.entries + c * step);
}

// A tile's entries of one product (column c's kRows values at e + c * step)
// times Q right-hand sides' values at the tile's points (bt, m floats per
// point), added into the block's sums (right-hand side q's kRows values at
// acc + q * kRows). U vectors of rows at a time: their U Q sums, their
// entries and one right-hand side's value stay in the registers.
template <int V, int U, int Q>
[[gnu::always_inline]] inline void accumulate(const float* e, std::int64_t step,
                                              std::int64_t cols, const float* bt, std::int64_t m,
                                              float* acc) {
    static_assert(kRows % (U * V) == 0);
    for (std::int64_t i = 0; i < kRows; i += U * V) {
        Vec<V> s[U][Q];
#pragma GCC unroll 16
        for (int q = 0; q < Q; ++q)
#pragma GCC unroll 4
            for (int u = 0; u < U; ++u) s[u][q] = load<V>(acc + q * kRows + i + u * V);
        const float* ec = e + i;
        const float* bc = bt;
        for (std::int64_t c = 0; c < cols; ++c, ec += step, bc += m) {
            Vec<V> ev[U];
#pragma GCC unroll 4
            for (int u = 0; u < U; ++u) ev[u] = load<V>(ec + u * V);
#pragma GCC unroll 16
            for (int q = 0; q < Q; ++q) {
                const Vec<V> bq = splat<V>(bc[q]);
#pragma GCC unroll 4
                for (int u = 0; u < U; ++u) s[u][q] += ev[u] * bq;
            }
        }
#pragma GCC unroll 16
        for (int q = 0; q < Q; ++q)
#pragma GCC unroll 4
            for (int u = 0; u < U; ++u) store<V>(acc + q * kRows + i + u * V, s[u][q]);
    }
}

template <int V, int U, int... Qs>
[[gnu::always_inline]] inline void accumulate(std::integer_sequence<int, Qs...>, int width,
                                              const float* e, std::int64_t step,
                                              std::int64_t cols, const float* bt, std::int64_t m,
                                              float* acc) {
    ((width == Qs + 1 ? accumulate<V, U, Qs + 1>(e, step, cols, bt, m, acc) : void()), ...);
}

// Rows i0 .. i0+kRows-1 of A (those below a.count) against every point of B,
// tile by tile, then into the targets' outputs.
template <int V, int kExpU, int U, int kMaxQ>
[[gnu::always_inline]] inline void block(const Job& job, std::int64_t i0, const Scratch& w) {
    const std::int64_t na = job.a.count, nb = job.b.count, m = job.m, dim = job.dim;
    const std::int64_t r = std::min(kRows, na - i0), products = job.count();
    for (std::int64_t d = 0; d < dim; ++d) {
        const float* from = job.a.z + d * na + i0;
        float* to = w.zr + d * kRows;
        for (std::int64_t i = 0; i < kRows; ++i) to[i] = i < r ? from[i] : 0.0f;
    }
    if (const CategoricalInputs* cat = job.cat) {
        for (std::int64_t v = 0; v < cat->num_vars; ++v) {
            const std::int32_t* codes = job.a.codes + v * na + i0;
            std::int32_t* to = w.index + v * kRows;
            for (std::int64_t i = 0; i < kRows; ++i) to[i] = i < r ? codes[i] * cat->levels[v] : 0;
        }
    }
    std::fill(w.acc, w.acc + products * m * kRows, 0.0f);
    const std::int64_t step = products * kRows;
    for (std::int64_t j0 = 0; j0 < nb; j0 += job.cols) {
        const std::int64_t cols = std::min(job.cols, nb - j0);
        switch (dim) {
            case 1: tile_entries<V, kExpU, 1>(job, j0, cols, w); break;
            case 2: tile_entries<V, kExpU, 2>(job, j0, cols, w); break;
            case 3: tile_entries<V, kExpU, 3>(job, j0, cols, w); break;
            case 4: tile_entries<V, kExpU, 4>(job, j0, cols, w); break;
            case 5: tile_entries<V, kExpU, 5>(job, j0, cols, w); break;
            case 6: tile_entries<V, kExpU, 6>(job, j0, cols, w); break;
            default: tile_entries<V, kExpU, 0>(job, j0, cols, w); break;
        }
        for (std::int64_t g = 0; g < products; ++g)
            for (const auto& [q0, width] : job.chunks)
                accumulate<V, U>(std::make_integer_sequence<int, kMaxQ>{}, width,
                              w.entries + g * kRows, step, cols, job.bt + j0 * m + q0, m,
                              w.acc + (g * m + q0) * kRows);
    }
    for (std::size_t t = 0; t < job.targets.size(); ++t) {
        const StreamTarget& target = job.targets[t];
        const float* sums = w.acc + job.product_of[t] * m * kRows;
        for (std::int64_t q = 0; q < m; ++q) {
            float* out = target.out + q * na + i0;
            for (std::int64_t i = 0; i < r; ++i) out[i] = target.scale * sums[q * kRows + i];
        }
    }
}

// Per instruction set: the vector width and as many right-hand sides per
// pass as keep two vectors' sums, their entries and one value in the
// registers (32 of them with AVX-512, 16 otherwise).
[[gnu::target("arch=x86-64-v4")]] void block_avx512(const Job& job, std::int64_t i0,
                                                    const Scratch& w) {
    block<16, 2, 2, 14>(job, i0, w);
}
[[gnu::target("arch=x86-64-v3")]] void block_avx2(const Job& job, std::int64_t i0,
                                                  const Scratch& w) {
    block<8, 4, 2, 6>(job, i0, w);
}
void block_portable(const Job& job, std::int64_t i0, const Scratch& w) { block<4, 8, 2, 6>(job, i0, w); }

struct BlockKernel {
    void (*run)(const Job&, std::int64_t, const Scratch&);
    int max_q;
};

BlockKernel kernel_for(VectorIsa isa) {
    switch (isa) {
        case VectorIsa::avx512: return {block_avx512, 14};
        case VectorIsa::avx2: return {block_avx2, 6};
        case VectorIsa::portable: break;
    }
    return {block_portable, 6};
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

template <class T>
std::unique_ptr<T[], FreeDeleter> allocate_lines(std::int64_t count) {
    const std::size_t bytes = static_cast<std::size_t>((count + kLine - 1) / kLine * kLine) *
                              sizeof(T);
    return std::unique_ptr<T[], FreeDeleter>(
        static_cast<T*>(std::aligned_alloc(kLine * sizeof(float), bytes > 0 ? bytes : 64)));
}

}  // namespace

Status tile_products(const PointSet& a, const PointSet& b, std::int64_t dim, float os,
                     const CategoricalInputs* cat, const float* in, std::int64_t m,
                     std::span<const StreamTarget> targets, std::int64_t tile_cols,
                     VectorIsa isa) {
    const std::int64_t na = a.count, nb = b.count;
    if (na <= 0 || m <= 0 || targets.empty()) return {};
    if (nb <= 0) {
        for (const StreamTarget& t : targets) std::fill(t.out, t.out + na * m, 0.0f);
        return {};
    }
    const BlockKernel kernel = kernel_for(isa);
    Job job{a, b, dim, cat && cat->num_vars > 0 ? cat : nullptr, nullptr, m, 0, {}, {},
            targets, {}, os};
    const int threads = na * nb >= kParallelMin ? omp_get_max_threads() : 1;
    std::unique_ptr<float[], FreeDeleter> bt, floats;
    std::unique_ptr<std::int32_t[], FreeDeleter> ints;
    std::int64_t per_thread = 0, ints_per_thread = 0;
    try {
        // K itself first: when no target asks for it, its values go to
        // Scratch::k instead of a product's place.
        for (const bool plain : {true, false})
            for (const StreamTarget& t : targets) {
                const std::int64_t kind = kind_of(t);
                if ((kind == kPlain) != plain) continue;
                if (std::find(job.kinds.begin(), job.kinds.end(), kind) == job.kinds.end())
                    job.kinds.push_back(kind);
            }
        for (const StreamTarget& t : targets)
            job.product_of.push_back(
                std::find(job.kinds.begin(), job.kinds.end(), kind_of(t)) - job.kinds.begin());
        const std::int64_t passes = (m + kernel.max_q - 1) / kernel.max_q;
        for (std::int64_t p = 0, q0 = 0; p < passes; ++p) {
            const int width = static_cast<int>(m / passes + (p < m % passes ? 1 : 0));
            job.chunks.emplace_back(static_cast<int>(q0), width);
            q0 += width;
        }
        job.cols = tile_cols > 0 ? tile_cols
                                 : std::clamp<std::int64_t>(
                                       kEntryBytes / (job.count() * kRows * sizeof(float)),
                                       kMinCols, kMaxCols);
        per_thread = Scratch::floats(job);
        ints_per_thread = Scratch::ints(job);
        bt = allocate_lines<float>(nb * m);
        floats = allocate_lines<float>(threads * per_thread);
        ints = allocate_lines<std::int32_t>(threads * ints_per_thread);
    } catch (const std::bad_alloc&) {
        return Status::error("reference front end: out of memory");
    }
    if (!bt || !floats || !ints)
        return Status::error("reference front end: out of memory for the products of " +
                             std::to_string(na) + " x " + std::to_string(nb) + " kernel entries");
    job.bt = bt.get();
    float* packed = bt.get();
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t j = 0; j < nb; ++j)
        for (std::int64_t q = 0; q < m; ++q) packed[j * m + q] = in[q * nb + j];

    const std::int64_t blocks = (na + kRows - 1) / kRows;
    float* base = floats.get();
    std::int32_t* int_base = ints.get();
#pragma omp parallel for schedule(dynamic) num_threads(threads)
    for (std::int64_t blk = 0; blk < blocks; ++blk) {
        const int me = omp_get_thread_num();
        float* mine = base + me * per_thread;
        Scratch w;
        w.entries = mine;
        w.acc = w.entries + job.cols * job.count() * kRows;
        w.zr = w.acc + job.count() * m * kRows;
        w.k = w.zr + dim * kRows;
        w.index = int_base + me * ints_per_thread;
        kernel.run(job, blk * kRows, w);
    }
    return {};
}

}  // namespace norvane::frontend
