"""Benchmarks norvane_jit_engine against a dense float64 Cholesky GP.

The configuration of the comparison: isotropic RBF kernel of the reference
front end in 3 dimensions, 8 probes, preconditioner rank 15, max_cg_iter 100,
cg_tol 0.01, learning rate 0.05. For each n (default 5,000, 10,000 and
20,000) and each route (matrix-free and materialized), every configuration in
a child process of its own with the same thread count for the engine (OpenMP
and its BLAS) and for the dense reference (its BLAS set through threadpoolctl):
  * training time per iteration (the first iteration of each run excluded),
    median and min-max over the timed iterations of all repeats; the share of
    the call spent outside the provider's routines; prediction times (mean +
    LOVE variance, mean + exact variance), median and min-max over repeats;
  * the dense reference: the exact negative log marginal likelihood and its
    gradient, and a dense prediction of mean and variance, in float64, median
    and min-max over repeats; ratios are engine median / dense median;
  * CG iterations of the first training iteration (fresh preconditioner,
    cold start) next to what preconditioned CG needs on the same matrix and
    preconditioner in float64 and in float32 dense arithmetic
    (bench/bbmm_theory.py), and the median count over the whole run;
  * the spread over probe seeds of the engine's log-determinant and gradient
    estimates (bench_estimators, one evaluation per seed) next to the spread
    of the same estimators with exact dense solves and the same probe
    distribution, at n = 2,000;
  * a roofline of the reference front end's products (bench_roofline, in a
    process of its own with the same thread count): the machine's
    streaming-read bandwidth and float32 FMA and exp throughput measured in
    that process, and for each product kind (materialized forward and
    gradient, matrix-free forward and gradient, cross product, cross fill) at
    each n with probes + 1 right-hand sides its median time, its bound from
    those limits and the fraction of the bound it reaches, against the target
    (1.3x the bound for the materialized products, 2x for the others);
  * an iteration-level roofline: the products one training iteration
    performs (by routine and column count, from the reference front end's
    own counters), the sum of their bounds from the machine limits that the
    roofline tool measured, the time the front end spent in them during
    training next to the same products timed in isolation in the same
    process, and the measured iteration time over the sum of the bounds
    against the target (1.3x on the materialized route, 2x matrix-free);
  * the load of other processes (their runnable tasks, sampled while the
    benchmark itself is idle) before and after every configuration, with a
    warning when the machine was busy enough to make the timings unreliable;
  * the peak resident memory of matrix-free training up to n = 50,000.

    make bench
    PYTHONPATH=build/python:frontend/python .venv/bin/python bench/bench_engine.py \
        [--sizes 5000 10000 20000] [--iters 4] [--repeats 3] [--threads T] \
        [--estimator-tool build-bench/bench/bench_estimators] [--spread-n 2000] \
        [--roofline-tool build-bench/bench/bench_roofline]
"""

import argparse
import ctypes
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for _p in (os.path.join(_ROOT, "build", "python"), os.path.join(_ROOT, "frontend", "python"),
           os.path.join(_ROOT, "bench")):
    if _p not in sys.path:
        sys.path.insert(0, _p)

import bbmm_theory as theory  # noqa: E402
import norvane_dense_gp as dense  # noqa: E402

DIM = 3
PARAMS = [0.3, 1.0]
NOISE = 0.05
PROBES = 8
RANK = 15
MAX_CG_ITER = 100
CG_TOL = 0.01
MAX_TRIDIAG_ITER = 30
REBUILD_THRESHOLD = 0.5
LR = 0.05
ROOFLINE_REPEATS = 5  # timed calls of each product, after one warm-up call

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




# ---- the iteration-level roofline ---------------------------------------------------

# What each training routine costs at least per kernel entry, as bench_roofline
# models it (see its entry_work): (exp evaluations, vector FMA-slot operations,
# bytes of a stored matrix moved). m right-hand sides, d dimensions, P
# hyperparameters. Rebuilding the stored matrix (update_params, materialized
# route) evaluates and writes every entry once, as the roofline's cross fill.
# Routines not listed (the parameter and noise accessors, the diagonal) have no
# modelled bound: their time counts against the iteration.
def entry_work(routine, materialized, d, m, p=2):
    distance, gradient = 2.0 * d, (p - 1.0) + p * m
    if routine == "forward_matvec":
        return (0.0, m, 4.0) if materialized else (1.0, distance + m, 0.0)
    if routine in ("fused_gradient_matvec", "fused_ls_os_gradient_matvec"):
        return (0.0, distance + gradient, 4.0) if materialized else (1.0, distance + gradient, 0.0)
    if routine == "update_params" and materialized:
        return (1.0, distance, 4.0)
    return None


# Short names of the modelled routines in the table.
_SHORT = {"forward_matvec": "fwd", "fused_gradient_matvec": "grad",
          "fused_ls_os_gradient_matvec": "grad", "update_params": "fill"}


def product_bound(limits, routine, materialized, n, m):
    """Seconds a call cannot beat at the measured limits, or None when unmodelled."""
    work = entry_work(routine, materialized, DIM, m)
    if work is None:
        return None
    exps, ops, nbytes = work
    entries = float(n) * float(n)
    memory = entries * nbytes / limits["bandwidth"]
    arith = entries * (exps / limits["exp"] + ops / limits["fma"])
    return max(memory, arith)


def machine_limits(roofline_lines):
    """The best rates the roofline tool printed: bytes/s, FMA/s and exp/s."""
    import re

    patterns = {"bandwidth": r"streaming read\s+([\d.]+) GB/s best",
                "fma": r"float32 FMA\s+([\d.]+) G/s best",
                "exp": r"float32 exp\s+([\d.]+) G/s best"}
    limits = {}
    for key, pattern in patterns.items():
        for line in roofline_lines:
            found = re.search(pattern, line)
            if found:
                limits[key] = float(found.group(1)) * 1e9
                break
    return limits if len(limits) == len(patterns) else None


def roofline_forward_ms(roofline_lines):
    """The roofline tool's median forward-product time by (route, n), in ms."""
    import re

    times = {}
    for line in roofline_lines:
        found = re.match(r"\s*(materialized|matrix-free) forward\s+(\d+)\s+([\d.]+)", line)
        if found:
            route = "materialized" if found.group(1) == "materialized" else "matrix_free"
            times[(route, int(found.group(2)))] = float(found.group(3))
    return times


def isolated_times(kern, shapes, repeats=3):
    """Median seconds of each modelled (routine, num_cols) of `shapes` called
    alone through its entry address, as the engine calls it, on blocks
    allocated once; one warm-up call first."""
    import norvane_reference as ref

    info = kern.provider_info()
    handle, n = info["provider_ptr"], kern.n
    rng = np.random.default_rng(5)
    times = {}
    for routine, cols, _, _ in shapes:
        if routine not in _SHORT or cols < 0 or (routine, cols) in times:
            continue
        call = _ROUTINE_TYPES[routine](info[routine])
        err = ref.RoutineError()
        if routine == "update_params":
            params = np.array(PARAMS, dtype=np.float32)
            args = (handle, params.ctypes.data, ctypes.byref(err))
        else:
            # Blocks of n x cols, column-major: the input, and the outputs at
            # their addresses (fused_gradient_matvec: one block per
            # hyperparameter, one after another at a single address).
            v = np.asfortranarray(rng.standard_normal((n, cols)), dtype=np.float32)
            if routine == "fused_ls_os_gradient_matvec":
                outs = [np.empty((cols, n), dtype=np.float32) for _ in range(2)]
            else:
                blocks = 1 if routine == "forward_matvec" else kern.num_params
                outs = [np.empty((blocks, cols, n), dtype=np.float32)]
            args = (handle, *(o.ctypes.data for o in outs), v.ctypes.data, cols,
                    ctypes.byref(err))
        samples = []
        for r in range(repeats + 1):
            start = time.perf_counter()
            failed = call(*args)
            elapsed = time.perf_counter() - start
            if failed:
                raise RuntimeError(f"{routine}: {ref.take_error(err)}")
            if r:
                samples.append(elapsed)
        times[(routine, cols)] = statistics.median(samples)
    return times


def train_args(info, y, iters, lr=LR, num_probes=PROBES, max_cg_iter=MAX_CG_ITER,
               precond_rank=RANK):
    return [info, y, np.array(PARAMS, dtype=np.float32), NOISE, iters, lr, num_probes,
            max_cg_iter, CG_TOL, precond_rank, False, False, True, MAX_TRIDIAG_ITER,
            REBUILD_THRESHOLD, 0, 0.0]


def make_problem(n, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, size=(n, DIM)).astype(np.float32)
    f = np.sin(6.0 * x[:, 0]) * np.cos(4.0 * x[:, 1]) + 0.5 * x[:, 2]
    y = (f + math.sqrt(NOISE) * rng.standard_normal(n)).astype(np.float32)
    return x, y


def blas_pools():
    """The BLAS libraries loaded in this process: (library, version, core, threads)."""
    from threadpoolctl import threadpool_info

    return sorted((i.get("internal_api"), i.get("version"), i.get("architecture"),
                   i.get("num_threads"))
                  for i in threadpool_info() if i.get("user_api") == "blas")


def summary(values):
    values = [float(v) for v in values]
    return {"median": statistics.median(values), "min": min(values), "max": max(values),
            "count": len(values)}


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
    chol = dense.cholesky_in_place(k)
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
    chol = dense.cholesky_in_place(k)
    alpha, info = lapack.dpotrs(chol, y.astype(np.float64) - mean, lower=1)
    both = np.vstack([xs.astype(np.float64), x])
    ks, _ = _rbf_rows(both, slice(0, xs.shape[0]), ls, os_)
    ks = ks[:, xs.shape[0]:]
    mu = mean + ks @ alpha
    v = solve_triangular(chol, ks.T, lower=True, check_finite=False)
    var = os_ - np.sum(v * v, axis=0) + noise
    return mu, var



# ---- children: one configuration each, the result as a JSON line ---------------------

def child_dense(opts):
    from threadpoolctl import threadpool_limits

    x, y = make_problem(opts.n)
    xs, _ = make_problem(opts.n_test, seed=1)
    nll_s, pred_s = [], []
    with threadpool_limits(limits=opts.threads, user_api="blas"):
        pools = blas_pools()
        for _ in range(opts.repeats):
            start = time.perf_counter()
            dense_nll_and_grad(x, y, PARAMS[0], PARAMS[1], NOISE, 0.0)
            nll_s.append(time.perf_counter() - start)
            start = time.perf_counter()
            dense_predict(x, y, xs, PARAMS[0], PARAMS[1], NOISE, 0.0)
            pred_s.append(time.perf_counter() - start)
    return {"nll": summary(nll_s), "predict": summary(pred_s), "blas": pools}


def child_engine(opts):
    import norvane_jit_engine as engine
    import norvane_reference as ref

    x, y = make_problem(opts.n)
    xs, _ = make_problem(opts.n_test, seed=1)
    iter_s, outside, love, exact, cg_first, cg_all, calls = [], [], [], [], [], [], []
    # Over all repeats: the routines' calls and in-call seconds by (routine,
    # num_cols), the train calls' wall time and their iterations.
    shapes, train_wall, train_iters, isolated = {}, 0.0, 0, {}
    for repeat in range(opts.repeats):
        kern = ref.ReferenceKernel(x, PARAMS, route=opts.route, noise=NOISE)
        timed = TimedInfo(kern.provider_info())
        start = time.perf_counter()
        result = engine.train(*train_args(timed.info, y, opts.iters))
        wall = time.perf_counter() - start
        train_wall += wall
        train_iters += len(result["iter_times_ms"])
        counted = kern.shape_counts()
        for routine, cols, count, seconds in counted:
            calls_so_far, seconds_so_far = shapes.get((routine, cols), (0, 0.0))
            shapes[(routine, cols)] = (calls_so_far + count, seconds_so_far + seconds)
        iter_ms = result["iter_times_ms"]
        iter_s += [t / 1e3 for t in (iter_ms[1:] if len(iter_ms) > 1 else iter_ms)]
        outside.append(max(0.0, 1.0 - timed.seconds / wall))
        calls.append(timed.calls)
        cg_first.append(result["cg_iterations_history"][0])
        cg_all += list(result["cg_iterations_history"])

        params = np.array(result["params"], dtype=np.float32)
        info = kern.provider_info()
        start = time.perf_counter()
        engine.predict(info, y, xs, params, result["noise"], result["mean"], 1)
        love.append(time.perf_counter() - start)
        start = time.perf_counter()
        engine.predict(info, y, xs[:opts.n_test_exact], params, result["noise"], result["mean"], 2)
        exact.append(time.perf_counter() - start)
        if repeat == opts.repeats - 1:
            # The training run's products alone, on the same object.
            isolated = isolated_times(kern, counted)
        kern.close()
    return {"iter": summary(iter_s), "outside": summary(outside), "calls": calls[0],
            "love": summary(love), "exact": summary(exact), "cg_first": cg_first[0],
            "cg_run": summary(cg_all), "blas": blas_pools(),
            "shapes": [[r, c, k, t] for (r, c), (k, t) in shapes.items()],
            "isolated": [[r, c, t] for (r, c), t in isolated.items()],
            "train_wall": train_wall, "train_iters": train_iters}


def child_theory(opts):
    """CG iterations on the first training iteration's system in dense
    arithmetic: the matrix at the initial hyperparameters, the greedy rank-15
    preconditioner, [y | 8 probes from the preconditioner] from a cold start;
    median over three probe draws."""
    from threadpoolctl import threadpool_limits

    x, y = make_problem(opts.n)
    with threadpool_limits(limits=opts.threads, user_api="blas"):
        k, _ = theory.rbf(x, x, PARAMS[0], PARAMS[1])
        precond = theory.WoodburyPrecond(theory.pivoted_cholesky(k, RANK), NOISE)
        k[np.diag_indices(opts.n)] += NOISE
        counts = {"float64": [], "float32": []}
        for seed in range(3):
            probes = precond.sample(np.random.default_rng(seed), PROBES)
            rhs = np.column_stack([y.astype(np.float64), probes])
            for name, dtype in (("float64", np.float64), ("float32", np.float32)):
                it, _, _ = theory.pcg_iterations(k, precond, rhs, CG_TOL, MAX_CG_ITER,
                                                 MAX_TRIDIAG_ITER, dtype=dtype)
                counts[name].append(it)
    return {name: int(statistics.median(v)) for name, v in counts.items()}


def child_spread(opts):
    """Spread over probe seeds of the engine's estimates (the estimator tool,
    one cold-start evaluation per seed) and of the same estimators with exact
    dense solves (bench/bbmm_theory.py)."""
    from threadpoolctl import threadpool_limits

    x, y = make_problem(opts.n)
    with tempfile.NamedTemporaryFile(suffix=".f32") as data:
        data.write(x.tobytes() + y.tobytes())
        data.flush()
        route = "1" if opts.route == "materialized" else "0"
        out = subprocess.run(
            [opts.estimator_tool, data.name, str(opts.n), str(DIM), repr(PARAMS[0]),
             repr(PARAMS[1]), repr(NOISE), route, str(PROBES), str(RANK), str(MAX_CG_ITER),
             str(MAX_TRIDIAG_ITER), repr(CG_TOL), str(opts.seeds)],
            check=True, capture_output=True, text=True).stdout
    rows = np.array([[float(v) for v in line.split()[2:]] for line in out.splitlines()
                     if line.startswith("eval ")])
    engine_logdet, engine_grad = rows[:, 1], rows[:, 4:]
    with threadpool_limits(limits=opts.threads, user_api="blas"):
        k, sq = theory.rbf(x, x, PARAMS[0], PARAMS[1])
        precond = theory.WoodburyPrecond(theory.pivoted_cholesky(k, RANK), NOISE)
        # The reference front end's derivatives: d/d lengthscale and d/d outputscale.
        derivs = [k * sq / PARAMS[0], k / PARAMS[1]]
        k[np.diag_indices(opts.n)] += NOISE
        oracle = theory.estimator_spread(k, derivs, y.astype(np.float64), precond, PROBES,
                                         range(opts.seeds))
    return {"engine_logdet": {"mean": float(engine_logdet.mean()),
                              "std": float(np.std(engine_logdet, ddof=1))},
            "oracle_logdet": {"median": float(np.median(oracle["logdet"])),
                              "std": float(np.std(oracle["logdet"], ddof=1))},
            "exact_logdet": float(oracle["logdet_exact"]),
            "engine_grad_mean": engine_grad.mean(0).tolist(),
            "engine_grad_std": engine_grad.std(0, ddof=1).tolist(),
            "oracle_grad_mean": oracle["grad"].mean(0).tolist(),
            "oracle_grad_std": oracle["grad"].std(0, ddof=1).tolist(),
            "exact_grad": oracle["grad_exact"].tolist(),
            "cg": summary(rows[:, 0])}


def _status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def rss_child(n):
    """Prints the resident set before training and the peak during it (KiB).
    The peak is reset first (clear_refs 5), so imports do not mask it."""
    import norvane_jit_engine as engine
    import norvane_reference as ref

    x, y = make_problem(n)
    kern = ref.ReferenceKernel(x, PARAMS, route="matrix_free", noise=NOISE)
    args = train_args(kern.provider_info(), y, 1, num_probes=4, max_cg_iter=15, precond_rank=10)
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    before = _status_kib("VmRSS")
    engine.train(*args)
    print(f"{before} {_status_kib('VmHWM')}")


# ---- the parent: one child per configuration ----------------------------------------

def load_average(samples=10, interval=0.1):
    """How many other processes' tasks want a core, while this benchmark runs
    nothing else: the runnable count of /proc/loadavg less this process,
    averaged over a second. The 1-minute load average would count the
    benchmark's own configurations of the minute before."""
    counts = []
    for i in range(samples):
        try:
            with open("/proc/loadavg") as f:
                counts.append(int(f.read().split()[3].split("/")[0]) - 1)
        except (OSError, ValueError, IndexError):
            return os.getloadavg()[0]
        if i + 1 < samples:
            time.sleep(interval)
    return statistics.mean(counts)


def child_env(threads):
    return dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(threads),
                OMP_WAIT_POLICY="passive")


def run_child(opts, kind, **extra):
    """Runs one configuration in a child process with the thread count set;
    returns (its JSON result, load before, load after)."""
    env = child_env(opts.threads)
    cmd = [sys.executable, os.path.abspath(__file__), "--child", kind, "--threads",
           str(opts.threads), "--repeats", str(opts.repeats), "--iters", str(opts.iters),
           "--n-test", str(opts.n_test), "--n-test-exact", str(opts.n_test_exact),
           "--seeds", str(opts.seeds), "--estimator-tool", opts.estimator_tool]
    for key, value in extra.items():
        cmd += ["--" + key.replace("_", "-"), str(value)]
    before = load_average()
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout
    return json.loads(out.strip().splitlines()[-1]), before, load_average()


def run_roofline(opts):
    """The roofline tool's report at the run's sizes, from a process of its own
    with the run's thread count; returns (its lines, load before, load after)."""
    cmd = [opts.roofline_tool, str(DIM), repr(PARAMS[0]), repr(PARAMS[1]), repr(NOISE),
           str(PROBES + 1), str(opts.n_test), str(ROOFLINE_REPEATS)]
    cmd += [str(n) for n in opts.sizes]
    before = load_average()
    out = subprocess.run(cmd, check=True, capture_output=True, text=True,
                         env=child_env(opts.threads)).stdout
    return out.splitlines(), before, load_average()


def print_iteration_roofline(engine_runs, limits, tool_forward_ms):
    """One row per configuration: the products of one training iteration (mean
    calls per iteration by routine and column count), the sum of their bounds,
    the front end's time in its routines during training and the same calls
    timed alone, the iteration's time and its ratio to the bounds, and the
    forward product with probes + 1 columns in the roofline tool and in
    training."""
    print(f"\niteration-level roofline: one training iteration's products (the reference front "
          f"end's counts over all training calls, per iteration) against their bounds at the "
          f"limits above ({limits['bandwidth'] / 1e9:.1f} GB/s, {limits['fma'] / 1e9:.1f} G FMA/s, "
          f"{limits['exp'] / 1e9:.1f} G exp/s)")
    m = PROBES + 1
    print(f"{'n':>6s} {'route':>13s}  {'products per iteration':<44s} {'bounds s':>8s} "
          f"{'alone s':>8s} {'in train s':>10s} {'iter s':>7s} {'train/alone':>11s} "
          f"{'iter/bounds':>11s} {'target':>6s} {'met':>3s}  {f'fwd{m} ms tool/train':>19s}")
    for n, route, eng in engine_runs:
        materialized = route == "materialized"
        iters = max(eng["train_iters"], 1)
        isolated = {(r, c): t for r, c, t in eng["isolated"]}
        bounds = alone = inside = inside_modelled = 0.0
        parts = []
        for routine, cols, calls, seconds in sorted(eng["shapes"], key=lambda r: -r[2]):
            inside += seconds
            bound = product_bound(limits, routine, materialized, n, cols)
            if bound is None or (routine, cols) not in isolated:
                continue
            bounds += calls * bound
            alone += calls * isolated[(routine, cols)]
            inside_modelled += seconds
            label = _SHORT[routine] + (str(cols) if routine != "update_params" else "")
            parts.append(f"{calls / iters:.3g} {label}")
        iteration = eng["train_wall"] / iters
        target = 1.3 if materialized else 2.0
        ratio = iteration / (bounds / iters) if bounds else float("nan")
        calls_seconds = {(r, c): (k, t) for r, c, k, t in eng["shapes"]}
        forward = calls_seconds.get(("forward_matvec", m))
        tool = tool_forward_ms.get((route, n))
        compare = (f"{tool:.1f}/{1e3 * forward[1] / forward[0]:.1f}"
                   if forward and tool is not None else "-")
        print(f"{n:6d} {route:>13s}  {' + '.join(parts):<44s} {bounds / iters:8.3f} "
              f"{alone / iters:8.3f} {inside / iters:10.3f} {iteration:7.3f} "
              f"{inside_modelled / alone if alone else float('nan'):11.2f} {ratio:11.2f} "
              f"{target:5.1f}x {'yes' if ratio <= target else 'no':>3s}  {compare:>19s}",
              flush=True)
    print(f"  fwdM: the forward product with M right-hand sides; gradM: the fused gradient "
          f"products; fill: the\n  stored matrix rebuilt at a parameter update (bound: one exp, "
          f"2d operations and 4 bytes written\n  per entry); the others' bounds as in the "
          f"roofline above; bounds s: their sum; alone s: the same\n  calls timed alone in the "
          f"training process; in train s: the front end's time in all its routines\n  during "
          f"training; iter s: training wall time over iterations; train/alone: the products' "
          f"time in\n  training over their time alone; fwd{m} ms: one forward product in the "
          f"roofline tool (median) and\n  in training (mean)")


def fmt(s, scale=1.0, digits=3):
    return (f"{s['median'] * scale:.{digits}f} "
            f"[{s['min'] * scale:.{digits}f}-{s['max'] * scale:.{digits}f}]")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="*", default=[5000, 10000, 20000])
    parser.add_argument("--routes", nargs="*", default=["matrix_free", "materialized"])
    parser.add_argument("--iters", type=int, default=4)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--n-test", type=int, default=1000)
    parser.add_argument("--n-test-exact", type=int, default=100)
    parser.add_argument("--theory-sizes", type=int, nargs="*", default=None,
                        help="sizes for the dense CG theory (default: --sizes)")
    parser.add_argument("--spread-n", type=int, default=2000)
    parser.add_argument("--seeds", type=int, default=40)
    parser.add_argument("--estimator-tool", default=os.path.join(
        _ROOT, "build-bench", "bench", "bench_estimators"))
    parser.add_argument("--roofline-tool", default=os.path.join(
        _ROOT, "build-bench", "bench", "bench_roofline"))
    parser.add_argument("--rss-sizes", type=int, nargs="*", default=[12500, 25000, 50000])
    parser.add_argument("--child", default="", help=argparse.SUPPRESS)
    parser.add_argument("--n", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--route", default="materialized", help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.child == "rss":
        rss_child(opts.n)
        return
    if opts.child:
        handler = {"dense": child_dense, "engine": child_engine, "theory": child_theory,
                   "spread": child_spread}[opts.child]
        print(json.dumps(handler(opts)))
        return

    cores = os.cpu_count()
    loads = [load_average()]
    print(f"norvane engine vs dense float64 Cholesky GP: isotropic RBF, dim={DIM}, {PROBES} probes, "
          f"rank {RANK}, max_cg_iter {MAX_CG_ITER}, cg_tol {CG_TOL}, lr {LR}; "
          f"{opts.iters} training iterations x {opts.repeats} repeats, {opts.n_test} test points "
          f"(LOVE), {opts.n_test_exact} (exact)")
    print(f"threads: {opts.threads} for the engine (OpenMP and its BLAS) and for the dense "
          f"reference (its BLAS, through threadpoolctl), on {cores} cores; "
          f"OPENBLAS_CORETYPE={os.environ.get('OPENBLAS_CORETYPE', '(unset)')}; "
          f"load (other processes' runnable tasks) before: {loads[0]:.2f}")
    print("times in seconds: median [min-max]; every configuration in its own process")
    print(f"{'n':>6s} {'route':>13s} {'iter s':>22s} {'dense s':>22s} {'ratio':>6s} "
          f"{'outside':>7s} {'calls':>6s} {'LOVE s':>22s} {'exact s':>22s} {'dense pred s':>22s} "
          f"{'ratio':>6s} {'load':>11s}")
    blas_lines = set()
    cg_rows, engine_runs = [], []
    for n in opts.sizes:
        dense, b0, b1 = run_child(opts, "dense", n=n)
        loads += [b0, b1]
        blas_lines.add("dense reference BLAS: " + ", ".join(
            f"{lib} {ver} ({core}, {thr} threads)" for lib, ver, core, thr in dense["blas"]))
        for route in opts.routes:
            eng, e0, e1 = run_child(opts, "engine", n=n, route=route)
            loads += [e0, e1]
            blas_lines.add("engine process BLAS: " + ", ".join(
                f"{lib} {ver} ({core}, {thr} threads)" for lib, ver, core, thr in eng["blas"]))
            busy = "!" if max(e0, e1) > cores / 4 else ""
            print(f"{n:6d} {route:>13s} {fmt(eng['iter']):>22s} {fmt(dense['nll']):>22s} "
                  f"{eng['iter']['median'] / dense['nll']['median']:6.2f} "
                  f"{eng['outside']['median']:7.1%} {eng['calls']:6d} {fmt(eng['love']):>22s} "
                  f"{fmt(eng['exact']):>22s} {fmt(dense['predict']):>22s} "
                  f"{eng['love']['median'] / dense['predict']['median']:6.2f} "
                  f"{e0:5.1f}/{e1:4.1f}{busy}", flush=True)
            cg_rows.append((n, route, eng["cg_first"], eng["cg_run"]))
            engine_runs.append((n, route, eng))
    print("  iter s: engine training time per iteration; dense s: one exact NLL + gradient;"
          "\n  outside: share of the training call spent outside the provider's routines;"
          "\n  calls: routine calls of one training call; ratios are engine / dense medians"
          " (prediction: LOVE call / dense mean + variance);"
          "\n  load: runnable tasks of other processes before/after the engine's process, mean"
          " over a second while the benchmark is idle ('!': above cores/4)")
    for line in sorted(blas_lines):
        print("  " + line)

    print("\nCG iterations of the first training iteration (fresh preconditioner, cold start; "
          "residual checked every 10 iterations, at least max_tridiag_iter = "
          f"{MAX_TRIDIAG_ITER}) against dense preconditioned CG on the same matrix and "
          "preconditioner (median of 3 probe draws)")
    print(f"{'n':>6s} {'route':>13s} {'engine':>7s} {'float64':>8s} {'float32':>8s} "
          f"{'engine over the run':>26s}")
    theory_sizes = opts.sizes if opts.theory_sizes is None else opts.theory_sizes
    theory_counts = {}
    for n in theory_sizes:
        theory_counts[n], t0, t1 = run_child(opts, "theory", n=n)
        loads += [t0, t1]
    for n, route, first, run in cg_rows:
        th = theory_counts.get(n, {"float64": "-", "float32": "-"})
        print(f"{n:6d} {route:>13s} {first:7d} {th['float64']:>8} {th['float32']:>8} "
              f"{fmt(run, digits=0):>26s}", flush=True)

    if os.path.exists(opts.roofline_tool):
        print(f"\nroofline of the reference front end's products ({PROBES + 1} right-hand "
              f"sides; times: median [min-max] of {ROOFLINE_REPEATS} calls after a warm-up)")
        lines, r0, r1 = run_roofline(opts)
        loads += [r0, r1]
        for line in lines:
            print("  " + line)
        busy = " (busy: these times are unreliable)" if max(r0, r1) > cores / 4 else ""
        print(f"  load (other processes' runnable tasks): {r0:.1f} before, {r1:.1f} after{busy}",
              flush=True)
        limits = machine_limits(lines)
        if limits:
            print_iteration_roofline(engine_runs, limits, roofline_forward_ms(lines))
        else:
            print("\niteration-level roofline skipped: the roofline tool printed no machine limits")
    else:
        print(f"\nroofline skipped: no {opts.roofline_tool} (make bench builds it)")

    if os.path.exists(opts.estimator_tool):
        print(f"\nspread over {opts.seeds} probe seeds at n = {opts.spread_n} (standard deviation; "
              "oracle: the same estimators with exact dense solves and the same probe "
              "distribution; gradients per data point)")
        names = ["logdet", "d lengthscale", "d outputscale", "d noise"]
        print(f"{'route':>13s} {'estimate':>14s} {'engine sd':>11s} {'oracle sd':>11s} "
              f"{'ratio':>6s} {'engine mean':>12s} {'exact':>12s}")
        for route in opts.routes:
            sp, s0, s1 = run_child(opts, "spread", n=opts.spread_n, route=route)
            loads += [s0, s1]
            rows = [(names[0], sp["engine_logdet"]["std"], sp["oracle_logdet"]["std"],
                     sp["engine_logdet"]["mean"], sp["exact_logdet"])]
            rows += [(names[1 + j], sp["engine_grad_std"][j], sp["oracle_grad_std"][j],
                      sp["engine_grad_mean"][j], sp["exact_grad"][j])
                     for j in range(len(sp["engine_grad_std"]))]
            for name, es, os_, em, ex in rows:
                print(f"{route:>13s} {name:>14s} {es:11.4g} {os_:11.4g} {es / os_:6.2f} "
                      f"{em:12.5g} {ex:12.5g}", flush=True)
    else:
        print(f"\nestimator spreads skipped: no {opts.estimator_tool} (make bench builds it)")

    if opts.rss_sizes:
        print("\npeak resident memory of a matrix-free training run (1 iteration, child process;\n"
              "the peak is reset after the data and the front end are set up)")
        previous = None
        for n in opts.rss_sizes:
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", "rss",
                                  "--n", str(n)],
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

    loads.append(load_average())
    print(f"\nload (other processes' runnable tasks): {loads[0]:.2f} before, {loads[-1]:.2f} "
          f"after, highest {max(loads):.2f} "
          f"on {cores} cores")
    if max(loads) > cores / 4:
        print(f"WARNING: the machine was busy (up to {max(loads):.1f} runnable tasks of other "
              f"processes on {cores} "
              "cores): the timings and ratios above are unreliable; the CG counts and the "
              "spreads are not affected")


if __name__ == "__main__":
    main()
