// libFuzzer target: the fuzzer's bytes as a raw file, through the whole
// reader, every query and write_data in both layouts.
//
// Every result, and every failure's kind and message, must be what the
// literal reference reader (reference_reader.hpp) gives for the same bytes;
// a table must be byte for byte what snprintf makes, and a failed write must
// leave no file. Anything else aborts, and libFuzzer keeps the input.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <marlox/marlox.hpp>
#include "fuzz_support.hpp"
#include "reference_reader.hpp"

namespace {

using fuzz_support::expect;
using fuzz_support::outcome;
using fuzz_support::run;

void expect_same(const outcome& got, const outcome& want, const std::string& what) {
    fuzz_support::expect_alike(got, want, what, "reader", "reference");
}

// Equal bits: NaNs compare by their payload, 0 and -0 differ.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

template <class A, class B>
bool same_values(const A& a, const B& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_bits(a[i], b[i])) return false;
    return true;
}

// A precision and width for the second table, chosen by the input's bytes.
std::pair<int, int> table_settings(const std::uint8_t* data, std::size_t size) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
    // Every precision from -1 (which means 6) to 17, and some that the
    // formatter's fast path leaves to the standard library; widths up to
    // one whose table outgrows the 4 MiB output block with a few thousand
    // samples, so that the writer's block hand-over is fuzzed too.
    static const int precisions[] = {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 19, 20, 25, 40};
    static const int widths[] = {0, -3, 1, 5, 25, 40, 330, 1000};
    constexpr std::uint32_t np = std::size(precisions), nw = std::size(widths);
    return {precisions[h % np], widths[(h / np) % nw]};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz_support::work_dir dir({"in.raw", "out.csv"});
    static const std::string in = dir.file("in.raw");
    static const std::string out = dir.file("out.csv");
    fuzz_support::write_file(in, data, size);

    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<const reference::reader> ref;
    const outcome ref_load = run([&] { ref = std::make_unique<const reference::reader>(bytes); });

    std::unique_ptr<const marlox> m;
    expect_same(run([&] { m = std::make_unique<const marlox>(in); }), ref_load, "construction");
    if (!m) return 0;

    // Key contents and field lists, all twelve.
    for (const auto& [name, code] : reference::marker_table()) {
        const std::vector<unsigned char> content = m->get_marker_data(name);
        expect(std::string(content.begin(), content.end()) == ref->content(name), "content of " + code);
        expect(m->get_segment(name) == ref->fields(name), "fields of " + code);
    }

    // Every query, twice: a query changes nothing.
    for (int pass = 0; pass < 2; ++pass) {
        double got_d = 0, want_d = 0;
        expect_same(run([&] { got_d = m->get_dt(); }), run([&] { want_d = ref->get_dt(); }), "get_dt");
        expect(same_bits(got_d, want_d), "get_dt value");
        expect_same(run([&] { got_d = m->get_time_offset(); }),
                    run([&] { want_d = ref->get_time_offset(); }), "get_time_offset");
        expect(same_bits(got_d, want_d), "get_time_offset value");

        std::string got_s, want_s;
        expect_same(run([&] { got_s = m->get_name(); }), run([&] { want_s = ref->get_name(); }), "get_name");
        expect(got_s == want_s, "get_name value");
        expect_same(run([&] { got_s = m->get_unit(); }), run([&] { want_s = ref->get_unit(); }), "get_unit");
        expect(got_s == want_s, "get_unit value");
        expect_same(run([&] { got_s = m->get_temp_unit(); }), run([&] { want_s = ref->get_temp_unit(); }),
                    "get_temp_unit");
        expect(got_s == want_s, "get_temp_unit value");

        int got_i = 0, want_i = 0;
        expect_same(run([&] { got_i = m->get_type_code(); }), run([&] { want_i = ref->get_type_code(); }),
                    "get_type_code");
        expect(got_i == want_i, "get_type_code value");
        expect_same(run([&] { got_i = m->get_type_bits(); }), run([&] { want_i = ref->get_type_bits(); }),
                    "get_type_bits");
        expect(got_i == want_i, "get_type_bits value");
        expect(m->get_sample_count() == ref->samples().size(), "get_sample_count");

        marlox::sample_vector got_t;
        std::vector<double> want_t;
        expect_same(run([&] { got_t = m->get_time(); }), run([&] { want_t = ref->get_time(); }), "get_time");
        expect(same_values(got_t, want_t), "get_time values");

        const marlox::sample_vector* got_v = nullptr;
        const std::vector<double>* want_v = nullptr;
        expect_same(run([&] { got_v = &m->get_data(); }), run([&] { want_v = &ref->get_data(); }), "get_data");
        if (got_v) expect(same_values(*got_v, *want_v), "get_data values");
    }

    // The table as the programs write it, and in settings of the input's choosing.
    const std::pair<int, int> settings[] = {{9, 25}, table_settings(data, size)};
    for (const auto& setting : settings) {
        const int p = setting.first, w = setting.second;
        ::unlink(out.c_str());
        std::string want;
        const outcome want_o = run([&] { want = ref->table(p, w); });
        const std::string label = "write_data(" + std::to_string(p) + ", " + std::to_string(w) + ")";
        expect_same(run([&] { m->write_data(out, p, w); }), want_o, label);
        struct stat st {};
        if (want_o.kind == "ok")
            expect(fuzz_support::read_file(out) == want, label + " table");
        else
            expect(::stat(out.c_str(), &st) != 0, label + " left a file behind");
    }
    ::unlink(out.c_str());

    // A table nobody keeps: the writer on a character device.
    run([&] { m->write_data("/dev/null", 9, 25); });
    return 0;
}
