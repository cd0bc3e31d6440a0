// Vectors of V floats for the front end's product kernels, which are compiled
// once per instruction set (AVX-512, AVX2 + FMA, the baseline) and chosen at
// run time: the helpers are always inlined into the kernel that uses them, so
// they take that kernel's instruction set.
#pragma once

namespace norvane::frontend::lanes {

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

// x in every lane.
template <int V>
[[gnu::always_inline]] inline Vec<V> splat(float x) {
    return x - Vec<V>{};  // x - 0 is x, and compiles to one broadcast
}

// The sum of a vector's lanes, halving it.
template <int V>
[[gnu::always_inline]] inline float lane_sum(Vec<V> v) {
    if constexpr (V == 1) {
        return v[0];
    } else {
        Vec<V / 2> lo, hi;
        __builtin_memcpy(&lo, &v, sizeof lo);
        __builtin_memcpy(&hi, reinterpret_cast<const char*>(&v) + sizeof lo, sizeof hi);
        return lane_sum<V / 2>(lo + hi);
    }
}

}  // namespace norvane::frontend::lanes
