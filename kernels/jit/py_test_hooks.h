// Test hooks that an engine module may list in its function table. Each
// extension module carries its own copy of the device layer, so tests must
// read the counts of the module under test, through the module itself.
// Production callers never use them.
//
//   _live_device_counts() -> {"contexts": int, "device_buffers": int,
//                             "host_buffers": int}
//   _inject_device_failure(op, k) -> None
//       op: "alloc", "copy", "launch", "sync" or "gemm"; the k-th call of op
//       (1-based, counted from now) fails. k <= 0 clears every injection.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace norvane::kernels::jit::py_test_hooks {

PyObject* live_device_counts(PyObject* self, PyObject* unused);
PyObject* inject_device_failure(PyObject* self, PyObject* args);

// Table entries for the two hooks, named as above.
inline constexpr PyMethodDef kLiveDeviceCounts = {
    "_live_device_counts", live_device_counts, METH_NOARGS,
    "Test hook: live device contexts, device buffers and host staging buffers."};
inline constexpr PyMethodDef kInjectDeviceFailure = {
    "_inject_device_failure", inject_device_failure, METH_VARARGS,
    "Test hook: make the k-th device operation of a kind fail (k <= 0 clears)."};

}  // namespace norvane::kernels::jit::py_test_hooks
