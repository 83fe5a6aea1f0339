# The native core of marloxio (marloxio/_core.cpp). Private: the package's
# modules are its only users.
import os
from collections.abc import Sequence
from typing import final

class ReaderError(ValueError):
    """A file the reader rejects; the only argument is the reader's message."""

@final
class Block:
    """A one-dimensional float64 buffer (read-only for a recording's samples
    and times, writable for merge's results)."""
    def __buffer__(self, flags: int, /) -> memoryview: ...

@final
class Recording:
    """One raw file, read once (the interpreter lock released meanwhile)."""
    def __init__(self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None: ...
    def __len__(self) -> int: ...
    def summary_json(self) -> str: ...
    def samples(self) -> Block: ...
    def time(self) -> Block: ...

def merge(sources: Sequence[tuple[object, float, float]], /) -> tuple[Block, Block]:
    """(samples, interval, offset) per channel -> (row times, values: one
    column per channel, one after the other, NaN for a blank cell)."""
