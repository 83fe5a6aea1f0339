// The fixed-point formatter against C's printf("%*.*f"), byte for byte.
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
    for (int k = -20; k <= 22; ++k) v.push_back(std::pow(10.0, k));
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
    for (int i = 0; i < 200000; ++i) {
        const double x = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 90) - 80);
        for (int precision = 0; precision <= 17; ++precision) compare(i % 3 ? x : -x, precision, 0, c);
    }
    EXPECT_EQ(c.failed, 0) << "of " << c.checked;
}

TEST(format_test, precisions_beyond_the_fast_path) {
    case_count c;
    for (double x : {0.1, -2.5, 1e-30, 123456.789, 5e-324})
        for (int precision : {18, 19, 20, 30, 60, 400}) compare(x, precision, 25, c);
    EXPECT_EQ(c.failed, 0) << "of " << c.checked;
}

}  // namespace
