"""Case tables that more than one layer is held to: the converter, the
merger, the module and the package each refuse these inputs with these
reasons, and marloxio.merge() gives the merger's rows."""

from __future__ import annotations

from rawfile import SCENARIOS, cb, cd, channel, cp

from support.programs import chan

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


# Merges as (channels, rows): each row the time and, per channel, the value
# it shows there or None for a blank cell.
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

