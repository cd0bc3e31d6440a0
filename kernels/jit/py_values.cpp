#include "kernels/jit/py_values.h"

#include <string>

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

Result<std::int64_t> py_index_to_int64(PyObject* object, std::string_view what) {
    // bool has __index__, but True is no address or count.
    if (PyBool_Check(object) || !PyIndex_Check(object))
        return Status::error(std::string(what) + " must be an integer, got " +
                             Py_TYPE(object)->tp_name);
    PyRef index = PyRef::steal(PyNumber_Index(object));
    if (!index) return status_from_python_error();
    long long value = PyLong_AsLongLong(index.get());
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

Result<PyRef> py_attribute(PyObject* object, const char* name) {
    PyRef value = PyRef::steal(PyObject_GetAttrString(object, name));
    if (!value) return status_from_python_error();
    return value;
}

Result<PyRef> contiguous_array(PyObject* numpy, PyObject* object, const char* dtype_name) {
    NORVANE_ASSIGN_OR_RETURN(PyRef convert, py_attribute(numpy, "ascontiguousarray"));
    NORVANE_ASSIGN_OR_RETURN(PyRef dtype, py_attribute(numpy, dtype_name));
    PyRef args = PyRef::steal(PyTuple_Pack(1, object));
    PyRef kwargs = PyRef::steal(Py_BuildValue("{s:O}", "dtype", dtype.get()));
    if (!args || !kwargs) return status_from_python_error();
    PyRef array = PyRef::steal(PyObject_Call(convert.get(), args.get(), kwargs.get()));
    if (!array) return status_from_python_error();
    return array;
}

}  // namespace norvane::kernels::jit
