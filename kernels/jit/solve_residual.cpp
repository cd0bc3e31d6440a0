#include "kernels/jit/solve_residual.h"

#include <cctype>
#include <cmath>
#include <cstdio>

#include "kernels/kernel_args.h"

namespace norvane::kernels::jit::solve_residual {

namespace {

// Four significant digits, as %.4g writes them.
std::string short_number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", value);
    return text;
}

}  // namespace

SolveLog::Entry& SolveLog::entry(std::string_view solve) {
    for (Entry& e : entries_)
        if (e.solve == solve) return e;
    entries_.push_back(Entry{std::string(solve)});
    return entries_.back();
}

ShortCause short_cause(SolveStop stop, bool at_cap) {
    if (stop == SolveStop::breakdown) return ShortCause::breakdown;
    if (at_cap || stop == SolveStop::iteration_limit || stop == SolveStop::not_started)
        return ShortCause::step_cap;
    return ShortCause::stall;
}

void SolveLog::note(std::string_view solve, double residual, float tol, ShortCause cause,
                    std::int64_t column) {
    if (!(tol > 0.0f) || std::isnan(residual)) return;
    Entry& e = entry(solve);
    e.solves += 1;
    if (!(residual > double(tol))) return;
    e.short_solves += 1;
    e.tol = tol;
    met_[static_cast<int>(cause)] = true;
    if (e.short_solves == 1 || residual > e.worst) {
        e.worst = residual;
        e.worst_column = column;
    }
}

bool SolveLog::any_short() const {
    for (const Entry& e : entries_)
        if (e.short_solves > 0) return true;
    return false;
}

std::string SolveLog::warning(std::string_view function, const Remedies& remedies) const {
    std::string text;
    for (const Entry& e : entries_) {
        if (e.short_solves == 0) continue;
        // A later solve starts a sentence of its own.
        std::string solve = e.solve;
        if (text.empty())
            text = std::string(function) + ": ";
        else if (!solve.empty())
            solve[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(solve[0])));
        text += solve + " stopped short of its tolerance: relative residual " +
                short_number(e.worst) + " reached where cg_tol = " + short_number(e.tol) +
                " asks for less";
        const std::string column =
            e.worst_column >= 0 ? "column " + std::to_string(e.worst_column) : std::string();
        if (e.solves > 1)
            text += " (" + std::to_string(e.short_solves) + " of " + std::to_string(e.solves) +
                    " solves short; the worst shown" + (column.empty() ? "" : ": " + column) +
                    ")";
        else if (!column.empty())
            text += " (" + column + ")";
        text += ". ";
    }
    if (text.empty()) return text;
    text += "The result is not the one asked for.";
    const std::string_view by_cause[3] = {remedies.step_cap, remedies.stall, remedies.breakdown};
    for (int c = 0; c < 3; ++c)
        if (met_[c]) text += " " + std::string(by_cause[c]);
    return text;
}

std::vector<double> column_residuals(const float* ax, const float* b, std::int64_t n,
                                     std::int64_t cols) {
    std::vector<double> out;
    for (std::int64_t c = 0; c < cols; ++c) {
        const float* bc = b + c * n;
        const float* ac = ax + c * n;
        double rr = 0.0;
        for (std::int64_t i = 0; i < n; ++i) {
            const double ri = double(bc[i]) - double(ac[i]);
            rr += ri * ri;
        }
        out.push_back(std::sqrt(rr) / rhs_norm(bc, n));
    }
    return out;
}

double rhs_norm(const float* b, std::int64_t n) {
    double bb = 0.0;
    for (std::int64_t i = 0; i < n; ++i) bb += double(b[i]) * double(b[i]);
    const double norm = std::sqrt(bb);
    return norm > 0.0 ? norm : 1.0;
}

double true_residual(const float* b, const float* ax, float* r, std::int64_t n) {
    double rr = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
        const double ri = double(b[i]) - double(ax[i]);
        r[i] = static_cast<float>(ri);
        rr += ri * ri;
    }
    return std::sqrt(rr);
}

NORVANE_FMA_CLONES
void add_scaled(const float* x, float scale, const float* d, float* x_new, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) x_new[i] = std::fma(scale, d[i], x[i]);
}

}  // namespace norvane::kernels::jit::solve_residual
