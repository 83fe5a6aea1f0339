"""Hidden temporary names beside an output, and the leftovers of writers
that were killed."""

from __future__ import annotations

import os
import secrets
import socket
from typing import Iterable

TEMP_SUFFIX = ".marlox-tmp"
HOST = socket.gethostname()[:64]  # as temporary names carry it


def first_bytes(name: str, n: int) -> str:
    """The start of a file name, at most n bytes of it: a long name's
    temporary and side files must stay within the 255 bytes of a name."""
    return os.fsdecode(os.fsencode(name)[:n])


def temp_name(final: str) -> str:
    """A hidden name beside `final` that names its writer (host and process),
    so a later run on the same host can tell the leftovers of dead writers;
    dataset readers skip names that start with a dot."""
    d, name = os.path.split(final)
    return os.path.join(d, f".{first_bytes(name, 96)}~{HOST}~{os.getpid()}~"
                           f"{secrets.token_hex(4)}{TEMP_SUFFIX}")


def remove_dead_temps(dirs: Iterable[str]) -> None:
    """Removes the temporary files that writers on this host left when they
    were killed (their process is gone); others' are left alone."""
    for d in dirs:
        try:
            with os.scandir(d) as it:
                names = [e.name for e in it if e.name.startswith(".") and e.name.endswith(TEMP_SUFFIX)]
        except OSError:
            continue
        for name in names:
            parts = name[: -len(TEMP_SUFFIX)].rsplit("~", 3)
            if len(parts) != 4 or parts[1] != HOST or not parts[2].isdigit():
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
