"""Ctrl-C during a long call: the engine looks for pending signals between
iterations and inside its solves, releases everything and lets the signal's
KeyboardInterrupt through."""
import os
import signal
import subprocess
import sys
import time

import pytest

# A training run far longer than any test: it announces its first iteration,
# then sends no further progress event (interval 10**12), so only the engine's
# own signal checks can stop it.
CHILD = r"""
import sys
import numpy as np
import norvane_jit_engine as engine
import norvane_reference as ref

rng = np.random.default_rng(3)
n = 100
x = np.sort(rng.uniform(0.0, 4.0, n)).reshape(-1, 1).astype(np.float32)
y = np.sin(2.0 * x[:, 0]).astype(np.float32)


def first_iteration(event):
    if event["phase"] == "iteration":
        print("running", flush=True)


with ref.ReferenceKernel(x, [1.0, 1.0], noise=0.1) as k:
    try:
        engine.train(k.provider_info(), y, np.array([1.0, 1.0], np.float32), 0.1, 10 ** 9, 0.01,
                     8, 1000, 1e-7, 10, False, False, True, 50, 0.5, 0, 0.0,
                     False, 10, 1e-4, True, 1e-6, 0.01, first_iteration, 10 ** 12)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", engine._live_device_counts(), flush=True)
        sys.exit(0)
print("train returned", flush=True)
sys.exit(1)
"""


def test_sigint_stops_a_long_train_with_keyboard_interrupt_and_releases_everything():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               OMP_NUM_THREADS="1")
    child = subprocess.Popen([sys.executable, "-c", CHILD], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "running"
        # Past the callback: the signal lands inside the engine's own loops.
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail("train did not stop on SIGINT")
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    assert out.strip() == ("KeyboardInterrupt "
                           "{'contexts': 0, 'device_buffers': 0, 'host_buffers': 0}")
