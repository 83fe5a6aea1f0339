"""What the summary's fields become: texts, numbers and the start time;
ranges of samples as slices count them; and the optional libraries the
conversions import when first used."""

from __future__ import annotations

import datetime
import importlib
import operator
import os
import re
from collections.abc import Iterable
from types import ModuleType
from typing import Any

__all__ = ["FIELD_KEYS", "TEXT_KEYS", "decode_text", "field_reasons", "parse_start_time", "positions",
           "require", "stored_bytes", "summary_number", "summary_texts", "text_encoding"]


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


# The texts of a file: its channel name, unit, time unit and comment.
TEXT_KEYS = ("name", "unit", "time_unit", "comment")


def text_encoding(stored: Iterable[bytes]) -> str:
    """How a file's texts read: "utf-8" when every one is valid UTF-8,
    else "windows-1252" (what recorders in the field write), for all of
    them alike: one file, one writer, one encoding."""
    for b in stored:
        try:
            b.decode("utf-8")
        except UnicodeDecodeError:
            return "windows-1252"
    return "utf-8"


def decode_text(stored: bytes, encoding: str) -> str:
    """A text of the file in `encoding`: "windows-1252" with its five
    unassigned bytes as the control characters of the same number, as
    Windows decodes them (so every byte reads), any other a codec of
    Python's."""
    if encoding == "windows-1252":
        return "".join(_CP1252[b] for b in stored)
    return stored.decode(encoding)


def summary_texts(s: dict[str, Any], encoding: str | None = None) -> tuple[dict[str, bytes], str]:
    """The stored bytes of the summary's texts that read, by key, and the
    encoding they are read in: `encoding` when given, else text_encoding()."""
    stored = {k: stored_bytes(s[k]) for k in TEXT_KEYS if isinstance(s.get(k), str)}
    return stored, encoding if encoding is not None else text_encoding(stored.values())


# The summary's fields whose warnings are "KEY: ...".
FIELD_KEYS = ("name", "unit", "time_unit", "interval", "time_offset", "type_code", "bits")


def field_reasons(warnings: list[str], words: dict[str, str]) -> dict[str, str]:
    """Why each field did not read, as the reader said it, from the
    summary's warnings "KEY: WORDS [MESSAGE]" (or "KEY: MESSAGE"), given
    the words of each."""
    reasons: dict[str, str] = {}
    for w in warnings:
        k, sep, message = w.partition(": ")
        if sep and k in FIELD_KEYS:
            said = words.get(k)
            if said is not None and message.startswith(said + " [") and message.endswith("]"):
                message = message[len(said) + 2:-1]
            reasons.setdefault(k, message)
    return reasons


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
