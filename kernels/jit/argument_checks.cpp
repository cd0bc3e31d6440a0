#include "kernels/jit/argument_checks.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "device/machine_memory.h"
#include "kernels/jit/binding_args.h"
#include "kernels/jit/jit_engine_binding_helpers.h"

namespace norvane::kernels::jit::argument_checks {

namespace {

std::string prefix(std::string_view function) { return std::string(function) + ": "; }

}  // namespace

Status require_at_least(std::int64_t value, std::int64_t minimum, std::string_view function,
                        std::string_view what) {
    if (value >= minimum) return Status();
    return Status::error(prefix(function) + std::string(what) + " must be at least " +
                         std::to_string(minimum) + ", got " + std::to_string(value));
}

Status require_public_route(std::int64_t route_code, std::string_view label) {
    if (route_code != 2) return Status();
    return Status::error(std::string(label) +
                         ": method int 2 is not a public Norvane training route");
}

Status require_solver_settings(std::int64_t num_probes, std::int64_t max_cg_iter, float cg_tol,
                               std::string_view function) {
    NORVANE_TRY(require_at_least(num_probes, 1, function, "num_probes"));
    NORVANE_TRY(require_at_least(max_cg_iter, 1, function, "max_cg_iter"));
    return binding_args::require_finite_non_negative(cg_tol, prefix(function) + "cg_tol");
}

Status require_not_negative(std::int64_t value, std::string_view function, std::string_view what) {
    if (value >= 0) return Status();
    return Status::error(prefix(function) + std::string(what) + " must not be negative, got " +
                         std::to_string(value));
}

namespace {

// "<function>: <what> = a <op> b is out of range".
Status out_of_range(std::string_view function, std::string_view what, std::int64_t a,
                    const char* op, std::int64_t b) {
    return Status::error(prefix(function) + std::string(what) + " = " + std::to_string(a) + op +
                         std::to_string(b) + " is out of range");
}

}  // namespace

Result<std::int64_t> checked_product(std::int64_t a, std::int64_t b, std::string_view function,
                                     std::string_view what) {
    std::int64_t product = 0;
    if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &product))
        return out_of_range(function, what, a, " * ", b);
    return product;
}

Result<std::int64_t> buildable_rank(std::int64_t rank, std::int64_t rows, std::string_view function,
                                    std::string_view argument) {
    if (rank <= 0) return rank;
    const std::int64_t built = rank < rows ? rank : rows;
    const std::string what = "the factor of n rows x " + std::string(argument);
    NORVANE_TRY(checked_product(rows, built, function, what).status());
    return built;
}

Result<std::int64_t> checked_sum(std::int64_t a, std::int64_t b, std::string_view function,
                                 std::string_view what) {
    std::int64_t sum = 0;
    if (a < 0 || b < 0 || __builtin_add_overflow(a, b, &sum))
        return out_of_range(function, what, a, " + ", b);
    return sum;
}

Result<std::int64_t> training_size(std::int64_t n, std::int64_t T, std::int64_t num_probes,
                                   std::string_view function) {
    NORVANE_ASSIGN_OR_RETURN(const std::int64_t nt,
                             checked_product(n, T, function, "n * num_tasks"));
    NORVANE_ASSIGN_OR_RETURN(const std::int64_t columns,
                             checked_sum(num_probes, 1, function, "num_probes + 1"));
    NORVANE_ASSIGN_OR_RETURN(
        const std::int64_t block,
        checked_product(nt, columns, function, "n * num_tasks * (num_probes + 1)"));
    // The pool of the solves holds 16 blocks of nT x (num_probes + 1) floats
    // or nT x num_probes floats (CGBufferPool), and more.
    std::int64_t bytes = 0;
    if (__builtin_mul_overflow(block, std::int64_t{16 * sizeof(float)}, &bytes)) bytes = -1;
    NORVANE_TRY(require_fits_in_memory(bytes, function, "num_probes", num_probes,
                                       "the workspace of its likelihood solves (" +
                                           std::to_string(nt) + " rows x (num_probes + 1))"));
    return nt;
}

std::string sizes_purpose(std::string_view function,
                          std::initializer_list<std::pair<std::string_view, std::int64_t>> settings) {
    std::string text = std::string(function) + ", whose sizes come from ";
    const char* separator = "";
    for (const auto& [name, value] : settings) {
        text += separator + std::string(name) + " = " + std::to_string(value);
        separator = ", ";
    }
    return text;
}

Status require_fits_in_memory(std::int64_t bytes, std::string_view function,
                              std::string_view setting, std::int64_t value, std::string_view what) {
    if (device::fits_in_machine_memory(bytes)) return Status();
    const std::int64_t memory = device::machine_memory_bytes();
    const std::string needed =
        bytes < 0 ? std::string("more than 2^63 bytes") : std::to_string(bytes >> 20) + " MiB";
    return Status::error(prefix(function) + std::string(setting) + " = " + std::to_string(value) +
                         " needs at least " + needed + " for " + std::string(what) +
                         ", more than this machine's memory (" + std::to_string(memory >> 20) +
                         " MiB); choose a smaller " + std::string(setting));
}

Result<std::int64_t> described_dim(PyObject* info, std::string_view function) {
    NORVANE_ASSIGN_OR_RETURN(std::int64_t dim, jit_engine_binding_helpers::info_int(info, "dim"));
    if (dim < 1)
        return Status::error(prefix(function) + "the provider description's 'dim' must be at least 1, got " +
                             std::to_string(dim));
    return dim;
}

Status require_input_width(std::int64_t width, std::int64_t described, std::string_view function,
                           std::string_view what) {
    if (width == described) return Status();
    return Status::error(prefix(function) + std::string(what) + " have " + std::to_string(width) +
                         (width == 1 ? " column" : " columns") +
                         " per point, the covariance's description has dim=" +
                         std::to_string(described));
}

Status require_described_width(PyObject* info, std::int64_t width, std::string_view function) {
    NORVANE_ASSIGN_OR_RETURN(const std::int64_t dim, described_dim(info, function));
    return require_input_width(width, dim, function, "test_inputs");
}

Status require_task_matrix(const float* B, std::int64_t T, std::string_view function,
                           std::string_view what) {
    const std::string head = prefix(function) + std::string(what);
    for (std::int64_t e = 0; e < T * T; ++e)
        if (!std::isfinite(B[e]))
            return Status::error(head + " must hold finite values, but value " + std::to_string(e) +
                                 " is " + std::to_string(B[e]));
    double scale = 0.0;
    for (std::int64_t e = 0; e < T * T; ++e) scale = std::max(scale, std::fabs(double(B[e])));
    // Symmetric up to a few single-precision roundings of the largest entry.
    const double sym_tol = 1e-5 * scale;
    for (std::int64_t i = 0; i < T; ++i)
        for (std::int64_t j = 0; j < i; ++j)
            if (std::fabs(double(B[i * T + j]) - double(B[j * T + i])) > sym_tol)
                return Status::error(head + " must be symmetric, but entries (" + std::to_string(i) +
                                     ", " + std::to_string(j) + ") and (" + std::to_string(j) + ", " +
                                     std::to_string(i) + ") differ");
    double max_diag = 0.0;
    for (std::int64_t i = 0; i < T; ++i) max_diag = std::max(max_diag, double(B[i * T + i]));
    // Cholesky of the symmetric part plus a jitter that forgives the rounding
    // of a rank-deficient matrix (W W^T + diag(v) with v = 0), nothing more.
    const double jitter = 1e-6 * std::max(max_diag, std::numeric_limits<double>::min());
    std::vector<double> L(static_cast<std::size_t>(T * T), 0.0);
    for (std::int64_t j = 0; j < T; ++j) {
        double d = double(B[j * T + j]) + jitter;
        for (std::int64_t k = 0; k < j; ++k) d -= L[j * T + k] * L[j * T + k];
        if (!(d > 0.0))
            return Status::error(head + " must be positive semi-definite, but it has a negative "
                                        "eigenvalue (Cholesky fails at row " +
                                 std::to_string(j) + ")");
        const double ljj = std::sqrt(d);
        L[j * T + j] = ljj;
        for (std::int64_t i = j + 1; i < T; ++i) {
            double s = 0.5 * (double(B[i * T + j]) + double(B[j * T + i]));
            for (std::int64_t k = 0; k < j; ++k) s -= L[i * T + k] * L[j * T + k];
            L[i * T + j] = s / ljj;
        }
    }
    return Status();
}

Status require_solvable_task_system(const float* B, const float* noise, std::int64_t T,
                                    double kernel_diagonal, std::string_view function) {
    // The tasks whose noise adds nothing to the operator's diagonal in float32.
    std::vector<std::int64_t> zero;
    for (std::int64_t t = 0; t < T; ++t)
        if (double(noise[t]) <= double(FLT_EPSILON) * double(B[t * T + t]) * kernel_diagonal)
            zero.push_back(t);
    if (zero.empty()) return Status();
    const auto Z = static_cast<std::int64_t>(zero.size());
    // Cholesky of that block scaled to a unit diagonal (its correlation
    // form): each pivot against the 1 of its own row.
    std::vector<double> L(static_cast<std::size_t>(Z * Z), 0.0);
    for (std::int64_t j = 0; j < Z; ++j) {
        const std::int64_t tj = zero[j];
        const double bjj = double(B[tj * T + tj]);
        double d = bjj > 0.0 ? 1.0 : 0.0;
        for (std::int64_t k = 0; k < j; ++k) d -= L[j * Z + k] * L[j * Z + k];
        if (!(d > 1e-6)) {
            std::string tasks;
            for (std::int64_t k = 0; k < Z; ++k)
                tasks += (k ? ", " : "") + std::to_string(zero[k]);
            return Status::error(
                prefix(function) + "the system to solve is singular: task_matrix is singular on "
                "the task" + (Z > 1 ? "s " : " ") + tasks + ", whose task_noise is 0 (or below "
                "float32 precision of the operator's diagonal there, the task_matrix diagonal "
                "times the kernel's; Cholesky of that block fails "
                "at task " + std::to_string(tj) + "); give those tasks a task_noise above 0");
        }
        const double ljj = std::sqrt(d);
        L[j * Z + j] = ljj;
        for (std::int64_t i = j + 1; i < Z; ++i) {
            const std::int64_t ti = zero[i];
            const double bii = double(B[ti * T + ti]);
            // A row of zero diagonal fails at its own pivot.
            double s = bii > 0.0 ? 0.5 * (double(B[ti * T + tj]) + double(B[tj * T + ti])) /
                                       std::sqrt(bii * bjj)
                                 : 0.0;
            for (std::int64_t k = 0; k < j; ++k) s -= L[i * Z + k] * L[j * Z + k];
            L[i * Z + j] = s / ljj;
        }
    }
    return Status();
}

Status require_correlation_matrix(const float* C, std::int64_t L, std::string_view function,
                                  std::string_view what) {
    NORVANE_TRY(require_task_matrix(C, L, function, what));
    for (std::int64_t a = 0; a < L; ++a)
        if (!(std::fabs(double(C[a * L + a]) - 1.0) <= 1e-3))
            return Status::error(prefix(function) + std::string(what) +
                                 " must have a unit diagonal (a correlation matrix), but entry (" +
                                 std::to_string(a) + ", " + std::to_string(a) + ") is " +
                                 std::to_string(C[a * L + a]));
    return Status();
}

std::int64_t lanczos_rank_within(std::int64_t rank, std::int64_t n) {
    return n >= 1 && rank > n ? n : rank;
}

Status require_finite_result(const float* values, std::int64_t count, std::string_view function,
                             std::string_view what, std::int64_t tasks) {
    for (std::int64_t e = 0; e < count; ++e) {
        if (std::isfinite(values[e])) continue;
        std::string where = "test point " + std::to_string(tasks > 1 ? e / tasks : e);
        if (tasks > 1) where += ", task " + std::to_string(e % tasks);
        return Status::error(prefix(function) + "the " + std::string(what) + " at " + where +
                             " is " + std::to_string(values[e]) +
                             ": it overflows float32 (or a covariance routine returned a value "
                             "that is not finite)");
    }
    return Status();
}

TrainingOutcome training_outcome(bool any_finite_likelihood, bool any_accepted_update) {
    if (!any_finite_likelihood) return TrainingOutcome::no_finite_likelihood;
    if (!any_accepted_update) return TrainingOutcome::no_accepted_update;
    return TrainingOutcome::trained;
}

const char* outcome_status(TrainingOutcome outcome) {
    switch (outcome) {
        case TrainingOutcome::trained: return "trained";
        case TrainingOutcome::no_finite_likelihood: return "no_finite_likelihood";
        case TrainingOutcome::no_accepted_update: return "no_accepted_update";
    }
    return "trained";
}

Status untrained_run(TrainingOutcome outcome, std::string_view function, std::string_view hint) {
    std::string text = prefix(function);
    text += outcome == TrainingOutcome::no_finite_likelihood
                ? "no likelihood in the run was finite"
                : "no update was accepted";
    if (!hint.empty()) text += "; " + std::string(hint);
    return Status::error(text);
}

}  // namespace norvane::kernels::jit::argument_checks
