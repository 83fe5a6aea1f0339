// The reader's failures told in words: which field, of which key, what is
// wrong with it. The reader's own texts ("stod", "dattype > 2 && dattype <
// 9", ...) stay what they are for the programs and code that match on them;
// these are for people reading a report.
//
//   number_words(interval_field, "abc", false)
//       -> "interval (|CD field 2) does not read as a number: 'abc'"
//
// A field's bytes are quoted as they stand, bytes outside printable ASCII
// as \xHH, cut after 40 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "raw_format.hpp"  // field_ref, key_codes, the fields read

namespace marlox_detail {

// What the field is for: "interval", "type code", ...
constexpr std::string_view field_label(const field_ref& f) noexcept {
    const std::string_view m = f.marker;
    if (m == interval_field.marker) return f.position == interval_field.position ? "interval" : "time unit";
    if (m == type_code_field.marker) return f.position == type_code_field.position ? "type code" : "bits";
    if (m == scaling_field.marker) {
        if (f.position == scaling_field.position) return "scaling switch";
        if (f.position == factor_field.position) return "factor";
        if (f.position == offset_field.position) return "offset";
        return "unit";
    }
    if (m == name_field.marker) return "name";
    if (m == time_offset_field.marker) return "time offset";
    if (m == sample_block_field.marker) return "sample block";
    return "field";
}

// The key code ("|CD") of the key a field belongs to.
constexpr std::string_view field_code(const field_ref& f) noexcept {
    for (const key_code& k : key_codes)
        if (k.name == f.marker) return k.code;
    return "|??";
}

// "interval (|CD field 2)"
inline std::string field_name(const field_ref& f) {
    return std::string(field_label(f)) + " (" + std::string(field_code(f)) + " field " + std::to_string(f.position) +
           ")";
}

// 'text', quoted for a report.
inline std::string quoted(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    constexpr std::size_t shown = 40;
    std::string out = "'";
    for (std::size_t k = 0; k < text.size() && k < shown; ++k) {
        const auto c = static_cast<unsigned char>(text[k]);
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    if (text.size() > shown) out += "...";
    return out + "'";
}

// A number field that did not read: `out_of_range` when it is a number the
// type cannot hold, else it is none at all; `whole` for the fields read as
// whole numbers.
inline std::string number_words(const field_ref& f, std::string_view text, bool out_of_range, bool whole) {
    if (out_of_range) return field_name(f) + " is out of range: " + quoted(text);
    return field_name(f) + (whole ? " does not read as a whole number: " : " does not read as a number: ") +
           quoted(text);
}

// A field the file does not have: its key is missing, or holds fewer fields.
inline std::string missing_words(const field_ref& f, bool key_present, std::size_t fields) {
    const std::string code(field_code(f));
    if (!key_present) return field_name(f) + " is missing: the file has no " + code + " key";
    return field_name(f) + " is missing: key " + code + " has " + std::to_string(fields) +
           (fields == 1 ? " field" : " fields");
}

inline constexpr std::string_view no_key_words = "not a raw file: no key code found";
inline constexpr std::string_view shrank_words = "the file shrank while it was read";

// A count with a blank between groups of three digits: "10 000".
inline std::string grouped(std::uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t k = 0; k < digits.size(); ++k) {
        if (k && (digits.size() - k) % 3 == 0) out += ' ';
        out += digits[k];
    }
    return out;
}

}  // namespace marlox_detail
