#pragma once

// A small project for the project command tests, and the table runner: each case's patches
// (as JSON) or error, then the same command through the store manager and back by undo.

#include "reduce_fixture.hpp"
#include "segment_builders.hpp"

#include <quenda/json/json.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/store/testing/environment.hpp>
#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::store::testing {

// A value of the model written as JSON (fields left out take their defaults where the
// reader allows it).
template <class T>
T from_json(std::string_view text) {
    auto value = json::from_text<T>(text);
    EXPECT_TRUE(value) << (value ? "" : value.error().message()) << "\n" << text;
    return value ? std::move(*value) : T{};
}

// The project's microphone clips play at half volume.
inline SceneTimelineSegmentKind mic_audio(std::string scene, std::string take, std::string clip) {
    auto kind = audio(std::move(scene), std::move(take), std::move(clip), AudioContentKind::Microphone);
    kind.get_if<SceneTimelineSegmentKind::AudioClip>()->volume_filter = 0.5;
    return kind;
}

inline CustomLayoutSource custom_source(std::int32_t layer, double width_ratio, double height_ratio, bool locked) {
    CustomLayoutSource s;
    s.source = LayoutSource{VideoContentKind::Camera, layer};
    s.x_ratio = 0.25;
    s.y_ratio = 0.25;
    s.width_ratio = width_ratio;
    s.height_ratio = height_ratio;
    s.lock_aspect_ratio = locked;
    return s;
}

inline SceneTimelineSegmentKind custom_layout(std::vector<CustomLayoutSource> sources) {
    return SceneTimelineSegmentKind::Layout{LayoutKind{LayoutKind::Custom{std::move(sources)}}};
}

inline RichText paragraphs(std::initializer_list<std::string_view> texts) {
    std::string content;
    for (std::string_view t : texts) {
        if (!content.empty()) content += ",";
        content += R"({"type":"paragraph","content":[{"type":"text","text":")" + std::string(t) + R"("}]})";
    }
    return from_json<RichText>(R"({"selection":null,"content":[)" + content + "]}");
}

// Project "p" of fixture_root(), grown into a small project:
// - render target 1920x1080;
// - scene "s1" (key "G", "Scene 1", script "Hello world"): takes "t1" (clips "c1" of "m1",
//   "c2" of "m2") and "t2" (empty); timeline: "v1" video of t1/c1 and "a1" audio of t1/c2
//   (group "g1"), "l1" custom layout (camera 0 locked 0.5x0.5, camera 1 free 0.2x0.3),
//   "z1" screen zoom;
// - scene "s2" (key "O", "Scene 2", no script): take "t3" (clip "c3" of "m1"); timeline: "a2"
//   audio of s1/t1/c2 (group "g1"), "v2" video of s2/t3/c3, "x2" audio of s2/t1/c9 (a take id
//   of s1 under another scene);
// - scene "s3" (key "W", no name, script "One" / "Two"), no takes, empty timeline;
// - media "m1", "m2"; sources "src-cam" (camera, enabled), "src-mic" (microphone, enabled),
//   "src-win" (window, enabled), "src-screen" (screen, disabled); advice "adv1";
// - active scene "s1"; selection [s1/v1].
inline Root project_root() {
    Root root = fixture_root();
    Project& p = root.projects.find("p")->second;
    p.render_target = RenderTarget{std::string("youtube"), 1920, 1080};
    p.scenes = {};

    Scene s1;
    s1.id = "s1";
    s1.seq = LSeq{"G"};
    s1.name = "Scene 1";
    s1.script = paragraphs({"Hello world"});
    Take t1;
    t1.id = "t1";
    t1.clips.insert_or_assign("c1", Clip{"c1", "m1", std::nullopt, 0.0, 1.0});
    t1.clips.insert_or_assign("c2", Clip{"c2", "m2", std::nullopt, 0.5, 1.0});
    s1.takes.insert_or_assign("t1", t1);
    Take t2;
    t2.id = "t2";
    s1.takes.insert_or_assign("t2", t2);
    auto& seg1 = s1.timeline.segments;
    seg1.insert_or_assign("v1", segment("v1", 0, 1, video("s1", "t1", "c1"), "g1"));
    seg1.insert_or_assign("a1", segment("a1", 0, 1, mic_audio("s1", "t1", "c2"), "g1"));
    seg1.insert_or_assign("l1", segment("l1", 0, 1,
                                        custom_layout({custom_source(0, 0.5, 0.5, true),
                                                       custom_source(1, 0.2, 0.3, false)})));
    seg1.insert_or_assign("z1", segment("z1", 0, 1, SceneTimelineSegmentKind::ScreenZoom{}));
    p.scenes.insert_or_assign("s1", s1);

    Scene s2;
    s2.id = "s2";
    s2.seq = LSeq{"O"};
    s2.name = "Scene 2";
    Take t3;
    t3.id = "t3";
    t3.clips.insert_or_assign("c3", Clip{"c3", "m1", std::nullopt, 0.0, std::nullopt});
    s2.takes.insert_or_assign("t3", t3);
    auto& seg2 = s2.timeline.segments;
    seg2.insert_or_assign("a2", segment("a2", 1, 1, mic_audio("s1", "t1", "c2"), "g1"));
    seg2.insert_or_assign("v2", segment("v2", 0, 2, video("s2", "t3", "c3")));
    seg2.insert_or_assign("x2", segment("x2", 2, 1, mic_audio("s2", "t1", "c9")));
    p.scenes.insert_or_assign("s2", s2);

    Scene s3;
    s3.id = "s3";
    s3.seq = LSeq{"W"};
    s3.script = paragraphs({"One", "Two"});
    p.scenes.insert_or_assign("s3", s3);

    Media m2;
    m2.id = "m2";
    p.medias.insert_or_assign("m2", m2);

    p.sources = {};
    const auto source = [&](std::string id, std::string seq, SourceKind kind, bool enabled) {
        ProjectSource s;
        s.id = id;
        s.seq = LSeq{std::move(seq)};
        s.name = id;
        s.kind = std::move(kind);
        s.enabled = enabled;
        p.sources.insert_or_assign(id, s);
    };
    source("src-cam", "O1", SourceKind::Camera{}, true);
    source("src-mic", "O2", SourceKind::Microphone{}, true);
    source("src-win", "O3", SourceKind::Screen{true}, true);
    source("src-screen", "O0", SourceKind::Screen{false}, false);
    p.advices.insert_or_assign("adv1", Advice{"adv1", std::string("Tip"), std::nullopt});
    p.active_scene = "s1";
    p.timeline_selection = {TimelineSelection{"s1", "v1"}};
    return root;
}

// The project root with one change.
inline Root project_root(const std::function<void(Project&)>& change) {
    Root root = project_root();
    change(root.projects.find("p")->second);
    return root;
}

// `text` matches `pattern`, where "**" stands for any run of characters and '*' for any run
// within one JSON string (random keys and ids).
inline bool glob_match(std::string_view pattern, std::string_view text) {
    if (pattern.empty()) return text.empty();
    if (pattern[0] == '*') {
        const bool any = pattern.size() > 1 && pattern[1] == '*';
        const std::string_view rest = pattern.substr(any ? 2 : 1);
        for (std::size_t i = 0;; ++i) {
            if (glob_match(rest, text.substr(i))) return true;
            if (i == text.size() || (!any && text[i] == '"')) return false;
            if (!any && text[i] == '\\' && i + 1 < text.size()) ++i;  // an escaped character, quotes too
        }
    }
    return !text.empty() && pattern[0] == text[0] && glob_match(pattern.substr(1), text.substr(1));
}

struct Case {
    const char* name;
    const char* command;
    // The patches as JSON ('*' matches the random parts of ordering keys, and parts left
    // out), or the error after a '!'. Fresh ids are "id-1", "id-2", ... and the clock
    // reads 1700000000.
    const char* patches;
};

// Runs one command on a fresh store holding `root`, then undoes it: the state must be as it
// was.
inline void check_undo(const Root& root, const GenericCommand& original) {
    StoreManager manager;
    manager.store()->blocking_write()->root = root;
    GenericCommand c = original;
    c.interaction = 1;
    auto records = rt::block_on(handle_command(manager, c));
    ASSERT_TRUE(records) << records.error().message();
    if (records->empty()) return;
    auto undone = rt::block_on(handle_undo(manager, "p"));
    ASSERT_TRUE(undone) << undone.error().message();
    const Store after = rt::block_on(view::snapshot(manager.store()));
    EXPECT_EQ(json::to_text(after.root.projects), json::to_text(root.projects));
    EXPECT_EQ(after.root, root);
}

// Runs a command that must fail on a fresh store holding `root`: the error comes back and
// the state is untouched.
inline void check_no_effect(const Root& root, const GenericCommand& original, std::string_view error) {
    StoreManager manager;
    manager.store()->blocking_write()->root = root;
    GenericCommand c = original;
    c.interaction = 1;
    auto records = rt::block_on(handle_command(manager, c));
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().message(), error);
    const Store after = rt::block_on(view::snapshot(manager.store()));
    EXPECT_EQ(after.root, root);
}

inline void run_project_table(const Root& root, const std::vector<Case>& cases) {
    const Store store{root, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GenericCommand cmd = command(c.command);
        auto patches = command_to_patches(store, cmd, fixed_environment());
        if (c.patches[0] == '!') {
            ASSERT_FALSE(patches) << text(*patches);
            EXPECT_EQ(patches.error().message(), c.patches + 1);
            check_no_effect(root, cmd, c.patches + 1);
            continue;
        }
        ASSERT_TRUE(patches) << patches.error().message();
        EXPECT_TRUE(glob_match(c.patches, text(*patches))) << "expected: " << c.patches << "\n  actual: " << text(*patches);
        check_undo(root, cmd);
    }
}

// The texts the project cases logged at `level`.
inline std::vector<std::string> project_logs(const quenda::testing::LogCapture& logs, quenda::log::Level level) {
    std::vector<std::string> out;
    for (const auto& e : logs.entries()) {
        if (e.target == "quenda_store::store::project" && e.level == level) out.push_back(e.text);
    }
    return out;
}

// The scope parts of commands, as the page writes them.
inline constexpr const char* kProject = R"("scope":{"kind":"Project","project_id":"p"})";

}  // namespace quenda::store::testing
