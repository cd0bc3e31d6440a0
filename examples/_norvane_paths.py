"""Lets the examples and benchmarks run from a checkout: the built engine
modules (build/python) and the front end (frontend/python) go to the front of
sys.path, and where torch is not installed the tests' stand-in package for it
is put at the end."""

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def add_checkout_modules():
    """build/python and frontend/python before anything else on sys.path."""
    for path in (os.path.join(ROOT, "build", "python"), os.path.join(ROOT, "frontend", "python")):
        if path not in sys.path:
            sys.path.insert(0, path)


def add_torch_stand_in():
    """The engine's task covariance imports torch without using it; where torch
    is not installed, the tests' stand-in package serves."""
    try:
        import torch  # noqa: F401
    except ImportError:
        sys.path.append(os.path.join(ROOT, "tests", "stubs"))
