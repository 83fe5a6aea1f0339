"""What a Channel decodes only when asked: ranges (read_samples, read_time),
chunks (iter_chunks), the whole arrays once, and the bounds in time and
memory that come of opening a file without its samples. Values and times
are held bit for bit against the module marlox."""

from __future__ import annotations

import hashlib
import os
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import marloxio
from marloxio._arrow import ROW_GROUP_ROWS

import marlox
from rawfile import SCENARIOS, cb, cd, channel, repeat_block

from support.processes import run_python
from support.programs import bits, sanitized

N = 70_001
# Files of more than one of the bounded reader's 64 KiB pieces: 32768 int16
# samples to a piece, 8192 float64 ones.
FILES = {
    "int16": lambda: channel(repeat_block(range(-3000, 3000, 7), N, "int16"), "int16", factor=10 / 32767,
                             dt=1e-4, time_offset=-0.5),
    "float64": lambda: channel(repeat_block([0.1, -0.0, 1e300, 5e-324, float("nan"), -float("inf"), 7.0], N,
                                            "float64"), "float64", factor=0.5, scale_offset=0.25, dt=0.1),
}

# (start, stop) as a user writes them; read_samples(start, stop) must be
# samples[start:stop] bit for bit.
RANGES = {
    "whole": (0, None), "whole_by_none": (None, None), "empty_at_start": (0, 0), "empty_at_end": (N, N),
    "from_the_end_on": (N, None), "inside": (5, 17), "first": (0, 1), "last": (N - 1, N),
    "last_1000": (-1000, None), "all_but_5": (None, -5), "negative_both": (-N, -N + 3),
    "stop_before_start": (10, 3), "across_int16_pieces": (32_000, 66_000),
    "across_float64_pieces": (8190, 8200),
}


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """Each file once, with the module's samples and times for it."""
    d = tmp_path_factory.mktemp("lazy")
    out = {}
    for name, build in FILES.items():
        path = d / f"{name}.raw"
        path.write_bytes(build())
        m = marlox.marlox(bytes(path))
        out[name] = (path, m.channel_array(), m.time_array())
    return out


@pytest.mark.parametrize("case", list(RANGES))
@pytest.mark.parametrize("dtype", list(FILES))
def test_a_range_is_the_slice_of_the_module_s_arrays(files, dtype, case):
    path, values, times = files[dtype]
    start, stop = RANGES[case]
    ch = marloxio.read(path)
    got_values, got_times = ch.read_samples(start, stop), ch.read_time(start, stop)
    assert bits(got_values) == bits(values[start:stop])
    assert bits(got_times) == bits(times[start:stop])
    # New arrays of the caller's: not the channel's memory, theirs to change.
    for a in (got_values, got_times):
        assert a.dtype == np.float64 and a.flags.writeable and a.flags.c_contiguous
    # The same once every sample is decoded (then taken from memory).
    assert bits(ch.samples) == bits(values)
    assert bits(ch.read_samples(start, stop)) == bits(values[start:stop])
    assert not np.shares_memory(ch.read_samples(start, stop), ch.samples)


@pytest.mark.parametrize("start,stop,exc", [
    (N + 1, None, IndexError), (0, N + 1, IndexError), (-N - 1, None, IndexError), (None, -N - 1, IndexError),
    (1.5, None, TypeError), ("3", None, TypeError),
], ids=["start_past_end", "stop_past_end", "start_before_first", "stop_before_first", "float", "text"])
def test_a_range_beyond_the_samples_is_refused_not_cut(files, start, stop, exc):
    """A slice would cut the range silently; a read of a recording whose
    length is known fails, naming the file."""
    path = files["int16"][0]
    ch = marloxio.read(path)
    for read in (ch.read_samples, ch.read_time):
        with pytest.raises(exc) as e:
            read(start, stop)
        if exc is IndexError:
            assert str(path) in str(e.value) and str(N) in str(e.value)


@pytest.mark.parametrize("size", [1, 7, 1000, 1999, 2000, 10**9])
def test_chunks_cover_the_channel_in_order_each_at_most_size(raw_path, size):
    path = raw_path(SCENARIOS["int16_voltage"]())
    m = marlox.marlox(bytes(path))
    chunks = list(marloxio.read(path).iter_chunks(size))
    assert len(chunks) == -(-2000 // size)
    assert all(len(t) == len(v) and 0 < len(v) <= size for t, v in chunks)
    assert bits(np.concatenate([t for t, _ in chunks])) == bits(m.time_array())
    assert bits(np.concatenate([v for _, v in chunks])) == bits(m.channel_array())


@pytest.mark.parametrize("size,exc", [(0, ValueError), (-3, ValueError), (2.0, TypeError)])
def test_a_chunk_size_below_one_is_refused_before_any_read(raw_path, size, exc):
    with pytest.raises(exc):
        marloxio.read(raw_path(SCENARIOS["int16_voltage"]())).iter_chunks(size)


def test_a_channel_without_samples_has_empty_ranges_and_no_chunk(raw_path):
    ch = marloxio.read(raw_path(SCENARIOS["empty_block"]()))
    assert (len(ch), ch.read_samples().size, ch.read_time(0, 0).size, list(ch.iter_chunks(5))) == (0, 0, 0, [])
    with pytest.raises(IndexError):
        ch.read_samples(0, 1)


def test_a_time_axis_that_does_not_read_fails_its_ranges_and_chunks_not_the_samples(raw_path):
    path = raw_path(channel([1, 2, 3], keys={"CD": cd(dt=b"fast")}))
    ch = marloxio.read(path)
    assert ch.read_samples(1).tolist() == [2.0, 3.0]
    for read in (lambda: ch.read_time(1), lambda: next(ch.iter_chunks(2))):
        with pytest.raises(marloxio.RawFileError) as e:
            read()
        assert (e.value.path, e.value.reason) == (os.fspath(path), "stod")


@pytest.mark.parametrize("held_open", [False, True], ids=["let_go", "held_open"])
def test_opening_reads_the_keys_alone_and_a_file_cut_later_fails_its_samples(raw_path, held_open):
    """The file loses its samples after read(): everything from the keys is
    still there. Whether the channel had let go of the file or had read a
    range of it before, every decode now fails as the file changed, also of
    the samples that are left (they may no longer be the recording's), and
    names the file."""
    data = FILES["int16"]()
    path = raw_path(data)
    ch = marloxio.read(path)
    block_at = data.index(b"|CS,") + len(b"|CS,1,%d,1," % (2 * N + 2))
    first = np.frombuffer(data[block_at:block_at + 20], "<i2") * (10 / 32767) + 0.0
    if held_open:
        assert bits(ch.read_samples(0, 10)) == bits(first)
    known = (len(ch), ch.name, ch.unit, ch.dt, ch.time_offset, ch.complete, ch.warnings)
    os.truncate(path, block_at + 2 * 10 + 1)  # ten samples and the closing byte
    assert (len(ch), ch.name, ch.unit, ch.dt, ch.time_offset, ch.complete, ch.warnings) == known
    assert bits(ch.read_time(-3)) == bits(marlox.marlox(bytes(raw_path(data, "whole.raw"))).time_array()[-3:])
    decodes = [lambda: ch.read_samples(-5), lambda: ch.samples, lambda: list(ch.iter_chunks(N)),
               lambda: ch.read_samples(0, 10)]
    for decode in decodes:
        with pytest.raises(marloxio.RawFileError) as e:
            decode()
        assert e.value.path == os.fspath(path)
        assert e.value.reason == "the file changed since it was opened"


def test_a_pipe_read_once_keeps_its_bytes_for_every_later_read(tmp_path):
    """A FIFO cannot be read twice: its channel decodes from the bytes read
    at read(), however late and in whatever pieces."""
    fifo = tmp_path / "fifo.raw"
    os.mkfifo(fifo)
    data = SCENARIOS["int16_voltage"]()
    p = run_python(f"""
        import threading, marloxio
        def feed():
            with open({str(fifo)!r}, "wb") as f:
                f.write({data!r})
        threading.Thread(target=feed).start()
        ch = marloxio.read({str(fifo)!r})
        print(ch.read_samples(10, 12).tolist(), [len(v) for _, v in ch.iter_chunks(1500)],
              ch.read_samples(-1).tolist() == ch.samples[-1:].tolist(), len(ch.samples))
    """, timeout=60)
    m = marlox.marlox(bytes(raw_write(tmp_path / "same.raw", data)))
    assert (p.stdout, p.stderr, p.returncode) == (
        f"{m.channel_array()[10:12].tolist()} [1500, 500] True 2000\n", "", 0)


def raw_write(path, data: bytes):
    path.write_bytes(data)
    return path


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def test_a_channel_holds_its_file_open_only_while_ranges_are_read(files, tmp_path):
    pytest.importorskip("pyarrow.parquet")
    path = files["int16"][0]
    before = open_descriptors()
    channels = [marloxio.read(path) for _ in range(50)]
    assert open_descriptors() == before
    channels[0].read_samples(0, 3)
    assert open_descriptors() == before  # none held between reads
    channels[0].samples  # every range in memory from now on
    list(channels[1].iter_chunks(N // 3))
    channels[2].to_parquet(tmp_path / "out.parquet")
    assert open_descriptors() == before


def test_thousands_of_channels_fit_a_small_descriptor_limit(files):
    """Far more channels alive than the process may open files; a hundred of
    them merged, which decodes each."""
    path = files["float64"][0]
    p = run_python(f"""
        import resource, marloxio
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        channels = marloxio.read_many([{str(path)!r}] * 2000, jobs=4)
        print(sum(map(len, channels)), marloxio.merge(channels[:100]).shape)
    """)
    assert (p.stdout, p.stderr, p.returncode) == (f"{2000 * N} ({N}, 100)\n", "", 0)


def test_the_whole_samples_are_decoded_once_for_every_thread(files):
    """Threads that ask for the samples at the same time wait for one
    decoding and get its memory."""
    ch = marloxio.read(files["float64"][0])
    with ThreadPoolExecutor(8) as pool:
        arrays = list(pool.map(lambda _: ch.samples, range(32)))
    assert len({a.ctypes.data for a in arrays}) == 1
    assert bits(arrays[0]) == bits(files["float64"][1])


# --- bounds in time and memory, in a fresh interpreter -----------------------------

BIG_FACTOR = 10 / 32767


def big_recording(path, n: int) -> None:
    """n int16 samples, sample i = (i mod 65536) - 32768, behind a header
    holding every key: written a tile at a time, so 100 M samples (200 MB)
    take well under a second."""
    head = channel(b"", "int16", factor=BIG_FACTOR, keys={"Cb": cb(size=2 * n)}, name=b"Big")
    empty_data_key = b"|CS,1,2,1,;"
    assert head.endswith(empty_data_key)
    tile = np.tile(np.arange(-32768, 32768, dtype="<i2"), 16)
    with open(path, "wb") as f:
        f.write(head[:-len(empty_data_key)] + b"|CS,1,%d,1," % (2 * n + 2))
        for k in range(0, n, len(tile)):
            tile[:min(len(tile), n - k)].tofile(f)
        f.write(b";")


def big_values(first: int, stop: int) -> np.ndarray:
    return ((np.arange(first, stop) % 65536) - 32768).astype(np.float64) * BIG_FACTOR + 0.0


# The child's memory: VmRSS now, and the peak since clear_peak() (VmHWM).
MEMORY = """
def kib(key):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith(key + ":"))
def clear_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
"""


def test_a_slice_of_a_200_mb_recording_takes_milliseconds_and_no_memory(tmp_path):
    n = 100_000_000
    big = tmp_path / "big.raw"
    big_recording(big, n)
    mid = n // 2
    p = run_python(MEMORY + f"""
import hashlib, time, marloxio
clear_peak()
before = kib("VmRSS")
best = float("inf")
for _ in range(3):
    t0 = time.perf_counter()
    ch = marloxio.read({str(big)!r})
    values, times = ch.read_samples({mid - 500}, {mid + 500}), ch.read_time({mid - 500}, {mid + 500})
    best = min(best, time.perf_counter() - t0)
grew = kib("VmHWM") - before
print(len(ch), best, grew, hashlib.sha256(values.tobytes() + times.tobytes()).hexdigest())
""")
    assert p.returncode == 0, p.stderr
    count, seconds, grew_kib, digest = p.stdout.split()
    expected = big_values(mid - 500, mid + 500).tobytes() + (np.arange(mid - 500, mid + 500) * 1e-3 + 0.0).tobytes()
    assert (int(count), digest) == (n, hashlib.sha256(expected).hexdigest())
    # Milliseconds alone on a machine; the bound is far above that, as a busy
    # machine may take much longer, and still far below decoding 100 million
    # samples (the memory bound catches that too).
    assert float(seconds) <= 2.0, f"open and read 1000 samples: {float(seconds) * 1e3:.1f} ms"
    assert int(grew_kib) <= 32 * 1024, f"the process grew by {int(grew_kib) / 1024:.1f} MiB"


@pytest.mark.skipif(sanitized(), reason="a sanitizer's shadow memory is not the writer's")
@pytest.mark.parametrize("writer", ["to_parquet", "export"])
def test_parquet_of_a_long_recording_is_written_in_memory_of_a_row_group(tmp_path, writer):
    """30 M samples, whose values and times alone take 458 MiB: the writer
    holds a row group at a time. The file is spot-checked bit for bit."""
    pq = pytest.importorskip("pyarrow.parquet")
    n = 30_000_000
    big = tmp_path / "long.raw"
    big_recording(big, n)
    out = tmp_path / "long.parquet"
    write = (f"marloxio.read({str(big)!r}).to_parquet({str(out)!r})" if writer == "to_parquet" else
             f"assert marloxio.export({str(big)!r}, {str(tmp_path)!r}, jobs=1).ok")
    p = run_python(MEMORY + f"""
import marloxio
clear_peak()
before = kib("VmRSS")
{write}
print(kib("VmHWM") - before)
""")
    assert p.returncode == 0, p.stderr
    assert int(p.stdout) <= 256 * 1024, f"the writer grew by {int(p.stdout) / 1024:.1f} MiB"
    # The export writes a recording this long in pieces of the dataset, each
    # a whole number of row groups: their row groups in order are one file's.
    files = [out] if writer == "to_parquet" else sorted(tmp_path.glob("long.part-*.parquet"))
    assert files
    groups = [(pq.ParquetFile(f), k) for f in files for k in range(pq.ParquetFile(f).metadata.num_row_groups)]
    rows = ROW_GROUP_ROWS
    assert [f.metadata.row_group(k).num_rows for f, k in groups] == [rows] * (n // rows) + [n % rows]
    for group in (0, 17, n // rows):
        f, k = groups[group]
        table = f.read_row_group(k)
        first = group * rows
        stop = first + table.num_rows
        # the time column and the values, the last column of either layout
        assert bits(table.column("time").to_numpy()) == bits(np.arange(first, stop) * 1e-3 + 0.0)
        assert bits(table.column(table.num_columns - 1).to_numpy()) == bits(big_values(first, stop))
