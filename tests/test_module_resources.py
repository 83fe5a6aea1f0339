"""Threads and memory: the interpreter lock is released while a file is
loaded and while print writes, readers load correctly in parallel, and
nothing leaks over many calls and failures."""

from __future__ import annotations

import array
import ctypes
import errno
import gc
import os
import pickle
import sys
import threading
import tracemalloc
import traceback
from concurrent.futures import ThreadPoolExecutor

import pytest

import marlox
from support.processes import run_python
from support.programs import sanitized
from rawfile import EXPECTED, SCENARIOS, cd, channel, cp, cr, repeat_block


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


@pytest.mark.skipif(sanitized(), reason="a sanitizer's allocator and shadow memory are not the module's")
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


# --- every operation on its own: Python objects, references, C++ memory ----------
#
# Each operation runs ROUNDS times after a warm-up, and these must stay flat:
# tracked Python objects (gc), the interpreter's allocated blocks, the bytes
# tracemalloc sees, the C heap in use (mallinfo2: the reader's own
# allocations), the process's mapped size (the reader's big blocks), the
# references held to the objects every call touches (the type, the module
# and its namespace, numpy, float, None, the exception classes, the error
# numbers), and sys.gettotalrefcount on a debug build. One object, one
# reference or one small reader kept per call would be ROUNDS of them: the
# bounds are a twentieth of that or less (half for a debug build's total,
# which counts every cache's references too), far above the few that caches
# and free lists settle to.

ROUNDS = 2000


class _mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
        "keepcost")]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = _mallinfo2


def _c_heap_bytes() -> int:
    """Bytes malloc has handed out and not got back, mapped blocks included."""
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def _mapped_bytes() -> int:
    """The process's virtual size: the reader maps its big blocks itself."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")


@pytest.fixture(scope="module")
def leak_files(tmp_path_factory):
    d = tmp_path_factory.mktemp("leaks")
    files = {
        "good": SCENARIOS["time_offset"](),  # ten samples: a round is quick, a leaked list still shows
        "type code 9": channel([1], keys={"CP": cp(type_code=9)}),
        "bits no number": channel([1], keys={"CP": cp(bits=b"x16")}),
        "bits too large": channel([1], keys={"CP": cp(bits=b"99999999999")}),
        "factor no number": channel([1], keys={"CR": cr(factor=b"abc")}),
        "no data key": channel([1], drop=["CS"]),
        "interval no number": channel([1, 2], keys={"CD": cd(dt=b"x")}),
        "no name field": channel([1, 2], drop=["CN"]),
        "empty": SCENARIOS["empty_block"](),
    }
    paths = {}
    for name, data in files.items():
        paths[name] = os.fsencode(d / (name.replace(" ", "_") + ".raw"))
        with open(paths[name], "wb") as f:
            f.write(data)
    paths["missing"] = os.fsencode(d / "missing.raw")
    paths["out"] = os.fsencode(d / "out.csv")
    paths["dir"] = os.fsencode(d)
    return paths


class _Sub(marlox.marlox):
    pass


def _raises(exc_type, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except exc_type:
        return
    raise AssertionError(f"{call} did not raise {exc_type.__name__}")


# name: f(paths, readers) doing the operation once; readers holds one open
# reader per file that constructs.
LEAK_OPERATIONS = {
    "construct": lambda p, r: marlox.marlox(p["good"]),
    "construct from a bytearray keyword": lambda p, r: marlox.marlox(rawfile=bytearray(p["good"])),
    "construct a subclass": lambda p, r: _Sub(p["good"]),
    "missing file": lambda p, r: _raises(RuntimeError, marlox.marlox, p["missing"]),
    "directory": lambda p, r: _raises(RuntimeError, marlox.marlox, p["dir"]),
    "bad type code": lambda p, r: _raises(RuntimeError, marlox.marlox, p["type code 9"]),
    "stoi invalid": lambda p, r: _raises(ValueError, marlox.marlox, p["bits no number"]),
    "stoi out of range": lambda p, r: _raises(IndexError, marlox.marlox, p["bits too large"]),
    "stod invalid": lambda p, r: _raises(ValueError, marlox.marlox, p["factor no number"]),
    "missing field": lambda p, r: _raises(RuntimeError, marlox.marlox, p["no data key"]),
    "subclass, missing file": lambda p, r: _raises(RuntimeError, _Sub, p["missing"]),
    "argument error": lambda p, r: _raises(TypeError, marlox.marlox, p["good"], mode=1),
    "str path": lambda p, r: _raises(TypeError, marlox.marlox, "channel.raw"),
    "channel_name": lambda p, r: r["good"].channel_name(),
    "unit": lambda p, r: r["good"].unit(),
    "time_unit": lambda p, r: r["good"].time_unit(),
    "dt": lambda p, r: r["good"].dt(),
    "get_time": lambda p, r: r["good"].get_time(),
    "get_channel": lambda p, r: r["good"].get_channel(),
    "channel_array": lambda p, r: r["good"].channel_array(),
    "time_array": lambda p, r: r["good"].time_array(),
    "print": lambda p, r: r["good"].print(p["out"]),
    "print into a missing directory": lambda p, r: _raises(FileNotFoundError, r["good"].print, b"/nonexistent/x"),
    "print onto a directory": lambda p, r: _raises(IsADirectoryError, r["good"].print, p["dir"]),
    "print onto a full disk": lambda p, r: _raises(OSError, r["good"].print, b"/dev/full"),
    "print a str path": lambda p, r: _raises(TypeError, r["good"].print, "out.csv"),
    "dt stod": lambda p, r: _raises(ValueError, r["interval no number"].dt),
    "get_time stod": lambda p, r: _raises(ValueError, r["interval no number"].get_time),
    "time_array stod": lambda p, r: _raises(ValueError, r["interval no number"].time_array),
    "print stod": lambda p, r: _raises(ValueError, r["interval no number"].print, p["out"]),
    "channel_name missing field": lambda p, r: _raises(RuntimeError, r["no name field"].channel_name),
    "print missing field": lambda p, r: _raises(RuntimeError, r["no name field"].print, p["out"]),
    "get_channel without samples": lambda p, r: _raises(RuntimeError, r["empty"].get_channel),
    "channel_array without samples": lambda p, r: _raises(RuntimeError, r["empty"].channel_array),
    "pickle": lambda p, r: _raises(TypeError, pickle.dumps, r["good"]),
}


def _shared_objects(readers):
    import numpy
    module = sys.modules["marlox"]
    return [marlox.marlox, _Sub, module, vars(module), numpy, numpy.empty, float, bytes, list, None, True,
            False, RuntimeError, ValueError, IndexError, TypeError, OSError, FileNotFoundError,
            IsADirectoryError, errno.ENOENT, errno.EISDIR, errno.ENOSPC, *readers.values()]


@pytest.mark.skipif(sanitized(), reason="a sanitizer's allocator and shadow memory are not the module's")
@pytest.mark.parametrize("operation", LEAK_OPERATIONS)
def test_an_operation_repeated_keeps_nothing(operation, leak_files):
    readers = {name: marlox.marlox(leak_files[name])
               for name in ("good", "interval no number", "no name field", "empty")}
    once = LEAK_OPERATIONS[operation]
    shared = _shared_objects(readers)
    total_refs = getattr(sys, "gettotalrefcount", None)

    def measure():
        gc.collect()
        return dict(objects=len(gc.get_objects()), blocks=sys.getallocatedblocks(),
                    traced=tracemalloc.get_traced_memory()[0], c_heap=_c_heap_bytes(),
                    mapped=_mapped_bytes(), total_refs=total_refs() if total_refs else 0,
                    refs=[sys.getrefcount(o) for o in shared])

    tracing = tracemalloc.is_tracing()
    if not tracing:
        tracemalloc.start()
    try:
        for _ in range(50):
            once(leak_files, readers)
        before = measure()
        for _ in range(ROUNDS):
            once(leak_files, readers)
        after = measure()
        # The process's size also moves with what other threads of the test
        # runner map now and then (a parallel run's worker receives its next
        # tests meanwhile): a growth of a megabyte once is measured again over
        # as many rounds, which a leak makes grow just as much.
        if after["mapped"] - before["mapped"] >= 2**20:
            again = after["mapped"]
            for _ in range(ROUNDS):
                once(leak_files, readers)
            after["mapped"] = before["mapped"] + _mapped_bytes() - again
    finally:
        if not tracing:
            tracemalloc.stop()
    grown = {k: after[k] - before[k] for k in before if k != "refs"}
    refs_grown = {repr(o)[:60]: a - b for o, a, b in zip(shared, after["refs"], before["refs"]) if a != b}
    assert grown["objects"] < ROUNDS // 20, grown
    assert grown["blocks"] < ROUNDS // 20, grown
    assert grown["traced"] < 12 * ROUNDS, grown           # a float a round would be 24
    assert grown["c_heap"] < 64 * ROUNDS, grown           # a reader a round would be kilobytes
    assert grown["mapped"] < 2**20, grown
    assert grown["total_refs"] < ROUNDS // 2, grown
    assert all(abs(d) < ROUNDS // 20 for d in refs_grown.values()), refs_grown


# --- instances shared by threads while others load and print -------------------

def _failure(e: Exception):
    """A failure as class, message and innermost traceback entry."""
    return type(e).__name__, str(e), traceback.extract_tb(e.__traceback__)[-1].name


def _answer(call, *args):
    """A call's result as comparable bytes or text, or its failure."""
    try:
        result = call(*args)
    except Exception as e:
        return _failure(e)
    if isinstance(result, list):
        return "list", array.array("d", result).tobytes()
    if hasattr(result, "tobytes"):
        return type(result).__name__, result.dtype.str, result.tobytes()
    return type(result).__name__, result


def _all_answers(m):
    return [_answer(getattr(m, name)) for name in
            ("channel_name", "unit", "time_unit", "dt", "get_time", "get_channel", "channel_array", "time_array")]


def test_shared_instances_answer_alike_from_many_threads_while_others_load_and_print(raw_path, tmp_path):
    # Many switches between threads: the lock is handed over every few
    # microseconds, and every construction and print gives it up as well.
    files = {n: SCENARIOS[n]() for n in ("int16_voltage", "float64_extremes", "cp1252_name", "empty_block")}
    files["interval no number"] = channel([1, 2, 3], keys={"CD": cd(dt=b"x")})
    files["no name field"] = channel([4, 5], drop=["CN"])
    files["big"] = channel(repeat_block(range(-700, 700), 300_001), dt=0.25, time_offset=-3.0)
    paths = {n: os.fsencode(raw_path(data, n.replace(" ", "_") + ".raw")) for n, data in files.items()}
    paths["missing"] = paths["big"] + b".missing"
    paths["type code 9"] = os.fsencode(raw_path(channel([1], keys={"CP": cp(type_code=9)}), "code9.raw"))

    def construction(path):
        try:
            m = marlox.marlox(path)
        except Exception as e:
            return _failure(e)
        return _all_answers(m)

    readers = {n: marlox.marlox(p) for n, p in paths.items() if n not in ("missing", "type code 9")}
    expected = {n: _all_answers(m) for n, m in readers.items()}
    expected_construction = {n: construction(p) for n, p in paths.items()}
    reference = tmp_path / "reference.csv"
    readers["big"].print(os.fsencode(reference))
    table = reference.read_bytes()

    mismatches = []
    start = threading.Barrier(7)

    def query(k):
        start.wait()
        for r in range(4):
            for n in sorted(readers, key=lambda n: hash((n, k, r))):
                if _all_answers(readers[n]) != expected[n]:
                    mismatches.append(("query", k, n))

    def construct():
        start.wait()
        for _ in range(6):
            for n, p in paths.items():
                if construction(p) != expected_construction[n]:
                    mismatches.append(("construct", n))

    def write(k):
        out = os.fsencode(tmp_path / f"out{k}.csv")
        start.wait()
        for _ in range(3):
            readers["big"].print(out)
            with open(out, "rb") as f:
                if f.read() != table:
                    mismatches.append(("print", k))
            if _answer(readers["interval no number"].print, out) != ("ValueError", "stod", "marlox.marlox.print"):
                mismatches.append(("print failure", k))

    threads = [threading.Thread(target=query, args=(k,)) for k in range(4)]
    threads += [threading.Thread(target=construct), threading.Thread(target=write, args=(0,)),
                threading.Thread(target=write, args=(1,))]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    assert mismatches == []
    assert expected["interval no number"][3] == ("ValueError", "stod", "marlox.marlox.dt")
    assert expected_construction["type code 9"] == ("RuntimeError", "dattype > 2 && dattype < 9",
                                                    "marlox.marlox.__cinit__")
