// Task covariance: the seeded factor, B = W W^T + diag(softplus v) against a
// double reference, numpy's eigen-decomposition on host and device, and a
// construction that cannot import torch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "kernels/task_covariance.h"
#include "support/device_test.h"
#include "support/embedded_python.h"

namespace norvane::kernels::task_covariance {
namespace {

struct TaskCovarianceTest : testing_support::DeviceTest {
    void SetUp() override { testing_support::ensure_python_with_numpy(); }
};

// B in double from the record's own W and v.
std::vector<double> dense_B(const TaskCovariance& tc) {
    const std::int64_t T = tc.num_tasks(), R = tc.rank();
    std::vector<double> B(static_cast<std::size_t>(T * T));
    for (std::int64_t i = 0; i < T; ++i)
        for (std::int64_t j = 0; j < T; ++j) {
            double s = 0;
            for (std::int64_t k = 0; k < R; ++k) s += double(tc.W()[i * R + k]) * tc.W()[j * R + k];
            B[i * T + j] = s;
        }
    for (std::int64_t t = 0; t < T; ++t) {
        const double v = tc.raw_diag()[t];
        B[t * T + t] += v > 20 ? v : v < -20 ? std::exp(v) : std::log1p(std::exp(v));
    }
    return B;
}

TEST_F(TaskCovarianceTest, SeedFortyTwoGivesTheKnownFactor) {
    // (h & 0x7FFFFFFF) for i = 0, 1 are 1250496027 and 764293432.
    EXPECT_EQ(seeded_factor_entry(0, 42), std::fma(1250496027.0f * 0x1p-31f, 0.4f, 0.1f));
    EXPECT_EQ(seeded_factor_entry(1, 42), std::fma(764293432.0f * 0x1p-31f, 0.4f, 0.1f));
    auto tc = TaskCovariance::create(ctx, 2, 2, 42);
    ASSERT_TRUE(tc.ok()) << tc.status().message();
    const float want[] = {0.332923f, 0.242361f, 0.484542f, 0.303834f};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(tc->W()[i], want[i], 1e-6f) << i;
    for (std::uint64_t i = 0; i < 1000; ++i) {
        const float w = seeded_factor_entry(i, 7);
        ASSERT_GE(w, 0.1f);
        ASSERT_LE(w, 0.5f);
    }
}

TEST_F(TaskCovarianceTest, BAndItsEigenDecompositionMatchDoubleReferences) {
    struct Case { const char* name; std::int64_t T, R; std::vector<float> v; };
    const std::vector<Case> cases = {
        {"T=2 R=1 (W W^T + ln2 I)", 2, 1, {}},
        {"T=4 R=2 mixed diagonal", 4, 2, {0.3f, -1.0f, 25.0f, -30.0f}},
        {"T=1", 1, 1, {}},
        {"R=0 diagonal only", 3, 0, {1.0f, 2.0f, 0.5f}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto tc = TaskCovariance::create(ctx, k.T, k.R, 42);
        ASSERT_TRUE(tc.ok()) << tc.status().message();
        if (!k.v.empty()) {
            for (std::int64_t t = 0; t < k.T; ++t) tc->raw_diag()[t] = k.v[t];
            ASSERT_TRUE(tc->update_eigendecomposition().ok());
        }
        const auto B = dense_B(*tc);
        const std::int64_t T = k.T;
        for (std::int64_t i = 0; i < T * T; ++i)
            EXPECT_EQ(tc->B().data()[i], static_cast<float>(B[i])) << i;
        const float* V = tc->eigenvectors().data();
        const float* w = tc->eigenvalues().data();
        const auto Vd = download(tc->eigenvectors_device().data(), T * T);
        const auto wd = download(tc->eigenvalues_device().data(), T);
        for (std::int64_t kk = 0; kk < T; ++kk) {
            if (kk > 0) {
                EXPECT_LE(w[kk - 1], w[kk]);
            }
            EXPECT_EQ(wd[kk], w[kk]);
            double norm = 0;
            for (std::int64_t i = 0; i < T; ++i) {
                EXPECT_EQ(Vd[i * T + kk], V[i * T + kk]);
                double bv = 0;
                for (std::int64_t j = 0; j < T; ++j) bv += B[i * T + j] * V[j * T + kk];
                EXPECT_NEAR(bv, double(w[kk]) * V[i * T + kk], 1e-5 * (1 + std::fabs(w[kk])));
                norm += double(V[i * T + kk]) * V[i * T + kk];
            }
            EXPECT_NEAR(norm, 1.0, 1e-6);
        }
        EXPECT_TRUE(tc->has_eigendecomposition());
    }
}

TEST_F(TaskCovarianceTest, UpdateBLeavesTheEigenDecompositionAlone) {
    auto tc = TaskCovariance::create(ctx, 3, 1, 42);
    ASSERT_TRUE(tc.ok());
    const std::vector<float> w0(tc->eigenvalues().data(), tc->eigenvalues().data() + 3);
    tc->W()[0] = 2.0f;
    tc->raw_diag()[1] = 1.5f;
    ASSERT_TRUE(tc->update_B().ok());
    const auto B = dense_B(*tc);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(tc->B().data()[i], static_cast<float>(B[i]));
    EXPECT_EQ(std::vector<float>(tc->eigenvalues().data(), tc->eigenvalues().data() + 3), w0);
}

TEST_F(TaskCovarianceTest, ConstructionFailsWithoutTorchAndOnBadSizes) {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* saved = PyDict_GetItemString(modules, "torch");
    Py_XINCREF(saved);
    PyDict_SetItemString(modules, "torch", Py_None);  // import torch raises
    auto tc = TaskCovariance::create(ctx, 2, 1, 42);
    if (saved) {
        PyDict_SetItemString(modules, "torch", saved);
        Py_DECREF(saved);
    } else {
        PyDict_DelItemString(modules, "torch");
    }
    ASSERT_FALSE(tc.ok());
    EXPECT_NE(tc.status().message().find("torch"), std::string::npos) << tc.status().message();
    EXPECT_FALSE(TaskCovariance::create(ctx, 0, 1, 42).ok());
    EXPECT_FALSE(TaskCovariance::create(ctx, 2, -1, 42).ok());
}

}  // namespace
}  // namespace norvane::kernels::task_covariance
