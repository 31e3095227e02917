/*
 * Checks three text conversions: quoting for JSON, quoting a path for display, and decoding
 * percent escapes. Most cases are pairs of input and exact output run through a loop. The two
 * quoting forms treat control bytes differently, so their tables are not interchangeable.
 */
#include <quenda/base/json_escape.hpp>
#include <quenda/base/percent.hpp>
#include <quenda/base/quoted.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace quenda::base;
using namespace std::string_literals;

struct TextCase {
    std::string input;
    std::string expected;
};

TEST(JsonQuote, Escapes) {
    const TextCase cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\dir", R"("C:\\dir")"},
        {"a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")"},
        {"\x01\x1f"s + "\0"s, R"("\u0001\u001f\u0000")"},
        {"\x7f", "\"\x7f\""},
        {"grüße / ✓", "\"grüße / ✓\""},
        // Bytes that are not UTF-8 would make the document unreadable: one U+FFFD each.
        {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},
        {"cut \xE2\x9C", "\"cut \xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) EXPECT_EQ(json_quote(c.input), c.expected) << c.expected;
}

// Long plain runs are scanned by words: a byte needing care is found wherever it falls.
TEST(JsonQuote, FindsEveryEscapeInsideLongPlainText) {
    const TextCase specials[] = {
        {"\"", R"(\")"}, {"\\", R"(\\)"}, {"\n", R"(\n)"}, {"\x01", R"(\u0001)"}, {"\x1f", R"(\u001f)"},
        {"\0"s, R"(\u0000)"}, {" ", " "}, {"\x7f", "\x7f"}, {"é", "é"}, {"\xff", "\xEF\xBF\xBD"},
    };
    for (const auto& special : specials) {
        // Positions 0 to 20 put the special text before, at every point within, and after the
        // twenty letters, so it meets each offset in a word as well as the leftover tail.
        for (std::size_t at = 0; at <= 20; ++at) {
            const std::string plain(20, 'a');
            const std::string input = plain.substr(0, at) + special.input + plain.substr(at);
            const std::string expected = "\"" + plain.substr(0, at) + special.expected + plain.substr(at) + "\"";
            EXPECT_EQ(json_quote(input), expected) << special.expected << " at " << at;
        }
    }
}

TEST(QuotedPath, Escapes) {
    const TextCase cases[] = {
        {"/home/user/video.mp4", R"("/home/user/video.mp4")"},
        {"/tmp/a \"b\"", R"("/tmp/a \"b\"")"},
        {"C:\\Users\\x", R"("C:\\Users\\x")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {"x\x1by\x7f", R"("x\u{1b}y\u{7f}")"},
        {"/tmp/ünï", "\"/tmp/ünï\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted_path(c.input), c.expected) << c.expected;
    EXPECT_EQ(quoted_path(std::filesystem::path("a"s + '\0' + "b")), R"("a\0b")");
}

// Only a "%" with two hex digits is a byte; with a filter, only the bytes it accepts are.
TEST(PercentDecode, DecodesWhatItIsAskedTo) {
    // A "%" that starts no valid escape is copied and scanning goes on, so "%zz%41" still decodes
    // its end to "A".
    const TextCase every[] = {
        {"ex%61mple", "example"}, {"%2F%2f", "//"}, {"100%", "100%"}, {"%4", "%4"},
        {"%zz%41", "%zzA"}, {"%00", std::string(1, '\0')}, {"a%20b%", "a b%"},
    };
    for (const auto& c : every) EXPECT_EQ(percent_decode(c.input), c.expected) << c.input;
    const auto letters = [](char c) { return c >= 'a' && c <= 'z'; };
    // The filter sees the decoded byte: %61 and %62 are letters, while %2F is a slash and keeps
    // its three characters.
    EXPECT_EQ(percent_decode("%61%2F%62", letters), "a%2Fb");
}

}  // namespace
