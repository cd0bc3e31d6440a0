"""Dense float64 exact GP with an RBF kernel: the reference that tests, the
demo and the benchmarks hold the engine against.

Model: y = mean + f + eps, f ~ GP(0, k), eps ~ N(0, noise), with
k(x, x') = outputscale * exp(-|x - x'|^2 / (2 lengthscale^2)) (one lengthscale,
or one per input dimension). Everything is plain numpy in float64: Cholesky,
triangular solves, and the exact negative log marginal likelihood

    nll = 0.5 r^T K^-1 r + 0.5 log det K + (n / 2) log(2 pi),   r = y - mean,

with its exact gradient. Hyperparameters are fitted by BFGS over
(log lengthscales, log outputscale, log noise, mean).
"""

import math
from dataclasses import dataclass

import numpy as np

try:  # LAPACK's Cholesky inverse when scipy is there; numpy alone serves too
    from scipy.linalg import blas as _blas
    from scipy.linalg import lapack as _lapack
except ImportError:  # pragma: no cover - depends on the environment
    _blas = _lapack = None

_LOG_2PI = math.log(2.0 * math.pi)

# Columns of each diagonal block that `cholesky_in_place` hands to one dpotrf.
CHOLESKY_BLOCK = 2048


def cholesky_in_place(k, block=None):
    """Lower Cholesky factor L of a symmetric positive-definite K (n x n
    float64, lower triangle read; Fortran order suits it best), written over K
    with its strict upper triangle zeroed; returns L, which is K.

    The multithreaded dsyrk of some bundled OpenBLAS builds crashes on matrices
    of many thousand rows, and their dpotrf runs it on each trailing matrix.
    So K is factored left-looking, `block` columns at a time, by calls that
    stay clear of it: matrix products bring a block column up to date with the
    columns already factored, dpotrf factors its diagonal block and a
    triangular solve the rows below. A K of at most `block` rows (default
    CHOLESKY_BLOCK) is one dpotrf. Blocks of `block` rows bound the
    temporaries to block x block.

    A K that is not positive definite raises LinAlgError: "dpotrf: info i",
    i the order of the first leading minor that is not (numpy's own text
    without scipy)."""
    n = k.shape[0]
    block = CHOLESKY_BLOCK if block is None else block
    for j0 in range(0, n, block):
        j1 = min(j0 + block, n)
        if j0:
            done = k[j0:j1, :j0]
            for i0 in range(j0, n, block):
                k[i0:i0 + block, j0:j1] -= k[i0:i0 + block, :j0] @ done.T
            k[:j0, j0:j1] = 0.0
        k[j0:j1, j0:j1] = _factor_block(k[j0:j1, j0:j1], j0)
        diag = k[j0:j1, j0:j1]
        for i0 in range(j1, n, block):
            k[i0:i0 + block, j0:j1] = _solve_right_lower_t(diag, k[i0:i0 + block, j0:j1])
    return k


def cholesky(k):
    """Lower Cholesky factor of a symmetric positive-definite K, K unchanged:
    numpy's for a K of at most CHOLESKY_BLOCK rows, `cholesky_in_place` of a
    copy beyond."""
    k = np.asarray(k, dtype=np.float64)
    if k.shape[0] <= CHOLESKY_BLOCK:
        return np.linalg.cholesky(k)
    return cholesky_in_place(np.array(k, order="F"))


def _factor_block(a, offset):
    """Lower Cholesky factor, upper triangle zeroed, of the diagonal block `a`
    that starts at row `offset` of the matrix being factored."""
    if _lapack is None:
        return np.linalg.cholesky(a)
    chol, info = _lapack.dpotrf(a, lower=1, clean=1)
    if info != 0:
        raise np.linalg.LinAlgError(f"dpotrf: info {info + offset if info > 0 else info}")
    return chol


def _solve_right_lower_t(chol, b):
    """b chol^-T for a lower-triangular chol."""
    if _lapack is None:
        return np.linalg.solve(chol, b.T).T
    return _blas.dtrsm(1.0, chol, b, side=1, lower=1, trans_a=1)


def _cholesky_and_inverse(k):
    """(lower Cholesky factor, K^-1) of a symmetric positive-definite K."""
    if _lapack is not None:
        chol = cholesky_in_place(np.array(k, dtype=np.float64, order="F"))
        kinv, info = _lapack.dpotri(chol, lower=1)
        if info != 0:
            raise np.linalg.LinAlgError(f"dpotri: info {info}")
        kinv = np.tril(kinv)
        return chol, kinv + np.tril(kinv, -1).T
    return cholesky(k), np.linalg.inv(k)


@dataclass
class DenseGPParams:
    lengthscale: np.ndarray  # shape (1,) isotropic, or (dim,) ARD
    outputscale: float
    noise: float
    mean: float

    @property
    def kernel_params(self):
        """[lengthscale(s)..., outputscale]: the layout of the reference front end."""
        return np.concatenate([np.atleast_1d(self.lengthscale), [self.outputscale]])


def _as_points(x):
    x = np.asarray(x, dtype=np.float64)
    return x.reshape(-1, 1) if x.ndim == 1 else x


def rbf(xa, xb, lengthscale, outputscale):
    """K(xa, xb) in float64, without noise."""
    xa, xb = _as_points(xa), _as_points(xb)
    ls = np.asarray(lengthscale, dtype=np.float64).ravel()
    a, b = xa / ls, xb / ls
    sq = (a * a).sum(1)[:, None] + (b * b).sum(1)[None, :] - 2.0 * a @ b.T
    return float(outputscale) * np.exp(-0.5 * np.maximum(sq, 0.0))


def nll_and_grad(x, y, params):
    """Negative log marginal likelihood and its gradient with respect to
    (log lengthscales..., log outputscale, log noise, mean)."""
    x = _as_points(x)
    y = np.asarray(y, dtype=np.float64).ravel()
    n = y.size
    ls = np.atleast_1d(np.asarray(params.lengthscale, dtype=np.float64))
    kf = rbf(x, x, ls, params.outputscale)
    k = kf + params.noise * np.eye(n)
    chol, kinv = _cholesky_and_inverse(k)
    r = y - params.mean
    alpha = kinv @ r
    nll = 0.5 * r @ alpha + np.log(np.diag(chol)).sum() + 0.5 * n * _LOG_2PI

    w = kinv - np.outer(alpha, alpha)
    grads = []
    # d kf / d log l_d = kf * (x_d - x'_d)^2 / l_d^2 (the sum over d when isotropic).
    if ls.size == 1:
        d2 = rbf_sqdist(x, ls)
        grads.append(0.5 * np.sum(w * kf * d2))
    else:
        for d in range(ls.size):
            diff = (x[:, d][:, None] - x[:, d][None, :]) / ls[d]
            grads.append(0.5 * np.sum(w * kf * diff * diff))
    grads.append(0.5 * np.sum(w * kf))                      # log outputscale
    grads.append(0.5 * params.noise * np.trace(w))          # log noise
    grads.append(-np.sum(alpha))                            # mean
    return float(nll), np.array(grads)


def rbf_sqdist(x, ls):
    a = _as_points(x) / np.asarray(ls, dtype=np.float64).ravel()
    sq = (a * a).sum(1)[:, None] + (a * a).sum(1)[None, :] - 2.0 * a @ a.T
    return np.maximum(sq, 0.0)


def _pack(params):
    return np.concatenate([np.log(np.atleast_1d(params.lengthscale)),
                           [math.log(params.outputscale), math.log(params.noise), params.mean]])


def _unpack(z, num_ls):
    return DenseGPParams(lengthscale=np.exp(z[:num_ls]), outputscale=float(np.exp(z[num_ls])),
                         noise=float(np.exp(z[num_ls + 1])), mean=float(z[num_ls + 2]))


def minimize_bfgs(objective, z, max_iter=200, gtol=1e-6):
    """BFGS with a backtracking line search on objective(z) -> (f, grad); an
    objective that cannot be evaluated returns (inf, None). Returns (z, f)."""
    z = np.asarray(z, dtype=np.float64).copy()
    f, g = objective(z)
    h = np.eye(z.size)
    for _ in range(max_iter):
        if np.max(np.abs(g)) < gtol * max(1.0, abs(f)):
            break
        step = -h @ g
        if step @ g >= 0:  # not a descent direction: restart from steepest descent
            h = np.eye(z.size)
            step = -g
        # At most a factor e per hyperparameter in one step: the likelihood of
        # a GP often has several optima, and the fit should keep to the one
        # that its starting point leads to.
        t, accepted = min(1.0, 1.0 / max(np.max(np.abs(step)), 1e-300)), False
        for _ in range(40):
            z_new = z + t * step
            f_new, g_new = objective(z_new)
            if np.isfinite(f_new) and f_new <= f + 1e-4 * t * (step @ g):
                accepted = True
                break
            t *= 0.5
        if not accepted:
            break
        s, yk = z_new - z, g_new - g
        z, f, g = z_new, f_new, g_new
        sy = s @ yk
        if sy > 1e-12:
            rho = 1.0 / sy
            i = np.eye(z.size)
            h = (i - rho * np.outer(s, yk)) @ h @ (i - rho * np.outer(yk, s)) + rho * np.outer(s, s)
    return z, f


def fit(x, y, init, max_iter=200, gtol=1e-6, min_noise=1e-6):
    """Maximum-likelihood hyperparameters by BFGS with a backtracking line
    search, started from `init`. Returns (params, nll)."""
    num_ls = np.atleast_1d(init.lengthscale).size
    floor = math.log(min_noise)

    def objective(z):
        z = z.copy()
        z[num_ls + 1] = max(z[num_ls + 1], floor)
        try:
            return nll_and_grad(x, y, _unpack(z, num_ls))
        except np.linalg.LinAlgError:
            return math.inf, None

    z, f = minimize_bfgs(objective, _pack(init), max_iter, gtol)
    z[num_ls + 1] = max(z[num_ls + 1], floor)
    return _unpack(z, num_ls), f


def predict(x, y, x_test, params):
    """Posterior predictive mean and variance (noise included) at x_test."""
    x, x_test = _as_points(x), _as_points(x_test)
    y = np.asarray(y, dtype=np.float64).ravel()
    k = rbf(x, x, params.lengthscale, params.outputscale) + params.noise * np.eye(y.size)
    chol = cholesky(k)
    alpha = np.linalg.solve(chol.T, np.linalg.solve(chol, y - params.mean))
    ks = rbf(x_test, x, params.lengthscale, params.outputscale)
    mean = params.mean + ks @ alpha
    v = np.linalg.solve(chol, ks.T)
    var = params.outputscale - np.sum(v * v, axis=0) + params.noise
    return mean, var


def evaluate(x, y, x_test, params, block=2048):
    """Exact negative log marginal likelihood at `params` and the posterior
    predictive mean and variance (noise included) at x_test, from one
    Cholesky factorisation: what a dense GP can afford once at tens of
    thousands of points. Holds one n x n float64 array (factorised in place,
    `cholesky_in_place`) and blocks of `block` rows of every other product.
    Returns (nll, mean, var)."""
    x, x_test = _as_points(x), _as_points(x_test)
    y = np.asarray(y, dtype=np.float64).ravel()
    n = y.size
    ls = np.atleast_1d(np.asarray(params.lengthscale, dtype=np.float64))
    k = np.empty((n, n), dtype=np.float64, order="F")
    for i0 in range(0, n, block):
        k[i0:i0 + block] = rbf(x[i0:i0 + block], x, ls, params.outputscale)
    k[np.diag_indices(n)] += params.noise
    chol = cholesky_in_place(k)
    del k
    r = y - params.mean
    u = _solve_lower(chol, r)
    alpha = _solve_lower(chol, u, transpose=True)
    nll = 0.5 * r @ alpha + np.log(np.diag(chol)).sum() + 0.5 * n * _LOG_2PI

    mean = np.empty(x_test.shape[0])
    var = np.empty(x_test.shape[0])
    for j0 in range(0, x_test.shape[0], block):
        ks = rbf(x_test[j0:j0 + block], x, ls, params.outputscale)
        mean[j0:j0 + block] = params.mean + ks @ alpha
        v = _solve_lower(chol, ks.T)
        var[j0:j0 + block] = params.outputscale - np.sum(v * v, axis=0) + params.noise
    return float(nll), mean, var


def _solve_lower(chol, b, transpose=False):
    """chol^-1 b, or chol^-T b, for a lower-triangular chol."""
    if _lapack is not None:
        out, info = _lapack.dtrtrs(chol, b, lower=1, trans=1 if transpose else 0)
        if info != 0:
            raise np.linalg.LinAlgError(f"dtrtrs: info {info}")
        return out
    return np.linalg.solve(chol.T if transpose else chol, b)


def calibration(y_true, mean, var):
    """(RMSE, mean standardized squared error, coverage of the central 95% interval)."""
    y_true = np.asarray(y_true, dtype=np.float64)
    mean = np.asarray(mean, dtype=np.float64)
    var = np.asarray(var, dtype=np.float64)
    err = y_true - mean
    rmse = float(np.sqrt(np.mean(err * err)))
    msse = float(np.mean(err * err / var))
    coverage = float(np.mean(np.abs(err) <= 1.959964 * np.sqrt(var)))
    return rmse, msse, coverage
