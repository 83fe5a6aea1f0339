#include <marlox/summary.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include "key_search.hpp"   // field_cutter, cutting_commas, missing_field_message: the reader's field rules
#include "reason_words.hpp"  // grouped
#include "number_text.hpp"  // read_int, read_double: the reader's number fields
#include "raw_format.hpp"   // key codes, the fields read, sample_time

namespace marlox_info {

namespace {

using content_view = marlox::content_view;

constexpr char hex_digits[] = "0123456789abcdef";

// Longest shortest-round-trip text of a double: "-2.2250738585072014e-308".
constexpr std::size_t shortest_chars = 32;

// Labels end with their colon and are padded to this width.
constexpr std::size_t label_width = 14;

template <class T, class Read>
readout<T> read_field(Read read) {
    readout<T> r;
    try {
        r.value = read();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        r.message = e.what();
        if (const auto* w = dynamic_cast<const marlox_bounded::failure_words*>(&e)) r.words = w->words();
    }
    return r;
}

// A failure as a report says it: the words first when there are any, the
// reader's own text after them in brackets.
std::string said(const std::string& message, const std::string& words) {
    if (words.empty() || words == message) return message;
    return words + " [" + message + "]";
}

void append_label(std::string& out, std::string_view label) {
    out += "  ";
    out += label;
    out += ':';
    out.append(label.size() + 1 < label_width ? label_width - label.size() - 1 : 1, ' ');
}

void append_int(std::string& out, std::uint64_t n) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    out.append(buf, static_cast<std::size_t>(end - buf));
}

void append_int(std::string& out, int n) {
    char buf[16];
    const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    out.append(buf, static_cast<std::size_t>(end - buf));
}

void append_quoted(std::string& out, std::string_view bytes) {
    out += '"';
    append_escaped(out, bytes);
    out += '"';
}

void append_unreadable(std::string& out, const std::string& message) {
    out += "unreadable: ";
    append_escaped(out, message);
}

// A field's value as the text block shows it: texts quoted, numbers shortest.
void append_value(std::string& out, const std::string& text) { append_quoted(out, text); }
void append_value(std::string& out, double x) { append_shortest(out, x); }
void append_value(std::string& out, int n) { append_int(out, n); }

// "  LABEL:  VALUE", or "unreadable: MESSAGE" for a field that did not read.
template <class T>
void text_line(std::string& out, std::string_view label, const readout<T>& r) {
    append_label(out, label);
    if (r.value)
        append_value(out, *r.value);
    else
        append_unreadable(out, said(r.message, r.words));
    out += '\n';
}

// A text of the file's on its line, decoded as the file's texts are.
void text_line(std::string& out, std::string_view label, const readout<std::string>& r, bool utf8);

// A number derived from the samples or the time axis: "none" without
// samples, "unknown" when a field it is built on did not read.
void text_line(std::string& out, std::string_view label, const std::optional<double>& x,
               bool has_samples) {
    append_label(out, label);
    if (x)
        append_shortest(out, *x);
    else
        out += has_samples ? "unknown" : "none";
    out += '\n';
}

// A double as a JSON value: shortest round trip, always recognisable as
// floating-point; the non-finite values as strings.
void append_json_number(std::string& out, double x) {
    if (std::isnan(x)) {
        out += "\"nan\"";
        return;
    }
    if (std::isinf(x)) {
        out += x < 0 ? "\"-inf\"" : "\"inf\"";
        return;
    }
    char buf[shortest_chars];
    const auto end = std::to_chars(buf, buf + sizeof buf, x).ptr;
    const std::string_view text(buf, static_cast<std::size_t>(end - buf));
    out += text;
    // "1" would read back as an integer and "-0" as the integer 0.
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void json_key(std::string& out, std::string_view key) {
    out += ", \"";
    out += key;
    out += "\": ";
}

template <class T>
void json_field(std::string& out, std::string_view key, const readout<T>& r) {
    json_key(out, key);
    if (!r.value) {
        out += "null";
    } else if constexpr (std::is_same_v<T, std::string>) {
        append_json_string(out, *r.value);
    } else if constexpr (std::is_same_v<T, double>) {
        append_json_number(out, *r.value);
    } else {
        append_int(out, *r.value);
    }
}

void json_field(std::string& out, std::string_view key, const std::optional<double>& x) {
    json_key(out, key);
    if (x)
        append_json_number(out, *x);
    else
        out += "null";
}

// The fields of the file, each with its JSON key, in the JSON object's
// order, which is also the order of their warnings.
template <class visit_field>
void each_field(const summary& s, visit_field&& visit) {
    visit("name", s.name);
    visit("unit", s.unit);
    visit("time_unit", s.time_unit);
    visit("interval", s.interval);
    visit("time_offset", s.time_offset);
    visit("start_time", s.start_time);
    visit("comment", s.comment);
    visit("type_code", s.type_code);
    visit("bits", s.bits);
}

template <class T>
void add_warning(std::vector<std::string>& out, std::string_view key, const readout<T>& r) {
    if (r.value || r.message.empty()) return;  // read, or not there and not needed
    std::string text(key);
    text += ": ";
    text += said(r.message, r.words);
    out.push_back(std::move(text));
}

void append_json_escape(std::string& out, unsigned u) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex_digits[(u >> shift) & 0xF];
}

// Length of the valid UTF-8 sequence at p (n bytes left), 0 if there is none;
// the code point goes to cp. Valid means what Python's decoder accepts: no
// overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8_sequence(const unsigned char* p, std::size_t n, unsigned& cp) {
    const unsigned b0 = p[0];
    std::size_t len;
    unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
        if (b0 == 0xED) hi = 0x9F;  // U+D800..U+DFFF are surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (n < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned b = p[k];
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    return len;
}

// The code points of Windows-1252's bytes 0x80 to 0x9F; the five it leaves
// unassigned stand for the control characters of the same number, as
// Windows decodes them. Every other byte is the code point of its number.
constexpr unsigned cp1252_high[32] = {
    0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178,
};

bool is_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t i = 0; i < bytes.size();) {
        unsigned cp = 0;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = utf8_sequence(p + i, bytes.size() - i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// Calls put(code point) for every character of `bytes`: UTF-8 (a byte that
// starts no valid sequence as U+FFFD) or Windows-1252.
template <class put_char>
void each_char(std::string_view bytes, bool utf8, put_char&& put) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t i = 0; i < bytes.size();) {
        const unsigned b = p[i];
        if (b < 0x80) {
            put(b);
            ++i;
        } else if (!utf8) {
            put(b < 0xA0 ? cp1252_high[b - 0x80] : b);
            ++i;
        } else {
            unsigned cp = 0;
            const std::size_t len = utf8_sequence(p + i, bytes.size() - i, cp);
            put(len ? cp : 0xFFFD);
            i += len ? len : 1;
        }
    }
}

void append_utf8(std::string& out, unsigned cp) {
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

// A text of the file as a JSON string in plain ASCII, decoded: \uXXXX for
// every character outside printable ASCII, no lone surrogate.
void append_json_text(std::string& out, std::string_view bytes, bool utf8) {
    out += '"';
    each_char(bytes, utf8, [&out](unsigned cp) {
        if (cp == '"' || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp >= 0x20 && cp < 0x7F) {
            out += static_cast<char>(cp);
        } else if (cp >= 0x10000) {
            append_json_escape(out, 0xD800 | ((cp - 0x10000) >> 10));
            append_json_escape(out, 0xDC00 | ((cp - 0x10000) & 0x3FF));
        } else {
            append_json_escape(out, cp);
        }
    });
    out += '"';
}

void append_padded(std::string& out, int n, std::size_t width) {
    char buf[16];
    const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    const auto len = static_cast<std::size_t>(end - buf);
    if (len < width) out.append(width - len, '0');
    out.append(buf, len);
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

using marlox_detail::field_ref;
using byte_range = marlox_bounded::byte_range;

// The code of the key a field belongs to ("|NT").
std::string code_of(const field_ref& f) {
    return std::string(marlox_detail::key_codes[marlox_detail::key_index(f.marker)].code);
}

// Field `position` of the key `f` belongs to.
constexpr field_ref field_at(const field_ref& f, std::size_t position) { return {f.marker, position}; }

// Why a first start-time key at `nt` is no start time, or empty: the reader
// takes a key's first occurrence, and the data key runs to the file's end,
// so a first start-time key after the data key's code (at `data_key`) is
// made of sample bytes (or of a key the writer put after the samples), not
// the recorder's start. `sample_block` is where the data key's sample block
// begins.
std::string misplaced_start(std::uint64_t nt, std::optional<std::uint64_t> data_key, std::uint64_t sample_block) {
    if (!data_key || !(nt > *data_key)) return {};
    return "the " + code_of(marlox_detail::start_time_field) +
           (nt >= sample_block ? " key lies inside the sample block" : " key lies inside the data key");
}

// The recording's start from the start-time key's fields, or why it does
// not read: field(f) gives the text of field f (up to its comma) or nothing
// when the key has fewer fields. `present`: the file has the key;
// `misplaced`: why it is not the recorder's (misplaced_start).
template <class field_of>
readout<std::string> read_start_time(bool present, const std::string& misplaced, field_of&& field) {
    readout<std::string> r;
    if (!present) return r;  // no start-time key: no start time, and nothing wrong
    if (!misplaced.empty()) {
        r.message = misplaced;
        return r;
    }
    struct part {
        const char* what;
        int lo, hi;
    };
    // The fields in their order; the sixth, the seconds, is a number with a fraction.
    static constexpr part parts[] = {
        {"the day", 1, 31}, {"the month", 1, 12}, {"the year", 1, 9999},
        {"the hour", 0, 23}, {"the minute", 0, 59},
    };
    static_assert(std::size(parts) + 1 == marlox_detail::start_time_fields);
    constexpr std::size_t first = marlox_detail::start_time_field.position;
    constexpr std::size_t seconds_at = first + std::size(parts);
    const std::string code = code_of(marlox_detail::start_time_field);
    auto name = [&code](std::size_t position, const char* what) {
        return "field " + std::to_string(position) + " of key " + code + ", " + what + ",";
    };
    int value[std::size(parts)] = {};
    for (std::size_t k = 0; k < std::size(parts); ++k) {
        const std::size_t position = first + k;
        const auto f = field(field_at(marlox_detail::start_time_field, position));
        if (!f) {
            r.message = marlox_detail::missing_field_message(position, code);
            return r;
        }
        try {
            value[k] = marlox_detail::read_int(*f);
        } catch (const std::invalid_argument&) {
            r.message = name(position, parts[k].what) + " is not a number";
            return r;
        } catch (const std::out_of_range&) {
            r.message = name(position, parts[k].what) + " is out of range";
            return r;
        }
        if (value[k] < parts[k].lo || value[k] > parts[k].hi) {
            r.message = name(position, parts[k].what) + " is " + std::to_string(value[k]) + ": not " +
                        std::to_string(parts[k].lo) + ".." + std::to_string(parts[k].hi);
            return r;
        }
    }
    const int day = value[0], month = value[1], year = value[2];
    if (day > days_in_month(year, month)) {
        r.message = name(first, parts[0].what) + " is " + std::to_string(day) + ": month " + std::to_string(month) +
                    " of " + std::to_string(year) + " has " + std::to_string(days_in_month(year, month)) +
                    " days";
        return r;
    }
    const auto f = field(field_at(marlox_detail::start_time_field, seconds_at));
    if (!f) {
        r.message = marlox_detail::missing_field_message(seconds_at, code);
        return r;
    }
    double seconds;
    try {
        seconds = marlox_detail::read_double(*f);
    } catch (const std::invalid_argument&) {
        r.message = name(seconds_at, "the seconds") + " is not a number";
        return r;
    } catch (const std::out_of_range&) {
        r.message = name(seconds_at, "the seconds") + " is out of range";
        return r;
    }
    // No leap second: the recorder's clock is local time, which shows no
    // 23:59:60, and ISO readers such as Python's datetime refuse one.
    if (!(seconds >= 0.0 && seconds < 60.0)) {
        std::string shown;
        append_shortest(shown, seconds);
        r.message = name(seconds_at, "the seconds") + " is " + shown + ": not in [0, 60)";
        return r;
    }
    if (seconds == 0.0) seconds = 0.0;  // -0 is written as 00

    std::string iso;
    iso.reserve(32);
    append_padded(iso, year, 4);
    iso += '-';
    append_padded(iso, month, 2);
    iso += '-';
    append_padded(iso, day, 2);
    iso += 'T';
    append_padded(iso, value[3], 2);
    iso += ':';
    append_padded(iso, value[4], 2);
    iso += ':';
    // The shortest fixed-point text that reads back to the same double, so
    // 12.5 stays 12.5 and 59.99999999999999 never becomes 60; the smallest
    // normal double written out takes 326 characters.
    char buf[400];
    const auto end = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed).ptr;
    if (seconds < 10.0) iso += '0';
    iso.append(buf, static_cast<std::size_t>(end - buf));
    r.value = std::move(iso);
    return r;
}

// The data key's length field against what the file holds after it: the
// texts of what does not agree go to s.incomplete. `length` is the field's
// text, absent when the data key has no field after it; `from` the file
// position after the comma that ends it; `size` the file's size and `last`
// its last byte (none for an empty file).
void check_complete(summary& s, const std::optional<std::string>& length_field, std::uint64_t from,
                    std::uint64_t size, std::optional<unsigned char> last) {
    if (!length_field) {
        // A reader that constructs has found the data key with its sample
        // block, so this is for readers of other files only.
        s.incomplete.emplace_back("the data key has no length field");
    } else {
        std::string_view length = *length_field;
        while (!length.empty() && length.front() == ' ') length.remove_prefix(1);
        while (!length.empty() && length.back() == ' ') length.remove_suffix(1);
        std::uint64_t declared = 0;
        const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), declared);
        // The bytes counted run from after the comma that ends the length
        // field up to the one the reader takes as the closing ";", the
        // file's last.
        const std::uint64_t held = size - 1 - from;
        if (length.empty() || ec != std::errc() || end != length.data() + length.size()) {
            s.incomplete.push_back("the data key's length field (field " +
                                   std::to_string(marlox_detail::data_length_field.position) + " of key " +
                                   code_of(marlox_detail::data_length_field) + ") is not a byte count");
        } else if (declared != held) {
            s.incomplete.push_back("the data key declares " + std::to_string(declared) +
                                   " bytes but the file holds " + std::to_string(held) +
                                   (declared > held ? ": cut short?"
                                                    : ": bytes after the data key are read as samples"));
        }
    }
    if (last && *last != ';') {
        const char b[] = {hex_digits[*last >> 4], hex_digits[*last & 0xF], '\0'};
        s.incomplete.push_back(std::string("the file's last byte is 0x") + b +
                               ", not the ';' that closes the data key");
    }
    s.complete = s.incomplete.empty();
}

summary failure(const std::string& path, std::string message) {
    summary s;
    s.path = path;
    s.error = std::move(message);
    return s;
}

// The system's text for an errno value, as strerror gives it (and safe
// from several threads).
std::string reason(int err) { return std::generic_category().message(err); }

// The number of samples and the times of the first and the last, as the
// time axis has them (when both of its numbers read).
void add_time_span(summary& s, std::uint64_t n) {
    s.samples = n;
    if (n == 0 || !s.interval.value || !s.time_offset.value) return;
    const double dt = *s.interval.value, timoff = *s.time_offset.value;
    s.first_time = marlox_detail::sample_time(0, dt, timoff);
    s.last_time = marlox_detail::sample_time(n - 1, dt, timoff);
}

// The smallest and largest sample, the samples given in their order in one
// or more pieces: NaN samples are left out, and when all are NaN both are
// the first sample.
class value_range {
public:
    void add(const double* v, std::size_t n) {
        std::size_t k = 0;
        if (!any_) {
            if (n > 0 && !first_) first_ = v[0];
            while (k < n && std::isnan(v[k])) ++k;
            if (k == n) return;
            mn_ = mx_ = v[k++];
            any_ = true;
        }
        const range r = extend(v + k, n - k, {mn_, mx_});
        mn_ = r.mn;
        mx_ = r.mx;
    }

    void finish(summary& s) const {
        if (any_) {
            s.minimum = mn_;
            s.maximum = mx_;
        } else if (first_) {
            s.minimum = s.maximum = *first_;
        }
    }

private:
    struct range {
        double mn, mx;
    };
    // The loop on its own: inlined between the reads of a streaming caller,
    // the two live across a call, which keeps them in memory, and every
    // sample waits for the last store (four times slower).
    [[gnu::noinline]] static range extend(const double* v, std::size_t n, range r) {
        double mn = r.mn, mx = r.mx;
        // A NaN sample compares false both ways and so leaves both alone.
        for (std::size_t k = 0; k < n; ++k) {
            const double x = v[k];
            mn = x < mn ? x : mn;
            mx = x > mx ? x : mx;
        }
        return {mn, mx};
    }

    bool any_ = false;
    std::optional<double> first_;
    double mn_ = 0.0, mx_ = 0.0;
};


// Where the keys lie in the file of the loading reader, from the bytes it
// holds: positions are offsets into them, fields cut by the reader's rule.
class loaded_places {
public:
    explicit loaded_places(const marlox& m) : m_(m), raw_(m.get_rawdata()) {}

    // Where key k's code lies, or empty when the file lacks the key.
    std::optional<std::uint64_t> position(std::size_t k) const {
        const content_view c = content(k);
        if (c.empty()) return std::nullopt;
        return static_cast<std::uint64_t>(c.data() - raw_.data());
    }

    // Where field f lies, or empty when its key has fewer fields.
    std::optional<byte_range> field_range(const field_ref& f) const {
        const std::size_t k = marlox_detail::key_index(f.marker);
        const content_view c = content(k);
        const std::uint64_t at = c.empty() ? 0 : static_cast<std::uint64_t>(c.data() - raw_.data());
        std::optional<byte_range> found;
        std::size_t seen = 0;
        const auto emit = [&](std::uint64_t begin, std::uint64_t end) {
            if (seen++ == f.position) found = byte_range{begin, end};
        };
        marlox_detail::field_cutter cut(marlox_detail::cutting_commas(k));
        cut.feed(c.data(), c.size(), at, emit);
        cut.finish(at + c.size(), emit);
        return found;
    }

    std::optional<std::string> field(const field_ref& f) const {
        const std::optional<byte_range> r = field_range(f);
        if (!r) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(raw_.data() + r->begin),
                           static_cast<std::size_t>(r->end - r->begin));
    }

    // A reader that constructs has its sample block.
    std::uint64_t sample_block() const { return field_range(marlox_detail::sample_block_field)->begin; }
    std::uint64_t size() const { return raw_.size(); }
    std::optional<unsigned char> last() const {
        return raw_.empty() ? std::nullopt : std::optional<unsigned char>(raw_.back());
    }

private:
    content_view content(std::size_t k) const {
        return m_.get_content(std::string(marlox_detail::key_codes[k].name));
    }

    const marlox& m_;
    std::span<const unsigned char> raw_;
};

// The same questions, asked of the bounded reader's key search.
class bounded_places {
public:
    explicit bounded_places(const marlox_bounded& m) : m_(m) {}

    std::optional<std::uint64_t> position(std::size_t k) const {
        return m_.key_position(marlox_detail::key_codes[k].code);
    }
    std::optional<byte_range> field_range(const field_ref& f) const {
        return m_.field_range(code_of(f), f.position);
    }
    std::optional<std::string> field(const field_ref& f) const { return m_.key_field(code_of(f), f.position); }
    std::uint64_t sample_block() const { return m_.sample_block().begin; }
    std::uint64_t size() const { return m_.file_size(); }
    std::optional<unsigned char> last() const {
        return m_.file_size() ? std::optional<unsigned char>(m_.last_byte()) : std::nullopt;
    }

private:
    const marlox_bounded& m_;
};

// The summary of either reader but for minimum and maximum: its fields, as
// its own queries read them, and what the places of its keys tell.
template <class reader, class places>
summary describe_keys(const std::string& path, const reader& m, const places& at) {
    summary s;
    s.path = path;
    s.name = read_field<std::string>([&] { return m.get_name(); });
    s.unit = read_field<std::string>([&] { return m.get_unit(); });
    s.time_unit = read_field<std::string>([&] { return m.get_temp_unit(); });
    s.interval = read_field<double>([&] { return m.get_dt(); });
    s.time_offset = read_field<double>([&] { return m.get_time_offset(); });
    s.type_code = read_field<int>([&] { return m.get_type_code(); });
    s.bits = read_field<int>([&] { return m.get_type_bits(); });

    // Where the keys lie decides about the start time and the completeness.
    const std::optional<std::uint64_t> nt =
        at.position(marlox_detail::key_index(marlox_detail::start_time_field.marker));
    s.start_time = read_start_time(
        nt.has_value(),
        nt ? misplaced_start(*nt, at.position(marlox_detail::data_key), at.sample_block()) : std::string(),
        [&at](const field_ref& f) { return at.field(f); });
    if (auto comment = at.field(marlox_detail::comment_field))
        s.comment.value = std::move(*comment);
    else
        s.comment.message = marlox_detail::missing_field_message(marlox_detail::comment_field.position,
                                                                 code_of(marlox_detail::comment_field));
    const std::optional<std::string> length = at.field(marlox_detail::data_length_field);
    const std::optional<byte_range> counted = at.field_range(
        field_at(marlox_detail::data_length_field, marlox_detail::data_length_field.position + 1));
    check_complete(s, counted ? length : std::nullopt, counted ? counted->begin : 0, at.size(), at.last());
    add_time_span(s, m.get_sample_count());
    return s;
}

}  // namespace

summary describe(const std::string& path, const marlox& m) {
    summary s = describe_keys(path, m, loaded_places(m));
    if (s.samples == 0) return s;
    value_range range;
    range.add(m.get_data().data(), s.samples);
    range.finish(s);
    return s;
}

summary describe(const std::string& path, const marlox_bounded& m) {
    summary s = describe_keys(path, m, bounded_places(m));
    if (const std::optional<std::uint64_t> declared = m.declared_samples()) {
        // Read as cut (salvage_cut): this says all the length field and the
        // last byte would say.
        s.incomplete = {"cut short: " + marlox_detail::grouped(m.get_sample_count()) + " of " +
                        marlox_detail::grouped(*declared) + " samples recovered"};
        s.complete = false;
    }
    return s;
}

void add_value_range(summary& s, const marlox_bounded& m) {
    if (s.samples == 0) return;
    // Decoded a block at a time, the same samples in the same order as
    // describe() of the loading reader compares them.
    constexpr std::size_t piece = std::size_t{1} << 14;
    std::vector<double> values(std::min<std::uint64_t>(piece, s.samples));
    value_range range;
    for (std::uint64_t first = 0; first < s.samples;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, s.samples - first));
        m.read_samples(first, n, values.data());
        range.add(values.data(), n);
        first += n;
    }
    range.finish(s);
}

summary inspect(const std::string& path, const marlox_bounded::options& rules) {
    try {
        // The bounded reader: the keys, then the samples a block at a
        // time, so memory does not grow with the file.
        const marlox_bounded m(path, rules);
        summary s = describe(path, m);
        add_value_range(s, m);
        return s;
    } catch (const marlox_file_error& e) {
        // The system's reason where it gave one; a file that ended early
        // has the reader's own words.
        if (e.error_number() == 0) {
            summary s = failure(path, e.what());
            if (const auto* w = dynamic_cast<const marlox_bounded::failure_words*>(&e)) s.error_words = w->words();
            return s;
        }
        return failure(path, (e.kind() == marlox_failure::open_file ? "cannot open: " : "cannot read: ") +
                                 reason(e.error_number()));
    } catch (const std::bad_alloc&) {
        // A file too large for memory is a file that cannot be read; the
        // next one may well fit. The words are the programs' own.
        return failure(path, "out of memory");
    } catch (const std::exception& e) {
        summary s = failure(path, e.what());
        if (const auto* w = dynamic_cast<const marlox_bounded::failure_words*>(&e)) s.error_words = w->words();
        return s;
    }
}

std::vector<std::string> warnings(const summary& s) {
    std::vector<std::string> out;
    if (s.error) return out;
    each_field(s, [&out](std::string_view key, const auto& field) { add_warning(out, key, field); });
    out.insert(out.end(), s.incomplete.begin(), s.incomplete.end());
    return out;
}

void append_escaped(std::string& out, std::string_view bytes) {
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (b == '\\' || b == '"') {
            out += '\\';
            out += ch;
        } else if (b >= 0x20 && b < 0x7F) {
            out += ch;
        } else {
            const char esc[4] = {'\\', 'x', hex_digits[b >> 4], hex_digits[b & 0xF]};
            out.append(esc, 4);
        }
    }
}

void append_json_string(std::string& out, std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    out += '"';
    for (std::size_t i = 0; i < n;) {
        const unsigned b = p[i];
        if (b < 0x80) {
            ++i;
            switch (b) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    if (b < 0x20 || b == 0x7F)
                        append_json_escape(out, b);
                    else
                        out += static_cast<char>(b);
            }
            continue;
        }
        unsigned cp = 0;
        const std::size_t len = utf8_sequence(p + i, n - i, cp);
        if (len == 0) {
            // A byte that starts no valid sequence stands for itself.
            append_json_escape(out, 0xDC00 | b);
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            append_json_escape(out, 0xD800 | ((cp - 0x10000) >> 10));
            append_json_escape(out, 0xDC00 | ((cp - 0x10000) & 0x3FF));
        } else {
            append_json_escape(out, cp);
        }
        i += len;
    }
    out += '"';
}

void append_shortest(std::string& out, double x) {
    if (std::isnan(x)) {
        out += "nan";
        return;
    }
    char buf[shortest_chars];
    const auto end = std::to_chars(buf, buf + sizeof buf, x).ptr;
    out.append(buf, static_cast<std::size_t>(end - buf));
}

std::string_view text_encoding(const summary& s) {
    for (const readout<std::string>* r : {&s.name, &s.unit, &s.time_unit, &s.comment})
        if (r->value && !is_utf8(*r->value)) return "windows-1252";
    return "utf-8";
}

namespace {

// The text decoded, as UTF-8 between double quotes; a backslash, a double
// quote and the control characters escaped (\\, \", \xHH below U+0080,
// \uXXXX for the C1 controls), so every character can be told.
void text_line(std::string& out, std::string_view label, const readout<std::string>& r, bool utf8) {
    if (!r.value) {
        text_line(out, label, r);
        return;
    }
    append_label(out, label);
    out += '"';
    each_char(*r.value, utf8, [&out](unsigned cp) {
        if (cp == '"' || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp < 0x20 || cp == 0x7F) {
            const char esc[4] = {'\\', 'x', hex_digits[cp >> 4], hex_digits[cp & 0xF]};
            out.append(esc, 4);
        } else if (cp >= 0x80 && cp < 0xA0) {
            append_json_escape(out, cp);
        } else {
            append_utf8(out, cp);
        }
    });
    out += "\"\n";
}

}  // namespace

void append_text(std::string& out, const summary& s) {
    append_escaped(out, s.path);
    out += '\n';
    if (s.error) {
        append_label(out, "error");
        append_escaped(out, said(*s.error, s.error_words));
        out += '\n';
        return;
    }
    const bool utf8 = text_encoding(s) == "utf-8";
    text_line(out, "name", s.name, utf8);
    text_line(out, "comment", s.comment, utf8);
    text_line(out, "unit", s.unit, utf8);
    text_line(out, "time unit", s.time_unit, utf8);
    text_line(out, "interval", s.interval);
    text_line(out, "time offset", s.time_offset);
    append_label(out, "start time");
    if (s.start_time.value)
        out += *s.start_time.value;  // digits, "-", ":", "T" and "."
    else if (s.start_time.message.empty())
        out += "none";
    else
        append_unreadable(out, s.start_time.message);
    out += '\n';
    text_line(out, "type code", s.type_code);
    text_line(out, "bits", s.bits);
    append_label(out, "samples");
    append_int(out, s.samples);
    out += '\n';
    const bool has_samples = s.samples > 0;
    text_line(out, "first time", s.first_time, has_samples);
    text_line(out, "last time", s.last_time, has_samples);
    text_line(out, "minimum", s.minimum, has_samples);
    text_line(out, "maximum", s.maximum, has_samples);
    append_label(out, "complete");
    out += s.complete ? "yes\n" : "no\n";
    // The fields' own warnings are on their lines already.
    for (const std::string& why : s.incomplete) {
        append_label(out, "warning");
        append_escaped(out, why);
        out += '\n';
    }
}

void append_json(std::string& out, const summary& s, json_texts texts) {
    const bool readable = texts == json_texts::readable;
    out += "{\"path\": ";
    if (readable)
        append_json_text(out, s.path, true);
    else
        append_json_string(out, s.path);
    if (s.error) {
        json_key(out, "error");
        append_json_string(out, said(*s.error, s.error_words));
        out += '}';
        return;
    }
    const bool utf8 = text_encoding(s) == "utf-8";
    each_field(s, [&](std::string_view key, const auto& field) {
        // The file's texts, decoded when asked; the start time is digits.
        if constexpr (std::is_same_v<std::decay_t<decltype(field)>, readout<std::string>>) {
            if (readable && field.value && key != "start_time") {
                json_key(out, key);
                append_json_text(out, *field.value, utf8);
                return;
            }
        }
        json_field(out, key, field);
    });
    json_key(out, "samples");
    append_int(out, s.samples);
    json_field(out, "first_time", s.first_time);
    json_field(out, "last_time", s.last_time);
    json_field(out, "minimum", s.minimum);
    json_field(out, "maximum", s.maximum);
    json_key(out, "complete");
    out += s.complete ? "true" : "false";
    json_key(out, "warnings");
    out += '[';
    bool first = true;
    for (const std::string& w : warnings(s)) {
        if (!first) out += ", ";
        first = false;
        append_json_string(out, w);
    }
    out += ']';
    json_key(out, "text_encoding");
    out += '"';
    out += text_encoding(s);
    out += "\"}";
}

}  // namespace marlox_info
