"""Placing an output whole or not at all: the package's only rename into place.

    write_atomic("out.parquet", lambda f: f.write(data))
    write_atomic_named("out.txt", lambda name: core_writer(name))
    remove_leftovers("dest/run1")

    files = [write_pending(path, write) for path in paths]  # then, together:
    flushed = [f.flush() for f in files]; placed = [f.place(flushed=True) for f in files]

Where the path names a regular file, or nothing yet, the output is written
under a temporary name in the same directory (the directory of the link's
target when the path is a symbolic link, so that the link stays), flushed
to the disk, then renamed over the final name: a reader finds the old file
or the new one, never a part. write_pending() leaves the flush and the
rename to the caller: many files written, then flushed, then renamed wait
for the disk about once, where a flush a file waits once a file. Anything
else that the path names, a character device, a FIFO, a socket, or a
descriptor by name (/dev/stdout, /dev/fd/N, /proc/self/fd/N, also through
links), is written straight into: renaming a file over it would take the
device or pipe away from whoever reads it.

A temporary is ".NAME.TAG.marlox-tmp" (NAME cut so that the whole stays
within the 255 bytes of a file name). Its writer holds an flock on it until
it is renamed or removed, so a temporary that nobody holds is a leftover of
a writer that died, whatever host or process namespace it ran in.

Paths are str, bytes or os.PathLike; a name of any bytes works, since the
writers are handed open files, never the path.
"""

from __future__ import annotations

import errno
import fcntl
import os
import re
import secrets
import stat
from collections.abc import Callable
from typing import Any

from ._errors import StrOrBytesPath
from ._output import Output

__all__ = ["NAME_MAX", "TEMP_SUFFIX", "Output", "Pending", "is_temporary", "remove_leftovers", "write_atomic",
           "write_atomic_named", "write_pending", "write_pending_named"]

TEMP_SUFFIX = ".marlox-tmp"
_SUFFIX = TEMP_SUFFIX.encode()
NAME_MAX = 255  # bytes of one file name on Linux file systems
_TAG_HEX = 12
# A process's descriptors by name: /dev/stdout is a link to /proc/self/fd/1,
# which may well lead to a regular file that the caller's shell opened and
# goes on writing.
_DESCRIPTOR = re.compile(rb"/dev/(?:std(?:in|out|err)|fd/\d+)|/proc/(?:self|thread-self|\d+)(?:/task/\d+)?/fd/\d+")


def is_temporary(name: str | bytes) -> bool:
    """Whether a file name is one of the atomic writer's temporaries."""
    b = os.fsencode(name)
    return b.startswith(b".") and b.endswith(_SUFFIX) and len(b) > 2 + _TAG_HEX + len(_SUFFIX)


def _temporary_name(final_name: bytes) -> bytes:
    tag = secrets.token_hex(_TAG_HEX // 2).encode()
    room = NAME_MAX - len(b"." + b"." + tag + _SUFFIX)
    return b"." + final_name[:room] + b"." + tag + _SUFFIX


def _named(e: OSError, path: StrOrBytesPath) -> OSError:
    """The same failure, told of the path the caller asked for."""
    if not e.errno:
        return e
    return OSError(e.errno, e.strerror or os.strerror(e.errno), os.fspath(path))


def _target(path: bytes) -> tuple[bool, bytes]:
    """(whether to write straight into it, the path to place the file at):
    the path itself, or where its chain of symbolic links ends."""
    final = os.path.abspath(path)
    for _ in range(40):
        if _DESCRIPTOR.fullmatch(final):
            return True, final
        try:
            st = os.lstat(final)
        except FileNotFoundError:
            return False, final
        if stat.S_ISLNK(st.st_mode):
            link = os.readlink(final)
            final = os.path.normpath(os.path.join(os.path.dirname(final), link))
            continue
        return not stat.S_ISREG(st.st_mode), final
    raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), path)


def _create_temporary(directory: bytes, final_name: bytes) -> tuple[int, bytes]:
    """A new temporary beside the final name, open for writing and locked."""
    for _ in range(100):
        tmp = os.path.join(directory, _temporary_name(final_name))
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            # A cleaner may have taken it for a leftover between the
            # creation and the lock: then it is gone, and another is made.
            if os.fstat(fd).st_nlink > 0:
                return fd, tmp
        except BlockingIOError:
            pass
        except BaseException:
            os.close(fd)
            raise
        os.close(fd)
    raise FileExistsError(errno.EEXIST, "no free temporary name", os.path.join(directory, final_name))


def _fsync_directory(directory: bytes) -> None:
    fd = os.open(directory or b".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _told(e: OSError, path: StrOrBytesPath, asked: bytes, final: bytes) -> OSError:
    """The failure told by the name asked for: the temporary one, or where
    the links lead, means nothing to the caller."""
    name = None if e.filename is None else os.path.abspath(os.fsencode(e.filename))
    if name is None or name in (asked, final) or is_temporary(os.path.basename(name)):
        return _named(e, path)
    return e


def _write_straight(final: bytes, write_fd: Callable[[int, bytes], int]) -> int:
    fd = os.open(final, os.O_WRONLY | os.O_CLOEXEC | os.O_NOCTTY)
    try:
        # A regular file reached through a descriptor's name (a shell's
        # redirection) is added to, never cut.
        if stat.S_ISREG(os.fstat(fd).st_mode):
            os.close(fd)
            fd = -1
            fd = os.open(final, os.O_WRONLY | os.O_APPEND | os.O_CLOEXEC)
        return write_fd(fd, final)
    finally:
        if fd >= 0:
            os.close(fd)


def _writeback_starter() -> Callable[[int], None]:
    """sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) where the C library
    has it: the disk starts on a file's pages at once, without waiting, so
    that a batch's flush finds most of them written. A head start only: the
    flush before the rename is what makes a file last."""
    try:
        import ctypes
        call = ctypes.CDLL(None, use_errno=True).sync_file_range
    except (ImportError, OSError, AttributeError):
        return lambda fd: None
    call.argtypes = (ctypes.c_int, ctypes.c_int64, ctypes.c_int64, ctypes.c_uint)
    call.restype = ctypes.c_int
    return lambda fd: call(fd, 0, 0, 2) and None  # 2: SYNC_FILE_RANGE_WRITE; a failure leaves it to the flush


_start_writeback: Callable[[int], None] | None = None  # made at the first use


class Pending:
    """A file written under its temporary name, which its writer holds
    locked (write_pending()), to be placed: size, the bytes written; placed;
    error, why it failed to be flushed or placed (an OSError told by the
    name asked for); after, the file it must not be placed before."""

    def __init__(self, path: StrOrBytesPath, write_fd: Callable[[int, bytes], int],
                 after: Pending | None = None) -> None:
        self.path, self.after = path, after
        self.placed = False
        self.error: OSError | None = None
        self._asked = self._final = os.path.abspath(os.fsencode(os.fspath(path)))
        self._fd, self._tmp = -1, b""
        try:
            straight, self._final = _target(self._asked)
            if straight:  # a device, a FIFO: written into, nothing to place
                self.size, self.placed = _write_straight(self._final, write_fd), True
                return
            self._fd, self._tmp = _create_temporary(*os.path.split(self._final))
            try:
                self.size = write_fd(self._fd, self._tmp)
            except BaseException:
                self.discard()
                raise
        except OSError as e:
            raise self._told(e) from None

    def _told(self, e: OSError) -> OSError:
        return _told(e, self.path, self._asked, self._final)

    def start_writeback(self) -> None:
        global _start_writeback
        if self._fd >= 0:
            if _start_writeback is None:
                _start_writeback = _writeback_starter()
            _start_writeback(self._fd)

    def flush(self) -> bool:
        """Flushes the file to the disk; False (and error) where that failed."""
        if self._fd >= 0 and self.error is None:
            try:
                os.fsync(self._fd)
            except OSError as e:
                self.error = self._told(e)
        return self.error is None

    def place(self, flushed: bool = False) -> bool:
        """Flushed to the disk (unless `flushed` already), then renamed over
        the final name; False (and error, the temporary removed) where that
        failed, or where `after` was not placed."""
        try:
            if self._fd >= 0 and self.error is None and (self.after is None or self.after.placed):
                if not flushed:
                    os.fsync(self._fd)
                os.replace(self._tmp, self._final)
                self.placed = True
        except OSError as e:
            self.error = self._told(e)
        finally:  # also when interrupted
            self.discard()
        return self.placed

    def discard(self) -> None:
        """Lets go of the file: the temporary goes unless it was placed."""
        if self._fd < 0:
            return
        if not self.placed:
            try:
                os.unlink(self._tmp)
            except OSError:
                pass
        os.close(self._fd)  # lets go of the lock, once the name is final or gone
        self._fd = -1


def _place(path: StrOrBytesPath, write_fd: Callable[[int, bytes], int], sync_dir: bool,
           clear_leftovers: bool) -> int:
    p = Pending(path, write_fd)
    if not p.placed:  # else written straight into
        if not p.place():
            raise p.error or OSError(errno.EIO, os.strerror(errno.EIO), os.fspath(path))
        directory = os.path.dirname(p._final)
        try:
            if sync_dir:
                _fsync_directory(directory)
            if clear_leftovers:
                remove_leftovers(directory, os.path.basename(p._final))
        except OSError as e:
            raise p._told(e) from None
    return p.size


def _write_output(write: Callable[[Output], None]) -> Callable[[int, bytes], int]:
    def write_fd(fd: int, _name: bytes) -> int:
        with Output(fd) as out:
            write(out)
        return out.tell()
    return write_fd


def _write_named(write_name: Callable[[bytes], None]) -> Callable[[int, bytes], int]:
    def write_fd(fd: int, name: bytes) -> int:
        write_name(name)
        return st.st_size if stat.S_ISREG((st := os.fstat(fd)).st_mode) else 0
    return write_fd


def write_atomic(path: StrOrBytesPath, write: Callable[[Output], None], *, sync_dir: bool = False,
                 clear_leftovers: bool = False) -> int:
    """Calls write(f) with f an Output and places what it wrote at `path`
    whole (see the module's text); returns the number of bytes written.
    Whatever write() raises removes the temporary and goes on up, the old
    file untouched. sync_dir: also flush the directory's entry to the disk
    (an export's outputs). clear_leftovers: then remove the temporaries of
    the same name that no one holds (remove_leftovers()). OSError names
    `path` as given."""
    return _place(path, _write_output(write), sync_dir, clear_leftovers)


def write_atomic_named(path: StrOrBytesPath, write_name: Callable[[bytes], None], *,
                       sync_dir: bool = False, clear_leftovers: bool = False) -> int:
    """As write_atomic(), for a writer that opens a file by its name:
    write_name(name) gets the temporary's name (or the target's, for a
    device or FIFO) as bytes, and must write it whole. Returns the size of
    what it wrote (0 for a device or FIFO)."""
    return _place(path, _write_named(write_name), sync_dir, clear_leftovers)


def write_pending(path: StrOrBytesPath, write: Callable[[Output], None], *,
                  after: Pending | None = None) -> Pending:
    """As write_atomic(), the file left under its temporary name, the disk
    started on it; its Pending places it (a device or FIFO is written into
    at once, and placed). Until then, and whatever happens to the process,
    nothing of it is under its final name."""
    (p := Pending(path, _write_output(write), after)).start_writeback()
    return p


def write_pending_named(path: StrOrBytesPath, write_name: Callable[[bytes], None], *,
                        after: Pending | None = None) -> Pending:
    """As write_atomic_named(), the file left to place as write_pending()."""
    (p := Pending(path, _write_named(write_name), after)).start_writeback()
    return p


def remove_leftovers(directory: StrOrBytesPath, final_name: StrOrBytesPath | None = None) -> list[str | bytes]:
    """Removes the temporaries in `directory` that no writer holds (of the
    final name `final_name` only, when given) and returns their paths, of
    the type of `directory`. A temporary being written is never touched."""
    where = os.fspath(directory)
    d = os.fsencode(where) or b"."
    prefix = b"." + os.fsencode(final_name)[:NAME_MAX - 2 - _TAG_HEX - len(_SUFFIX)] + b"." \
        if final_name is not None else b"."
    try:
        with os.scandir(d) as it:
            names = [e.name for e in it if e.name.startswith(prefix) and is_temporary(e.name)]
    except OSError:
        return []
    removed: list[str | bytes] = []
    for name in names:
        path = os.path.join(d, name)
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            held, now = os.fstat(fd), os.lstat(path)
            # Still the same file under that name, and no one writing it.
            if stat.S_ISREG(held.st_mode) and (held.st_dev, held.st_ino) == (now.st_dev, now.st_ino):
                os.unlink(path)
                removed.append(path if isinstance(where, bytes) else os.fsdecode(path))
        except OSError:
            pass
        finally:
            os.close(fd)
    return removed
