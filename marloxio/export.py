"""Folders of recordings to Parquet, text tables or CSV: `export()` and the
per-file task `export_file()` that it runs on a thread pool or on a Dask
cluster.

    report = marloxio.export("bench/2024-03", "out")          # all cores
    report = marloxio.export(["a.raw", "runs"], "out", format="csv")
    report = marloxio.export("runs", "out", client=dask_client)

Every output is written under a hidden temporary name in its own directory
and renamed into place, so a final name only ever holds a whole file. An
output remembers its input's size and modification time (Parquet: in its
key-value metadata; table and CSV: in a hidden side file beside it), and a
later run skips the inputs that still match.
"""

from __future__ import annotations

import dataclasses
import hashlib
import json
import os
import secrets
import socket
import stat
import sys
import threading
import time
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait
from concurrent.futures import Future
from typing import TYPE_CHECKING, Any, Callable, Iterable, Union

from ._channel import ROW_GROUP_ROWS
from ._errors import RawFileError

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

# A path as open() takes it, and the sources of an export: one or several.
StrPath = Union[str, "os.PathLike[str]"]
Sources = Union[StrPath, Iterable[StrPath]]

__all__ = ["ExportReport", "ExportInterrupted", "ExportUsageError", "export", "export_file",
           "FORMATS", "LAYOUTS"]

# Output format -> the extension that replaces the input's ".raw".
FORMATS = {"parquet": ".parquet", "table": ".txt", "csv": ".csv"}
LAYOUTS = ("wide", "long")

# ROW_GROUP_ROWS, rows per Parquet row group (16 MiB of doubles in the wide
# layout) and per CSV block, decoded from the file one group at a time:
# memory per write stays bounded, and an interrupted run notices the stop
# between two of them.

# Key-value metadata of our Parquet files, beside the channel's own.
_META_SIZE = b"marlox.source_size"
_META_MTIME = b"marlox.source_mtime_ns"
_META_LAYOUT = b"marlox.layout"
_META_COMPLETE = b"marlox.complete"

_TEMP_SUFFIX = ".marlox-tmp"
_HOST = socket.gethostname()[:64]  # as temporary names carry it


class ExportUsageError(ValueError):
    """Arguments that cannot make an export: a missing source, two sources
    for one output, an unknown format. Raised before any file is written."""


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


class ExportInterrupted(KeyboardInterrupt):
    """Ctrl-C during export(): the running files were stopped and their
    temporary files removed; `report` holds what was done until then."""

    def __init__(self, report: ExportReport):
        super().__init__()
        self.report = report


# --- the channel --------------------------------------------------------------

class _Channel:
    """One recording as the writers need it: marloxio's Channel, whose texts
    and numbers must all have read (a field that did not read fails the
    file with its reason, as marlox-convert fails it), its rows a row group
    at a time from the file, and marlox-convert's table by the writer
    marlox-convert uses; nothing holds all samples at once."""

    def __init__(self, path: str):
        from ._channel import read

        self._path = path
        ch = read(path)
        for key, value in (("name", ch.name), ("unit", ch.unit), ("time_unit", ch.time_unit),
                           ("interval", ch.dt), ("time_offset", ch.time_offset)):
            if value is None:
                reason = next((w.partition(": ")[2] for w in ch.warnings if w.startswith(key + ": ")),
                              f"{key} does not read")
                raise RawFileError(path, reason)
        self._channel = ch
        self.name: str = ch.name  # type: ignore[assignment]
        self.unit: str = ch.unit  # type: ignore[assignment]
        self.time_unit: str = ch.time_unit  # type: ignore[assignment]
        self.dt: float = ch.dt  # type: ignore[assignment]
        self.time_offset: float = ch.time_offset  # type: ignore[assignment]
        self.start_time = ch.start_time
        self.complete = ch.complete
        self.warnings = ch.warnings
        self.bits = ch.bits

    def __len__(self) -> int:
        return len(self._channel)

    def write_parquet(self, tmp: str, schema: Any, **options: Any) -> None:
        from ._channel import write_parquet

        write_parquet(self._channel, tmp, schema, **options)

    def pieces(self) -> Iterable[tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]]:
        """(time, values) of row groups of ROW_GROUP_ROWS, in two buffers
        used again for each."""
        return self._channel._pieces(ROW_GROUP_ROWS)

    def write_table(self, path: str) -> None:
        """marlox-convert's table, by the writer marlox-convert uses, block
        by block from the file (the same bytes and failures)."""
        self._channel._write_table(path)


def _open_channel(path: str) -> _Channel:
    return _Channel(path)


# --- jobs and results -----------------------------------------------------------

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
    layout: str = "wide"
    force: bool = False
    strict: bool = False


@dataclasses.dataclass(frozen=True)
class FileResult:
    shown: str
    status: str                  # "converted", "skipped", "failed" or "stopped"
    reason: str = ""             # why it failed
    warnings: tuple[str, ...] = ()
    in_bytes: int = 0
    out_bytes: int = 0
    seconds: float = 0.0


class _Stopped(Exception):
    """The export is being interrupted: leave this file unwritten."""


# Peak memory of one file, whatever its size: its rows go out a row group
# at a time from the file. Measured on 100 M int16 samples (a 200 MB
# recording), growth of the process: Parquet 131 MiB, CSV 110, table 22 (30 M
# samples: the same). Before, a file took ten times its size.
_MEMORY_PER_JOB = 192 << 20


def _memory_budget() -> int | None:
    """Four fifths of the memory available now, or None where unknown."""
    try:
        with open("/proc/meminfo", encoding="ascii") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024 * 4 // 5
    except (OSError, ValueError, IndexError):
        pass
    return None


class _Control:
    """Shared by the local workers of one export: the stop flag, checked
    between row groups, the temporary files being written, and the memory
    the files being converted may take, _MEMORY_PER_JOB each. Where memory
    is short, a file waits until it fits beside those being converted; a
    file alone always goes ahead."""

    def __init__(self, memory: int | None = None) -> None:
        self.stop = threading.Event()
        self._lock = threading.Lock()
        self._temps: set[str] = set()
        self._memory = memory
        self._in_use = 0
        self._freed = threading.Condition(self._lock)

    def take_memory(self, n: int) -> int:
        if self._memory is None:
            return 0
        with self._freed:
            while self._in_use and self._in_use + n > self._memory:
                self._freed.wait(0.1)
                self.check()
            self._in_use += n
        return n

    def give_memory(self, n: int) -> None:
        if n:
            with self._freed:
                self._in_use -= n
                self._freed.notify_all()

    def check(self) -> None:
        if self.stop.is_set():
            raise _Stopped

    def add_temp(self, path: str) -> None:
        with self._lock:
            self.check()
            self._temps.add(path)

    def drop_temp(self, path: str) -> None:
        with self._lock:
            self._temps.discard(path)

    def leftover_temps(self) -> list[str]:
        with self._lock:
            return list(self._temps)


def _temp_name(final: str) -> str:
    """A hidden name beside `final` that names its writer (host and process),
    so a later run on the same host can tell the leftovers of dead writers;
    dataset readers skip names that start with a dot."""
    d, name = os.path.split(final)
    return os.path.join(d, f".{_first_bytes(name, 96)}~{_HOST}~{os.getpid()}~"
                           f"{secrets.token_hex(4)}{_TEMP_SUFFIX}")


def _first_bytes(name: str, n: int) -> str:
    """The start of a file name, at most n bytes of it: a long name's
    temporary and side files must stay within the 255 bytes of a name."""
    return os.fsdecode(os.fsencode(name)[:n])


def _stamp_path(output: str) -> str:
    """The side file that holds a table's or CSV file's input stamp."""
    d, name = os.path.split(output)
    if len(os.fsencode(name)) > 200:
        name = _first_bytes(name, 100) + "~" + hashlib.sha256(os.fsencode(name)).hexdigest()[:16]
    return os.path.join(d, f".{name}.source.json")


def _stamp(st: os.stat_result) -> dict[str, int]:
    return {"size": st.st_size, "mtime_ns": st.st_mtime_ns}


def _up_to_date(job: Job, st: os.stat_result) -> bool:
    """The output exists and was made from the input as it is now (same size,
    same modification time), with the same layout; under strict, a cut-short
    recording's output does not count."""
    want = _stamp(st)
    try:
        if job.format == "parquet":
            import pyarrow.parquet as pq
            meta = pq.read_schema(job.output).metadata or {}
            have = {"size": int(meta[_META_SIZE]), "mtime_ns": int(meta[_META_MTIME])}
            layout = meta[_META_LAYOUT].decode()
            complete = meta[_META_COMPLETE] == b"true"
        else:
            if not os.path.isfile(job.output):
                return False
            with open(_stamp_path(job.output), encoding="utf-8") as f:
                side = json.load(f)
            have = {"size": side["size"], "mtime_ns": side["mtime_ns"]}
            layout, complete = job.layout, bool(side["complete"])
    except Exception:  # missing, unreadable or foreign: convert it again
        return False
    return have == want and layout == job.layout and (complete or not job.strict)


def _make_parent(job: Job) -> None:
    """Creates the output's directory, refusing one that a symbolic link
    inside dest would put somewhere else."""
    parent = os.path.dirname(job.output)
    existing = parent
    while not os.path.lexists(existing):
        existing = os.path.dirname(existing)
    real = os.path.realpath(existing)
    if real != job.dest and not real.startswith(job.dest.rstrip(os.sep) + os.sep):
        raise _Refused(f"{existing} leads outside the destination (to {real})")
    os.makedirs(parent, exist_ok=True)


class _Refused(Exception):
    pass


def _system_reason(e: OSError) -> str:
    """The system's words for a failed write. Arrow's errors put their own
    text into strerror; the module's have no errno, and a text that names
    the temporary file and ends in the reason."""
    if e.errno:
        return os.strerror(e.errno)
    return e.strerror or str(e).rsplit(": ", 1)[-1]


def _reason(e: BaseException) -> str:
    if isinstance(e, RawFileError):
        return e.reason  # the listing names the path already
    if isinstance(e, OSError) and e.strerror:
        return e.strerror
    if isinstance(e, MemoryError):
        return "out of memory"
    text = str(e)
    return text if text else type(e).__name__


def export_file(job: Job, control: _Control | None = None) -> FileResult:
    """Converts one recording unless its output is up to date. Never raises
    for a bad input or a failed write: the result says what happened. The
    module-level function Dask ships to its workers (without `control`)."""
    t0 = time.perf_counter()
    tmp = None
    memory = 0
    try:
        st = os.stat(job.source)
        if not stat.S_ISREG(st.st_mode):
            # Opening a FIFO or a device could block for ever.
            return FileResult(job.shown, "failed", "not a regular file")
        if not job.force and _up_to_date(job, st):
            return FileResult(job.shown, "skipped", in_bytes=st.st_size)
        if control:
            control.check()
            memory = control.take_memory(_MEMORY_PER_JOB)
        # The reader says only "failed to open file"; opening it here first
        # gives the system's reason (permission denied, a directory, ...).
        os.close(os.open(job.source, os.O_RDONLY))
        ch = _open_channel(job.source)
        if not ch.complete and job.strict:
            return FileResult(job.shown, "failed", "; ".join(ch.warnings) or "incomplete")
        try:
            _make_parent(job)
            tmp = _temp_name(job.output)
            if control:
                control.add_temp(tmp)
            if job.format == "parquet":
                _write_parquet(ch, job, st, tmp, control)
            elif job.format == "csv":
                _write_csv(ch, tmp, control)
            else:
                ch.write_table(tmp)
            out_bytes = os.stat(tmp).st_size
            os.replace(tmp, job.output)
            if control:
                control.drop_temp(tmp)
            tmp = None
            if job.format != "parquet":
                _write_stamp(job, st, ch.complete)
        except (OSError, _Refused) as e:
            # Told by the final name: the temporary one means nothing to the user.
            text = _system_reason(e) if isinstance(e, OSError) else str(e)
            return FileResult(job.shown, "failed", f"cannot write {job.output}: {text}")
        return FileResult(job.shown, "converted", warnings=tuple(ch.warnings),
                          in_bytes=st.st_size, out_bytes=out_bytes,
                          seconds=time.perf_counter() - t0)
    except _Stopped:
        return FileResult(job.shown, "stopped")
    except Exception as e:
        return FileResult(job.shown, "failed", _reason(e))
    finally:
        if tmp is not None:
            try:
                os.unlink(tmp)
            except FileNotFoundError:
                pass
            if control:
                control.drop_temp(tmp)
        if control:
            control.give_memory(memory)


def _write_stamp(job: Job, st: os.stat_result, complete: bool) -> None:
    """The side file goes in after the output: a run stopped in between finds
    the old stamp or none, so the input is converted again."""
    path = _stamp_path(job.output)
    tmp = _temp_name(path)
    try:
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump({**_stamp(st), "complete": complete, "format": job.format}, f)
        os.replace(tmp, path)
    finally:
        if os.path.lexists(tmp):
            os.unlink(tmp)


# --- writers ----------------------------------------------------------------------

def _arrow() -> Any:
    try:
        import pyarrow
        import pyarrow.parquet  # noqa: F401
    except ImportError as e:
        raise ImportError("export needs pyarrow: pip install marlox[export]") from e
    return pyarrow


def _float_text(x: float | None) -> str | None:
    return None if x is None else repr(float(x))


def channel_metadata(ch: _Channel, source: str) -> dict[bytes, bytes]:
    """The schema metadata of a channel's table, as Channel.to_arrow() has it."""
    meta = {"dt": _float_text(ch.dt), "time_offset": _float_text(ch.time_offset),
            "start_time": None if ch.start_time is None else str(ch.start_time),
            "source": source}
    return {k.encode(): v.encode("utf-8", "surrogateescape").decode("utf-8", "replace").encode()
            for k, v in meta.items() if v is not None}


def _write_parquet(ch: _Channel, job: Job, st: os.stat_result, tmp: str, control: _Control | None) -> None:
    """The wide table (time and the channel's values) or the long one (file,
    channel, unit, time, value), zstd-compressed in bounded row groups.

    Encodings chosen by measurement on 4 M samples: byte-stream-split with
    zstd for the time axis, whose doubles share their upper bytes (23 MB
    instead of 29, and faster); the values of 16-bit samples take a
    dictionary, since they hold at most 65536 distinct doubles (the value
    column shrinks to a third), those of wider samples byte-stream-split,
    where a dictionary attempt only costs time before it gives up."""
    pa = _arrow()

    n = len(ch)
    # 16-bit samples have few values; few samples fit a dictionary anyway.
    few_values = n <= 65536 or ch.bits <= 16
    meta = channel_metadata(ch, job.source)
    meta.update({_META_SIZE: str(st.st_size).encode(), _META_MTIME: str(st.st_mtime_ns).encode(),
                 _META_LAYOUT: job.layout.encode(),
                 _META_COMPLETE: b"true" if ch.complete else b"false"})
    value_name = ch.name if job.layout == "wide" else "value"
    if job.layout == "wide":
        schema = pa.schema([
            pa.field("time", pa.float64(), metadata={"unit": ch.time_unit}),
            pa.field(ch.name, pa.float64(), metadata={"unit": ch.unit, "time_unit": ch.time_unit}),
        ], metadata=meta)
        dictionary: list[str] = []
    else:
        text = pa.dictionary(pa.int32(), pa.string())
        schema = pa.schema([pa.field("file", text), pa.field("channel", text),
                            pa.field("unit", text), pa.field("time", pa.float64()),
                            pa.field("value", pa.float64())], metadata=meta)
        dictionary = ["file", "channel", "unit"]
        zeros = pa.array(_zeros_int32(min(n, ROW_GROUP_ROWS)))
        shown_file = job.file.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
        names = [pa.array([s]) for s in (shown_file, ch.name, ch.unit)]
    encoding = {"time": "BYTE_STREAM_SPLIT"}
    if few_values:
        dictionary.append(value_name)
    else:
        encoding[value_name] = "BYTE_STREAM_SPLIT"

    def labels(rows: int) -> list[Any]:
        idx = zeros.slice(0, rows)
        return [pa.DictionaryArray.from_arrays(idx, lab) for lab in names]

    ch.write_parquet(tmp, schema, compression="zstd", use_dictionary=dictionary, column_encoding=encoding,
                     labels=labels if job.layout == "long" else None,
                     before_group=control.check if control else None)


def _zeros_int32(n: int) -> npt.NDArray[np.int32]:
    import numpy as np
    return np.zeros(n, dtype=np.int32)


def _csv_header(name: str) -> bytes:
    """"time,NAME", the name quoted as CSV quotes a field only where it must."""
    if any(c in name for c in ',"\r\n'):
        name = '"' + name.replace('"', '""') + '"'
    return f"time,{name}\n".encode("utf-8", "surrogateescape")


def _write_csv(ch: _Channel, tmp: str, control: _Control | None) -> None:
    """A header line, then "time,value" lines. Arrow writes each double as
    the shortest text that reads back to it (0.001, 1e+22, -0, nan, inf)."""
    pa = _arrow()
    import pyarrow.csv as pacsv

    schema = pa.schema([pa.field("time", pa.float64()), pa.field("value", pa.float64())])
    options = pacsv.WriteOptions(include_header=False)
    with pa.OSFile(tmp, "wb") as sink:
        sink.write(_csv_header(ch.name))
        with pacsv.CSVWriter(sink, schema, write_options=options) as writer:
            for time, values in ch.pieces():
                if control:
                    control.check()
                writer.write_batch(pa.record_batch([pa.array(time), pa.array(values)], schema=schema))


# --- planning ----------------------------------------------------------------------

def _is_recording(name: str) -> bool:
    stem, ext = os.path.splitext(name)
    return bool(stem) and ext.lower() == ".raw"


def _walk(top: str, failed: list[tuple[str, str]]) -> Iterable[tuple[str, str]]:
    """(path, path below top) of every recording under top, in name order.
    Symbolic links to directories are not entered, so a loop cannot hang the
    search; a directory that cannot be listed is a failure of its own."""
    stack = [""]
    while stack:
        rel = stack.pop()
        here = os.path.join(top, rel) if rel else top
        try:
            with os.scandir(here) as it:
                entries = sorted(it, key=lambda e: e.name)
        except OSError as e:
            failed.append((here, f"cannot list the directory: {e.strerror}"))
            continue
        subdirs = []
        for entry in entries:
            sub = os.path.join(rel, entry.name) if rel else entry.name
            try:
                real_dir = entry.is_dir(follow_symlinks=False)
                linked_dir = not real_dir and entry.is_symlink() and entry.is_dir()
            except OSError:
                real_dir = linked_dir = False
            if real_dir:
                subdirs.append(sub)
            elif not linked_dir and _is_recording(entry.name):
                yield entry.path, sub
        stack.extend(reversed(subdirs))


def _sources_list(sources: Sources) -> list[str]:
    if isinstance(sources, (str, bytes, os.PathLike)):
        sources = [sources]
    out = [os.fsdecode(s) for s in sources]
    if not out:
        raise ExportUsageError("no source given")
    return out


def plan(sources: Sources, dest: StrPath, *, format: str = "parquet", layout: str = "wide", force: bool = False,
         strict: bool = False) -> tuple[list[Job], list[tuple[str, str]]]:
    """The jobs of an export and the directories that could not be listed.
    Raises ExportUsageError for arguments that cannot work, before anything
    is written."""
    if format not in FORMATS:
        raise ExportUsageError(f"unknown format {format!r} (one of {', '.join(FORMATS)})")
    if layout not in LAYOUTS:
        raise ExportUsageError(f"unknown layout {layout!r} (one of {', '.join(LAYOUTS)})")
    if layout != "wide" and format != "parquet":
        raise ExportUsageError("the long layout is a Parquet layout")
    dest_shown = os.fsdecode(dest)
    if os.path.exists(dest_shown) and not os.path.isdir(dest_shown):
        raise ExportUsageError(f"{dest_shown}: not a directory")
    dest_abs = os.path.abspath(dest_shown)
    dest_real = os.path.realpath(dest_abs)
    ext = FORMATS[format]
    jobs: list[Job] = []
    failed: list[tuple[str, str]] = []
    owner: dict[str, tuple[str, str]] = {}  # output -> (input, as shown)

    def add(path: str, shown: str, rel: str) -> None:
        out_rel = os.path.splitext(rel)[0] + ext
        output = os.path.join(dest_abs, out_rel)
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
                        force=force, strict=strict))

    for src in _sources_list(sources):
        if os.path.isdir(src):
            for path, rel in _walk(src, failed):
                add(path, os.path.join(src, rel), rel)
        elif os.path.lexists(src):
            add(src, src, os.path.basename(src))
        else:
            raise ExportUsageError(f"{src}: no such file or directory")
    return jobs, failed


def _remove_dead_temps(dirs: Iterable[str]) -> None:
    """Removes the temporary files that writers on this host left when they
    were killed (their process is gone); others' are left alone."""
    for d in dirs:
        try:
            with os.scandir(d) as it:
                names = [e.name for e in it if e.name.startswith(".") and e.name.endswith(_TEMP_SUFFIX)]
        except OSError:
            continue
        for name in names:
            parts = name[: -len(_TEMP_SUFFIX)].rsplit("~", 3)
            if len(parts) != 4 or parts[1] != _HOST or not parts[2].isdigit():
                continue
            try:
                os.kill(int(parts[2]), 0)
                continue  # its writer is alive
            except ProcessLookupError:
                pass
            except (PermissionError, OverflowError):
                continue
            try:
                os.unlink(os.path.join(d, name))
            except OSError:
                pass


# --- running ----------------------------------------------------------------------

def usable_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


class _Progress:
    """A tqdm bar of megabytes (rate, remaining time) with the files done in
    its description, on standard error."""

    def __init__(self, files: int, total_bytes: int, show: bool | None):
        self.files, self.done, self.bar = files, 0, None
        if show is None:
            show = sys.stderr is not None and sys.stderr.isatty()
            try:
                import tqdm  # type: ignore[import-untyped]  # noqa: F401
            except ImportError:
                show = False  # no bar without tqdm; the summary still comes
        if show:
            try:
                from tqdm import tqdm
            except ImportError as e:
                raise ImportError("the progress bar needs tqdm: pip install marlox[export]") from e
            self.bar = tqdm(total=total_bytes, unit="B", unit_scale=True, unit_divisor=1000,
                            desc=self._desc(), file=sys.stderr, leave=False, dynamic_ncols=True)

    def _desc(self) -> str:
        return f"{self.done}/{self.files} files"

    def update(self, in_bytes: int) -> None:
        self.done += 1
        if self.bar is not None:
            self.bar.set_description(self._desc(), refresh=False)
            self.bar.update(in_bytes)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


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
    if client is None:
        jobs = usable_cores() if jobs is None else jobs
        if not isinstance(jobs, int) or isinstance(jobs, bool) or jobs < 1:
            raise ExportUsageError(f"jobs must be a whole number of at least 1, not {jobs!r}")
    todo, listing_failures = plan(sources, dest, format=format, layout=layout, force=force,
                                  strict=strict)
    if format != "table":
        _arrow()  # Parquet and CSV are written by Arrow: fail before any work without it
    try:
        os.makedirs(dest, exist_ok=True)
    except OSError as e:
        raise ExportUsageError(f"{os.fsdecode(dest)}: cannot create the directory: {e.strerror}") from e
    out_dirs = sorted({os.path.dirname(j.output) for j in todo})
    _remove_dead_temps(out_dirs)

    results: dict[int, FileResult] = {}
    sizes = []
    for j in todo:
        try:
            sizes.append(os.stat(j.source).st_size)
        except OSError:
            sizes.append(0)
    bar = _Progress(len(todo), sum(sizes), progress)

    def take(i: int, r: FileResult) -> None:
        if i not in results:
            results[i] = r
            bar.update(sizes[i])

    interrupted = False
    try:
        if client is not None:
            _run_dask(client, todo, take)
        else:
            assert jobs is not None  # set above for a local run
            _run_local(todo, jobs, take)
    except KeyboardInterrupt:
        interrupted = True
    finally:
        bar.close()
    _remove_dead_temps(out_dirs)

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


def _run_local(todo: list[Job], jobs: int, take: Callable[[int, FileResult], None]) -> None:
    control = _Control(_memory_budget() if jobs > 1 else None)
    pool = ThreadPoolExecutor(max_workers=jobs, thread_name_prefix="marlox-export")
    futures = {pool.submit(export_file, job, control): i for i, job in enumerate(todo)}
    pending = set(futures)
    try:
        while pending:
            # A timeout, so that Ctrl-C reaches this thread promptly.
            done, pending = wait(pending, timeout=0.2, return_when=FIRST_COMPLETED)
            for f in done:
                take(futures[f], f.result())
    except KeyboardInterrupt:
        # Running files stop at their next row group and remove their
        # temporary files; queued ones never start.
        control.stop.set()
        pool.shutdown(wait=False, cancel_futures=True)
        # take() keeps the first result of a file, so files finished before
        # the interrupt but not yet taken are counted once as well.
        for f, i in futures.items():
            if not f.cancelled():
                r = _result_ignoring_interrupts(f)
                if r.status != "stopped":
                    take(i, r)
        for tmp in control.leftover_temps():
            try:
                os.unlink(tmp)
            except OSError:
                pass
        raise
    finally:
        pool.shutdown(wait=True)


def _result_ignoring_interrupts(f: Future[FileResult]) -> FileResult:
    """Waits for a running file after Ctrl-C; a second Ctrl-C does not cut
    that short, since the file's clean-up is what is being waited for."""
    while True:
        try:
            return f.result()
        except KeyboardInterrupt:
            continue


def _run_dask(client: Any, todo: list[Job], take: Callable[[int, FileResult], None]) -> None:
    try:
        from distributed import as_completed
    except ImportError as e:
        raise ImportError("a Dask cluster needs dask.distributed: pip install marlox[dask]") from e
    futures = client.map(export_file, todo, pure=False)
    index = {f.key: i for i, f in enumerate(futures)}
    try:
        for f in as_completed(futures):  # type: ignore[no-untyped-call]
            i = index[f.key]
            try:
                r = f.result()
            except Exception as e:  # the task could not run: a worker died on it too often
                r = FileResult(todo[i].shown, "failed", f"{type(e).__name__}: {e}")
            take(i, r)
    except KeyboardInterrupt:
        # Tasks already running finish on their workers; every output they
        # place is whole, and the rest never start.
        client.cancel(futures)
        raise
