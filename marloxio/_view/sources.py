"""The recordings a viewer serves: the files given, every *.raw below the
folders given, in name order, each once. They are opened (keys only) when
the server starts; the list's order is the numbering requests use."""

from __future__ import annotations

import dataclasses
import os
from collections.abc import Iterable, Iterator
from typing import Any

from .._channel import Channel, read
from .._errors import RawFileError
from . import data


@dataclasses.dataclass
class Recording:
    index: int
    label: str          # the path as given, or below the folder given
    channel: Channel
    why_not: str | None  # why it cannot be drawn, or None

    def describe(self) -> dict[str, Any]:
        """What the page's list shows of it."""
        ch = self.channel
        first = last = duration = None
        if self.why_not is None:
            first, last = data.span(ch)
            assert ch.dt is not None
            duration = len(ch) * ch.dt
        return {"index": self.index, "name": ch.name, "unit": ch.unit, "time_unit": ch.time_unit,
                "samples": len(ch), "duration": duration, "first_time": first, "last_time": last,
                "start_time": ch.start_time.isoformat(sep=" ") if ch.start_time else None,
                "complete": ch.complete, "file": self.label, "drawable": self.why_not is None,
                "why_not": self.why_not}


def _is_recording(name: str) -> bool:
    stem, ext = os.path.splitext(name)
    return bool(stem) and ext.lower() == ".raw"


def walk(top: str, failed: list[tuple[str, str]]) -> Iterator[str]:
    """Every *.raw below top, in name order; links to folders are not
    followed (a loop cannot hang the search)."""
    try:
        with os.scandir(top) as it:
            entries = sorted(it, key=lambda e: e.name)
    except OSError as e:
        failed.append((top, f"cannot list the folder: {e.strerror}"))
        return
    for entry in entries:
        try:
            is_dir = entry.is_dir(follow_symlinks=False)
            linked_dir = not is_dir and entry.is_symlink() and entry.is_dir()
        except OSError:
            is_dir = linked_dir = False
        if is_dir:
            yield from walk(entry.path, failed)
        elif not linked_dir and _is_recording(entry.name):
            yield entry.path


class NoSuchSource(ValueError):
    pass


def collect(sources: Iterable[str]) -> tuple[list[Recording], list[tuple[str, str]]]:
    """The recordings of the sources and the (path, reason) of those that
    could not be read. NoSuchSource for a source that does not exist."""
    paths: list[str] = []
    failed: list[tuple[str, str]] = []
    for src in sources:
        if os.path.isdir(src):
            paths.extend(walk(src, failed))
        elif os.path.lexists(src):
            paths.append(src)
        else:
            raise NoSuchSource(f"{src}: no such file or folder")
    seen: set[str] = set()
    recordings: list[Recording] = []
    for path in paths:
        real = os.path.realpath(path)
        if real in seen:
            continue
        seen.add(real)
        try:
            ch = read(path)
        except (RawFileError, OSError) as e:
            failed.append((path, str(e) if isinstance(e, RawFileError) else e.strerror or str(e)))
            continue
        recordings.append(Recording(len(recordings), path, ch, data.drawable(ch)))
    return recordings, failed
