#include "kernels/jit/py_module_init.h"

#include <string>

namespace norvane::kernels::jit {

namespace {

constexpr int kModuleApiVersion = 1013;

PyObject* fail_init(std::string_view module_name, const Status& cause) {
    std::string message = "Failed to init " + std::string(module_name) + ": " + cause.message();
    PyErr_Clear();
    PyErr_SetString(PyExc_ImportError, message.c_str());
    return nullptr;
}

}  // namespace

PyObject* create_extension_module(PyModuleDef* def, PyMethodDef* functions,
                                  std::string_view module_name) {
    if (!Py_IsInitialized())
        return fail_init(module_name, Status::error("the interpreter is not initialised"));
    PyRef module = PyRef::steal(PyModule_Create2(def, kModuleApiVersion));
    if (!module) return fail_init(module_name, status_from_python_error());
    if (PyModule_AddFunctions(module.get(), functions) != 0)
        return fail_init(module_name, status_from_python_error());  // the module is released
    return module.release();
}

PyObject* init_extension_module(const char* name, PyMethodDef* functions) {
    // A single-phase module keeps its definition for the life of the process.
    auto* def = new PyModuleDef{
        PyModuleDef_HEAD_INIT,
        name,
        nullptr,  // no documentation string
        -1,       // no per-module state
        nullptr,  // functions are added after creation
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return create_extension_module(def, functions, name);
}

}  // namespace norvane::kernels::jit
