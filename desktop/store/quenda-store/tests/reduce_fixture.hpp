#pragma once

// A small state for the reducer and handler tests, and commands read from page JSON.

#include <quenda/json/json.hpp>
#include <quenda/store/commands.hpp>
#include <quenda/store/defaults.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/store/store.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quenda::store::testing {

// Project "p" (open, on screen) with scene "s1" (take "t1" with clip "c1"; take "t2"),
// media "m1", project sources "src-cam" (key "O1") and "src-screen" (key "O0"), wallpaper
// "w1"; project "q"; capture sources "cam1" (camera) and "scr1" (screen); notification
// "n1"; loading session "l1".
inline Root fixture_root() {
    Root root = default_root();
    Project p = default_project();
    p.id = "p";
    p.name = "P";
    Scene s1;
    s1.id = "s1";
    s1.seq = LSeq{"O"};
    Take t1;
    t1.id = "t1";
    t1.clips.insert_or_assign("c1", Clip{"c1", "m1", std::nullopt, 0.0, 1.0});
    s1.takes.insert_or_assign("t1", t1);
    Take t2;
    t2.id = "t2";
    s1.takes.insert_or_assign("t2", t2);
    p.scenes.insert_or_assign("s1", s1);
    Media m1;
    m1.id = "m1";
    m1.status = MediaStatus::Recording{};
    p.medias.insert_or_assign("m1", m1);
    ProjectSource cam;
    cam.id = "src-cam";
    cam.seq = LSeq{"O1"};
    cam.kind = SourceKind::Camera{};
    cam.preferred_source_affinities = {"cam1", "Camera One"};
    p.sources.insert_or_assign("src-cam", cam);
    ProjectSource screen;
    screen.id = "src-screen";
    screen.seq = LSeq{"O0"};
    screen.kind = SourceKind::Screen{false};
    p.sources.insert_or_assign("src-screen", screen);
    p.wallpapers.insert_or_assign("w1", Wallpaper{"w1", std::nullopt, std::nullopt});
    root.projects.insert_or_assign("p", p);
    Project q = default_project();
    q.id = "q";
    root.projects.insert_or_assign("q", q);

    Source cam1;
    cam1.id = "cam1";
    cam1.name = "Camera One";
    cam1.kind = SourceKind::Camera{};
    root.app.sources.insert_or_assign("cam1", cam1);
    Source scr1;
    scr1.id = "scr1";
    scr1.name = "Display 1";
    scr1.kind = SourceKind::Screen{false};
    root.app.sources.insert_or_assign("scr1", scr1);
    Notification n1;
    n1.id = "n1";
    n1.title = "Hello";
    n1.description = "old";
    root.app.notifications.insert_or_assign("n1", n1);
    root.app.active_screen = ActiveScreen::Project{"p"};
    root.project_loading_sessions.insert_or_assign("l1", ProjectLoadingSession{"l1", {}});
    return root;
}

// A command as the page posts it: the envelope {"type": "ipc", "message": <command>}.
inline GenericCommand command(std::string_view json_text) {
    auto message = read_page_message(R"({"type":"ipc","message":)" + std::string(json_text) + "}");
    auto* c = message ? std::get_if<GenericCommand>(&*message) : nullptr;
    EXPECT_TRUE(c) << json_text;
    return c ? std::move(*c) : GenericCommand{};
}

inline std::string text(const PatchList& patches) { return json::to_text(patches); }

}  // namespace quenda::store::testing
