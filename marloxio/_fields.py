"""What the summary's fields become: texts, numbers and the start time;
ranges of samples as slices count them; and the optional libraries the
conversions import when first used."""

from __future__ import annotations

import datetime
import importlib
import operator
import os
import re
from types import ModuleType

__all__ = ["decode_text", "parse_start_time", "positions", "require", "stored_bytes", "summary_number"]


def require(module: str, extra: str, user: str) -> ModuleType:
    """An optional dependency, imported when a method first needs it."""
    try:
        return importlib.import_module(module)
    except ImportError as e:
        raise ImportError(f"{user} needs {module.split('.')[0]}, which is not installed: "
                          f"pip install 'marlox[{extra}]'") from e


# --- texts ---------------------------------------------------------------------

# Windows-1252 leaves five bytes unassigned; Windows itself decodes them as
# the control characters of the same number, and so does this package.
_CP1252 = tuple(chr(b) if b in b"\x81\x8d\x8f\x90\x9d" else bytes((b,)).decode("cp1252")
                for b in range(256))


def decode_text(stored: bytes, encoding: str | None) -> str:
    """A text of the file: with the given codec, else UTF-8 when the bytes
    are valid UTF-8, else Windows-1252 (what recorders in the field write)."""
    if encoding is not None:
        return stored.decode(encoding)
    try:
        return stored.decode("utf-8")
    except UnicodeDecodeError:
        return "".join(_CP1252[b] for b in stored)


def stored_bytes(text: str) -> bytes:
    """The bytes behind a text of the summary, where every byte that is not
    part of valid UTF-8 comes as a lone surrogate (surrogateescape)."""
    return text.encode("utf-8", "surrogateescape")


# --- numbers and the start time --------------------------------------------------

def summary_number(value: object) -> float | None:
    """A number of the summary: JSON numbers, and "nan", "inf", "-inf" as
    strings; None (null) for a field that does not read."""
    if value is None:
        return None
    if isinstance(value, (int, float, str)):
        return float(value)
    raise TypeError(f"not a number in the summary: {value!r}")


_ISO_TIME = re.compile(r"(\d{4})-(\d{1,2})-(\d{1,2})T(\d{1,2}):(\d{1,2}):(\d{1,2})(?:\.(\d+))?")


def parse_start_time(text: object) -> datetime.datetime | None:
    """The summary's start time ("2024-03-15T10:30:12.5", local time of the
    recorder) as a naive datetime, the fraction rounded to microseconds; None
    when absent or not representable."""
    if not isinstance(text, str):
        return None
    m = _ISO_TIME.fullmatch(text)
    if m is None:
        return None
    try:
        year, month, day, hour, minute, second = (int(g) for g in m.groups()[:6])
        start = datetime.datetime(year, month, day, hour, minute, second)
        if m[7]:
            scale = 10 ** len(m[7])
            start += datetime.timedelta(microseconds=(int(m[7]) * 2_000_000 + scale) // (2 * scale))
    except (ValueError, OverflowError):
        return None
    return start


def positions(n: int, start: int | None, stop: int | None, path: str | bytes) -> tuple[int, int]:
    """[start, stop) of `n` samples as slices count (None: the end,
    negative: from the end, stop before start: nothing): IndexError for an
    end beyond them, which a slice would cut silently."""
    first = 0 if start is None else operator.index(start)
    last = n if stop is None else operator.index(stop)
    a = first + n if first < 0 else first
    b = last + n if last < 0 else last
    if not (0 <= a <= n and 0 <= b <= n):
        raise IndexError(f"samples {start}:{stop} are beyond the {n} of '{os.fsdecode(path)}'")
    return a, max(a, b)
