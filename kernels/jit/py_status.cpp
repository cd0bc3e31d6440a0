#include "kernels/jit/py_status.h"

#include <memory>
#include <new>
#include <string>
#include <utility>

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
    // The value keeps its traceback, for an exception raised again later.
    if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
    return PyRef::steal(value);
#endif
}

// The caller's exception, held until the boundary raises it again.
// `message` is the exception's own text, which the failure was made with.
struct PythonExceptionCause final : StatusCause {
    PythonExceptionCause(PyRef e, std::string m) : exception(std::move(e)), message(std::move(m)) {}
    PyRef exception;
    std::string message;
};

std::string message_of(PyObject* exception) {
    std::string message;
    if (PyRef text = PyRef::steal(PyObject_Str(exception))) {
        message = utf8_of(text.get());
    } else {
        PyErr_Clear();  // str() of the exception itself raised
    }
    if (message.empty()) message = type_name_of(exception);
    return message;
}

void restore_exception(PyObject* exception) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(Py_NewRef(exception));
#else
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception))),
                  Py_NewRef(exception), PyException_GetTraceback(exception));
#endif
}

// What `message` says beyond `own` (the exception's own text), when a later
// step added to it ("<own>; <more>" gives "<more>"); empty when nothing.
std::string note_beyond(const std::string& message, const std::string& own) {
    if (message == own) return {};
    if (message.size() > own.size() + 2 && message.compare(0, own.size(), own) == 0 &&
        message.compare(own.size(), 2, "; ") == 0)
        return message.substr(own.size() + 2);
    return message;
}

// Adds `note` to the exception's notes (add_note, shown under its traceback),
// so that an exception raised again keeps its type and still tells what
// happened after it. Nothing when the note is empty or cannot be added.
void add_note(PyObject* exception, const std::string& note) {
    if (note.empty()) return;
    PyRef text = PyRef::steal(
        PyUnicode_DecodeUTF8(note.data(), static_cast<Py_ssize_t>(note.size()), "replace"));
    PyRef done = text ? PyRef::steal(PyObject_CallMethod(exception, "add_note", "O", text.get()))
                      : PyRef();
    if (!done) PyErr_Clear();
}

// A failure keeping `exception` as its cause.
Status keeping(PyRef exception) {
    std::string message = message_of(exception.get());
    try {
        return Status::error_with_cause(
            message, std::make_shared<const PythonExceptionCause>(std::move(exception), message));
    } catch (const std::bad_alloc&) {
        return Status::error(std::move(message));
    }
}

}  // namespace

Status status_from_python_error() {
    PyRef exception = fetch_exception();
    if (!exception) return Status::error("Python call failed without setting an exception");
    // KeyboardInterrupt and SystemExit are requests to stop, not failures of
    // the step that met them.
    if (!PyErr_GivenExceptionMatches(exception.get(), PyExc_Exception))
        return keeping(std::move(exception));
    return Status::error(message_of(exception.get()));
}

Status status_keeping_python_error() {
    PyRef exception = fetch_exception();
    if (!exception) return Status::error("Python call failed without setting an exception");
    return keeping(std::move(exception));
}

Status python_interrupt_check() {
    if (PyErr_CheckSignals() == 0) return Status();
    return status_keeping_python_error();
}

PyObject* raise_from_status(const Status& status) {
    if (const auto* cause = dynamic_cast<const PythonExceptionCause*>(status.cause())) {
        add_note(cause->exception.get(), note_beyond(status.message(), cause->message));
        restore_exception(cause->exception.get());
        return nullptr;
    }
    const std::string& message =
        status.ok() ? std::string("internal error: a successful status was raised")
                    : status.message();
    PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(
        message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (!text) return nullptr;  // out of memory: that exception stays set
    PyErr_SetObject(PyExc_Exception, text.get());
    return nullptr;
}

Status warn_short_solves(const solve_residual::SolveLog& log, std::string_view function,
                         const solve_residual::Remedies& remedies) {
    if (!log.any_short()) return Status();
    const std::string text = log.warning(function, remedies);
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0)
        return status_keeping_python_error();
    return Status();
}

}  // namespace norvane::kernels::jit
