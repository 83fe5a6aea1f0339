"""marloxio.scan, scan_polars, to_dask and catalog: a folder of recordings
read in place as one table, its windows as exact index ranges, and the
catalog from the keys alone."""

from __future__ import annotations

import datetime
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import marloxio
from rawfile import channel, repeat_block

from support.datasets import float_bits, plain, recordings, write_mixed
from support.processes import run_python

pa = pytest.importorskip("pyarrow")


@pytest.fixture(scope="module")
def mixed(tmp_path_factory) -> Path:
    root = tmp_path_factory.mktemp("mixed") / "tree"
    root.mkdir()
    write_mixed(root)
    return root


bits = float_bits


def by_file(table) -> dict[str, tuple[np.ndarray, np.ndarray, set, set]]:
    """file -> (time, value, channels, units) of a pyarrow table of the
    dataset's schema."""
    out = {}
    files = table.column("file").to_pylist()
    time = table.column("time").to_numpy()
    value = table.column("value").to_numpy()
    chans = table.column("channel").to_pylist()
    units = table.column("unit").to_pylist()
    for f in dict.fromkeys(files):
        sel = np.array([x == f for x in files])
        out[f] = (time[sel], value[sel], {c for c, s in zip(chans, sel) if s}, {u for u, s in zip(units, sel) if s})
    return out


def test_scan_is_every_recording_bit_for_bit(mixed):
    s = marloxio.scan(mixed)
    table = pa.table(s)
    want = recordings(mixed)
    assert table.column_names == ["file", "channel", "unit", "time", "value"]
    assert all(pa.types.is_dictionary(table.schema.field(c).type) for c in ("file", "channel", "unit"))
    assert len(s) == table.num_rows == sum(len(ch) for ch in want.values())
    got = by_file(table)
    assert set(got) == set(want)  # "_run" and ".hidden" are data like any other
    for rel, ch in want.items():
        time, value, chans, units = got[rel]
        assert (bits(time) == bits(ch.time)).all() and (bits(value) == bits(ch.samples)).all(), rel
        assert chans == {ch.name} and units == {ch.unit}
    # a stream per call, the same table each time, also from one object
    assert pa.table(s).equals(table)
    assert pa.table(marloxio.scan(mixed)).equals(table)


def test_batches_stay_within_batch_rows_and_stack_to_the_same_table(mixed):
    whole = pa.table(marloxio.scan(mixed))
    reader = marloxio.scan(mixed, batch_rows=333).to_batches()
    sizes = [b.num_rows for b in reader]
    assert max(sizes) == 333 and sum(sizes) == whole.num_rows
    assert plain(pa.Table.from_batches(marloxio.scan(mixed, batch_rows=333).to_batches())).equals(plain(whole))


def test_engines_take_the_scan_directly(mixed):
    pl = pytest.importorskip("polars")
    duckdb = pytest.importorskip("duckdb")
    s = marloxio.scan(mixed)
    want = recordings(mixed)
    counts = {}
    for ch in want.values():
        counts[ch.name] = counts.get(ch.name, 0) + len(ch)
    df = pl.DataFrame(s)
    assert dict(df.group_by("channel").len().iter_rows()) == counts
    rows = duckdb.sql("select channel, count(*), sum(value) from s group by all").fetchall()
    assert {c: n for c, n, _ in rows} == counts
    sums = {c: v for c, _, v in rows}
    assert sums["Count"] == float(np.arange(100).sum())
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame.from_arrow(s) if hasattr(pd.DataFrame, "from_arrow") else s.to_arrow().to_pandas()
    assert len(frame) == len(s) and frame["channel"].value_counts().to_dict() == counts


def test_channels_select_before_decoding(mixed, tmp_path):
    # A recording whose samples cannot be decoded any more is left alone
    # when its channel is not asked for.
    tree = tmp_path / "t"
    shutil.copytree(mixed, tree)
    s = marloxio.scan(tree, channels=["Temp", "Count"])
    assert sorted(s.files) == [".hidden/count.raw", "_run/temp.raw"]
    assert pa.table(marloxio.scan(tree, channels="Druck_ä")).num_rows == 4000
    assert len(marloxio.scan(tree, channels=["nothing"])) == 0
    assert pa.table(marloxio.scan(tree, channels=["nothing"])).num_rows == 0


@pytest.mark.parametrize("start, stop", [
    (1.0, 1.5),            # inside
    (0.0015, 0.0025),      # bounds between samples
    (-10.0, 0.0),          # before every sample: nothing, the stop excluded
    (2.5, 2.51),           # the first sample of a recording at its offset exactly
    (None, 0.001),         # open start
    (2.999, None),         # open stop
    (5.0, 1.0),            # stop before start: nothing
    (1e9, 2e9),            # after every sample
])
def test_a_window_is_the_slice_of_the_whole(mixed, start, stop):
    whole = pa.table(marloxio.scan(mixed))
    t = whole.column("time").to_numpy()
    keep = np.ones(len(t), bool)
    if start is not None:
        keep &= t >= start
    if stop is not None:
        keep &= t < stop
    want = whole.filter(pa.array(keep))
    got = pa.table(marloxio.scan(mixed, start=start, stop=stop))
    assert plain(got).equals(plain(want))
    pl = pytest.importorskip("polars")
    lf = marloxio.scan_polars(mixed)
    cond = pl.lit(True)
    if start is not None:
        cond &= pl.col("time") >= start
    if stop is not None:
        cond &= pl.col("time") < stop
    assert pl.DataFrame(got).equals(lf.filter(cond).collect())
    dd = pytest.importorskip("dask.dataframe")
    frame = marloxio.to_dask(mixed, start=start, stop=stop, partition_rows=400).compute()
    assert len(frame) == want.num_rows
    assert (bits(frame["value"]) == bits(want.column("value").to_numpy())).all()
    assert list(frame["file"].astype(str)) == want.column("file").to_pylist()
    del dd


def test_absolute_time_adds_the_datetime_and_windows_on_it(mixed):
    s = marloxio.scan(mixed, absolute_time=True, channels="Druck_ä")
    table = pa.table(s)
    assert table.schema.field("datetime").type == pa.timestamp("ns")
    for rel, ch in recordings(mixed).items():
        if ch.name != "Druck_ä":
            continue
        rows = table.filter(pa.compute.equal(table.column("file").cast(pa.string()), rel))
        assert (rows.column("datetime").to_numpy() == ch.to_pandas(index="datetime").index.to_numpy()).all()
    start = datetime.datetime(2024, 3, 15, 10, 30, 13, 250000)
    stop = np.datetime64("2024-03-15T10:30:13.500")
    got = pa.table(marloxio.scan(mixed, absolute_time=True, channels="Druck_ä", start=start, stop=stop))
    d = table.column("datetime").to_numpy()
    want = table.filter(pa.array((d >= np.datetime64(start, "ns")) & (d < stop)))
    assert plain(got).equals(plain(want)) and got.num_rows == 250
    with pytest.raises(ValueError, match="time zone"):
        marloxio.scan(mixed, absolute_time=True, start=datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc))
    with pytest.raises(TypeError, match="absolute_time=True"):
        marloxio.scan(mixed, start=start)


def test_a_window_reads_the_header_and_its_own_bytes(tmp_path):
    big = tmp_path / "big.raw"
    n = 4_000_000  # 8 MB of int16 samples, 4000 s at 1 ms
    big.write_bytes(channel(repeat_block(range(-3000, 3000, 7), n), "int16", dt=1e-3, name=b"Big"))
    code = f"""
        import marloxio, pyarrow as pa
        def rchar():
            with open('/proc/thread-self/io') as f:
                return int(next(l for l in f if l.startswith('rchar')).split()[1])
        pa.table(marloxio.scan({str(big)!r}, start=1.0, stop=2.0))  # every lazy import done
        for seconds in (1, 10):
            r0 = rchar()
            s = marloxio.scan({str(big)!r}, start=2000.0, stop=2000.0 + seconds)
            r1 = rchar()
            t = pa.table(s)
            r2 = rchar()
            print(t.num_rows, r1 - r0, r2 - r1)
    """
    p = run_python(code)
    assert p.returncode == 0, p.stderr
    (rows1, plan1, read1), (rows10, plan10, read10) = [map(int, line.split()) for line in p.stdout.split("\n")[:2]]
    assert (rows1, rows10) == (1000, 10_000)
    # The keys from the file's first block, the samples of the window alone:
    # nine more seconds cost their 18 000 bytes, nothing else grows (but
    # for the few bytes of the counter's own reads).
    assert plan1 < 160_000 and abs(plan10 - plan1) < 64
    assert read1 < 160_000 and abs(read10 - read1 - 9000 * 2) < 64


def test_scan_polars_pushes_projection_and_time_down(mixed):
    pl = pytest.importorskip("polars")
    lf = marloxio.scan_polars(mixed)
    assert lf.collect_schema().names() == ["file", "channel", "unit", "time", "value"]
    whole = pl.DataFrame(marloxio.scan(mixed))
    assert lf.collect().equals(whole)
    q = lf.filter((pl.col("channel") == "Druck_ä") & pl.col("time").is_between(0.0, 0.01)).select("file", "value")
    want = whole.filter((pl.col("channel") == "Druck_ä") & pl.col("time").is_between(0.0, 0.01)).select("file", "value")
    assert q.collect().equals(want) and set(want["file"]) == {"pressure.raw", "sub/Drück.raw"}
    assert lf.select(pl.len()).collect().item() == whole.height
    assert lf.head(7).collect().equals(whole.head(7))
    # other predicates are polars' own
    assert lf.filter(pl.col("value") > 900).collect().equals(whole.filter(pl.col("value") > 900))


def test_catalog_equals_info_per_file(mixed):
    cat = marloxio.catalog(mixed).to_pylist()
    with_values = {r["file"]: r for r in marloxio.catalog(mixed, values=True).to_pylist()}
    want = recordings(mixed)
    assert sorted(r["file"] for r in cat) == sorted(want)
    for row in cat:
        path = mixed / row["file"]
        info = marloxio.info(path)
        ch = want[row["file"]]
        assert row["status"] == "ok" and row["reason"] is None and row["outputs"] == []
        assert (row["channel"], row["unit"], row["time_unit"]) == (ch.name, ch.unit, ch.time_unit)
        assert (row["dt"], row["time_offset"], row["samples"]) == (info["interval"], info["time_offset"], info["samples"])
        assert row["start_time"] == ch.start_time and row["complete"] == info["complete"]
        assert row["warnings"] == info["warnings"] and row["duration"] == info["samples"] * info["interval"]
        assert row["minimum"] is None and row["maximum"] is None
        assert (with_values[row["file"]]["minimum"], with_values[row["file"]]["maximum"]) == (info["minimum"], info["maximum"])
        st = os.stat(path)
        assert row["source_size"] == st.st_size
        assert row["source_mtime"].timestamp() == pytest.approx(st.st_mtime_ns / 1e9, abs=1e-6)
    assert {r["file"]: r["complete"] for r in cat}["sub/cut.raw"] is False


def test_unreadable_recordings_raise_or_are_listed(mixed, tmp_path):
    tree = tmp_path / "t"
    shutil.copytree(mixed, tree)
    (tree / "sub" / "broken.raw").write_bytes(b"|CF,2,1,1;|CK,1,3,1,1;garbage")
    with pytest.raises(marloxio.RawFileError, match="broken.raw"):
        marloxio.scan(tree)
    s = marloxio.scan(tree, errors="skip")
    assert [p for p, _ in s.failed] == [str(tree / "sub" / "broken.raw")]
    assert pa.table(s).num_rows == pa.table(marloxio.scan(mixed)).num_rows
    row = next(r for r in marloxio.catalog(tree).to_pylist() if r["file"] == "sub/broken.raw")
    assert row["status"] == "failed" and row["reason"] and row["channel"] is None
    with pytest.raises(FileNotFoundError):
        marloxio.scan(tmp_path / "missing")


@pytest.mark.parametrize("call, message", [
    (lambda: marloxio.scan(), r"^scan\(\) needs at least one source$"),
    (lambda: marloxio.scan([]), r"^scan\(\) needs at least one source$"),
    (lambda: marloxio.scan_polars(()), r"^scan_polars\(\) needs at least one source$"),
    (lambda: marloxio.to_dask(), r"^to_dask\(\) needs at least one source$"),
    (lambda: marloxio.catalog(iter([])), r"^catalog\(\) needs at least one source$"),
    (lambda: marloxio.scan("x", batch_rows=0), r"^batch_rows must be a whole number of at least 1, not 0$"),
    (lambda: marloxio.scan("x", batch_rows=True), r"^batch_rows must be a whole number of at least 1, not True$"),
    (lambda: marloxio.scan("x", threads=0), r"^threads must be a whole number of at least 1, not 0$"),
    (lambda: marloxio.scan("x", threads=1025), r"^threads must be at most 1024, not 1025$"),
    (lambda: marloxio.to_dask("x", partition_rows=2.0),
     r"^partition_rows must be a whole number of at least 1, not 2.0$"),
], ids=["scan", "scan-empty-list", "scan_polars", "to_dask", "catalog", "batch_rows-0", "batch_rows-bool",
        "threads-0", "threads-too-many", "partition_rows-float"])
def test_arguments_that_cannot_work_are_refused_before_any_file_is_read(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_files_from_the_field_scan_as_they_read(tmp_path):
    from rawfile import cp
    whole = channel(range(1000), "int16", name=b"Cut")
    (tmp_path / "cut_mid_sample.raw").write_bytes(whole[:-501])  # half a sample at its end
    (tmp_path / "int8.raw").write_bytes(channel(bytes(range(256)), keys={"CP": cp(type_code=2, bits=8)},
                                                name=b"Bytes", factor=0.5))
    for strict in (False, True):
        got = by_file(pa.table(marloxio.scan(tmp_path, strict=strict, errors="skip")))
        for rel in ("cut_mid_sample.raw", "int8.raw"):
            try:
                ch = marloxio.read(tmp_path / rel, strict=strict)
            except marloxio.RawFileError:
                assert rel not in got
                continue
            assert len(ch) and (bits(got[rel][1]) == bits(ch.samples)).all(), rel
    assert "cut_mid_sample.raw" not in by_file(pa.table(marloxio.scan(tmp_path, strict=True, errors="skip")))


def test_a_file_changed_after_the_scan_fails_its_stream(tmp_path):
    path = tmp_path / "a.raw"
    path.write_bytes(channel(range(100), "int16", name=b"A"))
    s = marloxio.scan(path)
    assert pa.table(s).num_rows == 100
    path.write_bytes(channel(range(50), "int16", name=b"A"))
    with pytest.raises(OSError, match="the file changed since it was opened"):
        pa.table(s)
    # Rewritten with other samples of the same keys and size: its identity tells.
    path.write_bytes(channel(range(100), "int16", name=b"A"))
    s = marloxio.scan(path)
    st = path.stat()
    path.write_bytes(channel(range(100, 200), "int16", name=b"A"))
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    assert path.stat().st_size == st.st_size
    with pytest.raises(OSError, match="the file changed since it was opened"):
        pa.table(s)


def test_polars_and_duckdb_take_the_scan_without_pyarrow(mixed, tmp_path):
    pytest.importorskip("polars")
    pytest.importorskip("duckdb")
    # A venv whose site-packages holds every package of this one but pyarrow.
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    site = Path(next(p for p in sys.path if p.endswith("site-packages") and Path(p, "marloxio").is_dir()))
    target = next(venv.glob("lib/python*/site-packages"))
    for entry in site.iterdir():
        if not entry.name.lower().startswith("pyarrow") and not (target / entry.name).exists():
            (target / entry.name).symlink_to(entry)
    code = f"""
import sys, marloxio, polars, duckdb
s = marloxio.scan({str(mixed)!r})
print(polars.DataFrame(s).height)
print(duckdb.sql("select count(*) from s").fetchall()[0][0])
try:
    import pyarrow
except ImportError:
    print("no pyarrow")
"""
    p = subprocess.run([str(venv / "bin" / "python"), "-c", code], capture_output=True, text=True, timeout=120,
                       cwd=tmp_path, env=dict(os.environ, PYTHONSAFEPATH="1", PYTHONPATH=""))
    assert p.returncode == 0, p.stderr
    n = str(sum(len(ch) for ch in recordings(mixed).values()))
    assert p.stdout.splitlines() == [n, n, "no pyarrow"]
