#include "kernels/jit/py_result.h"

#include "kernels/jit/py_status.h"
#include "kernels/jit/py_values.h"

namespace norvane::kernels::jit::py_result {

Result<PyRef> new_dict() {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return status_from_python_error();
    return dict;
}

Status set_item(PyObject* dict, std::string_view key, PyRef value) {
    if (!value) return status_from_python_error();
    PyRef key_str = PyRef::steal(
        PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "strict"));
    if (!key_str) return status_from_python_error();
    if (PyDict_SetItem(dict, key_str.get(), value.get()) != 0) return status_from_python_error();
    return Status();
}

PyRef py_float(double value) { return PyRef::steal(PyFloat_FromDouble(value)); }
PyRef py_int(std::int64_t value) { return PyRef::steal(PyLong_FromLongLong(value)); }
PyRef py_bool(bool value) { return PyRef::steal(PyBool_FromLong(value ? 1 : 0)); }
PyRef py_str(std::string_view utf8) {
    return PyRef::steal(
        PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict"));
}

namespace {

template <class T, class Convert>
PyRef list_of(const std::vector<T>& values, std::size_t count, Convert convert) {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return list;
    for (std::size_t i = 0; i < count && i < values.size(); ++i) {
        PyRef item = convert(values[i]);
        if (!item || PyList_Append(list.get(), item.get()) != 0) return PyRef();
    }
    return list;
}

}  // namespace

PyRef float_list(const std::vector<float>& values, std::size_t count) {
    return list_of(values, count, [](float v) { return py_float(static_cast<double>(v)); });
}

PyRef ms_list(const std::vector<std::int64_t>& nanoseconds) {
    return list_of(nanoseconds, nanoseconds.size(),
                   [](std::int64_t ns) { return py_float(static_cast<double>(ns) / 1e6); });
}

PyRef int_list(const std::vector<std::int64_t>& values) {
    return list_of(values, values.size(), [](std::int64_t v) { return py_int(v); });
}

Result<PyRef> float32_zeros(PyObject* numpy, std::int64_t count) {
    NORVANE_ASSIGN_OR_RETURN(PyRef zeros, py_attribute(numpy, "zeros"));
    NORVANE_ASSIGN_OR_RETURN(PyRef dtype, py_attribute(numpy, "float32"));
    PyRef args = PyRef::steal(Py_BuildValue("(L)", static_cast<long long>(count)));
    PyRef kwargs = PyRef::steal(Py_BuildValue("{s:O}", "dtype", dtype.get()));
    if (!args || !kwargs) return status_from_python_error();
    PyRef array = PyRef::steal(PyObject_Call(zeros.get(), args.get(), kwargs.get()));
    if (!array) return status_from_python_error();
    return array;
}

Result<PyRef> float32_array(PyObject* numpy, const std::vector<float>& values) {
    NORVANE_ASSIGN_OR_RETURN(PyRef array,
                             float32_zeros(numpy, static_cast<std::int64_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyRef item = py_float(values[i]);
        if (!item || PySequence_SetItem(array.get(), static_cast<Py_ssize_t>(i), item.get()) != 0)
            return status_from_python_error();
    }
    return array;
}

}  // namespace norvane::kernels::jit::py_result
