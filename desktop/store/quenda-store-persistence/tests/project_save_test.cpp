// Saving projects and loading them back.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
using project_test::Rows;
using sqlite_manager::testing::RawDatabase;

// Saves projects built by the fixture, then checks them from two sides: through project_test::load
// for the values, and through raw SQL for the stored text and types. The tests cover a full round
// trip, numbers that are not finite, the replacement of whatever the file held before, and a save
// that fails halfway. Loaded projects are mostly compared with as_loaded, because a save drops
// some fields. Each test works in its own temporary directory, so no rows pass from one to
// another.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Opens its own connection for each query, apart from the one used by the save. Each value comes
// back as text, with SQL NULL as "NULL", so an expected count is written "0".
Rows query(const std::filesystem::path& path, const std::string& sql) { return RawDatabase(path).rows(sql); }

TEST(ProjectSave, EveryStoredVariantLoadsBackEqual) {
    struct Case {
        const char* name;
        BackgroundKind background;
        RenderTarget render_target;
    };
    // The template is left as constructed, which covers a render target that has only a size.
    RenderTarget without_template;
    without_template.width = 640;
    without_template.height = 480;
    // A project has one background and one render target, so these variants need a save each,
    // while the fixture holds the other variants side by side. The -1 in the gradient must come
    // back as -1, neither clamped nor wrapped to a byte.
    const std::vector<Case> cases = {
        {"gradient", BackgroundKind::Gradient{RgbColor{1, 2, 3}, RgbColor{255, 0, -1}}, default_render_target()},
        {"solid", BackgroundKind::Solid{RgbColor{9, 8, 7}}, without_template},
        {"wallpaper", BackgroundKind::Wallpaper{"wallpaper-tevn-wp002-01"}, default_render_target()},
        {"media", BackgroundKind::Media{"m1"}, default_render_target()},
        {"media without id", BackgroundKind::Media{}, default_render_target()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quenda::testing::TempDir dir;
        const auto path = dir / "project.qdproj";
        // Built anew for each case, so that only the two fields set below differ between them.
        Project project = project_test::every_variant_project();
        project.timeline.background.main_kind = c.background;
        project.render_target = c.render_target;
        // Neither the save nor the load of current rows logs anything.
        quenda::testing::LogCapture logs;
        // The project is passed by value, so the local one still holds the fields that are not
        // stored and can serve for the comparison below.
        ASSERT_TRUE(project_test::save(path, project));
        auto loaded = project_test::load(path);
        ASSERT_TRUE(loaded) << loaded.error().detailed();
        EXPECT_EQ(*loaded, project_test::as_loaded(project)) << json::debug_text(*loaded, json::DebugStyle::Pretty);
        for (const auto& entry : logs.entries()) {
            EXPECT_FALSE(entry.target.starts_with("quenda_store_persistence")) << entry.text;
        }
        // Saving what was loaded writes the same rows again.
        const Rows first = project_test::all_rows(path);
        // Saves the loaded project over the same file. The rows are sorted when read, so only
        // their content counts, not the order in which they were written.
        ASSERT_TRUE(project_test::save(path, *loaded));
        EXPECT_EQ(project_test::all_rows(path), first);
    }
}

TEST(ProjectSave, ASilentTakesStatisticsComeBackAsNegativeInfinity) {
    quenda::testing::TempDir dir;
    const auto path = dir / "project.qdproj";
    Project project = project_test::three_scene_project("silent");
    // Despite its name this is a media entry, the first one of the project.
    Media& take = project.medias.begin()->second;
    // The peak stays finite so that the test tells a stored 0.0 apart from a null.
    take.audio_stats = MediaAudioStats{-kInf, 0.0, -kInf};
    ASSERT_TRUE(project_test::save(path, project));
    // JSON has no infinity, so both loudness values are written as null while the peak stays a
    // number. The filter also shows that no other media row has statistics.
    EXPECT_EQ(query(path, "SELECT audio_stats FROM medias WHERE audio_stats IS NOT NULL"),
              (Rows{{R"({"overall_lufs_db":null,"max_peak":0.0,"max_lufs_db":null})"}}));
    auto loaded = project_test::load(path);
    ASSERT_TRUE(loaded) << loaded.error().detailed();
    // Plain equality works here because negative infinity equals itself, which would not hold for
    // NaN.
    EXPECT_EQ(*loaded, project_test::as_loaded(project));
    const auto& stats = *loaded->medias.find(take.id)->second.audio_stats;
    // For these members a null is read as negative infinity. Elsewhere a null number loads as NaN,
    // as the next test shows for clip_start.
    EXPECT_EQ(stats.overall_lufs_db, -kInf);
    EXPECT_EQ(stats.max_peak, 0.0);
    EXPECT_EQ(stats.max_lufs_db, -kInf);
}

// SQLite stores a bound NaN as NULL, and JSON has no form for a number that is not finite:
// whatever a save writes for one must still load, or the whole project would be lost.
TEST(ProjectSave, NumbersThatAreNotFiniteStillLoadBack) {
    constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
    quenda::testing::TempDir dir;
    const auto path = dir / "project.qdproj";
    Project project = project_test::three_scene_project("odd");
    Scene& scene = project.scenes.begin()->second;
    Take& take = scene.takes.begin()->second;
    // These fields have columns of their own, where infinity is kept and only NaN turns into NULL.
    // Required and optional fields get both kinds of value, as a NULL means something different to
    // each.
    take.started_at = kNan;
    take.ended_at = kInf;
    Clip& clip = take.clips.begin()->second;
    clip.start_offset = -kInf;
    clip.duration = kNan;
    SceneTimelineSegment& segment = scene.timeline.segments.begin()->second;
    segment.start = kNan;
    segment.duration = kInf;
    // The kind is stored as JSON, so infinity is lost here as well as NaN. It pairs a required
    // member with an optional one.
    segment.kind = SceneTimelineSegmentKind::AudioClip{.scene_id = scene.id,
                                                       .take_id = take.id,
                                                       .clip_id = clip.id,
                                                       .clip_start = kInf,
                                                       .volume_filter = kNan};
    Media& media = project.medias.begin()->second;
    media.duration = kNan;
    media.status = MediaStatus::Recovering{kNan};
    Transcription transcription;
    // Word times sit deep inside the JSON of the status. They have no check of their own below:
    // the point is that they do not stop the load.
    transcription.segments = {TranscriptionSegment{{{"x", kNan, kInf}}}};
    media.transcription_status = TranscriptionStatus::Success{transcription};
    // The frame rate is covered in the same way, by the load succeeding.
    project.sources.begin()->second.preferred_source_configuration = SourceConfiguration::Camera{1, 2, kNan};
    ASSERT_TRUE(project_test::save(path, project));

    auto loaded = project_test::load(path);
    ASSERT_TRUE(loaded) << loaded.error().detailed();
    const Scene& loaded_scene = loaded->scenes.find(scene.id)->second;
    const Take& loaded_take = loaded_scene.takes.find(take.id)->second;
    EXPECT_EQ(loaded_take.started_at, 0.0);  // a NULL where a number belongs
    // SQLite keeps infinity in a REAL column, so it comes back exactly.
    EXPECT_EQ(loaded_take.ended_at, std::optional<double>(kInf));
    const Clip& loaded_clip = loaded_take.clips.find(clip.id)->second;
    EXPECT_EQ(loaded_clip.start_offset, -kInf);
    // NaN was stored as NULL, which an optional field reads as absent, where started_at above
    // became 0.0.
    EXPECT_EQ(loaded_clip.duration, std::nullopt);
    const SceneTimelineSegment& loaded_segment = loaded_scene.timeline.segments.find(segment.id)->second;
    EXPECT_EQ(loaded_segment.start, 0.0);
    EXPECT_EQ(loaded_segment.duration, kInf);
    const auto* audio = loaded_segment.kind.get_if<SceneTimelineSegmentKind::AudioClip>();
    ASSERT_NE(audio, nullptr);
    EXPECT_TRUE(std::isnan(audio->clip_start));
    // The same null in an optional member reads as absent.
    EXPECT_EQ(audio->volume_filter, std::nullopt);
    const Media& loaded_media = loaded->medias.find(media.id)->second;
    EXPECT_EQ(loaded_media.duration, std::nullopt);
    const auto* recovering = loaded_media.status.get_if<MediaStatus::Recovering>();
    ASSERT_NE(recovering, nullptr);
    EXPECT_TRUE(std::isnan(recovering->progress));
}

TEST(ProjectSave, AProjectWithoutChildrenWritesItsOwnTwoRows) {
    quenda::testing::TempDir dir;
    const auto path = dir / "project.qdproj";
    Project project = default_project();
    project.id = "p1";
    project.name = "Empty";
    ASSERT_TRUE(project_test::save(path, project));
    // The first column is the name of the table, so the timeline sorts ahead of the project. Exact
    // equality also proves that the other tables are empty.
    EXPECT_EQ(project_test::all_rows(path),
              (Rows{{"project_timeline", "p1",
                     R"({"main_kind":{"kind":"Wallpaper","wallpaper_id":"wallpaper-tevn-wp001-22"}})"},
                    {"projects", "p1", "Empty", R"({"template":"youtube","width":1920,"height":1080})"}}));
    auto loaded = project_test::load(path);
    ASSERT_TRUE(loaded) << loaded.error().detailed();
    // Compared directly, without as_loaded: this project sets nothing that a save would drop.
    EXPECT_EQ(*loaded, project);
}

TEST(ProjectSave, RowsOfOtherProjectsAndOlderColumnsAreGone) {
    quenda::testing::TempDir dir;
    const auto path = dir / "project.qdproj";
    ASSERT_TRUE(project_test::open(path));
    // Puts a row of another project into each table, parents ahead of their children, and fills
    // the two older columns: source in clips and kind in medias.
    RawDatabase(path).exec(R"(
        INSERT INTO projects (id, name) VALUES ('other', 'Other');
        INSERT INTO scenes (id, project_id, seq) VALUES ('os', 'other', 'O');
        INSERT INTO takes (id, scene_id, started_at) VALUES ('ot', 'os', 1.0);
        INSERT INTO clips (id, take_id, media, source, start_offset) VALUES ('oc', 'ot', 'om', 'older source', 0.0);
        INSERT INTO scene_timeline_segments (id, scene_id, kind) VALUES ('og', 'os', '{"kind":"Layout"}');
        INSERT INTO medias (id, project_id, kind, status) VALUES ('om', 'other', '{"kind":"Video"}', '{"kind":"Ready"}');
        INSERT INTO project_sources (id, project_id, kind) VALUES ('ops', 'other', '{"kind":"Camera"}');
        INSERT INTO project_timeline (project_id) VALUES ('other');
    )");
    const Project project = project_test::every_variant_project();
    ASSERT_TRUE(project_test::save(path, project));
    // A save replaces the content of the whole file, not just the rows of its own project. Takes,
    // clips and segments have no project column, so they are checked against the parent ids of the
    // saved project.
    for (const char* sql : {
             "SELECT count(*) FROM projects WHERE id != 'p1'",
             "SELECT count(*) FROM scenes WHERE project_id != 'p1'",
             "SELECT count(*) FROM takes WHERE scene_id NOT IN ('s1', 's2', 's3')",
             "SELECT count(*) FROM clips WHERE take_id NOT IN ('t1', 't2')",
             "SELECT count(*) FROM scene_timeline_segments WHERE scene_id NOT IN ('s1', 's2', 's3')",
             "SELECT count(*) FROM medias WHERE project_id != 'p1'",
             "SELECT count(*) FROM project_sources WHERE project_id != 'p1'",
             "SELECT count(*) FROM project_timeline WHERE project_id != 'p1'",
             // The columns the first schema had and no save fills.
             "SELECT count(*) FROM clips WHERE source IS NOT NULL",
             "SELECT count(*) FROM medias WHERE kind IS NOT NULL",
         }) {
        EXPECT_EQ(query(path, sql), (Rows{{"0"}})) << sql;
    }
    // Zero counts would also hold for empty tables; these totals show that the new rows were
    // really written.
    EXPECT_EQ(query(path, "SELECT count(*) FROM clips"), (Rows{{"4"}}));
    EXPECT_EQ(query(path, "SELECT count(*) FROM medias"), (Rows{{"6"}}));
}

TEST(ProjectSave, ColumnsHoldTheirStoredForms) {
    quenda::testing::TempDir dir;
    const auto path = dir / "project.qdproj";
    ASSERT_TRUE(project_test::save(path, project_test::every_variant_project()));
    // Optional members inside JSON are written out as null and not left away, as with
    // collapse_group_id in 'g2' and region in 'ps4', while an absent column is SQL NULL. The texts
    // are compared whole, so the order of the members counts too. The typeof queries pin the
    // storage class, which the text of a value alone would not show, and -5 shows that a segment
    // order may be negative.
    const std::vector<std::pair<std::string, Rows>> cases = {
        // A layout is written into layout_kind_v2, the older member left null.
        {"SELECT kind FROM scene_timeline_segments WHERE id = 'g7'",
         {{R"({"kind":"Layout","layout_kind_v2":{"kind":"Fullscreen","source":{"content_kind":{"kind":"Camera"},"layer_index":0}},"layout_kind":null})"}}},
        {"SELECT kind FROM scene_timeline_segments WHERE id = 'g12'",
         {{R"({"kind":"Layout","layout_kind_v2":null,"layout_kind":null})"}}},
        {"SELECT kind FROM scene_timeline_segments WHERE id = 'g14'",
         {{R"({"kind":"ScreenZoom","screen_zoom":{"kind":"PersistedScreenZoom","zoom_factor":2.5,"focus_point":{"kind":"Cursor"}}})"}}},
        {"SELECT kind FROM scene_timeline_segments WHERE id = 'g2'",
         {{R"({"kind":"VideoClip","scene_id":"s1","take_id":"t1","clip_id":"c3","clip_start":2.0,"collapse_group_id":null,"content_kind":null,"mirrored":null})"}}},
        // Absent values are SQL NULL, flags 0 and 1, empty lists empty arrays.
        {"SELECT name, script FROM scenes WHERE id = 's3'", {{"NULL", "NULL"}}},
        {"SELECT name, ended_at FROM takes WHERE id = 't2'", {{"NULL", "NULL"}}},
        {"SELECT media_track, duration FROM clips WHERE id = 'c4'", {{"NULL", "NULL"}}},
        {"SELECT transcription_status, hidden_cursor, prefers_mirrored, tracks, audio_stats, source, project_source, "
         "duration FROM medias WHERE id = 'm4'",
         {{R"({"kind":"Failed","error":"no speech"})", "NULL", "NULL", "[]", "NULL", "NULL", "NULL", "NULL"}}},
        {"SELECT hidden_cursor, prefers_mirrored, typeof(hidden_cursor) FROM medias WHERE id = 'm2'",
         {{"0", "1", "integer"}}},
        {"SELECT kind, enabled, preferred_source_affinities, preferred_source_configuration FROM project_sources "
         "WHERE id = 'ps2'",
         {{R"({"kind":"Microphone"})", "0", "[]", "NULL"}}},
        {"SELECT kind, preferred_source_configuration FROM project_sources WHERE id = 'ps4'",
         {{R"({"kind":"Screen","is_window":true})", R"({"kind":"Screen","region":null})"}}},
        {"SELECT typeof(started_at), typeof(edited), typeof(segment_order), segment_order FROM takes, "
         "scene_timeline_segments WHERE takes.id = 't1' AND scene_timeline_segments.id = 'g0'",
         {{"real", "integer", "integer", "-5"}}},
    };
    for (const auto& [sql, rows] : cases) EXPECT_EQ(query(path, sql), rows) << sql;
}

TEST(ProjectSave, AFailedSaveLeavesEveryTableAsItWas) {
    quenda::testing::TempDir dir;
    const auto path = dir / "project.qdproj";
    const Project first = project_test::every_variant_project();
    ASSERT_TRUE(project_test::save(path, first));
    // Taken after a good save, so that the failing one has something to lose.
    const Rows before = project_test::all_rows(path);

    // Two scenes holding a take of the same id: the database keys takes by id alone.
    Project second = project_test::three_scene_project("dup");
    auto& scenes = second.scenes;
    // The copy keeps its id and its clips. Within one scene the id would simply replace the entry
    // in the map, so it takes a second scene to bring the duplicate as far as the database.
    Take copy = scenes.begin()->second.takes.begin()->second;
    (scenes.begin() + 1)->second.takes.insert_or_assign(copy.id, copy);
    auto saved = project_test::save(path, second);
    ASSERT_FALSE(saved);
    // The text is that of SQLite, with nothing put in front. It names the take although the copied
    // clips repeat their ids too.
    EXPECT_EQ(saved.error().message(), "UNIQUE constraint failed: takes.id");
    // A successful save removes earlier rows, so finding them all here means that the removal and
    // the partial writes were undone together.
    EXPECT_EQ(project_test::all_rows(path), before);
    auto loaded = project_test::load(path);
    ASSERT_TRUE(loaded) << loaded.error().detailed();
    EXPECT_EQ(*loaded, project_test::as_loaded(first));
}

TEST(ProjectSave, TheProjectNameIsReadFromTheFirstRow) {
    quenda::testing::TempDir dir;
    const auto path = dir / "project.qdproj";
    ASSERT_TRUE(project_test::open(path));
    // A file that was only opened has its tables but no project row, and that is an error, not an
    // empty name.
    auto none = project_test::project_name(path);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no rows returned by a query that expected to return at least one row");
    ASSERT_TRUE(project_test::save(path, project_test::three_scene_project("named")));
    // The fixture starts the name with the given tag, here "named".
    EXPECT_EQ(project_test::project_name(path), base::Result<std::string>("named project"));
}

}  // namespace
