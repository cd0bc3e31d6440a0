#include "kernels/jit/solve_residual.h"

#include <algorithm>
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

ShortCause short_cause(bool worse, bool breakdown, bool gained, bool at_cap) {
    if (worse) return ShortCause::singular;
    if (breakdown) return gained ? ShortCause::stall : ShortCause::breakdown;
    if (at_cap) return ShortCause::step_cap;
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
    if (cause == ShortCause::stall) worst_stall_ = std::max(worst_stall_, residual);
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
        text += solve + " ended above its tolerance: relative residual " +
                short_number(e.worst) + " reached where cg_tol = " + short_number(e.tol) +
                " asks for less";
        const std::string column =
            e.worst_column >= 0 ? "column " + std::to_string(e.worst_column) : std::string();
        if (e.solves > 1)
            text += " (" + std::to_string(e.short_solves) + " of " + std::to_string(e.solves) +
                    " solves above it; the worst shown" + (column.empty() ? "" : ": " + column) +
                    ")";
        else if (!column.empty())
            text += " (" + column + ")";
        text += ". ";
    }
    if (text.empty()) return text;
    text += "The result is not the one asked for.";
    const std::string_view by_cause[4] = {remedies.step_cap, remedies.stall, remedies.breakdown,
                                          remedies.singular};
    for (int c = 0; c < 4; ++c) {
        if (!met_[c]) continue;
        std::string remedy(by_cause[c]);
        const auto mark = remedy.find(kTolMark);
        if (mark != std::string::npos)
            remedy.replace(mark, kTolMark.size(), short_number(stall_tolerance()));
        text += " " + remedy;
    }
    return text;
}

double SolveLog::stall_tolerance() const {
    if (!(worst_stall_ > 0.0)) return 0.0;
    const double floor = 2.0 * worst_stall_;
    double decade = std::pow(10.0, std::floor(std::log10(floor)));
    for (;;) {
        for (const double step : {1.0, 2.0, 5.0})
            if (step * decade >= floor) return step * decade;
        decade *= 10.0;
    }
}

double vector_norm(const float* b, std::int64_t n) {
    double bb = 0.0;
    for (std::int64_t i = 0; i < n; ++i) bb += double(b[i]) * double(b[i]);
    return std::sqrt(bb);
}

double rhs_norm(const float* b, std::int64_t n) {
    const double norm = vector_norm(b, n);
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
