// libFuzzer target: the merged table and its progress lines for channels
// made from the fuzzer's bytes (one to four, any lengths, intervals and
// offsets, names longer than a cell), held against the rules written out
// the slow way with snprintf: a row's time is the smallest next time of the
// channels with samples left, and every channel whose next time equals it
// exactly fills its cell.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.hpp"
#include "merge.hpp"

namespace {

using fuzz_support::fault;

// Intervals and offsets: awkward ones from a table, or any finite bits.
double time_value(FuzzedDataProvider& in) {
    // With interval 0.1 and offset 0, sample 3 falls on 3 * 0.1, which as a double is
    // 0.30000000000000004: it shares a row with the table's entry of that value, but not with 0.3.
    static const double table[] = {0.0,  1.0,    0.1,    0.5,  -0.25, 1e-3, 0.30000000000000004,
                                   0.3,  1e300,  1e-300, -1.0, 2.5,   -0.0, 4.9406564584124654e-324};
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0: return table[in.ConsumeIntegralInRange<std::size_t>(0, std::size(table) - 1)];
        // Eighths from -1 to 1 are exact in binary, so channels with different intervals often
        // meet at equal times.
        case 1: return in.ConsumeIntegralInRange<int>(-8, 8) * 0.125;
        default: {
            const auto bits = in.ConsumeIntegral<std::uint64_t>();
            double x;
            std::memcpy(&x, &bits, sizeof x);
            // An infinite interval would make the first time 0 * inf, a NaN that equals nothing,
            // and reference_merge would loop without moving a cursor.
            return std::isfinite(x) ? x : 0.0;  // read_channel keeps the others out
        }
    }
}

// Right-aligns to 30 characters; longer text stays whole and pushes the rest of its line to the
// right.
std::string cell(const std::string& text) {
    return text.size() < 30 ? std::string(30 - text.size(), ' ') + text : text;
}

// The longest finite value needs 320 characters (sign, 309 digits, point, 9 decimals), so n stays
// below the buffer's size.
std::string fixed(double x) {
    char buf[512];
    const int n = std::snprintf(buf, sizeof buf, "%30.9f", x);
    return std::string(buf, static_cast<std::size_t>(n));
}

// The table and the progress lines, the slow way.
void reference_merge(const std::vector<marlox_merge::channel>& chans, std::string& table,
                     std::string& progress) {
    table = cell("Time [" + chans[0].channelinfo[2] + "]");
    for (const auto& ch : chans) table += cell(ch.channelinfo[0] + " [" + ch.channelinfo[1] + "]");
    table += '\n';
    std::vector<std::uint64_t> cursor(chans.size(), 0);
    auto left = [&](std::size_t c) { return cursor[c] < chans[c].samples.size(); };
    // The time is computed from the index, not summed up: ten additions of 0.1 give
    // 0.9999999999999999, while 10 * 0.1 gives 1.0, and the exact match below would see the
    // difference.
    auto next = [&](std::size_t c) { return static_cast<double>(cursor[c]) * chans[c].dt + chans[c].timoff; };
    // Intervals 1 and 0.5, both from 0, with 2 and 3 samples give the rows 0 (both), 0.5 (second
    // only) and 1 (both). Each row uses up at least one sample, so the loop ends.
    for (;;) {
        bool any = false;
        double rowtime = 0;
        for (std::size_t c = 0; c < chans.size(); ++c)
            if (left(c) && (!any || next(c) < rowtime)) {
                rowtime = next(c);
                any = true;
            }
        if (!any) break;
        table += fixed(rowtime);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.9g  1 ", rowtime);
        progress += buf;
        // The counts are taken before this row's samples are used, so the first line for channels
        // of 3 and 2 samples starting at 0 reads "0  1 0 / 3 0 / 2 ".
        for (std::size_t c = 0; c < chans.size(); ++c) {
            std::snprintf(buf, sizeof buf, "%llu / %zu ", static_cast<unsigned long long>(cursor[c]),
                          chans[c].samples.size());
            progress += buf;
        }
        progress += '\n';
        for (std::size_t c = 0; c < chans.size(); ++c) {
            // A channel gives at most one sample per row, so one with interval 0 fills several
            // rows of the same time.
            if (left(c) && next(c) == rowtime) {
                table += fixed(chans[c].samples[cursor[c]]);
                ++cursor[c];
            } else {
                table += std::string(30, ' ');
            }
        }
        table += '\n';
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Made once per process and reused for every input; the names listed here are the files
    // unlinked at exit, before the directory itself can be removed.
    static const fuzz_support::work_dir dir({"table.txt", "progress.txt"});
    static const std::string table_path = dir.file("table.txt");
    static const std::string progress_path = dir.file("progress.txt");

    FuzzedDataProvider in(data, size);
    const std::string time_unit = in.ConsumeRandomLengthString(8);
    std::vector<marlox_merge::channel> chans(in.ConsumeIntegralInRange<std::size_t>(1, 4));
    for (auto& ch : chans) {
        ch.dt = time_value(in);
        ch.timoff = time_value(in);
        const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(1, 40);
        for (std::size_t i = 0; i < count; ++i) {
            const auto bits = in.ConsumeIntegral<std::uint64_t>();
            double x;
            std::memcpy(&x, &bits, sizeof x);
            // Either any bit pattern, NaN and infinities included, or a whole number from -1000 to
            // 1000; samples are only printed, never compared.
            ch.samples.push_back(in.ConsumeBool() ? x : static_cast<double>(bits % 2001) - 1000.0);
        }
        ch.channelinfo = {in.ConsumeRandomLengthString(40), in.ConsumeRandomLengthString(8), time_unit};
    }

    std::string want_table, want_progress;
    reference_merge(chans, want_table, want_progress);

    // Truncation drops the previous input's lines, and read access lets read_fd use this same
    // descriptor afterwards.
    const int fd = ::open(progress_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) fault("cannot open " + progress_path);
    try {
        marlox_merge::console_buffer progress(fd);
        marlox_merge::write_table(chans, table_path, progress);
        // Buffered lines must reach the file before it is read back.
        progress.flush();
    } catch (const std::exception& e) {
        fault(std::string("write_table failed: ") + e.what());
    }
    const std::string got_progress = fuzz_support::read_fd(fd);
    ::close(fd);
    const std::string got_table = fuzz_support::read_file(table_path);
    if (got_table != want_table) fault("the table differs from the rules");
    if (got_progress != want_progress) fault("the progress lines differ from the rules");
    return 0;
}
