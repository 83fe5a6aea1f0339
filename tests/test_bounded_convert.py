"""marlox-convert in bounded memory: the table is made block by block from
the file, whatever its size, with the same bytes as the loading reader's;
when the output is the input itself the file is loaded first, and an input
without a size (a pipe) is read whole.
"""

from __future__ import annotations

import fcntl
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from rawfile import EXPECTED, SCENARIOS, channel, repeat_block

from support.programs import CONVERT, sanitized, single_table

MIB = 1 << 20
F_SETPIPE_SZ = 1031  # fcntl.F_SETPIPE_SZ, named from Python 3.10 on Linux only

# Starts a program with standard output inherited and writes its exit status
# and peak resident memory (wait4) to a file. A small interpreter of its own
# starts it: Linux counts the memory a process had before exec in its peak.
_LAUNCH = r"""
import json, os, sys
result, argv = sys.argv[1], sys.argv[2:]
pid = os.posix_spawn(argv[0], argv, os.environ)
_, status, usage = os.wait4(pid, 0)
with open(result, "w") as f:
    json.dump([os.waitstatus_to_exitcode(status), usage.ru_maxrss * 1024], f)
"""

# The loading reader's table of the same file: the module's print().
_PRINT = "import marlox, sys; marlox.marlox(sys.argv[1].encode()).print(b'/dev/stdout')"


def checksum_of_output(argv: list[str]) -> tuple[subprocess.Popen, subprocess.Popen]:
    """Starts argv with its standard output going to cksum (a CRC and the
    byte count, made as fast as the table comes); returns both processes."""
    producer = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    summer = subprocess.Popen(["cksum"], stdin=producer.stdout, stdout=subprocess.PIPE)
    fcntl.fcntl(producer.stdout.fileno(), F_SETPIPE_SZ, MIB)
    producer.stdout.close()
    return producer, summer


@pytest.mark.skipif(sanitized(), reason="a sanitizer's shadow memory is not the converter's")
def test_a_200_mb_recording_converts_in_96_mib_with_the_loading_readers_table(tmp_path):
    """100 million int16 samples, 200 MB of file and 5.1 GB of table: the
    converter stays under 96 MiB (loading it would take a gigabyte), and its
    table, streamed through a pipe, has the checksum of print()'s."""
    pytest.importorskip("marlox")
    samples = 100_000_000
    # 65537 distinct samples, so the values drift against the times.
    pattern = [(k * 7919) % 65536 - 32768 for k in range(65537)]
    path = tmp_path / "big.raw"
    path.write_bytes(channel(repeat_block(pattern, samples, "int16"), "int16", factor=10 / 32767,
                             scale_offset=0.5, dt=1e-4, time_offset=-2.0, name=b"Big"))
    result = tmp_path / "result.json"
    ours, our_sum = checksum_of_output([sys.executable, "-c", _LAUNCH, str(result), str(CONVERT), str(path),
                                        "/dev/stdout"])
    theirs, their_sum = checksum_of_output([sys.executable, "-c", _PRINT, str(path)])
    sums = [c.communicate(timeout=300)[0] for c in (our_sum, their_sum)]
    errs = [p.communicate(timeout=300)[1] for p in (ours, theirs)]
    status, peak = json.loads(result.read_text())
    assert (errs, status, theirs.returncode) == ([b"", b""], 0, 0)
    assert sums[0] == sums[1], "the tables differ"
    assert sums[0].split()[1] == b"%d" % (51 * (samples + 2))
    assert peak <= 96 * MIB, f"{peak / MIB:.0f} MiB"


# --- the output is the input ------------------------------------------------------

def as_hard_link(d: Path) -> str:
    os.link(d / "in.raw", d / "link.raw")
    return "link.raw"


def as_symlink(d: Path) -> str:
    (d / "soft.raw").symlink_to(d / "in.raw")
    return "soft.raw"


def through_a_directory_link(d: Path) -> str:
    (d / "again").symlink_to(d)
    return "again/./in.raw"


@pytest.mark.parametrize("output", [as_hard_link, as_symlink, through_a_directory_link])
def test_an_output_that_is_the_input_by_another_name_gets_the_whole_table(tmp_path, output):
    """Opening the output truncates the input: the file must be read whole
    before, or the table would be cut short or fail."""
    (tmp_path / "in.raw").write_bytes(SCENARIOS["int16_voltage"]())
    p = subprocess.run([str(CONVERT), "in.raw", output(tmp_path)], cwd=tmp_path, capture_output=True, timeout=120)
    assert (p.stdout, p.stderr, p.returncode) == (b"", b"", 0)
    assert (tmp_path / "in.raw").read_bytes() == single_table(EXPECTED["int16_voltage"])


# --- inputs without a size ------------------------------------------------------------

def test_an_input_from_a_pipe_converts_alike(tmp_path):
    data = SCENARIOS["tricky_block"]()
    p = subprocess.run([str(CONVERT), "/dev/stdin", "out.csv"], cwd=tmp_path, input=data, capture_output=True,
                       timeout=120)
    assert (p.stdout, p.stderr, p.returncode) == (b"", b"", 0)
    assert (tmp_path / "out.csv").read_bytes() == single_table(EXPECTED["tricky_block"])


def test_standard_input_redirected_from_the_output_gets_the_whole_table(tmp_path):
    (tmp_path / "in.raw").write_bytes(SCENARIOS["int16_voltage"]())
    with open(tmp_path / "in.raw", "rb") as stdin:
        p = subprocess.run([str(CONVERT), "/dev/stdin", "in.raw"], cwd=tmp_path, stdin=stdin, capture_output=True,
                           timeout=120)
    assert (p.stdout, p.stderr, p.returncode) == (b"", b"", 0)
    assert (tmp_path / "in.raw").read_bytes() == single_table(EXPECTED["int16_voltage"])
