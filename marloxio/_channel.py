"""One raw file's channel: read() and the class Channel.

A channel is one recording as it was when read() opened it: its identity,
(device, inode, size, mtime_ns, ctime_ns) of the file then, is compared after
every later read from the file, and any difference raises RawFileError "the
file changed since it was opened", so that no read ever hands out another
recording's samples. Between reads a channel holds no descriptor.
"""

from __future__ import annotations

import datetime
import json
import operator
import os
import stat
from collections.abc import Callable, Iterator
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
import numpy.typing as npt

from . import _core
from ._errors import RawFileError, StrOrBytesPath, path_text
from ._fields import decode_text, field_reasons, parse_start_time, positions, require, summary_texts
from ._overview import Overview, overview
from ._plot import plot_channel
from ._recording import CHANGED, Identity, as_array, identity, open_recording

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    import pandas as pd
    import pyarrow as pa

__all__ = ["Channel", "read"]



# --- the channel -------------------------------------------------------------------

class Channel:
    """The channel of one raw file: samples, time axis and what the file says
    about them. Made by :func:`read` (``Channel(path)`` is the same).

    Opening reads the keys only: ``len(ch)`` and every property come from
    them. Samples are decoded when asked: ``ch.samples`` and ``ch.time`` all
    of them, once; ``read_samples()``, ``read_time()`` and ``iter_chunks()``
    a range at a time, in memory that does not grow with the file. The file
    is open only while a range is read from it (or until iter_chunks()
    ends), so thousands of channels hold no descriptor. After every read the
    file must still be the one read() opened (the same device, inode, size,
    modification and change time), else RawFileError "the file changed
    since it was opened": a file rewritten or replaced since never lends
    its samples. A channel pickles as its path and that identity, and is
    opened again, and checked, when unpickled.

    Texts are ``str``: UTF-8 when every text of the file is valid UTF-8, else
    Windows-1252, or ``encoding=`` (``text_encoding`` says which); a field
    that does not read is None and its reason is in ``warnings``. A cut file
    gives its whole samples (see :func:`read`); type codes 1 to 8 read.

    >>> ch = marloxio.read("pressure.raw")
    >>> ch.name, ch.unit, ch.dt, len(ch)
    ('Pressure', 'bar', 0.001, 2000)
    """

    __slots__ = ("path", "name", "unit", "time_unit", "dt", "time_offset", "start_time", "comment",
                 "type_code", "bits", "complete", "warnings", "text_encoding", "_recording", "_samples",
                 "_time", "_summary", "_stored", "_reasons", "_words", "_identity", "_encoding", "_strict")

    path: str | bytes
    name: str | None
    unit: str | None
    time_unit: str | None
    dt: float | None
    time_offset: float | None
    start_time: datetime.datetime | None
    comment: str | None
    type_code: int
    bits: int
    complete: bool
    warnings: list[str]
    text_encoding: str

    def __init__(self, path: StrOrBytesPath, *, encoding: str | None = None, strict: bool = False) -> None:
        recording, fspath, ident = open_recording(path, strict)
        s: dict[str, Any] = json.loads(recording.summary_json())
        # The file is opened again when samples are read: a channel that is
        # only looked at holds no descriptor.
        recording.close()
        self._recording = recording
        self._identity = ident
        self._encoding = encoding
        self._strict = strict
        self._summary = s
        self._time: npt.NDArray[np.float64] | None = None
        self._samples: npt.NDArray[np.float64] | None = None
        # The stored bytes of the texts, compared as bytes by merge().
        self._stored, self.text_encoding = summary_texts(s, encoding)
        # Why a field did not read, in words and as the reader says it.
        self._words = recording.field_words()
        self._reasons = field_reasons(s.get("warnings", []), self._words)

        def text(key: str) -> str | None:
            stored = self._stored.get(key)
            return None if stored is None else decode_text(stored, self.text_encoding)

        self.path = fspath
        self.name = text("name")
        self.unit = text("unit")
        self.time_unit = text("time_unit")
        self.comment = text("comment")
        # The reader's doubles, a NaN with its sign and payload.
        self.dt, self.time_offset = recording.time_axis()
        self.start_time = parse_start_time(s.get("start_time"))
        # The reader has read both to check the sample block.
        self.type_code = int(s["type_code"])
        self.bits = int(s["bits"])
        # A summary without the flag cannot tell; it says nothing against the file.
        self.complete = bool(s.get("complete", True))
        self.warnings = list(s.get("warnings", []))

    @property
    def start_time_text(self) -> str | None:
        """The start time as the file's date and time say it, ISO 8601
        ("2024-03-15T10:30:12.5"), every digit of the fraction kept; None
        when absent. The text of the Arrow and Parquet metadata."""
        text = self._summary.get("start_time")
        return text if isinstance(text, str) else None

    # --- the file it was read from

    def check_unchanged(self) -> None:
        """Raises RawFileError "the file changed since it was opened" when
        the file at ``path`` is not the one read() opened any more (another
        device, inode, size, modification or change time): a writer that
        has read every sample it needs calls it before placing its output."""
        if self._identity is not None and identity(self.path) != self._identity:
            raise RawFileError(self.path, CHANGED)

    def _read(self, call: Callable[[], Any]) -> Any:
        """call(), a read of the core's from the file, then the check that
        the file is still the one read: the reader's failure is told as the
        file's (a file that went away or shrank), as its change when it
        changed."""
        try:
            result = call()
        except _core.ReaderError as e:
            self.check_unchanged()
            raise RawFileError.of_reader(self.path, e) from None
        self.check_unchanged()
        return result

    def __reduce__(self) -> tuple[Callable[..., Channel], tuple[Any, ...]]:
        if self._identity is None:
            raise TypeError(f"the channel of '{path_text(self.path)}' cannot be pickled: it was read from "
                            "a pipe or device, whose bytes cannot be read again")
        return _reopen, (self.path, self._encoding, self._identity, self._strict)

    # --- the arrays

    @property
    def samples(self) -> npt.NDArray[np.float64]:
        """The samples, float64, read-only: bit for bit the reader's values,
        decoded from the file on first use (8 bytes a sample), the same
        array after. Raises RawFileError when the file cannot be read any
        more or changed, MemoryError.

        >>> marloxio.read("pressure.raw").samples[:2]
        array([2.49275185, 2.51319926])
        """
        a = self._samples
        if a is None:
            a = self._samples = as_array(self._read(self._recording.samples))
        return a

    @property
    def time(self) -> npt.NDArray[np.float64]:
        """The time axis, float64, read-only: ``i * dt + time_offset`` for
        sample i, exactly as the reader computes it (made on first use).
        Raises RawFileError when the interval or the offset does not read.

        >>> marloxio.read("pressure.raw").time[:3]
        array([0.   , 0.001, 0.002])
        """
        t = self._time
        if t is None:
            try:
                block = self._recording.time()
            except _core.ReaderError as e:
                raise RawFileError.of_reader(self.path, e) from None
            t = self._time = as_array(block)
        return t

    def __len__(self) -> int:
        return len(self._recording)

    # --- ranges, decoded when asked

    def _range(self, start: int | None, stop: int | None) -> tuple[int, int]:
        return positions(len(self), start, stop, self.path)

    def read_samples(self, start: int | None = 0, stop: int | None = None) -> npt.NDArray[np.float64]:
        """Samples start .. stop - 1 as a new float64 array, decoded from the
        file alone (or taken from ``samples`` once that is there): bit for
        bit ``samples[start:stop]``. Bounds count as a slice's (None: the
        end; negative: from the end; stop before start: empty), but one
        beyond the samples raises IndexError instead of being cut. Raises
        RawFileError when the file cannot be read any more or changed,
        OSError (EMFILE) when no descriptor is left to open it.

        >>> ch = marloxio.read("pressure.raw")
        >>> ch.read_samples(1000, 1003)
        array([2.49824519, 2.49885556, 2.50648518])
        """
        a, b = self._range(start, stop)
        out = np.empty(b - a, dtype=np.float64)
        if self._samples is not None:
            out[:] = self._samples[a:b]
            return out
        try:
            self._read(lambda: self._recording.fill_samples(a, out))
        finally:
            self._recording.close()
        return out

    def read_time(self, start: int | None = 0, stop: int | None = None) -> npt.NDArray[np.float64]:
        """The times of samples start .. stop - 1 (bounds as read_samples()),
        a new float64 array: bit for bit ``time[start:stop]``. Raises
        RawFileError when the interval or the offset does not read.

        >>> marloxio.read("pressure.raw").read_time(-2)
        array([1.998, 1.999])
        """
        a, b = self._range(start, stop)
        out = np.empty(b - a, dtype=np.float64)
        try:
            self._recording.fill_time(a, out)
        except _core.ReaderError as e:
            raise RawFileError.of_reader(self.path, e) from None
        return out

    def iter_chunks(self, size: int) -> Iterator[tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]]:
        """(time, values) pairs of new float64 arrays for consecutive ranges
        of at most `size` samples, from the first sample to the last, each
        decoded when its turn comes: the channel goes by in the memory of
        the chunks kept. Raises ValueError for a size below 1, RawFileError
        as read_time() and read_samples() do (a file that changed between
        two chunks included).

        >>> for t, v in marloxio.read("pressure.raw").iter_chunks(500):
        ...     print(len(t), round(v.max(), 3))
        500 3.006
        500 3.005
        500 3.008
        500 3.009
        """
        size = operator.index(size)
        if size < 1:
            raise ValueError(f"a chunk holds at least 1 sample, not {size}")
        return self._chunks(size)

    def _chunks(self, size: int) -> Iterator[tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]]:
        n = len(self)
        try:
            for start in range(0, n, size):
                stop = min(n, start + size)
                values = np.empty(stop - start, dtype=np.float64)
                self._read(lambda: self._recording.fill_samples(start, values))
                yield self.read_time(start, stop), values
        finally:
            self._recording.close()

    def overview(self, bins: int, start: float | None = None, stop: float | None = None, *,
                 index: bool = False) -> Overview:
        """First, last, minimum and maximum of each of at most `bins` bins of
        the samples with start <= time <= stop (positions with index=True),
        straight from the file; as numbers what numpy finds over each bin
        (marloxio.Overview). A file cut short meanwhile raises RawFileError
        "the file changed since it was opened".

        >>> marloxio.read("pressure.raw").overview(2000, 0.5, 1.0).exact
        True
        """
        return overview(self, bins, start, stop, index=index)

    def plot(self, ax: Axes | None = None, start: Any = None, stop: Any = None, *, absolute_time: bool = False,
             **style: Any) -> Axes:
        """Draws the channel with matplotlib on `ax` (pyplot's current axes
        when None) at its pixel width, from the overview where a pixel holds
        many samples, the samples where few; units on the axes, name and
        start time in the title (marloxio._plot). Needs ``marlox[plot]``."""
        return plot_channel(self, ax, start, stop, absolute_time=absolute_time, **style)

    def __array__(self, dtype: npt.DTypeLike | None = None, copy: bool | None = None) -> npt.NDArray[Any]:
        a = self.samples
        if dtype is not None and np.dtype(dtype) != a.dtype:
            if copy is False:
                raise ValueError("the samples are float64: another dtype needs a copy")
            return a.astype(dtype)
        return a.copy() if copy else a

    def __repr__(self) -> str:
        unit = f" [{self.unit}]" if self.unit is not None else ""
        every = f"every {self.dt!r} {self.time_unit or ''}".rstrip() if self.dt is not None else "interval unknown"
        start = self.start_time_text if self.start_time_text is not None else "start unknown"
        cut = ", incomplete" if not self.complete else ""
        return (f"<marloxio.Channel {self.name!r}{unit}: {len(self)} samples {every}, {start}{cut}, "
                f"from '{path_text(self.path)}'>")

    # --- conversions

    def to_pandas(self, index: Literal["time", "datetime"] = "time") -> pd.Series:
        """The samples as a pandas Series named after the channel, on the
        time axis (index "time", in the time unit) or, with
        ``index="datetime"``, on start_time + time (a DatetimeIndex; ValueError
        when the start time is unknown). ``attrs``: unit, time_unit, dt,
        time_offset, start_time, path. Needs pandas (``marlox[pandas]``). The
        arrays are not copied; with pandas' copy-on-write (pandas 3) the
        first change of a value copies them, before that (pandas 2) the
        Series is read-only.

        >>> s = marloxio.read("pressure.raw").to_pandas()
        >>> s.index.name, s.attrs["unit"]
        ('time', 'bar')
        """
        from ._pandas import to_series

        return to_series(self, index)

    def to_arrow(self) -> pa.Table:
        """A pyarrow Table of two float64 columns over the same memory:
        "time" and the values, named after the channel ("value" when it has
        no name or is named "time", so no two columns share a name; the
        field's metadata "name" then holds the channel's). The time field's
        metadata holds unit (the time unit), the value field's unit and
        time_unit; the schema's dt, time_offset (shortest round-trip text),
        start_time (ISO 8601, as the file says it) and source (the path's
        bytes); a field that does not read is left out. Raises RawFileError
        when the time axis does not read. Needs pyarrow (``marlox[arrow]``).

        >>> t = marloxio.read("pressure.raw").to_arrow()
        >>> t.column_names, t.schema.metadata[b"dt"]
        (['time', 'Pressure'], b'0.001')
        """
        from ._arrow import to_table

        return to_table(self)

    def to_parquet(self, path: StrOrBytesPath, *, compression: str = "zstd") -> None:
        """Writes :meth:`to_arrow`'s table as a Parquet file (zstd), its
        metadata kept, one row group of 2**20 rows at a time decoded from the
        file: memory stays the same whatever the recording's length. The
        encodings are chosen for recordings: a 200 MB file of 100 M int16
        samples becomes about 210 MB. A regular file (or a new name) is
        written under a temporary name beside it and renamed when complete,
        and temporaries that earlier writes of the same name left behind are
        removed; a device or FIFO (``/dev/stdout``) is written straight into.
        Raises RawFileError when the time axis does not read or the file
        changed. Needs pyarrow (``marlox[arrow]``).

        >>> marloxio.read("pressure.raw").to_parquet("pressure.parquet")
        """
        from ._arrow import channel_schema, write_parquet
        from ._atomic import write_atomic

        user = "Channel.to_parquet()"
        require("pyarrow.parquet", "arrow", user)
        schema = channel_schema(self, user=user)
        write_atomic(path, lambda f: write_parquet(self, f, schema, compression=compression, user=user),
                     clear_leftovers=True)


def _reopen(path: str | bytes, encoding: str | None, ident: Identity | None, strict: bool = False) -> Channel:
    """An unpickled channel: the file opened again, which must still be the
    one the pickled channel was read from."""
    ch = Channel(path, encoding=encoding, strict=strict)
    if ch._identity != ident:
        raise RawFileError(path, CHANGED)
    return ch


def read(path: StrOrBytesPath, *, encoding: str | None = None, strict: bool = False) -> Channel:
    """Opens the channel of a raw file (str, bytes or os.PathLike) and reads
    its keys, the interpreter lock released meanwhile; no sample is decoded
    until asked for (Channel.samples, read_samples(), ...).

    encoding: the texts' codec (default: see :class:`Channel`). A file cut
    short gives its whole samples, ``complete`` False and the warning "cut
    short: 9 500 of 10 000 samples recovered"; strict=True refuses it.

    Raises FileNotFoundError, IsADirectoryError, PermissionError (errno and
    filename set) before the reader runs, RawFileError for a file the reader
    rejects, ValueError for a path with a zero byte, MemoryError.

    >>> ch = marloxio.read("pressure.raw")
    >>> ch.samples.dtype, ch.time[1]
    (dtype('float64'), np.float64(0.001))
    """
    return Channel(path, encoding=encoding, strict=strict)
