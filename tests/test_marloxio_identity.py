"""A channel is the recording read() opened and nothing else: a file
rewritten or replaced since fails every later read, a channel holds no
descriptor between reads, pickles as its path and identity, and keeps the
reader's numbers to the bit."""

from __future__ import annotations

import os
import pickle
import struct

import numpy as np
import pytest

import marloxio
from support.processes import run_python
from support.programs import bits

from rawfile import cd, channel

N = 50_000
CHANGED = "the file changed since it was opened"
LONG_AGO = 1_600_000_000_000_000_000  # 2020: a rewrite now is seen by its time, however coarse the clock


def recording(seed: int) -> bytes:
    """N int16 samples, the same keys and size for every seed."""
    return channel(np.random.default_rng(seed).integers(-30000, 30000, N, dtype=np.int16).tobytes())


@pytest.fixture
def old_file(tmp_path):
    path = tmp_path / "a.raw"
    path.write_bytes(recording(1))
    os.utime(path, ns=(LONG_AGO, LONG_AGO))
    return path


def rewrite_in_place(path):
    with open(path, "r+b") as f:
        f.write(recording(2))


def replace_by_another(path):
    other = path.with_name("b.raw")
    other.write_bytes(recording(2))
    os.utime(other, ns=(LONG_AGO, LONG_AGO))  # even the same times
    os.replace(other, path)


def touch_only(path):
    os.utime(path, ns=(LONG_AGO + 1, LONG_AGO + 1))


CHANGES = {"rewritten_in_place": rewrite_in_place, "replaced_by_another": replace_by_another,
           "touched": touch_only}
READS = {
    "samples": lambda ch: ch.samples,
    "read_samples": lambda ch: ch.read_samples(10, 20),
    "iter_chunks": lambda ch: list(ch.iter_chunks(N // 4)),
    "to_parquet": lambda ch: ch.to_parquet(os.path.join(os.path.dirname(ch.path), "out.parquet")),
    "check_unchanged": lambda ch: ch.check_unchanged(),
}


@pytest.mark.parametrize("change", list(CHANGES))
@pytest.mark.parametrize("read", list(READS))
def test_a_file_changed_after_read_fails_every_later_read(old_file, change, read):
    if read == "to_parquet":
        pytest.importorskip("pyarrow.parquet")
    ch = marloxio.read(old_file)
    CHANGES[change](old_file)
    with pytest.raises(marloxio.RawFileError) as e:
        READS[read](ch)
    assert (e.value.path, e.value.reason) == (os.fspath(old_file), CHANGED)
    assert not (old_file.parent / "out.parquet").exists()
    assert sorted(os.listdir(old_file.parent)) == ["a.raw"]


@pytest.mark.parametrize("change", list(CHANGES))
def test_chunks_never_mix_two_recordings(old_file, change):
    ch = marloxio.read(old_file)
    chunks = ch.iter_chunks(N // 4)
    _, first = next(chunks)
    assert bits(first) == bits(marloxio.read(old_file).read_samples(0, N // 4))
    CHANGES[change](old_file)
    with pytest.raises(marloxio.RawFileError, match=CHANGED):
        next(chunks)


def test_an_unchanged_file_reads_alike_however_asked(old_file):
    ch = marloxio.read(old_file)
    ch.check_unchanged()
    whole = bits(ch.read_samples())
    assert bits(np.concatenate([v for _, v in ch.iter_chunks(7777)])) == whole
    assert bits(ch.samples) == whole and bits(ch.read_samples(5, 9)) == whole[5:9]


# --- pickling ------------------------------------------------------------------------------

def round_trip(ch):
    """What Dask does to a result: pickled on a worker, unpickled elsewhere."""
    return pickle.loads(pickle.dumps(ch))


def test_a_channel_pickles_by_path_and_opens_the_same_recording_again(old_file):
    ch = marloxio.read(os.fsencode(old_file), encoding="latin-1")
    ch.samples  # decoded samples are not part of the pickle
    assert len(pickle.dumps(ch)) < 1000
    again = round_trip(ch)
    assert (again.path, again.name, again.dt, len(again)) == (ch.path, ch.name, ch.dt, len(ch))
    assert bits(again.samples) == bits(ch.samples)
    assert bits(round_trip(marloxio.read_many([old_file])[0]).read_samples(3, 6)) == bits(ch.samples[3:6])


@pytest.mark.parametrize("change", list(CHANGES))
def test_an_unpickled_channel_refuses_a_file_changed_since(old_file, change):
    data = pickle.dumps(marloxio.read(old_file))
    CHANGES[change](old_file)
    with pytest.raises(marloxio.RawFileError, match=CHANGED):
        pickle.loads(data)


def test_an_unpickled_channel_of_a_file_gone_fails_as_read_does(old_file):
    data = pickle.dumps(marloxio.read(old_file))
    old_file.unlink()
    with pytest.raises(FileNotFoundError):
        pickle.loads(data)


def test_a_channel_read_from_a_pipe_does_not_pickle(tmp_path):
    """Its bytes were read once; opened again, the pipe would give others or
    none (and block)."""
    import threading

    fifo = tmp_path / "fifo.raw"
    os.mkfifo(fifo)
    writer = threading.Thread(target=lambda: fifo.write_bytes(recording(1)))
    writer.start()
    ch = marloxio.read(fifo)
    writer.join()
    assert len(ch.samples) == N
    with pytest.raises(TypeError, match="pipe or device"):
        pickle.dumps(ch)


# --- descriptors ----------------------------------------------------------------------------

def test_two_thousand_channels_read_ranges_under_a_limit_of_64_descriptors(old_file):
    p = run_python(f"""
        import resource, marloxio
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        channels = [marloxio.read({str(old_file)!r}) for _ in range(2000)]
        print(sum(len(ch.read_samples(0, 10)) + len(ch.read_samples(-3)) for ch in channels))
    """)
    assert (p.stdout, p.stderr, p.returncode) == ("26000\n", "", 0)


def test_no_descriptor_left_is_told_as_such_not_as_a_change(old_file):
    p = run_python(f"""
        import errno, os, resource, marloxio
        ch = marloxio.read({str(old_file)!r})
        resource.setrlimit(resource.RLIMIT_NOFILE, (32, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        held = []
        try:
            while True:
                held.append(os.open("/dev/null", os.O_RDONLY))
        except OSError:
            pass
        try:
            ch.read_samples(0, 5)
        except OSError as e:
            print(type(e).__name__, errno.errorcode[e.errno])
        for fd in held:
            os.close(fd)
        print(len(ch.read_samples(0, 5)))
    """)
    assert (p.stdout, p.stderr, p.returncode) == ("OSError EMFILE\n5\n", "", 0)


# --- the reader's numbers ------------------------------------------------------------------

@pytest.mark.parametrize("text, expected", [(b"-nan", 0xFFF8000000000000), (b"nan", 0x7FF8000000000000),
                                            (b"-0", 0x8000000000000000)])
def test_the_interval_keeps_the_bits_the_reader_reads(raw_path, text, expected):
    ch = marloxio.read(raw_path(channel([1, 2], keys={"CD": cd(dt=text)})))
    assert struct.unpack("<Q", struct.pack("<d", ch.dt))[0] == expected
    assert ch.to_arrow().schema.metadata[b"dt"] == repr(ch.dt).encode()

