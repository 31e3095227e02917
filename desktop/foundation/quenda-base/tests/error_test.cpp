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

TEST(Error, OsErrorNamesTheCode) {
    EXPECT_EQ(quenda::base::os_error(2).message(), "No such file or directory (os error 2)");
}

}  // namespace
