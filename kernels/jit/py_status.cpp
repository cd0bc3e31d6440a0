#include "kernels/jit/py_status.h"

#include <string>

#include "kernels/jit/py_ref.h"

namespace norvane::kernels::jit {

namespace {

// UTF-8 text of a str object; empty when it has none.
std::string utf8_of(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) {
        PyErr_Clear();
        return {};
    }
    return std::string(data, static_cast<std::size_t>(size));
}

std::string type_name_of(PyObject* exception) {
    return Py_TYPE(exception)->tp_name ? Py_TYPE(exception)->tp_name : "exception";
}

PyRef fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyRef::steal(PyErr_GetRaisedException());
#else
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return {};
    PyErr_NormalizeException(&type, &value, &traceback);
    PyRef type_ref = PyRef::steal(type);
    PyRef traceback_ref = PyRef::steal(traceback);
    return PyRef::steal(value);
#endif
}

}  // namespace

Status status_from_python_error() {
    PyRef exception = fetch_exception();
    if (!exception) return Status::error("Python call failed without setting an exception");

    std::string message;
    if (PyRef text = PyRef::steal(PyObject_Str(exception.get()))) {
        message = utf8_of(text.get());
    } else {
        PyErr_Clear();  // str() of the exception itself raised
    }
    if (message.empty()) message = type_name_of(exception.get());
    return Status::error(std::move(message));
}

PyObject* raise_from_status(const Status& status) {
    const std::string& message =
        status.ok() ? std::string("internal error: a successful status was raised")
                    : status.message();
    PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(
        message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (!text) return nullptr;  // out of memory: that exception stays set
    PyErr_SetObject(PyExc_Exception, text.get());
    return nullptr;
}

}  // namespace norvane::kernels::jit
