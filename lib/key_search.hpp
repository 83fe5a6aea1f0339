// The rules by which both readers find the keys and cut them into fields,
// written once for byte spans at known file positions: the loading reader
// hands over its whole buffer in one span, the bounded reader its blocks one
// after another.
//
//   key_search     the first occurrence of each of the twelve key codes
//   header_end     where a header key's content ends: its next ";"
//   field_cutter   the commas that cut a key's content into fields
//
// Positions are file offsets (std::uint64_t); nothing here reads or
// allocates beyond what a caller's callback does.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "raw_format.hpp"  // key_codes, data_key, sample_block_field

namespace marlox_detail {

inline constexpr std::uint64_t no_position = static_cast<std::uint64_t>(-1);

// The first occurrence of every key code in the bytes seen so far. A code is
// "|" and two letters at any position, inside other keys and inside the
// sample block as well; the lowest position of each code counts.
class key_search {
public:
    key_search() { first_.fill(no_position); }

    // Looks at the codes that begin at positions at .. at + n - 3, the ones
    // whose three bytes all lie in bytes[0, n), which is the file from
    // position `at` on. Spans must come in file order; a caller that cuts the
    // file into blocks lets each block begin two bytes before the previous
    // one ended, so that a code across the cut is seen once, in full. Stops
    // as soon as every code has been found: nothing after the last first
    // occurrence is looked at.
    void scan(const unsigned char* bytes, std::size_t n, std::uint64_t at);

    bool complete() const noexcept { return found_ == key_codes.size(); }
    std::size_t found() const noexcept { return found_; }
    // The position of key k's code (its "|"), or no_position.
    std::uint64_t first(std::size_t k) const noexcept { return first_[k]; }

private:
    std::array<std::uint64_t, key_codes.size()> first_;
    std::size_t found_ = 0;
};

// Where the content of a header key found at `first` ends in bytes[0, n)
// (the file from position `at` on): the position of the first ";" at or
// after `first`, or no_position when the span holds none. A header key with
// no ";" after it runs to the end of the file, last byte included.
inline std::uint64_t header_end(const unsigned char* bytes, std::size_t n, std::uint64_t at, std::uint64_t first) {
    if (first >= at + n) return no_position;
    const std::size_t from = first > at ? static_cast<std::size_t>(first - at) : 0;
    const void* semi = std::memchr(bytes + from, ';', n - from);
    return semi ? at + static_cast<std::uint64_t>(static_cast<const unsigned char*>(semi) - bytes) : no_position;
}

// How many commas cut key k's content: every comma of a header key, but only
// the first four of the data key, so that its fourth field, the sample
// block, runs to the end of the content, commas and all.
inline constexpr std::size_t every_comma = static_cast<std::size_t>(-1);
inline constexpr std::size_t data_key_commas = sample_block_field.position + 1;
constexpr std::size_t cutting_commas(std::size_t k) noexcept { return k == data_key ? data_key_commas : every_comma; }

// Cuts one key's content into fields, span by span. The bytes before the
// first comma (the key code and anything after it) belong to no field; after
// it every cutting comma ends a field, and the last field ends with the
// content. A content without any comma has one field, empty.
//
// Each field goes to emit(begin, end), file positions, in order: from feed()
// for the fields a comma ends, from finish() for the last one.
class field_cutter {
public:
    explicit field_cutter(std::size_t commas) noexcept : left_(commas) {}

    // Takes content bytes[0, n), the file from position `at` on; spans come
    // in order and without overlap.
    template <class emit_field>
    void feed(const unsigned char* bytes, std::size_t n, std::uint64_t at, emit_field&& emit) {
        std::size_t p = 0;
        while (left_ > 0 && p < n) {
            const void* comma = std::memchr(bytes + p, ',', n - p);
            if (!comma) return;
            const auto c = static_cast<std::size_t>(static_cast<const unsigned char*>(comma) - bytes);
            if (start_ != no_position) emit(start_, at + c);
            start_ = at + c + 1;
            p = c + 1;
            --left_;
        }
    }

    // The content ends at `end`: the last field.
    template <class emit_field>
    void finish(std::uint64_t end, emit_field&& emit) {
        if (start_ == no_position)
            emit(end, end);
        else
            emit(start_, end);
    }

    // Every cutting comma is found: the rest of the content is the last field.
    bool all_cut() const noexcept { return left_ == 0; }

private:
    std::size_t left_;
    std::uint64_t start_ = no_position;  // where the current field begins
};

// The failure of a query for a field beyond the end of its key's list.
inline std::string missing_field_message(std::size_t position, std::string_view code) {
    return "field " + std::to_string(position) + " of key " + std::string(code) + " is missing";
}

}  // namespace marlox_detail
