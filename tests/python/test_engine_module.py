"""norvane_jit_engine end to end: `train` then `predict` on the reference front
end's RBF routines, held against a dense float64 exact GP; the argument
conventions, the result dictionaries, error texts and the release of every
device object after each call."""
import re

import numpy as np
import pytest

import norvane_dense_gp as dense
import norvane_jit_engine as engine
import norvane_reference as ref
from binding_test_support import (NO_DEVICE_OBJECTS, PREDICT_KEYS, device_objects_released,
                                  raises_exception)

N = 48
SEED = 7

TRAIN_KEYS = [
    "final_nll", "noise", "mean", "iterations", "converged", "training_route",
    "materialization_mode", "is_ard", "precond_method", "precond_rank", "max_tridiag_iter",
    "precond_rebuild_threshold", "use_preconditioner", "learn_noise", "noise_floor",
    "noise_regularization", "enable_early_stopping", "early_stop_patience", "early_stop_tol",
    "params", "iter_times_ms", "nll_history", "cg_iterations_history", "precond_rank_history",
    "precond_rebuild_steps", "precond_build_count", "precond_rebuild_count",
    "precond_build_total_ms", "actual_precond_rank",
]
TRAIN_TYPES = {
    "final_nll": float, "noise": float, "mean": float, "iterations": int, "converged": bool,
    "training_route": str, "materialization_mode": int, "is_ard": bool, "precond_method": int,
    "precond_rank": int, "max_tridiag_iter": int, "precond_rebuild_threshold": float,
    "use_preconditioner": bool, "learn_noise": bool, "noise_floor": float,
    "noise_regularization": float, "enable_early_stopping": bool, "early_stop_patience": int,
    "early_stop_tol": float, "params": list, "iter_times_ms": list, "nll_history": list,
    "cg_iterations_history": list, "precond_rank_history": list, "precond_rebuild_steps": list,
    "precond_build_count": int, "precond_rebuild_count": int, "precond_build_total_ms": float,
    "actual_precond_rank": int,
}
PREDICT_ARRAYS = {"mean", "variance", "std"}
PREDICT_BOOLS = {"provider_state_update_skipped", "alpha_cache_used", "love_root_cache_used"}

TRAIN_COUNT = "train() expects between 17 and 25 positional arguments"
PREDICT_COUNT = "predict() expects 7 to 16 positional arguments"


@pytest.fixture(autouse=True)
def no_device_leaks():
    """Every call, failed or not, releases its context and buffers."""
    yield from device_objects_released(engine)


def make_data(n=N, seed=SEED, n_test=20):
    rng = np.random.default_rng(seed)
    x = np.sort(rng.uniform(0.0, 4.0, n)).reshape(-1, 1)
    y = np.sin(2.0 * x[:, 0]) + 0.3 + 0.1 * rng.standard_normal(n)
    xs = np.linspace(-0.2, 4.2, n_test).reshape(-1, 1)
    return x, y, xs


@pytest.fixture
def data():
    return make_data()


@pytest.fixture
def kern(data):
    x, _, _ = data
    with ref.ReferenceKernel(x.astype(np.float32), [1.0, 1.0], noise=0.1) as k:
        yield k


def train_args(info, y, *, params=(1.0, 1.0), noise=0.1, max_iter=5, lr=0.05, probes=16,
               extra=()):
    return [info, np.asarray(y, dtype=np.float32), np.asarray(params, dtype=np.float32), noise,
            max_iter, lr, probes, 200, 1e-3, 10, False, False, True, 50, 0.5, 0, 0.0, *extra]


def predict_args(info, y, xs, params, noise, mean, method, extra=()):
    return [info, np.asarray(y, dtype=np.float32), np.asarray(xs, dtype=np.float32),
            np.asarray(params, dtype=np.float32), noise, mean, method, *extra]


# --- numerics against the dense float64 GP -----------------------------------------

@pytest.mark.parametrize("route", ["matrix_free", "materialized"])
def test_train_then_predict_matches_dense_gp(data, route):
    x, y, xs = data
    init = dense.DenseGPParams(np.array([1.0]), 1.0, 0.1, 0.0)
    opt, opt_nll = dense.fit(x, y, init)

    with ref.ReferenceKernel(x.astype(np.float32), init.kernel_params, route=route,
                             noise=0.1) as k:
        info = k.provider_info()
        res = engine.train(*train_args(info, y, max_iter=150, lr=0.05))
        learned = dense.DenseGPParams(np.array(res["params"][:1]), res["params"][1],
                                      res["noise"], res["mean"])
        # The fitted model is nearly as likely as the dense optimum, and its
        # hyperparameters are close to it.
        learned_nll, _ = dense.nll_and_grad(x, y, learned)
        assert learned_nll - opt_nll < 0.5, (learned, opt)
        np.testing.assert_allclose(learned.lengthscale, opt.lengthscale, rtol=0.1)
        np.testing.assert_allclose(learned.outputscale, opt.outputscale, rtol=0.15)
        np.testing.assert_allclose(learned.noise, opt.noise, rtol=0.15)
        assert abs(learned.mean - opt.mean) < 0.1

        # Predictions at the learned hyperparameters against the dense
        # predictive distribution with the same hyperparameters.
        ref_mean, ref_var = dense.predict(x, y, xs, learned)
        for method in (1, 2):
            out = engine.predict(*predict_args(info, y, xs, learned.kernel_params,
                                               learned.noise, learned.mean, method,
                                               extra=(500, 1e-6)))
            np.testing.assert_allclose(out["mean"], ref_mean, atol=2e-4, rtol=1e-3)
            np.testing.assert_allclose(out["variance"], ref_var, atol=2e-5, rtol=2e-3)
            np.testing.assert_allclose(out["std"], np.sqrt(out["variance"]), rtol=1e-6)


def test_cached_alpha_reproduces_the_solved_mean(kern, data):
    x, y, xs = data
    info = kern.provider_info()
    params, noise, mean = [0.8, 1.2], 0.05, 0.2
    first = engine.predict(*predict_args(info, y, xs, params, noise, mean, 0,
                                         extra=(500, 1e-6)))
    p = dense.DenseGPParams(np.array([0.8]), 1.2, 0.05, 0.2)
    ref_mean, _ = dense.predict(x, y, xs, p)
    np.testing.assert_allclose(first["mean"], ref_mean, atol=2e-3, rtol=2e-3)
    # Weights passed back: no solve, targets never looked at.
    again = engine.predict(*predict_args(info, None, xs, params, noise, mean, 0,
                                         extra=(500, 1e-6, 10, 0, False, 0,
                                                first["cached_alpha"])))
    assert again["alpha_cache_used"] is True and "cached_alpha" not in again
    np.testing.assert_array_equal(again["mean"], first["mean"])


# --- result dictionaries --------------------------------------------------------------

def test_train_result_keys_in_order_with_types(kern, data):
    _, y, _ = data
    res = engine.train(*train_args(kern.provider_info(), y, max_iter=3))
    keys = list(res)
    assert keys[:len(TRAIN_KEYS)] == TRAIN_KEYS
    assert keys[len(TRAIN_KEYS):] == ["cached_alpha"]  # scalar noise: no learned-noise keys
    for key, kind in TRAIN_TYPES.items():
        assert type(res[key]) is kind, key
    assert res["training_route"] == "matrix_free" and res["materialization_mode"] == 0
    assert len(res["params"]) == 2 and all(type(v) is float for v in res["params"])
    assert len(res["nll_history"]) == res["iterations"] == 3
    assert all(type(v) is int for v in res["cg_iterations_history"])
    assert res["cached_alpha"].dtype == np.float32 and res["cached_alpha"].shape == (N,)
    # Defaults of the optional arguments, echoed as 32-bit values.
    assert res["noise_floor"] == float(np.float32(1e-6)) == 9.999999974752427e-07
    assert res["early_stop_tol"] == float(np.float32(1e-4))
    assert res["noise_regularization"] == float(np.float32(0.01))
    assert (res["enable_early_stopping"], res["early_stop_patience"], res["learn_noise"]) == \
        (False, 10, True)
    assert res["precond_rebuild_count"] == max(res["precond_build_count"] - 1, 0)
    expected_rank = res["precond_rank_history"][-1] if res["precond_rank_history"] else 0
    assert res["actual_precond_rank"] == expected_rank


@pytest.mark.parametrize("nargs, method, expected_extra", [
    (13, 1, ["cached_alpha", "cached_lanczos_root"]),
    (13, 2, ["cached_alpha"]),
    (7, 0, ["cached_alpha"]),
    (14, 1, ["cached_lanczos_root"]),
    (15, 1, []),  # root of the right length: used, not returned
], ids=["13-love", "13-exact", "7-none", "14-love", "15-love-cached-root"])
def test_predict_result_keys_in_order_with_types(kern, data, nargs, method, expected_extra):
    _, y, xs = data
    info = kern.provider_info()
    base = engine.predict(*predict_args(info, y, xs, [1.0, 1.0], 0.1, 0.0, 1,
                                        extra=(100, 0.01, 10, 16)))
    tail = [100, 0.01, 10, 16, False, 0, base["cached_alpha"], base["cached_lanczos_root"]]
    out = engine.predict(*predict_args(info, y, xs, [1.0, 1.0], 0.1, 0.0, method,
                                       extra=tail[:nargs - 7]))
    assert list(out) == PREDICT_KEYS + expected_extra
    for key in PREDICT_KEYS:
        value = out[key]
        if key in PREDICT_ARRAYS:
            assert isinstance(value, np.ndarray) and value.dtype == np.float32
            assert value.shape == (xs.shape[0],)
        elif key in PREDICT_BOOLS:
            assert type(value) is bool, key
        elif key.endswith("_s"):
            assert type(value) is float, key
        else:
            assert type(value) is int, key
    assert out["alpha_cache_used"] is (nargs >= 14)
    assert out["love_root_cache_used"] is (nargs >= 15 and method == 1)
    if "cached_lanczos_root" in out:
        assert out["cached_lanczos_root"].shape == (N * 16,)
    if method == 0:
        assert not out["variance"].any() and out["variance"] is not out["std"]
        assert out["love_root_time_s"] == 0.0


# --- argument conventions ----------------------------------------------------------------

@pytest.mark.parametrize("fn, count, message", [
    ("train", 16, TRAIN_COUNT), ("train", 26, TRAIN_COUNT), ("train", 0, TRAIN_COUNT),
    ("predict", 6, PREDICT_COUNT), ("predict", 17, PREDICT_COUNT),
], ids=["train-16", "train-26", "train-0", "predict-6", "predict-17"])
def test_argument_count_outside_the_range(fn, count, message):
    with raises_exception(f"^{re.escape(message)}$"):
        getattr(engine, fn)(*([None] * count))


@pytest.mark.parametrize("count", [17, 25], ids=["17", "25"])
def test_train_accepts_both_ends_of_the_range(kern, data, count):
    _, y, _ = data
    extra = [False, 10, 1e-4, True, 1e-6, 0.01, None, 1][:count - 17]
    res = engine.train(*train_args(kern.provider_info(), y, max_iter=2, extra=extra))
    assert res["iterations"] == 2


def test_keyword_arguments_are_refused_by_name(data):
    x, y, xs = data
    with ref.ReferenceKernel(x.astype(np.float32), [1.0, 1.0], noise=0.1) as k:
        with raises_exception(r"^\w+: keyword arguments are not accepted \(got 'max_iter', 'verbose'\): "
                              r"the function takes positional arguments only$"):
            engine.train(*train_args(k.provider_info(), y, max_iter=3), max_iter=50, verbose=True)
        args = predict_args(k.provider_info(), y, xs, [1.0, 1.0], 0.1, 0.0, 2)
        k.reset_call_counts()
        with raises_exception(r"\(got 'max_cg_iter'\)"):
            engine.predict(*args, max_cg_iter=1)
        assert sum(k.call_counts().values()) == 0
        # An empty keyword mapping is no keyword argument.
        assert engine.predict(*args, **{})["mean"].shape == (len(xs),)


def test_progress_callback_receives_one_event_per_iteration(kern, data):
    _, y, _ = data
    events = []
    engine.train(*train_args(kern.provider_info(), y, max_iter=4,
                             extra=[False, 10, 1e-4, True, 1e-6, 0.01, events.append, 1]))
    iterations = [e for e in events if e["phase"] == "iteration"]
    assert [e["current"] for e in iterations] == [1, 2, 3, 4]
    assert all(e["total"] == 4 and e["operation"] == "train" for e in iterations)


def test_explicit_none_callback_means_no_callback(kern, data):
    _, y, _ = data
    res = engine.train(*train_args(kern.provider_info(), y, max_iter=2,
                                   extra=[False, 10, 1e-4, True, 1e-6, 0.01, None]))
    assert res["iterations"] == 2


@pytest.mark.parametrize("error", [
    ValueError("callback says no"), KeyboardInterrupt(), SystemExit(3),
], ids=["ValueError", "KeyboardInterrupt", "SystemExit"])
def test_callback_exception_ends_training_with_its_own_type(kern, data, error):
    """What the callback raises belongs to the caller: it arrives as it was
    raised (not as Exception('3') for SystemExit(3)), with everything released."""
    _, y, _ = data

    def refuse(event):
        if event["phase"] == "iteration":
            raise error

    with pytest.raises(type(error)) as info:
        engine.train(*train_args(kern.provider_info(), y, max_iter=3,
                                 extra=[False, 10, 1e-4, True, 1e-6, 0.01, refuse, 1]))
    assert info.value is error


class StoppingArray:
    """An array argument whose conversion is interrupted."""

    def __init__(self, error):
        self.error = error

    def __array__(self, dtype=None, copy=None):
        raise self.error


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(2)],
                         ids=["KeyboardInterrupt", "SystemExit"])
def test_a_request_to_stop_during_a_conversion_keeps_its_type(kern, data, error):
    """Ctrl-C while an argument is converted stays Ctrl-C; an ordinary
    conversion failure still becomes Exception with its text."""
    _, y, _ = data
    args = train_args(kern.provider_info(), y)
    args[1] = StoppingArray(error)
    with pytest.raises(type(error)) as info:
        engine.train(*args)
    assert info.value is error
    args[1] = StoppingArray(ValueError("no array here"))
    with raises_exception(r"^train: argument 2 \(train_targets\): no array here$"):
        engine.train(*args)


@pytest.mark.parametrize("fn, routine", [
    ("train", "forward_matvec"),
    ("train", "update_params"),
    ("predict", "cross_matvec"),
    ("predict", "update_params"),
    ("predict", "extract_diagonal_test"),
], ids=["train-forward", "train-update", "predict-cross", "predict-update", "predict-diag"])
def test_generated_routine_failure_is_raised_with_its_text(kern, data, fn, routine):
    _, y, xs = data
    kern.fail_on_call(routine, 1)
    if fn == "train":
        args = train_args(kern.provider_info(), y, max_iter=3)
    else:
        args = predict_args(kern.provider_info(), y, xs, [1.0, 1.0], 0.1, 0.0, 1)
    with raises_exception(rf"^\w+: injected failure in {routine} \(call \d+\)$"):
        getattr(engine, fn)(*args)


def test_missing_required_key_is_raised_with_the_key(kern, data):
    _, y, xs = data
    info = kern.provider_info()
    del info["n"]
    with raises_exception("^\\w+: provider description: missing key 'n'$"):
        engine.train(*train_args(info, y))
    with raises_exception("^\\w+: provider description: missing key 'n'$"):
        engine.predict(*predict_args(info, y, xs, [1.0, 1.0], 0.1, 0.0, 0))


# --- checks made before any device work ----------------------------------------------------

def _bad_train_case(case, info, y):
    args = train_args(info, y)
    if case == "targets short":
        args[1] = y[:-1]
    elif case == "targets long":
        args[1] = np.append(y, 0.0)
    elif case == "params short":
        args[2] = np.array([1.0], dtype=np.float32)
    elif case == "x_host without dim":
        info.pop("dim")
        info["x_host"] = np.zeros((N, 1), dtype=np.float32)
    elif case == "x_host short":
        info["x_host"] = np.zeros((N - 1, 1), dtype=np.float32)
    elif case == "null routine":
        info["forward_matvec"] = 0
    elif case == "negative n":
        info["n"] = -3
    elif case == "n as str":
        info["n"] = "48"
    elif case == "address as float":
        info["forward_matvec"] = float(info["forward_matvec"])
    elif case == "address as True":
        info["update_params"] = True
    elif case == "nan target":
        args[1] = np.where(np.arange(N) == 5, np.nan, y).astype(np.float32)
    elif case == "inf target":
        args[1] = np.where(np.arange(N) == 0, np.inf, y).astype(np.float32)
    elif case == "nan params":
        args[2] = np.array([1.0, np.nan], dtype=np.float32)
    elif case == "nan noise":
        args[3] = float("nan")
    elif case == "negative noise":
        args[3] = -0.5
    elif case == "nan lr":
        args[5] = float("nan")
    elif case == "negative lr":
        args[5] = -0.5
    elif case == "probes overflow":
        args[6] = 2 ** 63 - 1
    elif case == "inf cg_tol":
        args[8] = float("inf")
    elif case == "nan rebuild threshold":
        args[14] = float("nan")
    elif case == "nan mean":
        args[16] = float("nan")
    elif case == "nan early_stop_tol":
        args += [True, 10, float("nan")]
    elif case == "negative noise_floor":
        args += [False, 10, 1e-4, True, -0.5]
    elif case == "inf noise_regularization":
        args += [False, 10, 1e-4, True, 1e-6, float("inf")]
    elif case == "zero learned noise":
        args[3] = 0.0
    elif case == "zero probes":
        args[6] = 0
    elif case == "max_cg_iter 0":
        args[7] = 0
    elif case == "precond_rank 0 preconditioned":
        args[9] = 0
    elif case == "max_tridiag_iter 0":
        args[13] = 0
    elif case == "no training points":  # a front end without describe
        info["n"] = 0
        del info["describe"]
        args[1] = np.zeros(0, np.float32)
    elif case == "nan x_host":
        info["x_host"] = np.where(np.arange(N) == 4, np.nan, 1.0).reshape(N, 1)
    elif case == "params as dict":
        args[2] = {"lengthscale": 1.0}
    elif case == "max_iter as text":
        args[4] = "ten"
    elif case == "lr as text":
        args[5] = "fast"
    return args


@pytest.mark.parametrize("case, message", [
    ("targets short", r"train_targets has 47 values, expected 48"),
    ("targets long", r"train_targets has 49 values, expected 48"),
    ("params short", r"initial_params has 1 values, expected 2"),
    ("x_host without dim", r"'x_host' but no positive 'dim'"),
    ("x_host short", r"x_host has 47 values, expected 48"),
    ("null routine", r"routine 'forward_matvec' has the entry address 0"),
    ("negative n", r"'n' must not be negative"),
    ("n as str", r"^\w+: provider description: 'n' must be an integer, got str "),
    ("address as float", r"^\w+: provider description: 'forward_matvec' must be an integer, got float "),
    ("address as True", r"^\w+: provider description: 'update_params' must be an integer, got bool "),
    ("nan target", r"^train: train_targets must hold finite values, but value 5 is nan$"),
    ("inf target", r"^train: train_targets must hold finite values, but value 0 is inf$"),
    ("nan params", r"^train: initial_params must hold finite values above 0, but value 1 is nan$"),
    ("nan noise", r"^train: initial_noise \(learned\) must be a finite number above 0, got nan$"),
    ("negative noise",
     r"^train: initial_noise \(learned\) must be a finite number above 0, got -0.5$"),
    ("zero learned noise",
     r"^train: initial_noise \(learned\) must be a finite number above 0, got 0$"),
    ("nan lr", r"^train: lr must be a finite number not below 0, got nan$"),
    ("negative lr", r"^train: lr must be a finite number not below 0, got -0.5$"),
    ("probes overflow", r"^train: num_probes=9223372036854775807 makes an n x \(num_probes \+ 1\) "
                        r"block that does not fit in a 64-bit count$"),
    ("inf cg_tol", r"^train: cg_tol must be a finite number not below 0, got inf$"),
    ("nan rebuild threshold", r"^train: precond_rebuild_threshold must be a number, got nan$"),
    ("nan mean", r"^train: constant_mean must be a finite number, got nan$"),
    ("nan early_stop_tol", r"^train: early_stop_tol must be a finite number not below 0, got nan$"),
    ("negative noise_floor", r"^train: noise_floor must be a finite number not below 0, got -0.5$"),
    ("inf noise_regularization",
     r"^train: noise_regularization must be a finite number not below 0, got inf$"),
    ("zero probes", r"^train: num_probes must be at least 1, got 0$"),
    ("max_cg_iter 0", r"^train: max_cg_iter must be at least 1, got 0$"),
    ("precond_rank 0 preconditioned",
     r"^train: precond_rank must be at least 1 when use_preconditioner is true, got 0$"),
    ("max_tridiag_iter 0", r"^train: max_tridiag_iter must be at least 1, got 0$"),
    ("no training points",
     r"^train: the provider description's 'n' \(training points\) must be at least 1, got 0$"),
    ("nan x_host", r"^train: x_host must hold finite values, but value 4 is nan$"),
    ("params as dict", r"^train: argument 3 \(initial_params\): float\(\) argument must be"),
    ("max_iter as text", r"^train: argument 5 \(max_iter\): invalid literal for int\(\)"),
    ("lr as text", r"^train: argument 6 \(lr\): must be real number, not str$"),
])
def test_train_refuses_bad_input_before_device_work(kern, data, case, message):
    _, y, _ = data
    info = kern.provider_info()
    args = _bad_train_case(case, info, y)
    kern.reset_call_counts()
    with raises_exception(message):
        engine.train(*args)
    assert sum(kern.call_counts().values()) == 0


@pytest.mark.parametrize("case", ["fixed noise of 0", "no preconditioner of rank 0"])
def test_settings_refused_only_where_they_cannot_mean_anything(kern, data, case):
    """A noise that is not learned may be 0, and rank 0 is no preconditioner
    when none is used: both train."""
    _, y, _ = data
    args = train_args(kern.provider_info(), y, max_iter=2)
    if case == "fixed noise of 0":
        args[3] = 0.0
        args += [False, 10, 1e-4, False]  # learn_noise
    else:
        args[9], args[12] = 0, False  # precond_rank, use_preconditioner
    res = engine.train(*args)
    assert res["iterations"] == 2 and np.isfinite(res["final_nll"])


@pytest.mark.parametrize("scale", [0.0, 1e30],
                         ids=["targets equal to the mean", "targets beyond float32 squares"])
def test_a_run_without_a_finite_likelihood_raises(kern, data, scale):
    """No evaluation gave a finite likelihood: no result stands for the run
    (it would be the initial state with a likelihood of 1e30). With max_iter 0
    nothing was evaluated: that is not an error, and the call returns the
    initial state with iterations 0."""
    _, y, _ = data
    targets = (np.ones(N) if scale == 0.0 else y * scale).astype(np.float32)
    mean = 1.0 if scale == 0.0 else 0.0
    args = train_args(kern.provider_info(), targets, max_iter=4)
    args[16] = mean  # constant_mean
    events = []
    with raises_exception(r"^train: no likelihood in the run was finite; every one of the 4 "
                          r"likelihood evaluations was NaN or infinite: check that the targets "
                          r"differ from constant_mean"):
        engine.train(*args, False, 10, 1e-4, True, 1e-6, 0.01, events.append, 1)
    assert [e["phase"] for e in events][1:-1] == ["nan"] * 4
    args[4] = 0  # max_iter
    res = engine.train(*args)
    assert (res["iterations"], res["nll_history"]) == (0, [])
    assert res["final_nll"] == float(np.float32(1e30))
    np.testing.assert_allclose(res["params"], [1.0, 1.0], rtol=1e-6)


def _bad_predict_case(case, info, y, xs):
    args = predict_args(info, y, xs, [1.0, 1.0], 0.1, 0.0, 1)
    if case == "targets short":
        args[1] = y[:-1]
    elif case == "test inputs 1-D":
        args[2] = xs[:, 0]
    elif case == "test inputs wrong dim":
        args[2] = np.hstack([xs, xs])
    elif case == "no test points":
        args[2] = np.zeros((0, 1), dtype=np.float32)
    elif case == "params long":
        args[3] = np.array([1.0, 1.0, 1.0], dtype=np.float32)
    elif case == "cached alpha None":
        args += [100, 0.01, 10, 0, False, 0, None]
    elif case == "test mapping n":
        args += [100, 0.01, 10, 0, False, 0, np.zeros(N, np.float32), None, dict(info)]
    elif case == "variance method 3":
        args[6] = 3
    elif case == "no cross routine":
        del info["cross_matvec"]
    elif case == "null cross routine":
        info["cross_matvec"] = 0
    elif case == "handle as float":
        info["provider_ptr"] = 1.5
    elif case == "nan target":
        args[1] = np.where(np.arange(N) == 3, np.nan, y).astype(np.float32)
    elif case == "inf cached alpha":
        args += [100, 0.01, 10, 0, False, 0, np.full(N, np.inf, np.float32)]
    elif case == "nan params":
        args[3] = np.array([np.nan, 1.0], dtype=np.float32)
    elif case == "nan noise":
        args[4] = float("nan")
    elif case == "negative noise":
        args[4] = -0.5
    elif case == "inf mean offset":
        args[5] = float("-inf")
    elif case == "max_cg_iter 0":
        args += [0]
    elif case == "nan cg_tol":
        args += [100, float("nan")]
    elif case == "no dim in description":
        del info["dim"]
    elif case == "no training points":  # a front end without describe
        info["n"] = 0
        del info["describe"]
    elif case == "nan test input":
        args[2] = np.where(np.arange(len(xs)).reshape(-1, 1) == 6, np.nan, xs)
    elif case == "nan supplied root":
        root = np.ones(N * 8, np.float32)
        root[17] = np.nan
        args += [100, 0.01, 10, 8, False, 0, np.zeros(N, np.float32), root]
    elif case == "params as dict":
        args[3] = {"lengthscale": 1.0}
    elif case == "variance method as text":
        args[6] = "love"
    elif case == "noise as text":
        args[4] = "small"
    return args


@pytest.mark.parametrize("case, message", [
    ("targets short", r"train_targets has 47 values, expected 48"),
    ("test inputs 1-D", r"test_inputs must be a two-dimensional array .* got shape \(20,\)"),
    ("test inputs wrong dim",
     r"^predict: test_inputs have 2 columns per point, the covariance's description has dim=1$"),
    ("no dim in description", r"^\w+: provider description: missing key 'dim'$"),
    ("no training points",
     r"^predict: the provider description's 'n' \(training points\) must be at least 1, got 0$"),
    ("nan test input", r"^predict: test_inputs must hold finite values, but value 6 is nan$"),
    ("nan supplied root",
     r"^predict: cached_lanczos_root must hold finite values, but value 17 is nan$"),
    ("params as dict", r"^predict: argument 4 \(params\): float\(\) argument must be"),
    ("variance method as text",
     r"^predict: argument 7 \(variance_method\): invalid literal for int\(\) "
     r"with base 10: 'love'$"),
    ("noise as text", r"^predict: argument 5 \(noise\): must be real number, not str$"),
    ("no test points", r"n_test >= 1 .* got shape \(0, 1\)"),
    ("params long", r"params has 3 values, expected 2"),
    ("cached alpha None", r"cached_alpha has 1 values, expected 48"),
    ("test mapping n", r"test-side provider description has n = 48, but test_inputs holds 20"),
    ("variance method 3", r"variance_method must be 0 \(none\), 1 \(LOVE\) or 2 \(exact\), got 3"),
    ("no cross routine", r"needs both 'cross_matvec' and 'extract_diagonal_test'"),
    ("null cross routine", r"routine 'cross_matvec' has the entry address 0"),
    ("handle as float", r"^\w+: provider description: 'provider_ptr' must be an integer, got float "),
    ("nan target", r"^predict: train_targets must hold finite values, but value 3 is nan$"),
    ("inf cached alpha", r"^predict: cached_alpha must hold finite values, but value 0 is inf$"),
    ("nan params", r"^predict: params must hold finite values above 0, but value 0 is nan$"),
    ("nan noise", r"^predict: noise must be a finite number not below 0, got nan$"),
    ("negative noise", r"^predict: noise must be a finite number not below 0, got -0.5$"),
    ("inf mean offset", r"^predict: mean_offset must be a finite number, got -inf$"),
    ("max_cg_iter 0", r"^predict: max_cg_iter must be at least 1, got 0$"),
    ("nan cg_tol", r"^predict: cg_tol must be a finite number not below 0, got nan$"),
])
def test_predict_refuses_bad_input_before_device_work(kern, data, case, message):
    _, y, xs = data
    info = kern.provider_info()
    args = _bad_predict_case(case, info, y, xs)
    kern.reset_call_counts()
    with raises_exception(message):
        engine.predict(*args)
    assert sum(kern.call_counts().values()) == 0


# --- release of device objects on every failure path --------------------------------------

@pytest.mark.parametrize("fn", ["train", "predict-love", "predict-exact"])
def test_device_failures_release_everything(kern, data, fn):
    """The k-th allocation fails, for every k until a call succeeds."""
    _, y, xs = data
    info = kern.provider_info()
    if fn == "train":
        call = lambda: engine.train(*train_args(info, y, max_iter=2))  # noqa: E731
    else:
        method = 1 if fn == "predict-love" else 2
        call = lambda: engine.predict(*predict_args(info, y, xs, [1.0, 1.0], 0.1, 0.0,  # noqa
                                                    method, extra=(100, 0.01, 10, 8)))
    failures = 0
    for k in range(1, 400):
        engine._inject_device_failure("alloc", k)
        try:
            call()
        except Exception as exc:  # noqa: BLE001
            assert type(exc) is Exception
            failures += 1
        else:
            break
        finally:
            engine._inject_device_failure("alloc", 0)
            assert engine._live_device_counts() == NO_DEVICE_OBJECTS
    else:
        pytest.fail("the call never succeeded")
    assert failures >= 3


def test_sync_failure_is_raised_with_its_location(kern, data):
    _, y, _ = data
    engine._inject_device_failure("sync", 1)
    with raises_exception(r"kernels/jit/jit_engine_bindings\.cpp:\d+: "):
        engine.train(*train_args(kern.provider_info(), y))


# --- module initialisation ------------------------------------------------------------------

@pytest.mark.parametrize("where", ["name", "function"], ids=["creation", "function table"])
def test_failed_module_initialisation_raises_import_error(where):
    """The engine modules' initialisation path, made to fail: the import fails
    with ImportError and the interpreter goes on."""
    import _norvane_core_testmod as core

    with pytest.raises(ImportError, match=r"^Failed to init norvane_init_probe: .+"):
        core.init_module_failing_at(where)
    assert core.init_module_failing_at("nowhere").__name__ == "norvane_init_probe"


def test_module_surface():
    assert engine.train.__doc__ == "Train GP with JIT kernel fn ptrs"
    assert engine.predict.__doc__ == "Predict with JIT kernel fn ptrs"
    assert engine.__doc__ is None


# --- learned noise models and the test-side provider ------------------------------------------

@pytest.mark.parametrize("noise_mode, name, groups", [
    (2, "learned_vector", None),
    (3, "learned_grouped", np.arange(N) % 3),
], ids=["vector", "grouped"])
def test_learned_noise_keys_follow_the_provider(data, noise_mode, name, groups):
    x, y, _ = data
    with ref.ReferenceKernel(x.astype(np.float32), [1.0, 1.0], noise=0.1, noise_mode=noise_mode,
                             noise_groups=groups) as k:
        res = engine.train(*train_args(k.provider_info(), y, max_iter=3))
        assert list(res)[len(TRAIN_KEYS):][-2:] == ["learned_observation_noise", "noise_mode"]
        assert res["noise_mode"] == name
        noise = res["learned_observation_noise"]
        assert noise.dtype == np.float32 and noise.shape == (N,)
        # The values are the provider's own per-point noise after training.
        np.testing.assert_array_equal(noise, k.get_noise_vector())
        if groups is not None:
            for g in range(3):
                assert np.unique(noise[groups == g]).size == 1


def _groups_with(point, group_id):
    groups = np.arange(N) % 3
    groups[point] = group_id
    return groups


@pytest.mark.parametrize("noise_mode, x_ptr, groups, num_groups, message", [
    (4, 0, None, None,
     r"^\w+: learned input-dependent noise \(noise mode 4\) requires the training inputs, "
     r"but the provider's x_ptr is 0 \(give 'x_ptr' or 'x_host'"),
    (3, None, np.arange(N) % 3, None,
     r"^\w+: learned grouped noise \(noise mode 3\) requires num_noise_groups >= 1 in the provider "
     r"description, got 0$"),
    (3, None, _groups_with(4, 3), 3,
     r"^\w+: learned grouped noise \(noise mode 3\): the provider description's 'noise_group_ptr' "
     r"holds the group id 3 at point 4, outside \[0, num_noise_groups=3\)$"),
    (3, None, _groups_with(7, -1), 3, r"holds the group id -1 at point 7, outside \[0, "),
    (3, None, np.arange(N) % 3, 2**31 + 1,
     rf"^train: .*num_noise_groups = 2147483649 exceeds the {N} training points"),
], ids=["input-dependent without inputs", "grouped without group count",
        "group id num_noise_groups", "group id negative", "more groups than points"])
def test_learned_noise_without_its_inputs_is_refused(data, noise_mode, x_ptr, groups, num_groups,
                                                     message):
    """Mode 4 would read the inputs at address 0; mode 3 without a group count
    would reach a launch with an empty grid, and a point whose group id names
    no group would keep its initial noise for the whole run."""
    x, y, _ = data
    with ref.ReferenceKernel(x.astype(np.float32), [1.0, 1.0], noise=0.1, noise_mode=noise_mode,
                             noise_groups=groups, num_noise_groups=num_groups) as k:
        info = k.provider_info()
        if x_ptr is not None:
            info["x_ptr"] = x_ptr
        if num_groups is None:
            info.pop("num_noise_groups", None)
        before = k.get_noise_vector().copy()
        with raises_exception(message):
            engine.train(*train_args(info, y, max_iter=3))
        np.testing.assert_array_equal(k.get_noise_vector(), before)


def test_test_side_provider_gives_the_prior_variances(kern, data):
    x, y, xs = data
    p = dense.DenseGPParams(np.array([0.8]), 1.2, 0.05, 0.2)
    with ref.ReferenceKernel(xs.astype(np.float32), p.kernel_params, noise=0.05) as test_side:
        # The test-side object starts with other hyperparameters: the call
        # updates it even though the training side's update is skipped.
        test_side.update_params([2.0, 3.0])
        kern.update_params(p.kernel_params)
        kern.update_noise(p.noise)
        out = engine.predict(*predict_args(kern.provider_info(), y, xs, p.kernel_params, p.noise,
                                           p.mean, 2, extra=(500, 1e-6, 10, 0, True, 0,
                                                              np.zeros(N, np.float32), None,
                                                              test_side.provider_info())))
        np.testing.assert_allclose(test_side.diagonal(), 1.2, rtol=1e-6)
    assert out["provider_state_update_skipped"] is True
    # Zero weights: the mean is the offset and the variance is exact.
    np.testing.assert_allclose(out["mean"], p.mean, atol=1e-7)
    _, ref_var = dense.predict(x, y, xs, p)
    np.testing.assert_allclose(out["variance"], ref_var, atol=2e-5, rtol=2e-3)


@pytest.mark.parametrize("rank", [N + 1, 2 ** 31, 2 ** 62])
def test_lanczos_rank_above_n_is_taken_as_n(kern, data, rank):
    """An n x n root is exact: a larger rank builds the same root, at the
    cost in time and memory of rank n, however large the rank asked for."""
    _, y, xs = data
    info = kern.provider_info()
    full = engine.predict(*predict_args(info, y, xs, [1.0, 1.0], 0.1, 0.0, 1,
                                        extra=(100, 0.01, 10, N)))
    out = engine.predict(*predict_args(info, y, xs, [1.0, 1.0], 0.1, 0.0, 1,
                                       extra=(100, 0.01, 10, rank)))
    assert out["cached_lanczos_root"].shape == (N * N,)
    np.testing.assert_array_equal(out["cached_lanczos_root"], full["cached_lanczos_root"])
    np.testing.assert_array_equal(out["variance"], full["variance"])


def test_lanczos_root_beyond_memory_is_refused_before_allocating(kern, data):
    """A root that cannot be held even at rank n is refused before anything of
    its size is allocated or filled."""
    _, y, xs = data
    info = {**kern.provider_info(), "n": 2 ** 31}
    kern.reset_call_counts()
    with raises_exception(r"^predict: a Lanczos root of rank 2147483648 over 2147483648 points "
                          r"does not fit in this machine's memory"):
        engine.predict(*predict_args(info, y, xs, [1.0, 1.0], 0.1, 0.0, 1,
                                     extra=(100, 0.01, 10, 2 ** 62)))
    assert sum(kern.call_counts().values()) == 0


class SlowArray:
    """An array whose conversion takes at least `delay` seconds."""

    def __init__(self, values, delay=0.05):
        self.values, self.delay = values, delay

    def __array__(self, dtype=None, copy=None):
        import time
        time.sleep(self.delay)
        return np.asarray(self.values, dtype=dtype)


@pytest.mark.parametrize("root_len", ["right", "wrong"])
def test_love_root_time_covers_the_conversion_of_a_supplied_root(kern, data, root_len):
    _, y, xs = data
    info = kern.provider_info()
    first = engine.predict(*predict_args(info, y, xs, [1.0, 1.0], 0.1, 0.0, 1,
                                         extra=(100, 0.01, 10, 8)))
    root = first["cached_lanczos_root"] if root_len == "right" else np.zeros(3, np.float32)
    out = engine.predict(*predict_args(info, y, xs, [1.0, 1.0], 0.1, 0.0, 1,
                                       extra=(100, 0.01, 10, 8, False, 0, first["cached_alpha"],
                                              SlowArray(root))))
    assert out["love_root_cache_used"] is (root_len == "right")
    assert out["love_root_time_s"] >= 0.05


def test_supplied_root_never_matches_an_overflowing_root_length(data):
    """n * rank wraps to 0 for n = 16 and rank 2**60: an empty supplied root must
    not be taken for a root of that rank (which is taken as 16)."""
    x, y, xs = make_data(n=16)
    with ref.ReferenceKernel(x.astype(np.float32), [1.0, 1.0], noise=0.1) as k:
        out = engine.predict(*predict_args(k.provider_info(), y, xs, [1.0, 1.0], 0.1, 0.0, 1,
                                           extra=(100, 0.01, 10, 2 ** 60, False, 0,
                                                  np.zeros(16, np.float32),
                                                  np.zeros(0, np.float32))))
    assert out["love_root_cache_used"] is False
    assert out["cached_lanczos_root"].shape == (16 * 16,)


def test_test_input_shape_is_read_from_the_argument_before_the_description(kern, data):
    """n_test and dim come from the argument's own shape (a nested list's as
    numpy reads it), read before the provider description."""
    _, y, xs = data
    args = predict_args(kern.provider_info(), y, xs, [1.0, 1.0], 0.1, 0.0, 0)
    args[2] = [[1.0, 2.0], [3.0]]  # ragged: no shape
    with raises_exception(r"^predict: test_inputs: .*inhomogeneous"):
        engine.predict(*args)
    no_routines = {"n": N, "num_gradient_params": 2}
    with raises_exception(r"test_inputs must be a two-dimensional array"):
        engine.predict(*predict_args(no_routines, y, xs[:, 0], [1.0, 1.0], 0.1, 0.0, 0))


@pytest.mark.parametrize("override, is_ard, rank", [
    (None, False, 100), (None, True, 200), (0, True, 200), (-4, False, 100), (37, True, 37),
    (250, True, 210),
], ids=["7 args", "7 args ard", "0 ard", "negative", "37", "above n"])
def test_predict_lanczos_rank_rule(override, is_ard, rank):
    n = 210  # above every rank of the rule, which a larger one would not show
    x, y, xs = make_data(n=n)
    with ref.ReferenceKernel(x.astype(np.float32), [1.0, 1.0], noise=0.1) as k:
        extra = () if override is None else (100, 0.01, 10, override)
        out = engine.predict(*predict_args(k.provider_info(is_ard=is_ard), y, xs, [1.0, 1.0],
                                           0.1, 0.0, 1, extra=extra))
    assert out["cached_lanczos_root"].shape == (n * rank,)


def test_skipped_state_update_calls_no_routine_and_converts_no_params(kern, data):
    _, y, xs = data
    kern.reset_call_counts()
    args = predict_args(kern.provider_info(), y, xs, [1.0, 1.0], 0.1, 0.0, 0,
                        extra=(100, 0.01, 10, 0, True))
    args[3] = object()  # params: never converted
    out = engine.predict(*args)
    assert out["provider_state_update_skipped"] is True
    assert kern.call_count("update_params") == kern.call_count("update_noise") == 0


def test_train_echoes_each_argument_from_its_own_position(kern, data):
    _, y, _ = data
    args = train_args(kern.provider_info(), y, max_iter=2,
                      extra=[True, 4, 1e-3, False, 2e-3, 0.05])
    args[9], args[12], args[13], args[14] = 7, True, 33, 0.3
    res = engine.train(*args)
    f32 = lambda v: float(np.float32(v))  # noqa: E731
    assert (res["precond_rank"], res["use_preconditioner"], res["max_tridiag_iter"]) == \
        (7, True, 33)
    assert res["precond_rebuild_threshold"] == f32(0.3)
    assert (res["enable_early_stopping"], res["early_stop_patience"]) == (True, 4)
    assert res["early_stop_tol"] == f32(1e-3)
    assert (res["learn_noise"], res["noise_floor"], res["noise_regularization"]) == \
        (False, f32(2e-3), f32(0.05))
    assert res["noise"] == 0.0  # the scalar noise is not learned
