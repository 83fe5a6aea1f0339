"""merge(): several channels on one time axis, as one DataFrame."""

from __future__ import annotations

import datetime
import math
import warnings
from collections.abc import Iterable
from typing import TYPE_CHECKING, Literal

import numpy as np
import numpy.typing as npt

from . import _core
from ._channel import Channel
from ._fields import require
from ._pandas import NS_PER_UNIT
from ._recording import as_array
from ._errors import RawFileError, StrOrBytesPath, path_text
from ._many import path_list, read_many
from ._rows import field_failure

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["merge"]


def unique_names(names: list[str]) -> list[str]:
    """Column names: a repeated name gets " (2)", " (3)", ... in order, past
    any name that is taken already."""
    taken = set(names)
    seen: dict[str, int] = {}
    out = []
    for name in names:
        k = seen.get(name, 0) + 1
        seen[name] = k
        label = name
        if k > 1:
            label = f"{name} ({k})"
            while label in taken:
                k += 1
                label = f"{name} ({k})"
            seen[name] = k
            taken.add(label)
        out.append(label)
    return out


def checked(channels: list[Channel]) -> list[tuple[object, float, float]]:
    """What marlox-merge refuses, refused here with the same reasons: a field
    that does not read, a time that is not finite (such a channel would never
    end the row loop), time units that are not the same bytes. Returns the
    core's sources: (samples, interval, offset) per channel."""
    sources: list[tuple[object, float, float]] = []
    for ch in channels:
        where = path_text(ch.path)
        for key, value in (("time_offset", ch.time_offset), ("interval", ch.dt),
                           ("name", ch.name), ("time_unit", ch.time_unit)):
            if value is None:
                raise field_failure(ch, key)
        offset, dt = ch.time_offset, ch.dt
        assert offset is not None and dt is not None
        if not math.isfinite(offset):
            raise ValueError(f"time offset of '{where}' is not a finite number")
        if not math.isfinite(dt):
            raise ValueError(f"sampling interval of '{where}' is not a finite number")
        sources.append((ch.samples, dt, offset))
    first = channels[0]
    for ch in channels[1:]:
        if ch._stored["time_unit"] != first._stored["time_unit"]:
            raise ValueError(f"time units differ: '{path_text(first.path)}' has {first.time_unit!r}, "
                             f"'{path_text(ch.path)}' has {ch.time_unit!r}")
    return sources


def start_shifts(chans: list[Channel]) -> tuple[list[float], datetime.datetime]:
    """How far each channel's start time lies after the earliest one, in the
    time unit: what align="start" adds to each channel's offset. ValueError
    for a channel without a start time, or in a time unit of no known length."""
    starts = []
    for ch in chans:
        if ch.start_time is None:
            raise ValueError(f"'{path_text(ch.path)}' has no start time, which align='start' needs")
        starts.append(ch.start_time)
    ns_per_unit = NS_PER_UNIT.get(chans[0].time_unit or "")
    if ns_per_unit is None:
        raise ValueError(f"time unit {chans[0].time_unit!r} is not one of {', '.join(NS_PER_UNIT)}, "
                         "which align='start' needs")
    earliest = min(starts)
    # Whole microseconds (the start times' resolution), then one division.
    return [((s - earliest) // datetime.timedelta(microseconds=1)) * 1000 / ns_per_unit for s in starts], earliest


def warn_of_start_times(chans: list[Channel]) -> None:
    """A warning when the channels started at different times: merged on
    their times from their own starts, samples taken at different moments
    land in one row."""
    known = [ch for ch in chans if ch.start_time is not None]
    if len({ch.start_time for ch in known}) > 1:
        first = min(known, key=lambda ch: ch.start_time)  # type: ignore[arg-type, return-value]
        last = max(known, key=lambda ch: ch.start_time)  # type: ignore[arg-type, return-value]
        warnings.warn(
            f"start times differ: '{path_text(first.path)}' started {first.start_time}, "
            f"'{path_text(last.path)}' {last.start_time}; each channel is merged on its time from its own "
            "start (align='relative' says so and keeps this quiet), align='start' places each at its start time",
            UserWarning, stacklevel=3)


def time_axis(ch: Channel, offset: float) -> npt.NDArray[np.float64]:
    """The channel's time axis from `offset`: i * dt + offset, as the reader
    computes its own (the channel's when the offset is its own)."""
    if offset == ch.time_offset:
        return ch.time
    assert ch.dt is not None
    return np.arange(len(ch), dtype=np.float64) * ch.dt + offset


def nearest(times: npt.NDArray[np.float64], values: npt.NDArray[np.float64], at: npt.NDArray[np.float64],
            within: float | None) -> npt.NDArray[np.float64]:
    """For each time of `at`, the value of the nearest time of `times`
    (increasing; of two as near, the earlier), NaN when it lies farther
    than `within` (None: any distance) or there is none."""
    out = np.full(len(at), np.nan)
    if len(times) == 0 or len(at) == 0:
        return out
    after = np.searchsorted(times, at)  # the first time at or after each
    lo = np.clip(after - 1, 0, len(times) - 1)
    hi = np.clip(after, 0, len(times) - 1)
    d_lo = np.abs(at - times[lo])
    d_hi = np.abs(times[hi] - at)
    pick = np.where(d_hi < d_lo, hi, lo)
    dist = np.minimum(d_lo, d_hi)
    keep = dist <= within if within is not None else np.ones(len(at), dtype=bool)
    out[keep] = values[pick[keep]]
    return out


def merge(channels: Iterable[Channel | StrOrBytesPath], *, how: Literal["outer", "asof", "nearest"] = "outer",
          tolerance: float | None = None, raster: float | None = None,
          align: Literal["relative", "start"] | None = None, jobs: int | None = None,
          encoding: str | None = None, strict: bool = False) -> pd.DataFrame:
    """The channels (Channel objects or paths, read with :func:`read_many`)
    side by side on one time axis, as a pandas DataFrame indexed by "time",
    one float64 column per channel named after it (a repeated name gets
    " (2)", " (3)", ...). `channels` is a list (any iterable) of them: a
    single str or bytes is a TypeError.

    how="outer": exactly the rows marlox-merge writes. A row's time is the
    smallest next time among the channels, compared exactly (0.1 * 3 and 0.3
    are two rows); every channel whose next sample is at that time fills its
    cell, the others are NaN. The rows are made in the native core.
    how="asof": the first channel's times, every other channel's last sample
    at or before each (pandas.merge_asof; `tolerance` in the time unit).
    how="nearest": the first channel's times, every other channel's nearest
    sample (of two as near, the earlier), NaN when it is farther than
    `tolerance` (None: any distance), for channels whose grids do not meet.
    raster=dt: instead of how's rows, one time grid for all channels, k * dt
    + the earliest first time up to the latest last time (none after it),
    each channel's nearest sample within half a step (dt / 2) in its cell,
    NaN beyond.

    align: where each channel's times start. None or "relative": from its
    own start, as marlox-merge merges (and a warning when the channels'
    start times differ and align was not given); "start": each channel at
    its start time (|NT), the earliest at its offset and every other shifted
    by how much later it started, in the time unit (ValueError when a
    channel has no start time or the time unit no known length);
    ``attrs["start_time"]`` is then the earliest start.

    Paths are read with :func:`read_many` on `jobs` threads, with
    `encoding` and `strict` as :func:`read` takes them.

    The time units must be the same bytes (ValueError naming the files and
    units); a channel whose interval or offset is not finite is a ValueError
    naming the file; how="nearest" and raster= need increasing times (an
    interval above 0). A channel without samples adds no row. ``attrs``:
    time_unit, units and sources (per column). Needs pandas.

    >>> df = marloxio.merge(["pressure.raw", "temperature.raw"])
    >>> list(df.columns), df.index.name
    (['Pressure', 'Temperature'], 'time')
    >>> df = marloxio.merge(["pressure.raw", "temperature.raw"], raster=0.001, align="start")
    """
    pd_ = require("pandas", "pandas", "marloxio.merge()")
    if how not in ("outer", "asof", "nearest"):
        raise ValueError(f"how must be 'outer', 'asof' or 'nearest', not {how!r}")
    if tolerance is not None and how not in ("asof", "nearest"):
        raise ValueError("tolerance= goes with how='asof' or how='nearest'")
    if align not in (None, "relative", "start"):
        raise ValueError(f"align must be 'relative' or 'start', not {align!r}")
    if raster is not None:
        if how != "outer":
            raise ValueError("raster= makes its own rows: it does not go with how=")
        if not (isinstance(raster, (int, float)) and math.isfinite(raster) and raster > 0):
            raise ValueError(f"raster must be a finite step above 0, not {raster!r}")
    items = path_list(channels, "merge()", also=Channel)
    paths = [p for p in items if not isinstance(p, Channel)]
    read_in: list[Channel] = []
    if paths:
        read_in, failures = read_many(paths, jobs, errors="skip", encoding=encoding, strict=strict)
        if failures:
            # As marlox-merge: the first file that fails, in the given order.
            raise failures[0][1]
    it = iter(read_in)
    chans = [x if isinstance(x, Channel) else next(it) for x in items]
    if not chans:
        raise ValueError("merge() needs at least one channel")
    sources = checked(chans)
    names = unique_names([ch.name or "" for ch in chans])
    start: datetime.datetime | None = None
    if align == "start":
        shifts, start = start_shifts(chans)
        sources = [(v, dt, offset + shift) for (v, dt, offset), shift in zip(sources, shifts)]
    elif align is None:
        warn_of_start_times(chans)
    if how == "nearest" or raster is not None:
        for ch, (_, dt, _) in zip(chans, sources):
            if not dt > 0:
                raise ValueError(f"sampling interval of '{path_text(ch.path)}' is {dt!r}: "
                                 f"{'raster=' if raster is not None else 'how=nearest'} needs increasing times")

    if raster is not None:
        axes = [time_axis(ch, offset) for ch, (_, _, offset) in zip(chans, sources)]
        filled = [a for a in axes if len(a)]
        if filled:
            t0 = min(float(a[0]) for a in filled)
            end = max(float(a[-1]) for a in filled)
            # The grid's times k * raster + t0 (computed as the time axes
            # are) that are not after the end; the division only guesses.
            steps = math.floor((end - t0) / raster) + 1
            while steps > 1 and (steps - 1) * raster + t0 > end:
                steps -= 1
            while steps * raster + t0 <= end:
                steps += 1
            grid = np.arange(steps, dtype=np.float64) * raster + t0
        else:
            grid = np.empty(0)
        columns = {name: nearest(a, ch.samples, grid, raster / 2) for ch, name, a in zip(chans, names, axes)}
        frame = pd_.DataFrame(columns, index=pd_.Index(grid, name="time", copy=False), copy=False)
    elif how == "outer":
        times_block, values_block = _core.merge(sources)
        times = as_array(times_block)
        values = as_array(values_block).reshape(len(chans), len(times))
        # One block of columns, each contiguous: pandas takes it as it is.
        frame = pd_.DataFrame(values.T, index=pd_.Index(times, name="time", copy=False), columns=names,
                              copy=False)
    elif how == "nearest":
        left = time_axis(chans[0], sources[0][2])
        columns = {names[0]: chans[0].samples}
        for ch, name, (_, _, offset) in zip(chans[1:], names[1:], sources[1:]):
            columns[name] = nearest(time_axis(ch, offset), ch.samples, left, tolerance)
        frame = pd_.DataFrame(columns, index=pd_.Index(left, name="time", copy=False), copy=False)
    else:
        frame = pd_.DataFrame({names[0]: chans[0].samples},
                              index=pd_.Index(time_axis(chans[0], sources[0][2]), name="time", copy=False),
                              copy=False)
        for ch, name, (_, _, offset) in zip(chans[1:], names[1:], sources[1:]):
            right = pd_.DataFrame({name: ch.samples},
                                  index=pd_.Index(time_axis(ch, offset), name="time", copy=False), copy=False)
            frame = pd_.merge_asof(frame, right, left_index=True, right_index=True, tolerance=tolerance)
    frame.attrs.update(time_unit=chans[0].time_unit, units=dict(zip(names, (ch.unit for ch in chans))),
                       sources=dict(zip(names, (ch.path for ch in chans))))
    if start is not None:
        frame.attrs["start_time"] = start
    return frame
