#include "kernels/jit/py_module_init.h"

#include <cctype>
#include <string>
#include <string_view>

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

namespace {

Status keyword_refusal(const std::string& names) {
    return Status::error("keyword arguments are not accepted (got " + names +
                         "): the function takes positional arguments only");
}

void append_name(std::string& names, PyObject* key) {
    if (!names.empty()) names += ", ";
    const char* text = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
    if (text == nullptr) {
        PyErr_Clear();
        text = "?";
    }
    names += "'" + std::string(text) + "'";
}

}  // namespace

Status detail::refuse_keywords(PyObject* kwargs) {
    if (kwargs == nullptr || !PyDict_Check(kwargs) || PyDict_GET_SIZE(kwargs) == 0) return Status();
    std::string names;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) append_name(names, key);
    return keyword_refusal(names);
}

namespace {

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Whether `message` begins with the word `name` ("train_mixed expects ...",
// "predict: ...", "predict_with_cache() received ..."), also after the class
// label of a text in the interpreter's form ("TypeError: train_mixed() ...").
bool begins_with_name(std::string_view message, std::string_view name) {
    constexpr std::string_view kTypeError = "TypeError: ";
    if (message.starts_with(kTypeError)) message.remove_prefix(kTypeError.size());
    return message.starts_with(name) &&
           (message.size() == name.size() || !is_name_char(message[name.size()]));
}

}  // namespace

Status detail::named_for(const char* function, const Status& failure) {
    if (failure.ok() || failure.cause() != nullptr || function == nullptr || *function == '\0')
        return failure;
    const std::string_view name(function);
    if (begins_with_name(failure.message(), name)) return failure;
    return failure.with_message(std::string(name) + ": " + failure.message());
}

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

}  // namespace norvane::kernels::jit
