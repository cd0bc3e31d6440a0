"""The dense float64 references' blocked Cholesky factor, held against
numpy's unblocked one, through scipy's LAPACK and through numpy alone."""

import numpy as np
import pytest

import norvane_categorical as nc
import norvane_dense_gp as dense
import norvane_dense_icm as icm
import norvane_dense_lmc as lmc
import norvane_dense_lmc_mixed as lmc_mixed


@pytest.fixture(params=["scipy", "numpy"])
def route(request, monkeypatch):
    """The LAPACK wrappers the references use: scipy's, or none (numpy alone)."""
    if request.param == "scipy":
        if dense._lapack is None:
            pytest.skip("scipy is not installed")
    else:
        monkeypatch.setattr(dense, "_lapack", None)
        monkeypatch.setattr(dense, "_blas", None)
    return request.param


def spd(n, seed=0):
    x = np.random.default_rng(seed).random((n, 3)) * 4.0
    k = dense.rbf(x, x, 0.8, 1.5)
    k[np.diag_indices(n)] += 1e-2
    return k


def blocks_factored(monkeypatch):
    """The sizes of the diagonal blocks factored from now on."""
    sizes, factor = [], dense._factor_block

    def spy(a, offset):
        sizes.append(a.shape)
        return factor(a, offset)

    monkeypatch.setattr(dense, "_factor_block", spy)
    return sizes


@pytest.mark.parametrize("n, block", [(1, 4), (4, 4), (8, 4), (37, 8), (64, 16), (203, 50)],
                         ids=["one-point", "one-block", "two-whole-blocks", "ragged-last",
                              "many-blocks", "larger-ragged"])
def test_blocked_factor_matches_numpy(route, n, block, monkeypatch):
    k = spd(n, seed=n)
    want = np.linalg.cholesky(k)
    sizes = blocks_factored(monkeypatch)
    got = dense.cholesky_in_place(np.asfortranarray(k), block)
    np.testing.assert_allclose(got, want, rtol=1e-10, atol=1e-12 * np.abs(want).max())
    assert np.all(np.triu(got, 1) == 0.0)
    assert max(s[0] for s in sizes) == min(n, block)


@pytest.mark.parametrize("block", [5, 64], ids=["in-a-later-block", "unblocked"])
def test_a_matrix_not_positive_definite_names_its_leading_minor(route, block):
    k = spd(20)
    k[13, 13] = -1.0     # the leading minor of order 14 is the first not positive definite
    want = "dpotrf: info 14" if route == "scipy" else "Matrix is not positive definite"
    with pytest.raises(np.linalg.LinAlgError, match=want):
        dense.cholesky_in_place(np.asfortranarray(k), block)


def test_the_exact_evaluation_factors_in_blocks(route, monkeypatch):
    rng = np.random.default_rng(5)
    x, x_test = rng.random((45, 2)) * 3.0, rng.random((7, 2)) * 3.0
    y = np.sin(x.sum(1)) + 0.1 * rng.standard_normal(45)
    params = dense.DenseGPParams(lengthscale=np.array([0.6, 1.1]), outputscale=1.3, noise=0.05,
                                 mean=0.2)
    monkeypatch.setattr(dense, "CHOLESKY_BLOCK", 16)
    sizes = blocks_factored(monkeypatch)
    nll, mean, var = dense.evaluate(x, y, x_test, params, block=8)

    assert [s[0] for s in sizes] == [16, 16, 13]
    k = dense.rbf(x, x, params.lengthscale, params.outputscale) + params.noise * np.eye(45)
    ks = dense.rbf(x_test, x, params.lengthscale, params.outputscale)
    r = y - params.mean
    want_nll = 0.5 * r @ np.linalg.solve(k, r) + 0.5 * np.linalg.slogdet(k)[1] + 22.5 * np.log(2 * np.pi)
    np.testing.assert_allclose(nll, want_nll, rtol=1e-10)
    np.testing.assert_allclose(mean, params.mean + ks @ np.linalg.solve(k, r), rtol=1e-9)
    want_var = params.outputscale + params.noise - np.einsum("ij,ji->i", ks, np.linalg.solve(k, ks.T))
    np.testing.assert_allclose(var, want_var, rtol=1e-9)


def _family_case(name):
    """One reference of the family on a small problem: () -> its results."""
    rng = np.random.default_rng(11)
    x, codes = rng.random((21, 1)) * 3.0, rng.integers(0, 3, (21, 1))
    y2 = np.column_stack([np.sin(2 * x[:, 0]), np.cos(x[:, 0])]) + 0.1 * rng.standard_normal((21, 2))
    gp = dense.DenseGPParams(lengthscale=np.array([0.5]), outputscale=1.2, noise=0.05, mean=0.1)
    spec = [("cr", 3)]
    mats = nc.correlations(spec, nc.constrain(spec, np.zeros(3)))
    b = np.array([[1.0, 0.4], [0.4, 0.8]])
    icm_p = icm.DenseICMParams(0.6, 1.0, 1.1, b, np.array([0.05, 0.1]), np.zeros(2))
    lmc_p = lmc.initial_params(2, 2, [[0.5, 1.0], [1.5, 0.7]], [0.05, 0.1], [0.0, 0.1])
    cats = [nc.constrain(spec, np.zeros(3))] * 2
    z = np.concatenate([[np.log(0.6)], [0.3, -0.2], [0.0, 0.0], np.log([0.05, 0.1]), [0.0, 0.1]])
    return {
        "gp-predict": lambda: dense.predict(x, y2[:, 0], x[:5] + 0.1, gp),
        "gp-nll-and-grad": lambda: dense.nll_and_grad(x, y2[:, 0], gp),
        "mixed-nll": lambda: nc.mixed_nll(x, codes, y2[:, 0], 0.5, 1.2, 0.05, 0.1, mats),
        "mixed-predict": lambda: nc.predict_mixed(x, codes, y2[:, 0], x[:5], codes[:5], 0.5, 1.2,
                                                  0.05, 0.1, mats),
        "icm-nll": lambda: icm.nll(x, y2, icm_p),
        "icm-nll-and-grad": lambda: icm.nll_and_grad(z, x, y2, 1),
        "lmc-nll": lambda: lmc.nll(x, y2, lmc_p),
        "lmc-nll-and-grad": lambda: lmc.nll_and_grad(x, y2, lmc_p),
        "mixed-lmc-nll": lambda: lmc_mixed.nll(x, codes, y2, [[0.5, 1.0], [1.5, 0.7]], [spec] * 2,
                                               cats, lmc_p.task_matrices(), [0.05, 0.1], [0.0, 0.1]),
    }[name]


@pytest.mark.parametrize("name", ["gp-predict", "gp-nll-and-grad", "mixed-nll", "mixed-predict",
                                  "icm-nll", "icm-nll-and-grad", "lmc-nll", "lmc-nll-and-grad",
                                  "mixed-lmc-nll"])
def test_every_reference_factors_a_matrix_beyond_one_block_in_blocks(route, name, monkeypatch):
    case = _family_case(name)
    want = case()    # 21 or 42 rows: one block, numpy's or LAPACK's unblocked factor
    monkeypatch.setattr(dense, "CHOLESKY_BLOCK", 8)
    sizes = blocks_factored(monkeypatch)
    got = case()
    assert sizes and max(s[0] for s in sizes) <= 8
    for g, w in zip(*(r if isinstance(r, tuple) else (r,) for r in (got, want))):
        np.testing.assert_allclose(g, w, rtol=1e-9, atol=1e-12)
