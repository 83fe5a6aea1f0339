"""A worker process of the local runner: batches of jobs in, their results
out, as pickles over its standard input and output, until its input ends.

Started as a fresh interpreter (never forked from the caller, whose
threads and __main__ are its own), with the caller's module path. Ctrl-C,
which reaches it with its whole process group, or the SIGINT its parent
forwards, sets the stop flag: the running file stops at its next row group
and leaves no temporary, and the rest of its batch is not started."""

from __future__ import annotations

import os
import pickle
import signal
import sys
from os import _exit  # the end without clean-up, for a process whose work is placed
from typing import Any

from .runners import Control
from .task import export_batch


def main() -> None:
    control = Control()
    signal.signal(signal.SIGINT, lambda *_: control.stop.set())
    # The results' channel is a copy of standard output; what anything
    # prints goes to standard error instead.
    out = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)
    inp = sys.stdin.buffer
    out.write(b"R")  # started: batches may come
    out.flush()
    while True:
        try:
            batch: list[Any] = pickle.load(inp)
        except EOFError:
            break
        pickle.dump(export_batch(batch, control), out, protocol=pickle.HIGHEST_PROTOCOL)
        out.flush()
    # Every output is placed and flushed: no need to take the interpreter
    # and pyarrow down piece by piece.
    out.close()
    _exit(0)
