"""The Dask scheduler marlox-export runs on: its address checked before any
work, and one timeout for reaching it and for its first answer."""

from __future__ import annotations

import re
import socket
import threading
import time
from typing import Any

# tcp://HOST:PORT or HOST:PORT, an IPv6 address in brackets; other schemes
# (tls://, inproc://, ucx://) need what a command line does not give.
_ADDRESS = re.compile(r"(?:tcp://)?(?:\[(?P<v6>[0-9A-Fa-f:.%\w]+)\]|(?P<host>[^\s:/\[\]@]+)):(?P<port>[0-9]{1,5})")

TIMEOUT = 20.0  # seconds for the connection and the scheduler's first answer


def parse_address(address: str) -> tuple[str, int]:
    """(host, port) of a scheduler address; ValueError saying what it wants."""
    m = _ADDRESS.fullmatch(address)
    port = int(m["port"]) if m else 0
    if m is None or not 0 < port < 65536:
        raise ValueError(f"--scheduler wants tcp://HOST:PORT, not {address!r}")
    return m["v6"] or m["host"], port


def connect(address: str, timeout: float = TIMEOUT) -> Any:
    """A dask.distributed Client of the scheduler at `address` (checked by
    parse_address). OSError when nothing listens there (at once: Dask would
    try again until its timeout), TimeoutError when the scheduler has not
    answered within `timeout` seconds of the start; ImportError without
    distributed."""
    try:
        from distributed import Client
    except ImportError as e:
        raise ImportError("--scheduler needs dask.distributed: pip install marlox[dask]") from e
    host, port = parse_address(address)
    deadline = time.monotonic() + timeout
    with socket.create_connection((host, port), timeout=timeout):
        pass
    # Dask bounds each step by the timeout but not their sum, and a peer that
    # takes the connection and never speaks can hold it far longer: the
    # client is made on a thread of its own, which is given up at the deadline.
    made: dict[str, Any] = {}

    def make() -> None:
        try:
            made["client"] = Client(address,  # type: ignore[no-untyped-call]
                                    timeout=max(deadline - time.monotonic(), 0.1))
        except BaseException as e:  # handed to the caller
            made["error"] = e

    thread = threading.Thread(target=make, name="marlox-export connect", daemon=True)
    thread.start()
    thread.join(max(deadline - time.monotonic(), 0))
    if "client" in made:
        return made["client"]
    if "error" in made:
        raise made["error"]
    raise TimeoutError(f"no answer within {timeout:g} s")
