// Progress events of the training loops: one Python dict per event, passed to
// the caller's callback as its single positional argument.
//
// Event keys, in insertion order:
//   "operation", "model", "route", "phase" (str), "current", "total" (int),
//   "converged" (bool), "stats" (dict).
// "stats" keys, in insertion order; a key marked * is left out when its value
// is negative (the caller has nothing to report):
//   "nll", "best_nll" (float), "cg_iter"* (int), "iter_ms"* (float, from
//   iter_ns), "noise"* (float; NaN is left out too, -0.0 kept), "mean" (float),
//   "precond_rank"* (int), "precond_rebuild_count"* (int).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string_view>

#include "device/status.h"

namespace norvane::kernels::jit::jit_progress {

// True when `callback` is a callback to call: neither null nor None. Training
// entry points set their has-callback flag from this.
bool has_progress_callback(PyObject* callback);

// Builds one event and calls callback(event); the callback's return value is
// dropped. Strings are decoded from UTF-8 strictly; f32 values are widened to
// double unchanged. A null or None callback means no callback: nothing is built
// and the call succeeds. A Python failure while building the event (the
// callback is then not called) or a callback that cannot be called is returned
// with the exception's text; an exception raised by the callback is returned
// keeping the exception (status_keeping_python_error), so that it reaches the
// caller with its own type. Needs the interpreter lock.
Status emit_progress_event(PyObject* callback, std::string_view operation,
                           std::string_view model, std::string_view route,
                           std::string_view phase, std::int64_t current, std::int64_t total,
                           float nll, float best_nll, std::int64_t cg_iter, std::int64_t iter_ns,
                           float noise, float mean, std::int64_t precond_rank,
                           std::int64_t precond_rebuild_count, bool converged);

// The events of one training run, as every training loop sends them: operation
// "train", the loop's model and route strings and `total` = max_iter as
// passed. Sends nothing unless has_callback is set and the callback is a
// callback (has_progress_callback); the callback is borrowed.
class TrainingEvents {
public:
    TrainingEvents(PyObject* callback, bool has_callback, std::string_view model,
                   std::string_view route, std::int64_t total, std::int64_t interval);

    bool enabled() const { return enabled_; }
    // Whether the "iteration" event of iteration `current` (1-based) is due:
    // the first, the last (current >= total) and every interval-th, the
    // interval taken as at least 1.
    bool iteration_due(std::int64_t current) const;
    // One event (see emit_progress_event for the statistics left out).
    Status emit(std::string_view phase, std::int64_t current, float nll, float best_nll,
                std::int64_t cg_iter, std::int64_t iter_ns, float noise, float mean,
                std::int64_t precond_rank, std::int64_t precond_rebuild_count,
                bool converged) const;

private:
    PyObject* callback_;
    bool enabled_;
    std::string_view model_, route_;
    std::int64_t total_, interval_;
};

}  // namespace norvane::kernels::jit::jit_progress
