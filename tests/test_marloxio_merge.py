"""marloxio.merge(): exactly the rows marlox-merge writes, held against the
merger's own examples (their rows as exact doubles) and against its table
file byte for byte, on those examples, on random channels and on a table of
many chunks; its refusals; the asof alignment; recordings of one run (start
times, nearest samples, one raster) against a model."""

from __future__ import annotations

import datetime
import hashlib
import os
import random
from pathlib import Path

import numpy as np
import pytest

import marloxio
from rawfile import channel as raw_channel, nt

from support.cases import MERGE_FAILURES, MERGES
from support.processes import run_python
from support.programs import MERGE, bits, build, c_format, chan, program, run, write_inputs

pd = pytest.importorskip("pandas")


def as_table(specs: list[dict], df) -> bytes:
    """The frame as marlox-merge's table file: a heading from the channels'
    stored texts, then every row's time and cells ("%30.9f" by C's snprintf,
    30 blanks for NaN)."""
    out = [b"%30s" % (b"Time [" + specs[0]["time_unit"] + b"]")]
    out += [b"%30s" % (s["name"] + b" [" + s["unit"] + b"]") for s in specs]
    out.append(b"\n")
    blank = b" " * 30
    for t, row in zip(df.index.to_numpy().tolist(), df.to_numpy().tolist()):
        out.append(c_format(b"%30.9f", t))
        out += [blank if v != v else c_format(b"%30.9f", v) for v in row]
        out.append(b"\n")
    return b"".join(out)


def merger_table(d: Path, paths: list[str]) -> bytes:
    r = run(program(MERGE), *paths, "merged.txt", cwd=d)
    assert (r.err, r.status) == (b"", 0)
    return (d / "merged.txt").read_bytes()


@pytest.mark.parametrize("case", list(MERGES))
def test_merge_gives_the_mergers_rows(tmp_path, case):
    specs, rows = MERGES[case]
    paths = write_inputs(tmp_path, specs)
    df = marloxio.merge([tmp_path / p for p in paths])
    assert bits(df.index) == bits([t for t, _ in rows])
    expected = [[np.nan if v is None else float(v) for v in values] for _, values in rows]
    assert bits(df.to_numpy().reshape(len(rows), len(specs))) == bits(np.array(expected).reshape(len(rows),
                                                                                               len(specs)))
    assert df.index.name == "time" and list(df.dtypes) == [np.float64] * len(specs)
    assert as_table(specs, df) == merger_table(tmp_path, paths)


def test_columns_are_named_after_the_channels_with_repeats_counted(raw_path, tmp_path):
    a = chan([1.0], name=b"A")
    paths = write_inputs(tmp_path, [a, a, chan([2.0], name=b"A (2)"), chan([3.0], name=b"Druck_\xe4")])
    df = marloxio.merge([tmp_path / p for p in paths])
    assert list(df.columns) == ["A", "A (3)", "A (2)", "Druck_ä"]
    assert df.attrs == {"time_unit": "s", "units": dict.fromkeys(df.columns, "V"),
                        "sources": dict(zip(df.columns, (os.fspath(tmp_path / p) for p in paths)))}


def test_channels_and_paths_mix_and_a_channel_without_samples_adds_no_row(tmp_path):
    specs = [chan([1.0, 2.0], dt=0.5), chan([5.0], offset=0.25, name=b"B")]
    paths = [tmp_path / p for p in write_inputs(tmp_path, specs)]
    (tmp_path / "empty.raw").write_bytes(build(chan([], name=b"E")))
    df = marloxio.merge([marloxio.read(paths[0]), tmp_path / "empty.raw", os.fsencode(paths[1])])
    assert list(df.columns) == ["A", "E", "B"]
    assert bits(df.index) == bits([0.0, 0.25, 0.5])
    assert df["E"].isna().all()
    df.iloc[0, 0] = 42.0  # the frame owns its values
    assert df.iloc[0, 0] == 42.0


def random_specs(rng: random.Random) -> list[dict]:
    """Channels on grids that meet now and then: intervals and offsets
    whose sums round differently (0.1 * 3 against 0.3), interval 0, a
    negative offset; every sample's value tells its channel and index."""
    specs = []
    for c in range(rng.randint(1, 5)):
        n = rng.randint(1, 60)
        specs.append(chan([c * 1000.0 + k + 0.5 for k in range(n)],
                          dt=rng.choice([0.1, 0.3, 0.25, 1e-3, 1 / 3, 0.5, 0.0, 2.0]),
                          offset=rng.choice([0.0, 0.3, 0.1 * 3, 0.5, -0.2, 1e-3]), name=b"c%d" % c))
    return specs


@pytest.mark.parametrize("seed", range(25))
def test_merge_of_random_channels_is_the_mergers_table(tmp_path, seed):
    specs = random_specs(random.Random(seed))
    paths = write_inputs(tmp_path, specs)
    df = marloxio.merge([tmp_path / p for p in paths])
    assert as_table(specs, df) == merger_table(tmp_path, paths)
    # Exactly: every cell's sample k of channel c sits in a row whose time is
    # k * dt + offset of that channel, and every sample is in one row.
    seen = 0
    for t, row in zip(df.index.to_numpy().tolist(), df.to_numpy().tolist()):
        for c, v in enumerate(row):
            if v == v:
                k = int(v - c * 1000.0)
                assert t == k * specs[c]["dt"] + specs[c]["offset"]
                seen += 1
    assert seen == sum(len(s["samples"]) for s in specs)


def frame_digest(df) -> str:
    return hashlib.sha256(df.index.to_numpy().tobytes() + df.to_numpy().tobytes()).hexdigest()


def test_a_table_of_many_chunks_is_the_mergers_on_any_number_of_threads(tmp_path, big_merge):
    paths, table, _ = big_merge
    df = marloxio.merge(paths)
    specs = [chan([], name=b"A"), chan([], name=b"B")]
    assert as_table(specs, df) == table
    p = run_python(f"""
        import hashlib, os, marloxio
        os.sched_setaffinity(0, {{min(os.sched_getaffinity(0))}})
        df = marloxio.merge({paths!r})
        print(hashlib.sha256(df.index.to_numpy().tobytes() + df.to_numpy().tobytes()).hexdigest())
    """)
    assert (p.stdout, p.stderr, p.returncode) == (frame_digest(df) + "\n", "", 0)


# --- refusals ----------------------------------------------------------------------

@pytest.mark.parametrize("case", list(MERGE_FAILURES))
def test_merge_refuses_what_the_merger_refuses_with_its_reason(tmp_path, monkeypatch, case):
    """The merger's failing inputs, second of three: the same reason, as
    RawFileError where the file is at fault, FileNotFoundError for a file
    that is not there. A channel without samples is taken: it adds no row."""
    data, message = MERGE_FAILURES[case]
    monkeypatch.chdir(tmp_path)
    Path("in0.raw").write_bytes(build(chan([1.0, 2.0])))
    if data is not None:
        Path("in1.raw").write_bytes(data)
    Path("in2.raw").write_bytes(build(chan([1.0, 2.0])))
    paths = ["in0.raw", "in1.raw", "in2.raw"]
    if case == "no_samples":
        assert len(marloxio.merge(paths)) == 2
        return
    with pytest.raises((OSError, ValueError)) as e:
        marloxio.merge(paths)
    if case == "missing_file":
        assert isinstance(e.value, FileNotFoundError) and e.value.filename == "in1.raw"
    elif isinstance(e.value, marloxio.RawFileError):
        assert (e.value.path, e.value.reason) == ("in1.raw", message)
    else:
        assert (type(e.value), str(e.value)) == (ValueError, message)


@pytest.mark.parametrize("units", [(b"s", b"ms"), (b"s", b"S"), (b"s", b"s "), (b"s", b"s", b"min")],
                         ids=["ms", "case", "trailing_space", "third"])
def test_merge_refuses_differing_time_units_naming_files_and_units(tmp_path, units):
    specs = [chan([1.0], time_unit=u, name=b"c%d" % k) for k, u in enumerate(units)]
    paths = [str(tmp_path / p) for p in write_inputs(tmp_path, specs)]
    with pytest.raises(ValueError) as e:
        marloxio.merge(paths)
    other = next(k for k, u in enumerate(units) if u != units[0])
    assert str(e.value) == (f"time units differ: '{paths[0]}' has {units[0].decode()!r}, "
                            f"'{paths[other]}' has {units[other].decode()!r}")


@pytest.mark.parametrize("args,kwargs", [([], {}), (["x.raw"], dict(how="inner")),
                                         (["x.raw"], dict(tolerance=0.1))],
                         ids=["no_channels", "unknown_how", "tolerance_without_asof"])
def test_merge_refuses_bad_calls(args, kwargs):
    with pytest.raises(ValueError):
        marloxio.merge(args, **kwargs)


# --- asof -----------------------------------------------------------------------------

@pytest.mark.parametrize("tolerance,expected", [(None, [np.nan, 10.0, 10.0, 20.0]),
                                                (0.2, [np.nan, np.nan, np.nan, 20.0])])
def test_asof_aligns_on_the_first_channels_times(tmp_path, tolerance, expected):
    specs = [chan([1.0, 2.0, 3.0, 4.0]), chan([10.0, 20.0], dt=2.4, offset=0.5, name=b"B")]
    paths = [tmp_path / p for p in write_inputs(tmp_path, specs)]
    df = marloxio.merge(paths, how="asof", tolerance=tolerance)
    assert list(df.columns) == ["A", "B"] and df.index.name == "time"
    assert bits(df.index) == bits([0.0, 1.0, 2.0, 3.0])
    assert bits(df["A"]) == bits([1.0, 2.0, 3.0, 4.0]) and bits(df["B"]) == bits(expected)


# --- recordings of one run: start times, nearest samples, one raster ---------------------


def run_file(d: Path, name: str, samples, dt: float, offset: float = 0.0, started=(10, 30, 12.5),
             day: int = 15) -> Path:
    """A float64 channel named `name` that started at `started` (hour,
    minute, second) on 2024-03-`day`; started=None: without a |NT key."""
    extra = {"NT": None} if started is None else {"NT": nt(day=day, hour=started[0], minute=started[1],
                                                            second=started[2])}
    p = d / f"{name}.raw"
    p.write_bytes(raw_channel(samples, "float64", trafo=0, dt=dt, time_offset=offset, name=name.encode(),
                              keys=extra))
    return p


def nearest_model(times: list[float], values: list[float], at: float, within: float | None) -> float:
    """The value of the time nearest `at`, the earlier of two as near; NaN
    beyond `within` or without samples."""
    best = None
    for t, v in zip(times, values):
        if best is None or abs(t - at) < best[0]:
            best = (abs(t - at), v)
    if best is None or (within is not None and best[0] > within):
        return float("nan")
    return best[1]


def axis(n: int, dt: float, offset: float) -> list[float]:
    return (np.arange(n, dtype=np.float64) * dt + offset).tolist()


def test_align_start_places_each_channel_at_its_start_time(tmp_path):
    # B starts 0.75 s and a day after A; on their own times both start at 0.
    a = run_file(tmp_path, "A", [1.0, 2.0, 3.0, 4.0], dt=0.5)
    b = run_file(tmp_path, "B", [10.0, 20.0], dt=0.5, offset=0.25, started=(10, 30, 13.25), day=16)
    df = marloxio.merge([a, b], align="start")
    shift = 86400.0 + 0.75
    want_a = dict(zip(axis(4, 0.5, 0.0), [1.0, 2.0, 3.0, 4.0]))
    want_b = dict(zip(axis(2, 0.5, 0.25 + shift), [10.0, 20.0]))
    rows = sorted(set(want_a) | set(want_b))
    assert bits(df.index) == bits(rows)
    assert bits(df["A"]) == bits([want_a.get(t, np.nan) for t in rows])
    assert bits(df["B"]) == bits([want_b.get(t, np.nan) for t in rows])
    assert df.attrs["start_time"] == datetime.datetime(2024, 3, 15, 10, 30, 12, 500000)
    # The same shift on every path: asof and nearest on A's times find B's samples only after it started.
    assert marloxio.merge([a, b], align="start", how="asof")["B"].isna().all()
    later = marloxio.merge([b, a], align="start", how="nearest", tolerance=1.0)
    assert bits(later.index) == bits(axis(2, 0.5, 0.25 + shift)) and later["A"].isna().all()


def test_merge_warns_when_start_times_differ_and_align_is_not_given(tmp_path, recwarn):
    a = run_file(tmp_path, "A", [1.0, 2.0], dt=1.0)
    b = run_file(tmp_path, "B", [3.0], dt=1.0, day=16)
    same = run_file(tmp_path, "C", [5.0], dt=1.0)
    unknown = run_file(tmp_path, "D", [6.0], dt=1.0, started=None)
    with pytest.warns(UserWarning, match=r"start times differ: '.*A\.raw' started 2024-03-15 10:30:12\.500000, "
                                         r"'.*B\.raw' 2024-03-16 10:30:12\.500000"):
        df = marloxio.merge([a, b])
    assert bits(df.index) == bits([0.0, 1.0])  # still marlox-merge's rows
    for call in (lambda: marloxio.merge([a, b], align="relative"), lambda: marloxio.merge([a, same, unknown])):
        call()
    assert not [w for w in recwarn if issubclass(w.category, UserWarning)]
    with pytest.raises(ValueError, match=r"D\.raw' has no start time, which align='start' needs"):
        marloxio.merge([a, unknown], align="start")


@pytest.mark.parametrize("seed", range(6))
def test_nearest_and_raster_against_a_model(tmp_path, seed):
    rng = random.Random(seed)
    specs = []
    for c in range(3):
        n = rng.randint(0 if c else 1, 40)
        dt = rng.choice([1e-3, 1e-4, 0.3, 1 / 3, 0.25])
        off = rng.choice([0.0, 0.011, -0.2, 1e-3, 0.1 * 3])
        specs.append((f"c{c}", [c * 1000.0 + k for k in range(n)], dt, off))
    paths = [run_file(tmp_path, name, v, dt, off) for name, v, dt, off in specs]
    axes = [axis(len(v), dt, off) for _, v, dt, off in specs]
    tolerance = rng.choice([None, 0.0, 1e-4, 0.05])

    df = marloxio.merge(paths, how="nearest", tolerance=tolerance)
    assert bits(df.index) == bits(axes[0]) and bits(df["c0"]) == bits(specs[0][1])
    for (name, values, _, _), times in zip(specs[1:], axes[1:]):
        assert bits(df[name]) == bits([nearest_model(times, values, t, tolerance) for t in axes[0]])

    step = rng.choice([1e-3, 0.05, 0.1])
    df = marloxio.merge(paths, raster=step)
    filled = [a for a in axes if a]
    t0 = min(a[0] for a in filled)
    grid = []
    while not grid or grid[-1] <= max(a[-1] for a in filled):
        grid.append(len(grid) * step + t0)
    grid.pop()
    assert bits(df.index) == bits(grid)
    for (name, values, _, _), times in zip(specs, axes):
        assert bits(df[name]) == bits([nearest_model(times, values, t, step / 2) for t in grid])


def test_raster_puts_a_fast_and_a_slow_channel_on_one_grid_without_gaps(tmp_path):
    # 1 kHz and 10 kHz: their exact times seldom meet (0.011 against
    # 0.011000000000000001), so the outer rows are many and half empty.
    p = run_file(tmp_path, "P", [float(k) for k in range(2000)], dt=1e-3)
    q = run_file(tmp_path, "Q", [float(k) for k in range(20000)], dt=1e-4)
    assert len(marloxio.merge([p, q])) > 20000
    df = marloxio.merge([p, q], raster=1e-3)
    assert len(df) == 2000 and len(df.dropna()) == 2000
    assert bits(df["P"]) == bits(range(2000)) and bits(df["Q"]) == bits(range(0, 20000, 10))


@pytest.mark.parametrize("paths", ["x.raw", b"x.raw", Path("x.raw")], ids=["str", "bytes", "path"])
def test_a_single_path_where_a_list_belongs_is_a_type_error(paths):
    for call, name in ((marloxio.merge, "merge"), (marloxio.read_many, "read_many")):
        with pytest.raises(TypeError, match=rf"^{name}\(\) takes a list of paths, not a single "
                                            rf"{type(paths).__name__}: {name}\(\[.*x\.raw.*\]\)$"):
            call(paths)


@pytest.mark.parametrize("kwargs,message", [
    (dict(raster=0.1, how="asof"), "raster= makes its own rows"),
    (dict(raster=0.0), "raster must be a finite step above 0, not 0.0"),
    (dict(raster=float("nan")), "raster must be a finite step above 0"),
    (dict(align="end"), "align must be 'relative' or 'start', not 'end'"),
    (dict(how="nearest", raster=None, tolerance=-1.0, align="relative"), None),
], ids=["raster_with_how", "raster_zero", "raster_nan", "unknown_align", "negative_tolerance_finds_nothing"])
def test_merge_refuses_bad_options(tmp_path, kwargs, message):
    paths = [run_file(tmp_path, "A", [1.0, 2.0], dt=1.0), run_file(tmp_path, "B", [3.0], dt=1.0)]
    if message is None:
        assert marloxio.merge(paths, **kwargs)["B"].isna().all()
        return
    with pytest.raises(ValueError, match=message):
        marloxio.merge(paths, **kwargs)


def test_nearest_and_raster_need_increasing_times(tmp_path):
    paths = [run_file(tmp_path, "A", [1.0, 2.0], dt=1.0), run_file(tmp_path, "B", [3.0, 4.0], dt=0.0)]
    for kwargs, what in ((dict(how="nearest"), "how=nearest"), (dict(raster=1.0), "raster=")):
        with pytest.raises(ValueError, match=rf"sampling interval of '.*B\.raw' is 0\.0: {what} needs increasing"):
            marloxio.merge(paths, **kwargs)
