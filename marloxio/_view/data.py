"""What the viewer's page draws and saves, from a channel and a time range:
the samples of a range, or its overview at the plot's width, as a line of
points; the range's rows as CSV."""

from __future__ import annotations

import math
from collections.abc import Iterator, Sequence
from typing import NamedTuple

import numpy as np
import numpy.typing as npt

from .._channel import Channel
from .._overview import sample_range

# A range of at most this many samples per pixel column is sent sample by
# sample: an overview bin gives up to four points, so below that the samples
# themselves are no more to send, and exact at any zoom.
SAMPLES_PER_BIN = 4

Floats = npt.NDArray[np.float64]


class Drawing(NamedTuple):
    """The points of a line: `kind` is "samples" (the samples of the range,
    one beyond each end so the line reaches the plot's edges) or "overview"
    (per bin its first, minimum, maximum and last sample in the order they
    come, which draws the same pixels as every sample would)."""
    kind: str
    time: Floats
    value: Floats


class OutsideRecording(ValueError):
    """The range asked for holds no part of the recording."""


def drawable(ch: Channel) -> str | None:
    """Why the channel cannot be put on a time axis, or None when it can."""
    if len(ch) == 0:
        return "it holds no samples"
    if ch.dt is None or ch.time_offset is None:
        return "its time axis does not read"
    if not (math.isfinite(ch.dt) and ch.dt > 0 and math.isfinite(ch.time_offset)):
        return f"its time axis (interval {ch.dt!r}, offset {ch.time_offset!r}) does not rise"
    return None


def sample_time(ch: Channel, i: int) -> float:
    """The time of sample i, the reader's one multiply and one add."""
    assert ch.dt is not None and ch.time_offset is not None
    return float(i) * ch.dt + ch.time_offset


def span(ch: Channel) -> tuple[float, float]:
    """The times of the first and the last sample of a drawable channel."""
    return sample_time(ch, 0), sample_time(ch, len(ch) - 1)


def index_range(ch: Channel, start: float, stop: float) -> tuple[int, int]:
    """[a, b): the samples whose time t has start <= t <= stop, by the
    reader's own times."""
    return sample_range(ch, start, stop)


def check_range(ch: Channel, start: float, stop: float) -> None:
    """OutsideRecording unless [start, stop] meets the recording's span."""
    first, last = span(ch)
    if stop < first or start > last:
        raise OutsideRecording(f"{start!r} .. {stop!r} is outside the recording ({first!r} .. {last!r})")


# --- the overview of a range ---------------------------------------------------------

class Bins(NamedTuple):
    """Per bin of a range: the positions of its first, last, minimum and
    maximum sample and their values."""
    first: npt.NDArray[np.int64]
    last: npt.NDArray[np.int64]
    first_value: Floats
    last_value: Floats
    min_at: npt.NDArray[np.int64]
    max_at: npt.NDArray[np.int64]
    minimum: Floats
    maximum: Floats


def overview_bins(ch: Channel, a: int, b: int, bins: int) -> Bins:
    """The bins of samples a .. b - 1 (b - a >= bins), from the channel's
    overview. A bin of NaN only has its extremes placed at its first sample."""
    o = ch.overview(bins, a, b, index=True)
    last = np.append(o.first_index[1:], o.stop) - 1
    nan = np.isnan(o.minimum)
    min_at = np.where(nan, o.first_index, o.minimum_index)
    max_at = np.where(nan, o.first_index, o.maximum_index)
    return Bins(o.first_index, last, o.first, o.last, min_at, max_at, o.minimum, o.maximum)


def polyline(ch: Channel, bins: Bins) -> tuple[Floats, Floats]:
    """The bins' four points each, in the order of their positions, a point
    that two of them share given once: the line through them covers the same
    pixels as the line through every sample."""
    pos = np.stack([bins.first, bins.min_at, bins.max_at, bins.last], axis=1)
    val = np.stack([bins.first_value, bins.minimum, bins.maximum, bins.last_value], axis=1)
    order = np.argsort(pos, axis=1, kind="stable")
    pos = np.take_along_axis(pos, order, axis=1)
    val = np.take_along_axis(val, order, axis=1)
    keep = np.ones(pos.shape, dtype=bool)
    keep[:, 1:] = pos[:, 1:] != pos[:, :-1]
    at, values = pos[keep], val[keep]
    assert ch.dt is not None and ch.time_offset is not None
    return at.astype(np.float64) * ch.dt + ch.time_offset, values


def drawing(ch: Channel, start: float, stop: float, bins: int) -> Drawing:
    """What the plot of `bins` pixel columns shows of start .. stop (in the
    time unit): the samples when there are at most SAMPLES_PER_BIN a column,
    else the overview. OutsideRecording when the range misses the recording."""
    check_range(ch, start, stop)
    a, b = index_range(ch, start, stop)
    if b - a <= SAMPLES_PER_BIN * bins:
        a, b = max(0, a - 1), min(len(ch), b + 1)
        return Drawing("samples", ch.read_time(a, b), ch.read_samples(a, b))
    t, v = polyline(ch, overview_bins(ch, a, b, bins))
    return Drawing("overview", t, v)


# --- CSV ---------------------------------------------------------------------------

def csv_field(text: str) -> str:
    """A CSV field, quoted only where it must be."""
    if any(c in text for c in ',"\r\n'):
        return '"' + text.replace('"', '""') + '"'
    return text


def column_names(channels: Sequence[Channel]) -> list[str]:
    """A column per channel: its name (or "value"), a repeated one numbered."""
    names = [ch.name if ch.name is not None and ch.name != "time" else "value" for ch in channels]
    taken: dict[str, int] = {}
    out = []
    for name in names:
        k = taken.get(name, 0) + 1
        taken[name] = k
        out.append(name if k == 1 else f"{name} ({k})")
    return out


def csv_rows(channels: Sequence[Channel], start: float, stop: float) -> int:
    """The samples the CSV of start .. stop would hold; OutsideRecording when
    the range misses every channel."""
    total = 0
    missed = 0
    for ch in channels:
        try:
            check_range(ch, start, stop)
        except OutsideRecording:
            missed += 1
            continue
        a, b = index_range(ch, start, stop)
        total += b - a
    if missed == len(channels):
        raise OutsideRecording(f"{start!r} .. {stop!r} is outside the recordings")
    return total


def csv_blocks(channels: Sequence[Channel], start: float, stop: float,
               rows_per_block: int = 1 << 18) -> Iterator[bytes]:
    """The samples of start .. stop as CSV: a header "time,NAME,...", then a
    line per time that any channel has a sample at, in time order, a cell
    left empty where a channel has none. Each number is the shortest text
    that reads back to the same double (repr). Made a block of lines at a
    time."""
    yield ("time," + ",".join(csv_field(n) for n in column_names(channels)) + "\n").encode(
        "utf-8", "surrogateescape")
    ranges = [index_range(ch, start, stop) for ch in channels]
    times = [ch.read_time(a, b) for ch, (a, b) in zip(channels, ranges)]
    if len(channels) == 1:
        axis = times[0]
        columns = [channels[0].read_samples(*ranges[0])]
        present: list[npt.NDArray[np.bool_] | None] = [None]
    else:
        axis = np.unique(np.concatenate(times))
        columns, present = [], []
        for ch, (a, b), t in zip(channels, ranges, times):
            where = np.searchsorted(axis, t)
            col = np.zeros(len(axis))
            col[where] = ch.read_samples(a, b)
            mask = np.zeros(len(axis), dtype=bool)
            mask[where] = True
            columns.append(col)
            present.append(mask)
    for s in range(0, len(axis), rows_per_block):
        e = min(len(axis), s + rows_per_block)
        cells = [[repr(x) for x in axis[s:e].tolist()]]
        for col, has in zip(columns, present):
            texts = [repr(x) for x in col[s:e].tolist()]
            if has is not None:
                texts = [x if m else "" for x, m in zip(texts, has[s:e].tolist())]
            cells.append(texts)
        yield ("\n".join(",".join(row) for row in zip(*cells)) + "\n").encode()
