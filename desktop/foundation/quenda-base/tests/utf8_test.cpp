#include <quenda/base/utf8.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace quenda::base;

const std::string r = "\xEF\xBF\xBD";

// Each case: where the text stops being UTF-8, and its lossy form (one replacement
// character per maximal bad sequence).
struct Utf8Case {
    std::string bytes;
    std::optional<Utf8Error> error;
    std::string lossy;
};

const std::vector<Utf8Case>& cases() {
    static const std::vector<Utf8Case> all{
        {"", std::nullopt, ""},
        {"ascii", std::nullopt, "ascii"},
        {"gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 \xF0\x9F\x98\x80", std::nullopt,
         "gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 \xF0\x9F\x98\x80"},
        {"\xF4\x8F\xBF\xBF", std::nullopt, "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last one
        {"\xED\x9F\xBF", std::nullopt, "\xED\x9F\xBF"},          // U+D7FF, just below the surrogates
        {"abc\xFF", Utf8Error{3, 1}, "abc" + r},                  // never starts a character
        {"abc\x80xyz", Utf8Error{3, 1}, "abc" + r + "xyz"},       // a lone continuation byte
        {"\xC3", Utf8Error{0, std::nullopt}, r},                   // ends inside a character
        {"abc\xE2\x82", Utf8Error{3, std::nullopt}, "abc" + r},   // one replacement for both bytes
        {"abc\xF0\x9F\x98", Utf8Error{3, std::nullopt}, "abc" + r},
        {"abc\xE2\x82x", Utf8Error{3, 2}, "abc" + r + "x"},        // third byte is no continuation
        {"abc\xF0\x9F\x98x", Utf8Error{3, 3}, "abc" + r + "x"},
        {"\xC0\xAF", Utf8Error{0, 1}, r + r},                      // overlong: each byte on its own
        {"\xE0\x80\xAF", Utf8Error{0, 1}, r + r + r},
        {"\xED\xA0\x80", Utf8Error{0, 1}, r + r + r},              // surrogate
        {"\xF4\x90\x80\x80", Utf8Error{0, 1}, r + r + r + r},      // above U+10FFFF
        {"\xF5\x80", Utf8Error{0, 1}, r + r},
        {"\xE2\x82\xE2\x82\xAC", Utf8Error{0, 2}, r + "\xE2\x82\xAC"},  // a good character right after
        {"\xFF\xFE", Utf8Error{0, 1}, r + r},
    };
    return all;
}

TEST(Utf8, FindsTheFirstBadSequence) {
    for (const auto& c : cases()) {
        EXPECT_EQ(find_invalid_utf8(c.bytes), c.error) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(is_valid_utf8(c.bytes), !c.error) << ::testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, LossyReplacesEachMaximalBadSequence) {
    for (const auto& c : cases()) EXPECT_EQ(to_utf8_lossy(c.bytes), c.lossy) << ::testing::PrintToString(c.bytes);
}

TEST(Utf8, DecodesTheSequenceAtTheFront) {
    struct Seq {
        std::string bytes;
        Utf8Sequence expected;
    };
    const std::vector<Seq> seqs{
        {"a", {U'a', 1, true, false}},
        {"\xC3\xA9x", {0xE9, 2, true, false}},
        {"\xE2\x82\xAC", {0x20AC, 3, true, false}},
        {"\xF0\x9F\x98\x80", {0x1F600, 4, true, false}},
        {"\xF0\x9F\x98", {0, 3, false, true}},
        {"\xF0\x9F\x98x", {0, 3, false, false}},
        {"\xED\xA0\x80", {0, 1, false, false}},
        {"\x80", {0, 1, false, false}},
    };
    for (const auto& s : seqs) {
        const auto got = utf8_sequence(s.bytes);
        EXPECT_EQ(got.code_point, s.expected.code_point) << ::testing::PrintToString(s.bytes);
        EXPECT_EQ(got.length, s.expected.length) << ::testing::PrintToString(s.bytes);
        EXPECT_EQ(got.valid, s.expected.valid) << ::testing::PrintToString(s.bytes);
        EXPECT_EQ(got.truncated, s.expected.truncated) << ::testing::PrintToString(s.bytes);
    }
}

TEST(Utf8, TrimsWhiteSpaceAtEitherEnd) {
    struct TrimCase {
        std::string text;
        std::string start;
        std::string end;
    };
    const TrimCase cases[] = {
        {"", "", ""},
        {" \t\n", "", ""},
        {" a b ", "a b ", " a b"},
        // no-break space, ideographic space, line separator, next line
        {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8\xC2\x85", "x\xE2\x80\xA8\xC2\x85", "\xC2\xA0\xE3\x80\x80x"},
        // zero-width space is no White_Space
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
        // a byte that is not UTF-8 stops trimming, even a stray continuation byte
        {" \xFF ", "\xFF ", " \xFF"},
        {" \xA0", "\xA0", " \xA0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_white_space_start(c.text), c.start) << ::testing::PrintToString(c.text);
        EXPECT_EQ(trim_white_space_end(c.text), c.end) << ::testing::PrintToString(c.text);
        EXPECT_EQ(trim_white_space(c.text), trim_white_space_end(trim_white_space_start(c.text)));
    }
}

static_assert(is_valid_utf8("\xE2\x82\xAC") && !is_valid_utf8("\xC0\xAF"), "usable at compile time");

}  // namespace
