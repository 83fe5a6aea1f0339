# marloxio's Arrow C stream (marloxio/_stream.cpp). Private: marloxio's scan
# is its only user.
from collections.abc import Sequence
from typing import Any, final

# (path, shown, summary_json, file, channel, unit, first, stop, dt, offset,
#  start_ns, ns_per_unit, has_identity, dev, ino, size, mtime_ns, ctime_ns)
Piece = tuple[bytes, str, str, str, str, str, int, int, float, float, int, float, bool, int, int, int, int, int]

@final
class Plan:
    """What a scan reads: pieces of recordings, batches of at most batch_rows
    rows, the datetime column or not, and how many batches a stream fills
    at once on threads of its own (1: each in get_next)."""
    def __init__(self, pieces: Sequence[Piece], batch_rows: int, datetime: bool, threads: int = 1) -> None: ...
    def schema(self, columns: Sequence[str] | None = None, /) -> Any:
        """An "arrow_schema" capsule of those columns (None: all)."""
    def stream(self, columns: Sequence[str] | None = None, /) -> Any:
        """A new "arrow_array_stream" capsule of those columns (None: all)."""
    def rows(self) -> int: ...
