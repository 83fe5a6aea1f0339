"""Channel.plot(), marloxio.plot() and marlox-plot: what is drawn is the
recording as a line of every sample would be drawn (per pixel column its
first, smallest, largest and last sample, each a true sample at its true
time), or the samples themselves where a column holds few; labels with
units, titles with name and start time; channels stacked on one relative or
absolute time axis; the picture written whole or not at all."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import warnings

import numpy as np
import pytest

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import marloxio  # noqa: E402
from rawfile import channel, cn  # noqa: E402
from support.processes import run_python  # noqa: E402

N = 200_003


@pytest.fixture(scope="module")
def wave(tmp_path_factory):
    rng = np.random.default_rng(3)
    codes = (np.sin(np.arange(N) / 900.0) * 20000 + rng.normal(0, 3000, N)).astype("<i2")
    codes[77_777] = -32768  # a lone spike each way: a plot of every
    codes[150_001] = 32767  # sample shows them, so must this one
    path = tmp_path_factory.mktemp("plot") / "wave.raw"
    path.write_bytes(channel(codes, "int16", factor=1e-3, dt=1e-4, time_offset=-2.0, unit=b"bar",
                             keys={"CN": cn(name=b"P_in")}))
    return marloxio.read(path)


@pytest.fixture
def axes():
    fig = plt.figure(figsize=(8, 3), dpi=100)
    ax = fig.add_subplot()
    yield ax
    plt.close(fig)


def drawn(ax):
    (line,) = ax.lines
    return np.asarray(line.get_xdata(), dtype=np.float64), np.asarray(line.get_ydata(), dtype=np.float64)


def test_many_samples_per_pixel_draw_each_columns_extremes(wave, axes):
    wave.plot(ax=axes)
    x, y = drawn(axes)
    width = int(round(axes.get_window_extent().width))
    assert len(x) == 4 * width
    # Every point is a sample at its time: the x is time[i] for some i.
    i = np.rint((x - wave.time_offset) / wave.dt).astype(np.int64)
    assert np.array_equal(x, wave.time[i]) and np.array_equal(y, wave.samples[i])
    assert np.all(np.diff(i) >= 0)  # in the order of the samples
    # Per column exactly the first, smallest, largest and last sample.
    edges = [k * N // width for k in range(width + 1)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for k in range(width):
            a, b = edges[k], edges[k + 1]
            mine = y[4 * k:4 * k + 4]
            v = wave.samples[a:b]
            assert (mine.min(), mine.max()) == (v.min(), v.max())
            assert i[4 * k] == a and i[4 * k + 3] == b - 1
    assert y.min() == wave.samples[77_777] and y.max() == wave.samples[150_001]


def test_few_samples_per_pixel_draw_the_samples(wave, axes):
    # 0.05 s are 501 samples: about one per pixel column.
    wave.plot(ax=axes, start=1.0, stop=1.05)
    x, y = drawn(axes)
    want = (wave.time >= 1.0) & (wave.time <= 1.05)
    assert np.array_equal(x, wave.time[want]) and np.array_equal(y, wave.samples[want])


def test_labels_carry_units_and_the_title_name_and_start_time(wave, axes):
    assert wave.plot(ax=axes) is axes
    assert axes.get_xlabel() == "time [s]"
    assert axes.get_ylabel() == "P_in [bar]"
    assert axes.get_title() == "P_in, started 2024-03-15T10:30:12.5"
    assert axes.lines[0].get_label() == "P_in [bar]"


# The recording's start time as |NT's second says it, and the one text every
# place shows: the plot's title, marlox-view's list (of the raw file and of
# its export), the Arrow metadata, marlox-info and repr.
@pytest.mark.parametrize("second, text", [
    (12.5, "2024-03-15T10:30:12.5"),
    (7.0, "2024-03-15T10:30:07"),
    ("12.1234567", "2024-03-15T10:30:12.1234567"),  # finer than a datetime holds
    (None, None),
])
def test_every_place_shows_the_start_time_in_one_text(raw_path, tmp_path, second, text):
    from rawfile import nt

    from marloxio._view.sources import collect
    keys = {"CN": cn(name=b"S")} | ({"NT": None} if second is None else {"NT": nt(second=second)})
    path = raw_path(channel(np.arange(20), "int16", keys=keys), "s.raw")
    ch = marloxio.read(path)
    dest = tmp_path / "out"
    marloxio.export(path, dest)
    (listed,), _ = collect([str(path)])
    (exported,), _ = collect([str(dest)])
    fig = marloxio.plot(ch)
    try:
        title = fig.axes[0].get_title(loc="left")
    finally:
        plt.close(fig)
    assert ch.start_time_text == text
    assert title == (f"S, started {text}" if text else "S, start time unknown")
    assert listed.describe()["start_time"] == exported.describe()["start_time"] == text
    assert marloxio.info(path).get("start_time") == text
    assert ch.to_arrow().schema.metadata.get(b"start_time") == (text.encode() if text else None)
    assert (text or "start unknown") in repr(ch)


def test_without_axes_it_draws_on_pyplots_current_ones(wave):
    plt.figure()
    try:
        ax = wave.plot(stop=0.0)
        assert ax is plt.gca() and len(ax.lines) == 1
        assert drawn(ax)[0].max() <= 0.0
    finally:
        plt.close("all")


@pytest.fixture
def run_of_two(raw_path):
    """Two recordings of one run: the second starts 1.5 s after the first,
    at another interval."""
    from rawfile import nt
    a = raw_path(channel(np.arange(100), "int16", dt=0.01, keys={"CN": cn(name=b"A")}), "a.raw")
    b = raw_path(channel(np.arange(50), "int16", dt=0.02, unit=b"K",
                         keys={"CN": cn(name=b"B"), "NT": nt(second=14.0)}), "b.raw")
    return a, b


def test_plot_stacks_channels_on_one_relative_time_axis(run_of_two):
    fig = marloxio.plot(list(run_of_two))
    try:
        top, bottom = fig.axes
        assert top.get_shared_x_axes().joined(top, bottom)
        assert [ax.get_ylabel() for ax in fig.axes] == ["A [V]", "B [K]"]
        assert bottom.get_xlabel() == "time [s]" and top.get_xlabel() == ""
        assert drawn(top)[0][0] == drawn(bottom)[0][0] == 0.0
    finally:
        plt.close(fig)


def test_absolute_time_puts_each_at_its_start_time(run_of_two):
    fig = marloxio.plot(run_of_two, absolute_time=True, start="2024-03-15T10:30:13.0")
    try:
        top, bottom = fig.axes
        a = top.lines[0].get_xdata()
        b = bottom.lines[0].get_xdata()
        assert a.dtype == b.dtype == np.dtype("datetime64[ns]")
        # A runs from 12.5 s to 13.49 s, B from 14 s to 14.98 s; from 13 s on
        # that is the second half of A and all of B.
        assert a[0] == np.datetime64("2024-03-15T10:30:13.000") and len(a) == 50
        assert a[-1] == np.datetime64("2024-03-15T10:30:13.490")
        assert b[0] == np.datetime64("2024-03-15T10:30:14.000")
        assert b[-1] == np.datetime64("2024-03-15T10:30:14.980")
        assert bottom.get_xlabel() == "time (recorder's local time)"
    finally:
        plt.close(fig)


def test_absolute_time_needs_a_start_time(raw_path):
    ch = marloxio.read(raw_path(channel(np.arange(10), "int16", drop=["NT"])))
    with pytest.raises(ValueError, match="no start time"):
        marloxio.plot(ch, absolute_time=True)
    plt.close("all")


def test_without_matplotlib_the_message_names_the_extra(raw_path):
    path = raw_path(channel(np.arange(10), "int16"))
    r = run_python(f"""
        import sys
        sys.modules["matplotlib"] = None
        import marloxio
        ch = marloxio.read({str(path)!r})
        for call in (ch.plot, lambda: marloxio.plot([ch])):
            try:
                call()
            except ImportError as e:
                print(e)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "Channel.plot() needs matplotlib, which is not installed: pip install 'marlox[plot]'",
        "marloxio.plot() needs matplotlib, which is not installed: pip install 'marlox[plot]'",
    ]


def marlox_plot() -> str:
    found = shutil.which("marlox-plot", path=os.path.dirname(sys.executable))
    if found is None:
        pytest.fail("marlox-plot is not installed beside this interpreter (pip install .)")
    return found


def test_marlox_plot_writes_a_picture_of_the_given_size(run_of_two, tmp_path):
    out = tmp_path / "run.png"
    folder = tmp_path / "run"
    folder.mkdir()
    for p in run_of_two:
        shutil.copy(p, folder / p.name)
    r = subprocess.run([marlox_plot(), str(folder), "-o", str(out), "--width", "900", "--height", "500",
                        "--start", "0.1"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    picture = matplotlib.image.imread(out)
    assert picture.shape[:2] == (500, 900)
    # Not blank: the lines and labels darken some pixels.
    assert (picture[..., :3] < 0.5).any()
    assert sorted(os.listdir(tmp_path)) == ["a.raw", "b.raw", "run", "run.png"]


@pytest.mark.parametrize("args, status, message", [
    (["MISSING.raw", "-o", "OUT"], 1, "MISSING.raw"),
    (["BAD", "-o", "OUT"], 1, "bad.raw': type code (|CP field 4) is missing: the file has no |CP key "
                              "[field 4 of key |CP is missing]"),
    (["GOOD"], 2, "-o/--output"),
    (["GOOD", "-o", "OUT", "--width", "3"], 2, "at least 16 pixels"),
    (["GOOD", "-o", "OUT", "--start", "10:30"], 2, "needs --absolute-time"),
    (["GOOD", "-o", "OUT", "--start", "15.3.2024", "--absolute-time"], 2, "not a date and time"),
    (["GOOD", "-o", "NODIR/out.png"], 1, "NODIR"),
])
def test_marlox_plot_failures_leave_no_picture(raw_path, tmp_path, args, status, message):
    good = raw_path(channel(np.arange(10), "int16"), "good.raw")
    bad = raw_path(b"|CF,2,1,1;|CS,1,3,1,x;", "bad.raw")
    names = {"GOOD": str(good), "BAD": str(bad), "OUT": str(tmp_path / "out.png"),
             "MISSING.raw": str(tmp_path / "MISSING.raw"), "NODIR/out.png": str(tmp_path / "NODIR" / "out.png")}
    r = subprocess.run([marlox_plot(), *[names.get(a, a) for a in args]], capture_output=True, text=True)
    assert r.returncode == status and message in r.stderr, r.stderr
    assert sorted(os.listdir(tmp_path)) == ["bad.raw", "good.raw"]


def test_plot_reads_only_a_few_values_per_pixel(tmp_path):
    # 50 MB of samples, which decoded would take 200 MB: the plot reads the
    # file for its overview in chunks and decodes nothing else.
    path = tmp_path / "big.raw"
    path.write_bytes(channel(np.zeros(25_000_000, dtype="<i2"), "int16"))
    r = run_python(f"""
        import resource, matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt, marloxio
        fig = plt.figure(figsize=(20, 3), dpi=100)
        ax = fig.add_subplot()
        ch = marloxio.read({str(path)!r})
        fig.canvas.draw()
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        ch.plot(ax=ax)
        fig.canvas.draw()
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
    """)
    assert r.returncode == 0, r.stderr
    assert int(r.stdout) < 100_000  # KiB
