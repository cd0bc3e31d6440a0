"""The engine's own message texts that callers may match on: the argument
counts, the train_mixed call forms, the refused training route and the
refusals each function words in its own way. Each row triggers one through
its module and compares the whole text: a message that already begins with
its function's name gets no second one."""
import numpy as np
import pytest

import all_functions as af
import norvane_reference as ref
from binding_test_support import device_objects_released_in, raises_exception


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


# --- argument counts -------------------------------------------------------------------------

# Function: (a count below its range, one above it, the message).
COUNTS = {
    "train": (16, 26, "train() expects between 17 and 25 positional arguments"),
    "predict": (6, 17, "predict() expects 7 to 16 positional arguments"),
    "benchmark_provider_ops": (5, 7, "benchmark_provider_ops() expects 6 positional arguments"),
    "prepare_prediction_cache": (
        10, 14, "prepare_prediction_cache() expects 11 to 13 positional arguments"),
    "predict_with_cache": (6, 15, "predict_with_cache() expects 7 to 14 positional arguments"),
    "destroy_prediction_cache": (0, 2, "destroy_prediction_cache() expects 1 positional argument"),
    "train_multi_output": (20, 26, "train_multi_output() expects 21 to 25 positional arguments"),
    "train_multi_output_mixed": (
        23, 28, "train_multi_output_mixed() expects 24 to 27 positional arguments"),
    "predict_multi_output": (7, 13, "predict_multi_output() expects 8-12 positional arguments"),
    "sample_multi_output_pathwise": (
        5, 9, "sample_multi_output_pathwise() expects 6-8 positional arguments"),
    "sample_multi_output_mixed_pathwise": (
        9, 14, "sample_multi_output_mixed_pathwise() expects 10-13 positional arguments"),
    "train_lmc": (18, 22, "train_lmc() expects 19 to 21 positional arguments"),
    "train_lmc_mixed": (21, 25, "train_lmc_mixed() expects 22 to 24 positional arguments"),
}
FIELD_COUNT = "train_mixed expects 19 positional fields plus optional progress callback and interval"


@pytest.mark.parametrize("name", COUNTS)
@pytest.mark.parametrize("side", [0, 1], ids=["too few", "too many"])
def test_an_argument_count_outside_the_range(calls, name, side):
    count, message = COUNTS[name][side], COUNTS[name][2]
    function = getattr(calls(name).module, name)
    with raises_exception() as info:
        function(*([0] * count))
    assert str(info.value) == message


# --- train_mixed: its one argument and the fields in it --------------------------------------

@pytest.mark.parametrize("form, message", [
    pytest.param(lambda fields: [fields[:18]], FIELD_COUNT, id="18 fields"),
    pytest.param(lambda fields: [fields + [None, 1, 0]], FIELD_COUNT, id="22 fields"),
    pytest.param(lambda fields: [[]], FIELD_COUNT, id="no field"),
    pytest.param(lambda fields: [],
                 "TypeError: train_mixed() missing 1 required positional argument",
                 id="no argument"),
    pytest.param(lambda fields: [fields, None],
                 "TypeError: train_mixed() takes 1 positional argument but 2 were given",
                 id="two arguments"),
    pytest.param(lambda fields: fields,
                 "TypeError: train_mixed() takes 1 positional argument but 19 were given",
                 id="the fields spread over the call"),
])
def test_train_mixed_call_forms(calls, form, message):
    call = calls("train_mixed")
    with raises_exception() as info:
        af.mixed.train_mixed(*form(list(call.args)))
    assert str(info.value) == message


# --- the refusals of single arguments --------------------------------------------------------

ROUTE_REFUSED = "method int 2 is not a public Norvane training route"
# Function: how its messages label the route argument.
ROUTE_LABELS = {
    "train_mixed": "fields[14] (training_route_code)",
    "predict_mixed_exact": "argument 20 (training_route_code)",
    "predict_mixed_love": "argument 20 (training_route_code)",
    "predict_mixed_mean_only": "argument 20 (training_route_code)",
    "train_multi_output_mixed": "argument 21 (training_route_code)",
    "sample_multi_output_mixed_pathwise": "argument 13 (training_route_code)",
    "train_lmc_mixed": "argument 22 (training_route_code)",
}


@pytest.mark.parametrize("name", ROUTE_LABELS)
def test_the_refused_route(calls, name):
    call = calls(name)
    call.set("training_route_code", 2)
    call.reset_call_counts()
    with raises_exception() as info:
        call.invoke()
    assert str(info.value) == f"{name}: {ROUTE_LABELS[name]}: {ROUTE_REFUSED}"
    assert call.call_count() == 0


def _set(argument, value):
    def spoil(call, problem):
        call.set(argument, value)
    return spoil


def _latent_entry(argument, r, value):
    def spoil(call, problem):
        call.get(argument)[r] = value
    return spoil


def _fixed_noise(shape):
    def spoil(call, problem):
        flag = ("use_fixed_noise" if call.name == "train_lmc" else "use_fixed_observation_noise")
        call.set(flag, True)
        call.set("observation_noise", np.full(shape, 0.1, np.float32))
    return spoil


def _object_of_other_points(call, problem):
    """A description of 13 points where the cache was prepared for 12."""
    kern = ref.ReferenceKernel(np.vstack([problem.x, problem.x[:1]]), af.PARAMS, noise=af.NOISE)
    call.kernels.append(kern)
    call.set("provider_info", kern.provider_info())


def _without_cross_product(call, problem):
    del call.description()["cross_matvec"]


def _learned_linear_noise_without_inputs(call, problem):
    """An input-dependent noise model (mode 4) over a description that states
    no input dimension and cannot be asked (no describe routine)."""
    kern = ref.ReferenceKernel(problem.x, af.PARAMS, noise=af.NOISE, noise_mode=4,
                               noise_vector=np.full(af.N, 0.1, np.float32))
    call.kernels.append(kern)
    info = kern.provider_info()
    del info["describe"], info["dim"]
    call.set("provider_info", info)


MASK_LENGTH = "trainable mask length does not match provider gradient params"
PARAMS_LENGTH = "initial params length does not match provider gradient params"
FIXED_NOISE_SHAPE = "fixed observation noise must have shape [n, T]"

REFUSALS = [
    ("predict_with_cache", "null handle", _set("cache_handle", 0),
     "predict_with_cache() received null cache handle"),
    ("predict_with_cache", "other points", _object_of_other_points,
     "predict_with_cache: prediction cache n_train does not match provider"),
    ("benchmark_provider_ops", "num_cols 0", _set("num_cols", 0),
     "benchmark_provider_ops: num_cols must be positive"),
    ("benchmark_provider_ops", "repeats 0", _set("repeats", 0),
     "benchmark_provider_ops: repeats must be positive"),
    ("benchmark_provider_ops", "warmup -1", _set("warmup", -1),
     "benchmark_provider_ops: warmup must be non-negative"),
    ("benchmark_provider_ops", "op_code 4", _set("op_code", 4),
     "benchmark_provider_ops: op_code must be one of 0, 1, 2, 3"),
    ("benchmark_provider_ops", "op_code -1", _set("op_code", -1),
     "benchmark_provider_ops: op_code must be one of 0, 1, 2, 3"),
    ("benchmark_provider_ops", "rhs short", _set("rhs", np.ones(af.N - 1, np.float32)),
     "benchmark_provider_ops: rhs size does not match n * num_cols"),
    ("benchmark_provider_ops", "rhs of two columns", _set("rhs", np.ones((2, af.N), np.float32)),
     "benchmark_provider_ops: rhs size does not match n * num_cols"),
    ("sample_multi_output_pathwise", "no cross_matvec", _without_cross_product,
     "sample_multi_output_pathwise() requires cross_matvec support"),
    ("train_multi_output", "mask short", _set("trainable_mask", np.array([True])),
     f"train_multi_output() {MASK_LENGTH}"),
    ("train_multi_output", "mask long", _set("trainable_mask", np.array([True] * 3)),
     f"train_multi_output() {MASK_LENGTH}"),
    ("train_lmc", "params of latent 1 short",
     _latent_entry("initial_params_per_latent", 1, np.array([0.5], np.float32)),
     f"train_lmc() {PARAMS_LENGTH}"),
    ("train_lmc", "params of latent 0 long",
     _latent_entry("initial_params_per_latent", 0, np.ones(3, np.float32)),
     f"train_lmc() {PARAMS_LENGTH}"),
    ("train_lmc", "mask of latent 1 short",
     _latent_entry("trainable_masks_per_latent", 1, np.array([True])),
     f"train_lmc() {MASK_LENGTH}"),
    ("train_lmc", "fixed noise of another n", _fixed_noise((af.N + 1, af.T)),
     f"train_lmc() {FIXED_NOISE_SHAPE}"),
    ("train_lmc", "fixed noise of another T", _fixed_noise((af.N, af.T + 1)),
     f"train_lmc() {FIXED_NOISE_SHAPE}"),
    ("train_lmc", "fixed noise flat", _fixed_noise((af.N * af.T,)),
     f"train_lmc() {FIXED_NOISE_SHAPE}"),
    ("train_lmc_mixed", "fixed noise of another n", _fixed_noise((af.N + 1, af.T)),
     f"train_lmc_mixed() {FIXED_NOISE_SHAPE}"),
    ("train_lmc_mixed", "fixed noise of another T", _fixed_noise((af.N, af.T + 1)),
     f"train_lmc_mixed() {FIXED_NOISE_SHAPE}"),
    ("train", "learned linear noise without dim", _learned_linear_noise_without_inputs,
     "train: learned linear noise requires a positive noise_function_dim"),
]


@pytest.mark.parametrize("name, spoil, message",
                         [pytest.param(n, s, m, id=f"{n}: {what}") for n, what, s, m in REFUSALS])
def test_a_refusal_in_its_own_words(calls, problem, name, spoil, message):
    call = calls(name)
    spoil(call, problem)
    with raises_exception() as info:
        call.invoke()
    assert str(info.value) == message
