"""norvane_jit_engine on numerically hard problems, held against dense float64
references: LOVE variances over a table of Lanczos ranks, likelihoods of
(near-)singular operators, and NaN that arises inside a solve."""
import numpy as np
import pytest

import norvane_dense_gp as dense
import norvane_jit_engine as engine
import norvane_reference as ref
from binding_test_support import device_objects_released, raises_exception


@pytest.fixture(autouse=True)
def no_device_leaks():
    """Every call, failed or not, releases its context and buffers."""
    yield from device_objects_released(engine)


def predict_args(info, y, xs, params, noise, mean, method, extra=()):
    return [info, np.asarray(y, dtype=np.float32), np.asarray(xs, dtype=np.float32),
            np.asarray(params, dtype=np.float32), noise, mean, method, *extra]


# ---- LOVE variances over the Lanczos rank --------------------------------------


def smooth_rbf_problem():
    """A few hundred points of a smooth RBF kernel with small noise; test points
    inside the data and up to 0.8 length scales outside."""
    rng = np.random.default_rng(1)
    x = rng.uniform(0.0, 4.0, 300)
    return x, np.sin(x) + 0.1 * rng.standard_normal(x.size), np.linspace(-1.2, 5.2, 80), 1.5


def demo_problem():
    """A stand-in for the CO2 demo: weekly points over six years, the demo's
    starting hyperparameters (length scale half a year, unit scale, noise 0.01)."""
    rng = np.random.default_rng(2)
    x = np.arange(0.0, 6.0, 1.0 / 52.0)
    y = np.sin(2.0 * np.pi * x) + 0.1 * rng.standard_normal(x.size)
    return x, y, np.linspace(-0.5, 6.5, 80), 0.5


@pytest.mark.parametrize("problem", [smooth_rbf_problem, demo_problem],
                         ids=["smooth rbf", "demo kernel"])
def test_love_variance_error_never_grows_with_the_rank(problem):
    x, y, xs, ls = problem()
    n, outputscale, noise = x.size, 1.0, 1e-2
    p = dense.DenseGPParams(lengthscale=np.array([ls]), outputscale=outputscale, noise=noise,
                            mean=0.0)
    _, exact = dense.predict(x, y, xs, p)
    ranks = [10, 20, 50, 100, 200, n - 5, n]
    errors = []
    with ref.ReferenceKernel(x.reshape(-1, 1).astype(np.float32), [ls, outputscale],
                             noise=noise, route="materialized") as kern:
        for rank in ranks:
            out = engine.predict(*predict_args(kern.provider_info(), y, xs.reshape(-1, 1),
                                               [ls, outputscale], noise, 0.0, 1,
                                               extra=(100, 0.01, 10, rank)))
            var = out["variance"].astype(np.float64)
            # The Krylov approximation can only overestimate: a variance below
            # the exact one is overconfidence. Float32 rounding alone moves
            # these variances by up to about 1.3e-4 (over other draws of the
            # same problem, whichever way the kernel entries are rounded).
            assert np.all(var > exact - 2e-4 * outputscale), f"rank {rank}"
            errors.append(np.max(np.abs(var - exact)) / outputscale)
    # Growth beyond that rounding would be the Krylov space breaking down.
    table = dict(zip(ranks, errors))
    for (r0, e0), (r1, e1) in zip(list(table.items()), list(table.items())[1:]):
        assert e1 <= e0 + 2e-4, f"error grows from rank {r0} to {r1}: {table}"
    assert table[n] < 2e-4, table


# ---- likelihoods of singular operators ---------------------------------------------


def train_args(info, y, params, noise, *, use_preconditioner=True, learn_noise=True, max_iter=6,
               extra=()):
    return [info, np.asarray(y, dtype=np.float32), np.asarray(params, dtype=np.float32), noise,
            max_iter, 0.05, 16, 200, 1e-3, 10, False, False, use_preconditioner, 50, 0.5, 0, 0.0,
            False, 10, 1e-4, learn_noise, *extra]


@pytest.mark.parametrize("use_preconditioner", [True, False], ids=["preconditioned", "plain"])
def test_singular_operator_never_reports_an_impossible_likelihood(use_preconditioner):
    """learn_noise=False trains with scalar noise 0: a smooth kernel alone is
    singular, CG on it diverges and its inverse quadratic form can come out
    negative. Such an evaluation is NaN (and recovered from), never a best."""
    rng = np.random.default_rng(0)
    x = np.sort(rng.uniform(0.0, 4.0, 48)).reshape(-1, 1)
    y = np.sin(2.0 * x[:, 0]) + 0.3 + 0.1 * rng.standard_normal(x.shape[0])
    n, ls = x.shape[0], 2.0
    with pytest.raises(np.linalg.LinAlgError):  # singular in float64 as well
        np.linalg.cholesky(dense.rbf(x, x, [ls], 1.0))
    with ref.ReferenceKernel(x.astype(np.float32), [ls, 1.0], noise=0.0) as kern:
        out = engine.train(*train_args(kern.provider_info(), y, [ls, 1.0], 0.1,
                                       use_preconditioner=use_preconditioner,
                                       learn_noise=False))
    assert out["noise"] == 0.0
    # Targets with a component outside the kernel's range make the likelihood
    # fall as the noise grows from 0: the dense likelihood with noise 1e-6
    # bounds every possible noise-free value from below.
    reported = [out["final_nll"], *out["nll_history"]]
    assert all(np.isfinite(v) for v in reported)
    p = dense.DenseGPParams(lengthscale=np.array(out["params"][:1]),
                            outputscale=out["params"][1], noise=1e-6, mean=out["mean"])
    bound = dense.nll_and_grad(x, y, p)[0] / n
    assert out["final_nll"] >= bound, (out["final_nll"], bound)


# ---- NaN that arises inside a solve ----------------------------------------------------


def small_problem():
    rng = np.random.default_rng(7)
    x = np.sort(rng.uniform(0.0, 4.0, 48)).reshape(-1, 1)
    y = np.sin(2.0 * x[:, 0]) + 0.3 + 0.1 * rng.standard_normal(x.shape[0])
    return x.astype(np.float32), y, np.linspace(-0.2, 4.2, 20).reshape(-1, 1)


def predict_counting(x, y, xs, method, nan_call=0):
    """predict with variance `method`, the nan_call-th forward product (from the
    start of the call, 0: none) returning NaN; (result, forward products made)."""
    with ref.ReferenceKernel(x, [1.0, 1.0], noise=0.1) as kern:
        info = kern.provider_info()
        if nan_call:
            kern.nan_on_call("forward_matvec", nan_call)
        out = engine.predict(*predict_args(info, y, xs, [1.0, 1.0], 0.1, 0.5, method,
                                           extra=(200, 1e-6)))
        return out, kern.call_count("forward_matvec")


@pytest.mark.parametrize("method, after_mean", [(0, 0), (0, 2), (1, 0), (1, 1), (2, 0), (2, 1)],
                         ids=["mean, first product", "mean, third product",
                              "LOVE root, first product", "LOVE root, second product",
                              "exact variance, first product", "exact variance, second product"])
def test_nan_from_a_routine_reaches_the_prediction(method, after_mean):
    """A routine that returns NaN in the middle of a solve: the call fails naming
    the affected output, which is never the iterate before the fault (for the
    mean's first product: zero weights and a mean equal to the offset
    everywhere)."""
    x, y, xs = small_problem()
    clean, _ = predict_counting(x, y, xs, method)
    _, mean_calls = predict_counting(x, y, xs, 0)
    p = dense.DenseGPParams(lengthscale=np.array([1.0]), outputscale=1.0, noise=0.1, mean=0.5)
    exact_mean, exact_var = dense.predict(x, y, xs, p)
    np.testing.assert_allclose(clean["mean"], exact_mean, atol=2e-3)
    if method:
        np.testing.assert_allclose(clean["variance"], exact_var, atol=2e-3)

    call = 1 + after_mean if method == 0 else mean_calls + 1 + after_mean
    # The means are checked first: a refused variance means finite means.
    output = "mean" if method == 0 else "variance"
    with raises_exception(rf"^predict: the predictive {output} at test point \d+ is nan: .*"
                          r"a covariance routine returned a value that is not finite"):
        predict_counting(x, y, xs, method, call)


def test_nan_from_a_routine_inside_a_likelihood_solve_is_recovered_from():
    """The evaluation whose solve met the NaN counts as NaN: training restores its
    best state (a "nan" event) instead of taking the broken solve's likelihood."""
    x, y, _ = small_problem()
    events = []
    with ref.ReferenceKernel(x, [1.0, 1.0], noise=0.1) as kern:
        info = kern.provider_info()
        engine.train(*train_args(info, y, [1.0, 1.0], 0.1, max_iter=0))
        build_calls = kern.call_count("forward_matvec")
        kern.reset_call_counts()
        kern.nan_on_call("forward_matvec", build_calls + 3)  # inside the first solve
        out = engine.train(*train_args(info, y, [1.0, 1.0], 0.1, max_iter=3,
                                       extra=(1e-6, 0.01, events.append, 1)))
    phases = [e["phase"] for e in events if e["phase"] in ("iteration", "nan")]
    assert phases == ["nan", "iteration", "iteration"], phases
    assert len(out["nll_history"]) == 2
