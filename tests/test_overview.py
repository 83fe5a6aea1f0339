"""Channel.overview() against a numpy model: for every bin of a range, the
first and last sample, np.nanmin and np.nanmax of the bin's decoded samples
(NaN for a bin of NaN only), and positions of samples that hold them; on
random recordings of every sample type and scaling, on ranges given as
positions and as times, and on files big enough to be cut into pieces on
several threads."""

from __future__ import annotations

import json
import math
import random
import warnings

import numpy as np
import pytest

import marloxio
from rawfile import DTYPES, channel
from support.processes import run_python

SPECIAL = {  # codes that sort oddly or decode to NaN
    "float32": [float("nan"), float("inf"), -float("inf"), -0.0, 0.0, 3.4e38, -1e-45],
    "float64": [float("nan"), float("inf"), -float("inf"), -0.0, 0.0, 1.7e308, 5e-324],
    "int64": [-(2 ** 63), 2 ** 63 - 1, 2 ** 53 + 1, 2 ** 53],
    "uint64": [0, 2 ** 64 - 1, 2 ** 53 + 1, 2 ** 53],
    "int16": [-32768, 32767],
    "uint16": [0, 65535],
}


def random_codes(rng: random.Random, dtype: str, n: int) -> np.ndarray:
    """n codes of the type: mostly a small range (so extremes repeat, and
    ties decide the position), with special values and NaN runs."""
    np_type = np.dtype(DTYPES[dtype].numpy_code)
    gen = np.random.default_rng(rng.randrange(2 ** 32))
    if np_type.kind == "f":
        codes = gen.normal(0, 100, n).round(rng.choice([0, 2])).astype(np_type)
    else:
        info = np.iinfo(np_type)
        lo, hi = max(info.min, -50), min(info.max, 50)
        codes = gen.integers(lo, hi, n, endpoint=True, dtype=np_type)
    for _ in range(rng.randrange(4)):
        if n:
            at = rng.randrange(n)
            codes[at:at + rng.randrange(1, 40)] = rng.choice(SPECIAL[dtype])
    return codes


def bins_of(start: int, stop: int, bins: int) -> list[tuple[int, int]]:
    count = stop - start
    return [(start + k * count // bins, start + (k + 1) * count // bins) for k in range(bins)]


def check_against_model(ch: marloxio.Channel, o: marloxio.Overview, start: int, stop: int, bins: int) -> None:
    values = ch.samples
    nb = min(bins, stop - start)
    edges = bins_of(start, stop, nb)
    assert len(o) == nb and o.stop == stop
    assert o.first_index.tolist() == [a for a, _ in edges]
    assert np.array_equal(o.time, ch.time[o.first_index]) or not len(o)
    if not len(o):
        return
    model = {name: [] for name in ("first", "last", "minimum", "maximum")}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # all-NaN bins
        for a, b in edges:
            v = values[a:b]
            model["first"].append(v[0])
            model["last"].append(v[-1])
            model["minimum"].append(np.nanmin(v))
            model["maximum"].append(np.nanmax(v))
    for name, want in model.items():
        got = getattr(o, name)
        assert np.array_equal(got, np.array(want), equal_nan=True), name
    for k, (a, b) in enumerate(edges):
        for kind in ("minimum", "maximum"):
            at = int(getattr(o, kind + "_index")[k])
            value = getattr(o, kind)[k]
            if math.isnan(value):
                assert at == a, (kind, k)
            else:
                assert a <= at < b and values[at] == value, (kind, k)
                # Nothing before it in the bin is as extreme.
                before = values[a:at]
                assert not (before < value if kind == "minimum" else before > value).any(), (kind, k)


SCALINGS = [  # (factor, offset): as stored in |CR
    (1.0, 0.0), (0.5, -3.25), (-2.0, 1.0), (1e-300, 0.0), (-1e300, 5.0), (3.0, 1e17), (0.0, 2.0),
]


@pytest.mark.parametrize("dtype", list(DTYPES))
def test_overview_is_the_numpy_model_on_random_recordings(tmp_path, dtype):
    rng = random.Random(f"overview {dtype}")
    for case in range(12):
        n = rng.choice([1, 2, 3, 17, 1000, 5000])
        factor, offset = rng.choice(SCALINGS)
        codes = random_codes(rng, dtype, n)
        path = tmp_path / f"{case}.raw"
        path.write_bytes(channel(codes, dtype, factor=factor, scale_offset=offset, dt=rng.choice([1e-3, 0.1, 7.0]),
                                 time_offset=rng.choice([0.0, -2.5])))
        ch = marloxio.read(path)
        for _ in range(6):
            start = rng.randrange(n + 1)
            stop = rng.randrange(start, n + 1)
            bins = rng.choice([1, 2, 3, 7, 64, 2000])
            check_against_model(ch, ch.overview(bins, start, stop, index=True), start, stop, bins)
        check_against_model(ch, ch.overview(5), 0, n, 5)


# Scalings under which a sample that is not NaN decodes to NaN (inf * 0,
# 0 * inf, inf - inf) or every sample does: the order of the codes says
# nothing there, the decoded values decide.
NAN_SCALINGS = [
    ("float64", 0.0, 1.0), ("float32", 0.0, 0.0), ("int16", b"inf", 0.0), ("float64", b"-inf", 1.0),
    ("int16", 1.0, b"inf"), ("float64", 1.0, b"-inf"), ("uint16", b"nan", 0.0), ("int64", 2.0, b"nan"),
]


@pytest.mark.parametrize("dtype, factor, offset", NAN_SCALINGS)
def test_scalings_that_make_nan_are_decoded_first(tmp_path, dtype, factor, offset):
    codes = {"float64": [3.0, float("inf"), -1.0, 0.0, -float("inf"), 2.0, float("nan"), 5.0],
             "float32": [3.0, float("inf"), -1.0, 0.0, -float("inf"), 2.0, float("nan"), 5.0],
             "int16": [3, 0, -1, 0, -7, 2, 9, 5], "uint16": [3, 0, 1, 0, 7, 2, 9, 5],
             "int64": [3, 0, -1, 0, -7, 2, 9, 5]}[dtype]
    path = tmp_path / "c.raw"
    path.write_bytes(channel(np.array(codes * 300, dtype=DTYPES[dtype].numpy_code), dtype, factor=factor,
                             scale_offset=offset))
    ch = marloxio.read(path)
    for bins in (1, 3, 8, 800, 2400):
        check_against_model(ch, ch.overview(bins), 0, len(ch), bins)
    check_against_model(ch, ch.overview(4, 1, 9, index=True), 1, 9, 4)


BIG = 3_000_001  # float64: 24 MB, several 4 MiB pieces on several threads


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    rng = np.random.default_rng(7)
    codes = rng.normal(0, 1, BIG)
    codes[1_234_567] = -50.0  # the extremes inside pieces and at the last
    codes[2_800_000] = -50.0  # sample, each tied with one in another piece
    codes[2_999_999] = 60.0
    codes[:300_000] = np.nan  # a first bin of NaN only for 10 bins
    codes[1_500_000:1_500_010] = 60.0  # a tie with the last sample, earlier
    path = tmp_path_factory.mktemp("big") / "big.raw"
    path.write_bytes(channel(codes, "float64", factor=-0.5, scale_offset=1.0))
    return marloxio.read(path)


@pytest.mark.parametrize("bins, start, stop", [
    (1, 0, BIG), (2, 0, BIG), (10, 0, BIG), (7, 1, BIG - 1), (2000, 0, BIG), (3, 1_000_000, 2_600_001),
])
def test_big_ranges_are_scanned_in_pieces_alike(big, bins, start, stop):
    o = big.overview(bins, start, stop, index=True)
    check_against_model(big, o, start, stop, bins)
    if bins == 1 and start == 0:
        # factor -0.5: the largest code is the minimum; the first of the tie.
        assert o.minimum[0] == 1.0 - 30.0 and o.minimum_index[0] == 1_500_000
        assert o.maximum[0] == 1.0 + 25.0 and o.maximum_index[0] == 1_234_567


@pytest.fixture
def ramp(raw_path):
    # 101 samples 0..100 every 0.01 s from -0.5 s: times -0.5 .. 0.5
    return marloxio.read(raw_path(channel(np.arange(101), "int16", dt=0.01, time_offset=-0.5)))


@pytest.mark.parametrize("start, stop, first, last", [
    (None, None, 0, 100),
    (-0.5, 0.5, 0, 100),          # both ends held: start <= t <= stop
    (-0.495, 0.005, 1, 50),       # between samples
    (0.0, None, 50, 100),
    (None, -0.5, 0, 0),
    (-100.0, 100.0, 0, 100),      # beyond the recording: cut to it
    (0.3, 0.2, None, None),       # stop before start: nothing
    (0.505, 9.0, None, None),     # after the last sample: nothing
    (-float("inf"), float("inf"), 0, 100),
])
def test_times_choose_the_samples_between_them(ramp, start, stop, first, last):
    o = ramp.overview(1000, start, stop)
    if first is None:
        assert len(o) == 0
        return
    assert o.exact and o.first.tolist() == list(range(first, last + 1))
    # The times as the time axis has them.
    assert np.array_equal(o.time, ramp.time[first:last + 1])


@pytest.mark.parametrize("dt, offset", [(0.1, 0.0), (1e-3, 0.0), (0.7, -3.1), (1 / 3, 1e6)])
def test_time_bounds_on_the_rounded_time_axis(raw_path, dt, offset):
    # The bounds are held against the times as the axis has them (i * dt +
    # offset, rounded), not against (t - offset) / dt: 3 * 0.1 is
    # 0.30000000000000004, and a bound of exactly that holds sample 3.
    ch = marloxio.read(raw_path(channel(np.arange(200), "int16", dt=dt, time_offset=offset)))
    t = ch.time
    rng = random.Random(f"{dt} {offset}")
    for _ in range(200):
        a, b = (float(t[rng.randrange(200)]) if rng.random() < 0.5 else rng.uniform(t[0] - 1, t[-1] + 1)
                for _ in range(2))
        want = np.flatnonzero((t >= a) & (t <= b))
        assert ch.overview(1000, a, b).first_index.tolist() == want.tolist(), (a, b)


@pytest.mark.parametrize("call, error", [
    (lambda ch: ch.overview(0), ValueError),
    (lambda ch: ch.overview(-3), ValueError),
    (lambda ch: ch.overview(2.5), TypeError),
    (lambda ch: ch.overview(10, 0, 102, index=True), IndexError),
    (lambda ch: ch.overview(10, -200, None, index=True), IndexError),
    (lambda ch: ch.overview(10, float("nan"), 1.0), ValueError),
])
def test_refuses_bad_arguments(ramp, call, error):
    with pytest.raises(error):
        call(ramp)


def test_a_time_range_needs_a_time_axis(raw_path):
    from rawfile import cd
    ch = marloxio.read(raw_path(channel(np.arange(10), "int16", keys={"CD": cd(dt=b"x")})))
    # The bins' times do not read: the overview fails as read_time() does.
    for args in ((3, 0.0, 1.0), (3, 0, 5)):
        with pytest.raises(marloxio.RawFileError, match="stod"):
            ch.overview(*args, index=isinstance(args[1], int))


def test_to_pandas_holds_the_columns_on_the_bin_times(ramp):
    pytest.importorskip("pandas")
    frame = ramp.overview(4).to_pandas()
    assert list(frame.columns) == ["first", "last", "minimum", "maximum"]
    assert frame.index.name == "time" and frame.index.tolist() == ramp.time[[0, 25, 50, 75]].tolist()
    assert frame["maximum"].tolist() == [24, 49, 74, 100]
    assert frame.attrs["name"] == ramp.name and frame.attrs["unit"] == ramp.unit


def test_an_empty_channel_has_an_empty_overview(raw_path):
    ch = marloxio.read(raw_path(channel([], "int16")))
    o = ch.overview(2000)
    assert len(o) == 0 and o.exact and o.start == o.stop == 0


def test_a_file_cut_short_while_scanned_fails_as_changed(tmp_path):
    # Overviews of a 64 MB recording one after the other, each a few
    # milliseconds of reading on every core, while another thread cuts the
    # file to an eighth: the cut lands in a scan, which must fail with the
    # file's change, never end the process (a mapped file faults there).
    path = tmp_path / "cut.raw"
    path.write_bytes(channel(np.arange(32 << 20, dtype=np.int64).astype(np.int16), "int16"))
    result = run_python(f"""
        import json, os, threading, time
        import marloxio
        path = {str(path)!r}
        ch = marloxio.read(path)
        scans = 0
        def cut():
            while scans < 3:
                time.sleep(0.0002)
            time.sleep(0.0007)
            os.truncate(path, os.path.getsize(path) // 8)
        cutter = threading.Thread(target=cut)
        cutter.start()
        try:
            while True:
                ch.overview(2000)
                scans += 1
        except marloxio.RawFileError as e:
            print(json.dumps([os.fsdecode(e.path), e.reason]))
        cutter.join()
    """)
    assert result.returncode == 0, (result.returncode, result.stderr)
    assert json.loads(result.stdout) == [str(path), "the file changed since it was opened"]
