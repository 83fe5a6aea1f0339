#include "merge.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "fixed_format.hpp"
#include "output_file.hpp"

namespace marlox_merge {

using marlox_detail::fixed_max_chars;
using marlox_detail::format_fixed_cell;
using marlox_detail::write_cell;

namespace {

constexpr std::size_t console_bytes = std::size_t{4} << 20;

// Longest decimal text of a 64-bit unsigned integer.
constexpr std::size_t u64_chars = 20;

// Longest "%.9g" text: sign, 9 digits, point, "e-324" (a sum of two normal
// times may be subnormal).
constexpr std::size_t time_chars = 1 + 9 + 1 + 5;
static_assert(time_chars >= sizeof "-4.94065646e-324" - 1);

}  // namespace

channel read_channel(const std::string& path) {
    channel ch;
    {
        const marlox m(path);
        ch.timoff = m.get_time_offset();
        ch.dt = m.get_dt();
        const marlox::sample_vector& data = m.get_data();
        ch.samples.resize(data.size());
        std::memcpy(ch.samples.data(), data.data(), data.size() * sizeof(double));
        ch.channelinfo = {m.get_name(), m.get_unit(), m.get_temp_unit()};
    }
    // A time that is not a number never equals a row time, so such a
    // channel would keep the row loop from ending; an infinite one makes no
    // time axis either.
    if (!std::isfinite(ch.timoff))
        throw std::runtime_error("time offset of '" + path + "' is not a finite number");
    if (!std::isfinite(ch.dt))
        throw std::runtime_error("sampling interval of '" + path + "' is not a finite number");
    return ch;
}

void check_time_units(const std::vector<channel>& channels) {
    for (std::size_t c = 0; c + 1 < channels.size(); ++c)
        if (channels[c].channelinfo[2] != channels[c + 1].channelinfo[2])
            throw std::runtime_error("time unit apparently differs in some channels!");
}

console_buffer::console_buffer(int fd) : fd_(fd) { buf_.resize(console_bytes); }

console_buffer::~console_buffer() { flush(); }

void console_buffer::flush() {
    const char* p = buf_.data();
    std::size_t left = used_;
    used_ = 0;
    while (left > 0 && !failed_) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            failed_ = true;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void console_buffer::make_room(std::size_t n) {
    flush();
    if (buf_.size() < n) buf_.resize(n);
}

void console_buffer::write(std::string_view text) {
    char* p = room(text.size());
    std::memcpy(p, text.data(), text.size());
    commit(p + text.size());
}

void print_arguments(console_buffer& out, int argc, const char* const* argv) {
    char num[u64_chars];
    const auto count = std::to_chars(num, num + sizeof num, argc).ptr;
    out.write("number of CLI-arguments: ");
    out.write(std::string_view(num, static_cast<std::size_t>(count - num)));
    out.write("\n");
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        const auto end = std::to_chars(num, num + sizeof num, i).ptr;
        char* p = out.room(u64_chars + 5 + arg.size() + 1);
        p = write_cell(p, std::string_view(num, static_cast<std::size_t>(end - num)), 5);
        std::memcpy(p, ":   ", 4);
        p += 4;
        std::memcpy(p, arg.data(), arg.size());
        p += arg.size();
        *p++ = '\n';
        out.commit(p);
    }
}

void write_table(const std::vector<channel>& channels, const std::string& path,
                 console_buffer& progress) {
    if (channels.empty()) throw std::runtime_error("channels.size() > 0");

    // The per-row state of a channel, kept together for the two passes.
    struct lane {
        const double* samples;
        std::uint64_t count;
        std::uint64_t cursor;
        double dt;
        double timoff;
        double next;
        std::string count_text;  // " / COUNT "
    };
    std::vector<lane> lanes;
    lanes.reserve(channels.size());
    std::size_t left = 0;
    std::size_t heading_bytes = 0;
    for (const channel& ch : channels) {
        lanes.push_back({ch.samples.data(), ch.samples.size(), 0, ch.dt, ch.timoff, 0,
                         " / " + std::to_string(ch.samples.size()) + " "});
        if (!ch.samples.empty()) ++left;
        heading_bytes += ch.channelinfo[0].size() + ch.channelinfo[1].size() + 3 + cell_width;
    }

    marlox_detail::output_file fout(path);

    const std::string time_heading = "Time [" + channels[0].channelinfo[2] + "]";
    char* p = fout.room(time_heading.size() + cell_width + heading_bytes + 1);
    p = write_cell(p, time_heading, cell_width);
    for (const channel& ch : channels)
        p = write_cell(p, ch.channelinfo[0] + " [" + ch.channelinfo[1] + "]", cell_width);
    *p++ = '\n';
    fout.commit(p);

    const std::size_t cell_max = std::max(static_cast<std::size_t>(cell_width), fixed_max_chars(precision));
    const std::size_t row_max = (lanes.size() + 1) * cell_max + 1;
    std::size_t progress_max = time_chars + 4;
    for (const lane& l : lanes) progress_max += u64_chars + l.count_text.size();

    while (left > 0) {
        // The row time: the smallest next time among the channels with
        // samples left, each computed afresh from its cursor.
        double rowtime = 0;
        bool first = true;
        for (lane& l : lanes) {
            if (l.cursor >= l.count) continue;
            l.next = static_cast<double>(l.cursor) * l.dt + l.timoff;
            if (first || l.next < rowtime) rowtime = l.next;
            first = false;
        }

        p = fout.room(row_max);
        p = format_fixed_cell(p, rowtime, precision, cell_width);

        char* q = progress.room(progress_max);
        q = std::to_chars(q, q + time_chars, rowtime, std::chars_format::general, 9).ptr;
        std::memcpy(q, "  1 ", 4);
        q += 4;
        for (const lane& l : lanes) {
            q = std::to_chars(q, q + u64_chars, l.cursor).ptr;
            std::memcpy(q, l.count_text.data(), l.count_text.size());
            q += l.count_text.size();
        }
        *q++ = '\n';
        progress.commit(q);

        std::size_t written = 0;
        for (lane& l : lanes) {
            if (l.cursor < l.count && l.next == rowtime) {
                p = format_fixed_cell(p, l.samples[l.cursor], precision, cell_width);
                if (++l.cursor == l.count) --left;
                ++written;
            } else {
                std::memset(p, ' ', cell_width);
                p += cell_width;
            }
        }
        *p++ = '\n';
        fout.commit(p);
        // Only a time that is not a number matches no row; read_channel
        // keeps such channels out, this keeps the loop finite regardless.
        if (written == 0) throw std::runtime_error("a channel's time is not a number");
    }
    fout.close();
}

}  // namespace marlox_merge
