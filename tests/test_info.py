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
import shutil
import signal
import subprocess
import tempfile
from dataclasses import dataclass
from datetime import datetime
from decimal import Decimal
from pathlib import Path

import pytest

from rawfile import DTYPES, EXPECTED, SCENARIOS, cb, cd, channel, cn, cp, cr, cs, key, nt, pack

from support.cases import COMPLETENESS, START, START_TIMES, WHOLE, last_byte
from support.privileges import need_unprivileged_user, unprivileged
from support.processes import run_limited, smallest_start
from support.programs import sanitized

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
         b"  --version   show the version of marlox-info\n"
         b"  --          every argument after it is a file\n"
         b"\n"
         b"Exit status: 0 if every file was read, 1 if any could not be, 2 for a\n"
         b"usage error.\n")

LABELS = ("name", "comment", "unit", "time unit", "interval", "time offset", "start time",
          "type code", "bits", "samples", "first time", "last time", "minimum", "maximum",
          "complete")
JSON_KEYS = ["path", "name", "unit", "time_unit", "interval", "time_offset", "start_time",
             "comment", "type_code", "bits", "samples", "first_time", "last_time", "minimum",
             "maximum", "complete", "warnings", "text_encoding"]
# What every scenario's |NT key (rawfile.nt()'s defaults) tells.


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


# Windows-1252 as the reader has it: its five unassigned bytes are the
# control characters of the same number.
def cp1252(b: bytes) -> str:
    return "".join(chr(x) if x in b"\x81\x8d\x8f\x90\x9d" else bytes([x]).decode("cp1252") for x in b)


def read_by_the_rule(*texts: bytes) -> tuple[list[str], str]:
    """The file's texts as the one rule reads them: UTF-8 when every one is
    valid UTF-8, else Windows-1252, all alike; and which it was."""
    try:
        return [t.decode("utf-8") for t in texts], "utf-8"
    except UnicodeDecodeError:
        return [cp1252(t) for t in texts], "windows-1252"


def shown(text: str) -> bytes:
    """A text of the file as the block shows it: UTF-8 between double
    quotes; a backslash and a double quote escaped, control characters as
    \\xHH (below U+0080) or \\uXXXX (U+0080 to U+009F)."""
    out = []
    for c in text:
        o = ord(c)
        out.append("\\" + c if c in '\\"' else f"\\x{o:02x}" if o < 0x20 or o == 0x7F
                   else f"\\u{o:04x}" if 0x80 <= o < 0xA0 else c)
    return ('"' + "".join(out) + '"').encode()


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
        b'"minimum": -3.5, "maximum": 1.0, "complete": true, "warnings": [], "text_encoding": "utf-8"},\n'
        b'  {"path": "missing.raw", "error": "cannot open: No such file or directory"},\n'
        b'  {"path": "empty.raw", "name": "Empty", "unit": "V", "time_unit": "s", '
        b'"interval": 0.001, "time_offset": 0.0, '
        b'"start_time": "2024-03-15T10:30:12.5", "comment": "test channel", '
        b'"type_code": 4, "bits": 16, '
        b'"samples": 0, "first_time": null, "last_time": null, "minimum": null, '
        b'"maximum": null, "complete": true, "warnings": [], "text_encoding": "utf-8"}\n'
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
        texts, encoding = read_by_the_rule(e.name, e.unit, e.time_unit, e.comment)
        assert o["text_encoding"] == encoding, n
        for label, jkey, text in zip(("name", "unit", "time unit", "comment"),
                                     ("name", "unit", "time_unit", "comment"), texts):
            assert f[label] == shown(text), (n, label)
            assert o[jkey] == text, (n, jkey)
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


# channel() kwargs -> (JSON key that is null, its warning, the keys it takes with it).
# A warning says what is wrong in words, the reader's own text after it in
# brackets. A |CN key too short for the name has no comment either.
NO_COMMENT = ("comment", "field 8 of key |CN is missing")
UNREADABLE = {
    "name_missing": (dict(keys={"CN": key("CN", 1, 0, 0, 0)}),
                     "name", "name (|CN field 6) is missing: key |CN has 5 fields [field 6 of key |CN is missing]",
                     [], NO_COMMENT),
    "no_name_key": (dict(drop=["CN"]), "name",
                    "name (|CN field 6) is missing: the file has no |CN key [field 6 of key |CN is missing]",
                    [], NO_COMMENT),
    "unit_missing": (dict(keys={"CR": key("CR", 1, 1, 1.0, 0.0, 1, 1)}),
                     "unit", "unit (|CR field 7) is missing: key |CR has 7 fields [field 7 of key |CR is missing]",
                     []),
    "time_unit_missing": (dict(keys={"CD": key("CD", 1, 1e-3, 1, 1)}),
                          "time_unit",
                          "time unit (|CD field 5) is missing: key |CD has 5 fields [field 5 of key |CD is missing]",
                          []),
    "interval_not_a_number": (dict(keys={"CD": cd(dt=b"s0.5")}),
                              "interval", "interval (|CD field 2) does not read as a number: 's0.5' [stod]",
                              ["first_time", "last_time"]),
    "interval_overflows": (dict(keys={"CD": cd(dt=b"1e999")}),
                           "interval", "interval (|CD field 2) is out of range: '1e999' [stod]",
                           ["first_time", "last_time"]),
    "offset_missing": (dict(keys={"Cb": key("Cb", 1, 1, 0, 1, 1, 0, 6, 0, 6, 1)}),
                       "time_offset",
                       "time offset (|Cb field 11) is missing: key |Cb has 11 fields "
                       "[field 11 of key |Cb is missing]",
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
    assert o["warnings"] == ["interval: interval (|CD field 2) does not read as a number: 'x' [stod]"]
    text = run("c.raw", cwd=tmp_path)
    [(_, f)] = parse_blocks(text.out)
    assert [f[k] for k in ("first time", "last time", "minimum", "maximum")] == [b"none"] * 4


# --- files that cannot be read -----------------------------------------------------

FAILING = {
    "missing": (None, "cannot open: No such file or directory"),
    "directory": ("dir", "cannot open: Is a directory"),
    "not_raw": (b"just some text\n", "not a raw file: no key code found "
                                     "[didn't find any predefined marker => probably not a valid .raw-file]"),
    "bad_type": (channel([1], keys={"CP": cp(type_code=9)}),
                 "type code (|CP field 4) '9' with '16' bits (|CP field 5) is not a sample type this reader reads "
                 "[dattype > 2 && dattype < 9]"),
    "odd_block": (channel(b"\x01\x02\x03", "int16"),
                  "sample block (|CS field 3) holds 3 bytes, not a whole number of 2-byte samples "
                  "[length of buffer is not a multiple of size of datatype]"),
    "bad_factor": (channel([1], keys={"CR": cr(factor=b"V")}), "factor (|CR field 3) does not read as a number: "
                                                               "'V' [stod]"),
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
def test_texts_read_by_one_rule_in_both_forms(tmp_path, case):
    stored = NAMES[case]
    # The name may hold anything but the ";" and "," that would end its field.
    (tmp_path / "c.raw").write_bytes(channel([1], name=stored, unit=stored[::-1]))
    (name, unit, _, _), encoding = read_by_the_rule(stored, stored[::-1], b"s", b"test channel")
    [o], _ = run_json("c.raw", cwd=tmp_path)
    assert (o["name"], o["unit"], o["text_encoding"]) == (name, unit, encoding)
    json.dumps(o, ensure_ascii=False).encode("utf-8")  # no lone surrogate

    text = run("c.raw", cwd=tmp_path)
    [(_, f)] = parse_blocks(text.out)
    assert (f["name"], f["unit"]) == (shown(name), shown(unit))
    text.out.decode("utf-8")


def test_a_path_with_high_bytes(tmp_path):
    name = b"Kessel_\xfc\xe4 \x1b.raw"
    (tmp_path / os.fsdecode(name)).write_bytes(SCENARIOS["cp1252_name"]())
    [o, missing], r = run_json(name, b"missing_\xff.raw", cwd=tmp_path)
    assert r.status == 1
    # A byte of a path that is no UTF-8 is U+FFFD: no lone surrogate in the JSON.
    assert missing == {"path": "missing_\ufffd.raw", "error": "cannot open: No such file or directory"}
    assert o["path"] == "Kessel_\ufffd\ufffd \x1b.raw"
    assert o["name"] == cp1252(EXPECTED["cp1252_name"].name)

    text = run(name, b"missing_\xff.raw", cwd=tmp_path)
    (head, _), (missing, _) = parse_blocks(text.out)
    assert (unescape(head), unescape(missing)) == (name, b"missing_\xff.raw")


def test_a_huge_name_crosses_the_output_buffer(tmp_path):
    # 1 MiB of bytes that are not UTF-8: 6 MiB of "\u00ff" in JSON, more than
    # the console buffer holds at once.
    stored = b"\xff" * (1 << 20)
    (tmp_path / "c.raw").write_bytes(channel([1], name=stored))
    listed, _ = run_json("c.raw", "c.raw", cwd=tmp_path)
    assert [o["name"] for o in listed] == ["\xff" * (1 << 20)] * 2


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


# --- the recording's start, the comment, completeness -------------------------------

def both_forms(tmp_path: Path, data: bytes) -> tuple[dict[str, bytes], list[bytes], dict]:
    """One file in both forms: the text block's fields, its warning lines, the
    JSON object. Both runs must succeed and say nothing on standard error."""
    (tmp_path / "c.raw").write_bytes(data)
    text = run("c.raw", cwd=tmp_path)
    assert (text.err, text.status) == (b"", 0)
    [(_, f)] = parse_blocks(text.out)
    warning_lines = [line[16:] for line in text.out.split(b"\n") if line.startswith(b"  warning:")]
    [o], r = run_json("c.raw", cwd=tmp_path)
    assert r.status == 0 and list(o) == JSON_KEYS
    assert list(f) == [*LABELS, "warning"][:len(LABELS) + bool(warning_lines)]
    return f, warning_lines, o


@pytest.mark.parametrize("case", list(START_TIMES))
def test_start_time(tmp_path, case):
    data, shown, warning = START_TIMES[case]
    f, lines, o = both_forms(tmp_path, data)
    assert o["start_time"] == shown
    assert o["warnings"] == ([] if warning is None else [f"start_time: {warning}"])
    assert f["start time"] == (shown.encode() if shown else
                               b"none" if warning is None else b"unreadable: " + warning.encode())
    assert lines == []  # shown on its own line, not once more at the end
    assert o["samples"] > 0  # the samples do not depend on it


def test_start_times_read_back_as_python_datetimes(tmp_path):
    for case, (data, shown, _) in START_TIMES.items():
        if shown:
            assert datetime.fromisoformat(shown).isoformat().startswith(shown[:19]), case
    # The seconds' digits are those of the double: the shortest text that
    # reads back, never one rounded to fewer digits.
    assert float(START_TIMES["just_below_60"][1][17:]) == 59.99999999999999


# |CN's fields after its version: a name with a comma in it ends the name
# there, and every later field moves one on (the reader's rule for every key).
COMMENTS = {
    "default": (cn(), b"test channel"),
    "empty": (cn(comment=b""), b""),
    "cp1252_and_quotes": (cn(comment=b'Kessel \xfcberdruck "A"'), b'Kessel \xfcberdruck "A"'),
    "comment_with_a_comma": (cn(comment=b"left, right"), b"left"),
    "name_with_a_comma": (cn(name=b"Druck,vorne", comment=b"twelve chars"), b"12"),
}


@pytest.mark.parametrize("case", list(COMMENTS))
def test_comment(tmp_path, case):
    key_bytes, stored = COMMENTS[case]
    f, _, o = both_forms(tmp_path, channel([1], keys={"CN": key_bytes}))
    [comment], _ = read_by_the_rule(stored)
    assert o["comment"] == comment
    assert f["comment"] == shown(comment)
    assert o["warnings"] == []


def test_a_comment_that_is_not_there_is_null_with_a_warning(tmp_path):
    f, _, o = both_forms(tmp_path, channel([1], keys={"CN": key("CN", 1, 0, 0, 0, 4, b"Name")}))
    assert (o["name"], o["comment"]) == ("Name", None)
    assert o["warnings"] == ["comment: field 8 of key |CN is missing"]
    assert f["comment"] == b"unreadable: field 8 of key |CN is missing"


@pytest.mark.parametrize("case", list(COMPLETENESS))
def test_completeness_is_the_same_in_text_and_json(tmp_path, case):
    data, samples, why = COMPLETENESS[case]
    f, lines, o = both_forms(tmp_path, data)
    assert (o["samples"], f["samples"]) == (samples, b"%d" % samples)  # read as designed
    assert (o["complete"], f["complete"]) == ((True, b"yes") if not why else (False, b"no"))
    assert o["warnings"] == why
    assert [unescape(line) for line in lines] == [w.encode() for w in why]


def test_a_file_cut_just_after_a_whole_sample_gives_every_sample_before_the_cut(tmp_path):
    # The reader took the last sample byte for the ";" and refused the rest.
    (tmp_path / "c.raw").write_bytes(WHOLE[:-3])
    [o], r = run_json("c.raw", cwd=tmp_path)
    assert (o["samples"], o["complete"], o["warnings"], r.status) == \
        (1999, False, ["cut short: 1 999 of 2 000 samples recovered"], 0)


def test_field_warnings_come_before_completeness(tmp_path):
    data = channel([1], keys={"CD": cd(dt=b"x"), "NT": nt(month=0),
                              "CS": cs(pack([1]), length=3)})
    f, lines, o = both_forms(tmp_path, data + b"\r\n")
    assert o["warnings"] == ["interval: interval (|CD field 2) does not read as a number: 'x' [stod]",
                             "start_time: field 3 of key |NT, the month, is 0: not 1..12",
                             "the data key declares 3 bytes but the file holds 6: "
                             "bytes after the data key are read as samples",
                             last_byte(0x0A)]
    assert [unescape(line) for line in lines] == [w.encode() for w in o["warnings"][2:]]


# --- paths that cannot be opened or read ---------------------------------------------

def make_path(d: Path, kind: str) -> str:
    (d / "a.raw").write_bytes(SCENARIOS["one_sample"]())
    if kind == "directory":
        (d / "in").mkdir()
    elif kind == "symlink_loop":
        (d / "in").symlink_to("in")
    elif kind == "unreadable":
        (d / "in").write_bytes(SCENARIOS["one_sample"]())
        (d / "in").chmod(0o200)
    return {"not_a_directory": "a.raw/in", "io_error": "/proc/self/mem"}.get(kind, "in")


# what is at the path -> the system's reason, as marlox-info tells it
REASONS = {
    "missing": "cannot open: No such file or directory",
    "directory": "cannot open: Is a directory",
    "not_a_directory": "cannot open: Not a directory",
    "symlink_loop": "cannot open: Too many levels of symbolic links",
    # The process's own memory opens, and its first page is not mapped.
    "io_error": "cannot read: Input/output error",
}


def assert_reason_in_both_forms(path: str, message: str, runner) -> None:
    text = runner(path, "a.raw")
    assert text.out.startswith(os.fsencode(path) + b"\n  error:        " + message.encode() + b"\n\n")
    assert (text.err, text.status) == (b"", 1)
    r = runner("--json", path, "a.raw")
    listed = json.loads(r.out)
    assert listed[0] == {"path": path, "error": message}
    assert "error" not in listed[1]  # the listing goes on
    assert (r.err, r.status) == (b"", 1)


@pytest.mark.parametrize("kind", list(REASONS))
def test_the_reason_a_path_cannot_be_opened_or_read(tmp_path, kind):
    path = make_path(tmp_path, kind)
    assert_reason_in_both_forms(path, REASONS[kind], lambda *a: run(*a, cwd=tmp_path))


def test_the_reason_a_file_cannot_be_opened_by_its_user(tmp_path):
    need_unprivileged_user()
    d = Path(tempfile.mkdtemp(prefix="marlox-info-"))
    try:
        d.chmod(0o755)
        shutil.copy2(INFO, d / INFO.name)
        path = make_path(d, "unreadable")

        def as_nobody(*args) -> Run:
            p = subprocess.run([str(d / INFO.name), *args], cwd=d, capture_output=True,
                               timeout=120, preexec_fn=unprivileged())
            return Run(p.stdout, p.stderr, p.returncode)

        assert_reason_in_both_forms(path, "cannot open: Permission denied", as_nobody)
    finally:
        shutil.rmtree(d)


# --- a standard output that cannot take the listing ------------------------------------

def never_opened(d: Path) -> str:
    """A FIFO without a writer: opening it to read waits for ever, so a
    program that reaches it after its listing was lost hangs the test."""
    os.mkfifo(d / "never")
    return "never"


@pytest.mark.parametrize("form", [(), ("--json",)], ids=["text", "json"])
@pytest.mark.parametrize("stdout", ["full", "closed"])
def test_a_standard_output_that_cannot_be_written_ends_with_its_reason(tmp_path, stdout, form):
    (tmp_path / "a.raw").write_bytes(SCENARIOS["one_sample"]())
    argv = [str(INFO), *form, "a.raw", never_opened(tmp_path)]
    with open("/dev/full" if stdout == "full" else os.devnull, "wb") as out:
        p = subprocess.run(argv, cwd=tmp_path, stdout=out, stderr=subprocess.PIPE, timeout=60,
                           preexec_fn=(lambda: os.close(1)) if stdout == "closed" else None)
    reason = "No space left on device" if stdout == "full" else "Bad file descriptor"
    assert (p.stderr, p.returncode) == (b"cannot write standard output: %s\n" % reason.encode(), 1)


@pytest.mark.parametrize("sigpipe, status", [("default", -signal.SIGPIPE), ("ignored", 1)])
def test_a_reader_that_went_away_ends_the_listing_quietly(tmp_path, sigpipe, status):
    """`marlox-info *.raw | head -n1`: the program ends at its next block, by
    SIGPIPE as ls and cat do, or with status 1 where the signal is ignored,
    and never with a message."""
    (tmp_path / "a.raw").write_bytes(SCENARIOS["one_sample"]())
    # 3000 blocks, about 1.3 MB, more than any pipe holds.
    argv = [str(INFO), *["a.raw"] * 3000, never_opened(tmp_path)]
    ignore = (lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN)) if sigpipe == "ignored" else None
    p = subprocess.Popen(argv, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         preexec_fn=ignore)
    try:
        assert p.stdout.readline() == b"a.raw\n"
        p.stdout.close()
        assert p.wait(timeout=60) == status
        assert p.stderr.read() == b""
    finally:
        p.kill()
        p.wait()
        p.stderr.close()


def test_head_shows_the_first_line_and_nothing_else(tmp_path):
    (tmp_path / "a.raw").write_bytes(SCENARIOS["one_sample"]())
    p = subprocess.run(["sh", "-c", '"$@" | head -n 1', "sh", str(INFO), *["a.raw"] * 3000],
                       cwd=tmp_path, capture_output=True, timeout=60)
    assert (p.stdout, p.stderr, p.returncode) == (b"a.raw\n", b"", 0)


@pytest.mark.parametrize("option", ["--help", "-h", "--version"])
def test_the_usage_text_and_the_version_report_a_lost_standard_output(tmp_path, option):
    with open("/dev/full", "wb") as out:
        p = subprocess.run([str(INFO), option], cwd=tmp_path, stdout=out, stderr=subprocess.PIPE, timeout=60)
    assert (p.stderr, p.returncode) == (b"cannot write standard output: No space left on device\n", 1)


# --- memory ------------------------------------------------------------------------

def test_a_file_far_larger_than_the_memory_it_takes(tmp_path):
    """A sparse 400 MB recording of 200 million int16 samples (zeros) in an
    address space of 64 MiB more than marlox-info needs to start: the samples
    are streamed a block at a time, never held, neither the file's bytes nor
    the 1.6 GB they take as doubles."""
    if sanitized():
        pytest.skip("a sanitizer's runtime cannot start under an address-space limit")
    samples = 200_000_000
    head = channel([], "int16", keys={"CS": cs(b"", length=2 + 2 * samples)})[:-1]
    with open(tmp_path / "big.raw", "wb") as f:
        f.write(head)
        f.truncate(len(head) + 2 * samples)
        f.seek(0, os.SEEK_END)
        f.write(b";")
    limit = smallest_start(tmp_path, [str(INFO), "--help"]) + (64 << 20)
    p = run_limited([str(INFO), "--json", "big.raw"], tmp_path, limit, stdout=subprocess.PIPE)
    [o] = json.loads(p.stdout)
    assert (p.stderr, p.returncode) == (b"", 0), o
    assert (o["samples"], o["minimum"], o["maximum"], o["complete"]) == (samples, 0.0, 0.0, True)
