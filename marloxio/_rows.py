"""A channel's rows for the package's writers (Parquet, CSV, the table),
a bounded piece at a time from the file, and what they need to know of a
channel beyond its public face."""

from __future__ import annotations

from collections.abc import Iterator
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

from . import _core
from ._errors import RawFileError

if TYPE_CHECKING:
    from ._channel import Channel

__all__ = ["field_failure", "field_reason", "pieces", "write_table"]


def field_reason(ch: Channel, key: str) -> str:
    """Why the field `key` (name, unit, time_unit, interval, time_offset)
    of the channel did not read, as the reader said it."""
    return ch._reasons.get(key, f"{key} does not read")


def field_failure(ch: Channel, key: str) -> RawFileError:
    """The file's failure for the field `key` that did not read: the
    reader's reason and its words ("interval (|CD field 2) does not read as
    a number: 'abc'")."""
    return RawFileError(ch.path, field_reason(ch, key), ch._words.get(key))


def pieces(ch: Channel, rows: int, first: int = 0,
           stop: int | None = None) -> Iterator[tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]]:
    """(time, values) of consecutive ranges of at most `rows` samples, of
    samples first .. stop - 1 (default: all), decoded into two buffers that
    are used again for the next range: for writers that are done with a
    piece when they ask for the next. The time axis is checked first, so a
    channel without samples fails as its time does; the file must stay the
    same throughout (RawFileError)."""
    n = len(ch) if stop is None else stop
    rows = max(1, min(rows, n - first))
    times = np.empty(rows, dtype=np.float64)
    values = np.empty(rows, dtype=np.float64)
    recording = ch._recording
    try:
        recording.fill_time(0, times[:0])
    except _core.ReaderError as e:
        raise RawFileError.of_reader(ch.path, e) from None
    try:
        for start in range(first, n, rows):
            t, v = times[:min(rows, n - start)], values[:min(rows, n - start)]
            recording.fill_time(start, t)
            ch._read(lambda: recording.fill_samples(start, v))
            yield t, v
    finally:
        recording.close()


def write_table(ch: Channel, path: str | bytes) -> None:
    """marlox-convert's table of the channel, the same bytes, made block by
    block from the file; OSError naming `path` when it cannot be written,
    RawFileError when the file changed meanwhile."""
    try:
        ch._read(lambda: ch._recording.write_table(path))
    finally:
        ch._recording.close()
