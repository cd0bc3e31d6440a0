// The matrix-free tile kernel at every instruction set this processor runs,
// against dense float64 loops: partial row blocks and tiles, right-hand sides
// split into unequal passes, every product kind (K, the squared distance, one
// dimension's squared difference) sharing one call, categorical weights,
// a compile-time and a run-time dimension, and products of a point set with
// itself (the training products), with symmetric and non-symmetric
// correlation matrices, on one thread and on several.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "frontend/tile_products.h"

namespace {

using norvane::frontend::CategoricalInputs;
using norvane::frontend::PointSet;
using norvane::frontend::StreamTarget;
using norvane::frontend::VectorIsa;

enum class Weights { none, symmetric, asymmetric };

struct Case {
    const char* name;
    std::int64_t na, nb, dim, m, tile_cols;
    Weights weights;
    bool same_points;  // B is A (nb is then na)
};

const Case kCases[] = {
    {"one partial block", 7, 9, 2, 1, 0, Weights::none, false},
    {"blocks and a tail, odd m", 75, 53, 3, 13, 0, Weights::none, false},
    {"small tiles cross B", 33, 41, 1, 5, 6, Weights::none, false},
    {"run-time dimension", 40, 37, 8, 7, 0, Weights::none, false},
    {"categorical weights", 45, 38, 2, 3, 5, Weights::asymmetric, false},
    {"wide block of right-hand sides", 34, 30, 4, 31, 0, Weights::none, false},
    {"itself, one partial block", 21, 21, 2, 3, 0, Weights::none, true},
    {"itself, blocks and a tail", 107, 107, 3, 9, 0, Weights::none, true},
    {"itself, run-time dimension", 70, 70, 7, 13, 0, Weights::none, true},
    {"itself, symmetric weights", 99, 99, 2, 4, 0, Weights::symmetric, true},
    {"itself, asymmetric weights", 66, 66, 2, 5, 0, Weights::asymmetric, true},
    {"itself, small tiles", 65, 65, 1, 2, 7, Weights::none, true},
    {"itself, several threads", 190, 190, 2, 6, 0, Weights::none, true},
};

std::vector<VectorIsa> isas_here() {
    std::vector<VectorIsa> isas{VectorIsa::portable};
    if (norvane::frontend::native_vector_isa() != VectorIsa::portable) isas.push_back(VectorIsa::avx2);
    if (norvane::frontend::native_vector_isa() == VectorIsa::avx512) isas.push_back(VectorIsa::avx512);
    return isas;
}

const char* name_of(VectorIsa isa) {
    switch (isa) {
        case VectorIsa::portable: return "portable";
        case VectorIsa::avx2: return "avx2";
        case VectorIsa::avx512: return "avx512";
    }
    return "?";
}

std::vector<float> uniform(std::size_t count, std::mt19937& gen, float lo, float hi) {
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float> v(count);
    for (float& x : v) x = u(gen);
    return v;
}

class TileProducts : public ::testing::TestWithParam<Case> {};

TEST_P(TileProducts, MatchDenseFloat64) {
    const Case& c = GetParam();
    const unsigned seed = 11u + static_cast<unsigned>(c.na * 7 + c.nb);
    std::mt19937 gen(seed);
    // Scaled points, dim x count; coordinates spread over a few lengthscales
    // so that entries range from 1 to underflow.
    const std::vector<float> za = uniform(c.dim * c.na, gen, 0.0f, 4.0f);
    const std::vector<float> zb = c.same_points ? za : uniform(c.dim * c.nb, gen, 0.0f, 4.0f);
    const std::vector<float> in = uniform(c.nb * c.m, gen, -1.0f, 1.0f);
    const float os = 1.7f;

    // Two variables of 3 and 2 levels; the first matrix symmetric or not.
    const std::vector<std::int32_t> levels{3, 2}, offsets{0, 9};
    std::vector<float> corr{1.0f, 0.4f, 0.2f, 0.3f, 1.0f, 0.5f, 0.1f, 0.6f, 1.0f,
                            1.0f, 0.7f, 0.7f, 1.0f};
    if (c.weights == Weights::symmetric) corr = {1.0f, 0.4f, 0.2f, 0.4f, 1.0f, 0.5f, 0.2f,
                                                 0.5f, 1.0f, 1.0f, 0.7f, 0.7f, 1.0f};
    const bool categorical = c.weights != Weights::none;
    std::vector<std::int32_t> codes_a(2 * c.na), codes_b(2 * c.nb);
    for (std::int64_t v = 0; v < 2; ++v) {
        std::uniform_int_distribution<std::int32_t> code(0, levels[v] - 1);
        for (std::int64_t i = 0; i < c.na; ++i) codes_a[v * c.na + i] = code(gen);
        for (std::int64_t j = 0; j < c.nb; ++j) codes_b[v * c.nb + j] = code(gen);
    }
    if (c.same_points) codes_b = codes_a;
    const CategoricalInputs cat{codes_b.data(), corr.data(), offsets.data(), levels.data(), 2};
    // The same arrays when B is A, as the training products pass them.
    const float* zb_data = c.same_points ? za.data() : zb.data();
    const std::int32_t* codes_b_data = c.same_points ? codes_a.data() : codes_b.data();
    const PointSet a{za.data(), c.na, categorical ? codes_a.data() : nullptr};
    const PointSet b{zb_data, c.nb, categorical ? codes_b_data : nullptr};

    // K twice (two scales of one product), the squared distance, and the last
    // dimension's squared difference.
    struct Want {
        float scale;
        bool squared;
        std::int64_t dim_index;
    };
    const std::vector<Want> kinds{{1.0f, false, -1}, {0.25f, false, -1}, {0.5f, true, -1},
                                  {2.0f, true, c.dim - 1}};
    std::vector<double> want(kinds.size() * c.na * c.m, 0.0);
    for (std::int64_t j = 0; j < c.nb; ++j)
        for (std::int64_t i = 0; i < c.na; ++i) {
            double r2 = 0.0;
            for (std::int64_t d = 0; d < c.dim; ++d) {
                const double diff = double(za[d * c.na + i]) - zb[d * c.nb + j];
                r2 += diff * diff;
            }
            double k = os * std::exp(-0.5 * r2);
            if (categorical)
                for (std::int64_t v = 0; v < 2; ++v)
                    k *= corr[offsets[v] + codes_a[v * c.na + i] * levels[v] +
                              codes_b[v * c.nb + j]];
            const double last = double(za[(c.dim - 1) * c.na + i]) - zb[(c.dim - 1) * c.nb + j];
            for (std::size_t t = 0; t < kinds.size(); ++t) {
                const double s = !kinds[t].squared ? 1.0
                                 : kinds[t].dim_index < 0 ? r2
                                                          : last * last;
                for (std::int64_t q = 0; q < c.m; ++q)
                    want[(t * c.m + q) * c.na + i] +=
                        kinds[t].scale * k * s * double(in[q * c.nb + j]);
            }
        }

    for (VectorIsa isa : isas_here()) {
        SCOPED_TRACE(std::string(c.name) + ", " + name_of(isa) + ", seed " +
                     std::to_string(seed));
        // A guard value after every output must stay untouched.
        constexpr float kGuard = -12345.0f;
        const std::int64_t block = c.na * c.m + 1;
        std::vector<float> out(kinds.size() * block, kGuard);
        std::vector<StreamTarget> targets;
        for (std::size_t t = 0; t < kinds.size(); ++t)
            targets.push_back({out.data() + t * block, kinds[t].scale, kinds[t].squared,
                               kinds[t].dim_index});
        const auto st = norvane::frontend::tile_products(
            a, b, c.dim, os, categorical ? &cat : nullptr, in.data(), c.m, targets,
            c.tile_cols, isa);
        ASSERT_TRUE(st.ok()) << st.message();
        for (std::size_t t = 0; t < kinds.size(); ++t) {
            double scale = 1.0;
            for (std::int64_t e = 0; e < c.na * c.m; ++e)
                scale = std::max(scale, std::abs(want[t * c.na * c.m + e]));
            for (std::int64_t e = 0; e < c.na * c.m; ++e)
                ASSERT_NEAR(out[t * block + e], want[t * c.na * c.m + e], 2e-5 * scale)
                    << "target " << t << " entry " << e;
            EXPECT_EQ(out[t * block + c.na * c.m], kGuard) << "target " << t;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TileProducts, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

}  // namespace
