#include "kernels/py_conversion.h"

#include <string>

#include "kernels/jit/py_status.h"
#include "kernels/jit/py_values.h"

namespace norvane::kernels::py_conversion {

using jit::PyRef;
using jit::contiguous_array;
using jit::py_attribute;
using jit::py_to_int64;
using jit::status_from_python_error;

namespace {

constexpr std::int64_t kElementBytes = 4;  // float32 and int32 alike

PyRef import(const char* name) { return PyRef::steal(PyImport_ImportModule(name)); }

// Address of the first element: array.ctypes.data.
Result<std::int64_t> data_address(PyObject* array) {
    NORVANE_ASSIGN_OR_RETURN(PyRef interface, py_attribute(array, "ctypes"));
    NORVANE_ASSIGN_OR_RETURN(PyRef data, py_attribute(interface.get(), "data"));
    return py_to_int64(data.get());
}

Status check_count(std::int64_t count, std::size_t host_size) {
    if (count < 0)
        return Status::error("bulk copy: element count must not be negative, got " +
                             std::to_string(count));
    if (static_cast<std::uint64_t>(count) > host_size)
        return Status::error("bulk copy: host buffer holds " + std::to_string(host_size) +
                             " elements, fewer than the " + std::to_string(count) +
                             " to copy");
    return Status();
}

// ctypes.memmove(dst, src, 4 * count); the result is dropped.
Status memmove_elements(PyObject* ctypes, std::int64_t dst, std::int64_t src,
                        std::int64_t count) {
    NORVANE_ASSIGN_OR_RETURN(PyRef memmove, py_attribute(ctypes, "memmove"));
    PyRef result = PyRef::steal(PyObject_CallFunction(memmove.get(), "LLL",
                                                      static_cast<long long>(dst),
                                                      static_cast<long long>(src),
                                                      static_cast<long long>(kElementBytes * count)));
    if (!result) return status_from_python_error();
    return Status();
}

template <class T>
Status copy_into(PyObject* array, const device::HostStagingBuffer<T>& host, std::int64_t count,
                 const char* dtype_name) {
    NORVANE_TRY(check_count(count, host.size()));
    PyRef numpy = import("numpy");
    if (!numpy) return status_from_python_error();
    NORVANE_ASSIGN_OR_RETURN(PyRef contiguous, contiguous_array(numpy.get(), array, dtype_name));

    NORVANE_ASSIGN_OR_RETURN(PyRef size_obj, py_attribute(contiguous.get(), "size"));
    NORVANE_ASSIGN_OR_RETURN(std::int64_t size, py_to_int64(size_obj.get()));
    if (size < count)
        return Status::error("bulk copy: array has " + std::to_string(size) +
                             " elements, fewer than the " + std::to_string(count) +
                             " to copy");

    PyRef ctypes = import("ctypes");
    if (!ctypes) return status_from_python_error();
    NORVANE_ASSIGN_OR_RETURN(std::int64_t src, data_address(contiguous.get()));
    auto dst = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(host.data()));
    return memmove_elements(ctypes.get(), dst, src, count);
}

}  // namespace

Status bulk_copy_to_host_buffer(PyObject* array, const device::HostStagingBuffer<float>& host,
                                std::int64_t count) {
    return copy_into(array, host, count, "float32");
}

Status bulk_copy_int32_to_host_buffer(PyObject* array,
                                      const device::HostStagingBuffer<std::int32_t>& host,
                                      std::int64_t count) {
    return copy_into(array, host, count, "int32");
}

Result<PyRef> bulk_copy_from_host_buffer(const device::HostStagingBuffer<float>& host,
                                         std::int64_t count) {
    NORVANE_TRY(check_count(count, host.size()));
    PyRef numpy = import("numpy");
    if (!numpy) return status_from_python_error();
    PyRef ctypes = import("ctypes");
    if (!ctypes) return status_from_python_error();

    NORVANE_ASSIGN_OR_RETURN(PyRef empty, py_attribute(numpy.get(), "empty"));
    NORVANE_ASSIGN_OR_RETURN(PyRef float32, py_attribute(numpy.get(), "float32"));
    PyRef args = PyRef::steal(Py_BuildValue("(L)", static_cast<long long>(count)));
    PyRef kwargs = PyRef::steal(Py_BuildValue("{s:O}", "dtype", float32.get()));
    if (!args || !kwargs) return status_from_python_error();
    PyRef result = PyRef::steal(PyObject_Call(empty.get(), args.get(), kwargs.get()));
    if (!result) return status_from_python_error();

    NORVANE_ASSIGN_OR_RETURN(std::int64_t dst, data_address(result.get()));
    auto src = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(host.data()));
    NORVANE_TRY(memmove_elements(ctypes.get(), dst, src, count));
    return result;
}

}  // namespace norvane::kernels::py_conversion
