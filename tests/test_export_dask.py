"""marloxio.export() on a Dask cluster of two worker processes: the same
outputs as a local run, byte for byte, the same incremental rule, and a
complete export although a worker is killed in the middle of a file."""

from __future__ import annotations

import os
import signal
import threading
import time
from pathlib import Path

import pytest

distributed = pytest.importorskip("distributed")
pytest.importorskip("pyarrow")

import marloxio  # noqa: E402
from rawfile import channel, repeat_block  # noqa: E402

from support.exports import (GOOD, run_cli, TEMP_SUFFIX, check_parquet, files_below, interrupt_at_first_output,  # noqa: E402
                             make_tree, no_temps)


@pytest.fixture(scope="module")
def client():
    # The workers are fresh interpreters of this one: they import the
    # installed package, as a real cluster's workers do.
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=":0")  # any free port, never a fixed one
    with cluster, distributed.Client(cluster) as c:
        yield c


def contents(d: Path) -> dict[str, bytes]:
    return {rel: (d / rel).read_bytes() for rel in files_below(d)}


@pytest.mark.parametrize("fmt", ["parquet", "csv"])
def test_a_cluster_writes_what_a_local_run_writes(client, tmp_path, fmt):
    src = make_tree(tmp_path / "src")
    local = marloxio.export(src, tmp_path / "local", format=fmt, jobs=2)
    remote = marloxio.export(src, tmp_path / "remote", format=fmt, client=client)
    assert sorted(remote.converted) == sorted(local.converted)
    assert remote.failed == local.failed and remote.warnings == local.warnings
    # The side files of the text formats hold the same stamps as well.
    assert contents(tmp_path / "remote") == contents(tmp_path / "local")
    again = marloxio.export(src, tmp_path / "remote", format=fmt, client=client)
    assert not again.converted and len(again.skipped) == len(GOOD)


def open_files(pid: int) -> set[str]:
    """The paths a process has open."""
    names = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                names.add(os.readlink(f"/proc/{pid}/fd/{fd}"))
            except OSError:
                pass
    except OSError:
        pass
    return names


def test_a_worker_killed_in_the_middle_of_a_file_still_gives_every_output(client, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    data = channel(repeat_block(range(-3000, 3000, 3), 3_000_000), "int16", factor=1e-3, name=b"Big")
    for i in range(12):
        (src / f"f{i:02}.raw").write_bytes(data)
    dest = tmp_path / "dest"
    dest.mkdir()
    done: list = []
    run = threading.Thread(target=lambda: done.append(marloxio.export(src, dest, client=client)))
    run.start()
    # Kill the worker that holds a temporary file open, while it is writing.
    workers = list(client.run(os.getpid).values())
    killed = None
    deadline = time.monotonic() + 60
    while killed is None and run.is_alive() and time.monotonic() < deadline:
        temps = {str(p) for p in dest.iterdir() if p.name.endswith(TEMP_SUFFIX)}
        for pid in workers if temps else []:
            if temps & open_files(pid):
                os.kill(pid, signal.SIGKILL)
                killed = pid
                break
    run.join(timeout=120)
    assert killed is not None, "no file was being written to kill its worker"
    assert done, "the export did not finish"
    report = done[0]
    assert report.failed == []
    assert len(report.converted) == 12
    for i in range(12):
        check_parquet(dest / f"f{i:02}.parquet", src / f"f{i:02}.raw")
    no_temps(dest)
    # The killed worker's place is taken again, for the tests that follow.
    client.wait_for_workers(2, timeout=30)


def test_the_program_runs_on_a_scheduler_by_its_address(client, tmp_path):
    src = make_tree(tmp_path / "src")
    local = run_cli("--jobs", "2", "src", "local", cwd=tmp_path)
    remote = run_cli("--scheduler", client.scheduler.address, "src", "remote", cwd=tmp_path)
    assert remote.returncode == local.returncode == 1  # the tree's bad files
    # The same listing; the summary differs only in its time.
    assert remote.stderr.splitlines()[:-1] == local.stderr.splitlines()[:-1]
    assert remote.stderr.splitlines()[-1].rsplit(",", 1)[0] == local.stderr.splitlines()[-1].rsplit(",", 1)[0]
    assert contents(tmp_path / "remote") == contents(tmp_path / "local")


def test_ctrl_c_on_a_cluster_raises_export_interrupted_and_leaves_whole_files_only(client, tmp_path):
    src, dest = tmp_path / "src", tmp_path / "dest"
    src.mkdir()
    data = channel(repeat_block(range(-2000, 2000, 7), 1_500_000), "int16", factor=1e-3, name=b"Big")
    for i in range(24):
        (src / f"f{i:02}.raw").write_bytes(data)

    interrupt_at_first_output(dest)
    with pytest.raises(marloxio.ExportInterrupted) as e:
        marloxio.export(src, dest, layout="wide", client=client)
    report = e.value.report
    done = sorted(dest.glob("*.parquet"))
    assert report.interrupted is True and 0 < len(done) < 24
    # What the report counts is there, whole; what is there was counted or
    # finished by a worker after the stop, and is whole too.
    assert set(report.converted) <= {str(src / (out.stem + ".raw")) for out in done}
    for out in done:
        check_parquet(out, src / (out.stem + ".raw"))
    client.wait_for_workers(2, timeout=30)
    rerun = marloxio.export(src, dest, layout="wide", client=client)
    assert len(rerun.converted) + len(rerun.skipped) == 24 and not rerun.failed
    assert len(list(dest.glob("*.parquet"))) == 24
    no_temps(dest)
