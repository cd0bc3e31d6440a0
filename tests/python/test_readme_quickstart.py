"""The README's quick start, run as it stands: the first python code block
under its "## Quick start" heading is executed from the checkout's root, and
what it promises is held against a dense float64 GP at the hyperparameters it
learned (the means of a tight solve, variances with the noise included)."""
import os
import re
import sys

import numpy as np
import pytest

import norvane_dense_gp as dense
# Imported here, from the build the test run was given (conftest), so that the
# block's own sys.path entries find these modules already loaded.
import norvane_jit_engine  # noqa: F401
import norvane_reference  # noqa: F401

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def quick_start_block():
    """The code of the first ```python block of the "## Quick start" section."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = re.search(r"^## Quick start\n(.*?)(?=^## )", text, re.M | re.S)
    assert section, 'README.md has no "## Quick start" section'
    block = re.search(r"^```python\n(.*?)^```", section.group(1), re.M | re.S)
    assert block, "the quick start section has no ```python code block"
    return block.group(1)


@pytest.fixture(scope="module")
def ran():
    """The namespace the quick start leaves behind, and what it printed."""
    code = compile(quick_start_block(), "README.md (quick start)", "exec")
    saved_path, saved_cwd = list(sys.path), os.getcwd()
    namespace = {"__name__": "readme_quick_start"}
    try:
        os.chdir(ROOT)
        exec(code, namespace)
    finally:
        os.chdir(saved_cwd)
        sys.path[:] = saved_path
    return namespace


def test_quick_start_runs_and_learns_the_noise(ran):
    fit = ran["fit"]
    assert fit["iterations"] >= 1 and np.isfinite(fit["final_nll"])
    assert all(p > 0 for p in fit["params"]) and len(fit["params"]) == 2
    # The data carry noise of variance 0.01; 400 points pin it down to well
    # within a factor of two.
    assert 0.005 < fit["noise"] < 0.02, fit["noise"]
    assert ran["kern"].closed


def test_quick_start_predictions_match_dense_float64(ran):
    fit, pred = ran["fit"], ran["pred"]
    params = dense.DenseGPParams(np.array(fit["params"][:1]), fit["params"][1], fit["noise"],
                                 fit["mean"])
    mean, var = dense.predict(ran["x"], ran["y"], ran["x_new"], params)
    assert pred["mean"].dtype == np.float32 and pred["mean"].shape == (len(ran["x_new"]),)
    # 1000 CG steps to a relative residual of 1e-4 in float32.
    np.testing.assert_allclose(pred["mean"], mean, rtol=0, atol=2e-3)
    # The README says the variance includes the noise: the dense one does too.
    np.testing.assert_allclose(pred["variance"], var, rtol=0.05)
    np.testing.assert_array_equal(pred["std"], np.sqrt(pred["variance"]))
