// libFuzzer target: the bounded reader's options for files from the field
// (salvage_cut, field_types) against a model.
//
// The input chooses a channel: its sample type (the type table's and the
// field's), its scaling, a few header texts and its samples (the input's own
// bytes). The whole file must read with the options, its samples those of
// the model's decoding bit for bit; then the file is cut at every length:
// once its first sample byte is in, every cut reads, its samples the first
// whole samples of the file's, bit for bit, and declared_samples() the
// whole file's count; cut before that, it may fail but never crash.
//
// The input read as a raw file itself, through a reader with either option,
// must construct or fail as the marlox class does, and give the same
// samples, unless the file is what the option is for (cut short, of a field
// type): the options change nothing else.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <iterator>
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
using fuzz_support::run;

const marlox_bounded::options field_files{.salvage_cut = true, .field_types = true};

bool same_bits(const double* a, const double* b, std::size_t n) {
    return n == 0 || std::memcmp(a, b, n * sizeof *a) == 0;
}

// The input, taken from the front: a byte at a time for the choices.
struct input {
    const std::uint8_t* data;
    std::size_t size;
    std::uint8_t take() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    // Up to 12 bytes of text; none of them "|" or ";", which would end the
    // key or begin another.
    std::string text() {
        const std::size_t n = take() % 13;
        std::string out;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t c = take();
            out += static_cast<char>(c == '|' || c == ';' ? 'x' : c);
        }
        return out;
    }
};

struct type_row {
    int code, bits;
    std::size_t bytes;
};
constexpr type_row types[] = {{1, 8, 1}, {2, 8, 1}, {3, 16, 2}, {4, 16, 2}, {5, 32, 4}, {6, 32, 4},
                              {5, 64, 8}, {6, 64, 8}, {7, 32, 4}, {8, 64, 8}};

// A sample of the row's type at p, as a double, the model's own decoding.
double value_of(const type_row& t, const unsigned char* p) {
    auto get = [p](auto v) {
        std::memcpy(&v, p, sizeof v);
        return static_cast<double>(v);
    };
    switch (t.code) {
        case 1: return get(std::uint8_t{});
        case 2: return get(std::int8_t{});
        case 3: return get(std::uint16_t{});
        case 4: return get(std::int16_t{});
        case 5: return t.bits == 32 ? get(std::uint32_t{}) : get(std::uint64_t{});
        case 6: return t.bits == 32 ? get(std::int32_t{}) : get(std::int64_t{});
        case 7: return get(float{});
        default: return get(double{});
    }
}

// A key with its version and its true length, as writers frame it.
std::string framed(const char* code, const std::vector<std::string>& body) {
    std::string joined;
    for (std::size_t i = 0; i < body.size(); ++i) joined += (i ? "," : "") + body[i];
    return std::string("|") + code + ",1," + std::to_string(joined.size()) + "," + joined + ";";
}

std::string length_of(const std::string& s) { return std::to_string(s.size()); }

std::vector<double> all_samples(const marlox_bounded& b) {
    std::vector<double> v(b.get_sample_count());
    b.read_samples(0, v.size(), v.data());
    return v;
}

// The file's bytes, cut from the end down, one length at a time.
void cut_down(const std::string& path, const std::string& whole, std::size_t block_at, std::size_t sample_bytes,
              std::size_t count, const std::vector<double>& want, std::size_t block) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) fault("cannot open " + path);
    for (std::size_t n = whole.size(); n-- > 0;) {
        if (::ftruncate(fd, static_cast<off_t>(n)) != 0) fault("cannot cut " + path);
        std::optional<marlox_bounded> b;
        const outcome o = run([&] { b.emplace(path, field_files, block); });
        if (n <= block_at) continue;  // the sample block has not begun: anything but a crash
        const std::string at = "cut to " + std::to_string(n) + " bytes: ";
        expect(o.kind == "ok", at + o.kind + " '" + o.message + "'");
        const std::size_t kept = (n - block_at) / sample_bytes;
        expect(b->get_sample_count() == kept, at + "sample count " + std::to_string(b->get_sample_count()) +
                                                  " instead of " + std::to_string(kept));
        expect(b->declared_samples() == std::optional<std::uint64_t>(count), at + "declared samples");
        std::vector<double> got;
        expect(run([&] { got = all_samples(*b); }).kind == "ok", at + "samples do not read");
        expect(same_bits(got.data(), want.data(), kept), at + "not the whole file's first samples");
    }
    ::close(fd);
}

// The input as a raw file of its own, through a reader with each option:
// what it reads, it reads as the marlox class unless the file is cut (the
// salvage) or of a field type (the types); what it refuses, it refuses as
// the marlox class, but for what the option is for.
void as_raw_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
    fuzz_support::write_file(path, data, size);
    std::unique_ptr<const marlox> m;
    const outcome want = run([&] { m = std::make_unique<const marlox>(path); });
    const bool type_refused = want.message == "dattype > 2 && dattype < 9" ||
                              want.message == "sizeof(unsigned long int)*8 == typesize" ||
                              want.message == "sizeof(signed long int)*8 == typesize";
    for (const bool salvage : {true, false}) {
        const std::string label = salvage ? "salvage_cut: " : "field_types: ";
        std::optional<marlox_bounded> b;
        const outcome got = run([&] {
            b.emplace(path, marlox_bounded::options{.salvage_cut = salvage, .field_types = !salvage}, 7);
        });
        if (!b) {
            if (!salvage && type_refused && got.message == "length of buffer is not a multiple of size of datatype")
                continue;  // a 32-bit field type whose block does not split
            fuzz_support::expect_alike(got, want, label + "construction", "bounded", "marlox");
            continue;
        }
        std::vector<double> v;
        expect(run([&] { v = all_samples(*b); }).kind == "ok", label + "the samples of a file that constructs");
        const int code = b->get_type_code(), bits = b->get_type_bits();
        const bool field_type = code == 1 || code == 2 || ((code == 5 || code == 6) && bits == 32);
        expect(salvage || !b->declared_samples(), label + "read as cut");
        if (salvage ? b->declared_samples().has_value() : field_type) continue;
        // get_data() refuses a channel without samples.
        expect(m && m->get_sample_count() == v.size() && (v.empty() || same_bits(v.data(), m->get_data().data(), v.size())),
               label + "a file the option is not for reads otherwise than with the marlox class");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz_support::work_dir dir({"whole.raw", "in.raw"});
    static const std::string whole_path = dir.file("whole.raw");
    as_raw_file(dir.file("in.raw"), data, size);

    input in{data, size};
    const type_row t = types[in.take() % std::size(types)];
    static const char* const factors[] = {"1", "0.5", "3.0518509475997192E-04", "-2", "1e300", "0"};
    static const char* const offsets[] = {"0", "-1.25", "1e-300", "7"};
    const std::uint8_t s = in.take();
    const bool scaled = (s & 1) != 0;
    const std::string factor = scaled ? factors[(s >> 1) % std::size(factors)] : "1";
    const std::string offset = scaled ? offsets[(s >> 4) % std::size(offsets)] : "0";
    static const std::size_t blocks[] = {3, 5, 64, marlox_bounded::default_block_bytes};
    const std::size_t block = blocks[in.take() % std::size(blocks)];
    const std::string name = in.text(), unit = in.text();

    // The rest is the samples, whole ones, at most 512 bytes of them: every
    // length is cut, so the file's length is the input's cost.
    const std::size_t count = std::min<std::size_t>(in.size, 512) / t.bytes;
    const std::string samples(reinterpret_cast<const char*>(in.data), count * t.bytes);
    std::vector<double> want(count);
    const double f = std::stod(factor), o = std::stod(offset);
    for (std::size_t k = 0; k < count; ++k)
        want[k] = value_of(t, reinterpret_cast<const unsigned char*>(samples.data()) + k * t.bytes) * f + o;

    const std::string head =
        framed("CF", {"1"}) + framed("CK", {"1", "1"}) +
        framed("CD", {"1.0000000000000000E-03", "1", "1", "s", "0", "0", "0"}) +
        framed("NT", {"15", "3", "2024", "10", "30", "12.5"}) +
        framed("CP", {"1", std::to_string(t.bytes), std::to_string(t.code), std::to_string(t.bits), "0", "0", "1",
                      "0"}) +
        framed("Cb", {"1", "0", "1", "1", "0", "0", "0", "0", "1", "0", "0", ""}) +
        framed("CR", {scaled ? "1" : "0", factor, offset, "1", length_of(unit), unit}) +
        framed("CN", {"0", "0", "0", length_of(name), name, "0", ""});
    const std::string data_key_head = "|CS,1," + std::to_string(2 + samples.size()) + ",1,";
    const std::string whole = head + data_key_head + samples + ";";
    const std::size_t block_at = head.size() + data_key_head.size();
    fuzz_support::write_file(whole_path, whole.data(), whole.size());

    std::optional<marlox_bounded> b;
    const outcome o_whole = run([&] { b.emplace(whole_path, field_files, block); });
    expect(o_whole.kind == "ok", "the whole file: " + o_whole.kind + " '" + o_whole.message + "'");
    expect(!b->declared_samples(), "the whole file read as cut");
    expect(b->get_sample_count() == count, "the whole file's sample count");
    std::vector<double> got = all_samples(*b);
    expect(same_bits(got.data(), want.data(), count), "the whole file's samples against the model");
    cut_down(whole_path, whole, block_at, t.bytes, count, want, block);
    return 0;
}
