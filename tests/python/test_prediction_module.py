"""norvane_jit_engine_prediction end to end on the reference front end's RBF
routines: prepared caches predict exactly as norvane_jit_engine.predict does
and reuse their weights and root; handles are checked, never trusted; a cache
refuses to serve a prediction it was not prepared for; the provider benchmark
computes K * rhs and checks its arguments in order. After every call, and
after every destroy, the module holds no device objects beyond its live
caches."""
import contextlib
import os
import subprocess
import sys

import re

import numpy as np
import pytest

import norvane_jit_engine as engine
import norvane_jit_engine_prediction as m
import norvane_reference as ref
from binding_test_support import (NO_DEVICE_OBJECTS, PREDICT_KEYS, device_objects_released,
                                  objects_put_back, raises_exception, trusted)

N = 32
N_TEST = 9
SEED = 11
PARAMS = np.array([0.7, 1.4], dtype=np.float32)
NOISE = 0.05
MEAN = 0.25
MAX_CG = 200
CG_TOL = 1e-6
RANK = N  # a full-rank LOVE root: exact up to rounding

ONE_CACHE = {"contexts": 1, "device_buffers": 2, "host_buffers": 0}


@pytest.fixture(autouse=True)
def no_device_leaks():
    yield from device_objects_released(m)


@pytest.fixture
def data():
    rng = np.random.default_rng(SEED)
    x = rng.uniform(-2.0, 2.0, size=(N, 2)).astype(np.float32)
    y = (np.sin(1.5 * x[:, 0]) + 0.3 * x[:, 1] + 0.05 * rng.normal(size=N)).astype(np.float32)
    x_test = rng.uniform(-2.0, 2.0, size=(N_TEST, 2)).astype(np.float32)
    return x, y, x_test


@pytest.fixture
def kern(data):
    with ref.ReferenceKernel(data[0], PARAMS, noise=NOISE) as k:
        yield k


def dense_posterior(x, y, x_test):
    """Exact GP posterior in float64: mean and variance with the noise added."""
    k = ref.rbf_kernel(x, x, PARAMS[0], PARAMS[1]) + NOISE * np.eye(len(x))
    ks = ref.rbf_kernel(x_test, x, PARAMS[0], PARAMS[1])
    mean = MEAN + ks @ np.linalg.solve(k, y - MEAN)
    var = PARAMS[1] - np.einsum("ij,ji->i", ks, np.linalg.solve(k, ks.T)) + NOISE
    return mean, var


def prepare(info, y, variance_method, *extra, params=PARAMS, noise=NOISE, mean=MEAN,
            rank=RANK, skip=False):
    return m.prepare_prediction_cache(info, y, params, noise, mean, variance_method, MAX_CG,
                                      CG_TOL, 10, rank, skip, *extra)


@contextlib.contextmanager
def prepared(info, y, variance_method, *extra, **settings):
    """A prepared cache, destroyed when the block ends."""
    cache = prepare(info, y, variance_method, *extra, **settings)
    try:
        yield cache
    finally:
        m.destroy_prediction_cache(cache["cache_handle"])


def predict_cached(info, handle, x_test, variance_method, *extra, params=PARAMS, noise=NOISE,
                   mean=MEAN):
    return m.predict_with_cache(info, handle, x_test, params, noise, mean, variance_method,
                                MAX_CG, CG_TOL, 10, RANK, *extra)


def engine_predict(info, y, x_test, variance_method):
    return engine.predict(info, y, x_test, PARAMS, NOISE, MEAN, variance_method, MAX_CG, CG_TOL,
                          10, RANK)


# The keys of `predict`'s dictionary, with "prediction_cache_used" before
# "output_copy_time_s".
CACHED_PREDICT_KEYS = PREDICT_KEYS[:-1] + ["prediction_cache_used", "output_copy_time_s"]
PREPARE_KEYS = ["cache_handle", "n_train", "rank", "has_love_root", "alpha_time_s",
                "love_root_time_s", "prepare_time_s", "alpha_cache_used", "love_root_cache_used"]


# --- module surface -----------------------------------------------------------

def test_function_table_and_docstrings():
    assert m.benchmark_provider_ops.__doc__ == "Benchmark generated provider matvec ops in isolation"
    assert (m.prepare_prediction_cache.__doc__ ==
            "Prepare device-resident single-output prediction cache")
    assert (m.predict_with_cache.__doc__ ==
            "Predict with a device-resident single-output prediction cache")
    assert (m.destroy_prediction_cache.__doc__ ==
            "Destroy a device-resident single-output prediction cache")


@pytest.mark.parametrize("fn, counts, message", [
    (m.benchmark_provider_ops, (5, 7), r"benchmark_provider_ops\(\) expects 6 positional arguments"),
    (m.prepare_prediction_cache, (10, 14),
     r"prepare_prediction_cache\(\) expects 11 to 13 positional arguments"),
    (m.predict_with_cache, (6, 15), r"predict_with_cache\(\) expects 7 to 14 positional arguments"),
    (m.destroy_prediction_cache, (0, 2), r"destroy_prediction_cache\(\) expects 1 positional argument"),
], ids=["benchmark", "prepare", "predict", "destroy"])
def test_count_messages(fn, counts, message):
    for count in counts:
        with raises_exception(message):
            fn(*([0] * count))


def test_destroy_handle_given_by_keyword_is_refused():
    with raises_exception(r"^\w+: keyword arguments are not accepted \(got 'cache_handle'\)"):
        m.destroy_prediction_cache(cache_handle=0)


# --- cache against predict ----------------------------------------------------

@pytest.mark.parametrize("variance_method", [1, 2], ids=["love", "exact"])
def test_cached_predictions_equal_predict_and_reuse_the_weights(data, kern, variance_method):
    x, y, x_test = data
    info = kern.provider_info()
    # predict's alpha solve alone, and predict with the variance on top.
    kern.reset_call_counts()
    expected_mean_only = engine_predict(info, y, x_test, 0)
    solve_calls = kern.call_count("forward_matvec")
    kern.reset_call_counts()
    expected = engine_predict(info, y, x_test, variance_method)
    predict_calls = kern.call_count("forward_matvec")

    cache = prepare(info, y, variance_method)
    assert list(cache) == PREPARE_KEYS
    assert cache["n_train"] == N and cache["has_love_root"] == (variance_method == 1)
    assert cache["rank"] == (RANK if variance_method == 1 else 0)
    assert m._live_device_counts() == ONE_CACHE

    mean_ref, var_ref = dense_posterior(x, y, x_test)
    try:
        for _ in range(3):
            kern.reset_call_counts()
            got = predict_cached(info, cache["cache_handle"], x_test, variance_method)
            calls = kern.call_count("forward_matvec")
            assert list(got) == CACHED_PREDICT_KEYS
            for key in ("mean", "variance", "std"):
                np.testing.assert_array_equal(got[key], expected[key], err_msg=key)
            assert got["alpha_cache_used"] and got["prediction_cache_used"]
            assert got["alpha_time_s"] == 0.0 and got["love_root_time_s"] == 0.0
            assert got["love_root_cache_used"] == (variance_method == 1)
            if variance_method == 1:
                # Weights and root come from the cache: no product with K at all.
                assert calls == 0
            else:
                # Only the variance's own solves: predict's less its alpha solve.
                assert calls == predict_calls - solve_calls
            np.testing.assert_allclose(got["mean"], mean_ref, rtol=0, atol=2e-4)
            np.testing.assert_allclose(got["variance"], var_ref, rtol=0, atol=2e-4)
            assert m._live_device_counts() == ONE_CACHE
    finally:
        assert m.destroy_prediction_cache(cache["cache_handle"]) is True
    np.testing.assert_array_equal(expected_mean_only["mean"], expected["mean"])


def test_mean_only_prediction_makes_no_product_with_k(data, kern):
    x, y, x_test = data
    info = kern.provider_info()
    with prepared(info, y, 0) as cache:
        kern.reset_call_counts()
        got = predict_cached(info, cache["cache_handle"], x_test, 0)
        assert kern.call_count("forward_matvec") == 0
        np.testing.assert_allclose(got["mean"], dense_posterior(x, y, x_test)[0], atol=2e-4)
        assert not got["variance"].any() and not got["std"].any()
        assert got["variance"] is not got["std"]


def test_record_without_root_builds_one_per_love_call(data, kern):
    x, y, x_test = data
    info = kern.provider_info()
    with prepared(info, y, 0) as cache:
        kern.reset_call_counts()
        got = predict_cached(info, cache["cache_handle"], x_test, 1)
        assert kern.call_count("forward_matvec") > 0  # the root of this call
        assert got["love_root_cache_used"] is False
        np.testing.assert_allclose(got["variance"], dense_posterior(x, y, x_test)[1], atol=2e-4)
        assert m._live_device_counts() == ONE_CACHE  # nothing written into the record


def test_supplied_alpha_and_root_replace_the_solve_and_the_build(data, kern):
    x, y, x_test = data
    info = kern.provider_info()
    first = engine.predict(info, y, x_test, PARAMS, NOISE, MEAN, 1, MAX_CG, CG_TOL, 10, RANK)
    kern.reset_call_counts()
    with prepared(info, "targets are not read", 1, first["cached_alpha"],
                  first["cached_lanczos_root"]) as cache:
        assert kern.call_count("forward_matvec") == 0
        assert cache["alpha_cache_used"] and cache["love_root_cache_used"]
        got = predict_cached(info, cache["cache_handle"], x_test, 1)
        np.testing.assert_array_equal(got["mean"], first["mean"])
        np.testing.assert_array_equal(got["variance"], first["variance"])


def test_supplied_root_of_another_length_is_rebuilt(data, kern):
    x, y, x_test = data
    info = kern.provider_info()
    with prepared(info, y, 1, np.zeros(N, np.float32),
                  np.zeros(N * RANK - 1, np.float32)) as cache:
        assert cache["alpha_cache_used"] and not cache["love_root_cache_used"]
        assert cache["rank"] == RANK and cache["love_root_time_s"] > 0.0


@pytest.mark.parametrize("override, is_ard, rank", [
    (0, None, 100), (0, True, 200), (0, False, 100), (-3, True, 200), (37, True, 37),
    (2 ** 40, None, 210),
], ids=["default", "ard", "not-ard", "negative-override", "override", "above n"])
def test_prepare_rank_rule(override, is_ard, rank):
    n = 210  # above every rank of the rule, which a larger one would not show
    rng = np.random.default_rng(SEED)
    x = rng.uniform(-2.0, 2.0, size=(n, 2)).astype(np.float32)
    with ref.ReferenceKernel(x, PARAMS, noise=NOISE) as k:
        extra = {} if is_ard is None else {"is_ard": is_ard}
        info = k.provider_info(**extra)
        if is_ard is None:
            del info["is_ard"]
        with prepared(info, np.sin(x[:, 0]), 1, np.zeros(n, np.float32), rank=override) as cache:
            assert cache["rank"] == rank


def test_record_without_root_and_arguments_it_does_not_read(data, kern):
    x, y, _ = data
    info = kern.provider_info()
    # variance_method 2: the thirteenth argument is never looked at.
    with prepared(info, y, 2, np.zeros(N, np.float32), "never converted") as cache:
        assert (cache["rank"], cache["has_love_root"], cache["love_root_time_s"]) == (0, False, 0.0)
        assert cache["alpha_cache_used"] and not cache["love_root_cache_used"]
        assert m._live_device_counts() == ONE_CACHE  # alpha and the one-value placeholder
    with raises_exception("int"):
        m.prepare_prediction_cache(info, y, PARAMS, NOISE, MEAN, 0, MAX_CG, CG_TOL, "ten", 0,
                                   False)


def test_test_side_provider_gives_the_prior_variances(data, kern):
    x, y, x_test = data
    info = kern.provider_info()
    with prepared(info, y, 1) as cache:
        with ref.ReferenceKernel(x_test, [1.0, 1.0], noise=NOISE) as test_kern:
            # With the skip flag only the test-side provider is updated.
            got = predict_cached(info, cache["cache_handle"], x_test, 1, True, 0,
                                 test_kern.provider_info())
            assert got["provider_state_update_skipped"] is True
            np.testing.assert_allclose(test_kern.diagonal(), PARAMS[1], rtol=1e-6)  # updated from 1.0
        np.testing.assert_allclose(got["variance"], dense_posterior(x, y, x_test)[1], atol=2e-4)


@pytest.mark.parametrize("function", ["predict", "predict_with_cache"])
def test_one_object_on_both_sides_of_a_failed_prediction_is_put_back(data, kern, function):
    """One covariance object serves as the training and the test-side
    description (the test inputs are the training points). The call records
    it once per side, the second time holding the call's own hyperparameters
    and noise; a failure after both must leave it with the ones it had before
    the call, bit for bit."""
    x, y, _ = data
    info = kern.provider_info()
    with prepared(info, y, 0) as cache:
        kern.update_params(PARAMS * np.float32(1.5))
        kern.update_noise(0.3)
        kern.fail_on_call("cross_matvec")
        with objects_put_back([kern]), raises_exception("injected failure in cross_matvec"):
            if function == "predict":
                engine.predict(info, y, x, PARAMS, NOISE, MEAN, 0, MAX_CG, CG_TOL, 10, RANK,
                               False, 0, np.zeros(N, np.float32), None, info)
            else:
                predict_cached(info, cache["cache_handle"], x, 0, False, 0, info)


def test_skipped_state_update_converts_no_params(data, kern):
    x, y, x_test = data
    info = kern.provider_info()
    with prepared(info, y, 1, params="never converted", skip=True) as cache:
        got = predict_cached(info, cache["cache_handle"], x_test, 1, True, params=object())
        assert got["provider_state_update_skipped"] is True
        np.testing.assert_allclose(got["variance"], dense_posterior(x, y, x_test)[1], atol=2e-4)


# --- LOVE at its default rank ---------------------------------------------------------

@pytest.fixture(scope="module")
def love_problem():
    """300 points of a two-dimensional RBF model with short length scales: the
    default Lanczos rank (100) is well below full rank here."""
    rng = np.random.default_rng(3)
    n, params, noise = 300, np.array([0.5, 1.3], np.float32), 0.01
    x = rng.uniform(-2.0, 2.0, size=(n, 2)).astype(np.float32)
    y = (np.sin(1.5 * x[:, 0]) + 0.3 * x[:, 1] + 0.05 * rng.normal(size=n)).astype(np.float32)
    x_test = rng.uniform(-2.2, 2.2, size=(40, 2)).astype(np.float32)
    k = ref.rbf_kernel(x, x, params[0], params[1]) + noise * np.eye(n)
    ks = ref.rbf_kernel(x_test, x, params[0], params[1])
    exact = params[1] - np.einsum("ij,ji->i", ks, np.linalg.solve(k, ks.T)) + noise
    with ref.ReferenceKernel(x, params, noise=noise) as kern:
        yield kern, y, x_test, params, noise, exact


@pytest.mark.parametrize("route", ["predict", "cache"])
def test_love_at_the_default_rank_overestimates_the_dense_variance(love_problem, route):
    """A Lanczos root of rank r < n captures only part of K^-1 k*, so the
    subtracted term is too small: every LOVE variance lies at or above the
    exact one (up to single-precision rounding), never below, and at or below
    the prior variance."""
    kern, y, x_test, params, noise, exact = love_problem
    info = kern.provider_info()
    if route == "predict":
        out = engine.predict(info, y, x_test, params, noise, 0.0, 1)  # seven arguments
        assert out["cached_lanczos_root"].size == len(y) * 100
    else:
        cache = m.prepare_prediction_cache(info, y, params, noise, 0.0, 1, MAX_CG, CG_TOL, 10, 0,
                                           False)
        try:
            assert cache["rank"] == 100
            out = m.predict_with_cache(info, cache["cache_handle"], x_test, params, noise, 0.0, 1)
        finally:
            m.destroy_prediction_cache(cache["cache_handle"])
    excess = out["variance"].astype(np.float64) - exact
    rounding = 1e-4 * params[1]
    assert excess.min() >= -rounding, excess.min()
    assert out["variance"].max() <= params[1] + noise + rounding
    # The rank is low enough for the approximation to show: the direction is
    # tested on errors well above the rounding.
    assert excess.max() > 50 * rounding, excess.max()


# --- handles ----------------------------------------------------------------------

def test_handles_that_are_not_live_are_refused(data, kern):
    x, y, x_test = data
    info = kern.provider_info()
    cache = prepare(info, y, 1)
    handle = cache["cache_handle"]
    assert m._live_device_counts() == ONE_CACHE
    assert m.destroy_prediction_cache(handle) is True
    assert m._live_device_counts() == NO_DEVICE_OBJECTS

    with raises_exception(r"^predict_with_cache\(\) received null cache handle$"):
        predict_cached(info, 0, x_test, 1)
    not_live = r"received cache handle {}, which is not a live prediction cache"
    for bad in (handle, handle + 1, 123456789, -5):
        with raises_exception(r"^predict_with_cache\(\) " + not_live.format(bad)):
            predict_cached(info, bad, x_test, 1)
        with raises_exception(r"^destroy_prediction_cache\(\) " + not_live.format(bad)):
            m.destroy_prediction_cache(bad)
    assert m.destroy_prediction_cache(0) is True

    # A new cache does not revive the old handle.
    again = prepare(info, y, 0)
    try:
        assert again["cache_handle"] != handle
        with raises_exception(not_live.format(handle)):
            predict_cached(info, handle, x_test, 0)
    finally:
        m.destroy_prediction_cache(again["cache_handle"])


@pytest.mark.parametrize("handle, type_name", [
    (1.5, "float"), (True, "bool"), ("7", "str"),
], ids=["float", "True", "str"])
def test_handles_are_read_as_integers_only(data, kern, handle, type_name):
    """int() would read 1.5 and True as the handle 1."""
    _, _, x_test = data
    message = (r"\(\): cache_handle must be an integer, got " + type_name + " "
               + re.escape(str(handle)) + "$")
    with raises_exception("^predict_with_cache" + message):
        predict_cached(kern.provider_info(), handle, x_test, 0)
    with raises_exception("^destroy_prediction_cache" + message):
        m.destroy_prediction_cache(handle)


def test_cache_never_destroyed_is_left_to_the_process_end(data):
    x, y, _ = data
    script = (
        "import numpy as np, norvane_jit_engine_prediction as m, norvane_reference as ref\n"
        "k = ref.ReferenceKernel(np.linspace(0, 1, 8), [0.5, 1.0])\n"
        "c = m.prepare_prediction_cache(k.provider_info(), np.ones(8), [0.5, 1.0], 0.1, 0.0, 1,"
        " 50, 1e-6, 10, 4, False)\n"
        "assert m._live_device_counts()['contexts'] == 1\n")
    done = subprocess.run([sys.executable, "-c", script], env=dict(os.environ,
                          PYTHONPATH=os.pathsep.join(sys.path)), capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


def test_handle_conversion_failure_releases_nothing(data, kern):
    x, y, _ = data
    with prepared(kern.provider_info(), y, 0) as cache:
        with raises_exception("int"):
            m.destroy_prediction_cache("not a handle")
        assert m._live_device_counts() == ONE_CACHE


def test_destroy_during_a_prediction_keeps_the_record_until_it_ends(data, kern):
    x, y, x_test = data
    info = kern.provider_info()
    cache = prepare(info, y, 1)
    handle = cache["cache_handle"]

    class DestroysTheCache:
        """Test inputs whose conversion destroys the cache mid-call."""

        shape = x_test.shape

        def __array__(self, dtype=None, copy=None):
            m.destroy_prediction_cache(handle)
            return x_test.astype(dtype or np.float32)

    got = predict_cached(info, handle, DestroysTheCache(), 1)
    np.testing.assert_allclose(got["variance"], dense_posterior(x, y, x_test)[1], atol=2e-4)
    assert m._live_device_counts() == NO_DEVICE_OBJECTS


# --- a cache serves only what it was prepared for ----------------------------------

def test_cache_refuses_another_training_set_or_state(data, kern):
    x, y, x_test = data
    info = kern.provider_info()
    with prepared(info, y, 1) as cache:
        handle = cache["cache_handle"]
        with raises_exception(r"^\w+: prediction cache n_train does not match provider$"):
            predict_cached(kern.provider_info(n=N - 1), handle, x_test, 1)
        # Same size, other points.
        with ref.ReferenceKernel(x[::-1] + 0.5, PARAMS, noise=NOISE) as other:
            with raises_exception("prepared for another training set"):
                predict_cached(other.provider_info(), handle, x_test, 1)
        with raises_exception("prepared for other hyperparameters"):
            predict_cached(info, handle, x_test, 1, params=PARAMS * 1.5)
        with raises_exception(r"prepared with another noise: the provider's noise is 0\.2"):
            predict_cached(info, handle, x_test, 1, noise=0.2)
        with raises_exception("prepared with another mean_offset"):
            predict_cached(info, handle, x_test, 1, mean=MEAN + 1.0)
        # The provider's state changed behind the cache's back.
        kern.update_noise(0.3)
        with raises_exception("prepared with another noise"):
            predict_cached(info, handle, x_test, 1, True)  # skip_provider_state_update
        kern.update_noise(NOISE)
        assert m._live_device_counts() == ONE_CACHE
        # The record is unchanged and still serves what it was prepared for.
        got = predict_cached(info, handle, x_test, 1)
        np.testing.assert_allclose(got["mean"], dense_posterior(x, y, x_test)[0], atol=2e-4)


def test_a_cache_serves_no_object_made_after_its_own_was_closed(data):
    """Objects made after the cache's object was closed may get its memory (and
    so its input address) from the allocator; the cache still serves none of
    them, and none of them gets the closed object's handle."""
    x, y, x_test = data
    first = ref.ReferenceKernel(x, PARAMS, noise=NOISE)
    closed_handle = first.handle
    with prepared(first.provider_info(), y, 0) as cache:
        first.close()
        for shift in range(1, 9):
            with ref.ReferenceKernel(x[::-1] + 0.1 * shift, PARAMS, noise=NOISE) as later:
                assert later.handle != closed_handle
                with raises_exception("prepared for another training set"):
                    predict_cached(later.provider_info(), cache["cache_handle"], x_test, 0)


def described(kern, description):
    """The object's description as a front end may hand it: in full, without
    the get_params routine (the cache cannot read the hyperparameters back),
    and without it and without the training inputs' address (x_ptr 0, which
    nothing reads through)."""
    info = kern.provider_info()
    if description != "get_params":
        del info["get_params"]
    if description == "no get_params, x_ptr 0":
        info["x_ptr"] = 0
    return info


DESCRIPTIONS = ["get_params", "no get_params", "no get_params, x_ptr 0"]


@pytest.mark.parametrize("description", DESCRIPTIONS)
@pytest.mark.parametrize("prepared_with_update", [True, False], ids=["prepared", "skipped"])
@pytest.mark.parametrize("variance_method", [0, 1], ids=["mean", "love"])
@pytest.mark.parametrize("changed", [
    [PARAMS[0] * 1.5, PARAMS[1]], [PARAMS[0], PARAMS[1] * 1.5], [PARAMS[0] * 0.8, PARAMS[1] * 1.2],
    [0.2, 3.0],
], ids=["lengthscale", "outputscale", "both", "far"])
def test_skipped_update_refuses_an_object_whose_hyperparameters_changed(
        data, kern, prepared_with_update, variance_method, changed, description):
    """Without the state update the object predicts with the hyperparameters it
    holds: a cache whose weights (and root) were computed with others refuses,
    and serves again once the object holds its hyperparameters; also when the
    object cannot report them and its description gives no input address."""
    x, y, x_test = data
    info = described(kern, description)
    with prepared(info, y, variance_method, skip=not prepared_with_update) as cache:
        handle = cache["cache_handle"]
        kern.update_params(changed)
        with raises_exception("prediction cache was prepared for other hyperparameters"):
            predict_cached(info, handle, x_test, variance_method, True)
        kern.update_params(PARAMS)
        got = predict_cached(info, handle, x_test, variance_method, True)
        mean, var = dense_posterior(x, y, x_test)
        np.testing.assert_allclose(got["mean"], mean, atol=2e-4)
        if variance_method:
            np.testing.assert_allclose(got["variance"], var, atol=2e-4)


@pytest.mark.parametrize("description", DESCRIPTIONS)
@pytest.mark.parametrize("prepared_with_update", [True, False], ids=["prepared", "skipped"])
def test_skipped_update_refuses_a_change_that_leaves_the_first_rows_alone(
        data, prepared_with_update, description):
    """Points 0 and 1 far from all others: a doubled lengthscale leaves the
    prior variance and their rows of K as they were, yet moves every other
    mean. The object reports its hyperparameters, or the cache compares its
    operator's product over every row, so the change is seen."""
    x, y, x_test = data
    x = x.copy()
    x[0], x[1] = (40.0, 40.0), (-40.0, 40.0)
    with ref.ReferenceKernel(x, PARAMS, noise=NOISE) as kern:
        info = described(kern, description)
        with prepared(info, y, 0, skip=not prepared_with_update) as cache:
            handle = cache["cache_handle"]
            kern.update_params([PARAMS[0] * 2.0, PARAMS[1]])
            with raises_exception("prediction cache was prepared for other hyperparameters"):
                predict_cached(info, handle, x_test, 0, True)
            kern.update_params(PARAMS)
            got = predict_cached(info, handle, x_test, 0, True)
            np.testing.assert_allclose(got["mean"], dense_posterior(x, y, x_test)[0], atol=2e-4)


@pytest.mark.parametrize("prepared_from, served_to, skip, message", [
    ("no get_params", "no get_params", False,
     r"^predict_with_cache: params cannot be checked against the prediction cache: it was "
     r"prepared with skip_provider_state_update from a description without get_params"),
    ("get_params", "no get_params", True,
     r"^predict_with_cache: with skip_provider_state_update the object's hyperparameters "
     r"cannot be checked against the prediction cache: its description has no get_params"),
], ids=["params unknown to the cache", "object's hyperparameters unknown to the call"])
def test_a_cache_that_cannot_check_the_state_refuses(data, kern, prepared_from, served_to, skip,
                                                     message):
    """A cache prepared without the state update from an object that cannot
    report its hyperparameters does not know them: the params a call would
    load are refused before the object changes, even when they are the
    prepared ones. A cache that recorded the hyperparameters cannot vouch for an
    object whose description cannot report them."""
    x, y, x_test = data
    with prepared(described(kern, prepared_from), y, 0, skip=True) as cache:
        kern.update_params([0.2, 3.0])
        kern.reset_call_counts()
        with raises_exception(message):
            predict_cached(described(kern, served_to), cache["cache_handle"], x_test, 0, skip)
        assert kern.call_count("update_params") == 0
        assert kern.call_count("cross_matvec") == 0
        np.testing.assert_array_equal(kern.params, np.float32([0.2, 3.0]))


@pytest.mark.parametrize("n_test", [64, 130], ids=["64 points", "130 points"])
@pytest.mark.parametrize("cached", [False, True], ids=["predict", "predict_with_cache"])
def test_exact_variance_without_training_inputs_address(data, kern, cached, n_test):
    """x_ptr 0 states no training inputs: at 64 test points and more, where
    exact variances take the blocked product that reads the training inputs,
    the object's own product serves and the variances are those of dense
    float64."""
    x, y, _ = data
    x_test = np.random.default_rng(SEED + 1).uniform(-2.0, 2.0, (n_test, 2)).astype(np.float32)
    info = dict(kern.provider_info(), x_ptr=0, provider_ptr=kern.handle)
    if cached:
        with prepared(info, y, 2) as cache:
            got = predict_cached(info, cache["cache_handle"], x_test, 2)
    else:
        got = engine.predict(info, y, x_test, PARAMS, NOISE, MEAN, 2, MAX_CG, CG_TOL, 10, RANK)
    mean, var = dense_posterior(x, y, x_test)
    np.testing.assert_allclose(got["mean"], mean, atol=2e-4)
    np.testing.assert_allclose(got["variance"], var, atol=2e-4)


@pytest.mark.parametrize("skip", [True, False], ids=["skipped", "updated"])
def test_a_cache_refuses_an_object_whose_noise_vector_changed(data, skip):
    """The per-point noise vector is part of K whether or not the call sets
    the hyperparameters and noise: a vector set since the cache was prepared
    is refused, and the prepared one is served again."""
    x, y, x_test = data
    vector = np.linspace(0.02, 0.4, N).astype(np.float32)
    with ref.ReferenceKernel(x, PARAMS, noise=NOISE, noise_mode=1,
                             noise_vector=vector) as kern:
        info = kern.provider_info()
        with prepared(info, y, 0) as cache:
            handle = cache["cache_handle"]
            kern.set_noise_vector(vector * 4.0)
            with raises_exception("prediction cache was prepared with another per-point noise"):
                predict_cached(info, handle, x_test, 0, skip)
            np.testing.assert_array_equal(kern.get_noise_vector(), vector * 4.0)
            kern.set_noise_vector(vector)
            got = predict_cached(info, handle, x_test, 0, skip)
            k = ref.rbf_kernel(x, x, PARAMS[0], PARAMS[1]) + np.diag(vector.astype(np.float64))
            ks = ref.rbf_kernel(x_test, x, PARAMS[0], PARAMS[1])
            np.testing.assert_allclose(got["mean"], MEAN + ks @ np.linalg.solve(k, y - MEAN),
                                       atol=2e-4)


@pytest.mark.parametrize("refused", [
    dict(noise=0.2), dict(params=PARAMS * 1.5),
], ids=["noise", "params"])
def test_refused_prediction_leaves_the_covariance_object_as_it_was(data, kern, refused):
    """A prediction refused by its cache changes neither the noise nor the
    hyperparameters of the caller's covariance object."""
    x, y, x_test = data
    info = kern.provider_info()
    with prepared(info, y, 0) as cache:
        diagonal = kern.diagonal().copy()
        with raises_exception("prediction cache was prepared"):
            predict_cached(info, cache["cache_handle"], x_test, 0, **refused)
        assert kern.noise == np.float32(NOISE)
        np.testing.assert_array_equal(kern.diagonal(), diagonal)
        # The object still computes with the prepared noise: K * rhs is unchanged.
        out = m.benchmark_provider_ops(info, np.eye(N, dtype=np.float32).ravel(), N, 0, 1, 0)
        k = ref.rbf_kernel(x, x, PARAMS[0], PARAMS[1]) + NOISE * np.eye(N)
        np.testing.assert_allclose(out["output_column_major"].reshape(N, N), k, atol=1e-5)


def _bad_prepare_args(case, y):
    args = [y, PARAMS, NOISE, MEAN, 1, MAX_CG, CG_TOL, 10, RANK, False]
    if case == "variance method 3":
        args[4] = 3
    elif case == "nan noise":
        args[2] = float("nan")
    elif case == "negative noise":
        args[2] = -0.5
    elif case == "inf mean":
        args[3] = float("inf")
    elif case == "max_cg_iter 0":
        args[5] = 0
    elif case == "negative cg_tol":
        args[6] = -0.5
    elif case == "nan target":
        args[0] = np.where(np.arange(N) == 2, np.nan, y).astype(np.float32)
    elif case == "nan cached alpha":
        args.append(np.full(N, np.nan, np.float32))
    elif case == "nan params":
        args[1] = np.array([np.nan, 1.0], np.float32)
    elif case == "nan supplied root":
        root = np.ones(N * RANK, np.float32)
        root[5] = np.inf
        args += [np.zeros(N, np.float32), root]
    elif case == "params as dict":
        args[1] = {"lengthscale": 0.7}
    elif case == "rank as text":
        args[8] = "full"
    return args


@pytest.mark.parametrize("case, message", [
    ("variance method 3", r"variance_method must be 0 \(none\), 1 \(LOVE\) or 2 \(exact\), got 3"),
    ("nan noise", r"noise must be a finite number not below 0, got nan"),
    ("negative noise", r"noise must be a finite number not below 0, got -0.5"),
    ("inf mean", r"mean_offset must be a finite number, got inf"),
    ("max_cg_iter 0", r"max_cg_iter must be at least 1, got 0"),
    ("negative cg_tol", r"cg_tol must be a finite number not below 0, got -0.5"),
    ("nan target", r"train_targets must hold finite values, but value 2 is nan"),
    ("nan cached alpha", r"cached_alpha must hold finite values, but value 0 is nan"),
    ("nan params", r"params must hold finite values above 0, but value 0 is nan"),
    ("nan supplied root", r"cached_lanczos_root must hold finite values, but value 5 is inf"),
    ("params as dict", r"argument 3 \(params\): float\(\) argument must be .*'dict'"),
    ("rank as text",
     r"argument 10 \(lanczos_rank_override\): invalid literal for int\(\) with base 10: 'full'"),
])
def test_prepare_refuses_what_cannot_mean_anything_before_device_work(data, kern, case, message):
    _, y, _ = data
    kern.reset_call_counts()
    with raises_exception("^prepare_prediction_cache: " + message + "$"):
        m.prepare_prediction_cache(kern.provider_info(), *_bad_prepare_args(case, y))
    assert sum(kern.call_counts().values()) == 0


def test_prepare_refuses_a_description_without_training_points(data, kern):
    kern.reset_call_counts()
    with raises_exception(r"^prepare_prediction_cache: the provider description's 'n' \(training "
                          r"points\) must be at least 1, got 0$"):
        m.prepare_prediction_cache(trusted(kern.provider_info(), n=0), np.zeros(0, np.float32),
                                   PARAMS, NOISE, MEAN, 0, MAX_CG, CG_TOL, 10, 0, False)
    assert sum(kern.call_counts().values()) == 0


@pytest.mark.parametrize("case, message", [
    ("narrower", r"test_inputs have 1 column per point, the covariance's description has dim=2"),
    ("wider", r"test_inputs have 3 columns per point, the covariance's description has dim=2"),
    ("no dim", r"^\w+: provider description: missing key 'dim'$"),
    ("nan test input", r"test_inputs must hold finite values, but value 3 is nan"),
    ("params as dict", r"argument 4 \(params\): float\(\) argument must be"),
])
def test_predict_with_cache_refuses_test_inputs_that_do_not_fit(data, kern, case, message):
    """Narrower test inputs would be read past their end, wider ones at the
    wrong points; both are refused against the description's dim."""
    _, y, x_test = data
    info = kern.provider_info()
    params = PARAMS
    if case == "narrower":
        x_test = x_test[:, :1]
    elif case == "wider":
        x_test = np.hstack([x_test, x_test[:, :1]])
    elif case == "nan test input":
        x_test = x_test.copy()
        x_test[1, 1] = np.nan
    elif case == "params as dict":
        params = {"lengthscale": 0.7}
    with prepared(info, y, 1) as cache:
        if case == "no dim":
            del info["dim"]
        kern.reset_call_counts()
        with raises_exception(message):
            predict_cached(info, cache["cache_handle"], x_test, 1, params=params)
        assert sum(kern.call_counts().values()) == 0
        assert m._live_device_counts() == ONE_CACHE


@pytest.mark.parametrize("case, noise, max_cg, message", [
    ("nan noise", float("nan"), MAX_CG, r"noise must be a finite number not below 0, got nan"),
    ("max_cg_iter 0", NOISE, 0, r"max_cg_iter must be at least 1, got 0"),
])
def test_predict_with_cache_refuses_settings_that_cannot_mean_anything(data, kern, case, noise,
                                                                       max_cg, message):
    _, y, x_test = data
    info = kern.provider_info()
    with prepared(info, y, 0) as cache:
        kern.reset_call_counts()
        with raises_exception("^predict_with_cache: " + message + "$"):
            m.predict_with_cache(info, cache["cache_handle"], x_test, PARAMS, noise, MEAN, 2,
                                 max_cg, CG_TOL)
        assert sum(kern.call_counts().values()) == 0


def test_supplied_alpha_leaves_the_mean_offset_unchecked(data, kern):
    x, y, x_test = data
    info = kern.provider_info()
    with prepared(info, y, 0, np.zeros(N, np.float32)) as cache:
        got = predict_cached(info, cache["cache_handle"], x_test, 0, mean=3.0)
        np.testing.assert_allclose(got["mean"], 3.0)


# --- failures release everything ----------------------------------------------------

def test_failed_prepare_leaves_no_record(data, kern):
    x, y, _ = data
    info = kern.provider_info()
    kern.fail_on_call("forward_matvec", 3)
    with raises_exception(r"injected failure in forward_matvec"):
        prepare(info, y, 1)
    kern.clear_injections()
    for k in (1, 2, 3, 4):
        m._inject_device_failure("alloc", k)
        with raises_exception(r"out of memory .*\(injected failure\)"):
            prepare(info, y, 1)
        m._inject_device_failure("alloc", 0)
        assert m._live_device_counts() == NO_DEVICE_OBJECTS
    with raises_exception(r"prepare_prediction_cache: train_targets has 31 values, expected 32"):
        prepare(info, y[:-1], 1)


def test_failed_prediction_leaves_the_record_usable(data, kern):
    x, y, x_test = data
    info = kern.provider_info()
    with prepared(info, y, 1) as cache:
        handle = cache["cache_handle"]
        kern.fail_on_call("cross_matvec", 1)
        with raises_exception(r"injected failure in cross_matvec"):
            predict_cached(info, handle, x_test, 1)
        m._inject_device_failure("alloc", 2)
        with raises_exception(r"out of memory .*\(injected failure\)"):
            predict_cached(info, handle, x_test, 1)
        m._inject_device_failure("alloc", 0)
        with raises_exception("test_inputs must be a two-dimensional array"):
            predict_cached(info, handle, x_test.ravel(), 1)
        assert m._live_device_counts() == ONE_CACHE
        got = predict_cached(info, handle, x_test, 1)
        np.testing.assert_allclose(got["variance"], dense_posterior(x, y, x_test)[1], atol=2e-4)


# --- provider benchmark ---------------------------------------------------------

def test_benchmark_forward_product_is_k_times_rhs(data, kern):
    x, _, _ = data
    num_cols = 3
    rhs = np.random.default_rng(SEED).normal(size=(N, num_cols)).astype(np.float32)
    # Flattened in C order, the (num_cols, N) transpose is the column-major block.
    out = m.benchmark_provider_ops(kern.provider_info(), rhs.T.copy(), num_cols, 0, 4, 2)
    assert list(out) == ["n", "num_cols", "num_params", "op_code", "repeats", "warmup",
                         "times_ms", "output_column_major"]
    assert (out["n"], out["num_cols"], out["num_params"], out["op_code"]) == (N, 3, 2, 0)
    assert (out["repeats"], out["warmup"]) == (4, 2)
    assert len(out["times_ms"]) == 4 and all(t >= 0.0 for t in out["times_ms"])
    product = out["output_column_major"]
    assert product.dtype == np.float32 and product.shape == (N * num_cols,)
    k = ref.rbf_kernel(x, x, PARAMS[0], PARAMS[1]) + NOISE * np.eye(N)
    np.testing.assert_allclose(product.reshape(num_cols, N).T, k @ rhs, rtol=1e-5, atol=1e-5)


def test_benchmark_forward_product_needs_no_gradient_space(data, kern):
    """Op 0 allocates nothing per hyperparameter: a description claiming 2**40
    of them still times the forward product."""
    x, _, _ = data
    info = trusted(kern.provider_info(), num_gradient_params=2 ** 40)  # no describe to refuse it
    out = m.benchmark_provider_ops(info, np.eye(N, dtype=np.float32).ravel(), N, 0, 1, 0)
    k = ref.rbf_kernel(x, x, PARAMS[0], PARAMS[1]) + NOISE * np.eye(N)
    np.testing.assert_allclose(out["output_column_major"].reshape(N, N), k, atol=1e-5)


@pytest.mark.parametrize("op_code", [1, 2, 3])
def test_benchmark_gradient_ops_time_without_output(kern, op_code):
    kern.reset_call_counts()
    out = m.benchmark_provider_ops(kern.provider_info(), np.ones(2 * N, np.float32), 2, op_code,
                                   3, 0)
    assert "output_column_major" not in out and len(out["times_ms"]) == 3
    # op 3 reduces one gradient block computed before timing; 1 and 2 recompute it.
    assert kern.call_count("fused_gradient_matvec") == (1 if op_code == 3 else 3)


@pytest.mark.parametrize("args, message", [
    ((0, 7, 0, -1), "benchmark_provider_ops: num_cols must be positive"),  # first wins
    ((1, 7, 0, -1), "benchmark_provider_ops: repeats must be positive"),
    ((1, 7, 1, -1), "benchmark_provider_ops: warmup must be non-negative"),
    ((1, 4, 1, 0), r"benchmark_provider_ops: op_code must be one of 0, 1, 2, 3"),
    ((1, -1, 1, 0), r"benchmark_provider_ops: op_code must be one of 0, 1, 2, 3"),
    ((1, 0, 1, 0, "extra"), r"benchmark_provider_ops\(\) expects 6 positional arguments"),
], ids=["num_cols", "repeats", "warmup", "op_code=4", "op_code=-1", "count"])
def test_benchmark_argument_checks_in_order(kern, args, message):
    with raises_exception("^" + message + "$"):
        m.benchmark_provider_ops(kern.provider_info(), np.ones(N, np.float32), *args)


def test_benchmark_checks_come_before_the_provider_description():
    with raises_exception("^benchmark_provider_ops: num_cols must be positive$"):
        m.benchmark_provider_ops({}, None, 0, 0, 1, 0)
    with raises_exception("^\\w+: provider description: missing key 'provider_ptr'$"):
        m.benchmark_provider_ops({}, None, 1, 0, 1, 0)


def test_benchmark_rhs_size_must_match(kern):
    with raises_exception(r"^benchmark_provider_ops: rhs size does not match n \* num_cols$"):
        m.benchmark_provider_ops(kern.provider_info(), np.ones(2 * N + 1, np.float32), 2, 0, 1, 0)


@pytest.mark.parametrize("rhs, message", [
    (np.where(np.arange(N) == 9, np.nan, 1.0),
     r"^benchmark_provider_ops: rhs must hold finite values, but value 9 is nan$"),
    ({"column": 1.0}, r"^benchmark_provider_ops: argument 2 \(rhs\): float\(\) argument must be"),
], ids=["nan", "dict"])
def test_benchmark_refuses_an_rhs_it_cannot_time_before_device_work(kern, rhs, message):
    kern.reset_call_counts()
    with raises_exception(message):
        m.benchmark_provider_ops(kern.provider_info(), rhs, 1, 0, 1, 0)
    assert sum(kern.call_counts().values()) == 0


def test_lanczos_rank_above_n_is_taken_as_n(data, kern):
    """A rank far above n (whose root would not fit in memory, or would take
    hours to build) builds the root of rank n: the same root."""
    x, y, x_test = data
    info = kern.provider_info()
    with prepared(info, y, 1, rank=N) as full, prepared(info, y, 1, rank=2 ** 40) as above:
        assert above["rank"] == N
        expected = predict_cached(info, full["cache_handle"], x_test, 1)
        out = predict_cached(info, above["cache_handle"], x_test, 1)
        np.testing.assert_array_equal(out["variance"], expected["variance"])
    # A record without a root builds one per LOVE call, of the requested rank.
    with prepared(info, y, 0) as cache:
        out = m.predict_with_cache(info, cache["cache_handle"], x_test, PARAMS, NOISE, MEAN, 1,
                                   MAX_CG, CG_TOL, 10, 2 ** 40)
        np.testing.assert_array_equal(out["variance"], expected["variance"])
        assert m._live_device_counts() == ONE_CACHE


@pytest.mark.parametrize("root_len", ["right", "wrong"])
def test_love_root_time_covers_the_conversion_of_a_supplied_root(data, kern, root_len):
    import time

    x, y, _ = data
    info = kern.provider_info()
    first = engine.predict(info, y, data[2], PARAMS, NOISE, MEAN, 1, MAX_CG, CG_TOL, 10, 8)
    root = first["cached_lanczos_root"] if root_len == "right" else np.zeros(3, np.float32)

    class SlowRoot:
        def __array__(self, dtype=None, copy=None):
            time.sleep(0.05)
            return np.asarray(root, dtype=dtype)

    with prepared(info, y, 1, first["cached_alpha"], SlowRoot(), rank=8) as cache:
        assert cache["love_root_cache_used"] is (root_len == "right")
        assert cache["love_root_time_s"] >= 0.05


def test_test_input_shape_is_read_from_the_argument_before_the_description(data, kern):
    """n_test and dim come from the argument's own shape (a nested list's as
    numpy reads it), read before the provider description."""
    x, y, x_test = data
    info = kern.provider_info()
    with prepared(info, y, 0) as cache:
        with raises_exception(r"^predict_with_cache: test_inputs: .*inhomogeneous"):
            predict_cached(info, cache["cache_handle"], [[1.0, 2.0], [3.0]], 0)
        no_routines = {"n": N, "num_gradient_params": 2}
        with raises_exception(r"test_inputs must be a two-dimensional array"):
            predict_cached(no_routines, cache["cache_handle"], x_test.ravel(), 0)
        assert m._live_device_counts() == ONE_CACHE
