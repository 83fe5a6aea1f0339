"""Where the files of an export run, behind one interface: a Runner takes
the jobs and calls take(index, result) as each file finishes, in any order;
on Ctrl-C it stops what it can and raises KeyboardInterrupt, after taking
the results of files that finished meanwhile.

LocalRunner runs them on threads of this process, with a memory gate and a
stop flag, and many small files in batches on worker processes;
DaskRunner on a dask.distributed cluster."""

from __future__ import annotations

import os
import threading
import pickle
import queue
import signal
import subprocess
import sys
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any, Callable, Protocol

from .plan import Job
from .task import FileResult, Stopped, export_batch, export_file, skipped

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


# Files up to this size go to worker processes in batches, when there are
# many: for them the interpreter's share (opening, the writer's setup, a
# few ms each under the GIL) is most of the work, and threads of one
# process would take turns at it. Bigger files run on threads here, where
# reading and writing leave the interpreter free and the memory gate holds.
SMALL_BYTES = 8 << 20
MANY = 1000          # small files before processes pay for their start (measured: 300 not, 2000 do)
# At most, per task of a worker process (and of Dask): a batch's outputs are
# flushed together, and 64 wait for the disk less than twice 32 (10 000 small
# files on 15 cores: 3.6-4.9 s against 4.5-5.3, each pair at the same load).
BATCH_FILES = 64


class LocalRunner:
    """`jobs` at once on this machine: threads of this process, and for many
    small files as many worker processes, fed batches of files."""

    def __init__(self, jobs: int) -> None:
        self.jobs = jobs

    def run(self, todo: list[Job], take: Take) -> None:
        control = Control(memory_budget() if self.jobs > 1 else None)
        done: queue.SimpleQueue[tuple[list[int], Future[Any]]] = queue.SimpleQueue()
        threads = ThreadPoolExecutor(max_workers=self.jobs, thread_name_prefix="marlox-export")
        processes: Workers | None = None
        futures: list[tuple[list[int], Future[Any]]] = []

        def submit(indices: list[int], f: Future[Any]) -> None:
            futures.append((indices, f))
            f.add_done_callback(lambda f: done.put((indices, f)))

        try:
            # What is up to date is told here, at the speed of a stat and a
            # footer, and never handed to a worker. The worker processes
            # start as soon as there are enough small files for them, and
            # import what they need while this goes on.
            small: list[int] = []
            big: list[int] = []
            for i, job in enumerate(todo):
                try:
                    st: os.stat_result | None = os.stat(job.source)
                except OSError:
                    st = None  # fails at once wherever it runs
                r = skipped(job, st)
                if r is not None:
                    take(i, r)
                    continue
                (small if st is None or st.st_size <= SMALL_BYTES else big).append(i)
                if self.jobs > 1 and processes is None and len(small) == MANY:
                    processes = Workers(min(self.jobs, MANY), control)
            if processes is None:
                small, big = [], sorted(small + big)
            for batch in _batches(small, self.jobs):
                assert processes is not None
                submit(batch, processes.submit([todo[i] for i in batch]))
            for i in big:
                submit([i], threads.submit(_one, todo[i], control))
            for _ in range(len(futures)):
                # Taken as they finish, at a cost that does not grow with the
                # files pending; the timeout lets Ctrl-C reach this thread.
                for i, r in _next_done(done):
                    take(i, r)
        except KeyboardInterrupt:
            # Running files stop at their next row group, and their temporary
            # files go with them; queued ones never start.
            control.stop.set()
            if processes is not None:
                processes.stop()
            threads.shutdown(wait=False, cancel_futures=True)
            # take() keeps the first result of a file, so files finished before
            # the interrupt but not yet taken are counted once as well.
            for indices, f in futures:
                if not f.cancelled():
                    for i, r in zip(indices, _result_ignoring_interrupts(f)):
                        if r.status != "stopped":
                            take(i, r)
            raise
        finally:
            threads.shutdown(wait=True)
            if processes is not None:
                processes.close()


def _next_done(done: queue.SimpleQueue[tuple[list[int], Future[Any]]]) -> list[tuple[int, FileResult]]:
    """(index, result) of the next task to finish; the wait is cut into short
    ones, so that Ctrl-C reaches this thread promptly."""
    while True:
        try:
            indices, f = done.get(timeout=0.2)
        except queue.Empty:
            continue
        return list(zip(indices, f.result()))


def _split(todo: list[Job], indices: list[int], jobs: int, many: int | None = None) -> tuple[list[int], list[int]]:
    """(small, big): of `indices`, the files for worker processes (in
    batches), and the rest, for threads (one at a time); no small ones when
    there are fewer than `many` (default MANY)."""
    if jobs < 2:
        return [], indices
    small: list[int] = []
    big: list[int] = []
    for i in indices:
        try:
            size = os.stat(todo[i].source).st_size
        except OSError:
            size = 0  # fails at once wherever it runs
        (small if size <= SMALL_BYTES else big).append(i)
    if len(small) < (MANY if many is None else many):
        return [], indices
    return small, big


def _batches(indices: list[int], jobs: int) -> list[list[int]]:
    """Batches of about an eighth of a worker's share, so that the last ones
    even out, and of at most BATCH_FILES files."""
    size = max(1, min(BATCH_FILES, len(indices) // (jobs * 8)))
    return [indices[k:k + size] for k in range(0, len(indices), size)]


def _one(job: Job, control: Control) -> list[FileResult]:
    return [export_file(job, control, sync_dir=False)]


# --- worker processes ------------------------------------------------------------

class Workers:
    """Worker processes (marloxio._export.worker), each started and then fed
    batches by a thread of this process: submit() returns a Future of the
    batch's results. Until every process has started (an interpreter
    importing numpy and pyarrow takes a tenth of a second or more), a
    thread here takes batches as well; the thread of a process that cannot
    be started (an embedded interpreter has no program to start) takes
    them itself."""

    def __init__(self, n: int, control: Control) -> None:
        self._todo: queue.SimpleQueue[tuple[list[Job], Future[list[FileResult]]] | None] = queue.SimpleQueue()
        self._control = control
        self._n = n
        self._ready = 0
        self._all_ready = threading.Event()
        self._lock = threading.Lock()
        self._closing = False
        self._procs: list[subprocess.Popen[bytes]] = []
        self._code = (f"import sys; sys.path[:] = {sys.path!r}; "
                      "from marloxio._export.worker import main; main()")
        # numpy's BLAS would start a thread a core in each of them, spinning
        # for a while at the import: a worker does no linear algebra.
        self._env = {**os.environ, "OPENBLAS_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}
        # The threads start the processes: this one goes on at once, and
        # the threads are not left waiting for a core among the processes
        # that are starting.
        self._threads = [threading.Thread(target=self._feed, daemon=True, name="marlox-export worker")
                         for _ in range(n)]
        self._threads.append(threading.Thread(target=self._meanwhile, daemon=True, name="marlox-export"))
        for t in self._threads:
            t.start()

    def submit(self, batch: list[Job]) -> Future[list[FileResult]]:
        f: Future[list[FileResult]] = Future()
        self._todo.put((batch, f))
        return f

    def _take(self, timeout: float | None = None) -> tuple[list[Job], Future[list[FileResult]]] | None:
        """The next batch not cancelled; None at the end (left for the next
        taker). queue.Empty after `timeout`."""
        while True:
            item = self._todo.get(timeout=timeout)
            if item is None:
                self._todo.put(None)
                return None
            if item[1].set_running_or_notify_cancel():
                return item

    def _started(self) -> None:
        with self._lock:
            self._ready += 1
            if self._ready == self._n:
                self._all_ready.set()

    def _meanwhile(self) -> None:
        """Batches run on this thread while the processes start."""
        while not self._all_ready.is_set():
            try:
                item = self._take(timeout=0.05)
            except queue.Empty:
                continue
            if item is None:
                return
            batch, f = item
            f.set_result(export_batch(batch, self._control))

    def _here(self) -> None:
        """Batches run on this thread until the end."""
        while (item := self._take()) is not None:
            batch, f = item
            f.set_result(export_batch(batch, self._control))

    def _feed(self) -> None:
        try:
            p: subprocess.Popen[bytes] | None = subprocess.Popen(
                [sys.executable or "python3", "-c", self._code], env=self._env,
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, close_fds=True)
        except OSError:
            p = None
        with self._lock:
            if p is not None:
                self._procs.append(p)
                if self._closing:
                    p.kill()
        if p is None or p.stdout is None or p.stdout.read(1) != b"R":  # no process: this thread takes its share
            self._started()
            self._here()
            return
        self._started()
        assert p.stdin is not None
        while (item := self._take()) is not None:
            batch, f = item
            try:
                pickle.dump(batch, p.stdin, protocol=pickle.HIGHEST_PROTOCOL)
                p.stdin.flush()
                f.set_result(pickle.load(p.stdout))
            except BaseException as e:  # the worker died: its files fail
                f.set_result([FileResult(job.shown, "failed", f"the worker process ended: {e!r}")
                              for job in batch])

    def _processes(self) -> list[subprocess.Popen[bytes]]:
        with self._lock:
            return list(self._procs)

    def stop(self) -> None:
        """Ctrl-C: the batches not started are cancelled, the running files
        stop at their next row group."""
        while True:
            try:
                item = self._todo.get_nowait()
            except queue.Empty:
                break
            if item is None:
                self._todo.put(None)
                break
            item[1].cancel()
        for p in self._processes():
            try:
                p.send_signal(signal.SIGINT)
            except OSError:
                pass

    def close(self) -> None:
        self._todo.put(None)
        with self._lock:
            self._closing = True
            if not self._all_ready.is_set():
                for p in self._procs:
                    # A process still starting is not waited for.
                    p.kill()
        for t in self._threads:
            t.join()
        for p in self._processes():
            assert p.stdin is not None and p.stdout is not None
            try:
                p.stdin.close()  # it ends at once, its work all placed and flushed
            except OSError:  # a process killed while starting
                pass
            p.stdout.close()
            p.wait()


def _result_ignoring_interrupts(f: Future[list[FileResult]]) -> list[FileResult]:
    """Waits for a running file after Ctrl-C; a second Ctrl-C does not cut
    that short, since the file's clean-up is what is being waited for."""
    while True:
        try:
            return f.result()
        except KeyboardInterrupt:
            continue


class DaskRunner:
    """The workers of a dask.distributed Client's cluster; sources and dest
    must have the same paths on every worker. Small files go in batches, as
    on the local runner: a task of Dask's costs about what a small file does."""

    def __init__(self, client: Any) -> None:
        self.client = client

    def run(self, todo: list[Job], take: Take) -> None:
        try:
            from distributed import as_completed
        except ImportError as e:
            raise ImportError("a Dask cluster needs dask.distributed: pip install marlox[dask]") from e
        try:
            workers = max(1, len(self.client.scheduler_info().get("workers", {})))
        except Exception:  # a scheduler that does not say
            workers = 1
        small, big = _split(todo, list(range(len(todo))), 2, many=0)
        batches = _batches(small, workers) + [[i] for i in big]
        futures = self.client.map(export_batch, [[todo[i] for i in b] for b in batches], pure=False)
        index = {f.key: b for f, b in zip(futures, batches)}
        try:
            # On the client's loop: it need not be the default client.
            for f in as_completed(futures, loop=self.client.loop):  # type: ignore[no-untyped-call]
                batch = index[f.key]
                try:
                    results = f.result()
                except Exception as e:  # the task could not run: a worker died on it too often
                    results = [FileResult(todo[i].shown, "failed", f"{type(e).__name__}: {e}") for i in batch]
                for i, r in zip(batch, results):
                    take(i, r)
        except KeyboardInterrupt:
            # Tasks already running finish on their workers; every output they
            # place is whole, and the rest never start.
            self.client.cancel(futures)
            raise
