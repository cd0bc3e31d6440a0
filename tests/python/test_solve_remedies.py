"""What a prediction or a sampler says when its solve ends above cg_tol can
be acted on. A stall at float32's limit names a cg_tol, and asking for it
runs without the warning; a singular operator is named as such, and no solve
returns an answer further from its right-hand side than zero; a solve whose
float32 limit lies below its tolerance meets it. Numbers are held against
dense float64."""
import ctypes
import re
import warnings

import numpy as np
import pytest

import norvane_jit_engine as engine
import norvane_jit_engine_multi_output as mo
import norvane_reference as ref
# The fixtures of the table of solving functions, shared with its first file.
from test_short_solves import (SOLVING, SOLVING_IDS, calls, no_device_objects_left,  # noqa: F401
                               no_warning, prepared, problem)

SUGGESTED = re.compile(r"Asking for cg_tol = ([0-9.e+-]+) runs without this warning")
STALL = "stalled at float32's limit"
SINGULAR = "met a singular or indefinite system"


def one_warning(record):
    texts = [str(w.message) for w in record if w.category is RuntimeWarning]
    assert len(texts) == 1, texts
    return texts[0]


# --- a stall names a cg_tol that runs without the warning ---------------------------------

@pytest.mark.parametrize("name, solve, setup", SOLVING, ids=SOLVING_IDS)
def test_the_stall_warning_followed_as_written_runs_clean(calls, name, solve, setup):
    """cg_tol 1e-9 is below what float32 reaches on any of these systems: the
    solve stalls, and the warning says that the answer is the closest float32
    reaches and names a cg_tol. Asked for, that cg_tol runs without a
    warning."""
    call = prepared(calls, name, setup, 1000, tol=1e-9)
    with pytest.warns(RuntimeWarning) as record:
        call.invoke()
    text = one_warning(record)
    assert STALL in text and "the closest float32 reaches" in text, text
    assert "a looser cg_tol can end further from it" in text, text
    # One cg_tol for every solve of the call: above the worst of them.
    reached = max(float(r) for r in re.findall(r"relative residual ([0-9.e+-]+) reached", text))
    suggested = float(SUGGESTED.search(text).group(1))
    assert reached < suggested <= 10 * reached
    call.set("cg_tol", suggested)
    with no_warning():
        call.invoke()


def quick_start_data(n=400):
    rng = np.random.default_rng(0)
    x = rng.uniform(0.0, 10.0, size=(n, 2)).astype(np.float32)
    y = np.sin(x[:, 0]) * np.cos(x[:, 1]) + 0.1 * rng.standard_normal(n)
    return x, ((y - y.mean()) / y.std()).astype(np.float32)


def dense_residual(x, ls, noise, b, alpha):
    a = ref.rbf_kernel(x, x, ls, 1.0) + noise * np.eye(len(x))
    b = np.asarray(b, np.float64)
    return np.linalg.norm(b - a @ np.asarray(alpha, np.float64)) / np.linalg.norm(b)


@pytest.mark.parametrize("asked", [1e-5, 1e-6])
def test_predict_at_a_small_noise_stalls_and_its_remedy_is_met_in_float64(asked):
    """The quick start's standardised data at noise 1e-3: float32 stalls
    above these tolerances. The weights the stalled call returns are its
    best; the cg_tol it names runs clean and its weights meet that cg_tol in
    float64 too."""
    x, y = quick_start_data()
    ls, noise = 0.5, 1e-3
    with ref.ReferenceKernel(x, [ls, 1.0], noise=noise) as kern:
        args = [kern.provider_info(), y, x[:5], np.float32([ls, 1.0]), noise, 0.0, 0, 5000]
        with pytest.warns(RuntimeWarning) as record:
            engine.predict(*args, asked)
        text = one_warning(record)
        assert STALL in text, text
        suggested = float(SUGGESTED.search(text).group(1))
        with no_warning():
            followed = engine.predict(*args, suggested)
    assert dense_residual(x, ls, noise, y, followed["cached_alpha"]) <= 1.5 * suggested


# --- the float32 limit below the tolerance: met, no warning -------------------------------

def test_a_solve_whose_float32_limit_is_below_its_tolerance_meets_it():
    """5,000 points in 2-D at noise 0.01, cg_tol 1e-4 (the recommended one):
    float32 reaches below 5e-5 here, but a first run ends just above 1e-4
    through the drift of its recurrence. Continued, aiming below the
    tolerance, the solve meets it without a warning (a run that aimed at
    exactly 1e-4 ended at 1.03e-4 and warned), and the weights meet it in
    float64."""
    n, ls, noise = 5000, 0.5, 0.01
    rng = np.random.default_rng(0)
    x = rng.uniform(0.0, 5.0, size=(n, 2)).astype(np.float32)
    f = np.sin(x @ rng.standard_normal(2)) + np.cos(0.7 * x[:, 0])
    y = (0.485 * f / f.std() + 0.03 * rng.standard_normal(n)).astype(np.float32)
    with ref.ReferenceKernel(x, [ls, 1.0], noise=noise) as kern:
        with no_warning():
            got = engine.predict(kern.provider_info(), y, x[:5], np.float32([ls, 1.0]), noise,
                                 0.0, 0, 1000, 1e-4)
    assert dense_residual(x, ls, noise, y, got["cached_alpha"]) <= 1.5e-4


# --- a singular operator ------------------------------------------------------------------

def duplicated_problem(n=300, duplicates=60):
    """Noise-free targets would be consistent; these carry noise, so two
    equal points with different targets make K y = b have no solution."""
    rng = np.random.default_rng(1)
    x = rng.uniform(0.0, 10.0, size=(n, 2)).astype(np.float32)
    x[-duplicates:] = x[:duplicates]
    y = np.sin(x[:, 0]) * np.cos(x[:, 1]) + 0.1 * rng.standard_normal(n)
    return x, ((y - y.mean()) / y.std()).astype(np.float32)


@pytest.mark.parametrize("steps", [100, 1000, 3000])
def test_a_singular_system_is_named_and_its_answer_is_no_worse_than_zero(steps):
    """Noise 0 with duplicated training points: CG diverges, more steps the
    more. The weights returned are no further from the targets than zero
    (float64 residual at most 1), and the warning names the operator, not
    the steps or the targets' scale."""
    x, y = duplicated_problem()
    ls = 0.5
    with ref.ReferenceKernel(x, [ls, 1.0], noise=0.0) as kern:
        with pytest.warns(RuntimeWarning) as record:
            got = engine.predict(kern.provider_info(), y, x[:5], np.float32([ls, 1.0]), 0.0, 0.0,
                                 0, steps, 1e-4)
    text = one_warning(record)
    assert SINGULAR in text and "a positive noise" in text, text
    assert "max_cg_iter" not in text and "standardise" not in text, text
    assert dense_residual(x, ls, 0.0, y, got["cached_alpha"]) <= 1.0 + 1e-6
    assert np.all(np.isfinite(got["mean"]))


def test_the_sampler_on_a_singular_system_is_named_and_no_worse_than_zero():
    """Task noise [0, 0] with B = I passes the sampler's singular pre-check
    (no task block is singular), but the training points' covariance is:
    three duplicated points. The correction's residual against the
    right-hand side is at most that of zero, and the warning names the
    operator."""
    rng = np.random.default_rng(2)
    n, ls = 200, 0.5
    x = rng.uniform(0.0, 10.0, size=(n, 1)).astype(np.float32)
    x[-3:] = x[:3]
    rhs = rng.standard_normal((n, 2)).astype(np.float32)
    b = np.eye(2, dtype=np.float32)
    with ref.ReferenceKernel(x, [ls, 1.0], noise=0.375) as kern:
        with pytest.warns(RuntimeWarning) as record:
            out = mo.sample_multi_output_pathwise(
                kern.provider_info(), rhs, b, x, np.float32([ls, 1.0]), np.float32([0.0, 0.0]),
                1000, 1e-4)
    text = one_warning(record)
    assert SINGULAR in text and "a positive task_noise" in text, text
    assert "max_cg_iter" not in text, text
    # Test points equal to the training points and B = I: the correction is
    # K u, the operator's product with the solution.
    r = rhs.astype(np.float64) - np.asarray(out["correction"], np.float64)
    assert np.linalg.norm(r) <= np.linalg.norm(rhs.astype(np.float64)) * (1.0 + 1e-5)


# --- a correction that raises the residual is not taken -----------------------------------

MATVEC = ctypes.CFUNCTYPE(ctypes.c_uint8, ctypes.c_int64, ctypes.POINTER(ctypes.c_float),
                          ctypes.POINTER(ctypes.c_float), ctypes.c_int64, ctypes.c_void_p)


class ScaledProducts:
    """A forward_matvec that calls the reference one and scales the product
    of its k-th call (1-based) by scale(k): a covariance routine whose
    products drift, as a front end's may."""

    def __init__(self, kern, scale):
        self.calls = 0
        real = MATVEC(ref.routine_address("forward_matvec"))
        n = kern.n

        def matvec(handle, out, inp, cols, err):
            self.calls += 1
            status = real(handle, out, inp, cols, err)
            factor = scale(self.calls)
            if factor != 1.0:
                view = np.ctypeslib.as_array(out, shape=(n * cols,))
                view *= np.float32(factor)
            return status

        self.routine = MATVEC(matvec)  # kept alive with this object
        self.address = ctypes.cast(self.routine, ctypes.c_void_p).value


def test_a_correction_that_raises_the_residual_is_not_taken():
    """The first run's products are 1% too large: its recurrence meets 1e-5
    at step k while its true residual is near 1e-2. The continuation has one
    step, on a product 1/8 of the true one: x plus that step is further from
    the targets. The weights returned are the first run's, and the warning
    gives the cause of that run: a stall (its estimate met 1e-5 far from the
    truth), not the step cap the correction ran into."""
    x, y = quick_start_data(200)
    ls, noise, tol = 0.5, 0.1, 1e-5
    with ref.ReferenceKernel(x, [ls, 1.0], noise=noise) as kern:
        def predict(steps, scale):
            products = ScaledProducts(kern, scale)
            info = kern.provider_info(forward_matvec=products.address)
            with warnings.catch_warnings(record=True) as record:
                warnings.simplefilter("always")
                out = engine.predict(info, y, x[:3], np.float32([ls, 1.0]), noise, 0.0, 0, steps,
                                     tol)
            return out, products.calls, [str(w.message) for w in record]

        # k: the last step cap at which the first run uses every step (its
        # steps and one check, nothing continued).
        drifted = lambda call: 1.01  # noqa: E731
        k = 1
        while predict(k + 1, drifted)[1] == k + 2:
            k += 1
        first, _, _ = predict(k, lambda call: 1.01 if call <= k else 1.0)
        scale = lambda call: 1.01 if call <= k else 0.125 if call == k + 2 else 1.0  # noqa: E731
        got, calls, texts = predict(k + 1, scale)
    assert calls == k + 3, "the first run, its check, one step and its check"
    np.testing.assert_array_equal(got["cached_alpha"], first["cached_alpha"])
    assert len(texts) == 1 and STALL in texts[0] and "max_cg_iter" not in texts[0], texts
