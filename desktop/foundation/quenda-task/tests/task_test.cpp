/*
 * Checks the texts and JSON forms of task errors, the void update, label matching, request
 * descriptions and ids, and the BLAKE3 digest. Most tests compare fixed values in memory; the
 * digest test runs the b3sum program and needs it installed at the given path.
 */
#include <quenda/json/json.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/task/digest.hpp>
#include <quenda/task/labels.hpp>
#include <quenda/task/request.hpp>
#include <quenda/task/task_error.hpp>
#include <quenda/testing/child_process.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace quenda::task {
namespace {

TEST(TaskError, DisplayAndDebugTexts) {
    struct Case {
        TaskError error;
        const char* display;
        const char* debug;
        const char* json;
    };
    const Case cases[] = {
        {TaskError::cancelled(), "cancelled", "Cancelled", R"("Cancelled")"},
        {TaskError::busy(), "busy", "Busy", R"("Busy")"},
        {TaskError::crashed(), "crashed", "Crashed", R"("Crashed")"},
        {TaskError::other("m"), "other m", R"(Other("m"))", R"({"Other":"m"})"},
        {TaskError::other(""), "other ", R"(Other(""))", R"({"Other":""})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
        EXPECT_EQ(json::to_text(c.error), c.json);
        // Reading the same text back must give an equal error, so both directions are covered.
        EXPECT_EQ(json::from_text<TaskError>(c.json).value(), c.error);
    }
}

TEST(TaskError, ReadsEveryForm) {
    EXPECT_EQ(json::from_text<TaskError>(R"({"Busy": null})").value(), TaskError::busy());
    // Variant names are matched with their case, and the payload of "Other" must be a string.
    EXPECT_FALSE(json::from_text<TaskError>(R"("busy")").has_value());
    EXPECT_FALSE(json::from_text<TaskError>(R"({"Other": 3})").has_value());
}

TEST(VoidTaskUpdate, RefusesEveryValueButUnit) {
    EXPECT_TRUE(json::from_text<VoidTaskUpdate>("null").has_value());
    for (const char* text : {"5", "true", "\"x\"", "[]", "{}"}) {
        auto r = json::from_text<VoidTaskUpdate>(text);
        // Has to stop the test here, because error() may not be called on a result that holds a
        // value.
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_NE(r.error().message().find("unit struct VoidTaskUpdate"), std::string::npos) << r.error().message();
    }
}

TEST(Labels, FromPairsAndMatch) {
    const Labels one = labels_from_pairs({{"project", "a"}, {"project", "b"}});
    // For a repeated key the last pair wins.
    EXPECT_EQ(one, (Labels{{"project", "b"}}));
    const Labels task = labels_from_pairs({{"project", "p1"}, {"export_video", "true"}});
    EXPECT_TRUE(labels_match(task, labels_from_pairs({{"project", "p1"}})));
    // An empty filter matches any labels, while each pair of a filter that has some must be
    // present with the same value.
    EXPECT_TRUE(labels_match(task, {}));
    EXPECT_FALSE(labels_match(task, labels_from_pairs({{"project", "p2"}})));
    EXPECT_FALSE(labels_match(task, labels_from_pairs({{"project", "p1"}, {"kind", "x"}})));
    EXPECT_FALSE(labels_match({}, labels_from_pairs({{"project", "p1"}})));
}

TEST(TaskRequest, DescribeAndIds) {
    TaskRequest r;
    r.id = 42;
    r.kind = "compute_thumbnail";
    r.hash = "ab";
    r.priority = TaskPriority::Low;
    // The profile was not set above, so this also pins CPUBound as the default.
    EXPECT_EQ(r.describe(), "[kind=compute_thumbnail, id=42, priority=Low, profile=CPUBound, hash=ab]");
    auto runtime = rt::Runtime::current_thread();
    ASSERT_TRUE(runtime.has_value());
    TaskRequestIds ids;
    EXPECT_EQ(runtime->block_on(ids.next()), 1U);
    EXPECT_EQ(runtime->block_on(ids.next()), 2U);
}

TEST(Digest, MatchesB3sumOnTheSameBytes) {
    testing::TempDir dir;
    // BLAKE3 works in chunks of 1024 bytes, so 5000 bytes take five of them and the short texts
    // one.
    for (const std::string& text : {std::string("{}"), std::string("\"Camera\""), std::string(5000, 'x')}) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before b3sum reads it.
        std::ofstream(dir / "in", std::ios::binary) << text;
        const auto out = testing::run_child({"/usr/bin/b3sum", "--no-names", (dir / "in").string()});
        ASSERT_EQ(out.status, 0) << out.err;
        // b3sum ends its line with a newline, which the digest lacks.
        EXPECT_EQ(blake3_hex(text) + "\n", out.out);
    }
}

}  // namespace
}  // namespace quenda::task
