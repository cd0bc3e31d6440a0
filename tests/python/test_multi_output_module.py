"""norvane_jit_engine_multi_output end to end on the reference front end's RBF
routines, held against a dense float64 ICM GP: `predict_multi_output` (mean,
exact and LOVE variances), `sample_multi_output_pathwise`, `train_multi_output`,
the argument conventions, error texts, the caller's provider noise after every
call and the release of every device object."""
import re

import numpy as np
import pytest

import norvane_dense_gp as dense
import norvane_dense_icm as icm
import norvane_jit_engine_multi_output as mo
import norvane_reference as ref
from binding_test_support import device_objects_released, raises_exception, trusted

N = 30
T = 3
SEED = 11
LENGTHSCALE = 0.7

PREDICT_COUNT = re.escape("predict_multi_output() expects 8-12 positional arguments")


@pytest.fixture(autouse=True)
def no_device_leaks():
    """Every call, failed or not, releases its context and buffers."""
    yield from device_objects_released(mo)


def make_problem(n=N, num_tasks=T, seed=SEED, n_test=12):
    rng = np.random.default_rng(seed)
    x = np.sort(rng.uniform(0.0, 4.0, n)).reshape(-1, 1)
    w = rng.standard_normal((num_tasks, 2))
    b = w @ w.T + np.diag(rng.uniform(0.1, 0.4, num_tasks))
    y = np.stack([np.sin(1.5 * x[:, 0] + t) for t in range(num_tasks)], axis=1)
    y += 0.1 * rng.standard_normal(y.shape)
    xs = np.linspace(-0.3, 4.3, n_test).reshape(-1, 1)
    return x, y, xs, b


@pytest.fixture
def problem():
    return make_problem()


@pytest.fixture
def kern(problem):
    x = problem[0]
    # The object's own noise: every call must leave it as it found it.
    with ref.ReferenceKernel(x.astype(np.float32), [LENGTHSCALE, 1.0], noise=0.375) as k:
        yield k


def dense_params(b, outputscale, noise, mean):
    return icm.DenseICMParams(lengthscale=LENGTHSCALE, kernel_outputscale=1.0,
                              outputscale=outputscale, task_matrix=b,
                              noise=np.full(b.shape[0], noise), mean=np.asarray(mean))


def latent_arguments(problem, outputscale=1.3, noise=0.05):
    """The latent form of the dense ICM posterior with a shared noise, and that
    posterior's means (less the task means) and noise-free variances."""
    x, y, xs, b = problem
    mean = y.mean(axis=0)
    p = dense_params(b, outputscale, noise, mean)
    kx = ref.rbf_kernel(x, x, LENGTHSCALE, 1.0)
    k = ref.icm_covariance(kx, b, outputscale, np.full(b.shape[0], noise))
    alpha = np.linalg.solve(k, icm.task_major(y - mean))
    weights, q, scales = icm.latent_form(alpha, b, outputscale)
    dense_mean, dense_var = icm.posterior(x, y, xs, p)
    return weights, q, scales, dense_mean - mean, dense_var


def predict_args(info, weights, mixing, scales, xs, noise, method, params=(LENGTHSCALE, 1.0),
                 extra=()):
    f32 = lambda a: np.asarray(a, dtype=np.float32)  # noqa: E731
    return [info, f32(weights), f32(mixing), f32(scales), f32(xs), f32(params), noise, method,
            *extra]


# -- predict_multi_output ------------------------------------------------------

@pytest.mark.parametrize("method,extra,tol", [
    (0, (), None),
    (1, (100, 0.01, 10, N), 2e-3),           # LOVE at full rank
    (2, (400, 1e-5, 10), 2e-3),              # exact, preconditioned
    (-1, (400, 1e-5, 0), 2e-3),              # any other value is exact; no preconditioner
], ids=["mean only", "LOVE full rank", "exact", "exact without preconditioner"])
def test_predict_against_dense_icm(problem, kern, method, extra, tol):
    noise = 0.05
    weights, q, scales, dense_mean, dense_var = latent_arguments(problem, noise=noise)
    xs = problem[2]
    out = mo.predict_multi_output(
        *predict_args(kern.provider_info(), weights, q, scales, xs, noise, method, extra=extra))
    expected_keys = ["mean", "lanczos_rank_used"] + (["variance", "std"] if method else [])
    assert list(out) == expected_keys
    assert out["mean"].dtype == np.float32 and out["mean"].shape == (len(xs), T)
    np.testing.assert_allclose(out["mean"], dense_mean, atol=2e-3 * np.abs(dense_mean).max())
    if method:
        assert out["variance"].shape == (len(xs), T)
        np.testing.assert_allclose(out["variance"], dense_var, atol=tol * dense_var.max())
        np.testing.assert_allclose(out["std"], np.sqrt(out["variance"]), rtol=1e-6)
    # The caller's covariance object keeps its own noise.
    assert kern.noise == pytest.approx(0.375)


@pytest.mark.parametrize("override,is_ard,expected", [
    (0, False, 100), (-3, False, 100), (0, True, 200), (7, True, 7), (7, False, 7),
    (2 ** 40, False, 210),
], ids=["default", "negative", "ARD default", "override ARD", "override", "above n"])
def test_lanczos_rank_rule(override, is_ard, expected):
    n = 210  # above every rank of the rule, which a larger one would not show
    x, _, xs, _ = make_problem(n=n)
    with ref.ReferenceKernel(x.astype(np.float32), [LENGTHSCALE, 1.0], noise=0.375) as k:
        out = mo.predict_multi_output(*predict_args(
            k.provider_info(is_ard=is_ard), np.ones((n, T)), np.eye(T), np.ones(T), xs, 0.05, 0,
            extra=(100, 0.01, 10, override)))
    assert out["lanczos_rank_used"] == expected


def test_love_rank_above_n_is_taken_as_n(problem, kern):
    """A rank far above n (whose root would not fit in memory, or would take
    hours to build) builds the root at rank n: the same variances."""
    weights, q, scales, _, _ = latent_arguments(problem)
    runs = [mo.predict_multi_output(*predict_args(
        kern.provider_info(), weights, q, scales, problem[2], 0.05, 1,
        extra=(100, 0.01, 10, rank))) for rank in (N, 2 ** 40)]
    assert runs[1]["lanczos_rank_used"] == N
    np.testing.assert_array_equal(runs[1]["variance"], runs[0]["variance"])


def test_predict_skips_variance_of_non_positive_scales(problem, kern):
    """Directions with a scale of 0, below 1e-8 or below 0 add nothing to the
    variance; their mean contribution M s c is still added."""
    x, _, xs, _ = problem
    weights, q, _, _, _ = latent_arguments(problem)
    scales = np.array([0.0, 5e-9, -0.5])
    out = mo.predict_multi_output(*predict_args(kern.provider_info(), weights, q, scales, xs,
                                                0.05, 2, extra=(100, 0.01, 10)))
    np.testing.assert_array_equal(out["variance"], np.zeros((len(xs), T), dtype=np.float32))
    ks = ref.rbf_kernel(xs, x, LENGTHSCALE, 1.0)
    expected = (ks @ weights) @ (q * scales[None, :]).T  # sum_t M[k, t] s_t (K* w_t)
    np.testing.assert_allclose(out["mean"], expected, atol=1e-4 * np.abs(expected).max())


@pytest.mark.parametrize("position,name", [
    (1, "latent_weights"), (2, "mixing_matrix"), (3, "latent_scales"), (4, "test_inputs"),
    (5, "kernel_params"),
], ids=lambda v: str(v))
@pytest.mark.parametrize("bad", [np.nan, np.inf], ids=["nan", "inf"])
def test_predict_refuses_non_finite_arrays(problem, kern, position, name, bad):
    """A NaN would come back as NaN means (or, as a scale, silently drop a
    direction's variance): every float array is refused instead."""
    weights, q, scales, _, _ = latent_arguments(problem)
    args = predict_args(kern.provider_info(), weights, q, scales, problem[2], 0.05, 1)
    args[position] = args[position].copy()
    args[position].flat[1] = bad
    kind = "finite values above 0" if name == "kernel_params" else "finite values"
    with raises_exception(match=f"^predict_multi_output: {name} must hold {kind}, "
                                f"but value 1 is {'nan' if np.isnan(bad) else 'inf'}$"):
        mo.predict_multi_output(*args)
    assert kern.noise == pytest.approx(0.375)


def test_predict_without_tasks(problem, kern):
    out = mo.predict_multi_output(*predict_args(kern.provider_info(), np.zeros((N, 0)),
                                                np.zeros((0, 0)), [], problem[2], 0.05, 1))
    assert out["mean"].shape == out["variance"].shape == out["std"].shape == (len(problem[2]), 0)


def test_predict_with_one_task_is_scaled_single_output(problem, kern):
    """T = 1, M = [[1]]: mean s K(X*, X) w and variance s v with noise sigma^2 / s."""
    x, y, xs, _ = problem
    s, noise = 2.0, 0.1
    kx = ref.rbf_kernel(x, x, LENGTHSCALE, 1.0)
    ks = ref.rbf_kernel(xs, x, LENGTHSCALE, 1.0)
    w = np.linalg.solve(s * kx + noise * np.eye(len(x)), y[:, 0])
    a = kx + (noise / s) * np.eye(len(x))
    v = 1.0 - np.einsum("ij,ji->i", ks, np.linalg.solve(a, ks.T))
    out = mo.predict_multi_output(*predict_args(kern.provider_info(), w[:, None], [[1.0]], [s],
                                                xs, noise, 1, extra=(100, 0.01, 10, N)))
    np.testing.assert_allclose(out["mean"][:, 0], s * ks @ w, atol=2e-3)
    np.testing.assert_allclose(out["variance"][:, 0], s * v, atol=2e-3 * s)


def test_love_environment_keys_do_not_change_the_result(problem, kern, monkeypatch):
    """The cross strategy, chunk width and sync mode only change how the LOVE
    projection is formed (the module's records have no dense cross block)."""
    weights, q, scales, _, _ = latent_arguments(problem)
    args = predict_args(kern.provider_info(), weights, q, scales, problem[2], 0.05, 1,
                        extra=(100, 0.01, 10, 12))
    base = mo.predict_multi_output(*args)["variance"]
    kern.reset_call_counts()
    for key, value in [("NORVANE_LOVE_CROSS_STRATEGY", "blas"),
                       ("NORVANE_LOVE_CROSS_CHUNK_WIDTH", "5"),
                       ("NORVANE_LOVE_SYNC_MODE", "safe")]:
        monkeypatch.setenv(key, value)
    chunked = mo.predict_multi_output(*args)
    # Single-precision rounding of the prior-minus-projection difference: the
    # absolute error is at the scale of the prior (about 1), not of the result.
    np.testing.assert_allclose(chunked["variance"], base, rtol=1e-5, atol=2e-6)
    # T mean products plus, per direction, ceil(12 / 5) = 3 chunks of the root.
    assert kern.call_count("cross_matvec") == T + 3 * T
    assert kern.call_count("fill_cross_covariance") == 0
    kern.reset_call_counts()
    monkeypatch.setenv("NORVANE_LOVE_SYNC_MODE", "reduced")
    mo.predict_multi_output(*args)
    assert kern.call_count("cross_matvec") == T + T


def test_predict_refusals(problem, kern):
    weights, q, scales, _, _ = latent_arguments(problem)
    xs = problem[2]
    info = kern.provider_info()
    no_cross = {k: v for k, v in info.items() if k != "cross_matvec"}
    no_diag = {k: v for k, v in info.items() if k != "extract_diagonal_test"}
    cases = [
        (predict_args(info, weights, q, scales, xs, 0.05, 0)[:7], PREDICT_COUNT),
        (predict_args(info, weights, q, scales, xs, 0.05, 0, extra=(1, 1, 1, 1, 1)),
         PREDICT_COUNT),
        (predict_args(no_cross, weights, q, scales, xs, 0.05, 0), "no 'cross_matvec'"),
        (predict_args(no_diag, weights, q, scales, xs, 0.05, 1),
         "variance_method 1 asks for variances.*'extract_diagonal_test'"),
        (predict_args(info, weights[:-1], q, scales, xs, 0.05, 0),
         r"latent_weights has shape \(29, 3\), expected \(n, T\) with n = 30"),
        (predict_args(info, weights[:, 0], q, scales, xs, 0.05, 0),
         r"latent_weights must be a two-dimensional array, got shape \(30,\)"),
        (predict_args(info, weights, q[:2], scales, xs, 0.05, 0),
         "mixing_matrix has 6 values, expected 9"),
        (predict_args(info, weights, q, scales[:2], xs, 0.05, 0),
         "latent_scales has 2 values, expected 3"),
        (predict_args(info, weights, q, scales, np.hstack([xs, xs]), 0.05, 0),
         "test_inputs have 2 columns per point, the covariance's description has dim=1"),
        (predict_args({k: v for k, v in info.items() if k != "dim"}, weights, q, scales, xs, 0.05,
                      0), "^\\w+: provider description: missing key 'dim'$"),
        (predict_args(trusted(info, n=0), weights[:0], q, scales, xs, 0.05, 0),
         "^predict_multi_output: the provider description's n must be at least 1, got 0$"),
        (predict_args(info, weights, q, scales, xs[:0], 0.05, 0),
         r"test_inputs must be a two-dimensional array of shape \(n_test, dim\) with n_test >= 1"),
        (predict_args(trusted(info, n=2 ** 31), weights, q, scales, xs, 0.05, 1,
                      extra=(100, 0.01, 10, 2 ** 40)),
         "a Lanczos root of rank 2147483648 over 2147483648 points does not fit"),
        (predict_args(info, weights, q, scales, xs, 0.05, 0, params=(1.0,)),
         "kernel_params has 1 values, the provider description has num_gradient_params=2"),
        (predict_args(info, weights, q, scales, xs, 0.05, 0, params=(1.0, 1.0, 1.0)),
         "kernel_params has 3 values, the provider description has num_gradient_params=2"),
        (predict_args(info, weights, q, scales, xs, 0.05, "love"),
         r"^predict_multi_output: argument 8 \(variance_method\): invalid literal"),
        (predict_args(info, weights, q, scales, xs, 0.05, 0)[:5] + [{"a": 1}, 0.05, 0],
         r"^predict_multi_output: argument 6 \(kernel_params\): "),
        (predict_args(info, weights, q, scales, xs, -0.1, 0), "shared_noise must be a finite number not below 0"),
        (predict_args(info, weights, q, scales, xs, float("nan"), 0),
         "shared_noise must be a finite number not below 0"),
        (predict_args(info, weights, q, scales, xs, 0.05, 2, extra=(0,)),
         "max_cg_iter must be at least 1"),
        (predict_args({**info, "forward_matvec": 0}, weights, q, scales, xs, 0.05, 0),
         "'forward_matvec' has the entry address 0"),
        (predict_args({k: v for k, v in info.items() if k != "n"}, weights, q, scales, xs, 0.05,
                      0), "^\\w+: provider description: missing key 'n'$"),
    ]
    for args, message in cases:
        with raises_exception(match=message):
            mo.predict_multi_output(*args)
        assert kern.noise == pytest.approx(0.375)
    with raises_exception(match=r"^\w+: keyword arguments are not accepted \(got 'provider_info'\)"):
        mo.predict_multi_output(provider_info=info)


def test_failed_predict_restores_the_noise(problem, kern):
    weights, q, scales, _, _ = latent_arguments(problem)
    args = predict_args(kern.provider_info(), weights, q, scales, problem[2], 0.05, 2,
                        extra=(100, 0.01, 10))
    kern.fail_on_call("cross_matvec", k=T + 2)  # inside the first direction's variance
    with raises_exception(match="injected failure in cross_matvec"):
        mo.predict_multi_output(*args)
    assert kern.noise == pytest.approx(0.375)
    for op in ("alloc", "copy", "sync"):
        mo._inject_device_failure(op, 9)
        with raises_exception():
            mo.predict_multi_output(*args)
        mo._inject_device_failure(op, 0)
        assert kern.noise == pytest.approx(0.375)
    assert mo.predict_multi_output(*args)["variance"].shape == (len(problem[2]), T)


@pytest.mark.parametrize("function", ["predict_multi_output", "sample_multi_output_pathwise"])
@pytest.mark.parametrize("columns,drop_dim,message", [
    (1, False, "test_inputs have 1 column per point, the covariance's description has dim=3"),
    (4, False, "test_inputs have 4 columns per point, the covariance's description has dim=3"),
    (3, True, "^\\w+: provider description: missing key 'dim'$"),
], ids=["narrower: read past the buffer", "wider: wrong points", "no dim key"])
def test_test_input_width_must_match_the_description(function, columns, drop_dim, message):
    """Test inputs are read with the covariance's own width: narrower ones would
    be read past their end, wider ones at the wrong points."""
    rng = np.random.default_rng(2)
    n = 12
    x = rng.uniform(0.0, 2.0, (n, 3)).astype(np.float32)
    xs = rng.uniform(0.0, 2.0, (5, columns))
    with ref.ReferenceKernel(x, [1.0, 1.0]) as k:
        info = k.provider_info()
        if drop_dim:
            del info["dim"]
        if function == "predict_multi_output":
            args = predict_args(info, np.ones((n, 2)), np.eye(2), [1.0, 1.0], xs, 0.1, 0,
                                params=(1.0, 1.0))
        else:
            args = sample_args(info, np.ones((n, 2)), np.eye(2), xs, [0.1, 0.1], params=(1.0, 1.0))
        with raises_exception(match=message):
            getattr(mo, function)(*args)


def test_module_surface():
    docs = {
        "train_multi_output": "Train multi-output GP with Kronecker/ICM",
        "predict_multi_output": "Predict mean for multi-output GP with Kronecker/ICM",
        "sample_multi_output_pathwise":
            "Compute one backend correction sample for MultiOutputGP pathwise sampling",
    }
    for name, doc in docs.items():
        assert getattr(mo, name).__doc__ == doc


def test_dense_icm_reference_gradient():
    """The dense reference's gradient against central differences."""
    x, y, _, _ = make_problem(n=9, num_tasks=2)
    rank = 2
    rng = np.random.default_rng(3)
    z = np.concatenate([[np.log(0.8)], 0.5 * rng.standard_normal(4), [-1.0, -0.5],
                        [np.log(0.05), np.log(0.2)], [0.1, -0.2]])
    value, grad = icm.nll_and_grad(z, x, y, rank)
    assert value == pytest.approx(icm.nll(x, y, icm.DenseICMParams(
        lengthscale=0.8, kernel_outputscale=1.0, outputscale=1.0,
        task_matrix=z[1:5].reshape(2, 2) @ z[1:5].reshape(2, 2).T + np.diag(np.exp(z[5:7])),
        noise=np.exp(z[7:9]) + 1e-6, mean=z[9:11])), rel=1e-12)
    h = 1e-6
    fd = [(icm.nll_and_grad(z + h * e, x, y, rank)[0] - icm.nll_and_grad(z - h * e, x, y, rank)[0])
          / (2 * h) for e in np.eye(z.size)]
    np.testing.assert_allclose(grad, fd, rtol=1e-5, atol=1e-8)


# -- sample_multi_output_pathwise ------------------------------------------------

SAMPLE_COUNT = re.escape("sample_multi_output_pathwise() expects 6-8 positional arguments")


def sample_args(info, rhs, b, xs, noise, params=(LENGTHSCALE, 1.0), extra=()):
    f32 = lambda a: np.asarray(a, dtype=np.float32)  # noqa: E731
    return [info, f32(rhs), f32(b), f32(xs), f32(params), f32(noise), *extra]


def dense_correction(problem, rhs, noise):
    x, _, xs, b = problem
    kx = ref.rbf_kernel(x, x, LENGTHSCALE, 1.0)
    ks = ref.rbf_kernel(xs, x, LENGTHSCALE, 1.0)
    return icm.pathwise_correction(kx, ks, b, noise, rhs)


@pytest.mark.parametrize("kronecker", [False, True], ids=["permute and combine", "generated pair"])
def test_sample_against_dense_icm(problem, kern, kronecker):
    rng = np.random.default_rng(5)
    rhs = rng.standard_normal((N, T))
    noise = np.array([0.05, 0.1, 0.2])
    kern.reset_call_counts()
    out = mo.sample_multi_output_pathwise(*sample_args(
        kern.provider_info(kronecker=kronecker), rhs, problem[3], problem[2], noise,
        extra=(500, 1e-6)))
    assert list(out) == ["correction"]
    assert out["correction"].dtype == np.float32 and out["correction"].shape == (len(problem[2]), T)
    expected = dense_correction(problem, rhs, noise)
    np.testing.assert_allclose(out["correction"], expected, atol=1e-3 * np.abs(expected).max())
    # The generated pair serves the whole product; otherwise the data kernel does.
    assert (kern.call_count("kronecker_forward_matvec") > 0) == kronecker
    assert (kern.call_count("forward_matvec") > 0) != kronecker
    assert kern.call_count("cross_matvec") == 1  # one product over all T columns
    assert kern.noise == pytest.approx(0.375)


def test_sample_edge_cases(problem, kern):
    x, _, xs, b = problem
    info = kern.provider_info()
    rhs = np.random.default_rng(1).standard_normal((N, T))
    noise = np.full(T, 0.1)
    zeros = np.zeros((len(xs), T), dtype=np.float32)
    # max_cg_iter <= 0: alpha = 0; a zero right-hand side: the solve stops at once.
    out = mo.sample_multi_output_pathwise(*sample_args(info, rhs, b, xs, noise, extra=(0,)))
    np.testing.assert_array_equal(out["correction"], zeros)
    out = mo.sample_multi_output_pathwise(*sample_args(info, np.zeros((N, T)), b, xs, noise))
    np.testing.assert_array_equal(out["correction"], zeros)
    # The test-side diagonal routine is not needed.
    no_diag = {k: v for k, v in info.items() if k != "extract_diagonal_test"}
    out = mo.sample_multi_output_pathwise(*sample_args(no_diag, rhs, b, xs, noise, extra=(0,)))
    assert out["correction"].shape == (len(xs), T)
    # Nothing random: two calls agree bit for bit.
    first = mo.sample_multi_output_pathwise(*sample_args(info, rhs, b, xs, noise))["correction"]
    again = mo.sample_multi_output_pathwise(*sample_args(info, rhs, b, xs, noise))["correction"]
    np.testing.assert_array_equal(first, again)
    # T = 1: B[0, 0] K(X*, X) (B[0, 0] K + noise)^-1 r.
    one = mo.sample_multi_output_pathwise(*sample_args(
        info, rhs[:, :1], [[2.0]], xs, [0.1], extra=(500, 1e-6)))["correction"]
    expected = icm.pathwise_correction(ref.rbf_kernel(x, x, LENGTHSCALE, 1.0),
                                       ref.rbf_kernel(xs, x, LENGTHSCALE, 1.0), [[2.0]], [0.1],
                                       rhs[:, :1])
    np.testing.assert_allclose(one, expected, atol=1e-3 * np.abs(expected).max())
    assert kern.noise == pytest.approx(0.375)


def test_sample_refusals(problem, kern):
    _, _, xs, b = problem
    info = kern.provider_info()
    rhs = np.ones((N, T))
    noise = np.full(T, 0.1)
    no_cross = {k: v for k, v in info.items() if k != "cross_matvec"}
    cases = [
        (sample_args(info, rhs, b, xs, noise)[:5], SAMPLE_COUNT),
        (sample_args(info, rhs, b, xs, noise, extra=(1, 0.1, 3)), SAMPLE_COUNT),
        (sample_args(no_cross, rhs, b, xs, noise),
         re.escape("sample_multi_output_pathwise() requires cross_matvec support")),
        (sample_args(info, rhs[1:], b, xs, noise), r"pathwise_rhs has shape \(29, 3\), expected \(n, T\) with n = 30"),
        (sample_args(info, rhs, b[:2], xs, noise), "task_matrix has 6 values, expected 9"),
        (sample_args(info, rhs, b, xs, noise[:2]), "task_noise has 2 values, expected 3"),
        (sample_args(info, rhs, b, xs, [0.1, -0.1, 0.1]), "task_noise must hold finite values not below 0"),
        (sample_args(info, np.where(np.eye(N, T) > 0, np.nan, rhs), b, xs, noise),
         "pathwise_rhs must hold finite values"),
        (sample_args(info, rhs, b, xs.ravel(), noise), "test_inputs must be a two-dimensional"),
        (sample_args({**info, "cross_matvec": 0}, rhs, b, xs, noise),
         "'cross_matvec' has the entry address 0"),
        (sample_args(info, rhs, b, np.where(np.arange(len(xs))[:, None] == 2, np.nan, xs), noise),
         "^sample_multi_output_pathwise: test_inputs must hold finite values, but value 2 is nan$"),
        (sample_args(info, rhs, b, xs, noise, params=(LENGTHSCALE, np.inf)),
         "^sample_multi_output_pathwise: kernel_params must hold finite values above 0, but value 1 is inf$"),
        (sample_args(info, rhs, b, xs, noise, params=(LENGTHSCALE,)),
         "kernel_params has 1 values, the provider description has num_gradient_params=2"),
        (sample_args(info, rhs, b, xs, noise, extra=(100, "tight")),
         r"^sample_multi_output_pathwise: argument 8 \(cg_tol\): "),
    ]
    for args, message in cases:
        with raises_exception(match=message):
            mo.sample_multi_output_pathwise(*args)
    assert kern.noise == pytest.approx(0.375)


TASK_MATRIX_REFUSALS = [
    (-np.eye(3), "must be positive semi-definite"),
    (np.array([[1.0, 2.0, 0.0], [2.0, 1.0, 0.0], [0.0, 0.0, 1.0]]), "must be positive semi-definite"),
    (np.array([[1.0, 0.5, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]),
     r"must be symmetric, but entries \(1, 0\) and \(0, 1\) differ"),
    (np.where(np.eye(3) > 0, np.nan, 0.2), "must hold finite values"),
]
TASK_MATRIX_IDS = ["-I", "indefinite", "asymmetric", "NaN"]


@pytest.mark.parametrize("task_matrix,message", TASK_MATRIX_REFUSALS, ids=TASK_MATRIX_IDS)
def test_sample_refuses_a_task_matrix_that_is_no_covariance(problem, kern, task_matrix, message):
    """B = -I gave an all-zero correction, an indefinite B one unrelated to the
    algebraic solve, an asymmetric B a 5e8 correction."""
    _, _, xs, _ = problem
    with raises_exception(match=f"^sample_multi_output_pathwise: task_matrix {message}"):
        mo.sample_multi_output_pathwise(*sample_args(kern.provider_info(), np.ones((N, T)),
                                                     task_matrix, xs, np.full(T, 0.1)))
    assert kern.noise == pytest.approx(0.375)


def test_sample_takes_a_rank_deficient_task_matrix(problem, kern):
    """B = w w^T (positive semi-definite, singular) is a covariance: accepted,
    and the correction matches the dense one."""
    x, _, xs, _ = problem
    w = np.array([[1.0], [-0.5], [0.8]])
    b = w @ w.T
    rhs = np.random.default_rng(4).standard_normal((N, T))
    noise = np.full(T, 0.1)
    out = mo.sample_multi_output_pathwise(*sample_args(kern.provider_info(), rhs, b, xs, noise,
                                                       extra=(500, 1e-6)))
    expected = icm.pathwise_correction(ref.rbf_kernel(x, x, LENGTHSCALE, 1.0),
                                       ref.rbf_kernel(xs, x, LENGTHSCALE, 1.0), b, noise, rhs)
    np.testing.assert_allclose(out["correction"], expected, atol=1e-3 * np.abs(expected).max())


@pytest.mark.parametrize("noise,singular", [
    ([0.0, 0.1, 0.1], False),
    ([0.0, 0.0, 0.1], True),
    ([0.0, 0.0, 0.0], True),
], ids=["zero noise on one task", "zero noise on two tasks", "zero noise on every task"])
def test_sample_with_zero_task_noise(problem, noise, singular):
    """B = w w^T has rank 1: with zero task noise on two of its tasks, B kron
    K + D kron I is singular, and the solve ran away to corrections of 1e7
    and more; that is reported before any product. Zero noise on one task
    leaves the system regular: accepted, and the correction matches the dense
    one (on evenly spaced points with a short lengthscale, so that K itself
    is well conditioned without noise)."""
    _, _, xs, _ = problem
    x = np.linspace(0.0, 4.0, N).reshape(-1, 1)
    w = np.array([[1.0], [-0.5], [0.8]])
    b = w @ w.T
    rhs = np.random.default_rng(4).standard_normal((N, T))
    lengthscale = 0.1
    with ref.ReferenceKernel(x.astype(np.float32), [lengthscale, 1.0], noise=0.375) as kern:
        args = sample_args(kern.provider_info(), rhs, b, xs, noise, params=(lengthscale, 1.0),
                           extra=(500, 1e-6))
        if singular:
            with raises_exception(match="^sample_multi_output_pathwise: the system to solve is "
                                        "singular: task_matrix is singular on the tasks 0, 1"):
                mo.sample_multi_output_pathwise(*args)
            assert sum(kern.call_counts().values()) == 0
            return
        out = mo.sample_multi_output_pathwise(*args)
    expected = icm.pathwise_correction(ref.rbf_kernel(x, x, lengthscale, 1.0),
                                       ref.rbf_kernel(xs, x, lengthscale, 1.0), b, noise, rhs)
    np.testing.assert_allclose(out["correction"], expected, atol=1e-3 * np.abs(expected).max())


@pytest.mark.parametrize("kronecker,routine", [
    (False, "forward_matvec"), (True, "kronecker_forward_matvec"), (False, "cross_matvec"),
], ids=["data-kernel product", "generated pair", "cross product"])
def test_failed_sample_restores_the_noise(problem, kern, kronecker, routine):
    _, _, xs, b = problem
    args = sample_args(kern.provider_info(kronecker=kronecker), np.ones((N, T)), b, xs,
                       np.full(T, 0.1))
    kern.fail_on_call(routine, k=1 if routine == "cross_matvec" else 3)
    with raises_exception(match=f"injected failure in {routine}"):
        mo.sample_multi_output_pathwise(*args)
    assert kern.noise == pytest.approx(0.375)


def test_sample_reports_a_nan_from_the_routines(problem, kern):
    _, _, xs, b = problem
    kern.nan_on_call("forward_matvec")
    with raises_exception(match="NaN"):
        mo.sample_multi_output_pathwise(*sample_args(kern.provider_info(), np.ones((N, T)), b, xs,
                                                     np.full(T, 0.1)))


# -- train_multi_output -----------------------------------------------------------

TRAIN_COUNT = re.escape("train_multi_output() expects 21 to 25 positional arguments")
TRAIN_TYPES = [
    ("final_nll", float), ("outputscale", float), ("iterations", int), ("converged", bool),
    ("num_tasks", int), ("task_rank", int), ("max_tridiag_iter", int),
    ("precond_rebuild_threshold", float), ("precond_rebuild_count", int), ("precond_rank", int),
    ("precond_method", int), ("early_stop_patience", int), ("early_stop_tol", float),
    ("use_cosine_lr", bool), ("training_route", str), ("materialization_mode", int),
    ("noise_mode", str), ("has_observation_noise_vector", bool), ("cg_iterations_history", list),
    ("iter_times_ms", list), ("nll_history", list), ("params", list), ("noise_per_task", list),
    ("mean_per_task", list), ("B_flat", list), ("alpha", np.ndarray),
]
TRAIN_KEYS = [key for key, _ in TRAIN_TYPES]


def train_args(info, y, *, params=(LENGTHSCALE, 1.0), mask=(True, False), noise=None,
               outputscale=1.0, mean=None, num_tasks=None, max_iter=3, lr=0.05, task_rank=-1,
               extra=()):
    f32 = lambda a: np.asarray(a, dtype=np.float32)  # noqa: E731
    num_tasks = y.shape[1] if num_tasks is None else num_tasks
    mean = np.zeros(y.shape[1]) if mean is None else mean
    return [info, f32(y), f32(params), np.asarray(mask), None if noise is None else f32(noise),
            outputscale, f32(mean), num_tasks, max_iter, lr, task_rank, False,
            8,      # num_probes
            300,    # max_cg_iter
            1e-3,   # cg_tol
            5,      # precond_rank
            0,      # precond_method
            0.5,    # precond_rebuild_threshold
            30,     # max_tridiag_iter
            10,     # early_stop_patience
            0.0,    # early_stop_tol
            *extra]


def replaced(args, changes):
    """`args` with the values at the given positions replaced."""
    args = list(args)
    for position, value in changes.items():
        args[position] = value
    return args


def test_train_result_against_dense_icm(problem, kern):
    """Keys in order; the learned state is consistent with a dense ICM model:
    alpha = K^-1 (y - mu) for the returned parameters, task-major; and a few
    Adam steps lower the dense per-observation likelihood."""
    x, y, _, _ = problem
    out = mo.train_multi_output(*train_args(kern.provider_info(), y, max_iter=15, lr=0.05,
                                            extra=(False,)))
    assert list(out) == TRAIN_KEYS
    for key, typ in TRAIN_TYPES:
        assert type(out[key]) is typ, key
    assert all(type(v) is int for v in out["cg_iterations_history"])
    assert all(type(v) is float for v in out["iter_times_ms"] + out["B_flat"])
    assert out["num_tasks"] == T and out["task_rank"] == T  # -1 means T
    assert out["noise_mode"] == "per_task" and out["has_observation_noise_vector"] is False
    assert out["training_route"] == "matrix_free" and out["materialization_mode"] == 0
    assert len(out["B_flat"]) == T * T and len(out["noise_per_task"]) == T
    assert len(out["nll_history"]) == out["iterations"] == len(out["iter_times_ms"])
    assert out["alpha"].dtype == np.float32 and out["alpha"].shape == (N * T,)
    assert out["params"][1] == pytest.approx(1.0)  # frozen by the mask

    b = np.asarray(out["B_flat"], dtype=np.float64).reshape(T, T)
    learned = icm.DenseICMParams(
        lengthscale=out["params"][0], kernel_outputscale=out["params"][1],
        outputscale=out["outputscale"], task_matrix=b, noise=np.asarray(out["noise_per_task"]),
        mean=np.asarray(out["mean_per_task"]))
    kx = ref.rbf_kernel(x, x, learned.lengthscale, learned.kernel_outputscale)
    k = ref.icm_covariance(kx, b, learned.outputscale, learned.noise)
    alpha = np.linalg.solve(k, icm.task_major(y - learned.mean[None, :]))
    np.testing.assert_allclose(out["alpha"], alpha, atol=2e-2 * np.abs(alpha).max())
    start = icm.DenseICMParams(lengthscale=LENGTHSCALE, kernel_outputscale=1.0, outputscale=1.0,
                               task_matrix=b, noise=np.full(T, 0.1), mean=np.zeros(T))
    assert icm.nll(x, y, learned) < icm.nll(x, y, start)
    assert kern.noise == pytest.approx(0.375)


def test_train_options_and_callbacks(problem, kern):
    x, y, _, _ = problem
    info = kern.provider_info(kronecker=True, materialization_mode=1)
    events = []
    obs = np.full((N, T), 0.05)
    out = mo.train_multi_output(*train_args(
        info, y, task_rank=2, max_iter=2,
        extra=(True, obs, events.append, 1)))
    assert out["noise_mode"] == "fixed_per_sample_task"
    assert out["has_observation_noise_vector"] is True
    assert out["precond_rank"] == 5  # echoed, though noise given means rank 0 inside
    assert out["training_route"] == "materialized" and out["materialization_mode"] == 1
    assert out["use_cosine_lr"] is True and out["task_rank"] == 2
    assert [(e["phase"], e["current"], e["total"]) for e in events] == [
        ("start", 0, 2), ("iteration", 1, 2), ("iteration", 2, 2), ("complete", 2, 2)]
    assert all((e["operation"], e["model"], e["route"]) == ("train", "multi_output_icm", "unknown")
               for e in events)
    # An explicit None at the callback's position means no callback; so does
    # None as observation noise.
    out = mo.train_multi_output(*train_args(info, y, max_iter=1, extra=(False, None, None, 1)))
    assert out["noise_mode"] == "per_task"


def test_train_refusals(problem, kern):
    x, y, _, _ = problem
    info = kern.provider_info()
    called = []
    cases = [
        (train_args(info, y)[:20], TRAIN_COUNT),
        (train_args(info, y, extra=(False, None, None, 1, 0)), TRAIN_COUNT),
        (train_args(info, y, mask=(True, False, True)),
         re.escape("train_multi_output() trainable mask length does not match provider "
                   "gradient params")),
        (train_args(info, y[1:]),
         r"train_targets has shape \(29, 3\), expected \(n, T\) with n = 30"),
        (train_args(info, y, num_tasks=2),
         r"train_targets has shape \(30, 3\), expected \(n, num_tasks\) = \(30, 2\)"),
        (train_args(info, y, task_rank=4), "task_rank 4 exceeds num_tasks 3"),
        (train_args(info, y, params=(1.0,)),
         "initial_params has 1 values, the provider description has num_gradient_params=2"),
        (train_args(info, y, params=(1.0, 1.0, 1.0)),
         "initial_params has 3 values, the provider description has num_gradient_params=2"),
        (train_args(trusted(info, n=0), y[:0]),
         "^train_multi_output: the provider description's n must be at least 1, got 0$"),
        (train_args(info, y, params=(-1.0, 1.0)), "initial_params must hold finite values above 0"),
        (train_args(info, y, noise=(0.1, 0.1)), "initial_noise_per_task has 2 values, expected 3"),
        (train_args(info, y, noise=(0.1, 0.0, 0.1)),
         "initial_noise_per_task must hold finite values above 0"),
        (train_args(info, y, mean=(0.0, 0.0)), "initial_mean_per_task has 2 values, expected 3"),
        (train_args(info, np.where(np.eye(N, T) > 0, np.inf, y)), "train_targets must hold finite values"),
        (train_args(info, y, extra=(False, np.full((N, 2), 0.1))),
         r"observation_noise has shape \(30, 2\), expected \(n, num_tasks\) = \(30, 3\)"),
        (train_args(info, y, extra=(False, np.full((N, T), -0.1))),
         "observation_noise must hold finite values not below 0"),
        (train_args(info, y, lr=float("nan")), "lr must be a finite number above 0"),
        (train_args(info, y, lr="fast"), r"^train_multi_output: argument 10 \(lr\): "),
        (replaced(train_args(info, y), {2: {"ls": 1.0}}),
         r"^train_multi_output: argument 3 \(initial_params\): "),
        (replaced(train_args(info, y), {13: 0}),
         "^train_multi_output: max_cg_iter must be at least 1, got 0$"),
        (replaced(train_args(info, y), {18: 0}),
         "^train_multi_output: max_tridiag_iter must be at least 1, got 0$"),
        (replaced(train_args(info, y), {15: -1}),
         "^train_multi_output: precond_rank must be at least 0, got -1$"),
        (replaced(train_args(info, y), {12: 2 ** 62}),
         r"^train_multi_output: n \* num_tasks \* \(num_probes \+ 1\) = 90 \* "
         r"4611686018427387905 is out of range$"),
        (train_args(info, y, mean=(0.0, np.nan, 0.0)),
         "initial_mean_per_task must hold finite values, but value 1 is nan"),
        # Refused before training: the callback never runs.
        (train_args({**info, "materialization_mode": "dense"}, y,
                    extra=(False, None, called.append, 1)),
         "'materialization_mode' must be an integer, got str"),
        (train_args({**info, "kronecker_forward_matvec": 0}, y),
         "'kronecker_forward_matvec' has the entry address 0"),
        (train_args({k: v for k, v in kern.provider_info(kronecker=True).items()
                     if k != "kronecker_gradient_matvec"}, y),
         "only one of 'kronecker_forward_matvec' and 'kronecker_gradient_matvec'"),
    ]
    for args, message in cases:
        with raises_exception(match=message):
            mo.train_multi_output(*args)
    assert called == []
    assert kern.noise == pytest.approx(0.375)


def test_failing_callback_ends_training(problem, kern):
    """The callback's exception ends the call with its own type."""
    def fail(event):
        raise RuntimeError("stop here")

    with pytest.raises(RuntimeError, match="stop here"):
        mo.train_multi_output(*train_args(kern.provider_info(), problem[1],
                                          extra=(False, None, fail, 1)))


@pytest.mark.parametrize("change,message", [
    ({13: 1}, r"^train_multi_output: no update was accepted; CG reached its cap of 1 steps in "
              r"iteration 1 .*which ends the run: raise max_cg_iter or cg_tol$"),
    ({1: "huge"}, "^train_multi_output: no likelihood in the run was finite; the likelihood was "
                  "not finite in any of the [0-9]+ iterations"),
], ids=["CG at its cap", "targets x 1e30"])
def test_a_run_that_trains_nothing_is_an_error(problem, kern, change, message):
    """Today's failure mode: the initial parameters came back after one
    iteration, with nothing but `iterations` to tell."""
    y = problem[1]
    if change.get(1) == "huge":
        change = {1: (y * 1e30).astype(np.float32)}
    events = []
    with raises_exception(match=message):
        mo.train_multi_output(*replaced(train_args(kern.provider_info(), y, max_iter=5,
                                                   extra=(False, None, events.append, 1)),
                                        change))
    assert "complete" not in [e["phase"] for e in events]
    assert kern.noise == pytest.approx(0.375)


def test_max_iter_zero_keeps_its_result(problem, kern):
    out = mo.train_multi_output(*train_args(kern.provider_info(), problem[1], max_iter=0))
    assert out["iterations"] == 0 and out["final_nll"] == pytest.approx(1e30)
    assert out["params"] == pytest.approx([LENGTHSCALE, 1.0]) and not np.any(out["alpha"])


# -- training against the dense optimum ------------------------------------------

def optimum_problem(n=20, num_tasks=2, seed=2):
    """Targets drawn from an ICM model (RBF lengthscale 1, per-task noise 0.1)."""
    rng = np.random.default_rng(seed)
    x = np.sort(rng.uniform(0.0, 4.0, n)).reshape(-1, 1)
    w = rng.standard_normal((num_tasks, 2))
    b = w @ w.T + np.diag(rng.uniform(0.1, 0.3, num_tasks))
    k = ref.icm_covariance(ref.rbf_kernel(x, x, 1.0, 1.0), b, 1.0, np.full(num_tasks, 0.1))
    z = (np.linalg.cholesky(k) @ rng.standard_normal(n * num_tasks)).reshape(num_tasks, n).T
    return x, z + np.array([0.5, -0.3, 0.2])[:num_tasks], rng


def dense_optimum(x, y, starts):
    """The lowest per-observation NLL that BFGS on the dense model reaches
    from any of the packed starting points (B of full rank)."""
    num_tasks = y.shape[1]
    return min(dense.minimize_bfgs(lambda z: icm.nll_and_grad(z, x, y, num_tasks), z0, 300,
                                   1e-7)[1] for z0 in starts)


@pytest.mark.parametrize("route,kronecker", [("matrix_free", False), ("materialized", True)],
                         ids=["matrix-free, permute and combine", "stored matrix, generated pair"])
def test_training_reaches_the_dense_optimum(route, kronecker):
    """The returned state is within 1e-3 per observation of the dense float64
    optimum. The stored-matrix case builds its covariance on the materialized
    route, so that every product streams the stored K."""
    x, y, rng = optimum_problem()
    n, num_tasks = y.shape
    with ref.ReferenceKernel(x.astype(np.float32), [1.0, 1.0], route=route) as k:
        info = k.provider_info(kronecker=kronecker)
        assert info["materialization_mode"] == (route == "materialized")
        args = train_args(info, y, params=(1.0, 1.0), max_iter=200, lr=0.05, extra=(True,))
        out = mo.train_multi_output(*replaced(args, {12: 16, 13: 500, 14: 1e-4, 15: 0,
                                                     18: n * num_tasks}))
    assert out["training_route"] == route
    assert out["final_nll"] == min(out["nll_history"])
    b = np.asarray(out["B_flat"]).reshape(num_tasks, num_tasks) * out["outputscale"]
    learned = icm.DenseICMParams(lengthscale=out["params"][0], kernel_outputscale=1.0,
                                 outputscale=1.0, task_matrix=b,
                                 noise=np.asarray(out["noise_per_task"]),
                                 mean=np.asarray(out["mean_per_task"]))
    # Two starts: the reference's own, and the returned state.
    default = np.concatenate([[0.0], 0.3 * rng.standard_normal(num_tasks * num_tasks),
                              np.zeros(num_tasks), np.full(num_tasks, np.log(0.1)),
                              y.mean(axis=0)])
    returned = np.concatenate([[np.log(learned.lengthscale)], np.linalg.cholesky(b).ravel(),
                               np.full(num_tasks, np.log(1e-6)),
                               np.log(learned.noise - 1e-6), learned.mean])
    optimum = dense_optimum(x, y, [default, returned])
    start = icm.DenseICMParams(lengthscale=1.0, kernel_outputscale=1.0, outputscale=1.0,
                               task_matrix=np.eye(num_tasks), noise=np.full(num_tasks, 0.1),
                               mean=np.zeros(num_tasks))
    assert icm.nll(x, y, start) - optimum > 0.1  # room to fail
    assert -1e-6 < icm.nll(x, y, learned) - optimum < 1e-3, (icm.nll(x, y, learned), optimum)
