"""Case tables that more than one layer is held to: the converter, the
merger, the module and the package each refuse these inputs with these
reasons; marloxio.merge() gives the merger's rows; marlox-info and the
package read the same start times and completeness."""

from __future__ import annotations

from rawfile import SCENARIOS, cb, cd, channel, cp, cs, key, nt, pack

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



# --- the recording's start and completeness ------------------------------------

START = "2024-03-15T10:30:12.5"  # the generator's |NT


def with_nt(*fields, **frame) -> bytes:
    """A channel whose |NT key holds these fields after its version."""
    return channel([1, 2], keys={"NT": key("NT", 1, *fields, **frame)})


NT_BLOCK = b"|NT,1,20,15,3,2024,10,30,12.5;\x00\x00"  # 32 bytes: 4 float64 samples

# file -> the start time shown (None: none/null), or the warning after "start_time: "
START_TIMES = {
    "fraction": (channel([1]), START, None),
    "whole_seconds": (channel([1], keys={"NT": nt(second=5)}), "2024-03-15T10:30:05", None),
    "zero_seconds": (channel([1], keys={"NT": nt(second=b"0")}), "2024-03-15T10:30:00", None),
    "negative_zero_seconds": (channel([1], keys={"NT": nt(second=b"-0.0")}),
                              "2024-03-15T10:30:00", None),
    "small_fraction": (channel([1], keys={"NT": nt(second=b"7.25")}), "2024-03-15T10:30:07.25",
                       None),
    # the digits that read back, not "%.16E"'s 17 and never rounded up into 60
    "writer_exponent_form": (channel([1], keys={"NT": nt(second=b"1.2300000000000001E+01")}),
                             "2024-03-15T10:30:12.3", None),
    "just_below_60": (channel([1], keys={"NT": nt(second=59.99999999999999)}),
                      "2024-03-15T10:30:59.99999999999999", None),
    "padded_and_early": (with_nt(b" 1", b" 1", b" 1", b" 0", b" 0", b" 0.5"),
                         "0001-01-01T00:00:00.5", None),
    "leap_day": (channel([1], keys={"NT": nt(day=29, month=2, year=2000)}),
                 "2000-02-29T10:30:12.5", None),
    "last_moment": (channel([1], keys={"NT": nt(31, 12, 9999, 23, 59, b"59")}),
                    "9999-12-31T23:59:59", None),
    # the first |NT counts; one among the samples does not
    "late_in_a_year": (channel([1], keys={"NT": nt(day=1, month=12, year=1999, hour=23, minute=59, second=59.25)}),
                       "1999-12-01T23:59:59.25", None),
    "second_one_in_the_samples": (channel(NT_BLOCK.replace(b"2024", b"1999"), "float64"), START, None),
    "absent": (channel([1], drop=["NT"]), None, None),
    "field_missing": (with_nt(15, 3, 2024, 10, 30), None, "field 7 of key |NT is missing"),
    "empty_key": (channel([1], keys={"NT": b"|NT;"}), None, "field 2 of key |NT is missing"),
    "day_not_a_number": (channel([1], keys={"NT": nt(day=b"first")}), None,
                         "field 2 of key |NT, the day, is not a number"),
    "month_not_a_number": (channel([1], keys={"NT": nt(month=b"Mar")}), None,
                           "field 3 of key |NT, the month, is not a number"),
    "year_too_large_to_read": (channel([1], keys={"NT": nt(year=b"99999999999")}), None,
                               "field 4 of key |NT, the year, is out of range"),
    "seconds_overflow": (channel([1], keys={"NT": nt(second=b"1e999")}), None,
                         "field 7 of key |NT, the seconds, is out of range"),
    "day_0": (channel([1], keys={"NT": nt(day=0)}), None,
              "field 2 of key |NT, the day, is 0: not 1..31"),
    "month_13": (channel([1], keys={"NT": nt(month=13)}), None,
                 "field 3 of key |NT, the month, is 13: not 1..12"),
    "year_0": (channel([1], keys={"NT": nt(year=0)}), None,
               "field 4 of key |NT, the year, is 0: not 1..9999"),
    "hour_24": (channel([1], keys={"NT": nt(hour=24)}), None,
                "field 5 of key |NT, the hour, is 24: not 0..23"),
    "minute_60": (channel([1], keys={"NT": nt(minute=-1)}), None,
                  "field 6 of key |NT, the minute, is -1: not 0..59"),
    "leap_second": (channel([1], keys={"NT": nt(second=b"60")}), None,
                    "field 7 of key |NT, the seconds, is 60: not in [0, 60)"),
    "negative_seconds": (channel([1], keys={"NT": nt(second=-0.5)}), None,
                         "field 7 of key |NT, the seconds, is -0.5: not in [0, 60)"),
    "nan_seconds": (channel([1], keys={"NT": nt(second=b"nan")}), None,
                    "field 7 of key |NT, the seconds, is nan: not in [0, 60)"),
    "february_30": (channel([1], keys={"NT": nt(day=30, month=2)}), None,
                    "field 2 of key |NT, the day, is 30: month 2 of 2024 has 29 days"),
    "no_leap_day_in_1900": (channel([1], keys={"NT": nt(day=29, month=2, year=1900)}), None,
                            "field 2 of key |NT, the day, is 29: month 2 of 1900 has 28 days"),
    "april_31": (channel([1], keys={"NT": nt(day=31, month=4)}), None,
                 "field 2 of key |NT, the day, is 31: month 4 of 2024 has 30 days"),
    "inside_the_sample_block": (channel(NT_BLOCK, "float64", drop=["NT"]), None,
                                "the |NT key lies inside the sample block"),
    "inside_the_data_key": (channel([1], drop=["NT"], keys={"CS": cs(pack([1]), buffer=b"|NT")}),
                            None, "the |NT key lies inside the data key"),
}


WHOLE = channel(list(range(-1000, 1000)), "int16")  # 4406 bytes, a 4000-byte sample block
TRAILER_AT = len(WHOLE)


def last_byte(b: int) -> str:
    return f"the file's last byte is 0x{b:02x}, not the ';' that closes the data key"


def declares(held: int) -> str:
    return (f"the data key declares 4002 bytes but the file holds {held}: "
            + ("cut short?" if held < 4002 else "bytes after the data key are read as samples"))


# file -> (samples the reader finds, what makes it incomplete)
COMPLETENESS = {
    "whole": (WHOLE, 2000, []),
    "empty_block": (channel([]), 0, []),
    "padded_length": (channel([1, 2], keys={"CS": cs(pack([1, 2]), length=b"  6 ")}), 2, []),
    # head -c: cut short, its whole samples are read
    "cut_by_2": (WHOLE[:-2], 1999, ["cut short: 1 999 of 2 000 samples recovered"]),
    "cut_by_4": (WHOLE[:-4], 1998, ["cut short: 1 998 of 2 000 samples recovered"]),
    "cut_by_1000": (WHOLE[:-1000], 1500, ["cut short: 1 500 of 2 000 samples recovered"]),
    "cut_to_the_ending": (WHOLE[:-3] + b";", 1999, ["cut short: 1 999 of 2 000 samples recovered"]),
    "line_break_after": (WHOLE + b"\r\n", 2001, [declares(4004), last_byte(0x0A)]),
    "a_key_after_the_data": (WHOLE + b"|CK,1,3,1,1;", 2006, [declares(4014)]),
    "no_closing": (WHOLE[:-1] + b"X", 2000, [last_byte(0x58)]),
    "length_too_small": (channel(list(range(2000)), keys={"CS": cs(pack(range(2000)), length=4000)}),
                         2000, ["the data key declares 4000 bytes but the file holds 4002: "
                                "bytes after the data key are read as samples"]),
    "length_not_a_number": (channel([1], keys={"CS": cs(pack([1]), length=b"4x")}), 1,
                            ["the data key's length field (field 1 of key |CS) is not a byte count"]),
    "length_negative": (channel([1], keys={"CS": cs(pack([1]), length=-4)}), 1,
                        ["the data key's length field (field 1 of key |CS) is not a byte count"]),
    "length_empty": (channel([1], keys={"CS": cs(pack([1]), length=b"")}), 1,
                     ["the data key's length field (field 1 of key |CS) is not a byte count"]),
    "length_beyond_64_bits": (channel([1], keys={"CS": cs(pack([1]), length=2**64 + 4)}), 1,
                              ["the data key's length field (field 1 of key |CS) is not a byte count"]),
}
