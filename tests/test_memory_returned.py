"""Memory given back: once the last reader and array of a recording are gone,
a long-running process is back within 64 MiB of the resident memory it had
before (a notebook that looked at one big file, a worker whose memory
monitor counts resident pages), however big the recordings were; and
marlox-merge, which loads channel after channel, peaks at what its channels
need, not more.

Each process is fresh and measures itself (/proc/self/statm) or is measured
by a small interpreter of its own (wait4), so that what the test run holds
does not count. The programs are taken from $MARLOX_BUILD_DIR (default:
build/ in the repository); with AddressSanitizer in them the merger's check
does not apply (its allocator keeps freed blocks in quarantine) and is
skipped.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from support.processes import MEASURE, run_python
from support.programs import MERGE, sanitized

REPO = Path(__file__).resolve().parent.parent
MIB = 1 << 20
BOUND = 64 * MIB  # what a dropped recording may leave resident, at most

# Recordings from 1 MB to 400 MB as (MB of samples, sample type), up and
# down again: what a big one left behind would show after the small ones.
# 400 MB of int16 would need 3.6 GB while loaded; as float64 it is 1.2 GB.
SIZES = [(1, "int16"), (4, "float64"), (20, "int16"), (100, "int16"), (400, "float64"),
         (20, "int16"), (1, "int16")]
BYTES = {"int16": 2, "float64": 8}


def make_recording(path: Path, samples: int, dtype: str) -> Path:
    """A channel of `samples` samples, written by the sample file generator
    in its own process (the test run keeps no copy)."""
    subprocess.run([sys.executable, str(REPO / "examples" / "make_examples.py"), "--big", str(path),
                    "--samples", str(samples), "--type", dtype], check=True, stdout=subprocess.DEVNULL)
    return path


@pytest.fixture(scope="module")
def recordings(tmp_path_factory) -> list[Path]:
    d = tmp_path_factory.mktemp("recordings")
    made: dict[str, Path] = {}
    for mb, dtype in SIZES:
        name = f"{mb}MB_{dtype}.raw"
        if name not in made:
            made[name] = make_recording(d / name, mb * 1_000_000 // BYTES[dtype], dtype)
    return [made[f"{mb}MB_{dtype}.raw"] for mb, dtype in SIZES]


# Runs in the fresh interpreter: the resident size before anything is
# loaded (numpy imported and a small file loaded once, so that what stays
# for good is in it), then after each load and after each drop, as JSON.
_RESIDENT = r"""
import gc, json, os, sys
PAGE = os.sysconf("SC_PAGE_SIZE")
def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE
"""


def check_given_back(stdout: str, what: str) -> None:
    """The child's JSON: {"before": bytes, "steps": [[name, size, loaded,
    after], ...]}. A load, where it was measured, must have shown (the file's
    bytes at least, so the measuring is not blind), and every drop must come
    back within BOUND of before."""
    result = json.loads(stdout)
    before, steps = result["before"], result["steps"]
    blind = [name for name, size, loaded, _ in steps if loaded is not None and loaded - before < size]
    over = [(name, round((after - before) / MIB)) for name, _, _, after in steps if after - before > BOUND]
    assert not blind, f"{what}: loads that did not show in the resident size: {blind}"
    assert not over, f"{what}: MiB still resident after the drop, more than {BOUND // MIB}: {over}"


def test_recordings_loaded_and_dropped_give_their_memory_back(recordings):
    files = [(str(p), p.stat().st_size) for p in recordings]
    p = run_python(_RESIDENT + f"""
import marlox, numpy
files = {files!r}
warm = marlox.marlox(os.fsencode(files[0][0])).channel_array()
del warm
gc.collect()
before = resident()
steps = []
for path, size in files:
    m = marlox.marlox(os.fsencode(path))
    a = m.channel_array()
    loaded = resident()
    del m, a
    gc.collect()
    steps.append([os.path.basename(path), size, loaded, resident()])
print(json.dumps({{"before": before, "steps": steps}}))
""", timeout=300)
    assert (p.returncode, p.stderr) == (0, "")
    check_given_back(p.stdout, "marlox(path) + channel_array()")


def test_export_tasks_one_after_another_give_their_memory_back(recordings, tmp_path):
    # A worker runs export task after export task; between them it must not
    # hold what the last one read and wrote. The 400 MB recording is left
    # out to keep the run short; the others cover the sizes.
    files = [(str(p), p.stat().st_size) for p in recordings if p.stat().st_size < 200_000_000]
    p = run_python(_RESIDENT + f"""
import marloxio
files = {files!r}
dest = {str(tmp_path / "out")!r}
def task(path):
    report = marloxio.export(path, dest, jobs=1, force=True)
    assert not report.failed and len(report.converted) == 1, report
task(files[0][0])
gc.collect()
before = resident()
steps = []
for path, size in files:
    task(path)
    gc.collect()
    steps.append([os.path.basename(path), size, None, resident()])
print(json.dumps({{"before": before, "steps": steps}}))
""", timeout=600)
    assert (p.returncode, p.stderr) == (0, "")
    check_given_back(p.stdout, "marloxio.export task")


@pytest.mark.skipif(sanitized(), reason="AddressSanitizer's allocator keeps freed blocks in quarantine")
def test_merge_peaks_at_what_its_channels_need(tmp_path):
    # Channels from the largest to the smallest: no reader's blocks fit the
    # next reader, so whatever is kept of them adds to the peak. What the
    # merger needs at the most is the copies of the channels read so far,
    # plus the reader of the next one (its file and 8 bytes per sample) and
    # that channel's copy; later, all copies. On one processor the table is
    # made in one piece (no chunks of several threads), so all else is a
    # fixed allowance: the runtime, the console block, the table's blocks
    # and the few small blocks kept for reuse.
    counts = [3_000_000, 2_250_000, 1_500_000, 750_000]
    inputs = [make_recording(tmp_path / f"ch{k}.raw", n, "float64") for k, n in enumerate(counts)]
    need = max(8 * sum(counts[:k]) + inputs[k].stat().st_size + 16 * counts[k] for k in range(len(counts)))
    if not MERGE.exists():
        pytest.fail(f"{MERGE} is not built (set MARLOX_BUILD_DIR to the build directory)")
    result, err = tmp_path / "measured.json", tmp_path / "stderr"
    one_processor = "import os; os.sched_setaffinity(0, [min(os.sched_getaffinity(0))])\n"
    subprocess.run([sys.executable, "-c", one_processor + MEASURE, os.devnull, str(err), str(result), "120",
                    str(MERGE), *map(str, inputs), str(tmp_path / "merged.txt")], check=True, timeout=180)
    status, _, peak = json.loads(result.read_text())
    assert (status, err.read_bytes()) == (0, b"")
    assert peak - need < 48 * MIB, f"peak {peak / MIB:.0f} MiB, the channels need {need / MIB:.0f} MiB"
