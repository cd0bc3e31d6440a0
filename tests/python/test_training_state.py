"""What a training call does to the caller's covariance objects, for all six
trainers on the small problem of all_functions.py: a result that depends
only on the arguments, objects put back after a failed call, ranks and step
counts above what can be built, and the verbose note of solves cut short."""
import gc

import numpy as np
import pytest

import all_functions as af
import norvane_reference as ref
from binding_test_support import NO_DEVICE_OBJECTS, raises_exception

# Where each trainer takes its progress callback, and the arguments before it
# that the valid calls of all_functions.py leave out.
CALLBACK = {
    "train": (23, [False, 10, 1e-4, True, 1e-6, 0.01]),
    "train_mixed": (19, []),
    "train_multi_output": (23, [True, None]),
    "train_multi_output_mixed": (25, [True]),
    "train_lmc": (19, []),
    "train_lmc_mixed": (22, []),
}
# The rows of the operator each trainer's preconditioner factors.
PRECOND_ROWS = {"train_multi_output_mixed": af.N * af.T}
# A state no trainer starts from.
OTHER_PARAMS, OTHER_NOISE = [2.5, 0.3], 0.9


@pytest.fixture(scope="module")
def problem():
    return af.Problem()


@pytest.fixture(autouse=True)
def no_device_objects_left():
    for module in af.MODULES:
        module._inject_device_failure("launch", 0)
    yield
    for module in af.MODULES:
        module._inject_device_failure("launch", 0)
        assert module._live_device_counts() == NO_DEVICE_OBJECTS, module.__name__


@pytest.fixture
def calls(problem):
    """build(name) -> Call; every call built is closed after the test."""
    yield from af.built_calls(problem)


def with_callback(call, callback):
    position, fill = CALLBACK[call.name]
    del call.args[position - len(fill):]
    call.args.extend(fill)
    call.args.append(callback)
    assert len(call.args) == position + 1


def likelihood(result):
    return result["nll"] if "nll" in result else result["final_nll"]


def set_state(call, params, noise):
    for k in call.kernels:
        k.update_params(params)
        k.update_noise(noise)


def state_matches(problem, kern, params, noise):
    """The object's products are those of `params` and `noise`: checked
    against the dense kernel, not through the object's own accounts."""
    dense = ref.rbf_kernel(problem.x, problem.x, params[0], params[1]) + noise * np.eye(af.N)
    product = kern.matvec(np.eye(af.N, dtype=np.float32))
    return (np.allclose(product, dense, rtol=1e-5, atol=1e-6)
            and np.isclose(kern.noise, noise, rtol=1e-6))


# --- a result depends only on the arguments -------------------------------------------

@pytest.mark.parametrize("name", af.TRAINERS)
def test_the_result_does_not_depend_on_what_the_object_held(calls, name):
    fresh = calls(name).invoke()
    moved = calls(name)
    set_state(moved, OTHER_PARAMS, OTHER_NOISE)
    again = moved.invoke()
    assert likelihood(again) == likelihood(fresh)
    for key in ("params", "params_per_latent", "noise", "noise_per_task"):
        if key in fresh:
            np.testing.assert_array_equal(np.asarray(again[key]), np.asarray(fresh[key]))


# --- a failed call puts the objects back --------------------------------------------------

class Stop(Exception):
    pass


def raise_at_second_iteration(event):
    if event["phase"] == "iteration" and event["current"] >= 2:
        raise Stop("stop here")


def failing_launch(call):
    """Injects a failed launch late in the call: the largest k of a
    descending list at which the call fails, so that earlier iterations have
    moved the object. Returns the exception."""
    for k in (3000, 1500, 800, 400, 200, 100):
        set_state(call, af.PARAMS, af.NOISE)
        call.module._inject_device_failure("launch", k)
        try:
            call.invoke()
        except Exception as e:  # noqa: BLE001 - the injected failure
            return e
        finally:
            call.module._inject_device_failure("launch", 0)
    pytest.fail("no injected launch failure ended the call")


@pytest.mark.parametrize("kind", ["callback raises", "device failure"])
@pytest.mark.parametrize("name", af.TRAINERS)
def test_a_failed_call_leaves_the_objects_as_they_were(calls, problem, name, kind):
    call = calls(name)
    call.set("max_iter", 6)
    if kind == "callback raises":
        with_callback(call, raise_at_second_iteration)
        set_state(call, af.PARAMS, af.NOISE)
        with pytest.raises(Stop):
            call.invoke()
    else:
        error = failing_launch(call)
        assert "injected" in str(error)
    for kern in call.kernels:
        assert state_matches(problem, kern, af.PARAMS, af.NOISE)
    # The same call without the failure moves them: the check above observes.
    if kind == "callback raises":
        call.args[CALLBACK[name][0]] = None
    call.invoke()
    assert not all(state_matches(problem, k, af.PARAMS, af.NOISE) for k in call.kernels)


def test_a_failed_call_puts_back_the_learned_noise_vector(problem):
    start = np.linspace(0.05, 0.3, af.N).astype(np.float32)
    with ref.ReferenceKernel(problem.x, af.PARAMS, noise=af.NOISE, noise_mode=2,
                             noise_vector=start) as kern:
        args = [kern.provider_info(), problem.y.copy(), af.PARAMS.copy(), af.NOISE, 6, 0.05, 8,
                100, 1e-3, 5, False, False, True, 30, 0.5, 0, 0.0, False, 10, 1e-4, True, 1e-6,
                0.01, raise_at_second_iteration]
        with pytest.raises(Stop):
            af.engine.train(*args)
        np.testing.assert_array_equal(kern.get_noise_vector(), start)
        np.testing.assert_array_equal(kern.params, af.PARAMS)
        assert kern.noise == np.float32(af.NOISE)


def test_a_callback_that_closes_the_object_and_raises(problem):
    """The object is gone when the failed call puts things back: nothing may be
    written to its released noise vector (the sanitizer run catches a write)."""
    kern = ref.ReferenceKernel(problem.x, af.PARAMS, noise=af.NOISE, noise_mode=2,
                               noise_vector=np.full(af.N, 0.1, np.float32))

    def close_and_stop(event):
        if event["phase"] == "iteration":
            kern.close()
            raise Stop

    args = [kern.provider_info(), problem.y.copy(), af.PARAMS.copy(), af.NOISE, 6, 0.05, 8,
            100, 1e-3, 5, False, False, True, 30, 0.5, 0, 0.0, False, 10, 1e-4, True, 1e-6,
            0.01, close_and_stop]
    with pytest.raises(Stop) as info:
        af.engine.train(*args)
    # Nothing could be put back, and the exception says so.
    notes = getattr(info.value, "__notes__", [])
    assert len(notes) == 1 and "could not be put back" in notes[0], notes
    assert "per-point noise vector" in notes[0]


def test_without_get_params_a_failed_call_leaves_the_initial_hyperparameters(calls, problem):
    """A description that cannot report the hyperparameters gets the call's
    initial ones back, and its own noise."""
    call = calls("train")
    call.set("max_iter", 6)
    del call.description()["get_params"]
    with_callback(call, raise_at_second_iteration)
    set_state(call, OTHER_PARAMS, OTHER_NOISE)
    with pytest.raises(Stop):
        call.invoke()
    assert state_matches(problem, call.kernels[0], af.PARAMS, OTHER_NOISE)


def test_a_successful_call_leaves_the_last_iterate(calls, problem):
    """What callers may rely on today: the object keeps what the loop set
    last, not the state it came with."""
    call = calls("train")
    call.set("max_iter", 3)
    call.invoke()
    assert not state_matches(problem, call.kernels[0], af.PARAMS, af.NOISE)


# --- a put-back that fails is reported -----------------------------------------------------

# The functions that change the caller's objects and put them back.
CHANGING = tuple(n for n in af.FUNCTIONS
                 if n not in ("benchmark_provider_ops", "destroy_prediction_cache"))


def failing_launch_after_the_change(call):
    """A launch failure at which the call fails after it loaded the object:
    the largest k of a descending list. Returns the k and the number of
    update_params calls of the first object in that run (the last of which
    is the put-back)."""
    for k in (3000, 1500, 800, 400, 200, 100, 50, 20, 10, 5, 3, 2, 1):
        set_state(call, af.PARAMS, af.NOISE)
        call.reset_call_counts()
        call.module._inject_device_failure("launch", k)
        try:
            call.invoke()
        except Exception:  # noqa: BLE001 - the injected failure
            count = call.kernels[0].call_count("update_params")
            if count >= 2:
                return k, count
        finally:
            call.module._inject_device_failure("launch", 0)
    pytest.fail("no injected launch failure ended the call after it loaded the object")


@pytest.mark.parametrize("name", CHANGING)
def test_a_put_back_that_fails_is_reported_with_the_calls_failure(calls, name):
    call = calls(name)
    if "max_iter" in call.index:
        call.set("max_iter", 6)
    k, count = failing_launch_after_the_change(call)
    set_state(call, af.PARAMS, af.NOISE)
    call.reset_call_counts()
    call.module._inject_device_failure("launch", k)
    call.kernels[0].fail_on_call("update_params", count)
    try:
        with raises_exception() as info:
            call.invoke()
    finally:
        call.module._inject_device_failure("launch", 0)
    message = str(info.value)
    own, put_back = message.split("; the covariance object could not be put back: ", 1)
    assert "injected" in own and "update_params" not in own
    assert f"injected failure in update_params (call {count})" in put_back
    # The steps after the failed one still ran: the noise is back.
    assert call.kernels[0].noise == np.float32(af.NOISE)


@pytest.mark.parametrize("name", af.TRAINERS)
def test_a_callbacks_exception_keeps_its_type_and_notes_a_failed_put_back(calls, name):
    call = calls(name)
    call.set("max_iter", 6)
    with_callback(call, raise_at_second_iteration)
    set_state(call, af.PARAMS, af.NOISE)
    call.reset_call_counts()
    with pytest.raises(Stop):
        call.invoke()
    count = call.kernels[0].call_count("update_params")
    set_state(call, af.PARAMS, af.NOISE)
    call.reset_call_counts()
    call.kernels[0].fail_on_call("update_params", count)
    with pytest.raises(Stop) as info:
        call.invoke()
    assert str(info.value) == "stop here"
    notes = getattr(info.value, "__notes__", [])
    assert len(notes) == 1, notes
    assert notes[0].startswith("the covariance object could not be put back: ")
    assert f"injected failure in update_params (call {count})" in notes[0]


# --- an object closed or collected during the call -----------------------------------------

def noise_model(mode):
    """The ReferenceKernel keywords of noise mode `mode`: 0 scalar noise, 2 a
    learned value per point, 3 per group of points, 4 from the inputs."""
    if mode == 0:
        return {}
    kwargs = dict(noise_mode=mode, noise_vector=np.full(af.N, 0.1, np.float32))
    if mode == 3:
        kwargs.update(noise_groups=np.arange(af.N) % 3, num_noise_groups=3)
    return kwargs


def objects_ended_by_the_callback(call, problem, mode, gone, when):
    """Gives `call` objects of noise mode `mode` that only its progress
    callback holds; the callback closes them, or drops them to the
    collector, at the first event for which `when(event)` holds."""
    noise = 0.0 if call.per_latent else af.NOISE
    objects = [ref.ReferenceKernel(problem.x, af.PARAMS, noise=noise, **noise_model(mode))
               for _ in call.kernels]
    infos = [k.provider_info() for k in objects]
    call.args[0] = infos if call.per_latent else infos[0]

    def end_objects(event):
        if objects and when(event):
            if gone == "closed":
                for k in objects:
                    k.close()
            objects.clear()
            gc.collect()

    with_callback(call, end_objects)


OBJECT_GONE = "reference front end: unknown provider handle "


@pytest.mark.parametrize("name", af.TRAINERS)
@pytest.mark.parametrize("mode", [0, 2, 3, 4])
@pytest.mark.parametrize("gone", ["closed", "collected"])
@pytest.mark.parametrize("phase", ["start", "iteration"])
def test_an_object_gone_during_the_call_is_the_leading_cause(calls, problem, name, mode, gone,
                                                             phase):
    call = calls(name)
    call.set("max_iter", 4)
    objects_ended_by_the_callback(call, problem, mode, gone, lambda e: e["phase"] == phase)
    with raises_exception() as info:
        call.invoke()
    assert str(info.value).startswith(f"{name}: {OBJECT_GONE}"), str(info.value)


@pytest.mark.parametrize("mode", [2, 3, 4])
@pytest.mark.parametrize("gone", ["closed", "collected"])
def test_an_object_gone_before_the_learned_noise_is_handed_back(calls, problem, mode, gone):
    """After its last iteration, train writes the best per-point noise into
    the object: gone by then, the object's own error leads."""
    call = calls("train")
    call.set("max_iter", 3)
    objects_ended_by_the_callback(
        call, problem, mode, gone, lambda e: e["phase"] == "iteration" and e["current"] == 3)
    with raises_exception() as info:
        call.invoke()
    assert str(info.value).startswith(f"train: {OBJECT_GONE}"), str(info.value)


# --- sizes above what can be built ---------------------------------------------------------

def with_sizes(call, precond_rank, max_tridiag_iter):
    call.set("cg_tol", 0.01)
    call.set("precond_rank", precond_rank)
    if "max_tridiag_iter" in call.index:
        call.set("max_tridiag_iter", max_tridiag_iter)
    try:
        return call.invoke()
    except Exception as e:  # noqa: BLE001 - compared below
        return e


@pytest.mark.parametrize("name", af.TRAINERS)
def test_ranks_and_lanczos_steps_above_what_can_be_built_are_clamped(calls, name):
    """A rank above the operator's rows and more Lanczos steps than CG
    steps run as the largest ones that can be built, without allocating for
    the sizes asked: the same outcome as those sizes. Both runs train."""
    cap = calls(name).get("max_cg_iter")
    reference = with_sizes(calls(name), PRECOND_ROWS.get(name, af.N), cap)
    result = with_sizes(calls(name), 10**12, 10**12)
    assert not isinstance(reference, Exception), reference
    assert not isinstance(result, Exception), result
    assert likelihood(result) == likelihood(reference)
    # The result reports the settings as given.
    assert result["precond_rank"] == 10**12
    if "max_tridiag_iter" in result:
        assert result["max_tridiag_iter"] == 10**12


def with_steps(call, max_cg_iter, max_tridiag_iter):
    call.set("cg_tol", 0.01)
    call.set("max_cg_iter", max_cg_iter)
    if "max_tridiag_iter" in call.index:
        call.set("max_tridiag_iter", max_tridiag_iter)
    return call.invoke()


@pytest.mark.parametrize("name", af.TRAINERS)
def test_lanczos_steps_are_bounded_by_the_rows_of_the_system(calls, name):
    """max_cg_iter = max_tridiag_iter = 1e9 on 12 points: the Lanczos
    buffers are sized by the rows of the solved system, not by the setting,
    and the solves stop at cg_tol as they do with ample steps."""
    reference = with_steps(calls(name), 200, 200)
    result = with_steps(calls(name), 10**9, 10**9)
    assert likelihood(result) == likelihood(reference)


# train_mixed's Lanczos steps are fixed at 30, not an argument.
@pytest.mark.parametrize("name", [n for n in af.TRAINERS if n != "train_mixed"])
@pytest.mark.parametrize("steps", [50, 100])
def test_solves_that_meet_cg_tol_at_their_last_step_are_not_capped(calls, capfd, name, steps):
    """max_tridiag_iter = max_cg_iter: every solve runs all its steps, yet it
    meets cg_tol on 12 points. It trains as with more CG steps, without a
    note of solves cut short."""
    reference = with_steps(calls(name), 200, steps)
    capfd.readouterr()
    call = calls(name)
    call.set("verbose", True)
    result = with_steps(call, steps, steps)
    assert "Note:" not in capfd.readouterr().out
    assert np.isfinite(likelihood(result))
    assert likelihood(result) == pytest.approx(likelihood(reference), rel=1e-3, abs=1e-3)


def test_full_rank_trains_on_twelve_points(calls):
    """The preconditioner at full rank (n T rows) with equal step caps."""
    call = calls("train_multi_output")
    call.set("precond_rank", af.N * af.T)
    result = with_steps(call, 50, 50)
    assert np.isfinite(likelihood(result))


# --- the verbose note of solves that ran to their cap ----------------------------------------

def run_verbose(call, max_cg_iter):
    call.set("verbose", True)
    call.set("max_cg_iter", max_cg_iter)
    if "max_tridiag_iter" in call.index:
        call.set("max_tridiag_iter", min(max_cg_iter, 30))
    return call.invoke()


# train_multi_output accepts no update from a solve that stopped at its cap:
# such a run is refused as not trained, so a result never has one to note.
@pytest.mark.parametrize("name", [n for n in af.TRAINERS if n != "train_multi_output"])
def test_verbose_notes_solves_that_stopped_at_max_cg_iter(calls, capfd, name):
    capfd.readouterr()
    run_verbose(calls(name), 1)
    notes = [line for line in capfd.readouterr().out.splitlines() if line.startswith("Note:")]
    assert len(notes) == 1
    assert "max_cg_iter = 1" in notes[0] and "cg_tol" in notes[0]

    # Solves that meet cg_tol (12 points, ample steps) get no note.
    ample = calls(name)
    ample.set("cg_tol", 0.01)
    run_verbose(ample, 200)
    assert "Note:" not in capfd.readouterr().out


def test_the_history_shows_solves_at_their_cap(calls):
    result = run_verbose(calls("train"), 1)
    assert result["cg_iterations_history"] and all(
        c == 1 for c in result["cg_iterations_history"])
    ample = calls("train")
    ample.set("cg_tol", 0.01)
    assert max(run_verbose(ample, 200)["cg_iterations_history"]) < 200


# --- allocations named by the settings that size them ---------------------------------------

# The settings each function names when one of its allocations fails.
SIZE_SETTINGS = {
    "train": ("num_probes", "precond_rank", "max_tridiag_iter"),
    "train_mixed": ("num_probes", "precond_rank"),
    "train_multi_output": ("num_probes", "precond_rank", "max_tridiag_iter"),
    "train_multi_output_mixed": ("num_probes", "precond_rank", "max_tridiag_iter"),
    "train_lmc": ("num_probes", "precond_rank", "max_tridiag_iter"),
    "train_lmc_mixed": ("num_probes", "precond_rank", "max_tridiag_iter"),
    "predict": ("exact_precond_rank", "lanczos_rank", "exact_block_cols_override"),
    "predict_with_cache": ("exact_precond_rank", "lanczos_rank", "exact_block_cols_override"),
    "prepare_prediction_cache": ("lanczos_rank",),
    "benchmark_provider_ops": ("num_cols", "op_code"),
    "predict_mixed_love": ("lanczos_rank", "n_train", "n_test"),
    "predict_mixed_exact": ("n_train", "n_test"),
    "predict_mixed_mean_only": ("n_train", "n_test"),
    "predict_multi_output": ("exact_precond_rank", "lanczos_rank"),
    "predict_multi_output_mixed": ("lanczos_rank",),
    # The samplers' sizes come from the data alone.
    "sample_multi_output_pathwise": ("n", "tasks", "n_test"),
    "sample_multi_output_mixed_pathwise": ("n", "tasks", "n_test"),
}
# Every function that allocates; destroy_prediction_cache only releases.
assert set(SIZE_SETTINGS) == set(af.FUNCTIONS) - {"destroy_prediction_cache"}
# The benchmark of the gradient products and their dots (op_code 2) makes
# four allocations (the right-hand side staged and on the device, the
# products, the dots); its last one stands for the fifth.
ALLOCATING_SETTINGS = {"benchmark_provider_ops": {"op_code": 2}}
ALLOCATIONS = {"benchmark_provider_ops": 4}


@pytest.mark.parametrize("name", sorted(SIZE_SETTINGS))
@pytest.mark.parametrize("k", [1, 5])
def test_a_failed_allocation_names_the_function_and_its_size_settings(calls, name, k):
    call = calls(name)
    for setting, value in ALLOCATING_SETTINGS.get(name, {}).items():
        call.set(setting, value)
    k = min(k, ALLOCATIONS.get(name, k))
    call.module._inject_device_failure("alloc", k)
    try:
        with pytest.raises(Exception) as caught:
            call.invoke()
    finally:
        call.module._inject_device_failure("alloc", 0)
    message = str(caught.value)
    assert "out of memory" in message and f"({name}, whose sizes come from " in message, message
    for setting in SIZE_SETTINGS[name]:
        assert f" {setting} = " in message, message


def test_an_exact_preconditioner_rank_above_n_is_built_at_rank_n(calls):
    """exact_precond_rank 1e9 at n = 12 allocates no 1e9-column factor: it
    gives the variances of rank n."""
    def variances(rank):
        call = calls("predict")
        call.set("variance_method", 2)
        call.set("max_cg_iter", 200)
        call.set("cg_tol", 1e-4)
        call.set("exact_precond_rank", rank)
        return call.invoke()["variance"]

    np.testing.assert_array_equal(variances(10**9), variances(af.N))


@pytest.mark.parametrize("mode", [2, 3, 4])
@pytest.mark.parametrize("gone", ["closed", "collected"])
def test_an_object_gone_at_complete_is_refused_not_its_learned_noise_dropped(calls, problem,
                                                                            mode, gone):
    """The learned per-point noise is read from the object when the result is
    built: an object gone at the "complete" event fails the call with its
    own error, where the result would otherwise lack learned_observation_noise."""
    call = calls("train")
    call.set("max_iter", 3)
    objects_ended_by_the_callback(call, problem, mode, gone, lambda e: e["phase"] == "complete")
    with raises_exception() as info:
        call.invoke()
    assert str(info.value).startswith(f"train: {OBJECT_GONE}"), str(info.value)
