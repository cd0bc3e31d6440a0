// Creation of the engine's Python extension modules and the adapter through
// which the interpreter enters a binding.
//
// A binding takes the positional tuple and gives back a new result object or
// an error value. Keyword arguments reach the adapter through the calling
// convention and are refused there, naming them: every function takes its
// arguments by position only. Every module is created with API version 1013 and keeps no
// per-module state.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

#include "device/status.h"
#include "kernels/interrupt_check.h"
#include "kernels/jit/py_ref.h"
#include "kernels/jit/py_status.h"
#include "kernels/jit/py_test_hooks.h"

namespace norvane::kernels::jit {

using Binding = Result<PyRef> (*)(PyObject* args);

namespace detail {
// Ok when `kwargs` is null or empty; else a refusal naming every keyword given:
// "keyword arguments are not accepted (got 'max_cg_iter'): the function takes
// positional arguments only".
Status refuse_keywords(PyObject* kwargs);

// A failure of function `function` as the caller sees it: every message
// names the function, so one that does not begin with its name as a word
// ("<function>: ...", "<function>() ...", "<function> expects ...",
// "TypeError: <function>() ...") gets "<function>: " in front (a missing
// description key, a routine's own error, whose text follows unchanged); a
// name already there is never doubled. A failure that carries the caller's
// own exception (a callback's, Ctrl-C) passes as it is.
Status named_for(const char* function, const Status& failure);

// Runs `call` (a binding applied to its arguments) with the engine's long
// loops looking for pending signals (Ctrl-C), and returns its result or
// raises its error, named for `function` (see named_for, raise_from_status).
template <class Call>
PyObject* run_binding(const char* function, Call&& call) {
    interrupt_check::ScopedInterruptCheck interrupts(&python_interrupt_check);
    Result<PyRef> result = call();
    if (!result.ok()) return raise_from_status(named_for(function, result.status()));
    return result->release();
}

// The Python name of binding B, set by entry<B> when its module is created.
template <Binding B>
inline const char* binding_name = "";

// A function-table entry of `adapter`. The table stores every function as
// PyCFunction; `flags` tell the interpreter how to call it.
template <class Adapter>
PyMethodDef table_entry(const char* name, Adapter* adapter, int flags, const char* doc) {
    return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(adapter)),
                       flags, doc};
}
}  // namespace detail

// The only code the interpreter calls for a module function (flags
// METH_VARARGS | METH_KEYWORDS). Holds the module and the tuple for the call,
// lets the engine's long loops look for pending signals (Ctrl-C) while it
// runs, and returns the binding's result or raises its error (see
// raise_from_status).
template <Binding B>
PyObject* entry_adapter(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyRef self_ref = PyRef::borrow(self);
    PyRef args_ref = PyRef::borrow(args);
    const char* function = detail::binding_name<B>;
    if (Status st = detail::refuse_keywords(kwargs); !st.ok())
        return raise_from_status(detail::named_for(function, st));
    return detail::run_binding(function, [&] { return B(args_ref.get()); });
}

// A function-table entry whose function is the adapter of binding B.
template <Binding B>
PyMethodDef entry(const char* name, const char* doc) {
    detail::binding_name<B> = name;
    return detail::table_entry(name, &entry_adapter<B>, METH_VARARGS | METH_KEYWORDS, doc);
}

// The definition every engine module is created from: `name`, no
// documentation string, no per-module state, functions added after creation.
constexpr PyModuleDef module_definition(const char* name) {
    return PyModuleDef{PyModuleDef_HEAD_INIT, name, nullptr, -1, nullptr,
                       nullptr,               nullptr, nullptr, nullptr};
}

// Creates the module of `def` and adds `functions` (terminated by an all-zero
// entry; both must outlive the process). On failure nothing is returned and
// ImportError("Failed to init <name>: <cause>") is set, so that the import
// fails and the interpreter goes on.
PyObject* create_extension_module(PyModuleDef* def, PyMethodDef* functions,
                                  std::string_view module_name);

}  // namespace norvane::kernels::jit

// The initialisation function PyInit_<name> of engine module `name`, whose
// functions are the given table entries (entry<...>)
// followed by the two test hooks of every module (py_test_hooks.h). The
// definition and the table are static: the interpreter keeps pointers to both.
#define NORVANE_ENGINE_MODULE(name, ...)                                                      \
    PyMODINIT_FUNC PyInit_##name() {                                                          \
        static PyModuleDef definition = ::norvane::kernels::jit::module_definition(#name);    \
        static PyMethodDef functions[] = {                                                    \
            __VA_ARGS__,                                                                      \
            ::norvane::kernels::jit::py_test_hooks::kLiveDeviceCounts,                        \
            ::norvane::kernels::jit::py_test_hooks::kInjectDeviceFailure,                     \
            {nullptr, nullptr, 0, nullptr},                                                   \
        };                                                                                    \
        return ::norvane::kernels::jit::create_extension_module(&definition, functions, #name); \
    }
