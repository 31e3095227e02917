// Loading rows that older versions wrote, and rows no version wrote.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include <quenda/json/json.hpp>
#include <quenda/sqlite_manager/testing/raw_database.hpp>
#include <quenda/store/defaults.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/store_persistence/project.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/temp_dir.hpp>

#include "project_fixture.hpp"

namespace {

using namespace quenda;
using namespace quenda::store;
using quenda::log::Level;
using quenda::testing::CapturedLog;
using sqlite_manager::testing::RawDatabase;

// Drives project_test::load with hand-written SQL rows, one table of cases for rows that must load
// and one for rows that must fail. Each case gets a fresh file: prepare migrates it, adds the
// project row "p1" and runs the SQL of the case, and only then is the project loaded. The first
// test compares the loaded values and the exact warnings, the second the error, its first cause
// and the unchanged bytes of the file. The row builders and lookup helpers share the fixed ids
// "p1", "s1", "g1" and "m1", so they work only together.
constexpr const char* kProjectTarget = "quenda_store_persistence::project";
// Warnings about custom layout sources carry this target, the one about media tracks the other.
// Both begin with the prefix the first test filters its captured logs by.
constexpr const char* kMappingsTarget = "quenda_store_persistence::project::mappings";

// A migrated file holding the project row "p1" and then `sql`.
void prepare(const std::filesystem::path& path, const std::string& sql) {
    // The tables must exist before raw SQL can fill them. The assertion macro returns without a
    // value, which is why this helper is void and takes the path from its caller.
    ASSERT_TRUE(project_test::open(path));
    RawDatabase raw(path);
    // Only id and name are given, so render_target stays NULL unless a case updates it. The row
    // goes in before the SQL of the case because some cases update or delete it, and the others
    // refer to 'p1'.
    raw.exec("INSERT INTO projects (id, name) VALUES ('p1', 'Old')");
    raw.exec(sql);
}

// The three arguments are pasted in as SQL expressions, not as plain text: pass NULL bare and JSON
// within its own single quotes, as in '[]'. That lets a case tell SQL NULL from an empty list.
std::string media_row(const std::string& kind, const std::string& status, const std::string& tracks) {
    return "INSERT INTO medias (id, project_id, kind, status, tracks) VALUES ('m1', 'p1', " + kind + ", " + status +
           ", " + tracks + ")";
}

// A scene "s1" with one segment "g1" of the given stored kind.
std::string segment_row(const std::string& kind) {
    // Here the kind is raw JSON and the quotes are added around it, so it must not hold a single
    // quote itself. The scene goes in together with the segment because segments are reached
    // through their scene.
    return "INSERT INTO scenes (id, project_id, seq) VALUES ('s1', 'p1', 'O');"
           "INSERT INTO scene_timeline_segments (id, scene_id, start, duration, edited, kind, segment_order, "
           "created_at) VALUES ('g1', 's1', 0.0, 1.0, 0, '" +
           kind + "', 0, 0.0)";
}

// Wraps the layout in the older member layout_kind. Cases about the newer layout_kind_v2, or about
// neither member, call segment_row directly.
std::string layout_row(const std::string& layout_kind) {
    return segment_row(R"({"kind":"Layout","layout_kind":)" + layout_kind + "}");
}

// Needs both "s1" and "g1" in the project, as the results of find are used unchecked. The
// reference points into the project and lasts no longer than it does.
const SceneTimelineSegmentKind& segment_kind(const Project& p) {
    return p.scenes.find("s1")->second.timeline.segments.find("g1")->second.kind;
}

// For segments of kind Layout only, since get_if gives null for another kind. The result is empty
// when the segment has no layout at all, and with both members stored it is the one from
// layout_kind_v2: a VideoFullscreen beside a v2 Side loads as the Side.
std::optional<LayoutKind> layout_of(const Project& p) {
    return segment_kind(p).get_if<SceneTimelineSegmentKind::Layout>()->layout_kind;
}

// An empty kind means a source that is neither camera nor screen, as VideoFullscreen gives. A
// source stored in the row wins over the one the layout name implies: CameraFullscreen with a
// camera_source of Screen on layer 2 becomes source(kScreen, 2).
LayoutSource source(std::optional<VideoContentKind> kind, int layer = 0) { return {kind, layer}; }

// The numbers are ratios in the order x, y, width, height, border radius, and the layer is 0. A
// ratio missing beside a present one is expected as 0.1, 0.1, 0.8, 0.8 or 0.0 by its place, so
// x_ratio 0.5 alone gives 0.5, 0.1, 0.8, 0.8, 0.0. The two flags stay empty when the row lacks
// them, which differs from false.
CustomLayoutSource custom(std::optional<VideoContentKind> kind, double x, double y, double w, double h, double r,
                          std::optional<bool> hide = std::nullopt, std::optional<bool> lock = std::nullopt) {
    return {source(kind), x, y, w, h, r, hide, lock};
}

constexpr auto kCamera = VideoContentKind::Camera;
constexpr auto kScreen = VideoContentKind::Screen;

// Binary mode keeps the bytes as they are on platforms that would translate line ends, so two
// results can be compared for equality.
std::string bytes_of(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ProjectLoad, OlderRowsLoadThroughTheirFallbacks) {
    struct Case {
        const char* name;
        std::string sql;
        // Runs only after the load has succeeded, so it may look up the rows its own SQL inserted.
        std::function<void(const Project&)> check;
        // The complete list of expected entries, in order. An empty list asserts that the load
        // stays silent, not that logs are ignored.
        std::vector<CapturedLog> logs;
    };
    // The inner lambda captures by copy because it is stored in the case and runs long after this
    // call has returned.
    const auto tracks_are = [](std::vector<MediaTrack> tracks) {
        return [tracks](const Project& p) { EXPECT_EQ(p.medias.find("m1")->second.tracks, tracks); };
    };
    // Comparing against a filled optional makes a missing layout fail the check instead of being
    // dereferenced.
    const auto layout_is = [](LayoutKind expected) {
        return [expected](const Project& p) { EXPECT_EQ(layout_of(p), std::optional<LayoutKind>(expected)); };
    };
    // Pixel values turn into ratios of a 1920 by 1080 frame: x -192 gives -0.1, y 108 gives 0.1,
    // width 960 and height 540 give 0.5, and a radius of 54 is divided by the height, giving 0.05.
    // With x alone, the expected width and height equal 1000/1920 and 1000/1080. Without x or any
    // ratio, the other pixel values are ignored and the defaults apply. The id decides the content
    // kind: "Screen1" and "Camera 2" match, while "Cam", "Video" and "screen" give none.
    const std::vector<Case> cases = {
        {"tracks NULL, older kind Audio",
         media_row(R"('{"kind":"Audio"}')", R"('{"kind":"Ready"}')", "NULL"),
         tracks_are({MediaTrack::Audio}),
         {}},
        {"tracks NULL, older kind Video",
         media_row(R"('{"kind":"Video"}')", R"('{"kind":"Ready"}')", "NULL"),
         tracks_are({MediaTrack::Video}),
         {}},
        {"tracks and older kind NULL",
         media_row("NULL", R"('{"kind":"Ready"}')", "NULL"),
         tracks_are({}),
         {{Level::Warn, kProjectTarget, "Media m1 has no tracks when falling back to legacy kind"}}},
        {"tracks present beside an older kind",
         media_row(R"('{"kind":"Audio"}')", R"('{"kind":"Ready"}')", "'[]'"),
         tracks_are({}),
         {}},
        {"importing status",
         media_row("NULL", R"('{"kind":"Importing","progress":0.3}')", R"('[{"kind":"Video"}]')"),
         [](const Project& p) {
             // The stored progress of 0.3 is dropped: an import cannot resume after a load, so the
             // status turns into an error with this fixed text.
             EXPECT_EQ(p.medias.find("m1")->second.status,
                       MediaStatus(MediaStatus::Error{"Stuck in legacy importing status"}));
         },
         {}},
        {"hidden cursor 2 and prefers mirrored NULL",
         "INSERT INTO medias (id, project_id, status, tracks, hidden_cursor) VALUES "
         R"(('m1', 'p1', '{"kind":"Ready"}', '[]', 2))",
         [](const Project& p) {
             // A nonzero integer reads as true, not just 1, while NULL in the neighbouring flag
             // stays empty and does not become false.
             EXPECT_EQ(p.medias.find("m1")->second.hidden_cursor, std::optional<bool>(true));
             EXPECT_EQ(p.medias.find("m1")->second.prefers_mirrored, std::nullopt);
         },
         {}},
        {"custom source with only x",
         layout_row(R"({"kind":"Custom","sources":[{"id":"Screen 1","x":960,"lock_aspect_ratio":true}]})"),
         layout_is(LayoutKind::Custom{
             {custom(kScreen, 0.5, 0.0, 0.5208333333333334, 0.9259259259259259, 0.0, std::nullopt, true)}}),
         {{Level::Warn, kMappingsTarget,
           "Using legacy properties for custom layout source Screen 1, x_ratio: 0.5, y_ratio: 0, width_ratio: "
           "0.5208333333333334, height_ratio: 0.9259259259259259, border_radius_ratio: 0"}}},
        {"custom source in pixels",
         layout_row(
             R"({"kind":"Custom","sources":[{"id":"Camera","x":-192,"y":108,"width":960,"height":540,"border_radius":54}]})"),
         layout_is(LayoutKind::Custom{{custom(kCamera, -0.1, 0.1, 0.5, 0.5, 0.05)}}),
         {{Level::Warn, kMappingsTarget,
           "Using legacy properties for custom layout source Camera, x_ratio: -0.1, y_ratio: 0.1, width_ratio: 0.5, "
           "height_ratio: 0.5, border_radius_ratio: 0.05"}}},
        {"custom source without ratios or x",
         layout_row(
             R"({"kind":"Custom","sources":[{"id":"Camera 2","y":5,"width":6,"height":7,"hide_on_cursor_overlap":false}]})"),
         layout_is(LayoutKind::Custom{{custom(kCamera, 0.1, 0.1, 0.8, 0.8, 0.0, false)}}),
         {{Level::Warn, kMappingsTarget,
           "No new or legacy properties found for custom layout source, using defaults"}}},
        {"custom source with x_ratio alone",
         layout_row(R"({"kind":"Custom","sources":[{"id":"Video","x_ratio":0.5,"x":100}]})"),
         layout_is(LayoutKind::Custom{{custom(std::nullopt, 0.5, 0.1, 0.8, 0.8, 0.0)}}),
         {}},
        {"sources named by their ids",
         layout_row(R"({"kind":"Custom","sources":[{"id":"Screen1","x_ratio":0.1},{"id":"Camera","x_ratio":0.2},)"
                    R"({"id":"Cam","x_ratio":0.3},{"id":"Video","x_ratio":0.4},{"id":"screen","x_ratio":0.5}]})"),
         layout_is(LayoutKind::Custom{
             {custom(kScreen, 0.1, 0.1, 0.8, 0.8, 0.0), custom(kCamera, 0.2, 0.1, 0.8, 0.8, 0.0),
              custom(std::nullopt, 0.3, 0.1, 0.8, 0.8, 0.0), custom(std::nullopt, 0.4, 0.1, 0.8, 0.8, 0.0),
              custom(std::nullopt, 0.5, 0.1, 0.8, 0.8, 0.0)}}),
         {}},
        {"CameraFullscreen",
         layout_row(R"({"kind":"CameraFullscreen","camera_radius":4.0})"),
         layout_is(LayoutKind::Fullscreen{source(kCamera)}),
         {}},
        {"CameraFullscreen with its source",
         layout_row(
             R"({"kind":"CameraFullscreen","camera_source":{"content_kind":{"kind":"Screen"},"layer_index":2},)"
             R"("camera_position":{"anchor":{"kind":"TopLeft"},"x":1.0,"y":2.0},"camera_size":{"width":3.0,"height":4.0}})"),
         layout_is(LayoutKind::Fullscreen{source(kScreen, 2)}),
         {}},
        {"ScreenFullscreen",
         layout_row(R"({"kind":"ScreenFullscreen"})"),
         layout_is(LayoutKind::Fullscreen{source(kScreen)}),
         {}},
        {"VideoFullscreen",
         layout_row(R"({"kind":"VideoFullscreen"})"),
         layout_is(LayoutKind::Fullscreen{source(std::nullopt)}),
         {}},
        {"ScreenWithCameraCorner",
         layout_row(R"({"kind":"ScreenWithCameraCorner","camera_corner":{"kind":"BottomRight"}})"),
         layout_is(LayoutKind::Corner{source(kScreen), source(kCamera)}),
         {}},
        {"ScreenWithCameraSide",
         layout_row(R"({"kind":"ScreenWithCameraSide","camera_side":{"kind":"After"},)"
                    R"("camera_source":{"content_kind":null,"layer_index":1}})"),
         layout_is(LayoutKind::Side{source(kScreen), source(std::nullopt, 1)}),
         {}},
        {"both layout members",
         segment_row(
             R"({"kind":"Layout","layout_kind":{"kind":"VideoFullscreen"},)"
             R"("layout_kind_v2":{"kind":"Side","main_source":{"content_kind":{"kind":"Camera"},"layer_index":0},)"
             R"("side_source":{"content_kind":{"kind":"Screen"},"layer_index":0}}})"),
         layout_is(LayoutKind::Side{source(kCamera), source(kScreen)}),
         {}},
        {"neither layout member",
         segment_row(R"({"kind":"Layout"})"),
         [](const Project& p) { EXPECT_EQ(layout_of(p), std::nullopt); },
         {}},
        {"current custom source with width_ratio alone",
         segment_row(R"({"kind":"Layout","layout_kind_v2":{"kind":"Custom","sources":[)"
                     R"({"source":{"layer_index":0},"width_ratio":0.3}]}})"),
         layout_is(LayoutKind::Custom{{custom(std::nullopt, 0.1, 0.1, 0.3, 0.8, 0.0)}}),
         {}},
        {"screen zoom whatever its kind member says",
         segment_row(R"({"kind":"ScreenZoom","screen_zoom":{"zoom_factor":2.0,"kind":"Other"}}  )"),
         [](const Project& p) {
             // The inner kind "Other" has no effect, the absent focus point stays empty, and the
             // spaces after the closing brace are accepted. Other text after the value is an
             // error, as the next test shows.
             EXPECT_EQ(segment_kind(p),
                       SceneTimelineSegmentKind(SceneTimelineSegmentKind::ScreenZoom{ScreenZoom{2.0, std::nullopt}}));
         },
         {}},
        {"NULLs of older rows",
         "INSERT INTO scenes (id, project_id, seq) VALUES ('s1', 'p1', 'O');"
         "INSERT INTO takes (id, scene_id) VALUES ('t1', 's1');"
         R"(INSERT INTO project_sources (id, project_id, kind) VALUES ('ps1', 'p1', '{"kind":"Camera"}');)"
         "INSERT INTO project_timeline (project_id) VALUES ('p1')",
         [](const Project& p) {
             // NULL has no single meaning across columns: the render target and background take
             // defaults, optional fields stay empty, and the required ones below take a zero, an
             // empty string, false or an empty list.
             EXPECT_EQ(p.render_target, default_render_target());
             EXPECT_EQ(p.timeline.background.main_kind, BackgroundKind(BackgroundKind::Wallpaper{kDefaultWallpaperId}));
             const Scene& scene = p.scenes.find("s1")->second;
             EXPECT_EQ(scene.name, std::nullopt);
             EXPECT_EQ(scene.script, std::nullopt);
             // Both times are NULL in this row. The required start becomes 0.0, while the optional
             // end stays empty.
             EXPECT_EQ(scene.takes.find("t1")->second,
                       (Take{.id = "t1", .name = std::nullopt, .started_at = 0.0, .ended_at = std::nullopt}));
             const ProjectSource& source = p.sources.find("ps1")->second;
             EXPECT_EQ(source.name, "");
             EXPECT_FALSE(source.enabled);
             EXPECT_TRUE(source.preferred_source_affinities.empty());
         },
         {}},
        {"no project_timeline row",
         "",
         [](const Project& p) {
             // A missing timeline row gives the same background as a row whose background is NULL,
             // so neither counts as an error.
             EXPECT_EQ(p.timeline.background.main_kind, BackgroundKind(BackgroundKind::Wallpaper{kDefaultWallpaperId}));
             EXPECT_TRUE(p.scenes.empty());
         },
         {}},
        {"two clips with one id",
         // A copy of the table without its key, as no version made it, to hold both.
         "DROP TABLE clips;"
         "CREATE TABLE clips (id TEXT, take_id TEXT, media TEXT, source TEXT, start_offset REAL, duration REAL, "
         "media_track TEXT);"
         "INSERT INTO scenes (id, project_id, seq) VALUES ('s1', 'p1', 'O');"
         "INSERT INTO takes (id, scene_id, started_at) VALUES ('t1', 's1', 1.0);"
         "INSERT INTO clips (id, take_id, media, start_offset) VALUES ('c1', 't1', 'earlier', 0.0);"
         "INSERT INTO clips (id, take_id, media, start_offset) VALUES ('c1', 't1', 'later', 0.0)",
         [](const Project& p) {
             const auto& clips = p.scenes.find("s1")->second.takes.find("t1")->second.clips;
             // Stops this check before the lookup below if the clips did not collapse into one.
             ASSERT_EQ(clips.size(), 1U);
             // Clips are keyed by id, so the row inserted last replaces the earlier one without a
             // warning.
             EXPECT_EQ(clips.find("c1")->second.media, "later");
         },
         {}},
        {"two projects rows",
         "INSERT INTO projects (id, name) VALUES ('p2', 'Second');"
         "INSERT INTO scenes (id, project_id, seq) VALUES ('s1', 'p1', 'O'), ('s2', 'p2', 'O');"
         R"(INSERT INTO medias (id, project_id, status, tracks) VALUES ('m2', 'p2', '{"kind":"Ready"}', '[]');)"
         R"(INSERT INTO project_timeline (project_id, background) VALUES ('p2', '{"main_kind":{"kind":"Media","media_id":null}}'))",
         [](const Project& p) {
             // The first projects row decides which project is loaded, and its id then limits the
             // children: "s2" and "m2" belong to "p2" and must not appear.
             EXPECT_EQ(p.id, "p1");
             EXPECT_EQ(p.name, "Old");
             EXPECT_EQ(p.scenes.size(), 1U);
             EXPECT_TRUE(p.scenes.contains("s1"));
             EXPECT_TRUE(p.medias.empty());
             // The timeline row of "p2" holds a Media background, so the default wallpaper here
             // proves that the row was not taken for "p1".
             EXPECT_EQ(p.timeline.background.main_kind, BackgroundKind(BackgroundKind::Wallpaper{kDefaultWallpaperId}));
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases reuse the same ids, so a shared file would break on the keys of the previous case.
        quenda::testing::TempDir dir;
        const auto path = dir / "project.qdproj";
        prepare(path, c.sql);
        // Capturing starts after prepare, so that nothing logged while the file was created and
        // migrated counts against the case.
        quenda::testing::LogCapture logs;
        auto loaded = project_test::load(path);
        ASSERT_TRUE(loaded) << loaded.error().detailed();
        c.check(*loaded);
        std::vector<CapturedLog> ours;
        for (auto& entry : logs.entries()) {
            // Other components may log during a load as well; entries outside this library are
            // left out of the comparison.
            if (entry.target.starts_with("quenda_store_persistence")) ours.push_back(entry);
        }
        EXPECT_EQ(ours, c.logs);
    }
}

TEST(ProjectLoad, RowsNoVersionWroteFailTheWholeLoad) {
    struct Case {
        const char* name;
        std::string sql;
        std::string message;
        std::string cause;  // the start of the first cause; empty for none
    };
    // A column that falls back when absent can still fail when malformed: a NULL media kind loads,
    // but the kind "Image" fails even beside valid tracks that would win over it. NULL in a
    // required JSON column fails as a parse that meets the end of its input. Integer members are
    // limited to 32 bits, so 2147483648, one above the maximum, is refused. Messages name the
    // table, column and row id, except where the id itself is unreadable or the failure concerns
    // the whole table.
    const std::vector<Case> cases = {
        {"empty projects table", "DELETE FROM projects", R"(Failed to read table "projects")",
         "no rows returned by a query that expected to return at least one row"},
        {"NULL segment kind",
         "INSERT INTO scenes (id, project_id, seq) VALUES ('s1', 'p1', 'O');"
         "INSERT INTO scene_timeline_segments (id, scene_id) VALUES ('g1', 's1')",
         R"(Failed to read column "kind" of table "scene_timeline_segments" in the row with id "g1")", "EOF"},
        // The column's TEXT affinity stores a number as its text, which is no render target.
        {"REAL render_target", "UPDATE projects SET render_target = 1.5",
         R"(Failed to read column "render_target" of table "projects" in the row with id "p1")",
         "invalid type: floating point `1.5`"},
        {"BLOB render_target", "UPDATE projects SET render_target = x'7b7d'",
         R"(Failed to read column "render_target" of table "projects" in the row with id "p1")",
         R"(error decoding column "render_target": expected TEXT, found BLOB)"},
        {"unparsable older kind beside tracks", media_row("'{\"kind\":\"Image\"}'", R"('{"kind":"Ready"}')", "'[]'"),
         R"(Failed to read column "kind" of table "medias" in the row with id "m1")", "unknown variant"},
        {"NULL media status", media_row("NULL", "NULL", "'[]'"),
         R"(Failed to read column "status" of table "medias" in the row with id "m1")", "EOF"},
        {"2147483648 in an integer member",
         R"(UPDATE projects SET render_target = '{"template":null,"width":2147483648,"height":1}')",
         R"(Failed to read column "render_target" of table "projects" in the row with id "p1")", "invalid value"},
        {"1.5 in an integer member",
         R"(INSERT INTO project_sources (id, project_id, kind, preferred_source_configuration) VALUES ('ps1', 'p1', )"
         R"('{"kind":"Camera"}', '{"kind":"Camera","width":1.5,"height":1,"framerate":30}'))",
         R"(Failed to read column "preferred_source_configuration" of table "project_sources" in the row with id "ps1")",
         "invalid "},
        {"lower-case kind",
         R"(INSERT INTO project_sources (id, project_id, kind) VALUES ('ps1', 'p1', '{"kind":"camera"}'))",
         R"(Failed to read column "kind" of table "project_sources" in the row with id "ps1")", "unknown variant"},
        {"trailing text after the value",
         R"(INSERT INTO project_sources (id, project_id, kind) VALUES ('ps1', 'p1', '{"kind":"Camera"} x'))",
         R"(Failed to read column "kind" of table "project_sources" in the row with id "ps1")", "trailing characters"},
        {"text where a real belongs",
         "INSERT INTO scenes (id, project_id, seq) VALUES ('s1', 'p1', 'O');"
         "INSERT INTO takes (id, scene_id, started_at) VALUES ('t1', 's1', 'soon')",
         R"(Failed to read column "started_at" of table "takes" in the row with id "t1")",
         R"(error decoding column "started_at": expected REAL, found TEXT)"},
        {"an id that is not UTF-8", "INSERT INTO scenes (id, project_id, seq) VALUES (CAST(x'ff' AS TEXT), 'p1', 'O')",
         R"(Failed to read column "id" of table "scenes")", R"(error decoding column "id": invalid UTF-8)"},
        {"a missing table", "DROP TABLE takes;INSERT INTO scenes (id, project_id, seq) VALUES ('s1', 'p1', 'O')",
         R"(Failed to query table "takes")", "no such table: takes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quenda::testing::TempDir dir;
        const auto path = dir / "project.qdproj";
        prepare(path, c.sql);
        // Read after prepare and before the load, so a difference later can only come from the
        // load.
        const std::string before = bytes_of(path);
        auto loaded = project_test::load(path);
        ASSERT_FALSE(loaded);
        // The message is compared whole, as it tells which column and row stopped the load.
        EXPECT_EQ(loaded.error().message(), c.message);
        const auto causes = loaded.error().causes();
        ASSERT_FALSE(causes.empty());
        // Only the start is compared, so a cause may go on with further detail, such as a position
        // in the text.
        EXPECT_TRUE(causes.front().starts_with(c.cause)) << causes.front();
        // A load that fails must not have repaired, migrated or otherwise rewritten the file.
        EXPECT_EQ(bytes_of(path), before);
    }
}

}  // namespace
