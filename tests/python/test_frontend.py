"""Reference front end through its Python helper: every routine against dense
float64 numpy, derivatives against central differences, the mapping, the
test hooks and the object's lifetime."""

import ctypes
import gc
import os
import subprocess
import sys

import numpy as np
import pytest

import norvane_reference as nr

CASES = [
    pytest.param(False, "matrix_free", 0, 2, id="iso-free"),
    pytest.param(False, "matrix_free", 4, 2, id="iso-free-panels"),
    pytest.param(False, "materialized", 4, 3, id="iso-dense"),
    pytest.param(True, "matrix_free", 5, 2, id="ard2-free"),
    pytest.param(True, "materialized", 0, 2, id="ard2-dense"),
    pytest.param(True, "matrix_free", 3, 3, id="ard3-free-panels"),
]


def make_problem(ard, dim, n=21, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 2.0, size=(n, dim)).astype(np.float32)
    params = np.array(([0.6, 0.9, 1.2][:dim] if ard else [0.7]) + [1.4])
    return x, params


def split(params, ard):
    return (params[:-1] if ard else params[0]), params[-1]


def kernel_derivative(x, params, ard, p):
    """dK/dtheta_p by central differences of the dense kernel."""
    h = 1e-6 * params[p]
    up, down = params.copy(), params.copy()
    up[p] += h
    down[p] -= h
    return (nr.rbf_kernel(x, x, *split(up, ard)) - nr.rbf_kernel(x, x, *split(down, ard))) / (2 * h)


def assert_close(got, want):
    scale = max(1.0, float(np.max(np.abs(want))))
    np.testing.assert_allclose(got, want, rtol=0, atol=2e-4 * scale)


@pytest.mark.parametrize("ard,route,panel,dim", CASES)
def test_routines_match_dense_reference(ard, route, panel, dim):
    x, params = make_problem(ard, dim)
    n, m = x.shape[0], 3
    rng = np.random.default_rng(1)
    v = rng.standard_normal((n, m))
    x_test = rng.uniform(0.0, 2.0, size=(6, dim))
    with nr.ReferenceKernel(x, params, ard=ard, route=route, noise=0.07) as kern:
        kern.set_panel_width(panel)
        k = nr.rbf_kernel(x, x, *split(params, ard))
        assert_close(kern.matvec(v), (k + 0.07 * np.eye(n)) @ v)

        dk_v = []
        for p in range(params.size):
            dk_v.append(kernel_derivative(x, params, ard, p) @ v)
            assert_close(kern.gradient(v, p), dk_v[p])
        fused = kern.fused_gradient(v)
        for p in range(params.size):
            assert_close(fused[p], dk_v[p])
        if params.size == 2:
            out_0, out_1 = kern.fused_ls_os(v)
            assert_close(out_0, dk_v[0])
            assert_close(out_1, dk_v[1])
        if params.size == 3:
            # The engine's order: D_0, then D_2, then D_1.
            out_0, out_1, out_2 = kern.fused_3param(v)
            assert_close(out_0, dk_v[0])
            assert_close(out_1, dk_v[2])
            assert_close(out_2, dk_v[1])

        k_star = nr.rbf_kernel(x_test, x, *split(params, ard))
        assert_close(kern.cross(x_test, v), k_star @ v)
        assert_close(kern.fill_cross(x_test), k_star.T)
        assert_close(kern.diagonal(), np.full(n, params[-1]))
        assert_close(kern.diagonal_test(x_test), np.full(6, params[-1]))
        assert kern.diagonal_value == pytest.approx(params[-1])


def check_stored_products(n, m):
    """The stored-matrix forward and gradient products of an isotropic kernel
    over n points in two dimensions, m right-hand sides, against dense float64."""
    rng = np.random.default_rng(5)
    x = rng.uniform(0.0, 3.0, size=(n, 2)).astype(np.float32)
    v = rng.standard_normal((n, m))
    with nr.ReferenceKernel(x, [0.8, 1.3], route="materialized", noise=0.2) as kern:
        k = nr.rbf_kernel(x, x, 0.8, 1.3)
        np.testing.assert_allclose(kern.matvec(v), (k + 0.2 * np.eye(n)) @ v, rtol=0,
                                   atol=1e-4 * np.abs(k).sum(1).max())
        sq = ((x[:, None, :].astype(np.float64) - x[None, :, :]) ** 2).sum(-1) / 0.8**2
        d_ls = k * sq / 0.8
        d_os = k / 1.3
        tol = 1e-4 * np.abs(d_ls).sum(1).max()
        np.testing.assert_allclose(kern.gradient(v, 1), d_os @ v, rtol=0, atol=tol)
        np.testing.assert_allclose(kern.gradient(v, 0), d_ls @ v, rtol=0, atol=tol)
        out_ls, out_os = kern.fused_ls_os(v)
        np.testing.assert_allclose(out_ls, d_ls @ v, rtol=0, atol=tol)
        np.testing.assert_allclose(out_os, d_os @ v, rtol=0, atol=tol)


@pytest.mark.parametrize("n,m", [
    pytest.param(1103, 19, id="tasks-tiles-and-tails"),
    pytest.param(7, 1, id="fewer-rows-than-a-vector"),
    pytest.param(203, 70, id="two-passes-of-right-hand-sides"),
])
def test_materialized_block_products_match_dense_reference(n, m):
    # The stored matrix is read in tasks of 64 columns from the diagonal down,
    # row tile by row tile, each column dotted with up to 64 right-hand sides
    # per pass in chunks, and a tail of rows past the last whole vector: sizes
    # that leave partial tasks, tiles and vectors, unequal chunks and a second
    # pass.
    check_stored_products(n, m)


def test_materialized_ard_fused_gradient_matches_dense_reference():
    # One pass over the stored matrix serves K's derivatives per lengthscale
    # and the outputscale's, two of them per load of K: three dimensions, more
    # points than a block of K's columns and a partial tile of rows, and a
    # number of right-hand sides that splits into unequal chunks.
    n, m, ls, os = 300, 11, np.array([0.6, 0.9, 1.2]), 1.4
    rng = np.random.default_rng(6)
    x = rng.uniform(0.0, 2.0, size=(n, 3)).astype(np.float32)
    v = rng.standard_normal((n, m))
    with nr.ReferenceKernel(x, list(ls) + [os], ard=True, route="materialized") as kern:
        k = nr.rbf_kernel(x, x, ls, os)
        xd = x.astype(np.float64)
        want = [k * np.subtract.outer(xd[:, d], xd[:, d]) ** 2 / ls[d] ** 3 @ v for d in range(3)]
        want.append(k / os @ v)
        got = kern.fused_gradient(v)
        for p in range(4):
            tol = 1e-4 * np.abs(want[p]).max()
            np.testing.assert_allclose(got[p], want[p], rtol=0, atol=tol, err_msg=f"param {p}")


THREADED_PRODUCTS = "import test_frontend\ntest_frontend.check_stored_products(1103, 19)\n"


@pytest.mark.parametrize("threads", ["2", "5"])
def test_materialized_products_with_other_thread_counts(threads):
    # The stored matrix's tasks go to the threads in rounds of alternating
    # direction: 18 tasks on 5 threads end in a partial backward round.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               OMP_NUM_THREADS=threads)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"  # numbers are checked here, not leaks
    child = subprocess.run([sys.executable, "-c", THREADED_PRODUCTS], env=env,
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr


@pytest.mark.parametrize("ard,dim,n,param", [
    pytest.param(False, 5, 600, 0, id="iso-five-dims"),
    pytest.param(True, 700, 150, 3, id="ard-700-dims-one-lengthscale"),
])
def test_materialized_gradient_over_many_dimensions(ard, dim, n, param):
    # Squared differences summed over more dimensions than the unrolled
    # cases, and a point so wide that a row tile holds fewer rows than a
    # task's diagonal block of columns. Two calls give the same bits.
    rng = np.random.default_rng(7)
    x = rng.uniform(0.0, 1.0, size=(n, dim)).astype(np.float32)
    ls = rng.uniform(0.8, 1.2, size=dim) * np.sqrt(dim) if ard else np.array([1.5])
    os = 1.3
    v = rng.standard_normal((n, 9))
    with nr.ReferenceKernel(x, list(ls) + [os], ard=ard, route="materialized") as kern:
        k = nr.rbf_kernel(x, x, ls if ard else ls[0], os)
        xd = x.astype(np.float64)
        if ard:
            want = k * np.subtract.outer(xd[:, param], xd[:, param]) ** 2 / ls[param] ** 3 @ v
        else:
            sq = ((xd[:, None, :] - xd[None, :, :]) ** 2).sum(-1)
            want = k * sq / ls[0] ** 3 @ v
        got = kern.gradient(v, param)
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-4 * np.abs(want).max())
        np.testing.assert_array_equal(kern.gradient(v, param), got)


@pytest.mark.parametrize("ard,dim,ls", [
    pytest.param(False, 2, [0.15], id="iso"),
    pytest.param(True, 3, [0.1, 0.5, 2.0], id="ard3"),
    # More dimensions than the specialised evaluations cover.
    pytest.param(True, 7, [0.4, 0.9, 1.5, 0.3, 2.0, 0.7, 1.1], id="ard7"),
])
def test_matrix_free_products_across_default_tiles(ard, dim, ls):
    # Kernel tiles at their default sizes: several row blocks and column
    # stretches, each with a remainder; short lengthscales send far entries
    # below the smallest normal float.
    n, n_test, m = 300, 150, 5
    rng = np.random.default_rng(6)
    x = rng.uniform(0.0, 3.0, size=(n, dim)).astype(np.float32)
    x_test = rng.uniform(0.0, 3.0, size=(n_test, dim)).astype(np.float32)
    v = rng.standard_normal((n, m))
    os = 1.7
    with nr.ReferenceKernel(x, ls + [os], ard=ard, noise=0.3) as kern:
        k = nr.rbf_kernel(x, x, np.array(ls) if ard else ls[0], os)
        tol = 1e-5 * np.abs(k).sum(1).max()
        np.testing.assert_allclose(kern.matvec(v), (k + 0.3 * np.eye(n)) @ v, rtol=0, atol=tol)
        diff2 = (x[:, None, :].astype(np.float64) - x[None, :, :]) ** 2 / np.array(ls) ** 2
        derivatives = ([k * diff2[:, :, d] / ls[d] for d in range(dim)] if ard
                       else [k * diff2.sum(-1) / ls[0]]) + [k / os]
        fused = kern.fused_gradient(v)
        for got, dk in zip(fused, derivatives):
            np.testing.assert_allclose(got, dk @ v, rtol=0, atol=1e-5 * np.abs(dk).sum(1).max())
        k_star = nr.rbf_kernel(x_test, x, np.array(ls) if ard else ls[0], os)
        np.testing.assert_allclose(kern.cross(x_test, v), k_star @ v, rtol=0, atol=tol)


def test_fill_cross_covariance_raw_layout():
    # Element (training j, test i) of the raw block sits at i * n + j.
    x, params = make_problem(False, 2, n=5)
    x_test = np.array([[0.0, 0.0], [1.0, 2.0], [0.5, 0.25]], dtype=np.float32)
    with nr.ReferenceKernel(x, params) as kern:
        flat = np.full(5 * 3, -1.0, dtype=np.float32)
        kern._call("fill_cross_covariance", flat.ctypes.data, x_test.ctypes.data, 3)
        k = nr.rbf_kernel(x, x_test, params[0], params[1])
        for i in range(3):
            for j in range(5):
                assert flat[i * 5 + j] == pytest.approx(k[j, i], abs=1e-6)


def test_routes_agree_after_update():
    x, _ = make_problem(True, 3, n=40, seed=3)
    v = np.random.default_rng(4).standard_normal((40, 5))
    new = [0.3, 1.1, 2.0, 0.8]
    with nr.ReferenceKernel(x, ard=True, route="matrix_free") as free, \
            nr.ReferenceKernel(x, ard=True, route="materialized") as dense:
        free.set_panel_width(7)
        free.update_params(new)
        dense.update_params(new)
        np.testing.assert_allclose(free.matvec(v), dense.matvec(v), rtol=1e-5, atol=1e-5)
        np.testing.assert_allclose(free.fused_gradient(v), dense.fused_gradient(v),
                                   rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("route", ["matrix_free", "materialized"])
def test_noise_modes(route):
    x, params = make_problem(False, 1, n=8)
    k = nr.rbf_kernel(x, x, params[0], params[1])
    eye = np.eye(8)
    with nr.ReferenceKernel(x, params, route=route, noise=0.2) as scalar:
        scalar.update_noise(0.5)
        assert scalar.noise == 0.5 and scalar.noise_mode == 0
        assert_close(scalar.matvec(eye), k + 0.5 * eye)
    per_point = np.linspace(0.1, 0.8, 8)
    with nr.ReferenceKernel(x, params, route=route, noise=0.2, noise_mode=2,
                            noise_vector=per_point) as kern:
        assert kern.noise_mode == 2
        np.testing.assert_array_equal(kern.get_noise_vector(), per_point.astype(np.float32))
        kern.update_noise(3.0)  # not used while the mode is non-zero
        assert_close(kern.matvec(eye), k + np.diag(per_point))
        # The engine writes the vector in place through get_noise_vector_ptr.
        info = kern.provider_info()
        get_ptr = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_int64)(info["get_noise_vector_ptr"])
        written = np.full(8, 0.05, dtype=np.float32)
        ctypes.memmove(get_ptr(info["provider_ptr"]), written.ctypes.data, written.nbytes)
        assert_close(kern.matvec(eye), k + 0.05 * eye)


def test_provider_info_mapping():
    x, params = make_problem(True, 2)
    with nr.ReferenceKernel(x, params, ard=True, route="materialized", noise_mode=3,
                            noise_groups=[0, 1, 2] * 7) as kern:
        info = kern.provider_info(supports_fused_gradient=False)
        assert info["provider_ptr"] == kern.handle and info["n"] == 21 and info["dim"] == 2
        assert info["num_gradient_params"] == 3
        assert info["supports_fused_gradient"] is False
        assert info["supports_fused_ls_os"] is False and info["supports_fused_3param"] is True
        assert info["materialization_mode"] == 1 and info["is_ard"] is True
        assert info["num_noise_groups"] == 3
        groups = np.ctypeslib.as_array((ctypes.c_int32 * 21).from_address(info["noise_group_ptr"]))
        assert list(groups[:4]) == [0, 1, 2, 0]
        inputs = np.ctypeslib.as_array((ctypes.c_float * 42).from_address(info["x_ptr"]))
        np.testing.assert_array_equal(inputs, x.ravel())
        for name in nr.ROUTINES:
            assert isinstance(info[name], int) and info[name] != 0, name
        assert len({info[name] for name in nr.ROUTINES}) == len(nr.ROUTINES)
        assert kern.describe() == {"n": 21, "dim": 2, "num_gradient_params": 3,
                                   "x_ptr": info["x_ptr"]}

        # The address is the routine itself: call it as the engine would.
        proto = ctypes.CFUNCTYPE(ctypes.c_uint8, ctypes.c_int64, ctypes.c_void_p, ctypes.c_void_p,
                                 ctypes.c_int64, ctypes.POINTER(nr.RoutineError))
        forward = proto(info["forward_matvec"])
        v = np.ones(21, dtype=np.float32)
        out = np.empty(21, dtype=np.float32)
        err = nr.RoutineError()
        assert forward(info["provider_ptr"], out.ctypes.data, v.ctypes.data, 1, ctypes.byref(err)) == 0
        assert not err.message
        np.testing.assert_allclose(out, kern.matvec(v)[:, 0])
        assert kern.call_count("forward_matvec") == 2


def test_injected_failures_and_counters():
    x, params = make_problem(False, 2, n=6)
    v = np.ones(6)
    with nr.ReferenceKernel(x, params) as kern:
        kern.fail_on_call("gradient_matvec", 2)
        kern.gradient(v, 0)
        with pytest.raises(nr.FrontendError, match=r"^injected failure in gradient_matvec \(call 2\)$"):
            kern.gradient(v, 1)
        kern.gradient(v, 1)  # one-shot
        assert kern.call_count("gradient_matvec") == 3

        kern.nan_on_call("fused_gradient_matvec")
        assert np.isnan(kern.fused_gradient(v)).all()
        assert not np.isnan(kern.fused_gradient(v)).any()
        kern.nan_on_call("get_diagonal_value")
        assert np.isnan(kern.diagonal_value)

        kern.fail_on_call("update_params")
        with pytest.raises(nr.FrontendError, match="injected failure in update_params"):
            kern.update_params([2.0, 2.0])
        assert kern.diagonal_value == pytest.approx(params[1])  # nothing changed

        kern.fail_on_call("forward_matvec")
        kern.clear_injections()
        kern.matvec(v)
        kern.reset_call_counts()
        assert set(kern.call_counts().values()) == {0}

        for m in (2, 1, 2):
            kern.matvec(np.ones((6, m)))
        kern.update_params(params)
        shapes = kern.shape_counts()
        assert [s[:3] for s in shapes] == [("forward_matvec", 2, 2), ("forward_matvec", 1, 1),
                                           ("update_params", 0, 1)]
        assert all(s[3] >= 0.0 for s in shapes)
        kern.reset_call_counts()
        assert kern.shape_counts() == []

        with pytest.raises(ValueError, match="get_noise cannot fail"):
            kern.fail_on_call("get_noise")
        with pytest.raises(ValueError, match="unknown routine 'nope'"):
            kern.nan_on_call("nope")
        with pytest.raises(nr.FrontendError, match=r"update_params: parameter 1 must be positive"):
            kern.update_params([1.0, -1.0])
        with pytest.raises(nr.FrontendError, match="param_index 2 out of range for 2"):
            kern.gradient(v, 2)


@pytest.mark.parametrize("shape,kwargs,message", [
    ((0, 2), {}, r"n must be positive \(got 0\)"),
    ((4, 0), {"params": [1.0, 1.0]}, r"dim must be positive \(got 0\)"),
    ((4, 2), {"params": [1.0, 1.0, 1.0]}, "expected 2 hyperparameters, got 3"),
    ((4, 2), {"params": [1.0, 1.0], "ard": True}, "expected 3 hyperparameters, got 2"),
    ((4, 2), {"params": [1.0, np.nan]}, "parameter 1 must be positive and finite"),
], ids=["n=0", "dim=0", "iso-count", "ard-count", "nan-param"])
def test_bad_creation_input(shape, kwargs, message):
    with pytest.raises(nr.FrontendError, match=message):
        nr.ReferenceKernel(np.zeros(shape, dtype=np.float32), **kwargs)


def test_close_and_garbage_collection_release_the_object():
    lib = nr.load_library()
    x, params = make_problem(False, 2, n=4)
    kern = nr.ReferenceKernel(x, params)
    info = kern.provider_info()
    kern.close()
    kern.close()  # idempotent
    assert lib.norvane_ref_num_params(info["provider_ptr"]) == -1
    with pytest.raises(nr.FrontendError, match="closed"):
        kern.matvec(np.ones(4))
    # A stale handle reaching a routine is an error, not a crash.
    err = nr.RoutineError()
    out = np.empty(4, dtype=np.float32)
    v = np.ones(4, dtype=np.float32)
    assert lib.norvane_ref_forward_matvec(info["provider_ptr"], out.ctypes.data, v.ctypes.data, 1,
                                          ctypes.byref(err)) == 1
    assert nr.take_error(err) == (
        f"reference front end: unknown provider handle {info['provider_ptr']}: its covariance "
        "object was closed or garbage-collected; keep a reference to the object (the "
        "ReferenceKernel) for as long as its provider_info() is used")

    handle = nr.ReferenceKernel(x, params).handle
    gc.collect()
    assert lib.norvane_ref_num_params(handle) == -1


@pytest.mark.parametrize("override, message", [
    (lambda x_ptr: {"n": 4}, " gives n = 4, but its covariance object has 8 points"),
    (lambda x_ptr: {"n": 16}, " gives n = 16, but its covariance object has 8 points"),
    (lambda x_ptr: {"x_ptr": x_ptr + 8},
     "'s x_ptr is not the address of its covariance object's training inputs"),
], ids=["fewer points", "more points", "other inputs"])
def test_a_description_that_misstates_its_object_gets_no_product(override, message):
    """The routines take no point count: a description stating another n or
    x_ptr than its object's carries a handle of its own, whose routines fail
    and write nothing (the caller's blocks are not the object's size)."""
    lib = nr.load_library()
    x, params = make_problem(False, 2, n=8)
    kern = nr.ReferenceKernel(x, params)
    own = kern.provider_info()
    info = kern.provider_info(**override(own["x_ptr"]))
    assert info["provider_ptr"] != kern.handle
    v = np.ones(16, dtype=np.float32)
    out = np.full(16, 7.0, dtype=np.float32)
    for call in (lambda h, e: lib.norvane_ref_forward_matvec(h, out.ctypes.data, v.ctypes.data,
                                                             1, e),
                 lambda h, e: lib.norvane_ref_extract_diagonal(h, out.ctypes.data, e)):
        err = nr.RoutineError()
        assert call(info["provider_ptr"], ctypes.byref(err)) == 1
        assert nr.take_error(err) == "reference front end: the provider description" + message
    np.testing.assert_array_equal(out, 7.0)
    assert np.isnan(lib.norvane_ref_get_noise(info["provider_ptr"]))
    assert lib.norvane_ref_get_noise_vector_ptr(info["provider_ptr"]) is None
    assert sum(kern.call_counts().values()) == 0
    # The object's own description still works, and the other handle goes with the object.
    assert own["provider_ptr"] == kern.handle
    assert kern.provider_info(n=8)["provider_ptr"] == kern.handle
    kern.close()
    err = nr.RoutineError()
    assert lib.norvane_ref_extract_diagonal(info["provider_ptr"], out.ctypes.data,
                                            ctypes.byref(err)) == 1
    assert nr.take_error(err) == (
        f"reference front end: unknown provider handle {info['provider_ptr']}: its covariance "
        "object was closed or garbage-collected; keep a reference to the object (the "
        "ReferenceKernel) for as long as its provider_info() is used")


def test_library_path_override(monkeypatch, tmp_path):
    real = nr.library_path()
    monkeypatch.setenv(nr.LIBRARY_ENV, str(tmp_path))
    with pytest.raises(nr.FrontendError, match="no libnorvane_reference_frontend.so there"):
        nr.library_path()
    monkeypatch.setenv(nr.LIBRARY_ENV, real)
    assert nr.library_path() == real


@pytest.mark.parametrize("ard,route,T,m", [
    pytest.param(False, "matrix_free", 3, 2, id="iso-free-T3"),
    pytest.param(True, "materialized", 2, 1, id="ard-dense-T2"),
    pytest.param(False, "materialized", 1, 3, id="iso-T1"),
])
def test_kronecker_routines_match_dense_icm_covariance(ard, route, T, m):
    x, params = make_problem(ard, 2, n=17)
    n = x.shape[0]
    rng = np.random.default_rng(3)
    w = rng.standard_normal((T, T))
    B = w @ w.T + 0.5 * np.eye(T)
    task_noise = rng.uniform(0.05, 0.3, T)
    s = 1.3
    v = rng.standard_normal((n * T, m))
    with nr.ReferenceKernel(x, params, ard=ard, route=route, noise=0.9) as kern:
        kx = nr.rbf_kernel(x, x, *split(params, ard))
        # The object's own noise (0.9) plays no part.
        assert_close(kern.kronecker_matvec(v, B, task_noise, s),
                     nr.icm_covariance(kx, B, s, task_noise) @ v)
        blocks = kern.kronecker_gradient(v, B, s)
        assert blocks.shape == (params.size + 1, n * T, m)
        for p in range(params.size):
            assert_close(blocks[p], s * np.kron(B, kernel_derivative(x, params, ard, p)) @ v)
        assert_close(blocks[-1], np.kron(B, kx) @ v)


def test_kronecker_routines_are_announced_on_request_counted_and_injectable():
    x, params = make_problem(False, 1, n=8)
    with nr.ReferenceKernel(x, params) as kern:
        assert "kronecker_forward_matvec" not in kern.provider_info()
        info = kern.provider_info(kronecker=True)
        for name in nr.KRONECKER_ROUTINES:
            assert info[name] == nr.routine_address(name)
        B, noise, v = np.eye(2), np.ones(2), np.ones(16)
        kern.fail_on_call("kronecker_forward_matvec", k=2)
        kern.kronecker_matvec(v, B, noise, 1.0)
        with pytest.raises(nr.FrontendError, match=r"injected failure in kronecker_forward_matvec \(call 2\)"):
            kern.kronecker_matvec(v, B, noise, 1.0)
        kern.nan_on_call("kronecker_gradient_matvec")
        assert np.isnan(kern.kronecker_gradient(v, B, 1.0)).all()
        assert kern.call_count("kronecker_forward_matvec") == 2
        assert kern.call_counts()["kronecker_gradient_matvec"] == 1


def test_icm_covariance_noise_forms_agree():
    kx = np.array([[1.0, 0.5], [0.5, 1.0]])
    B = np.array([[2.0, 0.3], [0.3, 1.0]])
    per_task = nr.icm_covariance(kx, B, 1.5, [0.1, 0.2])
    per_sample = nr.icm_covariance(kx, B, 1.5, np.array([[0.1, 0.2], [0.1, 0.2]]))
    np.testing.assert_array_equal(per_task, per_sample)
    np.testing.assert_allclose(np.diag(per_task), [3.1, 3.1, 1.7, 1.7])
