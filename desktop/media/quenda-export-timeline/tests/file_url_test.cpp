// File URLs: one pure function over drive, server and share, and components, with the
// drive-letter and network forms tested through it beside the Linux paths.

#include <gtest/gtest.h>

#include <quenda/export_timeline/file_url.hpp>

namespace {

using quenda::export_timeline::file_url;
using quenda::export_timeline::FileUrlParts;
using quenda::export_timeline::path_to_file_url;

// The drive and server rows can only be reached through file_url, because path_to_file_url never
// sets those fields. The two character rows cover both sides of the encoding set: everything in
// the first is encoded, everything in the second stays.
TEST(FileUrl, Forms) {
    const struct {
        const char* name;
        FileUrlParts parts;
        std::optional<std::string> url;
    } cases[] = {
        {"drive letter", {'C', std::nullopt, "", {"Users", "a b", "clip.mp4"}}, "file:///C:/Users/a%20b/clip.mp4"},
        {"network path", {std::nullopt, "server", "share", {"dir", "clip.mp4"}}, "file://server/share/dir/clip.mp4"},
        {"linux", {std::nullopt, std::nullopt, "", {"home", "u", "a b#1.mp4"}}, "file:///home/u/a%20b%231.mp4"},
        {"segment set",
         {std::nullopt, std::nullopt, "", {"\x01 \"#%/<>?`{}\x7f"}},
         "file:///%01%20%22%23%25%2F%3C%3E%3F%60%7B%7D%7F"},
        {"kept ascii",
         {std::nullopt, std::nullopt, "", {"!$&'()*+,-.:;=@[\\]^_|~"}},
         "file:///!$&'()*+,-.:;=@[\\]^_|~"},
        {"utf-8", {std::nullopt, std::nullopt, "", {"caf\xc3\xa9.wav"}}, "file:///caf%C3%A9.wav"},
        {"not utf-8", {std::nullopt, std::nullopt, "", {"\xff.mp4"}}, std::nullopt},
        {"unusable server", {std::nullopt, "ser ver", "share", {"a"}}, std::nullopt},
    };
    // Compares optionals, so a refused row must give no value at all and not an empty string.
    for (const auto& c : cases) EXPECT_EQ(file_url(c.parts), c.url) << c.name;
}

TEST(FileUrl, OfLocalPaths) {
    EXPECT_EQ(*path_to_file_url("/home/u/My Clips/take #2.mp4"), "file:///home/u/My%20Clips/take%20%232.mp4");
    EXPECT_EQ(*path_to_file_url("/"), "file:///");
    // A relative path is refused instead of being resolved against the working directory.
    EXPECT_EQ(path_to_file_url("clips/a.mp4").error().message(),
              "Failed to convert media path to URL: \"clips/a.mp4\"");
    // The bad byte sits in a directory name, which shows that components before the file name are
    // checked too. The message carries the byte unchanged.
    EXPECT_EQ(path_to_file_url("/a/\xfe/b.mp4").error().message(),
              "Failed to convert media path to URL: \"/a/\xfe/b.mp4\"");
}

}  // namespace
