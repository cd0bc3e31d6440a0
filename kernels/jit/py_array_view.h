// Read-only access to the values of a contiguous array (for example one that
// numpy.ascontiguousarray returned) through the buffer protocol, so that a
// binding can check values before any device work without passing each one
// through a Python object. The view holds the array's buffer until it is
// dropped; the caller holds the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include "device/status.h"
#include "kernels/jit/py_status.h"

namespace norvane::kernels::jit {

template <class T>
class ArrayValues {
public:
    // The values of `array`, which must be C-contiguous with sizeof(T)-byte items.
    static Result<ArrayValues> of(PyObject* array) {
        ArrayValues v;
        if (PyObject_GetBuffer(array, &v.view_, PyBUF_C_CONTIGUOUS) != 0)
            return status_from_python_error();
        v.held_ = true;
        if (v.view_.itemsize != static_cast<Py_ssize_t>(sizeof(T)))
            return Status::error("array items have " + std::to_string(v.view_.itemsize) +
                                 " bytes, expected " + std::to_string(sizeof(T)));
        return v;
    }

    ArrayValues(ArrayValues&& other) noexcept
        : view_(other.view_), held_(std::exchange(other.held_, false)) {}
    ArrayValues& operator=(ArrayValues&&) = delete;
    ArrayValues(const ArrayValues&) = delete;
    ArrayValues& operator=(const ArrayValues&) = delete;
    ~ArrayValues() {
        if (held_) PyBuffer_Release(&view_);
    }

    std::span<const T> values() const {
        return {static_cast<const T*>(view_.buf), static_cast<std::size_t>(view_.len) / sizeof(T)};
    }

private:
    ArrayValues() = default;
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace norvane::kernels::jit
