"""Plots of recordings with matplotlib, at the pixel width of the axes.

A line over W pixel columns is drawn exactly from each column's first,
last, smallest and largest sample (M4): where a column holds many samples
the plot draws those four per column from :meth:`Channel.overview` (the
envelope, read straight from the file), where it holds few the samples
themselves. A plot of a recording of any length therefore reads a few
thousand values, never the whole channel.

    ax = marloxio.read("pressure.raw").plot()
    fig = marloxio.plot(["pressure.raw", "temperature.raw"], absolute_time=True)
"""

from __future__ import annotations

import datetime
import os
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from ._errors import StrOrBytesPath
from ._fields import require
from ._overview import overview, sample_range, time_axis

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

    from ._channel import Channel

__all__ = ["NS_PER_UNIT", "line_points", "plot", "plot_channel"]

# Nanoseconds per unit of the time axis, for absolute times.
NS_PER_UNIT = {"ns": 1, "us": 1_000, "\u00b5s": 1_000, "\u03bcs": 1_000, "ms": 1_000_000,
               "s": 1_000_000_000, "min": 60_000_000_000, "h": 3_600_000_000_000}

# A column holding at most this many samples gets the samples themselves.
FEW = 2


def pyplot(user: str) -> Any:
    """matplotlib.pyplot, or the ImportError that names the extra."""
    return require("matplotlib.pyplot", "plot", user)


def pixel_width(ax: Axes) -> int:
    """The width of the axes' drawing area in pixels of the figure."""
    return max(1, int(round(ax.get_window_extent().width)))


def line_points(ch: Channel, columns: int, start: Any, stop: Any) -> tuple[npt.NDArray[np.int64],
                                                                            npt.NDArray[np.float64], bool]:
    """The positions and values a line of the range over `columns` pixel
    columns is drawn through: every sample where a column holds few, else
    per column its first, smallest, largest and last sample in the order
    they come. The bool: whether these are the samples themselves."""
    a, b = sample_range(ch, start, stop)
    if b - a <= FEW * columns:
        return np.arange(a, b, dtype=np.int64), ch.read_samples(a, b), True
    o = overview(ch, columns, a, b, index=True)
    last_index = np.append(o.first_index[1:], o.stop) - 1
    at = np.stack([o.first_index, o.minimum_index, o.maximum_index, last_index], axis=1)
    values = np.stack([o.first, o.minimum, o.maximum, o.last], axis=1)
    order = np.argsort(at, axis=1, kind="stable")
    return (np.take_along_axis(at, order, axis=1).ravel(), np.take_along_axis(values, order, axis=1).ravel(),
            False)


def times_of(ch: Channel, at: npt.NDArray[np.int64], absolute: bool) -> npt.NDArray[Any]:
    """The times of samples `at`: i * dt + offset as the time axis has them,
    or with `absolute` start_time plus that (datetime64[ns])."""
    dt, offset = time_axis(ch)
    t = at.astype(np.float64) * dt + offset
    if not absolute:
        return t
    ns: npt.NDArray[np.datetime64] = np.datetime64(start_of(ch), "ns") + np.rint(t * ns_per_unit(ch)).astype(
        "timedelta64[ns]")
    return ns


def start_of(ch: Channel) -> datetime.datetime:
    if ch.start_time is None:
        raise ValueError(f"'{_name(ch)}' has no start time, which absolute_time needs")
    return ch.start_time


def ns_per_unit(ch: Channel) -> int:
    unit = NS_PER_UNIT.get(ch.time_unit or "")
    if unit is None:
        raise ValueError(f"time unit {ch.time_unit!r} of '{_name(ch)}' is not one of {', '.join(NS_PER_UNIT)}")
    return unit


def _name(ch: Channel) -> str:
    return os.fsdecode(ch.path)


def relative_bound(ch: Channel, bound: Any, absolute: bool) -> float | None:
    """A bound of the plotted range on the channel's own time axis: as given
    for relative time, from a date and time (datetime, numpy datetime64 or
    ISO text) for absolute time."""
    if bound is None:
        return None
    if not absolute:
        return float(bound)
    at = int(np.datetime64(bound, "ns").astype(np.int64)) - int(np.datetime64(start_of(ch), "ns").astype(np.int64))
    return float(at) / ns_per_unit(ch)


def label_of(ch: Channel) -> str:
    name = ch.name if ch.name else "value"
    return f"{name} [{ch.unit}]" if ch.unit else name


def time_label(channels: Sequence[Channel], absolute: bool) -> str:
    if absolute:
        return "time (recorder's local time)"
    units = {ch.time_unit for ch in channels}
    unit = units.pop() if len(units) == 1 else None
    return f"time [{unit}]" if unit else "time"


def title_of(ch: Channel) -> str:
    name = ch.name if ch.name else _name(ch)
    if ch.start_time_text is None:
        return f"{name}, start time unknown"
    return f"{name}, started {ch.start_time_text}"


def draw(ch: Channel, ax: Axes, start: Any, stop: Any, absolute: bool, **style: Any) -> None:
    """The channel's line on `ax` at its pixel width."""
    at, values, samples = line_points(ch, pixel_width(ax), relative_bound(ch, start, absolute),
                                      relative_bound(ch, stop, absolute))
    style.setdefault("linewidth", 0.8)
    if samples and 0 < len(at) <= pixel_width(ax) // 8:
        style.setdefault("marker", ".")  # so few that each sample shows
    ax.plot(times_of(ch, at, absolute), values, label=label_of(ch), **style)
    ax.set_ylabel(label_of(ch))


def plot_channel(ch: Channel, ax: Axes | None = None, start: Any = None, stop: Any = None, *,
                 absolute_time: bool = False, **style: Any) -> Axes:
    """Channel.plot(): the channel's line on `ax` (the current axes of
    pyplot when None), titled with its name and start time, axes labelled
    with their units. start and stop as Channel.overview() takes times
    (dates and times with absolute_time). Returns the axes."""
    if ax is None:
        ax = pyplot("Channel.plot()").gca()
    draw(ch, ax, start, stop, absolute_time, **style)
    ax.set_xlabel(time_label([ch], absolute_time))
    ax.set_title(title_of(ch))
    return ax


def as_channels(sources: StrOrBytesPath | Channel | Iterable[StrOrBytesPath | Channel]) -> list[Channel]:
    from ._channel import Channel
    if isinstance(sources, (str, bytes, os.PathLike, Channel)):
        sources = [sources]
    return [s if isinstance(s, Channel) else Channel(s) for s in sources]


def plot(sources: StrOrBytesPath | Channel | Iterable[StrOrBytesPath | Channel], *, start: Any = None,
         stop: Any = None, absolute_time: bool = False, figure: Figure | None = None,
         figsize: tuple[float, float] | None = None) -> Figure:
    """marloxio.plot(): the channels of the files (paths or Channels)
    stacked, one row each, on one shared time axis: each channel's own time
    axis (relative), or with ``absolute_time=True`` its start time plus it,
    so that recordings of one run line up in time. start and stop bound the
    range drawn (times; dates and times with absolute_time). Draws into
    `figure` (a new pyplot figure when None, `figsize` in inches) and
    returns it. Needs matplotlib (``marlox[plot]``)."""
    channels = as_channels(sources)
    if not channels:
        raise ValueError("plot() needs at least one recording")
    if figure is None:
        figure = pyplot("marloxio.plot()").figure(figsize=figsize or (10, 1.2 + 1.8 * len(channels)))
    axes = figure.subplots(len(channels), 1, sharex=True, squeeze=False)[:, 0]
    _margins(figure, len(channels))
    for ch, ax, colour in zip(channels, axes, _colours(len(channels))):
        draw(ch, ax, start, stop, absolute_time, color=colour)
        ax.set_title(title_of(ch), fontsize="medium", loc="left")
    axes[-1].set_xlabel(time_label(channels, absolute_time))
    return figure


def _margins(figure: Figure, rows: int) -> None:
    """Room for the labels, titles and tick labels, in inches: the axes'
    widths in pixels are then known before anything is drawn."""
    w, h = figure.get_size_inches()
    left, right, bottom, top, gap = 0.95, 0.25, 0.55, 0.35, 0.5
    row = (h - bottom - top - (rows - 1) * gap) / rows
    if w <= left + right or row <= 0:
        return  # too small for margins of this size: matplotlib's own
    figure.subplots_adjust(left=left / w, right=1 - right / w, bottom=bottom / h, top=1 - top / h,
                           hspace=gap / row)


def _colours(n: int) -> list[str]:
    return [f"C{k % 10}" for k in range(n)]
