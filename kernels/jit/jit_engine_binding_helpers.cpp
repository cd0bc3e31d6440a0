#include "kernels/jit/jit_engine_binding_helpers.h"

#include <string>

#include "kernels/jit/py_status.h"
#include "kernels/jit/py_values.h"

namespace norvane::kernels::jit::jit_engine_binding_helpers {

Result<bool> info_contains(PyObject* info, std::string_view key) {
    NORVANE_ASSIGN_OR_RETURN(PyRef key_str, py_string(key));
    // The `in` operator: __contains__ where the type has it, else iteration.
    int found = PySequence_Contains(info, key_str.get());
    if (found < 0) return status_from_python_error();
    return found == 1;
}

Result<PyRef> info_item(PyObject* info, std::string_view key) {
    NORVANE_ASSIGN_OR_RETURN(PyRef key_str, py_string(key));
    PyRef value = PyRef::steal(PyObject_GetItem(info, key_str.get()));
    if (value) return value;
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        return Status::error("provider description: missing key '" + std::string(key) + "'");
    }
    return status_from_python_error();
}

Result<std::int64_t> info_int(PyObject* info, std::string_view key) {
    NORVANE_ASSIGN_OR_RETURN(PyRef value, info_item(info, key));
    return py_index_to_int64(value.get(),
                             "provider description: '" + std::string(key) + "'");
}

Result<bool> info_truth(PyObject* info, std::string_view key) {
    NORVANE_ASSIGN_OR_RETURN(PyRef value, info_item(info, key));
    return py_truth(value.get());
}

Result<std::optional<std::int64_t>> info_optional_int(PyObject* info, std::string_view key) {
    NORVANE_ASSIGN_OR_RETURN(bool present, info_contains(info, key));
    if (!present) return std::optional<std::int64_t>();
    NORVANE_ASSIGN_OR_RETURN(std::int64_t value, info_int(info, key));
    return std::optional<std::int64_t>(value);
}

Result<bool> _info_bool(PyObject* info, std::string_view key) {
    NORVANE_ASSIGN_OR_RETURN(bool present, info_contains(info, key));
    if (!present) return false;
    return info_truth(info, key);
}

Result<std::int64_t> _info_materialization_mode(PyObject* info) {
    NORVANE_ASSIGN_OR_RETURN(std::optional<std::int64_t> mode,
                             info_optional_int(info, "materialization_mode"));
    return mode.value_or(0);
}

Result<std::int64_t> _resolve_exact_predict_lanczos_rank(PyObject* info,
                                                         std::int64_t requested_rank,
                                                         bool mixed_inputs,
                                                         bool materialized_route) {
    if (requested_rank >= 1) return requested_rank;
    NORVANE_ASSIGN_OR_RETURN(bool is_ard, _info_bool(info, "is_ard"));
    if (!is_ard) return std::int64_t{mixed_inputs ? 200 : 100};
    return std::int64_t{mixed_inputs && materialized_route ? 300 : 200};
}

}  // namespace norvane::kernels::jit::jit_engine_binding_helpers
