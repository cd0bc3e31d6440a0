// Console lines of the single-output training loop. A line is a sequence of
// print calls, each writing its pieces joined by one space and then its ending
// ("\n" or nothing) to standard output, without an explicit flush.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace norvane::kernels::jit::jit_training {

// Shortest decimal text that reads back to the same f32: positional with at
// least one fractional digit when the decimal exponent e of the leading digit
// is in [-4, 15] ("2.0", "0.1", "12.5"), otherwise d[.ddd]e±XX ("1e-05",
// "2e+16", "1e+30"); "nan", "inf", "-inf"; "0.0" and "-0.0".
std::string format_float(float value);

// The texts the loop prints, newline included.
std::string iteration_line(std::int64_t i, float nll, float noise, float mean);
std::string nan_line(std::int64_t i, float halved_lr);
std::string early_stop_line(std::int64_t current);
// The five closing lines.
std::string final_lines(float final_nll, float noise, float mean, const std::vector<float>& params);

// The mixed training loop's lines.
std::string mixed_iteration_line(std::int64_t i, float nll, float noise);
std::string mixed_nan_line(std::int64_t i);
std::string mixed_early_stop_line(std::int64_t current);
std::string mixed_final_line(float best_nll, float noise);

// Lines of the multi-output (ICM) training loop.
std::string multi_output_iteration_line(std::int64_t i, float nll);
std::string multi_output_retry_line(std::int64_t i);
std::string multi_output_cg_failure_line(std::int64_t i);
std::string multi_output_early_stop_line(std::int64_t iterations);
// The mixed multi-output loop's iteration line (its early-stop line is the
// multi-output one).
std::string mixed_multi_output_iteration_line(std::int64_t i, float nll);

// Lines of the LMC training loop.
std::string lmc_rebuild_line(std::int64_t i);
std::string lmc_nan_line(std::int64_t i, std::int64_t nan_count);
std::string lmc_iteration_line(std::int64_t i, float nll, std::int64_t cg_iterations);
std::string lmc_early_stop_line(std::int64_t i, float nll);

// Lines of the mixed LMC training loop.
std::string mixed_lmc_iteration_line(std::int64_t i, float nll, std::int64_t cg_iterations);
std::string mixed_lmc_rebuild_line(std::int64_t i, float max_rel);

// The one-line note of a verbose run `capped` of whose `solves` likelihood
// solves ran to max_cg_iter; "" when none did.
std::string cg_cap_note(std::int64_t capped, std::int64_t solves, std::int64_t max_cg_iter);
// Writes the note when `verbose` and some of the run's `solves` likelihood
// solves (`short_solves` of them) ended above cg_tol. A solve that met
// cg_tol at its last step is not counted, whatever its step count.
void note_capped_solves(bool verbose, std::int64_t short_solves, std::int64_t solves,
                        std::int64_t max_cg_iter);
// The same for a trainer's result (its cg_short_solves of the solves in its
// cg_iterations_history).
template <class Result>
void note_capped_solves(bool verbose, const Result& r, std::int64_t max_cg_iter) {
    note_capped_solves(verbose, r.cg_short_solves,
                       static_cast<std::int64_t>(r.cg_iterations_history.size()), max_cg_iter);
}

// Whether iteration i (0-based) of a verbose run of max_iter iterations prints
// its line: every tenth and the last.
inline bool iteration_line_due(std::int64_t i, std::int64_t max_iter) {
    return i % 10 == 0 || i == max_iter - 1;
}

// Writes `text` to standard output (file descriptor 1's stream); output
// errors are ignored, console output never fails a call.
void write_console(const std::string& text);

}  // namespace norvane::kernels::jit::jit_training
