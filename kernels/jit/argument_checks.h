// Checks of caller-supplied arguments shared by every binding, so that the
// same kind of argument is refused with the same rule and the same words in
// all functions. Each message starts with `function` ("train_mixed: ...").
// Checks run before any device work and before arithmetic that could
// overflow.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <utility>
#include <string>
#include <initializer_list>
#include <string_view>

#include "device/status.h"

namespace norvane::kernels::jit::argument_checks {

// A count or setting that must be at least `minimum`:
// "train_lmc: max_tridiag_iter must be at least 1, got 0".
Status require_at_least(std::int64_t value, std::int64_t minimum, std::string_view function,
                        std::string_view what);

// A training_route_code (1 materialized, else matrix-free) of 2 is refused,
// named by `label` (PositionalArgs::label): "train_mixed: fields[14]
// (training_route_code): method int 2 is not a public Norvane training route".
Status require_public_route(std::int64_t route_code, std::string_view label);

// The settings of the solves inside every trainer, by one rule each:
// num_probes and max_cg_iter at least 1 (without a probe or a CG step there is
// no likelihood), cg_tol finite and not below 0.
Status require_solver_settings(std::int64_t num_probes, std::int64_t max_cg_iter, float cg_tol,
                               std::string_view function);

// A count that must not be negative: "<function>: num_cat_vars must not be
// negative, got -1".
Status require_not_negative(std::int64_t value, std::string_view function, std::string_view what);

// a * b, or a refusal when either is negative or the product leaves the
// signed 64-bit range: "<function>: <what> = 200000 * 2147483647 overflows".
Result<std::int64_t> checked_product(std::int64_t a, std::int64_t b, std::string_view function,
                                     std::string_view what);

// a + b for non-negative terms, or a refusal when the sum overflows.
Result<std::int64_t> checked_sum(std::int64_t a, std::int64_t b, std::string_view function,
                                 std::string_view what);

// Sizes clamped to what can be built, before anything is allocated: a
// pivoted-Cholesky factor of an operator of `rows` rows has at most `rows`
// columns, so a larger `rank` (argument `argument` of `function`) is lowered
// to `rows`; the rows x rank factor must still have a 64-bit element count.
// A rank of 0 or below (no preconditioner) passes unchanged.
Result<std::int64_t> buildable_rank(std::int64_t rank, std::int64_t rows, std::string_view function,
                                    std::string_view argument);
// Lanczos steps come from CG steps: never more than max_cg_iter of them, and
// never more than the `rows` of the solved system (a Lanczos run on a system
// of that many rows has at most that many steps). The Lanczos buffers of the
// solves are sized by this count.
inline std::int64_t buildable_tridiag_steps(std::int64_t max_tridiag_iter, std::int64_t max_cg_iter,
                                            std::int64_t rows) {
    const std::int64_t steps = max_tridiag_iter < max_cg_iter ? max_tridiag_iter : max_cg_iter;
    return steps < rows ? steps : rows;
}

// The purpose of a call's allocations (device::AllocationPurpose), naming the
// function and the settings that size them: "train, whose sizes come from
// num_probes = 8, precond_rank = 10".
std::string sizes_purpose(std::string_view function,
                          std::initializer_list<std::pair<std::string_view, std::int64_t>> settings);

// Refuses a workspace of `bytes` (-1: beyond 64 bits) that exceeds this
// machine's memory (device::fits_in_machine_memory), naming the setting that
// sized it: "<function>: num_probes = 100000000 needs at least 57220 MiB for
// <what>, more than this machine's memory (23000 MiB); choose a smaller
// num_probes".
Status require_fits_in_memory(std::int64_t bytes, std::string_view function,
                              std::string_view setting, std::int64_t value, std::string_view what);

// n * T, a trainer's solved rows (T = 1 for the single-output trainers); the
// probe block of every solve (n T rows, num_probes + 1 columns) must stay in
// 64 bits, and the likelihood solves' workspace (16 such blocks at least) in
// this machine's memory: num_probes has no bound from the data (any number
// of probes is a valid estimate), so one that cannot fit is refused.
Result<std::int64_t> training_size(std::int64_t n, std::int64_t T, std::int64_t num_probes,
                                   std::string_view function);

// The description's "dim" of covariance `info`: present, an integer, at least
// 1: "provider description: missing key 'dim'".
Result<std::int64_t> described_dim(PyObject* info, std::string_view function);

// Test inputs must have exactly the description's number of columns:
// "predict_mixed_exact: test_inputs have 1 column per point, the covariance's
// description has dim=8". Narrower inputs would be read past their end, wider
// ones at the wrong points.
Status require_input_width(std::int64_t width, std::int64_t described, std::string_view function,
                           std::string_view what);

// require_input_width against the described_dim of `info`: the one check of
// every function's test-input width.
Status require_described_width(PyObject* info, std::int64_t width, std::string_view function);

// A T x T task matrix (row-major) that must be symmetric within a relative
// tolerance and positive semi-definite (a float64 Cholesky factorisation of
// B + jitter I succeeds, the jitter a small multiple of B's largest diagonal
// entry). Non-finite entries are refused first.
Status require_task_matrix(const float* B, std::int64_t T, std::string_view function,
                           std::string_view what);

// The pathwise system B kron K + diag(noise) kron I of a checked task matrix B
// (T x T, row-major) and T task noises (not below 0) has an inverse only
// where B, restricted to the tasks whose noise is 0, is non-singular: there
// the noise adds nothing, and a solve would diverge along B's null space. A
// noise counts as 0 there when it is not above float32's epsilon times the
// operator's own diagonal on that task, B[t, t] times `kernel_diagonal` (the
// largest diagonal entry of K; 1e-30 adds nothing to a diagonal of 1, 1e-8
// does to one of 1e-6). With `kernel_diagonal` 0 only a noise of exactly 0
// counts, which needs no routine of the covariance object. That block is
// judged on its own scale: a float64 Cholesky factorisation of it scaled to a
// unit diagonal must find every pivot above 1e-6, else "<function>: the system
// to solve is singular: task_matrix is singular on the tasks 0, 1, whose
// task_noise is 0 (...)". Whether the whole system can be solved in float32
// is for the solve's residual check to tell.
Status require_solvable_task_system(const float* B, const float* noise, std::int64_t T,
                                    double kernel_diagonal, std::string_view function);

// An L x L correlation matrix (row-major) of a categorical variable: the
// task-matrix rule (finite, symmetric, positive semi-definite) and a unit
// diagonal within 1e-3 (the engine takes the prior variance from the
// continuous kernel alone, which holds only where every level correlates 1
// with itself).
Status require_correlation_matrix(const float* C, std::int64_t L, std::string_view function,
                                  std::string_view what);

// The Lanczos rank of a LOVE root over n points: a rank above n is taken as
// n, the rank of an exact root (more columns would cost time and memory and
// add nothing). With n below 1 the rank stays (the caller refuses n).
std::int64_t lanczos_rank_within(std::int64_t rank, std::int64_t n);

// A result of `count` values (`tasks` per test point, point-major) that must
// all be finite: "<function>: the predictive variance at test point 3 is inf:
// it overflows float32 (or a covariance routine returned a value that is not
// finite)"; with tasks > 1 the task is named too.
Status require_finite_result(const float* values, std::int64_t count, std::string_view function,
                             std::string_view what, std::int64_t tasks = 1);

// How a training run ended, for the trainers' common report: "trained" only
// when at least one update was accepted from a finite likelihood.
enum class TrainingOutcome { trained, no_finite_likelihood, no_accepted_update };

// The outcome of a run from what it saw.
TrainingOutcome training_outcome(bool any_finite_likelihood, bool any_accepted_update);

// "trained", "no_finite_likelihood" or "no_accepted_update".
const char* outcome_status(TrainingOutcome outcome);

// For the trainers whose result has no status: the refusal of a run that
// trained nothing, "<function>: no likelihood in the run was finite; <hint>"
// or "<function>: no update was accepted; <hint>".
Status untrained_run(TrainingOutcome outcome, std::string_view function, std::string_view hint);

}  // namespace norvane::kernels::jit::argument_checks
