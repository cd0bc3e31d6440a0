"""Benchmarks norvane_jit_engine against a dense float64 Cholesky GP.

For each n (default 5,000, 10,000 and 20,000 points in 2-D, isotropic RBF
kernel of the reference front end) and each route (matrix-free and
materialized):
  * training time per iteration (mean over the timed iterations, the first
    excluded), the share of it spent outside the provider's routines (every
    routine of the description is wrapped in a timing shim), and the
    prediction time (mean + LOVE variance, and mean + exact variance);
  * the dense reference: one evaluation of the exact negative log marginal
    likelihood and its gradient (Cholesky, inverse, trace terms) and one dense
    prediction of mean and variance, in float64;
  * ratios engine / dense from the same run.
Then the peak resident memory of a matrix-free training run at n = 12,500,
25,000 and 50,000 (each in a child process), which must grow linearly in n.

    make bench
    PYTHONPATH=build/python:frontend/python .venv/bin/python bench/bench_engine.py \
        [--sizes 5000 10000 20000] [--iters 4] [--rss-sizes 12500 25000 50000]
"""

import argparse
import ctypes
import math
import os
import resource
import subprocess
import sys
import time

import numpy as np

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for _p in (os.path.join(_ROOT, "build", "python"), os.path.join(_ROOT, "frontend", "python")):
    if _p not in sys.path:
        sys.path.insert(0, _p)

import norvane_jit_engine as engine  # noqa: E402
import norvane_reference as ref  # noqa: E402

DIM = 2
PARAMS = [0.3, 1.0]
NOISE = 0.05

# Signatures of the routines that do the provider's work.
_i64, _u8, _p = ctypes.c_int64, ctypes.c_uint8, ctypes.c_void_p
_ROUTINE_TYPES = {
    "forward_matvec": ctypes.CFUNCTYPE(_u8, _i64, _p, _p, _i64, _p),
    "gradient_matvec": ctypes.CFUNCTYPE(_u8, _i64, _p, _p, _i64, _i64, _u8, _p),
    "fused_gradient_matvec": ctypes.CFUNCTYPE(_u8, _i64, _p, _p, _i64, _p),
    "fused_ls_os_gradient_matvec": ctypes.CFUNCTYPE(_u8, _i64, _p, _p, _p, _i64, _p),
    "fused_3param_gradient_matvec": ctypes.CFUNCTYPE(_u8, _i64, _p, _p, _p, _p, _i64, _p),
    "extract_diagonal": ctypes.CFUNCTYPE(_u8, _i64, _p, _p),
    "update_params": ctypes.CFUNCTYPE(_u8, _i64, _p, _p),
    "cross_matvec": ctypes.CFUNCTYPE(_u8, _i64, _p, _p, _p, _i64, _i64, _p),
    "extract_diagonal_test": ctypes.CFUNCTYPE(_u8, _i64, _p, _p, _i64, _p),
    "fill_cross_covariance": ctypes.CFUNCTYPE(_u8, _i64, _p, _p, _i64, _p),
}


class TimedInfo:
    """A provider description whose routines are shims that time the real ones."""

    def __init__(self, info):
        self.seconds = 0.0
        self.calls = 0
        self._keep = []
        self.info = dict(info)
        for name, ftype in _ROUTINE_TYPES.items():
            if name in info:
                self.info[name] = self._shim(ftype, info[name])

    def _shim(self, ftype, address):
        real = ftype(address)

        def timed(*args):
            start = time.perf_counter()
            rc = real(*args)
            self.seconds += time.perf_counter() - start
            self.calls += 1
            return rc

        shim = ftype(timed)
        self._keep.append((real, shim))
        return ctypes.cast(shim, ctypes.c_void_p).value


def train_args(info, y, iters, num_probes=8, max_cg_iter=100, precond_rank=15):
    return [info, y, np.array(PARAMS, dtype=np.float32), NOISE, iters, 0.05, num_probes,
            max_cg_iter, 0.01, precond_rank, False, False, True, 30, 0.5, 0, 0.0]


def make_problem(n, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, size=(n, DIM)).astype(np.float32)
    f = np.sin(6.0 * x[:, 0]) * np.cos(4.0 * x[:, 1])
    y = (f + math.sqrt(NOISE) * rng.standard_normal(n)).astype(np.float32)
    return x, y


# ---- dense float64 reference, memory-lean (one n x n array) ----------------------

def _rbf_rows(x, rows, ls, os_):
    a = x[rows] / ls
    b = x / ls
    sq = (a * a).sum(1)[:, None] + (b * b).sum(1)[None, :] - 2.0 * (a @ b.T)
    np.maximum(sq, 0.0, out=sq)
    return os_ * np.exp(-0.5 * sq), sq


def dense_nll_and_grad(x, y, ls, os_, noise, mean, block=2048):
    from scipy.linalg import lapack

    x = x.astype(np.float64)
    r = y.astype(np.float64) - mean
    n = x.shape[0]
    k = np.empty((n, n), dtype=np.float64, order="F")
    for i0 in range(0, n, block):
        k[i0:i0 + block], _ = _rbf_rows(x, slice(i0, i0 + block), ls, os_)
    k[np.diag_indices(n)] += noise
    chol, info = lapack.dpotrf(k, lower=1, overwrite_a=1, clean=0)
    assert info == 0, info
    logdet = 2.0 * np.log(np.diag(chol)).sum()
    alpha, info = lapack.dpotrs(chol, r, lower=1)
    nll = 0.5 * r @ alpha + 0.5 * logdet + 0.5 * n * math.log(2 * math.pi)
    kinv, info = lapack.dpotri(chol, lower=1, overwrite_c=1)  # lower triangle valid
    g_ls = g_os = 0.0
    trace = float(np.trace(kinv)) - float(alpha @ alpha)
    for i0 in range(0, n, block):
        i1 = min(i0 + block, n)
        kf, sq = _rbf_rows(x, slice(i0, i1), ls, os_)
        w = kinv[i0:i1, :i1] - np.outer(alpha[i0:i1], alpha[:i1])
        # Lower triangle counted twice, the diagonal once.
        weight = np.tril(np.full((i1 - i0, i1), 2.0), k=i0)
        weight[np.arange(i1 - i0), np.arange(i0, i1)] = 1.0
        wk = w * kf[:, :i1] * weight
        g_ls += 0.5 * np.sum(wk * sq[:, :i1])
        g_os += 0.5 * np.sum(wk)
    return nll, np.array([g_ls, g_os, 0.5 * noise * trace, -alpha.sum()])


def dense_predict(x, y, xs, ls, os_, noise, mean, block=2048):
    from scipy.linalg import lapack, solve_triangular

    x = x.astype(np.float64)
    n = x.shape[0]
    k = np.empty((n, n), dtype=np.float64, order="F")
    for i0 in range(0, n, block):
        k[i0:i0 + block], _ = _rbf_rows(x, slice(i0, i0 + block), ls, os_)
    k[np.diag_indices(n)] += noise
    chol, info = lapack.dpotrf(k, lower=1, overwrite_a=1, clean=1)
    alpha, info = lapack.dpotrs(chol, y.astype(np.float64) - mean, lower=1)
    both = np.vstack([xs.astype(np.float64), x])
    ks, _ = _rbf_rows(both, slice(0, xs.shape[0]), ls, os_)
    ks = ks[:, xs.shape[0]:]
    mu = mean + ks @ alpha
    v = solve_triangular(chol, ks.T, lower=True, check_finite=False)
    var = os_ - np.sum(v * v, axis=0) + noise
    return mu, var


# ---- one size ----------------------------------------------------------------------

def time_engine(x, y, xs, route, iters, n_test_exact):
    kern = ref.ReferenceKernel(x, PARAMS, route=route, noise=NOISE)
    timed = TimedInfo(kern.provider_info())
    start = time.perf_counter()
    result = engine.train(*train_args(timed.info, y, iters))
    wall = time.perf_counter() - start
    iter_ms = result["iter_times_ms"]
    per_iter = float(np.mean(iter_ms[1:] if len(iter_ms) > 1 else iter_ms)) / 1e3
    outside = max(0.0, 1.0 - timed.seconds / wall)

    params = np.array(result["params"], dtype=np.float32)
    info = kern.provider_info()
    start = time.perf_counter()
    engine.predict(info, y, xs, params, result["noise"], result["mean"], 1)
    love = time.perf_counter() - start
    start = time.perf_counter()
    engine.predict(info, y, xs[:n_test_exact], params, result["noise"], result["mean"], 2)
    exact = time.perf_counter() - start
    kern.close()
    return per_iter, outside, timed.calls, love, exact


def _status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def rss_child(n):
    """Prints the resident set before training and the peak during it (KiB).
    The peak is reset first (clear_refs 5), so imports do not mask it."""
    x, y = make_problem(n)
    kern = ref.ReferenceKernel(x, PARAMS, route="matrix_free", noise=NOISE)
    args = train_args(kern.provider_info(), y, 1, num_probes=4, max_cg_iter=15, precond_rank=10)
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    before = _status_kib("VmRSS")
    engine.train(*args)
    print(f"{before} {_status_kib('VmHWM')}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="*", default=[5000, 10000, 20000])
    parser.add_argument("--routes", nargs="*", default=["matrix_free", "materialized"])
    parser.add_argument("--iters", type=int, default=4)
    parser.add_argument("--n-test", type=int, default=1000)
    parser.add_argument("--n-test-exact", type=int, default=100)
    parser.add_argument("--rss-sizes", type=int, nargs="*", default=[12500, 25000, 50000])
    parser.add_argument("--rss-child", type=int, default=0, help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.rss_child:
        rss_child(opts.rss_child)
        return

    print(f"norvane engine vs dense float64 Cholesky GP: RBF, dim={DIM}, "
          f"threads={os.cpu_count()}, {opts.iters} training iterations, "
          f"{opts.n_test} test points (LOVE), {opts.n_test_exact} (exact)")
    header = (f"{'n':>6s} {'route':>13s} {'iter s':>8s} {'dense s':>8s} {'ratio':>6s} "
              f"{'outside':>8s} {'calls':>6s} {'LOVE s':>8s} {'exact s':>8s} {'dense pred s':>12s} "
              f"{'ratio':>6s}")
    print(header)
    for n in opts.sizes:
        x, y = make_problem(n)
        xs, _ = make_problem(opts.n_test, seed=1)
        start = time.perf_counter()
        dense_nll_and_grad(x, y, PARAMS[0], PARAMS[1], NOISE, 0.0)
        dense_iter = time.perf_counter() - start
        start = time.perf_counter()
        dense_predict(x, y, xs, PARAMS[0], PARAMS[1], NOISE, 0.0)
        dense_pred = time.perf_counter() - start
        for route in opts.routes:
            per_iter, outside, calls, love, exact = time_engine(x, y, xs, route, opts.iters,
                                                                opts.n_test_exact)
            print(f"{n:6d} {route:>13s} {per_iter:8.3f} {dense_iter:8.3f} "
                  f"{per_iter / dense_iter:6.2f} {outside:8.1%} {calls:6d} {love:8.3f} "
                  f"{exact:8.3f} {dense_pred:12.3f} {love / dense_pred:6.2f}", flush=True)
    print("  iter s: engine training time per iteration; dense s: one exact NLL + gradient;"
          "\n  outside: share of the training call spent outside the provider's routines;"
          "\n  calls: routine calls of the training call; ratios are engine / dense"
          " (prediction: LOVE call / dense mean + variance)")

    if opts.rss_sizes:
        print("\npeak resident memory of a matrix-free training run (1 iteration, child process;\n"
              "the peak is reset after the data and the front end are set up)")
        previous = None
        for n in opts.rss_sizes:
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--rss-child", str(n)],
                                 check=True, capture_output=True, text=True).stdout.split()
            before_kb, peak_kb = int(out[-2]), int(out[-1])
            added = peak_kb - before_kb
            line = (f"  n={n:6d}: peak {peak_kb / 1024:8.1f} MiB, training added "
                    f"{added / 1024:7.1f} MiB ({added * 1024 / n:7.0f} bytes per point)")
            if previous:
                line += f", x{added / max(previous, 1):.2f} for x{n / prev_n:.1f} n"
            previous, prev_n = added, n
            print(line, flush=True)
        print(f"  (an n x n float32 matrix at n={opts.rss_sizes[-1]} alone would be "
              f"{4 * opts.rss_sizes[-1] ** 2 / 2**30:.1f} GiB)")


if __name__ == "__main__":
    main()
