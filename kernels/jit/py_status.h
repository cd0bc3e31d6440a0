// The two crossings between the interpreter's exceptions and error values.
// A failing C-API step becomes a Status carrying the exception's text; a
// failed binding becomes a Python `Exception` carrying the Status's text.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "device/status.h"

namespace norvane::kernels::jit {

// Takes the interpreter's current exception and clears it. The message is the
// exception's string form, without its class name (a missing key gives "'n'").
// An exception whose string form is empty (or cannot be made) is reported by
// its class name; with no exception set the message says so.
Status status_from_python_error();

// The sole conversion of a failed Status into a Python exception: sets
// `Exception` with the status's message and returns nullptr, so that a binding
// can end with `return raise_from_status(st);`. Message bytes that are not
// valid UTF-8 are replaced, never lost behind a decoding error.
PyObject* raise_from_status(const Status& status);

}  // namespace norvane::kernels::jit
