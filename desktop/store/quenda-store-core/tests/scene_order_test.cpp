/*
 * Orders scenes by sequence key and then id, and builds on that order to find a scene's neighbours
 * and to generate a key for a new scene beside a named one. The helpers build small maps and turn
 * the returned pointers into ids, so expectations read as plain text. Generated keys end in random
 * characters, so the tests check bounds, length or the first character instead of whole keys.
 */
#include <quenda/store_core/sequence.hpp>
#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace quenda::store_core;
using quenda::log::Level;
using Id = std::optional<std::string>;

struct Child {
    std::string id;
    LSeq seq;
};

Map<Child> children(std::initializer_list<std::pair<const char*, const char*>> entries) {
    Map<Child> map;
    for (const auto& [id, seq] : entries) map.insert_or_assign(id, Child{id, LSeq{seq}});
    return map;
}

std::vector<std::string> ids(const std::vector<const Child*>& view) {
    std::vector<std::string> out;
    for (const Child* c : view) out.push_back(c->id);
    return out;
}

// Null becomes a readable marker, so an absent neighbour can be compared and printed like an id.
std::string id_of(const Child* c) { return c ? c->id : "<none>"; }

TEST(SceneOrder, SortsByKeyThenId) {
    // A key that is a prefix of another sorts first; equal keys fall back to the id.
    const auto map = children({{"c", "Oa"}, {"b", "P"}, {"z", "O"}, {"a", "P"}, {"y", "!"}});
    EXPECT_EQ(ids(sorted_by_seq(map)), (std::vector<std::string>{"y", "z", "c", "a", "b"}));
    // Bytes compare as unsigned values: a key or id byte above 0x7F sorts after '~'.
    const auto high = children({{"h", "\xC3"}, {"t", "~"}, {"\xC3", "Q"}, {"q", "Q"}});
    // Where char is signed, \xC3 is a negative value, and comparing plain chars would put it first
    // instead of last.
    EXPECT_EQ(ids(sorted_by_seq(high)), (std::vector<std::string>{"q", "\xC3", "t", "h"}));
}

TEST(SceneOrder, NeighboursTable) {
    const auto map = children({{"s2", "P"}, {"s1", "O"}, {"s3", "Q"}});
    struct Case {
        std::string id;
        std::string previous, scene, next;
    };
    // The entries were given out of order, so the neighbours follow the keys O, P, Q. An unknown
    // id yields three nulls, not just a missing scene.
    for (const Case& c : std::vector<Case>{{"s1", "<none>", "s1", "s2"},
                                           {"s2", "s1", "s2", "s3"},
                                           {"s3", "s2", "s3", "<none>"},
                                           {"nope", "<none>", "<none>", "<none>"}}) {
        const auto n = scene_neighbours(map, c.id);
        EXPECT_EQ(id_of(n.previous), c.previous) << c.id;
        EXPECT_EQ(id_of(n.scene), c.scene) << c.id;
        EXPECT_EQ(id_of(n.next), c.next) << c.id;
    }
    const auto single = children({{"x", "O"}});
    const auto only = scene_neighbours(single, "x");
    EXPECT_EQ(id_of(only.previous), "<none>");
    EXPECT_EQ(id_of(only.scene), "x");
    EXPECT_EQ(id_of(only.next), "<none>");
}

TEST(SceneOrder, GenerateWithoutScenesGivesAFirstKey) {
    const Map<Child> none;
    // With no scenes the ids are not looked up, so even an unknown one succeeds. The four
    // characters are the midpoint O and a tail of three.
    for (const auto& [previous, following] : std::vector<std::pair<Id, Id>>{{std::nullopt, std::nullopt}, {"ghost", std::nullopt}, {std::nullopt, "ghost"}}) {
        const auto key = generate_lseq(none, previous, following);
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(key->value.size(), 4u);
        EXPECT_EQ(key->value[0], 'O');
    }
}

TEST(SceneOrder, GeneratePlacesTheKeyNextToTheNamedScene) {
    const auto map = children({{"a", "G"}, {"b", "O"}, {"c", "W"}});
    struct Case {
        Id previous, following;
        std::optional<std::string> above, below;  // the key must sort after / before these
    };
    // Naming one scene still bounds the key on both sides where a neighbour exists: after a means
    // between a (G) and b (O), and before c means between b (O) and c (W). With both a and c
    // named, the key still lands below O, not merely below W.
    const std::vector<Case> cases = {
        {"a", std::nullopt, "G", "O"},
        {"c", std::nullopt, "W", std::nullopt},   // after the last: nothing bounds it
        {std::nullopt, "a", std::nullopt, "G"},   // before the first
        {std::nullopt, "c", "O", "W"},
        {"a", "c", "G", "O"},                     // the previous id decides alone
    };
    for (const Case& c : cases) {
        const auto key = generate_lseq(map, c.previous, c.following);
        ASSERT_TRUE(key.has_value());
        if (c.above) { EXPECT_GT(key->value, *c.above); }
        if (c.below) { EXPECT_LT(key->value, *c.below); }
    }
    // After the last scene the key is the midpoint towards the end, then the random tail.
    EXPECT_EQ(generate_lseq(map, Id("c"), std::nullopt)->value.substr(0, 1), "j");
}

TEST(SceneOrder, GenerateFailsAndDumpsTheOrder) {
    const auto map = children({{"b", "P"}, {"a", "O"}});
    struct Case {
        Id previous, following;
        std::string previous_text, following_text;
    };
    // Once scenes exist, a key needs an id that can be found. An unknown previous id fails even
    // when the following id is valid, as in the first case. Quotes and newlines in an id are
    // escaped in the dump, which keeps it on one line.
    for (const Case& c : std::vector<Case>{{"ghost", "a", "Some(\"ghost\")", "Some(\"a\")"},
                                           {std::nullopt, std::nullopt, "None", "None"},
                                           {std::nullopt, "ghost", "None", "Some(\"ghost\")"},
                                           {"gh\"o\nst", std::nullopt, "Some(\"gh\\\"o\\nst\")", "None"}}) {
        // Capture has to start before the call, since the warnings are logged during it.
        quenda::testing::LogCapture logs;
        const auto key = generate_lseq(map, c.previous, c.following);
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error().message(), "Unable to generate lseq for sequence");
        std::vector<std::string> lines;
        for (const auto& e : logs.entries()) {
            if (e.target != "quenda_store_core::sequence") continue;
            EXPECT_EQ(e.level, Level::Warn);
            lines.push_back(e.text);
        }
        // Items are numbered from 0 in key order: a (O) precedes b (P), although b was entered
        // first.
        EXPECT_EQ(lines, (std::vector<std::string>{"Unable to generate lseq for sequence, dumping items information:",
                                                   " Previous ID: " + c.previous_text,
                                                   " Following ID: " + c.following_text, " Items:", "  - 0: a",
                                                   "  - 1: b"}));
    }
}

}  // namespace
