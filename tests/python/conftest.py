import os
import sys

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
