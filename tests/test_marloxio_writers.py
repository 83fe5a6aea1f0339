"""The package's writers: what a path names decides between writing beside
it and renaming (regular files, new names, symbolic links) and writing
straight into it (devices, FIFOs, standard output); temporaries are known
by the lock their writer holds; the one Arrow schema names its columns
apart, keeps its start time as ISO 8601 and its encodings small."""

from __future__ import annotations

import os
import signal
import stat
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import numpy as np
import pytest

import marloxio
from marloxio import _atomic
from support.processes import run_python
from support.programs import bits

from rawfile import SCENARIOS, channel

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")


def check_parquet_bytes(data: bytes, ch: marloxio.Channel) -> None:
    t = pq.read_table(pa.BufferReader(data))
    assert bits(t.column(0).to_numpy()) == bits(ch.time)
    assert bits(t.column(1).to_numpy()) == bits(ch.samples)


@pytest.fixture
def ch(raw_path):
    return marloxio.read(raw_path(SCENARIOS["int16_voltage"]()))


def no_temporaries(d: Path) -> bool:
    return not [n for n in os.listdir(d) if _atomic.is_temporary(n)]


# --- where a path leads ---------------------------------------------------------

def test_a_symlink_stays_and_its_target_gets_the_file(ch, tmp_path):
    (tmp_path / "real").mkdir()
    (tmp_path / "real/out.parquet").write_bytes(b"old")
    link = tmp_path / "link.parquet"
    link.symlink_to("real/out.parquet")
    dangling = tmp_path / "new.parquet"
    dangling.symlink_to("real/made.parquet")
    for path, target in ((link, tmp_path / "real/out.parquet"), (dangling, tmp_path / "real/made.parquet")):
        ch.to_parquet(path)
        assert path.is_symlink()
        check_parquet_bytes(target.read_bytes(), ch)
    assert sorted(os.listdir(tmp_path)) == ["channel.raw", "link.parquet", "new.parquet", "real"]
    assert sorted(os.listdir(tmp_path / "real")) == ["made.parquet", "out.parquet"]


def read_fifo_while(fifo: Path, write) -> bytes:
    got: list[bytes] = []
    reader = threading.Thread(target=lambda: got.append(fifo.read_bytes()))
    reader.start()
    try:
        write()
    finally:
        reader.join(30)
    return got[0]


def test_a_fifo_is_written_into_and_stays_a_fifo(ch, tmp_path):
    fifo = tmp_path / "out.parquet"
    os.mkfifo(fifo)
    check_parquet_bytes(read_fifo_while(fifo, lambda: ch.to_parquet(fifo)), ch)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert sorted(os.listdir(tmp_path)) == ["channel.raw", "out.parquet"]


@pytest.mark.parametrize("target", ["/dev/stdout", "/proc/self/fd/1", "link_to_fd_1"])
def test_standard_output_is_written_into(raw_path, tmp_path, target):
    """Standard output a pipe: the Parquet file comes through it, and no
    file appears anywhere."""
    path = raw_path(SCENARIOS["int16_voltage"]())
    (tmp_path / "link_to_fd_1").symlink_to("/proc/self/fd/1")
    p = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import marloxio
        marloxio.read({str(path)!r}).to_parquet({target!r})
    """)], cwd=tmp_path, capture_output=True, env=dict(os.environ, PYTHONSAFEPATH="1"), timeout=60)
    assert p.returncode == 0, p.stderr
    check_parquet_bytes(p.stdout, marloxio.read(path))
    assert (tmp_path / "link_to_fd_1").is_symlink()
    assert sorted(os.listdir(tmp_path)) == ["channel.raw", "link_to_fd_1"]


def test_standard_output_redirected_to_a_file_is_added_to(raw_path, tmp_path):
    """`python ... > log`: the file the shell opened keeps what was written
    before and gets the Parquet file after it, under the same inode."""
    path = raw_path(SCENARIOS["int16_voltage"]())
    log = tmp_path / "log"
    with open(log, "wb") as out:
        out.write(b"before\n")
        out.flush()
        inode = os.fstat(out.fileno()).st_ino
        p = subprocess.run([sys.executable, "-c", f"import marloxio; marloxio.read({str(path)!r}).to_parquet("
                            "'/dev/stdout')"], stdout=out, env=dict(os.environ, PYTHONSAFEPATH="1"), timeout=60)
    assert p.returncode == 0
    data = log.read_bytes()
    assert data.startswith(b"before\n") and os.stat(log).st_ino == inode
    check_parquet_bytes(data[len(b"before\n"):], marloxio.read(path))


def test_a_regular_file_below_dev_is_replaced_like_any_other(ch):
    """/dev/shm holds files like any directory: only descriptors by name
    are written straight into."""
    if not os.access("/dev/shm", os.W_OK):
        pytest.skip("no writable /dev/shm")
    out = f"/dev/shm/marloxio-test-{os.getpid()}.parquet"
    try:
        with open(out, "wb") as f:
            f.write(b"old and longer than nothing")
        ch.to_parquet(out)
        with open(out, "rb") as f:
            check_parquet_bytes(f.read(), ch)
    finally:
        os.unlink(out)


def test_a_full_device_fails_naming_it_and_stays_a_device(ch):
    with pytest.raises(OSError) as e:
        ch.to_parquet("/dev/full")
    assert (e.value.errno, e.value.filename) == (28, "/dev/full")
    assert stat.S_ISCHR(os.lstat("/dev/full").st_mode)


@pytest.mark.parametrize("as_bytes", [False, True], ids=["str", "bytes"])
def test_names_of_any_bytes_work_in_any_place(ch, tmp_path, as_bytes):
    """A directory and a file whose names are not UTF-8 (Latin-1 bytes),
    given as bytes or as str with surrogates, as os.fsdecode makes them."""
    where = os.fsencode(tmp_path) + b"/Messung_\xe4"
    os.mkdir(where)
    out = where + b"/Druck_\xe4.parquet"
    ch.to_parquet(out if as_bytes else os.fsdecode(out))
    with open(out, "rb") as f:
        check_parquet_bytes(f.read(), ch)
    assert os.listdir(where) == [b"Druck_\xe4.parquet"]


def test_a_name_of_255_bytes_is_written_and_one_longer_is_refused(ch, tmp_path):
    longest = tmp_path / ("\u00e4" * 123 + "x.parquet")  # 246 + 9 bytes
    assert len(os.fsencode(longest.name)) == 255
    ch.to_parquet(longest)
    check_parquet_bytes(longest.read_bytes(), ch)
    too_long = tmp_path / ("x" * 248 + ".parquet")
    with pytest.raises(OSError) as e:
        ch.to_parquet(too_long)
    assert (e.value.errno, e.value.filename) == (36, str(too_long))
    assert sorted(os.listdir(tmp_path)) == ["channel.raw", longest.name]


# --- temporaries and leftovers --------------------------------------------------------

HOLDER = """
import os, sys, time
from marloxio import _atomic
def write(f):
    f.write(b"partial")
    f.flush()
    print("writing", flush=True)
    time.sleep(600)
_atomic.write_atomic(sys.argv[1], write)
"""


def start_writer(out: Path, *prefix: str) -> subprocess.Popen:
    """A writer in another process, stopped in the middle of its file."""
    p = subprocess.Popen([*prefix, sys.executable, "-c", HOLDER, str(out)], stdout=subprocess.PIPE,
                         env=dict(os.environ, PYTHONSAFEPATH="1"), text=True)
    assert p.stdout is not None and p.stdout.readline() == "writing\n"
    return p


def temporaries(d: Path) -> list[str]:
    return sorted(n for n in os.listdir(d) if _atomic.is_temporary(n))


def test_a_live_writers_temporary_stays_and_a_dead_ones_goes(tmp_path):
    alive = start_writer(tmp_path / "a.parquet")
    dead = start_writer(tmp_path / "b.parquet")
    try:
        dead.kill()
        dead.wait()
        (tmp_path / "notes.marlox-tmp").write_bytes(b"not ours: no leading dot")
        live_name, dead_name = temporaries(tmp_path)
        assert live_name.startswith(".a.parquet.") and dead_name.startswith(".b.parquet.")
        assert _atomic.remove_leftovers(tmp_path) == [str(tmp_path / dead_name)]
        assert temporaries(tmp_path) == [live_name]
        assert (tmp_path / "notes.marlox-tmp").exists()
    finally:
        alive.kill()
        alive.wait()
    assert _atomic.remove_leftovers(os.fsencode(tmp_path)) == [os.fsencode(tmp_path / live_name)]
    assert sorted(os.listdir(tmp_path)) == ["notes.marlox-tmp"]


def test_a_writer_in_another_pid_namespace_is_alive_too(tmp_path):
    """The same process id and host name as a writer here mean nothing: only
    the lock counts."""
    if subprocess.run(["unshare", "--pid", "--fork", "true"], capture_output=True).returncode != 0:
        pytest.skip("no PID namespaces here")
    alive = start_writer(tmp_path / "a.parquet", "unshare", "--pid", "--fork", "--kill-child")
    try:
        assert _atomic.remove_leftovers(tmp_path) == []
        assert len(temporaries(tmp_path)) == 1
    finally:
        alive.kill()  # and with it the writer in its namespace
        alive.wait()


def test_a_killed_to_parquet_leaves_a_temporary_that_the_next_one_removes(raw_path, tmp_path):
    path = raw_path(channel(np.arange(3 << 20, dtype=np.int16).tobytes()))
    out = tmp_path / "out.parquet"
    p = run_python(f"""
        import os, signal
        import pyarrow.parquet as pq
        import marloxio
        class Killed(pq.ParquetWriter):
            def write_batch(self, *args, **kwargs):
                super().write_batch(*args, **kwargs)
                os.kill(os.getpid(), signal.SIGKILL)
        pq.ParquetWriter = Killed
        marloxio.read({str(path)!r}).to_parquet({str(out)!r})
    """)
    assert p.returncode == -signal.SIGKILL
    left = [n for n in os.listdir(tmp_path) if n not in ("channel.raw",)]
    assert len(left) == 1 and left[0].startswith(".out.parquet.")
    marloxio.read(path).to_parquet(out)
    assert sorted(os.listdir(tmp_path)) == ["channel.raw", "out.parquet"]


def test_a_failing_writer_leaves_neither_temporary_nor_new_file(tmp_path):
    def write(f):
        f.write(b"x" * (3 << 20))
        raise RuntimeError("the data ran out")

    with pytest.raises(RuntimeError):
        _atomic.write_atomic(tmp_path / "new.bin", write)
    assert os.listdir(tmp_path) == []
    assert _atomic.write_atomic(tmp_path / "new.bin", lambda f: f.write(b"abc" * 1000), sync_dir=True) == 3000
    assert (tmp_path / "new.bin").read_bytes() == b"abc" * 1000


# --- files written now, placed later ------------------------------------------------

PENDING_HOLDER = """
import sys, time
from marloxio import _atomic
files = [_atomic.write_pending(sys.argv[1] + "/" + name, lambda f: f.write(b"new " * 100_000))
         for name in sys.argv[2:]]
print("written", flush=True)
time.sleep(600)
"""


def test_files_killed_before_they_are_placed_leave_the_old_files_and_temporaries_only(tmp_path):
    (tmp_path / "b.bin").write_bytes(b"old")
    p = subprocess.Popen([sys.executable, "-c", PENDING_HOLDER, str(tmp_path), "a.bin", "b.bin", "c.bin"],
                         stdout=subprocess.PIPE, env=dict(os.environ, PYTHONSAFEPATH="1"), text=True)
    try:
        assert p.stdout is not None and p.stdout.readline() == "written\n"
        assert sorted(n for n in os.listdir(tmp_path) if not _atomic.is_temporary(n)) == ["b.bin"]
        assert (tmp_path / "b.bin").read_bytes() == b"old"
        assert len(temporaries(tmp_path)) == 3
        assert _atomic.remove_leftovers(tmp_path) == []  # held while their writer lives
    finally:
        p.kill()
        p.wait()
    assert len(_atomic.remove_leftovers(tmp_path)) == 3
    assert os.listdir(tmp_path) == ["b.bin"] and (tmp_path / "b.bin").read_bytes() == b"old"


def test_files_placed_together_are_whole_and_one_after_a_failed_one_stays_out(tmp_path):
    (tmp_path / "old.bin").write_bytes(b"old")

    def cut_short(f):
        f.write(b"part")
        f.flush()
        raise RuntimeError("cut short")

    first = _atomic.write_pending(tmp_path / "new.bin", lambda f: f.write(b"abc" * 1000))
    failing = _atomic.write_pending(tmp_path / "taken", lambda f: f.write(b"x"))
    follower = _atomic.write_pending(tmp_path / ".taken.side", lambda f: f.write(b"y"), after=failing)
    other = _atomic.write_pending_named(tmp_path / "old.bin",
                                        lambda name: Path(os.fsdecode(name)).write_bytes(b"replaced"))
    with pytest.raises(RuntimeError):
        _atomic.write_pending(tmp_path / "cut.bin", cut_short)
    # Nothing under a final name yet; then a directory takes one of the names.
    assert sorted(n for n in os.listdir(tmp_path) if not _atomic.is_temporary(n)) == ["old.bin"]
    assert (tmp_path / "old.bin").read_bytes() == b"old"
    (tmp_path / "taken").mkdir()
    (tmp_path / "taken" / "inside").write_bytes(b"")
    files = [first, failing, follower, other]
    assert [f.flush() for f in files] == [True] * 4
    assert [f.place(flushed=True) for f in files] == [True, False, False, True]
    assert (first.size, other.size) == (3000, 8)
    assert isinstance(failing.error, IsADirectoryError) and failing.error.filename == str(tmp_path / "taken")
    assert (tmp_path / "new.bin").read_bytes() == b"abc" * 1000
    assert (tmp_path / "old.bin").read_bytes() == b"replaced"
    assert sorted(os.listdir(tmp_path)) == ["new.bin", "old.bin", "taken"]
    left = _atomic.write_pending(tmp_path / "left.bin", lambda f: f.write(b"a"))
    left.discard()
    assert sorted(os.listdir(tmp_path)) == ["new.bin", "old.bin", "taken"]


def test_an_interrupt_while_a_file_is_flushed_leaves_no_temporary(tmp_path, monkeypatch):
    def interrupted(fd):
        raise KeyboardInterrupt

    monkeypatch.setattr(os, "fsync", interrupted)
    with pytest.raises(KeyboardInterrupt):
        _atomic.write_atomic(tmp_path / "a.bin", lambda f: f.write(b"abc"))
    assert os.listdir(tmp_path) == []


# --- the schema ----------------------------------------------------------------------------

@pytest.mark.parametrize("name, column", [
    (b"Pressure", "Pressure"), (b"time", "value"), (b"TIME", "value"), (b"Time ", "Time "), (b"value", "value"),
])
def test_the_time_column_and_the_value_column_never_share_a_name(raw_path, tmp_path, name, column):
    ch = marloxio.read(raw_path(channel([1, 2, 3], name=name)))
    t = ch.to_arrow()
    assert t.column_names == ["time", column]
    field_meta = t.schema.field(1).metadata
    assert field_meta.get(b"name") == (None if column == name.decode() else name)
    ch.to_parquet(tmp_path / "out.parquet")
    back = pq.read_table(tmp_path / "out.parquet")
    assert back.column_names == ["time", column]
    assert back.column(1).to_pylist() == ch.samples.tolist()
    assert list(back.to_pandas().columns) == ["time", column]


def test_exported_and_converted_files_say_the_start_time_alike(raw_path, tmp_path):
    ch = marloxio.read(raw_path(channel([1, 2])))
    assert ch.start_time_text == "2024-03-15T10:30:12.5"
    ch.to_parquet(tmp_path / "one.parquet")
    marloxio.export(ch.path, tmp_path / "dest")
    texts = {pq.read_schema(p).metadata[b"start_time"]
             for p in (tmp_path / "one.parquet", tmp_path / "dest/channel.parquet")}
    assert texts == {ch.to_arrow().schema.metadata[b"start_time"]} == {b"2024-03-15T10:30:12.5"}


def test_a_recording_of_16_bit_samples_stays_about_its_size_as_parquet(raw_path, tmp_path):
    """A sine with noise, 2 M int16 samples (4 MB): the time axis shrinks to
    almost nothing, the values keep about their two bytes."""
    n = 2 << 20
    rng = np.random.default_rng(7)
    samples = (8000 * np.sin(np.arange(n) * (2 * np.pi / 5000)) + rng.normal(0, 300, n)).astype("<i2")
    path = raw_path(channel(samples.tobytes(), factor=10 / 32767))
    out = tmp_path / "out.parquet"
    marloxio.read(path).to_parquet(out)
    assert out.stat().st_size <= 1.1 * path.stat().st_size
