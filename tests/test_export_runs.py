"""An export run as a whole, through marloxio.export() and marlox-export:
Ctrl-C in the middle of a table export (ExportInterrupted and what its
report holds), the memory gate that limits the files running at once, and
--quiet. The Dask run's Ctrl-C is in test_export_dask.py."""

from __future__ import annotations

import os
import signal
import threading
import time
from pathlib import Path

import pytest

pytest.importorskip("pyarrow")

import marloxio  # noqa: E402
from marloxio import ExportInterrupted  # noqa: E402
from marloxio._export import runners, task  # noqa: E402
from rawfile import channel, repeat_block  # noqa: E402

from support.exports import BAD, CUT_WARNING, TEMP_SUFFIX, make_tree, no_temps, run_cli  # noqa: E402
from support.programs import CONVERT, program  # noqa: E402

FILES = 12


def big_recordings(src: Path, n: int = FILES, samples: int = 1_500_000) -> list[Path]:
    src.mkdir()
    data = channel(repeat_block(range(-2000, 2000, 7), samples), "int16", factor=1e-3, name=b"Big")
    paths = [src / f"f{i:02}.raw" for i in range(n)]
    for p in paths:
        p.write_bytes(data)
    return paths


def interrupt_when(ready) -> threading.Thread:
    """SIGINT to this process, as Ctrl-C sends it, once ready() is true (or
    after a minute, so that a run that never gets there still ends)."""
    def send() -> None:
        deadline = time.monotonic() + 60
        while not ready() and time.monotonic() < deadline:
            time.sleep(0.005)
        os.kill(os.getpid(), signal.SIGINT)
    t = threading.Thread(target=send, daemon=True)
    t.start()
    return t


# --- Ctrl-C --------------------------------------------------------------------------

def test_ctrl_c_in_a_table_export_raises_export_interrupted_with_what_was_done(tmp_path):
    src, dest = tmp_path / "src", tmp_path / "dest"
    paths = big_recordings(src)
    sender = interrupt_when(lambda: len(list(dest.glob("*.txt"))) >= 2)
    with pytest.raises(ExportInterrupted) as e:
        marloxio.export(src, dest, format="table", jobs=2)
    sender.join()
    assert isinstance(e.value, KeyboardInterrupt)
    report = e.value.report
    done = sorted(dest.glob("*.txt"))
    assert 2 <= len(done) < FILES
    assert report.interrupted is True
    assert sorted(report.converted) == [str(src / (p.stem + ".raw")) for p in done]
    assert not report.failed
    # Every table under its final name is marlox-convert's, whole.
    ref = tmp_path / "ref.txt"
    r = program(CONVERT)
    assert os.spawnv(os.P_WAIT, str(r), [str(r), str(paths[0]), str(ref)]) == 0
    assert all(out.read_bytes() == ref.read_bytes() for out in done)
    no_temps(dest)
    # The counts are of the converted files: their input bytes, the bytes of
    # their tables, and a time that is not nothing.
    assert report.bytes == sum(os.path.getsize(p) for p in report.converted)
    assert report.bytes_written >= sum(out.stat().st_size for out in done) > 0
    assert 0 < report.seconds < 120
    rerun = marloxio.export(src, dest, format="table", jobs=2)
    assert (len(rerun.converted), len(rerun.skipped), rerun.interrupted) == (FILES - len(done), len(done), False)


# --- the memory gate -------------------------------------------------------------------

def most_at_once(dest: Path, run) -> int:
    """The most temporaries seen in DEST at one time while run() converts:
    each file being written has one until it is placed."""
    seen = 0
    stop = threading.Event()

    def watch() -> None:
        nonlocal seen
        while not stop.is_set():
            try:
                now = sum(1 for p in dest.rglob("*") if p.name.endswith(TEMP_SUFFIX))
            except FileNotFoundError:
                now = 0
            seen = max(seen, now)
            time.sleep(0.001)

    t = threading.Thread(target=watch)
    t.start()
    try:
        run()
    finally:
        stop.set()
        t.join()
    return seen


@pytest.mark.parametrize("shares, at_most", [(1.5, 1), (None, FILES)], ids=["room_for_one", "unknown"])
def test_the_files_running_at_once_are_those_the_memory_has_room_for(tmp_path, monkeypatch, shares, at_most):
    """With room for one file's share (plus half), six jobs convert one file
    at a time; where the memory is unknown, several at once."""
    budget = None if shares is None else int(shares * task.MEMORY_PER_JOB)
    monkeypatch.setattr(runners, "memory_budget", lambda: budget)
    src, dest = tmp_path / "src", tmp_path / "dest"
    big_recordings(src, n=6, samples=3_000_000)
    report = None

    def run() -> None:
        nonlocal report
        report = marloxio.export(src, dest, layout="wide", jobs=6)

    seen = most_at_once(dest, run)
    assert len(report.converted) == 6 and not report.failed
    if at_most == 1:
        assert seen == 1
    else:
        assert seen >= 2, "six jobs with memory to spare never wrote two files at once"


# --- --quiet -----------------------------------------------------------------------------

@pytest.mark.parametrize("quiet", [False, True], ids=["listing", "quiet"])
def test_quiet_leaves_out_the_warnings_but_not_the_failures_and_the_summary(tmp_path, quiet):
    make_tree(tmp_path / "src")
    r = run_cli(*(["--quiet"] if quiet else []), "src", "dest", cwd=tmp_path)
    assert r.returncode == 1, r.stderr
    lines = r.stderr.splitlines()
    warning = f"src/cut.raw: warning: {CUT_WARNING}"
    assert (warning in lines) is not quiet
    assert [f"src/{rel}: {why}" for rel, why in BAD.items()] == lines[-3:-1]
    assert lines[-1].startswith("marlox-export: ") and " converted, 0 skipped, 2 failed, " in lines[-1]
    assert len(lines) == 3 + (not quiet)
