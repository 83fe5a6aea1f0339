"""Recordings as they come from the field, through marloxio and marlox-export:
files cut short give their whole samples (strict reading refuses them), the
sample types recorders write besides the reader's own read bit for bit against
a numpy model, and texts follow one rule (UTF-8 when valid, else
Windows-1252) in every dict, table and output, with no lone surrogate.
The reader class marlox, its module and marlox-convert keep refusing
what they refused."""

from __future__ import annotations

import os
import pickle
import random
import struct
from pathlib import Path

import marlox
import numpy as np
import pytest

import marloxio
from rawfile import cd, channel, cn, cp, cr

from support.exports import run_cli
from support.programs import CONVERT, bits, program, run

pd = pytest.importorskip("pandas")

N = 10_000
CUT_TYPES = {"int16": 2, "float32": 4, "float64": 8}


def whole_channel(dtype: str) -> bytes:
    values = np.random.default_rng(7).integers(-30000, 30000, N)
    if dtype == "int16":
        return channel(values.tolist(), dtype, factor=0.5, scale_offset=1.0, name=b"Druck")
    return channel((values / 7).tolist(), dtype, trafo=0, name=b"Druck")


@pytest.fixture(scope="module")
def cut_copies(tmp_path_factory):
    """The 24 copies: a 10 000-sample channel of each type cut 1 001 to 1 008
    bytes short, with the whole files' samples."""
    d = tmp_path_factory.mktemp("cut")
    copies = []
    for dtype, size in CUT_TYPES.items():
        whole = whole_channel(dtype)
        (d / f"{dtype}.whole").write_bytes(whole)
        want = marlox.marlox(os.fsencode(d / f"{dtype}.whole")).channel_array()
        for cut in range(1001, 1009):
            p = d / "src" / f"{dtype}_{cut}.raw"
            p.parent.mkdir(exist_ok=True)
            p.write_bytes(whole[:-cut])
            kept = N - (cut - 1 + size - 1) // size  # whole samples before the cut
            copies.append((p, want, kept))
    return d, copies


def test_cut_copies_read_their_whole_samples_and_strict_refuses_them(cut_copies):
    _, copies = cut_copies
    for path, want, kept in copies:
        ch = marloxio.read(path)
        assert len(ch) == kept and bits(ch.samples) == bits(want[:kept]), path.name
        assert bits(ch.read_samples(kept - 3)) == bits(want[kept - 3:kept])
        assert ch.complete is False
        assert ch.warnings == [f"cut short: {kept // 1000} {kept % 1000:03d} of 10 000 samples recovered"]
        with pytest.raises(marloxio.RawFileError) as e:
            marloxio.read(path, strict=True)
        assert e.value.reason == (f"cut short: only {kept // 1000} {kept % 1000:03d} of 10 000 samples are in "
                                  "the file, and strict reading refuses a cut file")
        assert e.value.path == os.fspath(path)


def test_cut_copies_export_with_their_counts_and_strict_fails_them(cut_copies, tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    d, copies = cut_copies
    r = run_cli("src", tmp_path / "out", "--jobs", "2", "--layout", "wide", cwd=d)
    assert r.returncode == 0, r.stderr
    lines = r.stderr.splitlines()
    for path, want, kept in copies:
        assert f"src/{path.name}: warning: cut short: {kept // 1000} {kept % 1000:03d} of 10 000 samples " \
               "recovered" in lines
        table = pq.read_table(tmp_path / "out" / path.with_suffix(".parquet").name)
        assert bits(table["Druck"].to_numpy()) == bits(want[:kept])
    assert lines[-1].startswith("marlox-export: 24 converted")
    strict = run_cli("src", tmp_path / "strict", "--strict", cwd=d)
    assert strict.returncode == 1
    assert sum("strict reading refuses a cut file" in line for line in strict.stderr.splitlines()) == 24


def test_files_that_are_whole_or_hold_more_read_as_the_module_reads_them(tmp_path):
    cases = {
        "whole": channel(range(-50, 50), "int16", factor=0.25),
        "bytes_after_the_data_key": channel(range(100), "float32", trafo=0, trailer=b"\r\n\r\n"),
        "two_bytes_over": channel(range(100), "uint16", trailer=b"\x00\x00"),
    }
    for name, data in cases.items():
        p = tmp_path / f"{name}.raw"
        p.write_bytes(data)
        m = marlox.marlox(os.fsencode(p))
        for strict in (False, True):
            ch = marloxio.read(p, strict=strict)
            assert bits(ch.samples) == bits(m.channel_array()), name
            assert not any(w.startswith("cut short") for w in ch.warnings)


# --- the sample types of the field --------------------------------------------------------

FIELD_TYPES = [(1, 8, "<u1"), (2, 8, "<i1"), (5, 32, "<u4"), (6, 32, "<i4")]


@pytest.mark.parametrize("code,type_bits,dtype", FIELD_TYPES, ids=["uint8", "int8", "uint32", "int32"])
def test_field_types_read_bit_for_bit_against_numpy_and_the_module_refuses_them(tmp_path, code, type_bits,
                                                                                dtype):
    info = np.iinfo(dtype)
    raw = np.concatenate([[info.min, info.max, 0, 1, info.max // 2 + 1],
                          np.random.default_rng(code).integers(info.min, info.max, 500, endpoint=True)]
                         ).astype(dtype)
    factor, offset = 3.0518509475997192e-04, -2.5
    p = tmp_path / "field.raw"
    p.write_bytes(channel(raw.tobytes(), "int16", factor=factor, scale_offset=offset,
                          keys={"CP": cp(type_code=code, bits=type_bits)}))
    want = raw.astype(np.float64) * factor + offset
    ch = marloxio.read(p)
    assert (ch.type_code, ch.bits, len(ch), ch.complete) == (code, type_bits, len(raw), True)
    assert bits(ch.samples) == bits(want)
    assert bits(ch.read_samples(100, 200)) == bits(want[100:200])
    # The overview scans the stored codes of their own width.
    o = ch.overview(7, index=True)
    edges = [k * len(raw) // 7 for k in range(8)]
    assert bits(o.minimum) == bits([want[a:b].min() for a, b in zip(edges, edges[1:])])
    assert bits(o.maximum) == bits([want[a:b].max() for a, b in zip(edges, edges[1:])])
    assert bits(o.first) == bits(want[edges[:-1]])
    # The reader class, its module and marlox-convert refuse them as before.
    message = ("dattype > 2 && dattype < 9" if code < 3 else
               "sizeof(unsigned long int)*8 == typesize" if code == 5 else "sizeof(signed long int)*8 == typesize")
    with pytest.raises(RuntimeError, match=message.replace("*", r"\*").replace("(", r"\(").replace(")", r"\)")):
        marlox.marlox(os.fsencode(p))
    r = run(program(CONVERT), p.name, "out.txt", cwd=tmp_path)
    assert r.status != 0 and message.encode() in r.err


# --- one text rule --------------------------------------------------------------------------

def no_surrogate(x) -> bool:
    """No lone surrogate anywhere in x: it encodes as UTF-8."""
    if isinstance(x, str):
        try:
            x.encode("utf-8")
        except UnicodeEncodeError:
            return False
        return True
    if isinstance(x, dict):
        return all(no_surrogate(k) and no_surrogate(v) for k, v in x.items())
    if isinstance(x, (list, tuple)):
        return all(no_surrogate(v) for v in x)
    return True


def test_texts_read_by_one_rule(tmp_path):
    cases = [  # name, unit, comment -> encoding and texts
        (b"Druck_\xe4", b"\xb0C", b"ok", "windows-1252", ("Druck_ä", "°C", "ok")),
        (b"Druck_\xc3\xa4", b"\xc2\xb0C", b"\xe2\x82\xac", "utf-8", ("Druck_ä", "°C", "€")),
        (b"plain", b"bar", b"", "utf-8", ("plain", "bar", "")),
        # One text that is not UTF-8 makes the file a Windows-1252 one, all its texts alike.
        (b"\xc3\xa4", b"\x80", b"", "windows-1252", ("Ã¤", "€", "")),
        (b"\x81\x8d\x8f\x90\x9d", b"V", b"", "windows-1252", ("\x81\x8d\x8f\x90\x9d", "V", "")),
    ]
    for name, unit, comment, encoding, (want_name, want_unit, want_comment) in cases:
        p = tmp_path / "t.raw"
        p.write_bytes(channel([1, 2], name=name, unit=unit, comment=comment))
        ch = marloxio.read(p)
        assert (ch.name, ch.unit, ch.comment, ch.text_encoding) == (want_name, want_unit, want_comment, encoding)
    assert marloxio.read(p, encoding="latin-1").text_encoding == "latin-1"


def test_no_lone_surrogate_leaves_for_random_name_and_unit_bytes(tmp_path):
    rng = random.Random(20)
    pa = pytest.importorskip("pyarrow")
    for k in range(150):
        # Any bytes but the comma and semicolon that would end the field
        # and the bar that could begin a key.
        name, unit = (bytes(rng.choice([b for b in range(256) if b not in b",;|"])
                            for _ in range(rng.randint(0, 12))) for _ in range(2))
        p = tmp_path / f"r{k}.raw"
        p.write_bytes(channel([1, 2, 3], name=name, unit=unit))
        ch = marloxio.read(p)
        assert no_surrogate([ch.name, ch.unit, ch.time_unit, ch.comment]), (name, unit)
        assert ch.text_encoding == ("utf-8" if _utf8(name) and _utf8(unit) else "windows-1252")
        table = ch.to_arrow()
        assert no_surrogate([f.name for f in table.schema]) and isinstance(table, pa.Table)
        meta = {k.decode(): v.decode("utf-8") for k, v in (table.schema.field(1).metadata or {}).items()}
        assert no_surrogate(meta)
        info = marloxio.info(p)
        assert no_surrogate(info) and info["text_encoding"] == ch.text_encoding
        assert (info["name"], info["unit"]) == (ch.name, ch.unit)
    # Every text of a merged frame, an export's tables and its catalog too.
    df = marloxio.merge([tmp_path / "r0.raw", tmp_path / "r1.raw"], align="relative")
    assert no_surrogate(list(df.columns)) and no_surrogate(df.attrs["units"])
    pq = pytest.importorskip("pyarrow.parquet")
    for layout in ("long", "wide"):
        r = run_cli(tmp_path, tmp_path / f"out-{layout}", "--layout", layout, "-q", cwd=tmp_path)
        assert r.returncode == 0, r.stderr
        for out in (tmp_path / f"out-{layout}").rglob("*"):
            if out.is_file():
                t = pq.read_table(out)
                assert no_surrogate(t.to_pylist()) and no_surrogate(t.schema.names), out
                meta = [v.decode("utf-8") for f in t.schema for v in (f.metadata or {}).values()]
                assert no_surrogate(meta), out
    r = run_cli(tmp_path, tmp_path / "csv", "--format", "csv", "-q", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    for out in (tmp_path / "csv").rglob("*.csv"):
        out.read_bytes().decode("utf-8")  # a lone surrogate does not encode


def _utf8(b: bytes) -> bool:
    try:
        b.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


def test_a_field_type_file_with_unit_and_name_merges_and_converts(tmp_path):
    a = tmp_path / "a.raw"
    a.write_bytes(channel(struct.pack("<4i", -1, 0, 1, 2**31 - 1), "int16", trafo=0, name=b"A",
                          keys={"CP": cp(type_code=6, bits=32), "CN": cn(name=b"A"), "CR": cr(trafo=0)}))
    df = marloxio.merge([a, a], align="relative")
    assert bits(df["A"]) == bits([-1.0, 0.0, 1.0, 2.0**31 - 1])
    out = tmp_path / "a.parquet"
    marloxio.read(a).to_parquet(out)
    assert Path(out).stat().st_size > 0


# --- reasons in words ---------------------------------------------------------------------

def test_reasons_say_which_field_of_which_key_and_what_is_wrong(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "fast.raw").write_bytes(channel([1, 2], dt=1e-3, keys={"CD": cd(dt=b"abc")}))
    (src / "empty.raw").write_bytes(b"")
    words = "interval (|CD field 2) does not read as a number: 'abc'"
    r = run_cli("src", tmp_path / "out", cwd=tmp_path)
    assert r.returncode == 1
    assert f"src/fast.raw: {words} [stod]" in r.stderr.splitlines()  # was the bare "stod"
    assert ("src/empty.raw: not a raw file: no key code found (the file is empty) "
            "[didn't find any predefined marker => probably not a valid .raw-file]") in r.stderr.splitlines()
    with pytest.raises(marloxio.RawFileError) as e:
        marloxio.merge([src / "fast.raw"])
    assert (e.value.reason, e.value.words, str(e.value)) == \
        ("stod", words, f"'{src / 'fast.raw'}': {words} [stod]")
    back = pickle.loads(pickle.dumps(e.value))
    assert (back.path, back.reason, back.words, str(back)) == (e.value.path, "stod", words, str(e.value))
