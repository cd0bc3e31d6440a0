"""norvane_jit_engine_lmc.train_lmc_mixed end to end over the reference front
end's mixed routines (RBF x "cr" correlations, one covariance object per
latent): the 25 result keys in order with their shapes and dtypes, the
argument messages, route and events, a short fit against the dense float64
mixed LMC likelihood, and the release of every device object after each call."""
import numpy as np
import pytest

import norvane_categorical as nc
import norvane_dense_lmc_mixed as dense
import norvane_jit_engine_lmc as lmc
import norvane_reference as ref
from binding_test_support import device_objects_released, raises_exception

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


def test_no_likelihood_is_reported_as_nan(latents):
    _, codes, y, kernels = latents
    out = lmc.train_lmc_mixed(*args(kernels, y, codes, max_iter=0))
    assert np.isnan(out["final_nll"])
    assert out["iterations"] == 0 and out["nll_history"] == [] and not out["converged"]
    assert not out["alpha"].any()
    np.testing.assert_allclose(out["params_per_latent"], [[0.7, 1.0], [1.5, 1.0]], rtol=1e-6)
    np.testing.assert_allclose(out["cat_params_per_latent"], np.full((2, 3), np.log(2.0)), rtol=1e-6)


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


@pytest.mark.parametrize("spoil, message", [
    (lambda a: a[:21], "train_lmc_mixed\\(\\) expects 22 to 24 positional arguments"),
    (lambda a: a + [None, 1, 2], "train_lmc_mixed\\(\\) expects 22 to 24 positional arguments"),
    (lambda a: a[:21] + [2], "method int 2 is not a public Norvane training route"),
    (lambda a: a[:18] + [np.zeros((N, T + 1)), True] + a[20:],
     "train_lmc_mixed\\(\\) fixed observation noise must have shape \\[n, T\\]"),
    (lambda a: _codes(a, np.full((N, 1), 3, np.int32)), "train_lmc_mixed\\(\\)"),
    (lambda a: _codes(a, np.full((N, 1), -1, np.int32)), "train_lmc_mixed\\(\\)"),
    (lambda a: a[:5] + [[[{"levels": 0, "kernel_type": "cr"}], SPEC_FIELD]] + a[6:],
     "train_lmc_mixed\\(\\)"),
    (lambda a: a[:10] + [0] + a[11:], "num_probes must be at least 1"),
    (lambda a: a[:3] + [0] + a[4:], "num_tasks must be at least 1"),
    (lambda a: [[]] + a[1:], "at least one latent"),
    (lambda a: a[:2] + [a[2][:-1]] + a[3:], "differs from the targets' n"),
    (lambda a: [[dict(a[0][0], mixed_forward_matvec=0), a[0][1]]] + a[1:], "mixed_forward_matvec"),
    (lambda a: a[:6] + [[np.zeros(2, np.float32), np.zeros(3, np.float32)]] + a[7:],
     "initial categorical parameters"),
    (lambda a: a[:17] + [[0.2, -0.1]] + a[18:], "initial_noise_per_task"),
], ids=["21 args", "25 args", "route 2", "fixed noise shape", "code past the levels",
        "negative code", "no levels", "no probes", "no tasks", "no latents", "n mismatch",
        "routine address 0", "categorical parameters short", "negative noise"])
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
