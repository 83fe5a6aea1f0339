"""export(): the plan, run on a runner, told as an ExportReport."""

from __future__ import annotations

import dataclasses
import os
import time
from typing import Any

from .._errors import ExportInterrupted, ExportUsageError
from .formats import FORMATS, arrow
from .plan import Sources, StrPath, plan
from .progress import Progress
from .runners import DaskRunner, LocalRunner, Runner, usable_cores
from .task import FileResult
from .temps import remove_dead_temps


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

    @property
    def ok(self) -> bool:
        return not self.failed

    def summary(self) -> str:
        """The one-line summary marlox-export ends with."""
        line = (f"{len(self.converted)} converted, {len(self.skipped)} skipped, "
                f"{len(self.failed)} failed, {self.bytes / 1e6:.2f} MB, {self.seconds:.2f} s")
        return line + " (interrupted)" if self.interrupted else line


def export(sources: Sources, dest: StrPath, *, format: str = "parquet", layout: str = "wide",
           jobs: int | None = None, client: Any = None, force: bool = False, strict: bool = False,
           progress: bool | None = None) -> ExportReport:
    """Converts the recordings in `sources` (paths of files and directories,
    searched recursively for *.raw in any case) into `dest`, keeping the
    directories' layout below it.

    format    "parquet" (columns time and the channel's name), "table"
              (marlox-convert's table) or "csv"
    layout    Parquet only: "wide", or "long" (file, channel, unit, time,
              value: dest reads as one dataset)
    jobs      worker threads (default: the usable cores)
    client    a dask.distributed Client: run on its cluster instead; sources
              and dest must have the same paths on every worker
    force     convert inputs whose output is up to date as well
    strict    fail recordings that were cut short instead of converting them
    progress  a progress bar on standard error; None: when it is a terminal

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
    todo, listing_failures = plan(sources, dest, format=format, layout=layout, force=force,
                                  strict=strict)
    if FORMATS[format].arrow:
        arrow()  # written by Arrow: fail before any work without it
    try:
        os.makedirs(dest, exist_ok=True)
    except OSError as e:
        raise ExportUsageError(f"{os.fsdecode(dest)}: cannot create the directory: {e.strerror}") from e
    out_dirs = sorted({os.path.dirname(j.output) for j in todo})
    remove_dead_temps(out_dirs)

    results: dict[int, FileResult] = {}
    sizes = []
    for j in todo:
        try:
            sizes.append(os.stat(j.source).st_size)
        except OSError:
            sizes.append(0)
    bar = Progress(len(todo), sum(sizes), progress)

    def take(i: int, r: FileResult) -> None:
        if i not in results:
            results[i] = r
            bar.update(sizes[i])

    interrupted = False
    try:
        runner.run(todo, take)
    except KeyboardInterrupt:
        interrupted = True
    finally:
        bar.close()
    remove_dead_temps(out_dirs)

    report = ExportReport(failed=list(listing_failures), interrupted=interrupted)
    for i in sorted(results):
        r = results[i]
        if r.status == "converted":
            report.converted.append(r.shown)
            report.bytes += r.in_bytes
            report.bytes_written += r.out_bytes
            report.warnings.extend((r.shown, w) for w in r.warnings)
        elif r.status == "skipped":
            report.skipped.append(r.shown)
        elif r.status == "failed":
            report.failed.append((r.shown, r.reason))
    report.seconds = time.perf_counter() - t0
    if interrupted:
        raise ExportInterrupted(report)
    return report
