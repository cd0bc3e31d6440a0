// PyRef: owner of one strong reference to a Python object, released when the
// holder goes out of scope. Bindings hold every object they obtain from the
// C API in one of these, so that each exit path releases it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace norvane::kernels::jit {

class PyRef {
public:
    PyRef() = default;

    // Takes over a new reference, as returned by most C-API calls. A null
    // pointer (the C API's failure result) gives an empty holder.
    static PyRef steal(PyObject* object) { return PyRef(object); }
    // Takes a reference of its own to a borrowed object.
    static PyRef borrow(PyObject* object) {
        Py_XINCREF(object);
        return PyRef(object);
    }

    PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) reset(std::exchange(other.object_, nullptr));
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { reset(); }

    PyObject* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

    // Hands the reference to the caller (for example as a binding's result).
    [[nodiscard]] PyObject* release() { return std::exchange(object_, nullptr); }

    // Drops the held reference and takes over `object` (a new reference).
    // The drop takes the interpreter lock when the calling thread lacks it.
    void reset(PyObject* object = nullptr) {
        PyObject* old = std::exchange(object_, object);
        if (old == nullptr) return;
        if (PyGILState_Check()) {
            Py_DECREF(old);
        } else {
            PyGILState_STATE state = PyGILState_Ensure();
            Py_DECREF(old);
            PyGILState_Release(state);
        }
    }

private:
    explicit PyRef(PyObject* object) : object_(object) {}

    PyObject* object_ = nullptr;
};

}  // namespace norvane::kernels::jit
