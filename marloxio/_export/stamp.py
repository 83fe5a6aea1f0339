"""The incremental stamp: an output remembers its input's size and
modification time (Parquet in its key-value metadata, the other formats in
a hidden side file beside the output), and a later run skips the inputs
that still match."""

from __future__ import annotations

import hashlib
import json
import os
import stat
from typing import TYPE_CHECKING, BinaryIO

from .temps import first_bytes, temp_name

if TYPE_CHECKING:
    from .plan import Job

# Key-value metadata of our Parquet files, beside the channel's own.
META_SIZE = b"marlox.source_size"
META_MTIME = b"marlox.source_mtime_ns"
META_LAYOUT = b"marlox.layout"
META_COMPLETE = b"marlox.complete"


def stamp(st: os.stat_result) -> dict[str, int]:
    return {"size": st.st_size, "mtime_ns": st.st_mtime_ns}


def parquet_stamp(st: os.stat_result, layout: str, complete: bool) -> dict[bytes, bytes]:
    """The stamp as a Parquet file's key-value metadata."""
    return {META_SIZE: str(st.st_size).encode(), META_MTIME: str(st.st_mtime_ns).encode(),
            META_LAYOUT: layout.encode(), META_COMPLETE: b"true" if complete else b"false"}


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


def up_to_date(job: Job, st: os.stat_result, inside: bool) -> bool:
    """The output exists and was made from the input as it is now (same size,
    same modification time), with the same layout; under strict, a cut-short
    recording's output does not count. `inside`: the format keeps its stamp
    in the Parquet metadata, else in the side file."""
    want = stamp(st)
    try:
        if inside:
            import pyarrow.parquet as pq
            with open_regular(job.output) as f:
                meta = pq.read_schema(f).metadata or {}
            have = {"size": int(meta[META_SIZE]), "mtime_ns": int(meta[META_MTIME])}
            layout = meta[META_LAYOUT].decode()
            complete = meta[META_COMPLETE] == b"true"
        else:
            if not os.path.isfile(job.output):
                return False
            with open_regular(stamp_path(job.output)) as f:
                side = json.load(f)
            have = {"size": side["size"], "mtime_ns": side["mtime_ns"]}
            layout, complete = job.layout, bool(side["complete"])
    except Exception:  # missing, unreadable or foreign: convert it again
        return False
    return have == want and layout == job.layout and (complete or not job.strict)


def write_stamp(job: Job, st: os.stat_result, complete: bool) -> None:
    """The side file goes in after the output: a run stopped in between finds
    the old stamp or none, so the input is converted again."""
    path = stamp_path(job.output)
    tmp = temp_name(path)
    try:
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump({**stamp(st), "complete": complete, "format": job.format}, f)
        os.replace(tmp, path)
    finally:
        try:
            os.unlink(tmp)
        except OSError:  # renamed, or never made
            pass
