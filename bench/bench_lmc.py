"""Benchmarks norvane_jit_engine_lmc.train_lmc against a dense float64
evaluation of the same LMC likelihood and gradient.

For each size (default n*T = 4,000 and 10,000: T = 2 tasks, R = 2 latent RBF
kernels of the reference front end over 1-d points):
  * the engine's training time per iteration (median of the timed
    iterations, the first excluded), from one train_lmc call;
  * the dense reference: one evaluation of the exact per-observation
    negative log marginal likelihood and its gradient with respect to the
    kernel hyperparameters, task matrices and noise (Cholesky, inverse,
    trace terms), in float64 through LAPACK;
  * the ratio engine / dense from the same run.

    make bench-lmc
    PYTHONPATH=build/python:frontend/python .venv/bin/python bench/bench_lmc.py \
        [--sizes 4000 10000] [--iters 5]
"""

import argparse
import os
import sys
import time


os.environ.setdefault("OMP_WAIT_POLICY", "passive")
# One BLAS thread count for both sides (numpy's LAPACK and the engine's
# OpenBLAS read it); override it in the environment to compare others.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples"))
import _norvane_paths  # noqa: E402

_norvane_paths.add_checkout_modules()

import norvane_dense_gp as dense_gp  # noqa: E402
import norvane_jit_engine_lmc as lmc  # noqa: E402
import norvane_reference as ref  # noqa: E402

T, R = 2, 2
KERNELS = [[0.3, 1.0], [2.0, 1.0]]
A = np.array([[[1.0, 0.5], [0.5, 0.8]], [[0.4, -0.2], [-0.2, 0.6]]])
NOISE = np.array([0.1, 0.1])


def dense_nll_and_gradient(x, y):
    """Exact likelihood and gradient (kernel parameters, task matrices, noise)
    of the LMC model at KERNELS, A, NOISE, in float64, in place where LAPACK
    allows."""
    from scipy.linalg import lapack
    n = len(x)
    N = n * T
    kr = [dense_gp.rbf(x, x, ls, os_) for ls, os_ in KERNELS]
    K = sum(np.kron(A[r], kr[r]) for r in range(R))
    K[np.diag_indices(N)] += np.repeat(NOISE, n)
    r = y.T.ravel()
    c = dense_gp.cholesky_in_place(K.T)  # the same symmetric matrix, in Fortran order
    alpha, _ = lapack.dpotrs(c, r, lower=1)
    logdet = 2.0 * np.log(np.diag(c)).sum()
    nll = (0.5 * r @ alpha + 0.5 * logdet + 0.5 * N * np.log(2 * np.pi)) / N
    kinv, info = lapack.dpotri(c, lower=1, overwrite_c=1)
    kinv = np.tril(kinv) + np.tril(kinv, -1).T
    kinv -= np.outer(alpha, alpha)             # W = K^-1 - alpha alpha^T
    Wb = kinv.reshape(T, n, T, n)
    grads = []
    for rr in range(R):
        ls = KERNELS[rr][0]
        d2 = (x[:, None, 0] - x[None, :, 0]) ** 2
        block = np.einsum("aibj,ab->ij", Wb, A[rr])
        grads += [0.5 * np.sum(block * kr[rr] * d2 / ls ** 3) / N, 0.5 * np.sum(block * kr[rr]) / N]
        grads += list(0.5 * np.einsum("aibj,ij->ab", Wb, kr[rr]).ravel() / N)
    grads += [0.5 * np.trace(Wb[t, :, t, :]) / N for t in range(T)]
    return nll, np.array(grads)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[4000, 10000])
    parser.add_argument("--iters", type=int, default=5)
    args = parser.parse_args()
    print(f"threads: OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}, "
          f"OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}, cores {os.cpu_count()}")
    print(f"{'n*T':>7} {'engine s/iter':>14} {'dense s/eval':>13} {'ratio':>7}")
    for size in args.sizes:
        n = size // T
        rng = np.random.default_rng(0)
        x = np.sort(rng.uniform(0.0, 10.0, n))
        y = np.stack([np.sin(x), 0.5 * np.sin(x) + np.cos(0.3 * x)], 1) + \
            0.3 * rng.standard_normal((n, T))
        kernels = [ref.ReferenceKernel(x.reshape(-1, 1), k, noise=0.0) for k in KERNELS]
        out = lmc.train_lmc([k.provider_info() for k in kernels], KERNELS, [[True, True]] * R, y,
                            T, args.iters + 1, 0.05, False, 10, 100, 0.01, 20, 0, 0.5, 20,
                            list(NOISE), None, False, [0.0] * T)
        engine_s = float(np.median(out["iter_times_ms"][1:])) / 1000.0
        for k in kernels:
            k.close()
        start = time.perf_counter()
        dense_nll_and_gradient(x.reshape(-1, 1), y)
        dense_s = time.perf_counter() - start
        print(f"{size:>7} {engine_s:>14.3f} {dense_s:>13.3f} {engine_s / dense_s:>7.3f}", flush=True)


if __name__ == "__main__":
    main()
