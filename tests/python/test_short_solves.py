"""Solves that end above their tolerance are reported. Every prediction
and both samplers recompute the true residual of each solve at the end and
raise one RuntimeWarning per call when it is above cg_tol; a solve that met
its tolerance says nothing. The samplers' singular-system check judges the
zero-noise block on its own scale. Numbers are held against dense float64."""
import re
import warnings

import numpy as np
import pytest

import all_functions as af
import norvane_dense_gp as dense
import norvane_categorical as nc
import norvane_dense_icm as icm
import norvane_jit_engine as engine
import norvane_jit_engine_mixed_prediction_exact as mixed_exact
import norvane_jit_engine_multi_output as mo
import norvane_jit_engine_prediction as cache_module
import norvane_reference as ref
from binding_test_support import device_objects_released_in, objects_put_back


@pytest.fixture(autouse=True)
def no_device_objects_left():
    yield from device_objects_released_in(af.MODULES)


@pytest.fixture(scope="module")
def problem():
    return af.Problem()


@pytest.fixture
def calls(problem):
    yield from af.built_calls(problem)


class no_warning(warnings.catch_warnings):
    """Inside it, any warning is an error."""

    def __enter__(self):
        super().__enter__()
        warnings.simplefilter("error")


# --- every function that solves ---------------------------------------------------------
#
# Each row: the function, the solve its short run names, and what makes it
# solve (a variance method whose variances need CG solves).

def exact_variance(call):
    call.set("variance_method", 2)
    # Without a preconditioner: at rank 10 of 12 points two steps would do.
    if "exact_precond_rank" in call.index:
        call.set("exact_precond_rank", 0)


def cache_with_exact_variance(call):
    # predict_with_cache takes its solver settings after variance_method.
    call.args[7:] = [100, 1e-3, 0]
    call.index.update(max_cg_iter=7, cg_tol=8, exact_precond_rank=9)
    exact_variance(call)


SOLVING = [
    ("predict", "the mean solve", None),
    ("predict", "the variance block solves", exact_variance),
    ("prepare_prediction_cache", "the mean solve", None),
    ("predict_with_cache", "the variance block solves", cache_with_exact_variance),
    ("predict_mixed_exact", "the mean solve", None),
    ("predict_mixed_exact", "the variance solves", None),
    ("predict_mixed_love", "the mean solve", None),
    ("predict_mixed_mean_only", "the mean solve", None),
    ("predict_multi_output", "the variance block solves", exact_variance),
    ("predict_multi_output_mixed", "the variance solves", exact_variance),
    ("sample_multi_output_pathwise", "the pathwise solve", None),
    ("sample_multi_output_mixed_pathwise", "the pathwise solve", None),
]
SOLVING_IDS = [f"{name}-{solve}" for name, solve, _ in SOLVING]


def short_message(name, solve):
    # A solve named after another starts its own sentence.
    solve = "[Tt]" + re.escape(solve[1:])
    return (rf"^{name}: (?:.*\. )?{solve}\b.*ended above its tolerance: "
            r"relative residual [0-9.e+-]+ reached where cg_tol = 0\.001 .*"
            r"The result is not the one asked for\. .*max_cg_iter.*duplicated training points")


def prepared(calls, name, setup, steps, tol=1e-3):
    call = calls(name)
    if setup:
        setup(call)
    call.set("max_cg_iter", steps)
    call.set("cg_tol", tol)
    return call


@pytest.mark.parametrize("name, solve, setup", SOLVING, ids=SOLVING_IDS)
def test_a_solve_cut_short_warns_once_and_a_converged_one_is_silent(calls, name, solve, setup):
    """Two CG steps on a 12-point problem leave every solve short of 1e-3; 100
    steps meet it. The warning changes no result: the short call's arrays are
    those of the same call with warnings ignored."""
    call = prepared(calls, name, setup, 2)
    with pytest.warns(RuntimeWarning, match=short_message(name, solve)) as record:
        warned = call.invoke()
    assert len([w for w in record if w.category is RuntimeWarning]) == 1
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        quiet = call.invoke()
    assert list(warned) == list(quiet)
    for key, value in warned.items():
        if isinstance(value, np.ndarray) and not key.endswith("time_s"):
            np.testing.assert_array_equal(value, quiet[key])

    call = prepared(calls, name, setup, 100)
    with no_warning():
        call.invoke()


@pytest.mark.parametrize("name, solve, setup", SOLVING, ids=SOLVING_IDS)
def test_a_warning_made_an_error_fails_cleanly_and_restores_the_object(calls, name, solve, setup):
    """With the warning filter "error" the call raises the RuntimeWarning
    itself, and the covariance object keeps its own hyperparameters and
    noise (the call had set others); no device object is left behind."""
    call = prepared(calls, name, setup, 2)
    for k in call.kernels:
        k.update_params(af.PARAMS * np.float32(1.5))
        k.update_noise(0.3)
    with objects_put_back(call.kernels), warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning, match=short_message(name, solve)):
            call.invoke()


def test_a_tolerance_not_above_zero_asks_for_every_step(calls):
    """cg_tol <= 0 runs max_cg_iter steps: there is no tolerance to miss."""
    call = prepared(calls, "predict", None, 2, tol=0.0)
    with no_warning():
        call.invoke()


# --- the residual reported is the true one ------------------------------------------------

def relative_residual(x, y, ls, noise, mean, alpha):
    """||y - mean - A alpha|| / ||y - mean|| in float64, A the dense RBF
    covariance plus noise."""
    a = dense.rbf(x, x, [ls], 1.0) + noise * np.eye(len(x))
    b = np.asarray(y, np.float32).astype(np.float64) - np.float32(mean)
    return np.linalg.norm(b - a @ np.asarray(alpha, np.float64)) / np.linalg.norm(b)


def rbf_problem(n=40, seed=3):
    rng = np.random.default_rng(seed)
    x = np.sort(rng.uniform(0.0, 4.0, n)).reshape(-1, 1)
    y = np.sin(2.0 * x[:, 0]) + 0.1 * rng.standard_normal(n)
    return x, y, np.linspace(-0.2, 4.2, 15).reshape(-1, 1)


def test_predict_with_two_steps_reports_the_residual_of_its_weights():
    """The means of a 2-step solve are far from the dense posterior's; the
    residual the warning names is ||y - m - A alpha|| / ||y - m|| of the
    weights the call returns, recomputed in float64. With the defaults the
    means match and nothing is said."""
    x, y, xs = rbf_problem()
    ls, noise, mean = 0.5, 0.01, 0.1
    p = dense.DenseGPParams(lengthscale=np.array([ls]), outputscale=1.0, noise=noise, mean=mean)
    exact_mean, _ = dense.predict(x, y, xs, p)
    f32 = lambda a: np.asarray(a, dtype=np.float32)  # noqa: E731
    with ref.ReferenceKernel(f32(x), [ls, 1.0], noise=noise) as kern:
        args = [kern.provider_info(), f32(y), f32(xs), f32([ls, 1.0]), noise, mean, 0]
        with pytest.warns(RuntimeWarning, match="^predict: the mean solve ended above its tolerance") as rec:
            short = engine.predict(*args, 2, 1e-3)
        with no_warning():
            full = engine.predict(*args, 1000, 1e-4)
    np.testing.assert_allclose(full["mean"], exact_mean, atol=2e-3)
    assert np.abs(short["mean"] - exact_mean).max() > 0.05

    reported = float(re.search(r"relative residual ([0-9.e+-]+)", str(rec[0].message)).group(1))
    true = relative_residual(x, y, ls, noise, mean, short["cached_alpha"])
    assert reported == pytest.approx(true, rel=1e-2)


@pytest.mark.parametrize("steps", [2, 4, 8])
def test_a_residual_a_little_above_the_tolerance_warns(steps):
    """A solve that ends between cg_tol and 10 x cg_tol is short like any
    other: cg_tol is set to half the residual (float64) that the same steps
    reach, so the run stops at its step cap on the same weights."""
    x, y, xs = rbf_problem()
    ls, noise = 0.5, 0.01
    f32 = lambda a: np.asarray(a, dtype=np.float32)  # noqa: E731
    with ref.ReferenceKernel(f32(x), [ls, 1.0], noise=noise) as kern:
        args = [kern.provider_info(), f32(y), f32(xs), f32([ls, 1.0]), noise, 0.0, 0, steps]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            first = engine.predict(*args, 1e-30)
        reached = relative_residual(x, y, ls, noise, 0.0, first["cached_alpha"])
        with pytest.warns(RuntimeWarning, match="^predict: the mean solve ended above its tolerance") as rec:
            again = engine.predict(*args, reached / 2)
    np.testing.assert_array_equal(again["cached_alpha"], first["cached_alpha"])
    reported = float(re.search(r"relative residual ([0-9.e+-]+)", str(rec[0].message)).group(1))
    assert reported == pytest.approx(reached, rel=1e-2)


# --- the continuation of a drifted solve --------------------------------------------------

def drift_problem(n, seed):
    rng = np.random.default_rng(seed)
    x = np.sort(rng.uniform(0.0, 10.0, n)).reshape(-1, 1)
    return x, np.sin(2.0 * x[:, 0]) + 0.1 * rng.standard_normal(n)


@pytest.mark.parametrize("n, seed", [(200, 0), (400, 0)], ids=["200 points", "400 points"])
def test_a_solve_whose_recurrence_drifted_goes_on_to_its_tolerance(n, seed):
    """At noise 1e-3 the float32 recurrence of these mean solves says
    "converged" at cg_tol 1e-4 while the true residual is 1.1 and 3.3 times
    that (on the host the case was built on). Going on from the true residual
    meets the tolerance: no warning, and means as the dense float64
    posterior's."""
    x, y = drift_problem(n, seed)
    xs = x[::7]
    ls, noise, tol = 0.5, 1e-3, 1e-4
    f32 = lambda a: np.asarray(a, dtype=np.float32)  # noqa: E731
    with ref.ReferenceKernel(f32(x), [ls, 1.0], noise=noise) as kern, no_warning():
        out = engine.predict(kern.provider_info(), f32(y), f32(xs), f32([ls, 1.0]), noise, 0.0,
                             0, 5000, tol)
    p = dense.DenseGPParams(lengthscale=np.array([ls]), outputscale=1.0, noise=noise, mean=0.0)
    exact_mean, _ = dense.predict(x, y, xs, p)
    np.testing.assert_allclose(out["mean"], exact_mean, atol=1e-3)


# --- the warning's remedy follows why the solve stopped ------------------------------------

STEP_CAP, STALL, BREAKDOWN = "needs more (max_cg_iter)", "stalled at float32's limit", "broke down"


def predict_cause(case):
    """predict's mean solve on the drift problem's 400 points, noise 1e-3."""
    x, y = drift_problem(400, 0)
    steps, tol, scale = {"step cap": (2, 1e-3, 1.0), "stall": (5000, 1e-7, 1.0),
                         "breakdown": (5000, 1e-4, 1e-7)}[case]
    f32 = lambda a: np.asarray(a, dtype=np.float32)  # noqa: E731
    with ref.ReferenceKernel(f32(x), [0.5, 1.0], noise=1e-3) as kern:
        with pytest.warns(RuntimeWarning, match="^predict: the mean solve ended above its tolerance") as rec:
            engine.predict(kern.provider_info(), f32(y * scale), f32(x[:5]), f32([0.5, 1.0]),
                           1e-3, 0.0, 0, steps, tol)
    return str(rec[0].message)


@pytest.mark.parametrize("case, names, not_named", [
    ("step cap", [STEP_CAP, "duplicated training points"], [STALL, BREAKDOWN]),
    # float32 cannot reach 1e-7 here: more steps would not help.
    ("stall", [STALL, "a larger noise"], [STEP_CAP, BREAKDOWN, "max_cg_iter"]),
    # Targets of scale 1e-7: p.Ap is below the solver's guard at the first step.
    ("breakdown", [BREAKDOWN, "standardise the targets"], [STEP_CAP, STALL, "max_cg_iter"]),
], ids=["step cap", "stall", "breakdown"])
def test_the_remedy_is_the_one_of_the_cause(case, names, not_named):
    text = predict_cause(case)
    for name in names:
        assert name in text, text
    for name in not_named:
        assert name not in text, text


TINY_RIGHT_HAND_SIDE = [
    ("predict", "train_targets", "the mean solve", "standardise the targets"),
    ("prepare_prediction_cache", "train_targets", "the mean solve", "standardise the targets"),
    ("predict_mixed_exact", "train_targets", "the mean solve", "standardise the targets"),
    ("predict_mixed_love", "train_targets", "the mean solve", "standardise the targets"),
    ("predict_mixed_mean_only", "train_targets", "the mean solve", "standardise the targets"),
    ("sample_multi_output_pathwise", "pathwise_rhs", "the pathwise solve", "scale pathwise_rhs"),
    ("sample_multi_output_mixed_pathwise", "pathwise_rhs", "the pathwise solve",
     "scale pathwise_rhs"),
]


# 1e-25: a norm below the solvers' own 1e-20 floor, still judged on its own.
@pytest.mark.parametrize("scale", [1e-7, 1e-25], ids=["scale 1e-7", "scale 1e-25"])
@pytest.mark.parametrize("name, argument, solve, remedy", TINY_RIGHT_HAND_SIDE,
                         ids=[case[0] for case in TINY_RIGHT_HAND_SIDE])
def test_a_right_hand_side_of_tiny_scale_is_named_and_not_more_steps(calls, name, argument,
                                                                     solve, remedy, scale):
    """Targets (or pathwise right-hand sides) of scale 1e-7 or 1e-25 break CG
    down at its first step in every function that solves for them, and the
    answer is 0; the warning names their scale, and 1000 steps are no help."""
    call = prepared(calls, name, None, 1000, tol=1e-4)
    call.set(argument, (call.get(argument) * scale).astype(np.float32))
    if "mean_offset" in call.index:
        call.set("mean_offset", 0.0)
    with pytest.warns(RuntimeWarning, match=rf"^{name}: {solve} ended above its tolerance") as rec:
        call.invoke()
    text = str(rec[0].message)
    assert BREAKDOWN in text and remedy in text, text
    assert "max_cg_iter" not in text, text


@pytest.mark.parametrize("name", af.SAMPLERS)
def test_a_right_hand_side_too_large_for_float32_is_refused_naming_its_scale(calls, name):
    """pathwise_rhs of scale 1e19: its squared norm overflows float32 inside
    the solve. The refusal names that scale, not only the covariance
    routines."""
    call = prepared(calls, name, None, 1000, tol=1e-4)
    call.set("pathwise_rhs", (call.get("pathwise_rhs") * 1e19).astype(np.float32))
    with objects_put_back(call.kernels), pytest.raises(
            Exception, match=rf"^{name}: the solve met a value that is not finite at iteration "
                             r"\d+: pathwise_rhs or the covariance overflows float32"):
        call.invoke()


# --- the samplers: nearly singular systems ------------------------------------------------

N, T, LS = 30, 3, 0.7


def sample(x, b, noise, rhs, xs, *, ls=LS, extra=()):
    f32 = lambda a: np.asarray(a, dtype=np.float32)  # noqa: E731
    with ref.ReferenceKernel(f32(x), [ls, 1.0], noise=0.375) as kern:
        return mo.sample_multi_output_pathwise(
            kern.provider_info(), f32(rhs), f32(b), f32(xs), f32([ls, 1.0]), f32(noise),
            *extra)["correction"]


def sampler_problem():
    rng = np.random.default_rng(11)
    x = np.sort(rng.uniform(0.0, 4.0, N)).reshape(-1, 1)
    xs = np.linspace(-0.3, 4.3, 12).reshape(-1, 1)
    return x, xs, rng.standard_normal((N, T))


W = np.array([[1.0], [-0.5], [0.8]])
B_REGULAR = np.array([[1.0, 0.3, 0.1], [0.3, 0.8, 0.2], [0.1, 0.2, 0.9]])
NEARLY_SINGULAR = [
    # Zero task noise where B is a hair from rank 1: corrections 17-83x off.
    ("nearly singular task matrix", W @ W.T + 1e-4 * np.eye(T), [0.0, 0.0, 0.1], False),
    # Two training points at one place, no noise on a task: 2.4e8x off.
    ("duplicated points", B_REGULAR, [0.0, 0.1, 0.1], True),
    # A noise of 1e-30 adds nothing to a diagonal of order 1.
    ("duplicated points, task noise 1e-30", B_REGULAR, [1e-30, 0.1, 0.1], True),
]


@pytest.mark.parametrize("task_matrix, noise, duplicate",
                         [case[1:] for case in NEARLY_SINGULAR],
                         ids=[case[0] for case in NEARLY_SINGULAR])
def test_the_sampler_warns_on_a_nearly_singular_system(task_matrix, noise, duplicate):
    x, xs, rhs = sampler_problem()
    if duplicate:
        x = x.copy()
        x[5] = x[4]
    with pytest.warns(RuntimeWarning,
                      match="^sample_multi_output_pathwise: the pathwise solve ended above its tolerance.*"
                            "task_noise"):
        sample(x, task_matrix, noise, rhs, xs)


def test_a_zero_noise_block_regular_on_its_own_scale_samples_like_dense():
    """B = diag(1e7, 1, 1) with task noise (0.1, 0, 0.1): the zero-noise block
    is the identity, so the system is regular, although task 1's diagonal
    entry is 1e-7 of B's largest. The correction matches the dense float64
    one, and the solve meets its tolerance."""
    _, xs, rhs = sampler_problem()
    x = np.linspace(0.0, 4.0, N).reshape(-1, 1)  # a well-conditioned K at this lengthscale
    b = np.diag([1e7, 1.0, 1.0])
    noise = [0.1, 0.0, 0.1]
    with no_warning():
        out = sample(x, b, noise, rhs, xs, ls=0.1, extra=(500, 5e-3))
    expected = icm.pathwise_correction(ref.rbf_kernel(x, x, 0.1, 1.0),
                                       ref.rbf_kernel(xs, x, 0.1, 1.0), b, noise, rhs)
    for t in range(T):  # each task on its own scale
        scale = np.abs(expected[:, t]).max()
        np.testing.assert_allclose(out[:, t], expected[:, t], atol=1e-2 * scale)


# --- the samplers' singular check on the operator's own scale ---------------------------

ONES = np.ones((2, 2))  # singular: its null space is (1, -1)


def sample_either(name, kern, x, b, noise, rhs, xs, params, *extra):
    """`name`'s correction; the mixed sampler sees one categorical level
    only, so its kernel is the continuous one."""
    f32 = lambda a: np.asarray(a, dtype=np.float32)  # noqa: E731
    args = [kern.provider_info(), f32(rhs), f32(b), f32(xs), f32(params), f32(noise)]
    if name == "sample_multi_output_mixed_pathwise":
        args += [np.zeros((len(x), 1), np.int32), np.zeros((len(xs), 1), np.int32),
                 np.zeros(af.NUM_CAT, np.float32), [dict(v) for v in af.SPEC_FIELD]]
    return getattr(mo, name)(*args, *extra)["correction"]


@pytest.mark.parametrize("name", af.SAMPLERS)
def test_a_small_kernel_scale_with_a_small_task_noise_samples_like_dense(name):
    """Kernel outputscale 1e-6, B = [[1, 1], [1, 1]] and task noise 1e-8: the
    noise is small against B's diagonal but not against the operator's,
    B[t, t] times the kernel's diagonal (condition 2.3e3). The system is
    regular: the solve meets 1e-3 (float32 stalls near 1e-4 at this
    condition) and the correction matches the dense float64 one."""
    _, xs, rhs = sampler_problem()
    x = np.linspace(0.0, 4.0, N).reshape(-1, 1)
    params, noise = [LS, 1e-6], [1e-8, 1e-8]
    with ref.ReferenceKernel(x.astype(np.float32), params, noise=0.375) as kern:
        with no_warning():
            out = sample_either(name, kern, x, ONES, noise, rhs[:, :2], xs, params, 500, 1e-3)
    expected = icm.pathwise_correction(ref.rbf_kernel(x, x, LS, 1e-6),
                                       ref.rbf_kernel(xs, x, LS, 1e-6), ONES, noise, rhs[:, :2])
    np.testing.assert_allclose(out, expected, atol=5e-3 * np.abs(expected).max())


SINGULAR_AT_ANY_SCALE = [
    ("noise 0, outputscale 1e-6", 1e-6, 0.0),
    ("noise 1e-20, outputscale 1e-6", 1e-6, 1e-20),
    ("noise 1e-30, outputscale 1", 1.0, 1e-30),
]


@pytest.mark.parametrize("outputscale, noise", [c[1:] for c in SINGULAR_AT_ANY_SCALE],
                         ids=[c[0] for c in SINGULAR_AT_ANY_SCALE])
@pytest.mark.parametrize("name", af.SAMPLERS)
def test_a_task_noise_below_the_operators_precision_on_a_singular_block_is_refused(
        name, outputscale, noise):
    """A task noise that adds nothing in float32 to B[t, t] times the
    kernel's diagonal counts as 0: on a singular block of B the system has no
    inverse, and the call is refused with the covariance object put back."""
    _, xs, rhs = sampler_problem()
    x = np.linspace(0.0, 4.0, N).reshape(-1, 1)
    params = [LS, outputscale]
    with ref.ReferenceKernel(x.astype(np.float32), [2.0, 3.0], noise=0.375) as kern:
        with objects_put_back([kern]), pytest.raises(
                Exception, match=f"^{name}: the system to solve is singular: task_matrix is "
                                 "singular on the tasks 0, 1, whose task_noise is 0"):
            sample_either(name, kern, x, ONES, [noise, noise], rhs[:, :2], xs, params)


# --- every column of a block judged on its own --------------------------------------------
#
# One test point among the data in a call whose 63 other points are far from
# it: their cross-covariance columns are zero and converge at once. Judged by
# the mean of its columns' residuals, the block would let them hide the one
# column that has not converged (8 times what its tolerance allows off dense
# float64 here, without a warning).

FAR_N, FAR_LS, FAR_NOISE, FAR_TOL = 200, 0.5, 1e-3, 1e-4
FAR_AT = 17  # the point among the data, by its index within the call


def far_block_problem():
    rng = np.random.default_rng(1)
    x = np.sort(rng.uniform(0.0, 10.0, FAR_N)).reshape(-1, 1)
    y = np.sin(x[:, 0]) + 0.1 * rng.standard_normal(FAR_N)
    xs = 1000.0 + np.arange(64, dtype=np.float64).reshape(-1, 1)
    xs[FAR_AT] = x[FAR_N // 3] + 0.01
    return (x, y, xs) + dense_latent_variances(x, xs, FAR_TOL)


def dense_latent_variances(x, xs, tol):
    """The latent variances at xs in float64, and how far each may be off
    when its solve met `tol`."""
    a = ref.rbf_kernel(x, x, FAR_LS, 1.0) + FAR_NOISE * np.eye(FAR_N)
    ks = ref.rbf_kernel(xs, x, FAR_LS, 1.0)
    solved = np.linalg.solve(a, ks.T)
    latent = 1.0 - np.einsum("ij,ji->i", ks, solved)
    # A solution x of A x = k with ||k - A x|| <= tol ||k|| is off in k'x by
    # at most tol ||k|| ||A^-1 k||; twice that leaves room for the float32
    # product the residual is measured with.
    allowed = 2.0 * tol * np.linalg.norm(ks, axis=1) * np.linalg.norm(solved, axis=0)
    return latent, allowed


def _f32(a):
    return np.asarray(a, dtype=np.float32)


PARAMS_FAR = (FAR_LS, 1.0)


def _predict(kern, y, xs, steps, block_cols=0):
    out = engine.predict(kern.provider_info(), _f32(y), _f32(xs), _f32(PARAMS_FAR), FAR_NOISE, 0.0,
                         2, steps, FAR_TOL, 0, 0, False, block_cols)
    return out["variance"] - FAR_NOISE  # predict's variance holds the noise


def _predict_with_cache(kern, y, xs, steps):
    info = kern.provider_info()
    cache = cache_module.prepare_prediction_cache(info, _f32(y), _f32(PARAMS_FAR), FAR_NOISE, 0.0,
                                                  0, 1000, FAR_TOL, 0, 0, False)
    try:
        out = cache_module.predict_with_cache(info, cache["cache_handle"], _f32(xs),
                                              _f32(PARAMS_FAR), FAR_NOISE, 0.0, 2, steps, FAR_TOL,
                                              0)
    finally:
        cache_module.destroy_prediction_cache(cache["cache_handle"])
    return out["variance"] - FAR_NOISE


def _predict_multi_output(kern, y, xs, steps):
    # One task, mixing [[1]] and scale 1: the single-output latent variance.
    weights = _f32(np.zeros((FAR_N, 1)))
    out = mo.predict_multi_output(kern.provider_info(), weights, _f32([[1.0]]), _f32([1.0]),
                                  _f32(xs), _f32(PARAMS_FAR), FAR_NOISE, 2, steps, FAR_TOL, 0)
    return out["variance"][:, 0]


def _predict_mixed_exact(kern, y, xs, steps):
    # No categorical variable: the plain RBF model.
    none = nc.PackedCorrelations(np.zeros((FAR_N, 0), np.int64), [])
    out = mixed_exact.predict_mixed_exact(
        kern.provider_info(), _f32(y), _f32(xs), none.codes, np.zeros(0, np.int32),
        _f32(PARAMS_FAR), FAR_NOISE, 0.0, none.corr, none.offsets, none.levels, FAR_N, len(xs), 1,
        0, steps, FAR_TOL, 0, 0, 0)
    return out["variance"]


def _predict_multi_output_mixed(kern, y, xs, steps):
    out = mo.predict_multi_output_mixed(
        kern.provider_info(), _f32(np.zeros((FAR_N, 1))), _f32([[1.0]]), _f32([1.0]), _f32(xs),
        _f32(PARAMS_FAR), FAR_NOISE, np.zeros((FAR_N, 0), np.int32),
        np.zeros((len(xs), 0), np.int32), np.zeros(0, np.float32), [], 2, steps, FAR_TOL)
    return out["variance"][:, 0]


FAR_BLOCK = [
    ("predict", _predict),
    ("predict, blocks of 16", lambda k, y, xs, steps: _predict(k, y, xs, steps, block_cols=16)),
    ("predict_with_cache", _predict_with_cache),
    ("predict_multi_output", _predict_multi_output),
    ("predict_mixed_exact", _predict_mixed_exact),
    ("predict_multi_output_mixed", _predict_multi_output_mixed),
]


def variance_warnings(record):
    return [str(w.message) for w in record
            if w.category is RuntimeWarning and "variance" in str(w.message)]


@pytest.mark.parametrize("variances", [row[1] for row in FAR_BLOCK],
                         ids=[row[0] for row in FAR_BLOCK])
def test_a_point_among_far_ones_is_solved_as_if_alone(variances):
    """At 1000 steps the point's solve meets 1e-4 (solved on where the block
    ended above it) without a warning, so its variance is within what
    that tolerance allows of dense float64's; the far points keep their prior
    variance."""
    x, y, xs, latent, allowed = far_block_problem()
    with ref.ReferenceKernel(_f32(x), PARAMS_FAR, noise=FAR_NOISE) as kern:
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            got = variances(kern, y, xs, 1000)
    assert variance_warnings(record) == []
    far = np.arange(len(xs)) != FAR_AT
    np.testing.assert_allclose(got[far], latent[far], atol=1e-6)
    assert abs(got[FAR_AT] - latent[FAR_AT]) <= allowed[FAR_AT]


@pytest.mark.parametrize("variances", [row[1] for row in FAR_BLOCK],
                         ids=[row[0] for row in FAR_BLOCK])
def test_a_short_column_among_converged_ones_warns_naming_it(variances):
    """At 20 steps the point's solve is far from 1e-4 while every far column
    met it: the warning names the short column by its index within the call
    and the residual that column reached."""
    x, y, xs, _, _ = far_block_problem()
    with ref.ReferenceKernel(_f32(x), PARAMS_FAR, noise=FAR_NOISE) as kern:
        with pytest.warns(RuntimeWarning) as record:
            variances(kern, y, xs, 20)
    messages = variance_warnings(record)
    assert len(messages) == 1, messages
    found = re.search(r"[Tt]he variance (?:block )?solves.*?: relative residual ([0-9.e+-]+) "
                      r"reached where cg_tol = 0\.0001 asks for less \(1 of 64 solves above it; "
                      rf"the worst shown: column {FAR_AT}\)", messages[0])
    assert found, messages[0]
    assert FAR_TOL < float(found.group(1)) < 1.0


@pytest.mark.parametrize("variances", [row[1] for row in FAR_BLOCK],
                         ids=[row[0] for row in FAR_BLOCK])
def test_points_a_few_lengthscales_from_the_data_are_solved_without_a_warning(variances,
                                                                           monkeypatch):
    """Test points 2.6 to 9 lengthscales beyond the data have covariances
    with it of 3e-2 to 3e-18 (from 5 lengthscales on, p.Ap is below the
    solver's guard of 1e-10 at unit scale of A): each column is solved at its own scale, not
    ended above it at the solver's absolute breakdown guard with x = 0, so
    nothing is short and each variance is within what the tolerance allows
    of dense float64. cg_tol 1e-3 leaves a column along the data's edge, as
    hard as one among the data, clear of float32's limit."""
    monkeypatch.setitem(globals(), "FAR_TOL", 1e-3)
    x, y, _, _, _ = far_block_problem()
    xs = (x[-1, 0] + FAR_LS * np.array([2.6, 3.0, 4.0, 5.0, 6.0, 9.0])).reshape(-1, 1)
    xs = np.vstack([xs, x[FAR_N // 3] + 0.01])  # and one among the data
    latent, allowed = dense_latent_variances(x, xs, FAR_TOL)
    with ref.ReferenceKernel(_f32(x), PARAMS_FAR, noise=FAR_NOISE) as kern:
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            got = variances(kern, y, xs, 1000)
    assert variance_warnings(record) == []
    assert np.all(np.abs(got - latent) <= allowed + 1e-6), (got, latent)


HUGE_SCALE = [
    ("predict_mixed_exact", "predict_mixed_exact", None),
    ("predict_multi_output_mixed", "predict_multi_output_mixed, LOVE asked for", None),
    ("predict_multi_output_mixed", "predict_multi_output_mixed, exact", exact_variance),
]


@pytest.mark.parametrize("name, setup", [(c[0], c[2]) for c in HUGE_SCALE],
                         ids=[c[1] for c in HUGE_SCALE])
def test_an_exact_variance_of_huge_scale_is_solved_at_unit_norm(calls, problem, name, setup):
    """At outputscale 1e20 the squares of the covariances overflow float32;
    each variance solve runs at unit norm, so the variances are finite and
    those of dense float64 (the categorical model of the functions table;
    the multi-output twin's latents share its kernel, each task's variance
    is the latent one times sum_q mixing[t, q]^2 latent_scales[q])."""
    call = calls(name)
    if setup:
        setup(call)
    call.set("kernel_params", np.array([0.8, 1e20], np.float32))
    call.set("max_cg_iter", 1000)
    call.set("cg_tol", 1e-4)
    got = np.asarray(call.invoke()["variance"], np.float64)
    mats = nc.correlations(af.SPEC, nc.constrain(af.SPEC, problem.raw_cat))
    _, want = nc.predict_mixed(problem.x.astype(np.float64), problem.codes,
                               problem.y.astype(np.float64), problem.x_test.astype(np.float64),
                               problem.codes_test, 0.8, 1e20, af.NOISE, af.MEAN, mats)
    latent = want - af.NOISE
    if got.ndim == 2:
        weights = problem.mixing.astype(np.float64) ** 2 * problem.latent_scales
        latent = latent[:, None] * weights.sum(axis=1)[None, :]
    np.testing.assert_allclose(got, latent, rtol=1e-3)


# --- several points of different difficulty among far ones -------------------------------
#
# Five points among the data (one 0.2 beyond its edge, the hardest) at
# columns 3, 17, 30, 45 and 60 of 64; the rest far from it. At step 20 float64
# CG leaves the edge point's column near 1.6e-2 and the others near 1e-3,
# so the block's mean residual (about 3e-4) is below cg_tol 1e-3 while the
# edge column is 16 times above it.

SEVERAL_AT = [3, 17, 30, 45, 60]
SEVERAL_EDGE = 45
SEVERAL_TOL = 1e-3


def several_points_problem():
    x, y, xs, _, _ = far_block_problem()
    near = [x[FAR_N // 3, 0] + 0.01, x[FAR_N // 2, 0] - 0.02, x[10, 0] + 0.03, x[-1, 0] + 0.2,
            x[150, 0]]
    xs = xs.copy()
    xs[FAR_AT] = 1000.0 + FAR_AT
    xs[SEVERAL_AT, 0] = near
    return (x, y, xs) + dense_latent_variances(x, xs, SEVERAL_TOL)


@pytest.mark.parametrize("variances", [row[1] for row in FAR_BLOCK],
                         ids=[row[0] for row in FAR_BLOCK])
def test_several_columns_of_different_difficulty_are_each_judged_and_solved_on(variances,
                                                                                monkeypatch):
    """With 20 steps the block's mean meets cg_tol but the edge point's column
    does not: the call warns and names it (a block judged by its mean would
    be silent). With 1000 steps the columns still above cg_tol after the
    first pass are solved on together, and every variance is within what the
    tolerance allows of dense float64, without a warning."""
    monkeypatch.setitem(globals(), "FAR_TOL", SEVERAL_TOL)
    x, y, xs, latent, allowed = several_points_problem()
    with ref.ReferenceKernel(_f32(x), PARAMS_FAR, noise=FAR_NOISE) as kern:
        with pytest.warns(RuntimeWarning) as record:
            variances(kern, y, xs, 20)
        messages = variance_warnings(record)
        assert len(messages) == 1, messages
        assert re.search(r"solves above it; the worst shown: column " + str(SEVERAL_EDGE) + r"\)",
                         messages[0]), messages[0]
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            got = variances(kern, y, xs, 1000)
    assert variance_warnings(record) == []
    assert np.all(np.abs(got - latent) <= allowed + 1e-6), (got[SEVERAL_AT], latent[SEVERAL_AT])
