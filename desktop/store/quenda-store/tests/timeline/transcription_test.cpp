// Sharing a text out by durations, and replacing the tokens of a stretch of a transcript.

#include "fixture.hpp"

#include "../../src/store/project/media/transcription/transcription.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace quenda::store;
using namespace quenda::store::timeline_testing;
using namespace quenda::store::project;
using Strings = std::vector<std::string>;

// Words are shared out in proportion to the durations, and the result has one piece per duration,
// empty where no word is left. Five words over 1 and 3 have exact shares of 1.25 and 3.75 and come
// out as 2 and 3; seven over three equal durations come out as 3, 2 and 2, so fractions favour the
// earlier pieces. Dividing also joins the words with single spaces, which a lone duration doesn't.
TEST(WeightedSplit, Table) {
    struct Case {
        std::string text;
        std::vector<double> durations;
        Strings expected;
    };
    const std::vector<Case> cases = {
        {"a b c d e", {1.0, 3.0}, {"a b", "c d e"}},
        {"one two three four five six seven", {2.0, 2.0, 2.0}, {"one two three", "four five", "six seven"}},
        {"x", {1.0, 1.0}, {"x", ""}},
        {"hello   world", {0.5, 0.0}, {"hello world", ""}},
        {"  kept  as  is ", {0.0}, {"  kept  as  is "}},  // one duration: the text unchanged, 0 no error
        {"a\u00a0b\u3000c", {1.0, 1.0, 1.0}, {"a", "b", "c"}},  // Unicode white space splits
        {"", {1.0, 2.0}, {"", ""}},
        {"a b c", {std::nan(""), 1.0}, {"a b c", ""}},  // a NaN total is no error
    };
    for (const auto& c : cases) {
        const auto out = weighted_split(c.text, c.durations);
        ASSERT_TRUE(out) << c.text;
        EXPECT_EQ(*out, c.expected) << c.text;
    }
}

TEST(WeightedSplit, Errors) {
    EXPECT_EQ(weighted_split("a", {}).error().message(), "No durations provided");
    // Two zeros are an error while the single zero in the table above is not, because with one
    // duration there is nothing to divide.
    const std::vector<double> zeros = {0.0, -0.0};
    EXPECT_EQ(weighted_split("a", zeros).error().message(), "Total duration is 0");
}

// The durations add up to -5, so the shares make no sense as proportions. The test fixes no
// particular split, only that the pieces together hold at most the two words of the text.
TEST(WeightedSplit, NegativeDurationsNeverTakeMoreWordsThanThereAre) {
    const std::vector<double> durations = {2.0, -8.0, 1.0};
    const auto out = weighted_split("a b", durations);
    ASSERT_TRUE(out);
    std::size_t words = 0;
    for (const auto& piece : *out) words += split_words(piece).size();
    EXPECT_LE(words, 2u);
}

Transcription hello_world() {
    Transcription t;
    t.segments.push_back(TranscriptionSegment{{token("Hello", 0.0, 0.5), token("world", 0.5, 1.0)}});
    return t;
}

// Writes each token as "segment:text@start-end". `%g` keeps six significant digits, so thirds can
// be compared as text, such as 1.66667.
std::vector<std::string> tokens_text(const Transcription& t) {
    std::vector<std::string> out;
    for (std::size_t s = 0; s < t.segments.size(); ++s) {
        for (const auto& tok : t.segments[s].tokens) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "%zu:%s@%g-%g", s, tok.text.c_str(), tok.start, tok.end);
            out.emplace_back(buf);
        }
    }
    return out;
}

// The range is in ticks and the tokens in seconds. The new words share the time of the tokens they
// replace: four words over [0 s, 1 s) get 0.25 s each, while a range up to 5000 replaces only
// "Hello" and leaves "world" as it was.
TEST(ChangeText, Table) {
    const Transcription base = hello_world();
    struct Case {
        std::string text;
        std::int64_t start, end;
        Strings expected;
    };
    const std::vector<Case> cases = {
        {"Hi there", 0, 10000, {"0:Hi@0-0.5", "0:there@0.5-1"}},
        {"Hi", 0, 10000, {"0:Hi@0-1"}},
        {"a b c d", 0, 10000, {"0:a@0-0.25", "0:b@0.25-0.5", "0:c@0.5-0.75", "0:d@0.75-1"}},
        {"  ", 0, 10000, {}},
        {"Hey you", 0, 5000, {"0:Hey@0-0.25", "0:you@0.25-0.5", "0:world@0.5-1"}},
    };
    for (const auto& c : cases) {
        const auto out = change_text({c.text, base, c.start, c.end});
        ASSERT_TRUE(out) << c.text;
        EXPECT_EQ(tokens_text(*out), c.expected) << c.text;
        // Blank text removes the tokens but keeps their segment, now empty.
        EXPECT_EQ(out->segments.size(), 1u);
    }
    EXPECT_EQ(base, hello_world());  // the given transcription is not changed
}

// The range is [0.2 s, 0.7 s): "Hello" starts before it and "world" ends after it, so there is no
// token to replace and the call fails.
TEST(ChangeText, NoWholeTokenInside) {
    const auto out = change_text({"x", hello_world(), 2000, 7000});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "Unable to find transcription injection point");
}

// The range [1 s, 3 s) removes "b" and "c" from different segments. The three new words split
// those 2 s into 0.66667 s each and all go to segment 0, where the first removed token was; "d"
// stays in segment 1.
TEST(ChangeText, RemovedTokensOverTwoSegmentsLandInTheFirst) {
    Transcription t;
    t.segments.push_back(TranscriptionSegment{{token("a", 0.0, 1.0), token("b", 1.0, 2.0)}});
    t.segments.push_back(TranscriptionSegment{{token("c", 2.0, 3.0), token("d", 3.0, 4.0)}});
    const auto out = change_text({"x y z", t, 10000, 30000});
    ASSERT_TRUE(out);
    EXPECT_EQ(tokens_text(*out), (Strings{"0:a@0-1", "0:x@1-1.66667", "0:y@1.66667-2.33333", "0:z@2.33333-3",
                                          "1:d@3-4"}));
}

}  // namespace
