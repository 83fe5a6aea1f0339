// The reader's text table, as both readers write it: a heading line "Time" /
// name, a line time unit / unit, then one line per sample (time, value) in
// fixed notation; each cell right-aligned in `width` columns, or, for width
// <= 0, cells joined by "," (";" in the second heading line).
//
// The sinks are the output file and the text blocks of its chunks (their
// room()/commit() interface).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fixed_format.hpp"  // format_fixed_cell, fixed_max_chars, write_cell
#include "output_file.hpp"   // output_file, text_block
#include "raw_format.hpp"    // sample_time

namespace marlox_detail {

// Lines per chunk of a big table: a few MiB of text, so that a chunk is
// written while the next one is made.
inline constexpr std::size_t chunk_lines = 65536;

// What a table needs of its reader besides the samples, each read (and so
// checked) before the output is opened, so that a failure leaves an
// existing file as it was. They are read in this order: the first that
// fails is the table's failure.
struct table_settings {
    std::string name;
    std::string temp_unit;
    std::string unit;
    double dt;
    double timoff;
};

template <class reader>
table_settings settings_of(const reader& r) {
    // A braced list is evaluated from left to right.
    return table_settings{r.get_name(), r.get_temp_unit(), r.get_unit(), r.get_dt(), r.get_time_offset()};
}

template <class sink>
void write_heading(sink& out, std::string_view name, std::string_view temp_unit, std::string_view unit,
                   int width) {
    const bool padded = width > 0;
    const std::size_t cell_width = padded ? static_cast<std::size_t>(width) : 0;
    const std::size_t head = 4 * cell_width + 4 + name.size() + temp_unit.size() + unit.size() + 4;
    char* p = out.room(head);
    p = write_cell(p, "Time", width);
    if (!padded) *p++ = ',';
    p = write_cell(p, name, width);
    *p++ = '\n';
    p = write_cell(p, temp_unit, width);
    if (!padded) *p++ = ';';
    p = write_cell(p, unit, width);
    *p++ = '\n';
    out.commit(p);
}

// Sample lines first to last - 1: the time and the value of each sample,
// values[0] being sample first's. Inlined where it is called, so that the
// callers' settings (9 decimals, 25 columns), passed as constants, give
// cells compiled without the tests that any precision and width need.
template <class sink>
[[gnu::always_inline]] inline void write_sample_lines(sink& out, const double* values, std::uint64_t first,
                                                      std::uint64_t last, double dt, double timoff, int precision,
                                                      int width) {
    const bool padded = width > 0;
    const std::size_t line_max =
        2 * std::max(static_cast<std::size_t>(padded ? width : 0), fixed_max_chars(precision)) + 2;
    for (std::uint64_t tidx = first; tidx < last; ++tidx) {
        const double tim = sample_time(tidx, dt, timoff);
        char* p = out.room(line_max);
        p = format_fixed_cell(p, tim, precision, width);
        if (!padded) *p++ = ',';
        p = format_fixed_cell(p, values[tidx - first], precision, width);
        *p++ = '\n';
        out.commit(p);
    }
}

// The same for any settings, with the programs' own compiled apart.
template <class sink>
void write_samples(sink& out, const double* values, std::uint64_t first, std::uint64_t last, double dt,
                   double timoff, int precision, int width) {
    if (precision == 9 && width == 25)
        write_sample_lines(out, values, first, last, dt, timoff, 9, 25);
    else
        write_sample_lines(out, values, first, last, dt, timoff, precision, width);
}

// Lines 0 to count - 1 of a table with more lines than a chunk, into fout:
// fill(context, first, last, block) makes lines first to last - 1 into
// block. As many threads as the job gets (threads_for: up to four, one per
// processor this process may run on) make the chunks and write them in
// turn; each thread's first block is taken before the first line, and where
// memory runs short fewer threads do.
void write_table_chunks(output_file& fout, std::size_t count, int width,
                        output_file::chunk_filler fill, const void* context);

}  // namespace marlox_detail
