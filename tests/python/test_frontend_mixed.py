"""Mixed routines of the reference front end, K = k_rbf(x, x') * prod_v C_v,
against the dense float64 mixed covariance: every product, a derivative block
passed in the matrices' place, the materialized copy, refused codes, and the
call counters and injected failures."""

import numpy as np
import pytest

import norvane_categorical as nc
import norvane_reference as nr

SPEC = [("cr", 3), ("ehh", 4)]
CAT_PARAMS = np.array([0.2, 0.6, 0.1, 0.9, 2.1, 1.2, 0.5, 1.8, 2.4])


def make_problem(n=23, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 2.0, size=(n, 2)).astype(np.float32)
    codes = np.stack([rng.integers(0, L, n) for _, L in SPEC], axis=1)
    mats = nc.correlations(SPEC, CAT_PARAMS)
    return x, codes, mats


def assert_close(got, want):
    scale = max(1.0, float(np.max(np.abs(want))))
    np.testing.assert_allclose(got, want, rtol=0, atol=3e-4 * scale)


@pytest.mark.parametrize("route,panel,materialize", [
    pytest.param("matrix_free", 0, False, id="free"),
    pytest.param("matrix_free", 5, False, id="free-panels"),
    pytest.param("materialized", 0, False, id="dense-K"),
    pytest.param("matrix_free", 4, True, id="mixed-materialized"),
])
def test_mixed_routines_match_dense_reference(route, panel, materialize):
    x, codes, mats = make_problem()
    n, m = x.shape[0], 3
    params = np.array([0.8, 1.3])
    rng = np.random.default_rng(1)
    v = rng.standard_normal((n, m))
    cat = nc.PackedCorrelations(codes, mats)
    k = nc.mixed_kernel(x, x, codes, codes, *params, mats)
    with nr.ReferenceKernel(x, params, route=route, noise=0.5) as kern:
        kern.set_panel_width(panel)
        if materialize:
            kern.mixed_materialize(cat)
        # The routine's own noise argument, not the object's.
        assert_close(kern.mixed_matvec(v, cat, noise=0.07), (k + 0.07 * np.eye(n)) @ v)
        fused = kern.mixed_fused_gradient(v, cat)
        for p in range(2):
            h = 1e-6
            up, down = params.copy(), params.copy()
            up[p] += h
            down[p] -= h
            dk = (nc.mixed_kernel(x, x, codes, codes, *up, mats)
                  - nc.mixed_kernel(x, x, codes, codes, *down, mats)) / (2 * h)
            assert_close(fused[p], dk @ v)
        assert_close(kern.mixed_diagonal(cat), np.diag(k))

        # A derivative block in the matrices' place gives the derivative's product.
        h = 1e-6
        up, down = CAT_PARAMS.copy(), CAT_PARAMS.copy()
        up[4] += h
        down[4] -= h
        d_mats = [(a - b) / (2 * h) for a, b in zip(nc.correlations(SPEC, up),
                                                    nc.correlations(SPEC, down))]
        block = [mats[0], d_mats[1]]
        dk = nc.mixed_kernel(x, x, codes, codes, *params, block)
        assert_close(kern.mixed_matvec(v, cat, noise=0.0, corr=nc.PackedCorrelations(codes, block).corr),
                     dk @ v)
        # After a parameter update the stored matrix is not used.
        kern.update_params([0.5, 2.0])
        k2 = nc.mixed_kernel(x, x, codes, codes, 0.5, 2.0, mats)
        assert_close(kern.mixed_matvec(v, cat), k2 @ v)

        x_test = rng.uniform(0.0, 2.0, size=(7, 2))
        codes_test = np.stack([rng.integers(0, L, 7) for _, L in SPEC], axis=1)
        want = nc.mixed_kernel(x_test, x, codes_test, codes, 0.5, 2.0, mats) @ v
        assert_close(kern.mixed_cross(x_test, codes_test, v, cat), want)


def test_materialized_mixed_matrix_with_an_asymmetric_correlation():
    # A stored K_mixed is read column by column only when every correlation
    # matrix is symmetric; a matrix that is not takes the general product.
    x, codes, mats = make_problem(n=211)
    mats = [mats[0], mats[1] + np.triu(np.full_like(mats[1], 0.05), 1)]
    cat = nc.PackedCorrelations(codes, mats)
    k = nc.mixed_kernel(x, x, codes, codes, 0.8, 1.3, mats)
    v = np.random.default_rng(2).standard_normal((x.shape[0], 5))
    with nr.ReferenceKernel(x, [0.8, 1.3], route="materialized") as kern:
        kern.mixed_materialize(cat)
        assert_close(kern.mixed_matvec(v, cat), k @ v)


@pytest.mark.parametrize("bad", [
    pytest.param({"code": 3}, id="code=levels"),
    pytest.param({"code": -1}, id="negative code"),
    pytest.param({"levels": 0}, id="levels=0"),
])
def test_codes_outside_levels_are_refused(bad):
    x, codes, mats = make_problem()
    cat = nc.PackedCorrelations(codes, mats)
    if "code" in bad:
        cat.codes[5] = bad["code"]
    else:
        cat.levels[0] = bad["levels"]
    with nr.ReferenceKernel(x, [0.8, 1.3]) as kern:
        with pytest.raises(nr.FrontendError, match="categorical variable 0"):
            kern.mixed_matvec(np.ones(x.shape[0]), cat)
        with pytest.raises(nr.FrontendError, match="categorical variable 0"):
            kern.mixed_materialize(cat)


def test_counters_and_injection():
    x, codes, mats = make_problem()
    cat = nc.PackedCorrelations(codes, mats)
    v = np.ones(x.shape[0])
    with nr.ReferenceKernel(x, [0.8, 1.3]) as kern:
        kern.mixed_matvec(v, cat)
        kern.mixed_matvec(v, cat)
        assert kern.call_count("mixed_forward_matvec") == 2
        kern.fail_on_call("mixed_fused_gradient_matvec", k=2)
        kern.mixed_fused_gradient(v, cat)
        with pytest.raises(nr.FrontendError,
                           match=r"injected failure in mixed_fused_gradient_matvec \(call 2\)"):
            kern.mixed_fused_gradient(v, cat)
        kern.nan_on_call("mixed_forward_matvec")
        assert np.isnan(kern.mixed_matvec(v, cat)).all()
        kern.fail_on_call("mixed_materialize")
        with pytest.raises(nr.FrontendError, match="injected failure in mixed_materialize"):
            kern.mixed_materialize(cat)


def test_categorical_helpers_take_the_engines_spec():
    """One spec for the engine and the helpers: the mixed functions'
    categorical_spec (mappings) gives what the same variables as (kind, L)
    pairs give (it failed with "invalid literal for int()")."""
    engine_spec = [{"levels": L, "kernel_type": kind} for kind, L in SPEC]
    raw = np.linspace(-1.0, 1.5, CAT_PARAMS.size)
    np.testing.assert_array_equal(nc.constrain(engine_spec, raw), nc.constrain(SPEC, raw))
    for got, want in zip(nc.correlations(engine_spec, CAT_PARAMS), nc.correlations(SPEC, CAT_PARAMS)):
        np.testing.assert_array_equal(got, want)
    assert [nc.param_count(v) for v in engine_spec] == [nc.param_count(*v) for v in SPEC] == [3, 6]


@pytest.mark.parametrize("spec, error", [
    pytest.param({"levels": 3, "kernel_type": "cr"}, TypeError, id="one mapping for the list"),
    pytest.param([{"kernel_type": "cr"}], ValueError, id="mapping without levels"),
    pytest.param([{"levels": 3, "kind": "cr"}], ValueError, id="mapping without kernel_type"),
    pytest.param([("cr", 3, 1)], TypeError, id="triple"),
    pytest.param(["cr"], TypeError, id="bare kind"),
    pytest.param([(3, "cr")], ValueError, id="pair reversed"),
    pytest.param([{"levels": 3, "kernel_type": "GD"}], ValueError, id="unknown kind"),
])
def test_categorical_helpers_name_the_spec_forms(spec, error):
    with pytest.raises(error, match=r"(?s)levels.*kernel_type.*\(kind, L\) pair"):
        nc.constrain(spec, np.zeros(3))
    with pytest.raises(error, match=r"(?s)levels.*kernel_type.*\(kind, L\) pair"):
        nc.correlations(spec, np.zeros(3))
