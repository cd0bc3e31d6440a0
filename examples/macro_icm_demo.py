"""Fits a multi-output (ICM) GP to three quarterly US macro series with norvane
and compares it with a dense float64 ICM GP fitted in numpy.

The data are the quarterly US macro series of 1959-2009 shipped with
statsmodels (statsmodels.datasets.macrodata); the tasks are the unemployment
rate, the 3-month T-bill rate and the inflation rate, over time in years. One
quarter in five is held out (the same quarters for every task). The engine
learns an RBF lengthscale, the outputscale, a 3 x 3 task covariance, a noise
and a mean per task by BBMM training through
norvane_jit_engine_multi_output.train_multi_output, then predicts the held-out
quarters (mean, exact and LOVE variances) through predict_multi_output. The
dense reference fits the same model by exact maximum likelihood (L-BFGS with
Cholesky factorisations of the full nT x nT covariance).

predict_multi_output takes one noise shared by the tasks; the engine's model
has one per task, so the variances of each task come from a call with that
task's learned noise (exact when the noises are equal; the means are exact),
and the task's noise is added for the predictive variance of an observation.

    make demo-icm        (or: PYTHONPATH=build/python:frontend/python python examples/macro_icm_demo.py)
"""

import argparse
import os
import time

os.environ.setdefault("OMP_WAIT_POLICY", "passive")
# The problem is small: one BLAS thread for numpy's dense reference, whose own
# thread pool otherwise spins against the engine's on a busy machine (set
# before numpy is first imported).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _norvane_paths  # noqa: E402

_norvane_paths.add_checkout_modules()
_norvane_paths.add_torch_stand_in()

import norvane_dense_gp as dense  # noqa: E402
import norvane_dense_icm as icm  # noqa: E402
import norvane_jit_engine_multi_output as mo  # noqa: E402
import norvane_reference as ref  # noqa: E402

TASKS = ("unemp", "tbilrate", "infl")


def load_macro():
    """(decimal year (n,), values (n, T)) of the three series; no value is missing."""
    from statsmodels.datasets import macrodata

    frame = macrodata.load_pandas().data
    years = frame["year"].to_numpy() + (frame["quarter"].to_numpy() - 1) / 4.0
    return years, frame[list(TASKS)].to_numpy(dtype=np.float64)


def train_engine(info, y, init_lengthscale, iterations, print_every):
    num_tasks = y.shape[1]

    def on_progress(event):
        stats = event["stats"]
        if event["phase"] == "iteration" and (event["current"] % print_every == 0
                                              or event["current"] == event["total"]):
            parts = [f"iter {event['current']:4d}/{event['total']}"]
            if "nll" in stats:
                parts.append(f"nll/obs {stats['nll']:9.5f}")
            if "cg_iter" in stats:
                parts.append(f"cg {stats['cg_iter']:3d}")
            if "iter_ms" in stats:
                parts.append(f"{stats['iter_ms']:7.1f} ms")
            print("  " + "  ".join(parts), flush=True)

    args = [info, y.astype(np.float32),
            np.array([init_lengthscale, 1.0], dtype=np.float32),   # initial_params
            np.array([True, False]),   # trainable_mask: the ICM outputscale carries the scale
            np.full(num_tasks, 0.1, dtype=np.float32),              # initial_noise_per_task
            1.0,                       # initial_outputscale
            np.zeros(num_tasks, dtype=np.float32),                  # initial_mean_per_task
            num_tasks,
            iterations,                # max_iter
            0.05,                      # lr
            -1,                        # task_rank: full
            False,                     # verbose
            16,                        # num_probes
            300,                       # max_cg_iter
            0.01,                      # cg_tol
            20,                        # precond_rank
            0,                         # precond_method
            0.5,                       # precond_rebuild_threshold
            50,                        # max_tridiag_iter
            20,                        # early_stop_patience
            0.0,                       # early_stop_tol: early stopping off
            True,                      # use_cosine_lr
            None,                      # observation_noise: learned per task
            on_progress, 1]
    start = time.perf_counter()
    result = mo.train_multi_output(*args)
    return result, time.perf_counter() - start


def engine_predict(info, result, x_test, variance_method):
    """Posterior means of the observations and noise-free variances, (n_test, T).

    predict_multi_output takes one noise shared by the tasks; the variances of
    task k come from the call with task k's own noise (the means, from any of
    the calls, are exact)."""
    num_tasks = result["num_tasks"]
    b = np.asarray(result["B_flat"]).reshape(num_tasks, num_tasks)
    weights, q, scales = icm.latent_form(result["alpha"], b, result["outputscale"])
    mean = var = None
    for k, noise in enumerate(result["noise_per_task"]):
        out = mo.predict_multi_output(
            info, weights.astype(np.float32), q.astype(np.float32), scales.astype(np.float32),
            x_test.reshape(-1, 1).astype(np.float32),
            np.asarray(result["params"], dtype=np.float32), noise, variance_method,
            500,      # max_cg_iter
            1e-4,     # cg_tol
            20,       # exact_precond_rank
            0)        # lanczos_rank_override: the default rank
        if mean is None:
            mean = out["mean"] + np.asarray(result["mean_per_task"])[None, :]
            var = np.empty_like(out["variance"])
        var[:, k] = out["variance"][:, k]
    return mean, var


def report(label, y_true, mean, var, seconds):
    print(f"  {label:26s}", end="")
    for k in range(y_true.shape[1]):
        rmse, msse, cover = dense.calibration(y_true[:, k], mean[:, k], var[:, k])
        print(f"  {rmse:6.3f} {msse:5.2f} {100 * cover:5.1f}%", end="")
    print(f"  {seconds:7.2f} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--iterations", type=int, default=80)
    parser.add_argument("--print-every", type=int, default=10)
    parser.add_argument("--seed", type=int, default=0)
    opts = parser.parse_args()

    years, values = load_macro()
    rng = np.random.default_rng(opts.seed)
    test_mask = rng.random(years.size) < 0.2
    t0 = years.min()
    x_train, x_test = years[~test_mask] - t0, years[test_mask] - t0
    mu, sd = values[~test_mask].mean(axis=0), values[~test_mask].std(axis=0)
    y_train = (values[~test_mask] - mu) / sd
    y_test = values[test_mask]
    n, num_tasks = y_train.shape
    print(f"US macro data {years.min():.0f}-{years.max():.0f}, tasks {', '.join(TASKS)}: "
          f"{years.size} quarters, {n} for training ({n * num_tasks} observations), "
          f"{x_test.size} held out per task")

    init_lengthscale = 2.0  # years
    print(f"\nnorvane: BBMM training of an ICM model, RBF data kernel "
          f"({opts.iterations} Adam iterations)")
    kern = ref.ReferenceKernel(x_train.reshape(-1, 1).astype(np.float32), [init_lengthscale, 1.0],
                               noise=0.0)
    info = kern.provider_info()
    result, train_s = train_engine(info, y_train, init_lengthscale, opts.iterations,
                                   opts.print_every)
    b = np.asarray(result["B_flat"]).reshape(num_tasks, num_tasks)
    print(f"  learned in {train_s:.1f} s ({result['iterations']} iterations): lengthscale "
          f"{result['params'][0]:.3f} y, outputscale {result['outputscale']:.3f}, noise per task "
          + ", ".join(f"{v:.4f}" for v in result["noise_per_task"]))

    print("\ndense float64 ICM GP: maximum likelihood by L-BFGS with Cholesky factorisations")
    start = time.perf_counter()
    opt = icm.fit(x_train, y_train, lengthscale=init_lengthscale)
    dense_train_s = time.perf_counter() - start
    print(f"  fitted in {dense_train_s:.1f} s: lengthscale {opt.lengthscale:.3f} y, noise per "
          "task " + ", ".join(f"{v:.4f}" for v in opt.noise))
    engine_model = icm.DenseICMParams(
        lengthscale=result["params"][0], kernel_outputscale=result["params"][1],
        outputscale=result["outputscale"], task_matrix=b,
        noise=np.asarray(result["noise_per_task"]), mean=np.asarray(result["mean_per_task"]))
    print(f"  NLL per observation: dense optimum {icm.nll(x_train, y_train, opt):.5f}, "
          f"engine's parameters {icm.nll(x_train, y_train, engine_model):.5f} "
          f"(engine's own estimate {result['final_nll']:.5f})")

    print("\nheld-out quarters, in the series' own units: RMSE, mean standardized squared "
          "error, 95% coverage per task")
    print(f"  {'':26s}" + "".join(f"  {name:>20s}" for name in TASKS) + "      time")
    to_units = lambda m, v: (m * sd + mu, v * sd ** 2)  # noqa: E731
    noise = np.asarray(result["noise_per_task"])[None, :]
    for label, method in (("norvane, exact variance", 2), ("norvane, LOVE variance", 1)):
        start = time.perf_counter()
        mean, var = engine_predict(info, result, x_test, method)
        report(label, y_test, *to_units(mean, var + noise), time.perf_counter() - start)
    start = time.perf_counter()
    d_mean, d_var = icm.posterior(x_train, y_train, x_test, opt)
    report("dense float64 ICM GP", y_test, *to_units(d_mean, d_var + opt.noise[None, :]),
           time.perf_counter() - start)
    kern.close()


if __name__ == "__main__":
    main()
