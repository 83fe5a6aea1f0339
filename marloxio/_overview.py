"""The overview of a channel: first, last, minimum and maximum per bin.

A line drawn on W pixel columns needs, per column, only the first, last,
smallest and largest sample that falls into it; with those four the picture
is the same as with every sample (M4). :func:`overview` computes them
straight from the file (read in chunks, on several threads for big ranges), exact:
each is, as a number, what numpy finds over the bin's decoded samples.
"""

from __future__ import annotations

import math
import operator
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from ._errors import RawFileError, path_text

if TYPE_CHECKING:
    import pandas as pd

    from ._channel import Channel

__all__ = ["Overview", "overview", "sample_range"]


@dataclass(frozen=True, eq=False)
class Overview:
    """What :meth:`Channel.overview` gives: one entry per bin, in order.

    ``time`` is the time of each bin's first sample, ``first`` and ``last``
    its first and last sample, ``minimum`` and ``maximum`` its extremes with
    NaN samples skipped (NaN for a bin of NaN only), all float64;
    ``first_index``, ``minimum_index`` and ``maximum_index`` (int64) are the
    sample positions of the bin's first sample and of a sample with its
    minimum and maximum. Bin k holds samples ``first_index[k]`` up to, not
    including, the next bin's first (``stop`` after the last bin).

    >>> o = marloxio.read("pressure.raw").overview(4)
    >>> len(o), o.first_index, o.stop
    (4, array([   0,  500, 1000, 1500]), 2000)
    """

    time: npt.NDArray[np.float64]
    first: npt.NDArray[np.float64]
    last: npt.NDArray[np.float64]
    minimum: npt.NDArray[np.float64]
    maximum: npt.NDArray[np.float64]
    first_index: npt.NDArray[np.int64]
    minimum_index: npt.NDArray[np.int64]
    maximum_index: npt.NDArray[np.int64]
    stop: int
    name: str | None = None
    unit: str | None = None
    time_unit: str | None = None

    def __len__(self) -> int:
        return len(self.time)

    @property
    def start(self) -> int:
        """The range's first sample."""
        return int(self.first_index[0]) if len(self) else self.stop

    @property
    def counts(self) -> npt.NDArray[np.int64]:
        """How many samples each bin holds."""
        return np.diff(self.first_index, append=self.stop)

    @property
    def exact(self) -> bool:
        """Whether every bin holds one sample: the overview is the samples."""
        return len(self) == self.stop - self.start

    def to_pandas(self) -> pd.DataFrame:
        """The four columns first, last, minimum, maximum on the time of each
        bin's first sample (index "time"); ``attrs``: name, unit, time_unit.
        Needs pandas (``marlox[pandas]``)."""
        from ._fields import require
        pd_ = require("pandas", "pandas", "Overview.to_pandas()")
        frame = pd_.DataFrame({"first": self.first, "last": self.last, "minimum": self.minimum,
                               "maximum": self.maximum}, index=pd_.Index(self.time, name="time"))
        frame.attrs.update(name=self.name, unit=self.unit, time_unit=self.time_unit)
        return frame

    def __repr__(self) -> str:
        return (f"<marloxio.Overview of {self.name!r}: {len(self)} bins over samples "
                f"{self.start} to {self.stop}>")


def sample_time(i: int, dt: float, offset: float) -> float:
    """The time of sample i, as the reader computes it: one rounded
    multiplication, then one rounded addition."""
    return float(i) * dt + offset


def _first_at_or_after(t: float, n: int, dt: float, offset: float, after: bool) -> int:
    """The first sample (0 .. n) whose time is >= t, or > t when `after`."""
    def past(i: int) -> bool:
        x = sample_time(i, dt, offset)
        return x > t if after else x >= t

    guess = (t - offset) / dt
    if math.isnan(guess):
        raise ValueError(f"no sample time can be compared with {t!r}")
    i = 0 if guess <= 0 else n if guess >= n else math.ceil(guess)
    while i > 0 and past(i - 1):
        i -= 1
    while i < n and not past(i):
        i += 1
    return i


def sample_range(ch: Channel, start: float | None, stop: float | None, *, index: bool = False) -> tuple[int, int]:
    """[first, last) sample positions of a range given as times (the
    samples whose times t satisfy start <= t <= stop, as pandas' ``.loc``
    slices a sorted index; None: from the first or to the last; a range
    beyond the recording is cut to it) or, with index=True, as positions
    (as Channel.read_samples() takes them, IndexError beyond the samples)."""
    if index:
        return ch._range(None if start is None else operator.index(start),  # type: ignore[arg-type]
                         None if stop is None else operator.index(stop))  # type: ignore[arg-type]
    n = len(ch)
    if start is None and stop is None:
        return 0, n
    dt, offset = time_axis(ch)
    if not (math.isfinite(dt) and dt > 0 and math.isfinite(offset)):
        raise ValueError(f"'{path_text(ch.path)}' has the interval {dt!r} and the offset {offset!r}: a time "
                         "range needs a positive interval and a finite offset (index=True takes positions)")
    a = 0 if start is None else _first_at_or_after(float(start), n, dt, offset, after=False)
    b = n if stop is None else _first_at_or_after(float(stop), n, dt, offset, after=True)
    return a, max(a, b)


def time_axis(ch: Channel) -> tuple[float, float]:
    """The interval and the offset, or the RawFileError of the field that does
    not read (as Channel.read_time() raises it)."""
    ch.read_time(0, 0)
    assert ch.dt is not None and ch.time_offset is not None
    return ch.dt, ch.time_offset


def bin_starts(first: int, count: int, bins: int) -> npt.NDArray[np.int64]:
    """first + floor(k * count / bins) for every bin k, without the product
    k * count, which could pass int64 for long recordings."""
    k = np.arange(bins, dtype=np.int64)
    q, r = divmod(count, bins) if bins else (0, 0)
    return first + k * q + (k * r) // max(bins, 1)


def overview(ch: Channel, bins: int, start: Any = None, stop: Any = None, *, index: bool = False) -> Overview:
    """Channel.overview(): the overview of a range in at most `bins` bins."""
    bins = operator.index(bins)
    if bins < 1:
        raise ValueError(f"an overview has at least 1 bin, not {bins}")
    a, b = sample_range(ch, start, stop, index=index)
    count = b - a
    nb = min(bins, count)
    time = np.empty(nb)
    first, last, minimum, maximum = np.empty(nb), np.empty(nb), np.empty(nb), np.empty(nb)
    minimum_index = np.empty(nb, dtype=np.int64)
    maximum_index = np.empty(nb, dtype=np.int64)
    # A read of the file like any other: it must still be the one read.
    try:
        ch._read(lambda: ch._recording.overview(a, count, nb, time, first, last, minimum, maximum,
                                                minimum_index, maximum_index))
    finally:
        ch._recording.close()
    return Overview(time, first, last, minimum, maximum, bin_starts(a, count, nb), minimum_index, maximum_index,
                    b, ch.name, ch.unit, ch.time_unit)
