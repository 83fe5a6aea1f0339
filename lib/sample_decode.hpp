// How both readers turn the sample block into doubles: the checks of the
// fields that describe it, in the reader's order, and the decoding loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "number_text.hpp"  // read_int, read_double
#include "raw_format.hpp"   // the fields read, sample_types and their failure texts

namespace marlox_detail {

// What the checks establish about a sample block.
struct sample_layout {
    const sample_type* type;  // the row of the type table
    double factor;            // value = sample * factor + offset
    double offset;
    std::uint64_t count;  // whole samples in the block
};

// What a reader takes beyond the format's rules, each off unless asked for:
// the field's sample types (field_sample_types, by code and bits), and a
// block that ends inside its last sample, as a cut file's does, of which the
// whole samples count.
struct sample_rules {
    bool field_types = false;
    bool cut_block = false;
};

// Reads and checks what describes a sample block of `block_bytes` bytes, in
// the order the reader always has: the type code, the bits, the scaling
// switch, the factor and the offset are read (text(field) gives a field's
// text, or throws when the field is missing; a number that does not read
// throws "stoi" or "stod"), then the scaling is checked, then the type code,
// its bits, and last that the block splits into whole samples. The sample
// block's own field is looked up by the caller before any of this. `rules`
// widens the type table and lets the last check pass (sample_rules).
template <class field_text>
sample_layout check_sample_block(field_text&& text, std::uint64_t block_bytes, sample_rules rules = {}) {
    const int dattype = read_int(text(type_code_field));
    const int typesize = read_int(text(type_bits_field));
    const int trafo = read_int(text(scaling_field));
    const double factor = read_double(text(factor_field));
    const double offset = read_double(text(offset_field));

    if (!((trafo == 0 && factor == 1.0 && offset == 0.0) || (trafo == 1)))
        throw std::runtime_error("( trafo == 0 && factor == 1.0 && offset == 0.0 ) || ( trafo == 1 )");
    const sample_type* type = find_sample_type(dattype);
    if (rules.field_types)
        if (const sample_type* field = find_field_sample_type(dattype, typesize)) type = field;
    if (!type) throw std::runtime_error(type_message);
    if (typesize != type->bits) throw std::runtime_error(type->size_message);
    if (!rules.cut_block && block_bytes % type->bytes != 0) throw std::runtime_error(block_size_message);
    return {type, factor, offset, block_bytes / type->bytes};
}

// Decodes `count` samples of type `dattype` from src into dst: each sample,
// little-endian at any address, goes through an aligned local copy (which
// the compiler turns into plain, vectorised loads) and becomes
// double(sample) * factor + offset, one rounded multiplication and one
// rounded addition.
template <class dattype>
void decode_samples(const unsigned char* src, std::size_t count, double factor, double offset, double* dst) {
    constexpr std::size_t s = sizeof(dattype);
    for (std::size_t k = 0; k < count; ++k) {
        dattype value;
        std::memcpy(&value, src + k * s, s);
        dst[k] = static_cast<double>(value) * factor + offset;
    }
}

// The decoding loop for a type code of the table.
using sample_decoder = void (*)(const unsigned char*, std::size_t, double, double, double*);

template <std::size_t k = 0>
constexpr sample_decoder decoder_for(int code) noexcept {
    if constexpr (k < sample_types.size()) {
        if (code == sample_types[k].code) return &decode_samples<sample_value_t<sample_types[k].code>>;
        return decoder_for<k + 1>(code);
    } else {
        return nullptr;
    }
}

// The decoding loop for a row of either table.
template <std::size_t k = 0>
constexpr sample_decoder decoder_for(const sample_type& type) noexcept {
    if constexpr (k < field_sample_types.size()) {
        constexpr sample_type f = field_sample_types[k];
        if (&type == &field_sample_types[k]) return &decode_samples<field_sample_value_t<f.code, f.bits>>;
        return decoder_for<k + 1>(type);
    } else {
        return decoder_for(type.code);
    }
}

}  // namespace marlox_detail
