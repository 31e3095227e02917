#include <quenda/whisper/text.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quenda::whisper;

TEST(Utf8, OwnedTextChecksWhatTheLibraryHandsOut) {
    EXPECT_EQ(owned_text(nullptr).error().message(), "Whisper returned a null pointer.");
    EXPECT_EQ(owned_text("abc\xE2\x82").error().message(),
              "Invalid UTF-8 detected in a string from Whisper. Index: 3.");
    EXPECT_EQ(owned_text("abc\xFF").error().message(),
              "Invalid UTF-8 detected in a string from Whisper. Index: 3, Length: 1.");
    EXPECT_EQ(owned_text(" caf\xC3\xA9").value(), " caf\xC3\xA9");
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
