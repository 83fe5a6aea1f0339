"""export(): the plan, run on a runner, told as an ExportReport."""

from __future__ import annotations

import dataclasses
import os
import time
from typing import Any

from .._atomic import remove_leftovers
from .._errors import ExportInterrupted, ExportUsageError
from .formats import FORMATS, arrow
from .plan import Sources, StrPath, plan
from .progress import Progress
from .runners import DaskRunner, LocalRunner, Runner, usable_cores
from .task import FileResult
from .catalog import finish_catalog
from .pieces import split_big


@dataclasses.dataclass
class ExportReport:
    """What an export did. Paths are the inputs as the caller named them
    (a directory source joined with the path below it)."""
    converted: list[str] = dataclasses.field(default_factory=list)
    skipped: list[str] = dataclasses.field(default_factory=list)
    failed: list[tuple[str, str]] = dataclasses.field(default_factory=list)  # (path, reason)
    # Recordings converted although cut short: (path, warning).
    warnings: list[tuple[str, str]] = dataclasses.field(default_factory=list)
    bytes: int = 0           # input bytes of the converted files
    bytes_written: int = 0   # output bytes of the converted files
    seconds: float = 0.0     # wall time of the whole export
    interrupted: bool = False
    # Outputs in dest (paths below it) whose recording is not among the
    # sources any more, and those of them that delete=True removed.
    orphaned: list[str] = dataclasses.field(default_factory=list)
    deleted: list[str] = dataclasses.field(default_factory=list)
    # Sources (as given) that hold no recording.
    empty: list[str] = dataclasses.field(default_factory=list)
    # Why dest/_catalog could not be written, when it could not.
    catalog_problem: str | None = None

    @property
    def ok(self) -> bool:
        return not self.failed

    def summary(self) -> str:
        """The one-line summary marlox-export ends with."""
        line = (f"{len(self.converted)} converted, {len(self.skipped)} skipped, "
                f"{len(self.failed)} failed, ")
        if self.deleted:
            line += f"{len(self.deleted)} deleted, "
        if len(self.orphaned) > len(self.deleted):
            line += f"{len(self.orphaned) - len(self.deleted)} without source, "
        line += f"{self.bytes / 1e6:.2f} MB, {self.seconds:.2f} s"
        return line + " (interrupted)" if self.interrupted else line


def sync_directory(d: str) -> None:
    """fsync() of a directory, so that the names placed in it last; a
    directory that is gone or cannot be opened has nothing to keep."""
    try:
        fd = os.open(d, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def export(sources: Sources, dest: StrPath, *, format: str = "parquet", layout: str | None = None,
           jobs: int | None = None, client: Any = None, force: bool = False, strict: bool = False,
           progress: bool | None = None, absolute_time: bool = False, checksum: bool = False,
           delete: bool = False) -> ExportReport:
    """Converts the recordings in `sources` (paths of files and directories,
    searched recursively for *.raw in any case) into `dest`, keeping the
    directories' layout below it.

    format    "parquet", "table" (marlox-convert's table) or "csv"
    layout    Parquet only: "long" (the default for Parquet: every file has the columns
              file, channel, unit, time, value, so dest reads as one table
              with every engine), or "wide" (time and the channel's name:
              one table per file, which dest as a whole is not)
    jobs      worker threads (default: the usable cores)
    client    a dask.distributed Client: run on its cluster instead; sources
              and dest must have the same paths on every worker
    force     convert inputs whose output is up to date as well
    strict    fail recordings that were cut short instead of converting them
    progress  a progress bar on standard error; None: when it is a terminal
    absolute_time  the long layout's datetime column (start time + time)
    checksum  compare the inputs' content (SHA-256) with what the outputs
              were made from, instead of their modification times
    delete    remove the outputs whose recording is not among the sources

    Every export ends by writing dest/_catalog (also after failures and
    Ctrl-C): a row per recording dest holds or failed to hold.

    Failures of single files are in the report, never raised. Ctrl-C raises
    ExportInterrupted (a KeyboardInterrupt) carrying the report so far."""
    t0 = time.perf_counter()
    runner: Runner
    if client is None:
        jobs = usable_cores() if jobs is None else jobs
        if not isinstance(jobs, int) or isinstance(jobs, bool) or jobs < 1:
            raise ExportUsageError(f"jobs must be a whole number of at least 1, not {jobs!r}")
        runner = LocalRunner(jobs)
    else:
        runner = DaskRunner(client)
    empty: list[str] = []
    if layout is None:
        layout = "long" if format == "parquet" else "wide"
    todo, listing_failures = plan(sources, dest, format=format, layout=layout, force=force,
                                  strict=strict, absolute_time=absolute_time, checksum=checksum, empty=empty)
    todo = split_big(todo)
    if FORMATS[format].arrow:
        arrow()  # written by Arrow: fail before any work without it
    try:
        os.makedirs(dest, exist_ok=True)
    except OSError as e:
        raise ExportUsageError(f"{os.fsdecode(dest)}: cannot create the directory: {e.strerror}") from e
    out_dirs = sorted({os.path.dirname(j.output) for j in todo})
    for d in out_dirs:
        remove_leftovers(d)  # of writers that were killed: no one holds them

    results: dict[int, FileResult] = {}
    sizes = []
    counts = {j.file: j.piece[2] for j in todo if j.piece is not None}  # the last piece's stop wins
    for j in todo:
        try:
            size = os.stat(j.source).st_size
        except OSError:
            size = 0
        # A piece of a recording: its share of the file.
        if j.piece is None:
            sizes.append(size)
        else:
            n = max(1, counts[j.file])
            sizes.append(size * j.piece[2] // n - size * j.piece[1] // n)
    bar = Progress(len(todo), sum(sizes), progress)

    def take(i: int, r: FileResult) -> None:
        if i not in results:
            results[i] = r
            bar.update(sizes[i])

    interrupted = False
    report = ExportReport(failed=list(listing_failures), empty=empty)
    try:
        try:
            runner.run(todo, take)
        except KeyboardInterrupt:
            interrupted = True
        finally:
            bar.close()
    finally:
        # Also when the run ends otherwise: what dest holds is listed.
        for d in out_dirs:
            remove_leftovers(d)
            sync_directory(d)  # the workers' renames, made lasting once a directory
        finish_catalog(os.path.abspath(os.fsdecode(dest)), todo, results, report, delete)
    report.interrupted = interrupted
    # One entry per recording, also for one in pieces: failed when a piece
    # failed, converted when a piece was written, else skipped.
    by_file: dict[str, list[int]] = {}
    for i in sorted(results):
        by_file.setdefault(todo[i].file, []).append(i)
    for members in by_file.values():
        got = [results[i] for i in members]
        first = got[0]
        failed = next((r for r in got if r.status == "failed"), None)
        if failed is not None:
            report.failed.append((failed.shown, failed.reason))
        elif any(r.status == "converted" for r in got):
            report.converted.append(first.shown)
            for i, r in zip(members, got):
                if r.status == "converted":
                    report.bytes += sizes[i] if todo[i].piece is not None else r.in_bytes
                    report.bytes_written += r.out_bytes
            report.warnings.extend((first.shown, w) for w in next((r.warnings for r in got if r.warnings), ()))
        elif all(r.status == "skipped" for r in got):
            report.skipped.append(first.shown)
    report.seconds = time.perf_counter() - t0
    if interrupted:
        raise ExportInterrupted(report)
    return report
