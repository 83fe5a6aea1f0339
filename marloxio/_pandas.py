"""A channel as a pandas Series: Channel.to_pandas()."""

from __future__ import annotations

from typing import TYPE_CHECKING, Literal

import numpy as np
import numpy.typing as npt

from ._errors import path_text
from ._fields import require

if TYPE_CHECKING:
    import pandas as pd

    from ._channel import Channel

__all__ = ["NS_PER_UNIT", "datetimes", "to_series"]

# Nanoseconds per unit of the time axis, for index="datetime".
NS_PER_UNIT = {"ns": 1, "us": 1_000, "\u00b5s": 1_000, "\u03bcs": 1_000, "ms": 1_000_000,
                "s": 1_000_000_000, "min": 60_000_000_000, "h": 3_600_000_000_000}


def datetimes(ch: Channel) -> npt.NDArray[np.datetime64]:
    """start_time + time as datetime64[ns], each time rounded to the
    nearest nanosecond."""
    where = path_text(ch.path)
    if ch.start_time is None:
        raise ValueError(f"'{where}' has no start time, which index='datetime' needs")
    ns_per_unit = NS_PER_UNIT.get(ch.time_unit or "")
    if ns_per_unit is None:
        raise ValueError(f"time unit {ch.time_unit!r} of '{where}' is not one of "
                         f"{', '.join(NS_PER_UNIT)}")
    start = int(np.datetime64(ch.start_time, "ns").astype(np.int64))
    ns = np.rint(ch.time * float(ns_per_unit))
    limit = 2.0 ** 63
    if len(ns) and not (np.isfinite(ns).all() and -limit < ns.min() and ns.max() < limit
                        and -(2 ** 63) < start + int(ns.min()) and start + int(ns.max()) < 2 ** 63):
        raise ValueError(f"the times of '{where}' do not fit datetime64[ns] from its start time")
    return (start + ns.astype(np.int64)).view("datetime64[ns]")


def to_series(ch: Channel, index: Literal["time", "datetime"]) -> pd.Series:
    """What Channel.to_pandas() documents."""
    pd_ = require("pandas", "pandas", "Channel.to_pandas()")
    if index == "time":
        axis = pd_.Index(ch.time, name="time", copy=False)
    elif index == "datetime":
        axis = pd_.DatetimeIndex(datetimes(ch), name="time")
    else:
        raise ValueError(f"index must be 'time' or 'datetime', not {index!r}")
    # The samples are the reader's read-only memory. The Series handed
    # out is a shallow copy of one that stays alive with it: under
    # pandas' copy-on-write the first write into either copies the
    # values, so the Series can be changed like any other and the
    # channel's samples stay as read.
    base = pd_.Series(ch.samples, index=axis, name=ch.name, copy=False)
    series = base.copy(deep=False)
    series._marloxio_base = base
    series.attrs.update({"unit": ch.unit, "time_unit": ch.time_unit, "dt": ch.dt,
                         "time_offset": ch.time_offset, "start_time": ch.start_time, "path": ch.path})
    return series
