"""The process's OpenMP pool on a shared host: idle workers spin briefly and
then sleep unless the environment says otherwise, whichever of the engine's
libraries is loaded first, and the environment is left as it was; a BLAS with
a thread pool of its own is confined to the calling thread. Each case runs in
a fresh interpreter, since the OpenMP runtime reads its settings once."""

import glob
import os
import re
import subprocess
import sys

import pytest

# Loads one of the engine's libraries first, then prints the OpenMP runtime's
# settings (on stderr) and the variables as the C library sees them.
SHOW_SETTINGS = """
import ctypes, sys
if sys.argv[1] == "module":
    import norvane_jit_engine
else:
    import norvane_reference
    norvane_reference.load_library()
libc = ctypes.CDLL(None)
libc.getenv.restype = ctypes.c_char_p
for name in (b"OMP_WAIT_POLICY", b"GOMP_SPINCOUNT"):
    value = libc.getenv(name)
    print(name.decode(), "unset" if value is None else value.decode())
ctypes.CDLL("libgomp.so.1").omp_display_env(1)
"""

THREAD_VARIABLES = ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "OMP_NUM_THREADS",
                    "OPENBLAS_NUM_THREADS")


def child_env(**settings):
    env = {k: v for k, v in os.environ.items() if k not in THREAD_VARIABLES}
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"  # settings are checked here, not leaks
    env.update(settings)
    return env


def runtime_settings(first, **settings):
    child = subprocess.run([sys.executable, "-c", SHOW_SETTINGS, first],
                           env=child_env(**settings), capture_output=True, text=True,
                           timeout=120)
    assert child.returncode == 0, child.stderr
    seen = dict(line.split(" ", 1) for line in child.stdout.splitlines())
    runtime = dict(re.findall(r"^\s*(OMP_WAIT_POLICY|GOMP_SPINCOUNT) = '([^']*)'",
                              child.stderr, re.M))
    return seen, runtime


@pytest.mark.parametrize("first", ["module", "frontend"])
@pytest.mark.parametrize("settings,policy,spin,left", [
    pytest.param({}, "PASSIVE", "1000", {"OMP_WAIT_POLICY": "unset", "GOMP_SPINCOUNT": "unset"},
                 id="unset-short-spin-environment-untouched"),
    pytest.param({"OMP_WAIT_POLICY": "active"}, "ACTIVE", "30000000000",
                 {"OMP_WAIT_POLICY": "active", "GOMP_SPINCOUNT": "unset"}, id="active-stands"),
    pytest.param({"OMP_WAIT_POLICY": "passive"}, "PASSIVE", "0",
                 {"OMP_WAIT_POLICY": "passive", "GOMP_SPINCOUNT": "unset"}, id="passive-stands"),
    pytest.param({"GOMP_SPINCOUNT": "7"}, "PASSIVE", "7",
                 {"OMP_WAIT_POLICY": "unset", "GOMP_SPINCOUNT": "7"}, id="spincount-stands"),
])
def test_idle_waiting_of_the_openmp_runtime(first, settings, policy, spin, left):
    # libgomp reports an unset policy as PASSIVE; its spin count tells the
    # cases apart (300000 when nothing set it).
    seen, runtime = runtime_settings(first, **settings)
    assert runtime == {"OMP_WAIT_POLICY": policy, "GOMP_SPINCOUNT": spin}
    assert seen == left


def _pthreads_blas_dirs():
    dirs = [os.environ.get("NORVANE_TEST_PTHREADS_BLAS_DIR", "")]
    dirs += glob.glob("/usr/lib/*/openblas-pthread")
    return [d for d in dirs if d and os.path.isfile(os.path.join(d, "libopenblas.so.0"))]


# Trains a small matrix-free model (the preconditioner's products on the BLAS,
# between the front end's parallel products) and prints the build and thread
# count of the bound BLAS.
CONFINED_TRAINING = """
import ctypes, numpy as np
import norvane_jit_engine as engine, norvane_reference as ref
blas = [l.split()[-1] for l in open("/proc/self/maps") if "libopenblas" in l][0]
lib = ctypes.CDLL(blas)
rng = np.random.default_rng(0)
x = rng.uniform(0, 1, (700, 2)).astype(np.float32)
y = np.sin(6 * x[:, 0]).astype(np.float32)
with ref.ReferenceKernel(x, [0.3, 1.0], noise=0.05) as kern:
    r = engine.train(kern.provider_info(), y, np.array([0.3, 1.0], np.float32), 0.05, 2, 0.05,
                     4, 20, 0.01, 5, False, False, True, 20, 0.5, 0, 0.0)
assert np.isfinite(r["final_nll"])
print(lib.openblas_get_parallel(), lib.openblas_get_num_threads())
"""


@pytest.mark.skipif(not _pthreads_blas_dirs(), reason="no POSIX-threads build of OpenBLAS here")
def test_blas_with_own_pool_is_confined_to_calling_thread():
    env = child_env(OMP_NUM_THREADS="4", LD_LIBRARY_PATH=_pthreads_blas_dirs()[0])
    child = subprocess.run([sys.executable, "-c", CONFINED_TRAINING], env=env,
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["1", "1"]  # POSIX-threads build, one thread
    assert child.stderr.count("runs a thread pool of its own") == 1
