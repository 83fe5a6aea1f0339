"""The recordings a viewer serves: the files given, every *.raw below the
folders given, in name order, and the recordings an export's destination
lists in its catalog (DEST/_catalog), each once. They are opened (keys
only) when the server starts; the list's order is the numbering requests
use."""

from __future__ import annotations

import dataclasses
import os
from collections.abc import Iterable, Iterator
from typing import Any

from .._catalog import CATALOG_NAME, read_catalog
from .._channel import Channel, read
from .._dataset import walk
from .._errors import RawFileError
from .._fields import require
from . import data
from .exported import Exported


@dataclasses.dataclass
class Recording:
    index: int
    label: str          # the path as given, or below the folder given
    channel: Channel    # or an Exported, which reads the same way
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
                "start_time": ch.start_time_text,
                "complete": ch.complete, "file": self.label, "drawable": self.why_not is None,
                "why_not": self.why_not}


class NoSuchSource(ValueError):
    pass


# The catalog's columns the viewer reads. Its timestamps (start_time,
# source_mtime) stay in Arrow: nanoseconds become Python objects only with
# pandas, which the viewer does not need.
_CATALOG_COLUMNS = ("file", "status", "reason", "outputs", "channel", "unit", "time_unit", "dt", "time_offset",
                    "complete", "warnings", "samples")


def exported(dest: str, failed: list[tuple[str, str]]) -> Iterator[tuple[str, list[str], dict[str, Any]]]:
    """(label, Parquet outputs, catalog row) of each recording an export's
    destination holds, in its catalog's order. A recording whose export
    failed, or that has no Parquet output, is a failure of its own."""
    table = read_catalog(dest)
    if table is None:
        failed.append((os.path.join(dest, CATALOG_NAME), "does not read as a catalog"))
        return
    for row in table.select([c for c in _CATALOG_COLUMNS if c in table.column_names]).to_pylist():
        shown = os.path.join(dest, row["file"] or "")
        if row["status"] not in ("converted", "skipped"):
            failed.append((shown, f"{row['status']} in the export: {row['reason'] or 'no output'}"))
            continue
        parquet = [os.path.join(dest, *o.split("/")) for o in row["outputs"] or [] if o.endswith(".parquet")]
        if not parquet:
            failed.append((shown, "the export wrote no Parquet output of it"))
            continue
        yield shown, parquet, row


def collect(sources: Iterable[str]) -> tuple[list[Recording], list[tuple[str, str]]]:
    """The recordings of the sources and the (path, reason) of those that
    could not be read. NoSuchSource for a source that does not exist;
    ImportError naming the extra when a destination's catalog needs pyarrow."""
    found: list[tuple[str, Any]] = []  # (label, a raw file's path or (outputs, catalog row))
    failed: list[tuple[str, str]] = []
    for src in sources:
        if os.path.isfile(os.path.join(src, CATALOG_NAME)):
            require("pyarrow.parquet", "arrow", "marlox-view of an export's destination")
            found.extend((label, (outputs, row)) for label, outputs, row in exported(src, failed))
        elif os.path.isdir(src):
            found.extend((path, path) for path, _ in walk(src, failed))
        elif os.path.lexists(src):
            found.append((src, src))
        else:
            raise NoSuchSource(f"{src}: no such file or folder")
    seen: set[str] = set()
    recordings: list[Recording] = []
    for label, what in found:
        real = os.path.realpath(what if isinstance(what, str) else what[0][0])
        if real in seen:
            continue
        seen.add(real)
        try:
            ch: Any = read(what) if isinstance(what, str) else Exported(*what)
        except (RawFileError, OSError, ValueError) as e:  # pyarrow's ArrowInvalid is a ValueError
            failed.append((label, e.strerror or str(e) if isinstance(e, OSError) else str(e)))
            continue
        recordings.append(Recording(len(recordings), label, ch, data.drawable(ch)))
    return recordings, failed
