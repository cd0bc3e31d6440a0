#include "kernels/jit/py_values.h"

#include <cmath>
#include <string>

#include "kernels/jit/py_status.h"

namespace norvane::kernels::jit {

namespace {

// str(object), or its type's name when that fails.
std::string shown(PyObject* object) {
    PyRef text = PyRef::steal(PyObject_Str(object));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return Py_TYPE(object)->tp_name;
    }
    return utf8;
}

// An int object's value, or "<lead> in the signed 64-bit range, got <value>".
Result<std::int64_t> int64_of(PyObject* integer, PyObject* given, const std::string& lead) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(integer, &overflow);
    if (overflow != 0)
        return Status::error(lead + " in the signed 64-bit range, got " + shown(given));
    if (value == -1 && PyErr_Occurred()) return status_from_python_error();
    return static_cast<std::int64_t>(value);
}

// A real number that is no integer type (float, numpy floating, Decimal).
bool is_real_number(PyObject* object) {
    if (PyFloat_Check(object)) return true;
    if (PyUnicode_Check(object) || PyBytes_Check(object) || PyIndex_Check(object)) return false;
    const PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
    return number != nullptr && number->nb_float != nullptr && !PyComplex_Check(object);
}

// A real number whose value int() would truncate: a 0-d numpy float array,
// for one, converts through int() but is no integer type.
bool has_fraction(PyObject* object) {
    if (PyIndex_Check(object)) {
        PyRef index = PyRef::steal(PyNumber_Index(object));
        if (index) return false;
        PyErr_Clear();
    }
    if (PyUnicode_Check(object) || PyBytes_Check(object) || PyComplex_Check(object)) return false;
    const PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
    if (number == nullptr || number->nb_float == nullptr) return false;
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return !std::isfinite(value) || std::trunc(value) != value;
}

}  // namespace

Result<std::int64_t> py_to_int64(PyObject* object) {
    constexpr const char* kLead = "expected an integer";
    if (is_real_number(object)) {
        // An integral value (3.0) is a count; any other would be truncated.
        const double value = PyFloat_AsDouble(object);
        if (value == -1.0 && PyErr_Occurred()) return status_from_python_error();
        if (!std::isfinite(value) || std::trunc(value) != value)
            return Status::error(std::string(kLead) + ", got " + shown(object));
        if (!(value >= -0x1p63 && value < 0x1p63))
            return Status::error(std::string(kLead) + " in the signed 64-bit range, got " +
                                 shown(object));
        return static_cast<std::int64_t>(value);
    }
    PyRef converted;
    PyObject* integer = object;
    if (!PyLong_CheckExact(object)) {
        converted = PyRef::steal(PyNumber_Long(object));
        if (!converted) return status_from_python_error();
        if (has_fraction(object))
            return Status::error(std::string(kLead) + ", got " + shown(object));
        integer = converted.get();
    }
    return int64_of(integer, object, kLead);
}

Result<std::int64_t> py_index_to_int64(PyObject* object, std::string_view what) {
    // bool has __index__, but True is no address or count.
    if (PyBool_Check(object) || !PyIndex_Check(object))
        return Status::error(std::string(what) + " must be an integer, got " +
                             Py_TYPE(object)->tp_name + " " + shown(object));
    PyRef index = PyRef::steal(PyNumber_Index(object));
    if (!index) {
        // A numpy array answers the integer protocol and then refuses.
        PyErr_Clear();
        return Status::error(std::string(what) + " must be an integer, got " +
                             Py_TYPE(object)->tp_name + " " + shown(object));
    }
    return int64_of(index.get(), object, std::string(what) + " must be an integer");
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
