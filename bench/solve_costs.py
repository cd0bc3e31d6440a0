"""What a solve at the recommended settings costs and how close it comes to
dense float64, for the build on PYTHONPATH: products of the covariance,
whether the call warned (and its text), and the error of the answer.

Two cases, both over n = 5,000 points drawn uniformly on [0, side]^2
(side 5 by default, seed 0) with an RBF kernel of lengthscale 0.5 and
outputscale 1:

  predict     means only (variance_method 0), noise 0.01, max_cg_iter 1000,
              cg_tol 1e-4 (the README's recommendation; the mean's solve is
              unpreconditioned CG, there is no preconditioner to choose).
              Targets: three draws from the GP itself (K + 0.01 I, float64
              Cholesky, seed 1), each rescaled to a standard deviation of 0.5:
              whether float32 can meet 1e-4 here depends on the draw.
              Means at 500 test points drawn uniformly on the same square
              (after the training points, from the same seed).
              The same call at cg_tol 1e-5 is printed beside it, to show
              where float32's floor lies.
  ICM sampler sample_multi_output_pathwise, T = 2, task_matrix
              B = [[1, 0.5], [0.5, 1]], task noise 0.1 and then 0.01 on both
              tasks, max_cg_iter 1000, cg_tol 1e-4; pathwise_rhs one
              standard-normal (n, 2) draw (seed 2); 500 test points.

Products are the calls of the reference front end's `forward_matvec` during
the call (its own counter, `ReferenceKernel.call_count`): one call is one
product of the operator with the whole block of right-hand sides (1 column for
the mean, T = 2 for the sampler). The references are dense float64: the same
kernel matrix built in float64 from the float32 inputs, factored by a blocked
Cholesky (LAPACK dpotrf per 1,024-column block, matrix products between
them), and solved for the same right-hand side. Figures:

  mean        largest |m - m_dense| over the test points, and
              ||m - m_dense|| / ||m_dense||;
  alpha       ||a - a_dense|| / ||a_dense|| of the representer weights the
              call returns (`cached_alpha`), and their true relative residual
              ||y - (K + noise I) a|| / ||y|| computed in float64;
  correction  ||c - c_dense|| / ||c_dense|| over all test points and tasks,
              and the largest |c - c_dense|.

Everything is seeded: two runs of one build print the same products and
errors (seconds move with the machine's load).

    PYTHONPATH=build/python:frontend/python .venv/bin/python bench/solve_costs.py
    (--side, --seed, --draws, --route matrix_free|materialized to vary the case)
"""

import argparse
import os
import re
import sys
import time
import warnings

os.environ.setdefault("OMP_WAIT_POLICY", "passive")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "examples"))
import _norvane_paths  # noqa: E402

_norvane_paths.add_checkout_modules()
_norvane_paths.add_torch_stand_in()

import norvane_jit_engine as engine  # noqa: E402
import norvane_jit_engine_multi_output as mo  # noqa: E402
import norvane_reference as ref  # noqa: E402
from scipy.linalg import lapack, solve_triangular  # noqa: E402

N = 5000
LENGTHSCALE, OUTPUTSCALE = 0.5, 1.0
MEAN_NOISE = 0.01
TASK_MATRIX = np.array([[1.0, 0.5], [0.5, 1.0]])
TASK_NOISES = (0.1, 0.01)
MAX_CG_ITER = 1000
CG_TOL = 1e-4
N_TEST = 500


# -- dense float64 -------------------------------------------------------------------------

def cholesky_lower(a, block=1024):
    """Lower Cholesky factor of the SPD float64 matrix `a`, in place, in blocks:
    a dpotrf per diagonal block and plain matrix products for the trailing
    update (OpenBLAS's threaded dsyrk, which a whole-matrix dpotrf calls,
    is not safe on matrices of many thousand rows on every host)."""
    n = a.shape[0]
    for j in range(0, n, block):
        e = min(j + block, n)
        factor, info = lapack.dpotrf(a[j:e, j:e], lower=1, clean=1)
        if info != 0:
            raise np.linalg.LinAlgError(f"dpotrf: leading minor {j + info} not positive")
        a[j:e, j:e] = factor
        a[j:e, e:] = 0.0
        if e < n:
            panel = solve_triangular(factor, a[e:, j:e].T, lower=True).T
            a[e:, j:e] = panel
            a[e:, e:] -= panel @ np.ascontiguousarray(panel.T)  # a copy: no syrk
    return a


def spd_solve(a, b):
    """a^-1 b for SPD float64 `a` (destroyed)."""
    chol = cholesky_lower(a)
    return solve_triangular(chol, solve_triangular(chol, b, lower=True), lower=True, trans=1)


def kernel64(xa, xb):
    return ref.rbf_kernel(xa.astype(np.float64), xb.astype(np.float64), LENGTHSCALE, OUTPUTSCALE)


# -- the calls -----------------------------------------------------------------------------

def call(fn, kern, *args):
    """(result, products, warning texts, seconds) of fn(*args)."""
    kern.reset_call_counts()
    start = time.perf_counter()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = fn(*args)
    seconds = time.perf_counter() - start
    texts = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    return out, kern.call_count("forward_matvec"), texts, seconds


def summary(texts):
    """One line per warning: the residual it reports and the cause it names."""
    if not texts:
        return "no warning"
    lines = []
    for text in texts:
        reached = re.search(r"residual (\S+) reached", text)
        cause = ("stalled at float32's limit" if "stalled" in text else
                 "used all its steps" if "used all its steps" in text else
                 "broke down" if "broke down" in text else
                 "singular or indefinite" if "singular or indefinite" in text else "?")
        lines.append(f"WARNS: residual {reached.group(1) if reached else '?'}, cause: {cause}")
    return "; ".join(lines)


def show_warnings(texts):
    for text in texts:
        print("      text: " + text)


def predict_case(x, xs, opts):
    k = kernel64(x, x)
    k[np.diag_indices_from(k)] += MEAN_NOISE
    chol = cholesky_lower(k.copy())
    draws = chol @ np.random.default_rng(opts.seed + 1).standard_normal((N, opts.draws))
    targets = (0.5 * draws / draws.std(axis=0)).astype(np.float32)
    alphas = solve_triangular(chol, solve_triangular(chol, targets.astype(np.float64),
                                                     lower=True), lower=True, trans=1)
    del chol
    k_star = kernel64(xs, x)
    print(f"\npredict, means only: n = {N}, noise {MEAN_NOISE}, max_cg_iter {MAX_CG_ITER}; "
          f"targets: {opts.draws} draws from the GP (seed {opts.seed + 1}), each rescaled to a "
          f"standard deviation of 0.5; {N_TEST} test points")
    with ref.ReferenceKernel(x, [LENGTHSCALE, OUTPUTSCALE], noise=MEAN_NOISE,
                             route=opts.route) as kern:
        info = kern.provider_info()
        for d in range(opts.draws):
            y, alpha_dense = targets[:, d], alphas[:, d]
            mean_dense = k_star @ alpha_dense
            for tol in (CG_TOL, CG_TOL / 10):
                out, products, texts, seconds = call(
                    engine.predict, kern, info, y, xs, np.float32([LENGTHSCALE, OUTPUTSCALE]),
                    MEAN_NOISE, 0.0, 0, MAX_CG_ITER, tol)
                mean = np.asarray(out["mean"], np.float64)
                err = np.abs(mean - mean_dense)
                line = (f"  draw {d}, cg_tol {tol:g}{'' if tol == CG_TOL else ' (floor check)'}: "
                        f"{products} products, {summary(texts)}; mean max error {err.max():.3e}, "
                        f"relative {np.linalg.norm(mean - mean_dense) / np.linalg.norm(mean_dense):.3e}")
                if "cached_alpha" in out:
                    a = np.asarray(out["cached_alpha"], np.float64)
                    residual = np.linalg.norm(y - k @ a) / np.linalg.norm(y)
                    line += (f"; alpha relative error "
                             f"{np.linalg.norm(a - alpha_dense) / np.linalg.norm(alpha_dense):.3e}, "
                             f"true residual (float64) {residual:.3e}")
                print(line + f"; {seconds:.1f} s", flush=True)
                show_warnings(texts)


def icm_case(x, xs, opts):
    rng = np.random.default_rng(opts.seed + 2)
    rhs = rng.standard_normal((N, 2)).astype(np.float32)
    kx = kernel64(x, x)
    k_star = kernel64(xs, x)
    r = rhs.astype(np.float64).T.reshape(-1)  # task-major: r[t n + i] = rhs[i, t]
    print(f"\nsample_multi_output_pathwise: n = {N}, T = 2, B = [[1, 0.5], [0.5, 1]], "
          f"max_cg_iter {MAX_CG_ITER}, cg_tol {CG_TOL:g}, pathwise_rhs standard normal; "
          f"{N_TEST} test points")
    with ref.ReferenceKernel(x, [LENGTHSCALE, OUTPUTSCALE], noise=0.0, route=opts.route) as kern:
        for v in TASK_NOISES:
            a = np.kron(TASK_MATRIX, kx)
            a[np.diag_indices_from(a)] += v
            sol = spd_solve(a, r)
            del a
            want = (np.kron(TASK_MATRIX, k_star) @ sol).reshape(2, -1).T
            out, products, texts, seconds = call(
                mo.sample_multi_output_pathwise, kern, kern.provider_info(), rhs,
                TASK_MATRIX.astype(np.float32), xs, np.float32([LENGTHSCALE, OUTPUTSCALE]),
                np.full(2, v, np.float32), MAX_CG_ITER, CG_TOL)
            c = np.asarray(out["correction"], np.float64)
            print(f"  task noise {v:g}: {products} products, {summary(texts)}; correction "
                  f"relative error {np.linalg.norm(c - want) / np.linalg.norm(want):.3e}, "
                  f"max error {np.abs(c - want).max():.3e}; {seconds:.1f} s", flush=True)
            show_warnings(texts)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--side", type=float, default=5.0,
                        help="the points lie uniformly on [0, side]^2")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--draws", type=int, default=3,
                        help="target draws of the predict case (the points stay the same)")
    parser.add_argument("--route", default="matrix_free", choices=("matrix_free", "materialized"))
    opts = parser.parse_args()

    print("engine:     " + os.path.dirname(os.path.abspath(engine.__file__)))
    print("front end:  " + ref.library_path())
    print(f"points:     {N} uniform on [0, {opts.side:g}]^2 (seed {opts.seed}), lengthscale "
          f"{LENGTHSCALE}, outputscale {OUTPUTSCALE}, route {opts.route}")
    start = time.perf_counter()
    rng = np.random.default_rng(opts.seed)
    x = rng.uniform(0.0, opts.side, size=(N, 2)).astype(np.float32)
    xs = rng.uniform(0.0, opts.side, size=(N_TEST, 2)).astype(np.float32)
    predict_case(x, xs, opts)
    icm_case(x, xs, opts)
    print(f"\n{time.perf_counter() - start:.0f} s in all")


if __name__ == "__main__":
    main()
