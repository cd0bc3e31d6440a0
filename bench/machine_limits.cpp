// Built for the build machine's own vector instructions, with -ffast-math so
// that the compiler vectorises std::exp through the C library's vector exp
// (see bench/CMakeLists.txt). Nothing here is part of the engine.
#include "bench/machine_limits.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "frontend/stored_products.h"

namespace norvane::bench {

namespace {

#if defined(__AVX512F__)
constexpr int kVectorBytes = 64;
#elif defined(__AVX__)
constexpr int kVectorBytes = 32;
#else
constexpr int kVectorBytes = 16;
#endif
constexpr int kLanes = kVectorBytes / static_cast<int>(sizeof(float));
typedef float Vec __attribute__((vector_size(kVectorBytes)));

// Keeps the compiler from dropping or hoisting work whose result it cannot see used.
volatile float g_sink;
inline void clobber_memory() { asm volatile("" : : : "memory"); }

Rate rate_of(std::vector<double> per_second) {
    std::sort(per_second.begin(), per_second.end());
    return {per_second.back(), per_second[per_second.size() / 2]};
}

// [begin, end) of thread `t` of `threads` over `count` items.
std::pair<std::size_t, std::size_t> share(std::size_t count, int t, int threads) {
    const std::size_t per = count / threads, extra = count % threads;
    const std::size_t begin = t * per + std::min<std::size_t>(t, extra);
    return {begin, begin + per + (static_cast<std::size_t>(t) < extra ? 1 : 0)};
}

// 64 partial sums, several vector registers' worth, so that the adds of one
// thread keep up with its share of the memory bandwidth.
float sum(const float* p, std::size_t count) {
    constexpr std::size_t kPartial = 64;
    float acc[kPartial] = {};
    std::size_t i = 0;
    for (; i + kPartial <= count; i += kPartial)
        for (std::size_t l = 0; l < kPartial; ++l) acc[l] += p[i + l];
    float total = 0.0f;
    for (; i < count; ++i) total += p[i];
    for (float a : acc) total += a;
    return total;
}

}  // namespace

Rate read_bandwidth(std::size_t bytes, int repeats, bool huge_pages) {
    const std::size_t count = bytes / sizeof(float);
    std::unique_ptr<float[]> buffer;
    frontend::StoredMatrix stored;
    if (huge_pages) {
        // The smallest square at least `count` floats, placed as a stored K is.
        auto side = static_cast<std::int64_t>(std::sqrt(static_cast<double>(count)));
        while (static_cast<std::size_t>(side) * static_cast<std::size_t>(side) < count) ++side;
        if (auto m = frontend::StoredMatrix::allocate(side); m.ok()) stored = std::move(m).value();
    }
    if (stored.empty()) buffer = std::make_unique_for_overwrite<float[]>(count);
    float* data = stored.empty() ? buffer.get() : stored.data();
#pragma omp parallel
    {
        // Each thread first touches the pages it reads later.
        const auto [begin, end] = share(count, omp_get_thread_num(), omp_get_num_threads());
        std::fill(data + begin, data + end, 1.0f);
    }
    std::vector<double> rates;
    for (int r = 0; r < repeats; ++r) {
        float total = 0.0f;
        const double t0 = omp_get_wtime();
#pragma omp parallel reduction(+ : total)
        {
            const auto [begin, end] = share(count, omp_get_thread_num(), omp_get_num_threads());
            total += sum(data + begin, end - begin);
        }
        rates.push_back(static_cast<double>(count * sizeof(float)) / (omp_get_wtime() - t0));
        g_sink = total;
    }
    return rate_of(rates);
}

namespace {

// Hands a thread's result to g_sink.
void sink(float value) {
#pragma omp critical
    g_sink = g_sink + value;
}

// Operations per second of `per_thread` run by every thread at once, over
// `repeats` runs; per_thread returns how many operations it did.
template <class Body>
Rate parallel_rate(int repeats, Body per_thread) {
    std::vector<double> rates;
    for (int r = 0; r < repeats; ++r) {
        double ops = 0.0;
        const double t0 = omp_get_wtime();
#pragma omp parallel reduction(+ : ops)
        ops += per_thread();
        rates.push_back(ops / (omp_get_wtime() - t0));
    }
    return rate_of(rates);
}

}  // namespace

Rate fma_throughput(int repeats) {
    // Twelve chains of vector FMAs per thread: more than latency x issue
    // width (4 x 2 on current x86 cores), few enough to stay in registers.
    constexpr std::int64_t kIterations = std::int64_t{1} << 24;
    return parallel_rate(repeats, [] {
        const Vec m = Vec{} + 0.9999999f, c = Vec{} + 1e-7f;
        Vec a0 = Vec{} + 0.1f, a1 = a0 + 0.01f, a2 = a1 + 0.01f, a3 = a2 + 0.01f;
        Vec a4 = a3 + 0.01f, a5 = a4 + 0.01f, a6 = a5 + 0.01f, a7 = a6 + 0.01f;
        Vec a8 = a7 + 0.01f, a9 = a8 + 0.01f, a10 = a9 + 0.01f, a11 = a10 + 0.01f;
        for (std::int64_t i = 0; i < kIterations; ++i) {
            a0 = a0 * m + c; a1 = a1 * m + c; a2 = a2 * m + c; a3 = a3 * m + c;
            a4 = a4 * m + c; a5 = a5 * m + c; a6 = a6 * m + c; a7 = a7 * m + c;
            a8 = a8 * m + c; a9 = a9 * m + c; a10 = a10 * m + c; a11 = a11 * m + c;
        }
        const Vec s = ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7)) +
                      ((a8 + a9) + (a10 + a11));
        float total = 0.0f;
        for (int l = 0; l < kLanes; ++l) total += s[l];
        sink(total);
        return 12.0 * kLanes * static_cast<double>(kIterations);
    });
}

Rate exp_throughput(int repeats) {
    // Arguments of a kernel entry, -|dz|^2 / 2, over [-16, 0]: 2 x 8 KB per
    // thread stays in L1.
    constexpr int kBlock = 2048;
    constexpr int kPasses = 1 << 15;
    return parallel_rate(repeats, [] {
        alignas(64) float arg[kBlock], out[kBlock];
        for (int i = 0; i < kBlock; ++i) arg[i] = -16.0f * static_cast<float>(i) / kBlock;
        float total = 0.0f;
        for (int pass = 0; pass < kPasses; ++pass) {
            for (int i = 0; i < kBlock; ++i) out[i] = std::exp(arg[i]);
            clobber_memory();  // every pass really evaluates
        }
        for (int i = 0; i < kBlock; ++i) total += out[i];
        sink(total);
        return static_cast<double>(kBlock) * kPasses;
    });
}

const char* vector_isa() {
#if defined(__AVX512F__)
    return "AVX-512 (16 float lanes)";
#elif defined(__AVX2__) && defined(__FMA__)
    return "AVX2 + FMA (8 float lanes)";
#elif defined(__AVX__)
    return "AVX (8 float lanes)";
#else
    return "SSE2 (4 float lanes)";
#endif
}

const char* exp_implementation() {
#if defined(__x86_64__) && defined(__GLIBC__) && defined(__FAST_MATH__) && defined(__AVX512F__)
    return "glibc libmvec expf, 16 lanes (_ZGVeN16v_expf), vectorised by the compiler";
#elif defined(__x86_64__) && defined(__GLIBC__) && defined(__FAST_MATH__) && defined(__AVX2__)
    return "glibc libmvec expf, 8 lanes (_ZGVdN8v_expf), vectorised by the compiler";
#else
    return "the C library's expf as the compiler calls it (perhaps not vectorised)";
#endif
}

}  // namespace norvane::bench
