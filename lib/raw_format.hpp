// What the reader knows of the raw format, in one place: the key codes and
// the names their contents are filed under, the fields that are read, the
// sample types with their widths and failure texts, and the time of a sample.
//
// A leaf: it includes only the standard library, so every layer may take
// from it. Everything here is constexpr or a one-line inline function; none
// of it throws or allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

namespace marlox_detail {

// A key: its code ("|" and two letters, at the start of the key) and the
// name under which the reader files the key's content and fields.
struct key_code {
    std::string_view code;
    std::string_view name;
};

// The twelve keys of a single-channel file, in the order of the reader's
// marker table.
inline constexpr std::array<key_code, 12> key_codes{{
    {"|CF", "intro marker"},
    {"|CK", "fileo marker"},
    {"|NO", "vendo marker"},
    {"|CG", "param marker"},
    {"|CD", "sampl marker"},
    {"|NT", "typei marker"},
    {"|CC", "dimen marker"},
    {"|CP", "datyp marker"},
    {"|CR", "punit marker"},
    {"|CN", "ename marker"},
    {"|Cb", "minma marker"},
    {"|CS", "datas marker"},
}};

// The row of the key filed under `name`, or key_codes.size().
constexpr std::size_t key_index(std::string_view name) noexcept {
    for (std::size_t k = 0; k < key_codes.size(); ++k)
        if (key_codes[k].name == name) return k;
    return key_codes.size();
}

// The data key |CS: its content runs to the file's last byte (which stands
// for its closing ";"), and its last field, the sample block, holds commas
// and semicolons like any other byte.
inline constexpr std::size_t data_key = 11;
inline constexpr std::string_view data_key_name = key_codes[data_key].name;

// A field that is read: the name of its key and its position among the
// key's fields (0 is the key's version, 1 its length). The name is a C
// string so that it converts to the std::string the reader's maps are keyed by.
struct field_ref {
    const char* marker;
    std::size_t position;
};

inline constexpr field_ref interval_field{"sampl marker", 2};      // |CD: sampling interval
inline constexpr field_ref time_unit_field{"sampl marker", 5};     // |CD: time unit
inline constexpr field_ref type_code_field{"datyp marker", 4};     // |CP: sample type code
inline constexpr field_ref type_bits_field{"datyp marker", 5};     // |CP: bits per sample
inline constexpr field_ref scaling_field{"punit marker", 2};       // |CR: scaling switch
inline constexpr field_ref factor_field{"punit marker", 3};        // |CR: scaling factor
inline constexpr field_ref offset_field{"punit marker", 4};        // |CR: scaling offset
inline constexpr field_ref unit_field{"punit marker", 7};          // |CR: unit of the samples
inline constexpr field_ref name_field{"ename marker", 6};          // |CN: channel name
inline constexpr field_ref time_offset_field{"minma marker", 11};  // |Cb: time of sample 0
inline constexpr field_ref sample_block_field{"datas marker", 3};  // |CS: the sample block

// Fields the summary reads besides: the recording's start, six fields from
// |NT position 2 on (day, month, year, hour, minute, seconds with a
// fraction), the comment, and the data key's length field, the bytes after
// the comma that ends it up to the closing ";". What the length counts
// begins with the field after it.
inline constexpr field_ref start_time_field{"typei marker", 2};     // |NT: the day, then the rest
inline constexpr std::size_t start_time_fields = 6;
inline constexpr field_ref comment_field{"ename marker", 8};        // |CN: comment
inline constexpr field_ref data_length_field{"datas marker", 1};    // |CS: bytes after field 1

// A sample type: the code in |CP's type field, the bits its bits field must
// give, the bytes a sample takes in the block, and the failure when the bits
// field says otherwise.
struct sample_type {
    int code;
    int bits;
    std::size_t bytes;
    const char* size_message;
};

// The accepted types, by code. Samples are little-endian, packed without gaps.
inline constexpr std::array<sample_type, 6> sample_types{{
    {3, 16, 2, "sizeof(unsigned short int)*8 == typesize"},
    {4, 16, 2, "sizeof(signed short int)*8 == typesize"},
    {5, 64, 8, "sizeof(unsigned long int)*8 == typesize"},
    {6, 64, 8, "sizeof(signed long int)*8 == typesize"},
    {7, 32, 4, "sizeof(float)*8 == typesize"},
    {8, 64, 8, "sizeof(double)*8 == typesize"},
}};

// The failure for a type code without a row above, checked before the bits.
inline constexpr const char* type_message = "dattype > 2 && dattype < 9";
// The failure for a sample block that does not split into whole samples,
// checked after the bits.
inline constexpr const char* block_size_message = "length of buffer is not a multiple of size of datatype";

// The row for a type code, or nullptr.
constexpr const sample_type* find_sample_type(int code) noexcept {
    for (const sample_type& t : sample_types)
        if (t.code == code) return &t;
    return nullptr;
}

// The sample types of recorders in the field that the type table above does
// not hold: unsigned and signed 8-bit integers (codes 1 and 2) and 32-bit
// integers under the codes of the 64-bit ones (5 and 6 with 32 bits). Only
// readers asked for them (marlox_bounded::options::field_types) take them,
// by code and bits together; a code and bits of neither table keep the
// design's failures. Their size_message is never shown: a row is found only
// when its bits agree.
inline constexpr std::array<sample_type, 4> field_sample_types{{
    {1, 8, 1, type_message},
    {2, 8, 1, type_message},
    {5, 32, 4, type_message},
    {6, 32, 4, type_message},
}};

// The field type for a code and its bits, or nullptr.
constexpr const sample_type* find_field_sample_type(int code, int bits) noexcept {
    for (const sample_type& t : field_sample_types)
        if (t.code == code && t.bits == bits) return &t;
    return nullptr;
}

// The value a sample of each type code is read as.
template <int code> struct sample_value;
template <> struct sample_value<3> { using type = std::uint16_t; };
template <> struct sample_value<4> { using type = std::int16_t; };
template <> struct sample_value<5> { using type = std::uint64_t; };
template <> struct sample_value<6> { using type = std::int64_t; };
template <> struct sample_value<7> { using type = float; };
template <> struct sample_value<8> { using type = double; };
template <int code> using sample_value_t = typename sample_value<code>::type;

// The value a sample of each field type is read as, by code and bits.
template <int code, int bits> struct field_sample_value;
template <> struct field_sample_value<1, 8> { using type = std::uint8_t; };
template <> struct field_sample_value<2, 8> { using type = std::int8_t; };
template <> struct field_sample_value<5, 32> { using type = std::uint32_t; };
template <> struct field_sample_value<6, 32> { using type = std::int32_t; };
template <int code, int bits> using field_sample_value_t = typename field_sample_value<code, bits>::type;

namespace table_checks {

template <std::size_t... k>
constexpr bool widths_agree(std::index_sequence<k...>) {
    return ((sizeof(sample_value_t<sample_types[k].code>) == sample_types[k].bytes &&
             static_cast<std::size_t>(sample_types[k].bits) == 8 * sample_types[k].bytes) &&
            ...);
}

template <std::size_t... k>
constexpr bool field_widths_agree(std::index_sequence<k...>) {
    return ((sizeof(field_sample_value_t<field_sample_types[k].code, field_sample_types[k].bits>) ==
                 field_sample_types[k].bytes &&
             static_cast<std::size_t>(field_sample_types[k].bits) == 8 * field_sample_types[k].bytes) &&
            ...);
}

constexpr bool codes_are_bar_and_two_letters() {
    for (const key_code& k : key_codes)
        if (k.code.size() != 3 || k.code[0] != '|') return false;
    return true;
}

constexpr bool codes_are_three_to_eight() {
    for (std::size_t k = 0; k < sample_types.size(); ++k)
        if (sample_types[k].code != static_cast<int>(k) + 3) return false;
    return true;
}

constexpr bool fields_name_keys() {
    for (const field_ref& f : {interval_field, time_unit_field, type_code_field, type_bits_field,
                               scaling_field, factor_field, offset_field, unit_field, name_field,
                               time_offset_field, sample_block_field, start_time_field, comment_field,
                               data_length_field})
        if (key_index(f.marker) == key_codes.size()) return false;
    return true;
}

}  // namespace table_checks

// find_markers compares the two letters after each "|".
static_assert(table_checks::codes_are_bar_and_two_letters(), "a key code is '|' and two letters");
static_assert(table_checks::widths_agree(std::make_index_sequence<sample_types.size()>{}),
              "a type's bits, bytes and value type must agree");
static_assert(table_checks::field_widths_agree(std::make_index_sequence<field_sample_types.size()>{}),
              "a field type's bits, bytes and value type must agree");
// type_message states the codes the table accepts.
static_assert(table_checks::codes_are_three_to_eight(), "the type codes are 3 to 8, in order");
static_assert(table_checks::fields_name_keys(), "every field read belongs to a key of the table");
static_assert(key_codes[data_key].code == "|CS");
static_assert(std::string_view(sample_block_field.marker) == data_key_name);
static_assert(std::string_view(data_length_field.marker) == data_key_name &&
              data_length_field.position + 1 < sample_block_field.position);

// The time of sample i: i * dt + offset, one multiplication then one
// addition, never fused into one (every target of ours builds with
// -ffp-contract=off), computed afresh for every sample rather than summed.
// The index goes through the signed conversion, one instruction: sample
// counts stay far below 2^63, where it gives the same double as the
// unsigned one.
inline double sample_time(std::uint64_t i, double dt, double offset) {
    return static_cast<double>(static_cast<std::int64_t>(i)) * dt + offset;
}

// out[k] = sample_time(first + k, dt, offset) for every k < count, for the
// whole arrays the modules hand out. Four indices count up by 4.0 as
// doubles, which is exact for every whole number below 2^53 (far above any
// sample count), so each is the very double sample_time's conversion gives,
// only without a conversion per sample.
inline void fill_sample_times(double* out, std::uint64_t first, std::size_t count, double dt, double offset) {
    const auto at = static_cast<double>(static_cast<std::int64_t>(first));
    double t0 = at, t1 = at + 1.0, t2 = at + 2.0, t3 = at + 3.0;
    std::size_t k = 0;
    for (; k + 4 <= count; k += 4) {
        out[k] = t0 * dt + offset;
        out[k + 1] = t1 * dt + offset;
        out[k + 2] = t2 * dt + offset;
        out[k + 3] = t3 * dt + offset;
        t0 += 4.0;
        t1 += 4.0;
        t2 += 4.0;
        t3 += 4.0;
    }
    for (; k < count; ++k) out[k] = sample_time(first + k, dt, offset);
}

}  // namespace marlox_detail
