"""Reference front end: RBF covariance routines for tests, examples and benchmarks.

Loads the shared library ``libnorvane_reference_frontend.so`` with ctypes and
wraps one covariance object per :class:`ReferenceKernel`. ``provider_info()``
returns the provider-description mapping that the engine's entry points take.

    with ReferenceKernel(x, [0.5, 1.0], noise=0.1) as kern:
        info = kern.provider_info()
        ...  # hand `info` to the engine; keep `kern` alive while it is used

The library is looked up at ``$NORVANE_REFERENCE_FRONTEND`` (the file, or the
directory holding it), then in every ``sys.path`` entry (the build puts it in
``build/python``), then in ``build/python`` of the source tree.
"""

import ctypes
import operator
import os
import sys
import weakref

import numpy as np

LIBRARY_ENV = "NORVANE_REFERENCE_FRONTEND"
LIBRARY_NAME = "libnorvane_reference_frontend.so"

MATRIX_FREE = 0
MATERIALIZED = 1
_ROUTES = {"matrix_free": MATRIX_FREE, "materialized": MATERIALIZED}

_INJECT_FAIL = 0
_INJECT_NAN = 1

# Routine names; the library exports each as norvane_ref_<name>.
ROUTINES = (
    "forward_matvec",
    "gradient_matvec",
    "fused_gradient_matvec",
    "fused_ls_os_gradient_matvec",
    "fused_3param_gradient_matvec",
    "extract_diagonal",
    "update_params",
    "update_noise",
    "get_noise",
    "get_noise_mode",
    "get_noise_vector_ptr",
    "get_diagonal_value",
    "cross_matvec",
    "extract_diagonal_test",
    "fill_cross_covariance",
    "mixed_forward_matvec",
    "mixed_fused_gradient_matvec",
    "mixed_cross_matvec",
    "mixed_extract_diagonal",
    "mixed_materialize",
    "get_params",
    "describe",
)

# The optional multi-output pair, announced only by provider_info(kronecker=True).
KRONECKER_ROUTINES = (
    "kronecker_forward_matvec",
    "kronecker_gradient_matvec",
)


class FrontendError(RuntimeError):
    """A routine or a library call of the reference front end failed."""


class RoutineError(ctypes.Structure):
    """The routines' error record (kernels/jit/routine_error.h)."""

    _fields_ = [
        ("message", ctypes.c_void_p),
        ("length", ctypes.c_size_t),
        ("capacity", ctypes.c_size_t),
        ("trace", ctypes.c_void_p),
        ("has_trace", ctypes.c_uint8),
    ]


class ProviderShape(ctypes.Structure):
    """What `describe` answers (kernels/jit/routine_error.h)."""

    _fields_ = [
        ("n", ctypes.c_int64),
        ("dim", ctypes.c_int64),
        ("num_gradient_params", ctypes.c_int64),
        ("x_ptr", ctypes.c_int64),
    ]


class ShapeCount(ctypes.Structure):
    """One record of norvane_ref_shape_counts (frontend/reference_frontend.h)."""

    _fields_ = [
        ("routine", ctypes.c_char_p),
        ("num_cols", ctypes.c_int64),
        ("calls", ctypes.c_int64),
        ("nanoseconds", ctypes.c_int64),
    ]


_i64 = ctypes.c_int64
_u8 = ctypes.c_uint8
_f32 = ctypes.c_float
_ptr = ctypes.c_void_p
_err = ctypes.POINTER(RoutineError)

_SIGNATURES = {
    "create": (_u8, [ctypes.POINTER(_i64), _ptr, _i64, _i64, ctypes.c_int32, ctypes.c_int32, _i64,
                     _ptr, _i64, _f32, _ptr, _err]),
    "destroy": (_u8, [_i64]),
    "state": (_i64, [_i64, _i64, _ptr]),
    "num_params": (_i64, [_i64]),
    "x_ptr": (_ptr, [_i64]),
    "set_panel_width": (None, [_i64, _i64]),
    "free": (None, [_ptr]),
    "call_count": (_i64, [_i64, ctypes.c_char_p]),
    "reset_call_counts": (None, [_i64]),
    "shape_counts": (_i64, [_i64, ctypes.POINTER(ShapeCount), _i64]),
    "inject": (_u8, [_i64, ctypes.c_char_p, _i64, ctypes.c_int32, _err]),
    "clear_injections": (None, [_i64]),
    "forward_matvec": (_u8, [_i64, _ptr, _ptr, _i64, _err]),
    "gradient_matvec": (_u8, [_i64, _ptr, _ptr, _i64, _i64, _u8, _err]),
    "fused_gradient_matvec": (_u8, [_i64, _ptr, _ptr, _i64, _err]),
    "fused_ls_os_gradient_matvec": (_u8, [_i64, _ptr, _ptr, _ptr, _i64, _err]),
    "fused_3param_gradient_matvec": (_u8, [_i64, _ptr, _ptr, _ptr, _ptr, _i64, _err]),
    "extract_diagonal": (_u8, [_i64, _ptr, _err]),
    "update_params": (_u8, [_i64, _ptr, _err]),
    "get_params": (_u8, [_i64, _ptr, _i64, _err]),
    "describe": (_u8, [_i64, ctypes.POINTER(ProviderShape), _err]),
    "update_noise": (None, [_i64, _f32]),
    "get_noise": (_f32, [_i64]),
    "get_noise_mode": (_i64, [_i64]),
    "get_noise_vector_ptr": (_ptr, [_i64]),
    "get_diagonal_value": (_f32, [_i64]),
    "cross_matvec": (_u8, [_i64, _ptr, _ptr, _ptr, _i64, _i64, _err]),
    "extract_diagonal_test": (_u8, [_i64, _ptr, _ptr, _i64, _err]),
    "fill_cross_covariance": (_u8, [_i64, _ptr, _ptr, _i64, _err]),
    "mixed_forward_matvec": (_u8, [_i64, _ptr, _ptr, _ptr, _ptr, _ptr, _ptr, _i64, _i64, _f32,
                                   _err]),
    "mixed_fused_gradient_matvec": (_u8, [_i64, _ptr, _ptr, _ptr, _ptr, _ptr, _ptr, _i64, _i64,
                                          _err]),
    "mixed_cross_matvec": (_u8, [_i64, _ptr, _ptr, _ptr, _ptr, _ptr, _ptr, _ptr, _ptr, _i64,
                                 _i64, _i64, _err]),
    "mixed_extract_diagonal": (_u8, [_i64, _ptr, _ptr, _ptr, _ptr, _ptr, _i64, _err]),
    "mixed_materialize": (_u8, [_i64, _ptr, _ptr, _ptr, _ptr, _i64, _err]),
    "kronecker_forward_matvec": (_u8, [_i64, _ptr, _ptr, _ptr, _ptr, _i64, _i64, _f32, _err]),
    "kronecker_gradient_matvec": (_u8, [_i64, _ptr, _ptr, _ptr, _i64, _i64, _f32, _err]),
}

_library = None


def library_path():
    """Path of the shared library, by the search order of the module docstring."""
    override = os.environ.get(LIBRARY_ENV)
    if override:
        path = os.path.join(override, LIBRARY_NAME) if os.path.isdir(override) else override
        if not os.path.isfile(path):
            raise FrontendError(f"{LIBRARY_ENV}={override!r}: no {LIBRARY_NAME} there")
        return path
    here = os.path.dirname(os.path.abspath(__file__))
    candidates = [os.path.join(p or os.curdir, LIBRARY_NAME) for p in sys.path]
    candidates.append(os.path.join(here, os.pardir, os.pardir, "build", "python", LIBRARY_NAME))
    for path in candidates:
        if os.path.isfile(path):
            return os.path.abspath(path)
    raise FrontendError(f"{LIBRARY_NAME} not found (build it, or set {LIBRARY_ENV})")


def load_library():
    """The loaded library with every entry point's argument types set (cached)."""
    global _library
    if _library is None:
        lib = ctypes.CDLL(library_path())
        for name, (restype, argtypes) in _SIGNATURES.items():
            fn = getattr(lib, "norvane_ref_" + name)
            fn.restype = restype
            fn.argtypes = argtypes
        _library = lib
    return _library


def routine_address(name):
    """Entry address (int) of the routine `name` of ROUTINES or KRONECKER_ROUTINES."""
    if name not in ROUTINES + KRONECKER_ROUTINES:
        raise ValueError(f"unknown routine {name!r}")
    return ctypes.cast(getattr(load_library(), "norvane_ref_" + name), ctypes.c_void_p).value


def take_error(record):
    """Text of a filled error record; frees its allocations (the caller owns them)."""
    lib = load_library()
    text = ctypes.string_at(record.message, record.length).decode("utf-8") if record.message else ""
    lib.norvane_ref_free(record.message)
    lib.norvane_ref_free(record.trace)
    record.message = record.trace = None
    record.length = record.capacity = record.has_trace = 0
    return text


def rbf_kernel(xa, xb, lengthscale, outputscale):
    """Dense float64 reference K(xa, xb); `lengthscale` a scalar or one per dimension."""
    xa = np.atleast_2d(np.asarray(xa, dtype=np.float64))
    xb = np.atleast_2d(np.asarray(xb, dtype=np.float64))
    ls = np.broadcast_to(np.asarray(lengthscale, dtype=np.float64), xa.shape[1:])
    r2 = np.zeros((xa.shape[0], xb.shape[0]))
    for d in range(xa.shape[1]):
        r2 += np.square(np.subtract.outer(xa[:, d], xb[:, d]) / ls[d])
    return float(outputscale) * np.exp(-0.5 * r2)


def icm_covariance(kx, task_matrix, outputscale, noise):
    """Dense float64 multi-output covariance s (B (x) Kx) + diag(noise), rows and
    columns task-major (task t, point j at t*n + j). `noise` holds one value
    per task (T), or one per observation (n*T, or an (n, T) array whose column
    t belongs to task t)."""
    kx = np.asarray(kx, dtype=np.float64)
    task_matrix = np.asarray(task_matrix, dtype=np.float64)
    n, T = kx.shape[0], task_matrix.shape[0]
    noise = np.asarray(noise, dtype=np.float64)
    if noise.ndim == 2:
        noise = noise.T.ravel()  # (n, T) -> task-major
    noise = noise.ravel()
    if noise.size == T:
        noise = np.repeat(noise, n)
    if noise.size != n * T:
        raise ValueError(f"noise needs {T} or {n * T} values, got {noise.size}")
    return float(outputscale) * np.kron(task_matrix, kx) + np.diag(noise)


def _destroy(lib, handle):
    lib.norvane_ref_destroy(handle)


def _addr(array):
    return array.ctypes.data


class ReferenceKernel:
    """One RBF covariance object of the reference front end.

    x: (n, dim) training inputs (copied by the object). params: constrained
    hyperparameters, [lengthscale, outputscale] or, with ard=True, one
    lengthscale per dimension then the outputscale (default all 1).
    route: "matrix_free" or "materialized" (or 0 / 1). noise_mode: 0 scalar
    noise; any other code uses the object's per-point noise vector (initially
    `noise_vector`, else `noise` everywhere). noise_groups: optional int32 group
    id per point, announced in the mapping for the grouped noise model.
    """

    def __init__(self, x, params=None, *, ard=False, route="matrix_free", noise=0.1,
                 noise_mode=0, noise_vector=None, noise_groups=None, num_noise_groups=None):
        lib = load_library()
        x = np.ascontiguousarray(x, dtype=np.float32)
        if x.ndim == 1:
            x = x.reshape(-1, 1)
        if x.ndim != 2:
            raise ValueError(f"x must be a 1-D or 2-D array, got shape {x.shape}")
        n, dim = x.shape
        if params is None:
            params = [1.0] * (dim + 1 if ard else 2)
        params = np.ascontiguousarray(params, dtype=np.float32).ravel()
        route_code = _ROUTES.get(route, route)
        if route_code not in (MATRIX_FREE, MATERIALIZED):
            raise ValueError(f"route must be 'matrix_free' or 'materialized', got {route!r}")
        if noise_vector is not None:
            noise_vector = np.ascontiguousarray(noise_vector, dtype=np.float32).ravel()
            if noise_vector.size != n:
                raise ValueError(f"noise_vector needs {n} values, got {noise_vector.size}")
        handle = _i64(0)
        err = RoutineError()
        failed = lib.norvane_ref_create(
            ctypes.byref(handle), _addr(x), n, dim, 1 if ard else 0,
            route_code, int(noise_mode), _addr(params), params.size, float(noise),
            _addr(noise_vector) if noise_vector is not None else None, ctypes.byref(err))
        if failed:
            raise FrontendError(take_error(err))
        self._lib = lib
        self.handle = handle.value
        self._finalizer = weakref.finalize(self, _destroy, lib, self.handle)
        self.n, self.dim = n, dim
        self.is_ard = bool(ard)
        self.route = route_code
        self.num_params = params.size
        self._noise_groups = None
        self._num_noise_groups = 0
        if noise_groups is not None:
            groups = np.ascontiguousarray(noise_groups, dtype=np.int32).ravel()
            if groups.size != n:
                raise ValueError(f"noise_groups needs {n} values, got {groups.size}")
            self._noise_groups = groups  # the mapping points into it
            self._num_noise_groups = (int(num_noise_groups) if num_noise_groups is not None
                                      else int(groups.max(initial=-1)) + 1)

    # -- lifetime ------------------------------------------------------------

    def close(self):
        """Releases the object; its handle and routine mapping become invalid."""
        self._finalizer()

    @property
    def closed(self):
        return not self._finalizer.alive

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _check_open(self):
        if self.closed:
            raise FrontendError("reference kernel is closed")

    # -- the provider description ---------------------------------------------

    def provider_info(self, *, kronecker=False, **overrides):
        """The provider-description mapping; `overrides` replace or add keys.
        With kronecker=True it also announces the multi-output pair
        (kronecker_forward_matvec, kronecker_gradient_matvec). An override of
        "n" or "x_ptr" that is not the object's own gets a "provider_ptr" of its
        own, whose routines fail with the error record instead of filling
        blocks of another size."""
        self._check_open()
        p = self.num_params
        info = {
            "provider_ptr": self.handle,
            "n": self.n,
            "num_gradient_params": p,
            "supports_fused_gradient": True,
            "supports_fused_ls_os": p == 2,
            "supports_fused_3param": p == 3,
            "x_ptr": self._lib.norvane_ref_x_ptr(self.handle),
        }
        for name in ROUTINES + (KRONECKER_ROUTINES if kronecker else ()):
            info[name] = routine_address(name)
        info["materialization_mode"] = self.route
        info["is_ard"] = self.is_ard
        info["dim"] = self.dim
        if self._noise_groups is not None:
            info["noise_group_ptr"] = _addr(self._noise_groups)
            info["num_noise_groups"] = self._num_noise_groups
        info.update(overrides)
        if "provider_ptr" not in overrides:
            info["provider_ptr"] = self._stated_handle(info["n"], info["x_ptr"])
        return info

    def _stated_handle(self, n, x_ptr):
        """The handle for a description stating `n` points at `x_ptr`: the
        object's own when they are the object's, else a handle whose routines
        fail (the routines take no point count, so the handle carries it)."""
        own_x = self._lib.norvane_ref_x_ptr(self.handle)
        try:
            n, x_ptr = operator.index(n), operator.index(x_ptr)
        except TypeError:
            return self.handle  # not an integer: the engine refuses the key itself
        if n == self.n and x_ptr == own_x:
            return self.handle
        if not (-2 ** 63 <= n < 2 ** 63 and -2 ** 63 <= x_ptr < 2 ** 64):
            return self.handle  # out of the engine's range: refused there
        return self._lib.norvane_ref_state(self.handle, n, x_ptr % 2 ** 64)

    # -- state -----------------------------------------------------------------

    def update_params(self, params):
        self._check_open()
        params = np.ascontiguousarray(params, dtype=np.float32).ravel()
        if params.size != self.num_params:
            raise ValueError(f"expected {self.num_params} parameters, got {params.size}")
        self._call("update_params", _addr(params))

    @property
    def params(self):
        """Copy of the object's constrained hyperparameters, as last set."""
        self._check_open()
        out = np.empty(self.num_params, np.float32)
        self._call("get_params", _addr(out), out.size)
        return out

    def describe(self):
        """What the object tells the engine it is: a dict of n, dim,
        num_gradient_params and x_ptr."""
        self._check_open()
        shape = ProviderShape()
        self._call("describe", ctypes.byref(shape))
        return {name: getattr(shape, name) for name, _ in ProviderShape._fields_}

    def update_noise(self, noise):
        self._check_open()
        self._lib.norvane_ref_update_noise(self.handle, float(noise))

    @property
    def noise(self):
        self._check_open()
        return self._lib.norvane_ref_get_noise(self.handle)

    @property
    def noise_mode(self):
        self._check_open()
        return self._lib.norvane_ref_get_noise_mode(self.handle)

    @property
    def diagonal_value(self):
        self._check_open()
        return self._lib.norvane_ref_get_diagonal_value(self.handle)

    def get_noise_vector(self):
        """Copy of the object's per-point noise vector."""
        return self._noise_view().copy()

    def set_noise_vector(self, values):
        values = np.asarray(values, dtype=np.float32).ravel()
        if values.size != self.n:
            raise ValueError(f"noise vector needs {self.n} values, got {values.size}")
        self._noise_view()[:] = values

    def _noise_view(self):
        self._check_open()
        address = self._lib.norvane_ref_get_noise_vector_ptr(self.handle)
        return np.ctypeslib.as_array((ctypes.c_float * self.n).from_address(address))

    # -- products (numpy in, numpy out; v of shape (n,) or (n, m)) -------------

    def matvec(self, v):
        """(K + noise) v."""
        v, m = self._block(v, self.n)
        out = self._out(self.n, m)
        self._call("forward_matvec", _addr(out), _addr(v), m)
        return out

    def gradient(self, v, param_index):
        """dK/dtheta_param_index v."""
        v, m = self._block(v, self.n)
        out = self._out(self.n, m)
        self._call("gradient_matvec", _addr(out), _addr(v), m, int(param_index), 0)
        return out

    def fused_gradient(self, v):
        """All derivative products, shape (P, n, m), from one parameter-major block."""
        v, m = self._block(v, self.n)
        out = np.empty((self.num_params, m, self.n), dtype=np.float32)
        self._call("fused_gradient_matvec", _addr(out), _addr(v), m)
        return out.transpose(0, 2, 1)

    def fused_ls_os(self, v):
        """(out_0, out_1) of fused_ls_os_gradient_matvec."""
        v, m = self._block(v, self.n)
        outs = [self._out(self.n, m) for _ in range(2)]
        self._call("fused_ls_os_gradient_matvec", *map(_addr, outs), _addr(v), m)
        return tuple(outs)

    def fused_3param(self, v):
        """(out_0, out_1, out_2) of fused_3param_gradient_matvec: D_0 v, D_2 v, D_1 v."""
        v, m = self._block(v, self.n)
        outs = [self._out(self.n, m) for _ in range(3)]
        self._call("fused_3param_gradient_matvec", *map(_addr, outs), _addr(v), m)
        return tuple(outs)

    def kronecker_matvec(self, v, task_matrix, task_noise, outputscale):
        """outputscale (B (x) K) v + task_noise[t] v; v: (n*T,) or (n*T, m) task-major."""
        B, T = self._task_matrix(task_matrix)
        task_noise = np.ascontiguousarray(task_noise, dtype=np.float32).ravel()
        if task_noise.size != T:
            raise ValueError(f"task_noise needs {T} values, got {task_noise.size}")
        v, m = self._block(v, self.n * T)
        out = self._out(self.n * T, m)
        self._call("kronecker_forward_matvec", _addr(out), _addr(v), _addr(B), _addr(task_noise),
                   m, T, float(outputscale))
        return out

    def kronecker_gradient(self, v, task_matrix, outputscale):
        """The P + 1 blocks of kronecker_gradient_matvec, shape (P + 1, n*T, m)."""
        B, T = self._task_matrix(task_matrix)
        v, m = self._block(v, self.n * T)
        out = np.empty((self.num_params + 1, m, self.n * T), dtype=np.float32)
        self._call("kronecker_gradient_matvec", _addr(out), _addr(v), _addr(B), m, T,
                   float(outputscale))
        return out.transpose(0, 2, 1)

    @staticmethod
    def _task_matrix(task_matrix):
        B = np.ascontiguousarray(task_matrix, dtype=np.float32)
        if B.ndim != 2 or B.shape[0] != B.shape[1] or B.shape[0] < 1:
            raise ValueError(f"task_matrix must be a non-empty square array, got shape {B.shape}")
        return B, B.shape[0]

    def diagonal(self):
        out = np.empty(self.n, dtype=np.float32)
        self._call("extract_diagonal", _addr(out))
        return out

    def cross(self, x_test, v):
        """K(x_test, X) v, shape (n_test, m)."""
        x_test = self._points(x_test)
        v, m = self._block(v, self.n)
        out = self._out(x_test.shape[0], m)
        self._call("cross_matvec", _addr(out), _addr(x_test), _addr(v), x_test.shape[0], m)
        return out

    def diagonal_test(self, x_test):
        x_test = self._points(x_test)
        out = np.empty(x_test.shape[0], dtype=np.float32)
        self._call("extract_diagonal_test", _addr(out), _addr(x_test), x_test.shape[0])
        return out

    def fill_cross(self, x_test):
        """K(X, x_test), shape (n, n_test), from the routine's column-major block."""
        x_test = self._points(x_test)
        out = np.empty((x_test.shape[0], self.n), dtype=np.float32)
        self._call("fill_cross_covariance", _addr(out), _addr(x_test), x_test.shape[0])
        return out.T

    # -- mixed products (cat: a norvane_categorical.PackedCorrelations) ---------

    @staticmethod
    def _cat_args(cat, corr=None):
        corr = cat.corr if corr is None else np.ascontiguousarray(corr, dtype=np.float32)
        return [_addr(cat.codes), _addr(corr), _addr(cat.offsets), _addr(cat.levels),
                cat.num_vars]

    def mixed_matvec(self, v, cat, noise=0.0, corr=None):
        """(K_mixed + noise) v; `corr` replaces the packed matrices (for
        example by a derivative block)."""
        v, m = self._block(v, self.n)
        out = self._out(self.n, m)
        self._call("mixed_forward_matvec", _addr(out), _addr(v), *self._cat_args(cat, corr), m,
                   float(noise))
        return out

    def mixed_fused_gradient(self, v, cat):
        """dK_mixed/dtheta_p v for every p, shape (P, n, m)."""
        v, m = self._block(v, self.n)
        out = np.empty((self.num_params, m, self.n), dtype=np.float32)
        self._call("mixed_fused_gradient_matvec", _addr(out), _addr(v), *self._cat_args(cat), m)
        return out.transpose(0, 2, 1)

    def mixed_cross(self, x_test, test_codes, v, cat):
        """K_mixed(x_test, X) v, shape (n_test, m); test_codes (n_test, num_vars)."""
        x_test = self._points(x_test)
        tc = cat.variable_major(test_codes)
        v, m = self._block(v, self.n)
        out = self._out(x_test.shape[0], m)
        codes, corr, offsets, levels, nv = self._cat_args(cat)
        self._call("mixed_cross_matvec", _addr(out), _addr(x_test), _addr(v), _addr(tc), codes,
                   corr, offsets, levels, nv, x_test.shape[0], m)
        return out

    def mixed_diagonal(self, cat):
        out = np.empty(self.n, dtype=np.float32)
        self._call("mixed_extract_diagonal", _addr(out), *self._cat_args(cat))
        return out

    def mixed_materialize(self, cat):
        self._call("mixed_materialize", *self._cat_args(cat))

    # -- test hooks --------------------------------------------------------------

    def call_count(self, routine):
        """Calls of `routine` since creation or the last reset_call_counts()."""
        self._check_open()
        count = self._lib.norvane_ref_call_count(self.handle, routine.encode())
        if count < 0:
            raise ValueError(f"unknown routine {routine!r}")
        return count

    def call_counts(self):
        """Calls of every routine that reads or changes the object; the
        engine's question of what the object is (describe) is not among them:
        call_count("describe") tells it."""
        return {name: self.call_count(name) for name in ROUTINES + KRONECKER_ROUTINES
                if name != "describe"}

    def shape_counts(self):
        """The routines' calls by column count since creation or the last
        reset_call_counts(): a list of (routine, num_cols, calls, seconds) in
        the order of their first call; seconds is the wall time spent in
        them. num_cols is a block routine's column count (n_test for
        fill_cross_covariance, 0 for routines without a block, -1 for calls
        past the table's room)."""
        self._check_open()
        count = self._lib.norvane_ref_shape_counts(self.handle, None, 0)
        records = (ShapeCount * max(count, 1))()
        count = self._lib.norvane_ref_shape_counts(self.handle, records, count)
        return [(r.routine.decode(), r.num_cols, r.calls, r.nanoseconds * 1e-9)
                for r in records[:count]]

    def reset_call_counts(self):
        self._check_open()
        self._lib.norvane_ref_reset_call_counts(self.handle)

    def fail_on_call(self, routine, k=1):
        """The k-th call of `routine` from now fails with
        "injected failure in <routine> (call <count>)"."""
        self._inject(routine, k, _INJECT_FAIL)

    def nan_on_call(self, routine, k=1):
        """The k-th call of `routine` from now fills its outputs with NaN."""
        self._inject(routine, k, _INJECT_NAN)

    def clear_injections(self):
        self._check_open()
        self._lib.norvane_ref_clear_injections(self.handle)

    def set_panel_width(self, width):
        """Points per side of the kernel tiles of the computed products (0: default)."""
        self._check_open()
        self._lib.norvane_ref_set_panel_width(self.handle, int(width))

    # -- internals ---------------------------------------------------------------

    def _inject(self, routine, k, kind):
        self._check_open()
        err = RoutineError()
        if self._lib.norvane_ref_inject(self.handle, routine.encode(), int(k), kind,
                                        ctypes.byref(err)):
            raise ValueError(take_error(err))

    def _call(self, name, *args):
        self._check_open()
        err = RoutineError()
        if getattr(self._lib, "norvane_ref_" + name)(self.handle, *args, ctypes.byref(err)):
            raise FrontendError(take_error(err))

    def _points(self, x_test):
        x_test = np.ascontiguousarray(x_test, dtype=np.float32)
        if x_test.ndim == 1 and self.dim == 1:
            x_test = x_test.reshape(-1, 1)
        if x_test.ndim != 2 or x_test.shape[1] != self.dim:
            raise ValueError(f"test points must have shape (n_test, {self.dim}), "
                             f"got {x_test.shape}")
        return x_test

    @staticmethod
    def _block(v, rows):
        v = np.asarray(v, dtype=np.float32)
        if v.ndim == 1:
            v = v.reshape(-1, 1)
        if v.ndim != 2 or v.shape[0] != rows:
            raise ValueError(f"block must have {rows} rows, got shape {v.shape}")
        return np.asfortranarray(v), v.shape[1]

    @staticmethod
    def _out(rows, cols):
        return np.empty((rows, cols), dtype=np.float32, order="F")
