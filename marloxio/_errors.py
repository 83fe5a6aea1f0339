"""Every exception of the package, and the path types it takes.

Lowest of the package's modules: it imports nothing of marloxio, so every
other module may raise what is defined here.
"""

from __future__ import annotations

import os
from typing import Any, Union

__all__ = ["ExportInterrupted", "ExportUsageError", "RawFileError"]

# What read(), info() and to_parquet() accept as a path, as open() does.
StrOrBytesPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def path_text(path: StrOrBytesPath) -> str:
    """A path as messages show it: bytes decoded as file names are."""
    return os.fsdecode(path)


class RawFileError(ValueError):
    """A file the reader rejects. ``path`` is the path as given (after
    ``os.fspath``), ``reason`` the reader's own message (the same text as
    the programs and the module marlox give, for code that matches on it),
    ``words`` what is wrong said for people: which field, of which key, what
    stands there (None when the reason says it already). The text names the
    path and leads with the words, the reason after them in brackets.

    >>> try:
    ...     marloxio.read("broken.raw")
    ... except marloxio.RawFileError as e:
    ...     print(e.reason, "|", e.words)
    field 3 of key |CS is missing | sample block (|CS field 3) is missing: key |CS has 3 fields
    """

    path: str | bytes
    reason: str
    words: str | None

    def __init__(self, path: StrOrBytesPath, reason: str, words: str | None = None) -> None:
        self.path = os.fspath(path)
        self.reason = reason
        self.words = words
        super().__init__(f"'{path_text(path)}': {self.said}")

    @property
    def said(self) -> str:
        """What is wrong without the path: "WORDS [REASON]", or the reason
        alone when there are no words (reports that name the file already)."""
        return self.reason if self.words is None or self.words == self.reason else f"{self.words} [{self.reason}]"

    @classmethod
    def of_reader(cls, path: StrOrBytesPath, e: ValueError) -> RawFileError:
        """The file's failure from the core's ReaderError: its message, and
        its words when it has them."""
        return cls(path, str(e), getattr(e, "words", None))

    # The default would call the class with the message alone.
    def __reduce__(self) -> tuple[type[RawFileError], tuple[str | bytes, str, str | None]]:
        return type(self), (self.path, self.reason, self.words)


class ExportUsageError(ValueError):
    """Arguments that cannot make an export: a missing source, two sources
    for one output, an unknown format. Raised before any file is written."""


class ExportInterrupted(KeyboardInterrupt):
    """Ctrl-C during export(): the running files were stopped and their
    temporary files removed; `report`, an ExportReport, holds what was done
    until then. (Typed Any: this module is below export and imports none of it.)"""

    report: Any

    def __init__(self, report: Any):
        super().__init__()
        self.report = report

    # The default would call the class without the report.
    def __reduce__(self) -> tuple[type[ExportInterrupted], tuple[Any]]:
        return type(self), (self.report,)
