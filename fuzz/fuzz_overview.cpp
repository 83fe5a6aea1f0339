// libFuzzer target: the fuzzer's bytes as a raw file, through the bounded
// reader's overview.
//
// For a file the loading reader takes, the overview of the whole channel
// and of ranges, bins (more than samples too) and thread counts the input
// chooses must be, bin by bin and as numbers, the model over the loading
// reader's samples: the first and last sample, the smallest and largest
// with NaN skipped (NaN for NaN only), and positions inside the bin that
// hold them (its first for NaN only). The same from a
// pipe (the reader holds its bytes) and with the options for files from the
// field, against that reader's own samples. Ranges beyond the channel fail
// with std::out_of_range and write nothing. Anything else aborts, and
// libFuzzer keeps the input. (In this build, the file is read 512 bytes at a
// time, so that bins go on from one read to the next.)
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <marlox/bounded.hpp>
#include <marlox/marlox.hpp>
#include "fuzz_support.hpp"

namespace {

using fuzz_support::expect;
using fuzz_support::fault;
using fuzz_support::outcome;
using fuzz_support::choices;
using fuzz_support::pipe_input;
using fuzz_support::run;


bool same_number(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

struct bins_out {
    std::vector<double> first, last, minimum, maximum;
    std::vector<std::uint64_t> minimum_at, maximum_at;
    explicit bins_out(std::size_t bins)
        : first(bins + 1, 7.0), last(bins + 1, 7.0), minimum(bins + 1, 7.0), maximum(bins + 1, 7.0),
          minimum_at(bins + 1, 7), maximum_at(bins + 1, 7) {}
    marlox_bounded::overview_bins view() {
        return {first.data(), last.data(), minimum.data(), maximum.data(), minimum_at.data(), maximum_at.data()};
    }
    // The entry after the last bin is never written.
    bool untouched(std::size_t k) const {
        return first[k] == 7.0 && last[k] == 7.0 && minimum[k] == 7.0 && maximum[k] == 7.0 && minimum_at[k] == 7 &&
               maximum_at[k] == 7;
    }
};

// One overview against the model over `values` (the channel's samples).
void check(const marlox_bounded& b, const double* values, std::uint64_t first, std::size_t count, std::size_t bins,
           unsigned threads, const std::string& label) {
    const std::string where = label + "overview(" + std::to_string(first) + ", " + std::to_string(count) + ", " +
                              std::to_string(bins) + ", threads " + std::to_string(threads) + ")";
    bins_out o(bins);
    const outcome got = run([&] { b.overview(first, count, bins, o.view(), threads); });
    if (bins == 0 && count > 0) {
        expect(got.kind == "invalid_argument", where + ": " + got.kind);
        return;
    }
    expect(got.kind == "ok", where + ": " + got.kind + " " + got.message);
    expect(o.untouched(bins), where + " wrote past its bins");
    for (std::size_t k = 0; k < bins; ++k) {
        const std::string bin = where + " bin " + std::to_string(k);
        const std::uint64_t s = static_cast<std::uint64_t>(static_cast<unsigned __int128>(k) * count / bins);
        const std::uint64_t e = static_cast<std::uint64_t>(static_cast<unsigned __int128>(k + 1) * count / bins);
        if (s == e) {
            expect(std::isnan(o.first[k]) && std::isnan(o.last[k]) && std::isnan(o.minimum[k]) &&
                       std::isnan(o.maximum[k]),
                   bin + ": an empty bin is not NaN");
            expect(o.minimum_at[k] == first + s && o.maximum_at[k] == first + s, bin + ": an empty bin's position");
            continue;
        }
        const double* v = values + first;
        double lo = NAN, hi = NAN;
        for (std::uint64_t i = s; i < e; ++i) {
            if (std::isnan(v[i])) continue;
            if (std::isnan(lo) || v[i] < lo) lo = v[i];
            if (std::isnan(hi) || v[i] > hi) hi = v[i];
        }
        expect(same_number(o.first[k], v[s]), bin + ": first");
        expect(same_number(o.last[k], v[e - 1]), bin + ": last");
        expect(same_number(o.minimum[k], lo), bin + ": minimum");
        expect(same_number(o.maximum[k], hi), bin + ": maximum");
        const std::pair<std::uint64_t, double> extremes[] = {{o.minimum_at[k], lo}, {o.maximum_at[k], hi}};
        for (const auto& [at, value] : extremes) {
            if (std::isnan(value)) {
                expect(at == first + s, bin + ": the position of NaN only");
                continue;
            }
            expect(at >= first + s && at < first + e && v[at - first] == value, bin + ": the extreme's position");
        }
    }
}

// Everything an input chooses for one reader.
void check_reader(const marlox_bounded& b, const double* values, choices& pick, const std::string& label) {
    const std::size_t n = b.get_sample_count();
    check(b, values, 0, n, 1, 0, label);
    check(b, values, 0, n, static_cast<std::size_t>(1 + pick.below(2 * n + 3)), 0, label);
    for (int r = 0; r < 5; ++r) {
        const std::uint64_t first = pick.below(n + 1);
        const auto count = static_cast<std::size_t>(pick.below(n - first + 1));
        const auto bins = static_cast<std::size_t>(pick.below(count + 4));
        check(b, values, first, count, bins, static_cast<unsigned>(pick.below(6)), label);
    }
    // Past the end: std::out_of_range, nothing written.
    const std::pair<std::uint64_t, std::size_t> beyond[] = {
        {0, n + 1}, {n + 1, 0}, {pick.below(n + 1), static_cast<std::size_t>(-1)}, {std::uint64_t(-1), 2}};
    for (const auto& range : beyond) {
        bins_out o(3);
        const outcome got = run([&] { b.overview(range.first, range.second, 3, o.view()); });
        expect(got.kind == "out_of_range" && o.untouched(0), label + "a range past the end: " + got.kind);
    }
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz_support::work_dir dir({"in.raw"});
    static const std::string in = dir.file("in.raw");
    fuzz_support::write_file(in, data, size);
    choices pick(data, size);

    std::unique_ptr<const marlox> m;
    if (run([&] { m = std::make_unique<const marlox>(in); }).kind == "ok") {
        const double* values = m->get_sample_count() ? m->get_data().data() : nullptr;
        std::optional<marlox_bounded> b;
        expect(run([&] { b.emplace(in); }).kind == "ok", "the bounded reader refuses what marlox takes");
        expect(b->get_sample_count() == m->get_sample_count(), "sample count");
        check_reader(*b, values, pick, "");
        const pipe_input pipe(data, size);
        std::optional<marlox_bounded> piped;
        expect(run([&] { piped.emplace(pipe.path()); }).kind == "ok", "the pipe is refused");
        check_reader(*piped, values, pick, "from a pipe: ");
    }

    // The options for files from the field, against the same reader's samples.
    std::optional<marlox_bounded> field;
    if (run([&] { field.emplace(in, marlox_bounded::options{.salvage_cut = true, .field_types = true}); }).kind ==
        "ok") {
        std::vector<double> values(field->get_sample_count());
        expect(run([&] { field->read_samples(0, values.size(), values.data()); }).kind == "ok",
               "the samples of a file from the field");
        check_reader(*field, values.data(), pick, "with the options: ");
    }
    return 0;
}
