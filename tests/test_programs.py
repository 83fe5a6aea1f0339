"""marlox-convert and marlox-merge as a user starts them: exact standard
output, standard error, exit status and output files.

The programs are taken from $MARLOX_BUILD_DIR (default: build/ in the
repository). Every expected number is formatted by the C library's own
snprintf ("%25.9f", "%30.9f", "%.9g"), so the programs are held to printf
byte for byte, not to a Python imitation of it.
"""

from __future__ import annotations

import ctypes
import math
import os
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

import rawfile
from rawfile import EXPECTED, SCENARIOS, cb, cd, channel, cp

REPO = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("MARLOX_BUILD_DIR", REPO / "build")).resolve()
CONVERT = BUILD / "marlox-convert"
MERGE = BUILD / "marlox-merge"

USAGE = (b"\n"
         b"Usage: ./marlox-convert INPUTFILE OUTPUTFILE\n"
         b"Convert any file in imc-format .raw to plain text .csv\n"
         b"Example: ./marlox-convert Druck_THZ_DK.raw druck_thz_dk.csv\n"
         b"\n")

OLD = b"the old content of the output file, which must survive\n" * 3

_libc = ctypes.CDLL(None)
_libc.snprintf.restype = ctypes.c_int


_buf = ctypes.create_string_buffer(1024)


def c_format(fmt: bytes, x: float) -> bytes:
    """What C's snprintf makes of one double."""
    n = _libc.snprintf(_buf, len(_buf), fmt, ctypes.c_double(x))
    assert 0 <= n < len(_buf)
    return _buf.raw[:n]


@dataclass
class Run:
    out: bytes
    err: bytes
    status: int


def run(program: Path, *args, cwd: Path, merge_streams: bool = False) -> Run:
    if not program.exists():
        pytest.fail(f"{program} is not built (set MARLOX_BUILD_DIR to the build directory)")
    p = subprocess.run([str(program), *map(str, args)], cwd=cwd, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT if merge_streams else subprocess.PIPE,
                       timeout=120)
    return Run(p.stdout, p.stderr or b"", p.returncode)


def listing(*args) -> bytes:
    """The merger's first console lines for `marlox-merge args...`."""
    argv = [str(MERGE).encode(), *(str(a).encode() for a in args)]
    return b"number of CLI-arguments: %d\n" % len(argv) + b"".join(
        b"%5d:   %s\n" % (i, a) for i, a in enumerate(argv))


def files(d: Path) -> dict[str, bytes]:
    return {p.name: p.read_bytes() for p in d.iterdir() if p.is_file()}


# --- marlox-convert -----------------------------------------------------------

def single_table(e: rawfile.Expected) -> bytes:
    """The converter's table for a scenario: 25-wide cells, 9 decimals."""
    lines = [b"%25s%25s\n" % (b"Time", e.name), b"%25s%25s\n" % (e.time_unit, e.unit)]
    lines += [c_format(b"%25.9f", t) + c_format(b"%25.9f", v) + b"\n"
              for t, v in zip(e.times, e.values)]
    return b"".join(lines)


@pytest.mark.parametrize("args", [(), ("in.raw",), ("in.raw", "out.csv", "extra")],
                         ids=["none", "one", "three"])
def test_convert_usage_for_any_other_argument_count(tmp_path, args):
    (tmp_path / "in.raw").write_bytes(SCENARIOS["one_sample"]())
    r = run(CONVERT, *args, cwd=tmp_path)
    assert (r.out, r.err, r.status) == (USAGE, b"", 0)
    assert sorted(files(tmp_path)) == ["in.raw"]


@pytest.mark.parametrize("scenario", [
    "int16_voltage",     # the realistic case
    "one_sample",        # the only time cell is the time offset
    "time_offset",       # negative offset and values
    "float64_extremes",  # cells far wider than 25: written whole
    "cp1252_name",       # a name byte above 127 passes through unchanged
])
def test_convert_writes_the_table_silently(tmp_path, scenario):
    (tmp_path / "in.raw").write_bytes(SCENARIOS[scenario]())
    (tmp_path / "out.csv").write_bytes(OLD * 1000)  # longer than the table: truncated
    r = run(CONVERT, "in.raw", "out.csv", cwd=tmp_path)
    assert (r.out, r.err, r.status) == (b"", b"", 0)
    assert (tmp_path / "out.csv").read_bytes() == single_table(EXPECTED[scenario])


def test_convert_replaces_its_input_when_output_is_the_same_path(tmp_path):
    (tmp_path / "in.raw").write_bytes(SCENARIOS["int16_voltage"]())
    r = run(CONVERT, "in.raw", "in.raw", cwd=tmp_path)
    assert (r.out, r.err, r.status) == (b"", b"", 0)
    assert (tmp_path / "in.raw").read_bytes() == single_table(EXPECTED["int16_voltage"])


# Inputs that fail, with the message; the output file is never opened for any
# of them. A broken |CD interval or |Cb offset ("stod") used to be read after
# the output had been truncated; it now leaves it as it was, too.
BAD_INPUTS = {
    "missing_file": (None, "failed to open file"),
    "not_a_raw_file": (b"just some text\n", "didn't find any predefined marker => probably not a valid .raw-file"),
    "unknown_type": (channel([1, 2], keys={"CP": cp(type_code=9, bits=64)}), "dattype > 2 && dattype < 9"),
    "type_not_a_number": (channel([1, 2], keys={"CP": cp(type_code=b"x")}), "stoi"),
    "no_samples": (SCENARIOS["empty_block"](), "datmes_.size() > 0"),
    "interval_not_a_number": (channel([1, 2], keys={"CD": cd(dt=b"fast")}), "stod"),
    "offset_out_of_range": (channel([1, 2], keys={"Cb": cb(time_offset=b"1e999", size=4)}), "stod"),
}


@pytest.mark.parametrize("existing", [True, False], ids=["existing_output", "no_output"])
@pytest.mark.parametrize("case", list(BAD_INPUTS))
def test_convert_failure_leaves_the_output_alone(tmp_path, case, existing):
    data, message = BAD_INPUTS[case]
    if data is not None:
        (tmp_path / "in.raw").write_bytes(data)
    if existing:
        (tmp_path / "out.csv").write_bytes(OLD)
    r = run(CONVERT, "in.raw", "out.csv", cwd=tmp_path)
    assert (r.out, r.err, r.status) == (b"", message.encode() + b"\n", 1)
    if existing:
        assert (tmp_path / "out.csv").read_bytes() == OLD
    else:
        assert not (tmp_path / "out.csv").exists()


# Output files that cannot be written are reported with the system's reason.
BAD_OUTPUTS = [
    ("no_such_dir/out.csv", "No such file or directory"),
    ("a_directory", "Is a directory"),
    ("/dev/full", "No space left on device"),
]


@pytest.mark.parametrize("output,reason", BAD_OUTPUTS, ids=["missing_dir", "directory", "disk_full"])
def test_convert_reports_an_output_it_cannot_write(tmp_path, output, reason):
    (tmp_path / "in.raw").write_bytes(SCENARIOS["int16_voltage"]())
    (tmp_path / "a_directory").mkdir()
    r = run(CONVERT, "in.raw", output, cwd=tmp_path)
    assert (r.out, r.err, r.status) == (b"", b"cannot write '%s': %s\n" % (output.encode(), reason.encode()), 1)
    assert not (tmp_path / "no_such_dir").exists()


# --- marlox-merge ------------------------------------------------------------

def chan(samples, dt=1.0, offset=0.0, name=b"A", unit=b"V", time_unit=b"s") -> dict:
    """A float64 channel without scaling, so the values are the samples."""
    return dict(samples=samples, dt=dt, offset=offset, name=name, unit=unit, time_unit=time_unit)


def build(spec: dict) -> bytes:
    return channel(spec["samples"], "float64", trafo=0, dt=spec["dt"], time_offset=spec["offset"],
                   name=spec["name"], unit=spec["unit"], time_unit=spec["time_unit"])


def write_inputs(d: Path, specs: list[dict]) -> list[str]:
    """One file per distinct spec (a spec listed twice is one file named
    twice); returns the input paths in order."""
    names: dict[int, str] = {}
    for spec in specs:
        if id(spec) not in names:
            names[id(spec)] = f"in{len(names)}.raw"
            (d / names[id(spec)]).write_bytes(build(spec))
    return [names[id(s)] for s in specs]


def merged(specs: list[dict], rows: list) -> tuple[bytes, bytes]:
    """The merged table and the progress lines for the expected rows, each
    row (time, [value or None per channel])."""
    cell = lambda text: b"%30s" % text  # noqa: E731
    table = [cell(b"Time [" + specs[0]["time_unit"] + b"]")]
    table += [cell(s["name"] + b" [" + s["unit"] + b"]") for s in specs]
    table.append(b"\n")
    progress = []
    cursors = [0] * len(specs)
    for t, values in rows:
        assert len(values) == len(specs)
        progress.append(c_format(b"%.9g", t) + b"  1 " + b"".join(
            b"%d / %d " % (c, len(s["samples"])) for c, s in zip(cursors, specs)) + b"\n")
        table.append(c_format(b"%30.9f", t))
        for k, v in enumerate(values):
            table.append(b" " * 30 if v is None else c_format(b"%30.9f", v))
            cursors[k] += v is not None
        table.append(b"\n")
    assert cursors == [len(s["samples"]) for s in specs], "the rows must use every sample"
    return b"".join(table), b"".join(progress)


A3 = chan([1.5, -2.25, 3.0], dt=0.25)
LONG = chan([1.0, 2.0], name=b"a_channel_name_of_30_bytes_xyz", unit=b"\xb0C")

MERGES = {
    "one_input": ([chan([1.5, -2.25, 1e25], dt=1e-3, offset=-2e-3)],
                  [(-2e-3, [1.5]), (1 * 1e-3 - 2e-3, [-2.25]), (2 * 1e-3 - 2e-3, [1e25])]),
    # -4e-10 rounds to "-0.000000000", as printf has it.
    "same_grid": ([A3, chan([-1.0, 0.0, -4e-10], dt=0.25, name=b"B", unit=b"bar")],
                  [(0.0, [1.5, -1.0]), (0.25, [-2.25, 0.0]), (0.5, [3.0, -4e-10])]),
    "same_file_twice": ([A3, A3],
                        [(0.0, [1.5, 1.5]), (0.25, [-2.25, -2.25]), (0.5, [3.0, 3.0])]),
    "lengths_3_and_5": ([chan([1, 2, 3], dt=0.5), chan([10, 20, 30, 40, 50], dt=0.5, name=b"B")],
                        [(0.0, [1, 10]), (0.5, [2, 20]), (1.0, [3, 30]),
                         (1.5, [None, 40]), (2.0, [None, 50])]),
    "offsets_0_and_half": ([chan([1, 2, 3]), chan([4, 5, 6], offset=0.5, name=b"B")],
                           [(0.0, [1, None]), (0.5, [None, 4]), (1.0, [2, None]),
                            (1.5, [None, 5]), (2.0, [3, None]), (2.5, [None, 6])]),
    # 3 * 0.1 is 0.30000000000000004, not 0.3: two rows, both printed as
    # 0.300000000 in the table and as 0.3 in the progress lines.
    "rounding_gives_two_rows": ([chan([1, 2, 3, 4], dt=0.1), chan([9], offset=0.3, name=b"B")],
                                [(0.0, [1, None]), (0.1, [2, None]), (2 * 0.1, [3, None]),
                                 (0.3, [None, 9]), (3 * 0.1, [4, None])]),
    # 8 * 0.1 is 0.8, while adding 0.1 eight times gives 0.7999999999999999:
    # only times computed afresh from the cursor meet the other channel's 0.8.
    "times_computed_afresh": ([chan(list(range(10)), dt=0.1), chan([-1], offset=0.8, name=b"B")],
                              [(k * 0.1, [k, -1 if k == 8 else None]) for k in range(10)]),
    # Interval 0: every sample at the same time, each in a row of its own.
    "interval_0": ([chan([1, 2, 3], dt=0.0), chan([7, 8], name=b"B")],
                   [(0.0, [1, 7]), (0.0, [2, None]), (0.0, [3, None]), (1.0, [None, 8])]),
    # A heading cell longer than 30 pushes the next one right.
    "long_heading": ([LONG, chan([3.0, 4.0], name=b"B")],
                     [(0.0, [1.0, 3.0]), (1.0, [2.0, 4.0])]),
    "time_unit_ms": ([chan([1], time_unit=b"ms"), chan([2], time_unit=b"ms", name=b"B")],
                     [(0.0, [1, 2])]),
}


@pytest.mark.parametrize("case", list(MERGES))
def test_merge_table_and_progress(tmp_path, case):
    specs, rows = MERGES[case]
    paths = write_inputs(tmp_path, specs)
    (tmp_path / "out.txt").write_bytes(OLD * 1000)
    table, progress = merged(specs, rows)
    r = run(MERGE, *paths, "out.txt", cwd=tmp_path)
    assert (r.err, r.status) == (b"", 0)
    assert r.out == listing(*paths, "out.txt") + b"".join(p.encode() + b"\n" for p in paths) + progress
    assert (tmp_path / "out.txt").read_bytes() == table


# Row times whose "%.9g" and "%30.9f" forms are easy to get wrong: exponent
# form below 1e-4 and from 1e9 up, rounding that carries into the exponent,
# negative zero, subnormal and huge values.
HARD_TIMES = [-1e300, -123456789.123, -1.5, -1e-5, -0.0, 2.5e-7, 9.99999999949e-5, 1e-4,
              0.000123456789012, 0.1 + 0.2, 0.5, 1.0000000005, 1.0000000015, 99.9999999951,
              123456789.0, 999999999.4, 999999999.5, 1e9, 1234567890.0, 2.0**53 + 2,
              1e22, 1.7976931348623157e308]


def test_merge_row_times_print_as_c_does(tmp_path):
    """One single-sample channel per time; its row time is 0 * dt + offset,
    which is the offset itself except for -0.0, which needs dt = -0.0 to
    stay negative."""
    assert HARD_TIMES == sorted(HARD_TIMES) and len(set(HARD_TIMES)) == len(HARD_TIMES)
    specs = [chan([float(k)], offset=t, dt=math.copysign(1.0, t), name=b"c%d" % k)
             for k, t in enumerate(HARD_TIMES)]
    rows = [(t, [float(k) if j == k else None for j in range(len(specs))]) for k, t in enumerate(HARD_TIMES)]
    paths = write_inputs(tmp_path, specs)
    table, progress = merged(specs, rows)
    r = run(MERGE, *paths, "out.txt", cwd=tmp_path)
    assert (r.err, r.status) == (b"", 0)
    assert r.out.endswith(progress)
    assert (tmp_path / "out.txt").read_bytes() == table


@pytest.fixture(scope="module")
def big_merge(tmp_path_factory):
    """Two channels whose table and progress output run to several megabytes
    each, more than one buffer block; their grids interleave, so every row
    holds one of the two. Returns (input paths, table, progress lines)."""
    n = 100_000
    specs = [chan([k * 0.5 - 7 for k in range(n)], dt=2.0),
             chan([-k * 1e-3 for k in range(n)], dt=2.0, offset=1.0, name=b"B")]
    rows = []
    for k in range(n):
        rows.append((k * 2.0, [k * 0.5 - 7, None]))
        rows.append((k * 2.0 + 1.0, [None, -k * 1e-3]))
    d = tmp_path_factory.mktemp("big_merge")
    paths = [str(d / p) for p in write_inputs(d, specs)]
    table, progress = merged(specs, rows)
    assert len(table) > 3 * 4 << 20 and len(progress) > 4 << 20
    return paths, table, progress


def test_merge_of_many_rows_crosses_the_buffer_blocks(tmp_path, big_merge):
    paths, table, progress = big_merge
    r = run(MERGE, *paths, "out.txt", cwd=tmp_path)
    assert (r.err, r.status) == (b"", 0)
    assert r.out == listing(*paths, "out.txt") + b"".join(p.encode() + b"\n" for p in paths) + progress
    assert (tmp_path / "out.txt").read_bytes() == table


def test_merge_with_standard_output_closed_writes_a_clean_table(tmp_path, big_merge):
    """The table file must not inherit descriptor 1, and with it the progress
    lines that fill a console block while the table is still open."""
    paths, table, _ = big_merge
    p = subprocess.run([str(MERGE), *paths, "out.txt"], cwd=tmp_path, stderr=subprocess.PIPE,
                       preexec_fn=lambda: os.close(1), timeout=60)
    assert (p.stderr, p.returncode) == (b"", 0)
    assert (tmp_path / "out.txt").read_bytes() == table


def test_merge_replaces_an_input_that_is_also_the_output(tmp_path):
    specs, rows = MERGES["offsets_0_and_half"]
    paths = write_inputs(tmp_path, specs)
    table, progress = merged(specs, rows)
    r = run(MERGE, *paths, paths[0], cwd=tmp_path)
    assert (r.err, r.status) == (b"", 0)
    assert r.out == listing(*paths, paths[0]) + b"in0.raw\nin1.raw\n" + progress
    assert (tmp_path / paths[0]).read_bytes() == table


def test_merge_lists_every_argument_first(tmp_path):
    """Entry numbers right-aligned in 5; arguments shown as given, spaces and
    all; the listing comes before the first input is even read."""
    args = [f"in {k}.raw" for k in range(11)] + ["out file.txt"]
    r = run(MERGE, *args, cwd=tmp_path)
    assert r.out == listing(*args) + b"in 0.raw\n"
    assert b"   11:   in 10.raw\n" in r.out
    assert (r.err, r.status) == (b"failed to open file\n", 1)


@pytest.mark.parametrize("args", [(), ("out.txt",)], ids=["none", "one"])
def test_merge_needs_an_input_and_an_output(tmp_path, args):
    r = run(MERGE, *args, cwd=tmp_path)
    assert (r.out, r.err, r.status) == (listing(*args), b"argc >= 3\n", 1)
    assert files(tmp_path) == {}


# Channels the merger refuses. The first input is good, the second fails, the
# third is never reached: only the paths up to the failing one are printed.
# Not-finite intervals and offsets are refused with the file's name, as such
# a channel would keep the row loop from ending.
MERGE_FAILURES = {
    **{case: (data, message) for case, (data, message) in BAD_INPUTS.items()},
    "interval_nan": (channel([1, 2], keys={"CD": cd(dt=b"nan")}),
                     "sampling interval of 'in1.raw' is not a finite number"),
    "interval_inf": (channel([1, 2], keys={"CD": cd(dt=b"inf")}),
                     "sampling interval of 'in1.raw' is not a finite number"),
    "interval_minus_inf": (channel([1, 2], keys={"CD": cd(dt=b"-Infinity")}),
                           "sampling interval of 'in1.raw' is not a finite number"),
    "offset_nan": (channel([1, 2], keys={"Cb": cb(time_offset=b"NaN", size=4)}),
                   "time offset of 'in1.raw' is not a finite number"),
    "offset_inf": (channel([1, 2], keys={"Cb": cb(time_offset=b"inf", size=4)}),
                   "time offset of 'in1.raw' is not a finite number"),
}


@pytest.mark.parametrize("existing", [True, False], ids=["existing_output", "no_output"])
@pytest.mark.parametrize("case", list(MERGE_FAILURES))
def test_merge_failure_leaves_the_output_alone(tmp_path, case, existing):
    data, message = MERGE_FAILURES[case]
    (tmp_path / "in0.raw").write_bytes(build(chan([1.0, 2.0])))
    if data is not None:
        (tmp_path / "in1.raw").write_bytes(data)
    (tmp_path / "in2.raw").write_bytes(build(chan([1.0, 2.0])))
    if existing:
        (tmp_path / "out.txt").write_bytes(OLD)
    args = ["in0.raw", "in1.raw", "in2.raw", "out.txt"]
    r = run(MERGE, *args, cwd=tmp_path)
    assert (r.out, r.err, r.status) == (listing(*args) + b"in0.raw\nin1.raw\n", message.encode() + b"\n", 1)
    if existing:
        assert (tmp_path / "out.txt").read_bytes() == OLD
    else:
        assert not (tmp_path / "out.txt").exists()


@pytest.mark.parametrize("units", [
    (b"s", b"ms"),
    (b"s", b"S"),          # letter case counts
    (b"s", b"s "),         # so does a trailing space
    (b"s", b"s", b"min"),  # the difference may come last
], ids=["ms", "case", "trailing_space", "third"])
def test_merge_refuses_differing_time_units(tmp_path, units):
    specs = [chan([1.0], time_unit=u, name=b"c%d" % k) for k, u in enumerate(units)]
    paths = write_inputs(tmp_path, specs)
    (tmp_path / "out.txt").write_bytes(OLD)
    r = run(MERGE, *paths, "out.txt", cwd=tmp_path)
    expected_out = listing(*paths, "out.txt") + b"".join(p.encode() + b"\n" for p in paths)
    assert (r.out, r.err, r.status) == (expected_out, b"time unit apparently differs in some channels!\n", 1)
    assert (tmp_path / "out.txt").read_bytes() == OLD


@pytest.mark.parametrize("output,reason", BAD_OUTPUTS[:2], ids=["missing_dir", "directory"])
def test_merge_reports_an_output_it_cannot_open_before_any_row(tmp_path, output, reason):
    paths = write_inputs(tmp_path, [chan([1.0, 2.0]), chan([3.0], name=b"B")])
    (tmp_path / "a_directory").mkdir()
    r = run(MERGE, *paths, output, cwd=tmp_path)
    assert r.out == listing(*paths, output) + b"in0.raw\nin1.raw\n"
    assert (r.err, r.status) == (b"cannot write '%s': %s\n" % (output.encode(), reason.encode()), 1)
    assert not (tmp_path / "no_such_dir").exists()


def test_merge_reports_a_full_disk(tmp_path):
    paths = write_inputs(tmp_path, [chan([1.0, 2.0]), chan([3.0], name=b"B")])
    r = run(MERGE, *paths, "/dev/full", cwd=tmp_path)
    assert r.out.startswith(listing(*paths, "/dev/full") + b"in0.raw\nin1.raw\n")
    assert (r.err, r.status) == (b"cannot write '/dev/full': No space left on device\n", 1)


@pytest.mark.parametrize("output,message", [
    ("out.txt", b"time unit apparently differs in some channels!\n"),
    ("/dev/full", b"cannot write '/dev/full': No space left on device\n"),
], ids=["time_units", "disk_full"])
def test_merge_flushes_standard_output_before_the_message(tmp_path, output, message):
    """With both streams on one pipe the message comes last, after all the
    console lines printed before the failure."""
    second_unit = b"ms" if output == "out.txt" else b"s"
    specs = [chan([1.0, 2.0]), chan([3.0], name=b"B", time_unit=second_unit)]
    paths = write_inputs(tmp_path, specs)
    r = run(MERGE, *paths, output, cwd=tmp_path, merge_streams=True)
    assert r.status == 1
    assert r.out.startswith(listing(*paths, output) + b"in0.raw\nin1.raw\n")
    assert r.out.endswith(message) and r.out.count(message) == 1
