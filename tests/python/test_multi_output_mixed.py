"""The mixed half of norvane_jit_engine_multi_output on the reference front
end's mixed routines (RBF x categorical correlations), held against a dense
float64 Kronecker model s (B kron (K_rbf o prod_v C_v)) + noise:
`train_multi_output_mixed`, `predict_multi_output_mixed` (each variance
method) and `sample_multi_output_mixed_pathwise`, their argument checks, and
the release of every device object after every call."""
import math
import re

import numpy as np
import pytest

import norvane_categorical as nc
import norvane_dense_icm as icm
import norvane_jit_engine_multi_output as mo
import norvane_reference as ref
from binding_test_support import device_objects_released, raises_exception

SPEC = [("cr", 3)]
SPEC_FIELD = [{"levels": 3, "kernel_type": "cr"}]
TRUE_RAW_CAT = np.array([-0.5, 0.8, 1.5])
LENGTHSCALE = 0.8

TRAIN_KEYS = [
    "final_nll", "outputscale", "iterations", "converged", "num_tasks", "task_rank",
    "max_tridiag_iter", "precond_rebuild_threshold", "precond_rebuild_count", "precond_rank",
    "precond_method", "early_stop_patience", "early_stop_tol", "use_cosine_lr", "training_route",
    "materialization_mode", "cg_iterations_history", "nll_history", "params", "cat_params",
    "noise_per_task", "mean_per_task", "B_flat", "alpha",
]


@pytest.fixture(autouse=True)
def no_device_leaks():
    yield from device_objects_released(mo)


def mixed_kx(xa, xb, ca, cb, raw_cat, lengthscale=LENGTHSCALE, outputscale=1.0, spec=SPEC):
    mats = nc.correlations(spec, nc.constrain(spec, raw_cat))
    return nc.mixed_kernel(xa, xb, ca, cb, lengthscale, outputscale, mats)


def make_problem(n=40, num_tasks=3, seed=3):
    rng = np.random.default_rng(seed)
    x = np.sort(rng.uniform(0.0, 4.0, n)).reshape(-1, 1).astype(np.float32)
    codes = rng.integers(0, 3, (n, 1)).astype(np.int32)
    w = rng.standard_normal((num_tasks, 2))
    b = w @ w.T + np.diag(rng.uniform(0.2, 0.5, num_tasks))
    noise = np.full(num_tasks, 0.05)
    k = ref.icm_covariance(mixed_kx(x, x, codes, codes, TRUE_RAW_CAT), b, 1.0, noise)
    y = (np.linalg.cholesky(k) @ rng.standard_normal(n * num_tasks)).reshape(num_tasks, n).T
    y += np.array([0.5, -0.2, 1.0])[:num_tasks]
    return x, codes, y, b, noise


def dense_nll(x, codes, y, raw_cat, lengthscale, kernel_os, s, b, noise, mean):
    k = ref.icm_covariance(mixed_kx(x, x, codes, codes, raw_cat, lengthscale, kernel_os), b, s, noise)
    r = icm.task_major(y - np.asarray(mean)[None, :])
    chol = np.linalg.cholesky(k)
    z = np.linalg.solve(chol, r)
    return (0.5 * z @ z + np.log(np.diag(chol)).sum() + 0.5 * r.size * math.log(2 * math.pi)) / r.size


def train_args(info, y, codes, *, num_tasks=3, max_iter=3, route=0, raw_cat=None, verbose=False,
               tol=0.0, patience=5, extra=()):
    raw_cat = np.zeros(3, np.float32) if raw_cat is None else raw_cat
    return [info, np.asarray(y, np.float32), np.array([1.0, 1.0], np.float32),
            np.full(num_tasks, 0.2, np.float32), 1.0, np.zeros(num_tasks, np.float32), num_tasks,
            codes, SPEC_FIELD, raw_cat, max_iter, 0.05, -1, verbose, 16, 200, 1e-3, 10, 1, 0.1,
            route, 30, patience, tol, *extra]


@pytest.fixture(scope="module")
def problem():
    return make_problem()


@pytest.fixture
def kern(problem):
    with ref.ReferenceKernel(problem[0], [1.0, 1.0], noise=0.375) as k:
        yield k


# -- training ------------------------------------------------------------------

def test_training_reaches_the_generating_models_dense_likelihood():
    x, codes, y, b, noise = make_problem(n=80)  # n T = 240 observations
    with ref.ReferenceKernel(x, [1.0, 1.0], noise=0.375) as k:
        r = mo.train_multi_output_mixed(*train_args(k.provider_info(), y, codes, max_iter=80))
        assert k.noise == pytest.approx(0.375)  # the caller's noise is given back
    assert list(r) == TRAIN_KEYS
    B = np.asarray(r["B_flat"]).reshape(3, 3)
    got = dense_nll(x, codes, y, r["cat_params"], r["params"][0], r["params"][1],
                    r["outputscale"], B, r["noise_per_task"], r["mean_per_task"])
    start = dense_nll(x, codes, y, np.zeros(3), 1.0, 1.0, 1.0, np.eye(3) * math.log1p(math.e),
                      np.full(3, 0.2), np.zeros(3))
    truth = dense_nll(x, codes, y, TRUE_RAW_CAT, LENGTHSCALE, 1.0, 1.0, b, noise, y.mean(axis=0))
    assert got < start - 0.3
    assert got < truth + 0.05, (got, truth, start)
    assert r["final_nll"] == min(r["nll_history"])
    assert r["cat_params"].dtype == np.float32 and r["cat_params"].shape == (3,)
    assert r["alpha"].shape == (240,)


def test_result_echoes_and_route(problem, kern):
    x, codes, y, _, _ = problem
    r = mo.train_multi_output_mixed(*train_args(kern.provider_info(), y, codes, max_iter=2, route=5))
    assert (r["training_route"], r["materialization_mode"], r["task_rank"]) == ("matrix_free", 5, 3)
    assert r["iterations"] == 2 and len(r["nll_history"]) == 2 and not r["converged"]
    assert kern.call_count("mixed_materialize") == 0
    # The materialized route rebuilds the dense kernel at set-up and in every iteration.
    r = mo.train_multi_output_mixed(*train_args(kern.provider_info(), y, codes, max_iter=2, route=1))
    assert r["training_route"] == "materialized" and kern.call_count("mixed_materialize") == 3
    r = mo.train_multi_output_mixed(*train_args(kern.provider_info(), y, codes, max_iter=0, route=1))
    assert r["iterations"] == 0
    assert r["final_nll"] == pytest.approx(1e30) and not np.any(r["alpha"])
    np.testing.assert_allclose(r["cat_params"], np.zeros(3))


def test_event_table_and_console_lines(problem, kern, capfd):
    x, codes, y, _, _ = problem
    events = []
    mo.train_multi_output_mixed(*train_args(kern.provider_info(), y, codes, max_iter=10,
                                           verbose=True, extra=(False, events.append, 3)))
    assert [(e["phase"], e["current"]) for e in events] == [
        ("start", 0), ("iteration", 1), ("iteration", 3), ("iteration", 6), ("iteration", 9),
        ("iteration", 10), ("complete", 10)]
    assert {e["model"] for e in events} == {"multi_output_icm"}
    assert "noise" not in events[0]["stats"] and "cg_iter" in events[1]["stats"]
    lines = capfd.readouterr().out.splitlines()
    assert [l.split(":")[0] for l in lines] == ["MO mixed iter 0 ", "MO mixed iter 9 "]


def test_early_stopping_ends_the_run(problem, kern, capfd):
    x, codes, y, _, _ = problem
    events = []
    # Any tolerance above the first improvement stops in the second iteration.
    r = mo.train_multi_output_mixed(*train_args(kern.provider_info(), y, codes, max_iter=10,
                                               verbose=True, tol=1e3, patience=1,
                                               extra=(False, events.append)))
    assert r["converged"] and r["iterations"] == 2 and len(r["nll_history"]) == 2
    assert [e["phase"] for e in events] == ["start", "iteration", "early_stop", "complete"]
    assert events[-1]["converged"] and events[-2]["converged"]
    assert "Early stopping at iteration 2" in capfd.readouterr().out


@pytest.mark.parametrize("mutate, match", [
    (lambda a: a[:23], "train_multi_output_mixed() expects 24 to 27 positional arguments"),
    (lambda a: a.__setitem__(20, 2) or a, "method int 2 is not a public Norvane training route"),
    (lambda a: a.__setitem__(7, np.full((40, 1), 3, np.int32)) or a, r"outside \[0, 3\)"),
    (lambda a: a.__setitem__(8, [{"levels": 0, "kernel_type": "cr"}]) or a, "must be at least 1"),
    (lambda a: a.__setitem__(6, 2) or a, "expected num_tasks = 2"),
    (lambda a: a.__setitem__(0, {**a[0], "mixed_cross_matvec": 0}) or a, "entry address 0"),
    (lambda a: a.__setitem__(9, np.zeros(2, np.float32)) or a, "needs 3"),
], ids=["count", "route 2", "code past levels", "levels 0", "shape vs num_tasks", "address 0",
        "short cat params"])
def test_refused_before_any_device_work(problem, kern, mutate, match):
    x, codes, y, _, _ = problem
    with raises_exception(re.escape(match) if "(" in match and "\\" not in match else match):
        mo.train_multi_output_mixed(*mutate(train_args(kern.provider_info(), y, codes)))


# -- prediction ----------------------------------------------------------------

def dense_model(problem, raw_cat, s=1.3, noise=0.05, n_test=9, seed=4):
    x, codes, y, b, _ = problem
    rng = np.random.default_rng(seed)
    xs = np.linspace(-0.2, 4.2, n_test).reshape(-1, 1).astype(np.float32)
    cs = rng.integers(0, 3, (n_test, 1)).astype(np.int32)
    kx = mixed_kx(x, x, codes, codes, raw_cat)
    ks = mixed_kx(xs, x, cs, codes, raw_cat)
    T = b.shape[0]
    k = ref.icm_covariance(kx, b, s, np.full(T, noise))
    mean = y.mean(axis=0)
    alpha = np.linalg.solve(k, icm.task_major(y - mean))
    cross = s * np.kron(b, ks)
    dense_mean = icm.from_task_major(cross @ alpha, T)
    prior = s * np.outer(np.ones(n_test), np.diag(b))
    dense_var = prior - icm.from_task_major(np.einsum("ij,ji->i", cross, np.linalg.solve(k, cross.T)), T)
    weights, q, scales = icm.latent_form(alpha, b, s)
    return xs, cs, weights, q, scales, dense_mean, dense_var


def predict_args(info, problem, model, raw_cat, *opt, noise=0.05):
    x, codes = problem[0], problem[1]
    xs, cs, weights, q, scales = model[:5]
    return [info, weights.astype(np.float32), q.astype(np.float32), scales.astype(np.float32), xs,
            np.array([LENGTHSCALE, 1.0], np.float32), noise, codes, cs, raw_cat, SPEC_FIELD, *opt]


@pytest.mark.parametrize("method", [1, 2, 3], ids=["LOVE", "exact per point", "exact blocked"])
def test_prediction_matches_the_dense_posterior(problem, kern, method):
    # Raw categorical values, as training returns them, go in unchanged.
    raw = TRUE_RAW_CAT.astype(np.float32)
    model = dense_model(problem, raw)
    out = mo.predict_multi_output_mixed(*predict_args(kern.provider_info(), problem, model, raw,
                                                     method, 200, 1e-6, 0, 40))
    assert list(out) == ["mean", "variance", "std"]
    np.testing.assert_allclose(out["mean"], model[5], atol=2e-3)
    np.testing.assert_allclose(out["variance"], model[6], atol=3e-3)
    np.testing.assert_allclose(out["std"], np.sqrt(out["variance"]))
    assert kern.noise == pytest.approx(0.375)


def test_mean_only_and_empty_test_set(problem, kern):
    raw = TRUE_RAW_CAT.astype(np.float32)
    model = dense_model(problem, raw)
    out = mo.predict_multi_output_mixed(*predict_args(kern.provider_info(), problem, model, raw))
    assert list(out) == ["mean"]
    np.testing.assert_allclose(out["mean"], model[5], atol=2e-3)
    empty = (np.zeros((0, 1), np.float32), np.zeros((0, 1), np.int32)) + model[2:]
    out = mo.predict_multi_output_mixed(*predict_args(kern.provider_info(), problem, empty, raw, 1))
    assert out["variance"].shape == (0, 3)


def test_exact_blocks_and_unit_batches_agree_with_one_point_per_call():
    # 515 test points: blocks of 512 and 3; 40 training points: unit batches
    # of 16, 16, 6, 1 and 1.
    x, codes, y, b, noise = make_problem(num_tasks=1)
    problem = (x, codes, y, b, noise)
    raw = TRUE_RAW_CAT.astype(np.float32)
    model = dense_model(problem, raw, n_test=515)
    with ref.ReferenceKernel(x, [1.0, 1.0]) as k:
        blocked = mo.predict_multi_output_mixed(*predict_args(k.provider_info(), problem, model, raw,
                                                             3, 200, 1e-6))
        single = mo.predict_multi_output_mixed(*predict_args(k.provider_info(), problem, model, raw,
                                                            2, 200, 1e-6))
    np.testing.assert_allclose(blocked["variance"], single["variance"], rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(blocked["variance"], model[6], atol=3e-3)


def test_exact_variance_without_categorical_variables(problem, kern):
    x, _, y, b, _ = problem
    no_codes = np.zeros((len(x), 0), np.int32)
    xs = np.linspace(0.0, 4.0, 5).reshape(-1, 1).astype(np.float32)
    kx = ref.rbf_kernel(x, x, LENGTHSCALE, 1.0)
    k = ref.icm_covariance(kx, b, 1.0, np.full(3, 0.05))
    alpha = np.linalg.solve(k, icm.task_major(y))
    weights, q, scales = icm.latent_form(alpha, b, 1.0)
    args = [kern.provider_info(), weights.astype(np.float32), q.astype(np.float32),
            scales.astype(np.float32), xs, np.array([LENGTHSCALE, 1.0], np.float32), 0.05,
            no_codes, np.zeros((5, 0), np.int32), np.zeros(0, np.float32), [], 3, 200, 1e-6]
    out = mo.predict_multi_output_mixed(*args)
    ks = ref.rbf_kernel(xs, x, LENGTHSCALE, 1.0)
    cross = np.kron(b, ks)
    want = (np.outer(np.ones(5), np.diag(b))
            - icm.from_task_major(np.einsum("ij,ji->i", cross, np.linalg.solve(k, cross.T)), 3))
    np.testing.assert_allclose(out["variance"], want, atol=3e-3)


def test_prediction_refusals(problem, kern):
    raw = TRUE_RAW_CAT.astype(np.float32)
    model = dense_model(problem, raw)
    args = predict_args(kern.provider_info(), problem, model, raw)
    with raises_exception(re.escape("predict_multi_output_mixed() expects 11-17 positional arguments")):
        mo.predict_multi_output_mixed(*args[:10])
    with raises_exception("method int 2 is not a public Norvane training route"):
        mo.predict_multi_output_mixed(*args + [0, 100, 0.01, 0, 0, 2])
    bad = list(args)
    bad[8] = np.full((9, 1), -1, np.int32)
    with raises_exception(r"test_categorical_codes\[0, 0\] = -1 is outside \[0, 3\)"):
        mo.predict_multi_output_mixed(*bad)


# -- sampling ------------------------------------------------------------------

@pytest.mark.parametrize("route", [0, 1], ids=["matrix_free", "materialized"])
def test_sampler_matches_the_dense_correction(problem, kern, route):
    x, codes, _, b, _ = problem
    rng = np.random.default_rng(8)
    rhs = rng.standard_normal((len(x), 3)).astype(np.float32)
    xs = np.linspace(0.0, 4.0, 7).reshape(-1, 1).astype(np.float32)
    cs = rng.integers(0, 3, (7, 1)).astype(np.int32)
    task_noise = np.array([0.1, 0.2, 0.05], np.float32)
    raw = TRUE_RAW_CAT.astype(np.float32)
    out = mo.sample_multi_output_mixed_pathwise(*
        [kern.provider_info(), rhs, b.astype(np.float32), xs, np.array([LENGTHSCALE, 1.0], np.float32),
         task_noise, codes, cs, raw, SPEC_FIELD, 500, 1e-7, route])
    want = icm.pathwise_correction(mixed_kx(x, x, codes, codes, raw), mixed_kx(xs, x, cs, codes, raw),
                                   b, task_noise, rhs)
    np.testing.assert_allclose(out["correction"], want, atol=2e-3)
    assert kern.noise == pytest.approx(0.375)


def test_sampler_refusals(problem, kern):
    x, codes, _, b, _ = problem
    args = [kern.provider_info(), np.zeros((len(x), 3), np.float32), b.astype(np.float32),
            np.zeros((2, 1), np.float32), np.array([1.0, 1.0], np.float32),
            np.full(3, 0.1, np.float32), codes, np.zeros((2, 1), np.int32),
            np.zeros(3, np.float32), SPEC_FIELD]
    with raises_exception(re.escape("sample_multi_output_mixed_pathwise() expects 10-13 positional arguments")):
        mo.sample_multi_output_mixed_pathwise(*args[:9])
    with raises_exception("method int 2 is not a public Norvane training route"):
        mo.sample_multi_output_mixed_pathwise(*args + [100, 0.01, 2])
    bad = list(args)
    bad[1] = np.zeros((len(x) - 1, 3), np.float32)
    with raises_exception("the provider description's n is 40 but pathwise_rhs has 39 rows"):
        mo.sample_multi_output_mixed_pathwise(*bad)


@pytest.mark.parametrize("op", ["alloc", "copy", "sync"])
def test_device_failures_end_each_call_and_release_everything(problem, kern, op):
    x, codes, y, b, _ = problem
    raw = TRUE_RAW_CAT.astype(np.float32)
    model = dense_model(problem, raw)
    calls = [
        lambda: mo.train_multi_output_mixed(*train_args(kern.provider_info(), y, codes, max_iter=2)),
        lambda: mo.predict_multi_output_mixed(*predict_args(kern.provider_info(), problem, model,
                                                            raw, 3, 50, 1e-4)),
        lambda: mo.sample_multi_output_mixed_pathwise(
            kern.provider_info(), y.astype(np.float32), b.astype(np.float32), model[0],
            np.array([LENGTHSCALE, 1.0], np.float32), np.full(3, 0.1, np.float32), codes,
            model[1], raw, SPEC_FIELD),
    ]
    for call in calls:
        for k in (3, 25, 120):  # set-up, early and late in the work
            mo._inject_device_failure(op, k)
            try:
                call()
            except Exception as e:  # noqa: BLE001 - a late k may come after the last operation
                assert type(e) is Exception
            mo._inject_device_failure(op, 0)
            assert mo._live_device_counts() == {"contexts": 0, "device_buffers": 0,
                                                "host_buffers": 0}
            assert kern.noise == pytest.approx(0.375)


def test_a_callbacks_exception_ends_training_with_its_own_type(problem, kern):
    x, codes, y, _, _ = problem

    def callback(event):
        if event["phase"] == "iteration":
            raise ValueError("stop here")

    with pytest.raises(ValueError, match="stop here"):
        mo.train_multi_output_mixed(*train_args(kern.provider_info(), y, codes, max_iter=3,
                                                extra=(False, callback)))
    assert kern.noise == pytest.approx(0.375)


def test_love_falls_back_to_exact_variances_for_a_direction_with_a_nan(problem, kern):
    raw = TRUE_RAW_CAT.astype(np.float32)
    model = dense_model(problem, raw)
    args = predict_args(kern.provider_info(), problem, model, raw, 1, 200, 1e-6, 0, 40)
    kern.reset_call_counts()
    mo.predict_multi_output_mixed(*args)
    love_calls = kern.call_count("mixed_cross_matvec")
    # Call 2 is the first direction's LOVE cross product (call 1 its mean).
    kern.nan_on_call("mixed_cross_matvec", 2)
    kern.reset_call_counts()
    out = mo.predict_multi_output_mixed(*args)
    kern.clear_injections()
    assert kern.call_count("mixed_cross_matvec") > love_calls
    np.testing.assert_allclose(out["variance"], model[6], atol=3e-3)


def test_a_generated_routines_failure_reaches_python_unchanged(problem, kern):
    x, codes, y, _, _ = problem
    kern.fail_on_call("mixed_fused_gradient_matvec", 2)
    with raises_exception(re.escape("injected failure in mixed_fused_gradient_matvec")):
        mo.train_multi_output_mixed(*train_args(kern.provider_info(), y, codes, max_iter=3))
    kern.clear_injections()
    assert kern.noise == pytest.approx(0.375)
