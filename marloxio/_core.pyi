# The native core of marloxio (marloxio/_core.cpp). Private: the package's
# modules are its only users.
import os
from collections.abc import Sequence
from typing import final

class ReaderError(ValueError):
    """A file the reader rejects; the only argument is the reader's message,
    the attribute ``words`` (when there) the same in words."""
    words: str

@final
class Block:
    """A one-dimensional float64 buffer (read-only for a recording's samples
    and times, writable for merge's results)."""
    def __buffer__(self, flags: int, /) -> memoryview: ...

@final
class Recording:
    """One raw file, its keys read at once and its samples when asked (the
    interpreter lock released meanwhile)."""
    def __init__(self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes], *, strict: bool = False) -> None:
        """strict=True refuses a cut file, whose whole samples are read otherwise."""
    def __len__(self) -> int: ...
    def summary_json(self) -> str:
        """marlox-info --json's object with minimum and maximum null."""
    def field_words(self) -> dict[str, str]:
        """{key: words} for the summary's fields (name, unit, time_unit,
        interval, time_offset) that do not read."""
    def info_json(self) -> str:
        """marlox-info --json's object, the samples streamed once for the value range."""
    def samples(self) -> Block:
        """Every sample, decoded on the first call, the same memory after."""
    def time(self) -> Block: ...
    def fill_samples(self, first: int, out: object, /) -> None:
        """Samples first .. first + len(out) - 1 into a writable float64 buffer."""
    def fill_time(self, first: int, out: object, /) -> None:
        """Their times into a writable float64 buffer."""
    def overview(self, first: int, count: int, bins: int, time: object, first_values: object, last: object,
                 minimum: object, maximum: object, minimum_at: object, maximum_at: object, /) -> None:
        """The overview of samples first .. first + count - 1 in `bins` bins
        into writable buffers of `bins` entries (float64, the positions
        int64), each None when not wanted."""
    def write_table(self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes], /) -> None:
        """marlox-convert's table, block by block from the file."""
    def time_axis(self) -> tuple[float | None, float | None]:
        """(interval, offset) as read, None for one that does not read; a NaN keeps its bits."""
    def close(self) -> None:
        """Lets go of the file; a read that needs it opens it again."""

def merge(sources: Sequence[tuple[object, float, float]], /) -> tuple[Block, Block]:
    """(samples, interval, offset) per channel -> (row times, values: one
    column per channel, one after the other, NaN for a blank cell)."""
