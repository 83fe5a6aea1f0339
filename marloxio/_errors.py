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
    ``os.fspath``), ``reason`` the reader's message; the text names both.

    >>> try:
    ...     marloxio.read("broken.raw")
    ... except marloxio.RawFileError as e:
    ...     print(e.reason)
    field 3 of key |CS is missing
    """

    path: str | bytes
    reason: str

    def __init__(self, path: StrOrBytesPath, reason: str) -> None:
        super().__init__(f"'{path_text(path)}': {reason}")
        self.path = os.fspath(path)
        self.reason = reason

    # The default would call the class with the message alone.
    def __reduce__(self) -> tuple[type[RawFileError], tuple[str | bytes, str]]:
        return type(self), (self.path, self.reason)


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
