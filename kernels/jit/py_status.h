// The crossings between the interpreter's exceptions and error values. A
// failing C-API step becomes a Status carrying the exception's text; a failed
// binding becomes a Python `Exception` carrying the Status's text. Exceptions
// that belong to the caller (raised by its progress callback or by a signal
// handler) travel as the Status's cause and are raised again unchanged.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

#include "device/status.h"
#include "kernels/jit/solve_residual.h"

namespace norvane::kernels::jit {

// Takes the interpreter's current exception and clears it. The message is the
// exception's string form, without its class name (a missing key gives "'n'").
// An exception whose string form is empty (or cannot be made) is reported by
// its class name; with no exception set the message says so. An exception
// that is no `Exception` (KeyboardInterrupt, SystemExit) is kept as by
// status_keeping_python_error: Ctrl-C during a conversion stays Ctrl-C.
Status status_from_python_error();

// Like status_from_python_error, but the failure also holds the exception
// itself, so that raise_from_status raises it again with its own type, value
// and traceback (KeyboardInterrupt, SystemExit, a callback's ValueError).
Status status_keeping_python_error();

// The interrupt check of the bindings: runs the interpreter's pending signal
// handlers (PyErr_CheckSignals); an exception they raise (KeyboardInterrupt
// for Ctrl-C) becomes a failure keeping it. Needs the interpreter lock.
Status python_interrupt_check();

// The sole conversion of a failed Status into a Python exception: a status
// made by status_keeping_python_error raises its exception again (what a
// later step added to its message, with Status::with_message, becomes a note
// of the exception: "<own text>; <more>" adds the note "<more>"); any other
// sets `Exception` with the status's message. Returns nullptr, so that a
// binding can end with `return raise_from_status(st);`. Message bytes that
// are not valid UTF-8 are replaced, never lost behind a decoding error.
PyObject* raise_from_status(const Status& status);

// Reports the solves of `log` that ended above their tolerance as one
// RuntimeWarning (SolveLog::warning, with the remedy of each cause met);
// nothing when none did. Called once per call, after its work and before it
// keeps the objects' new state: a warning that the caller's filters turn into
// an error becomes a failure keeping that exception, and the call's guards
// restore the objects as for any failure.
Status warn_short_solves(const solve_residual::SolveLog& log, std::string_view function,
                         const solve_residual::Remedies& remedies);

}  // namespace norvane::kernels::jit
