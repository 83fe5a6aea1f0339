"""Output: a binary file over a descriptor that someone else owns, as the
package's writers see it (the atomic writer hands them one)."""

from __future__ import annotations

import os
from typing import Any

__all__ = ["Output"]

_BLOCK = 1 << 20


class Output:
    """A binary file as the writers see it: write(), tell(), flush(), over a
    descriptor that its owner (the atomic writer) keeps: close() leaves it
    open. Small writes are gathered into blocks of 1 MiB; tell() counts the
    bytes written, so it works on a pipe too. fileno() and wrote() are for a
    writer that writes the descriptor itself."""

    def __init__(self, fd: int) -> None:
        self._fd = fd
        self._pending = bytearray()
        self._written = 0
        self.closed = False

    def writable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return False

    def readable(self) -> bool:
        return False

    def write(self, data: Any) -> int:
        view = memoryview(data).cast("B")
        n = len(view)
        if len(self._pending) + n < _BLOCK:
            self._pending += view
        else:
            self._drain()
            self._put(view)
        self._written += n
        return n

    def tell(self) -> int:
        return self._written

    def fileno(self) -> int:
        """The descriptor, for a writer that writes to it on its own (a
        native one, which leaves the interpreter alone): what was written so
        far is out first, and the writer tells what it added by wrote()."""
        self._drain()
        return self._fd

    def wrote(self, n: int) -> None:
        """Counts `n` bytes written straight to the descriptor."""
        self._written += n

    def flush(self) -> None:
        self._drain()

    def close(self) -> None:
        if not self.closed:
            self._drain()
            self.closed = True

    def __enter__(self) -> Output:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _drain(self) -> None:
        if self._pending:
            self._put(memoryview(self._pending))
            self._pending = bytearray()

    def _put(self, view: memoryview) -> None:
        while len(view):
            view = view[os.write(self._fd, view):]
