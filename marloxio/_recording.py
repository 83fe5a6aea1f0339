"""A raw file as the core opens it, and the identity of a recording: the
layer below the channel. info() is here, as it needs no channel."""

from __future__ import annotations

import json
import os
import stat
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _core
from ._errors import RawFileError, StrOrBytesPath

__all__ = ["CHANGED", "Identity", "as_array", "identity", "info", "open_recording"]

CHANGED = "the file changed since it was opened"

# (st_dev, st_ino, st_size, st_mtime_ns, st_ctime_ns) of a regular file.
Identity = tuple[int, int, int, int, int]

def identity(path: str | bytes) -> Identity | None:
    """The identity of the regular file at `path` now; None for anything
    else (a pipe or a device is read whole, never again) and for a path
    that does not stat."""
    try:
        st = os.stat(path)
    except (OSError, ValueError):
        return None
    if not stat.S_ISREG(st.st_mode):
        return None
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


def open_recording(path: StrOrBytesPath, strict: bool = False) -> tuple[_core.Recording, str | bytes, Identity | None]:
    """The file opened by the core (its keys read, no sample decoded), the
    path as given (os.fspath) and the file's identity: taken before and
    after the opening, which must agree. strict: a cut file is refused."""
    fspath = os.fspath(path)
    before = identity(fspath)
    try:
        recording = _core.Recording(fspath, strict=strict)
    except _core.ReaderError as e:
        raise RawFileError.of_reader(fspath, e) from None
    if identity(fspath) != before:
        recording.close()
        raise RawFileError(fspath, CHANGED)
    return recording, fspath, before


def as_array(block: _core.Block) -> npt.NDArray[np.float64]:
    """A block of the core as a numpy array over its memory, which the
    array keeps alive; read-only when the block is."""
    return np.frombuffer(memoryview(block), dtype=np.float64)


def info(path: StrOrBytesPath) -> dict[str, Any]:
    """What ``marlox-info --json`` writes for the file, as a dict: path, name,
    unit, time_unit, interval, time_offset, start_time, comment, type_code,
    bits, samples, first_time, last_time, minimum, maximum, complete,
    warnings, text_encoding. path is the path as given (os.fspath); the
    texts read as :func:`read` reads them (UTF-8 when every one is valid
    UTF-8, else Windows-1252: text_encoding says which), no lone surrogate
    among them; "nan", "inf" and "-inf" are strings. A file cut short is
    summed up over its whole samples, its warning "cut short: 9 500 of
    10 000 samples recovered". Raises as :func:`read` does.

    The samples are decoded a block at a time for minimum and maximum, in
    memory that does not grow with the file.

    >>> marloxio.info("pressure.raw")["samples"]
    2000
    """
    recording, fspath, _ = open_recording(path)
    try:
        summary: dict[str, Any] = json.loads(recording.info_json())
    except _core.ReaderError as e:
        raise RawFileError.of_reader(fspath, e) from None
    finally:
        recording.close()
    summary["path"] = fspath
    return summary
