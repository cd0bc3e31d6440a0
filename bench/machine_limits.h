// Probes of the machine's limits for the roofline benchmark: streaming-read
// bandwidth, float32 FMA throughput and float32 exp throughput, each with all
// OpenMP threads (omp_get_max_threads()), so that they compare with products
// run at the same thread count.
#pragma once

#include <cstddef>

namespace norvane::bench {

// A rate over repeated timings: the best repeat and the median one.
struct Rate {
    double best = 0.0;
    double median = 0.0;
};

// Bytes per second of a multi-threaded sum over `bytes` of float32 (each
// thread sums its own contiguous share, first touched by that thread). With
// `huge_pages` the buffer is allocated as the materialized route's stored
// matrix is (frontend::StoredMatrix: aligned to 2 MiB and advised for huge
// pages), else as plain heap memory (4 KiB pages unless the system gives
// huge pages to every allocation).
Rate read_bandwidth(std::size_t bytes, int repeats, bool huge_pages);

// Vector FMA operations (one per float lane) per second: every thread runs
// independent accumulator chains, enough to hide the FMA latency.
Rate fma_throughput(int repeats);

// float32 exp evaluations per second: every thread applies the vectorised exp
// to a block of arguments that stays in its L1 cache.
Rate exp_throughput(int repeats);

// The vector instruction set these probes were compiled for, and the exp
// they call.
const char* vector_isa();
const char* exp_implementation();

}  // namespace norvane::bench
