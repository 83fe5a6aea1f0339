// The merged table: several channels side by side on one time axis.
//
// A row's time is the smallest next time (cursor * dt + timoff, computed
// afresh) among the channels with samples left; every channel whose next
// time equals it exactly puts its sample into that row, the others leave
// their cell blank. Cells are 30 wide, numbers fixed with 9 decimals.
//
// Failures: std::runtime_error for the merger's own checks, the reader's
// failures while a channel is read, marlox_write_error for the table file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console_buffer.hpp"
#include <marlox/marlox.hpp>  // marlox, sample_vector

namespace marlox_merge {

inline constexpr int cell_width = 30;
inline constexpr int precision = 9;

// One channel as the merger keeps it once its reader is gone.
struct channel {
    marlox::sample_vector samples;         // a copy of the reader's values, at least one
    double timoff = 0;                     // time of sample 0
    double dt = 0;                         // sampling interval
    std::vector<std::string> channelinfo;  // [0] name, [1] unit, [2] time unit
};

// Reads the channel of one raw file: time offset, interval, samples, then
// name, unit and time unit; the reader is destroyed before this returns.
// Throws the reader's failures, and "time offset of 'PATH' is not a finite
// number" / "sampling interval of 'PATH' is not a finite number": such a
// channel would never finish the row loop.
channel read_channel(const std::string& path);

// Compares the time units of adjacent channels byte for byte; throws
// "time unit apparently differs in some channels!" at the first difference.
void check_time_units(const std::vector<channel>& channels);

using marlox_detail::console_buffer;

// The console listing of the command line: "number of CLI-arguments: N",
// then every entry as "%5d:   %s".
void print_arguments(console_buffer& out, int argc, const char* const* argv);

// Writes the merged table to `path` (created or truncated; opened before
// anything else is done) and one progress line per row to `progress`:
// the row time as "%.9g", "  1 ", then "cursor / count " per channel.
// `channels` must share one time unit; it may not be empty. With more than
// one processor, a long table is made in chunks by several threads; the
// bytes are those of the row loop on one.
void write_table(const std::vector<channel>& channels, const std::string& path,
                 console_buffer& progress);

// ---------------------------------------------------------------------------
// The table's numbers instead of its text, for marloxio.merge(): the rows
// write_table makes, kept as doubles.

// A channel as merge_rows takes it: `count` samples at `samples` (none is
// allowed: such a channel adds no row and has no sample in any).
struct row_source {
    const double* samples;
    std::uint64_t count;
    double dt;      // sampling interval
    double timoff;  // time of sample 0
};

// times[r] is the time of row r; values holds one column of `rows` values
// per channel, one column after the other: values[c * rows + r] is the
// sample channel c puts into row r, NaN where its cell is blank.
struct row_table {
    std::size_t rows = 0;
    marlox::sample_vector times;
    marlox::sample_vector values;
};

// The rows of write_table for `channels` (in that order, any number of them),
// by the same rule on the same times; with more than one processor, long
// tables are filled in chunks by several threads. Throws "a channel's time is
// not a number" where write_table would (the caller keeps non-finite
// intervals and offsets out, as read_channel does), std::bad_alloc.
row_table merge_rows(const std::vector<row_source>& channels);

}  // namespace marlox_merge
