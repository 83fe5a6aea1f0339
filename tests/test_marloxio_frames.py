"""Channel.to_pandas(), to_arrow() and to_parquet(): the values and times
bit for bit, the metadata exact, no copies where none are promised, and
Parquet files that are whole or absent."""

from __future__ import annotations

import datetime
import gc
import os
import struct
from pathlib import Path

import numpy as np
import pytest

import marloxio

from rawfile import SCENARIOS, cd, channel, key, nt

from support.programs import bits, info_json

pd = pytest.importorskip("pandas")
pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")


# NaN with a payload, both zeros, the smallest subnormal and the extremes:
# the values a careless conversion changes (a NaN made null or canonical).
ODD_VALUES = struct.pack("<6Q", 0x7FF8000000000123, 0x8000000000000000, 0, 1, 0x7FEFFFFFFFFFFFFF,
                         0xFFF0000000000000)

CASES = {
    "int16_voltage": SCENARIOS["int16_voltage"],
    "float64_extremes": SCENARIOS["float64_extremes"],
    "time_offset": SCENARIOS["time_offset"],
    "cp1252_name": SCENARIOS["cp1252_name"],
    "empty_block": SCENARIOS["empty_block"],
    "odd_values": lambda: channel(ODD_VALUES, "float64", trafo=0, name=b"Odd", unit=b"1"),
}


@pytest.fixture(params=list(CASES))
def ch(request, raw_path):
    return marloxio.read(raw_path(CASES[request.param]()))


# --- pandas ---------------------------------------------------------------------

def test_to_pandas_is_the_samples_on_the_time_axis_without_a_copy(ch):
    s = ch.to_pandas()
    assert bits(s.to_numpy()) == bits(ch.samples)
    assert bits(s.index.to_numpy()) == bits(ch.time)
    assert (s.name, s.index.name, s.dtype, s.index.dtype) == (ch.name, "time", np.float64, np.float64)
    assert s.attrs == {"unit": ch.unit, "time_unit": ch.time_unit, "dt": ch.dt,
                       "time_offset": ch.time_offset, "start_time": ch.start_time, "path": ch.path}
    if len(ch):
        assert np.shares_memory(s.to_numpy(), ch.samples)
        assert np.shares_memory(s.index.to_numpy(), ch.time)


@pytest.mark.skipif(int(pd.__version__.split(".")[0]) < 3, reason="copy-on-write is pandas 3's default")
def test_a_series_changed_in_place_copies_and_leaves_the_channel_alone(raw_path):
    path = raw_path(SCENARIOS["int16_voltage"]())
    ch = marloxio.read(path)
    before = bits(ch.samples)
    s = ch.to_pandas()
    s[s > 5] = np.nan
    s.iloc[0] = 123.0
    assert s.iloc[0] == 123.0 and np.isnan(s.to_numpy()).any() and bits(ch.samples) == before
    assert bits(ch.to_pandas().to_numpy()) == before
    # Also when the channel is gone before the first change.
    t = marloxio.read(path).to_pandas()
    gc.collect()
    t.iloc[1] = -1.0
    assert t.iloc[1] == -1.0


def with_start(dt: float, time_unit: bytes, **start) -> bytes:
    return channel(list(range(5)), keys={"NT": nt(**start)}, dt=dt, time_unit=time_unit)


@pytest.mark.parametrize("dt,time_unit,step_ns", [(1e-3, b"s", 1_000_000), (0.5, b"ms", 500_000),
                                                  (2.0, b"min", 120_000_000_000)])
def test_to_pandas_on_datetimes_starts_at_the_start_time(raw_path, dt, time_unit, step_ns):
    path = raw_path(with_start(dt, time_unit))
    s = marloxio.read(path).to_pandas(index="datetime")
    start = np.datetime64(datetime.datetime(2024, 3, 15, 10, 30, 12, 500000), "ns")
    expected = start + np.arange(5, dtype=np.int64) * np.timedelta64(step_ns, "ns")
    assert isinstance(s.index, pd.DatetimeIndex) and s.index.name == "time"
    assert (s.index.to_numpy() == expected).all()
    assert bits(s.to_numpy()) == bits(marloxio.read(path).samples)


@pytest.mark.parametrize("data,index,message", [
    (channel([1, 2], drop=["NT"]), "datetime", "has no start time"),
    (with_start(1.0, b"furlong"), "datetime", "time unit 'furlong'"),
    (channel([1, 2]), "samples", "index must be"),
], ids=["no_start_time", "unknown_time_unit", "unknown_index"])
def test_to_pandas_refuses_what_it_cannot_index(raw_path, data, index, message):
    path = raw_path(data)
    with pytest.raises(ValueError, match=message):
        marloxio.read(path).to_pandas(index=index)


# --- Arrow ----------------------------------------------------------------------

def expected_metadata(ch) -> tuple[dict, dict]:
    """The schema's and the value field's metadata for the channel."""
    schema = {b"dt": repr(ch.dt).encode(), b"time_offset": repr(ch.time_offset).encode(),
              b"source": os.fsencode(ch.path)}
    start_time = info_json(os.fsencode(ch.path))[0]["start_time"]  # marlox-info's, not the package's
    if start_time is not None:
        schema[b"start_time"] = start_time.encode()
    return schema, {b"unit": ch.unit.encode(), b"time_unit": ch.time_unit.encode()}


def check_table(t, ch) -> None:
    schema_meta, field_meta = expected_metadata(ch)
    assert t.column_names == ["time", ch.name]
    assert [f.type for f in t.schema] == [pa.float64(), pa.float64()]
    assert t.schema.metadata == schema_meta
    assert t.schema.field(1).metadata == field_meta
    assert t.column(1).null_count == 0
    assert bits(t.column("time").to_numpy()) == bits(ch.time)
    assert bits(t.column(1).to_numpy()) == bits(ch.samples)
    # The numbers in the metadata read back to the very doubles.
    assert float(schema_meta[b"dt"]) == ch.dt and float(schema_meta[b"time_offset"]) == ch.time_offset


def test_to_arrow_holds_the_channel_and_its_metadata_without_a_copy(ch):
    t = ch.to_arrow()
    check_table(t, ch)
    if len(ch):
        assert t.column(1).chunk(0).buffers()[1].address == ch.samples.ctypes.data


def test_to_arrow_with_a_start_time(raw_path):
    path = raw_path(channel([1, 2]))
    assert marloxio.read(path).to_arrow().schema.metadata[b"start_time"] == b"2024-03-15T10:30:12.5"


def test_to_arrow_leaves_out_what_does_not_read(raw_path):
    """No name, no unit, no time unit: the reader takes such a file."""
    path = raw_path(channel([1.5], "float64", drop=["CN"],
                            keys={"CR": key("CR", 1, 1, 1.0, 0.0, 1), "CD": key("CD", 1, 1e-3, 1)}))
    t = marloxio.read(path).to_arrow()
    assert t.column_names == ["time", "value"]
    assert t.schema.field(1).metadata is None
    assert set(t.schema.metadata) == {b"dt", b"time_offset", b"source", b"start_time"}


def test_to_arrow_without_a_time_axis_fails_as_the_time_does(raw_path):
    path = raw_path(channel([1.5], "float64", keys={"CD": cd(dt=b"fast")}))
    with pytest.raises(marloxio.RawFileError, match="stod"):
        marloxio.read(path).to_arrow()


# --- Parquet --------------------------------------------------------------------

def test_to_parquet_round_trips_bit_for_bit_with_metadata(ch, tmp_path):
    out = tmp_path / "out.parquet"
    ch.to_parquet(out)
    check_table(pq.read_table(out), ch)
    meta = pq.ParquetFile(out).metadata
    # Parquet's own key-value metadata holds the schema's too.
    assert {k: v for k, v in meta.metadata.items() if k != b"ARROW:schema"} == expected_metadata(ch)[0]
    if meta.num_row_groups:
        assert {meta.row_group(0).column(c).compression for c in range(2)} == {"ZSTD"}
    assert sorted(os.listdir(tmp_path)) == ["channel.raw", "out.parquet"]


def test_to_parquet_replaces_a_file_and_takes_the_usual_permissions(raw_path, tmp_path):
    ch = marloxio.read(raw_path(SCENARIOS["int16_voltage"]()))
    out = tmp_path / "out.parquet"
    out.write_bytes(b"old")
    ch.to_parquet(out)
    check_table(pq.read_table(out), ch)
    plain = tmp_path / "plain"
    plain.write_bytes(b"")
    assert (out.stat().st_mode & 0o777) == (plain.stat().st_mode & 0o777)


def test_to_parquet_takes_any_bytes_as_the_name(raw_path, tmp_path):
    ch = marloxio.read(raw_path(SCENARIOS["cp1252_name"]()))
    out = os.fsencode(tmp_path) + b"/Druck_\xe4.parquet"
    ch.to_parquet(out)
    check_table(pq.read_table(pa.BufferReader(open(out, "rb").read())), ch)


def files_in(d: Path) -> dict[str, bytes]:
    return {p.name: p.read_bytes() for p in d.iterdir() if p.is_file()}


def test_a_failing_write_leaves_the_old_file_and_no_other(raw_path, tmp_path, monkeypatch):
    ch = marloxio.read(raw_path(SCENARIOS["int16_voltage"](), "in.raw"))
    out = tmp_path / "out.parquet"
    out.write_bytes(b"old")
    before = files_in(tmp_path)

    class FullDisk(pq.ParquetWriter):
        """The disk fills up once the first row group is written."""
        def write_batch(self, *args, **kwargs):
            super().write_batch(*args, **kwargs)
            raise OSError(28, "No space left on device")

    # to_parquet writes row group by row group through ParquetWriter.
    monkeypatch.setattr(pq, "ParquetWriter", FullDisk)
    with pytest.raises(OSError, match="No space left"):
        ch.to_parquet(out)
    assert files_in(tmp_path) == before


@pytest.mark.parametrize("target,exc", [("a_directory", IsADirectoryError),
                                        ("no_such_dir/out.parquet", FileNotFoundError)])
def test_a_target_that_cannot_be_written_raises_naming_it(raw_path, tmp_path, target, exc):
    ch = marloxio.read(raw_path(SCENARIOS["one_sample"]()))
    (tmp_path / "a_directory").mkdir()
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(exc) as e:
        ch.to_parquet(tmp_path / target)
    assert e.value.filename == os.fspath(tmp_path / target)
    assert sorted(os.listdir(tmp_path)) == before
    assert os.listdir(tmp_path / "a_directory") == []
