"""Valid positional arguments for each of the engine's 18 Python functions, on
one small problem of the reference front end (n = 12 points in two dimensions,
one categorical variable of three levels, two tasks, two latents), so that a
table of refusals can spoil one argument at a time in every function it
applies to.

    call = build("predict_multi_output", problem)
    call.args[call.index["test_inputs"]] = ...
    call.invoke()
    call.close()
"""
import numpy as np

import norvane_categorical as nc
import norvane_jit_engine as engine
import norvane_jit_engine_lmc as lmc
import norvane_jit_engine_mixed as mixed
import norvane_jit_engine_mixed_prediction_exact as mixed_exact
import norvane_jit_engine_mixed_prediction_love as mixed_love
import norvane_jit_engine_mixed_prediction_mean as mixed_mean
import norvane_jit_engine_multi_output as mo
import norvane_jit_engine_prediction as cache_module
import norvane_reference as ref

N, DIM, N_TEST, T = 12, 2, 5, 2
PARAMS = np.array([0.8, 1.0], np.float32)
NOISE = 0.1
MEAN = 0.2
RANK = 8  # Lanczos rank of the LOVE calls
SPEC = [("cr", 3)]
SPEC_FIELD = [{"levels": 3, "kernel_type": "cr"}]
NUM_CAT = 3  # parameters of one "cr" variable of three levels

MODULES = (engine, cache_module, mixed, mixed_exact, mixed_love, mixed_mean, mo, lmc)

FUNCTIONS = (
    "train", "predict", "benchmark_provider_ops", "prepare_prediction_cache",
    "predict_with_cache", "destroy_prediction_cache", "train_mixed", "predict_mixed_exact",
    "predict_mixed_love", "predict_mixed_mean_only", "train_multi_output",
    "predict_multi_output", "sample_multi_output_pathwise", "train_multi_output_mixed",
    "predict_multi_output_mixed", "sample_multi_output_mixed_pathwise", "train_lmc",
    "train_lmc_mixed",
)
TRAINERS = ("train", "train_mixed", "train_multi_output", "train_multi_output_mixed",
            "train_lmc", "train_lmc_mixed")
# Functions that take test inputs and compare their width with the description.
WITH_TEST_INPUTS = ("predict", "predict_with_cache", "predict_mixed_exact", "predict_mixed_love",
                    "predict_mixed_mean_only", "predict_multi_output",
                    "sample_multi_output_pathwise", "predict_multi_output_mixed",
                    "sample_multi_output_mixed_pathwise")
# Functions whose categorical variables come with a kernel type.
WITH_CATEGORICAL_SPEC = ("train_mixed", "train_multi_output_mixed", "predict_multi_output_mixed",
                         "sample_multi_output_mixed_pathwise", "train_lmc_mixed")
SAMPLERS = ("sample_multi_output_pathwise", "sample_multi_output_mixed_pathwise")
# Functions that take a test-side description (see Call.set_test_side).
WITH_TEST_SIDE = ("predict", "predict_with_cache")
# Functions whose arguments hold one entry per latent (a list of descriptions,
# of parameter arrays, ...).
PER_LATENT = ("train_lmc", "train_lmc_mixed")


class Problem:
    """The data every call is built from; fixed seed."""

    def __init__(self, seed=5):
        rng = np.random.default_rng(seed)
        self.x = rng.uniform(0.0, 3.0, (N, DIM)).astype(np.float32)
        self.x_test = rng.uniform(0.0, 3.0, (N_TEST, DIM)).astype(np.float32)
        self.codes = rng.integers(0, 3, (N, 1)).astype(np.int32)
        self.codes_test = rng.integers(0, 3, (N_TEST, 1)).astype(np.int32)
        self.y = (np.sin(1.5 * self.x[:, 0]) + 0.3 * self.x[:, 1]
                  + 0.1 * rng.standard_normal(N)).astype(np.float32)
        self.targets = np.stack([self.y, np.cos(self.x[:, 1]).astype(np.float32)], axis=1)
        self.task_matrix = np.array([[1.0, 0.3], [0.3, 0.8]], np.float32)
        self.task_noise = np.full(T, 0.1, np.float32)
        self.latent_weights = rng.standard_normal((N, T)).astype(np.float32)
        self.mixing = np.array([[0.8, -0.6], [0.6, 0.8]], np.float32)
        self.latent_scales = np.array([1.2, 0.4], np.float32)
        self.rhs = rng.standard_normal((N, T)).astype(np.float32)
        self.raw_cat = np.array([-0.5, 0.8, 1.5], np.float32)
        self.cat = nc.PackedCorrelations(self.codes,
                                         nc.correlations(SPEC, nc.constrain(SPEC, self.raw_cat)))


class Call:
    """One function with valid positional arguments. `index` maps argument
    names to positions; `kernels` are the covariance objects whose routine
    calls the front end counts. train_mixed takes its arguments as one list."""

    def __init__(self, name, module, args, index, kernels, single=False):
        self.name, self.module, self.args, self.index = name, module, args, index
        self.kernels, self.single = kernels, single
        self._cleanup = []

    @property
    def per_latent(self):
        return self.name in PER_LATENT

    def invoke(self, **kwargs):
        fn = getattr(self.module, self.name)
        return fn(self.args, **kwargs) if self.single else fn(*self.args, **kwargs)

    def get(self, name):
        return self.args[self.index[name]]

    def set(self, name, value):
        self.args[self.index[name]] = value

    def set_test_side(self, info):
        """Gives the call `info` as its test-side description, its last
        argument, with the arguments before it at their values of the table's
        problem (predict: no skip, automatic blocks, zero weights, no root)."""
        if self.name == "predict":
            self.args[11:] = [False, 0, np.zeros(N, np.float32), None, info]
        elif self.name == "predict_with_cache":
            self.args[7:] = [100, 1e-3, 10, RANK, False, 0, info]
        else:
            raise ValueError(f"{self.name} takes no test-side description")

    def description(self):
        """The provider description (of the first latent), changed in place by
        the caller."""
        info = self.args[0]
        return info[0] if self.per_latent else info

    def call_count(self):
        return sum(sum(k.call_counts().values()) for k in self.kernels)

    def reset_call_counts(self):
        for k in self.kernels:
            k.reset_call_counts()

    def close(self):
        for fn in reversed(self._cleanup):
            fn()
        for k in self.kernels:
            k.close()


def _names(*names):
    return {name: i for i, name in enumerate(names)}


def _kernel(p, noise=NOISE, params=PARAMS):
    return ref.ReferenceKernel(p.x, params, noise=noise)


def _train(p):
    k = _kernel(p)
    args = [k.provider_info(), p.y.copy(), PARAMS.copy(), NOISE, 2, 0.05, 8, 100, 1e-3, 5, False,
            False, True, 30, 0.5, 0, MEAN]
    index = _names("provider_info", "train_targets", "initial_params", "initial_noise",
                   "max_iter", "lr", "num_probes", "max_cg_iter", "cg_tol", "precond_rank",
                   "verbose", "use_cosine_lr", "use_preconditioner", "max_tridiag_iter",
                   "precond_rebuild_threshold", "precond_method", "constant_mean")
    return Call("train", engine, args, index, [k])


PREDICT_NAMES = ("provider_info", "train_targets", "test_inputs", "params", "noise",
                 "mean_offset", "variance_method", "max_cg_iter", "cg_tol",
                 "exact_precond_rank", "lanczos_rank_override", "skip_provider_state_update",
                 "exact_block_cols_override", "cached_alpha", "cached_lanczos_root")


def _predict(p):
    k = _kernel(p)
    args = [k.provider_info(), p.y.copy(), p.x_test.copy(), PARAMS.copy(), NOISE, MEAN, 1, 100,
            1e-3, 10, RANK]
    return Call("predict", engine, args, _names(*PREDICT_NAMES), [k])


def _benchmark(p):
    k = _kernel(p)
    args = [k.provider_info(), np.ones(N, np.float32), 1, 0, 1, 0]
    index = _names("provider_info", "rhs", "num_cols", "op_code", "repeats", "warmup")
    return Call("benchmark_provider_ops", cache_module, args, index, [k])


PREPARE_NAMES = ("provider_info", "train_targets", "params", "noise", "mean_offset",
                 "variance_method", "max_cg_iter", "cg_tol", "exact_precond_rank",
                 "lanczos_rank_override", "skip_provider_state_update", "cached_alpha",
                 "cached_lanczos_root")


def _prepare(p):
    k = _kernel(p)
    args = [k.provider_info(), p.y.copy(), PARAMS.copy(), NOISE, MEAN, 1, 100, 1e-3, 10, RANK,
            False]
    call = Call("prepare_prediction_cache", cache_module, args, _names(*PREPARE_NAMES), [k])
    real_invoke = call.invoke

    def invoke(**kwargs):
        # A prepared cache is destroyed with the call's objects.
        out = real_invoke(**kwargs)
        call._cleanup.append(lambda: cache_module.destroy_prediction_cache(out["cache_handle"]))
        return out

    call.invoke = invoke
    return call


def _predict_with_cache(p):
    k = _kernel(p)
    info = k.provider_info()
    cache = cache_module.prepare_prediction_cache(info, p.y, PARAMS, NOISE, MEAN, 1, 100, 1e-3,
                                                  10, RANK, False)
    args = [k.provider_info(), cache["cache_handle"], p.x_test.copy(), PARAMS.copy(), NOISE, MEAN,
            1]
    index = _names("provider_info", "cache_handle", "test_inputs", "params", "noise",
                   "mean_offset", "variance_method")
    call = Call("predict_with_cache", cache_module, args, index, [k])
    call._cleanup.append(lambda: cache_module.destroy_prediction_cache(cache["cache_handle"]))
    return call


def _destroy(p):
    return Call("destroy_prediction_cache", cache_module, [0], _names("cache_handle"), [])


def _train_mixed(p):
    k = _kernel(p)
    args = [k.provider_info(), p.y.copy(), PARAMS.copy(), NOISE, p.codes.copy(),
            [dict(v) for v in SPEC_FIELD], np.zeros(NUM_CAT, np.float32), 2, 0.05, 8, 100, 1e-3,
            5, False, 0, 0, False, 10, 1e-4]
    index = _names("provider_info", "train_targets", "initial_params", "initial_noise",
                   "categorical_codes", "categorical_spec", "initial_cat_params", "max_iter", "lr",
                   "num_probes", "max_cg_iter", "cg_tol", "precond_rank", "verbose",
                   "training_route_code", "precond_method", "enable_early_stopping",
                   "early_stop_patience", "early_stop_tol")
    return Call("train_mixed", mixed, args, index, [k], single=True)


MIXED_PREDICTION_NAMES = (
    "provider_info", "train_targets", "test_inputs", "train_categorical_codes",
    "test_categorical_codes", "kernel_params", "scalar_noise", "mean_offset",
    "categorical_correlations", "categorical_matrix_offsets", "categorical_levels", "n_train",
    "n_test", "input_dim", "num_cat_vars", "max_cg_iter", "cg_tol", "unused",
    "lanczos_rank_override", "training_route_code")


def _mixed_prediction(name, module):
    def build(p):
        k = _kernel(p)
        args = [k.provider_info(), p.y.copy(), p.x_test.copy(), p.cat.codes.copy(),
                p.cat.variable_major(p.codes_test), PARAMS.copy(), NOISE, MEAN, p.cat.corr.copy(),
                p.cat.offsets.copy(), p.cat.levels.copy(), N, N_TEST, DIM, p.cat.num_vars, 100,
                1e-3, 0, RANK, 0]
        return Call(name, module, args, _names(*MIXED_PREDICTION_NAMES), [k])
    return build


def _train_multi_output(p):
    k = _kernel(p)
    args = [k.provider_info(), p.targets.copy(), PARAMS.copy(), np.array([True, False]),
            np.full(T, 0.1, np.float32), 1.0, np.zeros(T, np.float32), T, 2, 0.05, -1, False, 8,
            100, 1e-3, 5, 0, 0.5, 30, 10, 0.0]
    index = _names("provider_info", "train_targets", "initial_params", "trainable_mask",
                   "initial_noise_per_task", "initial_outputscale", "initial_mean_per_task",
                   "num_tasks", "max_iter", "lr", "task_rank", "verbose", "num_probes",
                   "max_cg_iter", "cg_tol", "precond_rank", "precond_method",
                   "precond_rebuild_threshold", "max_tridiag_iter", "early_stop_patience",
                   "early_stop_tol", "use_cosine_lr", "observation_noise")
    return Call("train_multi_output", mo, args, index, [k])


def _predict_multi_output(p):
    k = _kernel(p)
    args = [k.provider_info(), p.latent_weights.copy(), p.mixing.copy(), p.latent_scales.copy(),
            p.x_test.copy(), PARAMS.copy(), NOISE, 1, 100, 1e-3, 10, RANK]
    index = _names("provider_info", "latent_weights", "mixing_matrix", "latent_scales",
                   "test_inputs", "kernel_params", "shared_noise", "variance_method",
                   "max_cg_iter", "cg_tol", "exact_precond_rank", "lanczos_rank_override")
    return Call("predict_multi_output", mo, args, index, [k])


def _sample_multi_output(p):
    k = _kernel(p)
    args = [k.provider_info(), p.rhs.copy(), p.task_matrix.copy(), p.x_test.copy(),
            PARAMS.copy(), p.task_noise.copy(), 100, 1e-3]
    index = _names("provider_info", "pathwise_rhs", "task_matrix", "test_inputs",
                   "kernel_params", "task_noise", "max_cg_iter", "cg_tol")
    return Call("sample_multi_output_pathwise", mo, args, index, [k])


def _train_multi_output_mixed(p):
    k = _kernel(p)
    args = [k.provider_info(), p.targets.copy(), PARAMS.copy(), np.full(T, 0.2, np.float32),
            1.0, np.zeros(T, np.float32), T, p.codes.copy(), [dict(v) for v in SPEC_FIELD],
            np.zeros(NUM_CAT, np.float32), 2, 0.05, -1, False, 8, 100, 1e-3, 5, 1, 0.1, 0, 30, 5,
            0.0]
    index = _names("provider_info", "train_targets", "initial_params", "initial_noise_per_task",
                   "initial_outputscale", "initial_mean_per_task", "num_tasks",
                   "categorical_codes", "categorical_spec", "initial_cat_params", "max_iter", "lr",
                   "task_rank", "verbose", "num_probes", "max_cg_iter", "cg_tol", "precond_rank",
                   "precond_method", "precond_rebuild_threshold", "training_route_code",
                   "max_tridiag_iter", "early_stop_patience", "early_stop_tol")
    return Call("train_multi_output_mixed", mo, args, index, [k])


def _predict_multi_output_mixed(p):
    k = _kernel(p)
    args = [k.provider_info(), p.latent_weights.copy(), p.mixing.copy(), p.latent_scales.copy(),
            p.x_test.copy(), PARAMS.copy(), NOISE, p.codes.copy(), p.codes_test.copy(),
            p.raw_cat.copy(), [dict(v) for v in SPEC_FIELD], 1, 100, 1e-3, 0, RANK]
    index = _names("provider_info", "latent_weights", "mixing_matrix", "latent_scales",
                   "test_inputs", "kernel_params", "shared_noise", "categorical_codes",
                   "test_categorical_codes", "categorical_params", "categorical_spec",
                   "variance_method", "max_cg_iter", "cg_tol", "reserved_integer",
                   "lanczos_rank_override")
    return Call("predict_multi_output_mixed", mo, args, index, [k])


def _sample_multi_output_mixed(p):
    k = _kernel(p)
    args = [k.provider_info(), p.rhs.copy(), p.task_matrix.copy(), p.x_test.copy(),
            PARAMS.copy(), p.task_noise.copy(), p.codes.copy(), p.codes_test.copy(),
            p.raw_cat.copy(), [dict(v) for v in SPEC_FIELD], 100, 1e-3, 0]
    index = _names("provider_info", "pathwise_rhs", "task_matrix", "test_inputs",
                   "kernel_params", "task_noise", "categorical_codes", "test_categorical_codes",
                   "categorical_params", "categorical_spec", "max_cg_iter", "cg_tol",
                   "training_route_code")
    return Call("sample_multi_output_mixed_pathwise", mo, args, index, [k])


def _latent_kernels(p):
    return [_kernel(p, noise=0.0, params=[0.7, 1.0]), _kernel(p, noise=0.0, params=[1.5, 1.0])]


def _train_lmc(p):
    ks = _latent_kernels(p)
    args = [[k.provider_info() for k in ks], [PARAMS.copy(), PARAMS.copy()],
            [np.array([True, True]), np.array([True, True])], p.targets.copy(), T, 2, 0.05, False,
            4, 50, 0.01, 5, 0, 0.5, 20, np.full(T, 0.2, np.float32), None, False,
            np.zeros(T, np.float32)]
    index = _names("latent_provider_infos", "initial_params_per_latent",
                   "trainable_masks_per_latent", "train_targets", "num_tasks", "max_iter", "lr",
                   "verbose", "num_probes", "max_cg_iter", "cg_tol", "precond_rank",
                   "precond_method", "precond_rebuild_threshold", "max_tridiag_iter",
                   "initial_noise_per_task", "observation_noise", "use_fixed_noise",
                   "initial_mean_per_task")
    return Call("train_lmc", lmc, args, index, ks)


def _train_lmc_mixed(p):
    ks = _latent_kernels(p)
    args = [[k.provider_info() for k in ks], [PARAMS.copy(), PARAMS.copy()], p.targets.copy(), T,
            [p.codes.copy(), p.codes.copy()], [[dict(v) for v in SPEC_FIELD] for _ in ks],
            [np.zeros(NUM_CAT, np.float32), np.zeros(NUM_CAT, np.float32)], 2, 0.05, False, 4, 50,
            0.01, 5, 0, 0.5, 20, np.full(T, 0.2, np.float32), None, False,
            np.zeros(T, np.float32), 0]
    index = _names("provider_infos", "initial_params_per_latent", "train_targets", "num_tasks",
                   "categorical_codes_per_latent", "categorical_spec_per_latent",
                   "initial_cat_params_per_latent", "max_iter", "lr", "verbose", "num_probes",
                   "max_cg_iter", "cg_tol", "precond_rank", "precond_method",
                   "precond_rebuild_threshold", "max_tridiag_iter", "initial_noise_per_task",
                   "observation_noise", "use_fixed_observation_noise", "initial_mean_per_task",
                   "training_route_code")
    return Call("train_lmc_mixed", lmc, args, index, ks)


BUILDERS = {
    "train": _train,
    "predict": _predict,
    "benchmark_provider_ops": _benchmark,
    "prepare_prediction_cache": _prepare,
    "predict_with_cache": _predict_with_cache,
    "destroy_prediction_cache": _destroy,
    "train_mixed": _train_mixed,
    "predict_mixed_exact": _mixed_prediction("predict_mixed_exact", mixed_exact),
    "predict_mixed_love": _mixed_prediction("predict_mixed_love", mixed_love),
    "predict_mixed_mean_only": _mixed_prediction("predict_mixed_mean_only", mixed_mean),
    "train_multi_output": _train_multi_output,
    "predict_multi_output": _predict_multi_output,
    "sample_multi_output_pathwise": _sample_multi_output,
    "train_multi_output_mixed": _train_multi_output_mixed,
    "predict_multi_output_mixed": _predict_multi_output_mixed,
    "sample_multi_output_mixed_pathwise": _sample_multi_output_mixed,
    "train_lmc": _train_lmc,
    "train_lmc_mixed": _train_lmc_mixed,
}
assert tuple(BUILDERS) == FUNCTIONS


def build(name, problem):
    """The Call of function `name` on `problem`; close() it when done."""
    return BUILDERS[name](problem)


def built_calls(problem):
    """A fixture's body: yields build(name) -> Call on `problem`, then closes
    every call built."""
    built = []

    def make(name):
        built.append(build(name, problem))
        return built[-1]

    yield make
    for call in built:
        call.close()
