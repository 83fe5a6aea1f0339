"""Where the files of an export run, behind one interface: a Runner takes
the jobs and calls take(index, result) as each file finishes, in any order;
on Ctrl-C it stops what it can and raises KeyboardInterrupt, after taking
the results of files that finished meanwhile.

LocalRunner runs them on a pool of threads of this process, with a memory
gate and a stop flag; DaskRunner on a dask.distributed cluster."""

from __future__ import annotations

import os
import threading
from concurrent.futures import FIRST_COMPLETED, Future, ThreadPoolExecutor, wait
from typing import Any, Callable, Protocol

from .plan import Job
from .task import FileResult, Stopped, export_file

Take = Callable[[int, FileResult], None]


class Runner(Protocol):
    def run(self, todo: list[Job], take: Take) -> None: ...


def usable_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def memory_budget() -> int | None:
    """Four fifths of the memory available now, or None where unknown."""
    try:
        with open("/proc/meminfo", encoding="ascii") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024 * 4 // 5
    except (OSError, ValueError, IndexError):
        pass
    return None


class Control:
    """Shared by the local workers of one export: the stop flag, checked
    between row groups, and the memory the files being converted may take. Where memory is short, a file waits
    until it fits beside those being converted; a file alone always goes
    ahead."""

    def __init__(self, memory: int | None = None) -> None:
        self.stop = threading.Event()
        self._lock = threading.Lock()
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
            raise Stopped


class LocalRunner:
    """`jobs` worker threads of this process."""

    def __init__(self, jobs: int) -> None:
        self.jobs = jobs

    def run(self, todo: list[Job], take: Take) -> None:
        control = Control(memory_budget() if self.jobs > 1 else None)
        pool = ThreadPoolExecutor(max_workers=self.jobs, thread_name_prefix="marlox-export")
        futures = {pool.submit(export_file, job, control): i for i, job in enumerate(todo)}
        pending = set(futures)
        try:
            while pending:
                # A timeout, so that Ctrl-C reaches this thread promptly.
                done, pending = wait(pending, timeout=0.2, return_when=FIRST_COMPLETED)
                for f in done:
                    take(futures[f], f.result())
        except KeyboardInterrupt:
            # Running files stop at their next row group, and their temporary
            # files go with them; queued ones never start.
            control.stop.set()
            pool.shutdown(wait=False, cancel_futures=True)
            # take() keeps the first result of a file, so files finished before
            # the interrupt but not yet taken are counted once as well.
            for f, i in futures.items():
                if not f.cancelled():
                    r = _result_ignoring_interrupts(f)
                    if r.status != "stopped":
                        take(i, r)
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


class DaskRunner:
    """The workers of a dask.distributed Client's cluster; sources and dest
    must have the same paths on every worker."""

    def __init__(self, client: Any) -> None:
        self.client = client

    def run(self, todo: list[Job], take: Take) -> None:
        try:
            from distributed import as_completed
        except ImportError as e:
            raise ImportError("a Dask cluster needs dask.distributed: pip install marlox[dask]") from e
        futures = self.client.map(export_file, todo, pure=False)
        index = {f.key: i for i, f in enumerate(futures)}
        try:
            # On the client's loop: it need not be the default client.
            for f in as_completed(futures, loop=self.client.loop):  # type: ignore[no-untyped-call]
                i = index[f.key]
                try:
                    r = f.result()
                except Exception as e:  # the task could not run: a worker died on it too often
                    r = FileResult(todo[i].shown, "failed", f"{type(e).__name__}: {e}")
                take(i, r)
        except KeyboardInterrupt:
            # Tasks already running finish on their workers; every output they
            # place is whole, and the rest never start.
            self.client.cancel(futures)
            raise
