// Roofline of the reference front end's products: the machine's limits
// (bench/machine_limits.h) and the products' times, measured in one process
// with one thread count, and the fraction of its bound each product reaches.
//
//   bench_roofline DIM LENGTHSCALE OUTPUTSCALE NOISE COLS N_TEST REPEATS N [N ...]
//
// Isotropic RBF over N uniform points in [0, 1)^DIM (P = 2 hyperparameters);
// blocks of COLS right-hand sides; cross products against N_TEST test points.
// Every product is called once to warm up, then REPEATS times; its time is the
// median (min-max) of those calls. The tool prints its own report.
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/machine_limits.h"
#include "device/clock.h"
#include "frontend/reference_frontend.h"

namespace {

using norvane::bench::Rate;

// The least work of a product per kernel entry it covers: exp evaluations,
// vector arithmetic (each add, multiply or FMA one FMA slot of one lane) and
// bytes of a stored matrix moved between memory and the cores. Over the
// entries of a block product with d dimensions, m right-hand sides and P
// hyperparameters (P - 1 lengthscales, then the outputscale):
//   squared distance    2d   (a subtract and an FMA per dimension)
//   product with K      m    (one FMA per right-hand side)
//   gradient products   (P - 1) + P m  (K .* dz^2 per lengthscale, then one
//                       FMA per right-hand side for each of the P derivatives,
//                       all in the same pass: dK/dos = K / os and
//                       dK/dl = K .* dz^2 / l need nothing else)
// Scalings by 1/os, 1/l and the exp's argument fold into the vectors or the
// scaled inputs and are not counted.
struct EntryWork {
    double exps;
    double ops;
    double bytes;
};

enum class Product {
    materialized_forward,
    materialized_gradient,
    matrix_free_forward,
    matrix_free_gradient,
    cross,
    cross_fill,
};

const char* name_of(Product kind) {
    switch (kind) {
        case Product::materialized_forward: return "materialized forward";
        case Product::materialized_gradient: return "materialized gradient";
        case Product::matrix_free_forward: return "matrix-free forward";
        case Product::matrix_free_gradient: return "matrix-free gradient";
        case Product::cross: return "cross";
        case Product::cross_fill: return "cross fill";
    }
    return "?";
}

// The time may be at most target x bound.
double target_of(Product kind) {
    const bool stored = kind == Product::materialized_forward ||
                        kind == Product::materialized_gradient;
    return stored ? 1.3 : 2.0;
}

EntryWork entry_work(Product kind, double d, double m, double p) {
    const double distance = 2.0 * d, forward = m, gradient = (p - 1.0) + p * m;
    switch (kind) {
        case Product::materialized_forward: return {0.0, forward, 4.0};
        case Product::materialized_gradient: return {0.0, distance + gradient, 4.0};
        case Product::matrix_free_forward: return {1.0, distance + forward, 0.0};
        case Product::matrix_free_gradient: return {1.0, distance + gradient, 0.0};
        case Product::cross: return {1.0, distance + forward, 0.0};
        case Product::cross_fill: return {1.0, distance, 4.0};  // the block it writes
    }
    return {};
}

struct Machine {
    Rate bandwidth, fma, exp;
};

struct Timing {
    double median, min, max;
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_roofline: %s\n", what.c_str());
    std::exit(1);
}

void check(std::uint8_t failed, NorvaneRoutineError& err, const char* routine) {
    if (!failed) return;
    fail(std::string(routine) + ": " +
         (err.message ? std::string(err.message, err.length) : std::string("failed")));
}

Timing time_calls(int repeats, const std::function<void()>& call) {
    call();
    std::vector<double> s;
    for (int r = 0; r < repeats; ++r) {
        const double t0 = norvane::device::monotonic_seconds();
        call();
        s.push_back(norvane::device::monotonic_seconds() - t0);
    }
    std::sort(s.begin(), s.end());
    const std::size_t h = s.size() / 2;
    return {s.size() % 2 ? s[h] : 0.5 * (s[h - 1] + s[h]), s.front(), s.back()};
}

std::vector<float> uniform(std::size_t count, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> v(count);
    for (float& x : v) x = u(gen);
    return v;
}

void print_row(Product kind, std::int64_t n, double entries, const Timing& t,
               const Machine& mc, double d, double m, double p, double llc_bytes) {
    const EntryWork w = entry_work(kind, d, m, p);
    const double memory = entries * w.bytes / mc.bandwidth.best;
    const double arith = entries * (w.exps / mc.exp.best + w.ops / mc.fma.best);
    const double bound = std::max(memory, arith);
    const bool cached = w.bytes > 0 && entries * w.bytes <= llc_bytes;
    char time[64];
    std::snprintf(time, sizeof time, "%.2f [%.2f-%.2f]", 1e3 * t.median, 1e3 * t.min,
                  1e3 * t.max);
    std::printf("%-22s %6lld %26s %9.2f %9.2f %9.2f %7.1f%% %5.1fx %4s%s\n", name_of(kind),
                static_cast<long long>(n), time, 1e3 * memory, 1e3 * arith, 1e3 * bound,
                100.0 * bound / t.median,
                target_of(kind), t.median <= target_of(kind) * bound ? "yes" : "no", cached ? " *" : "");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 9) {
        std::fprintf(stderr, "usage: bench_roofline DIM LENGTHSCALE OUTPUTSCALE NOISE COLS N_TEST "
                             "REPEATS N [N ...]\n");
        return 2;
    }
    const std::int64_t dim = std::atoll(argv[1]);
    const float params[2] = {std::strtof(argv[2], nullptr), std::strtof(argv[3], nullptr)};
    const float noise = std::strtof(argv[4], nullptr);
    const std::int64_t cols = std::atoll(argv[5]), n_test = std::atoll(argv[6]);
    const int repeats = std::atoi(argv[7]);
    std::vector<std::int64_t> sizes;
    for (int a = 8; a < argc; ++a) sizes.push_back(std::atoll(argv[a]));
    if (dim < 1 || cols < 1 || n_test < 1 || repeats < 1 ||
        std::any_of(sizes.begin(), sizes.end(), [](std::int64_t n) { return n < 1; })) {
        std::fprintf(stderr, "bench_roofline: DIM, COLS, N_TEST, REPEATS and every N must be "
                             "positive\n");
        return 2;
    }
    const double d = static_cast<double>(dim), m = static_cast<double>(cols), p = 2.0;

    // The streaming read covers several times the last-level cache, at least 1 GiB.
    const long llc = sysconf(_SC_LEVEL3_CACHE_SIZE);
    const double llc_bytes = llc > 0 ? static_cast<double>(llc) : 0.0;
    const std::size_t stream_bytes =
        std::max<std::size_t>(std::size_t{1} << 30, 4 * static_cast<std::size_t>(std::max(llc, 0L)));
    constexpr int kStreamRepeats = 10, kProbeRepeats = 7;
    Machine mc;
    mc.bandwidth = norvane::bench::read_bandwidth(stream_bytes, kStreamRepeats, true);
    const Rate small_pages = norvane::bench::read_bandwidth(stream_bytes, kStreamRepeats, false);
    mc.fma = norvane::bench::fma_throughput(kProbeRepeats);
    mc.exp = norvane::bench::exp_throughput(kProbeRepeats);

    std::printf("machine limits, %d OpenMP threads (the products' thread count), %s:\n",
                omp_get_max_threads(), norvane::bench::vector_isa());
    std::printf("  streaming read  %8.1f GB/s best, %8.1f median (%d sums over %.2f GiB "
                "placed as the stored matrix, advised for huge pages; last-level cache "
                "%.0f MiB)\n",
                mc.bandwidth.best / 1e9, mc.bandwidth.median / 1e9, kStreamRepeats,
                static_cast<double>(stream_bytes) / (1 << 30), llc_bytes / (1 << 20));
    std::printf("                  %8.1f GB/s best, %8.1f median from plain heap memory "
                "(4 KiB pages unless the system gives huge pages to all)\n",
                small_pages.best / 1e9, small_pages.median / 1e9);
    std::printf("  float32 FMA     %8.1f G/s best, %8.1f median (lanes x vector FMAs, %d runs)\n",
                mc.fma.best / 1e9, mc.fma.median / 1e9, kProbeRepeats);
    std::printf("  float32 exp     %8.1f G/s best, %8.1f median (%s, %d runs)\n",
                mc.exp.best / 1e9, mc.exp.median / 1e9, norvane::bench::exp_implementation(),
                kProbeRepeats);
    std::printf(
        "bound of a product over E kernel entries (best machine rates; d = %lld, m = %lld "
        "right-hand sides, P = 2):\n"
        "  memory = E x bytes / bandwidth, bytes = 4 for the materialized products (one pass\n"
        "    over the stored matrix, all derivatives in the same pass; the products read only\n"
        "    its lower triangle, half of that, so they can run above 100%%) and for cross fill\n"
        "    (the block it writes), 0 for the others (their inputs stay in cache)\n"
        "  arith  = E / exp rate (the matrix-free kinds: one exp per entry)\n"
        "         + E x ops / FMA rate, ops per entry: forward m; gradient 2d + (P-1) + P m;\n"
        "           matrix-free forward and cross 2d + m; cross fill 2d\n"
        "  bound = max(memory, arith); fraction = bound / median time; target: median time\n"
        "    within 1.3x the bound (materialized) or 2x (matrix-free, cross)\n",
        static_cast<long long>(dim), static_cast<long long>(cols));
    std::printf("%-22s %6s %26s %9s %9s %9s %8s %6s %4s\n", "product", "n", "time ms",
                "memory ms", "arith ms", "bound ms", "fraction", "target", "met");
    std::fflush(stdout);

    const std::vector<float> x_test = uniform(static_cast<std::size_t>(n_test * dim), 2);
    for (const std::int64_t n : sizes) {
        const std::vector<float> x = uniform(static_cast<std::size_t>(n * dim), 1);
        const std::vector<float> v = uniform(static_cast<std::size_t>(n * cols), 3);
        std::vector<float> out(static_cast<std::size_t>(2 * n * cols));
        std::vector<float> cross_out(static_cast<std::size_t>(std::max(n_test * cols, n * n_test)));
        const double nn = static_cast<double>(n) * static_cast<double>(n);
        const double nt = static_cast<double>(n) * static_cast<double>(n_test);
        for (const int route : {NORVANE_REF_MATERIALIZED, NORVANE_REF_MATRIX_FREE}) {
            NorvaneRoutineError err{};
            std::int64_t h = 0;
            check(norvane_ref_create(&h, x.data(), n, dim, NORVANE_REF_RBF_ISOTROPIC, route, 0,
                                     params, 2, noise, nullptr, &err),
                  err, "create");
            auto forward = [&] {
                check(norvane_ref_forward_matvec(h, out.data(), v.data(), cols, &err), err,
                      "forward_matvec");
            };
            auto gradient = [&] {
                check(norvane_ref_fused_gradient_matvec(h, out.data(), v.data(), cols, &err), err,
                      "fused_gradient_matvec");
            };
            const bool stored = route == NORVANE_REF_MATERIALIZED;
            const Timing tf = time_calls(repeats, forward);
            print_row(stored ? Product::materialized_forward : Product::matrix_free_forward, n, nn, tf, mc, d, m, p,
                      llc_bytes);
            const Timing tg = time_calls(repeats, gradient);
            print_row(stored ? Product::materialized_gradient : Product::matrix_free_gradient, n, nn, tg, mc, d, m,
                      p, llc_bytes);
            if (!stored) {
                // Cross products never use a stored matrix: one route suffices.
                const Timing tc = time_calls(repeats, [&] {
                    check(norvane_ref_cross_matvec(h, cross_out.data(), x_test.data(), v.data(),
                                                   n_test, cols, &err),
                          err, "cross_matvec");
                });
                print_row(Product::cross, n, nt, tc, mc, d, m, p, llc_bytes);
                const Timing tx = time_calls(repeats, [&] {
                    check(norvane_ref_fill_cross_covariance(h, cross_out.data(), x_test.data(),
                                                            n_test, &err),
                          err, "fill_cross_covariance");
                });
                print_row(Product::cross_fill, n, nt, tx, mc, d, m, p, llc_bytes);
            }
            norvane_ref_destroy(h);
            std::fflush(stdout);
        }
    }
    std::printf("  cross: %lld test points x n training points, %lld right-hand sides; "
                "cross fill: the n x %lld block K(X, X_test)\n",
                static_cast<long long>(n_test), static_cast<long long>(cols),
                static_cast<long long>(n_test));
    if (llc_bytes > 0)
        std::printf("  *: the bytes fit in the last-level cache, so the memory bound is not a "
                    "limit there\n");
    return 0;
}
