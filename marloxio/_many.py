"""read_many(): many files, on a pool of threads where that pays."""

from __future__ import annotations

import os
import time
from collections.abc import Iterable
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Literal, overload

from ._channel import Channel, read
from ._errors import RawFileError, StrOrBytesPath, path_text

__all__ = ["read_many"]

# read_many() reads in the calling thread while a file takes less than this
# on average, measured over the first _PROBE_FILES files at least.
_SLOW_FILE_SECONDS = 200e-6
_PROBE_FILES = 4


def default_jobs(files: int) -> int:
    """A thread per processor this process may run on, no more than files."""
    try:
        cpus = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cpus = os.cpu_count() or 1
    return max(1, min(files, cpus))


def path_list(paths: Iterable[Any], caller: str, also: type | None = None) -> list[Any]:
    """The items of a list of paths (any iterable), as a list. A single
    path (str, bytes, os.PathLike) where the list belongs is a TypeError
    that says so: iterated, a str would be read as paths of one letter
    each."""
    if isinstance(paths, (str, bytes, os.PathLike)) or (also is not None and isinstance(paths, also)):
        raise TypeError(f"{caller} takes a list of paths, not a single {type(paths).__name__}: "
                        f"{caller[:-2]}([{paths!r}])")
    return list(paths)


@overload
def read_many(paths: Iterable[StrOrBytesPath], jobs: int | None = None, *,
              errors: Literal["raise"] = "raise", encoding: str | None = None,
              strict: bool = False) -> list[Channel]: ...


@overload
def read_many(paths: Iterable[StrOrBytesPath], jobs: int | None = None, *,
              errors: Literal["skip"], encoding: str | None = None,
              strict: bool = False) -> tuple[list[Channel], list[tuple[StrOrBytesPath, Exception]]]: ...


def read_many(paths: Iterable[StrOrBytesPath], jobs: int | None = None, *,
              errors: Literal["raise", "skip"] = "raise", encoding: str | None = None,
              strict: bool = False) -> list[Channel] | tuple[list[Channel], list[tuple[StrOrBytesPath, Exception]]]:
    """Reads every file with :func:`read`, on up to `jobs` threads (default:
    one per processor). Files that open quickly (their keys in the page
    cache: some 30 us each) are read one after the other, since a pool
    would cost more than it gives; once files take longer (a slow disk, a
    network file system), the rest are read on the threads at the same
    time, the reading releasing the interpreter lock. Channels come in the
    order of `paths`, a list (any iterable) of paths: a single str or bytes
    is a TypeError.

    errors="raise": when any file fails, an ExceptionGroup of the failures
    (in the order of `paths`) is raised once all others are done.
    errors="skip": returns (channels of the files that were read,
    [(path, exception), ...] for the others). encoding and strict go to
    :func:`read` for every file.

    >>> channels = marloxio.read_many(glob.glob("bench/run1/*.raw"))
    >>> channels, failed = marloxio.read_many(paths, errors="skip")
    """
    if errors not in ("raise", "skip"):
        raise ValueError(f"errors must be 'raise' or 'skip', not {errors!r}")
    items = path_list(paths, "read_many()")
    if jobs is None:
        jobs = default_jobs(len(items))
    elif jobs < 1:
        raise ValueError(f"jobs must be at least 1, not {jobs}")

    def one(path: StrOrBytesPath) -> Channel | Exception:
        try:
            return read(path, encoding=encoding, strict=strict)
        except Exception as e:
            return e

    outcomes = []
    start = time.perf_counter()
    for p in items:
        outcomes.append(one(p))
        # Files whose keys come from the page cache take some 30 us each,
        # mostly under the interpreter lock: a pool only adds its hand-offs
        # (1 000 such files: 77 ms on 15 threads against 29 ms in one).
        # Files that take longer wait for a disk or a network: the rest go
        # to the threads, which wait for them side by side.
        done = len(outcomes)
        if jobs > 1 and done >= _PROBE_FILES and time.perf_counter() - start > done * _SLOW_FILE_SECONDS:
            break
    rest = items[len(outcomes):]
    if rest:
        # Contiguous runs of paths, a few per thread: one hand-off a run.
        size = max(1, -(-len(rest) // (jobs * 4)))
        runs = [rest[i:i + size] for i in range(0, len(rest), size)]
        with ThreadPoolExecutor(min(jobs, len(runs)), thread_name_prefix="marloxio") as pool:
            for got in pool.map(lambda run: [one(p) for p in run], runs):
                outcomes.extend(got)

    channels = [o for o in outcomes if isinstance(o, Channel)]
    failures = [(p, o) for p, o in zip(items, outcomes) if not isinstance(o, Channel)]
    for p, e in failures:
        # The reader's own failures name the file; the rest (memory) get a note.
        if not isinstance(e, (RawFileError, OSError)):
            try:
                e.add_note(f"while reading '{path_text(p)}'")
            except TypeError:  # not a path at all
                e.add_note(f"while reading {p!r}")
    if errors == "skip":
        return channels, failures
    if failures:
        raise ExceptionGroup(f"{len(failures)} of {len(items)} files could not be read",
                             [e for _, e in failures])
    return channels
