#include <quenda/whisper/text.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quenda::whisper;

TEST(Utf8, FindsTheFirstBadSequence) {
    struct Case {
        std::string bytes;
        std::optional<Utf8Problem> expected;
    };
    const std::vector<Case> cases{
        {"", std::nullopt},
        {"plain", std::nullopt},
        {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},
        {"abc\xFF", Utf8Problem{3, 1}},             // a byte that never starts a character
        {"abc\x80xyz", Utf8Problem{3, 1}},          // a lone continuation byte
        {"abc\xE2\x82", Utf8Problem{3, std::nullopt}},  // the text ends inside a character
        {"abc\xF0", Utf8Problem{3, std::nullopt}},
        {"abc\xE2\x82x", Utf8Problem{3, 2}},        // third byte is no continuation
        {"abc\xF0\x9F\x98x", Utf8Problem{3, 3}},
        {"\xC0\xAF", Utf8Problem{0, 1}},            // overlong form
        {"\xED\xA0\x80", Utf8Problem{0, 1}},        // surrogate
        {"\xF4\x90\x80\x80", Utf8Problem{0, 1}},    // above U+10FFFF
        {"\xE0\x80\x80", Utf8Problem{0, 1}},        // overlong three-byte form
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_invalid_utf8(c.bytes), c.expected) << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, OwnedTextChecksWhatTheLibraryHandsOut) {
    EXPECT_EQ(owned_text(nullptr).error().message(), "Whisper returned a null pointer.");
    EXPECT_EQ(owned_text("abc\xE2\x82").error().message(),
              "Invalid UTF-8 detected in a string from Whisper. Index: 3.");
    EXPECT_EQ(owned_text("abc\xFF").error().message(),
              "Invalid UTF-8 detected in a string from Whisper. Index: 3, Length: 1.");
    EXPECT_EQ(owned_text(" caf\xC3\xA9").value(), " caf\xC3\xA9");
}

TEST(Utf8, LossyReplacesEachBadSequence) {
    EXPECT_EQ(to_utf8_lossy("ok"), "ok");
    EXPECT_EQ(to_utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(to_utf8_lossy("a\xE2\x82x"), "a\xEF\xBF\xBDx");
    EXPECT_EQ(to_utf8_lossy("end\xE2\x82"), "end\xEF\xBF\xBD");
    EXPECT_EQ(to_utf8_lossy("\xFF\xFF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases{
        {" Hi\n", "Hi"},
        {"\t\r\n x \x0B\x0C", "x"},
        {"\xC2\xA0no-break\xE3\x80\x80", "no-break"},   // U+00A0 and U+3000
        {"\xE2\x80\x83" "em\xE2\x80\xA8", "em"},          // U+2003 and U+2028
        {"\xE2\x80\x8Bzero-width", "\xE2\x80\x8Bzero-width"},  // U+200B is no white space
        {"   ", ""},
        {"", ""},
        {"a b", "a b"},
        {"\xFF ", "\xFF"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
