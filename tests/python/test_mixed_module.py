"""norvane_jit_engine_mixed.train_mixed end to end on the reference front end's
mixed routines (RBF x categorical correlations), held against the dense
float64 mixed GP; the field conventions, messages, the result dictionary,
events, refused inputs and the release of every device object."""

import math
import re

import numpy as np
import pytest

import norvane_categorical as nc
import norvane_jit_engine_mixed as mixed
import norvane_reference as ref
from binding_test_support import device_objects_released, raises_exception, trusted

N = 60
SPEC = [("cr", 3), ("ehh", 3)]
SPEC_FIELD = [{"levels": 3, "kernel_type": "cr"}, {"levels": 3, "kernel_type": "ehh"}]
NUM_CAT = 6

RESULT_TYPES = [
    ("status", str), ("num_cat_vars", int), ("total_cat_params", int), ("num_cont_params", int),
    ("nll", float), ("noise", float), ("mean", float), ("iterations", int), ("converged", bool),
    ("training_route", str), ("materialization_mode", int), ("precond_method", int),
    ("precond_rank", int), ("enable_early_stopping", bool), ("early_stop_patience", int),
    ("early_stop_tol", float), ("params", list), ("cat_params", np.ndarray),
    ("iter_times_ms", list), ("iter_times_ns", list), ("nll_history", list),
    ("cg_iterations_history", list),
]
FIELD_COUNT = "train_mixed expects 19 positional fields plus optional progress callback and interval"


@pytest.fixture(autouse=True)
def no_device_leaks():
    yield from device_objects_released(mixed)


def make_data(n=N, seed=5):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 4.0, (n, 1)).astype(np.float32)
    codes = np.stack([rng.integers(0, 3, n), rng.integers(0, 3, n)], axis=1)
    mats = nc.correlations(SPEC, np.array([0.1, 0.6, 1.4, 0.3, 0.5, 0.4]))
    k = nc.mixed_kernel(x, x, codes, codes, 0.9, 1.0, mats) + 0.04 * np.eye(n)
    y = 0.4 + np.linalg.cholesky(k) @ rng.standard_normal(n)
    return x, codes, y


@pytest.fixture(scope="module")
def data():
    return make_data()


@pytest.fixture
def kern(data):
    with ref.ReferenceKernel(data[0], [1.0, 1.0], noise=0.1) as k:
        yield k


def fields(info, y, codes, *, max_iter=5, route=0, cat=None, extra=(), spec=None):
    cat = np.zeros(NUM_CAT, np.float32) if cat is None else cat
    return [info, np.asarray(y, np.float32), np.array([1.0, 1.0], np.float32), 0.1, codes,
            SPEC_FIELD if spec is None else spec, cat, max_iter, 0.05, 16, 200, 1e-3, 10, False,
            route, 0, False, 10, 1e-4, *extra]


def dense_nll(data, r):
    x, codes, y = data
    mats = nc.correlations(SPEC, nc.constrain(SPEC, r["cat_params"]))
    return nc.mixed_nll(x, codes, y, r["params"][0], r["params"][1], r["noise"], r["mean"], mats)


@pytest.mark.parametrize("route", [pytest.param(0, id="matrix_free"),
                                   pytest.param(1, id="materialized")])
def test_training_reaches_the_dense_optimum(data, kern, route):
    x, codes, y = data
    r = mixed.train_mixed(fields(kern.provider_info(), y, codes, max_iter=120, route=route))
    start = nc.mixed_nll(x, codes, y, 1.0, 1.0, 0.1, 0.0,
                         nc.correlations(SPEC, nc.constrain(SPEC, np.zeros(NUM_CAT))))
    opt = nc.fit_mixed(x, codes, y, SPEC, 1.0, 1.0, 0.1, 0.0, np.zeros(NUM_CAT))
    got = dense_nll(data, r)
    assert got < start - 0.1
    assert got <= opt["nll"] + 0.03, (got, opt["nll"], start)
    # The reported value is the engine's own estimate of the same quantity.
    assert abs(r["nll"] - got) < 0.1
    if route == 1:
        assert kern.call_count("mixed_materialize") == 121  # set-up, then every iteration


def test_result_keys_types_and_echoes(data, kern):
    _, codes, y = data
    events = []
    f = fields(kern.provider_info(), y, codes, max_iter=12, route=7, extra=(events.append, 5))
    f[18] = 0.1
    r = mixed.train_mixed(f)
    assert [k for k in r] == [k for k, _ in RESULT_TYPES]
    for key, typ in RESULT_TYPES:
        assert type(r[key]) is typ, key
    assert r["status"] == "trained"
    assert (r["num_cat_vars"], r["total_cat_params"], r["num_cont_params"]) == (2, NUM_CAT, 2)
    assert r["training_route"] == "matrix_free" and r["materialization_mode"] == 7
    assert r["early_stop_tol"] == 0.10000000149011612
    assert r["cat_params"].dtype == np.float32 and r["cat_params"].shape == (NUM_CAT,)
    assert len(r["params"]) == 2 and r["iterations"] == 12
    assert len(r["nll_history"]) == len(r["iter_times_ns"]) == len(r["cg_iterations_history"]) == 12
    assert r["iter_times_ms"] == [t / 1e6 for t in r["iter_times_ns"]]
    assert [(e["phase"], e["current"]) for e in events] == (
        [("start", 0)] + [("iteration", c) for c in (1, 5, 10, 12)] + [("complete", 12)])
    assert all(e["route"] == "matrix_free" and e["model"] == "single_output" for e in events)
    assert "precond_rebuild_count" not in events[1]["stats"]


def test_no_iterations_and_no_callback(data, kern):
    _, codes, y = data
    events = []
    r = mixed.train_mixed(fields(kern.provider_info(), y, codes, max_iter=0, extra=(events.append,)))
    assert (r["iterations"], r["converged"], r["nll_history"]) == (0, False, [])
    # No likelihood was evaluated: the run says so and reports none.
    assert r["status"] == "no_finite_likelihood" and math.isnan(r["nll"])
    assert r["params"] == pytest.approx([1.0, 1.0]) and r["noise"] == pytest.approx(0.1)
    assert [e["phase"] for e in events] == ["start", "complete"]
    assert math.isnan(events[-1]["stats"]["nll"])
    # An explicit None means no callback; 19 fields train too.
    mixed.train_mixed(fields(kern.provider_info(), y, codes, max_iter=2, extra=(None, 3)))
    mixed.train_mixed(fields(kern.provider_info(), y, codes, max_iter=2))


def test_argument_conventions(data, kern):
    _, codes, y = data
    f = fields(kern.provider_info(), y, codes)
    for bad in (f[:18], f + [None, 1, 2]):
        with raises_exception(FIELD_COUNT):
            mixed.train_mixed(bad)
    # The fields spread over the call, or none: refused as the interpreter
    # refuses a function of one parameter.
    with raises_exception(re.escape("TypeError: train_mixed() missing 1 required positional "
                                    "argument") + "$"):
        mixed.train_mixed()
    with raises_exception(re.escape("TypeError: train_mixed() takes 1 positional argument but 2 "
                                    "were given") + "$"):
        mixed.train_mixed(f, f)
    with raises_exception(re.escape("TypeError: train_mixed() takes 1 positional argument but "
                                    "19 were given") + "$"):
        mixed.train_mixed(*f[:19])
    with raises_exception(r"^\w+: keyword arguments are not accepted \(got 'fields'\)"):
        mixed.train_mixed(fields=f)
    f[14] = 2
    with raises_exception(r"^train_mixed: fields\[14\] \(training_route_code\): method int 2 is "
                          "not a public Norvane training route$"):
        mixed.train_mixed(f)
    assert sum(kern.call_counts().values()) == 0
    # A level count converts as int() does: a float or numpy integer is a count.
    spec = [{"levels": 3.0, "kernel_type": "cr"}, {"levels": np.int64(3), "kernel_type": "ehh"}]
    r = mixed.train_mixed(fields(kern.provider_info(), y, codes, max_iter=0, spec=spec))
    assert r["total_cat_params"] == NUM_CAT


def _bad_codes(f):
    f[4] = f[4].copy()
    f[4][7, 1] = 3


def _negative_code(f):
    f[4] = f[4].copy()
    f[4][0, 0] = -1


def _wrapping_code(f):
    f[4] = f[4].astype(np.int64)
    f[4][2, 0] = 2 ** 32 + 1  # 1 in 32 bits


def _set(index, value):
    def apply(f):
        f[index] = value
    return apply


def _info(**changes):
    def apply(f):
        f[0] = dict(f[0], **changes)
    return apply


def _trusted_info(**changes):
    """_info for a front end without describe, whose description is trusted."""
    def apply(f):
        f[0] = trusted(f[0], **changes)
    return apply


REFUSED = [
    pytest.param(_bad_codes, r"categorical_codes\[7, 1\] = 3 is outside \[0, 3\)", id="code=levels"),
    pytest.param(_negative_code, r"outside \[0, 3\)", id="negative code"),
    pytest.param(_wrapping_code, r"= 4294967297 is outside", id="code beyond 32 bits"),
    pytest.param(_set(5, [{"levels": 0, "kernel_type": "cr"}, SPEC_FIELD[1]]),
                 "must be at least 1", id="levels=0"),
    pytest.param(_set(5, SPEC_FIELD[:1]), "categorical_spec has 1 entries for 2", id="short spec"),
    pytest.param(_info(n=N + 1), "provider description: 'n' is 61, but its covariance object has 60 "
                 "points", id="mapping n"),
    pytest.param(_set(2, np.array([1.0], np.float32)), "initial_params has 1 values", id="short params"),
    pytest.param(_set(6, np.zeros(5, np.float32)), "initial_cat_params has 5 values", id="short cat"),
    pytest.param(_info(mixed_forward_matvec=0), "'mixed_forward_matvec' has the entry address 0",
                 id="null routine"),
    pytest.param(_set(3, -0.1), "initial_noise must be a finite number above 0, got -0.1",
                 id="negative noise"),
    pytest.param(_set(8, math.nan), "lr must be a finite number not below 0, got nan", id="nan lr"),
    pytest.param(lambda f: f.__setitem__(1, np.where(np.arange(N) == 3, np.inf, f[1])),
                 "train_targets must hold finite values, but value 3 is inf", id="inf target"),
    pytest.param(_set(2, np.array([0.0, 1.0], np.float32)),
                 "initial_params must hold finite values above 0, but value 0 is 0",
                 id="zero lengthscale"),
    pytest.param(_info(provider_ptr=1.5), "'provider_ptr' must be an integer", id="float handle"),
    pytest.param(_set(4, np.zeros(N, np.int32)), r"has shape \(60,\), expected \(n, V\)", id="1-D codes"),
    pytest.param(_set(4, np.zeros((N - 1, 2), np.int32)),
                 r"has shape \(59, 2\), expected \(n, V\) with n = 60", id="short codes"),
]


def _float_codes(value, row=3, col=0):
    def apply(f):
        f[4] = f[4].astype(np.float64)
        f[4][row, col] = value
    return apply


def _five_wide_fe(f):
    f[4] = np.zeros((N, 5), np.int64)
    f[5] = [{"levels": 2 ** 31 - 1, "kernel_type": "fe"}] * 5


# Refusals of faults that, unchecked, train (or crash, or fail with an
# unrelated text): each case says what its check prevents.
REFUSED_FAULTS = [
    # A smaller description than the parameters given would corrupt the heap:
    # the staging is sized by the description and read by the array's length.
    pytest.param(_trusted_info(num_gradient_params=1),
                 r"^train_mixed: initial_params has 2 values, the provider description has "
                 r"num_gradient_params=1$", id="description smaller than params"),
    pytest.param(_set(2, np.array([1.0, 1.0, 1.0], np.float32)),
                 "initial_params has 3 values, the provider description has num_gradient_params=2",
                 id="params longer than description"),
    pytest.param(_info(mixed_fused_gradient_matvec=-8),
                 r"routine 'mixed_fused_gradient_matvec' has the entry address -8 "
                 r"\(entry addresses are positive\)", id="negative routine address"),
    pytest.param(_set(3, 0.0), r"^train_mixed: initial_noise must be a finite number above 0, got 0$",
                 id="zero noise"),
    pytest.param(_set(3, math.inf), "initial_noise must be a finite number above 0, got inf",
                 id="inf noise"),
    pytest.param(_set(10, 0), r"^train_mixed: max_cg_iter must be at least 1, got 0$",
                 id="max_cg_iter=0"),
    pytest.param(_set(10, -3), "max_cg_iter must be at least 1, got -3", id="max_cg_iter<0"),
    pytest.param(_set(12, 0), r"^train_mixed: precond_rank must be at least 1, got 0$",
                 id="precond_rank=0"),
    pytest.param(_set(12, -1), "precond_rank must be at least 1, got -1", id="precond_rank<0"),
    pytest.param(_set(5, [{"levels": 3, "kernel_type": "GD"}, SPEC_FIELD[1]]),
                 r"^train_mixed: categorical variable 0 has the unknown kernel_type 'GD' "
                 r"\(categorical_spec\[0\]\[\"kernel_type\"\]\); expected 'gd', 'cr', 'ehh', "
                 r"'hh' or 'fe'$", id="unknown kernel type"),
    pytest.param(_set(5, [SPEC_FIELD[0], {"levels": 3, "kernel_type": 2}]),
                 "categorical variable 1 has the unknown kernel_type '2'", id="integer kernel type"),
    pytest.param(_set(5, [{"levels": 2 ** 31, "kernel_type": "cr"}, SPEC_FIELD[1]]),
                 r"categorical_spec\[0\]\[\"levels\"\] is 2147483648, more than the 2147483647 "
                 "levels that 32-bit level codes can index", id="levels=2**31"),
    pytest.param(_five_wide_fe, r"^train_mixed: total_cat_params = \d+ \+ \d+ is out of range$",
                 id="total_cat_params overflows"),
    pytest.param(_float_codes(math.nan),
                 r"^train_mixed: categorical_codes\[3, 0\] is nan, expected an integer level$",
                 id="nan code"),
    pytest.param(_float_codes(-math.inf, 7, 1), r"categorical_codes\[7, 1\] is -inf", id="inf code"),
    pytest.param(_set(10, "ten"), r"^train_mixed: fields\[10\] \(max_cg_iter\): invalid literal",
                 id="max_cg_iter not a number"),
    pytest.param(_set(8, "fast"), r"^train_mixed: fields\[8\] \(lr\): must be real number, not str$",
                 id="lr not a number"),
    pytest.param(_set(2, {"lengthscale": 1.0}), r"^train_mixed: fields\[2\] \(initial_params\): ",
                 id="params not an array"),
    pytest.param(_set(2, np.array([1.0, math.nan], np.float32)),
                 "initial_params must hold finite values above 0, but value 1 is nan", id="nan param"),
    pytest.param(_set(6, np.where(np.arange(NUM_CAT) == 2, math.nan, 0.0)),
                 "initial_cat_params must hold finite values, but value 2 is nan", id="nan cat param"),
    pytest.param(_set(11, math.inf), "cg_tol must be a finite number not below 0, got inf",
                 id="inf cg_tol"),
    pytest.param(_set(18, math.nan), "early_stop_tol must be a finite number not below 0, got nan",
                 id="nan early_stop_tol"),
]


@pytest.mark.parametrize("mutate,message", REFUSED + REFUSED_FAULTS)
def test_bad_inputs_are_refused_before_device_work(data, kern, mutate, message):
    _, codes, y = data
    f = fields(kern.provider_info(), y, codes)
    mutate(f)
    with raises_exception(message):
        mixed.train_mixed(f)
    assert sum(kern.call_counts().values()) == 0


@pytest.mark.parametrize("routine,k", [
    pytest.param("mixed_forward_matvec", 7, id="forward"),
    pytest.param("mixed_fused_gradient_matvec", 3, id="fused gradient"),
    pytest.param("mixed_materialize", 2, id="materialize"),
    pytest.param("update_params", 1, id="first update_params"),
])
def test_routine_failures_pass_their_message(data, kern, routine, k):
    _, codes, y = data
    kern.fail_on_call(routine, k)
    with raises_exception(rf"^\w+: injected failure in {routine} \(call {k}\)"):
        mixed.train_mixed(fields(kern.provider_info(), y, codes, route=1))


def test_callback_exception_and_device_failures_release_everything(data, kern):
    _, codes, y = data

    def boom(event):
        if event["phase"] == "iteration":
            raise ValueError("stop here")

    # The callback's own exception comes back with its type.
    with pytest.raises(ValueError, match="stop here"):
        mixed.train_mixed(fields(kern.provider_info(), y, codes, extra=(boom,)))
    for op in ("alloc", "copy", "sync"):
        for k in (1, 4, 20, 60):
            mixed._inject_device_failure(op, k)
            try:
                mixed.train_mixed(fields(kern.provider_info(), y, codes, max_iter=2))
            except Exception:  # noqa: BLE001 - any failure; the fixture checks the release
                pass
            mixed._inject_device_failure(op, 0)
            assert mixed._live_device_counts()["contexts"] == 0


def test_console_lines(data, kern, capfd):
    _, codes, y = data
    f = fields(kern.provider_info(), y, codes, max_iter=25)
    f[13] = "yes"  # any object, by its truth value
    mixed.train_mixed(f)
    lines = capfd.readouterr().out.splitlines()
    assert [line.split(" :")[0] for line in lines[:-1]] == ["Iter 0", "Iter 10", "Iter 20", "Iter 24"]
    assert all(", noise = " in line for line in lines[:-1])
    assert lines[-1].startswith("Mixed GP done: NLL = ")


def test_nan_likelihood_is_skipped(data, kern):
    _, codes, y = data
    events = []
    # The preconditioner built at set-up reads a NaN noise: its log-determinant,
    # and so every likelihood, is NaN; no rebuild follows as nothing moves.
    # (The first get_noise is the call's record of the object's state.)
    kern.nan_on_call("get_noise", k=2)
    r = mixed.train_mixed(fields(kern.provider_info(), y, codes, max_iter=4, extra=(events.append,)))
    assert [e["phase"] for e in events] == ["start"] + ["nan"] * 4 + ["complete"]
    assert all(math.isnan(e["stats"]["nll"]) for e in events[1:5])
    assert r["iterations"] == 4 and len(r["cg_iterations_history"]) == 4
    assert r["nll_history"] == [] and r["iter_times_ns"] == []
    assert r["status"] == "no_finite_likelihood" and math.isnan(r["nll"])
    assert r["params"] == pytest.approx([1.0, 1.0]) and r["noise"] == pytest.approx(0.1)
    assert np.array_equal(r["cat_params"], np.zeros(NUM_CAT, np.float32))


def test_early_stopping(data, kern):
    _, codes, y = data
    events = []
    f = fields(kern.provider_info(), y, codes, max_iter=50, extra=(events.append,))
    f[16], f[17], f[18] = True, 0, 10.0  # nothing improves by 10 after the first iteration
    r = mixed.train_mixed(f)
    assert r["converged"] is True and r["iterations"] == 2
    assert [e["phase"] for e in events][-2:] == ["early_stop", "complete"]
    assert events[-2]["converged"] is True


@pytest.mark.parametrize("route", [0, 1], ids=["matrix_free", "materialized"])
def test_one_level_variables_leave_the_continuous_model_alone(data, kern, route):
    """No code column, and one one-level variable of each kernel type: its
    matrix is exactly [[1]] whatever the type and its parameters ("ehh" and
    "hh" have none, the others one that nothing depends on), so every run
    is the run without categorical variables, bit for bit."""
    _, codes, y = data
    one = np.zeros((N, 1), np.int32)
    runs = [(np.zeros((N, 0), np.int32), [], [])] + [
        (one, [{"levels": 1, "kernel_type": kind}], [0.3] * nc.param_count(kind, 1))
        for kind in nc.KINDS]
    results = []
    for c, spec, cat in runs:
        r = mixed.train_mixed(fields(kern.provider_info(), y, c, route=route, spec=spec,
                                     cat=np.asarray(cat, np.float32)))
        assert r["total_cat_params"] == len(cat)
        assert np.array_equal(r["cat_params"], np.asarray(cat, np.float32))  # zero gradient
        results.append((r["nll"], r["noise"], r["params"], r["nll_history"]))
    assert all(res == results[0] for res in results[1:])


# --- the trainers' report and the optimum ------------------------------------------------------

@pytest.mark.parametrize("scale", [pytest.param(1e30, id="targets x1e30"),
                                   pytest.param(0.0, id="all-zero targets")])
def test_run_without_a_finite_likelihood_says_so(data, kern, scale):
    """Every likelihood of these runs is NaN: the run reports no likelihood
    (NaN, not 1e30) and its initial values, with the status saying why."""
    _, codes, y = data
    events = []
    cat = np.linspace(-0.5, 0.5, NUM_CAT).astype(np.float32)
    r = mixed.train_mixed(fields(kern.provider_info(), (y * scale).astype(np.float32), codes,
                                 max_iter=4, cat=cat, extra=(events.append,)))
    assert r["status"] == "no_finite_likelihood"
    assert math.isnan(r["nll"]) and r["nll_history"] == [] and r["iterations"] == 4
    assert r["params"] == pytest.approx([1.0, 1.0]) and r["noise"] == pytest.approx(0.1)
    assert np.array_equal(r["cat_params"], cat) and r["mean"] == 0.0
    assert math.isnan(events[-1]["stats"]["nll"])


def test_run_whose_start_stays_the_best_reports_no_accepted_update(data, kern):
    """One iteration evaluates the start only: its step is never evaluated, so
    the result is the start, and the status says that nothing was accepted."""
    _, codes, y = data
    r = mixed.train_mixed(fields(kern.provider_info(), y, codes, max_iter=1))
    assert r["status"] == "no_accepted_update"
    assert r["nll"] == r["nll_history"][0] and math.isfinite(r["nll"])
    assert r["params"] == pytest.approx([1.0, 1.0]) and r["noise"] == pytest.approx(0.1)
    assert not r["cat_params"].any()


def test_finite_likelihoods_above_1e30_are_reported(data, kern):
    """Targets of order 1e18 give finite likelihoods near 4e35: the best of
    them is the result, not the start value 1e30 of the search."""
    _, codes, y = data
    r = mixed.train_mixed(fields(kern.provider_info(), (y * 1e18).astype(np.float32), codes,
                                 max_iter=4))
    assert all(1e35 < v < 1e36 for v in r["nll_history"])
    assert r["nll"] == min(r["nll_history"]) == r["nll_history"][-1]
    assert r["status"] == "trained"  # every step lowered it


OPTIMUM_CASES = [
    # (id, variable, constrained parameters that drew the data, seed)
    pytest.param([("cr", 3)], [0.3, 0.8, 1.5], 3, id="cr"),
    pytest.param([("gd", 3)], [0.7], 3, id="gd"),
]


@pytest.mark.parametrize("spec,true_cat,seed", OPTIMUM_CASES)
def test_training_returns_the_best_iterate_at_the_dense_optimum(spec, true_cat, seed):
    """80 points drawn from the model; the engine's result against the
    maximum of the dense float64 likelihood of the same parameterisation,
    per observation. The result must be the iterate of its best reported
    likelihood (its noise and mean are those the best iteration used), which
    is not the last one."""
    n = 80
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 4.0, (n, 1)).astype(np.float32)
    codes = np.stack([rng.integers(0, levels, n) for _, levels in spec], axis=1)
    mats = nc.correlations(spec, np.asarray(true_cat, dtype=np.float64))
    k = nc.mixed_kernel(x, x, codes, codes, 0.9, 1.0, mats) + 0.05 * np.eye(n)
    y = (0.3 + np.linalg.cholesky(k) @ rng.standard_normal(n)).astype(np.float32)
    num_cat = sum(nc.param_count(kind, levels) for kind, levels in spec)
    spec_field = [{"levels": levels, "kernel_type": kind} for kind, levels in spec]

    events = []
    with ref.ReferenceKernel(x, [1.0, 1.0], noise=0.1) as kern:
        r = mixed.train_mixed([kern.provider_info(), y, np.array([1.0, 1.0], np.float32), 0.1,
                               codes, spec_field, np.zeros(num_cat, np.float32), 200, 0.05, 16,
                               200, 1e-5, 10, False, 0, 0, False, 10, 1e-4, events.append, 1])
    opt = nc.fit_mixed(x, codes, y, spec, 1.0, 1.0, 0.1, 0.0, np.zeros(num_cat), max_iter=500)
    start = nc.mixed_nll(x, codes, y, 1.0, 1.0, 0.1, 0.0,
                         nc.correlations(spec, nc.constrain(spec, np.zeros(num_cat))))
    got = nc.mixed_nll(x, codes, y, r["params"][0], r["params"][1], r["noise"], r["mean"],
                       nc.correlations(spec, nc.constrain(spec, r["cat_params"])))
    assert r["status"] == "trained"
    assert start - opt["nll"] > 0.05, "the problem must need training"
    assert -1e-5 <= got - opt["nll"] <= 1e-3, (seed, got, opt["nll"])

    best = int(np.argmin(r["nll_history"]))  # the first of equal values
    assert r["nll"] == r["nll_history"][best]
    assert 0 < best < r["iterations"] - 1, "the best iterate must not be the first or the last"
    iteration = {e["current"]: e["stats"] for e in events if e["phase"] == "iteration"}
    assert r["noise"] == iteration[best + 1]["noise"]  # the noise evaluated in the best iteration
    assert r["mean"] == iteration[best]["mean"]        # the mean it used
