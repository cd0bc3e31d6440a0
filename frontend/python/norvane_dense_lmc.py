"""Dense float64 reference of the linear model of coregionalisation.

K = sum_r A_r (x) K_r + diag(noise) (x) I_n over task-major vectors (task t,
point i at t*n + i), K_r an RBF covariance (isotropic: [lengthscale,
outputscale]) of latent r, A_r = L_r L_r^T + diag(var_diag_r). The likelihood
is per observation: the negative log marginal likelihood divided by n*T, as the
engine reports it. `fit` trains the same parameter groups as the engine (kernel
hyperparameters, task factors and diagonals, noise, means) with L-BFGS.
"""
from dataclasses import dataclass

import numpy as np

import norvane_dense_gp as dense_gp


@dataclass
class LMCParams:
    kernel: list           # R arrays [lengthscale, outputscale]
    L: np.ndarray          # (R, T, T) lower-triangular task factors
    var_diag: np.ndarray   # (R, T)
    noise: np.ndarray      # (T,)
    mean: np.ndarray       # (T,)

    def task_matrices(self):
        return np.einsum("rik,rjk->rij", np.tril(self.L), np.tril(self.L)) + \
            np.stack([np.diag(v) for v in self.var_diag])


def initial_params(num_latents, num_tasks, kernel, noise, mean):
    """The engine's starting task model: L_r with diagonal sqrt(1/R) and
    0.01 (r + 1) / R below it, task diagonals 0.1."""
    R, T = num_latents, num_tasks
    L = np.zeros((R, T, T))
    for r in range(R):
        L[r] = np.tril(np.full((T, T), 0.01 * (r + 1) / R), -1) + np.sqrt(1.0 / R) * np.eye(T)
    return LMCParams([np.asarray(k, float) for k in kernel], L, np.full((R, T), 0.1),
                     np.asarray(noise, float), np.asarray(mean, float))


def covariance(x, p):
    """The nT x nT LMC covariance of the points x (n, dim)."""
    x = np.asarray(x, float).reshape(len(x), -1)
    T = len(p.noise)
    K = sum(np.kron(A, dense_gp.rbf(x, x, k[0], k[1])) for A, k in zip(p.task_matrices(), p.kernel))
    return K + np.kron(np.diag(p.noise), np.eye(len(x)))


def nll(x, y, p):
    """Per-observation negative log marginal likelihood; y is (n, T)."""
    y = np.asarray(y, float)
    r = (y - p.mean).T.ravel()
    K = covariance(x, p)
    c = dense_gp.cholesky(K)
    a = np.linalg.solve(c, r)
    N = r.size
    return (0.5 * a @ a + np.log(np.diag(c)).sum() + 0.5 * N * np.log(2 * np.pi)) / N


def _pack(p):
    R, T = p.var_diag.shape
    low = np.tril_indices(T, -1)
    parts = [np.log(np.concatenate(p.kernel))]
    for r in range(R):
        parts += [p.L[r][low], np.log(np.diag(p.L[r]))]
    parts += [np.log(p.var_diag).ravel(), np.log(p.noise), p.mean]
    return np.concatenate(parts)


def _unpack(z, R, T):
    low = np.tril_indices(T, -1)
    i = 0
    kernel = []
    for _ in range(R):
        kernel.append(np.exp(z[i:i + 2]))
        i += 2
    L = np.zeros((R, T, T))
    for r in range(R):
        m = len(low[0])
        L[r][low] = z[i:i + m]
        i += m
        L[r][np.diag_indices(T)] = np.exp(z[i:i + T])
        i += T
    var_diag = np.exp(z[i:i + R * T]).reshape(R, T)
    i += R * T
    noise = np.exp(z[i:i + T])
    i += T
    return LMCParams(kernel, L, var_diag, noise, z[i:i + T].copy())


def nll_and_grad(x, y, p):
    """nll(x, y, p) and its gradient in the packed unconstrained coordinates
    (log kernel parameters, L below the diagonal, log diag L, log var_diag,
    log noise, mean)."""
    x = np.asarray(x, float).reshape(len(x), -1)
    y = np.asarray(y, float)
    n, T = y.shape
    R = len(p.kernel)
    N = n * T
    r = (y - p.mean).T.ravel()
    K = covariance(x, p)
    c = dense_gp.cholesky(K)
    Kinv = np.linalg.solve(c.T, np.linalg.solve(c, np.eye(N)))
    alpha = Kinv @ r
    W = 0.5 * (Kinv - np.outer(alpha, alpha)) / N   # d nll = sum W * dK
    value = (0.5 * r @ alpha + np.log(np.diag(c)).sum() + 0.5 * N * np.log(2 * np.pi)) / N
    Wb = W.reshape(T, n, T, n)
    A = p.task_matrices()
    grads = []
    low = np.tril_indices(T, -1)
    kgrads, Lgrads = [], []
    for rr in range(R):
        ls, os_ = p.kernel[rr]
        Kr = dense_gp.rbf(x, x, ls, os_)
        d2 = ((x[:, None, :] - x[None, :, :]) ** 2).sum(-1)
        dls = Kr * d2 / ls ** 3
        blockW = np.einsum("aibj,ab->ij", Wb, A[rr])
        kgrads += [np.sum(blockW * dls) * ls, np.sum(blockW * Kr)]   # log-space: * os / os
        GA = np.einsum("aibj,ij->ab", Wb, Kr)
        GL = (GA + GA.T) @ np.tril(p.L[rr])
        Lgrads.append((GL[low], np.diag(GL) * np.diag(p.L[rr]), np.diag(GA) * p.var_diag[rr]))
    grads.append(np.array(kgrads))
    for off, dg, _ in Lgrads:
        grads += [off, dg]
    grads.append(np.concatenate([v for _, _, v in Lgrads]))
    grads.append(np.array([np.trace(Wb[t, :, t, :]) for t in range(T)]) * p.noise)
    grads.append(-alpha.reshape(T, n).sum(1) / N)
    return value, np.concatenate(grads)


def fit(x, y, start, max_iter=200):
    """L-BFGS from `start`; returns the fitted LMCParams."""
    from scipy.optimize import minimize
    R, T = start.var_diag.shape

    def f(z):
        return nll_and_grad(x, y, _unpack(z, R, T))

    res = minimize(f, _pack(start), jac=True, method="L-BFGS-B", options={"maxiter": max_iter})
    return _unpack(res.x, R, T)
