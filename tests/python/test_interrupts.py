"""Ctrl-C during a long call: the engine looks for pending signals between
iterations and inside its solves, releases everything and lets the signal's
KeyboardInterrupt through."""
import os
import signal
import subprocess
import sys
import time

import pytest

# Each child starts a call far longer than any test, prints "running" from the
# last Python code the call runs before its long loops, reports how the call
# ended and the module's live device objects.
# A child started from a shell without job control (a command run in the
# background, as a CI runner may) inherits SIGINT ignored, and Python then
# keeps it ignored: the child restores Python's own handler first.
SETUP = r"""
import signal
signal.signal(signal.SIGINT, signal.default_int_handler)
import sys
import numpy as np
import norvane_jit_engine as engine
import norvane_reference as ref

rng = np.random.default_rng(3)
n = 100
x = np.sort(rng.uniform(0.0, 4.0, n)).reshape(-1, 1).astype(np.float32)
y = np.sin(2.0 * x[:, 0]).astype(np.float32)
"""

# Training announces its first iteration, then sends no further progress event
# (interval 10**12): only the engine's own checks can stop it.
TRAIN = r"""
def first_iteration(event):
    if event["phase"] == "iteration":
        print("running", flush=True)


def call(info):
    engine.train(info, y, np.array([1.0, 1.0], np.float32), 0.1, 10 ** 9, 0.01,
                 8, 1000, 1e-7, 10, False, False, True, 50, 0.5, 0, 0.0,
                 False, 10, 1e-4, True, 1e-6, 0.01, first_iteration, 10 ** 12)
"""

# An exact variance with tolerance 0 runs every one of its 10**9 CG
# iterations; the test inputs are the last argument converted before them.
PREDICT = r"""
class Announcing:
    def __array__(self, dtype=None, copy=None):
        print("running", flush=True)
        return np.linspace(0.0, 4.0, 50, dtype=np.float32).reshape(-1, 1)

    @property
    def shape(self):
        return (50, 1)


def call(info):
    engine.predict(info, y, Announcing(), np.array([1.0, 1.0], np.float32), 0.1, 0.0, 2,
                   10 ** 9, 0.0)
"""

# A LOVE variance with a root of rank n over 3000 points: its Lanczos steps
# run far longer than any test (the mean's solve takes one CG step).
PREDICT_LOVE = r"""
n = 3000
x = np.sort(rng.uniform(0.0, 30.0, n)).reshape(-1, 1).astype(np.float32)
y = np.sin(2.0 * x[:, 0]).astype(np.float32)


class Announcing:
    def __array__(self, dtype=None, copy=None):
        print("running", flush=True)
        return np.linspace(0.0, 30.0, 50, dtype=np.float32).reshape(-1, 1)

    @property
    def shape(self):
        return (50, 1)


def call(info):
    engine.predict(info, y, Announcing(), np.array([1.0, 1.0], np.float32), 0.1, 0.0, 1, 1, 0.0,
                   10, n)
"""

# 10**12 timed repetitions of the forward product.
BENCHMARK = r"""
import norvane_jit_engine_prediction as engine


class Announcing:
    def __array__(self, dtype=None, copy=None):
        print("running", flush=True)
        return np.ones(n, dtype=np.float32)


def call(info):
    engine.benchmark_provider_ops(info, Announcing(), 1, 0, 10 ** 12, 0)
"""

# Mixed training with one categorical variable, announced like TRAIN.
TRAIN_MIXED = r"""
import norvane_jit_engine_mixed as engine


def first_iteration(event):
    if event["phase"] == "iteration":
        print("running", flush=True)


def call(info):
    codes = (np.arange(n) % 3).reshape(-1, 1)
    engine.train_mixed([info, y, np.array([1.0, 1.0], np.float32), 0.1, codes,
                        [{"levels": 3, "kernel_type": "cr"}], np.zeros(3, np.float32),
                        10 ** 9, 0.01, 8, 1000, 1e-7, 10, False, 0, 0, False, 10, 1e-4,
                        first_iteration, 10 ** 12])
"""

# The mixed exact variance: one solve per test point, 10**6 test points.
# The level counts are the last array converted.
MIXED_EXACT = r"""
import norvane_jit_engine_mixed_prediction_exact as engine

n_test = 10 ** 6


class Announcing:
    def __array__(self, dtype=None, copy=None):
        print("running", flush=True)
        return np.ones(1, dtype=np.int32)


def call(info):
    engine.predict_mixed_exact(
        info, y, np.linspace(0.0, 4.0, n_test, dtype=np.float32).reshape(-1, 1),
        np.zeros(n, np.int32), np.zeros(n_test, np.int32), np.array([1.0, 1.0], np.float32),
        0.1, 0.0, np.ones(1, np.float32), np.zeros(1, np.int32), Announcing(), n, n_test, 1, 1,
        10 ** 9, 0.0, 0, 0, 0)
"""

# The six functions of the multi-output module. The trainers announce their
# first iteration like TRAIN; the predictors and samplers announce from their
# test inputs, the last array they convert. The samplers' single solve (tolerance
# 0) ends only at a breakdown: over 6000 points that is far beyond any test.
MULTI_OUTPUT_SETUP = r"""
import norvane_jit_engine_multi_output as engine

SPEC = [{"levels": 3, "kernel_type": "cr"}]
PARAMS = np.array([1.0, 1.0], np.float32)
TASK_MATRIX = np.array([[1.0, 0.5], [0.5, 1.0]], np.float32)


def targets():
    return np.stack([y, np.cos(x[:, 0])], axis=1).astype(np.float32)


def codes(count):
    return (np.arange(count) % 3).reshape(-1, 1).astype(np.int32)


def first_iteration(event):
    if event["phase"] == "iteration":
        print("running", flush=True)


class AnnouncingTestInputs:
    def __init__(self, count):
        self.shape = (count, 1)

    def __array__(self, dtype=None, copy=None):
        print("running", flush=True)
        return np.linspace(0.0, 4.0, self.shape[0], dtype=np.float32).reshape(-1, 1)
"""

LARGE_PROBLEM = r"""
n = 6000
x = np.sort(rng.uniform(0.0, 40.0, n)).reshape(-1, 1).astype(np.float32)
y = np.sin(2.0 * x[:, 0]).astype(np.float32)
"""

MULTI_OUTPUT_CALLS = {
    "train_multi_output": r"""
def call(info):
    engine.train_multi_output(info, targets(), PARAMS, np.array([True, True]), None, 1.0,
                              np.zeros(2, np.float32), 2, 10 ** 9, 0.01, -1, False, 8, 1000,
                              0.01, 10, 0, 0.5, 50, 10, 0.0, False, None, first_iteration,
                              10 ** 12)
""",
    "train_multi_output_mixed": r"""
def call(info):
    engine.train_multi_output_mixed(info, targets(), PARAMS, np.full(2, 0.1, np.float32), 1.0,
                                    np.zeros(2, np.float32), 2, codes(n), SPEC,
                                    np.zeros(3, np.float32), 10 ** 9, 0.01, -1, False, 8, 1000,
                                    0.01, 10, 0, 0.5, 0, 50, 10, 0.0, False, first_iteration,
                                    10 ** 12)
""",
    # An exact variance with tolerance 0 runs every one of its 10**9 CG iterations.
    "predict_multi_output": r"""
def call(info):
    engine.predict_multi_output(info, np.ones((n, 2), np.float32), np.eye(2, dtype=np.float32),
                                np.ones(2, np.float32), AnnouncingTestInputs(50), PARAMS, 0.1, 2,
                                10 ** 9, 0.0)
""",
    # One solve per test point, 10**6 test points.
    "predict_multi_output_mixed": r"""
def call(info):
    engine.predict_multi_output_mixed(info, np.ones((n, 2), np.float32),
                                      np.eye(2, dtype=np.float32), np.ones(2, np.float32),
                                      AnnouncingTestInputs(10 ** 6), PARAMS, 0.1, codes(n),
                                      codes(10 ** 6), np.zeros(3, np.float32), SPEC, 2, 10 ** 9,
                                      0.0)
""",
    "sample_multi_output_pathwise": LARGE_PROBLEM + r"""
def call(info):
    engine.sample_multi_output_pathwise(info, targets(), TASK_MATRIX, AnnouncingTestInputs(50),
                                        PARAMS, np.full(2, 0.1, np.float32), 10 ** 9, 0.0)
""",
    "sample_multi_output_mixed_pathwise": LARGE_PROBLEM + r"""
def call(info):
    engine.sample_multi_output_mixed_pathwise(info, targets(), TASK_MATRIX,
                                              AnnouncingTestInputs(50), PARAMS,
                                              np.full(2, 0.1, np.float32), codes(n), codes(50),
                                              np.zeros(3, np.float32), SPEC, 10 ** 9, 0.0)
""",
}

RUN = r"""
with ref.ReferenceKernel(x, [1.0, 1.0], noise=0.1) as k:
    try:
        call(k.provider_info())
    except KeyboardInterrupt:
        print("KeyboardInterrupt", engine._live_device_counts(), flush=True)
        sys.exit(0)
print("returned", flush=True)
sys.exit(1)
"""


@pytest.mark.parametrize("body", [TRAIN, PREDICT, PREDICT_LOVE, BENCHMARK, TRAIN_MIXED,
                                  MIXED_EXACT]
                         + [MULTI_OUTPUT_SETUP + body for body in MULTI_OUTPUT_CALLS.values()],
                         ids=["train", "predict", "predict LOVE", "benchmark_provider_ops",
                              "train_mixed", "predict_mixed_exact"] + list(MULTI_OUTPUT_CALLS))
def test_sigint_stops_a_long_call_with_keyboard_interrupt_and_releases_everything(body):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               OMP_NUM_THREADS="1")
    if "ASAN_OPTIONS" in env:
        # What these children release is checked below through the module's
        # own live counts. The sanitizer's exit-time leak scan of an
        # interrupted child has crashed inside its own thread-stopping tracer
        # on a loaded machine ("Tracer caught signal 11"), failing a run that
        # found nothing; the parent process keeps its leak scan.
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    child = subprocess.Popen([sys.executable, "-c", SETUP + body + RUN], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "running", child.stderr.read()
        # Past the announcing Python code: the signal lands inside the engine.
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("the call did not stop on SIGINT")
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    assert out.strip() == ("KeyboardInterrupt "
                           "{'contexts': 0, 'device_buffers': 0, 'host_buffers': 0}")


# Both LMC trainers over one latent and two tasks, announced like TRAIN.
LMC_SETUP = r"""
import norvane_jit_engine_lmc as engine

TARGETS = np.stack([y, np.cos(x[:, 0])], axis=1).astype(np.float32)


def first_iteration(event):
    if event["phase"] == "iteration":
        print("running", flush=True)
"""

LMC_CALLS = {
    "train_lmc": r"""
def call(info):
    engine.train_lmc([info], [[1.0, 1.0]], [[True, True]], TARGETS, 2, 10 ** 9, 0.01, False, 8,
                     1000, 1e-7, 10, 0, 0.5, 20, [0.1, 0.1], None, False, [0.0, 0.0],
                     first_iteration, 10 ** 12)
""",
    "train_lmc_mixed": r"""
def call(info):
    codes = (np.arange(n) % 3).reshape(-1, 1).astype(np.int32)
    engine.train_lmc_mixed([info], [[1.0, 1.0]], TARGETS, 2, [codes],
                           [[{"levels": 3, "kernel_type": "cr"}]], [np.zeros(3, np.float32)],
                           10 ** 9, 0.01, False, 8, 1000, 1e-7, 10, 0, 0.5, 20, [0.1, 0.1], None,
                           False, [0.0, 0.0], 0, first_iteration, 10 ** 12)
""",
}


@pytest.mark.parametrize("body", list(LMC_CALLS.values()), ids=list(LMC_CALLS))
def test_sigint_stops_lmc_training_with_keyboard_interrupt_and_releases_everything(body):
    test_sigint_stops_a_long_call_with_keyboard_interrupt_and_releases_everything(
        LMC_SETUP + body)
