"""The local runner's worker processes, which take many small files in
batches: the same outputs as one job writes, and Ctrl-C stops them too.
The file count from which they start is lowered here, so that the cases
stay small."""

from __future__ import annotations

import time
from pathlib import Path

import pytest

pq = pytest.importorskip("pyarrow.parquet")

import marloxio  # noqa: E402
from marloxio import ExportInterrupted  # noqa: E402
from marloxio._export import runners  # noqa: E402
from rawfile import SCENARIOS, channel, repeat_block  # noqa: E402

from support.exports import check_parquet, interrupt_at_first_output, no_temps  # noqa: E402

FILES = 16


@pytest.fixture
def from_few(monkeypatch):
    monkeypatch.setattr(runners, "MANY", 8)


def contents(d: Path) -> dict[str, bytes]:
    return {str(p.relative_to(d)): p.read_bytes() for p in sorted(d.rglob("*")) if p.is_file()}


@pytest.mark.parametrize("fmt", ["parquet", "csv", "table"])
def test_many_small_files_come_out_as_one_job_writes_them(tmp_path, fmt, from_few):
    src = tmp_path / "src"
    (src / "sub").mkdir(parents=True)
    kinds = ["int16_voltage", "float32", "time_offset", "one_sample", "float64_extremes"]
    for i in range(FILES):
        (src / ("sub" if i % 3 else "") / f"r{i:03}.raw").write_bytes(SCENARIOS[kinds[i % len(kinds)]]())
    (src / "broken.raw").write_bytes(b"not a recording")
    one = marloxio.export(src, tmp_path / "one", format=fmt, jobs=1)
    many = marloxio.export(src, tmp_path / "many", format=fmt, jobs=4)
    assert (many.converted, many.failed, many.warnings) == (one.converted, one.failed, one.warnings)
    assert len(many.converted) == FILES and len(many.failed) == 1
    assert contents(tmp_path / "many") == contents(tmp_path / "one")
    # A rerun finds them all up to date, without a worker.
    again = marloxio.export(src, tmp_path / "many", format=fmt, jobs=4)
    assert len(again.skipped) == FILES and not again.converted


def test_ctrl_c_stops_the_worker_processes_and_leaves_whole_files_only(tmp_path, from_few):
    src = tmp_path / "src"
    src.mkdir()
    data = channel(repeat_block(range(-2000, 2000, 7), 1_500_000), "int16", factor=1e-3, name=b"Small")
    for i in range(FILES):
        (src / f"f{i:03}.raw").write_bytes(data)
    dest = tmp_path / "dest"

    interrupt_at_first_output(dest)
    t0 = time.monotonic()
    with pytest.raises(ExportInterrupted) as e:
        marloxio.export(src, dest, layout="wide", jobs=2)
    report = e.value.report
    done = sorted(dest.glob("*.parquet"))
    assert 0 < len(done) < FILES
    assert len(report.converted) == len(done)
    for out in done:
        check_parquet(out, src / (out.stem + ".raw"))
    no_temps(dest)
    assert time.monotonic() - t0 < 30
    rerun = marloxio.export(src, dest, layout="wide", jobs=2)
    assert (len(rerun.converted), len(rerun.skipped)) == (FILES - len(done), len(done))


def test_without_an_interpreter_to_start_the_threads_take_every_file(tmp_path, from_few, monkeypatch):
    """An embedded Python has no interpreter program to start workers from."""
    import sys

    src = tmp_path / "src"
    src.mkdir()
    for i in range(FILES):
        (src / f"r{i:03}.raw").write_bytes(SCENARIOS["int16_voltage"]())
    monkeypatch.setattr(sys, "executable", str(tmp_path / "no-such-python"))
    report = marloxio.export(src, tmp_path / "dest", jobs=4)
    assert len(report.converted) == FILES and report.ok


def test_a_file_whose_flush_fails_in_a_batch_fails_alone_and_leaves_no_stamp(tmp_path, monkeypatch):
    """The outputs of a batch are flushed together after all are written: a
    disk error there fails that file as a failed write would, and its side
    file never claims an output it does not have."""
    import errno
    import os

    from marloxio._export import task
    from marloxio._export.plan import plan

    src = tmp_path / "src"
    src.mkdir()
    for i in range(3):
        (src / f"r{i:03}.raw").write_bytes(SCENARIOS["int16_voltage"]())
    dest = tmp_path / "dest"
    dest.mkdir()
    todo, _ = plan([str(src)], str(dest), format="csv", layout="wide", force=False, strict=False,
                   absolute_time=False, checksum=False, empty=[])
    real_fsync = os.fsync

    def fsync(fd):
        if ".r001.csv." in os.readlink(f"/proc/self/fd/{fd}"):
            raise OSError(errno.EIO, os.strerror(errno.EIO))
        real_fsync(fd)

    monkeypatch.setattr(os, "fsync", fsync)
    results = task.export_batch(todo)
    assert [r.status for r in results] == ["converted", "failed", "converted"]
    assert results[1].reason == f"cannot write {dest / 'r001.csv'}: Input/output error"
    row = results[1].row
    assert (row["status"], row["reason"], row["outputs"]) == ("failed", "cannot write r001.csv: Input/output error", [])
    assert sorted(p.name for p in dest.iterdir()) == [".r000.csv.source.json", ".r002.csv.source.json",
                                                      "r000.csv", "r002.csv"]
    monkeypatch.setattr(os, "fsync", real_fsync)
    again = marloxio.export(src, dest, format="csv")
    assert (len(again.converted), len(again.skipped)) == (1, 2)


def test_a_fresh_worker_writes_parquet_without_importing_pandas(tmp_path):
    """pyarrow asks pandas whether an array is its own, importing it where it
    is installed: a fifth of a second at the first file of every worker."""
    import subprocess
    import sys

    pytest.importorskip("pandas")
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "a.raw").write_bytes(SCENARIOS["int16_voltage"]())
    (tmp_path / "dest").mkdir()
    code = f"""if True:
        import sys
        from marloxio._export import task
        from marloxio._export.plan import plan
        todo, _ = plan([{str(tmp_path / "src")!r}], {str(tmp_path / "dest")!r}, format="parquet", layout="wide",
                       force=False, strict=False, absolute_time=False, checksum=False, empty=[])
        assert [r.status for r in task.export_batch(todo)] == ["converted"]
        print("pandas" in sys.modules)
    """
    p = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert (p.returncode, p.stdout) == (0, "False\n"), p.stderr
