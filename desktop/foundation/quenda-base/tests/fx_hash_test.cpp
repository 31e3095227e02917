/*
 * Pins fx_hash to fixed 64-bit values and checks that a map keyed by std::string can be searched
 * through FxHash with a string_view.
 */
#include <quenda/base/fx_hash.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unordered_map>

namespace {

using quenda::base::fx_hash;
using quenda::base::FxHash;

TEST(FxHash, KnownValuesCoverEveryTailLength) {
    struct Case {
        std::string input;
        std::uint64_t expected;
    };
    // Lengths run 0, 1, 2, 3, 4, 7, 8, 15 and 7 bytes; the last input's bytes are all above 0x7F,
    // so widening them as signed char would show.
    const Case cases[] = {
        {"", 0x0},
        {"a", 0xe0456665d3e60275},
        {"ab", 0xa26d8360dbf30c75},
        {"abc", 0xc360d75917ea8923},
        {"abcd", 0x178af1ad27920c75},
        {"abcdefg", 0xfb55d6a1677ebff8},
        {"abcdefgh", 0xe2237c7627920c75},
        {"hello, world!!!", 0x754b3fb3cb136746},
        {"\xc3\xa9\xe2\x80\x94\xc3\xbc", 0xc8772c7d9b7bf603},
    };
    for (const auto& c : cases) EXPECT_EQ(fx_hash(c.input), c.expected) << c.input;
}

TEST(FxHash, TransparentLookupInUnorderedMap) {
    // Lookup by another type needs both the hash and the equality to be transparent, hence
    // equal_to<>.
    std::unordered_map<std::string, int, FxHash, std::equal_to<>> map;
    map["alpha"] = 1;
    map["beta"] = 2;
    const std::string_view key = "beta";
    const auto it = map.find(key);
    ASSERT_NE(it, map.end());
    EXPECT_EQ(it->second, 2);
    EXPECT_EQ(map.count(std::string_view("gamma")), 0u);
    EXPECT_EQ(FxHash{}(std::string("alpha")), FxHash{}(std::string_view("alpha")));
}

}  // namespace
