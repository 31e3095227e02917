/*
 * Exercises a map that finds values by key yet walks them in the order the keys were first added.
 * Each test builds its own maps, changes them and compares keys or lookups with what should
 * remain, so no state passes between tests. Order and lookup are checked together after erasures,
 * because removing an entry moves the later ones while their keys must still lead to them.
 */
#include <quenda/base/id_map.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quenda::base::IdMap;
using Map = IdMap<std::string, int>;
using Keys = std::vector<std::string>;

TEST(IdMap, KeepsInsertionOrderAndReplacesInPlace) {
    Map m;
    EXPECT_TRUE(m.empty());
    EXPECT_TRUE(m.insert("c", 1));
    EXPECT_TRUE(m.insert("a", 2));
    EXPECT_TRUE(m.insert("b", 3));
    // False means the key was present: the value changes from 1 to 10 while "c" keeps its first
    // place.
    EXPECT_FALSE(m.insert_or_assign("c", 10));
    EXPECT_EQ(m.keys(), (Keys{"c", "a", "b"}));
    EXPECT_EQ(m.at("c"), 10);
    EXPECT_EQ(m.size(), 3u);

    std::vector<std::pair<std::string, int>> seen(m.begin(), m.end());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"c", 10}, {"a", 2}, {"b", 3}}));
}

TEST(IdMap, EraseKeepsOrderAndLookupsOfTheRest) {
    Map m{{"k0", 0}, {"k1", 1}, {"k2", 2}, {"k3", 3}, {"k4", 4}};
    EXPECT_TRUE(m.erase("k1"));
    EXPECT_FALSE(m.erase("k1"));
    EXPECT_TRUE(m.erase(std::string_view("k3")));
    EXPECT_EQ(m.keys(), (Keys{"k0", "k2", "k4"}));
    // Every remaining key still finds its own value after the positions shifted.
    for (const auto& [k, v] : m) EXPECT_EQ(m.at(k), v);
    EXPECT_EQ(m.at("k4"), 4);
    EXPECT_FALSE(m.contains("k3"));
    EXPECT_EQ(m.find("k1"), m.end());
    // An erased key comes back as a new one, at the end and not in its old second place.
    m.insert("k1", 11);
    EXPECT_EQ(m.keys(), (Keys{"k0", "k2", "k4", "k1"}));
    EXPECT_EQ(m.at("k1"), 11);
}

TEST(IdMap, TransparentLookupAndSubscript) {
    Map m;
    // Subscripting an absent key adds it with 0, so the two lines give 0 + 5 + 1 = 6.
    m["x"] += 5;
    m["x"] += 1;
    const Map& cm = m;
    // A string_view does not convert to std::string implicitly, so these lookups need the map to
    // accept the view itself, and on a const map.
    EXPECT_EQ(cm.at(std::string_view("x")), 6);
    EXPECT_TRUE(cm.contains(std::string_view("x")));
    EXPECT_NE(cm.find(std::string_view("x")), cm.end());
}

TEST(IdMap, EqualityIgnoresOrderCopyKeepsOrder) {
    const Map a{{"a", 1}, {"b", 2}};
    const Map b{{"b", 2}, {"a", 1}};
    const Map c{{"a", 1}, {"b", 3}};
    const Map d{{"a", 1}};
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(a, d);
    Map copy = b;
    copy.insert("c", 3);
    EXPECT_EQ(copy.keys(), (Keys{"b", "a", "c"}));
    EXPECT_EQ(b.keys(), (Keys{"b", "a"}));
}

TEST(IdMap, TryEmplaceAppendsOnceAndFindsThePresentValue) {
    Map m;
    m.reserve(4);
    auto [a, inserted] = m.try_emplace("a");
    EXPECT_TRUE(inserted);
    *a = 1;
    m.insert("b", 2);
    // The second call must leave the stored 1 alone and hand back a pointer to it.
    auto [again, inserted_again] = m.try_emplace("a");
    EXPECT_FALSE(inserted_again);
    EXPECT_EQ(*again, 1);
    EXPECT_EQ(m.keys(), (std::vector<std::string>{"a", "b"}));
}

TEST(IdMap, ManyKeysSurviveGrowthAndErasure) {
    Map m;
    for (int i = 0; i < 2000; ++i) m.insert("k" + std::to_string(i), i);
    // Erasing the even keys leaves 1000 odd ones, with "k1" moved to the front.
    for (int i = 0; i < 2000; i += 2) EXPECT_TRUE(m.erase("k" + std::to_string(i)));
    ASSERT_EQ(m.size(), 1000u);
    for (int i = 0; i < 2000; ++i) {
        const auto it = m.find("k" + std::to_string(i));
        if (i % 2 == 0) {
            EXPECT_EQ(it, m.end());
        } else {
            ASSERT_NE(it, m.end());
            EXPECT_EQ(it->second, i);
        }
    }
    EXPECT_EQ(m.begin()->first, "k1");
}

TEST(IdMap, IntegerKeys) {
    IdMap<std::uint32_t, std::string> m;
    m.insert(7, "seven");
    m.insert(3, "three");
    m.erase(7u);
    EXPECT_EQ(m.at(3u), "three");
    EXPECT_EQ(m.size(), 1u);
}

}  // namespace
