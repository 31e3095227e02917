// The sequence check of recorded migrations against a list.

#include <gtest/gtest.h>

#include <quenda/sqlite_manager/sqlite_manager.hpp>

namespace {

using quenda::sqlite_manager::AppliedMigration;
using quenda::sqlite_manager::check_migration_sequence;

TEST(MigrationSequence, RecordedRowsAreComparedInOrder) {
    const std::vector<std::string> list = {"A", "B"};
    // A row pairs a recorded number with its text and is held against the list entry at that
    // position, counting from 0. {2, "B"} fails as the second row because 1 is due there, while
    // {2, "C"} is in sequence but lies past the end of a two-entry list.
    struct Case {
        std::vector<AppliedMigration> applied;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{{0, "A"}}, std::nullopt},
        {{{0, "A"}, {1, "B"}}, std::nullopt},
        {{{-1, "A"}}, "out of range integral type conversion attempted"},
        {{{0, "A"}, {2, "B"}}, "Inconsistent sequence"},
        {{{0, "A"}, {1, "B"}, {2, "C"}}, "Inconsistent sequence, migration 2 not found"},
        {{{0, "A "}}, "Inconsistent migration: A != A "},
    };
    for (const auto& c : cases) {
        auto got = check_migration_sequence(list, c.applied);
        // Cases without an error include records shorter than the list, even empty ones. Text is
        // compared exactly, so "A " with its trailing space differs from "A".
        if (c.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), *c.error);
        } else {
            // The streamed message is evaluated only when the expectation fails, so error() is not
            // read from a successful result.
            EXPECT_TRUE(got) << got.error().message();
        }
    }
}

}  // namespace
