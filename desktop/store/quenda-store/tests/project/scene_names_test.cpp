/*
 * Checks how a new scene gets its name and how a number is read from an existing name. Both tests
 * run tables of plain strings with no store or project, and non-ASCII text is written as UTF-8
 * bytes.
 */
#include "utils/scene_names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using quenda::store::project::next_scene_name;
using quenda::store::project::scene_name_number;

TEST(SceneNames, NextName) {
    struct Case {
        std::optional<std::string> name;
        std::vector<std::string> names;
        std::string next;
    };
    // The highest number after the shared base wins, so gaps stay open: "Scene 3" beside "Scene 5"
    // gives 6, not 4. The given name counts even when the list lacks it: "Scene 1" still leads to
    // 2. The row with 2147483647 needs a sum wider than 32 bits.
    const std::vector<Case> cases = {
        {std::nullopt, {}, "Scene 2"},
        {std::nullopt, {"Scene 7"}, "Scene 8"},
        {"Scene 3", {"Scene 3", "Scene 5"}, "Scene 6"},
        {"Intro", {"Intro", "Intro 2"}, "Intro 3"},
        {"Intro", {"Intro"}, "Intro 2"},
        {"Take2", {"Take2"}, "Take3"},
        {"Scene 2 final", {"Scene 2 final"}, "Scene 3"},
        {"Intro", {"Intro", "Introduction 9"}, "Intro 10"},
        {"  Scene 1  ", {"  Scene 1  "}, "Scene 2"},
        {"Scene \xD9\xA3", {"Scene \xD9\xA3"}, "Scene 2"},   // ARABIC-INDIC DIGIT THREE: numeric, not parsed
        {"\xC3\xA9t\xC3\xA9 4", {"\xC3\xA9t\xC3\xA9 4"}, "\xC3\xA9t\xC3\xA9 5"},
        {"   ", {"   "}, " 2"},
        {"", {}, " 2"},
        {"Scene \xC2\xB2", {}, "Scene 2"},                   // SUPERSCRIPT TWO
        {"Scene 2147483647", {"Scene 2147483647"}, "Scene 2147483648"},
        {"Scene 9999999999", {"Scene 9999999999"}, "Scene 2"},  // too large to be a number
        {"Scene 1", {"Scene -5", "Scene x"}, "Scene 2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(next_scene_name(c.name, c.names), c.next) << c.name.value_or("<none>");
    }
}

TEST(SceneNames, NumberAfterBase) {
    struct Case {
        std::string base;
        std::string name;
        std::optional<std::int32_t> number;
    };
    // The number has to stand as a word of its own after the base. "Take2" therefore has none
    // here, although next_scene_name turns the same name into "Take3". A sign is accepted, and
    // blanks around the number are ignored.
    const std::vector<Case> cases = {
        {"Scene ", "Scene 4", 4},
        {"Scene ", "Scene", std::nullopt},     // the trimmed base, but no number after it
        {"Scene ", "Scene  12 ", 12},
        {"Scene ", "Other 4", std::nullopt},
        {"Scene ", "Scene +7", 7},
        {"Scene ", "Scene -7", -7},
        {"Scene ", "Scene 4a", std::nullopt},
        {"Take", "Take2", std::nullopt},
        {"Scene ", "Scene\xE2\x80\x83" "5", 5},  // EM SPACE splits words
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scene_name_number(c.base, c.name), c.number) << c.base << "|" << c.name;
    }
}

}  // namespace
