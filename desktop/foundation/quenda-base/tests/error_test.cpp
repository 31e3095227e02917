#include <quenda/base/error.hpp>

#include <gtest/gtest.h>

namespace {

using quenda::base::Error;

TEST(Error, ShortDetailedAndJoinedForms) {
    struct Case {
        Error error;
        std::string short_form;
        std::string detailed;
        std::string joined;
    };
    const Case cases[] = {
        {Error(), "", "", ""},
        {Error("plain"), "plain", "plain", "plain"},
        {Error("outer", Error("inner")), "outer", "outer\n\nCaused by:\n    inner", "outer: inner"},
        {Error("inner").context("middle").context("outer"), "outer",
         "outer\n\nCaused by:\n    0: middle\n    1: inner", "outer: middle: inner"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.short_form);
        EXPECT_EQ(c.error.detailed(), c.detailed);
        EXPECT_EQ(c.error.joined(), c.joined);
    }
}

// A kind is told by its object, not by the text: an error of the same text without it is not of
// it, and an error that wraps it (as a cause, however deep) is.
TEST(Error, AKindIsToldByItsObjectAndKeptByTheErrorsThatWrapIt) {
    static constexpr quenda::base::ErrorKind kHeld{"held"};
    static constexpr quenda::base::ErrorKind kOther{"held"};
    const Error held = Error("The drive did not answer: /mnt").with_kind(kHeld);
    EXPECT_TRUE(held.is(kHeld));
    EXPECT_FALSE(held.is(kOther));
    EXPECT_FALSE(Error("The drive did not answer: /mnt").is(kHeld));
    EXPECT_NE(held, Error("The drive did not answer: /mnt"));
    EXPECT_TRUE(held.context("Failed to open project").context("Request failed").is(kHeld));
    EXPECT_TRUE(Error("outer", held).is(kHeld));
    EXPECT_FALSE(Error("outer", Error("inner")).is(kHeld));
}

TEST(Error, OsErrorNamesTheCode) {
    EXPECT_EQ(quenda::base::os_error(2).message(), "No such file or directory (os error 2)");
}

}  // namespace
