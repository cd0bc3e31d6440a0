"""Fits a GP to the weekly Mauna Loa CO2 series with norvane and compares it
with a dense float64 exact GP fitted in numpy.

The data are the weekly atmospheric CO2 concentrations (ppm) of 1958-2001
shipped with statsmodels (statsmodels.datasets.co2). One point in five is held
out at random; the engine learns the hyperparameters of an RBF kernel (the
reference front end's routines) by BBMM training through
norvane_jit_engine.train, then predicts the held-out mean and variance
(exact and LOVE) through norvane_jit_engine.predict. The dense reference fits
the same model (RBF kernel, constant mean, Gaussian noise) by exact maximum
likelihood with Cholesky factorisations.

    make demo-co2        (or: PYTHONPATH=build/python:frontend/python python examples/co2_demo.py)
"""

import argparse
import os
import time

import numpy as np

# The engine's OpenMP kernels and OpenBLAS's own threads take turns; idle
# threads of either pool must sleep rather than spin, or they starve each other.
os.environ.setdefault("OMP_WAIT_POLICY", "passive")

import _norvane_paths  # noqa: E402

_norvane_paths.add_checkout_modules()

import norvane_dense_gp as dense  # noqa: E402
import norvane_jit_engine as engine  # noqa: E402
import norvane_reference as ref  # noqa: E402


def load_co2():
    """(decimal year, ppm) of every weekly observation that has a value."""
    from statsmodels.datasets import co2

    frame = co2.load_pandas().data.dropna()
    index = frame.index
    years = index.year + (index.day_of_year - 1) / 365.25
    return np.asarray(years, dtype=np.float64), frame["co2"].to_numpy(dtype=np.float64)


def train_engine(info, y, init_params, init_noise, iterations, verbose_every):
    events = []

    def on_progress(event):
        events.append(event)
        stats = event["stats"]
        if event["phase"] == "iteration" and (event["current"] % verbose_every == 0
                                              or event["current"] == event["total"]):
            parts = [f"iter {event['current']:4d}/{event['total']}",
                     f"nll {stats['nll']:10.4f}"]
            if "noise" in stats:
                parts.append(f"noise {stats['noise']:.5f}")
            if "cg_iter" in stats:
                parts.append(f"cg {stats['cg_iter']:3d}")
            if "iter_ms" in stats:
                parts.append(f"{stats['iter_ms']:7.1f} ms")
            print("  " + "  ".join(parts), flush=True)

    args = [info, y.astype(np.float32), np.asarray(init_params, dtype=np.float32), init_noise,
            iterations,  # max_iter
            0.1,         # lr
            16,          # num_probes
            200,         # max_cg_iter
            0.01,        # cg_tol
            20,          # precond_rank
            False,       # verbose
            False,       # use_cosine_lr
            True,        # use_preconditioner
            50,          # max_tridiag_iter
            0.5,         # precond_rebuild_threshold
            0,           # precond_method
            0.0,         # constant_mean
            False, 10, 1e-4, True, 1e-6, 0.01,
            on_progress, 1]
    start = time.perf_counter()
    result = engine.train(*args)
    return result, time.perf_counter() - start, events


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--iterations", type=int, default=60)
    parser.add_argument("--holdout", type=float, default=0.2)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--route", choices=("materialized", "matrix_free"),
                        default="materialized")
    parser.add_argument("--print-every", type=int, default=1)
    opts = parser.parse_args()

    years, ppm = load_co2()
    rng = np.random.default_rng(opts.seed)
    test_mask = rng.random(years.size) < opts.holdout
    # Inputs in years since the first observation; targets standardised with
    # the training points' statistics, reported back in ppm.
    t0 = years.min()
    x_train, x_test = years[~test_mask] - t0, years[test_mask] - t0
    y_mean, y_std = ppm[~test_mask].mean(), ppm[~test_mask].std()
    y_train = (ppm[~test_mask] - y_mean) / y_std
    y_test_ppm = ppm[test_mask]
    print(f"Mauna Loa weekly CO2 {years.min():.0f}-{years.max():.0f}: {years.size} observations, "
          f"{x_train.size} for training, {x_test.size} held out")

    # One starting point for both fits: half a year, unit scale, small noise.
    init = dense.DenseGPParams(lengthscale=np.array([0.5]), outputscale=1.0, noise=0.01,
                               mean=0.0)

    # --- norvane -----------------------------------------------------------------
    print(f"\nnorvane: BBMM training of an RBF kernel ({opts.route} route, "
          f"{opts.iterations} Adam iterations)")
    kern = ref.ReferenceKernel(x_train.reshape(-1, 1).astype(np.float32),
                               init.kernel_params, route=opts.route, noise=init.noise)
    info = kern.provider_info()
    result, train_s, _ = train_engine(info, y_train, init.kernel_params, init.noise,
                                      opts.iterations, opts.print_every)
    learned = dense.DenseGPParams(lengthscale=np.array(result["params"][:1]),
                                  outputscale=result["params"][1], noise=result["noise"],
                                  mean=result["mean"])
    print(f"  learned in {train_s:.1f} s: lengthscale {learned.lengthscale[0]:.4f} y, "
          f"outputscale {learned.outputscale:.4f}, noise {learned.noise:.6f}, "
          f"mean {learned.mean:.4f}")

    xs = x_test.reshape(-1, 1).astype(np.float32)
    predictions = {}
    for name, method in (("exact", 2), ("LOVE", 1)):
        start = time.perf_counter()
        out = engine.predict(info, y_train.astype(np.float32), xs,
                             np.asarray(learned.kernel_params, dtype=np.float32), learned.noise,
                             learned.mean, method,
                             500,    # max_cg_iter: the noise is small, K is ill-conditioned
                             1e-4,   # cg_tol
                             50)     # exact_precond_rank
        predictions[name] = (out["mean"], out["variance"], time.perf_counter() - start)

    # --- dense float64 reference ----------------------------------------------------
    print("\ndense float64 exact GP: maximum likelihood by BFGS with Cholesky factorisations")
    start = time.perf_counter()
    opt, opt_nll = dense.fit(x_train, y_train, init)
    dense_train_s = time.perf_counter() - start
    start = time.perf_counter()
    d_mean, d_var = dense.predict(x_train, y_train, x_test, opt)
    dense_pred_s = time.perf_counter() - start
    engine_nll, _ = dense.nll_and_grad(x_train, y_train, learned)
    print(f"  fitted in {dense_train_s:.1f} s: lengthscale {opt.lengthscale[0]:.4f} y, "
          f"outputscale {opt.outputscale:.4f}, noise {opt.noise:.6f}, mean {opt.mean:.4f}")
    print(f"  exact NLL at the dense optimum {opt_nll:.3f}, at norvane's hyperparameters "
          f"{engine_nll:.3f} (n = {x_train.size})")

    # --- held-out figures, in ppm ------------------------------------------------------
    print(f"\nheld-out figures on {x_test.size} points (ppm; MSSE ~ 1 and coverage ~ 0.95 "
          "mean well calibrated)")
    print(f"  {'model':32s} {'RMSE':>8s} {'MSSE':>8s} {'95% cover':>10s} {'predict s':>10s}")
    rows = [(f"norvane, {name} variance", m, v, s) for name, (m, v, s) in predictions.items()]
    rows.append(("dense float64 GP", d_mean, d_var, dense_pred_s))
    for label, m, v, s in rows:
        mean_ppm = y_mean + y_std * np.asarray(m, dtype=np.float64)
        var_ppm = (y_std ** 2) * np.asarray(v, dtype=np.float64)
        rmse, msse, cover = dense.calibration(y_test_ppm, mean_ppm, var_ppm)
        print(f"  {label:32s} {rmse:8.4f} {msse:8.3f} {cover:10.3f} {s:10.2f}")
    print(f"\ntraining time: norvane {train_s:.1f} s, dense reference {dense_train_s:.1f} s")
    kern.close()


if __name__ == "__main__":
    main()
