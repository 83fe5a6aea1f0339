"""Hostile raw files through marlox-convert and marlox-merge: each must end
in the right table or its clear failure, in time and memory proportional to
the file (no quadratic search or splitting, no allocation sized by a field
the file declares).

Every run is measured on its own (wall time, and peak resident memory from
wait4), and held to bounds that are generous for a plain or a sanitized
build alike but far below what a quadratic pass or a blown-up allocation
would need.
"""

from __future__ import annotations

from pathlib import Path

import pytest

from rawfile import cb, cd, channel, cn, cp, cr, cs, pack, raw_key, repeat_block

from support.processes import Measured, measure
from support.programs import CONVERT, MERGE, c_format, sanitized

MB = 1 << 20


def check_bounds(m: Measured, file_size: int) -> None:
    """Proportional to the file: at most 100 ns and 12 bytes of memory per
    byte of input (int16 samples become 8-byte doubles; the sanitizers'
    shadow adds an eighth), on top of a fixed allowance for the runtime and
    the 4 MiB output blocks."""
    assert m.seconds < 10 + file_size * 100e-9, f"{m.seconds:.1f} s for {file_size} bytes"
    assert m.peak < 160 * MB + 12 * file_size, f"{m.peak >> 20} MiB for {file_size} bytes"


# What marlox-convert may take whatever its input: it reads the file block
# by block and writes its table the same way. A sanitizer's runtime, shadow
# and quarantine of freed blocks come on top, so there the file-sized bound
# above is all that is held.
CONVERT_PEAK = 96 * MB


def check_convert_bounds(m: Measured, file_size: int) -> None:
    check_bounds(m, file_size)
    if not sanitized():
        assert m.peak < CONVERT_PEAK, f"marlox-convert took {m.peak >> 20} MiB for {file_size} bytes"


def table(name: bytes, unit: bytes, time_unit: bytes, times, values) -> bytes:
    """The converter's table. Python's own "%f" is exact and rounds ties to
    even, as C's printf does (test_programs holds the programs to snprintf
    itself); it is fast enough for tables of a million lines."""
    lines = [b"%25s%25s\n" % (b"Time", name), b"%25s%25s\n" % (time_unit, unit)]
    lines += [b"%25.9f%25.9f\n" % (t, v) for t, v in zip(times, values)]
    return b"".join(lines)


def convert(tmp_path: Path, data: bytes) -> tuple[Measured, Path]:
    (tmp_path / "in.raw").write_bytes(data)
    out = tmp_path / "out.txt"
    m = measure([CONVERT, "in.raw", out.name], tmp_path)
    check_convert_bounds(m, len(data))
    return m, out


def failed(m: Measured, message: str) -> bool:
    return (m.out, m.err, m.status) == (b"", message.encode() + b"\n", 1)


# --- many codes, many commas ----------------------------------------------------

def test_a_million_data_key_codes_alone(tmp_path):
    m, out = convert(tmp_path, b"|CS" * 1_000_000)
    # The first code is the data key; its content has no comma, so no fields.
    assert failed(m, "field 3 of key |CS is missing")
    assert not out.exists()


def test_a_million_data_key_codes_as_samples(tmp_path):
    # After the real data key the codes are sample bytes: "|C", "S|", "CS"
    # read as int16 17276, 31827 and 21315, over and over.
    block = b"|CS" * 1_000_000
    m, out = convert(tmp_path, channel(block, "int16", trafo=0, name=b"Codes"))
    assert (m.out, m.err, m.status) == (b"", b"", 0)
    values = [0x437C, 0x7C53, 0x5343] * 500_000
    assert out.read_bytes() == table(b"Codes", b"V", b"s", (k * 1e-3 for k in range(len(values))), values)


MILLION_COMMAS = b"," * 1_000_000

COMMA_CASES = {
    # A name key that is nothing but commas: every field empty, the name too.
    "name_key": (dict(keys={"CN": raw_key("CN", MILLION_COMMAS)}), None),
    # The scaling key's switch field is empty: no number.
    "scaling_key": (dict(keys={"CR": raw_key("CR", MILLION_COMMAS)}), "stoi"),
    # In the sample block commas are samples: ",," is int16 11308.
    "sample_block": (dict(samples=MILLION_COMMAS), None),
}


@pytest.mark.parametrize("case", list(COMMA_CASES))
def test_a_million_commas_in_one_key(tmp_path, case):
    args, message = COMMA_CASES[case]
    args = {"samples": [1, 2, 3], **args}
    m, out = convert(tmp_path, channel(dtype="int16", trafo=0, **args))
    if message:
        assert failed(m, message)
        return
    assert (m.out, m.err, m.status) == (b"", b"", 0)
    values = [11308] * 500_000 if case == "sample_block" else [1, 2, 3]
    name = b"" if case == "name_key" else b"Voltage_1"
    assert out.read_bytes() == table(name, b"V", b"s", (k * 1e-3 for k in range(len(values))), values)


def test_a_gigabyte_sample_block_declared_but_absent(tmp_path):
    """Length fields are never used for sizes: three samples are three samples."""
    block = pack([5, -6, 7], "int16")
    gib = b"%d" % (1 << 30)
    data = channel(block, "int16", trafo=0, keys={
        "CS": cs(block, length=b"%d" % ((1 << 30) + 2)),
        "Cb": cb(size=gib, filled=gib),
    })
    m, out = convert(tmp_path, data)
    assert (m.out, m.err, m.status) == (b"", b"", 0)
    assert m.peak < (160 * MB if sanitized() else CONVERT_PEAK)
    assert out.read_bytes() == table(b"Voltage_1", b"V", b"s", [0.0, 1e-3, 2e-3], [5, -6, 7])


def test_two_gigabytes_of_junk_without_any_key(tmp_path):
    """A sparse file of 2 GiB and 3 bytes: zeros, with bars and near-codes
    here and there ("|Cs", "|XY", a "|C" cut off by the end of the file)."""
    path = tmp_path / "in.raw"
    size = (2 << 30) + 3
    try:
        with open(path, "wb") as f:
            f.truncate(size)
            for at, junk in [(0, b"|Cs|XY|"), (1 << 31, b"|cS"), (size - 2, b"|C")]:
                f.seek(at)
                f.write(junk)
        m = measure([CONVERT, "in.raw", "out.txt"], tmp_path)
    finally:
        path.unlink()
    assert failed(m, "didn't find any predefined marker => probably not a valid .raw-file")
    assert m.seconds < 120, f"{m.seconds:.1f} s"
    assert m.peak < (size + 512 * MB if sanitized() else CONVERT_PEAK), f"{m.peak >> 20} MiB"
    assert not (tmp_path / "out.txt").exists()


# --- codes cut off by the end of the file ---------------------------------------

def without(code: str, samples) -> bytes:
    return channel(samples, "int16", trafo=0, drop=[code])


END_CASES = {
    # Nothing but a bar, or a code's first two bytes: no code at all.
    "bar": (b"|", "didn't find any predefined marker => probably not a valid .raw-file"),
    "bar_C": (b"|C", "didn't find any predefined marker => probably not a valid .raw-file"),
    # A whole code as the last three bytes: its content runs to the byte
    # before the last ("|C"), which holds no field.
    "data_code": (b"|CS", "field 3 of key |CS is missing"),
    "header_code": (b"|CD", "field 3 of key |CS is missing"),
    # After a channel: the last byte is no longer the data key's ";", so the
    # block takes in ";" and "|": one int16 sample more, 0x7C3B.
    "bar_C_after_a_channel": (channel([1, 2], "int16", trafo=0) + b"|C", [1, 2, 0x7C3B]),
    # ... and with a lone bar, an odd byte more: no whole number of samples.
    "bar_after_a_channel": (channel([1, 2], "int16", trafo=0) + b"|",
                            "length of buffer is not a multiple of size of datatype"),
    # A channel without a name key that ends in its code: the code is found
    # in the sample block's last bytes, with no ";" after it.
    "name_code_ending_the_block": (without("CN", b"\x07") + b"|CN", "field 6 of key |CN is missing"),
}


@pytest.mark.parametrize("case", list(END_CASES))
def test_key_codes_cut_off_by_the_end_of_the_file(tmp_path, case):
    data, expected = END_CASES[case]
    m, out = convert(tmp_path, data)
    if isinstance(expected, str):
        assert failed(m, expected)
        assert not out.exists()
    else:
        assert (m.out, m.err, m.status) == (b"", b"", 0)
        times = [k * 1e-3 for k in range(len(expected))]
        assert out.read_bytes() == table(b"Voltage_1", b"V", b"s", times, expected)


# --- 10,000 digits ---------------------------------------------------------------

def digits(value: bytes, width: int = 10_000) -> bytes:
    """value made 10,000 characters long without changing what it reads as:
    zeros in front of an integer, zeros behind a decimal fraction."""
    return value + b"0" * (width - len(value)) if b"." in value else b"0" * (width - len(value)) + value


def long_fields(**over) -> bytes:
    """A channel in which every field the reader reads holds 10,000 digits."""
    f = dict(dt=digits(b"0.25"), offset=digits(b"3"), type_code=digits(b"4"), bits=digits(b"16"),
             trafo=digits(b"1"), factor=digits(b"0.5"), scale=digits(b"2"),
             name=b"9" * 10_000, unit=b"7" * 10_000, time_unit=b"3" * 10_000)
    f.update(over)
    return channel([10, -20, 30], "int16", name=f["name"], keys={
        "CD": cd(dt=f["dt"], time_unit=f["time_unit"]),
        "Cb": cb(time_offset=f["offset"], size=6),
        "CP": cp(type_code=f["type_code"], bits=f["bits"], byte_count=2),
        "CR": cr(trafo=f["trafo"], factor=f["factor"], offset=f["scale"], unit=f["unit"]),
    })


def test_every_read_field_holding_ten_thousand_digits(tmp_path):
    m, out = convert(tmp_path, long_fields())
    assert (m.out, m.err, m.status) == (b"", b"", 0)
    assert out.read_bytes() == table(b"9" * 10_000, b"7" * 10_000, b"3" * 10_000,
                                     [3.0, 3.25, 3.5], [7.0, -8.0, 17.0])


@pytest.mark.parametrize("field,value,message", [
    ("bits", b"9" * 10_000, "stoi"),                         # far beyond int
    ("type_code", b"-" + b"9" * 9_999, "stoi"),
    ("factor", b"9" * 10_000, "stod"),                       # overflows to infinity
    ("dt", b"1" + b"0" * 9_999, "stod"),
    ("dt", b"0." + b"0" * 9_997 + b"1", "stod"),             # underflows below the normals
    ("offset", b"-" + b"9" * 9_999, "stod"),
], ids=["bits", "type_code", "factor", "interval_overflow", "interval_underflow", "offset"])
def test_ten_thousand_digits_out_of_range(tmp_path, field, value, message):
    m, out = convert(tmp_path, long_fields(**{field: value}))
    assert failed(m, message)
    assert not out.exists()


# --- extreme intervals -------------------------------------------------------------

@pytest.mark.parametrize("dt", [1e-300, 1e300])
def test_extreme_intervals_convert(tmp_path, dt):
    values = [float(k) for k in range(50)]
    m, out = convert(tmp_path, channel(values, "float64", trafo=0, dt=dt, time_offset=-dt))
    assert (m.out, m.err, m.status) == (b"", b"", 0)
    assert out.read_bytes() == table(b"Voltage_1", b"V", b"s", [k * dt - dt for k in range(50)], values)


def reference_merge(chans: list[dict]) -> tuple[bytes, bytes]:
    """The merged table and progress lines, computed the slow way."""
    cell = lambda text: b"%30s" % text  # noqa: E731
    tab = [cell(b"Time [s]")] + [cell(c["name"] + b" [V]") for c in chans] + [b"\n"]
    progress = []
    cursor = [0] * len(chans)
    nxt = lambda i: cursor[i] * chans[i]["dt"] + chans[i]["offset"]  # noqa: E731
    while True:
        live = [i for i in range(len(chans)) if cursor[i] < len(chans[i]["samples"])]
        if not live:
            break
        t = min(nxt(i) for i in live)
        tab.append(c_format(b"%30.9f", t))
        progress.append(c_format(b"%.9g", t) + b"  1 " + b"".join(
            b"%d / %d " % (cursor[i], len(c["samples"])) for i, c in enumerate(chans)) + b"\n")
        for i, c in enumerate(chans):
            if i in live and nxt(i) == t:
                tab.append(c_format(b"%30.9f", c["samples"][cursor[i]]))
                cursor[i] += 1
            else:
                tab.append(b" " * 30)
        tab.append(b"\n")
    return b"".join(tab), b"".join(progress)


def test_extreme_intervals_merge(tmp_path):
    chans = [dict(name=b"tiny", dt=1e-300, offset=0.0, samples=[1.0, 2.0, 3.0]),
             dict(name=b"huge", dt=1e300, offset=-1e300, samples=[4.0, 5.0, 6.0])]
    for k, c in enumerate(chans):
        (tmp_path / f"in{k}.raw").write_bytes(channel(c["samples"], "float64", trafo=0, dt=c["dt"],
                                                      time_offset=c["offset"], name=c["name"]))
    m = measure([MERGE, "in0.raw", "in1.raw", "out.txt"], tmp_path)
    assert (m.err, m.status) == (b"", 0)
    want_table, want_progress = reference_merge(chans)
    assert m.out.endswith(b"in0.raw\nin1.raw\n" + want_progress)
    assert (tmp_path / "out.txt").read_bytes() == want_table


# --- names of a mebibyte -----------------------------------------------------------

BIG_NAME = bytes(range(256)).replace(b",", b".").replace(b";", b":") * 4096  # 1 MiB, every byte but , and ;


def test_a_name_of_a_mebibyte_convert(tmp_path):
    m, out = convert(tmp_path, channel([1, 2], "int16", trafo=0, name=BIG_NAME, unit=BIG_NAME))
    assert (m.out, m.err, m.status) == (b"", b"", 0)
    assert out.read_bytes() == table(BIG_NAME, BIG_NAME, b"s", [0.0, 1e-3], [1, 2])


def test_a_name_of_a_mebibyte_merge(tmp_path):
    (tmp_path / "in.raw").write_bytes(channel([1, 2], "int16", trafo=0, name=BIG_NAME, unit=BIG_NAME))
    m = measure([MERGE, "in.raw", "in.raw", "out.txt"], tmp_path)
    assert (m.err, m.status) == (b"", 0)
    check_bounds(m, 2 * (tmp_path / "in.raw").stat().st_size)
    heading = BIG_NAME + b" [" + BIG_NAME + b"]"
    assert (tmp_path / "out.txt").read_bytes() == (
        b"%30s" % b"Time [s]" + heading + heading + b"\n"
        + c_format(b"%30.9f", 0.0) + c_format(b"%30.9f", 1.0) * 2 + b"\n"
        + c_format(b"%30.9f", 1e-3) + c_format(b"%30.9f", 2.0) * 2 + b"\n")
