"""Threads and memory: the interpreter lock is released while a file is
loaded and while print writes, readers load correctly in parallel, and
nothing leaks over many calls and failures."""

from __future__ import annotations

import gc
import os
import pickle
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

import marlox
from module_support import run_python
from rawfile import EXPECTED, SCENARIOS, cd, channel, repeat_block


# A thread that held the interpreter lock while blocked in open() on a FIFO
# would keep the main thread from ever opening the other end: the child
# process would hang until its time-out instead of printing.

def test_the_lock_is_released_while_a_file_loads(tmp_path):
    fifo = os.fsencode(tmp_path / "channel.raw")
    os.mkfifo(fifo)
    p = run_python(f"""
        import threading, marlox, rawfile
        result = []
        loader = threading.Thread(target=lambda: result.append(marlox.marlox({fifo!r})))
        loader.start()
        with open({fifo!r}, "wb") as f:  # opens once the loader waits in open()
            f.write(rawfile.SCENARIOS["time_offset"]())
        loader.join()
        print(result[0].channel_name(), result[0].get_channel() == list(rawfile.EXPECTED["time_offset"].values))
    """, timeout=60)
    assert (p.returncode, p.stderr, p.stdout) == (0, "", "b'Shifted' True\n")


def test_the_lock_is_released_while_print_writes(tmp_path, raw_path):
    raw = os.fsencode(raw_path(SCENARIOS["int16_voltage"]()))
    fifo = os.fsencode(tmp_path / "table.csv")
    os.mkfifo(fifo)
    p = run_python(f"""
        import sys, threading, marlox
        m = marlox.marlox({raw!r})
        writer = threading.Thread(target=m.print, args=({fifo!r},))
        writer.start()
        with open({fifo!r}, "rb") as f:  # opens once print waits in open()
            table = f.read()
        writer.join()
        m.print({raw + b".csv"!r})
        print(table == open({raw + b".csv"!r}, "rb").read(), table.count(b"\\n"))
    """, timeout=60)
    assert (p.returncode, p.stderr, p.stdout) == (0, "", "True 2002\n")


def test_files_loaded_from_a_thread_pool_read_as_one_after_another(raw_path, tmp_path):
    names = sorted(n for n in SCENARIOS if EXPECTED[n].values)
    paths = [os.fsencode(raw_path(SCENARIOS[n](), n + ".raw")) for n in names]
    paths.append(os.fsencode(raw_path(channel(repeat_block(range(-500, 500), 2_000_003), dt=0.1), "big.raw")))

    def answers(m):
        return m.channel_name(), m.get_time(), m.get_channel(), m.time_array().tobytes()

    serial = [answers(marlox.marlox(p)) for p in paths]
    with ThreadPoolExecutor(4) as pool:
        readers = list(pool.map(marlox.marlox, paths * 3))
        assert [answers(m) for m in readers] == serial * 3
        # print from many threads at once, on one instance
        big = readers[len(paths) - 1]
        outs = [os.fsencode(tmp_path / f"out{k}.csv") for k in range(8)]
        list(pool.map(big.print, outs))
    tables = {open(o, "rb").read() for o in outs}
    assert len(tables) == 1 and next(iter(tables)).count(b"\n") == 2_000_005


def _resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_repeated_calls_and_failures_leak_no_python_object(raw_path, tmp_path):
    good = os.fsencode(raw_path(SCENARIOS["int16_voltage"]()))
    bad_dt = marlox.marlox(os.fsencode(raw_path(channel([1, 2], keys={"CD": cd(dt=b"x")}), "bad_dt.raw")))
    empty = marlox.marlox(os.fsencode(raw_path(SCENARIOS["empty_block"](), "empty.raw")))
    failing_files = [good + b".missing", os.fsencode(raw_path(b"", "empty_file.raw")),
                     os.fsencode(raw_path(channel([1], trafo=2), "trafo.raw"))]
    out = os.fsencode(tmp_path / "out.csv")

    def expect(exc_type, call, *args, **kwargs):
        try:
            call(*args, **kwargs)
        except exc_type:
            return
        pytest.fail(f"{call} did not raise {exc_type.__name__}")

    def one_round():
        for path in failing_files:
            expect(RuntimeError, marlox.marlox, path)
        expect(TypeError, marlox.marlox)
        expect(TypeError, marlox.marlox, good, mode=1)
        expect(TypeError, marlox.marlox, "str")
        m = marlox.marlox(rawfile=bytearray(good))
        m.channel_name(), m.unit(), m.time_unit(), m.dt()
        m.get_time(), m.get_channel(), m.channel_array(), m.time_array()
        m.print(out)
        expect(FileNotFoundError, m.print, b"/nonexistent/out.csv")
        expect(TypeError, m.print, "str")
        expect(TypeError, pickle.dumps, m)
        for call in (bad_dt.dt, bad_dt.get_time, bad_dt.time_array):
            expect(ValueError, call)
        expect(ValueError, bad_dt.print, out)
        expect(RuntimeError, empty.get_channel)
        expect(RuntimeError, empty.channel_array)

    for _ in range(50):
        one_round()
    gc.collect()
    blocks = sys.getallocatedblocks()
    for _ in range(1000):
        one_round()
    gc.collect()
    # one object left behind per round would be a thousand blocks
    assert sys.getallocatedblocks() - blocks < 100


def test_readers_free_their_memory_also_when_construction_fails(raw_path):
    samples = repeat_block(range(-1000, 1000), 2_000_000)  # 4 MB of file, 16 MB of doubles
    good = os.fsencode(raw_path(channel(samples), "good.raw"))
    failing = os.fsencode(raw_path(channel(samples + b"x"), "odd.raw"))  # fails after loading the file
    for _ in range(3):
        marlox.marlox(good).get_channel()
    rss = _resident_bytes()
    for _ in range(60):
        m = marlox.marlox(good)
        m.channel_array(), m.time_array()
        del m
        with pytest.raises(RuntimeError):
            marlox.marlox(failing)
    # a reader or a file buffer kept per round would be more than a gigabyte
    assert _resident_bytes() - rss < 64 * 2**20
