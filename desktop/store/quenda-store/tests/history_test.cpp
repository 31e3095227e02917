/*
 * Checks how the undo and redo queues are cut into groups that are undone or redone together. A
 * group is popped from the back of a queue, so it comes out newest first, and it can be put back
 * in reverse to restore the queue. Entries are told apart by a number stored in their source
 * window, which lets the tests compare short lists of names.
 */
#include <quenda/store/history.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace quenda::store;

// An entry named by its source window, with its transaction and interaction ids.
HistoryEntry entry(std::uint32_t name, std::optional<std::uint32_t> transaction,
                   std::optional<std::uint32_t> interaction) {
    GenericCommand c;
    c.transaction = transaction;
    c.interaction = interaction;
    c.source_window = name;
    return HistoryEntry{c, {}};
}

std::vector<std::uint32_t> names(const std::vector<HistoryEntry>& entries) {
    std::vector<std::uint32_t> out;
    for (const auto& e : entries) out.push_back(*e.command.source_window);
    return out;
}
std::vector<std::uint32_t> names(const std::deque<HistoryEntry>& entries) {
    return names(std::vector<HistoryEntry>(entries.begin(), entries.end()));
}

struct GroupCase {
    const char* name;
    std::vector<HistoryEntry> undo;  // oldest first
    std::vector<std::uint32_t> group;
    std::vector<std::uint32_t> left;
};

TEST(History, PopGroupTable) {
    constexpr auto none = std::nullopt;
    // Candidates are compared with the newest entry, and missing ids never match each other. In
    // the four-entry case the newest has transaction 9 and interaction 4: entry 3 shares the 9,
    // entry 2 the 4, and entry 1 both, so all go.
    const std::vector<GroupCase> cases = {
        {"one transaction", {entry(1, 7, none), entry(2, 7, none), entry(3, 7, 3)}, {3, 2, 1}, {}},
        {"one interaction", {entry(1, none, 1), entry(2, none, 2), entry(3, none, 2)}, {3, 2}, {1}},
        {"compared with the newest entry only",
         {entry(1, 5, 1), entry(2, none, 1), entry(3, 5, none)},
         {3},
         {1, 2}},
        {"entries without ids go alone", {entry(1, none, none), entry(2, none, none)}, {2}, {1}},
        {"transaction or interaction", {entry(1, 9, 4), entry(2, 8, 4), entry(3, 9, 5), entry(4, 9, 4)}, {4, 3, 2, 1}, {}},
        {"stops at the first other entry", {entry(1, 1, none), entry(2, 2, none), entry(3, 1, none)}, {3}, {1, 2}},
        {"empty", {}, {}, {}},
    };
    for (const auto& c : cases) {
        History h;
        h.extend_undo(c.undo);
        const auto group = h.pop_undo_group();
        EXPECT_EQ(names(group), c.group) << c.name;
        EXPECT_EQ(names(h.undo), c.left) << c.name;

        // Putting the group back restores the queue exactly.
        h.extend_reversed(group);
        EXPECT_EQ(names(h.undo), names(c.undo)) << c.name;
    }
}

TEST(History, RedoGroupsComeFromTheBackOfRedo) {
    History h;
    // The back of the queue is popped first: 9 has no ids and goes alone, then 1, 2 and 3 share
    // interaction 1.
    h.extend_redo({entry(3, std::nullopt, 1), entry(2, std::nullopt, 1), entry(1, std::nullopt, 1), entry(9, std::nullopt, std::nullopt)});
    EXPECT_EQ(names(h.pop_redo_group()), (std::vector<std::uint32_t>{9}));
    EXPECT_EQ(names(h.pop_redo_group()), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_TRUE(h.pop_redo_group().empty());
}

}  // namespace
