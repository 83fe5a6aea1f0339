"""One file's export: export_file(), the task a runner runs for each input
(on a local worker or on a Dask worker). It never raises for a bad input or
a failed write: its result says what happened."""

from __future__ import annotations

import dataclasses
import os
import stat
import time
from typing import TYPE_CHECKING, Any

from .._catalog import recording_row, value_range
from .._atomic import Pending, write_atomic, write_atomic_named, write_pending, write_pending_named
from .._channel import Channel, read
from .._errors import RawFileError
from .._recording import CHANGED
from .._rows import field_failure
from .formats import FORMATS
from .stamp import content_digest, stamp_path, up_to_date, write_stamp

if TYPE_CHECKING:
    from .plan import Job
    from .runners import Control


@dataclasses.dataclass(frozen=True)
class FileResult:
    shown: str
    status: str                  # "converted", "skipped", "failed" or "stopped"
    reason: str = ""             # why it failed
    warnings: tuple[str, ...] = ()
    in_bytes: int = 0
    out_bytes: int = 0
    seconds: float = 0.0
    # The recording's row of the catalog (marloxio._catalog), when its keys
    # were read; a skipped file's row comes from the previous catalog.
    row: dict[str, Any] | None = None


class Stopped(Exception):
    """The export is being interrupted: leave this file unwritten."""


class Refused(Exception):
    """An output that must not be written where it would go."""


# Peak memory of one file, whatever its size: its rows go out a row group
# at a time from the file. Measured on 100 M int16 samples (a 200 MB
# recording), growth of the process: Parquet 131 MiB, CSV 110, table 22 (30 M
# samples: the same). Before, a file took ten times its size.
MEMORY_PER_JOB = 192 << 20


def open_channel(path: str, strict: bool = False) -> Channel:
    """The recording, whose texts and numbers must all have read: a field
    that did not read fails the file with its reason, as marlox-convert
    fails it. A cut file gives its whole samples, unless strict."""
    ch = read(path, strict=strict)
    for key, value in (("name", ch.name), ("unit", ch.unit), ("time_unit", ch.time_unit),
                       ("interval", ch.dt), ("time_offset", ch.time_offset)):
        if value is None:
            raise field_failure(ch, key)
    return ch


def _inside(real: str, dest: str) -> bool:
    return real == dest or real.startswith(dest.rstrip(os.sep) + os.sep)


def make_parent(job: Job) -> None:
    """Creates the output's directory, refusing one that a symbolic link
    inside dest would put somewhere else, and an output that is a link
    leading out of dest or a FIFO, device or socket (opening one to write
    could wait for ever, and it is no place for a table)."""
    parent = os.path.dirname(job.output)
    existing = parent
    while not os.path.lexists(existing):
        existing = os.path.dirname(existing)
    real = os.path.realpath(existing)
    if not _inside(real, job.dest):
        raise Refused(f"{existing} leads outside the destination (to {real})")
    os.makedirs(parent, exist_ok=True)
    if os.path.islink(job.output):
        real = os.path.realpath(job.output)
        if not _inside(real, job.dest):
            raise Refused(f"{job.output} leads outside the destination (to {real})")
    refuse_special(job.output)


def refuse_special(path: str) -> None:
    """Refused when `path` is a FIFO, a device or a socket: the atomic
    writer would write into it, where an export wants a file of its own."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        return
    if not (stat.S_ISREG(mode) or stat.S_ISDIR(mode)):  # a directory fails as the write's "Is a directory"
        raise Refused("not a regular file")


def system_reason(e: OSError) -> str:
    """The system's words for a failed write. Arrow's errors put their own
    text into strerror; the module's have no errno, and a text that names
    the temporary file and ends in the reason."""
    if e.errno:
        return os.strerror(e.errno)
    return e.strerror or str(e).rsplit(": ", 1)[-1]


def reason(e: BaseException) -> str:
    if isinstance(e, RawFileError):
        return e.said  # the listing names the path already
    if isinstance(e, OSError) and e.strerror:
        return e.strerror
    if isinstance(e, MemoryError):
        return "out of memory"
    text = str(e)
    return text if text else type(e).__name__


def skipped(job: Job, st: os.stat_result | None = None) -> FileResult | None:
    """The result of a recording whose output is up to date by size and
    time, None for every other: a quick look before a job is handed out
    (export_file() looks again, and hashes under checksum). `st`: the
    source's stat, when the caller has it."""
    if job.force or job.checksum:
        return None
    if st is None:
        try:
            st = os.stat(job.source)
        except OSError:
            return None
    if stat.S_ISREG(st.st_mode) and up_to_date(job, st, FORMATS[job.format].stamp_inside):
        return FileResult(job.shown, "skipped", in_bytes=st.st_size)
    return None


def _cannot_write(job: Job, e: OSError | Refused) -> tuple[str, str]:
    """(the result's reason, the catalog's): told by the final name, the
    temporary one means nothing to the user."""
    text = system_reason(e) if isinstance(e, OSError) else str(e)
    return f"cannot write {job.output}: {text}", f"cannot write {job.output_rel or job.output}: {text}"


def _no_stamp(job: Job, e: OSError | Refused) -> str:
    text = system_reason(e) if isinstance(e, OSError) else str(e)
    return f"cannot write {stamp_path(job.output)}: {text} (the output is whole; the next run converts it again)"


def export_file(job: Job, control: Control | None = None, *, sync_dir: bool = True) -> FileResult:
    """Converts one recording unless its output is up to date. Never raises
    for a bad input or a failed write: the result says what happened.
    sync_dir=False leaves flushing the output's directory to the caller
    (export() does it once a directory, at the end of the run)."""
    return _export(job, control, sync_dir, None)[0]


def export_batch(batch: list[Job], control: Control | None = None) -> list[FileResult]:
    """export_file() of each job in turn, their outputs placed together at
    the end: all written under their temporary names, then flushed to the
    disk, then renamed (one wait for the disk, where a flush a file waits as
    long as writing a small one takes). The task of a worker process, and
    Dask's for one file or several small ones (without `control`). The
    directories are left for the caller to flush (export() does it at the
    end of the run)."""
    results: list[FileResult] = []
    placing: list[tuple[Pending | None, Pending | None]] = []
    together: list[Pending] = []
    try:
        for job in batch:
            r, output, side = _export(job, control, False, together)
            results.append(r)
            placing.append((output, side))
        for p in together:
            p.flush()
        for p in together:  # a side file after its output, and only where that was placed
            p.place(flushed=True)
    finally:
        for p in together:
            p.discard()
    for k, (job, (output, side)) in enumerate(zip(batch, placing)):
        r = results[k]
        if output is not None and not output.placed:
            shown, why = _cannot_write(job, output.error or OSError("not placed"))
            row: dict[str, Any] | None = None if r.row is None else {
                **r.row, "status": "failed", "reason": why, "outputs": [], "minimum": None, "maximum": None}
            results[k] = FileResult(job.shown, "failed", shown, row=row)
        elif side is not None and not side.placed:
            results[k] = dataclasses.replace(r, warnings=(*r.warnings, _no_stamp(job, side.error or OSError())))
    return results


def _export(job: Job, control: Control | None, sync_dir: bool,
            together: list[Pending] | None) -> tuple[FileResult, Pending | None, Pending | None]:
    """export_file(); with `together`, the output and its side file are left
    under their temporary names, added to `together` and returned with the
    result of a converted file (which holds once they are placed)."""
    t0 = time.perf_counter()
    fmt = FORMATS[job.format]
    memory = 0
    output: Pending | None = None
    try:
        st = os.stat(job.source)
        if not stat.S_ISREG(st.st_mode):
            # Opening a FIFO or a device could block for ever.
            return FileResult(job.shown, "failed", "not a regular file"), None, None
        if job.checksum:
            job = dataclasses.replace(job, digest=content_digest(job.source))
        if not job.force and up_to_date(job, st, fmt.stamp_inside, job.digest):
            return FileResult(job.shown, "skipped", in_bytes=st.st_size), None, None
        if control:
            control.check()
            memory = control.take_memory(MEMORY_PER_JOB)
        # A source that does not open fails as the OSError of the system's
        # reason (permission denied, a directory, ...), which the reader's
        # failure carries: reason() takes its strerror.
        ch = open_channel(job.source, job.strict)
        # The stamp is of the recording as read: every read from it, and the
        # last look before the output is placed, compare it with the file.
        st = os.stat(job.source)
        if not ch.complete and job.strict:
            why = "; ".join(ch.warnings) or "incomplete"
            return FileResult(job.shown, "failed", why,
                              row=recording_row(ch, job.file, st, status="failed", reason=why)), None, None
        check = control.check if control else None

        def write(sink: Any) -> None:
            fmt.write(ch, job, st, check, sink)
            ch.check_unchanged()

        try:
            make_parent(job)
            if together is not None:
                output = (write_pending_named if fmt.by_name else write_pending)(job.output, write)
                together.append(output)
                out_bytes = output.size
            else:
                place = write_atomic_named if fmt.by_name else write_atomic
                out_bytes = place(job.output, write, sync_dir=sync_dir)
        except (OSError, Refused) as e:
            shown, why = _cannot_write(job, e)
            return FileResult(job.shown, "failed", shown,
                              row=recording_row(ch, job.file, st, status="failed", reason=why)), None, None
        warnings = list(ch.warnings)
        side: Pending | None = None
        if not fmt.stamp_inside:
            try:
                refuse_special(stamp_path(job.output))
                side = write_stamp(job, st, ch.complete, sync_dir=sync_dir, together=together, after=output)
            except (OSError, Refused) as e:
                # The output is whole; without its stamp the next run converts it again.
                warnings.append(_no_stamp(job, e))
        # The value range for the catalog, streamed once more from the file
        # just read (in the page cache): the reader's own minimum and maximum.
        # Of a recording in pieces, each piece's task finds its piece's (the
        # catalog joins them), so that no task streams the whole recording.
        summary: dict[str, Any] | None = None
        try:
            summary = value_range(ch) if job.piece is None else value_range(ch, job.piece[1], job.piece[2])
        except (RawFileError, OSError):  # the output is whole; the catalog lacks the range
            summary = None
        result = FileResult(job.shown, "converted", warnings=tuple(warnings),
                            in_bytes=st.st_size, out_bytes=out_bytes,
                            seconds=time.perf_counter() - t0,
                            row=recording_row(ch, job.file, st, status="converted", outputs=[job.output_rel],
                                              summary=summary))
        kept, output = output, None
        return result, kept, side
    except Stopped:
        return FileResult(job.shown, "stopped"), None, None
    except RawFileError as e:
        # A file rewritten while it was converted: its output, of mixed old
        # and new samples, was never placed.
        return FileResult(job.shown, "failed", "changed while being read" if e.reason == CHANGED else e.said), \
            None, None
    except Exception as e:
        return FileResult(job.shown, "failed", reason(e)), None, None
    finally:
        if output is not None:  # written into the batch, but the file failed after all: not placed
            output.discard()
        if control:
            control.give_memory(memory)
