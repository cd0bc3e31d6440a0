// Host numerics for small dense matrices and symmetric tridiagonal matrices.
//
// Dense matrices are n x n f32 arrays in row-major order: element (i, j) is at
// i*n + j. Eigenvector matrices hold eigenvector k in column k (component i of
// eigenvector k at i*n + k). Everything runs on the calling thread with scratch
// memory of its own; no routine keeps state between calls.
//
// Apart from matrix_inv_native, which fails on a singular matrix, these routines
// report trouble by value: false, -1, NaN or a dropped probe, as each comment says.
#pragma once

#include <cstdint>
#include <vector>

#include "device/status.h"

namespace norvane::kernels::native_numerics {

// Cholesky factor L of `matrix` (matrix = L * L^T) into `factor` (n*n floats,
// caller-owned). The whole of `factor` is zeroed first; L fills its lower
// triangle. Only the lower triangle of `matrix` (j <= i) is read. Returns true
// on success and for n <= 0; false as soon as a diagonal pivot is not positive,
// leaving `factor` partly filled. A NaN pivot is not "not positive": it flows on.
bool cholesky_decompose(const float* matrix, std::int64_t n, float* factor);

// LU factorisation with partial pivoting. Rows are never moved in storage:
// perm[i] names the storage row holding row i of the permuted matrix; in storage
// row perm[i], columns 0..i-1 hold the unit-lower multipliers and columns
// i..n-1 hold U, so U[i][i] = lu[perm[i]*n + i]. `lu` (n*n) and `perm` (n) are
// caller-owned; `matrix` is not changed. Returns the number of row
// interchanges, 0 for n <= 0 (nothing written), or -1 when a pivot column has
// only exact-zero (or NaN) candidates left; `lu` and `perm` are then partial.
std::int64_t lu_decompose(const float* matrix, std::int64_t n, float* lu, std::int64_t* perm);

// Inverse of `matrix` into `inverse` (n*n floats, caller-owned, row-major).
// Tries Cholesky (the lower triangle only; the result is exactly symmetric)
// and falls back to LU with partial pivoting when a Cholesky pivot is not
// positive. Fails with "Matrix is singular and cannot be inverted" when the LU
// meets an all-zero pivot column; `inverse` is not written then. n <= 0
// succeeds without writing.
Status matrix_inv_native(const float* matrix, std::int64_t n, float* inverse);

// ln |det matrix| in f32: 2 * sum ln L[i][i] when Cholesky succeeds, otherwise
// sum ln |U[i][i]| of the LU factorisation (the sign is dropped). Returns 0 for
// n <= 0.
//
// A matrix that is singular in the LU sense gives NaN, never a finite
// stand-in: a likelihood that adds this value becomes NaN, so the training
// loops' NaN recovery applies and a singular evaluation can never be taken for
// a best state. Callers test the result with std::isnan.
float compute_slogdet_native(const float* matrix, std::int64_t n);

// All eigenvalues (ascending, into `eigenvalues`, n floats) and eigenvectors
// (into `eigenvectors`, n*n floats, column k for eigenvalue k) of the symmetric
// tridiagonal matrix with diagonal diag[0..n-1] and off-diagonal
// off_diag[0..n-2] (off_diag[j] couples rows j and j+1). Implicit QL in f32.
// When an index does not settle within 200*n sweeps, prints
// "WARNING: QR eigendecomposition did not fully converge (l= <l> / <n> ).
// Using approximate eigenvalues." on standard output and goes on; there is no
// other report. n = 0 writes nothing.
void tridiagonal_eigh_native(const float* diag, const float* off_diag, std::int64_t n,
                             float* eigenvalues, float* eigenvectors);

// Stochastic Lanczos-quadrature log-determinant from the Lanczos tridiagonals
// of `num_probes` unit-length probes. diags[p] holds probe p's diagonal (the
// first `tridiag_size` values are read), off_diags[p] its off-diagonal (the
// first `tridiag_size` - 1 values are read; not read when tridiag_size = 1).
// Each probe is diagonalised in f64; its value is sum_k z[0][k]^2 ln(lambda_k)
// over the eigenvalues lambda_k >= 1e-6 * max(1e-10, largest eigenvalue),
// in f32. Returns scale * (mean of the usable probes' values).
//
// A probe is dropped (neither summed nor counted) when one of its values is NaN
// or exactly +-1e20, or when its QL iteration does not settle within
// 1000 * tridiag_size sweeps for some index. The result is 0 when tridiag_size
// or num_probes is 0 (or negative), and also when every probe was dropped: a 0
// is then not a log-determinant. Callers that must tell the two apart pass
// `used_probes`, which receives the number of probes that entered the mean
// (0 in all of those cases).
float compute_logdet_from_tridiag_batched_native(const std::vector<std::vector<float>>& diags,
                                                 const std::vector<std::vector<float>>& off_diags,
                                                 std::int64_t tridiag_size,
                                                 std::int64_t num_probes, std::int64_t scale,
                                                 std::int64_t* used_probes = nullptr);

}  // namespace norvane::kernels::native_numerics
