import ctypes
import os
import sys
import time

# numpy's own BLAS threads wait by spinning: on a loaded machine a float64
# reference of a few hundred points then takes seconds. One thread is plenty
# for the references, and nothing else in the process spins for cores.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

_root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
for _p in (os.path.join(os.environ.get("NORVANE_BUILD_DIR", os.path.join(_root, "build")), "python"),
           os.path.join(_root, "frontend", "python")):
    if _p not in sys.path:
        sys.path.insert(0, _p)

# The task covariance of the multi-output modules imports torch without using
# it; where torch is not installed, the tests' stand-in package serves.
try:
    import torch  # noqa: F401
except ImportError:
    sys.path.append(os.path.join(_root, "tests", "stubs"))


# The sanitizer run (make test-sanitize) checks for leaks as the interpreter
# exits: LeakSanitizer stops every thread of the process and scans their stacks.
# Left to themselves, the OpenMP runtime's idle workers are still parked then,
# or ending where the last parallel region ran on fewer of them, and that
# stop-the-world can crash in its own tracer ("Tracer caught signal 11") on a
# busy host, failing a run that found nothing. So, when the process runs under
# the leak checker, the pool is ended once the session is over, while nothing
# runs on it, and the exit-time check meets this thread alone. The check itself
# stays as it is: at exit, with the suppressions of tests/sanitizers/lsan.supp.
_OMP_PAUSE_HARD = 2
# How long ending workers may take to leave on a loaded host before the check
# runs anyway, with those workers still there.
_POOL_END_TIMEOUT_S = 10.0


def _under_leak_checker():
    return hasattr(ctypes.CDLL(None), "__lsan_do_leak_check")


def _end_openmp_pool():
    try:
        # The engine's OpenMP runtime, if a module loaded it.
        runtime = ctypes.CDLL("libgomp.so.1", mode=os.RTLD_NOLOAD | os.RTLD_LAZY)
    except OSError:
        return
    # The workers leave after this returns: wait until they are gone.
    if runtime.omp_pause_resource_all(_OMP_PAUSE_HARD) != 0:
        return
    deadline = time.monotonic() + _POOL_END_TIMEOUT_S
    while len(os.listdir("/proc/self/task")) > 1 and time.monotonic() < deadline:
        time.sleep(0.01)


def pytest_unconfigure(config):
    if _under_leak_checker():
        _end_openmp_pool()
