// Single-output training loop end to end over the reference front end: fit
// quality against a dense float64 exact GP, learned noise models on
// heteroscedastic data, NaN recovery, early stopping, events, console lines
// and the release of everything on every error path.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <cblas.h>
#include <omp.h>

#include "device/context.h"
#include "device/testing.h"
#include "frontend/reference_frontend.h"
#include "kernels/jit/erased_provider.h"
#include "kernels/jit/jit_training.h"
#include "kernels/jit/training_console.h"
#include "reference_rbf_provider.h"
#include "support/embedded_python.h"

extern "C" {
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
}

namespace norvane::kernels::jit::jit_training {
namespace {

namespace dt = device::testing;
using training_types::TrainingResultGeneric;

// ---------------------------------------------------------------------------
// Reference front-end provider

struct RefModel {
    std::int64_t handle = 0;
    std::int64_t n = 0;
    std::int64_t dim = 0;
    ErasedJITProvider provider;

    RefModel(const RefModel&) = delete;
    RefModel& operator=(const RefModel&) = delete;
    RefModel(std::int64_t h, std::int64_t n_, std::int64_t dim_, ErasedJITProvider p)
        : handle(h), n(n_), dim(dim_), provider(std::move(p)) {}
    ~RefModel() { norvane_ref_destroy(handle); }

    void inject(const char* routine, std::int64_t k, int kind) {
        NorvaneRoutineError err{};
        ASSERT_EQ(norvane_ref_inject(handle, routine, k, kind, &err), 0);
    }
};

std::unique_ptr<RefModel> make_model(device::GpuContext ctx, const std::vector<float>& x,
                                     std::int64_t dim, std::int64_t noise_mode,
                                     std::vector<float> params, float noise) {
    const auto n = static_cast<std::int64_t>(x.size()) / dim;
    std::int64_t handle = 0;
    NorvaneRoutineError err{};
    const auto failed =
        norvane_ref_create(&handle, x.data(), n, dim, NORVANE_REF_RBF_ISOTROPIC, NORVANE_REF_MATERIALIZED,
                           noise_mode, params.data(), static_cast<std::int64_t>(params.size()),
                           noise, nullptr, &err);
    EXPECT_EQ(failed, 0);
    if (failed) return nullptr;
    ErasedJITProviderParts parts =
        testing_support::reference_parts(handle, n, static_cast<std::int64_t>(params.size()));
    parts.supports_fused_gradient = true;
    auto provider = ErasedJITProvider::create(std::move(ctx), parts);
    EXPECT_TRUE(provider.ok()) << provider.status().message();
    if (!provider.ok()) {
        norvane_ref_destroy(handle);
        return nullptr;
    }
    return std::make_unique<RefModel>(handle, n, dim, std::move(provider).value());
}

// ---------------------------------------------------------------------------
// Settings of one call; defaults give a short, well-conditioned run.

struct Settings {
    std::vector<float> initial_params = {1.0f, 1.0f};
    float noise = 0.1f;
    std::int64_t max_iter = 10;
    float lr = 0.1f;
    std::int64_t num_probes = 8;
    std::int64_t max_cg_iter = 100;
    float cg_tol = 0.01f;
    std::int64_t precond_rank = 15;
    bool enable_early_stopping = false;
    std::int64_t early_stop_patience = 10;
    float early_stop_tol = 1e-4f;
    bool verbose = false;
    float mean = 0.0f;
    std::int64_t max_tridiag_iter = 20;
    float precond_rebuild_threshold = 0.1f;
    bool use_cosine_lr = false;
    bool use_preconditioner = true;
    std::int64_t precond_method = 0;
    bool learn_noise = true;
    float noise_floor = 1e-6f;
    float noise_regularization = 0.01f;
    const std::int32_t* noise_group_ptr = nullptr;
    std::int64_t num_noise_groups = 0;
    std::int64_t dim = 1;
    PyObject* progress_callback = nullptr;
    std::int64_t progress_interval = 1;
    bool has_callback = false;
    std::int64_t n = -1;  // -1: the model's point count
};

Result<TrainingResultGeneric> train(RefModel& m, device::GpuContext ctx, const std::vector<float>& y,
                                    const Settings& s) {
    return train_jit_with_provider(
        m.provider, std::move(ctx), y.data(), s.n < 0 ? m.n : s.n, static_cast<std::int64_t>(s.initial_params.size()),
        s.initial_params.data(), s.noise, s.max_iter, s.lr, s.num_probes, s.max_cg_iter, s.cg_tol,
        s.precond_rank, s.enable_early_stopping, s.early_stop_patience, s.early_stop_tol, s.verbose,
        s.mean, s.max_tridiag_iter, s.precond_rebuild_threshold, s.use_cosine_lr,
        s.use_preconditioner, s.precond_method, s.learn_noise, s.noise_floor,
        s.noise_regularization, s.noise_group_ptr, s.num_noise_groups, s.dim, s.progress_callback,
        s.progress_interval, s.has_callback);
}

// ---------------------------------------------------------------------------
// Python callbacks recording events

using testing_support::ensure_python;

struct PyCallbacks {
    PyObject* globals = nullptr;
    PyCallbacks() {
        ensure_python();
        globals = PyDict_New();
        PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
        PyObject* r = PyRun_String(
            "events = []\n"
            "def record(e):\n"
            "    events.append(e)\n"
            "    return 'ignored'\n"
            "def fail_on_iteration(e):\n"
            "    if e['phase'] == 'iteration' and e['current'] == 2:\n"
            "        raise ValueError('callback says stop')\n",
            Py_file_input, globals, globals);
        EXPECT_NE(r, nullptr);
        Py_XDECREF(r);
    }
    ~PyCallbacks() { Py_XDECREF(globals); }
    PyObject* get(const char* name) const { return PyDict_GetItemString(globals, name); }

    struct Event {
        std::string phase;
        std::int64_t current, total;
        bool converged;
        PyObject* stats;  // borrowed
    };
    std::vector<Event> events() const {
        std::vector<Event> out;
        PyObject* list = get("events");
        for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
            PyObject* e = PyList_GetItem(list, i);
            out.push_back({PyUnicode_AsUTF8(PyDict_GetItemString(e, "phase")),
                           PyLong_AsLongLong(PyDict_GetItemString(e, "current")),
                           PyLong_AsLongLong(PyDict_GetItemString(e, "total")),
                           PyDict_GetItemString(e, "converged") == Py_True,
                           PyDict_GetItemString(e, "stats")});
        }
        return out;
    }
    static double stat(const Event& e, const char* key) {
        PyObject* v = PyDict_GetItemString(e.stats, key);
        return v ? PyFloat_AsDouble(v) : std::nan("");
    }
    static bool has_stat(const Event& e, const char* key) {
        return PyDict_GetItemString(e.stats, key) != nullptr;
    }
};

// ---------------------------------------------------------------------------
// Data

struct Data {
    std::vector<float> x, y;
};

// y = sin(x) + N(0, sd^2), x uniform on [-3, 3].
Data sine_data(std::int64_t n, float sd, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    std::normal_distribution<float> g(0.0f, sd);
    Data d;
    for (std::int64_t i = 0; i < n; ++i) {
        const float x = u(rng);
        d.x.push_back(x);
        d.y.push_back(std::sin(x) + g(rng));
    }
    return d;
}

// ---------------------------------------------------------------------------
// Dense float64 exact GP: per-point NLL of y under N(m 1, s R_l + v I), with
// the constant mean m at its generalised-least-squares optimum, and its
// gradient in theta = (log l, log s, log v).

struct DenseFit {
    double nll = 0;
    std::array<double, 3> grad{};
    bool ok = false;
};

DenseFit dense_eval(const Data& d, const std::array<double, 3>& theta) {
    const int n = static_cast<int>(d.x.size());
    const double l = std::exp(theta[0]), s = std::exp(theta[1]), v = std::exp(theta[2]);
    std::vector<double> e(static_cast<std::size_t>(n) * n), d2(e.size()), k(e.size());
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const double diff = double(d.x[i]) - double(d.x[j]);
            const std::size_t ij = static_cast<std::size_t>(j) * n + i;
            d2[ij] = diff * diff / (l * l);
            e[ij] = s * std::exp(-0.5 * d2[ij]);
            k[ij] = e[ij] + (i == j ? v : 0.0);
        }
    int info = 0;
    dpotrf_("L", &n, k.data(), &n, &info);
    DenseFit out;
    if (info != 0) return out;
    auto solve = [&](std::vector<double> b) {  // K^-1 b through the factor
        for (int i = 0; i < n; ++i) {
            double acc = b[i];
            for (int p = 0; p < i; ++p) acc -= k[static_cast<std::size_t>(p) * n + i] * b[p];
            b[i] = acc / k[static_cast<std::size_t>(i) * n + i];
        }
        for (int i = n - 1; i >= 0; --i) {
            double acc = b[i];
            for (int p = i + 1; p < n; ++p) acc -= k[static_cast<std::size_t>(i) * n + p] * b[p];
            b[i] = acc / k[static_cast<std::size_t>(i) * n + i];
        }
        return b;
    };
    std::vector<double> yv(d.y.begin(), d.y.end()), ones(n, 1.0);
    const auto ky = solve(yv), k1 = solve(ones);
    double num = 0, den = 0;
    for (int i = 0; i < n; ++i) num += ky[i], den += k1[i];
    const double m = num / den;
    std::vector<double> alpha(n), r(n);
    double quad = 0, logdet = 0;
    for (int i = 0; i < n; ++i) {
        alpha[i] = ky[i] - m * k1[i];
        r[i] = yv[i] - m;
        quad += r[i] * alpha[i];
        logdet += 2 * std::log(k[static_cast<std::size_t>(i) * n + i]);
    }
    out.nll = (0.5 * quad + 0.5 * logdet + 0.5 * n * std::log(2 * M_PI)) / n;

    dpotri_("L", &n, k.data(), &n, &info);  // lower triangle of K^-1
    if (info != 0) return out;
    // d NLL / d theta_p = (0.5 tr(K^-1 D_p) - 0.5 alpha' D_p alpha) / n with
    // D_l = E .* d2, D_s = E, D_v = v I.
    std::array<double, 3> g{};
    for (int j = 0; j < n; ++j)
        for (int i = j; i < n; ++i) {
            const std::size_t ij = static_cast<std::size_t>(j) * n + i;
            const double w = (i == j ? 1.0 : 2.0);
            const double kinv = k[ij];
            const double aa = alpha[i] * alpha[j];
            const double dl = e[ij] * d2[ij], ds = e[ij];
            g[0] += w * (kinv - aa) * dl;
            g[1] += w * (kinv - aa) * ds;
            if (i == j) g[2] += (kinv - aa) * v;
        }
    for (auto& gi : g) gi *= 0.5 / n;
    out.grad = g;
    out.ok = true;
    return out;
}

// Damped Newton with a finite-difference Hessian of the exact gradient.
std::array<double, 3> dense_optimum(const Data& d, std::array<double, 3> theta) {
    DenseFit f = dense_eval(d, theta);
    for (int it = 0; it < 25 && f.ok; ++it) {
        double gmax = 0;
        for (double g : f.grad) gmax = std::max(gmax, std::fabs(g));
        if (gmax < 1e-7) break;
        const double h = 1e-4;
        double hm[3][3];
        for (int c = 0; c < 3; ++c) {
            auto t = theta;
            t[c] += h;
            const DenseFit fh = dense_eval(d, t);
            for (int r = 0; r < 3; ++r) hm[r][c] = (fh.grad[r] - f.grad[r]) / h;
        }
        // Symmetrise, solve H delta = -g by Cramer's rule; fall back to a
        // gradient step when H is not positive definite.
        for (int r = 0; r < 3; ++r)
            for (int c = r + 1; c < 3; ++c) hm[r][c] = hm[c][r] = 0.5 * (hm[r][c] + hm[c][r]);
        auto det3 = [](double a[3][3]) {
            return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                   a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                   a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
        };
        const double det = det3(hm);
        const bool pd = hm[0][0] > 0 && hm[0][0] * hm[1][1] - hm[0][1] * hm[1][0] > 0 && det > 0;
        std::array<double, 3> delta;
        if (pd) {
            for (int c = 0; c < 3; ++c) {
                double a[3][3];
                for (int r = 0; r < 3; ++r)
                    for (int q = 0; q < 3; ++q) a[r][q] = q == c ? -f.grad[r] : hm[r][q];
                delta[c] = det3(a) / det;
            }
        } else {
            for (int c = 0; c < 3; ++c) delta[c] = -f.grad[c] / (gmax > 0 ? gmax : 1) * 0.5;
        }
        double step = 1.0;
        for (int tries = 0; tries < 30; ++tries, step *= 0.5) {
            std::array<double, 3> t;
            for (int c = 0; c < 3; ++c) t[c] = theta[c] + step * delta[c];
            const DenseFit ft = dense_eval(d, t);
            if (ft.ok && ft.nll <= f.nll) {
                theta = t;
                f = ft;
                break;
            }
        }
    }
    return theta;
}

// Caps the OpenMP and BLAS thread pools for a scope. The engine's OpenMP
// regions alternate with the front end's BLAS products many times per
// iteration; with both pools at full width on a many-core machine they spin
// against each other and a run slows down tenfold.
struct ScopedThreadCap {
    int blas0 = openblas_get_num_threads(), omp0 = omp_get_max_threads();
    explicit ScopedThreadCap(int k) {
        openblas_set_num_threads(std::min(k, blas0));
        omp_set_num_threads(std::min(k, omp0));
    }
    ~ScopedThreadCap() {
        openblas_set_num_threads(blas0);
        omp_set_num_threads(omp0);
    }
};

// ---------------------------------------------------------------------------
// Fixture: live counts return to where they started.

struct TrainingTest : ::testing::Test {
    ScopedThreadCap cap{2};
    dt::FailureGuard guard;
    std::int64_t contexts0 = 0, buffers0 = 0;
    device::GpuContext ctx;

    void SetUp() override {
        ensure_python();
        contexts0 = dt::live_contexts();
        buffers0 = dt::live_buffers();
        ctx = device::GpuContext::create().value();
    }
    void TearDown() override {
        ctx.reset();
        EXPECT_EQ(dt::live_contexts(), contexts0);
        EXPECT_EQ(dt::live_buffers(), buffers0);
    }
};

// ---------------------------------------------------------------------------

TEST_F(TrainingTest, SineFitApproachesDenseExactOptimum) {
    const Data d = sine_data(2000, 0.1f, 1234);
    auto m = make_model(ctx, d.x, 1, 0, {1.0f, 1.0f}, 0.1f);
    ASSERT_TRUE(m);
    Settings s;
    s.max_iter = 50;
    auto res = train(*m, ctx, d.y, s);
    ASSERT_TRUE(res.ok()) << res.status().message();
    const TrainingResultGeneric& r = *res;

    ASSERT_EQ(r.nll_history.size(), 50u);
    EXPECT_LT(r.nll_history.back(), r.nll_history.front() - 0.5f);
    EXPECT_LT(r.final_nll, r.nll_history.front());
    EXPECT_GT(r.noise, 0.005f);
    EXPECT_LT(r.noise, 0.02f);

    const auto opt = dense_optimum(d, {0.0, 0.0, std::log(0.1)});
    const double l_dense = std::exp(opt[0]);
    std::printf("lengthscale: trained %.4f dense %.4f; noise trained %.5f dense %.5f\n",
                r.params[0], l_dense, r.noise, std::exp(opt[2]));
    EXPECT_NEAR(r.params[0] / l_dense, 1.0, 0.15);
    EXPECT_NEAR(r.noise / std::exp(opt[2]), 1.0, 0.3);
    EXPECT_TRUE(r.has_cached_alpha);
    EXPECT_EQ(r.converged, false);
    EXPECT_EQ(r.iterations, 50);
}


// Number of calls of `routine` that a fresh model receives in the first
// `iterations` iterations of a run with settings s (and no events).
std::int64_t calls_through(device::GpuContext ctx, const Data& d, Settings s,
                           std::int64_t iterations, const char* routine) {
    auto m = make_model(ctx, d.x, 1, 0, s.initial_params, s.noise);
    s.max_iter = iterations;
    s.has_callback = false;
    s.verbose = false;
    EXPECT_TRUE(train(*m, ctx, d.y, s).ok());
    return norvane_ref_call_count(m->handle, routine);
}

// A NaN likelihood at iteration i: with a rebuild before every iteration, the
// preconditioner built at the top of iteration i reads a NaN scalar noise from
// the front end, and so its log-determinant, and the NLL, are NaN.
void inject_nan_likelihood(RefModel& m, device::GpuContext ctx, const Data& d, Settings& s,
                           std::int64_t i) {
    s.precond_rebuild_threshold = -1.0f;
    m.inject("get_noise", calls_through(ctx, d, s, i, "get_noise") + 1, NORVANE_REF_INJECT_NAN);
}

// Small problem for the control-flow tests.
struct Small {
    Data d = sine_data(60, 0.1f, 77);
};

TEST_F(TrainingTest, ZeroIterationsReturnTheInitialState) {
    Small p;
    auto m = make_model(ctx, p.d.x, 1, 0, {0.8f, 1.3f}, 0.05f);
    ASSERT_TRUE(m);
    PyCallbacks py;
    Settings s;
    s.initial_params = {0.8f, 1.3f};
    s.noise = 0.05f;
    s.mean = 0.25f;
    s.max_iter = 0;
    s.progress_callback = py.get("record");
    s.has_callback = true;
    auto res = train(*m, ctx, p.d.y, s);
    ASSERT_TRUE(res.ok()) << res.status().message();
    const auto& r = *res;
    EXPECT_EQ(r.iterations, 0);
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.final_nll, 1e30f);
    EXPECT_FALSE(r.has_cached_alpha);
    EXPECT_TRUE(r.iter_times_ns.empty() && r.nll_history.empty() && r.cg_iterations_history.empty() &&
                r.precond_rank_history.empty() && r.precond_rebuild_steps.empty());
    EXPECT_EQ(r.precond_build_count, 1);
    ASSERT_EQ(r.params.size(), 2u);
    EXPECT_NEAR(r.params[0], 0.8f, 1e-6f);
    EXPECT_NEAR(r.params[1], 1.3f, 1e-6f);
    EXPECT_NEAR(r.noise, 0.05f, 1e-6f);
    EXPECT_EQ(r.mean, 0.25f);
    EXPECT_EQ(r.num_params, 2);
    EXPECT_EQ(r.cached_alpha.size(), 60u);
    EXPECT_TRUE(r.learned_noise_function_params.empty());

    const auto ev = py.events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].phase, "start");
    EXPECT_FALSE(PyCallbacks::has_stat(ev[0], "noise"));
    EXPECT_FALSE(PyCallbacks::has_stat(ev[0], "cg_iter"));
    EXPECT_EQ(PyCallbacks::stat(ev[0], "precond_rebuild_count"), 0.0);
    EXPECT_EQ(ev[1].phase, "complete");
    EXPECT_EQ(ev[1].current, 0);
    EXPECT_EQ(PyCallbacks::stat(ev[1], "nll"), double(1e30f));
    EXPECT_EQ(PyCallbacks::stat(ev[1], "best_nll"), double(1e30f));
}

TEST_F(TrainingTest, EventsFollowTheInterval) {
    Small p;
    auto m = make_model(ctx, p.d.x, 1, 0, {1.0f, 1.0f}, 0.1f);
    ASSERT_TRUE(m);
    PyCallbacks py;
    Settings s;
    s.max_iter = 12;
    s.progress_interval = 5;
    s.progress_callback = py.get("record");
    s.has_callback = true;
    auto res = train(*m, ctx, p.d.y, s);
    ASSERT_TRUE(res.ok()) << res.status().message();

    std::vector<std::string> seq;
    for (const auto& e : py.events()) seq.push_back(e.phase + ":" + std::to_string(e.current));
    const std::vector<std::string> want = {"start:0",      "iteration:1",  "iteration:5",
                                           "iteration:10", "iteration:12", "complete:12"};
    EXPECT_EQ(seq, want);
    for (const auto& e : py.events()) EXPECT_EQ(e.total, 12);
    const auto ev = py.events();
    // An iteration event carries the iteration's numbers; complete the final ones.
    EXPECT_EQ(PyCallbacks::stat(ev[4], "nll"), double(res->nll_history[11]));
    EXPECT_EQ(PyCallbacks::stat(ev[5], "nll"), double(res->final_nll));
    EXPECT_EQ(PyCallbacks::stat(ev[5], "noise"), double(res->noise));
    EXPECT_EQ(PyCallbacks::stat(ev[5], "mean"), double(res->mean));
    EXPECT_TRUE(PyCallbacks::has_stat(ev[1], "iter_ms"));
    EXPECT_FALSE(PyCallbacks::has_stat(ev[5], "iter_ms"));
    EXPECT_EQ(res->iter_times_ns.size(), 12u);
    EXPECT_EQ(res->precond_rank_history.size(), 12u);
    // Best NLL is the minimum of the history.
    EXPECT_EQ(res->final_nll, *std::min_element(res->nll_history.begin(), res->nll_history.end()));

    // Each iteration event carries iteration k's own entries: its CG count,
    // time, rank, the best NLL up to it, and the rebuilds up to it.
    for (std::size_t e = 1; e + 1 < ev.size(); ++e) {
        const auto k = static_cast<std::size_t>(ev[e].current) - 1;
        SCOPED_TRACE(::testing::Message() << "event of iteration " << k);
        EXPECT_EQ(PyCallbacks::stat(ev[e], "cg_iter"), double(res->cg_iterations_history[k]));
        EXPECT_EQ(PyCallbacks::stat(ev[e], "iter_ms"), double(res->iter_times_ns[k]) / 1e6);
        EXPECT_EQ(PyCallbacks::stat(ev[e], "precond_rank"), double(res->precond_rank_history[k]));
        EXPECT_EQ(PyCallbacks::stat(ev[e], "best_nll"),
                  double(*std::min_element(res->nll_history.begin(), res->nll_history.begin() + k + 1)));
        const auto rebuilds = std::count_if(res->precond_rebuild_steps.begin(), res->precond_rebuild_steps.end(),
                                            [&](std::int64_t step) { return step <= std::int64_t(k); });
        EXPECT_EQ(PyCallbacks::stat(ev[e], "precond_rebuild_count"), double(rebuilds));
    }
    EXPECT_EQ(PyCallbacks::stat(ev[5], "precond_rebuild_count"), double(res->precond_build_count - 1));

    // An explicit None given as the callback sends nothing and fails nothing.
    s.progress_callback = Py_None;
    s.max_iter = 2;
    auto quiet = train(*m, ctx, p.d.y, s);
    EXPECT_TRUE(quiet.ok()) << quiet.status().message();
}

TEST_F(TrainingTest, EarlyStoppingHonoursPatience) {
    Small p;
    struct Case { const char* name; std::int64_t patience; std::int64_t stops_after; };
    // A tolerance larger than any change: only the first iteration improves.
    const Case cases[] = {{"patience 0", 0, 2}, {"patience 1", 1, 2}, {"patience 3", 3, 4}};
    for (const auto& c : cases) {
        auto m = make_model(ctx, p.d.x, 1, 0, {1.0f, 1.0f}, 0.1f);
        ASSERT_TRUE(m);
        PyCallbacks py;
        Settings s;
        s.max_iter = 20;
        s.enable_early_stopping = true;
        s.early_stop_patience = c.patience;
        s.early_stop_tol = 100.0f;
        s.progress_callback = py.get("record");
        s.has_callback = true;
        auto res = train(*m, ctx, p.d.y, s);
        ASSERT_TRUE(res.ok()) << res.status().message();
        EXPECT_EQ(res->iterations, c.stops_after) << c.name;
        EXPECT_TRUE(res->converged) << c.name;
        const auto ev = py.events();
        ASSERT_GE(ev.size(), 3u);
        EXPECT_EQ(ev[ev.size() - 2].phase, "early_stop") << c.name;
        EXPECT_TRUE(ev[ev.size() - 2].converged);
        EXPECT_EQ(ev[ev.size() - 2].current, c.stops_after);
        EXPECT_EQ(ev.back().phase, "complete");
        EXPECT_TRUE(ev.back().converged);
    }
}

TEST_F(TrainingTest, NanLikelihoodRestoresTheBestSnapshotAndHalvesTheRate) {
    Small p;
    auto m = make_model(ctx, p.d.x, 1, 0, {1.0f, 1.0f}, 0.1f);
    ASSERT_TRUE(m);
    PyCallbacks py;
    Settings s;
    s.max_iter = 6;
    s.progress_callback = py.get("record");
    s.has_callback = true;
    inject_nan_likelihood(*m, ctx, p.d, s, 2);
    auto res = train(*m, ctx, p.d.y, s);
    ASSERT_TRUE(res.ok()) << res.status().message();
    const auto& r = *res;
    EXPECT_EQ(r.iterations, 6);
    EXPECT_EQ(r.cg_iterations_history.size(), 6u);
    EXPECT_EQ(r.precond_rank_history.size(), 6u);
    EXPECT_EQ(r.nll_history.size(), 5u);
    EXPECT_EQ(r.iter_times_ns.size(), 5u);
    // Iteration 2 rebuilds twice: at its top and in the recovery.
    EXPECT_EQ(r.precond_rebuild_steps, (std::vector<std::int64_t>{1, 2, 2, 3, 4, 5}));
    EXPECT_EQ(r.precond_build_count, 7);
    const auto ev = py.events();
    const auto nan_ev = std::find_if(ev.begin(), ev.end(), [](const auto& e) { return e.phase == "nan"; });
    ASSERT_NE(nan_ev, ev.end());
    EXPECT_EQ(nan_ev->current, 3);
    EXPECT_TRUE(std::isnan(PyCallbacks::stat(*nan_ev, "nll")));
    EXPECT_EQ(PyCallbacks::stat(*nan_ev, "best_nll"), double(std::min(r.nll_history[0], r.nll_history[1])));
    EXPECT_EQ(PyCallbacks::stat(*nan_ev, "precond_rebuild_count"), 3.0);

    // The restored state is the one the best of iterations 0 and 1 was
    // evaluated with: iteration k's event reports the noise it used and the
    // mean after its update (the mean iteration k + 1 used).
    const int best = r.nll_history[1] < r.nll_history[0] ? 1 : 0;
    auto event_at = [&](std::int64_t current) {
        return *std::find_if(ev.begin(), ev.end(), [&](const auto& e) {
            return e.phase == "iteration" && e.current == current;
        });
    };
    const double restored_mean = best == 0 ? 0.0 : PyCallbacks::stat(event_at(1), "mean");
    EXPECT_EQ(PyCallbacks::stat(*nan_ev, "mean"), restored_mean);
    EXPECT_EQ(PyCallbacks::stat(*nan_ev, "noise"), PyCallbacks::stat(event_at(best + 1), "noise"));
    // The iteration after the recovery evaluates that state again.
    EXPECT_EQ(PyCallbacks::stat(event_at(4), "noise"), PyCallbacks::stat(*nan_ev, "noise"));
}

TEST_F(TrainingTest, RunWithoutAFiniteLikelihoodKeepsTheInitialState) {
    Small p;
    auto m = make_model(ctx, p.d.x, 1, 0, {0.7f, 1.2f}, 0.1f);
    ASSERT_TRUE(m);
    PyCallbacks py;
    Settings s;
    s.initial_params = {0.7f, 1.2f};
    s.max_iter = 1;
    s.mean = 0.3f;
    s.progress_callback = py.get("record");
    s.has_callback = true;
    // The first build (before iteration 0) reads a NaN noise.
    m->inject("get_noise", 1, NORVANE_REF_INJECT_NAN);
    auto res = train(*m, ctx, p.d.y, s);
    ASSERT_TRUE(res.ok()) << res.status().message();
    const auto& r = *res;
    EXPECT_EQ(r.iterations, 1);
    EXPECT_EQ(r.final_nll, 1e30f);
    EXPECT_FALSE(r.has_cached_alpha);
    EXPECT_TRUE(r.nll_history.empty());
    EXPECT_EQ(r.cg_iterations_history.size(), 1u);
    EXPECT_EQ(r.precond_rebuild_steps, std::vector<std::int64_t>{0});
    EXPECT_NEAR(r.params[0], 0.7f, 1e-6f);
    EXPECT_NEAR(r.params[1], 1.2f, 1e-6f);
    EXPECT_NEAR(r.noise, 0.1f, 1e-6f);
    EXPECT_EQ(r.mean, 0.3f);
    const auto ev = py.events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[1].phase, "nan");
    EXPECT_EQ(PyCallbacks::stat(ev[1], "best_nll"), double(1e30f));
    EXPECT_EQ(ev[2].phase, "complete");
    EXPECT_EQ(PyCallbacks::stat(ev[2], "nll"), double(1e30f));
}

TEST_F(TrainingTest, NanLineReportsTheHalvedRate) {
    Small p;
    Settings s;
    s.max_iter = 4;
    s.verbose = true;
    s.lr = 0.1f;
    auto m = make_model(ctx, p.d.x, 1, 0, s.initial_params, s.noise);
    ASSERT_TRUE(m);
    inject_nan_likelihood(*m, ctx, p.d, s, 1);
    ::testing::internal::CaptureStdout();
    auto res = train(*m, ctx, p.d.y, s);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(res.ok()) << res.status().message();
    EXPECT_NE(out.find("  NaN NLL detected at iteration 1 - halving LR to 0.05\n"), std::string::npos) << out;
    EXPECT_EQ(res->precond_rebuild_steps, (std::vector<std::int64_t>{1, 1, 2, 3}));
    EXPECT_EQ(res->nll_history.size(), 3u);
}

// Heteroscedastic data: noise sd grows from 0.02 at x = -3 to 0.32 at x = 3.
Data hetero_data(std::int64_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    std::normal_distribution<float> g;
    Data d;
    for (std::int64_t i = 0; i < n; ++i) {
        const float x = u(rng);
        d.x.push_back(x);
        d.y.push_back(std::sin(x) + (0.02f + 0.05f * (x + 3.0f)) * g(rng));
    }
    return d;
}

TEST_F(TrainingTest, LearnedNoiseModelsBeatScalarNoiseOnHeteroscedasticData) {
    const Data d = hetero_data(300, 99);
    std::vector<std::int32_t> groups(d.x.size());
    for (std::size_t i = 0; i < d.x.size(); ++i)
        groups[i] = std::min(5, static_cast<int>((d.x[i] + 3.0f) / 1.0f));

    struct Case { const char* name; std::int64_t mode; };
    const Case cases[] = {{"scalar", 0}, {"per-point", 2}, {"grouped", 3}, {"input-dependent", 4}};
    float scalar_nll = 0;
    for (const auto& c : cases) {
        auto m = make_model(ctx, d.x, 1, c.mode, {1.0f, 1.0f}, 0.05f);
        ASSERT_TRUE(m);
        Settings s;
        s.noise = 0.05f;
        s.max_iter = 40;
        s.noise_group_ptr = groups.data();
        s.num_noise_groups = 6;
        s.noise_regularization = 0.0f;
        auto res = train(*m, ctx, d.y, s);
        ASSERT_TRUE(res.ok()) << c.name << ": " << res.status().message();
        std::printf("%-16s final NLL %.5f\n", c.name, res->final_nll);
        if (c.mode == 0) {
            scalar_nll = res->final_nll;
            continue;
        }
        EXPECT_LT(res->final_nll, scalar_nll - 0.05f) << c.name;
        // The provider's noise storage ends with the best iteration's noise:
        // smaller on the left than on the right.
        const float* noise = norvane_ref_get_noise_vector_ptr(m->handle);
        double left = 0, right = 0;
        int nl = 0, nr = 0;
        for (std::size_t i = 0; i < d.x.size(); ++i) {
            if (d.x[i] < -1.5f) left += noise[i], ++nl;
            if (d.x[i] > 1.5f) right += noise[i], ++nr;
        }
        EXPECT_LT(left / nl, right / nr) << c.name;
        if (c.mode == 4) {
            ASSERT_EQ(res->learned_noise_function_params.size(), 2u);
            EXPECT_GT(res->learned_noise_function_params[1], 0.0f) << "slope must be positive";
        } else {
            EXPECT_TRUE(res->learned_noise_function_params.empty());
        }
        // Learned noise rebuilds the preconditioner before every later iteration.
        EXPECT_EQ(res->precond_build_count, 40) << c.name;
    }
}

TEST_F(TrainingTest, ErrorsReleaseEverything) {
    Small p;
    PyCallbacks py;
    struct Case { const char* name; std::function<void(RefModel&, Settings&)> prepare; const char* message; };
    std::vector<Case> cases = {
        {"callback raises",
         [&](RefModel&, Settings& s) {
             s.progress_callback = py.get("fail_on_iteration");
             s.has_callback = true;
         },
         "callback says stop"},
        {"update_params fails",
         [](RefModel& m, Settings&) { m.inject("update_params", 2, NORVANE_REF_INJECT_FAIL); },
         "injected failure in update_params (call 2)"},
        {"forward product fails",
         [](RefModel& m, Settings&) { m.inject("forward_matvec", 20, NORVANE_REF_INJECT_FAIL); },
         "injected failure in forward_matvec (call 20)"},
    };
    for (const auto& c : cases) {
        auto m = make_model(ctx, p.d.x, 1, 0, {1.0f, 1.0f}, 0.1f);
        ASSERT_TRUE(m);
        const auto buffers = dt::live_buffers();
        const auto refs = ctx.use_count();
        Settings s;
        s.max_iter = 4;
        c.prepare(*m, s);
        auto res = train(*m, ctx, p.d.y, s);
        ASSERT_FALSE(res.ok()) << c.name;
        EXPECT_NE(res.status().message().find(c.message), std::string::npos)
            << c.name << ": " << res.status().message();
        EXPECT_EQ(dt::live_buffers(), buffers) << c.name;
        EXPECT_EQ(ctx.use_count(), refs) << c.name;
        PyErr_Clear();
    }

    // Settings that fail inside the call: no points (the first launch over n
    // has an empty grid); a placeholder preconditioner (rank 0) that cannot
    // take the solve's num_probes + 1 columns.
    struct Bad { const char* name; std::function<void(Settings&)> set; const char* message; };
    const Bad bad[] = {{"n = 0", [](Settings& s) { s.n = 0; }, "must be positive"},
                       {"parameter count differs from the provider's",
                        [](Settings& s) { s.initial_params = {1.0f, 1.0f, 1.0f}; },
                        "num_gradient_params=3 does not match the provider's 2"},
                       {"rank 0 with preconditioning", [](Settings& s) { s.precond_rank = 0; },
                        "work buffers too small"}};
    for (const auto& b : bad) {
        auto m = make_model(ctx, p.d.x, 1, 0, {1.0f, 1.0f}, 0.1f);
        ASSERT_TRUE(m);
        const auto before = dt::live_buffers();
        Settings s;
        s.max_iter = 2;
        b.set(s);
        auto res = train(*m, ctx, p.d.y, s);
        ASSERT_FALSE(res.ok()) << b.name;
        EXPECT_NE(res.status().message().find(b.message), std::string::npos)
            << b.name << ": " << res.status().message();
        EXPECT_EQ(dt::live_buffers(), before) << b.name;
    }

    // Input-dependent noise without input dimension.
    auto m4 = make_model(ctx, p.d.x, 1, 4, {1.0f, 1.0f}, 0.1f);
    Settings s;
    s.dim = 0;
    const auto buffers = dt::live_buffers();
    auto res = train(*m4, ctx, p.d.y, s);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.status().message(), "learned linear noise requires a positive noise_function_dim");
    EXPECT_EQ(dt::live_buffers(), buffers);

    // A learned noise model whose provider hands back no noise storage (no
    // get_noise_vector_ptr routine): refused before anything is written
    // through the empty address.
    const std::vector<std::int32_t> groups(p.d.x.size(), 0);
    for (std::int64_t mode : {2, 3, 4}) {
        SCOPED_TRACE(::testing::Message() << "noise mode " << mode);
        auto mv = make_model(ctx, p.d.x, 1, mode, {1.0f, 1.0f}, 0.1f);
        ASSERT_TRUE(mv);
        ErasedJITProviderParts parts = testing_support::reference_parts(mv->handle, mv->n, 2);
        parts.supports_fused_gradient = true;
        parts.get_noise_vector_ptr = nullptr;
        mv->provider = ErasedJITProvider::create(ctx, parts).value();
        Settings sv;
        sv.max_iter = 2;
        sv.noise_group_ptr = groups.data();
        sv.num_noise_groups = 1;
        const auto before = dt::live_buffers();
        auto r = train(*mv, ctx, p.d.y, sv);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.status().message(),
                  "the provider reports noise mode " + std::to_string(mode) +
                      " but supplies no per-point noise vector (get_noise_vector_ptr)");
        EXPECT_EQ(dt::live_buffers(), before);
    }
}

TEST_F(TrainingTest, DeviceFailuresAtEveryStepReleaseEverything) {
    Small p;
    auto m = make_model(ctx, p.d.x, 1, 2, {1.0f, 1.0f}, 0.1f);  // learned noise: every path
    ASSERT_TRUE(m);
    Settings s;
    s.max_iter = 3;
    const dt::Op ops[] = {dt::Op::alloc, dt::Op::copy, dt::Op::launch, dt::Op::sync};
    const char* names[] = {"alloc", "copy", "launch", "sync"};
    for (int o = 0; o < 4; ++o) {
        dt::clear_failures();
        ASSERT_TRUE(train(*m, ctx, p.d.y, s).ok());
        const std::int64_t total = dt::calls(ops[o]);
        ASSERT_GT(total, 0);
        // Every call early on, then a stride through the rest.
        for (std::int64_t k = 1; k <= total; k += (k < 40 ? 1 : 7)) {
            const auto buffers = dt::live_buffers();
            const auto refs = ctx.use_count();
            dt::clear_failures();
            dt::fail_nth(ops[o], k);
            auto res = train(*m, ctx, p.d.y, s);
            dt::clear_failures();
            EXPECT_FALSE(res.ok()) << names[o] << " call " << k << " of " << total;
            EXPECT_EQ(dt::live_buffers(), buffers) << names[o] << " call " << k;
            EXPECT_EQ(ctx.use_count(), refs) << names[o] << " call " << k;
        }
    }
}

// Splits a transcript into its text with every decimal number replaced by '#'
// and the list of those numbers. Integers (iteration counts) stay in the text.
std::pair<std::string, std::vector<std::string>> split_numbers(const std::string& text) {
    static const std::regex number(R"(-?\d+\.\d+(e[+-]\d+)?|-?\d+e[+-]\d+|\bnan\b|-?\binf\b)");
    std::string skeleton;
    std::vector<std::string> numbers;
    auto it = std::sregex_iterator(text.begin(), text.end(), number);
    std::size_t last = 0;
    for (; it != std::sregex_iterator(); ++it) {
        skeleton += text.substr(last, it->position() - last) + "#";
        numbers.push_back(it->str());
        last = it->position() + it->length();
    }
    skeleton += text.substr(last);
    return {skeleton, numbers};
}

TEST_F(TrainingTest, VerboseTranscriptMatchesExpectedText) {
    Small p;
    Settings s;
    s.max_iter = 12;
    s.verbose = true;
    s.mean = 0.5f;
    auto m = make_model(ctx, p.d.x, 1, 0, s.initial_params, s.noise);
    ASSERT_TRUE(m);
    inject_nan_likelihood(*m, ctx, p.d, s, 3);
    ::testing::internal::CaptureStdout();
    auto res = train(*m, ctx, p.d.y, s);
    const std::string got = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(res.ok()) << res.status().message();

    const auto path = std::filesystem::path(__FILE__).parent_path() / "data" / "jit_training_verbose.txt";
    if (std::getenv("NORVANE_REGENERATE_EXPECTED")) {
        std::ofstream(path) << got;
        GTEST_SKIP() << "wrote " << path;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in) << "missing " << path;
    std::stringstream want;
    want << in.rdbuf();

    // The text must match exactly; numbers may differ in their last digits
    // between machines (BLAS kernels), but each must be printed in its
    // shortest f32 form.
    const auto [got_text, got_numbers] = split_numbers(got);
    const auto [want_text, want_numbers] = split_numbers(want.str());
    EXPECT_EQ(got_text, want_text) << got;
    ASSERT_EQ(got_numbers.size(), want_numbers.size());
    for (std::size_t i = 0; i < got_numbers.size(); ++i) {
        const float g = std::strtof(got_numbers[i].c_str(), nullptr);
        const float w = std::strtof(want_numbers[i].c_str(), nullptr);
        EXPECT_EQ(format_float(g), got_numbers[i]);
        EXPECT_NEAR(g, w, 1e-4f + 1e-3f * std::fabs(w)) << "number " << i << "\n" << got;
    }
}

TEST_F(TrainingTest, RebuildPolicyFollowsTheThreshold) {
    Small p;
    struct Case { const char* name; float threshold; std::vector<std::int64_t> steps; };
    const Case cases[] = {{"negative: every later iteration", -1.0f, {1, 2, 3, 4}},
                          {"huge: never", 1e9f, {}},
                          {"NaN: never", std::numeric_limits<float>::quiet_NaN(), {}}};
    for (const auto& c : cases) {
        auto m = make_model(ctx, p.d.x, 1, 0, {1.0f, 1.0f}, 0.1f);
        ASSERT_TRUE(m);
        Settings s;
        s.max_iter = 5;
        s.precond_rebuild_threshold = c.threshold;
        auto res = train(*m, ctx, p.d.y, s);
        ASSERT_TRUE(res.ok()) << res.status().message();
        EXPECT_EQ(res->precond_rebuild_steps, c.steps) << c.name;
        EXPECT_EQ(res->precond_build_count, 1 + static_cast<std::int64_t>(c.steps.size())) << c.name;
        EXPECT_EQ(res->precond_rank_history.size(), 5u);
        EXPECT_GT(res->precond_build_total_ns, 0);
    }
}

// Dense float64 state of the GP N(m 1, s R_l + v I) at fixed (l, s, v, m):
// alpha = K^-1 (y - m 1) and the per-point NLL gradient in the constrained
// values (l, s, v), then the mean's gradient -sum(alpha) / n.
struct DenseState {
    std::vector<double> alpha;
    std::array<double, 3> grad{};  // d NLL / d (l, s, v)
    double mean_grad = 0;
    bool ok = false;
};

DenseState dense_state(const Data& d, double l, double s, double v, double m) {
    const int n = static_cast<int>(d.x.size());
    std::vector<double> e(static_cast<std::size_t>(n) * n), k(e.size()), dl(e.size());
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const double diff = double(d.x[i]) - double(d.x[j]);
            const std::size_t ij = static_cast<std::size_t>(j) * n + i;
            e[ij] = s * std::exp(-0.5 * diff * diff / (l * l));
            dl[ij] = e[ij] * diff * diff / (l * l * l);
            k[ij] = e[ij] + (i == j ? v : 0.0);
        }
    int info = 0;
    dpotrf_("L", &n, k.data(), &n, &info);
    DenseState out;
    if (info != 0) return out;
    std::vector<double> b(n);
    for (int i = 0; i < n; ++i) b[i] = double(d.y[i]) - m;
    for (int i = 0; i < n; ++i) {
        double acc = b[i];
        for (int p = 0; p < i; ++p) acc -= k[static_cast<std::size_t>(p) * n + i] * b[p];
        b[i] = acc / k[static_cast<std::size_t>(i) * n + i];
    }
    for (int i = n - 1; i >= 0; --i) {
        double acc = b[i];
        for (int p = i + 1; p < n; ++p) acc -= k[static_cast<std::size_t>(i) * n + p] * b[p];
        b[i] = acc / k[static_cast<std::size_t>(i) * n + i];
    }
    out.alpha = b;
    dpotri_("L", &n, k.data(), &n, &info);
    if (info != 0) return out;
    std::array<double, 3> g{};
    for (int j = 0; j < n; ++j)
        for (int i = j; i < n; ++i) {
            const std::size_t ij = static_cast<std::size_t>(j) * n + i;
            const double w = (i == j ? 1.0 : 2.0);
            const double c = w * (k[ij] - b[i] * b[j]);
            g[0] += c * dl[ij];
            g[1] += c * e[ij] / s;
            if (i == j) g[2] += c;
        }
    for (auto& gi : g) gi *= 0.5 / n;
    out.grad = g;
    for (double a : b) out.mean_grad -= a / n;
    out.ok = true;
    return out;
}

double softplus_ref(double r) { return r > 20 ? r : std::log1p(std::exp(r)); }
double inv_softplus_ref(double y) { return std::log(std::expm1(y)); }

// Two iterations from a state far from the optimum: the first Adam step from
// zero moments moves every raw value (kernel parameters, scalar noise, mean)
// by the learning rate against the sign of its gradient, and the best state,
// the one iteration 1 evaluated, is what the result reports, with the
// representer weights K^-1 (y - mean) of that state as cached alpha.
TEST_F(TrainingTest, FirstAdamStepAndCachedAlphaFollowDenseReference) {
    Small p;
    const double l0 = 0.4, s0 = 2.0, v0 = 0.5, m0 = -0.3, lr = 0.05;
    auto m = make_model(ctx, p.d.x, 1, 0, {float(l0), float(s0)}, float(v0));
    ASSERT_TRUE(m);
    Settings s;
    s.initial_params = {float(l0), float(s0)};
    s.noise = float(v0);
    s.mean = float(m0);
    s.lr = float(lr);
    s.max_iter = 2;
    s.num_probes = 16;
    s.cg_tol = 1e-5f;
    s.max_cg_iter = 400;
    s.precond_rank = 20;
    auto res = train(*m, ctx, p.d.y, s);
    ASSERT_TRUE(res.ok()) << res.status().message();
    const auto& r = *res;
    ASSERT_EQ(r.nll_history.size(), 2u);
    ASSERT_LT(r.nll_history[1], r.nll_history[0]) << "iteration 1 must be the best";
    EXPECT_EQ(r.final_nll, r.nll_history[1]);

    const DenseState st0 = dense_state(p.d, l0, s0, v0, m0);
    ASSERT_TRUE(st0.ok);
    // Each gradient is far from 0, so its stochastic estimate has the same sign.
    for (double g : st0.grad) ASSERT_GT(std::fabs(g), 0.02) << "fixture too close to a stationary point";
    ASSERT_GT(std::fabs(st0.mean_grad), 1e-3);  // alpha is a solve, not an estimate
    auto sign = [](double g) { return g > 0 ? 1.0 : -1.0; };
    const double want_l = softplus_ref(inv_softplus_ref(l0) - lr * sign(st0.grad[0]));
    const double want_s = softplus_ref(inv_softplus_ref(s0) - lr * sign(st0.grad[1]));
    const double want_v = softplus_ref(inv_softplus_ref(v0) - lr * sign(st0.grad[2]));
    const double want_m = m0 - lr * sign(st0.mean_grad);
    ASSERT_EQ(r.params.size(), 2u);
    EXPECT_NEAR(r.params[0], want_l, 1e-5 * want_l);
    EXPECT_NEAR(r.params[1], want_s, 1e-5 * want_s);
    EXPECT_NEAR(r.noise, want_v, 1e-5 * want_v);
    EXPECT_NEAR(r.mean, want_m, 1e-5);

    // Cached alpha: the weights of the reported state, to the CG tolerance.
    ASSERT_TRUE(r.has_cached_alpha);
    const DenseState st1 = dense_state(p.d, r.params[0], r.params[1], r.noise, r.mean);
    ASSERT_TRUE(st1.ok);
    double err = 0, norm = 0;
    for (std::size_t i = 0; i < st1.alpha.size(); ++i) {
        err += std::pow(r.cached_alpha.data()[i] - st1.alpha[i], 2);
        norm += st1.alpha[i] * st1.alpha[i];
    }
    EXPECT_LT(std::sqrt(err / norm), 1e-3);
}

// A NaN at iteration 1 returns to the initial state with zero moments and
// step count 0, so iteration 2 takes a first Adam step again: each raw value
// moves by that iteration's rate against its gradient's sign (a step count
// left at 1 would move it by 0.744 times the rate). Without the schedule the
// rate is the halved base rate; the cosine schedule ignores the halving and
// gives step_lr(2) = (cos(pi 2 / 4) + 1) 0.475 lr / 2 + lr / 20 = 0.525 lr.
// Iteration 3 evaluates the state after that step.
TEST_F(TrainingTest, NanRecoveryRestartsAdamFromTheSnapshot) {
    Small p;
    const double l0 = 0.4, s0 = 2.0, v0 = 0.5, m0 = -0.3, lr = 0.05;
    const DenseState st0 = dense_state(p.d, l0, s0, v0, m0);
    ASSERT_TRUE(st0.ok);
    for (double g : st0.grad) ASSERT_GT(std::fabs(g), 0.02);
    ASSERT_GT(std::fabs(st0.mean_grad), 1e-3);
    auto sign = [](double g) { return g > 0 ? 1.0 : -1.0; };

    struct Case { const char* name; bool cosine; double rate; };
    const Case cases[] = {{"halved base rate", false, 0.5 * lr},
                          {"cosine schedule at i = 2", true, 0.525 * lr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = make_model(ctx, p.d.x, 1, 0, {float(l0), float(s0)}, float(v0));
        ASSERT_TRUE(m);
        Settings s;
        s.initial_params = {float(l0), float(s0)};
        s.noise = float(v0);
        s.mean = float(m0);
        s.lr = float(lr);
        s.use_cosine_lr = c.cosine;
        s.max_iter = 4;
        s.num_probes = 16;
        s.cg_tol = 1e-5f;
        s.max_cg_iter = 400;
        s.precond_rank = 20;
        inject_nan_likelihood(*m, ctx, p.d, s, 1);
        auto res = train(*m, ctx, p.d.y, s);
        ASSERT_TRUE(res.ok()) << res.status().message();
        const auto& r = *res;
        ASSERT_EQ(r.nll_history.size(), 3u);
        ASSERT_LT(r.nll_history[2], std::min(r.nll_history[0], r.nll_history[1]))
            << "iteration 3 must be the best";

        const double h = c.rate;
        const double want_l = softplus_ref(inv_softplus_ref(l0) - h * sign(st0.grad[0]));
        const double want_s = softplus_ref(inv_softplus_ref(s0) - h * sign(st0.grad[1]));
        const double want_v = softplus_ref(inv_softplus_ref(v0) - h * sign(st0.grad[2]));
        EXPECT_NEAR(r.params[0], want_l, 1e-5 * want_l);
        EXPECT_NEAR(r.params[1], want_s, 1e-5 * want_s);
        EXPECT_NEAR(r.noise, want_v, 1e-5 * want_v);
        EXPECT_NEAR(r.mean, m0 - h * sign(st0.mean_grad), 1e-5);
    }
}

// Input-dependent noise, one input: with slope 0 every point's noise is the
// initial noise v0, so the intercept's gradient is sigmoid(r0) times the
// scalar-noise derivative 0.5 (tr K^-1 - alpha' alpha) / n. The device Adam
// step of iteration 0 (rate lr, step count 1, zero moments) moves each
// coefficient by lr, the intercept against that sign; iteration 1 evaluates
// the result, which the run reports and leaves in the provider's storage.
TEST_F(TrainingTest, LearnedNoiseFunctionTakesAFirstAdamStep) {
    Small p;
    const double l0 = 0.4, s0 = 2.0, v0 = 0.5, m0 = -0.3, lr = 0.05;
    const float floor = 1e-3f;
    auto m = make_model(ctx, p.d.x, 1, 4, {float(l0), float(s0)}, float(v0));
    ASSERT_TRUE(m);
    Settings s;
    s.initial_params = {float(l0), float(s0)};
    s.noise = float(v0);
    s.mean = float(m0);
    s.lr = float(lr);
    s.max_iter = 2;
    s.num_probes = 16;
    s.cg_tol = 1e-5f;
    s.max_cg_iter = 400;
    s.precond_rank = 20;
    s.noise_floor = floor;
    s.noise_regularization = 0.0f;
    auto res = train(*m, ctx, p.d.y, s);
    ASSERT_TRUE(res.ok()) << res.status().message();
    const auto& r = *res;
    ASSERT_EQ(r.nll_history.size(), 2u);
    ASSERT_LT(r.nll_history[1], r.nll_history[0]);

    const DenseState st0 = dense_state(p.d, l0, s0, v0, m0);
    ASSERT_TRUE(st0.ok);
    ASSERT_GT(std::fabs(st0.grad[2]), 0.02);
    const double r0 = std::log(std::expm1(double(float(v0) - floor)));
    const double sign = st0.grad[2] > 0 ? 1.0 : -1.0;
    ASSERT_EQ(r.learned_noise_function_params.size(), 2u);
    const double w0 = r.learned_noise_function_params[0], w1 = r.learned_noise_function_params[1];
    EXPECT_NEAR(w0, r0 - lr * sign, 1e-5);
    EXPECT_NEAR(std::fabs(w1), lr, 1e-5);
    const float* noise = norvane_ref_get_noise_vector_ptr(m->handle);
    for (std::int64_t i = 0; i < m->n; ++i)
        EXPECT_NEAR(noise[i], floor + softplus_ref(w0 + w1 * p.d.x[i]), 1e-5) << i;
}

TEST_F(TrainingTest, FixedScalarNoiseStillTrainsALearnedModel) {
    Small p;
    auto m = make_model(ctx, p.d.x, 1, 2, {1.0f, 1.0f}, 0.1f);
    ASSERT_TRUE(m);
    PyCallbacks py;
    Settings s;
    s.max_iter = 5;
    s.learn_noise = false;
    s.progress_callback = py.get("record");
    s.has_callback = true;
    auto res = train(*m, ctx, p.d.y, s);
    ASSERT_TRUE(res.ok()) << res.status().message();
    EXPECT_EQ(res->noise, 0.0f);
    for (const auto& e : py.events()) {
        if (e.phase == "start") continue;
        ASSERT_TRUE(PyCallbacks::has_stat(e, "noise")) << e.phase;
        EXPECT_EQ(PyCallbacks::stat(e, "noise"), 0.0) << e.phase;
    }
    // The per-point noise moved away from its common initial value.
    const float* noise = norvane_ref_get_noise_vector_ptr(m->handle);
    const auto [lo, hi] = std::minmax_element(noise, noise + m->n);
    EXPECT_GT(*hi - *lo, 1e-3f);
}
}  // namespace
}  // namespace norvane::kernels::jit::jit_training
