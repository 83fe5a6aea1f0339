#include "merge.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>

#include "fixed_format.hpp"
#include "output_file.hpp"
#include "raw_format.hpp"  // sample_time
#include "worker_pool.hpp"  // threads_for, run_shared

namespace marlox_merge {

using marlox_detail::fixed_max_chars;
using marlox_detail::format_fixed_cell;
using marlox_detail::write_cell;

namespace {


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

    progress_text(std::uint64_t count, std::uint64_t cursor) : small_(count < marlox_detail::pow10_u64[8]) {
        std::memset(tail_, ' ', sizeof tail_);
        std::memcpy(tail_, " / ", 3);
        char* p = std::to_chars(tail_ + 3, tail_ + 3 + u64_chars, count).ptr;
        tail_size_ = static_cast<std::size_t>(p + 1 - tail_);
        set(cursor);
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

namespace {

// A channel as the row loop sees it.
struct source {
    const double* samples;
    std::uint64_t count;
    double dt;
    double timoff;
};

// The time of the channel's sample at `cursor`, as the reader's time axis has it.
inline double time_at(const source& s, std::uint64_t cursor) {
    return marlox_detail::sample_time(cursor, s.dt, s.timoff);
}

// The row loop's state of a channel: where it stands, and its progress text.
struct lane {
    std::uint64_t cursor;
    double next;
    progress_text text;  // "CURSOR / COUNT "
};

const char* const no_match = "a channel's time is not a number";

// Up to `rows` rows from the cursors in `lanes`, table lines into `table`
// and progress lines into `console` (anything with room() and commit()),
// fewer only when every channel runs out first. Each row's time is the
// smallest next time among the channels with samples left, computed afresh
// from the cursor; every channel whose next time is that one puts its
// sample into the row and moves on.
template <class Table, class Console>
void format_rows(const std::vector<source>& sources, std::vector<lane>& lanes, std::size_t rows, Table& table,
                 Console& console) {
    const std::size_t cell_max = std::max(static_cast<std::size_t>(cell_width), fixed_max_chars(precision));
    const std::size_t row_max = (lanes.size() + 1) * cell_max + 1;
    const std::size_t progress_max = time_chars + 4 + lanes.size() * (u64_chars + progress_text::copied) + 1;
    std::size_t left = 0;
    for (std::size_t c = 0; c < lanes.size(); ++c) left += lanes[c].cursor < sources[c].count;

    for (; rows > 0 && left > 0; --rows) {
        double rowtime = 0;
        bool first = true;
        for (std::size_t c = 0; c < lanes.size(); ++c) {
            lane& l = lanes[c];
            if (l.cursor >= sources[c].count) continue;
            l.next = time_at(sources[c], l.cursor);
            if (first || l.next < rowtime) rowtime = l.next;
            first = false;
        }

        char* p = table.room(row_max);
        p = format_fixed_cell(p, rowtime, precision, cell_width);

        char* q = console.room(progress_max);
        q = marlox_detail::format_general(q, rowtime, 9);
        std::memcpy(q, "  1 ", 4);
        q += 4;
        for (const lane& l : lanes) q = l.text.put(q, l.cursor);
        *q++ = '\n';
        console.commit(q);

        std::size_t written = 0;
        for (std::size_t c = 0; c < lanes.size(); ++c) {
            lane& l = lanes[c];
            const source& s = sources[c];
            if (l.cursor < s.count && l.next == rowtime) {
                p = format_fixed_cell(p, s.samples[l.cursor], precision, cell_width);
                if (++l.cursor == s.count) --left;
                l.text.count_up(l.cursor);
                ++written;
            } else {
                std::memset(p, ' ', cell_width);
                p += cell_width;
            }
        }
        *p++ = '\n';
        table.commit(p);
        // Only a time that is not a number matches no row; read_channel
        // keeps such channels out, this keeps the loop finite regardless.
        if (written == 0) throw std::runtime_error(no_match);
    }
}

std::vector<lane> lanes_at(const std::vector<source>& sources, const std::uint64_t* cursors) {
    std::vector<lane> lanes;
    lanes.reserve(sources.size());
    for (std::size_t c = 0; c < sources.size(); ++c)
        lanes.push_back({cursors[c], 0, progress_text(sources[c].count, cursors[c])});
    return lanes;
}

// Rows per chunk of a table made in chunks: about 8 MiB of table and
// progress text, at most 65536 rows. Tables whose chunks would be shorter
// than 2048 rows (some 80 channels and more) are made in one piece, which
// keeps the cursor snapshots (8 bytes per channel and chunk) below half a
// byte a row.
constexpr std::size_t chunk_text_bytes = std::size_t{8} << 20;
constexpr std::size_t max_chunk_rows = 65536;
constexpr std::size_t min_chunk_rows = 2048;

std::size_t chunk_rows(std::size_t channels) {
    // A typical row: cells of 30, and about 20 bytes per channel of progress.
    const std::size_t row_bytes = (channels + 1) * cell_width + 1 + 16 + channels * 20;
    return std::min(max_chunk_rows, chunk_text_bytes / row_bytes);
}

// The cursors only, row by row, without a byte of text: the number of rows,
// and in `snapshots` every channel's cursor at the start of each chunk of
// `chunk` rows. The same rule as format_rows; a channel's next time changes
// only when it moves, so it is computed again only then (the same
// expression on the same cursor gives the same double).
std::size_t scout(const std::vector<source>& sources, std::size_t chunk, std::vector<std::uint64_t>& snapshots) {
    const std::size_t n = sources.size();
    std::vector<std::uint64_t> cursor(n, 0);
    std::vector<double> next(n);
    std::vector<std::size_t> live;  // channels with samples left, in order
    for (std::size_t c = 0; c < n; ++c)
        if (sources[c].count > 0) {
            live.push_back(c);
            next[c] = time_at(sources[c], 0);
        }
    std::size_t rows = 0;
    std::size_t until_snapshot = 0;
    while (!live.empty()) {
        if (until_snapshot == 0) {
            snapshots.insert(snapshots.end(), cursor.begin(), cursor.end());
            until_snapshot = chunk;
        }
        --until_snapshot;
        double rowtime = next[live[0]];
        for (std::size_t c : live)
            if (next[c] < rowtime) rowtime = next[c];
        std::size_t written = 0;
        std::size_t kept = 0;
        for (std::size_t c : live) {
            if (next[c] == rowtime) {
                ++written;
                if (++cursor[c] == sources[c].count) continue;
                next[c] = time_at(sources[c], cursor[c]);
            }
            live[kept++] = c;
        }
        live.resize(kept);
        if (written == 0) throw std::runtime_error(no_match);
        ++rows;
    }
    return rows;
}

struct chunked_table {
    const std::vector<source>* sources;
    const std::vector<std::uint64_t>* snapshots;
    std::size_t chunk;
    console_buffer* console;
};

}  // namespace

void write_table(const std::vector<channel>& channels, const std::string& path,
                 console_buffer& progress) {
    if (channels.empty()) throw std::runtime_error("channels.size() > 0");

    std::vector<source> sources;
    sources.reserve(channels.size());
    std::size_t heading_bytes = 0;
    for (const channel& ch : channels) {
        sources.push_back({ch.samples.data(), ch.samples.size(), ch.dt, ch.timoff});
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

    // Rows depend on each other only through the cursors. With more than
    // one processor, a table of more than one chunk has its cursors run
    // through first, then each chunk is made from its snapshot by one of
    // several threads; the table and the progress lines go out chunk by
    // chunk, in order, the same bytes as from the loop in one piece.
    const std::size_t chunk = chunk_rows(channels.size());
    unsigned threads = chunk >= min_chunk_rows ? marlox_detail::threads_for(marlox_detail::max_threads) : 1;
    std::size_t rows = static_cast<std::size_t>(-1);
    std::vector<std::uint64_t> snapshots;
    std::vector<marlox_detail::text_block> blocks;
    if (threads > 1) {
        // Memory for the snapshots and each thread's two texts is taken
        // before the first row. Where it runs short, fewer threads do, and
        // one does without any.
        try {
            rows = scout(sources, chunk, snapshots);
        } catch (const std::bad_alloc&) {
            threads = 1;
        }
        const std::size_t chunks = rows == static_cast<std::size_t>(-1) ? 0 : (rows + chunk - 1) / chunk;
        if (threads > chunks) threads = static_cast<unsigned>(chunks);
        const std::size_t table_bytes = chunk * ((channels.size() + 1) * cell_width + 1);
        std::size_t progress_bytes = 16 + 4 + 1;
        for (const source& s : sources) progress_bytes += 2 * static_cast<std::size_t>(marlox_detail::decimal_digits(s.count)) + 4;
        progress_bytes *= chunk;
        for (; threads > 1; --threads) {
            try {
                blocks.resize(2 * threads);
                for (std::size_t b = 0; b < blocks.size(); b += 2) {
                    blocks[b].reserve(table_bytes);
                    blocks[b + 1].reserve(progress_bytes);
                }
                break;
            } catch (const std::bad_alloc&) {
                blocks.clear();
            }
        }
    }
    if (threads <= 1) {
        std::vector<std::uint64_t>().swap(snapshots);
        const std::vector<std::uint64_t> zeros(channels.size(), 0);
        std::vector<lane> lanes = lanes_at(sources, zeros.data());
        format_rows(sources, lanes, static_cast<std::size_t>(-1), fout, progress);
    } else {
        const chunked_table table{&sources, &snapshots, chunk, &progress};
        fout.write_chunks(
            rows, chunk,
            [](const void* context, std::size_t first, std::size_t last, marlox_detail::text_block& block,
               marlox_detail::text_block& side) {
                const chunked_table& t = *static_cast<const chunked_table*>(context);
                const std::size_t n = t.sources->size();
                std::vector<lane> at = lanes_at(*t.sources, t.snapshots->data() + first / t.chunk * n);
                format_rows(*t.sources, at, last - first, block, side);
            },
            [](const void* context, const marlox_detail::text_block& side) {
                static_cast<const chunked_table*>(context)->console->write(
                    std::string_view(reinterpret_cast<const char*>(side.data()), side.size()));
            },
            &table, blocks.data(), threads);
    }
    fout.close();
}

// ---------------------------------------------------------------------------
// merge_rows: the row loop of write_table with numbers for cells.

namespace {

// Rows first to last - 1 of `out`, starting from the cursors the scout
// recorded for row `first`. The rule is format_rows': the row time is the
// smallest next time among the channels with samples left (the first such
// channel's unless a later one is strictly smaller), and every channel whose
// next time equals it puts its sample into the row and moves on. A next time
// is computed again only when its channel moves, as the scout does.
void fill_rows(const std::vector<source>& sources, const std::uint64_t* start, std::size_t first,
               std::size_t last, row_table& out) {
    const std::size_t n = sources.size();
    std::vector<std::uint64_t> cursor(start, start + n);
    std::vector<double> next(n, 0.0);
    std::vector<double*> column(n);
    for (std::size_t c = 0; c < n; ++c) {
        column[c] = out.values.data() + c * out.rows;
        if (cursor[c] < sources[c].count) next[c] = time_at(sources[c], cursor[c]);
    }
    double* const times = out.times.data();
    const double blank = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t r = first; r < last; ++r) {
        double rowtime = 0;
        bool any = false;
        for (std::size_t c = 0; c < n; ++c) {
            if (cursor[c] >= sources[c].count) continue;
            if (!any || next[c] < rowtime) rowtime = next[c];
            any = true;
        }
        std::size_t written = 0;
        for (std::size_t c = 0; c < n; ++c) {
            const source& s = sources[c];
            if (cursor[c] < s.count && next[c] == rowtime) {
                column[c][r] = s.samples[cursor[c]];
                if (++cursor[c] < s.count) next[c] = time_at(s, cursor[c]);
                ++written;
            } else {
                column[c][r] = blank;
            }
        }
        times[r] = rowtime;
        if (written == 0) throw std::runtime_error(no_match);
    }
}

}  // namespace

row_table merge_rows(const std::vector<row_source>& channels) {
    std::vector<source> sources;
    sources.reserve(channels.size());
    for (const row_source& ch : channels) sources.push_back({ch.samples, ch.count, ch.dt, ch.timoff});
    const std::size_t n = sources.size();

    // The scout counts the rows, so that every array is allocated once at
    // its size, and leaves the cursors at the start of every chunk.
    const std::size_t chunk = max_chunk_rows;
    std::vector<std::uint64_t> snapshots;
    row_table out;
    out.rows = scout(sources, chunk, snapshots);
    if (n > 0 && out.rows > std::numeric_limits<std::size_t>::max() / n) throw std::bad_alloc();
    out.times.resize(out.rows);
    out.values.resize(out.rows * n);

    // Chunks are independent once their cursors are known: each thread takes
    // the next one not yet taken. The first failure stops the others.
    const std::size_t chunks = (out.rows + chunk - 1) / chunk;
    std::atomic<std::size_t> taken{0};
    std::mutex failure_lock;
    std::exception_ptr failure;
    auto work = [&](unsigned) {
        for (;;) {
            const std::size_t k = taken.fetch_add(1);
            if (k >= chunks) return;
            try {
                fill_rows(sources, snapshots.data() + k * n, k * chunk, std::min(out.rows, (k + 1) * chunk), out);
            } catch (...) {
                const std::lock_guard<std::mutex> hold(failure_lock);
                if (!failure) failure = std::current_exception();
                taken.store(chunks);
                return;
            }
        }
    };
    marlox_detail::run_shared(marlox_detail::threads_for(chunks), work);
    if (failure) std::rethrow_exception(failure);
    return out;
}

}  // namespace marlox_merge
