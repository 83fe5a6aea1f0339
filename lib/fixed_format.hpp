// Fixed-point number formatting, byte for byte what printf("%*.*f") writes.
//
// The fast path works on the binary value itself: |x| = m * 2^e with m below
// 2^53, so the integer part is a shift of m and the fraction, scaled by
// 10^precision, is an exact 128-bit product whose discarded bits decide the
// rounding (to nearest, ties to even, as printf does in the default rounding
// mode). Values of 2^64 and more, precisions above 19, inf and nan go to
// std::to_chars, which is exact as well and spells inf, -inf, nan and -nan
// like printf.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace marlox_detail {

inline constexpr std::uint64_t pow10_u64[20] = {
    1ULL,
    10ULL,
    100ULL,
    1000ULL,
    10000ULL,
    100000ULL,
    1000000ULL,
    10000000ULL,
    100000000ULL,
    1000000000ULL,
    10000000000ULL,
    100000000000ULL,
    1000000000000ULL,
    10000000000000ULL,
    100000000000000ULL,
    1000000000000000ULL,
    10000000000000000ULL,
    100000000000000000ULL,
    1000000000000000000ULL,
    10000000000000000000ULL,
};

// Pairs of decimal digits "00" to "99".
inline constexpr char digit_pairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Number of decimal digits of n (1 for 0).
inline int decimal_digits(std::uint64_t n) {
    int d = 1;
    while (d < 20 && n >= pow10_u64[d]) ++d;
    return d;
}

// Writes n as exactly `count` digits ending just before `end` (leading zeros
// included); count must cover all of n's digits.
inline void write_digits(char* end, std::uint64_t n, int count) {
    while (count >= 2) {
        const auto pair = static_cast<unsigned>(n % 100);
        n /= 100;
        end -= 2;
        std::memcpy(end, digit_pairs + 2 * pair, 2);
        count -= 2;
    }
    if (count) *--end = static_cast<char>('0' + n % 10);
}

// Longest text the fast path writes: sign, 20 integer digits, point, 19 digits.
inline constexpr int fast_fixed_max = 1 + 20 + 1 + 19;

// Longest text format_fixed may write for a precision (the largest doubles
// have 309 integer digits).
inline constexpr std::size_t fixed_max_chars(int precision) {
    return 1 + 309 + 1 + static_cast<std::size_t>(precision < 0 ? 6 : precision);
}

// Writes x with `precision` digits after the point (a negative precision
// means 6, as in printf) and returns the end. `out` must hold
// fixed_max_chars(precision) bytes.
inline char* format_fixed(char* out, double x, int precision) {
    if (precision < 0) precision = 6;
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const bool negative = (bits >> 63) != 0;
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
    int e;
    if (biased == 0) {
        e = -1074;
    } else {
        m |= std::uint64_t{1} << 52;
        e = biased - 1075;
    }
    if (biased == 0x7ff || precision > 19 || e > 11) {
        return std::to_chars(out, out + fixed_max_chars(precision), x, std::chars_format::fixed,
                             precision)
            .ptr;
    }

    std::uint64_t ipart, q = 0;
    if (e >= 0) {
        ipart = m << e;
    } else {
        const int s = -e;
        std::uint64_t frac;
        if (s >= 64) {
            ipart = 0;
            frac = m;
        } else {
            ipart = m >> s;
            frac = m & ((std::uint64_t{1} << s) - 1);
        }
        if (frac != 0 && s < 128) {
            const unsigned __int128 p = static_cast<unsigned __int128>(frac) * pow10_u64[precision];
            q = static_cast<std::uint64_t>(p >> s);
            const unsigned __int128 rest = p - (static_cast<unsigned __int128>(q) << s);
            const unsigned __int128 half = static_cast<unsigned __int128>(1) << (s - 1);
            // The last written digit decides a tie: the fraction's, or the
            // integer part's when there is no fraction.
            const std::uint64_t last = precision == 0 ? ipart : q;
            if (rest > half || (rest == half && (last & 1))) {
                ++q;
                if (q == pow10_u64[precision]) {
                    q = 0;
                    ++ipart;
                }
            }
        }
        // With s of 128 or more the scaled fraction is below 2^117, far
        // below half a unit of the last digit: it rounds to zero.
    }

    char* p = out;
    if (negative) *p++ = '-';
    const int idigits = decimal_digits(ipart);
    p += idigits;
    write_digits(p, ipart, idigits);
    if (precision > 0) {
        *p++ = '.';
        p += precision;
        write_digits(p, q, precision);
    }
    return p;
}

// Writes text right-aligned in `width` columns: spaces on the left up to
// width, a longer text whole.
inline char* write_cell(char* out, std::string_view text, int width) {
    if (width > 0 && text.size() < static_cast<std::size_t>(width)) {
        const std::size_t fill = static_cast<std::size_t>(width) - text.size();
        std::memset(out, ' ', fill);
        out += fill;
    }
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

// True when format_fixed takes its fast path and writes at most
// fast_fixed_max bytes: finite, below 2^64, precision 0 to 19.
inline bool fixed_is_short(double x, int precision) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    return precision >= 0 && precision <= 19 && biased - 1075 <= 11;  // e <= 11, no inf or nan
}

// format_fixed right-aligned in `width` columns. `out` must hold
// max(width, fixed_max_chars(precision)) bytes.
inline char* format_fixed_cell(char* out, double x, int precision, int width) {
    if (fixed_is_short(x, precision)) {
        char tmp[fast_fixed_max];
        char* end = format_fixed(tmp, x, precision);
        return write_cell(out, std::string_view(tmp, static_cast<std::size_t>(end - tmp)), width);
    }
    // Long texts: format in place, then shift right under the fill.
    char* end = format_fixed(out, x, precision);
    const auto len = static_cast<std::size_t>(end - out);
    if (width > 0 && len < static_cast<std::size_t>(width)) {
        const std::size_t fill = static_cast<std::size_t>(width) - len;
        std::memmove(out + fill, out, len);
        std::memset(out, ' ', fill);
        return out + width;
    }
    return end;
}

}  // namespace marlox_detail
