/*
 * Checks how a key is made that sorts between two neighbours. The midpoint is the fixed part, so
 * it is tested against exact tables; lseq_between adds a three-character tail to it, so those
 * tests look at prefix, length and order. An absent neighbour means the range is open on that
 * side.
 */
#include <quenda/store_core/sequence.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace quenda::store_core;
using Key = std::optional<std::string>;

// The result points into k, which must outlive it.
std::optional<std::string_view> view(const Key& k) {
    return k ? std::optional<std::string_view>(*k) : std::nullopt;
}

// Bytes above 0x7F fail the range test whether char is signed or not. An empty string passes.
bool in_alphabet(const std::string& s, char last = '~') {
    return std::all_of(s.begin(), s.end(), [last](char c) { return c >= '!' && c <= last; });
}

struct MidpointCase {
    Key previous;
    Key following;
    std::string midpoint;
};

TEST(Sequence, MidpointTable) {
    // The characters fit an average rounded down over '!' (33) to '~' (126): with no neighbours
    // (33 + 126) / 2 gives 79, O; after O, (79 + 126) / 2 gives 102, f. Where no character lies
    // between, the previous one is copied and the next position decides, as in a, b giving aO.
    const std::vector<MidpointCase> cases = {
        {std::nullopt, std::nullopt, "O"},
        {"O", std::nullopt, "f"},
        {std::nullopt, "O", "8"},
        {"Oabc", std::nullopt, "f"},
        {"Oabc", "Pxyz", "Ol"},
        {"Oabc", "fxyz", "Z"},
        {"Oabc", "Oabd", "OabcO"},
        {"a", "b", "aO"},
        {"a", "ab", "aA"},
        {"a", "a", "aO"},
        {"b", "a", "bO"},
        {"a", "a!", "a!O"},
        {"}", std::nullopt, "}O"},
        {"~", std::nullopt, "~O"},
        {"~~~", std::nullopt, "~~~O"},
        {std::nullopt, "!", "!O"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lseq_midpoint(view(c.previous), view(c.following)), c.midpoint)
            << c.previous.value_or("<none>") << " / " << c.following.value_or("<none>");
    }
}

// Keys that were not made here (older data, hand-edited files): still a key of the
// alphabet, between the neighbours wherever the alphabet has such a key.
TEST(Sequence, MidpointOfNeighboursOutsideTheAlphabet) {
    struct Case {
        Key previous;
        Key following;
        std::string midpoint;
        bool between;
    };
    // Neighbour bytes count with their raw unsigned values: 1 and 126 average to 63, '?', and 33
    // and 195 to 114, 'r'. The NUL case needs the explicit length, or the string would end at the
    // NUL.
    const std::vector<Case> cases = {
        {"a\x01", "b", "a?", true},                  // room below the alphabet's middle
        {"a\x01", "a!", "a!", false},                // none lies between: the nearest character
        {std::nullopt, "\xC3\xA9", "r", true},       // a following key above the alphabet
        {"\xC3\xA9", std::nullopt, "~", false},      // nothing of the alphabet sorts after it
        {"~", "\xC3\xA9", "~e", true},               // no character strictly between: copy, then room
        {"a\x7F", std::nullopt, "o", true},          // decided at the first position
        {std::string("a\0b", 3), "b", "a?", true},   // a NUL byte
    };
    for (const auto& c : cases) {
        const std::string mid = lseq_midpoint(view(c.previous), view(c.following));
        EXPECT_EQ(mid, c.midpoint);
        EXPECT_TRUE(in_alphabet(mid)) << mid;
        if (c.between && c.previous) { EXPECT_GT(mid, *c.previous) << mid; }
        if (c.between && c.following) { EXPECT_LT(mid, *c.following) << mid; }
    }
}

TEST(Sequence, BetweenAddsThreeTailCharacters) {
    const LSeq first = LSeq::initial();
    ASSERT_EQ(first.value.size(), 4u);
    EXPECT_EQ(first.value[0], 'O');
    EXPECT_TRUE(in_alphabet(first.value.substr(1), '}'));

    const LSeq a = lseq_between(LSeq{"Oabc"}, LSeq{"Pxyz"});
    const LSeq b = lseq_between(LSeq{"Oabc"}, LSeq{"Pxyz"});
    // Only the midpoint Ol is predictable. The tails are random and might coincide, so a and b are
    // not compared with each other.
    EXPECT_EQ(a.value.substr(0, 2), "Ol");
    EXPECT_EQ(b.value.substr(0, 2), "Ol");
    EXPECT_EQ(a.value.size(), 5u);
}

TEST(Sequence, BetweenSortsBetweenOrderedNeighbours) {
    // Keep inserting at the front, at the end and in the middle of a growing list.
    std::vector<LSeq> keys{LSeq::initial()};
    for (int round = 0; round < 300; ++round) {
        // The multiplier spreads the slots repeatably. Slot 0 is the front and slot size() the
        // end: round 1 has two keys, and 7919 % 3 = 2 inserts at the end.
        const std::size_t slot = static_cast<std::size_t>(round * 7919) % (keys.size() + 1);
        const std::optional<LSeq> prev = slot == 0 ? std::nullopt : std::optional<LSeq>(keys[slot - 1]);
        const std::optional<LSeq> next = slot == keys.size() ? std::nullopt : std::optional<LSeq>(keys[slot]);
        const LSeq k = lseq_between(prev, next);
        if (prev) { ASSERT_GT(k, *prev); }
        if (next) { ASSERT_LT(k, *next); }
        keys.insert(keys.begin() + static_cast<std::ptrdiff_t>(slot), k);
    }
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST(Sequence, UnorderedOrTightNeighboursGiveAKeyAfterBoth) {
    // No key of the alphabet fits between a and a!, since '!' is its lowest character. The result
    // then sorts after both neighbours instead of failing.
    for (const auto& [p, n] : std::vector<std::pair<std::string, std::string>>{{"a", "a"}, {"b", "a"}, {"a", "a!"}}) {
        const LSeq k = lseq_between(LSeq{p}, LSeq{n});
        EXPECT_GT(k.value, p);
        EXPECT_GT(k.value, n);
    }
}

TEST(Sequence, AdvanceHandsOutIncreasingKeys) {
    LSeq running = LSeq::initial();
    const LSeq start = running;
    // Each call moves running itself forward and returns the new key, so start has to be copied
    // beforehand.
    const LSeq k1 = running.advance();
    const LSeq k2 = running.advance();
    const LSeq k3 = running.advance();
    EXPECT_LT(start, k1);
    EXPECT_LT(k1, k2);
    EXPECT_LT(k2, k3);
    EXPECT_EQ(running, k3);
}

}  // namespace
