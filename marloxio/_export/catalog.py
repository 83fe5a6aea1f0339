"""The end of every export: the outputs in dest whose recording is gone
(listed, and removed with delete=True), and dest/_catalog, a row per
recording dest holds or failed to hold, written whole into place."""

from __future__ import annotations

import json
import math
import os
from typing import TYPE_CHECKING, Any, Callable

from .._catalog import (CATALOG_NAME, assemble, failed_row, previous_rows, read_catalog, recording_row,
                        write_catalog)
from .formats import FORMATS
from .pieces import whole_name
from .stamp import META_SIZE, stamp_path

if TYPE_CHECKING:
    from .plan import Job
    from .run import ExportReport
    from .task import FileResult

_EXTENSIONS = {f.extension: f for f in FORMATS.values()}
FORMATS_INSIDE = {f.extension: f.stamp_inside for f in FORMATS.values()}


def our_output(path: str, extension: str) -> str | None:
    """The recording (its path below its source) an output of ours in dest
    was made from, "" when it does not say; None when the file is not one
    of ours (no stamp)."""
    if FORMATS_INSIDE.get(extension):
        try:
            import pyarrow.parquet as pq
            meta = pq.read_schema(path).metadata or {}
        except Exception:
            return None
        if META_SIZE not in meta:
            return None
        source: bytes = meta.get(b"marlox.source", b"")
        return source.decode("utf-8", "replace")
    try:
        with open(stamp_path(path), encoding="utf-8") as f:
            side = json.load(f)
        return str(side.get("source", ""))
    except (OSError, ValueError):
        return None


def outputs_in(dest: str) -> list[str]:
    """The paths below dest ("/"-separated) of every visible file with an
    output's extension; symbolic links to directories are not entered."""
    found = []
    for top, dirs, files in os.walk(dest):
        dirs[:] = sorted(d for d in dirs if not d.startswith("."))
        rel_top = os.path.relpath(top, dest)
        for name in sorted(files):
            if name.startswith(".") or os.path.splitext(name)[1] not in _EXTENSIONS:
                continue
            rel = name if rel_top == "." else os.path.join(rel_top, name)
            found.append(rel.replace(os.sep, "/"))
    return found


def _remove(dest: str, rel: str) -> None:
    """Removes an output and its side file, then the directories below dest
    that it leaves empty."""
    path = os.path.join(dest, *rel.split("/"))
    os.unlink(path)
    try:
        os.unlink(stamp_path(path))
    except FileNotFoundError:
        pass
    parent = os.path.dirname(path)
    while os.path.abspath(parent) != os.path.abspath(dest):
        try:
            os.rmdir(parent)
        except OSError:
            break
        parent = os.path.dirname(parent)


def joined(values: list[float | None], before: Callable[[float, float], bool]) -> float | None:
    """The extreme of the pieces' extremes, in the pieces' order, by the
    reader's rule: NaN left out (NaN when all are), of equal ones the first;
    None when a piece's is unknown."""
    out: float | None = None
    for v in values:
        if v is None:
            return None
        if out is None or math.isnan(out) or (not math.isnan(v) and before(v, out)):
            out = v
    return out


def _stat(path: str) -> os.stat_result | None:
    try:
        return os.stat(path)
    except OSError:
        return None


def finish_catalog(dest: str, todo: list[Job], results: dict[int, FileResult],
                   report: ExportReport, delete: bool) -> None:
    """Lists the outputs without a source (removing them with `delete`) in
    the report, and writes dest/_catalog. A catalog that cannot be written
    (a full disk, a read-only DEST) is told in report.catalog_problem, never
    raised: this runs also while an interrupt is on its way, and the outputs
    placed are whole; the next run writes it."""
    try:
        _finish(dest, todo, results, report, delete)
    except Exception as e:
        report.catalog_problem = e.strerror if isinstance(e, OSError) and e.strerror else str(e)


def _finish(dest: str, todo: list[Job], results: dict[int, FileResult], report: ExportReport,
            delete: bool) -> None:
    from .._channel import read

    previous = read_catalog(dest)
    before = previous_rows(previous)
    rows: list[dict[str, Any] | int] = []
    statuses: list[str] = []

    groups: dict[str, list[int]] = {}
    for i, job in enumerate(todo):
        groups.setdefault(job.file, []).append(i)
    settled: set[str] = set()  # recordings whose every output is placed now

    def prior_row(job: Job, st: os.stat_result | None) -> int | None:
        prior = before.get(job.file)
        if prior is None or st is None or prior[:2] != (st.st_size, st.st_mtime_ns):
            return None
        return prior[2]

    for file, members in groups.items():
        jobs = [todo[i] for i in members]
        got = [results.get(i) for i in members]
        job = jobs[0]
        outputs = [j.output_rel for j in jobs]
        if any(r is None or r.status == "stopped" for r in got):
            # Not run (interrupted): what dest holds from before stays listed.
            if all(os.path.exists(j.output) for j in jobs) and file in before:
                rows.append(before[file][2])
                statuses.append("skipped")
            continue
        failures = [r for r in got if r is not None and r.status == "failed"]
        done = [r for r in got if r is not None and r.row is not None and r.status == "converted"]
        st = _stat(job.source)
        if failures:
            first = failures[0]
            row = dict(first.row) if first.row is not None else failed_row(file, st, first.reason)
            row["outputs"] = []
            rows.append(row)
            statuses.append("failed")
            continue
        settled.add(file)
        prior = prior_row(job, st)
        if not done:  # every output up to date
            if prior is not None:
                rows.append(prior)
                statuses.append("skipped")
                continue
            try:
                row = recording_row(read(job.source), file, st, status="skipped", outputs=outputs)
            except Exception as e:
                rows.append(failed_row(file, st, str(e)))
                statuses.append("failed")
                continue
            rows.append(row)
            statuses.append("skipped")
            continue
        # One row of the recording; of one in pieces, their value ranges joined.
        found = [r.row for r in done if r.row is not None]
        row = dict(found[0])
        if len(found) > 1:
            row["minimum"] = joined([x["minimum"] for x in found], lambda a, b: a < b)
            row["maximum"] = joined([x["maximum"] for x in found], lambda a, b: a > b)
        row["outputs"] = outputs
        rows.append(row)
        statuses.append("converted")

    planned = {job.output_rel for job in todo}
    outputs_of: dict[str, list[str]] = {}
    for job in todo:
        outputs_of.setdefault(job.file, []).append(job.output_rel)
    for rel in outputs_in(dest):
        if rel in planned:
            continue
        ext = os.path.splitext(rel)[1]
        source = our_output(os.path.join(dest, *rel.split("/")), ext)
        if source is None:
            continue
        if source in settled and whole_name(rel) in {whole_name(o) for o in outputs_of.get(source, ())}:
            # The same recording's output of before, now in another shape (in
            # pieces, or whole again): superseded by what was just placed.
            try:
                _remove(dest, rel)
                continue
            except OSError:
                pass
        report.orphaned.append(rel)
        if delete:
            try:
                _remove(dest, rel)
                report.deleted.append(rel)
                continue
            except OSError as e:
                report.failed.append((os.path.join(dest, rel), f"cannot delete: {e.strerror}"))
        row = failed_row(source, None, "its recording is not among the sources", status="orphaned",
                         outputs=[rel])
        rows.append(row)
        statuses.append("orphaned")
    write_catalog(dest, assemble(rows, previous, statuses))
