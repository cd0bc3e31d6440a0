#include "kernels/jit/py_values.h"

#include "kernels/jit/py_status.h"

namespace norvane::kernels::jit {

Result<std::int64_t> py_to_int64(PyObject* object) {
    PyRef converted;
    if (!PyLong_CheckExact(object)) {
        converted = PyRef::steal(PyNumber_Long(object));
        if (!converted) return status_from_python_error();
        object = converted.get();
    }
    long long value = PyLong_AsLongLong(object);
    if (value == -1 && PyErr_Occurred()) return status_from_python_error();
    return static_cast<std::int64_t>(value);
}

Result<float> py_to_float32(PyObject* object) {
    double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return status_from_python_error();
    return static_cast<float>(value);
}

Result<bool> py_truth(PyObject* object) {
    int truth = PyObject_IsTrue(object);
    if (truth < 0) return status_from_python_error();
    return truth == 1;
}

Result<PyRef> py_string(std::string_view utf8) {
    PyRef text = PyRef::steal(
        PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict"));
    if (!text) return status_from_python_error();
    return text;
}

}  // namespace norvane::kernels::jit
