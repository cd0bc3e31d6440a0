// Dense float64 references through LAPACK, for checking the engine on small
// problems. Matrices are n x n, column-major; a symmetric one reads the same
// in either order. A block of right-hand sides is n x cols, column-major.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

extern "C" {
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotrs_(const char* uplo, const int* n, const int* nrhs, const double* a, const int* lda,
             double* b, const int* ldb, int* info);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
            double* work, const int* lwork, int* info);
}

namespace norvane::testing_support::dense {

using Matrix = std::vector<double>;

// Lower Cholesky factor of A in place (the strict upper triangle keeps A's
// values); false when A is not positive definite.
inline bool cholesky_in_place(Matrix& a, std::int64_t n) {
    const int ni = static_cast<int>(n);
    int info = 0;
    dpotrf_("L", &ni, a.data(), &ni, &info);
    return info == 0;
}

// Lower Cholesky factor L of an SPD matrix (A = L L^T), zeros above the diagonal.
inline Matrix cholesky(Matrix a, std::int64_t n) {
    EXPECT_TRUE(cholesky_in_place(a, n));
    for (std::int64_t j = 1; j < n; ++j)
        for (std::int64_t i = 0; i < j; ++i) a[static_cast<std::size_t>(i + j * n)] = 0.0;
    return a;
}

// X = A^-1 B for SPD A.
inline std::vector<double> solve_spd(Matrix a, std::vector<double> b, std::int64_t n,
                                     std::int64_t cols = 1) {
    EXPECT_TRUE(cholesky_in_place(a, n));
    const int ni = static_cast<int>(n), ci = static_cast<int>(cols);
    int info = 0;
    dpotrs_("L", &ni, &ci, a.data(), &ni, b.data(), &ni, &info);
    EXPECT_EQ(info, 0);
    return b;
}

// log det A for SPD A.
inline double logdet_spd(Matrix a, std::int64_t n) {
    EXPECT_TRUE(cholesky_in_place(a, n));
    double s = 0.0;
    for (std::int64_t i = 0; i < n; ++i)
        s += 2.0 * std::log(a[static_cast<std::size_t>(i + i * n)]);
    return s;
}

// A^-1 for SPD A, both triangles filled.
inline Matrix inverse_spd(Matrix a, std::int64_t n) {
    EXPECT_TRUE(cholesky_in_place(a, n));
    const int ni = static_cast<int>(n);
    int info = 0;
    dpotri_("L", &ni, a.data(), &ni, &info);  // fills the lower triangle
    EXPECT_EQ(info, 0);
    for (std::int64_t j = 1; j < n; ++j)
        for (std::int64_t i = 0; i < j; ++i)
            a[static_cast<std::size_t>(i + j * n)] = a[static_cast<std::size_t>(j + i * n)];
    return a;
}

// Eigenvalues of a symmetric matrix, ascending.
inline std::vector<double> eigenvalues_sym(Matrix a, std::int64_t n) {
    const int ni = static_cast<int>(n);
    std::vector<double> w(static_cast<std::size_t>(n));
    int lwork = -1, info = 0;
    double query = 0.0;
    dsyev_("N", "L", &ni, a.data(), &ni, w.data(), &query, &lwork, &info);
    lwork = static_cast<int>(query);
    std::vector<double> work(static_cast<std::size_t>(lwork));
    dsyev_("N", "L", &ni, a.data(), &ni, w.data(), work.data(), &lwork, &info);
    EXPECT_EQ(info, 0);
    return w;
}

// RBF kernel os * exp(-0.5 ((x_i - x_j) / ls)^2) of scalar points: n x n.
inline Matrix rbf_1d(const std::vector<float>& x, double ls, double os) {
    const auto n = static_cast<std::int64_t>(x.size());
    Matrix k(static_cast<std::size_t>(n * n));
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t j = 0; j < n; ++j) {
            const double d = (double(x[static_cast<std::size_t>(i)]) - x[static_cast<std::size_t>(j)]) / ls;
            k[static_cast<std::size_t>(i * n + j)] = os * std::exp(-0.5 * d * d);
        }
    return k;
}

// Multi-output covariance s * (B (x) Kx) + diag(noise), rows and columns
// task-major (task t, point j at t*n + j): nT x nT. kx: n x n, task_matrix:
// T x T (row-major), noise: nT values (an empty list adds nothing).
inline Matrix icm_covariance(const Matrix& kx, std::int64_t n, const std::vector<float>& task_matrix,
                             std::int64_t T, double s, const std::vector<double>& noise) {
    const std::int64_t N = n * T;
    Matrix k(static_cast<std::size_t>(N * N));
    for (std::int64_t t = 0; t < T; ++t)
        for (std::int64_t u = 0; u < T; ++u)
            for (std::int64_t i = 0; i < n; ++i)
                for (std::int64_t j = 0; j < n; ++j)
                    k[static_cast<std::size_t>((t * n + i) * N + u * n + j)] =
                        s * task_matrix[static_cast<std::size_t>(t * T + u)] *
                        kx[static_cast<std::size_t>(i * n + j)];
    for (std::size_t i = 0; i < noise.size(); ++i) k[i * static_cast<std::size_t>(N) + i] += noise[i];
    return k;
}

// y = A x for a square A (either order if symmetric) and a block of cols columns.
inline std::vector<double> matmul(const Matrix& a, const std::vector<float>& x, std::int64_t N,
                                  std::int64_t cols = 1) {
    std::vector<double> y(static_cast<std::size_t>(N * cols), 0.0);
    for (std::int64_t c = 0; c < cols; ++c)
        for (std::int64_t i = 0; i < N; ++i) {
            double acc = 0.0;
            for (std::int64_t j = 0; j < N; ++j)
                acc += a[static_cast<std::size_t>(i * N + j)] * x[static_cast<std::size_t>(c * N + j)];
            y[static_cast<std::size_t>(c * N + i)] = acc;
        }
    return y;
}

}  // namespace norvane::testing_support::dense
