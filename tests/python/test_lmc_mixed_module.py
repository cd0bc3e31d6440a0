"""norvane_jit_engine_lmc.train_lmc_mixed end to end over the reference front
end's mixed routines (RBF x "cr" correlations, one covariance object per
latent): the 25 result keys in order with their shapes and dtypes, the
argument messages, route and events, a short fit against the dense float64
mixed LMC likelihood, and the release of every device object after each call."""
import re

import numpy as np
import pytest

import norvane_categorical as nc
import norvane_dense_lmc_mixed as dense
import norvane_jit_engine_lmc as lmc
import norvane_reference as ref
from binding_test_support import device_objects_released, raises_exception
from lmc_dense_fit import bfgs, holding, with_differences

N, T, R = 40, 2, 2
SPEC = [("cr", 3)]
SPEC_FIELD = [{"levels": 3, "kernel_type": "cr"}]

KEYS = [
    "status", "model_type", "num_latents", "num_tasks", "n", "final_nll", "iterations",
    "converged", "max_tridiag_iter", "precond_rebuild_threshold", "precond_rebuild_count",
    "precond_rank", "precond_method", "training_route", "materialization_mode",
    "params_per_latent", "cat_params_per_latent", "noise_per_task", "mean_per_task",
    "A_matrices", "L_factors", "var_diag", "alpha", "nll_history", "iter_times_ms",
]
TYPES = {
    "status": str, "model_type": str, "num_latents": int, "num_tasks": int, "n": int,
    "final_nll": float, "iterations": int, "converged": bool, "max_tridiag_iter": int,
    "precond_rebuild_threshold": float, "precond_rebuild_count": int, "precond_rank": int,
    "precond_method": int, "training_route": str, "materialization_mode": int,
    "params_per_latent": list, "cat_params_per_latent": list, "noise_per_task": list,
    "mean_per_task": list, "nll_history": list, "iter_times_ms": list,
}


@pytest.fixture(autouse=True)
def no_device_leaks():
    yield from device_objects_released(lmc)


def make_data(n=N, seed=3):
    rng = np.random.default_rng(seed)
    x = np.sort(rng.uniform(0.0, 4.0, n)).reshape(-1, 1).astype(np.float32)
    codes = rng.integers(0, 3, (n, 1)).astype(np.int32)
    shift = np.array([0.0, 0.6, -0.4])[codes[:, 0]]
    y = np.stack([np.sin(2 * x[:, 0]) + shift,
                  0.5 * np.sin(2 * x[:, 0]) + np.cos(0.5 * x[:, 0]) - shift], 1)
    return x, codes, y + 0.1 * rng.standard_normal((n, T))


@pytest.fixture
def latents():
    x, codes, y = make_data()
    kernels = [ref.ReferenceKernel(x, [0.7, 1.0], noise=0.0),
               ref.ReferenceKernel(x, [1.5, 1.0], noise=0.0)]
    yield x, codes, y, kernels
    for k in kernels:
        k.close()


def args(kernels, y, codes, *, max_iter=3, verbose=False, fixed=None, route=0, extra=()):
    infos = [k.provider_info() for k in kernels]
    return [infos, [[0.7, 1.0], [1.5, 1.0]], y, y.shape[1], [codes, codes],
            [SPEC_FIELD, SPEC_FIELD], [np.zeros(3, np.float32), np.zeros(3, np.float32)],
            max_iter, 0.05, verbose, 4, 50, 0.01, 5, 0, 0.5, 20, [0.2] * y.shape[1],
            fixed, fixed is not None, [0.0] * y.shape[1], route, *extra]


def test_result_keys_shapes_and_dtypes(latents):
    _, codes, y, kernels = latents
    out = lmc.train_lmc_mixed(*args(kernels, y, codes))
    assert list(out) == KEYS
    for key, typ in TYPES.items():
        assert type(out[key]) is typ, key
    assert (out["status"], out["model_type"], out["num_latents"], out["num_tasks"], out["n"]) == \
        ("trained", "lmc_mixed", R, T, N)
    assert out["iterations"] == 3 and len(out["nll_history"]) == 3 and len(out["iter_times_ms"]) == 3
    assert out["precond_rebuild_threshold"] == 0.5 and out["precond_rank"] == 5
    assert (out["training_route"], out["materialization_mode"]) == ("matrix_free", 0)
    for key, shape in [("A_matrices", (R, T, T)), ("L_factors", (R, T, T)), ("var_diag", (R, T)),
                       ("alpha", (N * T,))]:
        assert out[key].dtype == np.float32 and out[key].shape == shape, key
    assert [len(p) for p in out["params_per_latent"]] == [2, 2]
    assert [len(c) for c in out["cat_params_per_latent"]] == [3, 3]
    L, v = out["L_factors"].astype(float), out["var_diag"].astype(float)
    np.testing.assert_allclose(out["A_matrices"], np.einsum("rik,rjk->rij", L, L) +
                               np.stack([np.diag(d) for d in v]), rtol=1e-5)


@pytest.mark.parametrize("route, name, materialize_calls", [
    (0, "matrix_free", False), (1, "materialized", True), (7, "matrix_free", False)],
    ids=["0", "1", "7"])
def test_route_codes(latents, route, name, materialize_calls):
    _, codes, y, kernels = latents
    out = lmc.train_lmc_mixed(*args(kernels, y, codes, max_iter=1, route=route))
    assert (out["training_route"], out["materialization_mode"]) == (name, route)
    assert (kernels[0].call_count("mixed_materialize") > 0) == materialize_calls


@pytest.mark.parametrize("max_iter, scale, status", [
    (0, 1.0, "no_finite_likelihood"),
    (3, 1e30, "no_finite_likelihood"),
    (1, 1.0, "no_accepted_update"),
    (3, 1.0, "trained"),
], ids=["no iteration", "targets x 1e30", "one iteration: no update evaluated", "three iterations"])
def test_status_says_whether_an_update_was_accepted_from_a_finite_likelihood(
        latents, max_iter, scale, status):
    """"trained" only when the reported state came from an update; otherwise
    the starting parameters, and NaN when no likelihood was finite."""
    _, codes, y, kernels = latents
    out = lmc.train_lmc_mixed(*args(kernels, y * scale, codes, max_iter=max_iter))
    assert out["status"] == status
    start = np.array([[0.7, 1.0], [1.5, 1.0]])
    if status == "trained":
        assert np.isfinite(out["final_nll"])
        assert np.abs(np.array(out["params_per_latent"]) - start).max() > 1e-3
        return
    np.testing.assert_allclose(out["params_per_latent"], start, rtol=1e-6)
    np.testing.assert_allclose(out["cat_params_per_latent"], np.full((2, 3), np.log(2.0)), rtol=1e-6)
    np.testing.assert_allclose(out["noise_per_task"], [0.2, 0.2], rtol=1e-6)
    if status == "no_finite_likelihood":
        assert np.isnan(out["final_nll"]) and not out["alpha"].any()
    else:
        assert out["final_nll"] == pytest.approx(out["nll_history"][0], rel=1e-6)


@pytest.mark.parametrize("kind", ["ehh", "hh"])
def test_a_one_level_variable_without_parameters_trains_as_one_level_gd(latents, kind):
    """A one-level variable's matrix is exactly [[1]] whatever its kind: a
    latent whose only variable has no parameters ("ehh" or "hh" of one level)
    trains exactly as with "gd" of one level (its one parameter has a zero
    gradient), beside a latent with "cr" parameters."""
    _, _, y, kernels = latents
    one = np.zeros((N, 1), np.int32)
    codes3 = (np.arange(N) % 3).reshape(-1, 1).astype(np.int32)

    def run(spec, cat):
        a = args(kernels, y, codes3, max_iter=6)
        a[4] = [one, codes3]
        a[5] = [[{"levels": 1, "kernel_type": spec}], SPEC_FIELD]
        a[6] = [np.array(cat, np.float32), np.zeros(3, np.float32)]
        return lmc.train_lmc_mixed(*a)

    free, gd = run(kind, []), run("gd", [0.3])
    assert free["status"] == gd["status"] == "trained"
    assert np.isfinite(free["nll_history"]).all()
    np.testing.assert_allclose(free["nll_history"], gd["nll_history"], rtol=1e-6)
    for key in ["params_per_latent", "noise_per_task", "mean_per_task"]:
        np.testing.assert_allclose(free[key], gd[key], rtol=1e-6, err_msg=key)
    np.testing.assert_allclose(free["A_matrices"], gd["A_matrices"], rtol=1e-6)
    np.testing.assert_allclose(free["cat_params_per_latent"][1], gd["cat_params_per_latent"][1],
                               rtol=1e-6)
    assert free["cat_params_per_latent"][0] == []


def test_likelihood_and_weights_with_fixed_noise_match_dense(latents):
    """One evaluation at the starting model with a fixed noise that differs
    per point and task: the representer weights (a converged solve) against
    the dense solve, the likelihood against the dense value within the
    estimate's spread at 64 probes and a full-rank preconditioner."""
    x, codes, y, kernels = latents
    fixed = np.random.default_rng(4).uniform(0.01, 0.2, (N, T))
    a = args(kernels, y, codes, max_iter=1, fixed=fixed)
    a[10], a[11], a[12], a[13] = 64, 200, 1e-6, N   # probes, CG cap and tolerance, rank
    a[17], a[20] = [0.2, 0.3], [0.1, -0.2]
    out = lmc.train_lmc_mixed(*a)
    L0 = np.array([[[np.sqrt(0.5), 0.0], [0.01 * (r + 1) / R, np.sqrt(0.5)]] for r in range(R)])
    A0 = np.einsum("rik,rjk->rij", L0, L0) + 0.1 * np.eye(T)
    cats = [nc.constrain(SPEC, np.zeros(3))] * R
    K = dense.covariance(x, codes, [[0.7, 1.0], [1.5, 1.0]], [SPEC] * R, cats, A0, [0.2, 0.3])
    K += np.diag(fixed.T.ravel())   # task-major: task t, point i at t n + i
    r = (y - [0.1, -0.2]).T.ravel()
    c = np.linalg.cholesky(K)
    z = np.linalg.solve(c, r)
    want = (0.5 * z @ z + np.log(np.diag(c)).sum() + 0.5 * r.size * np.log(2 * np.pi)) / r.size
    alpha = np.linalg.solve(K, r)
    np.testing.assert_allclose(out["alpha"], alpha, atol=1e-4 * np.abs(alpha).max())
    assert out["final_nll"] == pytest.approx(want, abs=5e-3)
    without = dense.nll(x, codes, y, [[0.7, 1.0], [1.5, 1.0]], [SPEC] * R, cats, A0, [0.2, 0.3],
                        [0.1, -0.2])
    assert abs(without - want) > 0.05


@pytest.mark.parametrize("op, k", [("alloc", 1), ("alloc", 7), ("alloc", 60), ("alloc", 400),
                                   ("copy", 5), ("copy", 200), ("launch", 10), ("sync", 30),
                                   ("gemm", 3)])
def test_injected_device_failure_releases_everything(latents, op, k):
    """A failed device operation anywhere in set-up or an iteration ends the
    call with an Exception; the autouse fixture then finds no live object."""
    _, codes, y, kernels = latents
    lmc._inject_device_failure(op, k)
    try:
        with raises_exception():
            lmc.train_lmc_mixed(*args(kernels, y, codes, max_iter=3))
    finally:
        lmc._inject_device_failure(op, 0)


def test_fit_lowers_the_dense_likelihood(latents):
    x, codes, y, kernels = latents
    out = lmc.train_lmc_mixed(*args(kernels, y, codes, max_iter=25))

    def nll(kernel, cats, A, noise, mean):
        return dense.nll(x, codes, y, kernel, [SPEC] * R, cats, A, noise, mean)

    L0 = np.array([[[np.sqrt(0.5), 0.0], [0.01 * (r + 1) / R, np.sqrt(0.5)]] for r in range(R)])
    A0 = np.einsum("rik,rjk->rij", L0, L0) + 0.1 * np.eye(T)
    before = nll([[0.7, 1.0], [1.5, 1.0]], [nc.constrain(SPEC, np.zeros(3))] * R, A0,
                 [0.2, 0.2], [0.0, 0.0])
    after = nll(out["params_per_latent"], out["cat_params_per_latent"],
                out["A_matrices"].astype(float), out["noise_per_task"], out["mean_per_task"])
    assert after < before - 0.1
    assert abs(out["final_nll"] - after) < 0.05


def test_training_reaches_the_dense_optimum_off_the_plateau():
    """Data drawn from a one-latent mixed model ("cr" over three levels).
    With a full-rank preconditioner rebuilt at every step the likelihood
    estimate is exact, so the state reported must be the best one visited
    (the lowest likelihood of the iteration events, at the parameters
    returned). The dense likelihood is flat along the correlation angles
    near their optimum (it lies at infinite raw values), and where early
    stopping (or the iteration cap) ends on that plateau moves with the
    last bits of every product; so the returned state must be optimal over
    every other parameter with its angles held, and the angles must have
    gone most of the way down the plateau: with the rest optimised, they
    must give more than half of what the best angles give over the initial
    ones (about 93 % whatever the rounding). A small step size keeps Adam's
    scatter off the plateau well inside its bound (at most 0.3e-3 over three
    BLAS kernel sets and three product paths; a step size of 0.15 scatters
    to 1.2e-2), while a trace term weighed 20 % low comes to rest worse with
    the angles held: by 0.9e-2 in the noise gradient, by 0.2e-2 in the task
    matrix gradient."""
    n = 30
    rng = np.random.default_rng(7)
    x = np.sort(rng.uniform(0.0, 4.0, n)).reshape(-1, 1)
    codes = (np.arange(n) % 3).reshape(-1, 1).astype(np.int32)
    A_true = np.array([[1.0, 0.6], [0.6, 0.71]])
    K = dense.covariance(x, codes, [[0.8, 1.0]], [SPEC], [[0.2, 0.6, 1.2]], [A_true], [0.05, 0.08])
    y = (np.linalg.cholesky(K) @ rng.standard_normal(n * T)).reshape(T, n).T + [0.3, -0.2]
    events = []
    with ref.ReferenceKernel(x.astype(np.float32), [1.2, 1.0], noise=0.0) as kernel:
        out = lmc.train_lmc_mixed([kernel.provider_info()], [[1.2, 1.0]], y, T, [codes],
                                  [SPEC_FIELD], [np.zeros(3, np.float32)], 400, 0.03, False, 8,
                                  200, 1e-5, n, 0, 0.0, 2 * n, [0.2, 0.2], None, False, [0.0, 0.0],
                                  0, events.append, 1)
    assert out["status"] == "trained"
    visited = [e["stats"]["nll"] for e in events if e["phase"] in ("iteration", "early_stop")]
    assert len(visited) == out["iterations"] > 20 and out["final_nll"] == min(visited)

    # Free parameters: log kernel parameters, raw "cr" values (softplus), L
    # below its diagonal, log of its diagonal, log task diagonals, log noise,
    # means.
    def unpack(z):
        L = np.array([[np.exp(z[5]), 0.0], [z[6], np.exp(z[7])]])
        return (np.exp(z[:2]), nc.constrain(SPEC, z[2:5]), L @ L.T + np.diag(np.exp(z[8:10])),
                np.exp(z[10:12]), z[12:14])

    def objective(z):
        kernel, cat, A, noise, mean = unpack(z)
        return dense.nll(x, codes, y, [kernel], [SPEC], [cat], [A], noise, mean)

    def packed(kernel, cat, L, var_diag, noise, mean):
        raw = np.log(np.expm1(np.asarray(cat, float)))
        return np.concatenate([np.log(kernel), raw, [np.log(L[0, 0]), L[1, 0], np.log(L[1, 1])],
                               np.log(var_diag), np.log(noise), mean])

    learned = packed(out["params_per_latent"][0], out["cat_params_per_latent"][0],
                     out["L_factors"][0].astype(float), out["var_diag"][0].astype(float),
                     out["noise_per_task"], out["mean_per_task"])
    reached = objective(learned)
    assert out["final_nll"] == pytest.approx(reached, abs=1e-4)
    start = packed([1.2, 1.0], nc.constrain(SPEC, np.zeros(3)),
                   np.array([[np.sqrt(0.5), 0.0], [0.01, np.sqrt(0.5)]]), [0.1, 0.1],
                   [0.2, 0.2], [0.0, 0.0])
    # The dense optima nearest to the state reached: over every parameter;
    # over all but the angles, which stay where the run left them; and the
    # same with the angles at their initial values.
    optimum = bfgs(with_differences(objective), learned)[1]
    angles = np.zeros(learned.size, bool)
    angles[2:5] = True

    def optimum_with_angles(z):
        held, free_start = holding(objective, z, angles)
        return bfgs(with_differences(held), free_start)[1]

    off_plateau = optimum_with_angles(learned)
    initial_angles = learned.copy()
    initial_angles[2:5] = start[2:5]
    at_initial_angles = optimum_with_angles(initial_angles)
    # Two quasi-Newton runs from nearby starts agree to their tolerance only.
    assert optimum <= off_plateau + 1e-6 and off_plateau <= reached + 1e-6
    assert objective(start) - optimum > 0.1  # room to fail
    assert reached - off_plateau < 1.5e-3, (reached, off_plateau)
    assert at_initial_angles - off_plateau > 0.5 * (at_initial_angles - optimum), \
        (at_initial_angles, off_plateau, optimum)


def test_events_and_console_lines(latents, capfd):
    _, codes, y, kernels = latents
    events = []
    lmc.train_lmc_mixed(*args(kernels, y, codes, max_iter=3, verbose=True, route=1,
                              extra=(events.append, 2)))
    phases = [(e["phase"], e["current"]) for e in events]
    assert phases == [("start", 0), ("iteration", 1), ("iteration", 2), ("iteration", 3),
                      ("complete", 3)]
    assert all(e["model"] == "multi_output_lmc" and e["route"] == "materialized" for e in events)
    lines = capfd.readouterr().out.splitlines()
    assert [l.split(" NLL:")[0] for l in lines if "NLL:" in l] == \
        ["  [mixed LMC iter 0 ]", "  [mixed LMC iter 1 ]", "  [mixed LMC iter 2 ]"]
    # An explicit None is no callback.
    lmc.train_lmc_mixed(*args(kernels, y, codes, max_iter=1, extra=(None,)))


def _codes(a, c):
    return a[:4] + [[c, c]] + a[5:]


def _at(position, value):
    """The arguments with `value` at `position`."""
    return lambda a: a[:position] + [value] + a[position + 1:]


@pytest.mark.parametrize("spoil, message", [
    (lambda a: a[:21], "train_lmc_mixed\\(\\) expects 22 to 24 positional arguments"),
    (lambda a: a + [None, 1, 2], "train_lmc_mixed\\(\\) expects 22 to 24 positional arguments"),
    (lambda a: a[:21] + [2], re.escape("train_lmc_mixed: argument 22 (training_route_code): "
                                       "method int 2 is not a public Norvane training route")),
    (lambda a: a[:18] + [np.zeros((N, T + 1)), True] + a[20:],
     re.escape("train_lmc_mixed() fixed observation noise must have shape [n, T]")),
    (lambda a: _codes(a, np.full((N, 1), 3, np.int32)), "train_lmc_mixed\\(\\)"),
    (lambda a: _codes(a, np.full((N, 1), -1, np.int32)), "train_lmc_mixed\\(\\)"),
    (_at(5, [[{"levels": 0, "kernel_type": "cr"}], SPEC_FIELD]), "train_lmc_mixed\\(\\)"),
    (_at(10, 0), "train_lmc_mixed: num_probes must be at least 1, got 0"),
    (_at(11, 0), "train_lmc_mixed: max_cg_iter must be at least 1, got 0"),
    (_at(16, 0), "train_lmc_mixed: max_tridiag_iter must be at least 1, got 0"),
    (_at(3, 0), "train_lmc_mixed: num_tasks must be at least 1, got 0"),
    (_at(2, np.zeros((0, T))),
     r"train_lmc_mixed: argument 3 \(train_targets\): must hold at least one point"),
    (_at(8, float("inf")), "train_lmc_mixed: lr must be a finite number"),
    (_at(15, float("nan")), "train_lmc_mixed: precond_rebuild_threshold must be a finite number"),
    (lambda a: [[]] + a[1:], "at least one latent"),
    (lambda a: a[:2] + [a[2][:-1]] + a[3:],
     "train_lmc_mixed: argument 1 \\(provider_infos\\)\\[0\\]: the provider description's n=\\d+ "
     "differs from the targets' n="),
    (lambda a: [[dict(a[0][0], mixed_forward_matvec=0), a[0][1]]] + a[1:], "mixed_forward_matvec"),
    (_at(1, [[0.7, 1.0], [1.5]]),
     "train_lmc_mixed: argument 2 \\(initial_params_per_latent\\)\\[1\\] has 1 values, the "
     "provider description has num_gradient_params=2"),
    (_at(1, [[0.7, 1.0, 0.5], [1.5, 1.0]]),
     "train_lmc_mixed: argument 2 \\(initial_params_per_latent\\)\\[0\\] has 3 values, the "
     "provider description has num_gradient_params=2"),
    (_at(1, [[0.7, np.nan], [1.5, 1.0]]),
     "train_lmc_mixed: argument 2 \\(initial_params_per_latent\\)\\[0\\] must hold finite "
     "values above 0, but value 1 is nan"),
    (_at(6, [np.zeros(2, np.float32), np.zeros(3, np.float32)]),
     "train_lmc_mixed: argument 7 \\(initial_cat_params_per_latent\\)\\[0\\] has 2 values, "
     "its categorical variables take 3"),
    (_at(6, [np.zeros(3, np.float32), np.zeros(4, np.float32)]),
     "train_lmc_mixed: argument 7 \\(initial_cat_params_per_latent\\)\\[1\\] has 4 values, "
     "its categorical variables take 3"),
    (_at(6, [np.zeros(3, np.float32), np.array([0.0, np.inf, 0.0], np.float32)]),
     "train_lmc_mixed: argument 7 \\(initial_cat_params_per_latent\\)\\[1\\] must hold finite "
     "values, but value 1 is inf"),
    (_at(17, [0.2, -0.1]), "train_lmc_mixed: argument 18 \\(initial_noise_per_task\\) must "
                           "hold finite values above 0, but value 1 is -0.1"),
    (_at(17, [0.0, 0.2]), "train_lmc_mixed: argument 18 \\(initial_noise_per_task\\) must "
                          "hold finite values above 0, but value 0 is 0"),
    (_at(20, [np.inf, 0.0]), "train_lmc_mixed: argument 21 \\(initial_mean_per_task\\) must "
                             "hold finite values, but value 0 is inf"),
    (lambda a: a[:18] + [np.full((N, T), -0.5), True] + a[20:],
     "train_lmc_mixed: argument 19 \\(observation_noise\\) must hold finite values not below 0"),
    (lambda a: a[:2] + [np.where(np.arange(N)[:, None] == 0, np.nan, a[2])] + a[3:],
     "train_lmc_mixed: argument 3 \\(train_targets\\) must hold finite values"),
    (_at(16, "twenty"), "train_lmc_mixed: argument 17 \\(max_tridiag_iter\\): invalid literal"),
    (_at(6, [np.zeros(3, np.float32), {"a": 1}]),
     "train_lmc_mixed: argument 7 \\(initial_cat_params_per_latent\\)\\[1\\]: float\\(\\) "
     "argument"),
    (_at(2, "targets"), "train_lmc_mixed: argument 3 \\(train_targets\\): "),
], ids=["21 args", "25 args", "route 2", "fixed noise shape", "code past the levels",
        "negative code", "no levels", "no probes", "max_cg_iter 0", "max_tridiag_iter 0",
        "no tasks", "no points", "lr inf", "rebuild threshold NaN", "no latents",
        "n mismatch", "routine address 0", "parameters short", "parameters long",
        "parameter NaN", "categorical parameters short", "categorical parameters long",
        "categorical parameter inf", "negative noise", "zero noise", "mean inf",
        "negative fixed noise", "target NaN", "tridiag cap not an int",
        "categorical parameters a dict", "targets a string"])
def test_refusals(latents, spoil, message):
    _, codes, y, kernels = latents
    with raises_exception(match=message):
        lmc.train_lmc_mixed(*spoil(args(kernels, y, codes)))
    for k in kernels:
        assert k.call_count("mixed_forward_matvec") == 0


def test_fixed_noise_is_accepted(latents):
    _, codes, y, kernels = latents
    out = lmc.train_lmc_mixed(*args(kernels, y, codes, max_iter=2, fixed=np.full((N, T), 0.01)))
    assert np.isfinite(out["final_nll"])


def test_callback_exception_ends_training_with_its_own_type(latents):
    _, codes, y, kernels = latents

    def callback(event):
        if event["phase"] == "iteration":
            raise KeyError("stop here")

    with pytest.raises(KeyError, match="stop here"):
        lmc.train_lmc_mixed(*args(kernels, y, codes, max_iter=3, extra=(callback,)))
