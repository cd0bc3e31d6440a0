"""Helpers shared by the tests of the Python extension modules."""
import pytest

NO_DEVICE_OBJECTS = {"contexts": 0, "device_buffers": 0, "host_buffers": 0}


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
