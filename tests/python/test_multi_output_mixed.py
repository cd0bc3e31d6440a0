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
import norvane_dense_gp as dense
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
    (lambda a: a.__setitem__(6, 2) or a, r"expected \(n, num_tasks\) = \(40, 2\)"),
    (lambda a: a.__setitem__(0, {**a[0], "mixed_cross_matvec": 0}) or a, "entry address 0"),
    (lambda a: a.__setitem__(9, np.zeros(2, np.float32)) or a, "take 3"),
    (lambda a: a.__setitem__(15, 0) or a, "^train_multi_output_mixed: max_cg_iter must be at least 1, got 0$"),
    (lambda a: a.__setitem__(21, 0) or a,
     "^train_multi_output_mixed: max_tridiag_iter must be at least 1, got 0$"),
    (lambda a: a.__setitem__(17, -1) or a,
     "^train_multi_output_mixed: precond_rank must be at least 0, got -1$"),
    (lambda a: a.__setitem__(2, np.ones(3, np.float32)) or a,
     "^train_multi_output_mixed: initial_params has 3 values, the provider description has "
     "num_gradient_params=2$"),
    (lambda a: a.__setitem__(3, np.array([0.2, 0.0, 0.2], np.float32)) or a,
     "^train_multi_output_mixed: initial_noise_per_task must hold finite values above 0, but "
     "value 1 is 0$"),
    (lambda a: a.__setitem__(9, np.array([0.0, np.nan, 0.0], np.float32)) or a,
     "^train_multi_output_mixed: initial_cat_params must hold finite values, but value 1 is nan$"),
    (lambda a: a.__setitem__(1, np.where(np.eye(40, 3) > 0, np.nan, a[1])) or a,
     "^train_multi_output_mixed: train_targets must hold finite values, but value 0 is nan$"),
    (lambda a: a.__setitem__(11, "fast") or a, r"^train_multi_output_mixed: argument 12 \(lr\): "),
    (lambda a: a.__setitem__(2, {"ls": 1.0}) or a,
     r"^train_multi_output_mixed: argument 3 \(initial_params\): "),
], ids=["count", "route 2", "code past levels", "levels 0", "shape vs num_tasks", "address 0",
        "short cat params", "max_cg_iter 0", "max_tridiag_iter 0", "precond_rank -1",
        "more params than described", "initial noise 0", "NaN cat params", "NaN target",
        "lr not a number", "params a dict"])
def test_refused_before_any_device_work(problem, kern, mutate, match):
    x, codes, y, _, _ = problem
    with raises_exception(re.escape(match) if "(" in match and "\\" not in match else match):
        mo.train_multi_output_mixed(*mutate(train_args(kern.provider_info(), y, codes)))
    assert kern.noise == pytest.approx(0.375)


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


def test_mean_only(problem, kern):
    raw = TRUE_RAW_CAT.astype(np.float32)
    model = dense_model(problem, raw)
    out = mo.predict_multi_output_mixed(*predict_args(kern.provider_info(), problem, model, raw))
    assert list(out) == ["mean"]
    np.testing.assert_allclose(out["mean"], model[5], atol=2e-3)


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


@pytest.mark.parametrize("position,name", [
    (1, "latent_weights"), (2, "mixing_matrix"), (3, "latent_scales"), (4, "test_inputs"),
    (5, "kernel_params"), (9, "categorical_params"),
], ids=lambda v: str(v))
def test_prediction_refuses_non_finite_arrays(problem, kern, position, name):
    """A NaN categorical parameter acted as +30 (levels uncorrelated); a NaN
    anywhere else came back as NaN arrays without an error."""
    raw = TRUE_RAW_CAT.astype(np.float32)
    args = predict_args(kern.provider_info(), problem, dense_model(problem, raw), raw, 1)
    args[position] = np.array(args[position], dtype=np.float32)
    args[position].flat[1] = np.nan
    # Hyperparameters must also be above 0.
    kind = "finite values above 0" if name == "kernel_params" else "finite values"
    with raises_exception(f"^predict_multi_output_mixed: {name} must hold {kind}, but "
                          "value 1 is nan$"):
        mo.predict_multi_output_mixed(*args)
    assert kern.noise == pytest.approx(0.375)


@pytest.mark.parametrize("change,message", [
    ({4: np.zeros((0, 1), np.float32), 8: np.zeros((0, 1), np.int32)},
     r"test_inputs must be a two-dimensional array of shape \(n_test, dim\) with n_test >= 1"),
    ({5: np.ones(3, np.float32)},
     "kernel_params has 3 values, the provider description has num_gradient_params=2$"),
    ({11: "love"}, r"^predict_multi_output_mixed: argument 12 \(variance_method\): "),
    ({11: 3, 12: 0}, "^predict_multi_output_mixed: max_cg_iter must be at least 1, got 0$"),
    ({11: 3, 12: 100, 13: float("inf")},
     "^predict_multi_output_mixed: cg_tol must be a finite number, got inf$"),
], ids=["no test points", "more params than described", "variance_method a word",
        "exact variance without CG", "cg_tol inf"])
def test_prediction_setting_refusals(problem, kern, change, message):
    raw = TRUE_RAW_CAT.astype(np.float32)
    args = predict_args(kern.provider_info(), problem, dense_model(problem, raw), raw, 1, 100,
                        0.01)
    for position, value in change.items():
        args[position] = value
    with raises_exception(message):
        mo.predict_multi_output_mixed(*args)


def three_dim_problem(n=12, n_test=5, columns=3, seed=2):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 2.0, (n, 3)).astype(np.float32)
    xs = rng.uniform(0.0, 2.0, (n_test, columns)).astype(np.float32)
    codes = rng.integers(0, 3, (n, 1)).astype(np.int32)
    cs = rng.integers(0, 3, (n_test, 1)).astype(np.int32)
    return x, xs, codes, cs


@pytest.mark.parametrize("function", ["predict_multi_output_mixed",
                                      "sample_multi_output_mixed_pathwise"])
@pytest.mark.parametrize("columns,drop_dim,message", [
    (1, False, "test_inputs have 1 column per point, the covariance's description has dim=3"),
    (4, False, "test_inputs have 4 columns per point, the covariance's description has dim=3"),
    (3, True, "^\\w+: provider description: missing key 'dim'$"),
], ids=["narrower: read past the buffer", "wider: wrong points", "no dim key"])
def test_test_input_width_must_match_the_description(function, columns, drop_dim, message):
    """Narrower test inputs would be read past their end (SIGSEGV at scale),
    wider ones predicted at the wrong points."""
    x, xs, codes, cs = three_dim_problem(columns=columns)
    n = len(x)
    raw = np.zeros(3, np.float32)
    params = np.array([1.0, 1.0], np.float32)
    with ref.ReferenceKernel(x, [1.0, 1.0]) as k:
        info = k.provider_info()
        if drop_dim:
            del info["dim"]
        if function == "predict_multi_output_mixed":
            args = [info, np.ones((n, 2), np.float32), np.eye(2, dtype=np.float32),
                    np.ones(2, np.float32), xs, params, 0.1, codes, cs, raw, SPEC_FIELD]
        else:
            args = [info, np.ones((n, 2), np.float32), np.eye(2, dtype=np.float32), xs, params,
                    np.full(2, 0.1, np.float32), codes, cs, raw, SPEC_FIELD]
        with raises_exception(message):
            getattr(mo, function)(*args)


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
    with raises_exception(r"pathwise_rhs has shape \(39, 3\), expected \(n, T\) with n = 40 of "
                          "the provider description"):
        mo.sample_multi_output_mixed_pathwise(*bad)


def sampler_args(kern, problem, n_test=4):
    x, codes, _, b, _ = problem
    rng = np.random.default_rng(6)
    return [kern.provider_info(), rng.standard_normal((len(x), 3)).astype(np.float32),
            b.astype(np.float32), np.linspace(0.0, 4.0, n_test).reshape(-1, 1).astype(np.float32),
            np.array([LENGTHSCALE, 1.0], np.float32), np.full(3, 0.1, np.float32), codes,
            rng.integers(0, 3, (n_test, 1)).astype(np.int32), TRUE_RAW_CAT.astype(np.float32),
            SPEC_FIELD]


@pytest.mark.parametrize("position,name", [
    (1, "pathwise_rhs"), (3, "test_inputs"), (4, "kernel_params"), (5, "task_noise"),
    (8, "categorical_params"),
], ids=lambda v: str(v))
def test_sampler_refuses_non_finite_arrays(problem, kern, position, name):
    args = sampler_args(kern, problem)
    args[position] = np.array(args[position], dtype=np.float32)
    args[position].flat[1] = np.nan
    with raises_exception(f"^sample_multi_output_mixed_pathwise: {name} must hold finite "
                          "values.*, but value 1 is nan$"):
        mo.sample_multi_output_mixed_pathwise(*args)
    assert kern.noise == pytest.approx(0.375)


@pytest.mark.parametrize("task_matrix,message", [
    (-np.eye(3), "must be positive semi-definite"),
    (np.array([[1.0, 2.0, 0.0], [2.0, 1.0, 0.0], [0.0, 0.0, 1.0]]), "must be positive semi-definite"),
    (np.array([[1.0, 0.5, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]), "must be symmetric"),
], ids=["-I", "indefinite", "asymmetric"])
def test_sampler_refuses_a_task_matrix_that_is_no_covariance(problem, kern, task_matrix, message):
    args = sampler_args(kern, problem)
    args[2] = task_matrix.astype(np.float32)
    with raises_exception(f"^sample_multi_output_mixed_pathwise: task_matrix {message}"):
        mo.sample_multi_output_mixed_pathwise(*args)
    assert kern.noise == pytest.approx(0.375)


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


def test_a_run_with_no_finite_likelihood_is_an_error(problem, kern):
    """Targets x 1e30 gave a NaN likelihood in every iteration and came back as
    the initial values with final_nll 1e30."""
    x, codes, y, _, _ = problem
    with raises_exception("^train_multi_output_mixed: no likelihood in the run was finite; the "
                          "likelihood was not finite in any of the 3 iterations"):
        mo.train_multi_output_mixed(*train_args(kern.provider_info(), y * 1e30, codes, max_iter=3))
    assert kern.noise == pytest.approx(0.375)


# -- training against the dense optimum ------------------------------------------

def dense_mixed_nll_and_grad(z, x, codes, y, h=1e-6):
    """Per-observation NLL of s (B kron (K_rbf o C)) + noise, s = 1, kernel
    outputscale 1, and its gradient over z = (log lengthscale, W (T x T),
    log v (T), log noise (T), mean (T), raw categorical values), B = W W^T +
    diag(exp v): exact except for the categorical part (central differences
    of the correlation product)."""
    n, num_tasks = y.shape
    big_n = n * num_tasks
    at = 1 + num_tasks * num_tasks
    ls = math.exp(z[0])
    w = z[1:at].reshape(num_tasks, num_tasks)
    v = np.exp(z[at:at + num_tasks])
    noise = np.exp(z[at + num_tasks:at + 2 * num_tasks])
    mean = z[at + 2 * num_tasks:at + 3 * num_tasks]
    raw = z[at + 3 * num_tasks:]
    d2 = np.square(np.subtract.outer(x[:, 0], x[:, 0]).astype(np.float64))
    rbf = np.exp(-0.5 * d2 / ls ** 2)

    def corr(r):
        return nc.categorical_product(codes, codes, nc.correlations(SPEC, nc.constrain(SPEC, r)))

    kx = rbf * corr(raw)
    b = w @ w.T + np.diag(v)
    k = np.kron(b, kx) + np.diag(np.repeat(noise, n))
    try:
        chol = np.linalg.cholesky(k)
    except np.linalg.LinAlgError:
        return math.inf, None
    r = icm.task_major(y - mean[None, :])
    kinv = np.linalg.inv(k)
    alpha = kinv @ r
    value = (0.5 * r @ alpha + np.log(np.diag(chol)).sum() + 0.5 * big_n * math.log(2 * math.pi))
    a = (kinv - np.outer(alpha, alpha)).reshape(num_tasks, n, num_tasks, n)

    def trace_with(dkx):  # 0.5 tr(A (B kron dKx))
        return 0.5 * sum(b[s, t] * np.vdot(a[s, :, t, :], dkx)
                         for s in range(num_tasks) for t in range(num_tasks))

    g_b = np.array([[0.5 * np.vdot(a[s, :, t, :], kx) for t in range(num_tasks)]
                    for s in range(num_tasks)])
    g_cat = [trace_with(rbf * (corr(raw + h * e) - corr(raw - h * e)) / (2 * h))
             for e in np.eye(raw.size)]
    grad = np.concatenate([
        [trace_with(kx * d2 / ls ** 2)], ((g_b + g_b.T) @ w).ravel(), np.diag(g_b) * v,
        0.5 * np.array([np.trace(a[t, :, t, :]) for t in range(num_tasks)]) * noise,
        -alpha.reshape(num_tasks, n).sum(axis=1), g_cat])
    return value / big_n, grad / big_n


def test_dense_mixed_reference_gradient():
    """The test's dense reference against central differences."""
    x, codes, y, _, _ = make_problem(n=8, num_tasks=2)
    rng = np.random.default_rng(5)
    z = np.concatenate([[-0.2], 0.5 * rng.standard_normal(4), [-1.0, -0.5], [-2.0, -1.5],
                        [0.3, -0.1], [-0.5, 0.8, 1.5]])
    _, grad = dense_mixed_nll_and_grad(z, x, codes, y)
    h = 1e-5
    fd = [(dense_mixed_nll_and_grad(z + h * e, x, codes, y)[0]
           - dense_mixed_nll_and_grad(z - h * e, x, codes, y)[0]) / (2 * h) for e in np.eye(z.size)]
    np.testing.assert_allclose(grad, fd, rtol=1e-4, atol=1e-7)


def test_training_reaches_the_dense_optimum():
    """The returned state is within about 1e-3 per observation of the dense
    float64 optimum (two BFGS starts: the reference's own and the returned
    state). Its own estimates pick the best state of a run, so the bound
    allows their noise, not a drift: the state of the last iteration, or a
    run that stops short, ends farther away."""
    x, codes, y, _, _ = make_problem(n=20, num_tasks=2, seed=2)
    n, num_tasks = y.shape
    with ref.ReferenceKernel(x, [1.0, 1.0]) as k:
        args = train_args(k.provider_info(), y, codes, num_tasks=num_tasks, max_iter=300,
                          patience=10, extra=(True,))
        args[14:18] = [16, 500, 1e-4, 0]           # probes, CG cap and tolerance, no preconditioner
        args[21] = n * num_tasks                   # max_tridiag_iter
        out = mo.train_multi_output_mixed(*args)
    assert out["final_nll"] == min(out["nll_history"])
    lengthscale, kernel_os = out["params"]
    b = np.asarray(out["B_flat"]).reshape(num_tasks, num_tasks) * out["outputscale"] * kernel_os
    noise, mean = np.asarray(out["noise_per_task"]), np.asarray(out["mean_per_task"])
    raw = np.asarray(out["cat_params"], dtype=np.float64)
    got = dense_nll(x, codes, y, raw, lengthscale, 1.0, 1.0, b, noise, mean)
    returned = np.concatenate([[math.log(lengthscale)], np.linalg.cholesky(b).ravel(),
                               np.full(num_tasks, math.log(1e-9)), np.log(noise), mean, raw])
    default = np.concatenate([[0.0], np.eye(num_tasks).ravel(), np.zeros(num_tasks),
                              np.full(num_tasks, math.log(0.2)), y.mean(axis=0), np.zeros(3)])
    objective = lambda z: dense_mixed_nll_and_grad(z, x, codes, y)  # noqa: E731
    optimum = min(dense.minimize_bfgs(objective, z0, 300, 1e-7)[1] for z0 in (default, returned))
    start = dense_nll(x, codes, y, np.zeros(3), 1.0, 1.0, 1.0, np.eye(num_tasks),
                      np.full(num_tasks, 0.2), np.zeros(num_tasks))
    assert start - optimum > 0.1  # room to fail
    assert -1e-6 < got - optimum < 1.5e-3, (got, optimum)
