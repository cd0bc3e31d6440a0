// Host control of the training loop: float text of the console lines, the
// cosine schedule, the rebuild test, early stopping and the mean's Adam step.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/jit/argument_checks.h"
#include "kernels/jit/training_console.h"
#include "kernels/jit/training_control.h"

namespace norvane::kernels::jit::jit_training {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(TrainingConsole, FloatTextIsShortestRoundTrip) {
    struct Case { const char* name; float v; const char* text; };
    const Case cases[] = {
        {"integral", 2.0f, "2.0"},          {"tenth", 0.1f, "0.1"},
        {"half", 0.5f, "0.5"},              {"fraction", 12.5f, "12.5"},
        {"zero", 0.0f, "0.0"},              {"negative zero", -0.0f, "-0.0"},
        {"e=-4 positional", 1e-4f, "0.0001"}, {"e=-5 scientific", 1e-5f, "1e-05"},
        {"long mantissa", 1.5e-5f, "1.5e-05"}, {"e=15 positional", 1e15f, "1000000000000000.0"},
        {"e=16 scientific", 2e16f, "2e+16"},  {"1e30", 1e30f, "1e+30"},
        {"negative", -3.25f, "-3.25"},       {"f32 digits", 0.1f + 0.2f, "0.3"},
        {"not f64 digits", 1.0f / 3.0f, "0.33333334"}, {"large int", 1234567.0f, "1234567.0"},
        {"tiny", 1.4e-45f, "1e-45"},        {"big exponent", 3.4028235e38f, "3.4028235e+38"},
        {"nan", kNaN, "nan"},               {"inf", kInf, "inf"},
        {"-inf", -kInf, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_float(c.v), c.text) << c.name;
}

TEST(TrainingConsole, LinesHaveTheirExactPieces) {
    EXPECT_EQ(iteration_line(0, 1.5f, 0.1f, 0.0f), "Iter 0 : NLL = 1.5 , noise = 0.1 , mean = 0.0\n");
    EXPECT_EQ(nan_line(3, 0.025f), "  NaN NLL detected at iteration 3 - halving LR to 0.025\n");
    EXPECT_EQ(early_stop_line(7), "Early stopping: converged after 7 iterations\n");
    EXPECT_EQ(final_lines(1e30f, 0.0f, -1.0f, {1.0f, 0.5f}),
              "Training complete:\n  Final NLL = 1e+30\n  Final noise = 0.0\n"
              "  Final mean = -1.0\n  Final params = [1.0, 0.5]\n");
    EXPECT_EQ(final_lines(1.0f, 1.0f, 1.0f, {}),
              "Training complete:\n  Final NLL = 1.0\n  Final noise = 1.0\n"
              "  Final mean = 1.0\n  Final params = []\n");
}

TEST(TrainingConsole, CapNoteCountsTheShortSolves) {
    EXPECT_EQ(cg_cap_note(0, 5, 100), "");
    const std::string note = cg_cap_note(2, 4, 100);
    EXPECT_EQ(note.rfind("Note: 2 of 4 likelihood solves ran to their cap, max_cg_iter = 100 ", 0), 0u) << note;
    EXPECT_EQ(note.find('\n'), note.size() - 1) << "one line";
}

TEST(BuildableSizes, RankAndLanczosStepsAreClampedToWhatCanBeBuilt) {
    constexpr std::int64_t kBig = std::int64_t{1} << 62;
    struct Case { const char* name; std::int64_t rank, rows, built; };
    const Case cases[] = {
        {"below n", 5, 12, 5},         {"n", 12, 12, 12},
        {"above n", 1000000000000, 12, 12}, {"none (0)", 0, 12, 0},
        {"none (negative)", -3, 12, -3}, {"one row", 7, 1, 1},
    };
    for (const Case& c : cases) {
        auto r = argument_checks::buildable_rank(c.rank, c.rows, "train", "precond_rank");
        ASSERT_TRUE(r.ok()) << c.name;
        EXPECT_EQ(*r, c.built) << c.name;
    }
    // A factor whose element count does not fit is refused, naming the argument.
    auto too_big = argument_checks::buildable_rank(kBig, kBig, "train", "precond_rank");
    ASSERT_FALSE(too_big.ok());
    EXPECT_NE(too_big.status().message().find("train"), std::string::npos);
    EXPECT_NE(too_big.status().message().find("precond_rank"), std::string::npos);

    // Lanczos steps: at most max_cg_iter, and at most the rows of the system.
    struct Steps { std::int64_t max_tridiag_iter, max_cg_iter, rows, built; };
    const Steps steps[] = {
        {30, 100, kBig, 30},  {100, 100, kBig, 100}, {1000000000000, 100, kBig, 100},
        {50, 50, 24, 24},     {30, 100, 12, 12},     {1000000000, 1000000000, 20, 20},
        {5, 100, 12, 5},      {12, 12, 12, 12},
    };
    for (const Steps& s : steps)
        EXPECT_EQ(argument_checks::buildable_tridiag_steps(s.max_tridiag_iter, s.max_cg_iter,
                                                           s.rows),
                  s.built)
            << s.max_tridiag_iter << " " << s.max_cg_iter << " " << s.rows;
}

TEST(TrainingControl, PowerBySquaring) {
    EXPECT_EQ(power_by_squaring(0.9f, 0), 1.0f);
    EXPECT_EQ(power_by_squaring(0.9f, 1), 0.9f);
    EXPECT_EQ(power_by_squaring(0.9f, 2), 0.9f * 0.9f);
    // t = 5 = 101b: result = b * b^4, with b^4 = (b^2)^2 rounded at each square.
    const float b2 = 0.999f * 0.999f, b4 = b2 * b2;
    EXPECT_EQ(power_by_squaring(0.999f, 5), 0.999f * b4);
}

TEST(TrainingControl, CosineScheduleRunsFromLrToAlmostLrMin) {
    CosineSchedule s(0.1f, 10);
    EXPECT_FLOAT_EQ(s.at(0), 0.1f);
    EXPECT_NEAR(s.at(5), 0.0525f, 1e-7f);  // halfway: (lr + lr/20) / 2
    EXPECT_NEAR(s.at(10), 0.005f, 1e-7f);
    for (std::int64_t i = 1; i < 10; ++i) EXPECT_LT(s.at(i), s.at(i - 1)) << i;
    // max_iter <= 0 uses T = 1.
    CosineSchedule z(0.1f, 0);
    EXPECT_NEAR(z.at(1), 0.005f, 1e-7f);
}

TEST(TrainingControl, CosineScheduleArgumentOrdersFollowTheSameCurve) {
    // Both orders of the cosine's argument follow the float64 schedule; they
    // differ only in rounding, and somewhere they do differ.
    const float lr = 0.07f;
    const std::int64_t T = 97;
    const CosineSchedule a(lr, T, CosineSchedule::Argument::pi_i_over_t);
    const CosineSchedule b(lr, T, CosineSchedule::Argument::i_over_t_pi);
    int differing = 0;
    for (std::int64_t i = 0; i < T; ++i) {
        const double lr_min = lr / 20.0;
        const double expected =
            lr_min + 0.5 * (lr - lr_min) * (1.0 + std::cos(3.14159265358979 * i / T));
        EXPECT_NEAR(a.at(i), expected, 1e-8) << i;
        EXPECT_NEAR(b.at(i), expected, 1e-8) << i;
        differing += a.at(i) != b.at(i);
    }
    EXPECT_GT(differing, 0);
}

TEST(TrainingControl, RelativeChangeAndRebuildDecision) {
    const std::vector<float> ref = {1.0f, 2.0f, 0.0f};
    EXPECT_FLOAT_EQ(relative_parameter_change(std::vector<float>{1.1f, 2.0f, 0.0f}, ref, false, 0, 0), 0.1f);
    // A zero reference divides by 1e-8.
    EXPECT_FLOAT_EQ(relative_parameter_change(std::vector<float>{1.0f, 2.0f, 1e-9f}, ref, false, 0, 0), 0.1f);
    // NaN ratios are skipped; noise counts only when included.
    EXPECT_FLOAT_EQ(relative_parameter_change(std::vector<float>{kNaN, 3.0f, 0.0f}, ref, false, 9, 1), 0.5f);
    EXPECT_FLOAT_EQ(relative_parameter_change(std::vector<float>{1.0f, 2.0f, 0.0f}, ref, true, 3, 1), 2.0f);

    EXPECT_TRUE(should_rebuild(0.2f, 0.1f, false));
    EXPECT_FALSE(should_rebuild(0.1f, 0.1f, false)) << "strict comparison";
    EXPECT_TRUE(should_rebuild(0.0f, -1.0f, false)) << "negative threshold always rebuilds";
    EXPECT_FALSE(should_rebuild(kInf, kNaN, false));
    EXPECT_TRUE(should_rebuild(0.0f, 0.5f, true)) << "learned noise rebuilds every time";
    EXPECT_FALSE(should_rebuild(0.0f, kInf, true));
    EXPECT_FALSE(should_rebuild(0.0f, 1e9f, true)) << "1e9 + 1 rounds to 1e9";
}

TEST(TrainingControl, EarlyStoppingCountsNonImprovingIterations) {
    struct Case { const char* name; std::int64_t patience; std::vector<float> nll; int stops_at; };
    const Case cases[] = {
        {"patience 0 behaves like 1", 0, {1.0f, 1.0f}, 1},
        {"patience 1", 1, {1.0f, 0.5f, 0.49999f, 0.3f}, 2},
        {"patience 3 resets on improvement", 3, {1.0f, 1.0f, 1.0f, 0.5f, 0.6f, 0.5f, 0.5f}, 6},
        {"infinite NLL never improves", 2, {kInf, kInf}, 1},
        {"never stops", 2, {3.0f, 2.0f, 1.0f}, -1},
    };
    for (const auto& c : cases) {
        EarlyStopping es(true, c.patience, 1e-4f);
        int stopped = -1;
        for (std::size_t i = 0; i < c.nll.size() && stopped < 0; ++i)
            if (es.record(c.nll[i])) stopped = static_cast<int>(i);
        EXPECT_EQ(stopped, c.stops_at) << c.name;
    }
    EarlyStopping off(false, 0, 1e-4f);
    EXPECT_FALSE(off.record(1.0f));
    EXPECT_FALSE(off.record(1.0f));
}

TEST(TrainingControl, ConstantMeanSquareTermRoundsInItsOrder) {
    // From v = 0 the second moment is the term itself: (1 - 0.999) (g g) for
    // the single-output loop, ((1 - 0.999) g) g for the loop over mixed
    // inputs. For g = 1.1 the two roundings differ.
    const float g = 1.1f, c = 1.0f - 0.999f;
    const float square_first = c * (g * g), scaled_first = (c * g) * g;
    ASSERT_NE(square_first, scaled_first);
    struct Case { const char* name; MeanSquareTerm term; float v; };
    const Case cases[] = {{"scaled square", MeanSquareTerm::scaled_square, square_first},
                          {"scaled g by g", MeanSquareTerm::scaled_g_by_g, scaled_first}};
    for (const Case& k : cases) {
        float m = 0, v = 0;
        constant_mean_step(0.0f, -g, 1, m, v, 1, 0.1f, 0.0f, k.term);
        EXPECT_EQ(v, k.v) << k.name;
    }
}

TEST(TrainingControl, ConstantMeanStep) {
    // First step: m_hat = g, v_hat = g^2, so the mean moves by lr against g.
    float m = 0, v = 0;
    const float mean = constant_mean_step(0.0f, -4.0f, 2, m, v, 1, 0.1f, 0.0f);  // g = 2
    EXPECT_NEAR(m, 0.2f, 1e-6f);
    EXPECT_NEAR(v, 0.004f, 1e-7f);
    EXPECT_NEAR(mean, -0.1f, 1e-6f);

    struct Case { const char* name; float sum; float expected_m; };
    const Case guards[] = {{"NaN gradient is zero", kNaN, 0.0f},
                           {"huge gradient is zero", -2e30f, 0.0f},
                           {"clamped to 100", -1e4f, 10.0f}};
    for (const auto& c : guards) {
        float gm = 0, gv = 0;
        constant_mean_step(0.0f, c.sum, 1, gm, gv, 1, 0.1f, 0.0f);
        EXPECT_NEAR(gm, c.expected_m, 1e-5f) << c.name;
    }

    // A step that lands beyond 1000 resets to the initial mean.
    float bm = 0, bv = 0;
    EXPECT_EQ(constant_mean_step(999.95f, 1.0f, 1, bm, bv, 1, 0.1f, 5.0f), 5.0f);
}

}  // namespace
}  // namespace norvane::kernels::jit::jit_training
