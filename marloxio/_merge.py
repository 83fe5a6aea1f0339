"""merge(): several channels on one time axis, as one DataFrame."""

from __future__ import annotations

import math
from collections.abc import Iterable
from typing import TYPE_CHECKING, Literal

import numpy as np

from . import _core
from ._channel import Channel, as_array, require
from ._errors import RawFileError, StrOrBytesPath, path_text
from ._many import read_many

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
                raise RawFileError(ch.path, ch._reasons.get(key, f"{key} does not read"))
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


def merge(channels: Iterable[Channel | StrOrBytesPath], *, how: Literal["outer", "asof"] = "outer",
          tolerance: float | None = None, jobs: int | None = None,
          encoding: str | None = None) -> pd.DataFrame:
    """The channels (Channel objects or paths, read with :func:`read_many`)
    side by side on one time axis, as a pandas DataFrame indexed by "time",
    one float64 column per channel named after it (a repeated name gets
    " (2)", " (3)", ...).

    how="outer": exactly the rows marlox-merge writes. A row's time is the
    smallest next time among the channels, compared exactly (0.1 * 3 and 0.3
    are two rows); every channel whose next sample is at that time fills its
    cell, the others are NaN. The rows are made in the native core.
    how="asof": the first channel's times, every other channel's last sample
    at or before each (pandas.merge_asof; `tolerance` in the time unit).

    The time units must be the same bytes (ValueError naming the files and
    units); a channel whose interval or offset is not finite is a ValueError
    naming the file. A channel without samples adds no row. ``attrs``:
    time_unit, units and sources (per column). Needs pandas.

    >>> df = marloxio.merge(["pressure.raw", "temperature.raw"])
    >>> list(df.columns), df.index.name
    (['Pressure', 'Temperature'], 'time')
    """
    pd_ = require("pandas", "pandas", "marloxio.merge()")
    if how not in ("outer", "asof"):
        raise ValueError(f"how must be 'outer' or 'asof', not {how!r}")
    if tolerance is not None and how != "asof":
        raise ValueError("tolerance= goes with how='asof'")
    items = list(channels)
    paths = [p for p in items if not isinstance(p, Channel)]
    read_in: list[Channel] = []
    if paths:
        read_in, failures = read_many(paths, jobs, errors="skip", encoding=encoding)
        if failures:
            # As marlox-merge: the first file that fails, in the given order.
            raise failures[0][1]
    it = iter(read_in)
    chans = [x if isinstance(x, Channel) else next(it) for x in items]
    if not chans:
        raise ValueError("merge() needs at least one channel")
    sources = checked(chans)
    names = unique_names([ch.name or "" for ch in chans])

    if how == "outer":
        times_block, values_block = _core.merge(sources)
        times = as_array(times_block)
        values = as_array(values_block).reshape(len(chans), len(times))
        # One block of columns, each contiguous: pandas takes it as it is.
        frame = pd_.DataFrame(values.T, index=pd_.Index(times, name="time", copy=False), columns=names,
                              copy=False)
    else:
        frame = pd_.DataFrame({names[0]: chans[0].samples},
                              index=pd_.Index(chans[0].time, name="time", copy=False), copy=False)
        for ch, name in zip(chans[1:], names[1:]):
            right = pd_.DataFrame({name: ch.samples}, index=pd_.Index(ch.time, name="time", copy=False),
                                  copy=False)
            frame = pd_.merge_asof(frame, right, left_index=True, right_index=True, tolerance=tolerance)
    frame.attrs.update(time_unit=chans[0].time_unit, units=dict(zip(names, (ch.unit for ch in chans))),
                       sources=dict(zip(names, (ch.path for ch in chans))))
    return frame
