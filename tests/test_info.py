"""marlox-info as a user starts it: exact standard output, standard error and
exit status, in text and in JSON, on files built by examples/rawfile.py.

The program is taken from $MARLOX_BUILD_DIR (default: build/ in the
repository). Expected numbers come from the scenarios' own arithmetic, not
from the program: each shown number must read back to exactly that double
and be no longer than Python's shortest repr of it.
"""

from __future__ import annotations

import json
import math
import os
import re
import subprocess
from dataclasses import dataclass
from decimal import Decimal
from pathlib import Path

import pytest

from rawfile import DTYPES, EXPECTED, SCENARIOS, cb, cd, channel, cp, cr, key

REPO = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("MARLOX_BUILD_DIR", REPO / "build")).resolve()
INFO = BUILD / "marlox-info"

USAGE = (b"Usage: marlox-info [--json] FILE...\n"
         b"Show what each imc-format .raw file holds: channel name, units, sampling\n"
         b"interval, time offset, sample type, number of samples, time span and\n"
         b"value range.\n"
         b"\n"
         b"  --json      one JSON array with an object per file\n"
         b"  -h, --help  show this text\n"
         b"  --          every argument after it is a file\n"
         b"\n"
         b"Exit status: 0 if every file was read, 1 if any could not be, 2 for a\n"
         b"usage error.\n")

LABELS = ("name", "comment", "unit", "time unit", "interval", "time offset", "start time",
          "type code", "bits", "samples", "first time", "last time", "minimum", "maximum",
          "complete")
JSON_KEYS = ["path", "name", "unit", "time_unit", "interval", "time_offset", "start_time",
             "comment", "type_code", "bits", "samples", "first_time", "last_time", "minimum",
             "maximum", "complete", "warnings"]
# What every scenario's |NT key (rawfile.nt()'s defaults) tells.
START = "2024-03-15T10:30:12.5"


@dataclass
class Run:
    out: bytes
    err: bytes
    status: int


def run(*args, cwd: Path) -> Run:
    if not INFO.exists():
        pytest.fail(f"{INFO} is not built (set MARLOX_BUILD_DIR to the build directory)")
    p = subprocess.run([str(INFO), *(os.fsencode(a) if isinstance(a, (str, Path)) else a
                                     for a in args)],
                       cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    return Run(p.stdout, p.stderr, p.returncode)


def run_json(*args, cwd: Path) -> tuple[list, Run]:
    r = run("--json", *args, cwd=cwd)
    assert r.err == b""
    assert r.out.isascii()
    return json.loads(r.out), r


_ESCAPE = re.compile(rb'\\(x[0-9a-f]{2}|\\|")')


def unescape(text: bytes) -> bytes:
    """The stored bytes behind a text as the block shows it."""
    assert re.fullmatch(rb'(?:[\x20-\x7e])*', text), text
    assert not re.search(rb'(?<!\\)(?:\\\\)*\\(?![x\\"])', text), text  # no stray "\"
    return _ESCAPE.sub(lambda m: bytes([int(m[1][1:], 16)]) if m[1][:1] == b"x" else m[1],
                       text)


def parse_blocks(out: bytes) -> list[tuple[bytes, dict[str, bytes]]]:
    """(shown path, {label: value}) per block; checks the layout on the way."""
    blocks = []
    for block in out.split(b"\n\n"):
        head, *lines = block.rstrip(b"\n").split(b"\n")
        fields = {}
        for line in lines:
            m = re.fullmatch(rb"  ([a-z ]+):( +)(.*)", line)
            assert m, line
            assert len(m[1]) + 1 + len(m[2]) == 14, line  # values start in one column
            fields[m[1].decode()] = m[3]
        blocks.append((head, fields))
    assert out.endswith(b"\n") and not out.endswith(b"\n\n")
    return blocks


def shortest_length(x: float) -> int:
    """Length of the shortest text that reads back as x: Python's shortest
    digits, in exponent form or written out, whichever is shorter."""
    sign, digits, exp = Decimal(repr(x)).normalize().as_tuple()
    n = len(digits)
    before = n + exp  # digits before the point
    fixed = 2 - before + n if before <= 0 else n + 1 if before < n else before
    exponent = before - 1
    scientific = n + (n > 1) + 2 + max(2, len(str(abs(exponent))))  # "d.ddde+XX"
    return sign + min(fixed, scientific)


def assert_number(text: str, x: float) -> None:
    """`text` is a shortest round-trip form of x (nan, inf, -inf spelled out)."""
    if math.isnan(x):
        assert text == "nan"
    elif math.isinf(x):
        assert text == ("inf" if x > 0 else "-inf")
    else:
        assert float(text) == x and math.copysign(1, float(text)) == math.copysign(1, x), text
        assert len(text) <= shortest_length(x), (text, repr(x))


def assert_json_number(value, x: float) -> None:
    if math.isnan(x) or math.isinf(x):
        assert value == ("nan" if math.isnan(x) else "inf" if x > 0 else "-inf")
    else:
        assert type(value) is float, value  # "1.0", never the integer 1
        assert value == x and math.copysign(1, value) == math.copysign(1, x)


def value_range(values) -> tuple[float, float]:
    """Smallest and largest value, NaN left out (nan when all are)."""
    finite = [v for v in values if not math.isnan(v)]
    if not finite:
        return math.nan, math.nan
    return min(finite), max(finite)


# --- the layout ----------------------------------------------------------------

def test_text_blocks_byte_for_byte(tmp_path):
    (tmp_path / "shifted.raw").write_bytes(SCENARIOS["time_offset"]())
    (tmp_path / "empty.raw").write_bytes(SCENARIOS["empty_block"]())
    r = run("shifted.raw", "missing.raw", "empty.raw", cwd=tmp_path)
    assert r.out == (
        b"shifted.raw\n"
        b'  name:         "Shifted"\n'
        b'  comment:      "test channel"\n'
        b'  unit:         "V"\n'
        b'  time unit:    "s"\n'
        b"  interval:     0.00025\n"
        b"  time offset:  -0.00125\n"
        b"  start time:   2024-03-15T10:30:12.5\n"
        b"  type code:    4\n"
        b"  bits:         16\n"
        b"  samples:      10\n"
        b"  first time:   -0.00125\n"
        b"  last time:    0.0010000000000000002\n"  # 9 * 0.00025 - 0.00125, two roundings
        b"  minimum:      -3.5\n"
        b"  maximum:      1\n"
        b"  complete:     yes\n"
        b"\n"
        b"missing.raw\n"
        b"  error:        cannot open: No such file or directory\n"
        b"\n"
        b"empty.raw\n"
        b'  name:         "Empty"\n'
        b'  comment:      "test channel"\n'
        b'  unit:         "V"\n'
        b'  time unit:    "s"\n'
        b"  interval:     0.001\n"
        b"  time offset:  0\n"
        b"  start time:   2024-03-15T10:30:12.5\n"
        b"  type code:    4\n"
        b"  bits:         16\n"
        b"  samples:      0\n"
        b"  first time:   none\n"
        b"  last time:    none\n"
        b"  minimum:      none\n"
        b"  maximum:      none\n"
        b"  complete:     yes\n")
    assert (r.err, r.status) == (b"", 1)


def test_json_array_byte_for_byte(tmp_path):
    (tmp_path / "shifted.raw").write_bytes(SCENARIOS["time_offset"]())
    (tmp_path / "empty.raw").write_bytes(SCENARIOS["empty_block"]())
    r = run("--json", "shifted.raw", "missing.raw", "empty.raw", cwd=tmp_path)
    assert r.out == (
        b'[\n'
        b'  {"path": "shifted.raw", "name": "Shifted", "unit": "V", "time_unit": "s", '
        b'"interval": 0.00025, "time_offset": -0.00125, '
        b'"start_time": "2024-03-15T10:30:12.5", "comment": "test channel", '
        b'"type_code": 4, "bits": 16, '
        b'"samples": 10, "first_time": -0.00125, "last_time": 0.0010000000000000002, '
        b'"minimum": -3.5, "maximum": 1.0, "complete": true, "warnings": []},\n'
        b'  {"path": "missing.raw", "error": "cannot open: No such file or directory"},\n'
        b'  {"path": "empty.raw", "name": "Empty", "unit": "V", "time_unit": "s", '
        b'"interval": 0.001, "time_offset": 0.0, '
        b'"start_time": "2024-03-15T10:30:12.5", "comment": "test channel", '
        b'"type_code": 4, "bits": 16, '
        b'"samples": 0, "first_time": null, "last_time": null, "minimum": null, '
        b'"maximum": null, "complete": true, "warnings": []}\n'
        b']\n')
    assert (r.err, r.status) == (b"", 1)


# --- every scenario, both forms ---------------------------------------------------

def test_every_scenario_in_text_and_json(tmp_path):
    names = list(SCENARIOS)
    for n in names:
        (tmp_path / f"{n}.raw").write_bytes(SCENARIOS[n]())
    paths = [f"{n}.raw" for n in names]
    text = run(*paths, cwd=tmp_path)
    assert (text.err, text.status) == (b"", 0)
    listed, _ = run_json(*paths, cwd=tmp_path)
    blocks = parse_blocks(text.out)
    assert [b[0] for b in blocks] == [p.encode() for p in paths]
    assert [o["path"] for o in listed] == paths

    for n, (_, f), o in zip(names, blocks, listed):
        e = EXPECTED[n]
        assert list(o) == JSON_KEYS and o["warnings"] == [], n
        assert tuple(f) == LABELS, n
        assert (f["start time"], o["start_time"]) == (START.encode(), START), n
        assert (f["complete"], o["complete"]) == (b"yes", True), n
        for label, jkey, stored in (("name", "name", e.name), ("unit", "unit", e.unit),
                                    ("time unit", "time_unit", e.time_unit),
                                    ("comment", "comment", e.comment)):
            assert f[label][:1] == b'"' and f[label][-1:] == b'"', (n, label)
            assert unescape(f[label][1:-1]) == stored, (n, label)
            assert o[jkey].encode("utf-8", "surrogateescape") == stored, (n, jkey)
        t = DTYPES[e.dtype]
        assert (f["type code"], f["bits"]) == (b"%d" % t.code, b"%d" % t.bits), n
        assert (o["type_code"], o["bits"]) == (t.code, t.bits), n
        assert f["samples"] == b"%d" % len(e.values) and o["samples"] == len(e.values), n

        numbers = {"interval": e.dt, "time offset": e.time_offset}
        if e.values:
            lo, hi = value_range(e.values)
            numbers.update({"first time": e.times[0], "last time": e.times[-1],
                            "minimum": lo, "maximum": hi})
        for label, x in numbers.items():
            assert_number(f[label].decode(), x)
            assert_json_number(o[label.replace(" ", "_")], x)


# --- what does not read ------------------------------------------------------------

INF, NAN = math.inf, math.nan

# kwargs of channel() -> the numbers marlox-info must show
NON_FINITE = {
    # 0 * inf is nan: the first time follows the time axis, it is not the offset
    "infinite_interval": (dict(samples=[1, 2], dt=INF, time_offset=-0.0),
                          dict(interval=INF, time_offset=-0.0, first_time=NAN, last_time=INF)),
    "nan_interval": (dict(samples=[1], dt=b"nan"),
                     dict(interval=NAN, first_time=NAN, last_time=NAN)),
    "negative_infinite_offset": (dict(samples=[1, 2, 3], time_offset=b"-inf"),
                                 dict(time_offset=-INF, first_time=-INF, last_time=-INF)),
    "negative_zero_offset": (dict(samples=[1], time_offset=-0.0),
                             dict(time_offset=-0.0, first_time=0.0, last_time=0.0)),
    # NaN samples are left out of the range
    "non_finite_samples": (dict(samples=[NAN, 2.5, INF, -1.0, -INF, NAN], dtype="float64",
                                trafo=0),
                           dict(minimum=-INF, maximum=INF)),
    "nan_first": (dict(samples=[NAN, 3.0, -7.25, NAN], dtype="float64", trafo=0),
                  dict(minimum=-7.25, maximum=3.0)),
    "all_nan": (dict(samples=[NAN, NAN], dtype="float32", trafo=0),
                dict(minimum=NAN, maximum=NAN)),
    "scaled_to_nan": (dict(samples=[1, 2], factor=b"nan"), dict(minimum=NAN, maximum=NAN)),
}


def build(kwargs: dict) -> bytes:
    kw = dict(kwargs)
    # Texts for numbers ("nan", "-inf") go into the keys as they are.
    if isinstance(kw.get("dt"), bytes):
        kw.setdefault("keys", {})["CD"] = cd(dt=kw.pop("dt"))
    if isinstance(kw.get("time_offset"), bytes):
        kw.setdefault("keys", {})["Cb"] = cb(time_offset=kw.pop("time_offset"))
    if isinstance(kw.get("factor"), bytes):
        kw.setdefault("keys", {})["CR"] = cr(factor=kw.pop("factor"))
    return channel(**kw)


@pytest.mark.parametrize("case", list(NON_FINITE))
def test_non_finite_numbers(tmp_path, case):
    kwargs, numbers = NON_FINITE[case]
    (tmp_path / "c.raw").write_bytes(build(kwargs))
    text = run("c.raw", cwd=tmp_path)
    assert (text.err, text.status) == (b"", 0)
    [(_, f)] = parse_blocks(text.out)
    [o], _ = run_json("c.raw", cwd=tmp_path)
    assert o["warnings"] == []
    for jkey, x in numbers.items():
        assert_number(f[jkey.replace("_", " ")].decode(), x)
        assert_json_number(o[jkey], x)


# channel() kwargs -> (JSON key that is null, its warning, the keys it takes with it)
# A |CN key too short for the name has no comment either.
NO_COMMENT = ("comment", "field 8 of key |CN is missing")
UNREADABLE = {
    "name_missing": (dict(keys={"CN": key("CN", 1, 0, 0, 0)}),
                     "name", "field 6 of key |CN is missing", [], NO_COMMENT),
    "no_name_key": (dict(drop=["CN"]), "name", "field 6 of key |CN is missing", [], NO_COMMENT),
    "unit_missing": (dict(keys={"CR": key("CR", 1, 1, 1.0, 0.0, 1, 1)}),
                     "unit", "field 7 of key |CR is missing", []),
    "time_unit_missing": (dict(keys={"CD": key("CD", 1, 1e-3, 1, 1)}),
                          "time_unit", "field 5 of key |CD is missing", []),
    "interval_not_a_number": (dict(keys={"CD": cd(dt=b"s0.5")}),
                              "interval", "stod", ["first_time", "last_time"]),
    "interval_overflows": (dict(keys={"CD": cd(dt=b"1e999")}),
                           "interval", "stod", ["first_time", "last_time"]),
    "offset_missing": (dict(keys={"Cb": key("Cb", 1, 1, 0, 1, 1, 0, 6, 0, 6, 1)}),
                       "time_offset", "field 11 of key |Cb is missing",
                       ["first_time", "last_time"]),
}


@pytest.mark.parametrize("case", list(UNREADABLE))
def test_a_field_that_does_not_read_is_null_with_a_warning(tmp_path, case):
    kwargs, jkey, message, derived, *also = UNREADABLE[case]
    (tmp_path / "c.raw").write_bytes(channel([4, -2, 9], **kwargs))
    [o], r = run_json("c.raw", cwd=tmp_path)
    assert r.status == 0  # the file itself was read
    assert o["warnings"] == [f"{k}: {m}" for k, m in [(jkey, message), *also]]
    assert [k for k in JSON_KEYS if o[k] is None] == [jkey, *[k for k, _ in also], *derived]
    assert (o["samples"], o["minimum"], o["maximum"]) == (3, -2.0, 9.0)

    text = run("c.raw", cwd=tmp_path)
    assert (text.err, text.status) == (b"", 0)
    [(_, f)] = parse_blocks(text.out)
    assert f[jkey.replace("_", " ")] == b"unreadable: " + message.encode()
    assert [f[k.replace("_", " ")] for k in derived] == [b"unknown"] * len(derived)


def test_unreadable_fields_without_samples_show_none(tmp_path):
    (tmp_path / "c.raw").write_bytes(channel([], keys={"CD": cd(dt=b"x")}))
    [o], _ = run_json("c.raw", cwd=tmp_path)
    assert o["warnings"] == ["interval: stod"]
    text = run("c.raw", cwd=tmp_path)
    [(_, f)] = parse_blocks(text.out)
    assert [f[k] for k in ("first time", "last time", "minimum", "maximum")] == [b"none"] * 4


# --- files that cannot be read -----------------------------------------------------

FAILING = {
    "missing": (None, "cannot open: No such file or directory"),
    "directory": ("dir", "cannot open: Is a directory"),
    "not_raw": (b"just some text\n", "didn't find any predefined marker => probably not a valid .raw-file"),
    "bad_type": (channel([1], keys={"CP": cp(type_code=9)}), "dattype > 2 && dattype < 9"),
    "odd_block": (channel(b"\x01\x02\x03", "int16"), "length of buffer is not a multiple of size of datatype"),
    "bad_factor": (channel([1], keys={"CR": cr(factor=b"V")}), "stod"),
}


@pytest.mark.parametrize("case", list(FAILING))
def test_a_file_that_cannot_be_read_gets_its_own_block_and_the_rest_goes_on(tmp_path, case):
    data, message = FAILING[case]
    bad = tmp_path / "bad.raw"
    if data == "dir":
        bad.mkdir()
    elif data is not None:
        bad.write_bytes(data)
    (tmp_path / "good.raw").write_bytes(SCENARIOS["one_sample"]())
    good_block = run("good.raw", cwd=tmp_path).out

    r = run("good.raw", "bad.raw", "good.raw", cwd=tmp_path)
    assert r.out == (good_block + b"\nbad.raw\n  error:        " + message.encode() + b"\n\n"
                     + good_block)
    assert (r.err, r.status) == (b"", 1)

    listed, r = run_json("good.raw", "bad.raw", "good.raw", cwd=tmp_path)
    assert r.status == 1
    assert listed[1] == {"path": "bad.raw", "error": message}
    assert listed[0] == listed[2] and "error" not in listed[0]


# --- bytes that are not plain text --------------------------------------------------

NAMES = {
    "cp1252": b"Druck_\xe4",
    "utf8": "Druck_ä €".encode(),
    "utf8_astral": "sig \U0001f600 \U0010ffff".encode(),
    "truncated": b"a\xe2\x82 \xf0\x9f\x98",
    "overlong": b"\xc0\xaf \xe0\x80\xaf \xf0\x80\x80\xaf",
    "surrogate": b"\xed\xa0\x80\xed\xbf\xbf",
    "above_unicode": b"\xf4\x90\x80\x80 \xf5\x80",
    "lone_continuation": b"\x80\xbf\xc2",
    "controls": b"a\tb\nc\r\x00\x01\x1b[31m\x7f",
    "quotes": b'say "hi" \\x41 \\',
    "empty": b"",
}


@pytest.mark.parametrize("case", list(NAMES))
def test_texts_come_back_byte_for_byte(tmp_path, case):
    stored = NAMES[case]
    # The name may hold anything but the ";" and "," that would end its field.
    (tmp_path / "c.raw").write_bytes(channel([1], name=stored, unit=stored[::-1]))
    [o], _ = run_json("c.raw", cwd=tmp_path)
    assert o["name"].encode("utf-8", "surrogateescape") == stored
    assert o["name"] == stored.decode("utf-8", "surrogateescape")
    assert o["unit"].encode("utf-8", "surrogateescape") == stored[::-1]

    text = run("c.raw", cwd=tmp_path)
    [(_, f)] = parse_blocks(text.out)  # every line printable ASCII
    assert unescape(f["name"][1:-1]) == stored
    assert unescape(f["unit"][1:-1]) == stored[::-1]


def test_a_path_with_high_bytes(tmp_path):
    name = b"Kessel_\xfc\xe4 \x1b.raw"
    (tmp_path / os.fsdecode(name)).write_bytes(SCENARIOS["cp1252_name"]())
    [o, missing], r = run_json(name, b"missing_\xff.raw", cwd=tmp_path)
    assert r.status == 1
    assert missing == {"path": "missing_\udcff.raw", "error": "cannot open: No such file or directory"}
    assert o["path"].encode("utf-8", "surrogateescape") == name
    assert o["name"].encode("utf-8", "surrogateescape") == EXPECTED["cp1252_name"].name

    text = run(name, b"missing_\xff.raw", cwd=tmp_path)
    (head, _), (missing, _) = parse_blocks(text.out)
    assert (unescape(head), unescape(missing)) == (name, b"missing_\xff.raw")


def test_a_huge_name_crosses_the_output_buffer(tmp_path):
    # 1 MiB of bytes that are not UTF-8: 6 MiB of "\udcff" in JSON, more than
    # the console buffer holds at once.
    stored = b"\xff" * (1 << 20)
    (tmp_path / "c.raw").write_bytes(channel([1], name=stored))
    listed, _ = run_json("c.raw", "c.raw", cwd=tmp_path)
    assert [o["name"].encode("utf-8", "surrogateescape") for o in listed] == [stored] * 2


# --- the command line ------------------------------------------------------------

@pytest.mark.parametrize("args", [(), ("--json",), ("--json", "--")], ids=["none", "json", "dashes"])
def test_no_file_is_a_usage_error(tmp_path, args):
    r = run(*args, cwd=tmp_path)
    assert (r.out, r.err, r.status) == (b"", USAGE, 2)


@pytest.mark.parametrize("args", [("-h",), ("--help",), ("x.raw", "--json", "-h")])
def test_help(tmp_path, args):
    r = run(*args, cwd=tmp_path)
    assert (r.out, r.err, r.status) == (USAGE, b"", 0)


def test_unknown_option(tmp_path):
    r = run("--jason", "x.raw", cwd=tmp_path)
    assert (r.out, r.err, r.status) == (b"", b"marlox-info: unknown option '--jason'\n" + USAGE, 2)


def test_options_anywhere_and_files_after_dashes(tmp_path):
    (tmp_path / "-h").write_bytes(SCENARIOS["one_sample"]())
    (tmp_path / "a.raw").write_bytes(SCENARIOS["int16_voltage"]())
    listed, r = run_json("a.raw", "--", "-h", "--json", cwd=tmp_path)
    assert [o["path"] for o in listed] == ["a.raw", "-h", "--json"]
    assert listed[2] == {"path": "--json", "error": "cannot open: No such file or directory"}
    assert r.status == 1
    # "-" alone is a file name like any other.
    assert run("-", cwd=tmp_path).out == b"-\n  error:        cannot open: No such file or directory\n"
