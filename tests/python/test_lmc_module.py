"""norvane_jit_engine_lmc.train_lmc end to end over the reference front end's
RBF routines (one covariance object per latent): the 25 result keys in order
with their shapes and dtypes, the argument messages, events and console lines,
a short fit against the dense float64 LMC likelihood, and the release of every
device object after each call."""
import re

import numpy as np
import pytest

import norvane_dense_lmc as dense
import norvane_jit_engine_lmc as lmc
import norvane_reference as ref
from binding_test_support import device_objects_released, raises_exception
from lmc_dense_fit import bfgs

N, T, R = 30, 2, 2

KEYS = [
    "status", "model_type", "num_latents", "num_tasks", "n", "final_nll", "iterations",
    "converged", "max_tridiag_iter", "precond_rebuild_threshold", "precond_rebuild_count",
    "precond_rank", "precond_method", "uses_fixed_observation_noise", "training_route",
    "materialization_mode", "params_per_latent", "noise_per_task", "mean_per_task",
    "A_matrices", "L_factors", "var_diag", "alpha", "nll_history", "iter_times_ms",
]
TYPES = {
    "status": str, "model_type": str, "num_latents": int, "num_tasks": int, "n": int,
    "final_nll": float, "iterations": int, "converged": bool, "max_tridiag_iter": int,
    "precond_rebuild_threshold": float, "precond_rebuild_count": int, "precond_rank": int,
    "precond_method": int, "uses_fixed_observation_noise": bool, "training_route": str,
    "materialization_mode": int, "params_per_latent": list, "noise_per_task": list,
    "mean_per_task": list, "nll_history": list, "iter_times_ms": list,
}


@pytest.fixture(autouse=True)
def no_device_leaks():
    yield from device_objects_released(lmc)


def make_data(n=N, seed=3):
    rng = np.random.default_rng(seed)
    x = np.sort(rng.uniform(0.0, 4.0, n)).reshape(-1, 1)
    y = np.stack([np.sin(2 * x[:, 0]), 0.5 * np.sin(2 * x[:, 0]) + np.cos(0.5 * x[:, 0])], 1)
    return x, y + 0.1 * rng.standard_normal((n, T))


@pytest.fixture
def latents():
    x, y = make_data()
    kernels = [ref.ReferenceKernel(x, [0.7, 1.0], noise=0.0),
               ref.ReferenceKernel(x, [1.5, 1.0], noise=0.0)]
    yield x, y, kernels
    for k in kernels:
        k.close()


def args(kernels, y, *, max_iter=3, verbose=False, fixed=None, extra=()):
    infos = [k.provider_info() for k in kernels]
    return [infos, [[0.7, 1.0], [1.5, 1.0]], [[True, True], [True, True]], y, y.shape[1],
            max_iter, 0.05, verbose, 4, 50, 0.01, 5, 0, 0.5, 20, [0.2] * y.shape[1],
            fixed, fixed is not None, [0.0] * y.shape[1], *extra]


def test_result_keys_shapes_and_dtypes(latents):
    x, y, kernels = latents
    out = lmc.train_lmc(*args(kernels, y))
    assert list(out) == KEYS
    for key, typ in TYPES.items():
        assert type(out[key]) is typ, key
    assert (out["status"], out["model_type"], out["num_latents"], out["num_tasks"], out["n"]) == \
        ("trained", "lmc", R, T, N)
    assert out["iterations"] == 3 and len(out["nll_history"]) == 3 and len(out["iter_times_ms"]) == 3
    assert out["precond_rebuild_threshold"] == 0.5 and out["precond_rank"] == 5
    assert (out["training_route"], out["materialization_mode"]) == ("matrix_free", 0)
    for key, shape in [("A_matrices", (R, T, T)), ("L_factors", (R, T, T)), ("var_diag", (R, T)),
                       ("alpha", (N * T,))]:
        assert out[key].dtype == np.float32 and out[key].shape == shape, key
    assert [len(p) for p in out["params_per_latent"]] == [2, 2]
    L, v = out["L_factors"].astype(float), out["var_diag"].astype(float)
    np.testing.assert_allclose(out["A_matrices"], np.einsum("rik,rjk->rij", L, L) +
                               np.stack([np.diag(d) for d in v]), rtol=1e-5)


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
    _, y, kernels = latents
    out = lmc.train_lmc(*args(kernels, y * scale, max_iter=max_iter))
    assert out["status"] == status
    assert out["iterations"] == max_iter and len(out["nll_history"]) == max_iter
    start = np.array([[0.7, 1.0], [1.5, 1.0]])
    if status == "trained":
        assert np.isfinite(out["final_nll"])
        assert np.abs(np.array(out["params_per_latent"]) - start).max() > 1e-3
        return
    np.testing.assert_allclose(out["params_per_latent"], start, rtol=1e-6)
    np.testing.assert_allclose(out["noise_per_task"], [0.2, 0.2], rtol=1e-6)
    np.testing.assert_allclose(out["var_diag"], np.full((R, T), 0.1), rtol=1e-6)
    if status == "no_finite_likelihood":
        assert np.isnan(out["final_nll"]) and not out["alpha"].any()
    else:
        assert out["final_nll"] == pytest.approx(out["nll_history"][0], rel=1e-6)


def test_a_rank_of_zero_or_below_runs_without_the_low_rank_part(latents):
    """As for every trainer, precond_rank <= 0 means no low-rank factor: the
    noise diagonal alone preconditions, and -3 runs exactly as 0."""
    _, y, kernels = latents
    runs = []
    for rank in (0, -3):
        a = args(kernels, y, max_iter=3)
        a[11] = rank
        runs.append(lmc.train_lmc(*a))
    assert [r["precond_rank"] for r in runs] == [0, -3]
    assert runs[0]["status"] == "trained"
    assert runs[0]["nll_history"] == runs[1]["nll_history"]
    assert runs[0]["params_per_latent"] == runs[1]["params_per_latent"]


def test_a_frozen_parameter_keeps_its_exact_value(latents):
    _, y, kernels = latents
    start = [[0.7, 1.3], [1.1, 0.9]]
    a = args(kernels, y, max_iter=5)
    a[1], a[2] = start, [[True, False], [False, True]]
    out = lmc.train_lmc(*a)
    assert out["status"] == "trained"
    got = out["params_per_latent"]
    assert (got[0][1], got[1][0]) == (float(np.float32(1.3)), float(np.float32(1.1)))
    # The free ones moved: the run did train.
    assert abs(got[0][0] - 0.7) > 1e-3 and abs(got[1][1] - 0.9) > 1e-3


def test_a_preconditioner_that_cannot_fit_is_refused_before_any_device_work():
    """rank 300 x 200 tasks x 2 latents: two float64 matrices of 120000 rows
    (this ended in an uncaught std::bad_alloc)."""
    n, tasks = 300, 200
    x = np.linspace(0.0, 4.0, n).reshape(-1, 1)
    y = np.zeros((n, tasks))
    with ref.ReferenceKernel(x, [0.01, 1.0], noise=0.0) as k0, \
            ref.ReferenceKernel(x, [0.01, 1.0], noise=0.0) as k1:
        a = [[k0.provider_info(), k1.provider_info()], [[0.01, 1.0]] * 2, [[True, True]] * 2, y,
             tasks, 1, 0.05, False, 2, 10, 0.01, 300, 0, 0.5, 10, [0.2] * tasks, None, False,
             [0.0] * tasks]
        with raises_exception(match="train_lmc: the preconditioner's inner matrix \\(rank 300 x "
                                    "200 tasks x 2 latents = 120000 rows, held twice in float64\\) "
                                    "does not fit in this machine's memory .*choose a smaller "
                                    "precond_rank"):
            lmc.train_lmc(*a)
        assert k0.call_count("forward_matvec") == 0


def test_likelihood_and_weights_with_fixed_noise_match_dense(latents):
    """One evaluation at the starting model with a fixed noise that differs
    per point and task: the representer weights (a converged solve) against
    the dense solve, the likelihood against the dense value within the
    estimate's spread at 64 probes and a full-rank preconditioner."""
    x, y, kernels = latents
    fixed = np.random.default_rng(4).uniform(0.01, 0.2, (N, T))
    a = args(kernels, y, max_iter=1, fixed=fixed)
    a[8], a[9], a[10], a[11] = 64, 200, 1e-6, N   # probes, CG cap and tolerance, rank
    a[15], a[18] = [0.2, 0.3], [0.1, -0.2]
    out = lmc.train_lmc(*a)
    p = dense.initial_params(R, T, [[0.7, 1.0], [1.5, 1.0]], [0.2, 0.3], [0.1, -0.2])
    K = dense.covariance(x, p) + np.diag(fixed.T.ravel())   # task-major: task t, point i at t n + i
    r = (y - p.mean).T.ravel()
    c = np.linalg.cholesky(K)
    z = np.linalg.solve(c, r)
    want = (0.5 * z @ z + np.log(np.diag(c)).sum() + 0.5 * r.size * np.log(2 * np.pi)) / r.size
    alpha = np.linalg.solve(K, r)
    np.testing.assert_allclose(out["alpha"], alpha, atol=1e-4 * np.abs(alpha).max())
    assert out["final_nll"] == pytest.approx(want, abs=5e-3)
    # Without the fixed noise the likelihood differs by far more.
    assert abs(dense.nll(x, y, p) - want) > 0.05


def test_fit_lowers_the_dense_likelihood(latents):
    x, y, kernels = latents
    out = lmc.train_lmc(*args(kernels, y, max_iter=25))
    start = dense.initial_params(R, T, [[0.7, 1.0], [1.5, 1.0]], [0.2, 0.2], [0.0, 0.0])
    learned = dense.LMCParams([np.array(p, float) for p in out["params_per_latent"]],
                              out["L_factors"].astype(float), out["var_diag"].astype(float),
                              np.array(out["noise_per_task"]), np.array(out["mean_per_task"]))
    before, after = dense.nll(x, y, start), dense.nll(x, y, learned)
    assert after < before - 0.1
    assert abs(out["final_nll"] - after) < 0.05


def test_training_reaches_the_dense_optimum():
    """Data drawn from a one-latent model whose optimum lies inside the
    parameter space; the outputscale is frozen (with the task matrix it is
    only a scale). With a full-rank preconditioner rebuilt at every step the
    likelihood estimate is exact, so the state reported must be the best one
    visited (the lowest likelihood of the iteration events, at the
    parameters returned), and its dense likelihood must be within 1.5e-3
    per observation of the dense optimum. Where early stopping ends moves
    with the last bits of every product; 16 probes keep the scatter of the
    stochastic gradient, and with it the state reached, well inside the
    bound whatever the rounding (at most 0.25e-3 over three BLAS kernel sets
    and three product paths; 4 probes scatter to 0.6e-3). A gradient that
    weighs the log-determinant 20 % too low or too high comes to rest 1.2e-2
    or 0.9e-2 worse, a noise gradient whose trace term is 20 % low 0.3e-2
    worse."""
    n = 30
    rng = np.random.default_rng(5)
    x = np.sort(rng.uniform(0.0, 4.0, n)).reshape(-1, 1)
    truth = dense.LMCParams([np.array([0.8, 1.0])], np.array([[[1.0, 0.0], [0.6, 0.5]]]),
                            np.full((1, T), 0.1), np.array([0.05, 0.08]), np.array([0.3, -0.2]))
    y = (np.linalg.cholesky(dense.covariance(x, truth)) @ rng.standard_normal(n * T)).reshape(T, n).T
    y += truth.mean
    events = []
    with ref.ReferenceKernel(x, [1.2, 1.0], noise=0.0) as kernel:
        out = lmc.train_lmc([kernel.provider_info()], [[1.2, 1.0]], [[True, False]], y, T, 150,
                            0.05, False, 16, 200, 1e-5, n, 0, 0.0, 2 * n, [0.2, 0.2], None, False,
                            [0.0, 0.0], events.append, 1)
    assert out["status"] == "trained" and out["params_per_latent"][0][1] == 1.0
    visited = [e["stats"]["nll"] for e in events if e["phase"] in ("iteration", "early_stop")]
    assert len(visited) == out["iterations"] > 20 and out["final_nll"] == min(visited)
    learned = dense.LMCParams([np.array(p, float) for p in out["params_per_latent"]],
                              out["L_factors"].astype(float), out["var_diag"].astype(float),
                              np.array(out["noise_per_task"]), np.array(out["mean_per_task"]))
    reached = dense.nll(x, y, learned)
    assert out["final_nll"] == pytest.approx(reached, abs=1e-4)

    # The dense optimum over the same free parameters, from the engine's
    # start and from its result (the better of the two).
    start = dense._pack(dense.initial_params(1, T, [[1.2, 1.0]], [0.2, 0.2], [0.0, 0.0]))
    free = np.ones(start.size, bool)
    free[1] = False   # log outputscale

    def objective(z):
        full = start.copy()
        full[free] = z
        value, grad = dense.nll_and_grad(x, y, dense._unpack(full, 1, T))
        return value, grad[free]

    optimum = min(bfgs(objective, start[free])[1], bfgs(objective, dense._pack(learned)[free])[1])
    assert optimum <= reached + 1e-9
    assert reached - optimum < 1.5e-3, (reached, optimum)


def test_dense_reference_gradient_matches_finite_differences():
    x, y = make_data(n=8)
    p = dense.initial_params(R, T, [[0.7, 1.2], [1.5, 0.8]], [0.2, 0.3], [0.1, -0.2])
    p.L[1, 1, 0] = 0.4
    z = dense._pack(p)
    _, g = dense.nll_and_grad(x, y, p)
    for i in range(z.size):
        e = np.zeros_like(z)
        e[i] = 1e-6
        fd = (dense.nll(x, y, dense._unpack(z + e, R, T)) -
              dense.nll(x, y, dense._unpack(z - e, R, T))) / 2e-6
        assert abs(g[i] - fd) < 1e-6 * max(1.0, abs(fd)), i


def test_events_and_console_lines(latents, capfd):
    _, y, kernels = latents
    events = []
    out = lmc.train_lmc(*args(kernels, y, max_iter=3, verbose=True, extra=(events.append, 2)))
    phases = [(e["phase"], e["current"]) for e in events]
    assert phases == [("start", 0), ("iteration", 1), ("iteration", 2), ("iteration", 3),
                      ("complete", 3)]
    assert all(e["model"] == "multi_output_lmc" and e["route"] == "unknown" for e in events)
    lines = capfd.readouterr().out.splitlines()
    assert [l.split(" NLL:")[0] for l in lines] == ["  [LMC iter 0 ]", "  [LMC iter 1 ]",
                                                    "  [LMC iter 2 ]"]
    assert lines[2].endswith(f"CG: {lines[2].split()[-1]}")
    # An explicit None is no callback.
    lmc.train_lmc(*args(kernels, y, max_iter=1, extra=(None,)))


def _at(position, value):
    """The arguments with `value` at `position`."""
    return lambda a: a[:position] + [value] + a[position + 1:]


@pytest.mark.parametrize("spoil, message", [
    (lambda a: a[:18], "train_lmc\\(\\) expects 19 to 21 positional arguments"),
    (lambda a: a + [None, 1, 2], "train_lmc\\(\\) expects 19 to 21 positional arguments"),
    (_at(1, [[0.7], [1.5, 1.0]]),
     re.escape("train_lmc() initial params length does not match provider gradient params")),
    (_at(1, [[0.7, 1.0, 2.0], [1.5, 1.0]]),
     re.escape("train_lmc() initial params length does not match provider gradient params")),
    (_at(2, [[True], [True, True]]),
     re.escape("train_lmc() trainable mask length does not match provider gradient params")),
    (lambda a: a[:16] + [np.zeros((N, T + 1)), True] + a[18:],
     re.escape("train_lmc() fixed observation noise must have shape [n, T]")),
    (_at(8, 0), "train_lmc: num_probes must be at least 1, got 0"),
    (_at(9, 0), "train_lmc: max_cg_iter must be at least 1, got 0"),
    (_at(14, 0), "train_lmc: max_tridiag_iter must be at least 1, got 0"),
    (_at(4, 0), "train_lmc: num_tasks must be at least 1, got 0"),
    (_at(3, np.zeros((0, T))), r"train_lmc: argument 4 \(train_targets\): must hold at least one point"),
    (_at(6, float("nan")), "train_lmc: lr must be a finite number"),
    (_at(10, -0.1), "train_lmc: cg_tol must be a finite number not below 0"),
    (_at(13, float("inf")), "train_lmc: precond_rebuild_threshold must be a finite number"),
    (lambda a: [[]] + a[1:], "at least one latent"),
    (lambda a: a[:3] + [a[3][:-1]] + a[4:],
     "train_lmc: argument 1 \\(latent_provider_infos\\)\\[0\\]: the provider description's n=\\d+ "
     "differs from the targets' n="),
    (lambda a: [[dict(a[0][0], forward_matvec=0), a[0][1]]] + a[1:], "forward_matvec"),
    (_at(15, [0.2, -0.1]), "train_lmc: argument 16 \\(initial_noise_per_task\\) must hold "
                           "finite values above 0, but value 1 is -0.1"),
    (_at(15, [0.2, 0.0]), "train_lmc: argument 16 \\(initial_noise_per_task\\) must hold "
                          "finite values above 0, but value 1 is 0"),
    (_at(15, [0.2]), "train_lmc: argument 16 \\(initial_noise_per_task\\) has 1 values, "
                     "expected 2"),
    (_at(18, [0.0, np.nan]), "train_lmc: argument 19 \\(initial_mean_per_task\\) must hold "
                             "finite values, but value 1 is nan"),
    (_at(1, [[0.7, np.inf], [1.5, 1.0]]),
     "train_lmc: argument 2 \\(initial_params_per_latent\\)\\[0\\] must hold finite values"),
    (_at(1, [[0.7, 1.0], [1.5, -1.0]]),
     "train_lmc: argument 2 \\(initial_params_per_latent\\)\\[1\\] must hold finite values "
     "above 0"),
    (_at(2, [[1.0, np.nan], [1.0, 1.0]]),
     "train_lmc: argument 3 \\(trainable_masks_per_latent\\)\\[0\\] must hold finite values"),
    (lambda a: a[:16] + [np.full((N, T), np.nan), True] + a[18:],
     "train_lmc: argument 17 \\(observation_noise\\) must hold finite values"),
    (lambda a: a[:16] + [np.full((N, T), -0.01), True] + a[18:],
     "train_lmc: argument 17 \\(observation_noise\\) must hold finite values not below 0"),
    (lambda a: a[:3] + [np.where(np.arange(N)[:, None] == 3, np.inf, a[3])] + a[4:],
     "train_lmc: argument 4 \\(train_targets\\) must hold finite values"),
    (_at(11, "five"), "train_lmc: argument 12 \\(precond_rank\\): invalid literal"),
    (_at(6, {}), "train_lmc: argument 7 \\(lr\\): "),
    (_at(1, [[0.7, 1.0], {"a": 1}]),
     "train_lmc: argument 2 \\(initial_params_per_latent\\)\\[1\\]: float\\(\\) argument"),
    (_at(15, {"a": 1}), "train_lmc: argument 16 \\(initial_noise_per_task\\): "),
], ids=["18 args", "22 args", "params short", "params long", "mask length",
        "fixed noise shape", "no probes", "max_cg_iter 0", "max_tridiag_iter 0",
        "no tasks", "no points", "lr NaN", "negative cg_tol",
        "rebuild threshold inf", "no latents", "n mismatch", "routine address 0",
        "negative noise", "zero noise", "noise short", "mean NaN", "parameter inf",
        "negative parameter", "mask NaN", "fixed noise NaN", "negative fixed noise",
        "target inf", "rank not an int", "lr not a float", "parameters a dict",
        "noise a dict"])
def test_refusals(latents, spoil, message):
    _, y, kernels = latents
    with raises_exception(match=message):
        lmc.train_lmc(*spoil(args(kernels, y)))
    # Refused before any covariance product.
    assert kernels[0].call_count("forward_matvec") == 0


def test_fixed_noise_is_accepted(latents):
    _, y, kernels = latents
    out = lmc.train_lmc(*args(kernels, y, max_iter=2, fixed=np.full((N, T), 0.01)))
    assert out["uses_fixed_observation_noise"] is True
    assert np.isfinite(out["final_nll"])


@pytest.mark.parametrize("k", [1, 5, 40, 200])
def test_injected_allocation_failure_releases_everything(latents, k):
    """A failed allocation anywhere in set-up or an iteration ends the call
    with an Exception; the autouse fixture then finds no live device object."""
    _, y, kernels = latents
    lmc._inject_device_failure("alloc", k)
    with raises_exception():
        lmc.train_lmc(*args(kernels, y, max_iter=3))


def test_callback_exception_ends_training_with_its_own_type(latents):
    _, y, kernels = latents

    def callback(event):
        if event["phase"] == "iteration":
            raise KeyError("stop here")

    with pytest.raises(KeyError, match="stop here"):
        lmc.train_lmc(*args(kernels, y, max_iter=3, extra=(callback,)))
    # The covariance objects keep their own (zero) noise after the failed call.
    assert kernels[0].noise == 0.0
