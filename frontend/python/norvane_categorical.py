"""Categorical inputs of mixed models in float64: the correlation matrices of
the five categorical kernel types, the raw-to-constrained transforms, the
packed layout the engine and the reference front end share, the dense mixed
covariance and a dense exact GP over it. The reference that the mixed tests
and the mixed example hold the engine against.

Mixed covariance: K(i, j) = k_rbf(x_i, x_j) * prod_v C_v[c_v(i), c_v(j)].

Kernel types and their constrained parameters for L levels (angles in (0, pi),
everything else positive):
    "gd"  [theta]                          C[a][b] = exp(-theta)
    "cr"  [t_0 .. t_{L-1}]                 C[a][b] = exp(-(t_a + t_b))
    "ehh" L(L-1)/2 angles                  C[a][b] = exp(-S (1 - G[a][b]))
    "hh"  L(L-1)/2 angles                  C = G = F F^T
    "fe"  angles, then t_0 .. t_{L-1}      C[a][b] = exp(-(t_a + t_b) + S (G[a][b] - 1))
(off the diagonal; the diagonal is 1, and G's own for "hh"), S = ln 1e6, F the
lower-triangular hypersphere factor whose row a holds cos/sin products of its
a angles.

A categorical spec lists the categorical variables in order, each either in the engine's
form, a mapping {"levels": L, "kernel_type": kind} (what `train_mixed` and
the other mixed functions take as `categorical_spec`), or as a (kind, L) pair;
one categorical spec serves the engine and these helpers alike.
"""

import math
from collections.abc import Mapping

import numpy as np

import norvane_dense_gp as dense

KINDS = ("gd", "cr", "ehh", "hh", "fe")
_S = math.log(1e6)


def kind_code(kind):
    """The engine's code of a kernel-type string (any other text gives 0)."""
    return KINDS.index(kind) if kind in KINDS else 0


_FORMS = ('a mapping {"levels": L, "kernel_type": kind} (the engine\'s form) or a '
          '(kind, L) pair, kind one of "gd", "cr", "ehh", "hh", "fe"')


def variable(entry):
    """(kind, levels) of one spec entry, in either form; any other form, an
    unknown kind or a level count below 1 is refused naming the forms."""
    if isinstance(entry, Mapping):
        missing = [key for key in ("levels", "kernel_type") if key not in entry]
        if missing:
            raise ValueError(f"categorical spec entry {entry!r} has no {missing[0]!r} key; "
                             f"expected {_FORMS}")
        kind, levels = entry["kernel_type"], entry["levels"]
    elif isinstance(entry, (tuple, list)) and len(entry) == 2:
        kind, levels = entry
    else:
        raise TypeError(f"categorical spec entry {entry!r}: expected {_FORMS}")
    if kind not in KINDS:
        raise ValueError(f"categorical spec entry {entry!r}: unknown kind {kind!r}; "
                         f"expected {_FORMS}")
    if isinstance(levels, bool) or not float(levels).is_integer() or int(levels) < 1:
        raise ValueError(f"categorical spec entry {entry!r}: levels must be an integer of at "
                         f"least 1; expected {_FORMS}")
    return kind, int(levels)


def variables(spec):
    """[(kind, levels), ...] of a categorical spec: a list of entries in either form."""
    if isinstance(spec, (Mapping, str, bytes)):
        raise TypeError(f"categorical spec {spec!r}: expected a list with one entry per "
                        f"variable, each {_FORMS}")
    return [variable(entry) for entry in spec]


def param_count(kind, levels=None):
    """Number of raw parameters of one variable: param_count(kind, L), or
    param_count(entry) of one spec entry in either form."""
    kind, L = variable(kind if levels is None else (kind, levels))
    return {"gd": 1, "cr": L, "ehh": L * (L - 1) // 2, "hh": L * (L - 1) // 2,
            "fe": L * (L + 1) // 2}[kind]


def is_angle(kind, levels, local):
    return kind in ("ehh", "hh") or (kind == "fe" and local < levels * (levels - 1) // 2)


def hypersphere_factor(angles, levels):
    L = int(levels)
    f = np.zeros((L, L))
    f[0, 0] = 1.0
    for a in range(1, L):
        theta = np.asarray(angles[a * (a - 1) // 2: a * (a + 1) // 2], dtype=np.float64)
        prod = 1.0
        for k in range(a):
            f[a, k] = prod * math.cos(theta[k])
            prod *= math.sin(theta[k])
        f[a, a] = prod
    return f


def correlation(kind, levels, params):
    """C (L x L, float64) of one variable from its constrained parameters."""
    L = int(levels)
    p = np.asarray(params, dtype=np.float64)
    eye = np.eye(L, dtype=bool)
    if kind == "gd":
        c = np.full((L, L), math.exp(-p[0]))
    elif kind == "cr":
        c = np.exp(-(p[:, None] + p[None, :]))
    else:
        f = hypersphere_factor(p, L)
        g = f @ f.T
        if kind == "hh":
            return g
        if kind == "ehh":
            c = np.exp(-_S * (1.0 - g))
        else:
            t = p[L * (L - 1) // 2:]
            c = np.exp(-(t[:, None] + t[None, :]) + _S * (g - 1.0))
    c[eye] = 1.0
    return c


def constrain(spec, raw):
    """Constrained flat vector of the raw one: pi * sigmoid for angles,
    softplus for positive values. spec: entries in either form."""
    raw = np.asarray(raw, dtype=np.float64)
    out = np.empty_like(raw)
    i = 0
    for kind, levels in variables(spec):
        for local in range(param_count(kind, levels)):
            x = raw[i]
            out[i] = (math.pi / (1.0 + math.exp(-x)) if is_angle(kind, levels, local)
                      else math.log1p(math.exp(x)) if x < 30 else x)
            i += 1
    return out


def correlations(spec, constrained):
    """One matrix per variable from the constrained flat vector."""
    mats, i = [], 0
    for kind, levels in variables(spec):
        k = param_count(kind, levels)
        mats.append(correlation(kind, levels, constrained[i:i + k]))
        i += k
    return mats


class PackedCorrelations:
    """Codes and matrices in the layout of the mixed routines: codes
    variable-major int32, matrices packed row-major with offsets and levels."""

    def __init__(self, codes, matrices):
        codes = np.asarray(codes)
        if codes.ndim == 1:
            codes = codes.reshape(-1, 1)
        self.n = codes.shape[0]
        self.num_vars = codes.shape[1]
        self.codes = np.ascontiguousarray(codes.T, dtype=np.int32).ravel()
        mats = [np.asarray(m, dtype=np.float64) for m in matrices]
        self.levels = np.array([m.shape[0] for m in mats], dtype=np.int32)
        self.offsets = np.array(np.cumsum([0] + [m.size for m in mats])[:-1], dtype=np.int32)
        self.corr = (np.concatenate([m.ravel() for m in mats]).astype(np.float32)
                     if mats else np.zeros(0, dtype=np.float32))

    def variable_major(self, codes):
        """Another point set's codes in the variable-major layout."""
        codes = np.asarray(codes)
        if codes.ndim == 1:
            codes = codes.reshape(-1, 1)
        return np.ascontiguousarray(codes.T, dtype=np.int32).ravel()


def categorical_product(codes_a, codes_b, matrices):
    """prod_v C_v[a_v, b_v] for every pair, float64."""
    codes_a = np.asarray(codes_a).reshape(len(codes_a), -1)
    codes_b = np.asarray(codes_b).reshape(len(codes_b), -1)
    w = np.ones((codes_a.shape[0], codes_b.shape[0]))
    for v, c in enumerate(matrices):
        w *= np.asarray(c, dtype=np.float64)[codes_a[:, v][:, None], codes_b[:, v][None, :]]
    return w


def mixed_kernel(xa, xb, codes_a, codes_b, lengthscale, outputscale, matrices):
    """Dense float64 K_mixed(a, b), without noise."""
    return (dense.rbf(xa, xb, lengthscale, outputscale)
            * categorical_product(codes_a, codes_b, matrices))


def mixed_nll(x, codes, y, lengthscale, outputscale, noise, mean, matrices):
    """Exact negative log marginal likelihood per data point, float64."""
    y = np.asarray(y, dtype=np.float64).ravel()
    n = y.size
    k = mixed_kernel(x, x, codes, codes, lengthscale, outputscale, matrices) + noise * np.eye(n)
    chol = dense.cholesky(k)
    r = np.linalg.solve(chol, y - mean)
    return float((0.5 * r @ r + np.log(np.diag(chol)).sum() + 0.5 * n * math.log(2 * math.pi)) / n)


def _correlation_derivatives(spec, constrained, h=1e-6):
    """dC_v / dp_h by central differences of the float64 matrices, per flat index."""
    out, i = [], 0
    for v, (kind, levels) in enumerate(variables(spec)):
        k = param_count(kind, levels)
        p = constrained[i:i + k]
        for j in range(k):
            up, down = p.copy(), p.copy()
            up[j] += h
            down[j] -= h
            out.append((v, (correlation(kind, levels, up) - correlation(kind, levels, down))
                        / (2 * h)))
        i += k
    return out


def _chain(spec, raw):
    raw = np.asarray(raw, dtype=np.float64)
    out, i = np.empty_like(raw), 0
    for kind, levels in variables(spec):
        for local in range(param_count(kind, levels)):
            s = 1.0 / (1.0 + math.exp(-raw[i]))
            out[i] = math.pi * s * (1 - s) if is_angle(kind, levels, local) else s
            i += 1
    return out


def fit_mixed(x, codes, y, spec, lengthscale, outputscale, noise, mean, raw_cat,
              max_iter=200):
    """Maximum-likelihood fit of the dense mixed GP by BFGS over (log
    lengthscale, log outputscale, log noise, mean, raw categorical values kept
    in [-20, 20]), from the given start. Returns a dict of the fitted values
    and the per-point nll."""
    x = np.asarray(x, dtype=np.float64).reshape(len(y), -1)
    y = np.asarray(y, dtype=np.float64).ravel()
    n = y.size
    d2 = dense.rbf_sqdist(x, [1.0])
    cat_codes = np.asarray(codes).reshape(n, -1)

    def unpack(z):
        return math.exp(z[0]), math.exp(z[1]), math.exp(z[2]), z[3], np.clip(z[4:], -20, 20)

    def objective(z):
        ls, os_, nz, mu, raw = unpack(z)
        cons = constrain(spec, raw)
        mats = correlations(spec, cons)
        kr = os_ * np.exp(-0.5 * d2 / ls ** 2)
        w = categorical_product(cat_codes, cat_codes, mats)
        k = kr * w + nz * np.eye(n)
        try:
            chol, kinv = dense._cholesky_and_inverse(k)
        except np.linalg.LinAlgError:
            return math.inf, None
        r = y - mu
        alpha = kinv @ r
        nll = 0.5 * r @ alpha + np.log(np.diag(chol)).sum() + 0.5 * n * math.log(2 * math.pi)
        wm = kinv - np.outer(alpha, alpha)
        km = kr * w
        g = [0.5 * np.sum(wm * km * d2 / ls ** 2), 0.5 * np.sum(wm * km),
             0.5 * nz * np.trace(wm), -np.sum(alpha)]
        chain = _chain(spec, raw)
        for h, (v, dc) in enumerate(_correlation_derivatives(spec, cons)):
            others = [m if o != v else dc for o, m in enumerate(mats)]
            dk = kr * categorical_product(cat_codes, cat_codes, others)
            g.append(0.5 * np.sum(wm * dk) * chain[h])
        return nll / n, np.array(g) / n

    z0 = np.concatenate([[math.log(lengthscale), math.log(outputscale), math.log(noise), mean],
                         np.asarray(raw_cat, dtype=np.float64)])
    z, f = dense.minimize_bfgs(objective, z0, max_iter)
    ls, os_, nz, mu, raw = unpack(z)
    return {"lengthscale": ls, "outputscale": os_, "noise": nz, "mean": mu,
            "raw_cat": np.array(raw), "matrices": correlations(spec, constrain(spec, raw)),
            "nll": float(f)}


def predict_mixed(x, codes, y, x_test, codes_test, lengthscale, outputscale, noise, mean,
                  matrices):
    """Posterior mean and variance (noise included) of the dense mixed GP."""
    y = np.asarray(y, dtype=np.float64).ravel()
    k = mixed_kernel(x, x, codes, codes, lengthscale, outputscale, matrices) + noise * np.eye(y.size)
    chol = dense.cholesky(k)
    alpha = np.linalg.solve(chol.T, np.linalg.solve(chol, y - mean))
    ks = mixed_kernel(x_test, x, codes_test, codes, lengthscale, outputscale, matrices)
    v = np.linalg.solve(chol, ks.T)
    diag = outputscale * np.diag(categorical_product(codes_test, codes_test, matrices))
    return mean + ks @ alpha, diag - np.sum(v * v, axis=0) + noise
