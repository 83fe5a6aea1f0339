// libFuzzer target: what marlox-info shows for the fuzzer's bytes.
//
// The bytes go in three ways: as a raw file through marlox_info::inspect and
// both output forms, as a text through both escapers, and as doubles through
// the shortest-number writer. Every shown text must decode back to exactly
// the stored bytes (the text block's \xHH escapes, JSON's \uXXXX with lone
// \udcHH for bytes that are not UTF-8), every shown number must read back to
// the same double, and the summary must agree with the reader's own answers:
// its fields, and the start time, comment and completeness worked out again
// from the reader's field lists and the file's bytes. The bounded reader's
// summary of the same file, from its keys and then with the value range
// streamed, must be the same.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include <marlox/bounded.hpp>
#include <marlox/marlox.hpp>
#include <marlox/summary.hpp>

namespace {

using fuzz_support::fault;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool printable(unsigned char b) { return b >= 0x20 && b < 0x7F; }

// The bytes behind a text written by append_escaped; faults on anything it
// could not have written.
std::string unescape_text(std::string_view shown) {
    std::string out;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const char c = shown[i];
        if (!printable(static_cast<unsigned char>(c))) fault("a text shows a byte that is not printable");
        if (c == '"') fault("a text shows a bare double quote");
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i + 1 >= shown.size()) fault("a text ends in a lone backslash");
        const char e = shown[++i];
        if (e == '\\' || e == '"') {
            out += e;
        } else if (e == 'x' && i + 2 < shown.size() && hex_value(shown[i + 1]) >= 0 &&
                   hex_value(shown[i + 2]) >= 0) {
            const int b = hex_value(shown[i + 1]) * 16 + hex_value(shown[i + 2]);
            if (printable(static_cast<unsigned char>(b)) && b != '\\' && b != '"')
                fault("a printable byte is escaped");
            out += static_cast<char>(b);
            i += 2;
        } else {
            fault("a text holds an unknown escape");
        }
    }
    return out;
}

void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The bytes behind a JSON string as Python reads it and encodes it back with
// "surrogateescape"; faults on what JSON or that encoding would refuse.
std::string decode_json_string(std::string_view shown) {
    if (shown.size() < 2 || shown.front() != '"' || shown.back() != '"') fault("a JSON string is not quoted");
    shown = shown.substr(1, shown.size() - 2);
    std::string out;
    auto unit = [&](std::size_t& i) -> unsigned {
        if (i + 5 >= shown.size() || shown[i] != '\\' || shown[i + 1] != 'u')
            fault("a JSON string holds a broken \\u escape");
        unsigned u = 0;
        for (std::size_t k = 2; k < 6; ++k) {
            const int h = hex_value(shown[i + k]);
            if (h < 0) fault("a JSON \\u escape has no four lower-case hex digits");
            u = u * 16 + static_cast<unsigned>(h);
        }
        i += 6;
        return u;
    };
    for (std::size_t i = 0; i < shown.size();) {
        const char c = shown[i];
        if (!printable(static_cast<unsigned char>(c))) fault("a JSON string holds a raw byte that is not printable");
        if (c == '"') fault("a JSON string holds a bare double quote");
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 >= shown.size()) fault("a JSON string ends in a lone backslash");
        const char e = shown[i + 1];
        const char* simple = std::strchr("\"\\nrtbf", e);
        if (e != 'u' && simple) {
            static const char plain[] = "\"\\\n\r\t\b\f";
            out += plain[simple - "\"\\nrtbf"];
            i += 2;
            continue;
        }
        const unsigned u = unit(i);
        if (u >= 0xD800 && u < 0xDC00) {
            if (shown.substr(i, 2) != "\\u") fault("a high surrogate without its low half");
            const unsigned low = unit(i);
            if (low < 0xDC00 || low >= 0xE000) fault("a high surrogate without its low half");
            put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        } else if (u >= 0xDC00 && u < 0xE000) {
            if (u < 0xDC80 || u > 0xDCFF) fault("a lone surrogate that stands for no byte");
            out += static_cast<char>(u - 0xDC00);
        } else {
            put_utf8(out, u);
        }
    }
    return out;
}

void check_text_round_trip(std::string_view bytes) {
    std::string shown;
    marlox_info::append_escaped(shown, bytes);
    if (unescape_text(shown) != bytes) fault("a text does not come back from the text block");
    std::string json;
    marlox_info::append_json_string(json, bytes);
    if (decode_json_string(json) != bytes) fault("a text does not come back from JSON");
}

void check_number(double x) {
    std::string shown;
    marlox_info::append_shortest(shown, x);
    if (std::isnan(x)) {
        if (shown != "nan") fault("a NaN is not shown as nan");
        return;
    }
    char* end = nullptr;
    const double back = std::strtod(shown.c_str(), &end);
    if (end != shown.c_str() + shown.size() || std::memcmp(&back, &x, sizeof x) != 0)
        fault("the number " + shown + " does not read back to its double");
}

bool same(const std::optional<double>& a, double b) {
    return a && (std::memcmp(&*a, &b, sizeof b) == 0 || (std::isnan(*a) && std::isnan(b)));
}

bool same_value(double a, double b) { return same(a, b); }
bool same_value(int a, int b) { return a == b; }
bool same_value(const std::string& a, const std::string& b) { return a == b; }

// A field of the summary against the reader's query: the same value, or the
// same failure's message.
template <class T, class Get>
void check_field(const marlox_info::readout<T>& r, Get get, const std::string& what) {
    std::optional<T> want;
    std::string message;
    try {
        want = get();
    } catch (const std::exception& e) {
        message = e.what();
    }
    if (want.has_value() != r.value.has_value()) fault(what + " reads in only one of summary and reader");
    if (want ? !same_value(*r.value, *want) : r.message != message) fault(what + " differs");
}

// A number field as std::stoi reads it, or nothing.
std::optional<int> stoi_or_none(const std::string& f) {
    try {
        return std::stoi(f);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The start time worked out from the |NT key's field list: whether it reads,
// and if it does, that the ISO text holds exactly its numbers.
void check_start_time(const marlox_info::summary& s, const marlox& m, std::string_view bytes) {
    const auto& r = s.start_time;
    const std::size_t nt_at = bytes.find("|NT"), cs_at = bytes.find("|CS");
    if (nt_at == std::string_view::npos) {
        if (r.value || !r.message.empty()) fault("a start time without a |NT key");
        return;
    }
    if (cs_at != std::string_view::npos && nt_at > cs_at) {
        if (r.value || r.message.find("inside") == std::string::npos)
            fault("a start time from a |NT inside the data key");
        return;
    }
    const std::vector<std::string> f = m.get_segment("typei marker");
    bool valid = f.size() > 7;
    int v[5] = {};
    static constexpr int lo[] = {1, 1, 1, 0, 0}, hi[] = {31, 12, 9999, 23, 59};
    for (std::size_t k = 0; valid && k < 5; ++k) {
        const auto n = stoi_or_none(f[k + 2]);
        valid = n && *n >= lo[k] && *n <= hi[k];
        if (valid) v[k] = *n;
    }
    double seconds = 0;
    if (valid) {
        static constexpr int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        const bool leap = (v[2] % 4 == 0 && v[2] % 100 != 0) || v[2] % 400 == 0;
        valid = v[0] <= days[v[1] - 1] && !(v[1] == 2 && !leap && v[0] == 29);
    }
    if (valid) {
        try {
            seconds = std::stod(f[7]);
            valid = seconds >= 0 && seconds < 60;
        } catch (const std::exception&) {
            valid = false;
        }
    }
    if (valid != r.value.has_value()) fault("the start time reads in only one of summary and reference");
    if (!valid) {
        if (r.message.empty()) fault("an unreadable start time without a message");
        return;
    }
    const std::string& iso = *r.value;
    if (iso.size() < 19 || iso[4] != '-' || iso[7] != '-' || iso[10] != 'T' || iso[13] != ':' ||
        iso[16] != ':' || (iso.size() > 19 && (iso[19] != '.' || iso.size() == 20)))
        fault("the start time " + iso + " is not in ISO 8601 form");
    for (std::size_t i = 0; i < iso.size(); ++i)
        if (i != 4 && i != 7 && i != 10 && i != 13 && i != 16 && i != 19 && (iso[i] < '0' || iso[i] > '9'))
            fault("the start time " + iso + " holds more than digits");
    const int pos[] = {8, 5, 0, 11, 14}, len[] = {2, 2, 4, 2, 2};
    for (std::size_t k = 0; k < 5; ++k)
        if (std::stoi(iso.substr(static_cast<std::size_t>(pos[k]), static_cast<std::size_t>(len[k]))) != v[k])
            fault("the start time " + iso + " has the wrong date or time of day");
    if (std::stod(iso.substr(17)) != seconds) fault("the start time " + iso + " has the wrong seconds");
}

// Completeness worked out from the data key's field list: the length field
// against field 2, its comma and the sample block, which run to the byte
// before the file's last.
void check_completeness(const marlox_info::summary& s, const marlox& m, std::string_view bytes) {
    if (s.complete != s.incomplete.empty()) fault("complete and its reasons disagree");
    const std::vector<std::string> f = m.get_segment("datas marker");
    if (f.size() != 4) fault("a reader that constructs has a data key of four fields");
    std::string_view length = f[1];
    while (!length.empty() && length.front() == ' ') length.remove_prefix(1);
    while (!length.empty() && length.back() == ' ') length.remove_suffix(1);
    std::uint64_t declared = 0;
    const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), declared);
    const bool reads = !length.empty() && ec == std::errc() && end == length.data() + length.size();
    const std::uint64_t held = f[2].size() + 1 + f[3].size();
    const bool complete = reads && declared == held && bytes.back() == ';';
    if (s.complete != complete) fault("the completeness differs from the data key's fields");
}

// The summary against the reader's own answers, computed the slow way.
void check_summary(const marlox_info::summary& s, const marlox& m, std::string_view bytes) {
    check_start_time(s, m, bytes);
    check_completeness(s, m, bytes);
    check_field(s.comment, [&]() -> std::string {
        const std::vector<std::string> f = m.get_segment("ename marker");
        if (f.size() <= 8) throw std::runtime_error("field 8 of key |CN is missing");
        return f[8];
    }, "the comment");
    if (s.samples != m.get_sample_count()) fault("the sample count differs");
    check_field(s.name, [&] { return m.get_name(); }, "the name");
    check_field(s.unit, [&] { return m.get_unit(); }, "the unit");
    check_field(s.time_unit, [&] { return m.get_temp_unit(); }, "the time unit");
    check_field(s.interval, [&] { return m.get_dt(); }, "the interval");
    check_field(s.time_offset, [&] { return m.get_time_offset(); }, "the time offset");
    check_field(s.type_code, [&] { return m.get_type_code(); }, "the type code");
    check_field(s.bits, [&] { return m.get_type_bits(); }, "the bits");
    if (s.samples == 0) {
        if (s.first_time || s.last_time || s.minimum || s.maximum) fault("a channel without samples has a range");
        return;
    }
    try {
        const marlox::sample_vector t = m.get_time();
        if (!same(s.first_time, t.front()) || !same(s.last_time, t.back())) fault("the time span differs");
    } catch (const std::exception&) {
        if (s.first_time || s.last_time) fault("a time span without its numbers");
    }
    const marlox::sample_vector& v = m.get_data();
    bool any = false;
    double lo = 0, hi = 0;
    for (const double x : v) {
        if (std::isnan(x)) continue;
        if (!any) {
            lo = hi = x;
            any = true;
        }
        if (x < lo) lo = x;
        if (x > hi) hi = x;
    }
    if (!any) lo = hi = std::nan("");
    if (!s.minimum || !s.maximum) fault("a channel with samples has no range");
    if (*s.minimum != lo && !(std::isnan(*s.minimum) && std::isnan(lo))) fault("the minimum differs");
    if (*s.maximum != hi && !(std::isnan(*s.maximum) && std::isnan(hi))) fault("the maximum differs");
}

// Whether `text` is valid UTF-8 without a control character but the line feed.
bool utf8_lines(std::string_view text) {
    std::string back;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            if ((b < 0x20 && b != '\n') || b == 0x7F) return false;
            ++i;
            continue;
        }
        const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
        if (len == 0 || i + len > text.size()) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

// Both output forms: the text block valid UTF-8 (the file's texts decoded),
// its layout's line count, the path back; the JSON objects ASCII only, the
// stored form's texts back, the readable form without a lone surrogate.
void check_forms(const marlox_info::summary& s) {
    std::string text;
    marlox_info::append_text(text, s);
    std::size_t lines = 0;
    for (const char c : text)
        if (c == '\n') ++lines;
    if (!utf8_lines(text)) fault("the text block is no UTF-8 or holds a control character");
    if (lines != (s.error ? 2u : 16u + s.incomplete.size()) || text.back() != '\n')
        fault("the text block has the wrong number of lines");
    if (unescape_text(std::string_view(text).substr(0, text.find('\n'))) != s.path) fault("the path does not come back");

    for (const auto form : {marlox_info::json_texts::stored, marlox_info::json_texts::readable}) {
        std::string json;
        marlox_info::append_json(json, s, form);
        for (const char c : json)
            if (!printable(static_cast<unsigned char>(c))) fault("the JSON object holds a byte that is not printable");
        if (json.front() != '{' || json.back() != '}') fault("the JSON object is not braced");
        if (form != marlox_info::json_texts::readable) continue;
        // A low surrogate only right after a high one.
        for (std::size_t at = json.find("\\ud"); at != std::string::npos; at = json.find("\\ud", at + 1)) {
            const char c = json[at + 3];
            const bool high = c == '8' || c == '9' || c == 'a' || c == 'b';
            const bool low = c == 'c' || c == 'd' || c == 'e' || c == 'f';
            if (low && (at < 6 || json.compare(at - 6, 3, "\\ud") != 0)) fault("a lone surrogate in readable JSON");
            if (high && json.compare(at + 6, 3, "\\ud") != 0) fault("a lone surrogate in readable JSON");
        }
    }
}

// The bounded reader's summary of the same file: from the keys alone it is
// the loading reader's without minimum and maximum, and with the value range
// streamed it is the same, shown the same in both forms. The search's block
// size comes from the input, so codes and fields fall across block edges.
void check_bounded_summary(const marlox_info::summary& s, const std::string& in, std::uint8_t pick) {
    static const std::size_t blocks[] = {3, 5, 16, 61, 4099, marlox_bounded::default_block_bytes};
    const marlox_bounded b(in, blocks[pick % std::size(blocks)]);
    marlox_info::summary lazy = marlox_info::describe(in, b);
    if (lazy.minimum || lazy.maximum) fault("the summary from the keys has a value range");
    std::string want_text, got_text;
    marlox_info::summary keys_only = s;
    keys_only.minimum.reset();
    keys_only.maximum.reset();
    marlox_info::append_json(want_text, keys_only);
    marlox_info::append_json(got_text, lazy);
    if (want_text != got_text) fault("the bounded reader's summary differs: " + got_text + " against " + want_text);
    marlox_info::add_value_range(lazy, b);
    for (const bool json : {true, false}) {
        want_text.clear();
        got_text.clear();
        const auto append = [json](std::string& out, const marlox_info::summary& x) {
            if (json)
                marlox_info::append_json(out, x, marlox_info::json_texts::readable);
            else
                marlox_info::append_text(out, x);
        };
        append(want_text, s);
        append(got_text, lazy);
        if (want_text != got_text) fault("the streamed value range differs: " + got_text + " against " + want_text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz_support::work_dir dir({"in.raw"});
    static const std::string in = dir.file("in.raw");

    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check_text_round_trip(bytes);
    for (std::size_t i = 0; i + sizeof(double) <= size; i += sizeof(double)) {
        double x;
        std::memcpy(&x, data + i, sizeof x);
        check_number(x);
    }

    fuzz_support::write_file(in, data, size);
    // As the reader's rules have it, against the marlox class; as
    // marlox-info reads (files from the field), its forms.
    const marlox_info::summary s = marlox_info::inspect(in, {});
    check_forms(s);
    check_forms(marlox_info::inspect(in));

    std::unique_ptr<const marlox> m;
    try {
        m = std::make_unique<const marlox>(in);
    } catch (const std::exception& e) {
        if (!s.error || *s.error != e.what()) fault("inspect and the reader disagree on the failure");
        return 0;
    }
    if (s.error) fault("inspect failed on a file the reader reads: " + *s.error);
    check_summary(s, *m, bytes);
    if (s.name.value) check_text_round_trip(*s.name.value);
    if (s.comment.value) check_text_round_trip(*s.comment.value);
    check_bounded_summary(s, in, size ? data[size - 1] : 0);
    return 0;
}
