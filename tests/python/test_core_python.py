"""Python-facing core helpers, driven through the test-only extension module:
provider-description mapping readers, progress events, bulk copies between
numpy arrays and host staging buffers, and the Status/exception crossings."""
import math
import re
import struct
import sys

import numpy as np
import pytest

import _norvane_core_testmod as m
from binding_test_support import raises_exception

SENTINEL = b"\xa5" * 4


class Mapping:
    """Supports only `in` and string subscripts, as the readers require."""

    def __init__(self, **items):
        self.items = items

    def __contains__(self, key):
        return key in self.items

    def __getitem__(self, key):
        return self.items[key]


class BrokenMapping:
    def __contains__(self, key):
        raise RuntimeError("membership refused")

    def __getitem__(self, key):
        raise RuntimeError("lookup refused")


class BadTruth:
    def __bool__(self):
        raise ValueError("no truth here")


# --- mapping readers --------------------------------------------------------

def test_required_int_reads_python_and_numpy_integers():
    info = {"n": 12, "x_ptr": np.int64(140000000000), "neg": np.int32(-2)}
    assert m.info_int(info, "n") == 12
    assert m.info_int(info, "x_ptr") == 140000000000
    assert m.info_int(info, "neg") == -2


@pytest.mark.parametrize("value, type_name", [
    (10.7, "float"), ("12", "str"), (True, "bool"), (np.float64(3.0), "numpy.float64"),
], ids=["float", "digit string", "bool", "numpy float"])
def test_description_integers_are_never_truncated_into_addresses(value, type_name):
    """An address read by int() from 1.5 or True would be 1, and calling it kills
    the interpreter: the description's integers take the integer protocol only."""
    with raises_exception(rf"^provider description: 'provider_ptr' must be an integer, "
                          rf"got {type_name} {re.escape(str(value))}$"):
        m.info_int({"provider_ptr": value}, "provider_ptr")


@pytest.mark.parametrize("info,key,text", [
    ({}, "n", r"^provider description: missing key 'n'$"),
    ({"n": None}, "n", "NoneType"),
    ({"n": "abc"}, "n", "must be an integer, got str"),
    ({"n": 2 ** 63}, "n",
     r"^provider description: 'n' must be an integer in the signed 64-bit range, "
     r"got 9223372036854775808$"),
    (BrokenMapping(), "n", "^lookup refused$"),
], ids=["missing key", "None", "non-numeric string", "beyond int64", "failing subscript"])
def test_required_int_failures_carry_the_interpreter_text(info, key, text):
    with raises_exception(text):
        m.info_int(info, key)


def test_required_truth_and_optional_int():
    info = Mapping(flag=2, empty="", mode=1)
    assert m.info_truth(info, "flag") is True
    assert m.info_truth(info, "empty") is False
    assert m.info_optional_int(info, "mode") == 1
    assert m.info_optional_int(info, "absent") is None
    with raises_exception("^no truth here$"):
        m.info_truth({"f": BadTruth()}, "f")
    with raises_exception("^membership refused$"):
        m.info_optional_int(BrokenMapping(), "mode")


def test_membership_falls_back_to_iteration():
    class IterOnly:
        def __iter__(self):
            return iter(["is_ard"])

        def __getitem__(self, key):
            return True

    assert m.info_contains(IterOnly(), "is_ard") is True
    assert m.info_contains(IterOnly(), "n") is False


def test_key_text_is_decoded_strictly():
    with raises_exception("can't decode"):
        m.info_contains({}, b"bad\xff")


@pytest.mark.parametrize("value,expected", [
    (True, True), (1, True), ("x", True), ([0], True),
    (False, False), (0, False), ("", False), ([], False), (None, False),
], ids=repr)
def test_info_bool_truth_table(value, expected):
    assert m.info_bool({"is_ard": value}, "is_ard") is expected


def test_info_bool_absent_and_failing():
    assert m.info_bool({}, "is_ard") is False
    with raises_exception("^no truth here$"):
        m.info_bool({"is_ard": BadTruth()}, "is_ard")
    with raises_exception("^membership refused$"):
        m.info_bool(BrokenMapping(), "is_ard")


@pytest.mark.parametrize("info,expected", [
    ({}, 0), ({"materialization_mode": 1}, 1), ({"materialization_mode": 5}, 5),
    ({"materialization_mode": np.int64(1)}, 1),
], ids=["absent", "1", "5 unchecked", "numpy int"])
def test_materialization_mode(info, expected):
    assert m.info_materialization_mode(info) == expected


def test_materialization_mode_failures():
    with raises_exception("NoneType"):
        m.info_materialization_mode({"materialization_mode": None})
    with raises_exception("^membership refused$"):
        m.info_materialization_mode(BrokenMapping())


ISO, ARD, NOT_ARD = {}, {"is_ard": True}, {"is_ard": 0}


@pytest.mark.parametrize("info,requested,mixed,materialized,expected", [
    (ISO, 0, False, False, 100),
    (ISO, 0, False, True, 100),
    (NOT_ARD, 0, False, False, 100),
    (ISO, 0, True, False, 200),
    (ISO, 0, True, True, 200),
    (ARD, 0, False, False, 200),
    (ARD, 0, False, True, 200),
    (ARD, 0, True, False, 200),
    (ARD, 0, True, True, 300),
    (ARD, -4, True, True, 300),
    (ARD, 1, True, True, 1),
    (ISO, 7, False, False, 7),
], ids=["iso", "iso materialized", "is_ard falsy", "mixed iso", "mixed iso materialized",
        "ard", "ard materialized", "mixed ard matrix-free", "mixed ard materialized",
        "negative request", "request 1", "request 7"])
def test_lanczos_rank_table(info, requested, mixed, materialized, expected):
    assert m.resolve_lanczos_rank(info, requested, mixed, materialized) == expected


def test_lanczos_rank_reads_the_mapping_only_when_needed():
    assert m.resolve_lanczos_rank(BrokenMapping(), 7, True, True) == 7
    with raises_exception("^membership refused$"):
        m.resolve_lanczos_rank(BrokenMapping(), 0, False, False)
    with raises_exception("^no truth here$"):
        m.resolve_lanczos_rank({"is_ard": BadTruth()}, 0, True, True)


def test_readers_keep_reference_counts():
    key_value = object()
    info = {"is_ard": key_value, "n": 3}
    before = (sys.getrefcount(info), sys.getrefcount(key_value))
    for _ in range(3):
        m.info_bool(info, "is_ard")
        m.info_int(info, "n")
        m.info_optional_int(info, "n")
        m.info_materialization_mode(info)
        with raises_exception():
            m.info_int(info, "missing")
    assert (sys.getrefcount(info), sys.getrefcount(key_value)) == before


# --- scalar conversions -----------------------------------------------------

@pytest.mark.parametrize("value,expected", [
    (10.0, 10), (np.float64(-2.0), -2), ("12", 12), (True, 1), (np.int64(-7), -7),
    (2 ** 63 - 1, 2 ** 63 - 1), (-2.0 ** 63, -2 ** 63), (np.array(4.0), 4), (np.array(5), 5),
], ids=["integral float", "integral numpy float", "digit string", "bool", "numpy int64",
        "int64 max", "float int64 min", "0-d float array", "0-d int array"])
def test_int64_conversion(value, expected):
    assert m.to_int64(value) == expected


@pytest.mark.parametrize("value, shown", [
    (10.7, "10.7"), (-2.5, "-2.5"), (np.float32(0.5), "0.5"), (float("nan"), "nan"),
    (float("inf"), "inf"), (2.0 ** 63, "9.223372036854776e+18"),
    (2 ** 64 - 1, "18446744073709551615"), (-2 ** 63 - 1, "-9223372036854775809"),
    (np.array(3.7), "3.7"), (np.array(3.5, np.float32), "3.5"),
], ids=["fraction", "negative fraction", "numpy float32", "nan", "inf", "float 2**63",
        "2**64 - 1", "below int64", "0-d float array", "0-d float32 array"])
def test_int64_conversion_refuses_what_it_would_lose(value, shown):
    """A setting of 3.7 would run as 3 and 2**64 - 1 would wrap: both are
    refused with the value given."""
    with raises_exception(r"^expected an integer( in the signed 64-bit range)?, got "
                          + re.escape(shown) + "$"):
        m.to_int64(value)


def test_float32_conversion_narrows_and_fails_with_text():
    assert m.to_float32(1e-6) == 9.999999974752427e-07
    assert m.to_float32(3) == 3.0
    with raises_exception("real number"):
        m.to_float32("1.5")
    with raises_exception("NoneType"):
        m.to_int64(None)


# --- progress events --------------------------------------------------------

EVENT_KEYS = ["operation", "model", "route", "phase", "current", "total", "converged", "stats"]
ALL_STATS = ["nll", "best_nll", "cg_iter", "iter_ms", "noise", "mean", "precond_rank",
             "precond_rebuild_count"]


def emit(callback=None, *, phase="iteration", current=3, total=12, nll=1.25, best_nll=1.0,
         cg_iter=17, iter_ns=2_500_000, noise=0.1, mean=-0.5, precond_rank=15, rebuilds=2,
         converged=False, model="single_output", route="unknown"):
    events = []
    cb = callback if callback is not None else events.append
    m.emit_progress_event(cb, "train", model, route, phase, current, total, nll, best_nll,
                          cg_iter, iter_ns, noise, mean, precond_rank, rebuilds, converged)
    return events


def test_iteration_event_keys_order_types_and_values():
    (event,) = emit(converged=True)
    assert list(event) == EVENT_KEYS
    assert type(event) is dict and type(event["stats"]) is dict
    assert list(event["stats"]) == ALL_STATS
    assert event["operation"] == "train" and event["model"] == "single_output"
    assert event["route"] == "unknown" and event["phase"] == "iteration"
    assert type(event["current"]) is int and event["current"] == 3
    assert type(event["total"]) is int and event["total"] == 12
    assert event["converged"] is True
    s = event["stats"]
    for key in ("nll", "best_nll", "iter_ms", "noise", "mean"):
        assert type(s[key]) is float, key
    for key in ("cg_iter", "precond_rank", "precond_rebuild_count"):
        assert type(s[key]) is int, key
    # f32 values arrive widened, unchanged
    assert s["noise"] == float(np.float32(0.1)) and s["noise"] != 0.1
    assert (s["nll"], s["best_nll"], s["mean"]) == (1.25, 1.0, -0.5)
    assert s["iter_ms"] == 2.5
    assert (s["cg_iter"], s["precond_rank"], s["precond_rebuild_count"]) == (17, 15, 2)


def test_start_event_leaves_out_what_is_negative():
    (event,) = emit(phase="start", current=0, nll=0.0, best_nll=0.0, cg_iter=-1, iter_ns=-1,
                    noise=-1.0, mean=0.0, rebuilds=0)
    assert list(event["stats"]) == ["nll", "best_nll", "mean", "precond_rank",
                                    "precond_rebuild_count"]
    assert event["stats"]["precond_rebuild_count"] == 0
    assert event["converged"] is False


@pytest.mark.parametrize("field,value,key,expected", [
    ("cg_iter", 0, "cg_iter", 0),
    ("precond_rank", 0, "precond_rank", 0),
    ("precond_rank", -1, "precond_rank", None),
    ("rebuilds", -1, "precond_rebuild_count", None),
    ("iter_ns", 0, "iter_ms", 0.0),
    ("iter_ns", 1, "iter_ms", 1e-6),
    ("noise", float("nan"), "noise", None),
    ("noise", -1e-30, "noise", None),
], ids=["cg_iter 0", "rank 0", "rank -1", "rebuilds -1", "iter_ns 0", "iter_ns 1",
        "noise nan", "noise tiny negative"])
def test_optional_stats(field, value, key, expected):
    (event,) = emit(**{field: value})
    if expected is None:
        assert key not in event["stats"]
    else:
        assert event["stats"][key] == expected


def test_negative_zero_noise_is_kept_with_its_sign():
    (event,) = emit(noise=-0.0)
    assert math.copysign(1.0, event["stats"]["noise"]) == -1.0


def test_none_callback_means_no_callback():
    assert m.has_progress_callback(None) is False
    assert m.has_progress_callback(print) is True
    m.emit_progress_event(None, "train", "single_output", "unknown", "start", 0, 5, 0.0, 0.0,
                          -1, -1, -1.0, 0.0, 0, 0, False)


def test_callback_result_is_ignored_and_released():
    result = object()
    before = sys.getrefcount(result)
    emit(lambda event: result)
    assert sys.getrefcount(result) == before


def test_raising_callback_fails_with_its_own_exception():
    error = ValueError("stop training now")

    def callback(event):
        raise error

    with pytest.raises(ValueError) as info:
        emit(callback)
    assert info.value is error


def test_invalid_utf8_fails_before_the_callback():
    calls = []
    with raises_exception("can't decode"):
        m.emit_progress_event(calls.append, "train", "single_output", b"\xffroute", "start",
                              0, 5, 0.0, 0.0, -1, -1, -1.0, 0.0, 0, 0, False)
    assert calls == []


def test_event_references_are_not_leaked():
    kept = []

    def callback(event):
        kept.append(event)

    before = sys.getrefcount(callback)
    emit(callback)
    emit(callback)
    assert sys.getrefcount(callback) == before
    # the same shape built in Python: what only `kept` holding the events gives
    reference = [{"stats": {}}]
    expected = (sys.getrefcount(reference[0]), sys.getrefcount(reference[0]["stats"]))
    for i in range(len(kept)):
        assert (sys.getrefcount(kept[i]), sys.getrefcount(kept[i]["stats"])) == expected


# --- bulk copies into and out of host staging buffers -----------------------

def f32_bytes(values):
    return np.asarray(values, dtype=np.float32).tobytes()


@pytest.fixture(autouse=True)
def no_device_leaks():
    before = m.live_device_objects()
    yield
    assert m.live_device_objects() == before


def test_copy_is_bit_exact_and_touches_only_count_elements():
    bits = np.array([0x3FC00000, 0x80000000, 0x7FC12345], dtype=np.uint32)  # 1.5, -0.0, NaN payload
    a = bits.view(np.float32)
    out = m.copy_to_host(a, 3, 5)
    assert out[:12] == bits.tobytes()
    assert out[12:] == SENTINEL * 2


@pytest.mark.parametrize("count", [0, 2], ids=["count 0", "array longer than count"])
def test_copy_stops_at_count(count):
    a = np.arange(1, 5, dtype=np.float32)
    out = m.copy_to_host(a, count, 4)
    assert out[:4 * count] == f32_bytes(a[:count])
    assert out[4 * count:] == SENTINEL * (4 - count)


@pytest.mark.parametrize("make,expected", [
    (lambda: np.array([0.1, -2.0, 3.5]), [0.1, -2.0, 3.5]),
    (lambda: [1, 2, 3], [1, 2, 3]),
    (lambda: np.arange(6, dtype=np.float32)[::2], [0, 2, 4]),
    (lambda: np.arange(6, dtype=np.float64).reshape(2, 3).T, [0, 3, 1, 4, 2, 5]),
    (lambda: np.arange(6, dtype=np.float32).reshape(2, 3), [0, 1, 2, 3, 4, 5]),
], ids=["float64", "list of ints", "strided view", "transposed float64", "2-D C order"])
def test_copy_converts_to_contiguous_float32(make, expected):
    a = make()
    out = m.copy_to_host(a, len(expected), len(expected))
    assert out == f32_bytes(expected)


def test_int32_copy_converts_and_is_exact():
    out = m.copy_to_host(np.array([1.9, -2.2, 2 ** 31 - 1]), 3, 4, True)
    assert out[:12] == np.array([1, -2, 2 ** 31 - 1], dtype=np.int32).tobytes()
    assert out[12:] == SENTINEL
    out = m.copy_to_host(np.arange(8, dtype=np.int32)[::4], 2, 2, True)
    assert out == np.array([0, 4], dtype=np.int32).tobytes()


@pytest.mark.parametrize("as_int32", [False, True], ids=["f32", "int32"])
@pytest.mark.parametrize("array,count,capacity,text", [
    (np.zeros(2, np.float32), 3, 4, r"^bulk copy: array has 2 elements, fewer than the 3 to copy$"),
    (np.zeros((2, 3), np.float32)[:, :1], 3, 4, r"array has 2 elements, fewer than the 3"),
    (np.zeros(0, np.float32), 1, 4, r"array has 0 elements, fewer than the 1"),
    (np.zeros(8, np.float32), 5, 4, r"^bulk copy: host buffer holds 4 elements, fewer than the 5 to copy$"),
    (np.zeros(8, np.float32), -1, 4, r"^bulk copy: element count must not be negative, got -1$"),
], ids=["short array", "short strided view", "empty array", "small host buffer", "negative count"])
def test_copy_refuses_what_would_read_or_write_out_of_bounds(array, count, capacity, text, as_int32):
    with raises_exception(text):
        m.copy_to_host(array, count, capacity, as_int32)


def test_unconvertible_object_fails_with_the_interpreter_text():
    with raises_exception("float"):
        m.copy_to_host(object(), 1, 1)


def test_copies_keep_reference_counts():
    a = np.arange(4, dtype=np.float32)
    strided = np.arange(8, dtype=np.float64)[::2]
    short = np.zeros(1, np.float32)
    before = [sys.getrefcount(x) for x in (a, strided, short)]
    for _ in range(3):
        m.copy_to_host(a, 4, 4)
        m.copy_to_host(strided, 4, 4)
        with raises_exception():
            m.copy_to_host(short, 2, 2)
    assert [sys.getrefcount(x) for x in (a, strided, short)] == before


def test_copy_back_is_bit_exact_and_owns_its_memory():
    bits = np.array([0x7FC12345, 0x80000000, 0x40490FDB, 0xFF800000], dtype=np.uint32)
    out = m.copy_from_host(bits.tobytes(), 3)  # the buffer is scribbled over afterwards
    assert type(out) is np.ndarray and out.dtype == np.float32 and out.shape == (3,)
    assert out.view(np.uint32).tolist() == bits[:3].tolist()
    assert out.flags.owndata and out.flags.c_contiguous
    assert sys.getrefcount(out) == 2


def test_copy_back_of_nothing_is_an_empty_array():
    out = m.copy_from_host(b"", 0)
    assert out.dtype == np.float32 and out.shape == (0,)


@pytest.mark.parametrize("count,text", [
    (3, r"^bulk copy: host buffer holds 2 elements, fewer than the 3 to copy$"),
    (-2, r"^bulk copy: element count must not be negative, got -2$"),
], ids=["beyond the buffer", "negative"])
def test_copy_back_refuses_bad_counts(count, text):
    with raises_exception(text):
        m.copy_from_host(f32_bytes([1, 2]), count)


# --- Status <-> exception ----------------------------------------------------

def test_status_becomes_a_plain_exception_with_its_text():
    with raises_exception(r"^Preconditioner work buffers too small$"):
        m.raise_status("Preconditioner work buffers too small")
    with pytest.raises(Exception) as info:
        m.raise_status(b"routine failed: \xff bytes")
    assert type(info.value) is Exception
    assert str(info.value) == "routine failed: \ufffd bytes"


class SilentError(Exception):
    pass


class UnprintableError(Exception):
    def __str__(self):
        raise RuntimeError("cannot print")


@pytest.mark.parametrize("raiser,expected", [
    (lambda: {}["n"], "'n'"),
    (lambda: int("x"), "invalid literal for int() with base 10: 'x'"),
    (lambda: (_ for _ in ()).throw(SilentError()), "SilentError"),
    (lambda: (_ for _ in ()).throw(UnprintableError("x")), "UnprintableError"),
    (lambda: 1, None),
], ids=["KeyError", "ValueError", "empty text", "failing str", "no exception"])
def test_python_error_becomes_status_text(raiser, expected):
    assert m.status_text(raiser) == expected


def test_reference_dropped_without_the_interpreter_lock():
    obj = object()
    before = sys.getrefcount(obj)
    m.drop_without_gil(obj)
    assert sys.getrefcount(obj) == before
