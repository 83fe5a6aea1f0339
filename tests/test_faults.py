"""What the file system and the memory limit can do to marlox-convert and
marlox-merge: inputs that cannot be read, outputs that cannot be written,
and allocations that fail. Every fault must end in its message on standard
error and status 1, never in a crash, a hang or a silently short table.

Permission faults need a user without root's overrides: when the tests run
as root, each such program runs as nobody, from a copy in a directory that
nobody may enter; where no such user can be had, only those cases are
skipped. Address-space limits are tried on the plain build only: a
sanitizer's runtime cannot start under them.
"""

from __future__ import annotations

import resource
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from rawfile import SCENARIOS, channel, repeat_block

from support.privileges import can_drop_privileges, need_unprivileged_user, unprivileged
from support.processes import run_limited, smallest_start
from support.programs import BUILD, CONVERT, MERGE, Run, listing, program, sanitized

PROGRAMS = {"convert": CONVERT, "merge": MERGE}


@pytest.fixture
def open_dir():
    """A directory every user may enter and read, with copies of both
    programs in it; removed afterwards."""
    d = Path(tempfile.mkdtemp(prefix="marlox-faults-"))
    try:
        d.chmod(0o755)
        for prog in PROGRAMS.values():
            shutil.copy2(program(prog), d / prog.name)
        yield d
    finally:
        for p in d.rglob("*"):
            if p.is_dir() and not p.is_symlink():
                p.chmod(0o755)
        shutil.rmtree(d)


def run_as_nobody(d: Path, program: str, *args) -> Run:
    """The copy of marlox-`program` in d, started in d as an unprivileged user
    where one can be had (the cases that need one call
    need_unprivileged_user() first; the others run as whoever runs them)."""
    argv = [str(d / f"marlox-{program}"), *map(str, args)]
    p = subprocess.run(argv, cwd=d, capture_output=True, timeout=120,
                       preexec_fn=unprivileged() if can_drop_privileges() else None)
    return Run(p.stdout, p.stderr, p.returncode)


def writable_by_all(path: Path) -> Path:
    path.chmod(0o666)
    return path


# --- inputs that cannot be read ----------------------------------------------

def make_input(d: Path, kind: str) -> str:
    if kind == "directory":
        (d / "in.raw").mkdir()
    elif kind == "unreadable":
        (d / "in.raw").write_bytes(SCENARIOS["one_sample"]())
        (d / "in.raw").chmod(0o200)  # its owner may write it, nobody may read it
    return "in.raw"


@pytest.mark.parametrize("kind", ["directory", "unreadable"])
@pytest.mark.parametrize("program", ["convert", "merge"])
def test_an_input_that_cannot_be_read(open_dir, program, kind):
    if kind == "unreadable":
        need_unprivileged_user()
    d = open_dir
    src = make_input(d, kind)
    (d / "out.txt").write_bytes(b"old\n")
    writable_by_all(d / "out.txt")
    r = run_as_nobody(d, program, src, "out.txt")
    expected_out = b"" if program == "convert" else (
        listing(src, "out.txt", program=d / "marlox-merge") + b"in.raw\n")
    assert (r.out, r.err, r.status) == (expected_out, b"failed to open file\n", 1)
    assert (d / "out.txt").read_bytes() == b"old\n"


# --- outputs that cannot be written ------------------------------------------

def big_input(d: Path) -> str:
    """A channel whose table (about 10 MB) is more than one output block, so
    a full disk is met in the middle of the table, not only at its end."""
    (d / "big.raw").write_bytes(channel(repeat_block(range(-500, 500), 200_000), "int16",
                                        factor=0.001))
    writable_by_all(d / "big.raw")
    return "big.raw"


@pytest.mark.parametrize("output,reason", [
    ("read_only/out.txt", b"Permission denied"),
    ("/dev/full", b"No space left on device"),
], ids=["read_only_directory", "full_disk_mid_table"])
@pytest.mark.parametrize("program", ["convert", "merge"])
def test_an_output_that_cannot_be_written(open_dir, program, output, reason):
    if output.startswith("read_only"):
        need_unprivileged_user()
    d = open_dir
    (d / "read_only").mkdir(mode=0o555)
    (d / "read_only").chmod(0o555)
    src = big_input(d)
    r = run_as_nobody(d, program, src, output)
    assert (r.err, r.status) == (b"cannot write '%s': %s\n" % (output.encode(), reason), 1)
    if program == "convert":
        assert r.out == b""
    else:
        head = listing(src, output, program=d / "marlox-merge") + b"big.raw\n"
        assert r.out.startswith(head)
        if output.startswith("read_only"):
            assert r.out == head  # the table is opened before the first row
    assert list((d / "read_only").iterdir()) == []


def test_merge_with_standard_output_on_a_full_disk_still_writes_its_table(tmp_path):
    """The progress listing is a courtesy: when it cannot be written the
    table must still be whole and the status 0."""
    (tmp_path / "in.raw").write_bytes(channel(repeat_block(range(100), 100_000), "int16"))
    good = subprocess.run([str(MERGE), "in.raw", "good.txt"], cwd=tmp_path,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
    assert (good.stderr, good.returncode) == (b"", 0)
    with open("/dev/full", "wb") as full:
        p = subprocess.run([str(MERGE), "in.raw", "out.txt"], cwd=tmp_path, stdout=full,
                           stderr=subprocess.PIPE, timeout=120)
    assert (p.stderr, p.returncode) == (b"", 0)
    assert (tmp_path / "out.txt").read_bytes() == (tmp_path / "good.txt").read_bytes()


def test_merge_outlives_a_reader_of_its_listing_that_went_away(tmp_path):
    """`marlox-merge ... | head` must not cost the table: when the pipe's
    reader is gone, the listing is dropped and the table still written whole."""
    (tmp_path / "in.raw").write_bytes(channel(repeat_block(range(100), 300_000), "int16"))
    good = subprocess.run([str(MERGE), "in.raw", "good.txt"], cwd=tmp_path,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
    assert (good.stderr, good.returncode) == (b"", 0)
    p = subprocess.Popen([str(MERGE), "in.raw", "out.txt"], cwd=tmp_path, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    p.stdout.close()  # more than a console block of progress lines will follow
    err = p.stderr.read()
    assert (err, p.wait(timeout=120)) == (b"", 0)
    assert (tmp_path / "out.txt").read_bytes() == (tmp_path / "good.txt").read_bytes()


# --- memory that runs out ------------------------------------------------------

@pytest.mark.skipif(sanitized(), reason="a sanitizer's runtime cannot start under an address-space limit")
@pytest.mark.parametrize("program", ["convert", "merge"])
def test_every_memory_limit_ends_in_the_table_or_out_of_memory(tmp_path, program):
    """From the least address space the program starts in, up to enough for
    the whole job, in 1 MiB steps: every allocation that can fail on the way
    (file buffer, samples, output and console blocks, the merger's copies)
    fails somewhere in the sweep, and each must end in the table or in "out
    of memory" with status 1."""
    # Half a million int16 samples: a 1 MB file, 4 MB of samples (8 MB for
    # the merger, which copies them), 4 MiB blocks for the table and the
    # console.
    (tmp_path / "in.raw").write_bytes(channel(repeat_block(range(-1000, 1000), 500_000), "int16"))
    argv = [str(PROGRAMS[program]), "in.raw", "out.txt"]
    good = run_limited(argv, tmp_path, resource.RLIM_INFINITY)
    assert (good.stderr, good.returncode) == (b"", 0)
    table = (tmp_path / "out.txt").read_bytes()

    start = smallest_start(tmp_path)
    outcomes = set()
    for limit in range(start, start + (32 << 20), 1 << 20):
        (tmp_path / "out.txt").write_bytes(b"old\n")
        p = run_limited(argv, tmp_path, limit)
        where = f"with {limit >> 20} MiB of address space"
        if p.returncode == 0:
            assert (p.stderr, (tmp_path / "out.txt").read_bytes()) == (b"", table), where
            outcomes.add("table")
        else:
            assert (p.stderr, p.returncode) == (b"out of memory\n", 1), where
            # Memory that runs out before the table is opened leaves the old
            # file; later, the table is cut short, but what is there is right.
            left = (tmp_path / "out.txt").read_bytes()
            assert left == b"old\n" or table.startswith(left), where
            outcomes.add("out of memory")
    assert outcomes == {"table", "out of memory"}, "the sweep must cross the limit"


@pytest.mark.skipif(sanitized(), reason="a sanitizer's runtime cannot start under an address-space limit")
def test_every_memory_limit_ends_marlox_info_in_its_listing_or_a_failure(tmp_path):
    """marlox-info under the same sweep: the whole listing, the file's block
    telling that memory ran out, or "out of memory" when even the listing
    cannot be held; status 1 for both failures, never a crash."""
    info = program(BUILD / "marlox-info")
    (tmp_path / "in.raw").write_bytes(channel(repeat_block(range(-1000, 1000), 500_000), "int16"))
    argv = [str(info), "in.raw"]
    good = run_limited(argv, tmp_path, resource.RLIM_INFINITY, stdout=subprocess.PIPE)
    assert (good.stderr, good.returncode) == (b"", 0)

    start = smallest_start(tmp_path, [str(info), "--help"])
    outcomes = set()
    for limit in range(start, start + (32 << 20), 1 << 20):
        p = run_limited(argv, tmp_path, limit, stdout=subprocess.PIPE)
        where = f"with {limit >> 20} MiB of address space"
        if p.returncode == 0:
            assert (p.stdout, p.stderr) == (good.stdout, b""), where
            outcomes.add("listing")
        elif p.stderr:
            assert (p.stderr, p.returncode) == (b"out of memory\n", 1), where
            outcomes.add("out of memory")
        else:
            assert (p.stdout.startswith(b"in.raw\n") and b"  error:        out of memory\n" in p.stdout
                    and p.returncode == 1), where
            outcomes.add("block")
    assert "listing" in outcomes and len(outcomes) > 1, "the sweep must cross the limit"
