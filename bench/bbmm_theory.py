"""Dense float64 theory for the engine's solves and estimators.

What a float64 implementation of the same algorithm gives on the same matrix,
for the benchmark to print next to the engine's figures:
  * `pcg_iterations`: preconditioned CG iterations on the block
    [y | probes] (every column scaled to unit length), stopping by the mean
    residual 2-norm over the columns, checked after the 20th, 30th, ...
    iteration and never before `min_iter` iterations;
  * `estimator_spread`: the spread over probe seeds of the stochastic
    Lanczos log-determinant and of the trace-gradient estimates, computed with
    exact dense solves and exact matrix logarithms and probes drawn from the
    preconditioner's covariance L·Lᵀ + σ²·I.
The preconditioner is a greedy pivoted Cholesky factor of the noise-free
kernel matrix plus the noise, applied by the Woodbury identity.
"""

import numpy as np


def rbf(xa, xb, lengthscale, outputscale):
    a = np.asarray(xa, dtype=np.float64) / lengthscale
    b = np.asarray(xb, dtype=np.float64) / lengthscale
    sq = (a * a).sum(1)[:, None] + (b * b).sum(1)[None, :] - 2.0 * (a @ b.T)
    np.maximum(sq, 0.0, out=sq)
    return outputscale * np.exp(-0.5 * sq), sq


def pivoted_cholesky(k, rank):
    """Greedy pivoted Cholesky factor (n x rank) of the noise-free matrix k."""
    n = k.shape[0]
    diag = np.diag(k).copy()
    chosen = np.zeros(n, dtype=bool)
    factor = np.zeros((n, rank))
    for m in range(rank):
        cand = np.where(chosen, -np.inf, diag)
        p = int(np.argmax(cand))
        if cand[p] < 1e-10:
            return factor[:, :max(m, 1)]
        col = k[:, p] - factor[:, :m] @ factor[p, :m]
        factor[:, m] = col / np.sqrt(cand[p])
        chosen[p] = True
        diag -= factor[:, m] ** 2
    return factor


class WoodburyPrecond:
    """P = L·Lᵀ + noise·I, inverted through the rank x rank inner matrix."""

    def __init__(self, factor, noise):
        self.factor, self.noise = factor, noise
        inner = factor.T @ factor + noise * np.eye(factor.shape[1])
        self.inner_chol = np.linalg.cholesky(inner)
        self.logdet = ((factor.shape[0] - factor.shape[1]) * np.log(noise)
                       + 2.0 * np.log(np.diag(self.inner_chol)).sum())

    def solve(self, v):
        w = np.linalg.solve(self.inner_chol.T, np.linalg.solve(self.inner_chol, self.factor.T @ v))
        return (v - self.factor @ w) / self.noise

    def sample(self, rng, count):
        n, rank = self.factor.shape
        return (self.factor @ rng.standard_normal((rank, count))
                + np.sqrt(self.noise) * rng.standard_normal((n, count)))

    def dense(self):
        return self.factor @ self.factor.T + self.noise * np.eye(self.factor.shape[0])


def pcg_iterations(k, precond, rhs, tol, max_iter, min_iter, dtype=np.float64):
    """Iterations that preconditioned CG needs on the unit-scaled columns of
    rhs, by the engine's stopping schedule: the mean residual 2-norm over the
    columns is checked after the 20th, 30th, ... and the last iteration, and
    ends the solve below tol once at least min_iter iterations have run.
    dtype float32 keeps the matrix, the iterates and the recurrences in single
    precision (the preconditioner is applied in float64 and rounded).
    Returns (iterations, converged, [(iteration, mean residual) per check])."""
    k = np.asarray(k, dtype=dtype)
    b = (rhs / np.linalg.norm(rhs, axis=0)).astype(dtype)
    x = np.zeros_like(b)
    r = b.copy()
    z = precond.solve(r).astype(dtype)
    p = z.copy()
    rz = (r * z).sum(0)
    checks = []
    for step in range(max_iter):
        ap = k @ p
        alpha = rz / (p * ap).sum(0)
        x += alpha * p
        r -= alpha * ap
        z = precond.solve(r).astype(dtype)
        rz_new = (r * z).sum(0)
        p = z + (rz_new / rz) * p
        rz = rz_new
        done = step + 1
        if step >= 10 and (done % 10 == 0 or done == max_iter):
            mean = float(np.linalg.norm(r, axis=0).mean())
            checks.append((done, mean))
            if done >= min_iter and tol > mean:
                return done, True, checks
    return max_iter, False, checks


def estimator_spread(k, dk_list, y, precond, num_probes, seeds):
    """Per-seed estimates with exact solves and exact logarithms.

    Returns a dict of arrays over the seeds: 'logdet' (n times the mean over
    the probes of u_kᵀ·log(P^-1/2 K P^-1/2)·u_k, u_k the unit whitened probe,
    plus log det P) and 'grad' (one column per derivative matrix in dk_list,
    then the noise variance: (½·mean_k s_kᵀ·D·r_k − ½·αᵀ·D·α)/n with s_k =
    K⁻¹z_k and r_k = P⁻¹z_k). Also the exact values under 'logdet_exact' and
    'grad_exact'."""
    n = k.shape[0]
    chol_p = np.linalg.cholesky(precond.dense())
    # Whitened operator A = C⁻¹ K C⁻ᵀ with P = C·Cᵀ; log A by its eigenpairs.
    half = np.linalg.solve(chol_p, np.linalg.solve(chol_p, k).T).T
    half = 0.5 * (half + half.T)
    evals, evecs = np.linalg.eigh(half)
    chol_k = np.linalg.cholesky(k)
    kinv = np.linalg.inv(k)
    alpha = kinv @ y
    derivs = list(dk_list) + [np.eye(n)]
    exact_grad = np.array([0.5 * (np.sum(kinv * d) - alpha @ d @ alpha) / n for d in derivs])
    exact_logdet = 2.0 * np.log(np.diag(chol_k)).sum()
    logdets, grads = [], []
    for seed in seeds:
        rng = np.random.default_rng(seed)
        z = precond.sample(rng, num_probes)
        w = np.linalg.solve(chol_p, z)  # whitened probes, N(0, I)
        u = w / np.linalg.norm(w, axis=0)
        proj = evecs.T @ u
        quad = (proj * proj * np.log(evals)[:, None]).sum(0)
        logdets.append(n * quad.mean() + precond.logdet)
        s = kinv @ z
        r = precond.solve(z)
        grads.append([0.5 * ((s * (d @ r)).sum(0).mean() - alpha @ d @ alpha) / n for d in derivs])
    return {"logdet": np.array(logdets), "grad": np.array(grads),
            "logdet_exact": exact_logdet, "grad_exact": exact_grad}
