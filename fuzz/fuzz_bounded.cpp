// libFuzzer target: the fuzzer's bytes as a raw file, through the bounded
// reader and the loading reader side by side.
//
// The bounded reader (key search in blocks of a size the input chooses, as
// small as three bytes, once more from a pipe, which it reads whole, and once
// with the file held whole) must construct or fail exactly as the marlox
// class does, same kind, same message; then give the same field results, the same sample count, any
// range of samples and times bit for bit as datmes_ and get_time(), and the
// same tables. Anything else aborts, and libFuzzer keeps the input.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <marlox/bounded.hpp>
#include <marlox/marlox.hpp>
#include "fuzz_support.hpp"

namespace {

using fuzz_support::fault;

using fuzz_support::expect;
using fuzz_support::outcome;
using fuzz_support::choices;
using fuzz_support::pipe_input;
using fuzz_support::run;

void expect_same(const outcome& got, const outcome& want, const std::string& what) {
    fuzz_support::expect_alike(got, want, what, "bounded", "marlox");
}

// Equal bits: NaNs compare by their payload, 0 and -0 differ.
bool same_bits(const double* a, const double* b, std::size_t n) { return n == 0 || std::memcmp(a, b, n * sizeof *a) == 0; }



// Everything a bounded reader tells, against the loading reader.
void compare(const marlox_bounded& b, const marlox& m, choices& pick, const std::string& label) {
    for (int pass = 0; pass < 2; ++pass) {
        double got_d = 0, want_d = 0;
        expect_same(run([&] { got_d = b.get_dt(); }), run([&] { want_d = m.get_dt(); }), label + "get_dt");
        expect(same_bits(&got_d, &want_d, 1), label + "get_dt value");
        expect_same(run([&] { got_d = b.get_time_offset(); }), run([&] { want_d = m.get_time_offset(); }),
                    label + "get_time_offset");
        expect(same_bits(&got_d, &want_d, 1), label + "get_time_offset value");

        std::string got_s, want_s;
        expect_same(run([&] { got_s = b.get_name(); }), run([&] { want_s = m.get_name(); }), label + "get_name");
        expect(got_s == want_s, label + "get_name value");
        expect_same(run([&] { got_s = b.get_unit(); }), run([&] { want_s = m.get_unit(); }), label + "get_unit");
        expect(got_s == want_s, label + "get_unit value");
        expect_same(run([&] { got_s = b.get_temp_unit(); }), run([&] { want_s = m.get_temp_unit(); }),
                    label + "get_temp_unit");
        expect(got_s == want_s, label + "get_temp_unit value");

        int got_i = 0, want_i = 0;
        expect_same(run([&] { got_i = b.get_type_code(); }), run([&] { want_i = m.get_type_code(); }),
                    label + "get_type_code");
        expect(got_i == want_i, label + "get_type_code value");
        expect_same(run([&] { got_i = b.get_type_bits(); }), run([&] { want_i = m.get_type_bits(); }),
                    label + "get_type_bits");
        expect(got_i == want_i, label + "get_type_bits value");
    }

    const std::size_t n = m.get_sample_count();
    expect(b.get_sample_count() == n, label + "get_sample_count");
    const double* values = m.get_sample_count() ? m.get_data().data() : nullptr;
    marlox::sample_vector times;
    const outcome time_outcome = run([&] { times = m.get_time(); });

    // The whole channel, the empty ranges at both ends, and random ones.
    std::vector<std::pair<std::uint64_t, std::size_t>> ranges = {{0, n}, {0, 0}, {n, 0}};
    for (int r = 0; r < 6; ++r) {
        const std::uint64_t first = pick.below(n + 1);
        ranges.emplace_back(first, static_cast<std::size_t>(pick.below(n - first + 1)));
    }
    std::vector<double> got;
    for (const auto& range : ranges) {
        const std::uint64_t first = range.first;
        const std::size_t count = range.second;
        const std::string where = label + "samples " + std::to_string(first) + " + " + std::to_string(count);
        got.assign(count + 1, 0.0);
        expect_same(run([&] { b.read_samples(first, count, got.data()); }), {}, where);
        expect(same_bits(got.data(), values + first, count), where + " values");
        expect(got[count] == 0.0, where + " wrote past its range");
        got.assign(count, 0.0);
        expect_same(run([&] { b.read_time(first, count, got.data()); }), time_outcome, where + " times");
        if (time_outcome.kind == "ok") expect(same_bits(got.data(), times.data() + first, count), where + " times");
    }
    // Ranges past the end fail, before writing anything.
    const std::pair<std::uint64_t, std::size_t> beyond[] = {
        {0, n + 1}, {n + 1, 0}, {n, 1}, {pick.below(n + 1), static_cast<std::size_t>(-1)}, {std::uint64_t(-1), 2}};
    for (const auto& range : beyond) {
        const std::uint64_t first = range.first;
        const std::size_t count = range.second;
        double guard = 7.0;
        const outcome o = run([&] { b.read_samples(first, count, &guard); });
        expect(o.kind == "out_of_range" && guard == 7.0, label + "a range past the end: " + o.kind);
        expect(run([&] { b.read_time(first, count, &guard); }).kind == "out_of_range" && guard == 7.0,
               label + "a time range past the end");
    }
}

// A precision and width for the second table, chosen by the input.
std::pair<int, int> table_settings(choices& pick) {
    static const int precisions[] = {-1, 0, 1, 3, 6, 9, 12, 17, 19, 20, 25};
    static const int widths[] = {0, -3, 1, 5, 25, 40, 330};
    return {precisions[pick.below(std::size(precisions))], widths[pick.below(std::size(widths))]};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz_support::work_dir dir({"in.raw", "ours.csv", "theirs.csv"});
    static const std::string in = dir.file("in.raw");
    static const std::string ours = dir.file("ours.csv");
    static const std::string theirs = dir.file("theirs.csv");
    fuzz_support::write_file(in, data, size);
    // The basis this target has always used: an input saved from an earlier
    // run makes the same choices again.
    choices pick(data, size, 1469598103934665603u);

    std::unique_ptr<const marlox> m;
    const outcome want = run([&] { m = std::make_unique<const marlox>(in); });

    // Blocks from the smallest the search takes to one that holds any input.
    static const std::size_t blocks[] = {3, 4, 5, 7, 16, 61, 256, 4099, marlox_bounded::default_block_bytes};
    const std::size_t block = blocks[pick.below(std::size(blocks))];
    std::optional<marlox_bounded> b;
    expect_same(run([&] { b.emplace(in, block); }), want, "construction in blocks of " + std::to_string(block));

    const pipe_input pipe(data, size);
    std::optional<marlox_bounded> piped;
    expect_same(run([&] { piped.emplace(pipe.path(), 3); }), want, "construction from a pipe");
    // The file held whole, as the module marlox reads it.
    std::optional<marlox_bounded> held;
    expect_same(run([&] { held.emplace(in, marlox_bounded::options{.whole_file = true}, block); }), want,
                "construction of the file held whole");
    if (!m) return 0;

    compare(*b, *m, pick, "");
    compare(*piped, *m, pick, "from a pipe: ");
    compare(*held, *m, pick, "held whole: ");

    // The table as the programs write it, and in settings of the input's choosing.
    const std::pair<int, int> settings[] = {{9, 25}, table_settings(pick)};
    for (const auto& setting : settings) {
        const int p = setting.first, w = setting.second;
        ::unlink(ours.c_str());
        ::unlink(theirs.c_str());
        const std::string label = "write_data(" + std::to_string(p) + ", " + std::to_string(w) + ")";
        const outcome o = run([&] { m->write_data(theirs, p, w); });
        expect_same(run([&] { b->write_data(ours, p, w); }), o, label);
        struct stat st {};
        if (o.kind == "ok")
            expect(fuzz_support::read_file(ours) == fuzz_support::read_file(theirs), label + " table");
        else
            expect(::stat(ours.c_str(), &st) != 0, label + " left a file behind");
    }
    ::unlink(ours.c_str());
    ::unlink(theirs.c_str());
    expect(b->reads_file(in) && !b->reads_file(ours), "reads_file");
    return 0;
}
