"""Helpers shared by the tests of the Python extension modules."""
import contextlib

import numpy as np
import pytest

NO_DEVICE_OBJECTS = {"contexts": 0, "device_buffers": 0, "host_buffers": 0}

# The keys of a prediction dictionary, in order.
PREDICT_KEYS = [
    "mean", "variance", "std", "alpha_time_s", "mean_time_s", "variance_time_s", "total_time_s",
    "love_root_time_s", "exact_block_cols", "exact_cross_mode", "exact_cg_block_count",
    "exact_cg_total_iterations", "exact_cg_max_iterations", "exact_alloc_time_s",
    "exact_cross_time_s", "exact_diag_time_s", "exact_solve_time_s", "exact_post_time_s",
    "love_alloc_time_s", "love_cross_time_s", "love_diag_time_s", "love_post_time_s",
    "love_cross_strategy", "love_cross_chunk_width", "provider_state_update_skipped",
    "alpha_cache_used", "love_root_cache_used", "output_copy_time_s",
]


def raises_exception(match=None):
    """The modules report every failure as a plain Exception, never a subclass."""

    class _Exact:
        def __enter__(self):
            self.ctx = pytest.raises(Exception, match=match)
            self.info = self.ctx.__enter__()
            return self.info

        def __exit__(self, *exc):
            handled = self.ctx.__exit__(*exc)
            assert type(self.info.value) is Exception, repr(self.info.value)
            return handled

    return _Exact()


def device_objects_released(module):
    """Body of an autouse fixture: no injected allocation failure around the
    test, and after it `module` holds no context or buffer."""
    module._inject_device_failure("alloc", 0)
    yield
    module._inject_device_failure("alloc", 0)
    assert module._live_device_counts() == NO_DEVICE_OBJECTS


def trusted(info, **changes):
    """A copy of the provider description `info` with `changes`, as a front
    end without the describe routine hands it: the engine cannot ask the
    object, so it trusts the description and measures the arrays against it."""
    info = dict(info, **changes)
    info.pop("describe", None)
    return info


def device_objects_released_in(modules):
    """device_objects_released for several modules at once."""
    for module in modules:
        module._inject_device_failure("alloc", 0)
    yield
    for module in modules:
        assert module._live_device_counts() == NO_DEVICE_OBJECTS, module.__name__


@contextlib.contextmanager
def objects_put_back(kernels):
    """Asserts that the block leaves each covariance object with the
    hyperparameters and noise it had when the block began."""
    before = [(k.params.copy(), k.noise) for k in kernels]
    yield
    for k, (params, noise) in zip(kernels, before):
        np.testing.assert_array_equal(k.params, params)
        assert k.noise == noise
