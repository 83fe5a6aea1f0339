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
    assert r.returncode == 2
    assert r.stderr.splitlines()[-1] == \
        f"marlox-export: error: --scheduler wants tcp://HOST:PORT, not {address!r}"
    assert "Traceback" not in r.stderr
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
    assert 19 < took < 30
    assert not (tmp_path / "dest").exists()
