// Bulk copies between numpy arrays and host staging buffers: one ctypes
// memmove of 4 x count bytes, so that no element passes through a Python
// object. The caller holds the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "device/buffer.h"
#include "device/status.h"
#include "kernels/jit/py_ref.h"

namespace norvane::kernels::py_conversion {

// Copies the first `count` float32 values of `array` into `host`.
// The array is first passed through numpy.ascontiguousarray(array,
// dtype=float32), which returns a C-contiguous float32 array unchanged and
// converts anything else (another dtype, a strided view, a list). Fails,
// copying nothing, when count is negative, when the converted array or `host`
// holds fewer than `count` elements, or with the interpreter's text when a
// Python step fails.
Status bulk_copy_to_host_buffer(PyObject* array, const device::HostStagingBuffer<float>& host,
                                std::int64_t count);

// The same for 32-bit integers (the conversion is to int32).
Status bulk_copy_int32_to_host_buffer(PyObject* array,
                                      const device::HostStagingBuffer<std::int32_t>& host,
                                      std::int64_t count);

// A new one-dimensional numpy float32 array holding the first `count` values
// of `host`, copied bit for bit (it never aliases the buffer). Fails when count
// is negative or exceeds the buffer.
Result<jit::PyRef> bulk_copy_from_host_buffer(const device::HostStagingBuffer<float>& host,
                                              std::int64_t count);

}  // namespace norvane::kernels::py_conversion
