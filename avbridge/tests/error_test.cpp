/*
 * Pins how FFmpeg's return codes turn into error kinds and texts, and how rational time bases are
 * printed and rescaled. Codes are checked in both directions: from number to kind and text, and
 * from each named kind to its number and back.
 */
#include <quenda/avbridge/error.hpp>
#include <quenda/avbridge/rational.hpp>

extern "C" {
#include <libavutil/error.h>
}

#include <gtest/gtest.h>

namespace {

using quenda::avbridge::Error;
using quenda::avbridge::ErrorKind;

struct CodeCase {
    int code;
    ErrorKind kind;
    const char* text;
};

TEST(AvbridgeError, FromCodeTable) {
    // The codes are written as plain numbers, so the texts stay fixed even if a constant is
    // renamed.
    const CodeCase cases[] = {
        {-11, ErrorKind::Again, "AvbridgeError(Again:-11)"},
        {-541478725, ErrorKind::Eof, "AvbridgeError(Eof:-541478725)"},
        {-1094995529, ErrorKind::InvalidData, "AvbridgeError(InvalidData:-1094995529)"},
        {-1128613112, ErrorKind::DecoderNotFound, "AvbridgeError(DecoderNotFound:-1128613112)"},
        {-1668179713, ErrorKind::InputChanged, "AvbridgeError(InputChanged:-1668179713)"},
        {-1668179714, ErrorKind::OutputChanged, "AvbridgeError(OutputChanged:-1668179714)"},
        {-1482175992, ErrorKind::HttpServerError, "AvbridgeError(HttpServerError:-1482175992)"},
        {-558323010, ErrorKind::Bug, "AvbridgeError(Bug:-558323010)"},
    };
    for (const auto& c : cases) {
        const Error e = Error::from_code(c.code);
        EXPECT_EQ(e.kind(), c.kind) << c.code;
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.text(), c.text);
    }
}

TEST(AvbridgeError, OtherCarriesTheErrorNumber) {
    const Error e = Error::from_code(-22);
    EXPECT_EQ(e.kind(), ErrorKind::Other);
    // error_number() is the positive system number, while code() keeps FFmpeg's negative form. The
    // text shows the positive one, unlike those of the named kinds.
    EXPECT_EQ(e.error_number(), 22);
    EXPECT_EQ(e.code(), -22);
    EXPECT_EQ(e.text(), "AvbridgeError(os error 22 (InvalidInput: Invalid argument):22)");
    EXPECT_EQ(e, Error::other(22));
    EXPECT_EQ(Error::from_code(AVERROR(ENOENT)).text(),
              "AvbridgeError(os error 2 (NotFound: No such file or directory):2)");
}

TEST(AvbridgeError, EveryNamedMemberRoundTrips) {
    // The loop relies on Bug being the first and HttpServerError the last of the named kinds, with
    // no gaps. A kind added outside that span would not be tested.
    for (int k = static_cast<int>(ErrorKind::Bug); k <= static_cast<int>(ErrorKind::HttpServerError); ++k) {
        const Error named(static_cast<ErrorKind>(k));
        EXPECT_LT(named.code(), 0);
        EXPECT_EQ(Error::from_code(named.code()), named) << quenda::avbridge::kind_name(named.kind());
    }
}

TEST(AvbridgeError, ToGeneralErrorKeepsTheText) {
    EXPECT_EQ(Error(ErrorKind::InvalidData).to_error().message(), "AvbridgeError(InvalidData:-1094995529)");
}

TEST(AvbridgeRational, TextForms) {
    const quenda::avbridge::Rational r{1, 48000};
    EXPECT_EQ(r.text(), "1/48000");
    EXPECT_EQ(r.debug_text(), "Rational(1/48000)");
}

TEST(AvbridgeRational, RescaleRoundsToNearest) {
    using quenda::avbridge::rescale;
    // 30720 ticks of 1/15360 s are 2 seconds, which are 96000 ticks of 1/48000 s.
    EXPECT_EQ(rescale(30720, {1, 15360}, {1, 48000}), 96000);
    EXPECT_EQ(rescale(1, {1, 3}, {1, 2}), 1);  // 0.666.. rounds to 1
}

}  // namespace
