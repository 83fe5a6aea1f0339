"""The type marlox.marlox as a Python program uses it: results and their
exact types, the argument errors, the failure mapping with its traceback
entries, paths as bytes, subclasses, and the numpy array methods.

The module is the one `pip install .` put into the running interpreter's
site-packages (make test does that), so a packaging fault fails here too.
"""

from __future__ import annotations

import errno
import os
import traceback

import numpy as np
import pytest

import marlox
from support.processes import run_python
from support.programs import bits, sanitized
from rawfile import EXPECTED, SCENARIOS, cb, cd, channel, cp, cr, key


def table(e) -> bytes:
    """The table print writes: two heading lines, then time and value, each
    cell right-aligned in 25 columns, numbers with 9 decimals."""
    head = b"%25s%25s\n" % (b"Time", e.name) + b"%25s%25s\n" % (e.time_unit, e.unit)
    return head + b"".join(b"%25.9f%25.9f\n" % tv for tv in zip(e.times, e.values))


def check_failure(info, exc_type, message, operation):
    """The exception is exactly exc_type with the reader's message, and its
    innermost traceback entry is the operation's."""
    assert type(info.value) is exc_type
    assert str(info.value) == message
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == "marlox.marlox." + operation


@pytest.fixture
def load(raw_path):
    """load(data) writes a raw file and opens it."""
    def open_file(data: bytes, name: str = "channel.raw") -> marlox.marlox:
        return marlox.marlox(os.fsencode(raw_path(data, name)))
    return open_file


# --- results ---------------------------------------------------------------------

@pytest.mark.parametrize("scenario", sorted(SCENARIOS))
def test_every_query_answers_the_channel_as_new_python_objects(scenario, load):
    e = EXPECTED[scenario]
    m = load(SCENARIOS[scenario]())
    for got, want in ((m.channel_name(), e.name), (m.unit(), e.unit), (m.time_unit(), e.time_unit)):
        assert type(got) is bytes
        assert got == want
    assert type(m.dt()) is float
    assert m.dt() == e.dt
    times = m.get_time()
    assert type(times) is list
    assert all(type(t) is float for t in times)
    assert bits(times) == bits(e.times)
    if not e.values:
        with pytest.raises(RuntimeError) as info:
            m.get_channel()
        check_failure(info, RuntimeError, "datmes_.size() > 0", "get_channel")
        return
    values = m.get_channel()
    assert type(values) is list
    assert all(type(v) is float for v in values)
    assert bits(values) == bits(e.values)


@pytest.mark.parametrize("scenario", sorted(SCENARIOS))
def test_arrays_hold_exactly_the_values_of_the_lists(scenario, load):
    m = load(SCENARIOS[scenario]())
    arrays = [(m.time_array(), m.get_time())]
    if EXPECTED[scenario].values:
        arrays.append((m.channel_array(), m.get_channel()))
    for a, values in arrays:
        assert type(a) is np.ndarray
        assert a.dtype == np.float64
        assert a.shape == (len(values),)
        assert a.flags.c_contiguous and a.flags.writeable and a.flags.owndata
        assert bits(a) == bits(values)


def test_a_big_channel_array_is_copied_in_pieces_as_in_one(load):
    # 5 M distinct doubles and a tail: 40 MiB, copied on several threads,
    # every piece from its own place, the reader untouched by writes to it.
    samples = np.arange(5_000_003, dtype="<f8") * 0.5 - 3.0
    m = load(channel(samples.tobytes(), "float64"))
    a = m.channel_array()
    assert a.tobytes() == samples.tobytes()
    a[::1_000_000] = -1.0
    assert m.channel_array().tobytes() == samples.tobytes()


@pytest.mark.parametrize("count", [0, 1, 3, 4, 5, 8, 100_003, 2_621_443])
def test_time_array_is_i_times_dt_plus_offset_for_any_length(count, load):
    m = load(channel(bytes(2 * count), "int16", dt=0.1, time_offset=-1.25))
    expected = bits([i * 0.1 + -1.25 for i in range(count)])
    assert bits(m.time_array()) == expected
    assert bits(m.get_time()) == expected


def test_results_are_copies_that_outlive_the_instance(load):
    m = load(SCENARIOS["int16_voltage"]())
    e = EXPECTED["int16_voltage"]
    name, values, times, a, t = m.channel_name(), m.get_channel(), m.get_time(), m.channel_array(), m.time_array()
    values[0] = times[0] = a[0] = t[0] = 1234.5
    assert bits(m.get_channel()) == bits(e.values)
    assert bits(m.get_time()) == bits(e.times)
    assert bits(m.channel_array()) == bits(e.values)
    assert bits(m.time_array()) == bits(e.times)
    del m
    assert name == e.name
    assert bits(values[1:]) == bits(e.values[1:])
    assert bits(a[1:]) == bits(e.values[1:])


def test_an_instance_answers_what_its_file_held_when_it_was_made(raw_path):
    # Read once: a file rewritten, cut short or removed afterwards changes no
    # answer; big enough to be read and decoded in pieces side by side.
    samples = bytes(range(256)) * 80_000  # 10 M int16 samples
    path = raw_path(channel(samples, "int16", dt=0.5), "big.raw")
    m = marlox.marlox(os.fsencode(path))
    want = np.frombuffer(samples, dtype="<i2").astype(np.float64)
    path.write_bytes(SCENARIOS["int16_voltage"]())
    assert np.array_equal(m.channel_array(), want)
    path.unlink()
    assert (m.channel_name(), m.dt(), m.time_array()[-1]) == (b"Voltage_1", 0.5, (len(want) - 1) * 0.5)
    assert np.array_equal(m.channel_array(), want)


@pytest.mark.parametrize("scenario", sorted(n for n in SCENARIOS if EXPECTED[n].values))
def test_print_writes_the_table_with_9_decimals_in_25_columns(scenario, load, tmp_path):
    m = load(SCENARIOS[scenario]())
    out = tmp_path / "out.csv"
    out.write_bytes(b"an older and much longer content " * 1000)
    assert m.print(os.fsencode(out)) is None
    assert out.read_bytes() == table(EXPECTED[scenario])


# --- arguments -------------------------------------------------------------------

ARGUMENT_ERRORS = [
    # (positional, keywords, message); P stands for a valid path
    ((), {}, "__cinit__() takes exactly 1 positional argument (0 given)"),
    (("P", "P"), {}, "__cinit__() takes exactly 1 positional argument (2 given)"),
    (("P", "P"), {"rawfile": "P"}, "__cinit__() takes exactly 1 positional argument (2 given)"),
    (("P",), {"rawfile": "P"}, "__cinit__() got multiple values for keyword argument 'rawfile'"),
    ((), {"mode": 1}, "__cinit__() takes exactly 1 positional argument (0 given)"),
    ((), {"mode": 1, "rawfile": "P"}, "__cinit__() got an unexpected keyword argument 'mode'"),
    (("P",), {"mode": 1}, "__cinit__() got an unexpected keyword argument 'mode'"),
    # the first bad keyword in dictionary order decides
    (("P",), {"mode": 1, 2: 3}, "__cinit__() got an unexpected keyword argument 'mode'"),
    (("P",), {2: 3, "mode": 1}, "__cinit__() keywords must be strings"),
    (("P",), {2: 3, "rawfile": "P"}, "__cinit__() keywords must be strings"),
    # rawfile is looked for before any other keyword is looked at
    ((), {2: 3}, "__cinit__() takes exactly 1 positional argument (0 given)"),
    # paths are bytes or bytearray
    (("str path",), {}, "expected bytes, str found"),
    ((), {"rawfile": "str path"}, "expected bytes, str found"),
    ((7,), {}, "expected bytes, int found"),
    ((None,), {}, "expected bytes, NoneType found"),
    ((memoryview(b"x"),), {}, "expected bytes, memoryview found"),
]


@pytest.mark.parametrize("args, kwargs, message", ARGUMENT_ERRORS)
def test_constructor_argument_errors(args, kwargs, message, raw_path):
    p = os.fsencode(raw_path(SCENARIOS["one_sample"]()))
    args = tuple(p if a == "P" else a for a in args)
    kwargs = {k: (p if v == "P" else v) for k, v in kwargs.items()}
    with pytest.raises(TypeError) as info:
        marlox.marlox(*args, **kwargs)
    check_failure(info, TypeError, message, "__cinit__")


def test_keyword_and_bytearray_paths_work_like_bytes(raw_path):
    path = os.fsencode(raw_path(SCENARIOS["cp1252_name"]()))
    e = EXPECTED["cp1252_name"]

    class Bytes(bytes):
        pass

    class Array(bytearray):
        pass

    for m in (marlox.marlox(rawfile=path), marlox.marlox(bytearray(path)), marlox.marlox(Bytes(path)),
              marlox.marlox(Array(path)), marlox.marlox(rawfile=bytearray(path)), marlox.marlox(path, **{})):
        assert m.channel_name() == e.name
        assert bits(m.get_channel()) == bits(e.values)


def test_methods_reject_arguments_with_the_interpreters_own_errors(load):
    m = load(SCENARIOS["one_sample"]())
    for call, message in [
        (lambda: m.dt(1), "marlox.dt() takes no arguments (1 given)"),
        (lambda: m.get_channel(b"x"), "marlox.get_channel() takes no arguments (1 given)"),
        (lambda: m.channel_array(1), "marlox.channel_array() takes no arguments (1 given)"),
        (lambda: m.unit(x=1), "marlox.unit() takes no keyword arguments"),
        (lambda: m.print(), "marlox.print() takes exactly one argument (0 given)"),
        (lambda: m.print(b"a", b"b"), "marlox.print() takes exactly one argument (2 given)"),
        (lambda: m.print(csvfile=b"a"), "marlox.print() takes no keyword arguments"),
    ]:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message


@pytest.mark.parametrize("arg, message", [
    ("out.csv", "expected bytes, str found"),
    (None, "expected bytes, NoneType found"),
    (memoryview(b"out.csv"), "expected bytes, memoryview found"),
])
def test_print_takes_only_bytes_paths(arg, message, load, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    m = load(SCENARIOS["one_sample"]())
    with pytest.raises(TypeError) as info:
        m.print(arg)
    check_failure(info, TypeError, message, "print")
    assert sorted(os.listdir(tmp_path)) == ["channel.raw"]


# --- failures --------------------------------------------------------------------

CONSTRUCTION_FAILURES = {
    # name: (file content, or None for no file at all; exception; message)
    "no file": (None, RuntimeError, "failed to open file"),
    "empty file": (b"", RuntimeError, "didn't find any predefined marker => probably not a valid .raw-file"),
    "no key": (b"CF,2,1,1;CD,1;" * 10, RuntimeError,
               "didn't find any predefined marker => probably not a valid .raw-file"),
    "type code 9": (channel([1], keys={"CP": cp(type_code=9)}), RuntimeError, "dattype > 2 && dattype < 9"),
    "float of 64 bits": (channel([1], keys={"CP": cp(type_code=7, bits=64)}), RuntimeError,
                         "sizeof(float)*8 == typesize"),
    "bits no number": (channel([1], keys={"CP": cp(bits=b"x16")}), ValueError, "stoi"),
    "bits too large": (channel([1], keys={"CP": cp(bits=b"99999999999")}), IndexError, "stoi"),
    "factor no number": (channel([1], keys={"CR": cr(factor=b"abc")}), ValueError, "stod"),
    "factor overflows": (channel([1], keys={"CR": cr(factor=b"1e999")}), IndexError, "stod"),
    "scaling switch 2": (channel([1], trafo=2), RuntimeError,
                         "( trafo == 0 && factor == 1.0 && offset == 0.0 ) || ( trafo == 1 )"),
    "odd block": (channel(b"\x01\x02\x03", "int16"), RuntimeError,
                  "length of buffer is not a multiple of size of datatype"),
    "no data key": (channel([1], drop=["CS"]), RuntimeError, "field 3 of key |CS is missing"),
}


@pytest.mark.parametrize("case", CONSTRUCTION_FAILURES)
def test_construction_failures_by_kind(case, tmp_path):
    data, exc_type, message = CONSTRUCTION_FAILURES[case]
    path = tmp_path / "channel.raw"
    if data is not None:
        path.write_bytes(data)
    with pytest.raises(exc_type) as info:
        marlox.marlox(os.fsencode(path))
    check_failure(info, exc_type, message, "__cinit__")


def test_a_directory_is_no_raw_file(tmp_path):
    with pytest.raises(RuntimeError) as info:
        marlox.marlox(os.fsencode(tmp_path))
    check_failure(info, RuntimeError, "failed to open file", "__cinit__")


@pytest.mark.skipif(sanitized(), reason="a sanitizer's runtime cannot start under an address-space limit")
def test_exhausted_memory_is_memory_error(tmp_path, raw_path):
    # 30 MB of int16 zeros (a sparse file) decode into 120 MB of doubles,
    # more than the address space left to the process.
    big = tmp_path / "big.raw"
    with open(big, "wb") as f:
        f.write(channel(b"", "int16")[:-1])  # ends with the data key's fourth comma
        f.truncate(f.tell() + 30_000_000)
        f.seek(0, os.SEEK_END)
        f.write(b";")
    small = raw_path(SCENARIOS["one_sample"](), "small.raw")
    p = run_python(f"""
        import resource, traceback, marlox
        with open("/proc/self/status") as f:
            vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (vm + 80_000_000, resource.RLIM_INFINITY))
        try:
            marlox.marlox({os.fsencode(big)!r})
        except MemoryError as e:
            print(type(e).__name__, e, traceback.extract_tb(e.__traceback__)[-1].name)
        print(marlox.marlox({os.fsencode(small)!r}).get_channel())
    """)
    assert (p.returncode, p.stderr) == (0, "")
    assert p.stdout == f"MemoryError std::bad_alloc marlox.marlox.__cinit__\n{list(EXPECTED['one_sample'].values)}\n"


METHOD_FAILURES = [
    # (file arguments, method, exception, message)
    (dict(keys={"CD": cd(dt=b"s0.5")}), "dt", ValueError, "stod"),
    (dict(keys={"CD": cd(dt=b"s0.5")}), "get_time", ValueError, "stod"),
    (dict(keys={"CD": cd(dt=b"s0.5")}), "time_array", ValueError, "stod"),
    (dict(keys={"CD": cd(dt=b"s0.5")}), "print", ValueError, "stod"),
    (dict(keys={"CD": cd(dt=b"1e999")}), "dt", IndexError, "stod"),
    (dict(keys={"CD": cd(dt=b"4.9406564584124654e-324")}), "get_time", IndexError, "stod"),
    (dict(keys={"Cb": cb(time_offset=b"none")}), "get_time", ValueError, "stod"),
    (dict(keys={"Cb": cb(time_offset=b"none")}), "time_array", ValueError, "stod"),
    (dict(drop=["Cb"]), "get_time", RuntimeError, "field 11 of key |Cb is missing"),
    (dict(drop=["Cb"]), "time_array", RuntimeError, "field 11 of key |Cb is missing"),
    (dict(drop=["Cb"]), "print", RuntimeError, "field 11 of key |Cb is missing"),
    (dict(drop=["CN"]), "channel_name", RuntimeError, "field 6 of key |CN is missing"),
    (dict(keys={"CR": key("CR", 1, 1, 1.0, 0.0)}), "unit", RuntimeError, "field 7 of key |CR is missing"),
    (dict(keys={"CD": key("CD", 1, 1e-3, 1)}), "time_unit", RuntimeError, "field 5 of key |CD is missing"),
    (dict(samples=[]), "get_channel", RuntimeError, "datmes_.size() > 0"),
    (dict(samples=[]), "channel_array", RuntimeError, "datmes_.size() > 0"),
    (dict(samples=[]), "print", RuntimeError, "datmes_.size() > 0"),
]


@pytest.mark.parametrize("file_args, method, exc_type, message", METHOD_FAILURES)
def test_method_failures_by_kind_leave_the_instance_usable(file_args, method, exc_type, message, load,
                                                           tmp_path):
    m = load(channel(**{"samples": [1, 2, 3], **file_args}))
    out = tmp_path / "out.csv"
    out.write_bytes(b"old")
    call = getattr(m, method)
    for _ in range(2):  # a failure changes nothing: the second call fails alike
        with pytest.raises(exc_type) as info:
            call(os.fsencode(out)) if method == "print" else call()
        check_failure(info, exc_type, message, method)
    assert out.read_bytes() == b"old"  # a failing print leaves the old table


def test_a_channel_without_samples_has_an_empty_time_axis(load):
    m = load(SCENARIOS["empty_block"]())
    assert m.get_time() == []
    a = m.time_array()
    assert a.shape == (0,) and a.dtype == np.float64


WRITE_FAILURES = [
    # (output path under the test's directory D, or an absolute one; exception type; errno)
    (b"D/missing/out.csv", FileNotFoundError, errno.ENOENT),
    (b"D", IsADirectoryError, errno.EISDIR),
    (b"", FileNotFoundError, errno.ENOENT),
    (b"/dev/full", OSError, errno.ENOSPC),
]


@pytest.mark.parametrize("target, exc_type, err", WRITE_FAILURES)
def test_print_reports_a_table_it_cannot_write_as_oserror(target, exc_type, err, load, tmp_path):
    m = load(SCENARIOS["one_sample"]())
    target = target.replace(b"D", os.fsencode(tmp_path))
    with pytest.raises(OSError) as info:
        m.print(target)
    check_failure(info, exc_type, "cannot write '%s': %s" % (os.fsdecode(target), os.strerror(err)), "print")
    assert info.value.errno == err
    assert info.value.args == (str(info.value),)


def test_a_write_error_names_the_path_with_its_bytes(load, tmp_path):
    m = load(SCENARIOS["one_sample"]())
    target = os.fsencode(tmp_path) + b"/Pr\xfcfstand/out\xe4.csv"
    with pytest.raises(FileNotFoundError) as info:
        m.print(target + b"\0ignored")
    assert os.fsencode(str(info.value)) == b"cannot write '" + target + b"': No such file or directory"


# --- paths -----------------------------------------------------------------------

def test_paths_end_at_their_first_zero_byte_and_keep_high_bytes(tmp_path):
    folder = os.fsencode(tmp_path)
    with open(folder + b"/Druck_\xe4.raw", "wb") as f:
        f.write(SCENARIOS["cp1252_name"]())
    m = marlox.marlox(folder + b"/Druck_\xe4.raw\0.txt")
    m.print(bytearray(folder + b"/Druck_\xe4.csv\0junk"))
    m.print(folder + b"/plain.csv")
    assert sorted(os.listdir(folder)) == [b"Druck_\xe4.csv", b"Druck_\xe4.raw", b"plain.csv"]
    assert (tmp_path / "plain.csv").read_bytes() == table(EXPECTED["cp1252_name"])
    with open(folder + b"/Druck_\xe4.csv", "rb") as f:
        assert f.read() == table(EXPECTED["cp1252_name"])


def test_texts_keep_zero_bytes_and_high_bytes(load):
    m = load(channel([1], name=b"a\0b\xff", unit=b"\xb0C\0", time_unit=b"\0"))
    assert m.channel_name() == b"a\0b\xff"
    assert m.unit() == b"\xb0C\0"
    assert m.time_unit() == b"\0"


# --- the type --------------------------------------------------------------------

def test_type_properties(load):
    t = marlox.marlox
    assert (t.__module__, t.__name__, t.__qualname__) == ("marlox", "marlox", "marlox")
    assert t.__doc__ is None
    methods = ["channel_name", "unit", "dt", "time_unit", "get_time", "get_channel", "print",
               "__reduce__", "__setstate__", "channel_array", "time_array"]
    assert [n for n in vars(t) if n in methods] == methods
    assert all(getattr(t, n).__doc__ is None for n in methods)
    m = load(SCENARIOS["one_sample"]())
    with pytest.raises(AttributeError):
        m.anything = 1
    assert not hasattr(m, "__dict__")
    assert not hasattr(m, "rawit")
    with pytest.raises(TypeError):
        __import__("weakref").ref(m)
    assert not __import__("gc").is_tracked(m)


def test_a_later_init_call_changes_nothing(load, raw_path):
    m = load(SCENARIOS["one_sample"]())
    other = os.fsencode(raw_path(SCENARIOS["int16_voltage"](), "other.raw"))
    assert m.__init__(other) is None
    assert m.__init__(1, 2, mode=3) is None
    assert m.channel_name() == EXPECTED["one_sample"].name


def test_subclasses_are_created_through_the_same_creation_slot(raw_path):
    path = os.fsencode(raw_path(SCENARIOS["time_offset"]()))
    deleted = []

    class Plain(marlox.marlox):
        pass

    class WithInit(marlox.marlox):
        def __init__(self, rawfile, label):
            self.label = label

    class WithNew(marlox.marlox):
        def __new__(cls, rawfile, label):
            return super().__new__(cls, rawfile)

        def __init__(self, rawfile, label):
            self.label = label

        def __del__(self):
            deleted.append(getattr(self, "label", None))

    assert Plain(path).channel_name() == b"Shifted"
    for cls in (Plain, WithInit):
        with pytest.raises(TypeError) as info:
            cls(path, "x")
        check_failure(info, TypeError, "__cinit__() takes exactly 1 positional argument (2 given)", "__cinit__")
    m = WithNew(path, "label")
    assert isinstance(m, marlox.marlox) and m.label == "label"
    assert bits(m.get_time()) == bits(EXPECTED["time_offset"].times)
    del m
    assert deleted == ["label"]
    with pytest.raises(RuntimeError) as info:
        WithNew(path + b".missing", "x")
    check_failure(info, RuntimeError, "failed to open file", "__cinit__")
    del info
    assert deleted == ["label", None]  # the instance of the failed construction is released at once


def test_numbers_read_alike_under_a_locale_with_a_decimal_comma(raw_path):
    path = os.fsencode(raw_path(SCENARIOS["time_offset"]()))
    p = run_python(f"""
        import locale, sys, marlox
        try:
            locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
        except locale.Error:
            sys.exit(77)
        m = marlox.marlox({path!r})
        print(m.dt(), m.get_time()[:3], m.get_channel()[:3])
    """)
    if p.returncode == 77:
        pytest.skip("no de_DE.UTF-8 locale")
    e = EXPECTED["time_offset"]
    assert (p.returncode, p.stderr) == (0, "")
    assert p.stdout == f"{e.dt} {list(e.times[:3])} {list(e.values[:3])}\n"
