"""Data preparation of the main example (examples/weather_demo.py) on small
hand-made tables: dropped rows, the time and position inputs."""

import importlib.util
import math
import os

import numpy as np
import pytest

_PATH = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                     "examples", "weather_demo.py")
_spec = importlib.util.spec_from_file_location("weather_demo", _PATH)
demo = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(demo)

# Two airports 50 km apart north-south on one meridian, a third one unused.
DEG_25KM = 25.0 / demo.KM_PER_DEGREE
AIRPORTS = {"faa": ["AAA", "BBB", "CCC"],
            "lat": [40.0 - DEG_25KM, 40.0 + DEG_25KM, 10.0],
            "lon": [-74.0, -74.0, 10.0]}


def weather(origin, stamps, temp):
    return {"origin": origin, "time_hour": stamps, "temp": temp}


def test_rows_without_temperature_are_dropped_and_inputs_follow_time_and_place():
    table = weather(["AAA", "BBB", "AAA", "BBB"],
                    ["2013-01-01T06:00:00Z", "2013-01-01T07:00:00Z", "2013-01-02T18:00:00Z",
                     "2013-03-01T00:00:00Z"],
                    [30.0, float("nan"), 41.5, 50.0])
    data = demo.prepare(table, AIRPORTS)

    assert data.dropped == 1
    np.testing.assert_array_equal(data.y, [30.0, 41.5, 50.0])
    np.testing.assert_array_equal(data.origin, ["AAA", "AAA", "BBB"])
    days = np.array([0.25, 1.75, 59.0])
    want = np.column_stack([days, np.cos(2 * math.pi * days), np.sin(2 * math.pi * days),
                            np.zeros(3), [-1.0, -1.0, 1.0]])
    np.testing.assert_allclose(data.x, want, atol=1e-9)


def test_east_west_offsets_shrink_with_latitude():
    lon_step = DEG_25KM / math.cos(math.radians(40.0))
    airports = {"faa": ["W", "E"], "lat": [40.0, 40.0], "lon": [-74.0 - lon_step, -74.0 + lon_step]}
    data = demo.prepare(weather(["W", "E"], ["2013-01-01T00:00:00Z"] * 2, [1.0, 2.0]), airports)
    np.testing.assert_allclose(data.x[:, 3:], [[-1.0, 0.0], [1.0, 0.0]], atol=1e-9)


def test_refuses_an_airport_without_position():
    with pytest.raises(ValueError, match="ZZZ"):
        demo.prepare(weather(["AAA", "ZZZ"], ["2013-01-01T00:00:00Z"] * 2, [1.0, 2.0]), AIRPORTS)


def test_unknown_airport_on_a_dropped_row_is_no_error():
    data = demo.prepare(weather(["AAA", "ZZZ"], ["2013-01-01T00:00:00Z"] * 2,
                                [1.0, float("nan")]), AIRPORTS)
    assert data.dropped == 1 and data.y.size == 1


@pytest.mark.parametrize("approx, exact, flagged, words", [
    pytest.param([1.02, 0.97, 1.05, 1.0], [1.0] * 4, False, "within 10%", id="close"),
    pytest.param([44.0, 40.0, 50.0], [1.0, 1.0, 1.0], True, "too wide", id="love-too-wide"),
    pytest.param([0.5, 0.6, 0.55], [1.0, 1.0, 1.0], True, "too narrow", id="too-narrow"),
    # A median within 10% with a tail beyond 1.25 is still an approximation.
    pytest.param([1.0] * 18 + [2.0, 2.0], [1.0] * 20, True, "outside", id="wide-tail"),
])
def test_variance_note_flags_what_is_not_within_ten_percent(approx, exact, flagged, words):
    median, lo, hi = demo.variance_ratio(np.array(approx) * 3.0, np.array(exact) * 3.0)
    note = demo.ratio_note(median, lo, hi)
    assert note.startswith("APPROXIMATION") == flagged
    assert words in note
    assert f"{np.median(approx):.2f}" in note


def test_route_stores_k_only_where_it_takes_at_most_an_eighth_of_memory():
    n = 20000
    stored = 4.0 * n * n
    assert demo.choose_route(n, 8 * stored)[0] == "materialized"
    route, reason = demo.choose_route(n, 8 * stored - 1)
    assert route == "matrix_free" and "1.5 GiB" in reason


@pytest.mark.parametrize("text, ranks", [("200,400", [200, 400]), ("300", [300]),
                                         (" 100, 800 ,", [100, 800])], ids=["two", "one", "spaces"])
def test_love_ranks_parse(text, ranks):
    assert demo.parse_ranks(text) == ranks


@pytest.mark.parametrize("text", ["", "0,200", "-5", "a"], ids=["empty", "zero", "negative", "word"])
def test_love_ranks_refused(text):
    with pytest.raises((demo.argparse.ArgumentTypeError, ValueError)):
        demo.parse_ranks(text)


def _love(label, ratio, seconds):
    return demo.Prediction(f"norvane, LOVE rank {label}", np.zeros(4), np.full(4, ratio), seconds)


@pytest.mark.parametrize("base_s, dense_s, kept, why", [
    # Both ranks fit: the one nearer the exact variances.
    pytest.param(10.0, 30.0, "400", "most accurate", id="both-fit"),
    # Only the cheaper rank fits, though the other is more accurate.
    pytest.param(10.0, 18.0, "200", "most accurate", id="one-fits"),
    # Neither fits: the fastest.
    pytest.param(10.0, 11.0, "200", "fastest", id="none-fits"),
])
def test_the_whole_run_keeps_the_most_accurate_variances_it_can_afford(base_s, dense_s, kept, why):
    # The exact row covers a sample of the points and is never the kept one.
    rows = [_love(200, 40.0, 4.0), _love(400, 19.0, 12.0),
            demo.Prediction("norvane, exact, 2 pts", np.zeros(2), np.ones(2), 1.0, np.arange(2))]
    row, text = demo.choose_kept(rows, base_s, np.ones(4), dense_s)
    assert row.label.endswith(kept) and why in text


def test_without_a_dense_reference_the_last_rank_is_kept():
    rows = [_love(200, 40.0, 4.0), _love(400, 19.0, 12.0)]
    row, _ = demo.choose_kept(rows, 10.0, None, None)
    assert row.label.endswith("400")
