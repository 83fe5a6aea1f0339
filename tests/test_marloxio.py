"""The package marloxio: read(), info(), read_many() and Channel on files
built by examples/rawfile.py, held against the module marlox (the samples
and times, bit for bit) and against marlox-info --json (the summary).
Conversions are in test_marloxio_frames.py, merge() in
test_marloxio_merge.py."""

from __future__ import annotations

import datetime
import errno
import gc
import importlib.metadata
import os
import pickle
import re
import stat
import sys
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

import marloxio

import marlox
from rawfile import DTYPES, EXPECTED, SCENARIOS, cb, cd, channel, cn, cp, key, nt, pack, repeat_block

from support.cases import BAD_INPUTS, COMPLETENESS, START_TIMES
from support.processes import run_python
from support.programs import bits, info_json, sanitized


def module_arrays(path) -> tuple[np.ndarray, np.ndarray]:
    """The module's samples and time axis for the file."""
    m = marlox.marlox(os.fsencode(path))
    values = m.channel_array() if m.time_array().size else np.empty(0)
    return values, m.time_array()


# A file past the size from which the core fills times without the
# interpreter lock, with a count that leaves a tail after the loop's fours.
BIG = dict(samples=repeat_block(range(-3000, 3000, 7), 200_003, "int16"), dtype="int16",
           factor=10 / 32767, dt=1e-4, time_offset=-0.5, name=b"Big")
FILES = {**{name: build for name, build in SCENARIOS.items()}, "big": lambda: channel(**BIG)}


# --- samples, times and properties -------------------------------------------

@pytest.mark.parametrize("case", list(FILES))
def test_samples_and_times_are_the_modules_bit_for_bit(raw_path, case):
    path = raw_path(FILES[case]())
    ch = marloxio.read(path)
    values, times = module_arrays(path)
    for a in (ch.samples, ch.time):
        assert a.dtype == np.float64 and a.ndim == 1 and not a.flags.writeable
    assert bits(ch.samples) == bits(values)
    assert bits(ch.time) == bits(times)
    assert len(ch) == len(values)
    assert np.asarray(ch) is ch.samples


@pytest.mark.parametrize("case", list(SCENARIOS))
def test_properties_are_the_files(raw_path, case):
    exp = EXPECTED[case]
    ch = marloxio.read(raw_path(SCENARIOS[case]()))
    text = lambda b: b.decode("cp1252")  # noqa: E731  (the scenarios' texts are ASCII or Windows-1252)
    assert (ch.name, ch.unit, ch.time_unit) == (text(exp.name), text(exp.unit), text(exp.time_unit))
    assert (ch.dt, ch.time_offset) == (exp.dt, exp.time_offset)
    assert (ch.type_code, ch.bits) == (DTYPES[exp.dtype].code, DTYPES[exp.dtype].bits)
    assert ch.warnings == []


def test_the_arrays_outlive_the_channel(raw_path):
    """The arrays keep the reader's memory alive: with the channel gone and
    other files read into fresh memory, they still hold the values."""
    path = raw_path(channel(**BIG))
    values, times = module_arrays(path)
    samples, time = marloxio.read(path).samples, marloxio.read(path).time
    gc.collect()
    others = [marloxio.read(path) for _ in range(3)]
    assert bits(samples) == bits(values) and bits(time) == bits(times)
    del others
    with pytest.raises(ValueError, match="read-only"):
        samples[0] = 1.0
    with pytest.raises(ValueError, match="WRITEABLE"):
        samples.setflags(write=True)


def test_array_protocol(raw_path):
    ch = marloxio.read(raw_path(SCENARIOS["float64_raw"]()))
    assert np.asarray(ch, dtype=np.float64) is ch.samples
    copied = np.array(ch, copy=True)
    assert copied is not ch.samples and copied.flags.writeable and bits(copied) == bits(ch.samples)
    assert np.asarray(ch, dtype=np.float32).dtype == np.float32
    with pytest.raises(ValueError):
        np.asarray(ch, dtype=np.float32, copy=False)


def test_repr_names_what_a_user_looks_for(raw_path):
    path = raw_path(SCENARIOS["cp1252_name"](), "kessel.raw")
    text = repr(marloxio.read(path))
    for part in ("'Druck_ä'", "[bar]", "50 samples", "0.001 s", f"'{path}'"):
        assert part in text, text


# Texts: UTF-8 when the bytes are valid UTF-8, else Windows-1252 (its five
# unassigned bytes as the control characters of the same number), or the
# codec asked for.
TEXTS = [
    (b"Voltage_1", None, "Voltage_1"),
    ("Druck_ä".encode(), None, "Druck_ä"),
    (b"Druck_\xe4", None, "Druck_ä"),
    (b"\x80 \x9f \xb5s", None, "€ Ÿ µs"),      # not Latin-1: 80 and 9F are letters here
    (b"\x81\x8d", None, "\x81\x8d"),
    ("Druck_ä".encode(), "latin-1", "Druck_Ã¤"),
    (b"Druck_\xe4", "latin-1", "Druck_ä"),
]


@pytest.mark.parametrize("stored,encoding,expected", TEXTS)
def test_texts_are_decoded(raw_path, stored, encoding, expected):
    path = raw_path(channel([1, 2], name=stored, unit=stored, time_unit=stored))
    ch = marloxio.read(path, encoding=encoding)
    assert (ch.name, ch.unit, ch.time_unit) == (expected,) * 3


def test_a_codec_that_does_not_fit_fails(raw_path):
    with pytest.raises(UnicodeDecodeError):
        marloxio.read(raw_path(channel([1], name=b"Druck_\xe4")), encoding="utf-8")


def test_fields_that_do_not_read_are_none_with_their_reason(raw_path):
    """The reader takes the file; the fields it cannot read are None, the
    warnings say why, and the time axis fails as the module's does."""
    path = raw_path(channel([1, 2, 3], keys={"CD": cd(dt=b"fast")}, drop=["CN"]))
    ch = marloxio.read(path)
    assert (ch.dt, ch.name) == (None, None)
    # In words, the reader's own text after them.
    assert "interval: interval (|CD field 2) does not read as a number: 'fast' [stod]" in ch.warnings
    assert ("name: name (|CN field 6) is missing: the file has no |CN key [field 6 of key |CN is missing]"
            in ch.warnings)
    assert bits(ch.samples) == bits(marlox.marlox(bytes(path)).channel_array())
    with pytest.raises(marloxio.RawFileError) as e:
        ch.time
    assert (e.value.path, e.value.reason) == (path.__fspath__(), "stod")
    assert e.value.words == "interval (|CD field 2) does not read as a number: 'fast'"


# --- what the summary adds: start time, comment, completeness -------------------

# A datetime holds microseconds: seconds of more digits are the nearest one,
# which for 59.99999999999999 is the next minute.
PACKAGE_START_TIMES = {"just_below_60": datetime.datetime(2024, 3, 15, 10, 31)}


@pytest.mark.parametrize("case", list(START_TIMES))
def test_start_time(raw_path, case):
    """The start time marlox-info shows, as a naive datetime; a warning
    instead where it cannot be read."""
    data, shown, warning = START_TIMES[case]
    path = raw_path(data)
    ch = marloxio.read(path)
    expected = PACKAGE_START_TIMES.get(case, shown and datetime.datetime.fromisoformat(shown))
    assert ch.start_time == expected
    assert ch.start_time is None or ch.start_time.tzinfo is None
    assert ch.warnings == marloxio.info(path)["warnings"]
    assert [w for w in ch.warnings if w.startswith("start_time: ")] == \
        ([] if warning is None else [f"start_time: {warning}"])


def test_a_start_time_inside_the_sample_block_is_no_start_time(raw_path):
    block = nt() + b" " * (len(nt()) % 2)  # an even number of bytes: int16 samples
    path = raw_path(channel(block, "int16", drop=["NT"]))
    ch = marloxio.read(path)
    assert ch.start_time is None and ch.warnings
    assert bits(ch.samples) == bits(marlox.marlox(bytes(path)).channel_array())


@pytest.mark.parametrize("stored,expected", [(b"line pressure", "line pressure"),
                                             (b"Kessel \xfcberdruck", "Kessel überdruck"),
                                             (b"", "")])
def test_comment(raw_path, stored, expected):
    path = raw_path(channel([1], comment=stored))
    assert marloxio.read(path).comment == expected


def whole(samples=range(2000)) -> bytes:
    return channel(list(samples), "int16", factor=10 / 32767)


@pytest.mark.parametrize("case", list(COMPLETENESS))
def test_a_file_cut_short_or_with_trailing_bytes_is_not_complete(raw_path, case):
    data, samples, why = COMPLETENESS[case]
    path = raw_path(data)
    ch = marloxio.read(path)
    assert (ch.complete, len(ch), ch.warnings) == (not why, samples, why)
    assert ch.warnings == marloxio.info(path)["warnings"]
    values, times = module_arrays(path)
    assert bits(ch.samples) == bits(values) and bits(ch.time) == bits(times)


# --- info() -----------------------------------------------------------------------

INFO_FILES = {**SCENARIOS,
              **{f"completeness_{k}": (lambda d=d: d) for k, (d, _, _) in COMPLETENESS.items()},
              "unreadable_fields": lambda: channel([1, 2], keys={"CD": cd(dt=b"fast")}, drop=["CN"]),
              "start_time_absent": lambda: channel([1, 2], drop=["NT"])}


@pytest.mark.parametrize("case", list(INFO_FILES))
def test_info_is_what_marlox_info_writes(raw_path, case):
    path = str(raw_path(INFO_FILES[case]()))
    assert marloxio.info(path) == info_json(path)[0]


def test_info_of_a_path_that_is_no_text(tmp_path):
    path = os.fsencode(tmp_path) + b"/Druck_\xe4.raw"
    with open(path, "wb") as f:
        f.write(SCENARIOS["one_sample"]())
    got = marloxio.info(path)
    # The path as given; marlox-info writes the byte that is no UTF-8 as U+FFFD.
    assert got == {**info_json(path)[0], "path": path}
    assert info_json(path)[0]["path"].endswith("Druck_\ufffd.raw")


# --- failures ---------------------------------------------------------------------

def os_error_case(tmp_path: Path, kind: str) -> Path:
    if kind == "missing":
        return tmp_path / "missing.raw"
    if kind == "directory":
        (tmp_path / "dir.raw").mkdir()
        return tmp_path / "dir.raw"
    (tmp_path / "file").write_bytes(SCENARIOS["one_sample"]())
    return tmp_path / "file" / "child.raw"


@pytest.mark.parametrize("function", [marloxio.read, marloxio.info], ids=["read", "info"])
@pytest.mark.parametrize("as_type", [str, bytes, Path])
@pytest.mark.parametrize("kind,exc,number", [
    ("missing", FileNotFoundError, errno.ENOENT),
    ("directory", IsADirectoryError, errno.EISDIR),
    ("below_a_file", NotADirectoryError, errno.ENOTDIR),
])
def test_a_path_that_does_not_open_raises_oserror_with_errno_and_filename(tmp_path, function, as_type, kind,
                                                                          exc, number):
    path = os_error_case(tmp_path, kind)
    given = os.fsencode(path) if as_type is bytes else as_type(path)
    with pytest.raises(exc) as e:
        function(given)
    # As open() has it: the filename is os.fspath() of the argument.
    assert (type(e.value), e.value.errno, e.value.filename) == (exc, number, os.fspath(given))
    assert e.value.strerror == os.strerror(number)


def test_a_file_it_may_not_read_raises_permission_error():
    """As a user without root's overrides, in a directory every user may
    enter; skipped where the user cannot be changed."""
    d = Path(tempfile.mkdtemp(prefix="marloxio-perm-"))
    try:
        d.chmod(0o755)
        (d / "secret.raw").write_bytes(SCENARIOS["one_sample"]())
        (d / "secret.raw").chmod(0o200)
        p = run_python(f"""
            import os, sys, marloxio
            if os.geteuid() == 0:
                try:
                    os.setgroups([]); os.setgid(65534); os.setuid(65534)
                except OSError:
                    sys.exit(77)
            try:
                marloxio.read({str(d / "secret.raw")!r})
            except PermissionError as e:
                print(e.errno, e.filename)
        """)
        if p.returncode == 77:
            pytest.skip("cannot become a user without root's rights here")
        assert (p.stdout, p.stderr, p.returncode) == (f"{errno.EACCES} {d / 'secret.raw'}\n", "", 0)
    finally:
        (d / "secret.raw").chmod(0o600)
        for f in d.iterdir():
            f.unlink()
        d.rmdir()


@pytest.mark.parametrize("path", ["a\0b.raw", b"a\0b.raw"], ids=["str", "bytes"])
def test_a_zero_byte_in_the_path_raises_value_error_as_open_does(path):
    with pytest.raises(ValueError) as ours:
        marloxio.read(path)
    with pytest.raises(ValueError) as theirs:
        open(path, "rb")
    assert str(ours.value) == str(theirs.value)
    assert not isinstance(ours.value, marloxio.RawFileError)


@pytest.mark.parametrize("path", [3, None, ["a.raw"]])
def test_what_is_no_path_raises_type_error(path):
    with pytest.raises(TypeError):
        marloxio.read(path)


# Files the reader refuses, with the reason it gives (the programs' message,
# the one the module raises for the same file).
REJECTED = {
    **{k: BAD_INPUTS[k] for k in ("not_a_raw_file", "unknown_type", "type_not_a_number")},
    "empty_file": (b"", "didn't find any predefined marker => probably not a valid .raw-file"),
    "data_key_without_block": (channel([1, 2], keys={"CS": key("CS", 1, 1)}), "field 3 of key |CS is missing"),
    "bits_do_not_fit_the_type": (channel([1, 2], keys={"CP": cp(type_code=4, bits=32)}),
                                 "sizeof(signed short int)*8 == typesize"),
    "odd_block": (channel(b"\x01\x02\x03", "int16"), "length of buffer is not a multiple of size of datatype"),
    "factor_not_a_number": (channel([1], keys={"CR": b"|CR,1,9,1,x,0,1,1,V;"}), "stod"),
    "scaling_switch_out_of_range": (channel([1], keys={"CR": b"|CR,1,30,99999999999,1.0,0.0,1,1,V;"}), "stoi"),
}


# What each is in words.
REJECTED_WORDS = {
    "not_a_raw_file": "not a raw file: no key code found",
    "unknown_type": "type code (|CP field 4) '9' with '64' bits (|CP field 5) is not a sample type this reader reads",
    "type_not_a_number": "type code (|CP field 4) does not read as a whole number: 'x'",
    "empty_file": "not a raw file: no key code found (the file is empty)",
    "data_key_without_block": "sample block (|CS field 3) is missing: key |CS has 3 fields",
    "bits_do_not_fit_the_type": "bits (|CP field 5) '32' do not go with type code '4'",
    "odd_block": "sample block (|CS field 3) holds 3 bytes, not a whole number of 2-byte samples",
    "factor_not_a_number": "factor (|CR field 3) does not read as a number: 'x'",
    "scaling_switch_out_of_range": "scaling switch (|CR field 2) is out of range: '99999999999'",
}


@pytest.mark.parametrize("case", list(REJECTED))
def test_a_file_the_reader_rejects_raises_raw_file_error(raw_path, case):
    data, reason = REJECTED[case]
    path = raw_path(data, "p.raw")
    with pytest.raises(marloxio.RawFileError) as e:
        marloxio.read(path)
    assert isinstance(e.value, ValueError)
    assert (e.value.path, e.value.reason) == (os.fspath(path), reason)
    # The text leads with the words, the reader's own after them.
    assert e.value.words == REJECTED_WORDS[case]
    assert str(e.value) == f"'{path}': {e.value.words} [{reason}]"
    with pytest.raises(marloxio.RawFileError) as e:
        marloxio.info(path)
    assert e.value.reason == reason
    # The module says the same, as the exception's text.
    with pytest.raises(Exception, match="^" + re.escape(reason) + "$"):
        marlox.marlox(bytes(path))


def test_raw_file_error_text_and_pickling():
    e = marloxio.RawFileError("p.raw", "field 3 of key |CS is missing")
    assert str(e) == "'p.raw': field 3 of key |CS is missing"
    back = pickle.loads(pickle.dumps(e))
    assert (type(back), back.path, back.reason, str(back)) == (marloxio.RawFileError, "p.raw", e.reason, str(e))


def test_the_package_exports_its_api_and_every_exception_from_one_module():
    """What `from marloxio import *` gives; each exception class is
    marloxio.NAME itself, defined in one module; the version is the one in
    CMakeLists.txt's project() line."""
    import marloxio._errors as errors

    assert sorted(marloxio.__all__) == ["Channel", "ExportInterrupted", "ExportReport", "ExportUsageError", "Overview",
                                        "RawFileError", "Scan", "catalog", "export", "info", "merge", "plot",
                                        "read", "read_many", "scan", "scan_polars", "to_dask"]
    star: dict = {}
    exec("from marloxio import *", star)
    assert {k for k in star if k != "__builtins__"} == set(marloxio.__all__)
    exceptions = {n for n in marloxio.__all__ if isinstance(getattr(marloxio, n), type)
                  and issubclass(getattr(marloxio, n), BaseException)}
    assert exceptions == {"ExportInterrupted", "ExportUsageError", "RawFileError"}
    assert {getattr(marloxio, n).__module__ for n in exceptions} == {"marloxio._errors"}
    assert all(getattr(errors, n) is getattr(marloxio, n) for n in exceptions)
    assert issubclass(marloxio.ExportUsageError, ValueError)
    assert issubclass(marloxio.ExportInterrupted, KeyboardInterrupt)
    report = marloxio.ExportReport(converted=["a.raw"])
    e = pickle.loads(pickle.dumps(marloxio.ExportInterrupted(report)))
    assert e.report == report
    cmake = (Path(__file__).resolve().parent.parent / "CMakeLists.txt").read_text()
    version = cmake.split("project(marlox VERSION ", 1)[1].split()[0]
    assert marloxio.__version__ == version == importlib.metadata.version("marlox")


@pytest.mark.skipif(sanitized(), reason="a sanitizer's runtime cannot start under an address-space limit")
def test_running_out_of_memory_raises_memory_error_and_leaves_the_reader_usable(tmp_path):
    """An address-space limit below what a big file's samples need (160 MB):
    opening it, its summary and a slice take no more than the keys; the
    whole samples and times raise MemoryError, and the same channel and the
    next, small file read as before."""
    big, small = tmp_path / "big.raw", tmp_path / "small.raw"
    big.write_bytes(channel(repeat_block(range(100), 20_000_000, "int16"), "int16"))
    small.write_bytes(SCENARIOS["int16_voltage"]())
    p = run_python(f"""
        import resource, numpy, marloxio
        with open("/proc/self/status") as f:
            size = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + (96 << 20), resource.RLIM_INFINITY))
        ch = marloxio.read({str(big)!r})
        print(len(ch), marloxio.info({str(big)!r})["maximum"])
        for whole in (lambda: ch.samples, lambda: ch.time, lambda: numpy.asarray(ch)):
            try:
                whole()
            except MemoryError:
                print("MemoryError")
        print(ch.read_samples(-3).tolist(), len(marloxio.read({str(small)!r}).samples))
    """)
    assert (p.stdout, p.stderr, p.returncode) == (
        "20000000 99.0\nMemoryError\nMemoryError\nMemoryError\n[97.0, 98.0, 99.0] 2000\n", "", 0)


# --- threads ------------------------------------------------------------------------

def test_reading_from_many_threads_gives_what_one_thread_does(tmp_path):
    paths = []
    for name, build in FILES.items():
        paths.append(tmp_path / f"{name}.raw")
        paths[-1].write_bytes(build())
    expected = [(bits(ch.samples), bits(ch.time), ch.name) for ch in map(marloxio.read, paths)]
    with ThreadPoolExecutor(8) as pool:
        got = list(pool.map(lambda p: (lambda ch: (bits(ch.samples), bits(ch.time), ch.name))(marloxio.read(p)),
                            paths * 4))
    assert got == expected * 4


def test_the_reading_releases_the_interpreter_lock(tmp_path):
    """A thread reads from a FIFO; only this thread, which needs the lock,
    writes the file into it. Holding the lock while reading would hang."""
    fifo = tmp_path / "fifo.raw"
    os.mkfifo(fifo)
    p = run_python(f"""
        import threading, marloxio, rawfile
        out = []
        t = threading.Thread(target=lambda: out.append(marloxio.read({str(fifo)!r})))
        t.start()
        with open({str(fifo)!r}, "wb") as f:
            f.write(rawfile.SCENARIOS["int16_voltage"]())
        t.join()
        print(len(out[0]), out[0].name)
    """, timeout=60)
    assert (p.stdout, p.stderr, p.returncode) == ("2000 Voltage_1\n", "", 0)


def test_threads_inside_the_core_when_the_interpreter_exits_end_quietly(raw_path):
    """Daemon threads in the lock-released part of a read, a time axis and a
    merge while the main thread ends: the interpreter ends each as it asks
    for the lock back, and nothing may touch a Python object on the way."""
    big = str(raw_path(channel(**BIG)))
    p = run_python(f"""
        import threading, time, marloxio
        ch = marloxio.read({big!r})

        def loop(work):
            while True:
                work()

        for work in (lambda: marloxio.read({big!r}), lambda: marloxio.read({big!r}).time,
                     lambda: marloxio._core.merge([(ch.samples, 1e-3, 0.0), (ch.samples, 2e-3, 0.5)])):
            for _ in range(2):
                threading.Thread(target=loop, args=(work,), daemon=True).start()
        time.sleep(0.5)
        print("exit")
    """)
    assert (p.returncode, p.stderr, p.stdout) == (0, "", "exit\n")


# --- read_many ---------------------------------------------------------------------

@pytest.fixture
def some_files(tmp_path):
    """Three good files and, between them, one missing and one rejected."""
    good = []
    for k, name in enumerate(("int16_voltage", "float32", "cp1252_name")):
        good.append(tmp_path / f"good{k}.raw")
        good[-1].write_bytes(SCENARIOS[name]())
    (tmp_path / "bad.raw").write_bytes(b"not a raw file")
    paths = [good[0], tmp_path / "missing.raw", good[1], tmp_path / "bad.raw", good[2]]
    return paths, good


@pytest.mark.parametrize("jobs", [None, 1, 3])
def test_read_many_raises_every_failure_after_reading_the_rest(some_files, jobs):
    paths, _ = some_files
    with pytest.raises(ExceptionGroup) as e:
        marloxio.read_many(paths, jobs)
    assert str(e.value) == "2 of 5 files could not be read (2 sub-exceptions)"
    missing, bad = e.value.exceptions
    assert isinstance(missing, FileNotFoundError) and missing.filename == os.fspath(paths[1])
    assert isinstance(bad, marloxio.RawFileError) and bad.path == os.fspath(paths[3])


@pytest.mark.parametrize("jobs", [None, 1, 3])
def test_read_many_skips_failures_when_asked(some_files, jobs):
    paths, good = some_files
    channels, failures = marloxio.read_many(iter(paths), jobs, errors="skip")
    assert [ch.path for ch in channels] == [os.fspath(p) for p in good]
    assert [bits(ch.samples) for ch in channels] == [bits(marloxio.read(p).samples) for p in good]
    assert [(p, type(e)) for p, e in failures] == [(paths[1], FileNotFoundError),
                                                   (paths[3], marloxio.RawFileError)]


def test_read_many_of_good_files_and_of_none(some_files):
    _, good = some_files
    assert [ch.name for ch in marloxio.read_many(good)] == ["Voltage_1", "Temperature", "Druck_ä"]
    assert marloxio.read_many([]) == []
    assert marloxio.read_many([], errors="skip") == ([], [])


@pytest.mark.parametrize("kwargs", [dict(jobs=0), dict(errors="ignore")])
def test_read_many_refuses_bad_options(kwargs):
    with pytest.raises(ValueError):
        marloxio.read_many([], **kwargs)


def best_of_alternating(runs: int, *calls):
    """The best time of each call, the calls taking turns, so that a load
    on the machine weighs on all of them alike."""
    import time

    best = [float("inf")] * len(calls)
    for _ in range(runs):
        for k, call in enumerate(calls):
            t0 = time.perf_counter()
            call()
            best[k] = min(best[k], time.perf_counter() - t0)
    return best


@pytest.mark.skipif(sanitized(), reason="under a sanitizer every read takes long enough for the threads "
                    "to take over, as they should; make bench measures the plain build")
def test_read_many_of_small_files_costs_no_more_than_a_loop(tmp_path):
    """1 000 files whose keys come from the page cache: a pool of threads
    only adds its hand-offs (it took 2.7 times the loop's time)."""
    data = channel(list(range(100)))
    paths = []
    for k in range(1000):
        paths.append(tmp_path / f"f{k}.raw")
        paths[-1].write_bytes(data)
    loop, many = best_of_alternating(7, lambda: [marloxio.read(p) for p in paths], lambda: marloxio.read_many(paths))
    assert many <= 1.5 * loop, (many, loop)  # a pool made it 2.7 to 3.6 times


def test_read_many_of_files_that_take_long_reads_them_side_by_side(tmp_path, monkeypatch):
    """Files without a start time: the key search reads each to its end
    (4 MB) before it knows the key is not there. The first few are read in
    the calling thread, the rest on the threads (how much sooner they come
    back depends on the machine's load: `make bench` measures it), in their
    order, the failure among them."""
    import threading

    import marloxio._many

    data = channel(np.arange(2_000_000, dtype=np.int16).tobytes(), drop=["NT"])
    paths = []
    for k in range(16):
        paths.append(tmp_path / f"f{k}.raw")
        paths[-1].write_bytes(data if k != 9 else b"not a raw file")
    readers = []

    def read(path, **kwargs):
        readers.append(threading.current_thread())
        return marloxio.read(path, **kwargs)

    monkeypatch.setattr(marloxio._many, "read", read)
    channels, failed = marloxio.read_many(paths, 4, errors="skip")
    assert [ch.path for ch in channels] == [os.fspath(p) for k, p in enumerate(paths) if k != 9]
    assert [(p, type(e)) for p, e in failed] == [(paths[9], marloxio.RawFileError)]
    here = readers.count(threading.main_thread())
    assert 1 <= here < 16 and len(set(readers)) > 2


# --- the package ----------------------------------------------------------------------

@pytest.mark.parametrize("call,extra", [
    (lambda ch: ch.to_pandas(), "pandas"),
    (lambda ch: marloxio.merge([ch]), "pandas"),
    (lambda ch: ch.to_arrow(), "arrow"),
    (lambda ch: ch.to_parquet("never.parquet"), "arrow"),
], ids=["to_pandas", "merge", "to_arrow", "to_parquet"])
def test_a_missing_extra_is_named(raw_path, monkeypatch, call, extra):
    ch = marloxio.read(raw_path(SCENARIOS["one_sample"]()))
    module = "pandas" if extra == "pandas" else "pyarrow"
    for name in [m for m in sys.modules if m == module or m.startswith(module + ".")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, module, None)  # import fails as if not installed
    with pytest.raises(ImportError, match=rf"needs {module}.*pip install 'marlox\[{extra}\]'"):
        call(ch)


def test_the_wheel_holds_the_package_with_its_core_and_types():
    files = {str(f) for f in importlib.metadata.distribution("marlox").files
             if str(f).startswith("marloxio/") and "__pycache__" not in str(f)}
    core = [f for f in files if f.startswith("marloxio/_core.") and f.endswith(".so")]
    assert len(core) == 1 and os.path.samefile(
        importlib.metadata.distribution("marlox").locate_file(core[0]), marloxio._core.__file__)
    assert {"marloxio/__init__.py", "marloxio/py.typed", "marloxio/_core.pyi"} <= files
    assert "marloxio/_core.cpp" not in files
    extras = importlib.metadata.metadata("marlox").get_all("Provides-Extra")
    assert {"pandas", "arrow", "all"} <= set(extras)


USE = """
from typing import Any, assert_type
import datetime
import numpy as np
import numpy.typing as npt
import marloxio

ch = marloxio.read("a.raw")
assert_type(ch, marloxio.Channel)
assert_type(ch.samples, npt.NDArray[np.float64])
assert_type(ch.time, npt.NDArray[np.float64])
assert_type(ch.name, str | None)
assert_type(ch.start_time, datetime.datetime | None)
assert_type(ch.complete, bool)
assert_type(marloxio.info(b"a.raw"), dict[str, Any])
assert_type(marloxio.read_many(["a.raw"]), list[marloxio.Channel])
channels, failures = marloxio.read_many(["a.raw"], errors="skip")
assert_type(channels, list[marloxio.Channel])
for path, exc in failures:
    assert_type(exc, Exception)
"""


def test_the_package_and_its_use_pass_mypy_strict(tmp_path):
    """The package's source as it stands (the core through its stub) and a
    user's module importing it."""
    (tmp_path / "use.py").write_text(USE)
    repo = Path(__file__).resolve().parent.parent
    src, config = repo / "marloxio", repo / "pyproject.toml"
    p = run_python(f"""
        import sys
        from mypy import api
        out, err, status = api.run(["--strict", "--no-incremental", "--cache-dir", "/dev/null",
                                    "--config-file", {str(config)!r}, "--python-executable", sys.executable,
                                    {str(src)!r}, "use.py"])
        sys.stdout.write(out + err)
        sys.exit(status)
    """, cwd=tmp_path, timeout=300)
    assert p.returncode == 0, p.stdout + p.stderr


@pytest.mark.skipif(sanitized(), reason="a sanitizer's allocator and shadow memory are not the module's")
def test_reading_again_and_again_keeps_memory_and_objects_steady(raw_path, tmp_path):
    """Every array, recording and failure is given back: memory and the
    number of live objects stay where they were after a first round."""
    good = raw_path(channel(**BIG))
    bad = raw_path(b"not a raw file", "bad.raw")
    p = run_python(f"""
        import gc, marloxio
        def rss():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * 4096
        def round():
            for _ in range(20):
                ch = marloxio.read({str(good)!r})
                ch.samples.sum(), ch.time.sum()
                for bad in ({str(bad)!r}, {str(tmp_path / "missing.raw")!r}):
                    try:
                        marloxio.read(bad)
                    except (marloxio.RawFileError, OSError):
                        pass
        round(); gc.collect()
        before, objects = rss(), len(gc.get_objects())
        for _ in range(5):
            round()
        gc.collect()
        # One object kept per read would be 100 more; a few come and go.
        print(rss() - before < (8 << 20), len(gc.get_objects()) - objects < 20)
    """)
    assert (p.stdout, p.stderr, p.returncode) == ("True True\n", "", 0)
