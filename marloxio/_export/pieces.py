"""A big recording in pieces: in the long layout a recording of many samples
is written as several files of the one dataset, each a range of its samples
(STEM.part-00000.parquet, STEM.part-00001.parquet, ...), so that its pieces go
out on several cores at once. Readers of the dataset see the same rows; the
catalog lists the pieces as the recording's outputs."""

from __future__ import annotations

import dataclasses
import os
import re

from .._channel import read
from .plan import Job

# Samples per piece: 8 row groups of 2^20 rows. A recording of more than
# one and a half pieces is split.
PIECE_ROWS = 1 << 23
_PART = re.compile(r"\.part-\d{5}$")


def piece_name(rel: str, index: int) -> str:
    """The output below dest of piece `index` of the recording whose whole
    output would be `rel` ("run1/a.parquet" -> "run1/a.part-00003.parquet")."""
    stem, ext = os.path.splitext(rel)
    return f"{stem}.part-{index:05}{ext}"


def whole_name(rel: str) -> str:
    """The whole output's name of a piece's output, or of the whole itself."""
    stem, ext = os.path.splitext(rel)
    return _PART.sub("", stem) + ext


def ranges(count: int, rows: int) -> list[tuple[int, int]]:
    """The pieces of `count` samples: [(first, stop), ...], one for a
    recording of up to one and a half pieces."""
    if count <= rows + rows // 2:
        return [(0, count)]
    return [(a, min(count, a + rows)) for a in range(0, count, rows)]


def split_big(todo: list[Job], rows: int | None = None) -> list[Job]:
    """The jobs with every long-layout recording of more than one and a
    half pieces replaced by one job per piece. Only inputs of more than
    `rows` bytes can be that long (a sample takes a byte at least); their
    keys are read here. A recording that does not read stays one job, whose
    task tells why. rows: samples per piece (default PIECE_ROWS)."""
    rows = PIECE_ROWS if rows is None else rows
    out: list[Job] = []
    for job in todo:
        if job.format != "parquet" or job.layout != "long" or job.piece is not None:
            out.append(job)
            continue
        try:
            if os.stat(job.source).st_size <= rows:
                out.append(job)
                continue
            count = len(read(job.source))
        except (OSError, ValueError):
            out.append(job)
            continue
        parts = ranges(count, rows)
        if len(parts) == 1:
            out.append(job)
            continue
        head = os.path.dirname(job.output)
        for k, (a, b) in enumerate(parts):
            rel = piece_name(job.output_rel, k)
            out.append(dataclasses.replace(job, piece=(k, a, b), output_rel=rel,
                                           output=os.path.join(head, os.path.basename(rel))))
    return out
