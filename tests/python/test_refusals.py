"""One table of refusals for all 18 functions of the engine: every case runs
through every function it applies to, so that no family lacks a check that
the others have. Each case spoils one argument of a valid call
(all_functions.py) and expects a plain Exception whose text names the argument
and the nature of the problem, raised before any routine of the front end was
called, with no device object left behind in any module."""
import gc
import re

import numpy as np
import pytest

import all_functions as af
import norvane_reference as ref
from binding_test_support import (device_objects_released_in, objects_put_back,
                                  raises_exception)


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
    yield from device_objects_released_in(af.MODULES)


@pytest.fixture
def calls(problem):
    """build(name) -> Call; every call built is closed after the test."""
    yield from af.built_calls(problem)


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
            # A front end without `describe`, whose description is trusted:
            # the arrays are measured against it.
            del call.description()["describe"]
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


def valid_array(call, argument):
    """A fresh copy of the valid value of array `argument` of `call` (latent
    0's for a per-latent argument)."""
    extra = {"x_host": np.ones((af.N, af.DIM)), "cached_alpha": np.zeros(af.N),
             "cached_lanczos_root": np.ones(af.N * af.RANK),
             "observation_noise": np.full((af.N, af.T), 0.01)}
    if argument in extra:
        return extra[argument].astype(np.float32)
    value = call.get(argument)
    return np.array(value[0] if argument.endswith("_per_latent") else value, np.float32)


def put_array(call, argument, array):
    """Passes `array` as `argument` of `call` (as latent 0's for a per-latent
    argument), with whatever else makes the call read it."""
    if argument == "x_host":  # the training inputs, in the description
        call.description()["x_host"] = array
    elif argument in ("cached_alpha", "cached_lanczos_root"):
        # A root of the call's rank, so that it is used.
        cached = {name: valid_array(call, name) for name in ("cached_alpha", "cached_lanczos_root")}
        cached[argument] = array
        if call.name == "predict":  # skip_provider_state_update, exact_block_cols_override
            call.args += [False, 0]
        call.args += list(cached.values())
    elif argument == "observation_noise":
        if call.name == "train_multi_output":
            call.args += [False, array]  # use_cosine_lr, observation_noise
        else:
            call.set("observation_noise", array)
            flag = next(n for n in call.index if n.startswith("use_fixed"))
            call.set(flag, True)
    elif argument.endswith("_per_latent"):
        call.get(argument)[0] = array
    else:
        call.set(argument, array)


def nan_in(argument):
    def spoil(call):
        put_array(call, argument, with_nan(valid_array(call, argument)))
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


def zero_task_noise(matrix):
    """A PSD task matrix that is singular, with zero task noise: the system
    has no inverse at any kernel scale, and the solve ran away to a correction
    of 1e7. (A noise that is tiny but not 0 is judged against the kernel's
    diagonal, which takes a routine: test_short_solves.py.)"""
    def spoil(call):
        call.set("task_matrix", np.array(matrix, np.float32))
        call.set("task_noise", np.zeros(af.T, np.float32))
        return all_of(function_named(call), "singular", "task_matrix", "task_noise")
    return spoil


def correlation_matrix(matrix, nature):
    """The one categorical variable's 3 x 3 matrix replaced by `matrix`."""
    def spoil(call):
        call.set("categorical_correlations", np.array(matrix, np.float32).ravel())
        return all_of("categorical_correlations", "categorical variable 0", nature)
    return spoil


def iteration_cap(argument):
    def spoil(call):
        call.set(argument, 0)
        return all_of(named(argument), r"at least 1|>= ?1|positive")
    return spoil


def probes_beyond_memory(call):
    # 10^13 probes on 12 points: hundreds of terabytes of solve workspace,
    # refused on any machine before anything is allocated.
    call.set("num_probes", 10**13)
    return all_of(named("num_probes"), "memory")


def set_spec(call, spec):
    """Puts `spec` in the call (the first latent's of a per-latent call) and
    returns the argument's name as a pattern."""
    if call.per_latent:
        call.get("categorical_spec_per_latent")[0] = spec
    else:
        call.set("categorical_spec", spec)
    return "categorical_spec_per_latent\\[0\\]" if call.per_latent else "categorical_spec"


def kernel_type(call):
    set_spec(call, [{"levels": 3, "kernel_type": "GD"}])  # the names are lower case
    return all_of(r"kernel[_ ]type", "GD")


def function_named(call):
    """The function's name as a pattern, at the start of the text."""
    return "^" + re.escape(call.name)


def after_function(call, pattern):
    """`pattern` after the function's name at the start of the text (and
    after the entry of an LMC latent's description)."""
    return function_named(call) + r": (?:argument \d+ \(\w+\)\[\d+\]: )?" + pattern


ENTRY_FORM = re.escape('{"levels": L, "kernel_type": K}')


def spec_form(form):
    """A categorical spec of the wrong form: refused naming the function,
    the argument and the expected mapping, never as a missing key of the
    provider description or with the interpreter's bare text."""
    def spoil(call):
        entry = dict(af.SPEC_FIELD[0])
        if form == "entry without levels":
            del entry["levels"]
            name = set_spec(call, [entry])
            return all_of(function_named(call), name + r"\[0\]", '"levels"', ENTRY_FORM)
        if form == "(kind, levels) tuple":
            name = set_spec(call, [("cr", 3)])
            return all_of(function_named(call), name + r"\[0\]", "mapping", ENTRY_FORM, "tuple")
        if form == "one dict for the list":
            name = set_spec(call, entry)
            return all_of(function_named(call), name + " must be a list", ENTRY_FORM, "dict")
        # One variable more than the codes have columns.
        name = set_spec(call, [entry, dict(entry)])
        return all_of(function_named(call), r"categorical_(spec|codes)", r"\b2\b",
                      "columns|V of categorical_spec")
    return spoil


# The categorical code matrices (points, variables) of each function.
CODE_MATRICES = {
    "train_mixed": ["categorical_codes"],
    "train_multi_output_mixed": ["categorical_codes"],
    "predict_multi_output_mixed": ["categorical_codes", "test_categorical_codes"],
    "sample_multi_output_mixed_pathwise": ["categorical_codes", "test_categorical_codes"],
    "train_lmc_mixed": ["categorical_codes_per_latent"],
}
# The flat variable-major codes of the mixed predictions.
FLAT_CODES = {name: ["train_categorical_codes", "test_categorical_codes"]
              for name in ("predict_mixed_exact", "predict_mixed_love", "predict_mixed_mean_only")}


def spoiled_codes(argument, change):
    """Codes that a lenient reader would cut to size or truncate into range:
    a row more, a column more, a fractional level (2.9999 read as 2, -0.5 as
    0)."""
    def spoil(call):
        per_latent = argument.endswith("_per_latent")
        codes = call.get(argument)[0] if per_latent else call.get(argument)
        name = argument.replace("_per_latent", "")
        if change == "one row more":
            codes = np.concatenate([codes, codes[:1]])
            patterns = [named(name), "shape", re.escape(f"({len(codes)}, 1)"),
                        rf"\b{len(codes) - 1}\b"]
        elif change == "one column more":
            codes = np.concatenate([codes, codes], axis=1)
            patterns = [r"categorical_(spec|codes)", r"\b2\b", "columns|shape"]
        else:
            value = 2.9999 if change == "2.9999" else -0.5
            codes = codes.astype(np.float64)
            codes.reshape(-1)[0] = value
            patterns = [named(name), re.escape(str(value)), "integer"]
        if per_latent:
            call.get(argument)[0] = codes
        else:
            call.set(argument, codes)
        return all_of(function_named(call), *patterns)
    return spoil


def codes_as_labels(argument):
    """String labels where integer codes belong: refused naming the function,
    the argument and the codes expected, not with int()'s bare text."""
    def spoil(call):
        per_latent = argument.endswith("_per_latent")
        codes = call.get(argument)[0] if per_latent else call.get(argument)
        labels = np.array(["a", "b", "c"])[np.asarray(codes)]
        if per_latent:
            call.get(argument)[0] = labels
        else:
            call.set(argument, labels)
        return all_of(function_named(call), named(argument.replace("_per_latent", "")),
                      "integer", re.escape("[0, levels)"))
    return spoil


# The raw categorical parameters of each function.
CAT_PARAMS = {"train_mixed": "initial_cat_params", "train_multi_output_mixed": "initial_cat_params",
              "predict_multi_output_mixed": "categorical_params",
              "sample_multi_output_mixed_pathwise": "categorical_params",
              "train_lmc_mixed": "initial_cat_params_per_latent"}


def cat_params_one_more(call):
    """One raw categorical parameter more than categorical_spec's variables take: no
    longer read as its first values."""
    argument = CAT_PARAMS[call.name]
    longer = np.zeros(af.NUM_CAT + 1, np.float32)
    if call.per_latent:
        call.get(argument)[0] = longer
    else:
        call.set(argument, longer)
    return all_of(function_named(call), named(argument.replace("_per_latent", "")),
                  f"has {af.NUM_CAT + 1} values", f"take {af.NUM_CAT}\\b")


def non_positive_hyperparameter(value):
    """A lengthscale of 0, below 0 or infinite: refused by the engine naming
    the argument, not by the front end's update_params after routine calls."""
    def spoil(call):
        name = parameter_name(call)
        params = np.array([value, 1.0], np.float32)
        if call.per_latent:
            call.get(name)[0] = params
        else:
            call.set(name, params)
        return all_of(function_named(call), named(name.replace("_per_latent", "")),
                      "finite values above 0")
    return spoil


def description_as_object(call):
    """The covariance object passed where its provider_info() belongs."""
    if call.per_latent:
        call.get(next(iter(call.index)))[0] = call.kernels[0]
        where = named(next(iter(call.index))) + r"\)\[0\]"
    else:
        call.set("provider_info", call.kernels[0])
        where = "provider_info"
    return all_of(function_named(call), where, "mapping", "ReferenceKernel",
                  re.escape("provider_info()"))


def route_code_2(call):
    call.set("training_route_code", 2)
    return all_of(function_named(call), "training_route_code", "not a public")


def own_words(text):
    """A refusal that its function words in a fixed text of its own, the
    whole message (test_quoted_messages.py holds them all)."""
    return "^" + re.escape(text) + "$"


FIXED_NOISE_SHAPE = "() fixed observation noise must have shape [n, T]"


def observation_noise_shape(call):
    """A row more than the targets: the LMC trainers refuse it in their own
    words, train_multi_output naming the argument and both shapes."""
    value = np.full((af.N + 1, af.T), 0.01, np.float32)
    if call.name == "train_multi_output":
        call.args += [False, value]  # use_cosine_lr, observation_noise
    else:
        call.set("observation_noise", value)
        call.set(next(n for n in call.index if n.startswith("use_fixed")), True)
        return own_words(call.name + FIXED_NOISE_SHAPE)
    return all_of(function_named(call), "observation_noise", rf"\b{af.N + 1}\b",
                  rf"\b{af.N}\b")


def mask_one_more(call):
    name = "trainable_mask" if call.name == "train_multi_output" else "trainable_masks_per_latent"
    mask = np.array([True, True, True])
    if call.per_latent:
        call.get(name)[0] = mask
    else:
        call.set(name, mask)
    return own_words(f"{call.name}() trainable mask length does not match provider gradient "
                     "params")


def rhs_one_more(call):
    call.set("rhs", np.ones(af.N + 1, np.float32))
    return own_words("benchmark_provider_ops: rhs size does not match n * num_cols")


def fields_spread(call):
    """train_mixed(*fields): refused as the interpreter refuses a function of
    one parameter, naming the function, never read as the field sequence."""
    fields = call.args
    call.invoke = lambda: call.module.train_mixed(*fields)
    return own_words("TypeError: train_mixed() takes 1 positional argument but 19 were given")


# Where each trainer's progress callback stands, and the optional arguments
# before it (their defaults).
CALLBACK_PADDING = {
    "train": [False, 10, 1e-4, True, 1e-6, 0.01],
    "train_mixed": [],
    "train_multi_output": [False, None],
    "train_multi_output_mixed": [False],
    "train_lmc": [],
    "train_lmc_mixed": [],
}


def callback_not_callable(call):
    """Refused before set-up, not at the first event."""
    call.args += CALLBACK_PADDING[call.name] + [5]
    return all_of(function_named(call), "progress_callback", "callable", r"\bint\b")


def same_object_twice(call):
    """Latent 1 described by latent 0's object: the latents overwrote each
    other's parameters and the call reported "trained"."""
    infos = call.get(next(iter(call.index)))
    infos[1] = infos[0]
    return all_of(function_named(call), "same covariance object", "provider_ptr")


def short_per_latent(argument):
    def spoil(call):
        call.set(argument, call.get(argument)[:1])
        return all_of(function_named(call), named(argument), r"has 1 entries", r"expected 2")
    return spoil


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
# The mixed predictions, which take the matrices for correlations.
MIXED_PREDICTIONS = ("predict_mixed_exact", "predict_mixed_love", "predict_mixed_mean_only")
# Functions with a training_route_code (1 materialized, 2 refused).
WITH_ROUTE_CODE = ("train_mixed", "predict_mixed_exact", "predict_mixed_love",
                   "predict_mixed_mean_only", "train_multi_output_mixed",
                   "sample_multi_output_mixed_pathwise", "train_lmc_mixed")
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
    ("correlation matrix not symmetric", MIXED_PREDICTIONS,
     correlation_matrix([[1.0, 0.5, 0.2], [0.1, 1.0, 0.3], [0.2, 0.3, 1.0]], "symmetric")),
    ("correlation matrix indefinite", MIXED_PREDICTIONS,
     correlation_matrix([[1.0, 0.9, -0.9], [0.9, 1.0, 0.9], [-0.9, 0.9, 1.0]],
                        "semi-?definite|PSD|eigenvalue")),
    ("correlation matrix without unit diagonal", MIXED_PREDICTIONS,
     correlation_matrix([[2.0, 0.5, 0.2], [0.5, 2.0, 0.3], [0.2, 0.3, 2.0]], "unit diagonal")),
    ("max_cg_iter 0", af.TRAINERS, iteration_cap("max_cg_iter")),
    ("max_tridiag_iter 0", WITH_TRIDIAG_CAP, iteration_cap("max_tridiag_iter")),
    ("num_probes beyond memory", af.TRAINERS, probes_beyond_memory),
    ("unknown kernel type", af.WITH_CATEGORICAL_SPEC, kernel_type),
    ("initial noise 0", af.TRAINERS, initial_noise(0.0)),
    ("initial noise negative", af.TRAINERS, initial_noise(-0.1)),
    ("task matrix singular where the task noise is 0", af.SAMPLERS,
     zero_task_noise([[1.0, 1.0], [1.0, 1.0]])),
    ("spec entry without levels", af.WITH_CATEGORICAL_SPEC, spec_form("entry without levels")),
    ("spec entry a (kind, levels) tuple", af.WITH_CATEGORICAL_SPEC,
     spec_form("(kind, levels) tuple")),
    ("spec one dict for the list", af.WITH_CATEGORICAL_SPEC, spec_form("one dict for the list")),
    ("spec longer than the code columns", af.WITH_CATEGORICAL_SPEC,
     spec_form("one variable more")),
    ("categorical params one more", af.WITH_CATEGORICAL_SPEC, cat_params_one_more),
    ("lengthscale 0", WITH_PARAMETERS, non_positive_hyperparameter(0.0)),
    ("lengthscale negative", WITH_PARAMETERS, non_positive_hyperparameter(-0.8)),
    ("lengthscale infinite", WITH_PARAMETERS, non_positive_hyperparameter(np.inf)),
    ("covariance object for its description", WITH_DESCRIPTION, description_as_object),
    ("training_route_code 2", WITH_ROUTE_CODE, route_code_2),
    ("observation noise a row more", ("train_multi_output", "train_lmc", "train_lmc_mixed"),
     observation_noise_shape),
    ("trainable mask one more", ("train_multi_output", "train_lmc"), mask_one_more),
    ("rhs one more", ("benchmark_provider_ops",), rhs_one_more),
    ("fields spread over the call", ("train_mixed",), fields_spread),
    ("progress callback not callable", af.TRAINERS, callback_not_callable),
    ("one covariance object for two latents", af.PER_LATENT, same_object_twice),
    ("initial params for one latent of two", af.PER_LATENT,
     short_per_latent("initial_params_per_latent")),
    ("trainable masks for one latent of two", ("train_lmc",),
     short_per_latent("trainable_masks_per_latent")),
    ("codes for one latent of two", ("train_lmc_mixed",),
     short_per_latent("categorical_codes_per_latent")),
    ("spec for one latent of two", ("train_lmc_mixed",),
     short_per_latent("categorical_spec_per_latent")),
    ("categorical params for one latent of two", ("train_lmc_mixed",),
     short_per_latent("initial_cat_params_per_latent")),
]

def _row(name, spoil, row_id):
    return pytest.param(name, spoil, id=row_id)


ROWS = [_row(name, spoil, f"{name}-{case}") for case, functions, spoil in CASES
        for name in functions]
ROWS += [_row(name, nan_in(argument), f"{name}-nan in {argument}")
         for name, arguments in FLOAT_ARRAYS.items() for argument in arguments]
ROWS += [_row(name, spoiled_codes(argument, change), f"{name}-{argument} {change}")
         for name, arguments in CODE_MATRICES.items() for argument in arguments
         for change in ("one row more", "one column more", "2.9999", "-0.5")]
ROWS += [_row(name, spoiled_codes(argument, change), f"{name}-{argument} {change}")
         for name, arguments in FLAT_CODES.items() for argument in arguments
         for change in ("2.9999", "-0.5")]
ROWS += [_row(name, codes_as_labels(argument), f"{name}-{argument} as string labels")
         for name, arguments in {**CODE_MATRICES, **FLAT_CODES}.items()
         for argument in arguments]


# --- shapes --------------------------------------------------------------------------------
#
# An array of the right count in another shape used to be read in its memory
# order: targets (n/2, 2) trained scrambled, (n, 1) and (1, n) passed. Every
# float array of every function, in every other shape of its count.

def reshaped(argument, change):
    def spoil(call):
        a = valid_array(call, argument)
        given = {"as a column": lambda: a.reshape(-1, 1), "as a row": lambda: a.reshape(1, -1),
                 "transposed": lambda: a.T.copy(), "flat": lambda: a.ravel(),
                 "halved": lambda: a.reshape(a.shape[0] // 2, -1)}[change]()
        put_array(call, argument, given)
        if argument == "observation_noise" and call.per_latent:
            return own_words(call.name + FIXED_NOISE_SHAPE)
        shown = re.escape(str(given.shape))
        if argument == "test_inputs":  # the width is compared with the description's dim
            shown += rf"|\b{given.shape[-1]} columns? per point"
        return all_of(function_named(call), named(argument.replace("_per_latent", "")), shown)
    return spoil


def shape_changes(name, argument):
    """The other shapes of the argument's count."""
    call = af.build(name, af.Problem())
    try:
        a = valid_array(call, argument)
    finally:
        call.close()
    if a.ndim == 1:
        changes = ["as a column"] + (["as a row"] if a.size > 1 else []) + (
            ["halved"] if a.size % 2 == 0 and a.size > 2 else [])
        # (num_cols, n) is the other form of rhs, one row per column, and
        # (num_cat_vars, n) that of the flat codes.
        if argument in ("rhs", "train_categorical_codes", "test_categorical_codes"):
            changes.remove("as a row")
        return changes
    return (["transposed"] if a.shape[0] != a.shape[1] else []) + ["flat"] + (
        ["halved"] if a.shape[0] % 2 == 0 else [])


# The truth and integer arrays besides the float ones.
MASKS = {"train_multi_output": ["trainable_mask"], "train_lmc": ["trainable_masks_per_latent"]}
PACKED = {name: ["categorical_matrix_offsets", "categorical_levels"] for name in FLAT_CODES}
SHAPE_ROWS = [
    _row(name, reshaped(argument, change), f"{name}-{argument} {change}")
    for arrays in (FLOAT_ARRAYS, MASKS, CODE_MATRICES, FLAT_CODES, PACKED)
    for name, arguments in arrays.items()
    for argument in arguments for change in shape_changes(name, argument)]


# --- integer settings ------------------------------------------------------------------
#
# 3.7 ran as 3 without a word, and a value beyond 64 bits failed with the
# interpreter's "int too big to convert", naming neither function nor argument.

def integer_setting(argument, value, nature):
    def spoil(call):
        call.set(argument, value)
        return all_of(function_named(call), named(argument), nature,
                      re.escape(str(value)) + "$")
    return spoil


def _integer_arguments(name):
    call = af.build(name, af.Problem())
    try:
        return [a for a, i in call.index.items() if i < len(call.args)
                and type(call.args[i]) is int]
    finally:
        call.close()


INTEGER_ROWS = [
    _row(name, integer_setting(argument, value, nature), f"{name}-{argument} {label}")
    for name in af.FUNCTIONS for argument in _integer_arguments(name)
    for label, value, nature in (("3.7", 3.7, "integer"),
                                 ("0-d array 3.7", np.array(3.7), "integer"),
                                 ("2**64 - 1", 2 ** 64 - 1, "64-bit range"))]


# --- the description's integers ----------------------------------------------------------
#
# Every integer key of every description: beyond 64 bits it gave "int too big
# to convert", naming neither the function nor the key; a float or a bool is
# no address.

DESCRIPTION_KEYS = ("provider_ptr", "n", "num_gradient_params", "x_ptr", "update_params",
                    "extract_diagonal", "describe")


def description_integer(key, value, nature):
    def spoil(call):
        call.description()[key] = value
        return all_of(function_named(call), f"'{key}'", nature, re.escape(str(value)))
    return spoil


DESCRIPTION_INTEGER_ROWS = [
    _row(name, description_integer(key, value, nature), f"{name}-{key} {label}")
    for name in WITH_DESCRIPTION for key in DESCRIPTION_KEYS
    for label, value, nature in (("2**64 - 1", 2 ** 64 - 1, "64-bit range"),
                                 ("-2**63 - 1", -2 ** 63 - 1, "64-bit range"),
                                 ("float", 12.0, "integer, got float"),
                                 ("True", True, "integer, got bool"))]
# A negative input address, which a description without `describe` would
# have had read through.
DESCRIPTION_INTEGER_ROWS += [
    _row(name, description_integer("x_ptr", -8, "not below 0"), f"{name}-x_ptr -8")
    for name in WITH_DESCRIPTION]


def collected_object(call):
    """A description whose object was garbage-collected on the line that made
    it: the routine's refusal says so and how to keep the object, after the
    function's name."""
    info = ref.ReferenceKernel(af.Problem().x, af.PARAMS, noise=af.NOISE).provider_info()
    gc.collect()
    if call.per_latent:
        call.args[0][0] = info
    else:
        call.args[0] = info
    return all_of(function_named(call), "unknown provider handle",
                  "closed or garbage-collected", "keep a reference")


def collected_test_side(call):
    """The same for the test-side description, named as the argument."""
    info = ref.ReferenceKernel(af.Problem().x_test, af.PARAMS).provider_info()
    gc.collect()
    call.set_test_side(info)
    return all_of(function_named(call), r"argument \d+ \(test_provider_info\)",
                  "closed or garbage-collected", "keep a reference")


ROWS += SHAPE_ROWS + INTEGER_ROWS + DESCRIPTION_INTEGER_ROWS + [
    _row(name, collected_object, f"{name}-collected object") for name in WITH_DESCRIPTION] + [
    _row(name, collected_test_side, f"{name}-collected test-side object")
    for name in af.WITH_TEST_SIDE]

@pytest.mark.parametrize("name, spoil", ROWS)
def test_refused_before_any_routine_runs(calls, name, spoil):
    call = calls(name)
    pattern = spoil(call)
    call.reset_call_counts()
    with raises_exception(pattern):
        call.invoke()
    assert call.call_count() == 0


# --- results that overflow float32 ---------------------------------------------------------
#
# Each spoiler makes a valid call whose means or variances overflow float32
# somewhere on their way; the call must fail, naming the output, not return
# NaN or infinity. predict_with_cache gets a cache prepared from the same
# spoiled arguments.

PREDICTIONS = ("predict", "predict_with_cache", "predict_mixed_exact", "predict_mixed_love",
               "predict_mixed_mean_only", "predict_multi_output", "predict_multi_output_mixed")
PARAMS_ARGUMENT = {"predict": "params", "predict_with_cache": "params"}


def recache(call, targets=None, mean=af.MEAN):
    """predict_with_cache: a new cache of the call's own arguments with other
    targets or mean offset."""
    import norvane_jit_engine_prediction as cache_module
    y = af.Problem().y if targets is None else targets
    cache = cache_module.prepare_prediction_cache(
        call.get("provider_info"), y, call.get("params"), af.NOISE, mean, 1, 100, 1e-3, 10,
        af.RANK, False)
    call._cleanup.append(lambda: cache_module.destroy_prediction_cache(cache["cache_handle"]))
    call.set("cache_handle", cache["cache_handle"])
    call.set("mean_offset", mean)


def huge_targets(call):
    if call.name == "predict_with_cache":
        recache(call, targets=af.Problem().y * np.float32(1e19))
    elif "latent_weights" in call.index:  # the weights of the multi-output posterior
        call.set("latent_weights", np.full((af.N, af.T), 3e38, np.float32))
    else:
        call.set("train_targets", call.get("train_targets") * np.float32(1e19))


def huge_outputscale(call):
    call.set(PARAMS_ARGUMENT.get(call.name, "kernel_params"), np.array([0.8, 1e20], np.float32))
    if call.name == "predict_with_cache":
        recache(call)


def huge_mean(call):
    if call.name == "predict_with_cache":
        recache(call, mean=1e30)
    else:
        call.set("mean_offset", 1e30)


WITH_MEAN_OFFSET = tuple(n for n in PREDICTIONS if "multi_output" not in n)
# The mean-only prediction computes no variance for an outputscale to overflow;
# the mixed variances solve each column at unit norm, and at outputscale 1e20
# they are finite (test_short_solves holds them against dense float64).
WITH_VARIANCE = tuple(n for n in PREDICTIONS
                      if n not in ("predict_mixed_mean_only", "predict_mixed_exact",
                                   "predict_multi_output_mixed"))
OVERFLOWS = ([pytest.param(n, huge_targets, id=f"{n}-targets x 1e19") for n in PREDICTIONS]
             + [pytest.param(n, huge_outputscale, id=f"{n}-outputscale 1e20")
                for n in WITH_VARIANCE]
             + [pytest.param(n, huge_mean, id=f"{n}-mean offset 1e30")
                for n in WITH_MEAN_OFFSET])


@pytest.mark.parametrize("name, spoil", OVERFLOWS)
def test_results_that_overflow_float32_are_refused(calls, name, spoil):
    """The refusal comes after the call set the object's hyperparameters and
    noise: it puts them back."""
    call = calls(name)
    spoil(call)
    with objects_put_back(call.kernels), raises_exception(
            all_of(f"^{name}: ", "predictive (mean|variance)", "overflows float32")):
        call.invoke()


# --- corrections that are not finite --------------------------------------------------------

SAMPLER_CROSS_ROUTINE = {"sample_multi_output_pathwise": "cross_matvec",
                         "sample_multi_output_mixed_pathwise": "mixed_cross_matvec"}


@pytest.mark.parametrize("name", af.SAMPLERS)
def test_a_correction_that_is_not_finite_is_refused(calls, name):
    """A cross routine that returns NaN gave an all-NaN correction, returned
    as a success; the object's state is put back."""
    call = calls(name)
    call.kernels[0].nan_on_call(SAMPLER_CROSS_ROUTINE[name])
    with objects_put_back(call.kernels), raises_exception(
            all_of(f"^{name}: ", "correction at test point 0, task 0 is nan", "not finite")):
        call.invoke()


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
    # The object's describe routine fails for such a description, before the
    # cache of predict_with_cache is looked at.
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


# --- descriptions checked against their object ------------------------------------------
#
# Every description is checked through the object's `describe` routine before
# any other routine runs: a mapping edited after provider_info(), another
# object's handle, a misstated parameter count or input dimension. Per-latent
# calls get the last latent's description spoiled, so that every entry of the
# list is checked, not only the first.

def _spoiled_description(call):
    """The description the spoilers change: the last latent's for per-latent
    calls."""
    return call.args[0][-1] if call.per_latent else call.args[0]


def _replace_description(call, info):
    if call.per_latent:
        call.args[0][-1] = info
    else:
        call.args[0] = info


def _edited(key, value, patterns):
    """The description as a new mapping with `key` set to value(info); the
    refusal matches every one of `patterns`."""
    def spoil(call):
        info = _spoiled_description(call)
        _replace_description(call, dict(info, **{key: value(info)}))
        return patterns
    return spoil


def _edited_dim(dim):
    """A misstated "dim", with test inputs (and input_dim) of that width, so
    that the call's arrays agree with the description."""
    edit = _edited("dim", lambda info: dim, (f"'dim' is {dim}", "2 input dimensions"))

    def spoil(call):
        if "test_inputs" in call.index:
            x = call.get("test_inputs")
            call.set("test_inputs", np.ascontiguousarray(np.hstack([x, x])[:, :dim]))
        if "input_dim" in call.index:
            call.set("input_dim", dim)
        return edit(call)
    return spoil


def _another_objects_handle(call):
    """The handle of an object over other inputs of the same size and kind."""
    info = _spoiled_description(call)
    kern = next(k for k in call.kernels if k.handle == info["provider_ptr"])
    other = ref.ReferenceKernel(np.flip(np.array(af.Problem().x), axis=0), kern.params)
    call._cleanup.append(other.close)
    _replace_description(call, dict(info, provider_ptr=other.handle))
    return r"'x_ptr' is 0x[0-9a-f]+", "training inputs at 0x[0-9a-f]+"


DESCRIPTION_CASES = [
    ("mapping edited to n 10", _edited("n", lambda info: 10, ("'n' is 10", "12 points"))),
    ("mapping edited to n 13", _edited("n", lambda info: 13, ("'n' is 13", "12 points"))),
    ("mapping edited to another x_ptr",
     _edited("x_ptr", lambda info: info["x_ptr"] + 4 * af.DIM, ("'x_ptr' is 0x", "inputs at"))),
    ("mapping edited to 1 hyperparameter",
     _edited("num_gradient_params", lambda info: 1,
             ("'num_gradient_params' is 1", "2 hyperparameters"))),
    ("mapping edited to 3 hyperparameters",
     _edited("num_gradient_params", lambda info: 3,
             ("'num_gradient_params' is 3", "2 hyperparameters"))),
    ("mapping edited to dim 3", _edited_dim(3)),
    ("mapping edited to dim 1", _edited_dim(1)),
    ("another object's provider_ptr", _another_objects_handle),
    ("describe at address -1", _edited("describe", lambda info: -1,
                                       ("'describe' has the entry address -1",))),
]
DESCRIPTION_ROWS = [pytest.param(name, spoil, id=f"{name}-{case}")
                    for case, spoil in DESCRIPTION_CASES for name in WITH_DESCRIPTION]


@pytest.mark.parametrize("name, spoil", DESCRIPTION_ROWS)
def test_a_description_is_checked_against_its_object(calls, name, spoil):
    call = calls(name)
    patterns = spoil(call)
    call.reset_call_counts()
    refusal = all_of(after_function(call, "provider description: "), *patterns)
    if call.name == "predict_with_cache":
        # Another n is refused by the cache first, without a routine call.
        refusal += "|" + after_function(call, "prediction cache n_train does not match")
    with raises_exception(refusal):
        call.invoke()
    assert call.call_count() == 0


@pytest.mark.parametrize("name", WITH_DESCRIPTION)
def test_describe_runs_before_every_other_routine(calls, name):
    """The object is asked once per description, and its failure ends the
    call before any other routine runs; a mapping without the routine is
    trusted and the call runs."""
    call = calls(name)
    call.reset_call_counts()
    call.invoke()
    assert all(k.call_count("describe") >= 1 for k in call.kernels)

    call = calls(name)
    kern = next(k for k in call.kernels if k.handle == _spoiled_description(call)["provider_ptr"])
    kern.fail_on_call("describe")
    call.reset_call_counts()
    with raises_exception(after_function(call, r"injected failure in describe \(call 1\)")):
        call.invoke()
    assert call.call_count() == 0

    call = calls(name)
    for info in (call.args[0] if call.per_latent else [call.args[0]]):
        del info["describe"]
    call.reset_call_counts()
    call.invoke()
    assert call.call_count() > 0
    assert all(k.call_count("describe") == 0 for k in call.kernels)


# --- the test-side description ----------------------------------------------------------
#
# predict and predict_with_cache load the call's params into a test-side object
# of their own and read its diagonal at the test points: its description must
# agree with params (the object reads as many as it has hyperparameters) and
# with test_inputs before any routine runs, whether the object can describe
# itself or not.

def _ard_over_test_points(problem):
    k = ref.ReferenceKernel(problem.x_test, ard=True)
    return k, k.provider_info()


def _described_with_one_parameter(problem):
    k = ref.ReferenceKernel(problem.x_test)
    return k, k.provider_info(num_gradient_params=1, supports_fused_ls_os=False)


def _over_four_dimensional_points(problem):
    k = ref.ReferenceKernel(np.random.default_rng(4).uniform(0.0, 3.0, (af.N_TEST, 4)))
    return k, k.provider_info()


def _without_dim(build):
    def without(problem):
        k, info = build(problem)
        del info["dim"]
        return k, info
    return without


BOTH = (True, False)
TEST_SIDE_CASES = [
    # (case, the object and its description, refusal, with describe or not)
    ("3 hyperparameters for 2 params", _ard_over_test_points,
     ("the test-side provider description has num_gradient_params = 3",
      "params holds 2 values"), BOTH),
    # With describe the object refuses the description itself, as every other.
    ("described with 1 hyperparameter", _described_with_one_parameter,
     ("the test-side provider description has num_gradient_params = 1",
      "params holds 2 values"), (False,)),
    ("over 4-dimensional points", _over_four_dimensional_points,
     ("the test-side provider description has dim = 4", "test_inputs have 2 columns"), BOTH),
    # Without "dim" and without describe nothing states the object's width.
    ("over 4-dimensional points, no dim key", _without_dim(_over_four_dimensional_points),
     ("the test-side provider description has dim = 4", "test_inputs have 2 columns"), (True,)),
]
TEST_SIDE_ROWS = [
    pytest.param(name, build, with_describe, patterns,
                 id=f"{name}-{case}-{'describe' if with_describe else 'without describe'}")
    for case, build, patterns, modes in TEST_SIDE_CASES
    for with_describe in modes
    for name in af.WITH_TEST_SIDE]


@pytest.mark.parametrize("name, build, with_describe, patterns", TEST_SIDE_ROWS)
def test_a_test_side_description_is_checked_against_the_call(calls, problem, name, build,
                                                              with_describe, patterns):
    call = calls(name)
    test_side, info = build(problem)
    call._cleanup.append(test_side.close)
    if not with_describe:
        del info["describe"]
    call.set_test_side(info)
    before = test_side.params.copy()
    call.reset_call_counts()
    test_side.reset_call_counts()
    first, *rest = patterns
    refusal = all_of(f"^{name}: {first}", *rest)
    with raises_exception(refusal):
        call.invoke()
    assert call.call_count() == 0
    assert sum(test_side.call_counts().values()) == 0
    np.testing.assert_array_equal(test_side.params, before)


@pytest.mark.parametrize("name", af.WITH_TEST_SIDE)
def test_an_agreeing_test_side_description_is_used(calls, problem, name):
    """The same call with a test-side object that agrees runs and loads params
    into it."""
    call = calls(name)
    test_side = ref.ReferenceKernel(problem.x_test, [2.0, 3.0])
    call._cleanup.append(test_side.close)
    call.set_test_side(test_side.provider_info())
    call.invoke()
    np.testing.assert_array_equal(test_side.params, af.PARAMS)


# --- a routine that fills a caller's buffer is told its capacity -------------------------
#
# An ARD object with 41 hyperparameters described as having one: get_params
# would write 41 floats into the engine's buffer of one. With `describe` the
# description is refused; without it, get_params refuses the buffer and writes
# nothing. The call's arrays agree with the description (the test inputs with
# its "dim" of 2), so only the object can tell.

WIDE_DIM = 40


def _described_with_one_parameter(call, with_describe):
    rng = np.random.default_rng(7)
    wide = ref.ReferenceKernel(rng.uniform(0.0, 3.0, (af.N, WIDE_DIM)), ard=True)
    call._cleanup.append(wide.close)
    info = wide.provider_info(num_gradient_params=1, dim=af.DIM, supports_fused_ls_os=False)
    if not with_describe:
        del info["describe"]
    _replace_description(call, info)
    name = parameter_name(call)
    if call.per_latent:
        call.get(name)[-1] = np.array([0.8], np.float32)
        if "trainable_masks_per_latent" in call.index:
            call.get("trainable_masks_per_latent")[-1] = np.array([True])
    else:
        call.set(name, np.array([0.8], np.float32))
        if "trainable_mask" in call.index:
            call.set("trainable_mask", np.array([True]))
    return wide


@pytest.mark.parametrize("with_describe", [True, False], ids=["describe", "without describe"])
@pytest.mark.parametrize("name", WITH_PARAMETERS)
def test_get_params_is_told_its_capacity(calls, name, with_describe):
    call = calls(name)
    wide = _described_with_one_parameter(call, with_describe)
    before = wide.params.copy()
    wide.reset_call_counts()
    pattern = (all_of("'num_gradient_params' is 1", f"{WIDE_DIM + 1} hyperparameters")
               if with_describe else
               all_of("get_params", f"{WIDE_DIM + 1} hyperparameters", "room for 1"))
    if call.name == "predict_with_cache" and not with_describe:
        # Its cache was prepared for the call's first object.
        pattern = "^\\w+: prediction cache was prepared for another training set"
    with raises_exception(pattern):
        call.invoke()
    if with_describe:
        assert sum(wide.call_counts().values()) == 0
    elif call.name != "predict_with_cache":
        assert wide.call_count("get_params") == 1
        assert wide.call_count("update_params") == 0
    np.testing.assert_array_equal(wide.params, before)


# --- array arguments given as lists ------------------------------------------------------
#
# Every array argument is read as numpy.ascontiguousarray reads it: a nested
# list of the same values gives the same result as the array, test inputs and
# categorical code matrices included.

def _array_arguments(name, problem):
    call = af.build(name, problem)
    try:
        return [arg for arg, i in call.index.items() if i < len(call.args)
                and (isinstance(call.args[i], np.ndarray)
                     or (isinstance(call.args[i], list) and call.args[i]
                         and all(isinstance(e, np.ndarray) for e in call.args[i])))]
    finally:
        call.close()


LIST_ROWS = [pytest.param(name, argument, id=f"{name}-{argument}")
             for name in af.FUNCTIONS if name != "destroy_prediction_cache"
             for argument in _array_arguments(name, af.Problem())]


def _comparable(result):
    """The result without its timings and cache handle."""
    return {k: v for k, v in result.items()
            if not k.endswith(("_s", "_ms", "_ns")) and k != "cache_handle"}


@pytest.mark.parametrize("name, argument", LIST_ROWS)
def test_a_list_gives_the_result_of_the_array(calls, name, argument):
    expected = _comparable(calls(name).invoke())
    call = calls(name)
    value = call.get(argument)
    call.set(argument, [v.tolist() for v in value] if isinstance(value, list) else value.tolist())
    got = _comparable(call.invoke())
    assert list(got) == list(expected)
    for key, want in expected.items():
        np.testing.assert_array_equal(np.asarray(got[key]), np.asarray(want), err_msg=key)
