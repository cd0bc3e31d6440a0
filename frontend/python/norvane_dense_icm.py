"""Dense float64 multi-output ICM GP with an RBF data kernel: the reference
that the multi-output tests, example and benchmark hold the engine against.

Model over T tasks and n points, observations task-major (task t, point i at
t * n + i):

    K = s * (B kron Kx) + D,   Kx = rbf(X, X; lengthscale, kernel outputscale),

B a symmetric positive semi-definite T x T task matrix, s the outputscale and
D diagonal: one noise per task repeated over its points, or one per
observation. Everything is plain numpy in float64: Cholesky, solves, the exact
negative log marginal likelihood per observation

    nll = (0.5 r^T K^-1 r + 0.5 log det K + (N / 2) log(2 pi)) / N,  N = n T,

with its exact gradient, posterior means and marginal variances per task, and
the latent (eigen) form of the posterior that `predict_multi_output` takes.
"""

import math
from dataclasses import dataclass

import numpy as np

from norvane_dense_gp import cholesky, cholesky_in_place, rbf
from norvane_reference import icm_covariance

_LOG_2PI = math.log(2.0 * math.pi)


def task_major(y):
    """(n, T) targets as one task-major vector of n * T values."""
    return np.asarray(y, dtype=np.float64).T.reshape(-1)


def from_task_major(v, num_tasks):
    """A task-major vector back to (n, T)."""
    return np.asarray(v, dtype=np.float64).reshape(num_tasks, -1).T


@dataclass
class DenseICMParams:
    lengthscale: float
    kernel_outputscale: float
    outputscale: float
    task_matrix: np.ndarray  # (T, T)
    noise: np.ndarray        # (T,)
    mean: np.ndarray         # (T,)


def nll(x, y, p):
    """Per-observation negative log marginal likelihood of (n, T) targets `y`."""
    kx = rbf(x, x, p.lengthscale, p.kernel_outputscale)
    k = icm_covariance(kx, p.task_matrix, p.outputscale, p.noise)
    r = task_major(y - np.asarray(p.mean)[None, :])
    chol = cholesky(k)
    z = np.linalg.solve(chol, r)
    big_n = r.size
    return (0.5 * z @ z + np.sum(np.log(np.diag(chol))) + 0.5 * big_n * _LOG_2PI) / big_n


def posterior(x, y, x_test, p):
    """Posterior means (n_test, T) of the observations' tasks and marginal
    variances (n_test, T) of the noise-free task functions."""
    kx = rbf(x, x, p.lengthscale, p.kernel_outputscale)
    b = np.asarray(p.task_matrix, dtype=np.float64)
    k = icm_covariance(kx, b, p.outputscale, p.noise)
    alpha = np.linalg.solve(k, task_major(y - np.asarray(p.mean)[None, :]))
    k_star = rbf(x_test, x, p.lengthscale, p.kernel_outputscale)  # (n_test, n)
    cross = p.outputscale * np.kron(b, k_star)                     # (T n_test, T n)
    mean = from_task_major(cross @ alpha, b.shape[0]) + np.asarray(p.mean)[None, :]
    prior = p.outputscale * np.outer(np.full(len(x_test), p.kernel_outputscale), np.diag(b))
    reduction = np.einsum("ij,ji->i", cross, np.linalg.solve(k, cross.T))
    return mean, prior - from_task_major(reduction, b.shape[0])


def latent_form(alpha, task_matrix, outputscale):
    """(latent_weights (n, T), mixing_matrix (T, T), latent_scales (T,)) of
    `predict_multi_output` from the representer weights alpha (task-major) of
    an ICM model: B = Q diag(lambda) Q^T, M = Q, s_t = outputscale * lambda_t
    and w_t = sum_k Q[k, t] alpha_k. The means these give are exact; the
    variances are exact when all tasks share one noise."""
    b = np.asarray(task_matrix, dtype=np.float64)
    lam, q = np.linalg.eigh(0.5 * (b + b.T))
    weights = from_task_major(alpha, b.shape[0]) @ q
    return weights, q, outputscale * np.clip(lam, 0.0, None)


def pathwise_correction(kx, k_star, task_matrix, task_noise, rhs):
    """(B kron K(X*, X)) (B kron Kx + D kron I)^-1 r, r[t n + i] = rhs[i, t],
    as (n_test, T): the correction term of a pathwise posterior sample."""
    b = np.asarray(task_matrix, dtype=np.float64)
    k = icm_covariance(kx, b, 1.0, task_noise)
    alpha = np.linalg.solve(k, task_major(rhs))
    return from_task_major(np.kron(b, k_star) @ alpha, b.shape[0])


# -- fitting -----------------------------------------------------------------

def _unpack(z, num_tasks, rank):
    log_ls = z[0]
    w = z[1:1 + num_tasks * rank].reshape(num_tasks, rank)
    at = 1 + num_tasks * rank
    log_v = z[at:at + num_tasks]
    log_noise = z[at + num_tasks:at + 2 * num_tasks]
    mean = z[at + 2 * num_tasks:at + 3 * num_tasks]
    return log_ls, w, log_v, log_noise, mean


def _factor_in_place(k):
    """(log det K, K^-1 in place of K) for a symmetric positive-definite K;
    large K through LAPACK in place when scipy is there, so that n T = 20,000
    fits in memory."""
    try:
        if k.shape[0] < 2048:
            raise ImportError  # small: numpy's copies cost nothing
        from scipy.linalg import lapack
    except ImportError:
        chol = cholesky(k)
        logdet = 2.0 * np.sum(np.log(np.diag(chol)))
        k[...] = np.linalg.inv(k)
        return logdet, k
    # LAPACK works on Fortran order: the transpose of the symmetric C-ordered K
    # is the same matrix in the same memory, so nothing is copied.
    chol = cholesky_in_place(k.T)
    logdet = 2.0 * np.sum(np.log(np.diag(chol)))
    inv, info = lapack.dpotri(chol, lower=1, overwrite_c=1)
    if info != 0:
        raise np.linalg.LinAlgError(f"dpotri: info {info}")
    size, step = inv.shape[0], 512
    for start in range(0, size, step):  # mirror the lower triangle, block by block
        end = min(start + step, size)
        diag = inv[start:end, start:end]
        diag[...] = np.tril(diag) + np.tril(diag, -1).T
        inv[start:end, end:] = inv[end:, start:end].T
    return logdet, inv.T  # C order again, equal by symmetry


def nll_and_grad(z, x, y, rank, min_noise=1e-6):
    """Per-observation NLL and its gradient over the packed vector
    z = (log lengthscale, W (T x rank), log v (T), log noise (T), mean (T)),
    with B = W W^T + diag(exp(log v)), outputscale 1, kernel outputscale 1."""
    n, num_tasks = y.shape
    log_ls, w, log_v, log_noise, mean = _unpack(z, num_tasks, rank)
    ls = math.exp(log_ls)
    b = w @ w.T + np.diag(np.exp(log_v))
    noise = np.exp(log_noise) + min_noise
    kx = rbf(x, x, ls, 1.0)
    k = np.kron(b, kx)
    k.flat[::k.shape[0] + 1] += np.repeat(noise, n)
    r = task_major(y - mean[None, :])
    big_n = r.size
    logdet, kinv = _factor_in_place(k)
    alpha = kinv @ r
    value = (0.5 * r @ alpha + 0.5 * logdet + 0.5 * big_n * _LOG_2PI) / big_n

    # A = K^-1 - alpha alpha^T, in place, viewed as (T, n, T, n) blocks.
    for t in range(num_tasks):
        kinv[t * n:(t + 1) * n] -= np.outer(alpha[t * n:(t + 1) * n], alpha)
    a = kinv.reshape(num_tasks, n, num_tasks, n)
    # d/dB[s, t] = 0.5 tr(A_st Kx); d/dlog ls through dKx = Kx * |dx|^2 / ls^2.
    sq = np.zeros_like(kx)
    xx = np.asarray(x, dtype=np.float64).reshape(n, -1)
    for d in range(xx.shape[1]):
        sq += np.square(np.subtract.outer(xx[:, d], xx[:, d]))
    dkx = kx * sq / ls ** 2
    g_b = np.empty((num_tasks, num_tasks))
    g_ls = 0.0
    for s in range(num_tasks):
        for t in range(num_tasks):
            block = a[s, :, t, :]
            g_b[s, t] = 0.5 * np.vdot(block, kx)
            g_ls += 0.5 * b[s, t] * np.vdot(block, dkx)
    g_w = (g_b + g_b.T) @ w
    g_v = np.diag(g_b) * np.exp(log_v)
    g_noise = 0.5 * np.array([np.trace(a[t, :, t, :]) for t in range(num_tasks)]) * np.exp(log_noise)
    g_mean = -alpha.reshape(num_tasks, n).sum(axis=1)
    grad = np.concatenate([[g_ls], g_w.ravel(), g_v, g_noise, g_mean]) / big_n
    return value, grad


def fit(x, y, rank=None, lengthscale=1.0, noise=0.1, max_iter=200, seed=0):
    """BFGS fit of the ICM model above (scipy); returns DenseICMParams."""
    from scipy.optimize import minimize

    y = np.asarray(y, dtype=np.float64)
    num_tasks = y.shape[1]
    rank = num_tasks if rank is None else rank
    rng = np.random.default_rng(seed)
    z0 = np.concatenate([
        [math.log(lengthscale)], 0.3 * rng.standard_normal(num_tasks * rank),
        np.zeros(num_tasks), np.full(num_tasks, math.log(noise)), y.mean(axis=0)])
    res = minimize(nll_and_grad, z0, args=(x, y, rank), jac=True, method="L-BFGS-B",
                   options={"maxiter": max_iter})
    log_ls, w, log_v, log_noise, mean = _unpack(res.x, num_tasks, rank)
    return DenseICMParams(lengthscale=math.exp(log_ls), kernel_outputscale=1.0, outputscale=1.0,
                          task_matrix=w @ w.T + np.diag(np.exp(log_v)),
                          noise=np.exp(log_noise) + 1e-6, mean=mean)
