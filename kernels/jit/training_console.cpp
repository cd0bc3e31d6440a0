#include "kernels/jit/training_console.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <system_error>

namespace norvane::kernels::jit::jit_training {

std::string format_float(float value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

    // Shortest round-trip digits in scientific form: [-]d[.ddd]e±XX.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string sign;
    if (!sci.empty() && sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const auto epos = sci.find('e');
    std::string digits = sci.substr(0, epos);
    if (digits.size() > 1) digits.erase(1, 1);  // drop the point
    const int exp10 = std::atoi(sci.c_str() + epos + 1);

    if (exp10 >= -4 && exp10 <= 15) {
        std::string out = sign;
        if (exp10 >= 0) {
            const auto int_len = static_cast<std::size_t>(exp10) + 1;
            if (digits.size() <= int_len) {
                out += digits + std::string(int_len - digits.size(), '0') + ".0";
            } else {
                out += digits.substr(0, int_len) + "." + digits.substr(int_len);
            }
        } else {
            out += "0." + std::string(static_cast<std::size_t>(-exp10 - 1), '0') + digits;
        }
        return out;
    }
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    const int mag = exp10 < 0 ? -exp10 : exp10;
    out += exp10 < 0 ? "e-" : "e+";
    if (mag < 10) out += "0";
    out += std::to_string(mag);
    return out;
}

namespace {

// One print call: pieces joined by single spaces, then the ending.
std::string print_call(std::initializer_list<std::string> pieces, const char* ending = "\n") {
    std::string out;
    bool first = true;
    for (const auto& p : pieces) {
        if (!first) out += ' ';
        out += p;
        first = false;
    }
    return out + ending;
}

}  // namespace

std::string iteration_line(std::int64_t i, float nll, float noise, float mean) {
    return print_call({"Iter", std::to_string(i), ": NLL =", format_float(nll), ", noise =",
                       format_float(noise), ", mean =", format_float(mean)});
}

std::string nan_line(std::int64_t i, float halved_lr) {
    return print_call({"  NaN NLL detected at iteration", std::to_string(i), "- halving LR to",
                       format_float(halved_lr)});
}

std::string early_stop_line(std::int64_t current) {
    return print_call({"Early stopping: converged after", std::to_string(current), "iterations"});
}

std::string cg_cap_note(std::int64_t capped, std::int64_t solves, std::int64_t max_cg_iter) {
    if (capped < 1) return {};
    return print_call({"Note:", std::to_string(capped), "of", std::to_string(solves),
                       "likelihood solves ran to their cap, max_cg_iter =", std::to_string(max_cg_iter),
                       "(above cg_tol); the likelihood and"
                       " its gradient may be far from the exact ones (raise max_cg_iter or the"
                       " preconditioner's rank)"});
}

void note_capped_solves(bool verbose, std::int64_t short_solves, std::int64_t solves,
                        std::int64_t max_cg_iter) {
    if (!verbose) return;
    const std::string note = cg_cap_note(short_solves, solves, max_cg_iter);
    if (!note.empty()) write_console(note);
}

std::string multi_output_iteration_line(std::int64_t i, float nll) {
    return print_call({"MO Iter", std::to_string(i), ": NLL =", format_float(nll)});
}

std::string mixed_multi_output_iteration_line(std::int64_t i, float nll) {
    return print_call({"MO mixed iter", std::to_string(i), ": NLL =", format_float(nll)});
}

std::string multi_output_retry_line(std::int64_t i) {
    return print_call({"MO Iter", std::to_string(i),
                       ": CG reached max iterations; rebuilding preconditioner and retrying"});
}

std::string multi_output_cg_failure_line(std::int64_t i) {
    return print_call(
        {"MO Iter", std::to_string(i), ": CG did not converge; stopping with best valid state"});
}

std::string multi_output_early_stop_line(std::int64_t iterations) {
    return print_call({"Early stopping at iteration", std::to_string(iterations)});
}

std::string lmc_rebuild_line(std::int64_t i) {
    return print_call({"  Rebuilding LMC preconditioner at iter", std::to_string(i)});
}

std::string lmc_nan_line(std::int64_t i, std::int64_t nan_count) {
    return print_call({"  [LMC iter", std::to_string(i), "] NLL is NaN (count:",
                       std::to_string(nan_count), "), restoring last-good params"});
}

std::string lmc_iteration_line(std::int64_t i, float nll, std::int64_t cg_iterations) {
    return print_call({"  [LMC iter", std::to_string(i), "] NLL:", format_float(nll), "CG:",
                       std::to_string(cg_iterations)});
}

std::string lmc_early_stop_line(std::int64_t i, float nll) {
    return print_call({"  Early stopping at iteration", std::to_string(i), "NLL:", format_float(nll)});
}

std::string mixed_lmc_iteration_line(std::int64_t i, float nll, std::int64_t cg_iterations) {
    return print_call({"  [mixed LMC iter", std::to_string(i), "] NLL:", format_float(nll), "CG:",
                       std::to_string(cg_iterations)});
}

std::string mixed_lmc_rebuild_line(std::int64_t i, float max_rel) {
    return print_call({"  Rebuilding mixed LMC preconditioner at iter", std::to_string(i),
                       "max rel:", format_float(max_rel)});
}

std::string final_lines(float final_nll, float noise, float mean, const std::vector<float>& params) {
    std::string out = print_call({"Training complete:"});
    out += print_call({"  Final NLL =", format_float(final_nll)});
    out += print_call({"  Final noise =", format_float(noise)});
    out += print_call({"  Final mean =", format_float(mean)});
    out += print_call({"  Final params = ["}, "");
    for (std::size_t j = 0; j < params.size(); ++j) {
        out += print_call({format_float(params[j])}, "");
        if (j + 1 < params.size()) out += print_call({", "}, "");
    }
    out += print_call({"]"});
    return out;
}

std::string mixed_iteration_line(std::int64_t i, float nll, float noise) {
    return print_call({"Iter", std::to_string(i), ": NLL =", format_float(nll), ", noise =",
                       format_float(noise)});
}

std::string mixed_nan_line(std::int64_t i) {
    return print_call({"  NaN NLL at iter", std::to_string(i), "- halving LR"});
}

std::string mixed_early_stop_line(std::int64_t current) {
    return print_call({"Early stopping after", std::to_string(current), "iters"});
}

std::string mixed_final_line(float best_nll, float noise) {
    return print_call({"Mixed GP done: NLL =", format_float(best_nll), ", noise =",
                       format_float(noise)});
}

void write_console(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace norvane::kernels::jit::jit_training
