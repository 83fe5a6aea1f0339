// Fixed-point number formatting, byte for byte what printf("%*.*f") writes.
//
// The fast path works on the binary value itself: |x| = m * 2^e with m below
// 2^53, so the integer part is a shift of m and the fraction, scaled by
// 10^precision, is an exact 128-bit product whose discarded bits decide the
// rounding (to nearest, ties to even, as printf does in the default rounding
// mode). Values of 2^64 and more, precisions above 19, inf and nan go to
// std::to_chars, which is exact as well and spells inf, -inf, nan and -nan
// like printf.
//
// A table cell (format_fixed_cell) is built where it lies in the output:
// spaces first, then the digits right to left over them, eight at a time
// from one 64-bit word of one byte per digit, so no text is copied.
#pragma once

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Number of decimal digits of n (1 for 0): the bit length gives the digit
// count or one less (1233 / 4096 is just above log10(2)), the table decides.
inline int decimal_digits(std::uint64_t n) {
    n |= 1;  // the same count, and 0 counts as one digit
    const int t = (static_cast<int>(std::bit_width(n)) * 1233) >> 12;
    return t + (n >= pow10_u64[t]);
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

// The eight decimal digits of v (below 10^8, leading zeros included) as one
// byte each, the first digit in the lowest byte, so that storing the word
// little-endian puts them in reading order. Every step splits all lanes at
// once: two halves of 4 digits (v / 10^4 by division, a multiplication),
// then pairs (a / 100 as a * 10486 >> 20, exact below 10^4), then single
// digits (b / 10 as b * 103 >> 10, exact below 100). Lanes never carry into
// each other: every product stays below its lane's width.
inline std::uint64_t eight_digits(std::uint32_t v) {
    const std::uint64_t halves = (v / 10000) | (static_cast<std::uint64_t>(v % 10000) << 32);
    const std::uint64_t hundreds = ((halves * 10486) >> 20) & 0x0000007f0000007fULL;
    const std::uint64_t pairs = hundreds | ((halves - 100 * hundreds) << 16);
    const std::uint64_t tens = ((pairs * 103) >> 10) & 0x000f000f000f000fULL;
    return tens | ((pairs - 10 * tens) << 8);
}

inline constexpr std::uint64_t ascii_zeros = 0x3030303030303030ULL;

// Stores the eight digits of v (below 10^8) ending just before `end`.
inline void store_eight_digits(char* end, std::uint32_t v) {
    const std::uint64_t text = eight_digits(v) + ascii_zeros;
    std::memcpy(end - 8, &text, 8);
}

// |x| split at the decimal point for `precision` digits (0 to 19), rounded
// as printf rounds: ipart is the integer part, q the scaled fraction (below
// 10^precision). Only for finite x below 2^64 in magnitude (e <= 11).
struct fixed_parts {
    std::uint64_t ipart;
    std::uint64_t q;
};

inline fixed_parts split_fixed(std::uint64_t m, int e, int precision) {
    if (e >= 0) return {m << e, 0};
    const int s = -e;
    if (s <= 64) {
        // The fraction's bits moved up to a binary point at 2^64: the
        // product's high word is the scaled fraction, its low word the
        // discarded part, half a unit being 2^63.
        std::uint64_t ipart = s == 64 ? 0 : m >> s;
        const std::uint64_t frac = m << (64 - s);
        const unsigned __int128 p = static_cast<unsigned __int128>(frac) * pow10_u64[precision];
        std::uint64_t q = static_cast<std::uint64_t>(p >> 64);
        const auto rest = static_cast<std::uint64_t>(p);
        // A tie goes to the even neighbour of the last written digit: the
        // fraction's, or the integer part's when there is no fraction.
        // Branch-free, since whether a sample rounds up is as good as random.
        const std::uint64_t last = (precision == 0 ? ipart : q) & 1;
        q += static_cast<std::uint64_t>(rest > (std::uint64_t{1} << 63) - last);
        if (q == pow10_u64[precision]) {
            q = 0;
            ++ipart;
        }
        return {ipart, q};
    }
    // Below 2^-12 everything is fraction, and the binary point lies beyond
    // the significand's word: the same rounding on a wider product.
    std::uint64_t q = 0, ipart = 0;
    if (s < 128) {
        const unsigned __int128 p = static_cast<unsigned __int128>(m) * pow10_u64[precision];
        q = static_cast<std::uint64_t>(p >> s);
        const unsigned __int128 rest = p - (static_cast<unsigned __int128>(q) << s);
        const unsigned __int128 half = static_cast<unsigned __int128>(1) << (s - 1);
        const std::uint64_t last = precision == 0 ? 0 : q;
        q += static_cast<std::uint64_t>((rest > half) | ((rest == half) & ((last & 1) != 0)));
        if (q == pow10_u64[precision]) {
            q = 0;
            ipart = 1;
        }
    }
    // With s of 128 or more the scaled fraction is below 2^117, far below
    // half a unit of the last digit: it rounds to zero.
    return {ipart, q};
}

// The fields of a double: sign, significand m (with the hidden bit) and
// exponent e, so that |x| = m * 2^e; biased is the stored exponent (0x7ff
// for inf and nan).
struct double_fields {
    bool negative;
    int biased;
    int e;
    std::uint64_t m;
};

inline double_fields fields_of(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    double_fields f;
    f.negative = (bits >> 63) != 0;
    f.biased = static_cast<int>((bits >> 52) & 0x7ff);
    f.m = bits & ((std::uint64_t{1} << 52) - 1);
    if (f.biased == 0) {
        f.e = -1074;
    } else {
        f.m |= std::uint64_t{1} << 52;
        f.e = f.biased - 1075;
    }
    return f;
}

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
    const double_fields f = fields_of(x);
    if (f.biased == 0x7ff || precision > 19 || f.e > 11) {
        return std::to_chars(out, out + fixed_max_chars(precision), x, std::chars_format::fixed,
                             precision)
            .ptr;
    }
    const fixed_parts v = split_fixed(f.m, f.e, precision);
    char* p = out;
    if (f.negative) *p++ = '-';
    const int idigits = decimal_digits(v.ipart);
    p += idigits;
    write_digits(p, v.ipart, idigits);
    if (precision > 0) {
        *p++ = '.';
        p += precision;
        write_digits(p, v.q, precision);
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

// The eight digits of a and of b (each below 10^8), as eight_digits gives
// them. With SSE2 both go through one register: after the split into halves
// of 4 digits, each half is copied into four 16-bit lanes, divided by 1000,
// 100, 10 and 1 at once (multiply-high by reciprocals) and reduced modulo 10
// (each lane minus ten times its left neighbour). The vector multipliers
// are not the integer unit's, which the rest of a cell keeps busy.
inline void eight_digits_2(std::uint32_t a, std::uint32_t b, std::uint64_t& da, std::uint64_t& db) {
#if defined(__SSE2__)
    const __m128i v = _mm_set_epi64x(static_cast<long long>(b), static_cast<long long>(a));
    // v / 10^4 as v * 0xd1b71759 >> 45, exact below 10^8.
    const __m128i hi4 = _mm_srli_epi64(_mm_mul_epu32(v, _mm_set1_epi32(static_cast<int>(0xd1b71759u))), 45);
    const __m128i lo4 = _mm_sub_epi32(v, _mm_mul_epu32(hi4, _mm_set1_epi32(10000)));
    // 16-bit lanes [a_hi, a_lo, b_hi, b_lo], times 4 for the reciprocals' scale.
    const __m128i halves = _mm_slli_epi16(
        _mm_unpacklo_epi32(_mm_unpacklo_epi16(hi4, lo4), _mm_unpackhi_epi16(hi4, lo4)), 2);
    const __m128i twice = _mm_unpacklo_epi16(halves, halves);
    const __m128i for_a = _mm_unpacklo_epi32(twice, twice);  // a_hi x4, a_lo x4
    const __m128i for_b = _mm_unpackhi_epi32(twice, twice);  // b_hi x4, b_lo x4
    // x / 1000, x / 100, x / 10, x / 1 for x below 10^4 (x given times 4):
    // a multiply-high by 2^k / 10^j rounded up, then one by a power of two.
    const __m128i recip = _mm_setr_epi16(8389, 5243, 13108, -32768, 8389, 5243, 13108, -32768);
    const __m128i scale = _mm_setr_epi16(1 << 7, 1 << 11, 1 << 13, -32768, 1 << 7, 1 << 11, 1 << 13, -32768);
    const __m128i ten = _mm_set1_epi16(10);
    __m128i qa = _mm_mulhi_epu16(_mm_mulhi_epu16(for_a, recip), scale);
    __m128i qb = _mm_mulhi_epu16(_mm_mulhi_epu16(for_b, recip), scale);
    qa = _mm_sub_epi16(qa, _mm_slli_epi64(_mm_mullo_epi16(qa, ten), 16));
    qb = _mm_sub_epi16(qb, _mm_slli_epi64(_mm_mullo_epi16(qb, ten), 16));
    const __m128i digits = _mm_packus_epi16(qa, qb);
    da = static_cast<std::uint64_t>(_mm_cvtsi128_si64(digits));
    db = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(digits, digits)));
#else
    da = eight_digits(a);
    db = eight_digits(b);
#endif
}

// format_fixed_cell for the rare cells its in-place path leaves out: the
// text is formatted where the cell starts, then moved right under the fill.
[[gnu::noinline]] inline char* format_fixed_cell_long(char* out, double x, int precision, int width) {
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

// The widest cell that format_fixed_cell builds in place. Its first step
// stores this many spaces whatever the width; fixed_max_chars is larger, so
// the caller's buffer always holds them.
inline constexpr int cell_fast_max = 64;
static_assert(fixed_max_chars(0) >= cell_fast_max);
inline constexpr char cell_spaces[cell_fast_max + 1] =
    "                                                                ";

// format_fixed right-aligned in `width` columns. `out` must hold
// max(width, fixed_max_chars(precision)) bytes.
//
// The common cell (an integer part below 10^16, a precision up to 19 and a
// width up to 64 with room for whole 8-digit groups) is built in place: the
// cell is filled with spaces, the fraction's groups are stored right to left
// from the cell's end, each group's leading zeros landing where the next
// store overwrites them, then the point, then the integer part, whose
// highest group has its leading zeros turned into spaces. Everything else
// goes through format_fixed.
[[gnu::always_inline]] inline char* format_fixed_cell(char* out, double x, int precision, int width) {
    const double_fields f = fields_of(x);
    if (f.biased != 0x7ff && f.e <= 11 && precision >= 0 && precision <= 19 && width <= cell_fast_max) {
        const fixed_parts v = split_fixed(f.m, f.e, precision);
        // Room for the fraction, the point, one or two integer groups and
        // the sign in front of a full group.
        const int tail = precision + (precision > 0);
        const int groups = v.ipart < pow10_u64[8] ? 1 : 2;
        if (v.ipart < pow10_u64[16] && tail + 8 * groups + 1 <= width) {
            // Whole 16-byte stores; the narrow table cells need two.
            if (width <= 32)
                std::memcpy(out, cell_spaces, 32);
            else
                std::memcpy(out, cell_spaces, cell_fast_max);
            const std::uint32_t ihigh = static_cast<std::uint32_t>(groups == 1 ? v.ipart : v.ipart / pow10_u64[8]);
            std::uint64_t q = v.q;
            const std::uint32_t qlow = static_cast<std::uint32_t>(precision > 8 ? q % pow10_u64[8] : q);
            std::uint64_t high_digits, low_digits;
            if (ihigh < 10) {
                // A single integer digit, as most samples have: the last byte.
                high_digits = std::uint64_t{ihigh} << 56;
                low_digits = eight_digits(qlow);
            } else {
                eight_digits_2(ihigh, qlow, high_digits, low_digits);
            }
            char* p = out + width;
            if (precision > 0) {
                low_digits += ascii_zeros;
                std::memcpy(p - 8, &low_digits, 8);
                int left = precision;
                if (left > 8) {
                    q /= pow10_u64[8];
                    p -= 8;
                    left -= 8;
                    for (; left > 8; left -= 8, p -= 8) {
                        store_eight_digits(p, static_cast<std::uint32_t>(q % pow10_u64[8]));
                        q /= pow10_u64[8];
                    }
                    if (left > 2)
                        store_eight_digits(p, static_cast<std::uint32_t>(q));
                    else
                        std::memcpy(p - 2, digit_pairs + 2 * q, 2);
                }
                p -= left;
                *--p = '.';
            }
            if (groups == 2) {
                store_eight_digits(p, static_cast<std::uint32_t>(v.ipart % pow10_u64[8]));
                p -= 8;
            }
            // The highest group: its leading zeros become spaces (all but
            // the last digit, so that 0 stays "0" where it is alone).
            const int zeros = std::countr_zero(high_digits | (std::uint64_t{1} << 56)) >> 3;
            const std::uint64_t blank = (std::uint64_t{1} << (8 * zeros)) - 1;
            const std::uint64_t text = high_digits + ascii_zeros - (0x1010101010101010ULL & blank);
            std::memcpy(p - 8, &text, 8);
            if (f.negative) p[-9 + zeros] = '-';
            return out + width;
        }
    }
    return format_fixed_cell_long(out, x, precision, width);
}

// Writes x as printf("%.*g", digits, x) does, for digits from 1 to 16: x
// rounded to `digits` significant digits, in fixed notation when the
// rounded value's decimal exponent X lies in -4 <= X < digits (with
// digits - 1 - X decimals, trailing zeros and a bare point dropped),
// otherwise in exponent form. The fixed case comes from format_fixed's exact
// split; zero, exponent form, inf and nan from std::to_chars, which gives
// printf's texts for them. `out` must hold 32 bytes.
[[gnu::always_inline]] inline char* format_general(char* out, double x, int digits) {
    const double_fields f = fields_of(x);
    // 2^e2 <= |x| < 2^(e2 + 1); beyond the bounds the exponent form is
    // certain (below 2^-15 < 10^-4) or the value is zero, inf or nan.
    const int e2 = f.e + 52;
    if (f.biased != 0 && f.biased != 0x7ff && e2 >= -15 && e2 < 60 && digits >= 1 && digits <= 16) {
        // floor(e2 * log10(2)), or one less: a first guess of X that the
        // count of digits below corrects.
        int X = (e2 * 78913) >> 18;
        for (int tries = 0; tries < 4; ++tries) {
            const int decimals = digits - 1 - X;
            if (decimals < 0 || X < -4) break;
            const fixed_parts v = split_fixed(f.m, f.e, decimals);
            const int shown = v.ipart != 0 ? decimal_digits(v.ipart) + decimals
                                           : (v.q != 0 ? decimal_digits(v.q) : 0);
            if (shown > digits) {
                ++X;  // X was low, or the rounding carried into a new digit
                continue;
            }
            if (shown < digits) {
                --X;
                continue;
            }
            char* p = out;
            if (f.negative) *p++ = '-';
            if (v.ipart < pow10_u64[8] && decimals <= 8) {
                // Both parts as 8-digit words: the integer part's last
                // digits and the fraction's first ones, shifted into place;
                // the fraction ends at its last digit that is not 0.
                std::uint64_t iword, fword;
                eight_digits_2(static_cast<std::uint32_t>(v.ipart), static_cast<std::uint32_t>(v.q), iword, fword);
                const int idigits = v.ipart != 0 ? 1 + X : 1;
                iword = (iword + ascii_zeros) >> (8 * (8 - idigits));
                std::memcpy(p, &iword, 8);
                p += idigits;
                fword = decimals > 0 ? fword >> (8 * (8 - decimals)) : 0;
                if (fword != 0) {
                    *p++ = '.';
                    const int kept = (71 - std::countl_zero(fword)) >> 3;
                    fword += ascii_zeros;
                    std::memcpy(p, &fword, 8);
                    p += kept;
                }
                return p;
            }
            const int idigits = decimal_digits(v.ipart);
            p += idigits;
            write_digits(p, v.ipart, idigits);
            if (decimals > 0) {
                std::uint64_t q = v.q;
                int kept = decimals;
                while (kept > 0 && q % 10 == 0) {
                    q /= 10;
                    --kept;
                }
                if (kept > 0) {
                    *p++ = '.';
                    p += kept;
                    write_digits(p, q, kept);
                }
            }
            return p;
        }
    }
    return std::to_chars(out, out + 32, x, std::chars_format::general, digits).ptr;
}

}  // namespace marlox_detail
