"""The three mixed prediction modules end to end on the reference front end's
mixed routines (RBF x two categorical variables): means, exact variances and
full-rank LOVE variances against the dense float64 mixed GP, the exact
variance's blocking and unit-vector chunks, the argument rules, and the
refusals made before any device work. After every call each module holds no
device objects."""
import numpy as np
import pytest

import norvane_categorical as nc
import norvane_jit_engine_mixed_prediction_exact as exact_mod
import norvane_jit_engine_mixed_prediction_love as love_mod
import norvane_jit_engine_mixed_prediction_mean as mean_mod
import norvane_reference as ref
from binding_test_support import NO_DEVICE_OBJECTS, raises_exception, trusted

SPEC = [("cr", 3), ("ehh", 4)]
CAT_PARAMS = np.array([0.2, 0.6, 0.1, 0.9, 2.1, 1.2, 0.5, 1.8, 2.4])
PARAMS = np.array([0.8, 1.3], dtype=np.float32)
NOISE = 0.05
MEAN = 0.4
MAX_CG = 1000
CG_TOL = 1e-7

MODULES = {"love": love_mod, "exact": exact_mod, "mean": mean_mod}


def call(kind, args, **kwargs):
    fn = {"love": love_mod.predict_mixed_love, "exact": exact_mod.predict_mixed_exact,
          "mean": mean_mod.predict_mixed_mean_only}[kind]
    return fn(*args, **kwargs)


@pytest.fixture(autouse=True)
def no_device_leaks():
    for mod in MODULES.values():
        mod._inject_device_failure("alloc", 0)
    yield
    for name, mod in MODULES.items():
        mod._inject_device_failure("alloc", 0)
        assert mod._live_device_counts() == NO_DEVICE_OBJECTS, name


class Problem:
    """Training and test points with codes, the packed matrices and a kernel
    of the reference front end over the training points."""

    def __init__(self, n, n_test, seed=5, spec=SPEC, cat_params=CAT_PARAMS, route="matrix_free"):
        rng = np.random.default_rng(seed)
        self.x = rng.uniform(0.0, 3.0, size=(n, 2)).astype(np.float32)
        self.x_test = rng.uniform(0.0, 3.0, size=(n_test, 2)).astype(np.float32)
        self.codes = np.array([rng.integers(0, L, n) for _, L in spec],
                              dtype=np.int64).T.reshape(n, -1)
        self.codes_test = np.array([rng.integers(0, L, n_test) for _, L in spec],
                                   dtype=np.int64).T.reshape(n_test, -1)
        self.mats = nc.correlations(spec, cat_params) if spec else []
        self.cat = nc.PackedCorrelations(self.codes, self.mats)
        shift = self.codes[:, 0] * 0.5 if spec else 0.0
        self.y = (np.sin(1.7 * self.x[:, 0]) * np.cos(self.x[:, 1]) + shift
                  + 0.1 * rng.standard_normal(n)).astype(np.float32)
        self.kern = ref.ReferenceKernel(self.x, PARAMS, noise=0.9, route=route)

    def args(self, **kw):
        """The 20 positional fields; keywords replace single fields."""
        n, n_test = len(self.y), len(self.x_test)
        f = dict(info=self.kern.provider_info(), y=self.y, x_test=self.x_test,
                 train_codes=self.cat.codes, test_codes=self.cat.variable_major(self.codes_test),
                 params=PARAMS, noise=NOISE, mean=MEAN, corr=self.cat.corr,
                 offsets=self.cat.offsets, levels=self.cat.levels, n_train=n, n_test=n_test,
                 input_dim=2, num_cat_vars=self.cat.num_vars, max_cg=MAX_CG, cg_tol=CG_TOL,
                 unused=0, rank=0, route=0)
        f.update(kw)
        return list(f.values())

    def dense(self, x_test=None, codes_test=None):
        """Dense float64 posterior mean and latent variance (no noise)."""
        x_test = self.x_test if x_test is None else x_test
        codes_test = self.codes_test if codes_test is None else codes_test
        mean, var = nc.predict_mixed(self.x, self.codes, self.y, x_test, codes_test, PARAMS[0],
                                     PARAMS[1], NOISE, MEAN, self.mats)
        return mean, var - NOISE


@pytest.fixture(scope="module")
def big():
    p = Problem(300, 24)
    p.reference = p.dense()  # computed once: float64 solves of this size are not free
    yield p
    p.kern.close()


# --- numerics against the dense float64 reference -----------------------------------------

@pytest.mark.parametrize("kind,route", [
    ("love", 0), ("exact", 0), ("mean", 0), ("love", 1), ("exact", 1), ("mean", 1),
], ids=["love", "exact", "mean", "love-materialized", "exact-materialized", "mean-materialized"])
def test_mean_and_variance_match_dense_float64(big, kind, route):
    mean, var = big.reference
    rank = len(big.y)  # a root of full rank: LOVE is exact up to rounding
    big.kern.reset_call_counts()
    r = call(kind, big.args(route=route, rank=rank))
    assert big.kern.call_count("mixed_materialize") == (1 if route == 1 else 0)
    # float32 solves against float64: errors of a few 1e-6 on values of order 1
    np.testing.assert_allclose(r["mean"], mean, rtol=0, atol=5e-5)
    if kind == "mean":
        assert r["lanczos_rank_used"] == 0
        assert not r["variance"].any() and not r["std"].any()
        return
    assert r["lanczos_rank_used"] == rank
    np.testing.assert_allclose(r["variance"], var, rtol=0, atol=5e-5)
    np.testing.assert_array_equal(r["std"], np.sqrt(r["variance"]))


def test_love_rank_above_training_size_stays_exact(big):
    _, var = big.reference
    r = call("love", big.args(rank=len(big.y) + 20))
    np.testing.assert_allclose(r["variance"], var, rtol=0, atol=5e-5)


@pytest.mark.parametrize("n_train,chunks", [(5, 5), (20, 5), (27, 2)],
                         ids=["chunks 1x5", "chunks 16+1x4", "chunks 16+11"])
def test_exact_variance_over_unit_vector_chunks(n_train, chunks):
    p = Problem(n_train, 7, seed=n_train)
    with p.kern:
        mean, var = p.dense()
        r = call("exact", p.args())
        # One cross product for the mean, then one per unit-vector chunk.
        assert p.kern.call_count("mixed_cross_matvec") == 1 + chunks
        np.testing.assert_allclose(r["mean"], mean, rtol=0, atol=1e-4)
        np.testing.assert_allclose(r["variance"], var, rtol=0, atol=1e-4)


def test_exact_blocks_give_the_variances_of_one_block():
    """513 test points run as blocks of 512 and 1; each point's variance is
    the one it gets in a call of its own block alone."""
    p = Problem(20, 513, seed=2)
    with p.kern:
        whole = call("exact", p.args())
        _, var = p.dense()
        np.testing.assert_allclose(whole["variance"], var, rtol=0, atol=1e-4)
        for lo, hi in [(0, 512), (512, 513), (300, 301)]:
            tc = p.cat.variable_major(p.codes_test[lo:hi])
            part = call("exact", p.args(x_test=p.x_test[lo:hi], test_codes=tc, n_test=hi - lo))
            np.testing.assert_array_equal(part["variance"], whole["variance"][lo:hi])
            np.testing.assert_array_equal(part["mean"], whole["mean"][lo:hi])


@pytest.mark.parametrize("kind", ["love", "exact", "mean"])
def test_no_categorical_variable_is_a_plain_rbf_model(kind):
    """num_cat_vars = 0 works in every module (the exact variance included)."""
    p = Problem(30, 9, spec=[], cat_params=[])
    with p.kern:
        k = ref.rbf_kernel(p.x, p.x, PARAMS[0], PARAMS[1]) + NOISE * np.eye(30)
        ks = ref.rbf_kernel(p.x_test, p.x, PARAMS[0], PARAMS[1])
        mean = MEAN + ks @ np.linalg.solve(k, p.y - MEAN)
        var = PARAMS[1] - np.einsum("ij,ji->i", ks, np.linalg.solve(k, ks.T))
        r = call(kind, p.args(rank=30))
        np.testing.assert_allclose(r["mean"], mean, rtol=0, atol=1e-4)
        if kind != "mean":
            np.testing.assert_allclose(r["variance"], var, rtol=0, atol=1e-4)


# --- argument rules -----------------------------------------------------------------------

@pytest.fixture(scope="module")
def small():
    p = Problem(12, 5, seed=9)
    yield p
    p.kern.close()


@pytest.mark.parametrize("kind", ["love", "exact", "mean"])
def test_result_keys_in_order(small, kind):
    r = call(kind, small.args(rank=12))
    if kind == "mean":
        assert list(r) == ["mean", "variance", "std", "lanczos_rank_used"]
        assert r["variance"] is not r["std"]
        r["variance"][0] = 1.0
        assert r["std"][0] == 0.0
    else:
        assert list(r) == ["mean", "lanczos_rank_used", "variance", "std"]
    for key in ("mean", "variance", "std"):
        assert r[key].dtype == np.float32 and r[key].shape == (5,)


@pytest.mark.parametrize("kind", ["love", "exact", "mean"])
def test_argument_count_route_and_keywords(small, kind):
    name = {"love": "predict_mixed_love", "exact": "predict_mixed_exact",
            "mean": "predict_mixed_mean_only"}[kind]
    args = small.args(rank=12)
    with raises_exception(rf"^{name}\(\) expects at least 20 positional arguments, got 19$"):
        call(kind, args[:19])
    small.kern.reset_call_counts()
    with raises_exception(rf"^{name}: argument 20 \(training_route_code\): method int 2 is not "
                          "a public Norvane training route"):
        call(kind, small.args(route=2, info={"is_ard": object()}))
    assert sum(small.kern.call_counts().values()) == 0

    base = call(kind, args)
    for route in (0, 3, -1):
        np.testing.assert_array_equal(call(kind, small.args(rank=12, route=route))["mean"],
                                      base["mean"])
    with raises_exception(r"^\w+: keyword arguments are not accepted \(got 'method', 'anything'\)"):
        call(kind, args, method=2, anything=object())
    extra = call(kind, args + ["ignored", None])
    np.testing.assert_array_equal(extra["mean"], base["mean"])
    np.testing.assert_array_equal(extra["variance"], base["variance"])
    # Positions 17 and 18 are integers in all three, though the mean reads no rank.
    with raises_exception(r"argument 18 \(unused\): invalid literal for int\(\)"):
        call(kind, small.args(unused="text", rank=12))


# The counts, by name and position as the messages give it (from 1).
COUNTS = {"n_train": 12, "n_test": 13, "input_dim": 14, "num_cat_vars": 15}


def _counts(p):
    return dict(n_train=len(p.y), n_test=len(p.x_test), input_dim=2, num_cat_vars=p.cat.num_vars)


@pytest.mark.parametrize("kind", ["love", "exact", "mean"])
@pytest.mark.parametrize("count", list(COUNTS))
@pytest.mark.parametrize("form", [float, np.float64, np.array, np.int32],
                         ids=["float", "numpy float64", "0-d array", "numpy int32"])
def test_a_count_as_an_integral_number_reads_as_its_integer(small, kind, count, form):
    """The counts are integer settings like max_cg_iter: 12.0 reads as 12."""
    base = call(kind, small.args(rank=12))
    value = form(_counts(small)[count])
    r = call(kind, small.args(rank=12, **{count: value}))
    np.testing.assert_array_equal(r["mean"], base["mean"])
    np.testing.assert_array_equal(r["variance"], base["variance"])


@pytest.mark.parametrize("kind", ["love", "exact", "mean"])
@pytest.mark.parametrize("count", list(COUNTS))
@pytest.mark.parametrize("fraction", [lambda v: v + 0.5, lambda v: np.float64(v + 0.5),
                                      lambda v: np.array(v + 0.5), lambda v: np.nan],
                         ids=["float", "numpy float64", "0-d array", "nan"])
def test_a_count_with_a_fraction_is_refused_naming_its_position(small, kind, count, fraction):
    name = {"love": "predict_mixed_love", "exact": "predict_mixed_exact",
            "mean": "predict_mixed_mean_only"}[kind]
    value = fraction(_counts(small)[count])
    small.kern.reset_call_counts()
    with raises_exception() as info:
        call(kind, small.args(rank=12, **{count: value}))
    assert str(info.value) == (f"{name}: argument {COUNTS[count]} ({count}): expected an "
                               f"integer, got {value}")
    assert sum(small.kern.call_counts().values()) == 0


@pytest.mark.parametrize("override,is_ard,route,expected", [
    (40, None, 0, 40), (40, True, 1, 40), (0, None, 0, 200), (-3, None, 1, 200),
    (0, False, 1, 200), (0, True, 1, 300), (0, True, 0, 200), (301, None, 0, 300),
], ids=["40", "40-ard-materialized", "default", "negative", "isotropic", "ard-materialized",
        "ard-matrix-free", "above n"])
def test_lanczos_rank_rule(big, override, is_ard, route, expected):
    # n = 300: no rank of the rule lies above it, a larger one is taken as n.
    info = big.kern.provider_info()
    info.pop("is_ard")
    if is_ard is not None:
        info["is_ard"] = is_ard
    # The exact module reports the rule's rank too, without building a root.
    assert call("exact", big.args(info=info, rank=override, route=route))[
        "lanczos_rank_used"] == expected


# --- refusals before any device work ---------------------------------------------------------

def _bad_cases(p):
    n, n_test = len(p.y), len(p.x_test)
    codes = p.cat.codes.copy()
    codes[3] = 3  # variable 0 has 3 levels
    wrapping = p.cat.codes.astype(np.int64)
    wrapping[3] = 2 ** 32 + 1  # 1 once narrowed to 32 bits
    test_codes = p.cat.variable_major(p.codes_test)
    test_codes[n_test + 1] = -1
    info = p.kern.provider_info()
    return [
        ("train code", dict(train_codes=codes),
         r"train_categorical_codes holds level 3 for categorical variable 0 at point 3, "
         r"outside \[0, 3\)"),
        ("code wrapping into range", dict(train_codes=wrapping),
         r"train_categorical_codes holds level 4294967297 for categorical variable 0 at point 3"),
        ("levels wrapping into range", dict(levels=np.array([2 ** 32 + 3, 4])),
         r"categorical_levels of categorical variable 0 is 4294967299, expected 1 to 2147483647"),
        ("test code", dict(test_codes=test_codes),
         r"test_categorical_codes holds level -1 for categorical variable 1 at point 1"),
        ("short correlations", dict(corr=p.cat.corr[:-1]),
         r"correlation matrix of categorical variable 1 at offset 9 does not lie inside"),
        ("levels 0", dict(levels=np.array([0, 4], dtype=np.int32)),
         r"categorical_levels of categorical variable 0 is 0"),
        ("n_train", dict(n_train=n - 1), r"provider description's n is 12 but n_train is 11"),
        ("targets", dict(y=p.y[:-1]), r"train_targets has 11 values, expected 12"),
        ("n_test", dict(n_test=n_test + 1),
         r"test_inputs has shape \(5, 2\), expected \(n_test, input_dim\) = \(6, 2\)"),
        ("input_dim", dict(input_dim=3), r"input_dim is 3, the covariance's description has dim=2"),
        ("flat test inputs", dict(x_test=p.x_test.ravel()),
         r"test_inputs has shape \(10,\), expected \(n_test, input_dim\) = \(5, 2\)"),
        ("num_cat_vars", dict(num_cat_vars=1),
         r"train_categorical_codes has 24 values, expected 12"),
        ("transposed codes", dict(train_codes=p.codes),
         r"train_categorical_codes has shape \(12, 2\), expected \(num_cat_vars, n_train\)"),
        ("params", dict(params=PARAMS[:1]), r"kernel_params has 1 values, expected 2"),
        ("num_gradient_params", dict(info=trusted(info, num_gradient_params=3)),
         r"kernel_params has 2 values, expected 3"),
        ("routine 0", dict(info={**info, "mixed_cross_matvec": 0}),
         r"routine 'mixed_cross_matvec' has the entry address 0"),
        ("float address", dict(info={**info, "update_noise": float(info["update_noise"])}),
         r"provider description: 'update_noise' must be an integer, got float"),
        ("missing key", dict(info={k: v for k, v in info.items() if k != "mixed_materialize"}),
         r"^\w+: provider description: missing key 'mixed_materialize'$"),
        ("negative count", dict(num_cat_vars=-1), r"num_cat_vars must not be negative"),
        ("fractional count", dict(n_test=5.9),
         r"^{fn}: argument 13 \(n_test\): expected an integer, got 5\.9$"),
        ("nan target", dict(y=np.where(np.arange(n) == 4, np.nan, p.y)),
         r"train_targets must hold finite values, but value 4 is nan"),
        ("negative noise", dict(noise=-0.1), r"scalar_noise must be a finite number not below 0"),
        ("inf mean", dict(mean=np.inf), r"mean_offset must be a finite number, got inf"),
        ("nan tolerance", dict(cg_tol=np.nan), r"cg_tol must be a finite number, got nan"),
    ] + _fault_cases(p)


def _fault_cases(p):
    """Refusals of the issue's faults: before their checks these calls read
    past the test inputs, predicted at the wrong points, returned the prior
    mean or NaN arrays as results, or failed with an unrelated text."""
    n, n_test = len(p.y), len(p.x_test)
    info = p.kern.provider_info()
    float_codes = p.cat.codes.astype(np.float64)
    float_codes[3] = np.nan
    nan_at = lambda a, i, v=np.nan: np.where(np.arange(a.size).reshape(a.shape) == i, v, a)  # noqa: E731
    return [
        ("narrow test inputs", dict(x_test=p.x_test[:, :1], input_dim=1),
         r"^{fn}: test_inputs have 1 column per point, the covariance's description has dim=2$"),
        ("wide test inputs", dict(x_test=np.hstack([p.x_test, p.x_test[:, :1]]), input_dim=3),
         r"^{fn}: test_inputs have 3 columns per point, the covariance's description has dim=2$"),
        ("flat narrow test inputs", dict(x_test=p.x_test[:, 0].copy(), input_dim=1),
         r"^{fn}: input_dim is 1, the covariance's description has dim=2$"),
        ("description without dim", dict(info={k: v for k, v in info.items() if k != "dim"}),
         r"^\w+: provider description: missing key 'dim'$"),
        ("n_test 0", dict(n_test=0, x_test=np.zeros((0, 2), np.float32),
                          test_codes=np.zeros(0, np.int64)),
         r"^{fn}: n_test must be at least 1, got 0$"),
        ("n_train 0", dict(n_train=0, y=np.zeros(0, np.float32), train_codes=np.zeros(0, np.int64)),
         r"^{fn}: n_train must be at least 1, got 0$"),
        ("max_cg_iter 0", dict(max_cg=0), r"^{fn}: max_cg_iter must be at least 1, got 0$"),
        ("nan test input", dict(x_test=nan_at(p.x_test, 3)),
         r"^{fn}: test_inputs must hold finite values, but value 3 is nan$"),
        ("inf kernel parameter", dict(params=nan_at(PARAMS, 1, np.inf)),
         r"^{fn}: kernel_params must hold finite values above 0, but value 1 is inf$"),
        ("nan correlation", dict(corr=nan_at(p.cat.corr, 4)),
         r"^{fn}: categorical_correlations must hold finite values, but value 4 is nan$"),
        ("nan code", dict(train_codes=float_codes),
         r"^{fn}: train_categorical_codes\[3\] is nan, expected an integer level$"),
        ("nan level", dict(levels=np.array([np.nan, 4.0])),
         r"^{fn}: categorical_levels\[0\] is nan, expected an integer level$"),
        ("negative routine address", dict(info={**info, "mixed_forward_matvec": -5}),
         r"routine 'mixed_forward_matvec' has the entry address -5 \(entry addresses are positive\)"),
        ("max_cg_iter not a number", dict(max_cg="many"),
         r"^{fn}: argument 16 \(max_cg_iter\): invalid literal for int\(\)"),
        ("cg_tol not a number", dict(cg_tol="tight"),
         r"^{fn}: argument 17 \(cg_tol\): must be real number, not str$"),
        ("kernel_params not an array", dict(params={"lengthscale": 0.8}),
         r"^{fn}: argument 6 \(kernel_params\): "),
    ]


@pytest.mark.parametrize("kind", ["love", "exact", "mean"])
def test_bad_arguments_are_refused_before_any_device_work(small, kind):
    fn = {"love": "predict_mixed_love", "exact": "predict_mixed_exact",
          "mean": "predict_mixed_mean_only"}[kind]
    for name, fields, message in _bad_cases(small):
        small.kern.reset_call_counts()
        with raises_exception(message.replace("{fn}", fn)):
            call(kind, small.args(rank=12, **fields))
        assert sum(small.kern.call_counts().values()) == 0, name


def test_love_rank_above_n_train_is_taken_as_n_train(small):
    """A rank far above n_train (whose root would not fit in memory, or would
    take hours to build) builds the root at rank n_train: the same root."""
    full = call("love", small.args(rank=12))
    for kind in ("love", "exact"):
        r = call(kind, small.args(rank=10 ** 12))
        assert r["lanczos_rank_used"] == 12
        if kind == "love":
            np.testing.assert_array_equal(r["variance"], full["variance"])


def test_love_root_that_cannot_fit_is_refused_before_any_device_work(small):
    small.kern.reset_call_counts()
    # 10**6 projections of rank 12 fit; n_train is refused against the arrays later.
    with raises_exception(r"^predict_mixed_love: a Lanczos root of rank 1000000000 over "
                          r"1000000000 points does not fit"):
        call("love", small.args(rank=10 ** 12, n_train=10 ** 9))
    assert sum(small.kern.call_counts().values()) == 0


# --- failures on the way -------------------------------------------------------------------

@pytest.mark.parametrize("kind,routine", [
    ("love", "mixed_forward_matvec"), ("love", "mixed_cross_matvec"),
    ("exact", "mixed_cross_matvec"), ("exact", "update_params"), ("mean", "mixed_materialize"),
])
def test_routine_failure_is_passed_on_and_everything_released(small, kind, routine):
    small.kern.fail_on_call(routine, k=2 if routine == "mixed_cross_matvec" else 1)
    try:
        with raises_exception(rf"^\w+: injected failure in {routine} \(call \d+\)$"):
            call(kind, small.args(rank=12, route=1))
    finally:
        small.kern.clear_injections()


@pytest.mark.parametrize("kind", ["love", "exact", "mean"])
def test_device_failures_release_everything(small, kind):
    mod = MODULES[kind]
    for op in ("alloc", "copy", "launch", "sync"):
        for k in (1, 3, 9, 27):
            mod._inject_device_failure(op, k)
            try:
                call(kind, small.args(rank=12))
            except Exception:
                pass
            mod._inject_device_failure(op, 0)
            assert mod._live_device_counts() == NO_DEVICE_OBJECTS, (op, k)


def test_nan_cross_product_reaches_the_variance_as_an_error(small):
    small.kern.nan_on_call("mixed_cross_matvec", k=2)  # the LOVE projections
    try:
        # The means are checked first: they are finite.
        with raises_exception(r"^predict_mixed_love: the predictive variance at test point 0 "
                              r"is nan"):
            call("love", small.args(rank=12))
    finally:
        small.kern.clear_injections()


@pytest.mark.parametrize("kind", ["love", "exact", "mean"])
def test_nan_product_in_the_weight_solve_fails_the_means_not_gives_the_prior_mean(small, kind):
    small.kern.nan_on_call("mixed_forward_matvec", k=2)
    fn = {"love": "predict_mixed_love", "exact": "predict_mixed_exact",
          "mean": "predict_mixed_mean_only"}[kind]
    try:
        with raises_exception(rf"^{fn}: the predictive mean at test point 0 is nan"):
            call(kind, small.args(rank=12))
    finally:
        small.kern.clear_injections()


# --- module surface ------------------------------------------------------------------------

def test_module_surface():
    assert love_mod.predict_mixed_love.__doc__ == (
        "Predict mixed continuous+categorical GP with LOVE variance")
    assert exact_mod.predict_mixed_exact.__doc__ == (
        "Predict mixed continuous+categorical GP with exact variance")
    assert mean_mod.predict_mixed_mean_only.__doc__ == (
        "Predict mixed continuous+categorical GP means")
    for mod in MODULES.values():
        assert mod.__doc__ is None


@pytest.mark.parametrize("name", ["norvane_jit_engine_mixed_prediction_love",
                                  "norvane_jit_engine_mixed_prediction_exact",
                                  "norvane_jit_engine_mixed_prediction_mean"])
def test_failed_module_initialisation_raises_import_error(name):
    """The initialisation every module runs, with a function table that makes
    it fail: ImportError with the module's own text."""
    import _norvane_core_testmod as core

    with pytest.raises(ImportError, match=rf"^Failed to init {name}: .+"):
        core.init_module_failing_at("function", name)
