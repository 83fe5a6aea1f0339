// marlox_bounded::overview against a model over the decoded samples: each
// bin's first and last sample, its smallest and largest value with NaN
// skipped (NaN for NaN only), and positions that hold them; through the
// file read in chunks and from a pipe (its bytes held), on any number of threads,
// with more bins than samples; and its failures, a file cut short while it
// is scanned among them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <marlox/bounded.hpp>
#include "raw_builder.hpp"
#include "worker_pool.hpp"  // usable_processors

namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Equal as numbers, NaN equal to NaN.
bool same_number(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

struct bins_out {
    std::vector<double> first, last, minimum, maximum;
    std::vector<std::uint64_t> minimum_at, maximum_at;
    explicit bins_out(std::size_t bins)
        : first(bins, -7.0), last(bins, -7.0), minimum(bins, -7.0), maximum(bins, -7.0),
          minimum_at(bins, 77), maximum_at(bins, 77) {}
    marlox_bounded::overview_bins view() {
        return {first.data(), last.data(), minimum.data(), maximum.data(), minimum_at.data(), maximum_at.data()};
    }
};

// The overview against the model of the decoded samples. `earliest`: where
// no two codes decode to the same value, the positions are the first
// samples with the extremes.
void expect_model(const marlox_bounded& b, std::uint64_t first, std::size_t count, std::size_t bins,
                  unsigned threads, bool earliest = false) {
    SCOPED_TRACE("samples " + std::to_string(first) + " + " + std::to_string(count) + " in " + std::to_string(bins) +
                 " bins on " + std::to_string(threads) + " threads");
    std::vector<double> v(count);
    b.read_samples(first, count, v.data());
    bins_out o(bins);
    b.overview(first, count, bins, o.view(), threads);
    for (std::size_t k = 0; k < bins; ++k) {
        const std::size_t s = k * count / bins, e = (k + 1) * count / bins;
        if (s == e) {  // no samples: NaN, at the next sample's position
            EXPECT_TRUE(std::isnan(o.first[k]) && std::isnan(o.last[k]) && std::isnan(o.minimum[k]) &&
                        std::isnan(o.maximum[k]))
                << k;
            EXPECT_EQ(o.minimum_at[k], first + s);
            EXPECT_EQ(o.maximum_at[k], first + s);
            continue;
        }
        double lo = nan, hi = nan;
        for (std::size_t i = s; i < e; ++i) {
            if (std::isnan(v[i])) continue;
            if (std::isnan(lo) || v[i] < lo) lo = v[i];
            if (std::isnan(hi) || v[i] > hi) hi = v[i];
        }
        EXPECT_TRUE(same_number(o.first[k], v[s])) << k << ": " << o.first[k] << " " << v[s];
        EXPECT_TRUE(same_number(o.last[k], v[e - 1])) << k;
        EXPECT_TRUE(same_number(o.minimum[k], lo)) << k << ": " << o.minimum[k] << " " << lo;
        EXPECT_TRUE(same_number(o.maximum[k], hi)) << k << ": " << o.maximum[k] << " " << hi;
        for (const auto& [at, value] : {std::pair{o.minimum_at[k], lo}, std::pair{o.maximum_at[k], hi}}) {
            if (std::isnan(value)) {
                EXPECT_EQ(at, first + s) << k;
            } else {
                ASSERT_TRUE(at >= first + s && at < first + e) << k << ": " << at;
                EXPECT_EQ(v[at - first], value) << k;
                if (earliest) {
                    for (std::size_t i = s; i < at - first; ++i) ASSERT_NE(v[i], value) << k << ": " << i;
                }
            }
        }
    }
}

template <class T>
std::string block_of(const std::vector<T>& codes) {
    std::string out(codes.size() * sizeof(T), '\0');
    if (!codes.empty()) std::memcpy(out.data(), codes.data(), out.size());
    return out;
}

// A channel of `codes` with the given type and scaling.
template <class T>
std::string channel_of(const std::vector<T>& codes, const char* type_code, const char* bits, const char* factor,
                       const char* offset) {
    raw::channel ch;
    ch.cp = raw::cp({.type_code = type_code, .bits = bits});
    ch.cr = raw::cr({.trafo = "1", .factor = factor, .offset = offset});
    ch.cs = raw::cs(block_of(codes));
    return ch.bytes();
}

// n codes: a small range with long runs of equal values, and at random
// places the given special ones.
template <class T>
std::vector<T> codes_with(std::size_t n, std::initializer_list<T> special, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<T> out(n);
    for (T& c : out) c = static_cast<T>(gen() % 40);
    for (int r = 0; r < 30 && n; ++r) {
        const std::size_t at = gen() % n, len = 1 + gen() % 300;
        const T value = *(special.begin() + gen() % special.size());
        for (std::size_t i = at; i < std::min(n, at + len); ++i) out[i] = value;
    }
    return out;
}

struct overview_case {
    const char* name;
    std::string bytes;
    bool distinct = true;  // no two codes decode to the same value
    marlox_bounded::options opts = {};
};

void PrintTo(const overview_case& c, std::ostream* os) { *os << c.name; }

// 300 000 samples: 600 KB of int16 to 2.4 MB of 64-bit codes, several
// chunks of reading.
constexpr std::size_t n = 300'000;

std::vector<overview_case> cases() {
    const double f_max = std::numeric_limits<float>::max();
    return {
        {"int16_scaled", channel_of(codes_with<std::int16_t>(n, {-32768, 32767, -1}, 1), "4", "16", "0.25", "-3")},
        {"int16_reversed", channel_of(codes_with<std::int16_t>(n, {-32768, 32767}, 2), "4", "16", "-2", "1")},
        {"uint16", channel_of(codes_with<std::uint16_t>(n, {0, 65535, 40000}, 3), "3", "16", "1", "0")},
        {"int64_rounding", channel_of(codes_with<std::int64_t>(n, {INT64_MIN, INT64_MAX, (1LL << 53) + 1}, 4), "6",
                                      "64", "1", "0"),
         false},
        {"uint64_reversed",
         channel_of(codes_with<std::uint64_t>(n, {0, UINT64_MAX, 1ULL << 63}, 5), "5", "64", "-1e-10", "0"), false},
        {"float32_nan_inf",
         channel_of(codes_with<float>(n, {static_cast<float>(nan), static_cast<float>(inf), -0.0f,
                                          static_cast<float>(f_max)},
                                      6),
                    "7", "32", "1.5", "0")},
        {"float64_nan_runs", channel_of(codes_with<double>(n, {nan, -inf, 5e-324, -0.0}, 7), "8", "64", "-1", "2"),
         false},
        // Scalings that turn samples into NaN: decoded, then compared.
        {"float64_zero_factor", channel_of(codes_with<double>(n, {inf, -inf, nan}, 8), "8", "64", "0", "1"), false},
        {"int16_infinite_factor", channel_of(codes_with<std::int16_t>(n, {0, -5}, 9), "4", "16", "inf", "0"), false},
        {"float32_infinite_offset", channel_of(codes_with<float>(n, {static_cast<float>(-inf)}, 10), "7", "32", "1",
                                               "inf"),
         false},
        // The types of recorders in the field, when asked for.
        {"uint8", channel_of(codes_with<std::uint8_t>(n, {0, 255}, 11), "1", "8", "0.5", "0"), true, {.field_types = true}},
        {"int8", channel_of(codes_with<std::int8_t>(n, {-128, 127}, 12), "2", "8", "-1", "0"), true, {.field_types = true}},
        {"uint32", channel_of(codes_with<std::uint32_t>(n, {0, UINT32_MAX}, 13), "5", "32", "1", "0"), true,
         {.field_types = true}},
        {"int32", channel_of(codes_with<std::int32_t>(n, {INT32_MIN, INT32_MAX}, 14), "6", "32", "1e-3", "0"), true,
         {.field_types = true}},
    };
}

class overview_test : public testing::TestWithParam<overview_case> {
protected:
    raw::temp_dir tmp;
};

TEST_P(overview_test, is_the_model_on_any_range_bins_and_threads) {
    const marlox_bounded b(tmp.write("in.raw", GetParam().bytes), GetParam().opts);
    std::mt19937 gen(42);
    const std::size_t count = b.get_sample_count();
    // The whole channel, in one bin and in more bins than samples would
    // fill.
    const bool earliest = GetParam().distinct;
    expect_model(b, 0, count, 1, 0, earliest);
    expect_model(b, 0, count, 2000, 0, earliest);
    expect_model(b, 0, count, 3, 7, earliest);
    for (int r = 0; r < 25; ++r) {
        const std::uint64_t first = gen() % (count + 1);
        const std::size_t len = r < 15 ? gen() % std::min<std::size_t>(count - first + 1, 50) : gen() % (count - first + 1);
        const std::size_t bins = 1 + gen() % (r % 3 == 0 ? len + 5 : 40);
        expect_model(b, first, len, bins, static_cast<unsigned>(gen() % 8), earliest);
    }
}

TEST_P(overview_test, reads_a_pipe_as_the_file) {
    const std::string path = tmp.write("in.raw", GetParam().bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread feed([&] {
        std::vector<char> buf(1 << 16);
        for (ssize_t k; (k = ::read(fd, buf.data(), buf.size())) > 0;)
            if (::write(fds[1], buf.data(), static_cast<std::size_t>(k)) != k) break;
        ::close(fds[1]);
    });
    const marlox_bounded piped("/dev/fd/" + std::to_string(fds[0]), GetParam().opts);
    feed.join();
    ::close(fds[0]);
    ::close(fd);
    expect_model(piped, 0, piped.get_sample_count(), 700, 3);
    expect_model(piped, 17, 1000, 9, 0);
}

TEST_P(overview_test, gives_the_same_bins_from_several_threads_at_once) {
    // Ranges at once share the pool's threads.
    const marlox_bounded b(tmp.write("in.raw", GetParam().bytes), GetParam().opts);
    const std::size_t count = b.get_sample_count();
    bins_out want(997);
    b.overview(0, count, 997, want.view(), 1);
    std::vector<std::thread> callers;
    std::vector<int> same(8, 0);
    for (unsigned c = 0; c < same.size(); ++c)
        callers.emplace_back([&, c] {
            for (int r = 0; r < 5; ++r) {
                bins_out o(997);
                b.overview(0, count, 997, o.view(), 2 + c % 5);
                auto eq = [](const std::vector<double>& x, const std::vector<double>& y) {
                    return std::equal(x.begin(), x.end(), y.begin(), y.end(), same_number);
                };
                same[c] += eq(o.first, want.first) && eq(o.last, want.last) && eq(o.minimum, want.minimum) &&
                           eq(o.maximum, want.maximum) && o.minimum_at == want.minimum_at &&
                           o.maximum_at == want.maximum_at;
            }
        });
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(same, std::vector<int>(8, 5));
}

struct by_name {
    std::string operator()(const testing::TestParamInfo<overview_case>& p) const { return p.param.name; }
};

INSTANTIATE_TEST_SUITE_P(overview, overview_test, testing::ValuesIn(cases()), by_name{});

class overview_failures : public testing::Test {
protected:
    raw::temp_dir tmp;
    std::string path = tmp.write("in.raw", channel_of(codes_with<std::int16_t>(n, {5}, 1), "4", "16", "1", "0"));
};

TEST_F(overview_failures, refuses_a_range_beyond_the_channel_and_writes_nothing) {
    const marlox_bounded b(path);
    bins_out o(4);
    for (const auto& [first, count] : {std::pair<std::uint64_t, std::size_t>{0, n + 1}, {n + 1, 0}, {n, 1},
                                       {1, static_cast<std::size_t>(-1)}, {UINT64_MAX, 2}}) {
        EXPECT_THROW(b.overview(first, count, 4, o.view()), std::out_of_range);
        EXPECT_EQ(o.minimum, std::vector<double>(4, -7.0));
        EXPECT_EQ(o.minimum_at, std::vector<std::uint64_t>(4, 77));
    }
    EXPECT_THROW(b.overview(0, 10, 0, o.view()), std::invalid_argument);
    EXPECT_NO_THROW(b.overview(5, 0, 0, o.view()));
    // Empty ranges: every bin without samples.
    b.overview(n, 0, 2, o.view());
    EXPECT_TRUE(std::isnan(o.first[0]) && std::isnan(o.maximum[1]));
    EXPECT_EQ(o.minimum_at[1], n);
}

TEST_F(overview_failures, fills_only_the_outputs_asked_for) {
    const marlox_bounded b(path);
    std::vector<double> hi(3, -7.0);
    b.overview(0, n, 3, {.maximum = hi.data()});
    EXPECT_EQ(hi, std::vector<double>(3, 39.0));
}

TEST_F(overview_failures, fails_on_a_file_cut_short_after_opening) {
    const marlox_bounded b(path);
    std::filesystem::resize_file(path, 100'000);
    bins_out o(10);
    // The first samples are still there; a range of a few chunks, and the
    // whole channel, run past the end.
    EXPECT_NO_THROW(b.overview(0, 1000, 10, o.view()));
    for (const std::size_t count : {std::size_t{60'000}, n}) {
        try {
            b.overview(0, count, 10, o.view(), 2);
            ADD_FAILURE() << "no failure for " << count;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "failed to read file");
        }
    }
}

// A file cut short by another process in the middle of a scan, at a point
// of the scan that does not depend on timing: the page of the bins' first
// samples that bin `at_bin` starts is read-only, and the scan's write of
// that bin traps; the handler cuts the file short and lets the write
// through. The scan then reads on beyond the file's new end.
class cut_while_scanned {
public:
    cut_while_scanned(const std::string& path, off_t size, std::size_t bins, std::size_t at_bin)
        : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))), bytes_((bins * sizeof(double) + page_ - 1) / page_ * page_) {
        void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("no memory for the bins");
        first_ = static_cast<double*>(p);
        trap_ = reinterpret_cast<char*>(first_) + at_bin * sizeof(double) / page_ * page_;
        fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        size_ = size;
        active_ = this;
        struct sigaction on {};
        on.sa_sigaction = &on_fault;
        on.sa_flags = SA_SIGINFO;
        sigemptyset(&on.sa_mask);
        ::sigaction(SIGSEGV, &on, &before_);
        ::mprotect(trap_, page_, PROT_READ);
    }
    ~cut_while_scanned() {
        ::sigaction(SIGSEGV, &before_, nullptr);
        active_ = nullptr;
        ::munmap(first_, bytes_);
        ::close(fd_);
    }
    cut_while_scanned(const cut_while_scanned&) = delete;
    cut_while_scanned& operator=(const cut_while_scanned&) = delete;

    double* first() const { return first_; }
    int cuts() const { return cuts_.load(); }

private:
    static void on_fault(int, siginfo_t* info, void*) {
        cut_while_scanned* c = active_;
        char* at = static_cast<char*>(info->si_addr);
        if (!c || at < c->trap_ || at >= c->trap_ + c->page_) {
            ::signal(SIGSEGV, SIG_DFL);  // any other fault: the write again, and the end
            return;
        }
        if (::ftruncate(c->fd_, c->size_) == 0) ++c->cuts_;
        ::mprotect(c->trap_, c->page_, PROT_READ | PROT_WRITE);
    }

    static inline cut_while_scanned* active_ = nullptr;
    std::size_t page_, bytes_;
    double* first_ = nullptr;
    char* trap_ = nullptr;
    int fd_ = -1;
    off_t size_ = 0;
    std::atomic<int> cuts_{0};
    struct sigaction before_ {};
};

TEST(overview_cut, a_file_cut_short_during_the_scan_fails_as_shrunk) {
    // 16 MB of samples, cut to its first MB when a quarter is scanned: the
    // scan reads on beyond the end, on one thread and on several.
    constexpr std::size_t samples = std::size_t{8} << 20, bins = 4096;
    raw::temp_dir tmp;
    const std::string bytes = channel_of(codes_with<std::int16_t>(samples, {-1, 7}, 3), "4", "16", "1", "0");
    struct row {
        unsigned threads;
        marlox_bounded::options opts;
    };
    for (const row r : {row{1, {}}, row{4, {}}, row{0, marlox_field_files}}) {
        SCOPED_TRACE(std::to_string(r.threads) + " threads");
        const std::string path = tmp.write("cut.raw", bytes);
        const marlox_bounded b(path, r.opts);
        ASSERT_EQ(b.get_sample_count(), samples);
        const auto cut_to = static_cast<off_t>(b.sample_block().begin + (std::size_t{1} << 20));
        cut_while_scanned cut(path, cut_to, bins, bins / 4);
        std::vector<double> lo(bins), hi(bins);
        try {
            b.overview(0, samples, bins, {.first = cut.first(), .minimum = lo.data(), .maximum = hi.data()},
                       r.threads);
            ADD_FAILURE() << "no failure";
        } catch (const marlox_file_error& e) {
            EXPECT_STREQ(e.what(), "failed to read file");
            EXPECT_EQ(e.kind(), marlox_failure::read_file);
            EXPECT_EQ(e.error_number(), 0);  // the file ended early
            if (r.opts.failures_in_words) {
                const auto* w = dynamic_cast<const marlox_bounded::failure_words*>(&e);
                ASSERT_NE(w, nullptr);
                EXPECT_EQ(w->words(), "the file shrank while it was read");
            }
        }
        EXPECT_GE(cut.cuts(), 1) << "the scan never reached the bin that cuts the file";
    }
}

TEST(overview_threads, scans_and_loads_run_on_one_pool_of_a_thread_per_processor) {
    // An overview on every processor, then a big load and more overviews
    // from several callers: the process never has more threads than the
    // pool's (one fewer than the processors) and its callers.
    const unsigned cpus = marlox_detail::usable_processors();
    raw::temp_dir tmp;
    constexpr std::size_t samples = std::size_t{8} << 20;
    const marlox_bounded b(tmp.write("big.raw", channel_of(codes_with<std::int16_t>(samples, {9}, 4), "4", "16", "1", "0")));
    auto threads_now = [] {
        const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
        return static_cast<unsigned>(std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks)));
    };
    // A thread started first, so that the threads a sanitizer's runtime
    // starts with the first one (ThreadSanitizer's) are in the count before.
    std::thread([] {}).join();
    const unsigned before = threads_now();
    std::vector<double> hi(100);
    b.overview(0, samples, hi.size(), {.maximum = hi.data()}, cpus);
    std::vector<double> all(samples);
    b.read_samples(0, samples, all.data());
    EXPECT_EQ(hi[0], *std::max_element(all.begin(), all.begin() + samples / 100));
    EXPECT_LE(threads_now(), before + cpus - 1);
    std::vector<std::thread> callers;
    for (int c = 0; c < 3; ++c)
        callers.emplace_back([&] {
            std::vector<double> lo(100);
            b.overview(0, samples, lo.size(), {.minimum = lo.data()}, cpus);
        });
    for (std::thread& t : callers) t.join();
    EXPECT_LE(threads_now(), before + cpus - 1);
}

}  // namespace
