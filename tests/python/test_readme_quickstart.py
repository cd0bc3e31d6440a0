"""The README's examples, run as they stand: the first python code block under
its "## Quick start" heading and under its categorical-inputs heading are executed
from the checkout's root with RuntimeWarning as an error (the settings the
README recommends are met without a warning), and what they promise is held
against a dense float64 GP at the hyperparameters they learned (the means of
a tight solve, variances with the noise included)."""
import os
import re
import sys
import warnings

import numpy as np
import pytest

import norvane_categorical as nc
import norvane_dense_gp as dense
# Imported here, from the build the test run was given (conftest), so that the
# block's own sys.path entries find these modules already loaded.
import norvane_jit_engine  # noqa: F401
import norvane_reference  # noqa: F401

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def python_block(heading):
    """The code of the first ```python block of the README's section under
    `heading` (a whole heading line), up to the next heading of its level."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    level = heading.split(" ")[0]
    section = re.search("^" + re.escape(heading) + r"\n(.*?)(?=^" + level + " |\\Z)", text,
                        re.M | re.S)
    assert section, f"README.md has no {heading!r} section"
    block = re.search(r"^```python\n(.*?)^```", section.group(1), re.M | re.S)
    assert block, f"the section {heading!r} has no ```python code block"
    return block.group(1)


def run_block(heading):
    """The namespace the block under `heading` leaves behind."""
    code = compile(python_block(heading), f"README.md ({heading})", "exec")
    saved_path, saved_cwd = list(sys.path), os.getcwd()
    namespace = {"__name__": "readme_quick_start"}
    try:
        os.chdir(ROOT)
        with warnings.catch_warnings():
            warnings.simplefilter("error", RuntimeWarning)
            exec(code, namespace)
    finally:
        os.chdir(saved_cwd)
        sys.path[:] = saved_path
    return namespace


@pytest.fixture(scope="module")
def ran():
    return run_block("## Quick start")


def test_quick_start_trains_on_standardised_targets(ran):
    ys, fit = ran["ys"], ran["fit"]
    np.testing.assert_allclose([ys.mean(), ys.std()], [0.0, 1.0], atol=1e-5)
    assert fit["iterations"] >= 1 and np.isfinite(fit["final_nll"])
    assert all(p > 0 for p in fit["params"]) and len(fit["params"]) == 2
    # The data carry noise of variance 0.01 in the targets' units; 400 points
    # pin it down to well within a factor of two.
    noise = fit["noise"] * ran["y_std"] ** 2
    assert 0.005 < noise < 0.02, noise
    # The block's prediction settings are docs/accuracy.md's for a noise
    # of at least 0.01 of the standardised targets' variance.
    assert fit["noise"] >= 0.01, fit["noise"]
    assert ran["kern"].closed


def test_quick_start_predicts_the_dense_posterior_in_the_targets_units(ran):
    """The block's `mean` and `std`, mapped back to the targets' units, are
    those of the dense float64 GP at the learned hyperparameters, and its
    variances are the exact ones docs/accuracy.md recommends, not LOVE's."""
    fit, pred = ran["fit"], ran["pred"]
    assert pred["exact_cg_block_count"] >= 1, "the quick start does not take exact variances"
    params = dense.DenseGPParams(np.array(fit["params"][:1]), fit["params"][1], fit["noise"],
                                 fit["mean"])
    mean, var = dense.predict(ran["x"], ran["ys"], ran["x_new"], params)
    y_mean, y_std = ran["y_mean"], ran["y_std"]
    assert ran["mean"].shape == ran["std"].shape == (len(ran["x_new"]),)
    # 1000 CG steps to a relative residual of 1e-4 in float32.
    np.testing.assert_allclose(ran["mean"], y_mean + y_std * mean, rtol=0, atol=2e-3 * y_std)
    # The README says the variance includes the noise: the dense one does too.
    # An exact variance solved to 1e-4 is within a few 1e-5 of it.
    np.testing.assert_allclose(ran["std"], y_std * np.sqrt(var), rtol=1e-3)
    np.testing.assert_array_equal(pred["std"], np.sqrt(pred["variance"]))


@pytest.fixture(scope="module")
def ran_mixed():
    return run_block("### Categorical inputs: from string labels to a prediction")


def test_train_mixed_example_trains_from_string_labels(ran_mixed):
    fit, spec = ran_mixed["fit"], ran_mixed["spec"]
    assert fit["status"] == "trained" and ran_mixed["kern"].closed
    x, codes, ys = ran_mixed["x"], ran_mixed["codes"], ran_mixed["ys"]
    mats = nc.correlations(spec, nc.constrain(spec, fit["cat_params"]))
    learned = nc.mixed_nll(x, codes, ys, *fit["params"], fit["noise"], fit["mean"], mats)
    start_mats = nc.correlations(spec, nc.constrain(spec, np.full(3, -1.5)))
    start = nc.mixed_nll(x, codes, ys, *ran_mixed["start"], 0.1, 0.0, start_mats)
    # The exact likelihood per point fell by far more than any estimate's
    # noise (from about 1.21 to about -0.43).
    assert learned < start - 0.5, (learned, start)
    # The data carry noise of standard deviation 0.1 in the targets' units.
    true_noise = (0.1 / ran_mixed["y_std"]) ** 2
    assert 0.5 * true_noise < fit["noise"] < 2.0 * true_noise, fit["noise"]


def test_train_mixed_example_predicts_the_dense_posterior(ran_mixed):
    """The example's mean and standard deviation, in the targets' units, are
    those of the dense float64 GP at the learned hyperparameters."""
    fit, spec, r = ran_mixed["fit"], ran_mixed["spec"], ran_mixed
    mats = nc.correlations(spec, nc.constrain(spec, fit["cat_params"]))
    mean, var = nc.predict_mixed(r["x"], r["codes"], r["ys"], r["x_new"], r["codes_new"],
                                 *fit["params"], fit["noise"], fit["mean"], mats)
    y_mean, y_std = r["y_mean"], r["y_std"]
    np.testing.assert_allclose(r["mean"], y_mean + y_std * mean, rtol=0, atol=2e-3 * y_std)
    np.testing.assert_allclose(r["std"], y_std * np.sqrt(var), rtol=0.03)
