#include "kernels/jit/jit_progress.h"

#include "kernels/jit/py_ref.h"
#include "kernels/jit/py_result.h"
#include "kernels/jit/py_status.h"

namespace norvane::kernels::jit::jit_progress {

namespace {

using py_result::py_bool;
using py_result::py_float;
using py_result::py_int;
using py_result::py_str;
using py_result::set_item;

Result<PyRef> build_stats(float nll, float best_nll, std::int64_t cg_iter, std::int64_t iter_ns,
                          float noise, float mean, std::int64_t precond_rank,
                          std::int64_t precond_rebuild_count) {
    NORVANE_ASSIGN_OR_RETURN(PyRef stats, py_result::new_dict());
    PyObject* d = stats.get();
    NORVANE_TRY(set_item(d, "nll", py_float(nll)));
    NORVANE_TRY(set_item(d, "best_nll", py_float(best_nll)));
    if (cg_iter >= 0) NORVANE_TRY(set_item(d, "cg_iter", py_int(cg_iter)));
    if (iter_ns >= 0)
        NORVANE_TRY(set_item(d, "iter_ms", py_float(static_cast<double>(iter_ns) / 1000000.0)));
    if (noise >= 0.0f) NORVANE_TRY(set_item(d, "noise", py_float(noise)));  // false for NaN
    NORVANE_TRY(set_item(d, "mean", py_float(mean)));
    if (precond_rank >= 0) NORVANE_TRY(set_item(d, "precond_rank", py_int(precond_rank)));
    if (precond_rebuild_count >= 0)
        NORVANE_TRY(set_item(d, "precond_rebuild_count", py_int(precond_rebuild_count)));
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

    NORVANE_ASSIGN_OR_RETURN(PyRef event, py_result::new_dict());
    PyObject* e = event.get();
    NORVANE_TRY(set_item(e, "operation", py_str(operation)));
    NORVANE_TRY(set_item(e, "model", py_str(model)));
    NORVANE_TRY(set_item(e, "route", py_str(route)));
    NORVANE_TRY(set_item(e, "phase", py_str(phase)));
    NORVANE_TRY(set_item(e, "current", py_int(current)));
    NORVANE_TRY(set_item(e, "total", py_int(total)));
    NORVANE_TRY(set_item(e, "converged", py_bool(converged)));

    NORVANE_ASSIGN_OR_RETURN(PyRef stats, build_stats(nll, best_nll, cg_iter, iter_ns, noise,
                                                      mean, precond_rank,
                                                      precond_rebuild_count));
    NORVANE_TRY(set_item(e, "stats", std::move(stats)));

    PyRef result = PyRef::steal(PyObject_CallOneArg(callback, e));
    // What the callback raises is the caller's own exception and is raised
    // again as it is; an object that cannot be called fails with the
    // interpreter's text.
    if (!result)
        return PyCallable_Check(callback) ? status_keeping_python_error()
                                          : status_from_python_error();
    return Status();
}

TrainingEvents::TrainingEvents(PyObject* callback, bool has_callback, std::string_view model,
                               std::string_view route, std::int64_t total, std::int64_t interval)
    : callback_(callback), enabled_(has_callback && has_progress_callback(callback)), model_(model),
      route_(route), total_(total), interval_(interval > 1 ? interval : 1) {}

bool TrainingEvents::iteration_due(std::int64_t current) const {
    return current < 2 || current >= total_ || current % interval_ == 0;
}

Status TrainingEvents::emit(std::string_view phase, std::int64_t current, float nll, float best_nll,
                            std::int64_t cg_iter, std::int64_t iter_ns, float noise, float mean,
                            std::int64_t precond_rank, std::int64_t precond_rebuild_count,
                            bool converged) const {
    if (!enabled_) return {};
    return emit_progress_event(callback_, "train", model_, route_, phase, current, total_, nll,
                               best_nll, cg_iter, iter_ns, noise, mean, precond_rank,
                               precond_rebuild_count, converged);
}

}  // namespace norvane::kernels::jit::jit_progress
