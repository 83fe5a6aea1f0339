"""marlox-export where the world is unlucky or hostile: a destination that
cannot be written, odd things at output paths, scheduler addresses that do
not work, a disk that fills between a table and its stamp."""

from __future__ import annotations

import os
import shlex
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest

pytest.importorskip("pyarrow")

from rawfile import SCENARIOS  # noqa: E402

import marloxio  # noqa: E402
from support.exports import CLI, CLI_ENV, no_temps, run_cli  # noqa: E402

EXT = {"parquet": ".parquet", "table": ".txt", "csv": ".csv"}


@pytest.fixture
def src(tmp_path) -> Path:
    d = tmp_path / "src"
    d.mkdir()
    (d / "a.raw").write_bytes(SCENARIOS["one_sample"]())
    return d


def in_own_mounts(script: str, cwd: Path) -> subprocess.CompletedProcess:
    """`script` in a mount namespace of its own, so that its mounts go with it."""
    if shutil.which("unshare") is None or subprocess.run(
            ["unshare", "--mount", "true"], capture_output=True).returncode:
        pytest.skip("no mount namespace to be had here")
    return subprocess.run(["unshare", "--mount", "sh", "-c", script], cwd=cwd, env=CLI_ENV,
                          capture_output=True, text=True, timeout=60)


def cli_text(*args: str) -> str:
    return " ".join(map(shlex.quote, [*CLI, *args]))


@pytest.mark.parametrize("fmt", list(EXT))
def test_a_read_only_destination_fails_each_file_with_its_reason(src, tmp_path, fmt):
    dest = tmp_path / "dest"
    dest.mkdir()
    p = in_own_mounts(f"mount --bind dest dest && mount -o remount,bind,ro dest && "
                      f"{cli_text('--format', fmt, 'src', 'dest')}; echo status=$?", tmp_path)
    assert p.stderr.splitlines()[:-1] == [
        f"src/a.raw: cannot write {dest / ('a' + EXT[fmt])}: Read-only file system",
        "dest/_catalog: warning: cannot write the catalog: Read-only file system (the next run writes it)"], p.stderr
    assert p.stdout == "status=1\n"


@pytest.mark.parametrize("fmt", list(EXT))
def test_a_fifo_at_an_output_path_fails_that_file_at_once(src, tmp_path, fmt):
    dest = tmp_path / "dest"
    dest.mkdir()
    fifo = dest / ("a" + EXT[fmt])
    os.mkfifo(fifo)
    (src / "b.raw").write_bytes(SCENARIOS["int16_voltage"]())
    r = run_cli("--format", fmt, "src", "dest", cwd=tmp_path, timeout=30)
    assert r.returncode == 1
    assert r.stderr.splitlines()[0] == f"src/a.raw: cannot write {fifo}: not a regular file"
    assert fifo.is_fifo() and (dest / ("b" + EXT[fmt])).is_file()
    no_temps(dest)


def test_an_output_link_that_leads_out_of_the_destination_is_refused(src, tmp_path):
    dest, outside = tmp_path / "dest", tmp_path / "outside.parquet"
    dest.mkdir()
    outside.write_bytes(b"not ours")
    (dest / "a.parquet").symlink_to(outside)
    r = run_cli("src", "dest", cwd=tmp_path)
    assert r.returncode == 1
    assert "leads outside the destination" in r.stderr.splitlines()[0]
    assert outside.read_bytes() == b"not ours"


@pytest.mark.parametrize("fmt", ["table", "csv"])
def test_a_disk_full_at_the_stamp_keeps_the_whole_output_converted(src, tmp_path, fmt):
    """The output fills the last free page of its file system: the output is
    placed whole, its side file finds no room. The file counts as
    converted, with a warning; the next run converts it again."""
    dest = tmp_path / "dest"
    dest.mkdir()
    script = ("mount -t tmpfs -o size=1m tmpfs dest && "
              "{ dd if=/dev/zero of=dest/.fill bs=4096 2>/dev/null; truncate -s -4096 dest/.fill; } && "
              f"{{ {cli_text('--format', fmt, 'src', 'dest')}; echo status=$?; "
              f"rm dest/.fill; {cli_text('--format', fmt, 'src', 'dest')}; echo status=$?; ls -A dest; }}")
    p = in_own_mounts(script, tmp_path)
    lines = p.stderr.splitlines()
    assert lines[0] == (f"src/a.raw: warning: cannot write {dest / ('.a' + EXT[fmt] + '.source.json')}: "
                        "No space left on device (the output is whole; the next run converts it again)")
    # Nor is there room for the catalog then; the next run writes it.
    assert lines[1] == "dest/_catalog: warning: cannot write the catalog: No space left on device (the next run writes it)"
    assert lines[2].startswith("marlox-export: 1 converted, 0 skipped, 0 failed")
    assert lines[3].startswith("marlox-export: 1 converted, 0 skipped, 0 failed")
    assert p.stdout.split() == ["status=0", "status=0", ".a" + EXT[fmt] + ".source.json", "_catalog", "a" + EXT[fmt]], \
        p.stderr


def test_a_run_whose_standard_error_cannot_be_written_converts_all_and_exits_1(src, tmp_path):
    with open("/dev/full", "wb") as full:
        p = subprocess.run([*CLI, "src", "dest"], cwd=tmp_path, env=CLI_ENV, stderr=full, timeout=60)
    assert p.returncode == 1
    assert sorted(os.listdir(tmp_path / "dest")) == ["_catalog", "a.parquet"]


# --- the scheduler -------------------------------------------------------------

@pytest.mark.parametrize("address", ["tcp://h:8786x", "host", "inproc://x", "tls://127.0.0.1:8786",
                                     "tcp://127.0.0.1:0", "tcp://127.0.0.1:99999", "tcp://:8786"])
def test_a_scheduler_address_that_does_not_parse_is_a_usage_error(src, tmp_path, address):
    pytest.importorskip("distributed")
    r = run_cli("--scheduler", address, "src", "dest", cwd=tmp_path)
    # One line, before any work: no usage line in front of it, no traceback.
    assert (r.returncode, r.stderr) == \
        (2, f"marlox-export: error: --scheduler wants tcp://HOST:PORT, not {address!r}\n")
    assert not (tmp_path / "dest").exists()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_a_scheduler_that_refuses_fails_at_once(src, tmp_path):
    pytest.importorskip("distributed")
    address = f"tcp://127.0.0.1:{free_port()}"
    t0 = time.monotonic()
    r = run_cli("--scheduler", address, "src", "dest", cwd=tmp_path)
    assert time.monotonic() - t0 < 10  # not Dask's 20 s of trying again
    assert (r.returncode, r.stderr) == (2, f"marlox-export: cannot reach the scheduler {address}: "
                                           "Connection refused\n")
    assert not (tmp_path / "dest").exists()


def test_a_scheduler_that_never_answers_is_given_up_after_the_timeout(src, tmp_path):
    """A port that takes connections (the kernel's backlog) and never speaks."""
    pytest.importorskip("distributed")
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        address = f"tcp://127.0.0.1:{silent.getsockname()[1]}"
        t0 = time.monotonic()
        r = run_cli("--scheduler", address, "src", "dest", cwd=tmp_path, timeout=120)
        took = time.monotonic() - t0
    assert (r.returncode, r.stderr) == (2, f"marlox-export: cannot reach the scheduler {address}: "
                                           "no answer within 20 s\n")
    assert 19 < took < 90  # the 20 s of the timeout, and no hang (a busy machine is slow)
    assert not (tmp_path / "dest").exists()


# --- the failures file ------------------------------------------------------------

def bad_tree(tmp_path: Path) -> Path:
    d = tmp_path / "src"
    d.mkdir()
    (d / "a.raw").write_bytes(SCENARIOS["one_sample"]())
    (d / "empty.raw").write_bytes(b"")
    return d


# The reason in words, the reader's own text after them.
FAILURE_LINE = ('{"path": "src/empty.raw", "reason": "not a raw file: no key code found (the file is empty) '
                '[didn\'t find any predefined marker => probably not a valid .raw-file]"}\n')


@pytest.mark.parametrize("target", ["/dev/stdout", "link to /proc/self/fd/1"])
def test_failures_to_standard_output_are_written_into_it(tmp_path, target):
    bad_tree(tmp_path)
    if target.startswith("link"):
        (tmp_path / "out").symlink_to("/proc/self/fd/1")
        target = "out"
    r = run_cli("--failures", target, "src", "dest", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (1, FAILURE_LINE), r.stderr
    assert os.path.islink("/dev/stdout") and not list(tmp_path.glob(".*"))


def test_failures_to_a_fifo_reach_its_reader_and_it_stays_a_fifo(tmp_path):
    bad_tree(tmp_path)
    fifo = tmp_path / "failures"
    os.mkfifo(fifo)
    # The reading end opened first, without waiting for a writer.
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        p = subprocess.Popen([*CLI, "--failures", "failures", "src", "dest"], cwd=tmp_path, env=CLI_ENV,
                             stderr=subprocess.PIPE, text=True)
        _, err = p.communicate(timeout=60)
        got = os.read(reader, 1 << 16).decode()
    finally:
        os.close(reader)
    assert (p.returncode, got) == (1, FAILURE_LINE), err
    assert fifo.is_fifo()


def test_failures_to_a_full_device_fail_the_run_and_the_device_stays(tmp_path):
    bad_tree(tmp_path)
    (tmp_path / "dest").mkdir()
    (tmp_path / "dest/a.parquet").mkdir()  # so that there is a failure to write even without the bad file
    r = run_cli("--failures", "/dev/full", "src", "dest", cwd=tmp_path)
    assert r.returncode == 1
    assert "marlox-export: /dev/full: No space left on device" in r.stderr.splitlines()
    assert os.path.exists("/dev/full") and not os.path.isfile("/dev/full")


# --- a recording rewritten while it is exported ----------------------------------

def rewrite_in_place(path: Path, other: bytes) -> None:
    with open(path, "r+b") as f:
        f.write(other)


def replace_by_rename(path: Path, other: bytes) -> None:
    new = path.with_name("new.tmp")
    new.write_bytes(other)
    os.replace(new, path)


@pytest.mark.parametrize("fmt", ["parquet", "csv"])
@pytest.mark.parametrize("change", [rewrite_in_place, replace_by_rename])
def test_a_recording_rewritten_during_its_export_fails_and_leaves_no_output(tmp_path, fmt, change):
    """The same keys and size, other samples, between two row groups: the
    output would mix the two recordings."""
    from marloxio._arrow import ROW_GROUP_ROWS
    from marloxio._export import plan
    from marloxio._export.runners import Control
    from marloxio._export.task import export_file
    from rawfile import channel

    n = ROW_GROUP_ROWS + 10
    raw = tmp_path / "a.raw"
    raw.write_bytes(channel([1] * n, "int16"))
    other = channel([2] * n, "int16")
    assert len(other) == raw.stat().st_size

    class ChangingOnce(Control):
        """Changes the file at the stop check before the first row group,
        after the recording was opened."""
        calls = 0
        changed = False

        def check(self) -> None:
            self.calls += 1
            if self.calls == 2:
                change(raw, other)
                self.changed = True
            super().check()

    jobs, _ = plan(raw, tmp_path / "dest", format=fmt)
    (tmp_path / "dest").mkdir()
    control = ChangingOnce()
    r = export_file(jobs[0], control)
    assert control.changed
    assert (r.status, r.reason) == ("failed", "changed while being read")
    assert os.listdir(tmp_path / "dest") == []
    # Unchanged since, it converts.
    assert export_file(jobs[0], Control()).status == "converted"


# --- names -----------------------------------------------------------------------

@pytest.mark.parametrize("fmt", list(EXT))
def test_names_that_are_not_utf8_work_for_every_format_and_rerun(tmp_path, fmt):
    import pyarrow.parquet as pq

    top = os.fsencode(tmp_path)
    os.mkdir(top + b"/src")
    with open(top + b"/src/Druck_\xe4.raw", "wb") as f:
        f.write(SCENARIOS["int16_voltage"]())
    argv = [os.fsencode(a) for a in CLI] + [b"--format", fmt.encode(), b"src", b"Messung_\xe4"]
    runs = [subprocess.run(argv, cwd=tmp_path, env=CLI_ENV, capture_output=True) for _ in range(2)]
    assert [r.returncode for r in runs] == [0, 0], runs[0].stderr
    assert runs[1].stderr.startswith(b"marlox-export: 0 converted, 1 skipped, 0 failed"), runs[1].stderr
    out = top + b"/Messung_\xe4/Druck_\xe4" + EXT[fmt].encode()
    with open(out, "rb") as f:
        if fmt == "parquet":
            assert pq.read_table(f).num_rows == len(marloxio.read(top + b"/src/Druck_\xe4.raw"))
        else:
            assert f.read(5) == b"time," if fmt == "csv" else f.read()


@pytest.mark.parametrize("layout", ["wide", "long"])
def test_a_channel_named_time_keeps_its_values_apart_from_the_time_axis(tmp_path, layout):
    import pyarrow.parquet as pq
    from rawfile import channel

    raw = tmp_path / "t.raw"
    raw.write_bytes(channel([3, 4, 5], "int16", factor=0.5, name=b"time"))
    report = marloxio.export(raw, tmp_path / "dest", layout=layout)
    assert report.ok, report.failed
    table = pq.read_table(tmp_path / "dest/t.parquet")
    assert table.column_names[-2:] == ["time", "value"]
    assert table["time"].to_pylist() == [0.0, 0.001, 0.002]
    assert table["value"].to_pylist() == [1.5, 2.0, 2.5]
    marloxio.export(raw, tmp_path / "csv", format="csv")
    assert (tmp_path / "csv/t.csv").read_text().splitlines()[:2] == ["time,value", "0,1.5"]
