// The bounded reader against the loading one: the same files (built key by
// key, raw_builder.hpp) through both, in blocks of many sizes; then what only
// the bounded reader does: stop reading at the sample block, decode ranges,
// read pipes whole, hold its file open, notice a file cut short.
#include <gtest/gtest.h>

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <marlox/bounded.hpp>
#include <marlox/marlox.hpp>
#include "raw_builder.hpp"

using namespace std::string_literals;

namespace {

// How a call ended: the exception's kind and message, or nothing.
struct outcome {
    // An empty kind stands for success. An exception may carry an empty message, so the message
    // alone can't tell the two apart.
    std::string kind, message;
    bool operator==(const outcome&) const = default;
};

// Runs f and turns its end into a value, so that the ends of two readers can be compared with ==.
// What isn't derived from std::exception passes through and fails the test by itself.
template <class F>
outcome outcome_of(F&& f) {
    try {
        f();
        return {};
    } catch (const std::exception& e) {
        int status = 0;
        // __cxa_demangle returns a buffer from malloc, hence std::free as the deleter. typeid on
        // the reference gives the dynamic type, so a derived exception is told from its base:
        // "marlox_file_error" doesn't equal "std::runtime_error".
        std::unique_ptr<char, decltype(&std::free)> name(
            abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), &std::free);
        // When demangling fails the mangled name stands in. It is still the same text for the same
        // type, so comparisons keep working.
        return {status == 0 && name ? name.get() : typeid(e).name(), e.what()};
    }
}

// Used by the test library to print a mismatch, for example: std::runtime_error "failed to read
// file".
std::ostream& operator<<(std::ostream& os, const outcome& o) {
    return os << (o.kind.empty() ? "success" : o.kind + " \"" + o.message + "\"");
}

// Compares representations, not values: -0.0 differs from 0.0, and a NaN equals a NaN with the
// same payload, which == would get the other way round. The test for n == 0 comes first because an
// empty vector's data() may be null, which memcmp must not be given.
bool same_bits(const double* a, const double* b, std::size_t n) { return n == 0 || std::memcmp(a, b, 8 * n) == 0; }

// Every answer of the bounded reader against the loading reader's.
void expect_same_answers(const marlox_bounded& b, const marlox& m) {
    // Both variables start equal and are assigned only by a call that returns. When both readers
    // throw, the two keep equal earlier values, so the bit comparison after each call holds
    // without asking first whether the calls succeeded.
    double bd = 0, md = 0;
    EXPECT_EQ(outcome_of([&] { bd = b.get_dt(); }), outcome_of([&] { md = m.get_dt(); }));
    EXPECT_TRUE(same_bits(&bd, &md, 1)) << "get_dt";
    EXPECT_EQ(outcome_of([&] { bd = b.get_time_offset(); }), outcome_of([&] { md = m.get_time_offset(); }));
    EXPECT_TRUE(same_bits(&bd, &md, 1)) << "get_time_offset";
    // The strings follow the same scheme as the numbers above: a getter that fails in both readers
    // leaves both at their equal previous text.
    std::string bs, ms;
    EXPECT_EQ(outcome_of([&] { bs = b.get_name(); }), outcome_of([&] { ms = m.get_name(); }));
    EXPECT_EQ(bs, ms);
    EXPECT_EQ(outcome_of([&] { bs = b.get_unit(); }), outcome_of([&] { ms = m.get_unit(); }));
    EXPECT_EQ(bs, ms);
    EXPECT_EQ(outcome_of([&] { bs = b.get_temp_unit(); }), outcome_of([&] { ms = m.get_temp_unit(); }));
    EXPECT_EQ(bs, ms);
    int bi = 0, mi = 0;
    EXPECT_EQ(outcome_of([&] { bi = b.get_type_code(); }), outcome_of([&] { mi = m.get_type_code(); }));
    EXPECT_EQ(bi, mi);
    EXPECT_EQ(outcome_of([&] { bi = b.get_type_bits(); }), outcome_of([&] { mi = m.get_type_bits(); }));
    EXPECT_EQ(bi, mi);

    const std::size_t n = m.get_sample_count();
    // A fatal check, since n sizes the buffer and the ranges below. It leaves just this function;
    // the calling test goes on with its next step.
    ASSERT_EQ(b.get_sample_count(), n);
    std::vector<double> v(n);
    // Not wrapped in outcome_of: both readers were built by now, so the full range has to be
    // readable, and an exception here fails the test. With no samples this is the empty range 0 +
    // 0.
    b.read_samples(0, n, v.data());
    if (n) {
        EXPECT_TRUE(same_bits(v.data(), m.get_data().data(), n)) << "samples";
    }
    marlox::sample_vector want_t;
    // Times may fail where samples don't, for instance when the interval field is no number. The
    // loading reader's outcome is kept, because it also decides below whether there are times to
    // compare.
    const outcome time_outcome = outcome_of([&] { want_t = m.get_time(); });
    EXPECT_EQ(outcome_of([&] { b.read_time(0, n, v.data()); }), time_outcome);
    // After a failure want_t is still empty and v may still hold the samples read above, so
    // comparing n values would read past want_t.
    if (time_outcome.kind.empty()) {
        EXPECT_TRUE(same_bits(v.data(), want_t.data(), n)) << "times";
    }
}

// Block sizes of the key search: the smallest it takes, a few odd ones that
// cut codes, commas and texts anywhere, and the default.
const std::size_t block_sizes[] = {3, 4, 5, 8, 13, 64, marlox_bounded::default_block_bytes};

// A file, named for the test output.
struct file_case {
    // For the cases from files() this is also the test's name suffix (by_name), so there it must
    // be unique and made of letters, digits and underscores.
    std::string name;
    std::string bytes;
};

// Found by the test library through the argument's namespace; a failing case prints its name
// instead of the raw bytes of its file.
void PrintTo(const file_case& c, std::ostream* os) { *os << c.name; }

// Makes n samples with the values i * 7919 modulo 65536, read as signed: sample 1 is 7919, and
// sample 5 is 39595 - 65536 = -25941. As 7919 is odd, no value comes back within 65536 samples, so
// a range read from a nearby wrong place shows.
std::string int16_block(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<std::int16_t>(i * 7919 % 65536);
        out.append(reinterpret_cast<const char*>(&v), 2);
    }
    return out;
}

// Starts from a default channel and lets the caller change it, so that a case names just the keys
// in which it differs. The callers' generic lambdas are instantiated with raw::channel& by the
// std::function parameter.
raw::channel with(std::function<void(raw::channel&)> change) {
    raw::channel ch;
    change(ch);
    return ch;
}

// With the scaling switch at 0 the factor has to be 1 and the offset 0; the
// scaling_off_with_factor case further down shows the failure otherwise.
const raw::cr_fields unscaled{.trafo = "0", .factor = "1", .offset = "0"};

// Files whose keys, fields or failures are easy to get wrong when the file
// comes in blocks: every one must end exactly as in the loading reader.
std::vector<file_case> files() {
    std::vector<file_case> out = {
        {"whole_channel", with([](auto& ch) { ch.cs = raw::cs(raw::pack<std::int16_t>({1, -2, 3})); }).bytes()},
        {"scaled_int16", with([](auto& ch) {
             // Neither 0.1 nor -0.3 is exact in binary, so scaling that rounds in another order
             // than the loading reader's can show up in the bit comparison.
             ch.cr = raw::cr({.trafo = "1", .factor = "0.1", .offset = "-0.3"});
             ch.cs = raw::cs(int16_block(3000));
         }).bytes()},
        {"float64_unscaled", with([](auto& ch) {
             ch.cp = raw::cp({.type_code = "8", .bits = "64"});
             ch.cr = raw::cr(unscaled);
             // -0.0 * 1 + 0 gives +0.0, so these values tell whether both readers treat a
             // switched-off scaling alike. The last value is subnormal, and its bits would be lost
             // if small numbers were flushed to zero.
             ch.cs = raw::cs(raw::pack<double>({0.1, -0.0, 1e300, -2.5e-310}));
         }).bytes()},
        {"empty_block", raw::channel{}.bytes()},
        // A code that only the sample block holds: its content comes from there.
        {"key_only_in_the_samples", with([](auto& ch) {
             ch.nt = "";
             ch.cp = raw::cp({.type_code = "3", .bits = "16"});
             // The text is 32 bytes long, 16 whole samples of 16 bits. When editing it keep the
             // length even, or construction fails on the block length and the key search is no
             // longer what is tested.
             ch.cs = raw::cs("ab|CD,1,2,0.5,1,1,ms;|NT,7,8;xyz");
         }).bytes()},
        {"codes_inside_other_keys", with([](auto& ch) {
             // A text field that itself contains a |CD code with the interval 0.25. What the test
             // fixes is that both readers choose the same occurrence, whichever it is.
             ch.no = raw::key("NO", {"1", "30", "0", "19", "x|CD,1,9,0.25,1,1,ms"});
         }).bytes()},
        {"first_occurrence_wins", with([](auto& ch) {
             ch.cn = raw::cn({.name = "first"}) + raw::crlf + raw::cn({.name = "second"});
         }).bytes()},
        // The name key's code after the data key, with no ";" after it: it
        // runs to the end of the file, last byte included.
        {"header_key_to_the_end", with([](auto& ch) {
             ch.cp = raw::cp({.type_code = "3", .bits = "16"});
             ch.cn = "";
             ch.cs = raw::cs("A");
             ch.trailer = "\r\n|CN,1,19,0,0,0,4,name";
         }).bytes()},
        {"code_cut_off_by_the_end", with([](auto& ch) {
             ch.cp = raw::cp({.type_code = "3", .bits = "16"});
             ch.cs = raw::cs("AB");
             // The file ends inside a key code: "|C" has no second letter, so a search that
             // compares three bytes at a time must not take it for a key or look past the end.
             ch.trailer = "|C";
         }).bytes()},
        {"trailer_after_the_data_key", with([](auto& ch) {
             ch.cp = raw::cp({.type_code = "3", .bits = "16"});
             ch.cs = raw::cs("AB");
             // With the file's last byte standing for the closing ";", the sample block is AB, ";"
             // and "\r": four bytes, still a whole number of 16-bit samples.
             ch.trailer = "\r\n";
         }).bytes()},
        // The data key's fourth comma as the file's last byte: that byte
        // stands for the closing ";", so there is no fourth field.
        {"fourth_comma_as_the_last_byte", with([](auto& ch) { ch.cs = "|CS,1,10,1,"; }).bytes()},
        {"fourth_comma_before_the_last_byte", with([](auto& ch) { ch.cs = "|CS,1,10,1,;"; }).bytes()},
        {"commas_in_the_sample_block", with([](auto& ch) {
             ch.cp = raw::cp({.type_code = "3", .bits = "16"});
             // The s suffix is needed: as a plain literal the text would end at its first zero
             // byte, after a single comma, instead of having 12 bytes. Commas and zero bytes in
             // the samples must not be taken for field or text ends.
             ch.cs = raw::key("CS", {"1", "10", "1", ",\0,,a\0,b,\0\0,"s});
         }).bytes()},
        {"text_fields_end_at_commas_and_semicolons", with([](auto& ch) {
             ch.cn = raw::cn({.name = "a;b"});
             ch.cr = raw::cr({.unit = "V,x"});
         }).bytes()},
        // Many fields after the last one read, and a key with nothing but commas.
        {"long_keys", with([](auto& ch) {
             ch.cb = raw::cb() + std::string(5000, ',') + ";";
             ch.cc = raw::key("CC", {std::string(20000, ',')});
             // A name of 70000 bytes spans many of the smaller search blocks, so the field has to
             // be put together from pieces and not cut at a block's edge.
             ch.cn = raw::cn({.name = std::string(70000, 'N')});
         }).bytes()},
        {"only_the_data_key", "|CS,1,4,1,AB;"},
        {"only_a_data_key_code", "|CS"},
        {"no_data_key", with([](auto& ch) { ch.cs = ""; }).bytes()},
        {"empty_file", ""},
        {"no_key", "hello, world; |XY,1,2; |C"},
        {"missing_type_bits", with([](auto& ch) { ch.cp = "|CP,1,16,1,2,4;"; }).bytes()},
        {"missing_offset_field", with([](auto& ch) { ch.cb = "|Cb,1,9,1,0,1,1,0,0,0,0,1;"; }).bytes()},
        {"missing_interval", with([](auto& ch) { ch.cd = "|CD,1,9;"; }).bytes()},
        {"bits_before_factor", with([](auto& ch) {
             // Two faults in one file: the bits overflow an int and the factor is no number. Only
             // the first one checked is reported, so this and the cases like it below pin the
             // order of the checks, not just their texts.
             ch.cp = raw::cp({.type_code = "4", .bits = "99999999999"});
             ch.cr = raw::cr({.trafo = "1", .factor = "x", .offset = "0"});
         }).bytes()},
        {"switch_before_type", with([](auto& ch) {
             ch.cp = raw::cp({.type_code = "9", .bits = "16"});
             ch.cr = raw::cr({.trafo = "2", .factor = "1", .offset = "0"});
         }).bytes()},
        {"type_before_bits", with([](auto& ch) { ch.cp = raw::cp({.type_code = "9", .bits = "8"}); }).bytes()},
        {"bits_before_length", with([](auto& ch) {
             // Bits of the wrong size together with a block of three bytes: the outcome shows
             // which of the two checks comes first.
             ch.cp = raw::cp({.type_code = "3", .bits = "8"});
             ch.cs = raw::cs("123");
         }).bytes()},
        {"odd_block_length", with([](auto& ch) { ch.cs = raw::cs("123"); }).bytes()},
        {"bad_interval_constructs", with([](auto& ch) { ch.cd = raw::cd({.dt = "1e999"}); }).bytes()},
    };
    // Every sample type.
    for (const auto& [code, bits] : {std::pair{"3", "16"}, {"5", "64"}, {"6", "64"}, {"7", "32"}}) {
        raw::channel ch;
        ch.cp = raw::cp({.type_code = code, .bits = bits});
        // 128 bytes divide evenly for the sizes in the list: 64 samples of 16 bits, 32 of 32 bits
        // or 16 of 64 bits.
        ch.cs = raw::cs(int16_block(64));
        out.push_back({"type_"s + code, ch.bytes()});
    }
    return out;
}

// A new fixture is made for each test, so every test works in a temporary directory of its own and
// can reuse the same file names.
class bounded_test : public testing::Test {
protected:
    // Returns the path written. The default name is the same for each call, so a second call
    // without a name replaces the file of the first; tests that need two files at once must name
    // one of them.
    std::string write(const std::string& bytes, std::string_view name = "in.raw") { return tmp.write(name, bytes); }
    raw::temp_dir tmp;
};

class agreement_test : public bounded_test, public testing::WithParamInterface<file_case> {};

// The loading reader is built once and its outcome is the reference; then a bounded reader is
// built for each block size. Because the outcomes are asserted equal first, a filled m means that
// b is filled too, and *b may be used.
TEST_P(agreement_test, ends_as_the_loading_reader_in_blocks_of_any_size) {
    const std::string path = write(GetParam().bytes);
    // An optional because construction happens inside the lambda and may throw; it then stays
    // empty, and the case ends with the comparison of the failures.
    std::optional<marlox> m;
    const outcome want = outcome_of([&] { m.emplace(path); });
    for (const std::size_t block : block_sizes) {
        SCOPED_TRACE("blocks of " + std::to_string(block));
        std::optional<marlox_bounded> b;
        ASSERT_EQ(outcome_of([&] { b.emplace(path, block); }), want);
        if (m) expect_same_answers(*b, *m);
    }
}

// Names parametrized cases after their `name` member.
struct by_name {
    // Without this the cases would be numbered by position and change their names whenever one is
    // inserted in files().
    std::string operator()(const testing::TestParamInfo<file_case>& p) const { return p.param.name; }
};

INSTANTIATE_TEST_SUITE_P(bounded_test, agreement_test, testing::ValuesIn(files()), by_name{});

// ---------------------------------------------------------------------------
// Reading no more than needed

// The bytes this process has read from files so far (reading the count
// itself adds a few hundred).
std::uint64_t bytes_read() {
    // Linux's per-process I/O counters, as lines of a name and a number. rchar counts what read
    // calls returned, whether it came from the disk or the page cache, so earlier runs don't
    // change the result. It covers all threads of the process.
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    // Without the counter each difference comes out as 0, and the lower bound checked by the test
    // below fails instead of passing unnoticed.
    return 0;
}

// A channel of `samples` int16 zeros whose sample block is a hole in the
// file, with `tail` as the block's last bytes.
std::string sparse_channel(const raw::temp_dir& tmp, raw::channel ch, std::uint64_t samples,
                           const std::string& tail = "") {
    const std::string path = tmp.file("sparse.raw");
    // The channel's own data key is dropped, so that the one built by hand here is the file's only
    // one and stands last.
    ch.cs = "";
    // The length field counts what follows it up to the ";": the two bytes "1," and the samples.
    // In "|CS,1,4,1,AB;" it is 4 for "1,AB", and here it is 2 * samples + 2.
    const std::string head = ch.bytes() + raw::crlf + "|CS,1," + std::to_string(2 * samples + 2) + ",1,";
    {
        // The inner scope closes the stream, which puts the head into the file before it is
        // extended and opened a second time.
        std::ofstream out(path, std::ios::binary);
        out << head;
    }
    const std::uint64_t size = head.size() + 2 * samples + 1;
    // Growing a file fills it with zeros without writing them, so gigabytes of samples take hardly
    // any disk space where the file system supports holes.
    std::filesystem::resize_file(path, size);
    // in together with out keeps the contents; out alone would empty the file on opening.
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    // Places tail and the closing ";" so that they end exactly at size. With the 7 bytes of
    // "|NT,7,8" writing starts 8 bytes before the end. The tail replaces samples; it adds none.
    out.seekp(static_cast<std::streamoff>(size - 1 - tail.size()));
    out << tail << ";";
    return path;
}

TEST_F(bounded_test, reads_nothing_of_the_samples_for_the_keys) {
    // Two gibibytes of samples: the search reads its first block, and the
    // fields it keeps; 1000 samples from the middle cost 2000 bytes.
    const std::uint64_t samples = std::uint64_t{1} << 30;
    // The default channel keeps its |NT key in the header, which matters here: a code the header
    // lacked would send the search through the whole file, as the next test shows.
    const std::string path = sparse_channel(tmp, raw::channel{}, samples);
    const std::uint64_t before = bytes_read();
    const marlox_bounded b(path);
    EXPECT_LT(bytes_read() - before, 70'000u);
    EXPECT_EQ(b.get_sample_count(), samples);
    // Filled with ones so that the zeros expected at the end must have been written by the reader.
    std::vector<double> v(1000, 1.0);
    const std::uint64_t at = bytes_read();
    b.read_samples(samples / 2, v.size(), v.data());
    // The lower bound shows that the counter really sees the reader's calls. The upper one leaves
    // 600 bytes for reading the counter itself, which the line before has done once more.
    EXPECT_GE(bytes_read() - at, 2000u);
    EXPECT_LT(bytes_read() - at, 2600u);
    EXPECT_EQ(v, std::vector<double>(1000, 0.0));
}

TEST_F(bounded_test, searches_to_the_end_for_a_code_the_header_lacks) {
    // The only |NT is in the last bytes of 16 MiB of samples.
    raw::channel ch;
    ch.nt = "";
    const std::string path = sparse_channel(tmp, ch, std::uint64_t{8} << 20, "|NT,7,8");
    const marlox m(path);
    const marlox_bounded b(path, 4096);
    EXPECT_EQ(b.get_sample_count(), m.get_sample_count());
    // Asks the loading reader, to confirm that the file is built as meant: the last bytes of the
    // sample block are found as the |NT key, so the bounded search had no earlier one to stop at.
    const auto nt = m.get_marker_data("typei marker");
    EXPECT_EQ(std::string(nt.begin(), nt.end()), "|NT,7,8");
}

// ---------------------------------------------------------------------------
// Ranges

TEST_F(bounded_test, decodes_any_range_bit_for_bit) {
    // Doubles of every bit pattern, over many of the reader's pieces.
    std::string block;
    // A fixed start value gives the same doubles on each run, so a failure can be repeated. The
    // unsigned arithmetic below wraps modulo 2^64 by definition.
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (int i = 0; i < 100'000; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        block.append(reinterpret_cast<const char*>(&state), 8);
    }
    raw::channel ch;
    ch.cp = raw::cp({.type_code = "8", .bits = "64"});
    ch.cr = raw::cr({.trafo = "1", .factor = "0.5", .offset = "1"});
    ch.cs = raw::cs(block);
    const std::string path = write(ch.bytes());
    const marlox m(path);
    const marlox_bounded b(path);
    const double* want = m.get_data().data();
    // Ranges at the start, at the end and around multiples of 8192: {8191, 2} straddles one,
    // {8192, 8192} begins and ends on one. {100'000, 0} is empty and begins just past the last
    // sample, which is allowed.
    for (const auto& [first, count] : std::vector<std::pair<std::size_t, std::size_t>>{
             {0, 100'000}, {1, 8191}, {8191, 2}, {8192, 8192}, {99'999, 1}, {100'000, 0}, {12'345, 54'321}}) {
        // One element more than asked for: it must keep its 42.0, and it gives the empty range a
        // real buffer.
        std::vector<double> got(count + 1, 42.0);
        b.read_samples(first, count, got.data());
        EXPECT_TRUE(same_bits(got.data(), want + first, count)) << first << " + " << count;
        EXPECT_EQ(got[count], 42.0) << "wrote past the range";
    }
}

TEST_F(bounded_test, refuses_ranges_beyond_the_channel_and_writes_nothing) {
    raw::channel ch;
    ch.cs = raw::cs(int16_block(10));
    const marlox_bounded b(write(ch.bytes()));
    // The last two pairs wrap when added in 64 bits: 5 + (2^64 - 1) is 4 and (2^64 - 1) + 2 is 1,
    // both below 10. A check of first + count against the sample count would let them through.
    // {11, 0} is refused although it is empty, because it begins beyond the end.
    for (const auto& [first, count] : std::vector<std::pair<std::uint64_t, std::size_t>>{
             {0, 11}, {11, 0}, {10, 1}, {5, static_cast<std::size_t>(-1)}, {static_cast<std::uint64_t>(-1), 2}}) {
        // A single double is enough of a buffer, since a refused call must not write even one
        // value; its 42.0 is checked after both calls.
        double guard = 42.0;
        EXPECT_EQ(outcome_of([&] { b.read_samples(first, count, &guard); }).kind, "std::out_of_range");
        EXPECT_EQ(outcome_of([&] { b.read_time(first, count, &guard); }).kind, "std::out_of_range");
        EXPECT_EQ(guard, 42.0);
    }
}

TEST_F(bounded_test, reads_from_several_threads_at_once) {
    raw::channel ch;
    ch.cs = raw::cs(int16_block(400'000));
    const std::string path = write(ch.bytes());
    const marlox m(path);
    const marlox_bounded b(path);
    // Sized in full before the threads start and not resized while they run. Each thread writes to
    // its own inner vector, so the reader b is the one object they share.
    std::vector<std::vector<double>> got(8, std::vector<double>(50'000));
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] { b.read_samples(50'000 * t, 50'000, got[t].data()); });
    for (auto& t : threads) t.join();
    for (std::size_t t = 0; t < got.size(); ++t)
        EXPECT_TRUE(same_bits(got[t].data(), m.get_data().data() + 50'000 * t, 50'000)) << "thread " << t;
}

// ---------------------------------------------------------------------------
// The file

TEST_F(bounded_test, reads_a_pipe_whole) {
    raw::channel ch;
    ch.cs = raw::cs(int16_block(1000));
    const std::string bytes = ch.bytes();
    const marlox m(write(bytes));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The writer needs its own thread: a pipe holds a limited amount, and a write that fills it
    // waits until the constructor below has read some. Closing the write end is what tells the
    // reader that the data is complete.
    std::thread feeder([&] {
        ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fds[1]);
    });
    // Opens the pipe by name through /dev/fd. Blocks of 5 bytes make the search cut keys here as
    // well, though a pipe can't be read again by position.
    const marlox_bounded b("/dev/fd/" + std::to_string(fds[0]), 5);
    feeder.join();
    ::close(fds[0]);
    // By now the pipe is drained and the test's descriptors are closed, so the answers must come
    // from what the constructor kept.
    expect_same_answers(b, m);
}

std::size_t open_descriptors() {
    // The listing holds a descriptor of its own while it runs and counts it too. That adds the
    // same to each call, so compare two results and don't use one as an absolute number.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator()));
}

TEST_F(bounded_test, holds_its_file_open_while_it_lives_and_no_longer) {
    raw::channel ch;
    ch.cs = raw::cs(int16_block(10));
    const std::string path = write(ch.bytes());
    const std::size_t before = open_descriptors();
    {
        marlox_bounded a(path);
        EXPECT_EQ(open_descriptors(), before + 1);
        // The reader goes on reading its file after the path is gone.
        std::filesystem::remove(path);
        // Moving hands the descriptor over: neither this construction nor the assignment below may
        // open a second one or leave one behind.
        marlox_bounded b(std::move(a));
        marlox_bounded c(write(ch.bytes(), "other.raw"));
        // c holds a file of its own at this point, so two are open. The assignment has to close
        // that one, which brings the count back to before + 1.
        c = std::move(b);
        EXPECT_EQ(open_descriptors(), before + 1);
        std::vector<double> v(10);
        c.read_samples(0, 10, v.data());
        EXPECT_EQ(v[1], 7919.0);
    }
    EXPECT_EQ(open_descriptors(), before);
    // A construction that fails closes what it opened.
    const std::string bad = write(with([](auto& c) { c.cp = raw::cp({.type_code = "9"}); }).bytes(), "bad.raw");
    EXPECT_EQ(outcome_of([&] { marlox_bounded x(bad); }).message, "dattype > 2 && dattype < 9");
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(bounded_test, holds_a_file_read_whole_and_no_descriptor) {
    // As the marlox class loads a file: what the file holds when the reader
    // is made, whatever happens to it afterwards; big enough to be read in
    // pieces side by side.
    raw::channel ch;
    ch.cs = raw::cs(int16_block(10'000'000));
    const std::string path = write(ch.bytes());
    // Loaded before the file is replaced, so m keeps the original answers to compare with.
    const marlox m(path);
    const std::size_t before = open_descriptors();
    const marlox_bounded b(path, {.whole_file = true});
    // Equal to the count before: the file is closed again once construction ends, unlike the
    // reader in the test above, which keeps its file open.
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_FALSE(b.reads_by_position());
    raw::channel other;
    other.cs = raw::cs(int16_block(3));
    write(other.bytes());  // the same path, cut short
    expect_same_answers(b, m);
    std::filesystem::remove(path);
    std::vector<double> v(m.get_sample_count());
    b.read_samples(0, v.size(), v.data());
    EXPECT_TRUE(same_bits(v.data(), m.get_data().data(), v.size()));
}

TEST_F(bounded_test, tells_whether_a_path_names_its_file) {
    // The question is about the file, not the spelling of its path: links and a detour through
    // "/./" name the same file, while a copy with equal bytes doesn't. A path that names nothing
    // answers false and does not throw.
    const std::string path = write(raw::channel{}.bytes());
    const marlox_bounded b(path);
    std::filesystem::create_hard_link(path, tmp.file("hard.raw"));
    std::filesystem::create_symlink(path, tmp.file("soft.raw"));
    EXPECT_TRUE(b.reads_file(path));
    EXPECT_TRUE(b.reads_file(tmp.file("hard.raw")));
    EXPECT_TRUE(b.reads_file(tmp.file("soft.raw")));
    EXPECT_TRUE(b.reads_file(tmp.path() + "/./in.raw"));
    EXPECT_FALSE(b.reads_file(write(raw::channel{}.bytes(), "copy.raw")));
    EXPECT_FALSE(b.reads_file(tmp.file("absent.raw")));
    // Paths end at their first zero byte, as the system takes them.
    EXPECT_TRUE(marlox_bounded(path + "\0.ignored"s).reads_file(path + "\0x"s));
}

TEST_F(bounded_test, fails_to_read_a_file_cut_short_after_opening) {
    raw::channel ch;
    ch.cs = raw::cs(int16_block(100'000));
    const std::string path = write(ch.bytes());
    const marlox_bounded b(path);
    // Leaves less than half of the 200'000 sample bytes. The reader took its sample count at
    // construction, so the range passes its check and the shortage is met while reading.
    std::filesystem::resize_file(path, 100'000);
    std::vector<double> v(100'000);
    EXPECT_EQ(outcome_of([&] { b.read_samples(0, v.size(), v.data()); }),
              (outcome{"marlox_file_error", "failed to read file"}));
    EXPECT_EQ(outcome_of([&] { b.write_data(tmp.file("out.txt"), 9, 25); }),
              (outcome{"marlox_file_error", "failed to read file"}));
}

// Why the input failed, told by the failure itself: its kind and the
// system's errno beside the reader's text, which stays the loading reader's.
TEST_F(bounded_test, tells_the_kind_and_the_reason_of_a_failed_input) {
    raw::channel ch;
    ch.cs = raw::cs(int16_block(100'000));
    const std::string whole = write(ch.bytes());
    // A second file for the case that cuts its input, so that the case using the first one doesn't
    // depend on the order of the list.
    const std::string cut = write(ch.bytes(), "cut.raw");
    struct failure_case {
        const char* what;
        std::function<void()> run;
        marlox_failure kind;
        // The errno expected with the failure. It is 0 for the file cut short: there the system
        // reports no error, the data just ends early.
        int err;
    };
    const failure_case cases[] = {
        {"a path that names no file", [&] { marlox_bounded b(tmp.file("absent.raw")); },
         marlox_failure::open_file, ENOENT},
        {"a directory", [&] { marlox_bounded b(tmp.path()); }, marlox_failure::open_file, EISDIR},
        {"a path through a file", [&] { marlox_bounded b(whole + "/in.raw"); }, marlox_failure::open_file, ENOTDIR},
        // The process's own memory opens, and its first page is not mapped.
        {"a read that fails", [&] { marlox_bounded b("/proc/self/mem"); }, marlox_failure::read_file, EIO},
        {"a file cut short after opening",
         [&] {
             const marlox_bounded b(cut);
             std::filesystem::resize_file(cut, 100'000);
             std::vector<double> v(100'000);
             b.read_samples(0, v.size(), v.data());
         },
         marlox_failure::read_file, 0},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Caught here and not through outcome_of, which would keep the type and text but lose
        // kind() and error_number().
        try {
            c.run();
            // Records the failure without throwing, so the remaining cases still run.
            ADD_FAILURE() << "did not fail";
        } catch (const marlox_file_error& e) {
            EXPECT_STREQ(e.what(), c.kind == marlox_failure::open_file ? "failed to open file" : "failed to read file");
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.error_number(), c.err) << std::strerror(e.error_number());
        }
    }
    // The loading reader keeps its failures' type.
    EXPECT_EQ(outcome_of([&] { marlox m(tmp.file("absent.raw")); }), (outcome{"std::runtime_error", "failed to open file"}));
    EXPECT_EQ(outcome_of([&] { marlox m("/proc/self/mem"); }), (outcome{"std::runtime_error", "failed to read file"}));
}

// ---------------------------------------------------------------------------
// The table

TEST_F(bounded_test, writes_the_tables_of_the_loading_reader) {
    // More lines than a chunk, so the table is made in chunks on two threads.
    raw::channel ch;
    ch.cd = raw::cd({.dt = "1e-4"});
    ch.cb = raw::cb({.time_offset = "-3.5"});
    // The byte E4 is not valid UTF-8 on its own; it has to reach the table unchanged.
    ch.cn = raw::cn({.name = "Druck_\xE4"});
    ch.cr = raw::cr({.trafo = "1", .factor = "0.001", .offset = "2", .unit = "bar"});
    ch.cs = raw::cs(int16_block(150'001));
    const std::string path = write(ch.bytes());
    const marlox m(path);
    const marlox_bounded b(path);
    // The pairs include no width, a negative width, no decimals and 17 digits, so the formatting
    // is compared at its edges and not just with the usual 9 and 25.
    for (const auto& [precision, width] : std::vector<std::pair<int, int>>{{9, 25}, {3, 0}, {0, -3}, {17, 40}}) {
        m.write_data(tmp.file("theirs.txt"), precision, width);
        b.write_data(tmp.file("ours.txt"), precision, width);
        // The comparison is made inside EXPECT_TRUE, so a mismatch names the precision and width
        // and doesn't print two tables of 150'001 samples.
        EXPECT_TRUE(raw::read_file(tmp.file("ours.txt")) == raw::read_file(tmp.file("theirs.txt")))
            << precision << ", " << width;
    }
}

TEST_F(bounded_test, leaves_the_output_alone_when_a_check_of_the_table_fails) {
    const std::vector<std::pair<raw::channel, std::string>> cases = {
        {with([](auto& c) { c.cd = raw::cd({.dt = "x"}); }), "datmes_.size() > 0"},  // no samples comes first
        {with([](auto& c) {
             c.cd = raw::cd({.dt = "x"});
             c.cs = raw::cs(int16_block(3));
         }),
         "stod"},
        {with([](auto& c) {
             c.cn = "";
             c.cs = raw::cs(int16_block(3));
         }),
         "field 6 of key |CN is missing"},
        {with([](auto& c) {
             c.cb = "|Cb,1,9,1;";
             c.cs = raw::cs(int16_block(3));
         }),
         "field 11 of key |Cb is missing"},
    };
    for (const auto& [ch, message] : cases) {
        const std::string path = write(ch.bytes());
        const marlox m(path);
        const marlox_bounded b(path);
        // Written afresh for each case, so a table left by an earlier one can't hide or cause a
        // failure.
        const std::string old_file = tmp.write("old.csv", "old table\n");
        const outcome want = outcome_of([&] { m.write_data(old_file, 9, 25); });
        // Pins the text as well: without it both readers could agree on some other failure, and
        // the case would no longer test the check it is meant for.
        EXPECT_EQ(want.message, message);
        EXPECT_EQ(outcome_of([&] { b.write_data(old_file, 9, 25); }), want);
        EXPECT_EQ(raw::read_file(old_file), "old table\n");
        // The same call with a path that doesn't exist yet: the checks must come before the output
        // is opened, or an empty file would be left behind.
        EXPECT_EQ(outcome_of([&] { b.write_data(tmp.file("new.csv"), 9, 25); }), want);
        EXPECT_FALSE(std::filesystem::exists(tmp.file("new.csv")));
    }
}

// ---------------------------------------------------------------------------
// Files as they come from the field: the options

const marlox_bounded::options field_files{.salvage_cut = true, .field_types = true};

// `n` little-endian samples of `bytes` bytes each, no two alike.
std::string sample_bytes(std::size_t n, std::size_t bytes) {
    std::string out;
    // 131 * i alone would repeat after 256 bytes; the i / 7 shifts the pattern: byte 0 is 0, while
    // byte 256 is 36.
    for (std::size_t i = 0; i < n * bytes; ++i) out += static_cast<char>((i * 131 + i / 7) & 0xFF);
    return out;
}

// Takes the count from the reader itself, so for a salvaged file it reads just the whole samples
// that were kept.
std::vector<double> all_samples(const marlox_bounded& b) {
    std::vector<double> v(b.get_sample_count());
    b.read_samples(0, v.size(), v.data());
    return v;
}

TEST_F(bounded_test, salvages_the_whole_samples_of_a_cut_file_as_a_prefix) {
    struct type_case {
        std::string code, bits;
        std::size_t bytes;
    };
    // 8-bit type 1 and 32-bit type 6 are read only with field_types, so the list needs
    // field_files, which sets both options. The sizes 1, 2, 4 and 8 decide how many cuts fall
    // inside a sample.
    const type_case types[] = {{"4", "16", 2}, {"7", "32", 4}, {"8", "64", 8}, {"1", "8", 1}, {"6", "32", 4}};
    constexpr std::size_t n = 1000;
    for (const auto& [code, bits, size] : types) {
        raw::channel ch;
        ch.cp = raw::cp({.type_code = code, .bits = bits});
        ch.cr = raw::cr({.trafo = "1", .factor = "0.25", .offset = "-1"});
        ch.cs = raw::cs(sample_bytes(n, size));
        const std::string whole = ch.bytes();
        const std::vector<double> want = all_samples(marlox_bounded(write(whole, "whole.raw"), field_files));
        ASSERT_EQ(want.size(), n);
        // 1: only the closing ";" is gone; then into the last samples.
        for (std::size_t cut = 1; cut <= 2 * size + 1; ++cut) {
            SCOPED_TRACE("type " + code + ", " + std::to_string(cut) + " bytes cut");
            const std::string path = write(whole.substr(0, whole.size() - cut));
            for (const std::size_t block : {std::size_t{5}, marlox_bounded::default_block_bytes}) {
                const marlox_bounded b(path, field_files, block);
                // The samples and the closing ";" take n * size + 1 bytes; the division drops a
                // sample that is no longer whole. With 2-byte samples a cut of 1 keeps 2000 / 2 =
                // 1000, a cut of 2 keeps 1999 / 2 = 999, and a cut of 5 keeps 998.
                const std::size_t kept = (n * size + 1 - cut) / size;
                ASSERT_EQ(b.get_sample_count(), kept);
                // Still the number the length field promises, so a caller can tell how much is
                // lost by comparing it with get_sample_count().
                EXPECT_EQ(b.declared_samples(), std::optional<std::uint64_t>(n));
                EXPECT_TRUE(same_bits(all_samples(b).data(), want.data(), kept));
                // The block's offsets must shrink with the count: they span the kept samples and
                // leave out the bytes of a broken one.
                EXPECT_EQ(b.sample_block().end - b.sample_block().begin, kept * size);
            }
        }
    }
}

TEST_F(bounded_test, reads_files_that_hold_what_they_declare_or_more_as_without_the_options) {
    const file_case cases[] = {
        {"whole", with([](auto& ch) { ch.cs = raw::cs(int16_block(500)); }).bytes()},
        {"bytes_after_the_data_key", with([](auto& ch) {
             ch.cs = raw::cs(int16_block(500));
             ch.trailer = "\r\n";
         }).bytes()},
        {"length_too_small", with([](auto& ch) { ch.cs = "|CS,1,3,1," + int16_block(500) + ";"; }).bytes()},
        // The length field is no byte count: nothing tells that the file was cut.
        {"length_not_a_count", with([](auto& ch) { ch.cs = "|CS,1,x,1," + int16_block(500); }).bytes()},
        {"odd_block", with([](auto& ch) { ch.cs = "|CS,1,2,1," + int16_block(500) + "x;"; }).bytes()},
        {"code_5_with_64_bits", with([](auto& ch) {
             ch.cp = raw::cp({.type_code = "5", .bits = "64"});
             ch.cs = raw::cs(sample_bytes(40, 8));
         }).bytes()},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const std::string path = write(bytes);
        std::optional<marlox> m;
        const outcome want = outcome_of([&] { m.emplace(path); });
        std::optional<marlox_bounded> b;
        ASSERT_EQ(outcome_of([&] { b.emplace(path, field_files); }), want);
        // Some cases are refused by both readers, such as odd_block with its 1001 bytes; for those
        // the equal failure is the whole check.
        if (!m) continue;
        expect_same_answers(*b, *m);
        // No value means that nothing was salvaged, so the option reports a count only for files
        // it really treated as cut.
        EXPECT_EQ(b->declared_samples(), std::nullopt);
    }
}

TEST_F(bounded_test, reads_the_sample_types_of_the_field_when_asked) {
    // Each type's extremes, scaled: value * 0.5 - 3.
    struct type_case {
        std::string code, bits, block;
        std::vector<double> values;  // as the type reads the block
    };
    // The bytes are little-endian: 00000080 is 2147483648 unsigned and -2147483648 signed. Types 1
    // and 2 as well as 5 and 6 get the same bytes, so a mix-up of signs shows.
    const type_case cases[] = {
        {"1", "8", raw::hex("00 7F 80 FF"), {0, 127, 128, 255}},
        {"2", "8", raw::hex("00 7F 80 FF"), {0, 127, -128, -1}},
        {"5", "32", raw::hex("00000000 01000000 00000080 FFFFFFFF"), {0, 1, 2147483648.0, 4294967295.0}},
        {"6", "32", raw::hex("00000000 01000000 00000080 FFFFFFFF"), {0, 1, -2147483648.0, -1}},
    };
    for (const auto& [code, bits, block, values] : cases) {
        SCOPED_TRACE("type " + code + " with " + bits + " bits");
        raw::channel ch;
        ch.cp = raw::cp({.type_code = code, .bits = bits});
        ch.cr = raw::cr({.trafo = "1", .factor = "0.5", .offset = "-3"});
        ch.cs = raw::cs(block);
        const std::string path = write(ch.bytes());
        const marlox_bounded b(path, {.field_types = true});
        std::vector<double> want;
        // Exact in double for these values, so a bit comparison is fair: 255 gives 124.5 and -128
        // gives -67.
        for (const double v : values) want.push_back(v * 0.5 + -3.0);
        ASSERT_EQ(b.get_sample_count(), want.size());
        EXPECT_TRUE(same_bits(all_samples(b).data(), want.data(), want.size()));
        EXPECT_EQ(b.get_type_code(), std::stoi(code));
        EXPECT_EQ(b.get_type_bits(), std::stoi(bits));
        // Without the option, both readers refuse them with the type table's texts.
        const outcome refused = outcome_of([&] { marlox{path}; });
        EXPECT_EQ(refused, (outcome{"std::runtime_error", code == "1" || code == "2"
                                                             ? "dattype > 2 && dattype < 9"
                                                         : code == "5" ? "sizeof(unsigned long int)*8 == typesize"
                                                                       : "sizeof(signed long int)*8 == typesize"}));
        EXPECT_EQ(outcome_of([&] { marlox_bounded{path}; }), refused);
        // The options work independently: salvaging cut files does not bring the additional sample
        // types with it.
        EXPECT_EQ(outcome_of([&] { marlox_bounded(path, {.salvage_cut = true}); }), refused);
    }
    // Bits that fit neither table keep the reader's failures.
    const std::pair<raw::cp_fields, std::string> wrong[] = {
        {{.type_code = "1", .bits = "16"}, "dattype > 2 && dattype < 9"},
        {{.type_code = "2", .bits = "32"}, "dattype > 2 && dattype < 9"},
        {{.type_code = "5", .bits = "16"}, "sizeof(unsigned long int)*8 == typesize"},
        {{.type_code = "6", .bits = "8"}, "sizeof(signed long int)*8 == typesize"},
        {{.type_code = "4", .bits = "8"}, "sizeof(signed short int)*8 == typesize"},
    };
    for (const auto& [cp, message] : wrong) {
        raw::channel ch;
        ch.cp = raw::cp(cp);
        // Eight bytes are a whole number of samples at 8, 16 and 32 bits, so the block length
        // can't be what fails.
        ch.cs = raw::cs(sample_bytes(8, 1));
        EXPECT_EQ(outcome_of([&] { marlox_bounded(write(ch.bytes()), field_files); }),
                  (outcome{"std::runtime_error", message}))
            << cp.type_code << " with " << cp.bits;
    }
}

// How a call ended, by the standard kind it is caught as, and its words.
struct worded_outcome {
    // words is "(none)" for an exception that carries none and empty on success, so the two stay
    // distinguishable.
    std::string kind, message, words;
    bool operator==(const worded_outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const worded_outcome& o) {
    return os << o.kind << " \"" << o.message << "\" in words \"" << o.words << "\"";
}

// Unlike outcome_of, the kind is the class of the catch clause and not the dynamic type. An
// exception that adds words may be of a derived type, and callers who catch the standard class
// must still get it.
template <class F>
worded_outcome worded_outcome_of(F&& f) {
    auto words = [](const std::exception& e) {
        // A cast across the hierarchy: it succeeds when the thrown object derives from both
        // std::exception and failure_words, and gives null otherwise.
        const auto* w = dynamic_cast<const marlox_bounded::failure_words*>(&e);
        return w ? w->words() : "(none)";
    };
    try {
        f();
        return {"success", "", ""};
    } catch (const std::out_of_range& e) {
        return {"std::out_of_range", e.what(), words(e)};
    } catch (const std::invalid_argument& e) {
        return {"std::invalid_argument", e.what(), words(e)};
    } catch (const std::runtime_error& e) {
        return {"std::runtime_error", e.what(), words(e)};
    }
}

TEST_F(bounded_test, tells_its_failures_in_words_when_asked_keeping_kind_and_text) {
    const marlox_bounded::options worded{.failures_in_words = true};
    struct failure_case {
        std::string name, bytes;
        std::function<void(const marlox_bounded&)> call;  // after construction; none: construction fails
        std::string words;
    };
    // Gives a channel three samples, since the default one has none, and leaves the fault under
    // test to the keys changed after it.
    auto block = [](auto& ch) { ch.cs = raw::cs(int16_block(3)); };
    const failure_case cases[] = {
        {"empty", "", nullptr, "not a raw file: no key code found (the file is empty)"},
        {"no_key", "hello, world", nullptr, "not a raw file: no key code found"},
        {"no_data_key", with([](auto& ch) { ch.cs = ""; }).bytes(), nullptr,
         "sample block (|CS field 3) is missing: the file has no |CS key"},
        {"type_code_no_number", with([&](auto& ch) {
             block(ch);
             ch.cp = raw::cp({.type_code = "x"});
         }).bytes(),
         nullptr, "type code (|CP field 4) does not read as a whole number: 'x'"},
        {"factor_out_of_range", with([&](auto& ch) {
             block(ch);
             ch.cr = raw::cr({.factor = "1e999"});
         }).bytes(),
         nullptr, "factor (|CR field 3) is out of range: '1e999'"},
        {"scaling_off_with_factor", with([&](auto& ch) {
             block(ch);
             ch.cr = raw::cr({.trafo = "0", .factor = "2"});
         }).bytes(),
         nullptr,
         "the scaling is switched off (scaling switch (|CR field 2) '0') but the factor (|CR field 3) is '2' and "
         "the offset (|CR field 4) '0.0000000000000000E+00': without scaling they must be 1 and 0"},
        {"unknown_type", with([&](auto& ch) {
             block(ch);
             ch.cp = raw::cp({.type_code = "9"});
         }).bytes(),
         nullptr, "type code (|CP field 4) '9' with '16' bits (|CP field 5) is not a sample type this reader reads"},
        {"bits_of_another_type", with([&](auto& ch) {
             block(ch);
             ch.cp = raw::cp({.type_code = "4", .bits = "8"});
         }).bytes(),
         nullptr, "bits (|CP field 5) '8' do not go with type code '4'"},
        {"odd_block", with([](auto& ch) { ch.cs = raw::cs("abc"); }).bytes(), nullptr,
         "sample block (|CS field 3) holds 3 bytes, not a whole number of 2-byte samples"},
        {"interval_no_number", with([&](auto& ch) {
             block(ch);
             ch.cd = raw::cd({.dt = "ab\xe4"});
         }).bytes(),
         [](const marlox_bounded& b) { b.get_dt(); }, "interval (|CD field 2) does not read as a number: 'ab\\xe4'"},
        {"no_name_key", with([&](auto& ch) {
             block(ch);
             ch.cn = "";
         }).bytes(),
         [](const marlox_bounded& b) { b.get_name(); }, "name (|CN field 6) is missing: the file has no |CN key"},
        {"short_offset_key", with([&](auto& ch) {
             block(ch);
             ch.cb = "|Cb,1,9,1;";
         }).bytes(),
         [](const marlox_bounded& b) { b.get_time_offset(); }, "time offset (|Cb field 11) is missing: key |Cb has 3 fields"},
    };
    for (const auto& [name, bytes, call, words] : cases) {
        SCOPED_TRACE(name);
        const std::string path = write(bytes);
        // The marlox class's failure, told as before and with the words.
        std::optional<marlox> m;
        // The reference without words. Where call is set, construction has to succeed and the
        // getter fails afterwards, so it is asked of a bounded reader built without the option.
        const worded_outcome plain = worded_outcome_of([&] {
            m.emplace(path);
            if (call) {
                const marlox_bounded b(path);
                call(b);
            }
        });
        worded_outcome want = plain;
        // Also catches a case that doesn't fail at all, because success has empty words and not
        // "(none)".
        ASSERT_EQ(want.words, "(none)");
        // Only the words are replaced; kind and message stay those of the plain failure, so the
        // comparison below demands that the option changes neither.
        want.words = words;
        EXPECT_EQ(worded_outcome_of([&] {
                      const marlox_bounded b(path, worded);
                      if (call) call(b);
                  }),
                  want);
    }

    // A file that shrinks while it is read.
    raw::channel ch;
    ch.cs = raw::cs(int16_block(10'000));
    const std::string path = write(ch.bytes());
    const marlox_bounded b(path, worded);
    // Cut after construction, so that the recorded sample count still covers the full range and
    // the read itself runs into the new end.
    std::filesystem::resize_file(path, 1000);
    std::vector<double> v(10'000);
    EXPECT_EQ(worded_outcome_of([&] { b.read_samples(0, v.size(), v.data()); }),
              (worded_outcome{"std::runtime_error", "failed to read file", "the file shrank while it was read"}));
}

}  // namespace
