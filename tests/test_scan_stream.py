"""The scan's stream on several threads: the same batches in the same order
as on one, a failure after every batch before it, a stream let go of while
its threads fill batches, and the memory it holds."""

from __future__ import annotations

import gc
import os
import time
from pathlib import Path

import numpy as np
import pytest

import marloxio
from rawfile import channel

from support.datasets import float_bits, recordings, write_mixed
from support.processes import run_python
from support.programs import sanitized

pa = pytest.importorskip("pyarrow")


def polars():
    """polars, or a skip where it cannot run: it does not start under
    ThreadSanitizer (a crash at import)."""
    if "libtsan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("polars does not start under ThreadSanitizer")
    return pytest.importorskip("polars")


def scan_threads() -> int:
    """The stream's worker threads in this process (by their name)."""
    count = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                count += f.read().strip() == "marloxio-scan"
        except FileNotFoundError:  # ended meanwhile
            pass
    return count


@pytest.fixture(scope="module")
def tree(tmp_path_factory) -> Path:
    """The mixed folder, and beside it 300 small recordings of 1 to 40
    samples (a batch spans many of them, each with its own labels)."""
    root = tmp_path_factory.mktemp("threads") / "tree"
    root.mkdir()
    write_mixed(root)
    rng = np.random.default_rng(7)
    for i in range(300):
        n = int(rng.integers(1, 41))
        (root / "small" / f"s{i:03}.raw").parent.mkdir(exist_ok=True)
        (root / "small" / f"s{i:03}.raw").write_bytes(
            channel(np.arange(n) + i, "int16", dt=1e-3, time_offset=i * 0.1, name=f"c{i % 7}".encode(),
                    unit=f"u{i % 3}".encode()))
    return root


@pytest.mark.parametrize("batch_rows", [1, 37, 1000, 1 << 20])
@pytest.mark.parametrize("threads", [2, 3, 16])
def test_threads_give_the_batches_of_one_thread(tree, threads, batch_rows):
    one = list(marloxio.scan(tree, threads=1, batch_rows=batch_rows).to_batches())
    many = list(marloxio.scan(tree, threads=threads, batch_rows=batch_rows).to_batches())
    assert [b.num_rows for b in many] == [b.num_rows for b in one]
    # one byte a label index: a batch holds the labels of 127 recordings at most
    assert all(pa.types.is_int8(b.schema.field(c).type.index_type) for b in many for c in ("file", "channel", "unit"))
    files = [len(b.column("file").dictionary) for b in many]
    assert max(files) <= 127
    if batch_rows == 1 << 20:
        assert files[:2] == [127, 127] and len(many) == 3  # 306 recordings, far fewer rows than batch_rows
    for a, b in zip(one, many):
        assert a.equals(b)  # the same dictionaries too, and the values bit for bit (no NaN here)
    table = pa.Table.from_batches(many)
    files = table.column("file").to_pylist()
    value = table.column("value").to_numpy()
    for rel, ch in recordings(tree).items():
        got = value[np.array([f == rel for f in files])]
        assert (float_bits(got) == float_bits(ch.samples)).all(), rel


def changed_later(tmp_path: Path, threads: int = 4) -> tuple[marloxio.Scan, Path]:
    """A scan of a.raw, b.raw, c.raw (1000 samples each) whose b.raw is cut
    after the scan was made."""
    for name in "abc":
        (tmp_path / f"{name}.raw").write_bytes(channel(np.arange(1000), "int16", name=name.encode()))
    s = marloxio.scan(tmp_path, batch_rows=100, threads=threads)
    (tmp_path / "b.raw").write_bytes(channel(np.arange(10), "int16", name=b"b"))
    return s, tmp_path / "b.raw"


@pytest.mark.parametrize("threads", [1, 4])
def test_a_failure_in_a_later_batch_comes_after_every_batch_before_it(tmp_path, threads):
    s, changed = changed_later(tmp_path, threads)
    reader = s.to_batches()
    rows = []
    with pytest.raises(OSError) as failure:
        for b in reader:
            rows.append(b.num_rows)
    assert rows == [100] * 10  # a.raw whole, nothing of b.raw or c.raw
    assert f"'{changed}': the file changed since it was opened" in str(failure.value)
    with pytest.raises(OSError, match="the file changed since it was opened"):
        reader.read_next_batch()  # the failure stays the stream's


def test_polars_sees_a_failure_in_a_later_batch(tmp_path):
    pl = polars()
    s, changed = changed_later(tmp_path)
    with pytest.raises(Exception, match=f"'{changed}': the file changed since it was opened"):
        pl.DataFrame(s)


@pytest.fixture(scope="module")
def long_recording(tmp_path_factory) -> Path:
    path = tmp_path_factory.mktemp("long") / "long.raw"
    path.write_bytes(channel(np.arange(4_000_000) % 30000, "int16", dt=1e-3, name=b"Long"))
    return path


def settle(want, timeout: float = 5.0) -> int:
    """The count of the stream's threads once want(count) holds (a thread
    names itself when it starts), or at the timeout."""
    end = time.monotonic() + timeout
    while not want(count := scan_threads()) and time.monotonic() < end:
        time.sleep(0.005)
    return count


@pytest.mark.parametrize("read", [0, 1, 5])
def test_a_stream_let_go_of_while_its_threads_fill_batches_joins_them(long_recording, read):
    gc.collect()
    before = scan_threads()  # other tests' streams not yet collected
    s = marloxio.scan(long_recording, threads=8, batch_rows=4096)
    reader = s.to_batches()
    for _ in range(read):
        assert reader.read_next_batch().num_rows == 4096
    if read:
        assert settle(lambda n: n == before + 8) == before + 8  # started by the first batch asked for
    else:
        assert scan_threads() == before
    t0 = time.monotonic()
    del reader
    gc.collect()
    assert scan_threads() == before  # joined when released, none left behind
    assert time.monotonic() - t0 < 5.0


@pytest.mark.parametrize("kept", ["global", "cycle", "never freed"])
def test_streams_alive_at_the_interpreters_exit_end_quietly(long_recording, kept):
    # A stream half read (its threads fill batches or wait for room), one
    # never read and the blocks of a table being freed, when the interpreter
    # ends; the streams as module globals
    # (cleared while it ends), in a reference cycle (collected late) or
    # never freed at all. The process ends with status 0 and no message,
    # every time.
    keep = {"global": "held = streams",
            "cycle": "held = [streams]; held.append(held); del streams",
            "never freed": "import builtins; builtins.held = streams; sys.modules.pop('__main__')"}[kept]
    code = f"""
        import sys, marloxio, pyarrow as pa
        path = {str(long_recording)!r}
        half = marloxio.scan(path, threads=8, batch_rows=4096).to_batches()
        half.read_next_batch()
        streams = [half, marloxio.scan(path, threads=8).__arrow_c_stream__()]
        {keep}
        pa.table(marloxio.scan(path))  # let go of at once: its blocks are freed on a thread as the end comes
        print("end")
    """
    for _ in range(8):
        p = run_python(code)
        assert (p.returncode, p.stdout, p.stderr) == (0, "end\n", "")


def test_a_child_of_fork_neither_hangs_nor_crashes_on_a_stream_read_on_threads(long_recording):
    # In a fresh interpreter: fork() copies only the calling thread, so the
    # child's copy of the stream has no workers; it fails at once, and is
    # let go of without touching the parent's threads or lock.
    code = f"""
        import gc, os, time, marloxio, pyarrow as pa
        table = pa.table(marloxio.scan({str(long_recording)!r}))
        reader = marloxio.scan({str(long_recording)!r}, threads=8, batch_rows=4096).to_batches()
        reader.read_next_batch()
        pid = os.fork()
        if pid == 0:
            status = 3
            try:
                reader.read_next_batch()
            except OSError as e:
                status = 0 if "child process (fork)" in str(e) else 4
            del reader, table  # the table's blocks are freed in the child too
            gc.collect()
            os._exit(status)
        del table
        end = time.monotonic() + 30
        while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < end:
            time.sleep(0.01)
        if done[0] == 0:
            os.kill(pid, 9)
            print("the child hangs")
        else:
            print(os.waitstatus_to_exitcode(done[1]), 4096 + sum(b.num_rows for b in reader))
    """
    p = run_python(code)
    assert p.returncode == 0, p.stderr
    assert p.stdout.split() == ["0", "4000000"]  # and the parent's stream goes on


def test_polars_that_stops_early_releases_the_stream(long_recording):
    pl = polars()
    gc.collect()
    before = scan_threads()
    s = marloxio.scan(long_recording, threads=8, batch_rows=4096)
    assert len(pl.scan_arrow_c_stream(s).head(10).collect()) == 10
    gc.collect()
    assert scan_threads() == before
    assert pa.table(s).num_rows == 4_000_000  # and the next stream is whole


def test_duckdb_reads_the_stream_on_its_threads(tmp_path, long_recording):
    # In a fresh interpreter: with DuckDB loaded, ThreadSanitizer's runtime
    # fails in any later fork() of the process (DuckDB's allocator takes more
    # locks before a fork than the runtime's deadlock detector holds), and
    # these tests run under it too.
    for name in "abc":
        (tmp_path / f"{name}.raw").write_bytes(channel(np.arange(1000), "int16", name=name.encode()))
    changed = tmp_path / "b.raw"
    code = f"""
        import gc, os, duckdb, marloxio
        def scan_threads():
            return sum(open(f"/proc/self/task/{{t}}/comm").read().strip() == "marloxio-scan"
                       for t in os.listdir("/proc/self/task"))
        q = "select channel, count(*), sum(value) from s group by all"
        s = marloxio.scan({str(long_recording)!r}, threads=1, batch_rows=4096)
        one = duckdb.sql(q).fetchall()
        s = marloxio.scan({str(long_recording)!r}, threads=8, batch_rows=4096)
        print(duckdb.sql(q).fetchall() == one)
        print(len(duckdb.sql("select * from s limit 10").fetchall()))  # stops early
        gc.collect()
        print(scan_threads())
        s = marloxio.scan({str(tmp_path)!r}, batch_rows=100, threads=4)
        with open({str(changed)!r}, "r+b") as f:
            f.truncate(1000)
        try:
            duckdb.sql("select count(*) from s").fetchall()
        except Exception as e:
            print(str(e).replace("\\n", " "))
    """
    p = run_python(code)
    assert p.returncode == 0, p.stderr
    same, first, left, failure = p.stdout.splitlines()[:4]
    assert (same, first, left) == ("True", "10", "0")
    assert f"'{changed}': the file changed since it was opened" in failure


@pytest.mark.skipif(sanitized() or "san.so" in os.environ.get("LD_PRELOAD", ""),
                    reason="a sanitizer's shadow memory is not the stream's")
@pytest.mark.parametrize("threads", [1, 4])
def test_a_stream_holds_at_most_threads_batches(long_recording, threads):
    # 4 M rows of 28 bytes are 107 MiB, a batch of 65536 rows 1.75 MiB: with
    # one batch read, the stream holds no more than `threads` filled ahead
    # (and as much again kept for reuse), never the rest of the recording.
    code = f"""
        import time, marloxio, pyarrow as pa
        def rss():
            with open("/proc/self/status") as f:
                return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        path = {str(long_recording)!r}
        pa.table(marloxio.scan(path, start=0, stop=1))  # every lazy import done
        base = rss()
        reader = marloxio.scan(path, threads={threads}, batch_rows=65536).to_batches()
        first = reader.read_next_batch()
        time.sleep(0.5)  # the workers fill what they may ahead of the consumer
        print(first.num_rows, rss() - base)
    """
    p = run_python(code)
    assert p.returncode == 0, p.stderr
    rows, grown = map(int, p.stdout.split())
    assert rows == 65536
    assert grown < (2 * threads + 1) * 1792 + 4096, f"{grown} KiB held with one batch read"
