"""What an export does: the recordings below its sources, each with its
output below the destination, checked before anything is written."""

from __future__ import annotations

import dataclasses
import os
from typing import Iterable, Union

from .._dataset import visible_name, walk
from .._errors import ExportUsageError
from .formats import FORMATS, LAYOUTS

# A path as open() takes it, and the sources of an export: one or several.
StrPath = Union[str, "os.PathLike[str]"]
Sources = Union[StrPath, Iterable[StrPath]]


@dataclasses.dataclass(frozen=True)
class Job:
    """One input and its output: what export_file() needs, picklable for
    Dask. Paths are absolute, so a worker finds them under the same names."""
    source: str      # the recording
    shown: str       # the recording as the caller named it, for messages
    output: str      # the final output path, inside dest
    dest: str        # the destination directory, symbolic links resolved
    file: str        # the recording's path below its source (the long layout's "file")
    format: str = "parquet"
    layout: str = "long"
    force: bool = False
    strict: bool = False
    absolute_time: bool = False  # the long layout's datetime column
    checksum: bool = False       # compare the input's content, not its times
    digest: str = ""             # the input's SHA-256, once the task has it (checksum)
    output_rel: str = ""         # the output below dest, "/"-separated
    # A piece of a big recording (pieces.py): (index, first sample, stop).
    piece: tuple[int, int, int] | None = None


def sources_list(sources: Sources) -> list[str]:
    if isinstance(sources, (str, bytes, os.PathLike)):
        sources = [sources]
    out = [os.fsdecode(s) for s in sources]
    if not out:
        raise ExportUsageError("no source given")
    return out


def plan(sources: Sources, dest: StrPath, *, format: str = "parquet", layout: str | None = None, force: bool = False,
         strict: bool = False, absolute_time: bool = False, checksum: bool = False,
         empty: list[str] | None = None) -> tuple[list[Job], list[tuple[str, str]]]:
    """The jobs of an export and the directories that could not be listed;
    the sources that hold no recording are added to `empty`. An output's
    path below dest is the recording's path below its source with its
    extension replaced, and visible: a component that starts with "." or "_"
    has that character percent-encoded (marloxio._dataset.visible_name).
    Raises ExportUsageError for arguments that cannot work, before anything
    is written."""
    if format not in FORMATS:
        raise ExportUsageError(f"unknown format {format!r} (one of {', '.join(FORMATS)})")
    if layout is None:
        layout = FORMATS[format].layouts[0]
    if layout not in LAYOUTS:
        raise ExportUsageError(f"unknown layout {layout!r} (one of {', '.join(LAYOUTS)})")
    if layout not in FORMATS[format].layouts:
        raise ExportUsageError(f"the {layout} layout is a Parquet layout")
    if absolute_time and layout != "long":
        raise ExportUsageError("absolute time is a column of the long layout")
    dest_shown = os.fsdecode(dest)
    if os.path.exists(dest_shown) and not os.path.isdir(dest_shown):
        raise ExportUsageError(f"{dest_shown}: not a directory")
    dest_abs = os.path.abspath(dest_shown)
    dest_real = os.path.realpath(dest_abs)
    ext = FORMATS[format].extension
    jobs: list[Job] = []
    failed: list[tuple[str, str]] = []
    owner: dict[str, tuple[str, str]] = {}  # output -> (input, as shown)

    def add(path: str, shown: str, rel: str) -> None:
        out_rel = visible_name(os.path.splitext(rel)[0] + ext)
        output = os.path.join(dest_abs, *out_rel.split("/"))
        source = os.path.abspath(path)
        key = os.path.normcase(output)
        if key in owner:
            if os.path.realpath(owner[key][0]) == os.path.realpath(source):
                return  # the same recording named twice
            raise ExportUsageError(f"{owner[key][1]} and {shown} would both write "
                                   f"{os.path.join(dest_shown, out_rel)}")
        owner[key] = (source, shown)
        jobs.append(Job(source=source, shown=shown, output=output, dest=dest_real,
                        file=rel.replace(os.sep, "/"), format=format, layout=layout,
                        force=force, strict=strict, absolute_time=absolute_time, checksum=checksum,
                        output_rel=out_rel))

    for src in sources_list(sources):
        if os.path.isdir(src):
            before = len(jobs)
            for path, rel in walk(src, failed):
                add(path, os.path.join(src, rel), rel)
            if len(jobs) == before and empty is not None:
                empty.append(src)
        elif os.path.lexists(src):
            add(src, src, os.path.basename(src))
        else:
            raise ExportUsageError(f"{src}: no such file or directory")
    return jobs, failed
