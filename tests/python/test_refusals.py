"""One table of refusals for all 18 functions of the engine: every case runs
through every function it applies to, so that no family lacks a check that
the others have. Each case spoils one argument of a valid call
(all_functions.py) and expects a plain Exception whose text names the argument
and the nature of the problem, raised before any routine of the front end was
called, with no device object left behind in any module."""
import re

import numpy as np
import pytest

import all_functions as af
import norvane_reference as ref
from binding_test_support import NO_DEVICE_OBJECTS, raises_exception


def all_of(*patterns):
    """A regex that matches a text containing every pattern, in any order."""
    return "(?s)^" + "".join(f"(?=.*(?:{p}))" for p in patterns)


def named(argument):
    """The argument's name as a pattern: '_' may be written as a space,
    "params" as "parameters" and "cat" as "categorical"."""
    pattern = re.escape(argument).replace("params", "param(?:eter)?s")
    pattern = re.sub(r"\bcat_|_cat_", lambda m: m.group(0).replace("cat", "cat(?:egorical)?"),
                     pattern)
    return pattern.replace("_", "[_ ]")


@pytest.fixture(scope="module")
def problem():
    return af.Problem()


@pytest.fixture(autouse=True)
def no_device_objects_left():
    for module in af.MODULES:
        module._inject_device_failure("alloc", 0)
    yield
    for module in af.MODULES:
        assert module._live_device_counts() == NO_DEVICE_OBJECTS, module.__name__


@pytest.fixture
def calls(problem):
    """build(name) -> Call; every call built is closed after the test."""
    built = []

    def make(name):
        built.append(af.build(name, problem))
        return built[-1]

    yield make
    for call in built:
        call.close()


@pytest.mark.parametrize("name", af.FUNCTIONS)
def test_the_valid_calls_run_and_call_the_routines(calls, name):
    """The table's fixtures are valid: each case spoils exactly one thing, and
    'no routine was called' is a real observation."""
    call = calls(name)
    call.reset_call_counts()
    call.invoke()
    assert name == "destroy_prediction_cache" or call.call_count() > 0


# --- the spoilers ---------------------------------------------------------------------
#
# Each returns the pattern the refusal must match.

def keyword_argument(call):
    invoke = call.invoke
    call.invoke = lambda: invoke(bogus_option=1)
    return all_of("keyword", "'bogus_option'", "positional")


def routine_address(address):
    def spoil(call):
        call.description()["update_params"] = address
        return all_of("'update_params'", f"address {address}\\b")
    return spoil


def missing_key(call):
    del call.description()["update_params"]
    return re.escape("missing key 'update_params'")


def missing_dim(call):
    del call.description()["dim"]
    return all_of("'dim'", "missing")


def input_width(width):
    def spoil(call):
        x = call.get("test_inputs")
        call.set("test_inputs", np.ascontiguousarray(
            np.hstack([x, x])[:, :width] if width > af.DIM else x[:, :width]))
        if "input_dim" in call.index:  # the mixed predictions also take the width itself
            call.set("input_dim", width)
        return all_of("test_inputs", r"\bdim\b", f"\\b{width}\\b")
    return spoil


def parameter_name(call):
    return next(n for n in ("initial_params_per_latent", "initial_params", "kernel_params",
                            "params") if n in call.index)


def parameter_count(change):
    """One value more or fewer than described, or a description that claims
    one fewer than given (the case that corrupted the heap)."""
    def spoil(call):
        name = parameter_name(call)
        if change == "described fewer":
            call.description()["num_gradient_params"] = len(af.PARAMS) - 1
        else:
            params = np.append(af.PARAMS, 1.0) if change == "one more" else af.PARAMS[:-1]
            if call.per_latent:
                call.get(name)[0] = params
            else:
                call.set(name, params)
        base = name.replace("_per_latent", "")
        return all_of(named(base), "num_gradient_params|gradient params|expected|match")
    return spoil


def with_nan(value):
    a = np.array(value, dtype=np.float32)
    a.reshape(-1)[min(1, a.size - 1)] = np.nan
    return a


def nan_in(argument):
    def spoil(call):
        if argument == "x_host":  # the training inputs, in the description
            call.description()["x_host"] = with_nan(np.ones((af.N, af.DIM)))
        elif argument in ("cached_alpha", "cached_lanczos_root"):
            # A root of the call's rank, so that it is used.
            cached = {"cached_alpha": np.zeros(af.N, np.float32),
                      "cached_lanczos_root": np.ones(af.N * af.RANK, np.float32)}
            cached[argument] = with_nan(cached[argument])
            if call.name == "predict":  # skip_provider_state_update, exact_block_cols_override
                call.args += [False, 0]
            call.args += list(cached.values())
        elif argument == "observation_noise":
            value = np.full((af.N, af.T), 0.01, np.float32)
            if call.name == "train_multi_output":
                call.args += [False, with_nan(value)]  # use_cosine_lr, observation_noise
            else:
                call.set("observation_noise", with_nan(value))
                flag = next(n for n in call.index if n.startswith("use_fixed"))
                call.set(flag, True)
        elif argument.endswith("_per_latent"):
            call.get(argument)[0] = with_nan(call.get(argument)[0])
        else:
            call.set(argument, with_nan(call.get(argument)))
        name = argument.replace("_per_latent", "")
        return all_of(named(name), "finite")
    return spoil


# Every caller-supplied float array of every function.
FLOAT_ARRAYS = {
    "train": ["train_targets", "initial_params", "x_host"],
    "predict": ["train_targets", "test_inputs", "params", "cached_alpha", "cached_lanczos_root"],
    "benchmark_provider_ops": ["rhs"],
    "prepare_prediction_cache": ["train_targets", "params", "cached_alpha", "cached_lanczos_root"],
    "predict_with_cache": ["test_inputs", "params"],
    "train_mixed": ["train_targets", "initial_params", "initial_cat_params"],
    "predict_mixed_exact": ["train_targets", "test_inputs", "kernel_params",
                            "categorical_correlations"],
    "predict_mixed_love": ["train_targets", "test_inputs", "kernel_params",
                           "categorical_correlations"],
    "predict_mixed_mean_only": ["train_targets", "test_inputs", "kernel_params",
                                "categorical_correlations"],
    "train_multi_output": ["train_targets", "initial_params", "initial_noise_per_task",
                           "initial_mean_per_task", "observation_noise"],
    "predict_multi_output": ["latent_weights", "mixing_matrix", "latent_scales", "test_inputs",
                             "kernel_params"],
    "sample_multi_output_pathwise": ["pathwise_rhs", "task_matrix", "test_inputs",
                                     "kernel_params", "task_noise"],
    "train_multi_output_mixed": ["train_targets", "initial_params", "initial_noise_per_task",
                                 "initial_mean_per_task", "initial_cat_params"],
    "predict_multi_output_mixed": ["latent_weights", "mixing_matrix", "latent_scales",
                                   "test_inputs", "kernel_params", "categorical_params"],
    "sample_multi_output_mixed_pathwise": ["pathwise_rhs", "task_matrix", "test_inputs",
                                           "kernel_params", "task_noise", "categorical_params"],
    "train_lmc": ["initial_params_per_latent", "train_targets", "initial_noise_per_task",
                  "observation_noise", "initial_mean_per_task"],
    "train_lmc_mixed": ["initial_params_per_latent", "train_targets",
                        "initial_cat_params_per_latent", "initial_noise_per_task",
                        "observation_noise", "initial_mean_per_task"],
}
assert set(FLOAT_ARRAYS) == set(af.FUNCTIONS) - {"destroy_prediction_cache"}


def task_matrix(matrix, nature):
    def spoil(call):
        call.set("task_matrix", np.array(matrix, np.float32))
        return all_of("task_matrix", nature)
    return spoil


def iteration_cap(argument):
    def spoil(call):
        call.set(argument, 0)
        return all_of(named(argument), r"at least 1|>= ?1|positive")
    return spoil


def kernel_type(call):
    spec = [{"levels": 3, "kernel_type": "GD"}]  # the names are lower case
    if call.per_latent:
        call.get("categorical_spec_per_latent")[0] = spec
    else:
        call.set("categorical_spec", spec)
    return all_of(r"kernel[_ ]type", "GD")


NOISE_ARGUMENT = {
    "train": "initial_noise", "train_mixed": "initial_noise",
    "train_multi_output": "initial_noise_per_task",
    "train_multi_output_mixed": "initial_noise_per_task",
    "train_lmc": "initial_noise_per_task", "train_lmc_mixed": "initial_noise_per_task",
}


def initial_noise(value):
    def spoil(call):
        argument = NOISE_ARGUMENT[call.name]
        if argument.endswith("_per_task"):
            call.set(argument, np.array([0.2, value], np.float32))
        else:
            call.set(argument, value)
        return all_of(named("initial_noise"), r"above 0|positive|> ?0")
    return spoil


WITH_DESCRIPTION = tuple(n for n in af.FUNCTIONS if n != "destroy_prediction_cache")
WITH_PARAMETERS = tuple(n for n in WITH_DESCRIPTION if n != "benchmark_provider_ops")
# train_mixed's Lanczos cap is fixed, not an argument.
WITH_TRIDIAG_CAP = tuple(n for n in af.TRAINERS if n != "train_mixed")

CASES = [
    ("keyword argument", af.FUNCTIONS, keyword_argument),
    ("routine address 0", WITH_DESCRIPTION, routine_address(0)),
    ("routine address -1", WITH_DESCRIPTION, routine_address(-1)),
    ("missing description key", WITH_DESCRIPTION, missing_key),
    ("description without dim", af.WITH_TEST_INPUTS, missing_dim),
    ("test inputs narrower", af.WITH_TEST_INPUTS, input_width(af.DIM - 1)),
    ("test inputs wider", af.WITH_TEST_INPUTS, input_width(af.DIM + 1)),
    ("one parameter more", WITH_PARAMETERS, parameter_count("one more")),
    ("one parameter fewer", WITH_PARAMETERS, parameter_count("one fewer")),
    ("description claims fewer parameters", WITH_PARAMETERS, parameter_count("described fewer")),
    ("task matrix not symmetric", af.SAMPLERS,
     task_matrix([[1.0, 0.5], [0.1, 0.8]], "symmetric")),
    ("task matrix indefinite", af.SAMPLERS,
     task_matrix([[1.0, 2.0], [2.0, 1.0]], "semi-?definite|PSD|eigenvalue")),
    ("task matrix negative", af.SAMPLERS,
     task_matrix([[-1.0, 0.0], [0.0, -1.0]], "semi-?definite|PSD|eigenvalue")),
    ("max_cg_iter 0", af.TRAINERS, iteration_cap("max_cg_iter")),
    ("max_tridiag_iter 0", WITH_TRIDIAG_CAP, iteration_cap("max_tridiag_iter")),
    ("unknown kernel type", af.WITH_CATEGORICAL_SPEC, kernel_type),
    ("initial noise 0", af.TRAINERS, initial_noise(0.0)),
    ("initial noise negative", af.TRAINERS, initial_noise(-0.1)),
]

def _row(name, spoil, row_id):
    return pytest.param(name, spoil, id=row_id)


ROWS = [_row(name, spoil, f"{name}-{case}") for case, functions, spoil in CASES
        for name in functions]
ROWS += [_row(name, nan_in(argument), f"{name}-nan in {argument}")
         for name, arguments in FLOAT_ARRAYS.items() for argument in arguments]


@pytest.mark.parametrize("name, spoil", ROWS)
def test_refused_before_any_routine_runs(calls, name, spoil):
    call = calls(name)
    pattern = spoil(call)
    call.reset_call_counts()
    with raises_exception(pattern):
        call.invoke()
    assert call.call_count() == 0


# --- descriptions that misstate their covariance object ---------------------------------
#
# The routines take no point count: the caller sizes its blocks by the
# description's n. A description that states another size or other inputs than
# its object's gets routines that fail with their error record instead of
# filling blocks of the object's size; every array of the call agrees with the
# description, so only the front end can tell.

def _misstated(call, what):
    """Replaces each description of the call by one that misstates its object;
    returns the pattern of the routine's refusal."""
    infos = call.args[0] if call.per_latent else [call.args[0]]
    for info in infos:
        kern = next(k for k in call.kernels if k.handle == info["provider_ptr"])
        if what == "n":
            # An object over twice the points, described with the call's n.
            rng = np.random.default_rng(3)
            big = ref.ReferenceKernel(rng.uniform(0.0, 3.0, (2 * kern.n, kern.dim)),
                                      [1.0] * kern.num_params, ard=kern.is_ard)
            call._cleanup.append(big.close)
            info.update(big.provider_info(n=kern.n))
        else:
            # The object's own inputs from the second point on.
            info.update(kern.provider_info(x_ptr=info["x_ptr"] + 4 * kern.dim))
    if call.name == "predict_with_cache":
        return "prediction cache was prepared for another training set"
    if what == "n":
        return all_of(rf"description gives n = {af.N}", rf"object has {2 * af.N} points")
    return all_of("description's x_ptr", "not the address of", "training inputs")


@pytest.mark.parametrize("what", ["n", "x_ptr"])
@pytest.mark.parametrize("name", WITH_DESCRIPTION)
def test_a_description_that_misstates_its_object_gets_no_product(calls, name, what):
    call = calls(name)
    pattern = _misstated(call, what)
    call.reset_call_counts()
    with raises_exception(pattern):
        call.invoke()
    assert call.call_count() == 0
