/*
 * Fills command-line structs by hand and checks what the entry functions make of them: a project
 * path or a deep link, the choice of UI, the target of a screen overlay and a process name. The
 * first three tests loop over tables that pair an input with its expected outcome. The tests share
 * no state, so they can run in any order.
 */
#include "entry.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quenda::entry;
using quenda::cli::Main;
using quenda::cli::ScreenOverlay;

TEST(Entry, DeepLinkRule) {
    // A link needs the exact lower-case scheme at the very start, followed by two slashes.
    // Anything else, the empty string included, must come back as a project path, so exactly one
    // of the two fields is set.
    const std::pair<std::string, bool> cases[] = {
        {"quenda://", true},          {"quenda://login?token=1", true}, {"quenda-dev://x", true},
        {"QUENDA://x", false},        {"quenda:/x", false},             {"quenda-dev:/x", false},
        {"/home/ann/quenda://", false}, {"", false},
    };
    for (const auto& [target, link] : cases) {
        Main m;
        m.target = target;
        auto args = read_main_args(m);
        ASSERT_TRUE(args);
        EXPECT_EQ(args->deep_link.has_value(), link) << target;
        EXPECT_EQ(args->project_path.has_value(), !link) << target;
    }
}

TEST(Entry, UiTarget) {
    // An empty second value stands for an expected error. Leaving the option out gives the bundled
    // UI, while an empty string is refused.
    const std::pair<std::optional<std::string>, std::optional<bool>> cases[] = {
        {std::nullopt, false}, {"bundled", false}, {"dev", true}, {"Dev", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [ui, dev] : cases) {
        Main m;
        m.ui = ui;
        auto args = read_main_args(m);
        if (dev) {
            ASSERT_TRUE(args);
            EXPECT_EQ(args->dev_ui, *dev);
        } else {
            ASSERT_FALSE(args);
            EXPECT_EQ(args.error().message(), "Invalid ui target");
        }
    }
}

TEST(Entry, ScreenOverlayTargets) {
    auto overlay = [](std::string target, std::string id, bool region) {
        ScreenOverlay o{std::move(target), std::move(id), {}, {}, {}, {}};
        if (region) o.region_x = 1, o.region_y = 2, o.region_width = 3, o.region_height = 4;
        return o;
    };
    const ScreenOverlayRegion r{1, 2, 3, 4};
    using W = ScreenOverlayTarget::Window;
    using S = ScreenOverlayTarget::Screen;
    // A window id that does not parse becomes 0 rather than an error: 4294967295 is kept, but
    // 4294967296, -1 and abc all give 0.
    const std::pair<ScreenOverlay, ScreenOverlayTarget> ok[] = {
        {overlay("window", "158010", false), {W{158010, std::nullopt}}},
        {overlay("window", "+7", true), {W{7, r}}},
        {overlay("window", "4294967295", false), {W{4294967295u, std::nullopt}}},
        {overlay("window", "4294967296", false), {W{0, std::nullopt}}},
        {overlay("window", "-1", false), {W{0, std::nullopt}}},
        {overlay("window", "abc", false), {W{0, std::nullopt}}},
        {overlay("screen", "6F9619FF-8B86-D011-B42D-00C04FC964FF", true), {S{"6F9619FF-8B86-D011-B42D-00C04FC964FF", r}}},
    };
    for (const auto& [in, expected] : ok) {
        auto got = read_screen_overlay_target(in);
        ASSERT_TRUE(got) << in.target_id;
        EXPECT_TRUE(*got == expected) << in.target_id;
    }
    // Three of four region values count as no region; the target itself is still accepted.
    ScreenOverlay partial = overlay("screen", "X", true);
    partial.region_height.reset();
    EXPECT_FALSE(std::get<S>(read_screen_overlay_target(partial)->value).region);

    auto bad = read_screen_overlay_target(overlay("Screen", "X", false));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Invalid target: Screen");
}

TEST(Entry, ProcessNames) {
    EXPECT_EQ(process_name(quenda::cli::Main{}), "main");
    // A service is named by its first field; the other kinds have fixed names.
    EXPECT_EQ(process_name(quenda::cli::Service{"player", "x", false}), "player");
    EXPECT_EQ(process_name(quenda::cli::DumpBuildInfo{}), "dump-build-info");
    EXPECT_EQ(process_name(quenda::cli::ScreenPicker{"screen"}), "screen-picker");
}

}  // namespace
