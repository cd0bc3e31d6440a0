"""Dense float64 reference of the mixed LMC model.

K = sum_r A_r (x) (K_r o prod_v C_rv) + diag(noise) (x) I_n over task-major
vectors (task t, point i at t*n + i): K_r an RBF covariance of latent r
([lengthscale, outputscale]) over the continuous inputs, C_rv the correlation
matrix of categorical variable v of latent r (from its constrained parameters,
norvane_categorical), A_r = L_r L_r^T + diag(var_diag_r). The likelihood is
per observation: the negative log marginal likelihood divided by n*T, as the
engine reports it.
"""
import math

import numpy as np

import norvane_categorical as nc
import norvane_dense_gp as dense_gp


def latent_kernel(x, codes, kernel, spec, constrained_cat):
    """K_r o prod_v C_v of one latent (n x n, float64)."""
    mats = nc.correlations(spec, np.asarray(constrained_cat, float))
    return nc.mixed_kernel(x, x, codes, codes, kernel[0], kernel[1], mats)


def covariance(x, codes, kernels, specs, cats, A, noise):
    """The nT x nT mixed LMC covariance; kernels, specs and cats per latent
    (cats constrained), A of shape (R, T, T), noise per task."""
    n = len(x)
    K = sum(np.kron(np.asarray(a, float), latent_kernel(x, codes, k, s, c))
            for a, k, s, c in zip(A, kernels, specs, cats))
    return K + np.kron(np.diag(np.asarray(noise, float)), np.eye(n))


def nll(x, codes, y, kernels, specs, cats, A, noise, mean):
    """Per-observation negative log marginal likelihood; y is (n, T)."""
    r = (np.asarray(y, float) - np.asarray(mean, float)).T.ravel()
    c = dense_gp.cholesky(covariance(x, codes, kernels, specs, cats, A, noise))
    z = np.linalg.solve(c, r)
    return (0.5 * z @ z + np.log(np.diag(c)).sum() + 0.5 * r.size * math.log(2 * math.pi)) / r.size
