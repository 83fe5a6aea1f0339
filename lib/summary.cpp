#include <marlox/summary.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <new>
#include <type_traits>

#include "raw_format.hpp"  // sample_time

namespace marlox_info {

namespace {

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
    }
    return r;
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

void text_line(std::string& out, std::string_view label, const readout<std::string>& r) {
    append_label(out, label);
    if (r.value)
        append_quoted(out, *r.value);
    else
        append_unreadable(out, r.message);
    out += '\n';
}

void text_line(std::string& out, std::string_view label, const readout<double>& r) {
    append_label(out, label);
    if (r.value)
        append_shortest(out, *r.value);
    else
        append_unreadable(out, r.message);
    out += '\n';
}

void text_line(std::string& out, std::string_view label, const readout<int>& r) {
    append_label(out, label);
    if (r.value)
        append_int(out, *r.value);
    else
        append_unreadable(out, r.message);
    out += '\n';
}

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

template <class T>
void json_warning(std::string& out, bool& first, std::string_view key, const readout<T>& r) {
    if (r.value) return;
    if (!first) out += ", ";
    first = false;
    std::string text(key);
    text += ": ";
    text += r.message;
    append_json_string(out, text);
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

}  // namespace

summary describe(const std::string& path, const marlox& m) {
    summary s;
    s.path = path;
    s.name = read_field<std::string>([&] { return m.get_name(); });
    s.unit = read_field<std::string>([&] { return m.get_unit(); });
    s.time_unit = read_field<std::string>([&] { return m.get_temp_unit(); });
    s.interval = read_field<double>([&] { return m.get_dt(); });
    s.time_offset = read_field<double>([&] { return m.get_time_offset(); });
    s.type_code = read_field<int>([&] { return m.get_type_code(); });
    s.bits = read_field<int>([&] { return m.get_type_bits(); });

    const std::size_t n = m.get_sample_count();
    s.samples = n;
    if (n == 0) return s;

    if (s.interval.value && s.time_offset.value) {
        // As the time axis has them.
        const double dt = *s.interval.value, timoff = *s.time_offset.value;
        s.first_time = marlox_detail::sample_time(0, dt, timoff);
        s.last_time = marlox_detail::sample_time(n - 1, dt, timoff);
    }

    const double* v = m.get_data().data();
    std::size_t k = 0;
    while (k < n && std::isnan(v[k])) ++k;
    if (k == n) {
        s.minimum = s.maximum = v[0];
        return s;
    }
    double mn = v[k], mx = v[k];
    // A NaN sample compares false both ways and so leaves both alone.
    for (++k; k < n; ++k) {
        const double x = v[k];
        mn = x < mn ? x : mn;
        mx = x > mx ? x : mx;
    }
    s.minimum = mn;
    s.maximum = mx;
    return s;
}

summary inspect(const std::string& path) {
    try {
        const marlox m(path);
        return describe(path, m);
    } catch (const std::bad_alloc&) {
        // A file too large for memory is a file that cannot be read; the
        // next one may well fit.
        summary s;
        s.path = path;
        s.error = std::bad_alloc().what();
        return s;
    } catch (const std::exception& e) {
        summary s;
        s.path = path;
        s.error = e.what();
        return s;
    }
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

void append_text(std::string& out, const summary& s) {
    append_escaped(out, s.path);
    out += '\n';
    if (s.error) {
        append_label(out, "error");
        append_escaped(out, *s.error);
        out += '\n';
        return;
    }
    text_line(out, "name", s.name);
    text_line(out, "unit", s.unit);
    text_line(out, "time unit", s.time_unit);
    text_line(out, "interval", s.interval);
    text_line(out, "time offset", s.time_offset);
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
}

void append_json(std::string& out, const summary& s) {
    out += "{\"path\": ";
    append_json_string(out, s.path);
    if (s.error) {
        json_key(out, "error");
        append_json_string(out, *s.error);
        out += '}';
        return;
    }
    json_field(out, "name", s.name);
    json_field(out, "unit", s.unit);
    json_field(out, "time_unit", s.time_unit);
    json_field(out, "interval", s.interval);
    json_field(out, "time_offset", s.time_offset);
    json_field(out, "type_code", s.type_code);
    json_field(out, "bits", s.bits);
    json_key(out, "samples");
    append_int(out, s.samples);
    json_field(out, "first_time", s.first_time);
    json_field(out, "last_time", s.last_time);
    json_field(out, "minimum", s.minimum);
    json_field(out, "maximum", s.maximum);
    json_key(out, "warnings");
    out += '[';
    bool first = true;
    json_warning(out, first, "name", s.name);
    json_warning(out, first, "unit", s.unit);
    json_warning(out, first, "time_unit", s.time_unit);
    json_warning(out, first, "interval", s.interval);
    json_warning(out, first, "time_offset", s.time_offset);
    json_warning(out, first, "type_code", s.type_code);
    json_warning(out, first, "bits", s.bits);
    out += "]}";
}

}  // namespace marlox_info
