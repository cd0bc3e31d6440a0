// ICM training loop end to end over the reference front end: the dense
// per-observation likelihood falls to near that of the generating model, the
// representer weights and the mean gradient against dense float64 references
// and central differences, both noise modes and both provider routes, the
// CG-failure endings, events and early-stopping tables, console lines, the
// caller's noise left as it was, and the release of everything on error paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "device/testing.h"
#include "frontend/reference_frontend.h"
#include "kernels/jit/icm_training.h"
#include "kernels/jit/jit_multi_output.h"
#include "kernels/jit/provider_state_guard.h"
#include "kernels/jit/training_console.h"
#include "reference_rbf_provider.h"
#include "support/dense_reference.h"
#include "support/device_test.h"
#include "support/embedded_python.h"
#include "kernels/task_covariance.h"

namespace norvane::kernels::jit::jit_multi_output {
namespace {

namespace dense = testing_support::dense;
using testing_support::ReferenceRbfProvider;
using testing_support::ReferenceRbfSetup;

constexpr std::int64_t kT = 3;

// Points in [0, 4] and targets drawn from an ICM model with RBF data kernel.
struct IcmData {
    std::int64_t n;
    std::vector<float> x, y;  // y: n*T task-major
    double ls = 0.8, s = 1.0;
    std::vector<float> B = {1.0f, 0.6f, -0.3f, 0.6f, 0.8f, 0.1f, -0.3f, 0.1f, 0.5f};
    std::vector<float> noise = {0.04f, 0.06f, 0.05f};
    std::vector<float> means = {0.5f, -1.0f, 0.2f};
};

std::vector<double> expand_noise(const std::vector<float>& per_task, std::int64_t n) {
    std::vector<double> d;
    for (std::int64_t i = 0; i < n * kT; ++i) d.push_back(per_task[i / n]);
    return d;
}

IcmData make_data(std::int64_t n, std::uint32_t seed) {
    IcmData d;
    d.n = n;
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(0.0f, 4.0f);
    for (std::int64_t i = 0; i < n; ++i) d.x.push_back(u(gen));
    const std::int64_t N = n * kT;
    auto K = dense::icm_covariance(dense::rbf_1d(d.x, d.ls, 1.0), n, d.B, kT, d.s, expand_noise(d.noise, n));
    const auto L = dense::cholesky(K, N);  // column-major lower factor
    std::normal_distribution<double> g;
    std::vector<double> z(static_cast<std::size_t>(N));
    for (auto& v : z) v = g(gen);
    for (std::int64_t i = 0; i < N; ++i) {
        double acc = d.means[i / n];
        for (std::int64_t j = 0; j <= i; ++j) acc += L[i + j * N] * z[j];
        d.y.push_back(static_cast<float>(acc));
    }
    return d;
}

// Per-observation NLL of the dense ICM model.
double dense_nll(const IcmData& d, double ls, double kos, double s, const std::vector<float>& B,
                 const std::vector<double>& noise, const std::vector<float>& means) {
    const std::int64_t n = d.n, N = n * kT;
    auto K = dense::icm_covariance(dense::rbf_1d(d.x, ls, kos), n, B, kT, s, noise);
    std::vector<double> r(static_cast<std::size_t>(N));
    for (std::int64_t i = 0; i < N; ++i) r[i] = double(d.y[i]) - means[i / n];
    const auto a = dense::solve_spd(K, r, N);
    double quad = 0;
    for (std::int64_t i = 0; i < N; ++i) quad += r[i] * a[i];
    return 0.5 * (quad + dense::logdet_spd(K, N) + N * std::log(2 * M_PI)) / N;
}

// B of a fresh task covariance (seed 42), the loop's starting task matrix.
std::vector<float> seeded_B(device::GpuContext& ctx, std::int64_t rank) {
    auto tc = task_covariance::TaskCovariance::create(ctx, kT, rank, 42);
    EXPECT_TRUE(tc.ok());
    return {tc->B().data(), tc->B().data() + kT * kT};
}

struct Settings {
    std::vector<float> params = {0.5f, 1.0f};
    std::vector<std::uint8_t> mask = {1, 0};  // the data kernel's own outputscale stays 1
    std::vector<float> noise = {0.3f, 0.3f, 0.3f};
    float outputscale = 1.0f;
    std::vector<float> means = {0.0f, 0.0f, 0.0f};
    std::vector<float> observation_noise;  // n*T; empty: zeros
    std::int64_t noise_mode = 0;
    std::int64_t max_iter = 60;
    float lr = 0.05f;
    std::int64_t task_rank = -1;
    std::int64_t num_probes = 16, max_cg_iter = 200, max_tridiag_iter = 30;
    float cg_tol = 0.01f;
    std::int64_t precond_rank = 15, precond_method = 0;
    float rebuild_threshold = 0.1f;
    bool cosine = false;
    std::int64_t patience = 10;
    float early_stop_tol = 0.0f;
    bool verbose = false;
    PyObject* callback = nullptr;
    std::int64_t interval = 1;
};

struct IcmTrainingTest : testing_support::DeviceTest {
    PyObject* globals = nullptr;
    void SetUp() override {
        testing_support::ensure_python_with_numpy();
        globals = PyDict_New();
        PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
        PyObject* r = PyRun_String("events = []\ndef record(e):\n    events.append(e)\n",
                                   Py_file_input, globals, globals);
        ASSERT_NE(r, nullptr);
        Py_DECREF(r);
    }
    void TearDown() override {
        Py_XDECREF(globals);
        DeviceTest::TearDown();
    }
    PyObject* recorder() { return PyDict_GetItemString(globals, "record"); }
    // (phase, current, converged, stats["mean"], stats["noise"] or NaN) of every event.
    struct Event { std::string phase; std::int64_t current; bool converged; double mean, noise; };
    std::vector<Event> events() {
        std::vector<Event> out;
        PyObject* list = PyDict_GetItemString(globals, "events");
        for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
            PyObject* e = PyList_GetItem(list, i);
            PyObject* stats = PyDict_GetItemString(e, "stats");
            PyObject* noise = PyDict_GetItemString(stats, "noise");
            out.push_back({PyUnicode_AsUTF8(PyDict_GetItemString(e, "phase")),
                           PyLong_AsLongLong(PyDict_GetItemString(e, "current")),
                           PyDict_GetItemString(e, "converged") == Py_True,
                           PyFloat_AsDouble(PyDict_GetItemString(stats, "mean")),
                           noise ? PyFloat_AsDouble(noise) : std::nan("")});
        }
        return out;
    }

    Result<MultiOutputJITResult> train(const IcmData& d, const Settings& s, bool kronecker = false,
                                       std::int64_t* handle_out = nullptr,
                                       const char* fail_routine = nullptr, std::int64_t fail_k = 0) {
        ReferenceRbfSetup setup;
        setup.route = NORVANE_REF_MATERIALIZED;
        setup.params = {0.5f, 1.0f};  // the loop sets its own before any product
        setup.noise = 0.25f;  // the caller's own noise, handed back on return
        setup.kronecker = kronecker;
        auto ref = ReferenceRbfProvider::create(ctx, d.x, d.n, 1, setup);
        EXPECT_TRUE(ref.ok());
        if (handle_out) *handle_out = ref->handle();
        if (fail_routine) {
            NorvaneRoutineError err{};
            EXPECT_EQ(norvane_ref_inject(ref->handle(), fail_routine, fail_k, NORVANE_REF_INJECT_FAIL, &err), 0);
        }
        auto y = upload(d.y);
        std::vector<float> obs = s.observation_noise;
        obs.resize(static_cast<std::size_t>(d.n * kT), 0.0f);
        // The call as the binding makes it: its guard holds the caller's noise.
        auto r = with_state_guard([&](ProviderStateGuard& guard) {
            guard.hold_noise(ref->provider());
            return train_multi_output_jit(
                ref->provider().clone(), ctx, y.data(), d.n, kT, 2, s.params.data(),
                s.mask.data(), s.noise.data(), s.outputscale, s.means.data(), obs.data(),
                s.noise_mode, s.max_iter, s.lr, s.task_rank, s.num_probes, s.max_cg_iter,
                s.max_tridiag_iter, s.cg_tol, s.precond_rank, s.precond_method,
                s.rebuild_threshold, s.cosine, s.patience, s.early_stop_tol, s.verbose,
                s.callback, s.interval, s.callback != nullptr);
        });
        EXPECT_EQ(norvane_ref_get_noise(ref->handle()), 0.25f);  // caller's noise restored
        return r;
    }
};

TEST_F(IcmTrainingTest, DenseLikelihoodFallsToNearThatOfTheGeneratingModel) {
    const IcmData d = make_data(80, 5);  // n*T = 240
    struct Case { const char* name; bool kronecker; std::int64_t task_rank; };
    const Case cases[] = {{"permute-combine, full rank", false, -1},
                          {"generated Kronecker pair, rank 2", true, 2}};
    const double truth = dense_nll(d, d.ls, 1.0, d.s, d.B, expand_noise(d.noise, d.n), d.means);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Settings s;
        s.task_rank = k.task_rank;
        s.max_iter = 40;
        auto r = train(d, s, k.kronecker);
        ASSERT_TRUE(r.ok()) << r.status().message();
        ASSERT_EQ(r->iterations, s.max_iter);
        EXPECT_EQ(r->B_flat.size(), 9u);
        EXPECT_EQ(r->task_rank, k.task_rank < 0 ? kT : k.task_rank);
        EXPECT_EQ(r->params[1], 1.0f);  // masked
        const double trained = dense_nll(d, r->params[0], r->params[1], r->outputscale, r->B_flat,
                                         expand_noise(r->noise_per_task, d.n), r->mean_per_task);
        // Initial state: the seeded B, noise 0.3, zero means, lengthscale 0.5.
        const double initial = dense_nll(d, s.params[0], 1.0, s.outputscale,
                                         seeded_B(ctx, r->task_rank), expand_noise(s.noise, d.n), s.means);
        EXPECT_LT(trained, truth + 0.02) << "initial " << initial << " trained " << trained;
        EXPECT_LT(trained, initial - 0.3);
        // final_nll is the smallest recorded NLL, and the engine's estimate is near the dense value.
        EXPECT_EQ(r->final_nll, *std::min_element(r->nll_history.begin(), r->nll_history.end()));
        EXPECT_NEAR(r->final_nll, trained, 0.05);
    }
}

TEST_F(IcmTrainingTest, RepresenterWeightsAndMeanGradientMatchDenseReferences) {
    const IcmData d = make_data(40, 6);
    Settings s;
    s.max_iter = 1;
    s.callback = recorder();
    s.cg_tol = 1e-4f;
    s.precond_rank = 10;
    s.means = {0.3f, 0.0f, -0.5f};
    auto r = train(d, s);
    ASSERT_TRUE(r.ok()) << r.status().message();
    const std::int64_t n = d.n, N = n * kT;
    // The only iteration is the best one: alpha at the initial state (seeded B).
    const auto B0 = r->B_flat;
    const auto noise0 = expand_noise(s.noise, n);
    auto K = dense::icm_covariance(dense::rbf_1d(d.x, s.params[0], 1.0), n, B0, kT, s.outputscale, noise0);
    std::vector<double> resid(static_cast<std::size_t>(N));
    for (std::int64_t i = 0; i < N; ++i) resid[i] = double(d.y[i]) - s.means[i / n];
    const auto alpha = dense::solve_spd(K, resid, N);
    for (std::int64_t i = 0; i < N; ++i) ASSERT_NEAR(r->alpha[i], alpha[i], 2e-3 * (1 + std::fabs(alpha[i]))) << i;
    // d NLL / d mu_t = -sum_j alpha[t*n + j] / N against central differences.
    for (std::int64_t t = 0; t < kT; ++t) {
        double grad = 0;
        for (std::int64_t j = 0; j < n; ++j) grad -= r->alpha[t * n + j];
        grad /= N;
        auto up = s.means, down = s.means;
        const float h = 1e-3f;
        up[t] += h;
        down[t] -= h;
        const double fd = (dense_nll(d, s.params[0], 1.0, s.outputscale, B0, noise0, up) -
                           dense_nll(d, s.params[0], 1.0, s.outputscale, B0, noise0, down)) / (2 * h);
        EXPECT_NEAR(grad, fd, 1e-3 * (1 + std::fabs(fd))) << "task " << t;
        if (t == 0) {
            // The first Adam step moves mu_0 by lr against the gradient's sign.
            const auto ev = events();
            ASSERT_EQ(ev[1].phase, "iteration");
            EXPECT_NEAR(ev[1].mean, s.means[0] - (fd > 0 ? 1 : -1) * s.lr, 1e-5);
            // The noise starts far too large: its first step lowers it.
            EXPECT_LT(ev[1].noise, s.noise[0]);
        }
    }
    // With one iteration the cosine schedule's rate is lr itself.
    const double mean_step = events()[1].mean;
    PyList_SetSlice(PyDict_GetItemString(globals, "events"), 0, PY_SSIZE_T_MAX, nullptr);
    s.cosine = true;
    ASSERT_TRUE(train(d, s).ok());
    EXPECT_EQ(events()[1].mean, mean_step);
}

TEST_F(IcmTrainingTest, FixedPerObservationNoiseIsKeptAndTrainingStillImproves) {
    const IcmData d = make_data(40, 7);
    Settings s;
    s.noise_mode = 1;
    s.max_iter = 40;
    for (std::int64_t i = 0; i < d.n * kT; ++i) s.observation_noise.push_back(d.noise[i / d.n]);
    auto r = train(d, s);
    ASSERT_TRUE(r.ok()) << r.status().message();
    for (float v : r->noise_per_task) EXPECT_FLOAT_EQ(v, 0.3f);  // the initial values
    std::vector<double> obs(s.observation_noise.begin(), s.observation_noise.end());
    const double start = dense_nll(d, s.params[0], 1.0, s.outputscale, seeded_B(ctx, kT), obs, s.means);
    const double trained = dense_nll(d, r->params[0], 1.0, r->outputscale, r->B_flat, obs, r->mean_per_task);
    const double truth = dense_nll(d, d.ls, 1.0, d.s, d.B, obs, d.means);
    EXPECT_LT(trained, start - 0.05) << "start " << start;
    EXPECT_LT(trained, truth + 0.05) << "truth " << truth;
}

TEST_F(IcmTrainingTest, EventTablesAndEarlyStopping) {
    const IcmData d = make_data(20, 8);
    struct Case {
        const char* name;
        std::int64_t max_iter, interval, patience;
        float tol;
        std::vector<std::string> phases;
        std::vector<std::int64_t> currents;
        bool converged;
    };
    const Case cases[] = {
        {"interval 5 of 12", 12, 5, 10, 0.0f,
         {"start", "iteration", "iteration", "iteration", "iteration", "complete"},
         {0, 1, 5, 10, 12, 12}, false},
        {"interval <= 0 acts as 1", 3, 0, 10, 0.0f,
         {"start", "iteration", "iteration", "iteration", "complete"}, {0, 1, 2, 3, 3}, false},
        // A huge tolerance: iteration 0 improves on 1e30, none after it does.
        {"early stop, patience 2", 10, 1, 2, 1e6f,
         {"start", "iteration", "iteration", "iteration", "early_stop", "complete"},
         {0, 1, 2, 3, 3, 3}, true},
        {"early stop, patience <= 1", 10, 100, 0, 1e6f,
         {"start", "iteration", "early_stop", "complete"}, {0, 1, 2, 2}, true},
        {"max_iter 0", 0, 1, 10, 0.0f, {"start", "complete"}, {0, 0}, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        PyList_SetSlice(PyDict_GetItemString(globals, "events"), 0, PY_SSIZE_T_MAX, nullptr);
        Settings s;
        s.max_iter = k.max_iter;
        s.interval = k.interval;
        s.patience = k.patience;
        s.early_stop_tol = k.tol;
        s.callback = recorder();
        auto r = train(d, s);
        ASSERT_TRUE(r.ok()) << r.status().message();
        const auto ev = events();
        std::vector<std::string> phases;
        std::vector<std::int64_t> currents;
        for (const auto& e : ev) {
            phases.push_back(e.phase);
            currents.push_back(e.current);
        }
        EXPECT_EQ(phases, k.phases);
        EXPECT_EQ(currents, k.currents);
        EXPECT_EQ(r->converged, k.converged);
        EXPECT_EQ(ev.back().converged, k.converged);
        EXPECT_EQ(r->iterations, k.currents.back());
        if (k.max_iter == 0) {
            EXPECT_EQ(r->final_nll, 1e30f);
            EXPECT_TRUE(r->nll_history.empty());
            EXPECT_EQ(r->alpha, std::vector<float>(static_cast<std::size_t>(d.n * kT), 0.0f));
            EXPECT_FLOAT_EQ(r->params[0], 0.5f);
            EXPECT_TRUE(std::isnan(ev.front().noise));  // start event: noise left out
        }
    }
}

TEST_F(IcmTrainingTest, ConsoleLinesForEveryTenthAndTheLastIterationAndEarlyStopping) {
    const IcmData d = make_data(15, 11);
    struct Case { const char* name; std::int64_t max_iter, patience; float tol; std::vector<int> printed; const char* tail; };
    const Case cases[] = {
        {"12 iterations", 12, 10, 0.0f, {0, 10, 11}, ""},
        {"early stop after 2", 10, 0, 1e6f, {0}, "Early stopping at iteration 2\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Settings s;
        s.max_iter = k.max_iter;
        s.patience = k.patience;
        s.early_stop_tol = k.tol;
        s.verbose = true;
        ::testing::internal::CaptureStdout();
        auto r = train(d, s);
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(r.ok()) << r.status().message();
        std::string want;
        for (int i : k.printed)
            want += "MO Iter " + std::to_string(i) + " : NLL = " +
                    jit_training::format_float(r->nll_history[i]) + "\n";
        EXPECT_EQ(out, want + k.tail);
    }
}

TEST_F(IcmTrainingTest, PreconditionerRebuildsFollowTheRelativeChangeThreshold) {
    const IcmData d = make_data(20, 12);
    struct Case { const char* name; float threshold; std::int64_t noise_mode, rebuilds; };
    const Case cases[] = {
        {"threshold 0: every iteration after the first", 0.0f, 0, 5},
        {"huge threshold: never", 1e30f, 0, 0},
        {"fixed noise: the test runs without a preconditioner in use", 0.0f, 1, 5},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Settings s;
        s.max_iter = 6;
        s.rebuild_threshold = k.threshold;
        s.noise_mode = k.noise_mode;
        s.observation_noise.assign(static_cast<std::size_t>(d.n * kT), 0.05f);
        auto r = train(d, s);
        ASSERT_TRUE(r.ok()) << r.status().message();
        EXPECT_EQ(r->precond_rebuild_count, k.rebuilds);
    }
}

// CG at its cap before any step was taken: the run trained nothing, which is
// an error saying so (the initial values are not a result).
TEST_F(IcmTrainingTest, CgFailureBeforeAnyStepIsAnErrorWithOrWithoutARetry) {
    const IcmData d = make_data(30, 9);
    struct Case { const char* name; std::int64_t noise_mode, precond_rank; const char* retry_line; const char* rebuild_note; };
    const Case cases[] = {
        {"preconditioned: retry, then stop", 0, 5,
         "MO Iter 0 : CG reached max iterations; rebuilding preconditioner and retrying\n",
         " (also after a preconditioner rebuild)"},
        {"fixed noise: stop at once", 1, 5, "", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Settings s;
        s.max_cg_iter = 1;
        s.noise_mode = k.noise_mode;
        s.precond_rank = k.precond_rank;
        s.verbose = true;
        s.callback = recorder();
        ::testing::internal::CaptureStdout();
        auto r = train(d, s);
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.status().message(),
                  std::string("train_multi_output: no update was accepted; CG reached its cap of 1 "
                              "steps in iteration 1") + k.rebuild_note +
                      ", which ends the run: raise max_cg_iter or cg_tol");
        const std::string head = std::string(k.retry_line) + "MO Iter 0 : NLL = ";
        const std::string tail = "\nMO Iter 0 : CG did not converge; stopping with best valid state\n";
        ASSERT_GE(out.size(), head.size() + tail.size()) << out;
        EXPECT_EQ(out.substr(0, head.size()), head);
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
        // A start event, and no "complete" for a run that trained nothing.
        const auto ev = events();
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev.front().phase, "start");
        EXPECT_NE(ev.back().phase, "complete");
        PyList_SetSlice(PyDict_GetItemString(globals, "events"), 0, PY_SSIZE_T_MAX, nullptr);
    }
}

// Every likelihood NaN (targets x 1e30): an error that
// says so, after the full run.
TEST_F(IcmTrainingTest, ARunWithNoFiniteLikelihoodIsAnError) {
    const IcmData d = make_data(20, 4);
    Settings s;
    s.max_iter = 3;
    s.precond_rank = 0;
    IcmData bad = d;
    for (float& v : bad.y) v *= 1e30f;
    auto r = train(bad, s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message().rfind("train_multi_output: no likelihood in the run was finite; "
                                         "the likelihood was not finite in any of the ", 0),
              0u) << r.status().message();
    // max_iter 0 asks for no training: its result stands.
    s.max_iter = 0;
    auto none = train(d, s);
    ASSERT_TRUE(none.ok()) << none.status().message();
    EXPECT_EQ(none->iterations, 0);
    EXPECT_EQ(none->final_nll, 1e30f);
}

TEST_F(IcmTrainingTest, FailuresReleaseEverythingAndRestoreTheCallersNoise) {
    const IcmData d = make_data(20, 10);
    Settings s;
    s.max_iter = 3;
    struct Case { const char* name; const char* routine; std::int64_t k; bool kronecker; };
    const Case cases[] = {
        {"data-kernel product in iteration", "forward_matvec", 40, false},
        {"generated Kronecker forward", "kronecker_forward_matvec", 3, true},
        {"parameter update of a clone", "update_params", 2, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto r = train(d, s, k.kronecker, nullptr, k.routine, k.k);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.status().message().find(std::string("injected failure in ") + k.routine),
                  std::string::npos) << r.status().message();
    }
    // Injected device failures anywhere in set-up or an iteration: an error,
    // and the fixture finds every buffer and context released.
    namespace dt = device::testing;
    int fired_count = 0;
    for (dt::Op op : {dt::Op::alloc, dt::Op::copy, dt::Op::launch, dt::Op::sync, dt::Op::gemm}) {
        for (std::int64_t k : {1, 7, 60, 400}) {
            SCOPED_TRACE("op " + std::to_string(static_cast<int>(op)) + " k " + std::to_string(k));
            auto y = upload(d.y);
            auto ref = ReferenceRbfProvider::create(ctx, d.x, d.n, 1, 0.5f, 1.0f, 0.1f,
                                                    NORVANE_REF_MATERIALIZED);
            ASSERT_TRUE(ref.ok());
            std::vector<float> obs(static_cast<std::size_t>(d.n * kT), 0.0f);
            dt::clear_failures();  // counts from here
            dt::fail_nth(op, k);
            auto r = train_multi_output_jit(
                ref->provider().clone(), ctx, y.data(), d.n, kT, 2, s.params.data(), s.mask.data(),
                s.noise.data(), 1.0f, s.means.data(), obs.data(), 0, 2, 0.05f, -1, 4, 50, 20, 0.01f,
                5, 0, 0.1f, false, 10, 0.0f, false, nullptr, 1, false);
            const bool fired = dt::calls(op) >= k;
            dt::clear_failures();
            EXPECT_EQ(r.ok(), !fired) << (r.ok() ? "" : r.status().message());
            fired_count += fired;
        }
    }
    EXPECT_GE(fired_count, 15);

    auto wrong_p = train_multi_output_jit(
        testing_support::ReferenceRbfProvider::create(ctx, d.x, d.n, 1, 0.5f, 1.0f, 0.1f)->provider().clone(),
        ctx, nullptr, d.n, kT, 3, nullptr, nullptr, nullptr, 1.0f, nullptr, nullptr, 0, 1, 0.1f, -1,
        4, 10, 10, 0.01f, 0, 0, 0.1f, false, 1, 0.0f, false, nullptr, 1, false);
    ASSERT_FALSE(wrong_p.ok());
    EXPECT_NE(wrong_p.status().message().find("num_params=3"), std::string::npos);
    struct Bad { const char* message; void (*edit)(Settings&); };
    const Bad bad[] = {
        {"task_rank=4 exceeds num_tasks=3", [](Settings& b) { b.task_rank = kT + 1; }},
        {"initial_params must be positive", [](Settings& b) { b.params[0] = 0.0f; }},
        {"initial_noise_per_task must be positive", [](Settings& b) { b.noise[2] = NAN; }},
        {"initial_outputscale must be positive", [](Settings& b) { b.outputscale = -1.0f; }},
        {"initial_mean_per_task must be finite", [](Settings& b) { b.means[1] = INFINITY; }},
        {"observation_noise must be finite and not negative", [](Settings& b) {
             b.noise_mode = 1;
             b.observation_noise.assign(60, 0.1f);
             b.observation_noise[5] = -0.1f;
         }},
    };
    for (const Bad& k : bad) {
        SCOPED_TRACE(k.message);
        Settings b;
        k.edit(b);
        auto r = train(d, b);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.status().message().find(k.message), std::string::npos) << r.status().message();
    }
}

TEST(IcmBuildReference, ChangeIsTheLargestRatioOverEveryGroup) {
    // |x - x0| / (|x0| + 1e-8) over hyperparameters, categorical values,
    // outputscale, noise and B; a NaN ratio changes nothing.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    IcmBuildReference ref;
    const std::vector<float> params{1.0f, 2.0f}, cat{0.5f}, noise{0.1f, 0.2f}, B{1.0f, 0.0f};
    ref.record(params, cat, 2.0f, noise, B);
    struct Case {
        const char* name;
        std::vector<float> params, cat;
        float s;
        std::vector<float> noise, B;
        float expected;
    };
    const Case cases[] = {
        {"unchanged", params, cat, 2.0f, noise, B, 0.0f},
        {"hyperparameter", {1.0f, 2.5f}, cat, 2.0f, noise, B, 0.25f},
        {"categorical value", params, {0.25f}, 2.0f, noise, B, 0.5f},
        {"outputscale", params, cat, 3.0f, noise, B, 0.5f},
        {"noise", params, cat, 2.0f, {0.1f, 0.3f}, B, 0.5f},
        {"zero reference", params, cat, 2.0f, noise, {1.0f, 1e-9f}, 0.1f},
        {"largest wins", {1.1f, 2.0f}, cat, 2.0f, {0.1f, 0.4f}, B, 1.0f},
        {"NaN ignored", {nan, 2.2f}, cat, 2.0f, noise, B, 0.1f},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(ref.change(c.params, c.cat, c.s, c.noise, c.B), c.expected,
                    1e-6f * std::max(1.0f, c.expected))
            << c.name;
}

}  // namespace
}  // namespace norvane::kernels::jit::jit_multi_output
