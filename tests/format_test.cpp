// The number formatters against C's printf, byte for byte: the fixed-point
// one against "%*.*f", the general one against "%.*g".
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fixed_format.hpp"

namespace {

std::string with_printf(double x, int precision, int width) {
    std::vector<char> buf(static_cast<std::size_t>(std::max(width, 0)) + 400 +
                          static_cast<std::size_t>(std::max(precision, 0)));
    const int n = std::snprintf(buf.data(), buf.size(), "%*.*f", width, precision, x);
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::string with_formatter(double x, int precision, int width) {
    std::vector<char> buf(std::max(static_cast<std::size_t>(std::max(width, 0)),
                                   marlox_detail::fixed_max_chars(precision)));
    char* end = marlox_detail::format_fixed_cell(buf.data(), x, precision, width);
    return std::string(buf.data(), static_cast<std::size_t>(end - buf.data()));
}

double from_bits(std::uint64_t bits) {
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// Values where formatters go wrong: zero signs, ties, carries, the ends of
// the range, the special values.
std::vector<double> hard_values() {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> v = {0.0,
                             -0.0,
                             0.5,
                             1.5,
                             2.5,
                             -2.5,
                             0.125,
                             0.375,
                             1e-10,
                             -1e-10,
                             5e-10,
                             0.0000000005,
                             0.0000000015,
                             0.9999999995,
                             0.99999999949999,
                             9.9999999995,
                             999999.9999999995,
                             0.1,
                             0.2,
                             0.3,
                             1.0 / 3.0,
                             2.0 / 3.0,
                             1e15,
                             1e16,
                             -1e17,
                             9007199254740993.0,
                             18446744073709549568.0,  // largest double below 2^64
                             18446744073709551616.0,  // 2^64
                             1e300,
                             -1.7976931348623157e308,
                             std::numeric_limits<double>::min(),
                             std::numeric_limits<double>::denorm_min(),
                             -std::numeric_limits<double>::denorm_min(),
                             inf,
                             -inf,
                             nan,
                             -nan};
    for (int k = -30; k <= 70; ++k) {
        v.push_back(std::ldexp(1.0, k));
        v.push_back(-std::ldexp(1.0, k));
        v.push_back(std::ldexp(1.0, k) * 3.0);
    }
    for (int k = -20; k <= 22; ++k) {
        v.push_back(std::pow(10.0, k));
        v.push_back(std::nextafter(std::pow(10.0, k), 0.0));
        v.push_back(std::nextafter(std::pow(10.0, k), inf));
    }
    // Exact binary ties of every precision p: odd multiples of 2^-(p+1),
    // behind integer parts of every size, so that the digit left of the
    // tie is odd as often as even; with their neighbours.
    for (int p = 0; p <= 17; ++p)
        for (double ipart : {0.0, 1.0, 7.0, 12345.0, 99999999.0, 123456789012.0})
            for (long long j = 1; j < 40; j += 2) {
                const double t = ipart + std::ldexp(static_cast<double>(j), -(p + 1));
                v.push_back(t);
                v.push_back(-t);
                v.push_back(std::nextafter(t, 0.0));
                v.push_back(std::nextafter(t, inf));
            }
    // Integers of every length, and the values around 10^8 and 10^16 where
    // the integer part needs one more 8-digit group.
    for (std::uint64_t k = 1; k < 10000000000000000000ULL / 7; k = k * 7 + 3) {
        v.push_back(static_cast<double>(k));
        v.push_back(-static_cast<double>(k));
    }
    for (double edge : {1e8, 1e16})
        for (double d : {-1.0, -0.5, -1e-9, 0.0, 1e-9, 0.5})
            v.push_back(edge + d * (edge / 1e8));
    // Subnormals, the smallest normals and the largest doubles.
    for (std::uint64_t bits : {0x0000000000000001ULL, 0x000fffffffffffffULL, 0x0008000000000000ULL,
                               0x0010000000000000ULL, 0x7fefffffffffffffULL, 0x7fe0000000000000ULL,
                               0x8000000000000001ULL, 0xffefffffffffffffULL})
        v.push_back(from_bits(bits));
    // Decimal ties x.xxxxxxxxx5 and their binary neighbours.
    for (long long k = 0; k < 2000; ++k) {
        const double t = (static_cast<double>(k) + 0.5) / 1e9;
        v.push_back(t);
        v.push_back(std::nextafter(t, 0.0));
        v.push_back(std::nextafter(t, 1.0));
        const double u = static_cast<double>(k) * 0.0625 + 0.5;  // exact binary ties at precision 0
        v.push_back(u);
        v.push_back(-u);
    }
    return v;
}

struct case_count {
    long checked = 0;
    long failed = 0;
};

void compare(double x, int precision, int width, case_count& c) {
    ++c.checked;
    const std::string want = with_printf(x, precision, width);
    const std::string got = with_formatter(x, precision, width);
    if (want != got && ++c.failed <= 10)
        ADD_FAILURE() << "precision " << precision << " width " << width << " bits " << std::hex
                      << [&] {
                             std::uint64_t b;
                             std::memcpy(&b, &x, sizeof b);
                             return b;
                         }()
                      << ": printf [" << want << "] formatter [" << got << "]";
}

TEST(format_test, hard_values_for_every_precision_and_width) {
    case_count c;
    for (double x : hard_values())
        for (int precision = 0; precision <= 17; ++precision)
            for (int width : {-1, 0, 1, 25, 40}) compare(x, precision, width, c);
    EXPECT_EQ(c.failed, 0) << "of " << c.checked;
}

TEST(format_test, random_bit_patterns_at_the_table_settings) {
    std::mt19937_64 rng(12345);
    case_count c;
    for (int i = 0; i < 1000000; ++i) {
        // Random bits over every exponent, and random values in the range
        // real channels hold.
        const double x = (i % 2) ? from_bits(rng())
                                 : std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 120) - 100) *
                                       ((rng() & 1) ? -1.0 : 1.0);
        compare(x, 9, 25, c);
        compare(x, 9, 30, c);
    }
    EXPECT_EQ(c.failed, 0) << "of " << c.checked;
}

TEST(format_test, random_values_for_every_precision) {
    std::mt19937_64 rng(777);
    case_count c;
    // The widths of the table layouts, and those where a cell just holds, or
    // just misses, room for the sign, one or two 8-digit integer groups and
    // the fraction: the in-place path and the long path meet there.
    const int widths[] = {-1, 0, 1, 25, 40, 63, 64, 65};
    for (int i = 0; i < 200000; ++i) {
        const double x = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 120) - 100);
        for (int precision = 0; precision <= 17; ++precision) {
            const int tail = precision + (precision > 0);
            const int width = i % 4 == 0 ? tail + 8 + (i / 4) % 12 : widths[i % 8];
            compare(i % 3 ? x : -x, precision, width, c);
        }
    }
    EXPECT_EQ(c.failed, 0) << "of " << c.checked;
}

TEST(format_test, every_exponent_with_random_significands) {
    // Each stored exponent, subnormals included, with random significands:
    // the rounding works on different words above and below 2^-11, and
    // values from 2^64 on go to the standard formatter.
    std::mt19937_64 rng(4242);
    case_count c;
    for (std::uint64_t biased = 0; biased < 0x7ff; ++biased)
        for (int k = 0; k < 40; ++k) {
            const double x = from_bits((biased << 52) | (rng() >> 12) | ((rng() & 1) << 63));
            compare(x, 9, 25, c);
            compare(x, static_cast<int>(rng() % 18), 30, c);
        }
    EXPECT_EQ(c.failed, 0) << "of " << c.checked;
}

TEST(format_test, precisions_beyond_the_fast_path) {
    case_count c;
    for (double x : {0.1, -2.5, 1e-30, 123456.789, 5e-324})
        for (int precision : {18, 19, 20, 30, 60, 400}) compare(x, precision, 25, c);
    EXPECT_EQ(c.failed, 0) << "of " << c.checked;
}

TEST(format_test, digit_groups_for_every_value_below_10_to_the_8) {
    // The word conversions against plain division, for all 10^8 values;
    // the SSE2 form gets each value once as its first and once as its
    // second number.
    long failed = 0;
    for (std::uint32_t v = 0; v < 100000000 && failed < 10; ++v) {
        std::uint64_t want = 0;
        std::uint32_t rest = v;
        for (int byte = 7; byte >= 0; --byte, rest /= 10) want |= std::uint64_t{rest % 10} << (8 * byte);
        std::uint64_t a, b;
        marlox_detail::eight_digits_2(v, 99999999 - v, a, b);
        std::uint64_t b_want = 0;
        rest = 99999999 - v;
        for (int byte = 7; byte >= 0; --byte, rest /= 10) b_want |= std::uint64_t{rest % 10} << (8 * byte);
        if (marlox_detail::eight_digits(v) != want || a != want || b != b_want) {
            ++failed;
            ADD_FAILURE() << "digits of " << v;
        }
    }
}

std::string general_with_printf(double x, int digits) {
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "%.*g", digits, x);
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string general_with_formatter(double x, int digits) {
    char buf[64];
    char* end = marlox_detail::format_general(buf, x, digits);
    return std::string(buf, static_cast<std::size_t>(end - buf));
}

void compare_general(double x, int digits, case_count& c) {
    ++c.checked;
    const std::string want = general_with_printf(x, digits);
    const std::string got = general_with_formatter(x, digits);
    if (want != got && ++c.failed <= 10)
        ADD_FAILURE() << "digits " << digits << " value " << std::hexfloat << x << ": printf [" << want
                      << "] formatter [" << got << "]";
}

TEST(format_test, general_notation_as_printf_g) {
    // The merger's progress times, "%.9g": row times on common grids, random
    // values over the whole range of fixed and exponent form, the values
    // next to powers of ten (where rounding adds a digit and may switch to
    // exponent form), hard values, and every digit count from 1 to 16.
    std::mt19937_64 rng(99);
    case_count c;
    for (std::int64_t k = 0; k < 300000; ++k) {
        compare_general(static_cast<double>(k) * 1e-3, 9, c);
        compare_general(static_cast<double>(k * 37) * 3e-4 + 0.5, 9, c);
        compare_general(static_cast<double>(k) * 0.1 - 15000.0, 9, c);
    }
    for (int i = 0; i < 1000000; ++i) {
        const double x = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 140) - 120);
        compare_general(i % 2 ? x : -x, 9, c);
        compare_general(x, 1 + i % 16, c);
        compare_general(from_bits(rng()), 9, c);
    }
    for (int k = -30; k <= 30; ++k)
        for (int digits = 1; digits <= 16; ++digits) {
            const double p = std::pow(10.0, k);
            for (double x : {p, std::nextafter(p, 0.0), std::nextafter(p, 1e300), p * 0.99999999995,
                             p * 9.9999999995, p * 0.5, -p * 0.99999999999})
                compare_general(x, digits, c);
        }
    for (double x : hard_values())
        for (int digits = 1; digits <= 16; ++digits) compare_general(x, digits, c);
    EXPECT_EQ(c.failed, 0) << "of " << c.checked;
}

}  // namespace
