// The reader, end to end: files built key by key (raw_builder.hpp), loaded
// from a temporary directory, then checked through the reader's operations.
#include <gtest/gtest.h>

#include <cxxabi.h>
#include <locale.h>
#include <sys/resource.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <limits>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <marlox/marlox.hpp>
#include "number_text.hpp"
#include "raw_builder.hpp"

using namespace std::string_literals;

namespace {

// The tests compare this text with what() character by character, through fails_with, so a change
// of wording in the reader has to be made here as well.
const char* const no_marker = "didn't find any predefined marker => probably not a valid .raw-file";
// The message is the broken condition itself. Switch 0 needs a factor equal to 1 and an offset
// equal to 0, and switch 1 takes any pair. A NaN factor under switch 0 fails too, because NaN ==
// 1.0 is false.
const char* const scaling_rule = "( trafo == 0 && factor == 1.0 && offset == 0.0 ) || ( trafo == 1 )";
const double inf = std::numeric_limits<double>::infinity();
// NaN compares unequal even to itself, so expected values that hold it must go through same(),
// never through a plain ==.
const double nan = std::numeric_limits<double>::quiet_NaN();

// __cxa_demangle returns a malloc'ed buffer that the caller owns, hence the unique_ptr that
// releases it with std::free. The text is only used in failure messages.
std::string kind_name(const std::type_info& t) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status),
                                                  &std::free);
    // The result string is built before d releases the buffer. When demangling fails, the mangled
    // name stands in, so a message still names some type.
    return status == 0 && d ? d.get() : t.name();
}

// fn fails with exactly this kind (not a subclass: the Python module picks
// its exception by kind) and exactly this message.
template <class F>
testing::AssertionResult fails_with(const std::type_info& kind, std::string_view message, F&& fn) {
    // fn must do nothing but the step under test. The callers write their input file before the
    // call, so that a failed write is not taken for the reader's own failure.
    try {
        fn();
    } catch (const std::exception& e) {
        // typeid on a reference to a polymorphic object gives the type that was really thrown,
        // although the handler catches the base class. The kind is compared before the message, so
        // a wrong kind is reported first.
        if (typeid(e) != kind)
            return testing::AssertionFailure() << "failed as " << kind_name(typeid(e)) << " \"" << e.what()
                                               << "\", expected " << kind_name(kind);
        // The string_view on the right makes this a comparison of the characters, not of two
        // pointers.
        if (e.what() != message)
            return testing::AssertionFailure() << "failed with \"" << e.what() << "\", expected \"" << message
                                               << "\"";
        return testing::AssertionSuccess();
    } catch (...) {
        return testing::AssertionFailure() << "failed with something that is no std::exception";
    }
    return testing::AssertionFailure() << "did not fail, expected " << kind_name(kind) << " \"" << message << "\"";
}

// A shorthand for a kind known when the test is written: E is given explicitly and F is deduced.
// Tables that carry the kind as data call the overload with the type_info directly.
template <class E, class F>
testing::AssertionResult fails_with(std::string_view message, F&& fn) {
    return fails_with(typeid(E), message, std::forward<F>(fn));
}

// Two doubles are the same value: bit for bit, or both NaN.
bool same(double a, double b) {
    // Comparing bits tells 0.0 from -0.0, which == would take as equal. NaNs are all taken as the
    // same whatever their payload. If just b is NaN, the bits differ and the answer is false.
    return std::isnan(a) ? std::isnan(b) : std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The sizes are compared first, so that want[i] below stays in range. Only the first difference is
// reported, with 17 significant digits, which are enough to tell any two doubles apart.
testing::AssertionResult same_values(const std::vector<double>& got, const std::vector<double>& want) {
    if (got.size() != want.size())
        return testing::AssertionFailure() << got.size() << " values, expected " << want.size();
    for (std::size_t i = 0; i < got.size(); ++i)
        if (!same(got[i], want[i]))
            return testing::AssertionFailure() << std::setprecision(17) << "value " << i << " is " << got[i]
                                               << ", expected " << want[i];
    return testing::AssertionSuccess();
}

// The copy is a plain std::vector<double>, the type same_values takes. It also lets a test read
// samples or times from a temporary reader and keep them after that reader is gone.
std::vector<double> values(const marlox::sample_vector& v) { return std::vector<double>(v.begin(), v.end()); }

// Building from the iterator range keeps zero bytes, so key contents can be compared with string
// literals of any bytes.
std::string content(const std::vector<unsigned char>& v) { return std::string(v.begin(), v.end()); }

// Sets the process locale for one test and restores the old one.
class scoped_locale {
public:
    // Tries the names in turn; active() tells whether one took.
    explicit scoped_locale(std::initializer_list<const char*> names) : old_(std::setlocale(LC_ALL, nullptr)) {
        // setlocale returns null for a locale that is not installed and leaves the current one as
        // it was, so the next name can simply be tried. The first name that takes ends the search.
        for (const char* name : names)
            if (std::setlocale(LC_ALL, name)) {
                active_ = true;
                return;
            }
    }
    // This also runs when no name took, and then sets the locale that is in force anyway. The
    // setting counts for the whole process, so without it every later test would run under the
    // changed locale.
    ~scoped_locale() { std::setlocale(LC_ALL, old_.c_str()); }
    bool active() const { return active_; }

private:
    // A copy of the text, because the buffer that setlocale returns may be overwritten by the next
    // call to it.
    std::string old_;
    bool active_ = false;
};

// A locale whose decimal point is ",", so a locale-bound conversion reads
// "1.5" as 1.
std::unique_ptr<scoped_locale> decimal_comma_locale() {
    // The list type is spelled out because make_unique cannot deduce it from bare braces. The
    // names need to live only until the constructor has run.
    auto loc = std::make_unique<scoped_locale>(std::initializer_list<const char*>{
        "de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8", "ru_RU.UTF-8"});
    // Returning null destroys loc, which puts the old locale back before the caller skips its
    // test. A caller that gets an object must keep it for as long as the comma is to be in effect.
    if (!loc->active() || std::string(std::localeconv()->decimal_point) != ",") return nullptr;
    return loc;
}

// Names parametrized cases after their `name` member.
struct by_name {
    template <class T>
    std::string operator()(const testing::TestParamInfo<T>& p) const {
        // GoogleTest accepts only letters, digits and underscores here, and a name may occur once
        // per suite. A new table entry therefore needs a name like "bits_uint16", not "bits
        // uint16".
        return p.param.name;
    }
};

// A failing case is shown by its name, not as a dump of its bytes.
template <class T>
    requires requires(const T& c) { c.name; }
// GoogleTest finds this by argument-dependent lookup, since the case types live in the same
// namespace. The constraint limits it to types with a name member; case types without one keep the
// library's default printing.
void PrintTo(const T& c, std::ostream* os) {
    *os << c.name;
}

// GoogleTest makes a new fixture object for each test, so each test gets a directory of its own,
// which goes away with the fixture, whether the test passed or not.
class reader_test : public testing::Test {
protected:
    // A second write under the same name replaces the first file. Tests that load several channels
    // in turn rely on this, and a reader loaded earlier keeps its own bytes.
    std::string write(const std::string& bytes, std::string_view name = "in.raw") { return tmp.write(name, bytes); }
    marlox load(const std::string& bytes) { return marlox(write(bytes)); }

    raw::temp_dir tmp;
};

// A channel of doubles, decoded unscaled: the samples come back as written.
raw::channel double_channel(std::initializer_list<double> samples) {
    // What is not replaced here stays at the builder's defaults: the name "Voltage_1", the unit
    // "V", an interval of 0.001 and an offset of 0. Several expected tables below depend on them.
    raw::channel ch;
    ch.cp = raw::cp({.type_code = "8", .bits = "64"});
    // With the switch at 0, the factor and offset must be exactly 1 and 0, or the construction
    // fails with scaling_rule. A test that replaces this key to set a unit has to repeat all
    // three.
    ch.cr = raw::cr({.trafo = "0", .factor = "1", .offset = "0"});
    ch.cs = raw::cs(raw::pack<double>(samples));
    return ch;
}

// ---------------------------------------------------------------------------
// Loading

TEST_F(reader_test, reads_a_whole_channel) {
    raw::channel ch;
    ch.cd = raw::cd({.dt = "2.5000000000000000E-01", .time_unit = "s"});
    ch.cp = raw::cp({.type_code = "4", .bits = "16"});
    ch.cb = raw::cb({.time_offset = "2.5000000000000000E+00"});
    ch.cr = raw::cr({.trafo = "1", .factor = "0.5", .offset = "10", .unit = "bar"});
    ch.cn = raw::cn({.name = "Druck_\xE4"});
    // The samples include both ends of the int16 range. With factor 0.5 and offset 10, -1 becomes
    // 9.5, 32767 becomes 16393.5 and -32768 becomes -16374. Sample i lies at 2.5 + i * 0.25. All
    // these values are exact in binary, so no rounding enters the comparison.
    ch.cs = raw::cs(raw::pack<std::int16_t>({0, 1, -1, 32767, -32768}));

    const marlox m = load(ch.bytes());
    EXPECT_EQ(m.get_name(), "Druck_\xE4");
    EXPECT_EQ(m.get_unit(), "bar");
    EXPECT_EQ(m.get_temp_unit(), "s");
    EXPECT_EQ(m.get_dt(), 0.25);
    EXPECT_EQ(m.get_time_offset(), 2.5);
    EXPECT_TRUE(same_values(values(m.get_data()), {10, 10.5, 9.5, 16393.5, -16374}));
    EXPECT_TRUE(same_values(values(m.get_time()), {2.5, 2.75, 3, 3.25, 3.5}));
}

TEST_F(reader_test, fails_on_a_path_that_names_no_file) {
    // file() only puts the path together and creates nothing, so the name is sure to be absent in
    // the fresh directory.
    const std::string path = tmp.file("absent.raw");
    EXPECT_TRUE(fails_with<std::runtime_error>("failed to open file", [&] { marlox m(path); }));
}

TEST_F(reader_test, fails_on_a_directory) {
    // On Linux a directory can be opened for reading and only the reads fail, so a successful open
    // alone does not settle it. The caller must still see the same message as for an absent file.
    EXPECT_TRUE(fails_with<std::runtime_error>("failed to open file", [&] { marlox m(tmp.path()); }));
}

// Buffers in which no whole key code occurs, the empty file and codes cut
// off by the end of the file among them.
class no_key_test : public reader_test, public testing::WithParamInterface<std::string> {};

TEST_P(no_key_test, fails_the_key_search) {
    const std::string path = write(GetParam());
    EXPECT_TRUE(fails_with<std::runtime_error>(no_marker, [&] { marlox m(path); }));
}

// Codes are case-sensitive and must follow the "|" directly, so "|cf", "| CF" and "|Cs" do not
// count. The s suffix matters most in the last case: without it the literal would end at its
// leading zero byte and repeat the empty file.
INSTANTIATE_TEST_SUITE_P(reader_test, no_key_test,
                         testing::Values(""s, "hello, world;"s, "|"s, "|C"s, "x|C"s, "||C"s, "|cf,2,1,1;"s,
                                         "CF,2,1,1;"s, "| CF,2;"s, "|XY,1,2;"s, "|CX|Cs|Nt"s, "\0|\0C\0F"s));

TEST_F(reader_test, opens_the_path_up_to_its_first_zero_byte) {
    const std::string path = write(double_channel({1.5}).bytes());
    // The s suffix keeps the zero byte and the tail in the string. No file of the full name
    // exists, so loading succeeds only if the path ends at the zero byte.
    const marlox m(path + "\0.ignored"s);
    EXPECT_TRUE(same_values(values(m.get_data()), {1.5}));
}

TEST_F(reader_test, keeps_every_byte_of_the_sample_block) {
    // Line ends, the old end-of-file byte, commas, ";" and zero bytes.
    const std::string block = raw::hex("0D 0A 1A 00 2C 3B 0A 0D 00 00 FF 7C");
    raw::channel ch;
    ch.cp = raw::cp({.type_code = "3", .bits = "16"});
    // The twelve bytes make six little-endian samples: 0D 0A reads as 0x0A0D, 2C 3B as 0x3B2C and
    // FF 7C as 0x7CFF. A text-mode read, a stop at 1A or 3B, or a split at 2C would change the
    // block or its length.
    ch.cs = raw::cs(block);
    const marlox m = load(ch.bytes());
    EXPECT_EQ(m.get_segment("datas marker").at(3), block);
    EXPECT_TRUE(same_values(values(m.get_data()), {0x0A0D, 0x001A, 0x3B2C, 0x0D0A, 0, 0x7CFF}));
}

TEST_F(reader_test, holds_nothing_of_its_file_after_construction) {
    // The converter may write its table over its own input.
    const std::string path = write(double_channel({1.5, -2.25}).bytes());
    const marlox m(path);
    // The output path is the input file itself, so the table replaces the bytes that the reader
    // was loaded from.
    m.write_data(path, 1, 0);
    // With one decimal, -2.25 lies exactly between two results and goes to the even digit, -2.2.
    // The second time, 0.001, shows as 0.0.
    EXPECT_EQ(raw::read_file(path), "Time,Voltage_1\ns;V\n0.0,1.5\n0.0,-2.2\n");
    std::filesystem::remove(path);
    EXPECT_TRUE(same_values(values(m.get_data()), {1.5, -2.25}));
    EXPECT_EQ(m.get_name(), "Voltage_1");
}

TEST_F(reader_test, keeps_its_fields_across_a_move) {
    // The fields are views into the file bytes, which a move must carry over.
    raw::channel ch = double_channel({4.0});
    ch.cn = raw::cn({.name = "moved"});
    marlox a = load(ch.bytes());
    marlox b(std::move(a));
    EXPECT_EQ(b.get_name(), "moved");
    // The target of the assignment already holds a loaded file, so its old bytes, fields and
    // samples must all give way to the moved ones.
    marlox c = load(double_channel({}).bytes());
    c = std::move(b);
    EXPECT_EQ(c.get_name(), "moved");
    EXPECT_TRUE(same_values(values(c.get_data()), {4.0}));
}

// ---------------------------------------------------------------------------
// Key search

TEST_F(reader_test, takes_key_contents_between_code_and_semicolon) {
    raw::channel ch = double_channel({1.0});
    ch.cf = "|CF,2,1,1;";
    // The length field says 20, but only 11 bytes follow it before the semicolon. The expected
    // content still ends at the semicolon, which shows that the length plays no part in finding a
    // key's end.
    ch.cd = "|CD,1,20,0.001,1,1,s;";
    const marlox m = load(ch.bytes());
    EXPECT_EQ(content(m.get_marker_data("intro marker")), "|CF,2,1,1");
    EXPECT_EQ(m.get_segment("intro marker"), (std::vector<std::string>{"2", "1", "1"}));
    EXPECT_EQ(content(m.get_marker_data("sampl marker")), "|CD,1,20,0.001,1,1,s");
    EXPECT_EQ(m.get_segment("sampl marker"), (std::vector<std::string>{"1", "20", "0.001", "1", "1", "s"}));
    // The data key runs to the byte before the file's last, its ";".
    EXPECT_EQ(content(m.get_marker_data("datas marker")), ch.cs.substr(0, ch.cs.size() - 1));
}

TEST_F(reader_test, gives_an_absent_key_an_empty_content_and_one_empty_field) {
    raw::channel ch = double_channel({1.0});
    // An empty key is left out by channel::bytes, separator included, so the code does not occur
    // in the file at all.
    ch.nt = "";
    const marlox m = load(ch.bytes());
    EXPECT_TRUE(m.get_marker_data("typei marker").empty());
    // An absent key still has a field list with one empty text in it. Position 0 can therefore be
    // read, and any higher position counts as missing, which the missing-field tests build on.
    EXPECT_EQ(m.get_segment("typei marker"), (std::vector<std::string>{""}));
}

TEST_F(reader_test, takes_the_first_occurrence_of_a_key) {
    raw::channel ch = double_channel({1.0});
    // Both keys go into one member with a separator between them, because the channel has a single
    // slot for each key.
    ch.cn = raw::cn({.name = "first"}) + raw::crlf + raw::cn({.name = "second"});
    EXPECT_EQ(load(ch.bytes()).get_name(), "first");
}

TEST_F(reader_test, finds_key_codes_inside_other_keys) {
    // The vendor text holds a "|CD" that comes before the real one.
    raw::channel ch = double_channel({1.0});
    // |NO stands before |CD in the file, so the embedded code is met first. The semicolon that
    // key() adds to |NO also ends the embedded key, which leaves the fields 1, 9, 0.25, 1, 1 and
    // ms, with the interval at position 2 and the unit at 5.
    ch.no = raw::key("NO", {"1", "30", "0", "19", "x|CD,1,9,0.25,1,1,ms"});
    const marlox m = load(ch.bytes());
    EXPECT_EQ(m.get_dt(), 0.25);
    EXPECT_EQ(m.get_temp_unit(), "ms");
    EXPECT_EQ(content(m.get_marker_data("sampl marker")), "|CD,1,9,0.25,1,1,ms");
}

TEST_F(reader_test, finds_key_codes_inside_the_sample_block) {
    // A "|CD" in the samples is ignored after the header's own; the "|NT"
    // there is the only one, so its content comes from the samples.
    raw::channel ch;
    ch.nt = "";
    ch.cd = raw::cd({.dt = "0.125"});
    ch.cp = raw::cp({.type_code = "3", .bits = "16"});
    const std::string block = "ab|CD,1,2,0.5,1,1,ms;|NT,7,8;xyz";
    // Unsigned 16-bit samples take two bytes each, so a block of odd length would fail the
    // construction before anything here is checked. The text has 32 bytes, hence 16 samples.
    ASSERT_EQ(block.size() % 2, 0u);
    ch.cs = raw::cs(block);
    const marlox m = load(ch.bytes());
    EXPECT_EQ(m.get_dt(), 0.125);
    // A header key found in the samples ends at the next semicolon as usual, while the data key
    // around it runs on past that same semicolon.
    EXPECT_EQ(content(m.get_marker_data("typei marker")), "|NT,7,8");
    EXPECT_EQ(m.get_segment("typei marker"), (std::vector<std::string>{"7", "8"}));
    EXPECT_EQ(m.get_data().size(), block.size() / 2);
}

TEST_F(reader_test, takes_the_first_data_key_when_the_samples_hold_another) {
    raw::channel ch;
    ch.cp = raw::cp({.type_code = "3", .bits = "16"});
    const std::string block = "|CS,1,2,1,zz";
    // The block is 12 bytes long, which makes 6 samples. Starting at the second |CS instead would
    // leave just "zz" at position 3.
    ch.cs = raw::cs(block);
    const marlox m = load(ch.bytes());
    EXPECT_EQ(m.get_segment("datas marker").at(3), block);
    EXPECT_EQ(m.get_data().size(), block.size() / 2);
}

TEST_F(reader_test, runs_a_header_key_without_semicolon_to_the_end_of_the_file) {
    // The last key has no closing ";": its content is everything up to the
    // end of the buffer, last byte included. The data key before it takes
    // all that into its sample block, up to the byte before the last.
    raw::channel ch;
    ch.cp = raw::cp({.type_code = "3", .bits = "16"});
    ch.cn = "";
    // One byte of data makes the length come out even: "A", the semicolon, the line end of 2 bytes
    // and 20 of the 21 bytes of the |CN key give 24 bytes, or 12 samples.
    ch.cs = raw::cs("A");
    ch.trailer = "\r\n|CN,1,19,0,0,0,4,name";
    const marlox m = load(ch.bytes());
    EXPECT_EQ(m.get_name(), "name");
    EXPECT_EQ(content(m.get_marker_data("ename marker")), "|CN,1,19,0,0,0,4,name");
    EXPECT_EQ(m.get_segment("datas marker").at(3), "A;\r\n|CN,1,19,0,0,0,4,nam");
    EXPECT_EQ(m.get_data().size(), 12u);
}

TEST_F(reader_test, ignores_a_key_code_cut_off_by_the_end_of_the_file) {
    raw::channel ch;
    ch.cp = raw::cp({.type_code = "3", .bits = "16"});
    ch.cs = raw::cs("AB");
    ch.trailer = "|C";
    const marlox m = load(ch.bytes());
    // The file ends in "AB;|C". The block stops before the last byte, so it is "AB;|", which
    // decodes to 0x4241 and 0x7C3B. The half code counts as data, not as a key.
    EXPECT_EQ(m.get_segment("datas marker").at(3), "AB;|");
    EXPECT_TRUE(same_values(values(m.get_data()), {0x4241, 0x7C3B}));
}

TEST_F(reader_test, accepts_a_file_whose_only_key_is_the_data_key) {
    // The search succeeds; the decoding then misses the sample type.
    const std::string path = write("|CS,1,4,1,AB;");
    // The sample block at position 3 is there, so the decoding gets past it. The absent |CP has
    // only its one empty field, which makes position 4 the first one that is missing.
    EXPECT_TRUE(fails_with<std::runtime_error>("field 4 of key |CP is missing", [&] { marlox m(path); }));
}

// The search must stay linear however many codes a file holds: a naive
// search collects a content for every occurrence, to the end of the file
// for the data key and to the next ";" for a header key.
class many_codes_test : public reader_test, public testing::WithParamInterface<std::string> {};

TEST_P(many_codes_test, loads_a_million_key_codes_in_linear_time) {
    std::string block;
    block.reserve(3'000'000);
    // The block holds no semicolon, so a content collected for a code inside it would run to the
    // key's closing every time. Repeated for a million codes, that is the quadratic work this test
    // would notice.
    for (int i = 0; i < 1'000'000; ++i) block += GetParam();
    raw::channel ch;
    ch.cp = raw::cp({.type_code = "3", .bits = "16"});
    ch.cs = raw::cs(block);
    const std::string path = write(ch.bytes());
    // The file is built and written before the clock starts, so the time covers the construction
    // alone: reading, key search, splitting and decoding.
    const auto start = std::chrono::steady_clock::now();
    const marlox m(path);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // A million codes of 3 bytes are 3,000,000 bytes, or 1,500,000 samples of 2 bytes.
    EXPECT_EQ(m.get_data().size(), 1'500'000u);
    EXPECT_LT(took.count(), 2.0);
}

INSTANTIATE_TEST_SUITE_P(reader_test, many_codes_test, testing::Values("|CS"s, "|CN"s, "|NT"s));

// ---------------------------------------------------------------------------
// Field splitting

struct split_case {
    std::string key;  // a whole "|CC" key, closing ";" included
    std::vector<std::string> fields;
};

class split_test : public reader_test, public testing::WithParamInterface<split_case> {};

TEST_P(split_test, cuts_a_header_key_at_every_comma) {
    raw::channel ch = double_channel({1.0});
    // The decoding takes no field from |CC, so even a malformed key here does not fail the load,
    // and the split fields can be looked at as they are.
    ch.cc = GetParam().key;
    EXPECT_EQ(load(ch.bytes()).get_segment("dimen marker"), GetParam().fields);
}

// A header key with n commas has n fields, so "|CC,,,;" gives three empty ones. Without a comma
// there is still one empty field, which makes "|CC;" and "|CC,;" look alike after splitting.
INSTANTIATE_TEST_SUITE_P(
    reader_test, split_test,
    testing::Values(split_case{"|CC,2,1,1;", {"2", "1", "1"}},             //
                    split_case{"|CC;", {""}},                              // no comma
                    split_case{"|CC,;", {""}},                             //
                    split_case{"|CC,1,,3,;", {"1", "", "3", ""}},          // empty fields stay
                    split_case{"|CC,,,;", {"", "", ""}},                   //
                    split_case{"|CC,1, x;", {"1", " x"}},                  // nothing trimmed
                    split_case{"|CCxy,1;", {"1"}},                         // bytes before the first comma
                    split_case{"|CC,1,2,3,4,5,6;", {"1", "2", "3", "4", "5", "6"}},  // no block rule
                    split_case{"|CC,a\0b,\xFF\x80;"s, {"a\0b"s, "\xFF\x80"}}));

TEST_F(reader_test, keeps_commas_and_zero_bytes_inside_the_sample_block) {
    raw::channel ch;
    ch.cp = raw::cp({.type_code = "3", .bits = "16"});
    const std::string block = ",\0,,a\0,b,\0\0,"s;
    // key() is used instead of cs() so that the length field can be wrong: it says 10 while the
    // block has 12 bytes. The block is still whole, since everything after the fourth comma
    // belongs to position 3.
    ch.cs = raw::key("CS", {"1", "10", "1", block});
    const marlox m = load(ch.bytes());
    EXPECT_EQ(m.get_segment("datas marker"), (std::vector<std::string>{"1", "10", "1", block}));
    EXPECT_EQ(m.get_data().size(), block.size() / 2);
}

TEST_F(reader_test, reads_an_empty_sample_block_after_the_fourth_comma) {
    raw::channel ch;
    // The fourth comma is what makes position 3 exist. With it the block is empty and the file
    // loads; without it, as in "|CS,1,10,1;", the field is missing and the construction fails.
    ch.cs = "|CS,1,10,1,;";
    const marlox m = load(ch.bytes());
    EXPECT_EQ(m.get_segment("datas marker"), (std::vector<std::string>{"1", "10", "1", ""}));
    EXPECT_TRUE(m.get_time().empty());
}

TEST_F(reader_test, ends_a_text_field_at_a_comma_or_semicolon) {
    raw::channel ch = double_channel({1.0});
    // The name's length field says 3, but the key is cut at its commas, so position 6 holds "a"
    // and "b" becomes a field of its own.
    ch.cn = raw::cn({.name = "a,b"});
    EXPECT_EQ(load(ch.bytes()).get_name(), "a");
    ch.cn = raw::cn({.name = "a;b"});
    const marlox m = load(ch.bytes());
    EXPECT_EQ(m.get_name(), "a");
    // The semicolon in the name ends the whole key, so the list stops at position 6: version,
    // length, three zeros, the name's length and "a". The comment fields behind it are lost.
    EXPECT_EQ(m.get_segment("ename marker").size(), 7u);
}

// Bytes after the data key's ";": the block runs to the byte before the
// file's last, so it takes in the ";" and all trailing bytes but the last.
struct trailer_case {
    std::string block, trailer;
    std::vector<double> samples;  // as unsigned 16-bit
};

class trailer_test : public reader_test, public testing::WithParamInterface<trailer_case> {};

TEST_P(trailer_test, ends_the_sample_block_before_the_last_byte) {
    raw::channel ch;
    ch.cp = raw::cp({.type_code = "3", .bits = "16"});
    ch.cs = raw::cs(GetParam().block);
    ch.trailer = GetParam().trailer;
    EXPECT_TRUE(same_values(values(load(ch.bytes()).get_data()), GetParam().samples));
}

// Without a trailer, the byte left off is the key's own semicolon. "A" with a line feed gives the
// block "A;", or 0x3B41. "AB" with CR LF gives "AB;" and the CR, or 0x4241 and 0x0D3B. The block
// lengths are chosen so that whole samples come out.
INSTANTIATE_TEST_SUITE_P(reader_test, trailer_test,
                         testing::Values(trailer_case{"AB", "", {0x4241}},
                                         trailer_case{"A", "\n", {0x3B41}},
                                         trailer_case{"AB", "\r\n", {0x4241, 0x0D3B}}));

// ---------------------------------------------------------------------------
// Sample decoding

struct decode_case {
    std::string name;
    raw::cp_fields cp;
    raw::cr_fields cr;
    std::string block;
    std::vector<double> samples;
};

class decode_test : public reader_test, public testing::WithParamInterface<decode_case> {};

TEST_P(decode_test, decodes_and_scales_every_sample) {
    raw::channel ch;
    ch.cp = raw::cp(GetParam().cp);
    ch.cr = raw::cr(GetParam().cr);
    ch.cs = raw::cs(GetParam().block);
    EXPECT_TRUE(same_values(values(load(ch.bytes()).get_data()), GetParam().samples));
}

// The only factor and offset that switch 0 admits. Both tables below use it, so that a case about
// the sample type is not decided by the scaling.
const raw::cr_fields unscaled{.trafo = "0", .factor = "1", .offset = "0"};

// The braces fill type and bits, then switch, factor and offset. In int16_scaled, FF FF is -1 and
// gives -1 * 0.5 + 10 = 9.5. In uint64_scaled, 2^64 - 1 first rounds to 2^64, half of it is 2^63,
// and taking 1 away rounds back to 2^63. In hex_float_factor, 3 * 0.5 + 16 is 17.5.
INSTANTIATE_TEST_SUITE_P(
    reader_test, decode_test,
    testing::Values(
        decode_case{"int16_scaled", {"4", "16"}, {"1", "0.5", "10"}, raw::hex("FF FF 02 00"), {9.5, 11.0}},
        decode_case{"int16_extremes", {"4", "16"}, unscaled, raw::hex("00 80 FF 7F"), {-32768, 32767}},
        decode_case{"uint16", {"3", "16"}, unscaled, raw::hex("FF FF 00 80 34 12"), {65535, 32768, 0x1234}},
        // To the nearest double: 2^64 - 1 becomes 2^64, 2^53 + 1 ties to 2^53.
        decode_case{"uint64", {"5", "64"}, unscaled, raw::hex("FF FF FF FF FF FF FF FF 01 00 00 00 00 00 20 00"),
                    {18446744073709551616.0, 9007199254740992.0}},
        decode_case{"uint64_scaled", {"5", "64"}, {"1", "0.5", "-1"}, raw::hex("FF FF FF FF FF FF FF FF"),
                    {9223372036854775808.0}},
        decode_case{"int64",
                    {"6", "64"},
                    unscaled,
                    raw::hex("FE FF FF FF FF FF FF FF 00 00 00 00 00 00 00 80"),
                    {-2.0, -9223372036854775808.0}},
        decode_case{"float", {"7", "32"}, unscaled, raw::hex("00 00 C0 3F CD CC CC 3D"),
                    {1.5, static_cast<double>(0.1f)}},
        // Unscaled doubles come back bit for bit, but a negative zero plus
        // the offset 0 is a positive zero.
        decode_case{"double",
                    {"8", "64"},
                    unscaled,
                    raw::pack<double>({0.1, -0.0, -inf, -2.5e-310, std::numeric_limits<double>::max()}),
                    {0.1, 0.0, -inf, -2.5e-310, std::numeric_limits<double>::max()}},
        // With an offset of -0 the negative zero stays.
        decode_case{"negative_zero_offset", {"8", "64"}, {"1", "1", "-0"}, raw::pack<double>({-0.0, 2.0}),
                    {-0.0, 2.0}},
        decode_case{"negative_zero_offset_unscaled", {"4", "16"}, {"0", "1", "-0.0"},
                    raw::pack<std::int16_t>({-1, 7}), {-1, 7}},
        // One rounded multiplication, then one rounded addition: a fused
        // multiply-add would give 2.7755575615628914e-17.
        decode_case{"multiply_then_add", {"4", "16"}, {"1", "0.1", "-0.3"}, raw::pack<std::int16_t>({3}),
                    {5.551115123125783e-17}},
        decode_case{"factor_rounding", {"4", "16"}, {"1", "0.1", "0"}, raw::pack<std::int16_t>({3}),
                    {0.30000000000000004}},
        decode_case{"nan_factor", {"4", "16"}, {"1", "nan", "0"}, raw::pack<std::int16_t>({1}), {nan}},
        decode_case{"hex_float_factor", {"4", "16"}, {"1", "0x1p-1", "0x10"}, raw::pack<std::int16_t>({3}), {17.5}},
        // Integer fields read as std::stoi reads them.
        decode_case{"blank_before_bits", {"4", " 16"}, unscaled, raw::pack<std::int16_t>({5}), {5}},
        decode_case{"letters_after_bits", {"4", "16abc"}, unscaled, raw::pack<std::int16_t>({5}), {5}},
        decode_case{"signs_and_zeros", {"+4", "0016"}, {"+1", "1", "0"}, raw::pack<std::int16_t>({5}), {5}}),
    by_name{});

struct failure_case {
    std::string name;
    raw::cp_fields cp;
    raw::cr_fields cr;
    std::string block;
    // A pointer, because std::type_info cannot be copied. The objects that typeid refers to live
    // until the program ends, so it stays valid.
    const std::type_info* kind;
    std::string message;
};

class decode_failure_test : public reader_test, public testing::WithParamInterface<failure_case> {};

TEST_P(decode_failure_test, fails_the_construction) {
    raw::channel ch;
    ch.cp = raw::cp(GetParam().cp);
    ch.cr = raw::cr(GetParam().cr);
    ch.cs = raw::cs(GetParam().block);
    const std::string path = write(ch.bytes());
    EXPECT_TRUE(fails_with(*GetParam().kind, GetParam().message, [&] { marlox m(path); }));
}

const std::type_info* const general = &typeid(std::runtime_error);
const std::type_info* const invalid = &typeid(std::invalid_argument);
const std::type_info* const range = &typeid(std::out_of_range);
// The type codes 3 to 8 pass. The cases below stand on both sides of that range, with INT_MAX and
// a negative code as well.
const std::string dattype_rule = "dattype > 2 && dattype < 9";
const std::string length_rule = "length of buffer is not a multiple of size of datatype";
// Two bytes fit a 16-bit type and no wider one. The cases with wrong bits for a 64-bit type use it
// all the same, because the size test comes before the length test.
const std::string two = raw::hex("01 00");

// Each case breaks one rule, except the last five, which break several to fix the order of the
// tests. In numbers_before_tests the type 9 and the switch 2 are both wrong, yet the factor "x" is
// reported, since conversion comes first. The length cases leave a remainder, such as 10 bytes for
// 8-byte samples.
INSTANTIATE_TEST_SUITE_P(
    reader_test, decode_failure_test,
    testing::Values(
        failure_case{"type_0", {"0", "16"}, unscaled, two, general, dattype_rule},
        failure_case{"type_1", {"1", "16"}, unscaled, two, general, dattype_rule},
        failure_case{"type_2", {"2", "16"}, unscaled, two, general, dattype_rule},
        failure_case{"type_9", {"9", "64"}, unscaled, two, general, dattype_rule},
        failure_case{"type_negative", {"-4", "16"}, unscaled, two, general, dattype_rule},
        failure_case{"type_int_max", {"2147483647", "16"}, unscaled, two, general, dattype_rule},
        failure_case{"bits_uint16", {"3", "8"}, unscaled, two, general, "sizeof(unsigned short int)*8 == typesize"},
        failure_case{"bits_int16", {"4", "32"}, unscaled, two, general, "sizeof(signed short int)*8 == typesize"},
        failure_case{"bits_uint64", {"5", "32"}, unscaled, two, general, "sizeof(unsigned long int)*8 == typesize"},
        failure_case{"bits_int64", {"6", "32"}, unscaled, two, general, "sizeof(signed long int)*8 == typesize"},
        failure_case{"bits_float", {"7", "64"}, unscaled, two, general, "sizeof(float)*8 == typesize"},
        failure_case{"bits_double", {"8", "32"}, unscaled, two, general, "sizeof(double)*8 == typesize"},
        failure_case{"length_uint16", {"3", "16"}, unscaled, "12345", general, length_rule},
        failure_case{"length_int16", {"4", "16"}, unscaled, "1", general, length_rule},
        failure_case{"length_uint64", {"5", "64"}, unscaled, "1234567", general, length_rule},
        failure_case{"length_int64", {"6", "64"}, unscaled, "1234567890", general, length_rule},
        failure_case{"length_float", {"7", "32"}, unscaled, "123456", general, length_rule},
        failure_case{"length_double", {"8", "64"}, unscaled, "1234", general, length_rule},
        failure_case{"unscaled_factor", {"4", "16"}, {"0", "2", "0"}, two, general, scaling_rule},
        failure_case{"unscaled_offset", {"4", "16"}, {"0", "1", "1e-300"}, two, general, scaling_rule},
        failure_case{"unscaled_nan_factor", {"4", "16"}, {"0", "nan", "0"}, two, general, scaling_rule},
        failure_case{"switch_2", {"4", "16"}, {"2", "1", "0"}, two, general, scaling_rule},
        failure_case{"switch_negative", {"4", "16"}, {"-1", "1", "0"}, two, general, scaling_rule},
        failure_case{"bits_not_a_number", {"4", "x16"}, unscaled, two, invalid, "stoi"},
        failure_case{"type_empty", {"", "16"}, unscaled, two, invalid, "stoi"},
        failure_case{"switch_two_signs", {"4", "16"}, {"+-1", "1", "0"}, two, invalid, "stoi"},
        failure_case{"type_above_int", {"2147483648", "16"}, unscaled, two, range, "stoi"},
        failure_case{"switch_below_int", {"4", "16"}, {"-2147483649", "1", "0"}, two, range, "stoi"},
        failure_case{"type_above_long", {"99999999999999999999", "16"}, unscaled, two, range, "stoi"},
        failure_case{"factor_not_a_number", {"4", "16"}, {"1", "abc", "0"}, two, invalid, "stod"},
        failure_case{"offset_empty", {"4", "16"}, {"1", "1", ""}, two, invalid, "stod"},
        failure_case{"factor_overflow", {"4", "16"}, {"1", "1e999", "0"}, two, range, "stod"},
        failure_case{"offset_underflow", {"4", "16"}, {"1", "1", "1e-400"}, two, range, "stod"},
        // The order of reading and testing: eleven nines fail before the
        // factor is read; all five numbers are read before any test; the
        // scaling switch is tested before the type, the type before its size
        // and the size before the block length.
        failure_case{"bits_before_factor", {"4", "99999999999"}, {"1", "x", "0"}, two, range, "stoi"},
        failure_case{"numbers_before_tests", {"9", "16"}, {"2", "x", "0"}, two, invalid, "stod"},
        failure_case{"switch_before_type", {"9", "16"}, {"2", "1", "0"}, two, general, scaling_rule},
        failure_case{"type_before_bits", {"9", "8"}, unscaled, two, general, dattype_rule},
        failure_case{"bits_before_length", {"3", "8"}, unscaled, "123", general,
                     "sizeof(unsigned short int)*8 == typesize"}),
    by_name{});

// Fields beyond the end of their key's field list fail, in the order the
// decoding reads them: the sample block first, then |CP, then |CR.
struct missing_case {
    std::string name;
    std::string cp, cr, cs;  // whole keys; empty: left out
    std::string message;
};

class missing_field_test : public reader_test, public testing::WithParamInterface<missing_case> {};

TEST_P(missing_field_test, fails_the_decoding) {
    raw::channel ch;
    ch.cp = GetParam().cp;
    ch.cr = GetParam().cr;
    ch.cs = GetParam().cs;
    const std::string path = write(ch.bytes());
    EXPECT_TRUE(fails_with<std::runtime_error>(GetParam().message, [&] { marlox m(path); }));
}

// A position is missing when the key has too few commas. "|CS,1,10,1;" has the positions 0 to 2,
// so 3 is missing. "|CP,1,16,1,2,4;" ends at position 4, so the type can be read and the bits
// cannot. "|CR,1,9,1,0.5;" ends at 3, just before the offset.
INSTANTIATE_TEST_SUITE_P(
    reader_test, missing_field_test,
    testing::Values(
        missing_case{"no_data_key", raw::cp(), raw::cr(), "", "field 3 of key |CS is missing"},
        missing_case{"data_key_without_comma", raw::cp(), raw::cr(), "|CS;", "field 3 of key |CS is missing"},
        missing_case{"data_key_with_two_fields", raw::cp(), raw::cr(), "|CS,1,10;",
                     "field 3 of key |CS is missing"},
        missing_case{"data_key_with_three_fields", raw::cp(), raw::cr(), "|CS,1,10,1;",
                     "field 3 of key |CS is missing"},
        // No number is read before the sample block.
        missing_case{"block_before_numbers", "|CP,1,1,x;", "", "|CS,1,10,1;", "field 3 of key |CS is missing"},
        missing_case{"no_type_key", "", raw::cr(), raw::cs(), "field 4 of key |CP is missing"},
        missing_case{"type_key_without_bits", "|CP,1,16,1,2,4;", raw::cr(), raw::cs(),
                     "field 5 of key |CP is missing"},
        missing_case{"no_scaling_key", raw::cp(), "", raw::cs(), "field 2 of key |CR is missing"},
        missing_case{"scaling_key_without_offset", raw::cp(), "|CR,1,9,1,0.5;", raw::cs(),
                     "field 4 of key |CR is missing"}),
    by_name{});

TEST_F(reader_test, decodes_blocks_at_any_alignment) {
    for (std::size_t shift = 0; shift < 8; ++shift) {
        raw::channel ch = double_channel({0.1, -3.5, 1e300});
        // The comment text stands before the data key, and each added "x" moves the block by one
        // byte. The length fields keep their number of digits over all eight steps, so the loop
        // meets every remainder of the position modulo 8.
        ch.cn = raw::cn({.comment = std::string(shift, 'x')});
        EXPECT_TRUE(same_values(values(load(ch.bytes()).get_data()), {0.1, -3.5, 1e300})) << "shift " << shift;
    }
}

// A file big enough to be read in pieces side by side and decoded in pieces
// on several threads: every sample distinct (so a piece that took the wrong
// bytes, or two pieces that overlap or leave a gap, shows), the block at an
// odd position, and a tail that fills no whole piece.
TEST_F(reader_test, reads_and_decodes_a_big_file_in_pieces_as_in_one) {
    constexpr std::size_t count = (std::size_t{5} << 20) + 12345;  // 40 MiB and more of int64
    std::string block(count * 8, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        const auto v = static_cast<std::int64_t>(i) - 7;
        // memcpy is used because the string's buffer is a char array; writing through an int64
        // pointer into it would break the aliasing rules.
        std::memcpy(block.data() + i * 8, &v, 8);
    }
    raw::channel ch;
    ch.cp = raw::cp({.type_code = "6", .bits = "64"});
    ch.cr = raw::cr({.trafo = "1", .factor = "0.1", .offset = "-0.3"});
    ch.cn = raw::cn({.comment = "odd"});
    ch.cs = raw::cs(block);
    const std::string bytes = ch.bytes();
    const marlox m = load(bytes);
    const std::span<const unsigned char> raw_bytes = m.get_rawdata();
    // This must be an ASSERT: the memcmp below reads bytes.size() bytes from both sides and would
    // run past a shorter buffer.
    ASSERT_EQ(raw_bytes.size(), bytes.size());
    EXPECT_EQ(std::memcmp(raw_bytes.data(), bytes.data(), bytes.size()), 0);
    const marlox::sample_vector& got = m.get_data();
    ASSERT_EQ(got.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        // The expected value follows the decoding's order, factor first and offset second. Sample
        // 0 is stored as -7 and comes out near -1.
        const double want = static_cast<double>(static_cast<std::int64_t>(i) - 7) * 0.1 + -0.3;
        if (!same(got[i], want)) {
            ADD_FAILURE() << std::setprecision(17) << "value " << i << " is " << got[i] << ", expected " << want;
            // One wrong value is enough to fail; going on could print millions of failures.
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// Number fields: exactly what std::stoi and std::stod give, in any locale.

struct number_outcome {
    // Like the kinds in the case tables, this points to a typeid object, so it outlives the
    // exception it was taken from. The message does not, which is why it is copied into a string.
    const std::type_info* kind = nullptr;  // null: a number was read
    std::string message;
    double value = 0;
};

template <class F>
number_outcome outcome_of(F&& read) {
    try {
        // An int converts to double without loss, so one outcome type serves both the integer and
        // the real conversions.
        return {nullptr, "", static_cast<double>(read())};
    } catch (const std::exception& e) {
        return {&typeid(e), e.what(), 0};
    }
}

testing::AssertionResult same_outcome(const number_outcome& got, const number_outcome& want) {
    // The first comparison settles equal pointers, two nulls included. The second compares the
    // types themselves, since the language does not promise a single type_info address per type.
    if (got.kind != want.kind && !(got.kind && want.kind && *got.kind == *want.kind))
        return testing::AssertionFailure() << "failed as " << (got.kind ? kind_name(*got.kind) : "nothing")
                                           << ", the standard conversion as "
                                           << (want.kind ? kind_name(*want.kind) : "nothing");
    if (got.message != want.message)
        return testing::AssertionFailure() << "message \"" << got.message << "\", expected \"" << want.message
                                           << "\"";
    if (!same(got.value, want.value))
        return testing::AssertionFailure() << std::setprecision(17) << "read " << got.value << ", expected "
                                           << want.value;
    return testing::AssertionSuccess();
}

std::string printable(const std::string& text) {
    std::string out;
    // The loop variable must be unsigned: a negative char would reach %02X as a large int and
    // print as FFFFFFC2 instead of C2. Four characters and the final zero fit easily into the
    // 8-byte buffer.
    for (const unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

// The value is still 7, for both conversions. It has to be defined above the two tables, because
// they copy it while they are initialized, and that happens in the order of definition.
const std::string long_text = std::string(100, '0') + "7";  // beyond any small buffer

// Only inputs are listed; what to expect comes from std::stoi at run time. The literals are split
// after an escape so that the next digit is not taken into it: "\0" "5" is a zero byte and a 5,
// while "\05" would be a single byte.
const std::vector<std::string> integer_texts = {
    "16", " 16", "\t\n\v\f\r 16", "+16", "-16", "16abc", "1 6", "16.9", "1e3", "x16", "", " ", "+", "-", "+-1",
    "0x10", "010", "2147483647", "2147483648", "-2147483648", "-2147483649", "99999999999",
    "9223372036854775807", "9223372036854775808", "99999999999999999999", "-99999999999999999999",
    "1\0" "2"s, "\0" "5"s, "\xC2\xA0" "5", long_text, std::string(63, ' ') + "5", std::string(64, ' ') + "5",
    std::string(65, ' ') + "-5"};

// The hexadecimal texts give exact values around the smallest doubles: 0x1p-1074 is the smallest
// one above zero, and 0x1p-1075 is half of it. The decimal ones stand close to the largest double,
// the smallest normal double and the point where results vanish.
const std::vector<std::string> real_texts = {
    "0.001", "1e-3", "1.0000000000000000E-03", " 1.5", "\t\n+1.5", "0.5s", "s0.5", "1,5", "-0", "-0.0", ".5",
    "5.", ".", "e5", "1e", "1e+", "1e+5x", "", " ", "+", "-",
    "inf", "-INF", "infinity", "INFINITYx", "infinit", "nan", "-NaN", "nan(123)", "nan(", "nanx",
    "0x1p-3", "0x1.8p1", "0X1P-1074", "0x1p-1074", "0x1p-1075", "0x1.8p-1074", "0x1p-1022", "0x", "0x.p1",
    "0x0.fffffffffffffp-1022",
    "1e308", "1.7976931348623157e308", "1.7976931348623159e308", "1e309", "-1e309", "1e99999",
    "1e-400", "-1e-400", "1e-99999", "4.9406564584124654e-324", "2.4703282292062328e-324", "1e-310", "1e-320",
    "2.2250738585072014e-308", "2.2250738585072011e-308", "0e-400", "0.0e-99999",
    "123456789012345678901234567890", "0." + std::string(100, '3'), long_text,
    std::string(70, ' ') + "2.5", "1.5\0" "7"s, "\0" "1"s, "1.5\xE2\x80\xAF"};

TEST(number_text_test, reads_integers_as_std_stoi_does) {
    for (const std::string& text : integer_texts)
        EXPECT_TRUE(same_outcome(outcome_of([&] { return marlox_detail::read_int(text); }),
                                 outcome_of([&] { return std::stoi(text); })))
            << "text \"" << printable(text) << "\"";
}

// std::stod follows the process locale, so the comparison needs "." as the decimal point. It
// relies on tests that change the locale having put the old one back.
TEST(number_text_test, reads_reals_as_std_stod_does) {
    for (const std::string& text : real_texts)
        EXPECT_TRUE(same_outcome(outcome_of([&] { return marlox_detail::read_double(text); }),
                                 outcome_of([&] { return std::stod(text); })))
            << "text \"" << printable(text) << "\"";
}

TEST(number_text_test, tells_underflow_as_glibc_reports_it) {
    // An inexact result below the smallest normal double is a range error;
    // an exact one is not.
    using marlox_detail::read_double;
    EXPECT_TRUE(fails_with<std::out_of_range>("stod", [] { read_double("1e-400"); }));
    // This decimal text is close to 2^-1074 but not equal to it, so the result is inexact and
    // counts as underflow. The hexadecimal text on the next line is exactly 2^-1074 and is read
    // without an error.
    EXPECT_TRUE(fails_with<std::out_of_range>("stod", [] { read_double("4.9406564584124654e-324"); }));
    EXPECT_EQ(read_double("0x1p-1074"), std::numeric_limits<double>::denorm_min());
    EXPECT_TRUE(fails_with<std::out_of_range>("stod", [] { read_double("1e309"); }));
    EXPECT_TRUE(fails_with<std::out_of_range>("stoi", [] { marlox_detail::read_int("2147483648"); }));
}

TEST(number_text_test, ignores_the_process_locale) {
    const auto loc = decimal_comma_locale();
    if (!loc) GTEST_SKIP() << "no locale with a decimal comma is installed (see locale -a)";
    // Proves that the locale is really in effect: std::stod stops at the "." and gives 1. Without
    // this check, the lines below could pass under a locale that changes nothing.
    ASSERT_EQ(std::stod("1.5"), 1.0) << "the locale's decimal comma is not in effect";
    EXPECT_EQ(marlox_detail::read_double("1.5"), 1.5);
    EXPECT_EQ(marlox_detail::read_double("1,5"), 1.0);
    EXPECT_EQ(marlox_detail::read_double("0x1.8p1"), 3.0);
    EXPECT_EQ(marlox_detail::read_int(" -1.234"), -1);
}

TEST_F(reader_test, reads_and_writes_numbers_alike_in_any_locale) {
    const auto loc = decimal_comma_locale();
    if (!loc) GTEST_SKIP() << "no locale with a decimal comma is installed (see locale -a)";
    raw::channel ch;
    ch.cd = raw::cd({.dt = "0.5"});
    ch.cb = raw::cb({.time_offset = "1.25"});
    ch.cr = raw::cr({.trafo = "1", .factor = "0.5", .offset = "0.25", .unit = "V"});
    ch.cs = raw::cs(raw::pack<std::int16_t>({1, 3}));
    const marlox m = load(ch.bytes());
    EXPECT_EQ(m.get_dt(), 0.5);
    EXPECT_EQ(m.get_time_offset(), 1.25);
    EXPECT_TRUE(same_values(values(m.get_data()), {0.75, 1.75}));
    const std::string out = tmp.file("out.csv");
    m.write_data(out, 2, 0);
    // The samples are 1 * 0.5 + 0.25 = 0.75 and 3 * 0.5 + 0.25 = 1.75, and the times are 1.25 and
    // 1.75. A writer bound to the locale would put out "1,25,0,75", where cells and decimals can
    // no longer be told apart.
    EXPECT_EQ(raw::read_file(out), "Time,Voltage_1\ns;V\n1.25,0.75\n1.75,1.75\n");
}

// ---------------------------------------------------------------------------
// Channel properties and time axis

TEST_F(reader_test, returns_texts_byte_for_byte) {
    raw::channel ch = double_channel({1.0});
    const std::string name = "  a b \xFF\x80\0z "s;
    ch.cn = raw::cn({.name = name});
    // The literal is split because "C" is a hex digit and would otherwise be taken into the
    // escape.
    ch.cr = raw::cr({.trafo = "0", .factor = "1", .offset = "0", .unit = "\xB0" "C"});
    // An empty unit is still a field, so the query returns an empty text. Only a key that ends
    // before position 5 makes it fail.
    ch.cd = raw::cd({.time_unit = ""});
    const marlox m = load(ch.bytes());
    EXPECT_EQ(m.get_name(), name);
    EXPECT_EQ(m.get_name().size(), name.size());
    EXPECT_EQ(m.get_unit(), "\xB0" "C");
    EXPECT_EQ(m.get_temp_unit(), "");
}

struct interval_case {
    std::string text;
    const std::type_info* kind;  // null: reads as `value`
    std::string message;
    double value;
};

class interval_test : public reader_test, public testing::WithParamInterface<interval_case> {};

TEST_P(interval_test, reads_the_interval_and_the_offset_as_std_stod) {
    raw::channel ch = double_channel({1.0});
    ch.cd = raw::cd({.dt = GetParam().text});
    ch.cb = raw::cb({.time_offset = GetParam().text});
    // Loading takes place outside the checks, as the constructor must accept these texts. They are
    // converted only when a query asks for them.
    const marlox m = load(ch.bytes());
    if (GetParam().kind) {
        EXPECT_TRUE(fails_with(*GetParam().kind, GetParam().message, [&] { m.get_dt(); }));
        EXPECT_TRUE(fails_with(*GetParam().kind, GetParam().message, [&] { m.get_time_offset(); }));
        // get_time reads both fields, so it fails with the same kind and message as the single
        // queries.
        EXPECT_TRUE(fails_with(*GetParam().kind, GetParam().message, [&] { m.get_time(); }));
        EXPECT_EQ(m.get_name(), "Voltage_1");  // a failed query leaves the reader usable
    } else {
        EXPECT_EQ(m.get_dt(), GetParam().value);
        EXPECT_EQ(m.get_time_offset(), GetParam().value);
    }
}

INSTANTIATE_TEST_SUITE_P(reader_test, interval_test,
                         testing::Values(interval_case{"1e-3", nullptr, "", 0.001},
                                         interval_case{"0.5s", nullptr, "", 0.5},
                                         interval_case{" 2.5E+00", nullptr, "", 2.5},
                                         interval_case{"0x1p-4", nullptr, "", 0.0625},
                                         interval_case{"s0.5", invalid, "stod", 0},
                                         interval_case{"", invalid, "stod", 0},
                                         interval_case{"1e999", range, "stod", 0},
                                         interval_case{"1e-400", range, "stod", 0}));

TEST_F(reader_test, computes_each_time_on_its_own) {
    // 10 * 0.1 is exactly 1; ten additions of 0.1 would give 0.9999999999999999.
    raw::channel ch;
    ch.cd = raw::cd({.dt = "0.1"});
    ch.cb = raw::cb({.time_offset = "0"});
    ch.cs = raw::cs(raw::pack<std::int16_t>({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    const auto t = values(load(ch.bytes()).get_time());
    ASSERT_EQ(t.size(), 11u);
    EXPECT_TRUE(same(t[3], 0.30000000000000004));
    EXPECT_TRUE(same(t[10], 1.0));
}

struct axis_case {
    std::string dt, offset;
    std::vector<double> times;  // for four samples
};

class axis_test : public reader_test, public testing::WithParamInterface<axis_case> {};

TEST_P(axis_test, starts_at_the_offset_and_steps_by_the_interval) {
    raw::channel ch;
    ch.cd = raw::cd({.dt = GetParam().dt});
    ch.cb = raw::cb({.time_offset = GetParam().offset});
    // The sample values do not matter here; the time axis takes only their number, four.
    ch.cs = raw::cs(raw::pack<std::int16_t>({9, 9, 9, 9}));
    EXPECT_TRUE(same_values(values(load(ch.bytes()).get_time()), GetParam().times));
}

// Times are offset + i * interval: -5 + 3 * 2 is 1. A negative interval counts down, and a zero
// interval repeats the offset. The zero in the second case must be a positive one, because same()
// compares bits.
INSTANTIATE_TEST_SUITE_P(reader_test, axis_test,
                         testing::Values(axis_case{"2", "-5", {-5, -3, -1, 1}},
                                         axis_case{"-0.5", "1", {1, 0.5, 0, -0.5}},
                                         axis_case{"0", "7", {7, 7, 7, 7}}));

TEST_F(reader_test, answers_an_empty_channel) {
    const marlox m = load(raw::channel{}.bytes());
    EXPECT_TRUE(m.get_time().empty());
    // The two queries differ on an empty channel: the times come back empty, while the samples
    // fail with the condition as the message.
    EXPECT_TRUE(fails_with<std::runtime_error>("datmes_.size() > 0", [&] { m.get_data(); }));
}

TEST_F(reader_test, reads_both_time_fields_also_without_samples) {
    raw::channel ch;
    ch.cb = raw::cb({.time_offset = "x"});
    const marlox m = load(ch.bytes());
    // There is no time to compute, but the bad offset must still be reported instead of an empty
    // result.
    EXPECT_TRUE(fails_with<std::invalid_argument>("stod", [&] { m.get_time(); }));
}

TEST_F(reader_test, reads_the_interval_before_the_offset) {
    raw::channel ch = double_channel({1.0});
    ch.cd = raw::cd({.dt = "x"});
    ch.cb = raw::cb({.time_offset = "1e999"});
    // Each field is given a different defect, so the kind of the failure tells which one was read
    // first: "x" is an invalid argument and "1e999" is out of range. The second half swaps them to
    // rule out a fixed preference for one kind.
    EXPECT_TRUE(fails_with<std::invalid_argument>("stod", [&] { load(ch.bytes()).get_time(); }));
    ch.cd = raw::cd({.dt = "1e999"});
    ch.cb = raw::cb({.time_offset = "x"});
    EXPECT_TRUE(fails_with<std::out_of_range>("stod", [&] { load(ch.bytes()).get_time(); }));
}

// Queries whose field lies beyond the end of its key's field list.
struct short_key_case {
    std::string name;
    // A mark for "keep" is needed because an empty text already means that the key is left out of
    // the file.
    std::string cd, cr, cn, cb;  // whole keys; "=" keeps the default key
    std::function<void(const marlox&)> query;
    std::string message;
};

class short_key_test : public reader_test, public testing::WithParamInterface<short_key_case> {};

TEST_P(short_key_test, fails_the_query_naming_key_and_position) {
    raw::channel ch = double_channel({1.0});
    const auto& c = GetParam();
    if (c.cd != "=") ch.cd = c.cd;
    if (c.cr != "=") ch.cr = c.cr;
    if (c.cn != "=") ch.cn = c.cn;
    if (c.cb != "=") ch.cb = c.cb;
    // The load must succeed: the |CR used below still has switch, factor and offset, and the
    // decoding needs nothing from the other three keys. So the failure belongs to the query alone.
    const marlox m = load(ch.bytes());
    EXPECT_TRUE(fails_with<std::runtime_error>(c.message, [&] { c.query(m); }));
}

// Positions count from 0 after the code. "|CD,1,9,0.5,1,1;" ends at position 4, one short of the
// time unit, and the |Cb of the offset case ends at 10, one short of the offset. The last case
// lacks both time fields and must name the interval, which is read first.
INSTANTIATE_TEST_SUITE_P(
    reader_test, short_key_test,
    testing::Values(
        short_key_case{"interval", "|CD,1,9;", "=", "=", "=", [](const marlox& m) { m.get_dt(); },
                       "field 2 of key |CD is missing"},
        short_key_case{"time_unit", "|CD,1,9,0.5,1,1;", "=", "=", "=", [](const marlox& m) { m.get_temp_unit(); },
                       "field 5 of key |CD is missing"},
        short_key_case{"unit", "=", "|CR,1,9,0,1,0,1,1;", "=", "=", [](const marlox& m) { m.get_unit(); },
                       "field 7 of key |CR is missing"},
        short_key_case{"name", "=", "=", "", "=", [](const marlox& m) { m.get_name(); },
                       "field 6 of key |CN is missing"},
        short_key_case{"offset", "=", "=", "=", "|Cb,1,9,1,0,1,1,0,0,0,0,1;",
                       [](const marlox& m) { m.get_time_offset(); }, "field 11 of key |Cb is missing"},
        short_key_case{"time_axis", "=", "=", "=", "", [](const marlox& m) { m.get_time(); },
                       "field 11 of key |Cb is missing"},
        short_key_case{"time_axis_interval_first", "|CD,1,9;", "=", "=", "",
                       [](const marlox& m) { m.get_time(); }, "field 2 of key |CD is missing"}),
    by_name{});

// ---------------------------------------------------------------------------
// Pipeline steps: each runs once, in the constructor.

TEST_F(reader_test, refuses_to_run_a_pipeline_step_twice) {
    marlox m = load(double_channel({1.5, 2.5}).bytes());
    // Each step demands that the store it fills is still empty. The constructor has run all three
    // on a file with samples, so every store is full and the broken condition is the message.
    EXPECT_TRUE(fails_with<std::runtime_error>("datasec_.size() == 0", [&] { m.find_markers(); }));
    EXPECT_TRUE(fails_with<std::runtime_error>("segments_.size() == 0", [&] { m.split_segments(); }));
    EXPECT_TRUE(fails_with<std::runtime_error>("datmes_.size() == 0", [&] { m.convert_data(false); }));
    // The refused calls must leave the decoded samples as they were.
    EXPECT_TRUE(same_values(values(m.get_data()), {1.5, 2.5}));
}

TEST_F(reader_test, reports_the_sample_count_only_when_asked) {
    const std::string path = write(raw::channel{}.bytes());
    // Each capture ends when its text is fetched, so the second report below needs a capture of
    // its own.
    testing::internal::CaptureStdout();
    marlox m(path);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // An empty channel leaves the decoding's precondition intact, so it can
    // run once more, with the report.
    testing::internal::CaptureStdout();
    m.convert_data(true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "length of data: 0\n");
}

// ---------------------------------------------------------------------------
// The table writer

// The channel of the worked example: P1 in bar, 0.001 s apart from 0.
raw::channel worked_example() {
    // Both samples are exact in binary, so the tables with 3 and 9 decimals show them without
    // rounding.
    raw::channel ch = double_channel({1.5, -2.25});
    ch.cd = raw::cd({.dt = "0.001", .time_unit = "s"});
    ch.cb = raw::cb({.time_offset = "0"});
    ch.cr = raw::cr({.trafo = "0", .factor = "1", .offset = "0", .unit = "bar"});
    ch.cn = raw::cn({.name = "P1"});
    return ch;
}

std::string spaces(std::size_t n) { return std::string(n, ' '); }

TEST_F(reader_test, writes_the_padded_table) {
    const std::string out = tmp.file("out.txt");
    // The arguments are the path, the number of decimals and the column width. Each cell is padded
    // on the left to 25 characters: "0.000000000" has 11, hence 14 spaces, and "-2.250000000" has
    // 12, hence 13.
    load(worked_example().bytes()).write_data(out, 9, 25);
    EXPECT_EQ(raw::read_file(out), spaces(21) + "Time" + spaces(23) + "P1\n" +         //
                                       spaces(24) + "s" + spaces(22) + "bar\n" +        //
                                       spaces(14) + "0.000000000" + spaces(14) + "1.500000000\n" +
                                       spaces(14) + "0.001000000" + spaces(13) + "-2.250000000\n");
}

class comma_layout_test : public reader_test, public testing::WithParamInterface<int> {};

TEST_P(comma_layout_test, joins_cells_with_commas_and_the_units_with_a_semicolon) {
    const std::string out = tmp.file("out.csv");
    load(worked_example().bytes()).write_data(out, 3, GetParam());
    EXPECT_EQ(raw::read_file(out), "Time,P1\ns;bar\n0.000,1.500\n0.001,-2.250\n");
}

// A width of zero or less selects the comma layout. The smallest int is included because it has no
// positive counterpart, so code that negates the width would overflow on it.
INSTANTIATE_TEST_SUITE_P(reader_test, comma_layout_test, testing::Values(0, -3, std::numeric_limits<int>::min()));

TEST_F(reader_test, rounds_to_the_precision_as_printf_does) {
    raw::channel ch = double_channel({1.5, 2.5, 2, -0.5, 0.125});
    ch.cd = raw::cd({.dt = "1"});
    const marlox m = load(ch.bytes());
    const std::string out = tmp.file("out.csv");
    m.write_data(out, 0, 0);
    // Exact ties go to the even digit: 1.5 and 2.5 both give 2, and 0.125 gives 0.12 with two
    // decimals further down. -0.5 rounds to zero but keeps its sign, so the cell is "-0".
    EXPECT_EQ(raw::read_file(out), "Time,Voltage_1\ns;V\n0,2\n1,2\n2,2\n3,-0\n4,0\n");
    m.write_data(out, 9, 0);
    EXPECT_EQ(raw::read_file(out),
              "Time,Voltage_1\ns;V\n0.000000000,1.500000000\n1.000000000,2.500000000\n2.000000000,2.000000000\n"
              "3.000000000,-0.500000000\n4.000000000,0.125000000\n");
    m.write_data(out, 2, 0);
    EXPECT_EQ(raw::read_file(out), "Time,Voltage_1\ns;V\n0.00,1.50\n1.00,2.50\n2.00,2.00\n3.00,-0.50\n4.00,0.12\n");
}

TEST_F(reader_test, writes_cells_wider_than_the_column_whole) {
    const std::string name(30, 'N');
    // With nine decimals, 1e15 takes 26 characters, one more than the column, and -1e300 takes
    // 312, which still fits the buffer below. Infinity and NaN are shorter and get padded like any
    // other cell.
    raw::channel ch = double_channel({1e15, -1e300, inf, nan});
    ch.cn = raw::cn({.name = name});
    const std::string out = tmp.file("out.txt");
    load(ch.bytes()).write_data(out, 9, 25);
    char huge[400];
    std::snprintf(huge, sizeof huge, "%.9f", -1e300);
    // The width is a minimum: a longer cell is neither cut nor set apart, so the 30-character name
    // follows "Time" directly.
    EXPECT_EQ(raw::read_file(out), spaces(21) + "Time" + name + "\n" +                  //
                                       spaces(24) + "s" + spaces(24) + "V\n" +          //
                                       spaces(14) + "0.000000000" + "1000000000000000.000000000\n" +
                                       spaces(14) + "0.001000000" + huge + "\n" +       //
                                       spaces(14) + "0.002000000" + spaces(22) + "inf\n" +
                                       spaces(14) + "0.003000000" + spaces(22) + "nan\n");
}

TEST_F(reader_test, writes_one_sample_at_the_time_offset) {
    raw::channel ch = double_channel({3.0});
    ch.cb = raw::cb({.time_offset = "-1.5"});
    const std::string out = tmp.file("out.csv");
    load(ch.bytes()).write_data(out, 1, 0);
    EXPECT_EQ(raw::read_file(out), "Time,Voltage_1\ns;V\n-1.5,3.0\n");
}

TEST_F(reader_test, writes_the_time_axis_of_get_time) {
    raw::channel ch = double_channel({0, 0, 0});
    ch.cd = raw::cd({.dt = "0.5"});
    ch.cb = raw::cb({.time_offset = "-1"});
    const std::string out = tmp.file("out.txt");
    load(ch.bytes()).write_data(out, 9, 14);
    // With a width of 14, "-1.000000000" gets 2 spaces and "0.000000000" gets 3. The last time is
    // -1 + 2 * 0.5, a positive zero, so it shows no minus sign.
    EXPECT_EQ(raw::read_file(out), spaces(10) + "Time" + spaces(5) + "Voltage_1\n" +  //
                                       spaces(13) + "s" + spaces(13) + "V\n" +        //
                                       "  -1.000000000   0.000000000\n"               //
                                       "  -0.500000000   0.000000000\n"               //
                                       "   0.000000000   0.000000000\n");
}

TEST_F(reader_test, writes_a_table_larger_than_its_buffer_as_printf_would) {
    // 150000 lines of 51 bytes: more than the writer's 4 MiB block.
    const std::size_t n = 150'000;
    std::string block;
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (std::size_t i = 0; i < n; ++i) {
        // The fixed start value makes every run use the same samples. The arithmetic is unsigned,
        // so it wraps around without undefined behaviour.
        state = state * 6364136223846793005u + 1442695040888963407u;
        // The shift leaves 53 bits, which a double holds exactly. The result lies between -4000
        // and about 9,003,200, so with nine decimals every cell stays within 25 characters and
        // every line has 51 bytes.
        const double v = static_cast<double>(static_cast<std::int64_t>(state >> 11)) * 1e-9 - 4e3;
        block.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    raw::channel ch = double_channel({});
    ch.cd = raw::cd({.dt = "1e-4"});
    ch.cs = raw::cs(block);
    const marlox m = load(ch.bytes());
    const auto t = values(m.get_time());
    const auto& v = m.get_data();
    std::string want;
    char line[128];
    // The expected text comes from snprintf, line by line, so the writer's own formatting is
    // checked against the C library over the whole table of about 7.6 million bytes.
    std::snprintf(line, sizeof line, "%25s%25s\n%25s%25s\n", "Time", "Voltage_1", "s", "V");
    want += line;
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(line, sizeof line, "%25.9f%25.9f\n", t[i], v[i]);
        want += line;
    }
    const std::string out = tmp.file("big.txt");
    m.write_data(out, 9, 25);
    const std::string got = raw::read_file(out);
    ASSERT_EQ(got.size(), want.size());
    // A plain comparison instead of EXPECT_EQ, which would print both tables of several megabytes
    // on failure.
    EXPECT_TRUE(got == want);
}

TEST_F(reader_test, truncates_an_existing_longer_file) {
    // The old content is far longer than the new table, so any of it left behind would show up in
    // the comparison.
    const std::string out = tmp.write("out.csv", std::string(10000, 'o'));
    load(worked_example().bytes()).write_data(out, 3, 0);
    EXPECT_EQ(raw::read_file(out), "Time,P1\ns;bar\n0.000,1.500\n0.001,-2.250\n");
}

TEST_F(reader_test, writes_to_the_path_up_to_its_first_zero_byte) {
    const std::string out = tmp.file("out.csv");
    load(worked_example().bytes()).write_data(out + "\0.ignored"s, 3, 0);
    EXPECT_EQ(raw::read_file(out), "Time,P1\ns;bar\n0.000,1.500\n0.001,-2.250\n");
}

// Output that cannot be written fails as a stream failure naming the path
// and the system's reason.
struct write_failure_case {
    std::string name;
    std::string path;  // "@" stands for the test's directory
    int err;
};

class write_failure_test : public reader_test, public testing::WithParamInterface<write_failure_case> {};

TEST_P(write_failure_test, fails_naming_path_and_reason) {
    std::string path = GetParam().path;
    // The table of cases is built without knowing any test's directory, so the mark is replaced
    // here, once the fixture has made it.
    if (path.starts_with("@")) path.replace(0, 1, tmp.path());
    if (path == "/dev/full" && !std::filesystem::exists(path)) GTEST_SKIP() << "no /dev/full here";
    const marlox m = load(worked_example().bytes());
    // The message names the path that was used: up to its first zero byte.
    const std::string message =
        "cannot write '" + path.substr(0, path.find('\0')) + "': " + std::strerror(GetParam().err);
    EXPECT_TRUE(fails_with<marlox_write_error>(message, [&] { m.write_data(path, 9, 25); }));
    try {
        m.write_data(path, 9, 25);
    } catch (const std::ios_base::failure& e) {  // the kind the Python module maps to OSError
        // The handler catches the standard base class, as a caller that does not know
        // marlox_write_error would. The cast to a reference throws std::bad_cast if the object is
        // of another type, which also fails the test.
        EXPECT_EQ(dynamic_cast<const marlox_write_error&>(e).error_number(), GetParam().err);
    }
}

// The first four cases fail when the file is opened. /dev/full can be opened and refuses the data
// with ENOSPC, so it covers a failure that shows only when the table is written out.
INSTANTIATE_TEST_SUITE_P(reader_test, write_failure_test,
                         testing::Values(write_failure_case{"missing_directory", "@/missing/out.csv", ENOENT},
                                         write_failure_case{"directory", "@", EISDIR},
                                         write_failure_case{"empty_path", "", ENOENT},
                                         write_failure_case{"zero_byte_path", "@/missing/x.csv\0tail"s, ENOENT},
                                         write_failure_case{"full_disk", "/dev/full", ENOSPC}),
                         by_name{});

TEST_F(reader_test, leaves_the_output_alone_when_a_time_field_fails) {
    struct bad_time {
        std::string cd, cb;
        const std::type_info* kind;
        std::string message;
    };
    // Each case spoils one thing the table needs: the interval, the offset, the |Cb key's length
    // and, in the last one, the time unit for the header. All of them must be found before the
    // output file is opened, because opening it truncates it.
    const std::vector<bad_time> cases = {
        {raw::cd({.dt = "x"}), raw::cb(), invalid, "stod"},
        {raw::cd(), raw::cb({.time_offset = "1e999"}), range, "stod"},
        {raw::cd(), "|Cb,1,9,1;", general, "field 11 of key |Cb is missing"},
        {"|CD,1,9,0.5;", raw::cb(), general, "field 5 of key |CD is missing"},
    };
    for (const auto& c : cases) {
        raw::channel ch = double_channel({1.0});
        ch.cd = c.cd;
        ch.cb = c.cb;
        const marlox m = load(ch.bytes());
        const std::string old_file = tmp.write("old.csv", "old table\n");
        const std::string new_file = tmp.file("new.csv");
        EXPECT_TRUE(fails_with(*c.kind, c.message, [&] { m.write_data(old_file, 9, 25); }));
        EXPECT_EQ(raw::read_file(old_file), "old table\n");
        EXPECT_TRUE(fails_with(*c.kind, c.message, [&] { m.write_data(new_file, 9, 25); }));
        // No file may appear either: a failed call must not leave an empty table behind.
        EXPECT_FALSE(std::filesystem::exists(new_file));
    }
}

TEST_F(reader_test, refuses_to_write_an_empty_channel_before_anything_else) {
    raw::channel ch;
    // The interval is unreadable on purpose. If the writer read it before testing for samples, the
    // failure would be an invalid argument from stod instead of the expected condition.
    ch.cd = raw::cd({.dt = "x"});
    const marlox m = load(ch.bytes());
    const std::string old_file = tmp.write("old.csv", "old table\n");
    EXPECT_TRUE(fails_with<std::runtime_error>("datmes_.size() > 0", [&] { m.write_data(old_file, 9, 25); }));
    EXPECT_EQ(raw::read_file(old_file), "old table\n");
    const std::string new_file = tmp.file("new.csv");
    EXPECT_TRUE(fails_with<std::runtime_error>("datmes_.size() > 0", [&] { m.write_data(new_file, 9, 25); }));
    EXPECT_FALSE(std::filesystem::exists(new_file));
}


#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;  // the sanitizer's own mappings need address space
#else
constexpr bool sanitized = false;
#endif

std::size_t open_descriptors() {
    // Going through the directory opens a descriptor that is itself listed, so the count is one
    // too high. That happens on each call alike, which is why only the difference between two
    // counts means anything.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator()));
}

// Runs in a child process: nearly all address space used up, the writer
// cannot have its buffer. Exits 0 when the failure came before the file was
// truncated and left no descriptor open.
[[noreturn]] void write_with_little_memory(const marlox& m, const std::string& old_file) {
    const std::size_t fds = open_descriptors();
    long pages = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    // Each step that can go wrong has an exit code of its own, from 3 to 7, so the status of the
    // child tells how far it got. _Exit ends the process at once, without running destructors or
    // exit handlers.
    if (!statm || std::fscanf(statm, "%ld", &pages) != 1) std::_Exit(3);
    std::fclose(statm);
    // The first number in statm is the size of the address space in pages. The limit is that size
    // plus 1 MiB, which is less than the writer's 4 MiB block, so the allocation must fail while
    // small ones can still succeed.
    const rlim_t limit =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{1} << 20);
    const struct rlimit rl = {limit, limit};
    if (::setrlimit(RLIMIT_AS, &rl) != 0) std::_Exit(4);
    try {
        m.write_data(old_file, 9, 25);
        std::_Exit(5);  // the limit left room for the buffer after all
    } catch (const std::bad_alloc&) {
    }
    // A writer that had opened the file before asking for its buffer could leave the descriptor
    // behind, and the count would then be higher.
    if (open_descriptors() != fds) std::_Exit(6);
    std::_Exit(raw::read_file(old_file) == "old table\n" ? 0 : 7);
}

TEST_F(reader_test, leaves_the_output_alone_when_memory_runs_out) {
    if (sanitized) GTEST_SKIP() << "address space limits do not mix with the sanitizers";
    // A child started afresh: earlier tests' freed blocks, kept for reuse,
    // would otherwise hand write_data its buffer without new memory.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const marlox m = load(worked_example().bytes());
    const std::string old_file = tmp.write("old.csv", "old table\n");
    // In the threadsafe style the child runs this test again from its start, so it builds its own
    // reader and its own old file before it reaches this statement. The empty pattern accepts any
    // output on stderr; only the exit code decides.
    EXPECT_EXIT(write_with_little_memory(m, old_file), testing::ExitedWithCode(0), "");
}

}  // namespace
