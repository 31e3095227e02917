#include <quenda/base/utf8.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using quenda::base::is_valid_utf8;

TEST(Utf8, Validation) {
    struct V {
        std::string bytes;
        bool valid;
    };
    const V cases[] = {
        {"", true},
        {"ascii", true},
        {"grüße ✓ 😀", true},
        {"\xc3", false},              // truncated
        {"\xc0\xaf", false},          // overlong
        {"\xe0\x80\xaf", false},      // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xff", false},
        {"\x80", false},              // stray continuation
        {"a\xe2\x82", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

}  // namespace
