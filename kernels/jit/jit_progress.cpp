#include "kernels/jit/jit_progress.h"

#include "kernels/jit/py_ref.h"
#include "kernels/jit/py_status.h"
#include "kernels/jit/py_values.h"

namespace norvane::kernels::jit::jit_progress {

namespace {

// dict[key] = value, taking over the new reference `value` (null: a failed
// C-API call whose exception is pending).
Status set_item(PyObject* dict, const char* key, PyRef value) {
    if (!value) return status_from_python_error();
    if (PyDict_SetItemString(dict, key, value.get()) < 0) return status_from_python_error();
    return Status();
}

Status set_string(PyObject* dict, const char* key, std::string_view utf8) {
    NORVANE_ASSIGN_OR_RETURN(PyRef text, py_string(utf8));
    return set_item(dict, key, std::move(text));
}

Status set_int(PyObject* dict, const char* key, std::int64_t value) {
    return set_item(dict, key, PyRef::steal(PyLong_FromLongLong(value)));
}

Status set_float(PyObject* dict, const char* key, double value) {
    return set_item(dict, key, PyRef::steal(PyFloat_FromDouble(value)));
}

Result<PyRef> build_stats(float nll, float best_nll, std::int64_t cg_iter, std::int64_t iter_ns,
                          float noise, float mean, std::int64_t precond_rank,
                          std::int64_t precond_rebuild_count) {
    PyRef stats = PyRef::steal(PyDict_New());
    if (!stats) return status_from_python_error();
    PyObject* d = stats.get();
    NORVANE_TRY(set_float(d, "nll", nll));
    NORVANE_TRY(set_float(d, "best_nll", best_nll));
    if (cg_iter >= 0) NORVANE_TRY(set_int(d, "cg_iter", cg_iter));
    if (iter_ns >= 0) NORVANE_TRY(set_float(d, "iter_ms", static_cast<double>(iter_ns) / 1000000.0));
    if (noise >= 0.0f) NORVANE_TRY(set_float(d, "noise", noise));  // false for NaN
    NORVANE_TRY(set_float(d, "mean", mean));
    if (precond_rank >= 0) NORVANE_TRY(set_int(d, "precond_rank", precond_rank));
    if (precond_rebuild_count >= 0)
        NORVANE_TRY(set_int(d, "precond_rebuild_count", precond_rebuild_count));
    return stats;
}

}  // namespace

bool has_progress_callback(PyObject* callback) {
    return callback != nullptr && callback != Py_None;
}

Status emit_progress_event(PyObject* callback, std::string_view operation,
                           std::string_view model, std::string_view route,
                           std::string_view phase, std::int64_t current, std::int64_t total,
                           float nll, float best_nll, std::int64_t cg_iter, std::int64_t iter_ns,
                           float noise, float mean, std::int64_t precond_rank,
                           std::int64_t precond_rebuild_count, bool converged) {
    if (!has_progress_callback(callback)) return Status();

    PyRef event = PyRef::steal(PyDict_New());
    if (!event) return status_from_python_error();
    PyObject* e = event.get();
    NORVANE_TRY(set_string(e, "operation", operation));
    NORVANE_TRY(set_string(e, "model", model));
    NORVANE_TRY(set_string(e, "route", route));
    NORVANE_TRY(set_string(e, "phase", phase));
    NORVANE_TRY(set_int(e, "current", current));
    NORVANE_TRY(set_int(e, "total", total));
    NORVANE_TRY(set_item(e, "converged", PyRef::borrow(converged ? Py_True : Py_False)));

    NORVANE_ASSIGN_OR_RETURN(PyRef stats, build_stats(nll, best_nll, cg_iter, iter_ns, noise,
                                                      mean, precond_rank,
                                                      precond_rebuild_count));
    NORVANE_TRY(set_item(e, "stats", std::move(stats)));

    PyRef result = PyRef::steal(PyObject_CallOneArg(callback, e));
    if (!result) return status_from_python_error();
    return Status();
}

}  // namespace norvane::kernels::jit::jit_progress
