"""marlox-convert and marlox-merge as a user starts them: exact standard
output, standard error, exit status and output files.

The programs are taken from $MARLOX_BUILD_DIR (default: build/ in the
repository). Every expected number is formatted by the C library's own
snprintf ("%25.9f", "%30.9f", "%.9g"), so the programs are held to printf
byte for byte, not to a Python imitation of it.
"""

from __future__ import annotations

import math
import os
import subprocess

import pytest

from rawfile import EXPECTED, SCENARIOS, cb, cd, channel

from support.cases import BAD_INPUTS, MERGE_FAILURES, MERGES
from support.programs import CONVERT, MERGE, build, c_format, chan, files, listing, merged, run, single_table, write_inputs

USAGE = (b"\n"
         b"Usage: ./marlox-convert INPUTFILE OUTPUTFILE\n"
         b"Convert any file in imc-format .raw to plain text .csv\n"
         b"Example: ./marlox-convert Druck_THZ_DK.raw druck_thz_dk.csv\n"
         b"\n")

OLD = b"the old content of the output file, which must survive\n" * 3

# --- marlox-convert -----------------------------------------------------------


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


# An interval or offset that is NaN or infinite: the converter writes the
# table, with the time cells C prints for i * dt + offset ("nan", "-nan",
# "inf"; 0 * inf is NaN), where the merger refuses the channel.
NOT_FINITE = {
    "interval_nan": (dict(dt=b"nan"), [math.nan] * 3),
    "interval_inf": (dict(dt=b"inf"), [0 * math.inf, math.inf, math.inf]),
    "interval_minus_inf": (dict(dt=b"-Infinity"), [0 * -math.inf, -math.inf, -math.inf]),
    "offset_nan": (dict(time_offset=b"NaN"), [math.nan] * 3),
    "offset_inf": (dict(time_offset=b"inf"), [math.inf] * 3),
}


@pytest.mark.parametrize("case", list(NOT_FINITE))
def test_convert_writes_not_finite_time_cells(tmp_path, case):
    field, times = NOT_FINITE[case]
    keys = {"CD": cd(dt=field["dt"])} if "dt" in field else {"Cb": cb(time_offset=field["time_offset"], size=6)}
    (tmp_path / "in.raw").write_bytes(channel([1, -2, 3], keys=keys))
    r = run(CONVERT, "in.raw", "out.csv", cwd=tmp_path)
    assert (r.out, r.err, r.status) == (b"", b"", 0)
    table = (b"%25s%25s\n" % (b"Time", b"Voltage_1") + b"%25s%25s\n" % (b"s", b"V")
             + b"".join(c_format(b"%25.9f", t) + c_format(b"%25.9f", v) + b"\n" for t, v in zip(times, [1, -2, 3])))
    assert (tmp_path / "out.csv").read_bytes() == table
    cells = {line.split()[0] for line in table.splitlines()[2:]}
    assert cells <= {b"nan", b"-nan", b"inf", b"-inf"} and len(table.splitlines()) == 5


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
