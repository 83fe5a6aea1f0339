"""The incremental stamp: an output remembers its input's size and
modification time (Parquet in its key-value metadata, the other formats in
a hidden side file beside the output), and a later run skips the inputs
that still match. With --checksum (rsync's -c) the input's SHA-256 is kept
as well, and a rerun compares size and content instead of times."""

from __future__ import annotations

import hashlib
import json
import os
import stat
from typing import TYPE_CHECKING, BinaryIO

from .._atomic import Output, Pending, write_atomic, write_pending

if TYPE_CHECKING:
    from .plan import Job

# Key-value metadata of our Parquet files, beside the channel's own.
META_SIZE = b"marlox.source_size"
META_MTIME = b"marlox.source_mtime_ns"
META_LAYOUT = b"marlox.layout"
META_COMPLETE = b"marlox.complete"
META_SHA256 = b"marlox.source_sha256"


def stamp(st: os.stat_result) -> dict[str, int]:
    return {"size": st.st_size, "mtime_ns": st.st_mtime_ns}


def content_digest(path: str) -> str:
    """The SHA-256 of a file's bytes, as hex."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(1 << 20):
            h.update(block)
    return h.hexdigest()


def first_bytes(name: str, n: int) -> str:
    """The start of a file name, at most n bytes of it: a long name's side
    file must stay within the 255 bytes of a name."""
    return os.fsdecode(os.fsencode(name)[:n])


def stamp_path(output: str) -> str:
    """The side file that holds a table's or CSV file's input stamp."""
    d, name = os.path.split(output)
    if len(os.fsencode(name)) > 200:
        name = first_bytes(name, 100) + "~" + hashlib.sha256(os.fsencode(name)).hexdigest()[:16]
    return os.path.join(d, f".{name}.source.json")


def open_regular(path: str) -> BinaryIO:
    """A file opened for reading that is sure to be a regular one: a FIFO at
    its name would hold open() until a writer came, a device could be
    endless. OSError else."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(f"{path}: not a regular file")
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def up_to_date(job: Job, st: os.stat_result, inside: bool, digest: str = "") -> bool:
    """The output exists and was made from the input as it is now (same size,
    same modification time; with job.checksum same size and same content,
    `digest`), with the same layout and columns; under strict, a cut-short
    recording's output does not count. `inside`: the format keeps its stamp
    in the Parquet metadata, else in the side file."""
    try:
        if inside:
            import pyarrow.parquet as pq
            # The footer alone, not the Arrow schema built from it: a rerun
            # of many small files is this check, file after file.
            with open_regular(job.output) as f:
                footer = pq.read_metadata(f)
            meta = footer.metadata or {}
            size, mtime = int(meta[META_SIZE]), int(meta[META_MTIME])
            sha = meta.get(META_SHA256, b"").decode()
            layout = meta[META_LAYOUT].decode()
            complete = meta[META_COMPLETE] == b"true"
            if job.layout != "wide" and ("datetime" in footer.schema.names) != job.absolute_time:
                return False
            if job.piece is not None and (meta.get(b"marlox.first_sample"), meta.get(b"marlox.stop_sample")) != \
                    (str(job.piece[1]).encode(), str(job.piece[2]).encode()):
                return False
        else:
            if not os.path.isfile(job.output):
                return False
            with open_regular(stamp_path(job.output)) as f:
                side = json.load(f)
            size, mtime, sha = side["size"], side["mtime_ns"], side.get("sha256", "")
            layout, complete = job.layout, bool(side["complete"])
    except Exception:  # missing, unreadable or foreign: convert it again
        return False
    same = size == st.st_size and (sha == digest if job.checksum else mtime == st.st_mtime_ns)
    return same and layout == job.layout and (complete or not job.strict)


def write_stamp(job: Job, st: os.stat_result, complete: bool, *, sync_dir: bool = True,
                together: list[Pending] | None = None, after: Pending | None = None) -> Pending | None:
    """The side file goes in after the output: a run stopped in between finds
    the old stamp or none, so the input is converted again. With
    `together`, it is left under its temporary name, to be placed once
    `after` (the output) is, added to `together` and returned."""
    side = {**stamp(st), "complete": complete, "format": job.format, "source": job.file}
    if job.digest:
        side["sha256"] = job.digest
    text = json.dumps(side).encode()

    def write(f: Output) -> None:
        f.write(text)

    if together is not None:
        together.append(p := write_pending(stamp_path(job.output), write, after=after))
        return p
    write_atomic(stamp_path(job.output), write, sync_dir=sync_dir)
    return None
