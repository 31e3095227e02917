/*
 * Builds the projects that the project tests store, and wraps the store's coroutines in blocking
 * functions that take a path. Each wrapper opens the database again by its path, so a test can
 * save, load or read the name in separate steps. `as_loaded` turns a built project into the one a
 * load should return, and `all_rows` reads the tables directly, past the store's own loading code.
 * `main` normally runs the tests, but with the crash switch it performs a single save as a child
 * process.
 */
#include "project_fixture.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>

#include <gtest/gtest.h>

#include <quenda/rt/rt.hpp>
#include <quenda/sqlite_manager/testing/killing_vfs.hpp>
#include <quenda/sqlite_manager/testing/raw_database.hpp>
#include <quenda/store/defaults.hpp>
#include <quenda/store_persistence/project.hpp>

namespace project_test {

using namespace quenda;
using namespace quenda::store;
using store_persistence::get_project_name;
using store_persistence::load_project_tree;
using store_persistence::open_project_database;
using store_persistence::save_project_tree;

namespace {

// The database is dropped when the coroutine ends, so the result tells only whether the file could
// be opened.
rt::Task<base::Status> open_task(std::filesystem::path path) {
    auto opening = open_project_database(std::move(path));
    auto db = co_await std::move(opening);
    if (!db) co_return std::unexpected(db.error());
    co_return base::Status{};
}

// Path and project are taken by value so that the coroutine frame owns them. A reference parameter
// could dangle if the task were awaited after the caller's argument was gone.
rt::Task<base::Status> save_task(std::filesystem::path path, Project project) {
    auto opening = open_project_database(std::move(path));
    auto db = co_await std::move(opening);
    if (!db) co_return std::unexpected(db.error());
    // `db` is a local of this frame and is handed over as an lvalue, so it has to stay alive until
    // the save has been awaited; the co_await in the return statement sees to that.
    auto saving = save_project_tree(*db, std::move(project));
    co_return co_await std::move(saving);
}

rt::Task<base::Result<Project>> load_task(std::filesystem::path path) {
    auto opening = open_project_database(std::move(path));
    auto db = co_await std::move(opening);
    if (!db) co_return std::unexpected(db.error());
    // Unlike the save, which is given the database, the load reads through what `acquire` hands
    // out. Both `tx` and `db` stay in the frame until the tree has been read.
    auto acquiring = db->acquire();
    auto tx = co_await std::move(acquiring);
    if (!tx) co_return std::unexpected(tx.error());
    auto loading = load_project_tree(*tx);
    co_return co_await std::move(loading);
}

rt::Task<base::Result<std::string>> name_task(std::filesystem::path path) {
    auto opening = open_project_database(std::move(path));
    auto db = co_await std::move(opening);
    if (!db) co_return std::unexpected(db.error());
    auto reading = get_project_name(*db);
    co_return co_await std::move(reading);
}

// An unset `bold` is a different value from false, so the parameter is optional and plain text
// leaves it unset.
InlineNode text(std::string t, std::optional<bool> bold = std::nullopt) {
    return InlineNode{TextNode{.text = std::move(t), .bold = bold}};
}

// The inline marks appear in all three states: bold is true on "world", strike is false next to
// italic in the quote, and the rest are unset. A conversion that dropped false, or turned unset
// into false, would make the loaded script differ.
RichText every_block_script() {
    RichText script;
    script.selection = Selection{.start = 1, .end = 4};
    script.content = {
        BlockNode{ParagraphNode{{text("Hello "), text("world", true)}}},
        BlockNode{HeadingNode{2, {text("Heading")}}},
        BlockNode{BulletListNode{{ListItemNode{{BlockNode{ParagraphNode{{text("one")}}}}}}}},
        BlockNode{OrderedListNode{3, {ListItemNode{{BlockNode{ParagraphNode{{text("three")}}}}}}}},
        BlockNode{CodeBlockNode{{TextNode{.text = "let x = \"quoted\";", .code = true}}}},
        BlockNode{QuoteNode{{BlockNode{ParagraphNode{{InlineNode{TextNode{.italic = true, .strike = false}}}}}}}},
    };
    return script;
}

// Derives the varying members from `order`, so neighbouring segments differ and a mixed-up row
// shows. With order 6 the start is 9.0, `edited` is true, the group is "group-6" and the stored
// order is 1; with order 1 they are 1.5, false, no group and -4.
SceneTimelineSegment segment(std::string id, SceneTimelineSegmentKind kind, int order) {
    SceneTimelineSegment s;
    s.id = std::move(id);
    s.start = order * 1.5;
    s.duration = 1.25;
    s.kind = std::move(kind);
    s.edited = order % 2 == 0;
    if (order % 3 == 0) s.group = "group-" + std::to_string(order);
    // Shifted by 5 so that negative orders and zero are stored as well: inputs 0 to 4 give -5 to
    // -1, and input 5 gives 0.
    s.order = order - 5;
    s.created_at = 1.7e9 + order;
    return s;
}

LayoutSource source_of(std::optional<VideoContentKind> kind, int layer) { return LayoutSource{kind, layer}; }

// Within the clip kinds the optional members go from filled to empty, so both a value and its
// absence pass through the JSON. The caller numbers the segments by position in this list: the
// first audio clip is at index 3 and becomes "g3" with "group-3". An entry inserted in the middle
// therefore changes the id, start and group of those after it.
std::vector<SceneTimelineSegmentKind> every_segment_kind() {
    using K = SceneTimelineSegmentKind;
    const auto camera = VideoContentKind::Camera;
    const auto screen = VideoContentKind::Screen;
    return {
        K::VideoClip{"s1", "t1", "c1", 0.5, "collapse", camera, true},
        K::VideoClip{"s1", "t1", "c2", 0.0, std::nullopt, screen, false},
        K::VideoClip{"s1", "t1", "c3", 2.0, std::nullopt, std::nullopt, std::nullopt},
        K::AudioClip{"s1", "t1", "c1", 1.0, "g", 0.75, 0.5, NoiseCancellingMode::Auto, AudioContentKind::Microphone,
                     true},
        K::AudioClip{"s1", "t1", "c1", 1.0, std::nullopt, std::nullopt, 1.0, NoiseCancellingMode::Speed, std::nullopt,
                     false},
        K::AudioClip{"s1", "t1", "c2", 0.0, std::nullopt, std::nullopt, std::nullopt, NoiseCancellingMode::Quality,
                     std::nullopt, std::nullopt},
        K::AudioClip{"s1", "t1", "c2", 0.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt},
        K::Layout{LayoutKind::Fullscreen{source_of(camera, 0)}},
        K::Layout{LayoutKind::Corner{source_of(screen, 1), source_of(camera, 2)}},
        K::Layout{LayoutKind::Side{source_of(std::nullopt, 3), source_of(camera, 0)}},
        K::Layout{LayoutKind::Custom{{
            CustomLayoutSource{source_of(screen, 0), 0.0, 0.05, 1.0, 0.9, 0.125, true, false},
            CustomLayoutSource{source_of(std::nullopt, 1), -0.25, 0.3, 0.2, 0.2, 0.5, std::nullopt, std::nullopt},
        }}},
        K::Layout{LayoutKind::Custom{}},
        K::Layout{},
        K::ScreenZoom{},
        K::ScreenZoom{ScreenZoom{2.5, ScreenZoomFocusPoint{ScreenZoomFocusPoint::Cursor{}}}},
        K::ScreenZoom{ScreenZoom{std::nullopt, ScreenZoomFocusPoint{ScreenZoomFocusPoint::Position{0.25, 0.75}}}},
        K::ScreenZoom{ScreenZoom{1.5, std::nullopt}},
    };
}

Transcription transcription() {
    // The segment without words sits between two others, so dropping it would shift the last one.
    // The final word has accented letters and quotation marks, which must survive JSON escaping.
    Transcription t;
    t.segments = {TranscriptionSegment{{{"Hello", 0.0, 0.5}, {" world", 0.5, 1.25}}}, TranscriptionSegment{},
                  TranscriptionSegment{{{"\u00e9t\u00e9 \"quoted\"", 2.0, 3.0}}}};
    return t;
}

Media media(std::string id, std::vector<MediaTrack> tracks, MediaStatus status) {
    Media m;
    m.id = std::move(id);
    m.tracks = std::move(tracks);
    m.status = std::move(status);
    return m;
}

}  // namespace

// `block_on` drives the task to its end before returning, which lets the tests stay ordinary
// synchronous code.
base::Status open(const std::filesystem::path& path) { return rt::block_on(open_task(path)); }

base::Status save(const std::filesystem::path& path, Project project) {
    return rt::block_on(save_task(path, std::move(project)));
}

base::Result<Project> load(const std::filesystem::path& path) { return rt::block_on(load_task(path)); }

base::Result<std::string> project_name(const std::filesystem::path& path) { return rt::block_on(name_task(path)); }

// Fills a project with as many different shapes of value as the tables have to hold: set and unset
// optionals, empty lists, negative numbers and text with quotes. Whatever is not assigned here
// keeps the value from `default_project`.
Project every_variant_project() {
    Project p = default_project();
    p.id = "p1";
    p.name = "Every \"variant\" \u00e9";
    p.render_target.template_ = "square";
    p.render_target.width = 1080;
    // `as_loaded` carries the -1 over unchanged, here and in the gradient color below, so a load
    // that clamped it or read it as unsigned would not match.
    p.render_target.height = -1;
    p.timeline.background.main_kind = BackgroundKind::Gradient{RgbColor{1, 2, 3}, RgbColor{255, 0, -1}};
    // The view state, which no save keeps.
    p.active_tool = ActiveProjectTool::Edit;
    p.active_scene = "s1";
    p.closing = true;
    p.timeline_selection = {TimelineSelection{"s1", "g1"}};

    Scene s1;
    s1.id = "s1";
    s1.seq = LSeq{"O!~a"};
    s1.name = "Intro";
    s1.script = every_block_script();
    // Set on purpose although `as_loaded` clears it, as it does the bound source of "ps1" and the
    // two locations of "m1". With these left empty, a load that brought them back would go
    // unnoticed.
    s1.last_script_update = 12.5;
    Take t1{.id = "t1", .name = "First take", .started_at = 1.7e9, .ended_at = 1.7e9 + 12.25};
    t1.clips.insert_or_assign("c1", Clip{"c1", "m1", MediaTrack::Video, 0.25, 10.0});
    t1.clips.insert_or_assign("c2", Clip{"c2", "m2", MediaTrack::Audio, 0.0, std::nullopt});
    t1.clips.insert_or_assign("c3", Clip{"c3", "m3", MediaTrack::Image, -1.5, 3.0});
    // Has neither a track nor an end, so its track column is SQL NULL, where the clips above store
    // JSON text.
    t1.clips.insert_or_assign("c4", Clip{"c4", "m4", std::nullopt, 0.0, std::nullopt});
    s1.takes.insert_or_assign("t1", t1);
    // A take without clips has no row in the clips table that points to it, so a load that found
    // takes through their clips would lose it.
    s1.takes.insert_or_assign("t2", Take{.id = "t2", .started_at = 0.0});
    int order = 0;
    for (auto& kind : every_segment_kind()) {
        std::string id = "g" + std::to_string(order);
        // The id serves both as the map key and as the segment's own id, and the two must agree;
        // `kind` can be moved because the list is a temporary that lasts just for this loop.
        s1.timeline.segments.insert_or_assign(id, segment(id, std::move(kind), order));
        ++order;
    }
    p.scenes.insert_or_assign("s1", s1);
    Scene s2;
    s2.id = "s2";
    s2.seq = LSeq{"P"};
    // An empty document is still a value, so the script column holds JSON for it; NULL is kept for
    // a scene that has no script.
    s2.script = RichText{};
    p.scenes.insert_or_assign("s2", s2);
    Scene s3;
    s3.id = "s3";
    s3.seq = LSeq{"Q"};
    p.scenes.insert_or_assign("s3", s3);

    // Takes the key from the source's own id, so the two cannot differ. `add_media` does the same
    // for medias.
    const auto add_source = [&p](ProjectSource s) { p.sources.insert_or_assign(s.id, s); };
    add_source(ProjectSource{.id = "ps1",
                             .seq = LSeq{"O"},
                             .name = "Camera",
                             .kind = SourceKind::Camera{},
                             .enabled = true,
                             .preferred_source_affinities = {"usb", "front \"cam\""},
                             .preferred_source_configuration = SourceConfiguration::Camera{1280, 720, 29.97},
                             .binded_source = "device-1"});
    add_source(ProjectSource{
        .id = "ps2", .seq = LSeq{"P"}, .name = "Mic", .kind = SourceKind::Microphone{}, .enabled = false});
    add_source(ProjectSource{
        .id = "ps3",
        .seq = LSeq{"Q"},
        .name = "Screen",
        .kind = SourceKind::Screen{false},
        .enabled = true,
        .preferred_source_affinities = {"display-1"},
        .preferred_source_configuration = SourceConfiguration::Screen{ScreenRegion{-10, 20, 1920, 1080}}});
    // A screen configuration with nothing set in it is still a configuration and is stored as
    // JSON, while "ps2" has none and stores NULL.
    add_source(ProjectSource{.id = "ps4",
                             .seq = LSeq{"R"},
                             .name = "Window",
                             .kind = SourceKind::Screen{true},
                             .enabled = true,
                             .preferred_source_configuration = SourceConfiguration::Screen{}});

    const auto add_media = [&p](Media m) { p.medias.insert_or_assign(m.id, m); };
    Media m1 = media("m1", {MediaTrack::Video, MediaTrack::Audio}, MediaStatus::Recording{});
    m1.transcription_status = TranscriptionStatus::Pending{0.5};
    m1.hidden_cursor = true;
    m1.prefers_mirrored = false;
    m1.location = "/somewhere/m1.mp4";
    m1.cursor_tracking_location = "/somewhere/m1.cursor";
    m1.audio_stats = MediaAudioStats{-23.5, 0.875, -14.25};
    m1.source = "device-1";
    m1.project_source = "ps1";
    m1.duration = 12.25;
    add_media(m1);
    // The two flags are the reverse of those in "m1", so a load or save that swapped their columns
    // would be caught.
    Media m2 = media("m2", {MediaTrack::Audio}, MediaStatus::Ready{});
    m2.transcription_status = TranscriptionStatus::Pending{};
    m2.hidden_cursor = false;
    m2.prefers_mirrored = true;
    add_media(m2);
    Media m3 = media("m3", {MediaTrack::Image}, MediaStatus::Recovering{0.25});
    m3.transcription_status = TranscriptionStatus::Success{transcription()};
    add_media(m3);
    // The empty track list is a value of its own: the tracks column is never written NULL, so it
    // must come back as an empty list.
    Media m4 = media("m4", {}, MediaStatus::Error{"Encoder \"failed\""});
    m4.transcription_status = TranscriptionStatus::Failed{"no speech"};
    add_media(m4);
    Media m5 = media("m5", {MediaTrack::Video}, MediaStatus::Ready{});
    m5.transcription_status = TranscriptionStatus::Cancelled{};
    add_media(m5);
    // Lists the same track twice, since `tracks` is a list and the load must keep duplicates and
    // not merge them.
    add_media(media("m6", {MediaTrack::Audio, MediaTrack::Audio}, MediaStatus::Ready{}));
    return p;
}

// Each id starts with the tag, so the projects tagged "old" and "new" share no scene, take, clip,
// media, segment or source. A save over the other project must remove each old row, and one left
// behind shows as an extra entry. For tag "new" and i = 1 the loop makes "new-s1", "new-t1", clips
// "new-c10" and "new-c11", medias "new-m10" and "new-m11", and segment "new-g1".
Project three_scene_project(const std::string& tag) {
    Project p = default_project();
    p.id = tag + "-project";
    p.name = tag + " project";
    p.timeline.background.main_kind = BackgroundKind::Wallpaper{tag + "-wallpaper"};
    for (int i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i);
        Scene s;
        s.id = tag + "-s" + n;
        s.seq = LSeq{"O" + n};
        s.name = tag + " scene " + n;
        s.script = RichText{.content = {BlockNode{ParagraphNode{{text(tag + " script " + n)}}}}};
        Take t{.id = tag + "-t" + n, .started_at = 100.0 + i};
        for (int c = 0; c < 2; ++c) {
            const std::string clip = tag + "-c" + n + std::to_string(c);
            const std::string m = tag + "-m" + n + std::to_string(c);
            t.clips.insert_or_assign(clip, Clip{clip, m, MediaTrack::Video, 0.0, 5.0});
            p.medias.insert_or_assign(m, media(m, {MediaTrack::Video, MediaTrack::Audio}, MediaStatus::Ready{}));
        }
        s.takes.insert_or_assign(t.id, t);
        const std::string g = tag + "-g" + n;
        // Refers to the first of the two clips just added: for i = 2 that is the tag followed by
        // "-c20", with a start of 3.0. Only i = 0 gets a group, being the one index here that 3
        // divides.
        s.timeline.segments.insert_or_assign(
            g, segment(g, SceneTimelineSegmentKind::VideoClip{s.id, t.id, tag + "-c" + n + "0", 0.0}, i));
        p.scenes.insert_or_assign(s.id, s);
    }
    p.sources.insert_or_assign(
        tag + "-ps",
        ProjectSource{.id = tag + "-ps", .seq = LSeq{"O"}, .name = tag, .kind = SourceKind::Camera{}, .enabled = true});
    return p;
}

// Starts from the defaults and copies over what is stored, so the view state, such as the active
// scene and the selection, falls back by itself. A new Project member that is saved has to be
// copied here too, or the comparison will expect its default.
Project as_loaded(const Project& saved) {
    Project p = default_project();
    p.id = saved.id;
    p.name = saved.name;
    p.render_target = saved.render_target;
    p.timeline = saved.timeline;
    p.scenes = saved.scenes;
    p.sources = saved.sources;
    p.medias = saved.medias;
    // These members are part of the copied maps but do not come back from a load, so they are
    // cleared entry by entry. Other optional members, such as a media's `source`, are left as
    // saved and so are expected back.
    for (auto& [_, scene] : p.scenes) scene.last_script_update.reset();
    for (auto& [_, source] : p.sources) source.binded_source.reset();
    for (auto& [_, m] : p.medias) {
        m.location.reset();
        m.cursor_tracking_location.reset();
    }
    return p;
}

Rows all_rows(const std::filesystem::path& path) {
    quenda::sqlite_manager::testing::RawDatabase raw(path);
    Rows rows;
    for (const char* table : {"projects", "scenes", "takes", "clips", "scene_timeline_segments", "medias",
                              "project_sources", "project_timeline"}) {
        for (auto& row : raw.rows(std::string("SELECT * FROM ") + table)) {
            // Puts the table's name in front of the cells, so equal rows of two tables stay
            // distinct after they are merged into one list.
            row.insert(row.begin(), table);
            rows.push_back(std::move(row));
        }
    }
    // A SELECT without ORDER BY promises no order, so the rows are sorted to make two results
    // comparable. Only the tables named above take part; a new table must be added there to be
    // compared.
    std::sort(rows.begin(), rows.end());
    return rows;
}

}  // namespace project_test

// The test binary doubles as the crash test's child: "--save-project-killed-at N FILE" saves
// the project tagged "new" into FILE through a file system that kills the process at its
// N-th file-changing operation (0: never), then prints how many it counted.
int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--save-project-killed-at") == 0) {
        // Must come before the save, because the file system has to be in place when SQLite opens
        // the file.
        quenda::sqlite_manager::testing::install_killing_vfs(std::stoull(argv[2]));
        if (auto saved = project_test::save(argv[3], project_test::three_scene_project("new")); !saved) {
            std::cerr << "save failed: " << saved.error().detailed() << '\n';
            // Differs from both 0 and the 137 of a killed run, so a save that merely failed is not
            // taken for either, and the test prints the message from stderr.
            return 3;
        }
        // Reached only if the save was not killed. The parent parses the output as a number, so
        // nothing else may be printed to stdout on this path.
        std::cout << quenda::sqlite_manager::testing::counted_file_operations() << std::endl;
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
