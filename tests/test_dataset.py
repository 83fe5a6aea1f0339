"""The default export is one dataset: every engine reads DEST as one table
with its own defaults, every file's metadata says what it holds, no output
is hidden from dataset readers, DEST/_catalog lists every recording, and a
rerun finds what changed (also by content) and what has no source any more."""

from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import numpy as np
import pytest

import marloxio
from rawfile import channel, repeat_block

from support.datasets import check_rows, float_bits, plain, recordings, rows_by_file, write_mixed
from support.exports import CLI, CLI_ENV, run_cli
from support.processes import run_python

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")


@pytest.fixture(scope="module")
def exported(tmp_path_factory) -> tuple[Path, Path]:
    """(source folder, DEST) of the mixed folder exported with the defaults."""
    top = tmp_path_factory.mktemp("dataset")
    src = top / "src"
    src.mkdir()
    write_mixed(src)
    r = run_cli("src", "dest", cwd=top)
    assert r.returncode == 0, r.stderr
    return src, top / "dest"


def total_rows(src: Path) -> int:
    return sum(len(ch) for ch in recordings(src).values())


def test_every_engine_reads_dest_as_one_table(exported):
    src, dest = exported
    pd = pytest.importorskip("pandas")
    pl = pytest.importorskip("polars")
    duckdb = pytest.importorskip("duckdb")
    dd = pytest.importorskip("dask.dataframe")
    import pyarrow.dataset as ds

    def columns(frame):  # pandas
        return frame["file"].astype(str).to_numpy(), frame["time"].to_numpy(), frame["value"].to_numpy()

    engines = {
        "pandas": lambda: columns(pd.read_parquet(dest)),
        "pyarrow.dataset": lambda: columns(ds.dataset(dest).to_table().to_pandas()),
        "dask": lambda: columns(dd.read_parquet(str(dest)).compute()),
        "polars": lambda: (lambda f: (f["file"].cast(pl.String).to_numpy(), f["time"].to_numpy(),
                                      f["value"].to_numpy()))(pl.scan_parquet(f"{dest}/**/*.parquet").collect()),
        "duckdb": lambda: (lambda rel: tuple(np.asarray(c) for c in zip(*rel.fetchall())))(
            duckdb.sql(f"select file, time, value from read_parquet('{dest}/**/*.parquet')")),
    }
    for name, read in engines.items():
        files, time_, value = read()
        assert len(files) == total_rows(src), name
        check_rows(rows_by_file(files, time_, value), src)


def test_outputs_of_before_and_of_now_read_as_one_table_and_every_byte_is_counted(exported, tmp_path):
    """The labels written now are required (they always have their text);
    an output of an earlier export, whose labels were optional, reads with
    them as one table all the same. The report counts the bytes placed, in
    either layout."""
    src, _ = exported
    pl = pytest.importorskip("polars")
    duckdb = pytest.importorskip("duckdb")
    import pyarrow.dataset as ds

    for layout in ("wide", "long"):
        dest = tmp_path / layout
        report = marloxio.export(src, dest, layout=layout, jobs=2)
        placed = sorted(dest.rglob("*.parquet"))
        assert report.ok and report.bytes_written == sum(p.stat().st_size for p in placed) > 0, layout
    assert all(not pq.read_schema(p).field(n).nullable for p in placed for n in ("file", "channel", "unit"))
    before = dest / "pressure.parquet"
    t = pq.read_table(before)
    pq.write_table(t.cast(pa.schema([f.with_nullable(True) for f in t.schema], t.schema.metadata)), before)
    assert pq.read_schema(before).field("file").nullable
    for name, files, time_, value in (
            ("pyarrow.dataset", *(lambda t: (t["file"].to_pylist(), t["time"].to_numpy(), t["value"].to_numpy()))(
                ds.dataset(dest).to_table())),
            ("polars", *(lambda f: (f["file"].cast(pl.String).to_list(), f["time"].to_numpy(), f["value"].to_numpy()))(
                pl.scan_parquet(f"{dest}/**/*.parquet").collect())),
            ("duckdb", *(lambda rows: ([r[0] for r in rows], [r[1] for r in rows], [r[2] for r in rows]))(
                duckdb.sql(f"select file, time, value from read_parquet('{dest}/**/*.parquet')").fetchall()))):
        assert len(files) == total_rows(src), name
        check_rows(rows_by_file(files, time_, value), src)


def test_no_output_is_hidden_and_the_mapping_is_told(exported, tmp_path):
    src, dest = exported
    outputs = sorted(p.relative_to(dest).as_posix() for p in dest.rglob("*.parquet"))
    assert outputs == sorted(["%2Ehidden/count.parquet", "%5Frun/temp.parquet", "pressure.parquet",
                              "sub/Drück.parquet", "sub/cut.parquet", "sub/deep/flow.parquet"])
    # the file column keeps the recording's own path
    assert pq.read_table(dest / "%5Frun/temp.parquet")["file"][0].as_py() == "_run/temp.raw"
    # two sources that map to one output stay a usage error, before anything is written
    two = tmp_path / "two"
    for rel in ("_a/x.raw", "%5Fa/x.raw"):
        (two / rel).parent.mkdir(parents=True, exist_ok=True)
        (two / rel).write_bytes(channel(range(3), "int16"))
    r = run_cli(two, tmp_path / "out", cwd=tmp_path)
    assert r.returncode == 2 and "would both write" in r.stderr and "%5Fa/x.parquet" in r.stderr
    assert not (tmp_path / "out").exists()


def test_every_engine_sees_the_metadata_and_no_machine_path_is_written(exported):
    src, dest = exported
    duckdb = pytest.importorskip("duckdb")
    pl = pytest.importorskip("polars")
    out = dest / "sub/deep/flow.parquet"
    kv = {k.decode(): v.decode() for k, v in duckdb.execute(
        "select key, value from parquet_kv_metadata(?)", [str(out)]).fetchall()}
    polars_kv = pl.read_parquet_metadata(out)
    ch = marloxio.read(src / "sub/deep/flow.RAW")
    want = {"marlox.channel": "Flow", "marlox.unit": "l/min", "marlox.time_unit": "ms", "marlox.dt": "2.0",
            "marlox.time_offset": "0.0", "marlox.start_time": marloxio.info(src / "sub/deep/flow.RAW")["start_time"],
            "marlox.complete": "true", "marlox.source": "sub/deep/flow.RAW", "marlox.layout": "long"}
    for key, value in want.items():
        assert kv[key] == value and polars_kv[key] == value, key
    st = os.stat(src / "sub/deep/flow.RAW")
    assert (kv["marlox.source_size"], kv["marlox.source_mtime_ns"]) == (str(st.st_size), str(st.st_mtime_ns))
    assert ch.start_time.isoformat().startswith(kv["marlox.start_time"][:19])
    assert json.loads("{}") == {} and kv["marlox.complete"] == "true"
    cut = {k.decode(): v.decode() for k, v in duckdb.execute(
        "select key, value from parquet_kv_metadata(?)", [str(dest / "sub/cut.parquet")]).fetchall()}
    assert cut["marlox.complete"] == "false"
    # Nothing anywhere in DEST names the machine's directories.
    top = str(src.parent).encode()
    for p in dest.rglob("*"):
        if p.is_file():
            assert top not in p.read_bytes(), p


def catalog_rows(dest: Path) -> dict[str, dict]:
    return {r["file"]: r for r in pq.read_table(dest / "_catalog").to_pylist()}


def test_the_catalog_lists_every_recording_and_every_engine_reads_it(exported):
    src, dest = exported
    rows = catalog_rows(dest)
    assert sorted(rows) == sorted(recordings(src))
    for rel, row in rows.items():
        info = marloxio.info(src / rel)
        ch = marloxio.read(src / rel)
        assert row["status"] == "converted" and row["reason"] is None
        assert len(row["outputs"]) == 1 and (dest / row["outputs"][0]).is_file()
        assert (row["channel"], row["unit"], row["time_unit"]) == (ch.name, ch.unit, ch.time_unit)
        assert (row["dt"], row["time_offset"], row["samples"], row["complete"], row["warnings"]) == \
            (info["interval"], info["time_offset"], info["samples"], info["complete"], info["warnings"])
        assert (row["minimum"], row["maximum"]) == (info["minimum"], info["maximum"])
        assert row["start_time"] == ch.start_time and row["source_size"] == os.stat(src / rel).st_size
    # the same table as the raw folder's catalog, but for outputs, status and the value range
    raw = {r["file"]: r for r in marloxio.catalog(src, values=True).to_pylist()}
    for rel, row in rows.items():
        assert {k: v for k, v in row.items() if k not in ("outputs", "status")} == \
            {k: v for k, v in raw[rel].items() if k not in ("outputs", "status")}
    pd = pytest.importorskip("pandas")
    pl = pytest.importorskip("polars")
    duckdb = pytest.importorskip("duckdb")
    n = len(rows)
    assert len(pd.read_parquet(dest / "_catalog")) == n
    assert pl.read_parquet(dest / "_catalog").height == n
    assert duckdb.sql(f"select count(*) from read_parquet('{dest}/_catalog')").fetchall() == [(n,)]


def test_an_interpreter_that_read_a_catalog_ends_quietly(exported):
    # pq.read_table's dataset scanner let go of the catalog's Python file
    # object on a thread of its own, at times after the interpreter had
    # ended: "terminate called without an active exception" in a few of a
    # hundred runs. Each run here reads the catalog and ends at once.
    _, dest = exported
    code = f"from marloxio._catalog import read_catalog; assert read_catalog({str(dest)!r}) is not None"
    for _ in range(40):
        p = run_python(code)
        assert (p.returncode, p.stderr) == (0, "")


def test_failures_gone_sources_and_delete(tmp_path):
    src, dest = tmp_path / "src", tmp_path / "dest"
    src.mkdir()
    write_mixed(src)
    (src / "broken.raw").write_bytes(b"|CF,2,1,1;garbage")
    (tmp_path / "nothing").mkdir()
    r = run_cli("src", "nothing", "dest", cwd=tmp_path)
    assert r.returncode == 1
    assert "nothing: no recording (*.raw) found" in r.stderr.splitlines()
    rows = catalog_rows(dest)
    assert rows["broken.raw"]["status"] == "failed" and rows["broken.raw"]["reason"]
    # the sources of two outputs go away: listed and counted, then deleted
    (src / "_run/temp.raw").unlink()
    shutil.rmtree(src / "sub/deep")
    (src / "broken.raw").unlink()
    r = run_cli("src", "dest", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert " 2 without source, " in r.stderr.splitlines()[-1]
    assert "dest/%5Frun/temp.parquet: its recording is not among the sources" in r.stderr.splitlines()
    rows = catalog_rows(dest)
    assert rows["_run/temp.raw"]["status"] == "orphaned" and rows["_run/temp.raw"]["outputs"] == ["%5Frun/temp.parquet"]
    assert {r["status"] for f, r in rows.items() if f not in ("_run/temp.raw", "sub/deep/flow.RAW")} == {"skipped"}
    r = run_cli("--delete", "src", "dest", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert " 2 deleted, " in r.stderr.splitlines()[-1]
    assert not (dest / "%5Frun").exists() and not (dest / "sub/deep").exists()
    assert sorted(catalog_rows(dest)) == sorted(recordings(src))


def test_checksum_finds_a_copy_with_its_times_kept(tmp_path):
    src, dest = tmp_path / "src", tmp_path / "dest"
    src.mkdir()
    a = src / "a.raw"
    a.write_bytes(channel(range(1000), "int16", name=b"A"))
    assert marloxio.export(src, dest, checksum=True).converted == [str(a)]
    # another recording of the same size copied over it, its time kept (cp -p)
    st = a.stat()
    a.write_bytes(channel(range(1000, 2000), "int16", name=b"A"))
    os.utime(a, ns=(st.st_atime_ns, st.st_mtime_ns))
    assert marloxio.export(src, dest).skipped == [str(a)]  # size and time: the same
    assert marloxio.export(src, dest, checksum=True).converted == [str(a)]
    assert pq.read_table(dest / "a.parquet")["value"][0].as_py() == 1000.0
    assert marloxio.export(src, dest, checksum=True).skipped == [str(a)]
    r = run_cli("--checksum", src, dest, cwd=tmp_path)
    assert r.returncode == 0 and " 0 converted, 1 skipped" in r.stderr


def test_absolute_time_is_a_datetime_column(tmp_path):
    src, dest = tmp_path / "src", tmp_path / "dest"
    src.mkdir()
    write_mixed(src)
    report = marloxio.export(src, dest, absolute_time=True)
    assert report.ok, report.failed
    table = pq.read_table(dest / "sub/Drück.parquet")
    assert table.schema.field("datetime").type == pa.timestamp("ns")
    want = marloxio.read(src / "sub/Drück.raw").to_pandas(index="datetime").index.to_numpy()
    assert np.array_equal(table["datetime"].to_numpy(), want)
    # the same as the scan's
    scanned = plain(pa.table(marloxio.scan(src / "sub", absolute_time=True, channels="Druck_ä")))
    assert np.array_equal(scanned["datetime"].to_numpy(), want)
    # a column more is another table: the rerun converts them all again
    assert len(marloxio.export(src, dest).converted) == len(recordings(src))


def test_an_interrupted_export_still_writes_its_catalog(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    data = channel(repeat_block(range(-2000, 2000, 7), 1_500_000), "int16", factor=1e-3, name=b"Big")
    for i in range(40):
        (src / f"f{i:02}.raw").write_bytes(data)
    dest = tmp_path / "dest"
    p = subprocess.Popen([*CLI, "--jobs", "1", str(src), str(dest)], stderr=subprocess.PIPE, text=True,
                         env=CLI_ENV)
    deadline = time.monotonic() + 30
    while not list(dest.glob("*.parquet")) and time.monotonic() < deadline:
        time.sleep(0.01)
    p.send_signal(signal.SIGINT)
    p.communicate(timeout=20)
    assert p.returncode == 130
    done = sorted(p.stem for p in dest.glob("*.parquet"))
    rows = catalog_rows(dest)
    assert sorted(Path(f).stem for f in rows) == done and done
    assert {r["status"] for r in rows.values()} == {"converted"}


def test_wide_keeps_one_table_per_file(exported, tmp_path):
    src, _ = exported
    dest = tmp_path / "wide"
    assert marloxio.export(src, dest, layout="wide").ok
    t = pq.read_table(dest / "pressure.parquet")
    assert t.column_names == ["time", "Druck_ä"]
    assert t.schema.metadata[b"marlox.layout"] == b"wide" and t.schema.metadata[b"marlox.source"] == b"pressure.raw"
    assert np.array_equal(float_bits(t["Druck_ä"].to_numpy()), float_bits(marloxio.read(src / "pressure.raw").samples))


def test_a_big_recording_goes_out_in_pieces_of_the_one_dataset(tmp_path, monkeypatch):
    import marloxio._export.pieces as pieces
    monkeypatch.setattr(pieces, "PIECE_ROWS", 3000)
    src, dest = tmp_path / "src", tmp_path / "dest"
    (src / "_run").mkdir(parents=True)
    big = src / "_run/big.raw"
    big.write_bytes(channel(repeat_block(range(-700, 700, 3), 10_000), "int16", factor=0.5, name=b"Big"))
    (src / "small.raw").write_bytes(channel(range(100), "int16", name=b"Small"))
    report = marloxio.export(src, dest, jobs=4)
    assert report.ok and sorted(report.converted) == [str(big), str(src / "small.raw")]
    assert report.bytes == big.stat().st_size + (src / "small.raw").stat().st_size
    parts = sorted(p.relative_to(dest).as_posix() for p in (dest / "%5Frun").iterdir())
    assert parts == [f"%5Frun/big.part-0000{k}.parquet" for k in range(4)]
    table = pq.read_table(dest)  # one table, the pieces' rows in order
    check_rows(rows_by_file(table["file"].cast(pa.string()).to_numpy(zero_copy_only=False), table["time"].to_numpy(),
                            table["value"].to_numpy()), src)
    rows = catalog_rows(dest)
    info = marloxio.info(big)
    assert rows["_run/big.raw"]["outputs"] == parts and rows["_run/big.raw"]["status"] == "converted"
    assert (rows["_run/big.raw"]["samples"], rows["_run/big.raw"]["minimum"], rows["_run/big.raw"]["maximum"]) == \
        (10_000, info["minimum"], info["maximum"])
    # each piece finds its own range: NaN only in the first, the extremes in later ones
    values = [float("nan")] * 3000 + [float(k % 50) for k in range(3000, 10_000)]
    values[4321], values[9876] = 1e300, -0.5
    (src / "float.raw").write_bytes(channel(values, "float64", name=b"Float"))
    assert marloxio.export(src / "float.raw", tmp_path / "float", jobs=4).ok
    row = catalog_rows(tmp_path / "float")["float.raw"]
    assert len(row["outputs"]) == 4 and (row["minimum"], row["maximum"]) == (-0.5, 1e300)
    (src / "float.raw").unlink()
    again = marloxio.export(src, dest)
    assert again.converted == [] and len(again.skipped) == 2 and again.orphaned == []
    assert catalog_rows(dest)["_run/big.raw"]["outputs"] == parts
    # shorter now: one file again, the pieces of before go (they are its own, superseded)
    big.write_bytes(channel(range(2000), "int16", name=b"Big"))
    shorter = marloxio.export(src, dest)
    assert shorter.ok and shorter.orphaned == []
    assert sorted(p.name for p in (dest / "%5Frun").iterdir()) == ["big.parquet"]
    assert pq.read_table(dest).num_rows == 2100
