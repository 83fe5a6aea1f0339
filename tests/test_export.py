"""marlox-export and marloxio.export() on a generated tree of recordings:
what lands in DEST (bit for bit against the module's arrays, byte for byte
against marlox-convert), what a rerun skips, what fails and how it is told,
and that an interrupted run leaves only whole files.

The Dask runs are in test_export_dask.py.
"""

from __future__ import annotations

import fcntl
import json
import os
import pty
import select
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import time
from pathlib import Path

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

import marloxio  # noqa: E402
from marloxio import ExportUsageError  # noqa: E402
from marloxio._arrow import ROW_GROUP_ROWS  # noqa: E402
from rawfile import SCENARIOS, channel, repeat_block  # noqa: E402

from support.exports import (BAD, CLI, CLI_ENV, CUT_REFUSED, CUT_WARNING, GOOD, TEMP_SUFFIX, check_parquet,  # noqa: E402
                             files_below, make_tree, module_arrays, no_temps, run_cli, text_of)
from support.privileges import need_unprivileged_python  # noqa: E402
from support.programs import CONVERT, bits  # noqa: E402


def output_of(rel: str, ext: str = ".parquet") -> str:
    return os.path.splitext(rel)[0] + ext


@pytest.fixture
def tree(tmp_path):
    return make_tree(tmp_path / "src")


# --- the whole tree through the program ------------------------------------

@pytest.fixture
def open_tree():
    """A directory with the tree, an unreadable recording in it, and an
    empty DEST. Root reads everything, so the program runs without root's
    overrides (support.privileges); where that cannot be, the test is
    skipped by name."""
    need_unprivileged_python()
    d = Path(tempfile.mkdtemp(prefix="marlox-export-"))
    try:
        make_tree(d / "src", unreadable=True)
        (d / "dest").mkdir()
        for p in [d, *d.rglob("*")]:
            if not p.is_symlink() and p.name != "unreadable.raw":
                p.chmod(0o777 if p.is_dir() else 0o644)
        yield d
    finally:
        shutil.rmtree(d)


def test_a_tree_converts_and_reports_and_a_rerun_skips(open_tree):
    d = open_tree
    r = run_cli("src", "dest", "--failures", "dest/failures.jsonl", cwd=d, as_nobody=True)
    assert r.returncode == 1, r.stderr
    assert r.stdout == ""
    lines = r.stderr.splitlines()
    # In the order of the search: a folder's files, then its folders.
    failures = [{"path": "src/empty.raw", "reason": BAD["empty.raw"]},
                {"path": "src/unreadable.raw", "reason": "Permission denied"},
                {"path": "src/run1/pipe.raw", "reason": BAD["run1/pipe.raw"]}]
    # Not a terminal: no bar; the warning, each failure, then the summary.
    assert lines[:-1] == [f"src/cut.raw: warning: {CUT_WARNING}",
                          *(f"{f['path']}: {f['reason']}" for f in failures)]
    assert lines[-1].startswith(
        f"marlox-export: {len(GOOD)} converted, 0 skipped, {len(failures)} failed, ")
    written = [json.loads(x) for x in (d / "dest/failures.jsonl").read_text().splitlines()]
    assert written == failures

    # One output per readable recording, nothing for ignored files, nothing
    # by way of the links.
    assert files_below(d / "dest") == {output_of(rel) for rel in GOOD} | {"failures.jsonl", "_catalog"}
    for rel in GOOD:
        check_parquet(d / "dest" / output_of(rel), d / "src" / rel)
    no_temps(d / "dest")

    again = run_cli("src", "dest", cwd=d, as_nobody=True)
    assert again.returncode == 1
    assert again.stderr.splitlines()[-1].startswith(
        f"marlox-export: 0 converted, {len(GOOD)} skipped, {len(failures)} failed, 0.00 MB, ")


# --- incremental runs --------------------------------------------------------

def test_a_rerun_converts_what_is_new_or_changed_and_force_converts_all(tree, tmp_path):
    dest = tmp_path / "dest"
    first = marloxio.export(tree, dest, jobs=3)
    assert len(first.converted) == len(GOOD)
    assert first.failed == [(str(tree / rel), reason) for rel, reason in BAD.items()]
    assert first.warnings == [(str(tree / "cut.raw"), CUT_WARNING)]
    before = {rel: os.stat(dest / output_of(rel)) for rel in GOOD}

    changed = tree / "run1/a.raw"
    changed.write_bytes(SCENARIOS["one_sample"]())  # new content
    touched = tree / "run 2/shifted.raw"
    st = touched.stat()
    os.utime(touched, ns=(st.st_atime_ns, st.st_mtime_ns + 1))  # same bytes, newer time
    (tree / "run1/new.raw").write_bytes(SCENARIOS["uint16_unscaled"]())

    second = marloxio.export(tree, dest)
    assert sorted(second.converted) == sorted(str(tree / r) for r in
                                              ["run1/a.raw", "run 2/shifted.raw", "run1/new.raw"])
    assert len(second.skipped) == len(GOOD) - 2
    for rel in ["run1/a.raw", "run1/new.raw"]:
        check_parquet(dest / output_of(rel), tree / rel)
    for rel in set(GOOD) - {"run1/a.raw", "run 2/shifted.raw"}:
        assert os.stat(dest / output_of(rel)).st_ino == before[rel].st_ino  # untouched

    forced = marloxio.export(tree, dest, force=True)
    assert len(forced.converted) == len(GOOD) + 1 and not forced.skipped


def test_a_layout_change_or_strict_run_does_not_count_old_outputs(tree, tmp_path):
    dest = tmp_path / "dest"
    marloxio.export(tree, dest)
    strict = marloxio.export(tree, dest, strict=True)
    # The cut recording's earlier output does not satisfy --strict.
    assert (str(tree / "cut.raw"), CUT_REFUSED) in strict.failed
    assert str(tree / "cut.raw") not in strict.skipped
    wide = marloxio.export(tree, dest, layout="wide")
    assert len(wide.converted) == len(GOOD)


# --- formats ------------------------------------------------------------------

@pytest.mark.parametrize("fmt", ["table", "csv"])
def test_text_formats_read_back_exactly_and_rerun(tree, tmp_path, fmt):
    dest = tmp_path / "dest"
    report = marloxio.export(tree, dest, format=fmt)
    ext = ".txt" if fmt == "table" else ".csv"
    failed = dict(report.failed)
    for rel in GOOD:
        out = dest / output_of(rel, ext)
        if fmt == "table":
            # marlox-convert's bytes, and its message where it fails (a
            # channel without samples).
            ref = tmp_path / "ref.txt"
            p = subprocess.run([str(CONVERT), str(tree / rel), str(ref)], capture_output=True)
            if p.returncode:
                assert failed[str(tree / rel)] == p.stderr.decode().strip()
                assert not out.exists()
                continue
            assert out.read_bytes() == ref.read_bytes(), rel
        else:
            check_csv(out, tree / rel)
    converted = len(GOOD) - (fmt == "table")
    assert len(report.converted) == converted
    # Hidden side files hold the stamps; a rerun skips everything.
    again = marloxio.export(tree, dest, format=fmt)
    assert not again.converted and len(again.skipped) == converted
    (tree / "run1/a.raw").write_bytes(SCENARIOS["one_sample"]())
    third = marloxio.export(tree, dest, format=fmt)
    assert third.converted == [str(tree / "run1/a.raw")]


# Values whose shortest text is easy to get wrong, with the cell each must
# be: the sign of zero kept, exponents as "1e+22" and "1e-7", every NaN
# (any sign, any payload) "nan". Stored as float64 with factor 1 and
# offset -0.0, so each value is the sample itself.
NEG_NAN = struct.unpack("<d", struct.pack("<Q", 0xFFF8000000000001))[0]
HARD_CELLS = [(-0.0, b"-0"), (1e22, b"1e+22"), (float("nan"), b"nan"), (NEG_NAN, b"nan"),
              (float("inf"), b"inf"), (float("-inf"), b"-inf"), (5e-324, b"5e-324"), (0.1, b"0.1"),
              (1e-7, b"1e-7"), (0.001, b"0.001"), (123456789.0, b"123456789"), (1e16, b"1e+16"),
              (1.2345678901234568e+20, b"1.2345678901234568e+20"), (-1.5e-10, b"-1.5e-10"),
              (1.7976931348623157e308, b"1.7976931348623157e+308"), (100.0, b"100")]


def test_csv_cells_are_the_shortest_text_of_each_double_and_the_name_is_quoted(tmp_path):
    raw = tmp_path / "hard.raw"
    raw.write_bytes(channel([v for v, _ in HARD_CELLS], "float64", factor=1.0, scale_offset=-0.0,
                            dt=0.5, time_offset=-2.0, name=b'Druck "innen"'))
    report = marloxio.export(raw, tmp_path / "dest", format="csv")
    assert not report.failed, report.failed
    times = [b"-2", b"-1.5", b"-1", b"-0.5", b"0", b"0.5", b"1", b"1.5", b"2", b"2.5", b"3", b"3.5", b"4",
             b"4.5", b"5", b"5.5"]
    expected = b'time,"Druck ""innen"""\n' + b"".join(t + b"," + c + b"\n" for t, (_, c) in zip(times, HARD_CELLS))
    assert (tmp_path / "dest/hard.csv").read_bytes() == expected


def check_csv(out: Path, raw: Path) -> None:
    m, t, v = module_arrays(raw)
    lines = out.read_bytes().split(b"\n")
    assert lines[0] == b"time," + text_of(m.channel_name()).encode()
    assert lines[-1] == b""  # the last line ends with a line feed
    cells = [line.split(b",") for line in lines[1:-1]]
    assert all(len(c) == 2 for c in cells)
    assert np.array_equal(bits([float(c[0]) for c in cells]), bits(t))
    assert np.array_equal(bits([float(c[1]) for c in cells]), bits(v))


def test_long_layout_reads_back_as_one_dataset(tree, tmp_path):
    import pyarrow.dataset as ds

    dest = tmp_path / "dest"
    marloxio.export(tree, dest, layout="long")
    table = ds.dataset(dest, format="parquet").to_table()
    assert table.column_names == ["file", "channel", "unit", "time", "value"]
    assert all(pa.types.is_dictionary(table.schema.field(c).type) for c in ("file", "channel", "unit"))
    total = 0
    for rel in GOOD:
        m, t, v = module_arrays(tree / rel)
        total += len(v)
        mine = table.filter(pa.compute.equal(table["file"].cast(pa.string()), rel))
        assert np.array_equal(bits(mine["time"].to_numpy()), bits(t)), rel
        assert np.array_equal(bits(mine["value"].to_numpy()), bits(v)), rel
        if len(v):
            assert set(mine["unit"].cast(pa.string()).to_pylist()) == {text_of(m.unit())}
    assert table.num_rows == total


def test_recordings_too_big_for_the_memory_left_still_convert(tree, tmp_path):
    # With room for none of them, each goes alone rather than waiting for
    # ever; in a child, so that a hang ends in the timeout.
    code = f"""if 1:
        import sys
        import marloxio
        sys.modules["marloxio._export.runners"].memory_budget = lambda: 1
        r = marloxio.export({str(tree)!r}, {str(tmp_path / "dest")!r}, jobs=4)
        print(len(r.converted), len(r.failed))
    """
    p = subprocess.run([sys.executable, "-c", code], env=CLI_ENV, capture_output=True, text=True,
                       timeout=60)
    assert p.stdout.split() == [str(len(GOOD)), str(len(BAD))], p.stderr


def test_row_groups_are_bounded(tmp_path):
    raw = tmp_path / "long.raw"
    n = ROW_GROUP_ROWS * 2 + 5
    raw.write_bytes(channel(repeat_block(range(-300, 300), n), "int16", factor=1e-3, name=b"Long"))
    marloxio.export(raw, tmp_path / "dest")
    f = pq.ParquetFile(tmp_path / "dest/long.parquet")
    assert [f.metadata.row_group(i).num_rows for i in range(f.metadata.num_row_groups)] == \
        [ROW_GROUP_ROWS] * 2 + [5]
    check_parquet(tmp_path / "dest/long.parquet", raw)


# --- usage errors and faults --------------------------------------------------

@pytest.mark.parametrize("extra, args, message", [
    (["run 2/a.raw"], ["src/run1/a.raw", "src/run 2/a.raw", "dest"],
     "src/run1/a.raw and src/run 2/a.raw would both write dest/a.parquet"),
    ([], ["src/run1/a.raw", "src/run1/nested/../a.raw", "dest"], None),  # one recording named twice
    ([], ["src/run1/a.raw", "src/missing.raw", "dest"], "src/missing.raw: no such file or directory"),
    ([], ["src", "src/run1/a.raw"], "src/run1/a.raw: not a directory"),
    ([], ["--format", "csv", "--layout", "long", "src", "dest"], "--layout long is a Parquet layout"),
    ([], ["--jobs", "0", "src", "dest"], "--jobs wants a number of at least 1"),
    ([], ["src"], "give at least one SOURCE and the DEST directory"),
    ([], ["--format", "xml", "src", "dest"],
     "argument --format: invalid choice: 'xml' (choose from 'parquet', 'table', 'csv')"),
])
def test_usage_errors_write_nothing(tree, extra, args, message):
    d = tree.parent
    for rel in extra:
        (tree / rel).write_bytes(SCENARIOS["one_sample"]())
    r = run_cli(*args, cwd=d)
    if message is None:
        assert r.returncode == 0, r.stderr
        assert files_below(d / "dest") == {"a.parquet", "_catalog"}
        return
    assert r.returncode == 2, r.stderr
    assert message in r.stderr.splitlines()[-1]
    assert not (d / "dest").exists()


@pytest.mark.parametrize("dest, kwargs, message", [
    ("dest", dict(format="xml"), "unknown format 'xml' (one of parquet, table, csv)"),
    ("a_file", {}, "a_file: not a directory"),
], ids=["unknown_format", "dest_a_file"])
def test_usage_errors_of_the_function_raise_before_anything_is_written(tree, monkeypatch, dest, kwargs, message):
    d = tree.parent
    (d / "a_file").write_bytes(b"not a directory\n")
    monkeypatch.chdir(d)
    with pytest.raises(ExportUsageError) as e:
        marloxio.export("src", dest, **kwargs)
    assert isinstance(e.value, ValueError) and str(e.value) == message
    assert not (d / "dest").exists() and (d / "a_file").read_bytes() == b"not a directory\n"


def test_two_recordings_for_one_output_is_a_usage_error(tree):
    (tree / "run1/a.RAW").write_bytes(SCENARIOS["one_sample"]())
    with pytest.raises(ExportUsageError, match=r"run1/a\.RAW and .*run1/a\.raw would both write .*dest/run1/a\.parquet"):
        marloxio.export(tree, tree.parent / "dest")
    assert not (tree.parent / "dest").exists()
    (tree.parent / "file").write_bytes(b"")
    with pytest.raises(ExportUsageError, match="not a directory"):
        marloxio.export(tree, tree.parent / "file")


def test_a_failed_write_never_stops_the_run_nor_leaves_the_destination(tree, tmp_path):
    dest = tmp_path / "dest"
    (dest / "run1").mkdir(parents=True)
    (dest / "run1/a.parquet").mkdir()              # an output that cannot replace a directory
    outside = tmp_path / "outside"
    outside.mkdir()
    (dest / "run 2").symlink_to(outside)           # a link that would lead out of dest
    report = marloxio.export(tree, dest)
    failed = dict(report.failed)
    assert failed[str(tree / "run1/a.raw")] == f"cannot write {dest / 'run1/a.parquet'}: Is a directory"
    assert "leads outside the destination" in failed[str(tree / "run 2/shifted.raw")]
    assert list(outside.iterdir()) == []
    assert len(report.converted) == len(GOOD) - 3
    no_temps(dest)


@pytest.mark.parametrize("fmt", ["parquet", "table", "csv"])
def test_a_full_disk_fails_the_file_leaves_nothing_of_it_and_the_run_goes_on(tmp_path, fmt):
    """DEST on a 1 MiB file system of its own, in a mount namespace of its
    own, so the mount goes with the child."""
    if shutil.which("unshare") is None or subprocess.run(
            ["unshare", "--mount", "true"], capture_output=True).returncode:
        pytest.skip("no mount namespace to be had here")
    src = tmp_path / "src"
    src.mkdir()
    noise = np.random.default_rng(7).integers(-32768, 32767, 600_000)  # no zstd makes that small
    (src / "big.raw").write_bytes(channel(noise, "int16", factor=1e-3))
    (src / "small.raw").write_bytes(SCENARIOS["one_sample"]())
    dest = tmp_path / "dest"
    dest.mkdir()
    cli = " ".join(map(shlex.quote, [*CLI, "--jobs", "1", "--format", fmt, "src", "dest"]))
    script = (f"mount -t tmpfs -o size=1m tmpfs dest && {{ {cli}; echo status=$?; ls -A dest; }}")
    p = subprocess.run(["unshare", "--mount", "sh", "-c", script], cwd=tmp_path, env=CLI_ENV,
                       capture_output=True, text=True, timeout=60)
    ext = {"parquet": ".parquet", "table": ".txt", "csv": ".csv"}[fmt]
    assert p.stderr.splitlines()[0] == f"src/big.raw: cannot write {dest / ('big' + ext)}: No space left on device"
    listed = p.stdout.split("\n")
    assert listed[0] == "status=1"
    # The small file after it still made it; of the big one, nothing is left.
    assert sorted(filter(None, listed[1:])) == sorted(["small" + ext, "_catalog"] + (
        [] if fmt == "parquet" else [f".small{ext}.source.json"]))


# --- interrupting ---------------------------------------------------------------

@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGKILL], ids=["ctrl-c", "kill-9"])
def test_an_interrupted_run_leaves_whole_files_only_and_a_rerun_completes(tmp_path, sig):
    src = tmp_path / "src"
    src.mkdir()
    block = repeat_block(range(-2000, 2000, 7), 1_500_000)
    data = channel(block, "int16", factor=1e-3, name=b"Big")
    for i in range(40):
        (src / f"f{i:02}.raw").write_bytes(data)
    dest = tmp_path / "dest"
    p = subprocess.Popen([*CLI, "--jobs", "1", str(src), str(dest)], stderr=subprocess.PIPE,
                         text=True, env=CLI_ENV)
    deadline = time.monotonic() + 30
    while not list(dest.glob("*.parquet")) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert p.poll() is None, "finished before it could be interrupted"
    p.send_signal(sig)
    # The running file stops at its next row group; the bound only catches a
    # run that goes on with its files or hangs (a machine under load may
    # take seconds for what takes a fraction of one alone).
    _, err = p.communicate(timeout=60)
    done = sorted(dest.glob("*.parquet"))
    assert 0 < len(done) < 40
    for out in done:  # every file under a final name is whole
        check_parquet(out, src / (out.stem + ".raw"))
    if sig == signal.SIGINT:
        assert p.returncode == 130, err
        summary = err.splitlines()[-1]
        assert summary.startswith("marlox-export: ") and summary.endswith("(interrupted)")
        assert int(summary.split()[1]) == len(done)
        no_temps(dest)
    rerun = run_cli(src, dest, cwd=tmp_path)
    assert rerun.returncode == 0, rerun.stderr
    assert rerun.stderr.splitlines()[-1].startswith(
        f"marlox-export: {40 - len(done)} converted, {len(done)} skipped, 0 failed")
    assert len(list(dest.glob("*.parquet"))) == 40
    no_temps(dest)  # a killed run's temporary files are gone after the next one


def hold_lock(path: Path) -> subprocess.Popen:
    """A process that holds an flock on `path`, as a writer does on its
    temporary, until its standard input closes."""
    p = subprocess.Popen([sys.executable, "-c", (
        "import fcntl, sys; f = open(sys.argv[1], 'ab'); fcntl.flock(f, fcntl.LOCK_EX); "
        "print('held', flush=True); sys.stdin.read()"), str(path)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert p.stdout.readline() == "held\n"
    return p


def test_leftovers_of_a_killed_writer_are_removed_by_the_next_run(tmp_path):
    """A temporary that no one holds is a leftover, whatever its name says;
    one held by a writer stays, even where its name gives the host and a
    process id that is not alive here (a writer in another PID namespace)."""
    src = tmp_path / "src"
    src.mkdir()
    (src / "a.raw").write_bytes(SCENARIOS["int16_voltage"]())
    dest = tmp_path / "dest"
    dest.mkdir()
    dead = subprocess.Popen(["true"])
    dead.wait()
    stale = dest / f".a.parquet.0123456789ab{TEMP_SUFFIX}"
    alive = dest / f".a.parquet~{socket.gethostname()[:64]}~{dead.pid}~0000{TEMP_SUFFIX}"
    stale.write_bytes(b"half")
    alive.write_bytes(b"being written")
    writer = hold_lock(alive)
    try:
        marloxio.export(src, dest)
        assert not stale.exists() and alive.exists()
    finally:
        writer.stdin.close()
        writer.wait()
    assert (dest / "a.parquet").is_file()


# --- progress on a terminal -----------------------------------------------------

@pytest.mark.parametrize("quiet", [False, True])
def test_a_terminal_gets_a_bar_unless_quiet(tree, tmp_path, quiet):
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))  # 100 columns
    args = [*CLI, str(tree / "run 2"), str(tmp_path / "dest")] + (["--quiet"] if quiet else [])
    p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave,
                         env=CLI_ENV)
    os.close(slave)
    seen = b""
    while True:
        ready, _, _ = select.select([master], [], [], 30)
        try:
            chunk = os.read(master, 4096) if ready else b""
        except OSError:  # the program closed its end
            chunk = b""
        if not chunk:
            break
        seen += chunk
    os.close(master)
    assert p.wait(timeout=30) == 0
    text = seen.decode()
    # The bar (files done in front, megabytes behind) is drawn at the start
    # and erased at the end, where the summary follows on a clean line.
    assert ("0/2 files:" in text and "B/s" in text) != quiet
    assert text.rstrip().splitlines()[-1].startswith("marlox-export: 2 converted, 0 skipped, 0 failed")
