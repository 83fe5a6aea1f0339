"""What the benchmark files share: the table and its rows, the way to time
calls taking turns, and the memory readings a measured child makes.

run.py imports the bench_*.py files at the top, so they cannot import run
at theirs; they import this module instead (run.py takes Row and Table from
here too). Importing it puts examples/ (the raw-file generators) on the path.
"""

from __future__ import annotations

import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

REPO = Path(__file__).resolve().parent.parent
if str(REPO / "examples") not in sys.path:
    sys.path.insert(0, str(REPO / "examples"))


def use_installed_marloxio() -> None:
    """Takes the repository off the path: marloxio as installed (make bench
    installs it), here and in Dask workers started from here; the tree's
    marloxio/ has no built core."""
    sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != REPO]


@dataclass
class Row:
    what: str
    seconds: float | None = None
    ratio: str = ""
    target: str = ""
    ok: bool | None = None
    rss_kib: int | None = None
    note: str = ""


class Table:
    """The rows in the order measured; print() writes the table. Each row is
    also written to standard error as it is added, so that a run that dies
    (the machine's memory ran out, a reference hung) leaves what it measured."""

    def __init__(self) -> None:
        self.rows: list[Row | str] = []

    def section(self, title: str) -> None:
        self.rows.append(title)
        print(title, file=sys.stderr, flush=True)

    def add(self, row: Row) -> Row:
        self.rows.append(row)
        print(_line(row), file=sys.stderr, flush=True)
        return row

    def print(self) -> None:
        head = f"{'':46} {'best s':>9} {'ratio':>24}  {'target':<22} {'peak RSS':>10}"
        print(head)
        print("-" * len(head))
        for r in self.rows:
            print(r if isinstance(r, str) else _line(r))

    def missed(self) -> list[Row]:
        return [r for r in self.rows if isinstance(r, Row) and r.ok is False]


def _line(r: Row) -> str:
    secs = f"{r.seconds:9.3f}" if r.seconds is not None else " " * 9
    verdict = "" if r.ok is None else ("  ok" if r.ok else "  MISSED")
    rss = f"{r.rss_kib / 1024:7.0f} MiB" if r.rss_kib else ""
    target = (r.target + verdict) if r.target else ""
    line = f"  {r.what:<44} {secs} {r.ratio:>24}  {target:<22} {rss:>10}"
    return line.rstrip() + (f"  {r.note}" if r.note else "")


def best_in_turns(runs: int, cases: dict) -> dict:
    """The best time of each case {key: (once, before)}, the cases run turn
    about (before(), when given, untimed ahead of each once()), so that a
    machine that gets busier or quieter meanwhile slows them alike."""
    best = {k: float("inf") for k in cases}
    for _ in range(runs):
        for k, (once, before) in cases.items():
            if before is not None:
                before()
            t0 = time.perf_counter()
            once()
            best[k] = min(best[k], time.perf_counter() - t0)
    return best


def best_turns(runs: int, *fns: Callable[[], Any]) -> list[float]:
    """The best time of each function, the functions called turn about."""
    best = best_in_turns(runs, {k: (fn, None) for k, fn in enumerate(fns)})
    return [best[k] for k in range(len(fns))]


# Prefix of the code a measured child runs: kib("VmRSS") / kib("VmHWM") read
# its resident memory now / at the most, clear_peak() resets the latter.
MEMORY = """
def kib(key):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith(key + ":"))
def clear_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
"""
