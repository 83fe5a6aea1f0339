#include "merge.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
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
// times may be subnormal); format_general wants room for 32.
constexpr std::size_t time_chars = 32;
static_assert(time_chars >= sizeof "-4.94065646e-324" - 1);

// A channel's part of the progress line, "CURSOR / COUNT ". The cursor's
// digits are kept as text in one 64-bit word (first digit in the lowest
// byte) and counted up there: a row adds one to the last digit, and only a
// carry converts the number anew. The word goes out with one 8-byte store
// whose bytes past the digits the fixed " / COUNT " then overwrites. Texts
// are built in registers rather than counted up in memory and copied: a
// copy right after a byte store of the same place stalls the processor.
// Cursors of 10^8 and more are converted anew for every row.
class progress_text {
public:
    // Bytes put() may store; it advances by the text's length only.
    static constexpr std::size_t copied = 8 + 32;

    explicit progress_text(std::uint64_t count) : small_(count < marlox_detail::pow10_u64[8]) {
        std::memset(tail_, ' ', sizeof tail_);
        std::memcpy(tail_, " / ", 3);
        char* p = std::to_chars(tail_ + 3, tail_ + 3 + u64_chars, count).ptr;
        tail_size_ = static_cast<std::size_t>(p + 1 - tail_);
        set(0);
    }

    char* put(char* out, std::uint64_t cursor) const {
        if (small_) {
            std::memcpy(out, &digits_, 8);
            out += size_;
        } else {
            out = std::to_chars(out, out + u64_chars, cursor).ptr;
        }
        std::memcpy(out, tail_, sizeof tail_);
        return out + tail_size_;
    }

    // The cursor has moved from `cursor` - 1 to `cursor`.
    void count_up(std::uint64_t cursor) {
        if (!small_) return;
        const int last = 8 * static_cast<int>(size_ - 1);
        if (((digits_ >> last) & 0xff) != '9')
            digits_ += std::uint64_t{1} << last;
        else
            set(cursor);
    }

private:
    void set(std::uint64_t cursor) {
        if (!small_ || cursor >= marlox_detail::pow10_u64[8]) return;
        const std::uint64_t d = marlox_detail::eight_digits(static_cast<std::uint32_t>(cursor));
        const int zeros = std::countr_zero(d | (std::uint64_t{1} << 56)) >> 3;
        digits_ = (d + marlox_detail::ascii_zeros) >> (8 * zeros);
        size_ = static_cast<std::size_t>(8 - zeros);
    }

    bool small_;  // every cursor below 10^8: the digits fit the word
    std::uint64_t digits_ = 0;
    std::size_t size_ = 1;
    char tail_[32];  // " / COUNT " and spaces
    std::size_t tail_size_;
};
static_assert(3 + u64_chars + 1 <= 32);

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
        progress_text text;  // "CURSOR / COUNT "
    };
    std::vector<lane> lanes;
    lanes.reserve(channels.size());
    std::size_t left = 0;
    std::size_t heading_bytes = 0;
    for (const channel& ch : channels) {
        lanes.push_back({ch.samples.data(), ch.samples.size(), 0, ch.dt, ch.timoff, 0,
                         progress_text(ch.samples.size())});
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
    const std::size_t progress_max = time_chars + 4 + lanes.size() * (u64_chars + progress_text::copied) + 1;

    while (left > 0) {
        // The row time: the smallest next time among the channels with
        // samples left, each computed afresh from its cursor.
        double rowtime = 0;
        bool first = true;
        for (lane& l : lanes) {
            if (l.cursor >= l.count) continue;
            // Counts stay far below 2^63, where the signed conversion gives
            // the same double in one instruction.
            l.next = static_cast<double>(static_cast<std::int64_t>(l.cursor)) * l.dt + l.timoff;
            if (first || l.next < rowtime) rowtime = l.next;
            first = false;
        }

        p = fout.room(row_max);
        p = format_fixed_cell(p, rowtime, precision, cell_width);

        char* q = progress.room(progress_max);
        q = marlox_detail::format_general(q, rowtime, 9);
        std::memcpy(q, "  1 ", 4);
        q += 4;
        for (const lane& l : lanes) q = l.text.put(q, l.cursor);
        *q++ = '\n';
        progress.commit(q);

        std::size_t written = 0;
        for (lane& l : lanes) {
            if (l.cursor < l.count && l.next == rowtime) {
                p = format_fixed_cell(p, l.samples[l.cursor], precision, cell_width);
                if (++l.cursor == l.count) --left;
                l.text.count_up(l.cursor);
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
