/*
 * Checks integer parsing for the eight signed and unsigned types of 8 to 64 bits. Tables of inputs
 * go through one templated helper, which parses each input as the chosen type and compares either
 * the value's text or the error message. The tables cover the rules shared by every width, then
 * the limits of each type, then which error wins when an input has two faults.
 */
#include <quenda/base/parse_int.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>

namespace {

using quenda::base::parse_int;

// The messages are compared word for word, so changing the parser's wording breaks these tests.
constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kInvalid = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";

// Expected outcome: a value (as text for uniform comparison) or an error text.
struct Case {
    std::string input;
    bool ok;
    std::string expected;
};

// A failed ASSERT leaves this function, so the remaining cases for that type are not run; it also
// keeps the code from reading a value or an error that is not there.
template <class T>
void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE("input \"" + c.input + "\"");
        const auto r = parse_int<T>(c.input);
        if (c.ok) {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            // std::to_string takes the 8-bit types as int, so 7 becomes "7" and not a control
            // character.
            EXPECT_EQ(std::to_string(*r), c.expected);
        } else {
            ASSERT_FALSE(r.has_value()) << std::to_string(*r);
            EXPECT_EQ(r.error().message(), c.expected);
        }
    }
}

// The accepted values fit even int8_t, which lets one table serve every type. A sign alone counts
// as an invalid digit, not as empty input, and a digit outside ASCII is refused.
TEST(ParseInt, CommonRulesForEveryWidth) {
    const std::vector<Case> cases = {
        {"", false, kEmpty},      {"+", false, kInvalid},  {"-", false, kInvalid},
        {"0", true, "0"},         {"+7", true, "7"},       {"007", true, "7"},
        {" 1", false, kInvalid},  {"1 ", false, kInvalid}, {"1_0", false, kInvalid},
        {"0x1", false, kInvalid}, {"++1", false, kInvalid}, {"1.0", false, kInvalid},
        {"1e2", false, kInvalid}, {"٣", false, kInvalid},
    };
    check<std::int8_t>(cases);
    check<std::uint8_t>(cases);
    check<std::int16_t>(cases);
    check<std::uint16_t>(cases);
    check<std::int32_t>(cases);
    check<std::uint32_t>(cases);
    check<std::int64_t>(cases);
    check<std::uint64_t>(cases);
}

// The negative side reaches one further than the positive: "-128" fits int8_t though "128" does
// not, so building the positive number first and negating it would fail at the lower limit.
TEST(ParseInt, SignedBounds) {
    check<std::int8_t>({{"127", true, "127"}, {"128", false, kTooLarge}, {"-128", true, "-128"},
                        {"-129", false, kTooSmall}, {"-0", true, "0"}, {"--1", false, kInvalid}});
    check<std::int16_t>({{"32767", true, "32767"}, {"32768", false, kTooLarge}, {"-32768", true, "-32768"},
                         {"-32769", false, kTooSmall}});
    check<std::int32_t>({{"2147483647", true, "2147483647"}, {"2147483648", false, kTooLarge},
                         {"-2147483648", true, "-2147483648"}, {"-2147483649", false, kTooSmall}});
    check<std::int64_t>({{"9223372036854775807", true, "9223372036854775807"},
                         {"9223372036854775808", false, kTooLarge},
                         {"-9223372036854775808", true, "-9223372036854775808"},
                         {"-9223372036854775809", false, kTooSmall},
                         {"-99999999999999999999999", false, kTooSmall}});
}

// For unsigned types a minus is an invalid digit, even in "-0", so "-1" is not reported as too
// small. A leading plus is still accepted.
TEST(ParseInt, UnsignedBoundsAndMinus) {
    check<std::uint8_t>({{"255", true, "255"}, {"256", false, kTooLarge}, {"-1", false, kInvalid},
                         {"-0", false, kInvalid}, {"+255", true, "255"}});
    check<std::uint16_t>({{"65535", true, "65535"}, {"65536", false, kTooLarge}});
    check<std::uint32_t>({{"4294967295", true, "4294967295"}, {"4294967296", false, kTooLarge}});
    check<std::uint64_t>({{"18446744073709551615", true, "18446744073709551615"},
                          {"18446744073709551616", false, kTooLarge},
                          {"-", false, kInvalid}});
}

TEST(ParseInt, FirstFaultFromTheLeftDecides) {
    // Overflow reached before the bad character, and the other way round.
    check<std::uint8_t>({{"999x", false, kTooLarge}, {"9x99", false, kInvalid}});
    // In "-999x" the value reaches -99 and the third 9 passes -128 before the x is read; in
    // "-x999" the x comes first.
    check<std::int8_t>({{"-999x", false, kTooSmall}, {"-x999", false, kInvalid}});
}

}  // namespace
