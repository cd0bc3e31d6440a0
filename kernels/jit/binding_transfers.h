// Moving float32 values between Python arrays, host staging buffers and
// device buffers, as the engine bindings do it, with the failure prefix they
// share: a device-runtime failure reads "kernels/jit/<file>:<line>: <text>",
// the place being the binding's own call (each helper takes it as a
// defaulted last argument, so a call names its own line).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <source_location>

#include "device/buffer.h"
#include "device/context.h"
#include "device/status.h"
#include "kernels/jit/py_ref.h"

namespace norvane::kernels::jit::binding_transfers {

// A failure prefixed with `where`, without the build's directory prefix; a
// success passes unchanged.
Status at_site(const Status& st, std::source_location where = std::source_location::current());

template <class T>
Result<T> at_site(Result<T> r, std::source_location where = std::source_location::current()) {
    if (r.ok()) return r;
    return at_site(r.status(), where);
}

// A count as a buffer length; negative counts are 0.
std::size_t as_count(std::int64_t v);

// Nanoseconds as seconds.
double seconds(std::int64_t ns);

// a * b, or nullopt when it leaves the signed 64-bit range.
std::optional<std::int64_t> checked_product(std::int64_t a, std::int64_t b);

// `count` values of a converted float32 array into a new host staging buffer,
// after the synchronisation that must precede host writes into it.
Result<device::HostStagingBuffer<float>> stage(
    device::GpuContext& ctx, PyObject* array, std::int64_t count,
    std::source_location where = std::source_location::current());

// The staged values in a new device buffer, synchronised.
Result<device::GpuBuffer<float>> upload(
    device::GpuContext& ctx, const device::HostStagingBuffer<float>& host, std::int64_t count,
    std::source_location where = std::source_location::current());

// stage, then upload.
Result<device::GpuBuffer<float>> stage_and_upload(
    device::GpuContext& ctx, PyObject* array, std::int64_t count,
    std::source_location where = std::source_location::current());

// `count` device values as a new one-dimensional float32 array.
Result<PyRef> download(device::GpuContext& ctx, const float* src, std::int64_t count,
                       std::source_location where = std::source_location::current());

}  // namespace norvane::kernels::jit::binding_transfers
