"""Per-iteration training time of train_multi_output against a dense float64
evaluation of the same ICM likelihood and gradient, at n * T = 4,000, 10,000
and 20,000 observations (T = 4 tasks), printed as ratios from one run.

The engine runs a few Adam iterations of BBMM training on the reference front
end's RBF routines (matrix-free route); its per-iteration wall times come from
the result's `iter_times_ms`. The dense reference forms the nT x nT ICM
covariance in float64, factors it (LAPACK Cholesky and inverse) and computes the
per-observation NLL and its exact gradient (norvane_dense_icm.nll_and_grad).
At 20,000 observations the dense covariance alone takes 3.2 GB: it is skipped
when --max-dense is smaller.

    make bench-multi-output    (BENCH_ARGS="--sizes 4000 10000 --iterations 3")
"""

import argparse
import os
import sys
import time

os.environ.setdefault("OMP_WAIT_POLICY", "passive")
# numpy's own BLAS threads spin against the engine's OpenMP pool (and other
# processes) on a busy machine, which can slow the dense reference tenfold:
# one thread unless the caller sets another count.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples"))
import _norvane_paths  # noqa: E402

_norvane_paths.add_checkout_modules()
_norvane_paths.add_torch_stand_in()

import norvane_dense_icm as icm  # noqa: E402
import norvane_jit_engine_multi_output as mo  # noqa: E402
import norvane_reference as ref  # noqa: E402


def problem(n, num_tasks, seed=0):
    rng = np.random.default_rng(seed)
    x = np.sort(rng.uniform(0.0, 10.0, n)).reshape(-1, 1)
    y = np.stack([np.sin(x[:, 0] + 0.7 * t) for t in range(num_tasks)], axis=1)
    return x, y + 0.1 * rng.standard_normal(y.shape)


def engine_iteration_ms(x, y, iterations):
    num_tasks = y.shape[1]
    with ref.ReferenceKernel(x.astype(np.float32), [1.0, 1.0], noise=0.0) as kern:
        start = time.perf_counter()
        out = mo.train_multi_output(
            kern.provider_info(), y.astype(np.float32), np.array([1.0, 1.0], np.float32),
            np.array([True, False]), np.full(num_tasks, 0.1, np.float32), 1.0,
            np.zeros(num_tasks, np.float32), num_tasks, iterations, 0.05, -1, False,
            16,    # num_probes
            200,   # max_cg_iter
            0.01,  # cg_tol
            20,    # precond_rank
            0, 0.5, 50, 10, 0.0)
        wall = time.perf_counter() - start
    times = out["iter_times_ms"]
    return float(np.median(times)), wall, out["cg_iterations_history"]


def dense_iteration_ms(x, y, repeats):
    num_tasks = y.shape[1]
    rank = num_tasks
    z = np.concatenate([[0.0], 0.3 * np.ones(num_tasks * rank), np.zeros(num_tasks),
                        np.full(num_tasks, np.log(0.1)), np.zeros(num_tasks)])
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        icm.nll_and_grad(z, x, y, rank)
        times.append(1e3 * (time.perf_counter() - start))
    return float(np.median(times))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[4000, 10000, 20000],
                        help="n * T of each run")
    parser.add_argument("--tasks", type=int, default=4)
    parser.add_argument("--iterations", type=int, default=5)
    parser.add_argument("--dense-repeats", type=int, default=2)
    parser.add_argument("--max-dense", type=int, default=20000,
                        help="largest n * T for the dense reference")
    opts = parser.parse_args()

    print(f"threads: OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}, "
          f"OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}, {os.cpu_count()} CPUs; "
          f"T = {opts.tasks} tasks")
    print(f"{'n*T':>7} {'n':>6} {'engine ms/iter':>15} {'cg iters':>9} "
          f"{'dense ms/eval':>14} {'dense/engine':>13}")
    for size in opts.sizes:
        n = size // opts.tasks
        x, y = problem(n, opts.tasks)
        engine_ms, _, cg = engine_iteration_ms(x, y, opts.iterations)
        if size <= opts.max_dense:
            dense_ms = dense_iteration_ms(x, y, opts.dense_repeats)
            ratio = f"{dense_ms / engine_ms:13.2f}"
            dense_text = f"{dense_ms:14.1f}"
        else:
            dense_text, ratio = f"{'skipped':>14}", f"{'-':>13}"
        print(f"{n * opts.tasks:7d} {n:6d} {engine_ms:15.1f} {int(np.median(cg)):9d} "
              f"{dense_text} {ratio}", flush=True)


if __name__ == "__main__":
    main()
