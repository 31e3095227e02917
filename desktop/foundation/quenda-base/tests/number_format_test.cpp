/*
 * Checks the text written for doubles in four forms: shortest, debug, plain and fixed. The first
 * three are compared with exact strings and also read back, since their digits must identify the
 * same double. The forms differ in when an exponent appears and whether a whole number shows ".0".
 */
#include <quenda/base/number_format.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

using namespace quenda::base;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct NumberCase {
    double x;
    std::string expected;
};

// Plain digits are used from 1e-4 up to but not including 1e16, with ".0" added to whole numbers;
// outside that range an exponent is written. So 0.0001 stays plain, while 0.00009999, whose first
// digit stands at 1e-5, becomes "9.999e-5". Zero and infinity keep their minus sign, NaN drops it.
TEST(NumberFormat, DebugFloat) {
    const NumberCase cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-1.0, "-1.0"},
        {24.0, "24.0"},
        {0.5, "0.5"},
        {0.1, "0.1"},
        {123456.789, "123456.789"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {0.00009999, "9.999e-5"},
        {1e-5, "1e-5"},
        {-1e-5, "-1e-5"},
        {2.5e-7, "2.5e-7"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {1.5e20, "1.5e20"},
        {1e100, "1e100"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {0.30000000000000004, "0.30000000000000004"},
        {kNaN, "NaN"},
        {-kNaN, "NaN"},
        {kInf, "inf"},
        {-kInf, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_debug_float(c.x), c.expected) << c.expected;
}

TEST(NumberFormat, DebugFloatWithLowerPlainThreshold) {
    const NumberCase cases[] = {
        {0.00001, "0.00001"},
        {0.0000123, "0.0000123"},
        {0.000001, "1e-6"},
        {2.0, "2.0"},
        {1e16, "1e16"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_debug_float(c.x, -5), c.expected) << c.expected;
}

// No exponent at any size here, and no ".0" on whole numbers.
TEST(NumberFormat, PlainShortest) {
    const NumberCase cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {1.0, "1"},
        {1920.0, "1920"},
        {0.5, "0.5"},
        {-0.25, "-0.25"},
        {1.2345, "1.2345"},
        {1e-7, "0.0000001"},
        {1.5e-7, "0.00000015"},
        {1e20, "100000000000000000000"},
        {1.5e16, "15000000000000000"},
        {kNaN, "NaN"},
        {kInf, "inf"},
        {-kInf, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_plain_shortest(c.x), c.expected) << c.expected;
}

TEST(NumberFormat, ShortestRoundTripsEveryForm) {
    const double values[] = {0.1, 1.0 / 3.0, 2.0 / 3.0 * 1e-300, 123456789.125, 6.02214076e23, 5e-324};
    for (const double v : values) {
        // Exact comparison is intended: a tolerance would hide a missing last digit.
        EXPECT_EQ(std::strtod(format_shortest(v).c_str(), nullptr), v);
        EXPECT_EQ(std::strtod(format_debug_float(v).c_str(), nullptr), v);
        EXPECT_EQ(std::strtod(format_plain_shortest(v).c_str(), nullptr), v);
    }
    EXPECT_EQ(format_shortest(1.0), "1");
    EXPECT_EQ(format_shortest(0.5), "0.5");
}

// The second argument is the number of decimals: 1.5 is padded to "1.50", 1234.5678 rounds up to
// "1234.568", and zero decimals drop the point as well.
TEST(NumberFormat, Fixed) {
    EXPECT_EQ(format_fixed(1.5, 2), "1.50");
    EXPECT_EQ(format_fixed(2.345, 0), "2");
    EXPECT_EQ(format_fixed(-0.125, 1), "-0.1");
    EXPECT_EQ(format_fixed(1234.5678, 3), "1234.568");
}

}  // namespace
