"""Fits a linear model of coregionalisation to three US macroeconomic series
with norvane and compares it with a dense float64 LMC fit.

The data are those of the ICM example (examples/macro_icm_demo.py, whose
loader is reused): the quarterly US unemployment rate, 3-month T-bill rate and
inflation rate of 1959-2009 shipped with statsmodels, standardised, as three
tasks observed at the same 203 quarters. Two latent RBF kernels of the
reference front end (a short and a long lengthscale, in years) are mixed over
the tasks by task matrices A_r = L_r L_r^T + diag(v_r); norvane_jit_engine_lmc
.train_lmc learns the kernels, the task matrices, the per-task noise and means
by BBMM training. The dense reference fits the same model from the same
starting point by L-BFGS on the exact float64 likelihood. Both are reported as
the dense per-observation negative log marginal likelihood.

    make demo-lmc        (or: PYTHONPATH=build/python:frontend/python python examples/lmc_macro_demo.py)
"""

import argparse
import os
import sys
import time


os.environ.setdefault("OMP_WAIT_POLICY", "passive")
# Both BLAS libraries in the process (numpy's and the engine's) take their
# thread count from here; oversubscribed pools spin against each other.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _norvane_paths  # noqa: E402

_norvane_paths.add_checkout_modules()

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import norvane_dense_lmc as dense  # noqa: E402
import norvane_jit_engine_lmc as lmc  # noqa: E402
import norvane_reference as ref  # noqa: E402
from macro_icm_demo import TASKS as SERIES, load_macro as load_icm_series  # noqa: E402


def load_macro():
    """(years since the first quarter, the three series standardised: (n, 3))."""
    years, values = load_icm_series()
    return years - years[0], (values - values.mean(0)) / values.std(0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--iters", type=int, default=200)
    parser.add_argument("--lr", type=float, default=0.05)
    args = parser.parse_args()

    x, y = load_macro()
    n, T = y.shape
    R = 2
    kernel0 = [[1.0, 1.0], [8.0, 1.0]]   # [lengthscale (years), outputscale] per latent
    noise0, mean0 = [0.5] * T, [0.0] * T
    print(f"US macro series: {n} quarters x {T} series ({', '.join(SERIES)}), "
          f"{R} latent RBF kernels")

    kernels = [ref.ReferenceKernel(x.reshape(-1, 1), k, noise=0.0) for k in kernel0]
    infos = [k.provider_info() for k in kernels]
    start = time.perf_counter()
    out = lmc.train_lmc(infos, kernel0, [[True, True]] * R, y, T, args.iters, args.lr, False,
                        10, 200, 0.01, 20, 0, 0.5, 30, noise0, None, False, mean0)
    engine_s = time.perf_counter() - start
    learned = dense.LMCParams([np.array(p, float) for p in out["params_per_latent"]],
                              out["L_factors"].astype(float), out["var_diag"].astype(float),
                              np.array(out["noise_per_task"]), np.array(out["mean_per_task"]))

    init = dense.initial_params(R, T, kernel0, noise0, mean0)
    start = time.perf_counter()
    fitted = dense.fit(x, y, init)
    dense_s = time.perf_counter() - start

    print(f"\n{'dense per-observation NLL':<34}{'value':>10}")
    print(f"{'  at the starting point':<34}{dense.nll(x, y, init):>10.4f}")
    print(f"{'  norvane train_lmc (learned)':<34}{dense.nll(x, y, learned):>10.4f}"
          f"   ({out['iterations']} iterations, {engine_s:.1f} s; engine estimate "
          f"{out['final_nll']:.4f})")
    print(f"{'  dense float64 LMC fit':<34}{dense.nll(x, y, fitted):>10.4f}   (L-BFGS, {dense_s:.1f} s)")
    print("\nlearned lengthscales (years):",
          ", ".join(f"{p[0]:.2f}" for p in out["params_per_latent"]), " dense:",
          ", ".join(f"{k[0]:.2f}" for k in fitted.kernel))
    print("learned noise per series:", ", ".join(f"{v:.3f}" for v in out["noise_per_task"]),
          " dense:", ", ".join(f"{v:.3f}" for v in fitted.noise))
    for k in kernels:
        k.close()


if __name__ == "__main__":
    main()
