"""The raw-file builder: the files it makes must be the files the other tests
think they are. Every check here reads the bytes back by its own means."""

import math
import struct
import subprocess
import sys

import pytest

import make_examples
import rawfile
from rawfile import (DTYPES, EXPECTED, KEY_ORDER, SCENARIOS, cb, cd, cf, channel, cn, cp,
                     cr, cs, ck, cc, cg, key, no, nt, number, pack, raw_key, repeat_block)


# --- two independent ways to read a built file -----------------------------

def walk(data: bytes, sep: bytes = b"\r\n"):
    """The keys of a file found through their length fields alone, as
    (code, content after the length field's comma). Fails unless every key
    is "|" + code + "," version "," length "," content ";", the keys are
    separated by `sep`, and the last ";" is the file's last byte."""
    keys, p = [], 0
    while True:
        assert data[p:p + 1] == b"|", f"no key code at byte {p}"
        code = data[p + 1:p + 3].decode("latin-1")
        assert data[p + 3:p + 4] == b",", f"|{code}: no comma after the code"
        version_end = data.index(b",", p + 4)
        length_end = data.index(b",", version_end + 1)
        length = int(data[version_end + 1:length_end])
        content_end = length_end + 1 + length
        assert data[content_end:content_end + 1] == b";", f"|{code}: length {length} is wrong"
        keys.append((code, data[length_end + 1:content_end]))
        p = content_end + 1
        if p == len(data):
            return keys
        assert data[p:p + len(sep)] == sep, f"no separator after |{code}"
        p += len(sep)


def reader_field(data: bytes, code: str, position: int) -> bytes:
    """A field as marlox sees it: the first "|" + code in the file, up to the
    first ";" (the data key: up to the file's last byte), split at commas
    (the data key: its fourth field runs to the end)."""
    start = data.index(b"|" + code.encode())
    if code == "CS":
        content = data[start:-1]
        return content.split(b",", 4)[position + 1]
    content = data[start:data.index(b";", start)]
    return content.split(b",")[position + 1]


# --- framing ----------------------------------------------------------------

# The example file the team's reader was written against, byte for byte.
REFERENCE_FILE = b"\r\n".join([
    b"|CF,2,1,1;",
    b"|CK,1,3,1,1;",
    b"|NO,1,24,0,16,MyTestWriter 1.0,0,;",
    b"|CG,1,5,1,1,1;",
    b"|CD,1,34,1.0000000000000000E-03,1,1,s,0,0,0;",
    b"|NT,1,20,15,3,2024,10,30,12.5;",
    b"|CC,1,3,1,1;",
    b"|CP,1,16,1,2,4,16,0,0,1,0;",
    b"|Cb,1,70,1,0,1,1,0,2000,0,2000,1,0.0000000000000000E+00,0.0000000000000000E+00,;",
    b"|CR,1,53,1,3.0518509475997192E-04,0.0000000000000000E+00,1,1,V;",
    b"|CN,1,33,0,0,0,9,Voltage_1,12,test channel;",
    b"|CS,1,2002,1," + bytes(2000) + b";",
])


def test_defaults_build_the_reference_file():
    assert channel([0] * 1000, "int16", factor=10 / 32767) == REFERENCE_FILE
    keys = [cf(), ck(), no(), cg(), cd(), nt(), cc(), cp(), cb(size=2000),
            cr(factor=10 / 32767), cn(), cs(bytes(2000))]
    assert b"\r\n".join(keys) == REFERENCE_FILE


@pytest.mark.parametrize("built, expected", [
    pytest.param(key("CF", 2, 1), b"|CF,2,1,1;", id="version-then-fields"),
    pytest.param(key("|CF", 2, 1), b"|CF,2,1,1;", id="code-with-bar"),
    pytest.param(key("XX", 1), b"|XX,1,0,;", id="no-fields"),
    pytest.param(key("CD", 1, 1e-3, -2.5, 0.0),
                 b"|CD,1,69,1.0000000000000000E-03,-2.5000000000000000E+00,"
                 b"0.0000000000000000E+00;", id="floats"),
    pytest.param(key("CN", 1, 3, "\xc4,b"), b"|CN,1,5,3,\xc4,b;", id="str-cp1252-with-comma"),
    pytest.param(key("CN", 1, b"", b""), b"|CN,1,1,,;", id="empty-fields-count"),
    pytest.param(key("CP", 1, 4, length=99), b"|CP,1,99,4;", id="wrong-length"),
    pytest.param(key("CP", 1, 4, length=b" x"), b"|CP,1, x,4;", id="length-not-a-number"),
    pytest.param(key("CP", 1, 4, gap=b" ab"), b"|CP ab,1,1,4;", id="bytes-after-code"),
    pytest.param(key("CS", 1, 1, b"\x00;", end=b""), b"|CS,1,4,1,\x00;", id="no-closing"),
    pytest.param(key("CS", 2, 1, b"ab", end=b";\r\n"), b"|CS,2,4,1,ab;\r\n", id="other-closing"),
    pytest.param(raw_key("CD", b",,,"), b"|CD,,,;", id="raw-extra-commas"),
    pytest.param(raw_key("CD", end=b""), b"|CD", id="raw-bare-code"),
    pytest.param(cd(dt=b"   1.0E-03"), b"|CD,1,22,   1.0E-03,1,1,s,0,0,0;", id="cd-padded-dt"),
    pytest.param(cn(name="Druck_\xe4", comment=b""), b"|CN,1,18,0,0,0,7,Druck_\xe4,0,;",
                 id="cn-cp1252-name"),
    pytest.param(cr(trafo=0, factor=1.0, offset=0.0, unit=b"degC"),
                 b"|CR,1,56,0,1.0000000000000000E+00,0.0000000000000000E+00,1,4,degC;",
                 id="cr-unit-length"),
    pytest.param(nt(second=5, length=0), b"|NT,1,0,15,3,2024,10,30,5;", id="helper-length"),
])
def test_key_framing(built, expected):
    assert built == expected


@pytest.mark.parametrize("x, width, text", [
    (1e-3, 0, b"1.0000000000000000E-03"),
    (-1e-3, 0, b"-1.0000000000000000E-03"),
    (10 / 32767, 0, b"3.0518509475997192E-04"),
    (1e300, 0, b"1.0000000000000001E+300"),
    (0.125, 25, b"   1.2500000000000000E-01"),
])
def test_numbers_are_written_like_writers_do(x, width, text):
    assert number(x, width) == text
    assert float(text) == x


@pytest.mark.parametrize("value", [True, None, 1 + 2j, [1]])
def test_fields_of_other_types_are_refused(value):
    with pytest.raises(TypeError):
        key("CD", 1, value)


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_every_scenario_has_true_length_fields_and_ends_with_the_data_key(name):
    data = SCENARIOS[name]()
    sep = {"lf_separators": b"\n", "no_separators": b""}.get(name, b"\r\n")
    codes = [code for code, _ in walk(data, sep)]
    assert codes == list(KEY_ORDER)


@pytest.mark.parametrize("sep, trailer", [
    (b"\r\n", b""), (b"\n", b""), (b"", b""), (b"\r\n", b"\r\n"), (b"\r\n", b"\x1a"),
    (b" ", b"XYZ"),
])
def test_separator_between_keys_and_trailer_after_the_data_key(sep, trailer):
    data = channel([1, 2, 3], sep=sep, trailer=trailer)
    assert data.endswith(b"|CS,1,8,1,\x01\x00\x02\x00\x03\x00;" + trailer)
    body = data[:len(data) - len(trailer)]
    assert [code for code, _ in walk(body, sep)] == list(KEY_ORDER)


# --- samples ------------------------------------------------------------------

PACKING = [
    # dtype, samples, sample block, |CP type code, bits
    ("uint16", [0, 1, 0xABCD, 65535], "0000" "0100" "cdab" "ffff", 3, 16),
    ("int16", [1, -2, -32768, 32767], "0100" "feff" "0080" "ff7f", 4, 16),
    ("uint64", [0x0102030405060708, 2**64 - 1],
     "0807060504030201" "ffffffffffffffff", 5, 64),
    ("int64", [-2, -2**63, 2**63 - 1],
     "feffffffffffffff" "0000000000000080" "ffffffffffffff7f", 6, 64),
    ("float32", [1.0, -2.5, 0.1], "0000803f" "000020c0" "cdcccc3d", 7, 32),
    ("float64", [1.0, -0.0, 2**-1074],
     "000000000000f03f" "0000000000000080" "0100000000000000", 8, 64),
]


@pytest.mark.parametrize("dtype, samples, block, type_code, bits", PACKING)
def test_samples_are_packed_little_endian_and_described_in_the_header(
        dtype, samples, block, type_code, bits):
    block = bytes.fromhex(block)
    assert pack(samples, dtype) == block
    data = channel(samples, dtype)
    assert reader_field(data, "CS", 3) == block
    assert int(reader_field(data, "CP", 4)) == type_code
    assert int(reader_field(data, "CP", 5)) == bits
    assert int(reader_field(data, "CP", 3)) == bits // 8          # bytes per sample
    assert int(reader_field(data, "Cb", 7)) == len(block)         # buffer size
    assert int(reader_field(data, "Cb", 9)) == len(block)         # filled bytes
    assert rawfile.unpack(block, dtype) == [struct.unpack("<" + DTYPES[dtype].array_code, s)[0]
                                            for s in (block[i:i + bits // 8]
                                                      for i in range(0, len(block), bits // 8))]


@pytest.mark.parametrize("dtype, samples, block, type_code, bits", PACKING)
def test_numpy_arrays_pack_like_lists(dtype, samples, block, type_code, bits):
    np = pytest.importorskip("numpy")
    assert pack(np.array(samples, dtype=DTYPES[dtype].numpy_code), dtype) == bytes.fromhex(block)
    if dtype.startswith("float"):
        assert pack(np.array(samples, dtype=np.float64), dtype) == bytes.fromhex(block)


@pytest.mark.parametrize("dtype, samples", [
    ("int16", [32768]), ("int16", [-32769]), ("uint16", [-1]), ("uint16", [65536]),
    ("uint64", [-1]), ("uint64", [2**64]), ("int64", [2**63]), ("int16", [1.5]),
])
def test_samples_outside_the_type_are_refused(dtype, samples):
    with pytest.raises((OverflowError, TypeError)):
        pack(samples, dtype)
    np = sys.modules.get("numpy")
    if np is not None and isinstance(samples[0], int) and -2**63 <= samples[0] < 2**64:
        arr = np.array(samples, dtype=np.uint64 if samples[0] >= 2**63 else np.int64)
        with pytest.raises(OverflowError):
            pack(arr, dtype)


def test_packed_bytes_pass_unchanged_and_unknown_types_are_refused():
    odd = b"\x01\x02\x03"                      # no whole number of samples: allowed
    assert reader_field(channel(odd, "int64"), "CS", 3) == odd
    with pytest.raises(ValueError):
        pack([1], "int32")


@pytest.mark.parametrize("tile, n, dtype", [
    ([1, 2, 3], 7, "int16"), ([1, 2, 3], 3, "int16"), ([1, 2, 3], 0, "int16"),
    ([1, 2, 3], 2, "int16"), ([0.5, -0.25], 5, "float64"), ([7], 4, "uint64"),
])
def test_repeat_block_cycles_the_tile_to_exactly_n_samples(tile, n, dtype):
    block = repeat_block(tile, n, dtype)
    assert rawfile.unpack(block, dtype) == [tile[i % len(tile)] for i in range(n)]


def test_a_ten_million_sample_file_is_built_without_a_loop_per_sample():
    data = channel(repeat_block(range(-500, 500), 10_000_000, "int16"), "int16")
    assert len(reader_field(data, "CS", 3)) == 20_000_000
    assert int(reader_field(data, "Cb", 7)) == 20_000_000


# --- replacing, dropping and reordering keys ---------------------------------

BASE = dict(samples=[1, 2, 3], dtype="int16")


def default_keys():
    block = pack([1, 2, 3])
    return {"CF": cf(), "CK": ck(), "NO": no(), "CG": cg(), "CD": cd(), "NT": nt(), "CC": cc(),
            "CP": cp(), "Cb": cb(size=len(block)), "CR": cr(), "CN": cn(), "CS": cs(block)}


def parts(**changes):
    """The keys expected in the file: the defaults in KEY_ORDER with
    `changes` (code -> bytes, or None for a missing key) applied."""
    keys = {**default_keys(), **changes}
    return [keys[c] for c in KEY_ORDER if keys[c] is not None]


@pytest.mark.parametrize("kwargs, expected", [
    (dict(keys={"CP": cp(type_code=9, bits=16)}), parts(CP=b"|CP,1,16,1,2,9,16,0,0,1,0;")),
    (dict(keys={"CD": b"garbage"}), parts(CD=b"garbage")),
    (dict(keys={"|CR": cr(trafo=2)}), parts(CR=cr(trafo=2))),
    (dict(keys={"NT": None}), parts(NT=None)),
    (dict(drop=["NT"]), parts(NT=None)),
    (dict(drop=["CF", "CS"]), parts(CF=None, CS=None)),
    (dict(keys={"CD": cd(dt=1e-3) + b"\r\n" + cd(dt=2e-3)}), parts(CD=cd() + b"\r\n" + cd(dt=2e-3))),
    (dict(keys={"CT": key("CT", 1, b"x"), "ND": b"|ND;"}),
     parts()[:-1] + [b"|CT,1,1,x;", b"|ND;", parts()[-1]]),
    (dict(order=["CS", "CF"]), [parts()[-1], parts()[0]]),
    (dict(order=reversed(KEY_ORDER)), parts()[::-1]),
    (dict(order=["CF", "CF"]), [cf(), cf()]),
])
def test_keys_can_be_replaced_dropped_added_and_reordered(kwargs, expected):
    assert channel(**BASE, **kwargs) == b"\r\n".join(expected)


def test_dropping_a_key_that_is_not_there_is_refused():
    with pytest.raises(KeyError):
        channel(**BASE, drop=["CX"])


# --- the shared scenarios -------------------------------------------------------

@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_scenarios_hold_what_expected_says_the_reader_sees(name):
    data, e = SCENARIOS[name](), EXPECTED[name]
    assert data == SCENARIOS[name]()                        # the same bytes every time
    assert reader_field(data, "CN", 6) == e.name
    assert reader_field(data, "CR", 7) == e.unit
    assert reader_field(data, "CD", 5) == e.time_unit
    assert float(reader_field(data, "CD", 2)) == e.dt
    assert float(reader_field(data, "Cb", 11)) == e.time_offset
    t = DTYPES[e.dtype]
    assert int(reader_field(data, "CP", 4)) == t.code
    assert int(reader_field(data, "CP", 5)) == t.bits
    block = reader_field(data, "CS", 3)
    assert tuple(rawfile.unpack(block, e.dtype)) == e.raw
    trafo = int(reader_field(data, "CR", 2))
    factor, offset = float(reader_field(data, "CR", 3)), float(reader_field(data, "CR", 4))
    assert trafo == 1 or (factor, offset) == (1.0, 0.0)
    assert e.values == tuple(float(v) * factor + offset for v in e.raw)
    assert len(e.times) == len(e.raw)


def test_scenarios_cover_what_the_tests_rely_on():
    kinds = {EXPECTED[n].dtype for n in SCENARIOS}
    assert kinds == set(DTYPES)
    assert len(EXPECTED["empty_block"].raw) == 0
    assert len(EXPECTED["one_sample"].raw) == 1
    assert b"\xe4" in EXPECTED["cp1252_name"].name
    block = reader_field(SCENARIOS["tricky_block"](), "CS", 3)
    for piece in (b";", b",", b"\r\n", b"\x1a", b"|CD", b"|CS"):
        assert piece in block
    padded = SCENARIOS["padded_numbers"]()
    for code, position in (("CD", 2), ("CR", 3), ("CR", 4), ("Cb", 11)):
        assert reader_field(padded, code, position).startswith(b" ")
    assert math.isclose(EXPECTED["int16_voltage"].values[1], 10.0)


# --- the examples generator ---------------------------------------------------

def generate(tmp_path, *args):
    assert make_examples.main([str(a) for a in args]) == 0


def test_examples_are_realistic_and_the_same_bytes_every_run(tmp_path, capsys):
    generate(tmp_path, tmp_path / "a")
    generate(tmp_path, tmp_path / "b" / "deeper")
    files = sorted(p.name for p in (tmp_path / "a").iterdir())
    assert files == ["druck.raw", "pressure.raw", "temperature.raw"]
    for f in files:
        assert (tmp_path / "a" / f).read_bytes() == (tmp_path / "b" / "deeper" / f).read_bytes()
    read = {f: (tmp_path / "a" / f).read_bytes() for f in files}
    for data in read.values():
        walk(data)
        assert reader_field(data, "CD", 5) == b"s"
    expect = {  # file: dt, dtype, samples, unit
        "pressure.raw": (1e-3, "int16", 2000, b"bar"),
        "temperature.raw": (1e-2, "float32", 200, b"degC"),
        "druck.raw": (5e-3, "int16", 400, b"bar"),
    }
    for f, (dt, dtype, n, unit) in expect.items():
        data = read[f]
        assert float(reader_field(data, "CD", 2)) == dt
        assert int(reader_field(data, "CP", 4)) == DTYPES[dtype].code
        assert len(reader_field(data, "CS", 3)) == n * DTYPES[dtype].bits // 8
        assert reader_field(data, "CR", 7) == unit
    assert reader_field(read["druck.raw"], "CN", 6) == b"Druck_\xe4"
    # a signal, not a constant: a sine of about +-0.5 bar around 2.5 bar
    p = read["pressure.raw"]
    values = [v * float(reader_field(p, "CR", 3))
              for v in rawfile.unpack(reader_field(p, "CS", 3), "int16")]
    assert 2.9 < max(values) < 3.1 and 1.9 < min(values) < 2.1
    assert len(set(values)) > 500


@pytest.mark.parametrize("dtype", sorted(DTYPES))
def test_big_file_has_the_asked_samples_type_and_interval(tmp_path, dtype, capsys):
    out = tmp_path / "big.raw"
    generate(tmp_path, "--big", out, "--samples", 70001, "--type", dtype, "--dt", 2.5e-4)
    data = out.read_bytes()
    walk(data)
    t = DTYPES[dtype]
    assert int(reader_field(data, "CP", 4)) == t.code
    assert float(reader_field(data, "CD", 2)) == 2.5e-4
    block = reader_field(data, "CS", 3)
    assert len(block) == 70001 * t.bits // 8
    raw = rawfile.unpack(block, dtype)
    factor, offset = float(reader_field(data, "CR", 3)), float(reader_field(data, "CR", 4))
    volts = [v * factor + offset for v in raw[:make_examples.TILE]]
    assert 4.9 < max(volts) < 5.1 and -5.1 < min(volts) < -4.9
    assert raw[make_examples.TILE:] == raw[:70001 - make_examples.TILE]


def test_big_file_defaults_to_ten_million_int16_samples(tmp_path, capsys):
    out = tmp_path / "big.raw"
    generate(tmp_path, "--big", out)
    data = out.read_bytes()
    assert len(reader_field(data, "CS", 3)) == 20_000_000
    assert int(reader_field(data, "CP", 4)) == 4
    assert float(reader_field(data, "CD", 2)) == 1e-3


@pytest.mark.parametrize("args", [[], ["--samples", "5"], ["--big", "x.raw", "--type", "int32"],
                                  ["--big", "x.raw", "--samples", "-1"]])
def test_command_line_mistakes_exit_with_usage(tmp_path, args):
    run = subprocess.run([sys.executable, make_examples.__file__, *args], cwd=tmp_path,
                         capture_output=True)
    assert run.returncode == 2
    assert b"usage:" in run.stderr
    assert not list(tmp_path.iterdir())
