"""Times the reference front end's products against a dense float32 numpy
product with a precomputed K (the floor any covariance product can reach).

    PYTHONPATH=build/python:frontend/python .venv/bin/python bench/bench_reference_frontend.py [n] [cols]
"""

import os
import sys
import time

import numpy as np

import norvane_reference as nr


def best_of(fn, repeat=3):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    cols = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    dim = 4
    rng = np.random.default_rng(0)
    x = rng.uniform(0.0, 1.0, size=(n, dim)).astype(np.float32)
    v = np.asfortranarray(rng.standard_normal((n, cols)).astype(np.float32))
    print(f"n={n} cols={cols} dim={dim} threads={os.cpu_count()}")

    with nr.ReferenceKernel(x, [0.3, 1.0]) as kern:
        start = time.perf_counter()
        dense = np.ascontiguousarray(kern.fill_cross(x))
        print(f"K filled by fill_cross_covariance: {time.perf_counter() - start:.3f} s")
    floor = best_of(lambda: dense @ v)
    print(f"numpy K @ v with K stored (the floor): {floor:.3f} s")
    del dense

    for route in ("matrix_free", "materialized"):
        for ard in (False, True):
            params = [0.3] * (dim if ard else 1) + [1.0]
            start = time.perf_counter()
            kern = nr.ReferenceKernel(x, params, ard=ard, route=route)
            build = time.perf_counter() - start
            fwd = best_of(lambda: kern.matvec(v))
            grad = best_of(lambda: kern.fused_gradient(v), repeat=1)
            print(f"{route:13s} {'ard' if ard else 'iso'}: create {build:.3f} s, "
                  f"forward {fwd:.3f} s ({fwd / floor:.1f}x floor), "
                  f"fused gradient ({len(params)} params) {grad:.3f} s")
            kern.close()


if __name__ == "__main__":
    main()
