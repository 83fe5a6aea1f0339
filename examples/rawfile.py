"""Builds single-channel imc ".raw" files, key by key, for marlox's tests and
examples.

One call per key, in the order a writer puts them in the file:

    from rawfile import *

    block = pack(range(1000), "int16")            # 2000 bytes, little-endian
    data = b"\\r\\n".join([
        cf(),                                      # |CF,2,1,1;   file format version 2
        ck(),                                      # |CK,1,3,1,1;   the file was closed
        no(writer=b"MyTestWriter 1.0"),            # |NO: origin, the writing program
        cg(),                                      # |CG,1,5,1,1,1;   one component
        cd(dt=1e-3, time_unit=b"s"),               # |CD: position 2 sampling interval,
                                                   #      5 time unit (4 is its length)
        nt(day=15, month=3, year=2024),            # |NT: start of the measurement
        cc(),                                      # |CC,1,3,1,1;
        cp(type_code=4, bits=16),                  # |CP: position 4 sample type (int16),
                                                   #      5 bits per sample
        cb(time_offset=0.0, size=len(block)),      # |Cb: positions 7 and 9 block size,
                                                   #      11 time of the first sample
        cr(trafo=1, factor=10 / 32767, offset=0.0, unit=b"V"),
                                                   # |CR: 2 scaling switch, 3 factor,
                                                   #      4 offset, 7 unit
        cn(name=b"Voltage_1", comment=b"test channel"),
                                                   # |CN: position 6 channel name
        cs(block),                                 # |CS: position 3 the sample block,
    ])                                             #      up to the file's last byte

`channel(range(1000), "int16", factor=10 / 32767)` builds the same file in one
call. Every key helper frames its key with `key()`, which writes the length
field itself: the number of bytes after the comma that ends field 1, up to but
not including the closing ";". Texts go in with their length field in front.

Field values may be bytes (taken as they are), str (written as Windows-1252,
so "Druck_ä" stores the byte E4), int, or float (written like "%.16E" in C,
17 significant digits: 1.0000000000000000E-03, which reads back exactly).

Broken files: every helper takes the framing overrides of `key()` (`length=`
for a wrong length field, `gap=` for bytes between the code and the first
comma, `end=` for another closing than ";"); `raw_key()` frames nothing at all;
`channel()` takes replacement keys (`keys={"CP": cp(type_code=9)}`, any bytes
will do), drops (`drop=["NT"]`), another key order, separator and trailer.

`SCENARIOS` names ready-made files that many tests share, and `EXPECTED` what
the reader must report for each of them.

Pure standard library; numpy arrays are accepted as samples when the caller
has numpy, which this module never imports itself.
"""

from __future__ import annotations

import array
import sys
from dataclasses import dataclass
from typing import Callable, Iterable, Mapping

__all__ = [
    "DTYPES", "KEY_ORDER", "SCENARIOS", "EXPECTED", "Expected",
    "field", "number", "key", "raw_key",
    "cf", "ck", "no", "cg", "cd", "nt", "cc", "cp", "cb", "cr", "cn", "cs",
    "pack", "unpack", "repeat_block", "scaled", "channel",
]


@dataclass(frozen=True)
class _Type:
    code: int        # |CP position 4
    bits: int        # |CP position 5
    array_code: str  # the array module's type code
    numpy_code: str  # numpy's little-endian type
    integer: bool


# Sample types by name: |CP type code 3..8, bits per sample, all little-endian.
DTYPES: dict[str, _Type] = {
    "uint16": _Type(3, 16, "H", "<u2", True),
    "int16": _Type(4, 16, "h", "<i2", True),
    "uint64": _Type(5, 64, "Q", "<u8", True),
    "int64": _Type(6, 64, "q", "<i8", True),
    "float32": _Type(7, 32, "f", "<f4", False),
    "float64": _Type(8, 64, "d", "<f8", False),
}
for _name, _t in DTYPES.items():
    assert array.array(_t.array_code).itemsize * 8 == _t.bits, _name

# The keys of a channel file in the order writers put them; the data key last.
KEY_ORDER = ("CF", "CK", "NO", "CG", "CD", "NT", "CC", "CP", "Cb", "CR", "CN", "CS")


# --- fields and framing ---------------------------------------------------

def number(x: float, width: int = 0) -> bytes:
    """A double as writers print it: 17 significant digits in exponent form
    ("%.16E"), right-aligned with spaces in `width` columns when width > 0."""
    return b"%*.16E" % (width, x)


def field(value) -> bytes:
    """One field's bytes: bytes as given, str in Windows-1252, int in decimal,
    float via number()."""
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    if isinstance(value, str):
        return value.encode("cp1252")
    if isinstance(value, bool):
        raise TypeError("a field is bytes, str, int or float, not bool")
    if isinstance(value, int):
        return b"%d" % value
    if isinstance(value, float):
        return number(value)
    raise TypeError(f"a field is bytes, str, int or float, not {type(value).__name__}")


def _code(code) -> bytes:
    c = field(code)
    if c.startswith(b"|"):
        c = c[1:]
    return c


def key(code, version=1, *fields, length=None, gap=b"", end=b";") -> bytes:
    """Frames one key: b"|" + code + gap + "," + version + "," + length + ","
    + the fields joined by "," + end.

    `length` defaults to the true count of bytes after the comma that ends
    the length field up to the closing; an int, str or bytes replaces it.
    A key with no fields after the length has content b"" and length 0
    (written "|XX,1,0,;"). `gap` puts bytes between the code and the first
    comma, `end` replaces the closing ";" (b"" for a key without one)."""
    body = b",".join(field(f) for f in fields)
    if length is None:
        length = len(body)
    return (b"|" + _code(code) + field(gap) + b"," + field(version) + b"," + field(length)
            + b"," + body + field(end))


def raw_key(code, body=b"", end=b";") -> bytes:
    """b"|" + code + body + end and nothing else: no version, no length, no
    commas but those in `body`."""
    return b"|" + _code(code) + field(body) + field(end)


def _text(t) -> tuple[int, bytes]:
    b = field(t)
    return len(b), b


def _short(x) -> bytes:
    """A time-of-day number as in |NT: 12.5, not 1.25E+01."""
    if isinstance(x, float):
        return repr(x).encode()
    return field(x)


# --- the keys ----------------------------------------------------------------

def cf(processor=1, *, version=2, **frame) -> bytes:
    """|CF,2,1,1;  the file format key, always first."""
    return key("CF", version, processor, **frame)


def ck(dump=1, closed=1, *, version=1, **frame) -> bytes:
    """|CK,1,3,1,1;  start of the group of keys; closed=1: written completely."""
    return key("CK", version, dump, closed, **frame)


def no(writer=b"MyTestWriter 1.0", comment=b"", origin=0, *, version=1, **frame) -> bytes:
    """|NO,1,24,0,16,MyTestWriter 1.0,0,;  origin and the writing program."""
    return key("NO", version, origin, *_text(writer), *_text(comment), **frame)


def cg(components=1, field_type=1, dimension=1, *, version=1, **frame) -> bytes:
    """|CG,1,5,1,1,1;  one component, field type, dimension."""
    return key("CG", version, components, field_type, dimension, **frame)


def cd(dt=1e-3, time_unit=b"s", calibrated=1, reduction=0, multi_events=0,
       sort_buffer=0, *, version=1, **frame) -> bytes:
    """|CD,1,34,1.0000000000000000E-03,1,1,s,0,0,0;  position 2 the sampling
    interval, 4 the time unit's length, 5 the time unit."""
    return key("CD", version, dt, calibrated, *_text(time_unit), reduction, multi_events,
               sort_buffer, **frame)


def nt(day=15, month=3, year=2024, hour=10, minute=30, second=12.5, *, version=1,
       **frame) -> bytes:
    """|NT,1,20,15,3,2024,10,30,12.5;  when the measurement started."""
    return key("NT", version, day, month, year, hour, minute, _short(second), **frame)


def cc(component=1, analog=1, *, version=1, **frame) -> bytes:
    """|CC,1,3,1,1;  the component."""
    return key("CC", version, component, analog, **frame)


def cp(type_code=4, bits=16, buffer=1, byte_count=None, mask=0, bit_offset=0,
       direct=1, byte_offset=0, *, version=1, **frame) -> bytes:
    """|CP,1,16,1,2,4,16,0,0,1,0;  position 3 bytes per sample (default bits/8),
    4 the sample type code, 5 bits per sample."""
    if byte_count is None:
        try:
            byte_count = int(field(bits)) // 8
        except ValueError:
            byte_count = 0
    return key("CP", version, buffer, byte_count, type_code, bits, mask, bit_offset,
               direct, byte_offset, **frame)


def cb(time_offset=0.0, size=0, add_time=0.0, filled=None, buffers=1, user_info_bytes=0,
       buffer=1, sample_key=1, key_offset=0, first_offset=0, reserved=1,
       user_info=b"", *, version=1, **frame) -> bytes:
    """|Cb,1,70,1,0,1,1,0,2000,0,2000,1,<x0>,<add time>,;  position 7 the
    buffer size, 9 the filled bytes (default: size), 11 the time of the first
    sample, 12 the added time, 13 the user info."""
    if filled is None:
        filled = size
    return key("Cb", version, buffers, user_info_bytes, buffer, sample_key, key_offset,
               size, first_offset, filled, reserved, time_offset, add_time, user_info,
               **frame)


def cr(trafo=1, factor=1.0, offset=0.0, unit=b"V", calibrated=1, *, version=1,
       **frame) -> bytes:
    """|CR,1,53,1,<factor>,<offset>,1,1,V;  position 2 the scaling switch
    (0 none, 1 linear: value * factor + offset), 3 factor, 4 offset,
    6 the unit's length, 7 the unit."""
    return key("CR", version, trafo, factor, offset, calibrated, *_text(unit), **frame)


def cn(name=b"Voltage_1", comment=b"test channel", group=0, reserved=0, bit=0, *,
       version=1, **frame) -> bytes:
    """|CN,1,33,0,0,0,9,Voltage_1,12,test channel;  position 6 the channel name,
    8 the comment, each after its length."""
    return key("CN", version, group, reserved, bit, *_text(name), *_text(comment), **frame)


def cs(block=b"", buffer=1, *, version=1, **frame) -> bytes:
    """|CS,1,2002,1,<block>;  position 3 the sample block, raw bytes."""
    return key("CS", version, buffer, block, **frame)


# --- samples ---------------------------------------------------------------

def _type(dtype: str) -> _Type:
    try:
        return DTYPES[dtype]
    except KeyError:
        raise ValueError(f"unknown sample type {dtype!r}; one of {', '.join(DTYPES)}") from None


def pack(samples, dtype="int16") -> bytes:
    """The sample block for `samples` as `dtype`, little-endian.

    Bytes-like samples are taken as the packed block, unchanged (any length).
    Integer types want integers in range (TypeError, OverflowError otherwise);
    float types take any numbers. numpy arrays are converted (integer types:
    only values that survive the conversion unchanged)."""
    t = _type(dtype)
    if isinstance(samples, (bytes, bytearray, memoryview)):
        return bytes(samples)
    # A numpy array comes from a caller that has imported numpy already.
    np = sys.modules.get("numpy")
    if np is not None and isinstance(samples, np.ndarray):
        converted = samples.astype(t.numpy_code)
        if t.integer and not np.array_equal(converted, samples):
            raise OverflowError(f"samples are not all exactly {dtype} values")
        return converted.tobytes()
    a = array.array(t.array_code, samples)
    if sys.byteorder == "big":
        a.byteswap()
    return a.tobytes()


def unpack(block: bytes, dtype="int16") -> list:
    """The samples in a little-endian sample block (ints or floats)."""
    t = _type(dtype)
    size = t.bits // 8
    if len(block) % size:
        raise ValueError(f"{len(block)} bytes are no whole number of {dtype} samples")
    a = array.array(t.array_code)
    a.frombytes(block)
    if sys.byteorder == "big":
        a.byteswap()
    return a.tolist()


def repeat_block(samples, n: int, dtype="int16") -> bytes:
    """A sample block of `n` samples: `samples` packed once and repeated
    (cut after the n-th sample). Builds big files without a loop per sample."""
    unit = pack(samples, dtype)
    size = _type(dtype).bits // 8
    if n and not unit:
        raise ValueError("nothing to repeat")
    count = len(unit) // size
    whole, rest = divmod(n, count) if count else (0, 0)
    return unit * whole + unit[: rest * size]


def scaled(samples, dtype="int16", factor=1.0, offset=0.0) -> list[float]:
    """What the reader makes of the samples: double(sample) * factor + offset,
    two roundings, no fused multiply-add. Samples as for pack()."""
    raw = unpack(pack(samples, dtype), dtype)
    return [float(v) * factor + offset for v in raw]


# --- whole files -----------------------------------------------------------

def channel(samples=(), dtype="int16", *, dt=1e-3, time_unit=b"s", time_offset=0.0,
            trafo=1, factor=1.0, scale_offset=0.0, unit=b"V", name=b"Voltage_1",
            comment=b"test channel", writer=b"MyTestWriter 1.0",
            sep=b"\r\n", trailer=b"", keys: Mapping[str, bytes | None] | None = None,
            drop: Iterable[str] = (), order: Iterable[str] | None = None) -> bytes:
    """A complete single-channel file.

    samples      numbers (packed as `dtype`) or the already packed sample block
    dtype        uint16, int16, uint64, int64, float32, float64 (|CP 3..8)
    dt, time_unit                  |CD: sampling interval and its unit
    time_offset                    |Cb: time of the first sample
    trafo, factor, scale_offset, unit   |CR: value = sample * factor + offset
    name, comment                  |CN;  writer: |NO
    sep          bytes between keys (none after the data key)
    trailer      bytes after the data key's ";" (the file's last byte then is
                 no longer that ";")
    keys         code -> replacement bytes (any, e.g. cp(type_code=9) or
                 b"garbage"), or None to drop the key; codes outside KEY_ORDER
                 add keys, placed before the data key in the given order
    drop         codes of keys to leave out
    order        the codes to write, in this order (default KEY_ORDER plus
                 the added keys); codes without a key are skipped
    """
    t = _type(dtype)
    block = pack(samples, dtype)
    built: dict[str, bytes | None] = {
        "CF": cf(),
        "CK": ck(),
        "NO": no(writer=writer),
        "CG": cg(),
        "CD": cd(dt=dt, time_unit=time_unit),
        "NT": nt(),
        "CC": cc(),
        "CP": cp(type_code=t.code, bits=t.bits),
        "Cb": cb(time_offset=time_offset, size=len(block)),
        "CR": cr(trafo=trafo, factor=factor, offset=scale_offset, unit=unit),
        "CN": cn(name=name, comment=comment),
        "CS": cs(block),
    }
    added = []
    for code, data in (keys or {}).items():
        code = code.lstrip("|")
        if code not in built:
            added.append(code)
        built[code] = None if data is None else field(data)
    for code in drop:
        code = code.lstrip("|")
        if code not in built:
            raise KeyError(f"no key {code!r} to drop")
        built[code] = None
    if order is None:
        order = [*KEY_ORDER[:-1], *added, KEY_ORDER[-1]]
    parts = [built.get(c.lstrip("|")) for c in order]
    return bytes(sep).join(p for p in parts if p is not None) + bytes(trailer)


# --- shared scenarios ----------------------------------------------------------

@dataclass(frozen=True)
class Expected:
    """What the reader reports for a scenario's file."""
    name: bytes        # |CN position 6
    unit: bytes        # |CR position 7
    time_unit: bytes   # |CD position 5
    dt: float          # |CD position 2
    time_offset: float  # |Cb position 11
    dtype: str
    raw: tuple         # the samples as stored
    values: tuple      # raw * factor + offset, as doubles
    comment: bytes = b"test channel"  # |CN position 8

    @property
    def times(self) -> tuple:
        """i * dt + time_offset for every sample."""
        return tuple(i * self.dt + self.time_offset for i in range(len(self.values)))


def _lcg(n: int, seed: int, lo: int, hi: int) -> list[int]:
    """n reproducible integers in [lo, hi]."""
    out, x, span = [], seed, hi - lo + 1
    for _ in range(n):
        x = (x * 6364136223846793005 + 1442695040888963407) % 2**64
        out.append(lo + (x >> 11) % span)
    return out


_FULL_SCALE = 10 / 32767  # 10 V over the int16 range

_I64 = [-2**63, 2**63 - 1, 0, -1, 2**53 + 1, -(2**53) - 1, 123456789012345678]
_U64 = [0, 2**64 - 1, 2**63, 1, 2**53 + 1, 18446744073709549568]
_F32 = [0.0, 0.1, -1.5, 3.4028234663852886e38, -3.4028234663852886e38,
        1.401298464324817e-45, 1.1754943508222875e-38, 21.375, -40.0, 1e6]
_F64 = [0.0, 1.5, -2.25, 3.141592653589793, 0.1, -1e-3, 123456.789, 1e10, -7.0]
_F64_EXTREMES = [1.7976931348623157e308, -1.7976931348623157e308, 5e-324, -5e-324,
                 2.2250738585072014e-308, 1e-300, 9007199254740993.0, -0.0,
                 0.30000000000000004, 1e22]

# The "|CD" and "|CS" in here come after the real keys, so they are samples.
_TRICKY_BLOCK = b";,\r\n\x1a|CD,1,|CS;\x00"

_SCENARIO_ARGS: dict[str, dict] = {
    # A realistic logger channel: int16 counts, 10 V full scale, 2000 samples,
    # the extremes of the type first.
    "int16_voltage": dict(
        samples=[-32768, 32767, 0, -1, 1] + _lcg(1995, 1, -32768, 32767),
        dtype="int16", factor=_FULL_SCALE, unit=b"V", name=b"Voltage_1"),
    "uint16_unscaled": dict(
        samples=[0, 65535, 32768, 32767, 1] + _lcg(95, 2, 0, 65535),
        dtype="uint16", trafo=0, unit=b"counts", name=b"Counter"),
    "int64": dict(
        samples=_I64, dtype="int64", factor=1e-6, scale_offset=0.5, unit=b"m",
        name=b"Position", dt=5e-4),
    "uint64": dict(
        samples=_U64, dtype="uint64", factor=1.0, unit=b"ticks", name=b"Ticks"),
    "float32": dict(
        samples=_F32, dtype="float32", factor=1.0, unit=b"degC", name=b"Temperature",
        dt=1e-2),
    "float64_raw": dict(
        samples=_F64, dtype="float64", trafo=0, unit=b"N", name=b"Force"),
    "float64_extremes": dict(
        samples=_F64_EXTREMES, dtype="float64", trafo=0, unit=b"1", name=b"Extremes"),
    "empty_block": dict(samples=[], dtype="int16", factor=_FULL_SCALE, name=b"Empty"),
    "one_sample": dict(samples=[12345], dtype="int16", factor=_FULL_SCALE, name=b"Single"),
    "cp1252_name": dict(
        samples=_lcg(50, 3, -20000, 20000), dtype="int16", factor=1e-3, unit=b"bar",
        name=b"Druck_\xe4", comment=b"Kessel \xfcberdruck"),
    "tricky_block": dict(samples=_TRICKY_BLOCK, dtype="int16", trafo=0, name=b"Tricky"),
    "time_offset": dict(
        samples=list(range(-5, 5)), dtype="int16", factor=0.5, scale_offset=-1.0,
        dt=2.5e-4, time_offset=-1.25e-3, name=b"Shifted"),
    "ms_time_unit": dict(
        samples=list(range(20)), dtype="int16", factor=_FULL_SCALE, dt=0.5,
        time_unit=b"ms", name=b"Fast"),
    "lf_separators": dict(samples=[1, 2, 3], dtype="int16", factor=_FULL_SCALE, sep=b"\n",
                          name=b"LF"),
    "no_separators": dict(samples=[1, 2, 3], dtype="int16", factor=_FULL_SCALE, sep=b"",
                          name=b"Tight"),
}


def _padded(args: dict) -> bytes:
    """Numbers space-padded to 25 columns, as some writers print them."""
    block = pack(args["samples"], args["dtype"])
    return channel(block, args["dtype"], name=args["name"], unit=args["unit"], keys={
        "CD": cd(dt=number(args["dt"], 25)),
        "Cb": cb(time_offset=number(args["time_offset"], 25), size=len(block)),
        "CR": cr(factor=number(args["factor"], 25), offset=number(args["scale_offset"], 25),
                 unit=args["unit"]),
    })


_SCENARIO_ARGS["padded_numbers"] = dict(
    samples=[100, -100, 32000], dtype="int16", dt=2e-3, time_offset=0.125,
    factor=_FULL_SCALE, scale_offset=0.25, unit=b"V", name=b"Padded")

_CHANNEL_DEFAULTS = dict(dt=1e-3, time_unit=b"s", time_offset=0.0, trafo=1, factor=1.0,
                         scale_offset=0.0, unit=b"V", name=b"Voltage_1",
                         comment=b"test channel")


def _expected(args: dict) -> Expected:
    a = {**_CHANNEL_DEFAULTS, **args}
    raw = tuple(unpack(pack(a["samples"], a["dtype"]), a["dtype"]))
    return Expected(name=a["name"], unit=a["unit"], time_unit=a["time_unit"], dt=a["dt"],
                    time_offset=a["time_offset"], dtype=a["dtype"], raw=raw,
                    values=tuple(float(v) * a["factor"] + a["scale_offset"] for v in raw),
                    comment=a["comment"])


def _builder(name: str) -> Callable[[], bytes]:
    args = _SCENARIO_ARGS[name]
    if name == "padded_numbers":
        return lambda: _padded({**_CHANNEL_DEFAULTS, **args})
    return lambda: channel(**args)


# name -> function returning the file's bytes
SCENARIOS: dict[str, Callable[[], bytes]] = {n: _builder(n) for n in _SCENARIO_ARGS}
# name -> what the reader must report for that file
EXPECTED: dict[str, Expected] = {n: _expected(a) for n, a in _SCENARIO_ARGS.items()}
