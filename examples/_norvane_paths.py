"""Lets the examples and benchmarks run from a checkout: the built engine
modules (build/python) and the front end (frontend/python) go on sys.path
after the PYTHONPATH entries, and where torch is not installed the tests' stand-in package for it
is put at the end."""

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def add_checkout_modules():
    """build/python and frontend/python on sys.path right after the PYTHONPATH
    entries: a build directory named there (`make demo BUILD_DIR=...` names
    its own) wins, and the checkout's build wins over an installed copy."""
    given = {os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p}
    at = 0
    for i, entry in enumerate(sys.path):
        if entry and os.path.abspath(entry) in given:
            at = i + 1
    for path in (os.path.join(ROOT, "build", "python"), os.path.join(ROOT, "frontend", "python")):
        if path not in sys.path:
            sys.path.insert(at, path)
            at += 1


def add_torch_stand_in():
    """The engine's task covariance imports torch without using it; where torch
    is not installed, the tests' stand-in package serves."""
    try:
        import torch  # noqa: F401
    except ImportError:
        sys.path.append(os.path.join(ROOT, "tests", "stubs"))
