"""Differential fuzzing: random raw files, well-formed and mutated, go through
the three deliverables, which must agree with each other on every byte.

For each file:
- the Python type answers every query (or fails), its lists equal its
  arrays, and print writes a table or fails;
- marlox-convert writes the same table as print, byte for byte, and that
  table is what the type's queries give when formatted as C formats them
  ("%25.9f" cells); or it fails with print's message, status 1, no file;
- marlox-merge, given the file as its only input, writes the same values
  row by row as marlox-convert (30-wide cells), one progress line per row;
  or it fails with the message of the first query it makes that fails;
- a construction that fails, fails alike in all three, with the Python
  exception class that the failure's kind maps to.

Agreement alone would pass a reader that rejects every file, or a decoding
fault that all three share. So the series must also reach a table often
enough, and a second series of well-formed files, whose samples, scaling
and time axis the generator chose, holds every path (the type, the
package, both programs) to those known values: samples as stored, times
as i * dt + offset, cells as C formats them.

The merger asks for the time offset first, which the type cannot ask for
on its own (get_time reads the interval first): the test reads that one
field itself (first "|Cb", up to its ";", field 11, through C's strtod) and
checks the reading against get_time wherever both are seen.

The cases come from a seeded generator: MARLOX_DIFFERENTIAL_SEED and
MARLOX_DIFFERENTIAL_CASES run another or a longer series. A failing case
names its seed; rebuild its file with `case_file(seed)`.
"""

from __future__ import annotations

import ctypes
import math
import os
import random
import re
import struct
import subprocess
import traceback
from pathlib import Path
from types import SimpleNamespace

import pytest

import marlox
import marloxio
from rawfile import DTYPES, KEY_ORDER, cb, cd, channel, cn, cp, cr, number, pack, scaled, unpack

from support.programs import CONVERT, MERGE, bits, c_format, listing, merged, program, single_table

SEED = int(os.environ.get("MARLOX_DIFFERENTIAL_SEED", "6061"))
CASES = int(os.environ.get("MARLOX_DIFFERENTIAL_CASES", "300"))

# --- C's own formatting and number reading -----------------------------------------

_libc = ctypes.CDLL(None, use_errno=True)
_libc.strtod.restype = ctypes.c_double
_libc.strtod.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p)]


ERANGE = 34


def c_strtod(field: bytes):
    """A field read as the reader reads a double: ("value", x) or the
    failure ("ValueError"/"IndexError", "stod")."""
    text = ctypes.create_string_buffer(field.split(b"\0")[0])
    end = ctypes.c_char_p()
    ctypes.set_errno(0)
    x = _libc.strtod(text, ctypes.byref(end))
    err = ctypes.get_errno()
    if ctypes.cast(end, ctypes.c_void_p).value == ctypes.addressof(text):
        return "ValueError", "stod"
    if err == ERANGE:
        return "IndexError", "stod"
    return "value", x


def time_offset_field(data: bytes):
    """Field 11 of the file's first "|Cb" (its content ends before the next
    ";"), or the reader's message for a missing field."""
    p = data.find(b"|Cb")
    content = b""
    if p >= 0:
        end = data.find(b";", p)
        content = data[p:end if end >= 0 else len(data)]
    comma = content.find(b",")
    fields = [b""] if comma < 0 else content[comma + 1:].split(b",")
    if len(fields) <= 11:
        return "RuntimeError", "field 11 of key |Cb is missing"
    return c_strtod(fields[11])


# --- the generator -------------------------------------------------------------------

NUMBER_TEXTS = [b"1e-3", b" 0.5", b"0.5s", b"0x1p-4", b"inf", b"-inf", b"nan", b"-nan", b"1e999",
                b"-1e999", b"1e-320", b"4.9406564584124654e-324", b"s0.5", b"", b"+.5e1", b"-0",
                b"1e300", b"1e-300", b"  -2.5e+02  ", b"0", b"12345678901234567890", b"1,5",
                b"0.1\x001", b"\x00", b"1e-3" + b"0" * 300, b"1.7976931348623157e308", b"-9e307"]
INT_TEXTS = [b"x", b"", b" 16", b"16abc", b"99999999999", b"-2147483649", b"+4", b"0x10"]
INTERESTING_BYTES = b"|,;0123456789.-eE \x00\xff"
KEY_CODES = [b"|" + c.encode() for c in KEY_ORDER] + [b"|CT", b"|Cc"]


def random_number(rng: random.Random):
    """A double field: mostly a number as writers print it, sometimes text
    that the standard conversion reads partly, oddly or not at all."""
    r = rng.random()
    if r < 0.55:
        return number(rng.choice([1e-3, 0.1, 0.25, 2.5e-4, -2.0, 0.0, 1.0, 10 / 32767, 1e300, 1e-300,
                                  -1.25e-3, 3.0, rng.uniform(-1e3, 1e3), rng.uniform(-1, 1)]),
                      rng.choice([0, 0, 25]))
    if r < 0.7:
        return repr(rng.uniform(-10, 10)).encode()
    return rng.choice(NUMBER_TEXTS)


def random_text(rng: random.Random) -> bytes:
    """A name or unit: printable mostly, high bytes, rarely a comma, a
    semicolon or a zero byte (which shift or end fields)."""
    alphabet = b"abcdefXYZ_ 0123456789[]\xe4\xfc\xb0\t"
    if rng.random() < 0.1:
        alphabet += b",;\x00\n"
    return bytes(rng.choice(alphabet) for _ in range(rng.choice([0, 1, 3, 8, rng.randrange(40)])))


def random_samples(rng: random.Random, dtype: str) -> bytes:
    """The sample block: random bit patterns (NaNs with any payload and
    sign, subnormals, extremes) or a few chosen values."""
    size = DTYPES[dtype].bits // 8
    n = rng.choice([0, 1, 2, 3, 4, 5, rng.randrange(6, 80)])
    if dtype.startswith("float") and rng.random() < 0.4:
        pool = [0.0, -0.0, 1.5, -2.25, math.inf, -math.inf, math.nan, 1e-310, 5e-324, 0.1, 1e22, 1e15,
                123456.789, -7.0]
        code = "d" if size == 8 else "f"
        return b"".join(struct.pack("<" + code, rng.choice(pool)) for _ in range(n))
    return rng.randbytes(n * size)


def random_file(rng: random.Random) -> bytes:
    dtype = rng.choice(list(DTYPES))
    t = DTYPES[dtype]
    block = random_samples(rng, dtype)
    scaled = rng.random() < 0.7
    keys = {
        "CD": cd(dt=random_number(rng), time_unit=random_text(rng) if rng.random() < 0.3 else b"s"),
        "Cb": cb(time_offset=random_number(rng) if rng.random() < 0.6 else 0.0, size=len(block)),
        "CR": cr(trafo=1 if scaled else 0,
                 factor=random_number(rng) if scaled else rng.choice([1.0, 1.0, 1.0, 2.0]),
                 offset=random_number(rng) if scaled and rng.random() < 0.5 else 0.0,
                 unit=random_text(rng)),
        "CN": cn(name=random_text(rng), comment=random_text(rng)),
    }
    if rng.random() < 0.1:
        keys["CP"] = cp(type_code=rng.choice([t.code, t.code, 2, 9, b"x"]),
                        bits=rng.choice([t.bits, t.bits, 8, 32, 64, rng.choice(INT_TEXTS)]))
    order = list(KEY_ORDER)
    if rng.random() < 0.2:
        headers = order[:-1]
        rng.shuffle(headers)
        order = headers + order[-1:]
    return channel(block, dtype, keys=keys, order=order, sep=rng.choice([b"\r\n", b"\r\n", b"\n", b""]),
                   trailer=rng.choice([b""] * 9 + [b";", b"\r\n", rng.randbytes(3)]))


def mutate(rng: random.Random, data: bytes) -> bytes:
    """One to four edits of the kind a damaged or odd file shows."""
    b = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        if not b:
            b = bytearray(rng.randbytes(rng.randrange(1, 20)))
        op = rng.randrange(8)
        p = rng.randrange(len(b))
        if op == 0:
            b[p] ^= 1 << rng.randrange(8)
        elif op == 1:
            b[p] = rng.choice(INTERESTING_BYTES)
        elif op == 2:
            del b[p:p + rng.randint(1, 12)]
        elif op == 3:
            b[p:p] = rng.randbytes(rng.randint(1, 8))
        elif op == 4:
            b[p:p] = rng.choice(KEY_CODES) + rng.choice([b"", b",", b",1,", b";"])
        elif op == 5:
            del b[p:]
        elif op == 6:
            q = rng.randrange(len(b))
            b[p:p] = b[q:q + rng.randint(1, 40)]
        else:
            b[p:p] = rng.choice(NUMBER_TEXTS + INT_TEXTS)
    return bytes(b)


def case_file(seed: int) -> bytes:
    """The raw file of one case: a third are as generated, the rest mutated."""
    rng = random.Random(seed)
    data = random_file(rng)
    if seed % 3:
        data = mutate(rng, data)
    return data


# --- what the Python type says -------------------------------------------------------

def outcome(call, *args):
    """("value", result) or (exception class name, message)."""
    try:
        return "value", call(*args)
    except Exception as e:
        assert traceback.extract_tb(e.__traceback__)[-1].name == "marlox.marlox." + (
            call.__name__ if call is not marlox.marlox else "__cinit__")
        return type(e).__name__, str(e)


def mapped_class(message: str) -> set:
    """The Python classes a failure with this message may have: a number
    conversion is invalid argument or out of range; everything the reader
    checks itself is a runtime error."""
    if message in ("stoi", "stod"):
        return {"ValueError", "IndexError"}
    if message == "std::bad_alloc":
        return {"MemoryError"}
    return {"RuntimeError"}


def first_failure(outcomes):
    return next((o for o in outcomes if o[0] != "value"), None)


# A sample line: two fixed-point numbers with 9 decimals, each right-aligned,
# a number wider than its cell written whole with no space before it.
_ROW = re.compile(rb" *(-?(?:\d+\.\d{9}|nan|inf)) *(-?(?:\d+\.\d{9}|nan|inf))")


def cells(table: bytes, n: int) -> list:
    """The (time, value) texts of a table's last n lines."""
    rows = [_ROW.fullmatch(line) for line in table.split(b"\n")[-n - 1:-1]]
    assert all(rows), table[-2000:]
    return [r.groups() for r in rows]


def run(prog: Path, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run([str(program(prog)), *args], capture_output=True, timeout=60)


# --- the test ------------------------------------------------------------------------

@pytest.mark.parametrize("seed", range(SEED, SEED + CASES))
def test_the_type_the_converter_and_the_merger_agree(seed, tmp_path):
    data = case_file(seed)
    raw = tmp_path / "in.raw"
    raw.write_bytes(data)
    table, merged = tmp_path / "table.csv", tmp_path / "merged.csv"
    conv = run(CONVERT, str(raw), str(table))
    merge = run(MERGE, str(raw), str(merged))
    listing = (b"number of CLI-arguments: 3\n" + b"    0:   %s\n" % os.fsencode(MERGE)
               + b"    1:   %s\n" % os.fsencode(raw) + b"    2:   %s\n" % os.fsencode(merged)
               + os.fsencode(raw) + b"\n")
    where = f"case {seed}: {data[:300]!r}"

    made = outcome(marlox.marlox, os.fsencode(raw))
    if made[0] != "value":
        kind, message = made
        assert kind in mapped_class(message), where
        failure = message.encode() + b"\n"
        assert (conv.returncode, conv.stdout, conv.stderr) == (1, b"", failure), where
        assert (merge.returncode, merge.stdout, merge.stderr) == (1, listing, failure), where
        assert not table.exists() and not merged.exists(), where
        return
    m = made[1]

    q = {name: outcome(getattr(m, name)) for name in
         ("channel_name", "unit", "time_unit", "dt", "get_time", "get_channel", "channel_array", "time_array")}
    for name, (kind, value) in q.items():
        if kind != "value":
            assert kind in mapped_class(value), (where, name)

    # The lists and the arrays: the same values, or the same failure.
    for listed, arrayed in (("get_channel", "channel_array"), ("get_time", "time_array")):
        if q[listed][0] == "value":
            assert q[arrayed][0] == "value", (where, arrayed)
            # The array is the list's doubles byte for byte: of float64, not
            # converted to them on the way to the comparison.
            assert q[arrayed][1].dtype.str == "<f8", (where, arrayed, q[arrayed][1].dtype)
            assert bits(q[arrayed][1]) == bits(q[listed][1]), (where, arrayed)
        else:
            assert q[arrayed] == q[listed], (where, arrayed)

    # The time offset, read here as the reader reads it, against get_time.
    offset = time_offset_field(data)
    if q["dt"][0] == "value":
        if offset[0] != "value":
            assert q["get_time"] == offset, where
        else:
            times = q["get_time"][1]
            dt, t0 = q["dt"][1], offset[1]
            assert bits(times) == bits([i * dt + t0 for i in range(len(times))]), where
    else:
        assert q["get_time"] == q["dt"], where  # the interval is read first

    # print and marlox-convert: the same failure, or the same table, which is
    # the queries' answers formatted as C formats them.
    printed = tmp_path / "printed.csv"
    p = outcome(m.print, os.fsencode(printed))
    convert_failure = first_failure([q["get_channel"], q["channel_name"], q["time_unit"], q["unit"], q["dt"],
                                     q["get_time"]])
    if convert_failure:
        assert p == convert_failure, where
        assert (conv.returncode, conv.stdout, conv.stderr) == (1, b"", convert_failure[1].encode() + b"\n"), where
        assert not table.exists() and not printed.exists(), where
    else:
        name, unit, time_unit = q["channel_name"][1], q["unit"][1], q["time_unit"][1]
        times, values = q["get_time"][1], q["get_channel"][1]
        expected = (b"%25s%25s\n" % (b"Time", name) + b"%25s%25s\n" % (time_unit, unit)
                    + b"".join(c_format(b"%25.9f", t) + c_format(b"%25.9f", v) + b"\n"
                               for t, v in zip(times, values)))
        assert p == ("value", None), where
        assert (conv.returncode, conv.stdout, conv.stderr) == (0, b"", b""), where
        converted = table.read_bytes()
        assert converted == expected, where
        assert printed.read_bytes() == converted, where

    # marlox-merge with this one input: its queries in its order, then its
    # check that the time axis is finite; else the converter's rows.
    merge_failure = first_failure([offset, q["dt"], q["get_channel"], q["channel_name"], q["unit"],
                                   q["time_unit"]])
    if not merge_failure and not math.isfinite(offset[1]):
        merge_failure = ("RuntimeError", f"time offset of '{raw}' is not a finite number")
    if not merge_failure and not math.isfinite(q["dt"][1]):
        merge_failure = ("RuntimeError", f"sampling interval of '{raw}' is not a finite number")
    if merge_failure:
        assert (merge.returncode, merge.stdout, merge.stderr) == (1, listing, merge_failure[1].encode() + b"\n"), \
            where
        assert not merged.exists(), where
        return
    name, unit, time_unit = q["channel_name"][1], q["unit"][1], q["time_unit"][1]
    times, values = q["get_time"][1], q["get_channel"][1]
    assert (merge.returncode, merge.stderr) == (0, b""), where
    n = len(values)
    progress = b"".join(c_format(b"%.9g", t) + b"  1 %d / %d \n" % (k, n) for k, t in enumerate(times))
    assert merge.stdout == listing + progress, where
    heading = b"%30s%30s\n" % (b"Time [" + time_unit + b"]", name + b" [" + unit + b"]")
    rows = [c_format(b"%30.9f", t) + c_format(b"%30.9f", v) + b"\n" for t, v in zip(times, values)]
    merged_table = merged.read_bytes()
    assert merged_table == heading + b"".join(rows), where
    # Row by row, the merger's cells are the converter's.
    if not convert_failure:
        assert cells(merged_table, n) == cells(converted, n), where


def test_the_series_reaches_a_table_often_and_fails_often(tmp_path):
    """The cases above end early when the file is refused; a reader that
    refused every file, or wrote no table, would pass them all. Today about
    three in ten reach a table and more than half are refused."""
    tables = refused = 0
    path, out = os.fsencode(tmp_path / "in.raw"), os.fsencode(tmp_path / "out.csv")
    for seed in range(SEED, SEED + CASES):
        with open(path, "wb") as f:
            f.write(case_file(seed))
        try:
            m = marlox.marlox(path)
        except Exception:
            refused += 1
            continue
        try:
            m.print(out)
            tables += 1
        except Exception:
            pass
    assert tables >= CASES // 5, f"{tables} of {CASES} cases reach a table"
    assert refused >= CASES // 5, f"{refused} of {CASES} cases are refused"


# --- well-formed files with known samples ----------------------------------------------

KNOWN_CASES = int(os.environ.get("MARLOX_DIFFERENTIAL_KNOWN_CASES", "40"))
TEXT = b"abcXYZ_ 0123456789[]()/%\xe4\xfc\xb0\xb5"
FLOATS = [0.0, -0.0, 1.5, -2.25, math.inf, -math.inf, math.nan, 5e-324, 1e-310, 0.1, 1e22, -7.0,
          123456.789, 3.4028234663852886e38, 1.7976931348623157e308]


def known_samples(rng: random.Random, dtype: str, n: int) -> list:
    t = DTYPES[dtype]
    if t.integer:
        lo, hi = ((0, 2 ** t.bits - 1) if dtype.startswith("u") else (-2 ** (t.bits - 1), 2 ** (t.bits - 1) - 1))
        edges = [lo, hi, 0, 1, lo + 1, hi - 1]
        return [rng.choice(edges) if rng.random() < 0.2 else rng.randint(lo, hi) for _ in range(n)]
    pool = FLOATS if dtype == "float64" else [x for x in FLOATS if abs(x) < 3.5e38 or not math.isfinite(x)]
    return [rng.choice(pool) if rng.random() < 0.5 else rng.uniform(-1e6, 1e6) for _ in range(n)]


def known_case(seed: int) -> tuple[bytes, dict]:
    """A well-formed file and what the generator put in it: the texts, the
    interval and offset, and every sample's value as double(sample) * factor
    + offset (float32 samples as stored, then widened)."""
    rng = random.Random(seed)
    dtype = rng.choice(list(DTYPES))
    n = rng.choice([1, 2, 3, 4, 5, rng.randrange(6, 300)])
    samples = known_samples(rng, dtype, n)
    factor = rng.choice([1.0, 10 / 32767, 1e-3, -2.5, 0.1, 3.0, 1e-300])
    offset = rng.choice([0.0, 0.0, -1.25, 0.1, 1e5, -0.0])
    spec = dict(dt=rng.choice([1e-3, 0.1, 2.5e-4, 1.0, 1e-9, 3600.0, 0.3]),
                time_offset=rng.choice([0.0, -2.5, 1e-3, 123456.789, -1e-7]),
                name=bytes(rng.choice(TEXT) for _ in range(rng.randrange(1, 20))),
                unit=bytes(rng.choice(TEXT) for _ in range(rng.randrange(0, 6))),
                time_unit=rng.choice([b"s", b"ms", b"min", b"h"]))
    data = channel(samples, dtype, factor=factor, scale_offset=offset, **spec)
    raw = unpack(pack(samples, dtype), dtype)
    values = scaled(raw, dtype, factor, offset)
    times = [i * spec["dt"] + spec["time_offset"] for i in range(n)]
    return data, dict(spec, values=values, times=times)


@pytest.mark.parametrize("seed", range(SEED, SEED + KNOWN_CASES))
def test_every_path_gives_the_samples_and_times_the_generator_wrote(seed, tmp_path):
    data, k = known_case(seed)
    raw = tmp_path / "in.raw"
    raw.write_bytes(data)
    where = f"known case {seed}"

    m = marlox.marlox(os.fsencode(raw))
    assert (m.channel_name(), m.unit(), m.time_unit(), m.dt()) == (k["name"], k["unit"], k["time_unit"], k["dt"])
    for got in (m.get_channel(), m.channel_array()):
        assert bits(got) == bits(k["values"]), where
    for got in (m.get_time(), m.time_array()):
        assert bits(got) == bits(k["times"]), where
    ch = marloxio.read(raw)
    assert bits(ch.samples) == bits(k["values"]) and bits(ch.time) == bits(k["times"]), where

    table = single_table(SimpleNamespace(**k))
    conv = run(CONVERT, str(raw), str(tmp_path / "table.csv"))
    assert (conv.returncode, conv.stdout, conv.stderr) == (0, b"", b""), where
    assert (tmp_path / "table.csv").read_bytes() == table, where

    spec = dict(samples=k["values"], name=k["name"], unit=k["unit"], time_unit=k["time_unit"])
    expected_table, progress = merged([spec], [(t, [v]) for t, v in zip(k["times"], k["values"])])
    merge = subprocess.run([str(program(MERGE)), "in.raw", "merged.txt"], cwd=tmp_path, capture_output=True,
                           timeout=60)
    assert (merge.returncode, merge.stderr) == (0, b""), where
    assert merge.stdout == listing("in.raw", "merged.txt") + b"in.raw\n" + progress, where
    assert (tmp_path / "merged.txt").read_bytes() == expected_table, where
