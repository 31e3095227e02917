// The render timeline built from small projects: layer ids, the reference chain, the
// conversions of layouts, backgrounds, audio filters and zooms, and the timeline adapter.

#include "shared/timeline/render/render_provider.hpp"
#include "shared/timeline/render/timeline_adapter.hpp"

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/rt/runtime.hpp>
#include <quenda/store/defaults.hpp>
#include <quenda/store/model/model.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/log_capture.hpp>

#include "segment_builder.hpp"
#include "service/services/playback/store_replica.hpp"

namespace quenda::timeline::render {
namespace {

using namespace quenda::store;
namespace r = quenda::render;
using SK = SceneTimelineSegmentKind;

using playback_tests::segment;

// The scene and take ids match the ones ProjectBuilder stores, so a clip made here resolves as
// soon as its clip id was added there. The broken-reference cases overwrite one of these ids
// afterwards.
SK::VideoClip video(std::string clip, std::optional<VideoContentKind> kind, double clip_start = 0.0) {
    SK::VideoClip v;
    v.scene_id = "s";
    v.take_id = "t";
    v.clip_id = std::move(clip);
    v.clip_start = clip_start;
    v.content_kind = kind;
    return v;
}

// Every filter stays unset, so a plain audio clip shows which values the conversion fills in by
// itself.
SK::AudioClip audio(std::string clip, std::optional<AudioContentKind> kind) {
    SK::AudioClip a;
    a.scene_id = "s";
    a.take_id = "t";
    a.clip_id = std::move(clip);
    a.content_kind = kind;
    return a;
}

// The fixed 60 s is longer than any segment built below, so no segment runs past the end of its
// media.
Media media(std::string id, std::vector<MediaTrack> tracks, std::optional<std::string> location) {
    Media m;
    m.id = std::move(id);
    m.tracks = std::move(tracks);
    m.duration = 60.0;
    m.location = std::move(location);
    return m;
}

// Project "p", scene "s" with take "t"; each clip "<x>" plays media "m-<x>".
struct ProjectBuilder {
    // The three members are public on purpose of use: tests edit selection, wallpapers, background
    // or clips directly, and such edits count only if made before build().
    Project project = default_project();
    Scene scene;
    Take take;

    ProjectBuilder() {
        project.id = "p";
        scene.id = "s";
        scene.seq = LSeq{"O"};
        take.id = "t";
    }
    // The clip entry copies m.id before m is moved from. The map key is likewise a separate copy,
    // because argument evaluation order is unspecified and m.id must not be read in the same call
    // that moves m. Adding the same id twice replaces the earlier entry.
    ProjectBuilder& clip(const std::string& id, Media m, double start_offset = 0.0) {
        take.clips.insert_or_assign(id, Clip{id, m.id, std::nullopt, start_offset, std::nullopt});
        std::string media_id = m.id;
        project.medias.insert_or_assign(std::move(media_id), std::move(m));
        return *this;
    }
    // The key is copied out first because s is moved into the map in the same call. A repeated
    // segment id replaces the earlier segment.
    ProjectBuilder& add(SceneTimelineSegment s) {
        std::string key = s.id;
        scene.timeline.segments.insert_or_assign(std::move(key), std::move(s));
        return *this;
    }
    // Works on copies, so the builder stays usable afterwards. The take joins the scene, and the
    // scene the project, only here; until then they are separate values.
    Project build() const {
        Project p = project;
        Scene s = scene;
        s.takes.insert_or_assign("t", take);
        p.scenes.insert_or_assign("s", s);
        return p;
    }
};

// Uses EXPECT because ASSERT needs a function returning void. On a failed build the test goes on
// with an empty timeline of length 0, so its later checks fail normally instead of reading a
// result that isn't there.
BuiltTimeline built(const Project& project, bool preview = true) {
    auto result = build_render_timeline(project, preview);
    EXPECT_TRUE(result) << (result ? "" : result.error().message());
    return result ? std::move(*result) : BuiltTimeline{empty_render_timeline(), 0.0};
}

// Returns null when no track has the id. The pointer leads into the given timeline, so callers
// keep the built result in a variable for as long as they use the track.
const r::AudioTrack* audio_track(const r::Timeline& timeline, std::string_view id) {
    for (const auto& track : timeline.audio)
        if (track->id == id) return &*track;
    return nullptr;
}

// A layer id is the content kind plus the lane index, as in "Screen:0". Clips without a kind fall
// under "Video" or "Audio", so the imported music lands in "Audio:0", apart from the microphone.
TEST(RenderProvider, LayerIdsAndVideoSegments) {
    Media screen = media("m-scr", {MediaTrack::Video}, "/rec/screen.mp4");
    screen.cursor_tracking_location = "/rec/cursor.bin";
    screen.hidden_cursor = true;
    Media image = media("m-img", {MediaTrack::Image}, "/rec/still.png");
    // Set only to show that it is dropped: the image segment expected below carries nothing but
    // its path.
    image.cursor_tracking_location = "/rec/ignored.bin";
    SK::VideoClip mirrored = video("cam", VideoContentKind::Camera);
    mirrored.mirrored = true;
    // v-img covers 0 to 1 s and v-none 1 to 2 s. They touch without overlapping, so both fit in
    // lane 0 of the clips without a kind.
    const Project project = ProjectBuilder()
                                .clip("scr", screen, 1.0)
                                .clip("cam", media("m-cam", {MediaTrack::Video, MediaTrack::Audio}, "/rec/cam.mp4"))
                                .clip("img", image)
                                .clip("none", media("m-none", {}, std::nullopt))
                                .clip("mic", media("m-mic", {MediaTrack::Audio}, "/rec/mic.wav"))
                                .clip("imp", media("m-imp", {MediaTrack::Audio}, "/rec/music.wav"))
                                .add(segment("v-scr", 0.0, 2.0, video("scr", VideoContentKind::Screen, 0.5)))
                                .add(segment("v-cam", 0.0, 2.0, mirrored))
                                .add(segment("v-img", 0.0, 1.0, video("img", std::nullopt)))
                                .add(segment("v-none", 1.0, 1.0, video("none", std::nullopt)))
                                .add(segment("a-mic", 0.0, 2.0, audio("mic", AudioContentKind::Microphone)))
                                .add(segment("a-imp", 0.5, 1.0, audio("imp", std::nullopt)))
                                .build();
    const auto result = built(project);
    // The latest segment end decides the length: several segments end at 2.0, while a-imp ends at
    // 0.5 + 1.0 = 1.5.
    EXPECT_DOUBLE_EQ(result.duration, 2.0);

    const auto screen_track = result.timeline.video_track("Screen:0");
    ASSERT_NE(screen_track, nullptr);
    EXPECT_EQ(screen_track->content_kind, r::ContentKind::Screen);
    ASSERT_EQ(screen_track->segments.size(), 1u);
    const auto& s = *screen_track->segments[0];
    EXPECT_EQ(s.kind.value, (r::VideoSegmentKind{r::VideoSegmentKindVideo{"/rec/screen.mp4", "/rec/cursor.bin", true}}).value);
    // The clip's start offset of 1.0 and the segment's own clip_start of 0.5 add up to 1.5. They
    // move the position in the media only; the place on the timeline stays 0 to 2 s.
    EXPECT_DOUBLE_EQ(s.media_start_time, 1.5);
    EXPECT_DOUBLE_EQ(s.segment_start_time, 0.0);
    EXPECT_DOUBLE_EQ(s.segment_end_time, 2.0);
    EXPECT_FALSE(s.mirrored);

    const auto camera_track = result.timeline.video_track("Camera:0");
    ASSERT_NE(camera_track, nullptr);
    EXPECT_EQ(camera_track->content_kind, r::ContentKind::Camera);
    ASSERT_EQ(camera_track->segments.size(), 1u);
    // Mirroring comes from the timeline segment, not from the media, which has no such setting
    // here.
    EXPECT_TRUE(camera_track->segments[0]->mirrored);

    const auto other = result.timeline.video_track("Video:0");
    ASSERT_NE(other, nullptr);
    // "Video" is only a part of the id; the track itself still reports that it has no content
    // kind.
    EXPECT_EQ(other->content_kind, std::nullopt);
    ASSERT_EQ(other->segments.size(), 2u);
    // The first track is an image: an image segment, no cursor even with a recording.
    EXPECT_EQ(other->segments[0]->kind.value, (r::VideoSegmentKind{r::VideoSegmentKindImage{"/rec/still.png"}}).value);
    // No tracks gives a video segment; no location gives no path, and the segment stays.
    EXPECT_EQ(other->segments[1]->kind.value, (r::VideoSegmentKind{r::VideoSegmentKindVideo{}}).value);

    const auto* mic = audio_track(result.timeline, "Microphone:0");
    ASSERT_NE(mic, nullptr);
    ASSERT_EQ(mic->segments.size(), 1u);
    EXPECT_EQ(mic->segments[0]->path, std::filesystem::path("/rec/mic.wav"));
    // An audio clip without filters: volume 0.0, strength 0.0, Auto, no voice enhancement.
    EXPECT_EQ(mic->segments[0]->filters, (r::AudioFilters{0.0F, r::NoiseCancellingMode::Auto, 0.0F, false}));
    // The media was built without statistics, and they stay absent instead of turning into zeros.
    EXPECT_EQ(mic->segments[0]->audio_stats, std::nullopt);
    const auto* imported = audio_track(result.timeline, "Audio:0");
    ASSERT_NE(imported, nullptr);
    ASSERT_EQ(imported->segments.size(), 1u);
    EXPECT_DOUBLE_EQ(imported->segments[0]->segment_start_time, 0.5);
    // The third argument of segment() is a length, not an end: 0.5 + 1.0 = 1.5.
    EXPECT_DOUBLE_EQ(imported->segments[0]->segment_end_time, 1.5);
}

TEST(RenderProvider, AudioFiltersAndStats) {
    Media mic = media("m-mic", {MediaTrack::Audio}, "/rec/mic.wav");
    // Only the first of the three values reaches the render segment, as the expected AudioStats
    // below shows.
    mic.audio_stats = MediaAudioStats{-20.5, 0.9, -10.0};
    SK::AudioClip filtered = audio("mic", AudioContentKind::Microphone);
    filtered.volume_filter = 0.75;
    filtered.noise_cancelling_filter = 0.5;
    filtered.noise_cancelling_mode = NoiseCancellingMode::Quality;
    filtered.voice_enhancement_filter = true;
    const auto result = built(ProjectBuilder().clip("mic", mic).add(segment("a", 0.0, 1.0, filtered)).build());
    const auto* track = audio_track(result.timeline, "Microphone:0");
    ASSERT_NE(track, nullptr);
    ASSERT_EQ(track->segments.size(), 1u);
    // 0.75 and 0.5 are exact in binary, so comparing with float literals needs no tolerance.
    EXPECT_EQ(track->segments[0]->filters, (r::AudioFilters{0.75F, r::NoiseCancellingMode::Quality, 0.5F, true}));
    EXPECT_EQ(track->segments[0]->audio_stats, r::AudioStats{-20.5F});
}

// Each case breaks one link of the chain scene, take, clip, media and leaves the links before it
// intact. The build still succeeds; the lane keeps its track, just without the segment, so layouts
// that name "Screen:0" still find it.
TEST(RenderProvider, BrokenReferencesSkipTheEntryAndKeepTheTrack) {
    const struct {
        const char* name;
        SK::VideoClip clip;
        const char* message;
    } cases[] = {
        {"scene", [] { auto v = video("c", VideoContentKind::Screen); v.scene_id = "x"; return v; }(),
         "Scene 'x' not found. Skipping segment."},
        {"take", [] { auto v = video("c", VideoContentKind::Screen); v.take_id = "x"; return v; }(),
         "Take 'x' not found in scene 's'. Skipping segment."},
        {"clip", video("x", VideoContentKind::Screen), "Clip 'x' not found in take 't'. Skipping segment."},
        {"media", video("orphan", VideoContentKind::Screen), "Media 'm-gone' not found"},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps a message logged by an earlier case from satisfying
        // this one.
        testing::LogCapture log;
        ProjectBuilder builder;
        builder.clip("c", media("m-c", {MediaTrack::Video}, "/c.mp4")).add(segment("v", 0.0, 1.0, c.clip));
        // Inserted by hand because clip() would also register the media. Here the clip exists in
        // the take, but "m-gone" is in no media map, so the lookup fails at the last link only.
        builder.take.clips.insert_or_assign("orphan", Clip{"orphan", "m-gone", std::nullopt, 0.0, std::nullopt});
        const auto result = built(builder.build());
        const auto track = result.timeline.video_track("Screen:0");
        ASSERT_NE(track, nullptr) << c.name;
        EXPECT_TRUE(track->segments.empty()) << c.name;
        EXPECT_TRUE(log.contains(log::Level::Error, kRenderProviderTarget, c.message)) << c.name;
    }
}

// Resolved lanes never overlap; a lane handed over out of order is reported and kept whole.
TEST(RenderProvider, AnEntryStartingBeforeThePreviousEndIsReportedAndKept) {
    testing::LogCapture log;
    const Project project = ProjectBuilder()
                                .clip("a", media("m-a", {MediaTrack::Video}, "/a.mp4"))
                                .add(segment("first", 0.0, 2.0, video("a", VideoContentKind::Screen)))
                                .add(segment("second", 2.0, 1.0, video("a", VideoContentKind::Screen)))
                                .build();
    // Resolving and rendering are called separately so that the test can alter the lanes in
    // between; build_render_timeline would give no chance to do so.
    auto resolved = resolve_timeline(project);
    ASSERT_TRUE(resolved);
    auto& lane = resolved->video_lanes.at(VideoContentKind::Screen).at(0);
    ASSERT_EQ(lane.size(), 2u);
    // Evaluated from left to right, this is (2 s * 3) / 4 = 1.5 s. Writing (3 / 4) would be
    // integer division and give 0. The second segment now starts half a second before the first
    // one ends.
    lane[1].start = lane[0].end * 3 / 4;  // 1.5 s
    // The local name hides the built() helper for the rest of this test. The call returns the
    // timeline itself, not a result to check.
    const auto built = render_timeline_of(project, *resolved, true);
    const auto track = built.timeline.video_track("Screen:0");
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->segments.size(), 2u);
    EXPECT_TRUE(log.contains(log::Level::Error, kRenderProviderTarget,
                             "Segment second has a start time 1.5s that is less than the previous segment's end time 2s"));
}

TEST(RenderProvider, LayoutsAndTheSelectedTransition) {
    const LayoutSource screen{VideoContentKind::Screen, 0};
    const LayoutSource camera{VideoContentKind::Camera, 0};
    // No content kind with lane index 1, which becomes "Video:1" in the layouts below.
    const LayoutSource imported{std::nullopt, 1};
    // The last field is left empty and is expected to arrive as false in the render layout.
    CustomLayoutSource custom{camera, 0.25, 0.5, 0.3, 0.4, 0.1, true, std::nullopt};

    // Neither the corner nor, in the next check, the side is given, so these two checks also fix
    // the defaults: BottomRight and After.
    EXPECT_EQ(to_render_layout(LayoutKind::Corner{screen, camera}).value,
              (r::RenderLayoutKind{r::RenderLayoutCorner{"Screen:0", "Camera:0", r::LayoutCorner::BottomRight}}).value);
    EXPECT_EQ(to_render_layout(LayoutKind::Side{camera, imported}).value,
              (r::RenderLayoutKind{r::RenderLayoutSide{"Camera:0", "Video:1", r::LayoutSidePosition::After}}).value);
    EXPECT_EQ(to_render_layout(LayoutKind::Fullscreen{imported}).value,
              (r::RenderLayoutKind{r::RenderLayoutFullscreen{"Video:1"}}).value);
    EXPECT_EQ(to_render_layout(LayoutKind::Custom{{custom}}).value,
              (r::RenderLayoutKind{r::RenderLayoutCustom{
                   {r::CustomLayoutSource{"Camera:0", 0.25F, 0.5F, 0.3F, 0.4F, 0.1F, true, false}}}})
                  .value);

    // The layout segment covers 1 to 2 s of a 3 s video. The gaps are filled with default pieces,
    // which gives three layout segments: 0 to 1, 1 to 2 and 2 to 3.
    ProjectBuilder builder;
    builder.clip("scr", media("m-scr", {MediaTrack::Video}, "/s.mp4"))
        .add(segment("v", 0.0, 3.0, video("scr", VideoContentKind::Screen)))
        .add(segment("l", 1.0, 1.0, SK::Layout{LayoutKind{LayoutKind::Fullscreen{screen}}}));
    // Another scene id still selects the segment: only the segment id is compared.
    builder.project.timeline_selection = {{"other-scene", "l"}};
    const Project project = builder.build();
    // Selecting a layout segment turns off its transition in the preview only. With preview false
    // the selection has no effect and the transition stays.
    const struct {
        bool preview;
        bool selected_transition;
    } cases[] = {{true, false}, {false, true}};
    for (const auto& c : cases) {
        const auto result = built(project, c.preview);
        const auto& layouts = result.timeline.layout->segments;
        ASSERT_EQ(layouts.size(), 3u);
        EXPECT_TRUE(layouts[0]->transition);  // a default piece has no segment to select
        EXPECT_EQ(layouts[1]->transition, c.selected_transition) << c.preview;
        EXPECT_DOUBLE_EQ(layouts[1]->segment_start_time, 1.0);
        EXPECT_TRUE(layouts[2]->transition);
    }
}

TEST(RenderProvider, Backgrounds) {
    // The image track comes second, and as a background this media still counts as an image. For
    // clip segments it is the first track that decides.
    Media still = media("m-still", {MediaTrack::Video, MediaTrack::Image}, "/bg.png");
    // The fallback for a background that can't be resolved to a picture: the build goes on with
    // this solid color instead of failing.
    const r::RenderBackgroundKind black{r::RenderBackgroundSolid{}};
    // In the solid case the component 0x1FF is 511, beyond what a render color holds, and arrives
    // as 0xFF, or 255. "gone" is never added to the wallpapers, whereas "empty" exists but has no
    // path; both end in the fallback.
    const struct {
        const char* name;
        BackgroundKind kind;
        r::RenderBackgroundKind expected;
    } cases[] = {
        {"solid", BackgroundKind::Solid{RgbColor{0x1FF, 2, 3}}, {r::RenderBackgroundSolid{r::Color{0xFF, 2, 3}}}},
        {"gradient", BackgroundKind::Gradient{RgbColor{1, 2, 3}, RgbColor{4, 5, 6}},
         {r::RenderBackgroundGradient{r::Color{1, 2, 3}, r::Color{4, 5, 6}}}},
        {"wallpaper high resolution", BackgroundKind::Wallpaper{"both"}, {r::RenderBackgroundImage{"/hi.jpg"}}},
        {"wallpaper thumbnail", BackgroundKind::Wallpaper{"thumb"}, {r::RenderBackgroundImage{"/thumb.jpg"}}},
        {"wallpaper without paths", BackgroundKind::Wallpaper{"empty"}, black},
        {"missing wallpaper", BackgroundKind::Wallpaper{"gone"}, black},
        {"media image", BackgroundKind::Media{"m-still"}, {r::RenderBackgroundImage{"/bg.png"}}},
        {"media video", BackgroundKind::Media{"m-scr"}, black},
        {"media without id", BackgroundKind::Media{std::nullopt}, black},
    };
    for (const auto& c : cases) {
        ProjectBuilder builder;
        // The one-second clip gives the timeline its length; without it there would be no
        // background segment to look at.
        builder.clip("scr", media("m-scr", {MediaTrack::Video}, "/s.mp4"))
            .clip("still", still)
            .add(segment("v", 0.0, 1.0, video("scr", VideoContentKind::Screen)));
        // The thumbnail path comes before the high resolution path. With both present the high
        // resolution one wins, and the thumbnail is used only when the other is missing.
        builder.project.wallpapers.insert_or_assign("both", Wallpaper{"both", "/thumb.jpg", "/hi.jpg"});
        builder.project.wallpapers.insert_or_assign("thumb", Wallpaper{"thumb", "/thumb.jpg", std::nullopt});
        builder.project.wallpapers.insert_or_assign("empty", Wallpaper{"empty", std::nullopt, std::nullopt});
        builder.project.timeline.background.main_kind = c.kind;
        const auto result = built(builder.build());
        ASSERT_EQ(result.timeline.background->segments.size(), 1u) << c.name;
        EXPECT_EQ(result.timeline.background->segments[0]->kind, c.expected) << c.name;
    }
}

TEST(RenderProvider, ScreenZooms) {
    // A zoom without a level becomes 1.0, and focus on the cursor becomes an empty focus point;
    // only a fixed position carries coordinates over.
    SK::ScreenZoom cursor{ScreenZoom{std::nullopt, ScreenZoomFocusPoint{ScreenZoomFocusPoint::Cursor{}}}};
    SK::ScreenZoom manual{ScreenZoom{2.5, ScreenZoomFocusPoint{ScreenZoomFocusPoint::Position{0.25, 0.75}}}};
    const Project project = ProjectBuilder()
                                .clip("scr", media("m-scr", {MediaTrack::Video}, "/s.mp4"))
                                .add(segment("v", 0.0, 4.0, video("scr", VideoContentKind::Screen)))
                                .add(segment("z1", 0.0, 1.0, cursor))
                                .add(segment("z2", 2.0, 1.0, manual))
                                .build();
    const auto result = built(project);
    const auto& zooms = result.timeline.screen_zoom->segments;
    // Unlike the layout track, the zoom track gets no default pieces: the video lasts 4 s, yet
    // only the two placed zooms appear, with nothing for 1 to 2 s or 3 to 4 s.
    ASSERT_EQ(zooms.size(), 2u);
    EXPECT_EQ(*zooms[0], (r::ScreenZoomSegment{0.0, 1.0, 1.0F, std::nullopt}));
    EXPECT_EQ(*zooms[1], (r::ScreenZoomSegment{2.0, 3.0, 2.5F, r::FocusPoint{0.25F, 0.75F}}));
}

// With a length of 0 there is nothing to fill, so even layout and background get no default
// pieces. Their tracks still exist and may be dereferenced.
TEST(RenderProvider, AProjectWithoutScenesIsEmpty) {
    const auto result = built(default_project());
    EXPECT_TRUE(result.timeline.video.empty());
    EXPECT_TRUE(result.timeline.audio.empty());
    EXPECT_TRUE(result.timeline.layout->segments.empty());
    EXPECT_TRUE(result.timeline.background->segments.empty());
    EXPECT_TRUE(result.timeline.screen_zoom->segments.empty());
    EXPECT_EQ(result.duration, 0.0);
}

// A provider whose project is swapped by the test, or that fails to acquire.
class SwitchableProvider final : public ProjectProvider {
public:
    // Tests replace the value behind the pointer, not the pointer. An empty optional stands for a
    // project that is gone, which is a different outcome from failing.
    std::shared_ptr<std::optional<Project>> project = std::make_shared<std::optional<Project>>();
    bool failing = false;
    // Not a coroutine itself: it reads the flag at the moment of the call and returns the task of
    // one of the two coroutines below. The flag wins over whatever project is set.
    rt::Task<base::Result<ProjectGuardPtr>> acquire() override {
        if (failing) return refuse();
        return guard(project);
    }

private:
    static rt::Task<base::Result<ProjectGuardPtr>> refuse() { co_return base::fail("store unavailable"); }

    // Holds its own copy, so a test that swaps the project can't change what an acquired guard
    // shows. An empty copy gives null, which the adapter treats as a missing project.
    struct Guard final : ProjectGuard {
        std::optional<Project> copy;
        const Project* project() const override { return copy ? &*copy : nullptr; }
    };
    // The pointer is taken by value so that it lives in the coroutine frame. The function is
    // static and needs no provider to be alive while the task runs.
    static rt::Task<base::Result<ProjectGuardPtr>> guard(std::shared_ptr<std::optional<Project>> project) {
        auto held = std::make_unique<Guard>();
        held->copy = *project;
        co_return ProjectGuardPtr(std::move(held));
    }
};

// The timeline is exactly as long as the argument, so the adapter tests can tell from duration()
// which project was last built.
Project one_screen_clip(double seconds) {
    return ProjectBuilder()
        .clip("scr", media("m-scr", {MediaTrack::Video}, "/s.mp4"))
        .add(segment("v", 0.0, seconds, video("scr", VideoContentKind::Screen)))
        .build();
}

TEST(TimelineAdapterTest, AMissingProjectIsEmptyAtFirstThenNotFound) {
    auto runtime = *rt::Runtime::current_thread();
    auto provider = std::make_shared<SwitchableProvider>();
    // Creating the adapter without a project succeeds with an empty timeline; only a later
    // update() reports the missing project as an error.
    auto adapter = runtime.block_on(TimelineAdapter::create(provider, true));
    ASSERT_TRUE(adapter);
    EXPECT_EQ(adapter->duration(), 0.0);
    EXPECT_EQ(adapter->timeline(), empty_render_timeline());
    auto missing = runtime.block_on(adapter->update());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_project_not_found());
    EXPECT_EQ(missing.error().debug_text(), "ProjectNotFound");

    *provider->project = one_screen_clip(3.0);
    ASSERT_TRUE(runtime.block_on(adapter->update()));
    EXPECT_DOUBLE_EQ(adapter->duration(), 3.0);
    ASSERT_NE(adapter->timeline().video_track("Screen:0"), nullptr);

    // Gone again: the previous timeline stays.
    provider->project->reset();
    ASSERT_FALSE(runtime.block_on(adapter->update()));
    EXPECT_DOUBLE_EQ(adapter->duration(), 3.0);
}

TEST(TimelineAdapterTest, AFailingBuildKeepsThePreviousTimeline) {
    auto runtime = *rt::Runtime::current_thread();
    auto provider = std::make_shared<SwitchableProvider>();
    *provider->project = one_screen_clip(3.0);
    auto adapter = runtime.block_on(TimelineAdapter::create(provider, true));
    ASSERT_TRUE(adapter);
    // A copy, so that it can be compared with the adapter's timeline after the failed update.
    const auto before = adapter->timeline();

    *provider->project = one_screen_clip(5.0);
    // The 5 s project is already in place when the acquire fails. A duration still at 3.0
    // therefore shows that nothing of the new project got through.
    provider->failing = true;
    auto failed = runtime.block_on(adapter->update());
    ASSERT_FALSE(failed);
    // A failed acquire must stay distinct from a missing project, since callers can ask for that
    // case by itself.
    EXPECT_FALSE(failed.error().is_project_not_found());
    EXPECT_EQ(failed.error().debug_text(), "Other(store unavailable)");
    EXPECT_DOUBLE_EQ(adapter->duration(), 3.0);
    EXPECT_EQ(adapter->timeline(), before);

    provider->failing = false;
    ASSERT_TRUE(runtime.block_on(adapter->update()));
    EXPECT_DOUBLE_EQ(adapter->duration(), 5.0);
}

TEST(TimelineAdapterTest, OverTheStoreReplica) {
    auto runtime = *rt::Runtime::current_thread();
    Store store = initial_store();
    store.root.projects.insert_or_assign("p", one_screen_clip(2.0));
    // The store is moved into the replica, so later changes have to go through its patches.
    auto replica = std::make_shared<service::playback::StoreReplica>(std::move(store), "p");
    auto adapter = runtime.block_on(TimelineAdapter::create(replica, true));
    ASSERT_TRUE(adapter);
    EXPECT_DOUBLE_EQ(adapter->duration(), 2.0);
    // The adapter let go of the replica's lock: a batch applies.
    ProjectPatch shorten;
    shorten.name = "renamed";
    // Only the name changes, so the length must still be 2.0 after the next update.
    ASSERT_TRUE(runtime.block_on(replica->apply_patch_records({playback_tests::record(1, shorten)})));
    ASSERT_TRUE(runtime.block_on(adapter->update()));
    EXPECT_DOUBLE_EQ(adapter->duration(), 2.0);
}

TEST(TimelineUpdateErrorTest, DebugTexts) {
    // The message lists the outer error first and its cause after a colon.
    EXPECT_EQ(TimelineUpdateError::other(base::Error("outer", base::Error("inner"))).debug_text(), "Other(outer: inner)");
}

// A renderer thread stand-in that keeps sending results until it sees the cancellation,
// then lets go of its sender only after the test allows it.
TEST(StopExportRenderer, CompletesOnlyAfterTheRendererLetGoOfItsChannel) {
    auto runtime = *rt::Runtime::current_thread();
    rt::CancellationToken token;
    auto [timeline_tx, timeline_rx] = rt::mpsc::channel<int>(1);
    // Room for four results, so the two sends below finish even if nobody reads them yet.
    auto [result_tx, result_rx] = rt::mpsc::channel<int>(4);
    std::atomic<bool> released{false};
    std::atomic<bool> timeline_closed{false};
    // The thread takes over the sender and the timeline receiver, so it alone decides when they
    // go. The flags and the token are captured by reference and must outlive the thread, hence the
    // join below.
    std::thread renderer([&, sender = std::move(result_tx), timelines = std::move(timeline_rx)]() mutable {
        (void)sender.blocking_send(1);
        (void)sender.blocking_send(2);
        EXPECT_TRUE(quenda::testing::eventually([&] { return token.is_cancelled(); }))
            << "the stop never cancelled the renderer's token";
        // An empty result means that the sending side is gone, so the stop must have let go of
        // timeline_tx. It happens before the result sender is dropped, so a stop that held on to
        // timeline_tx while waiting would block both sides.
        timeline_closed = !timelines.blocking_recv().has_value();
        // Set before the sender goes, so whoever sees the result channel close must also find this
        // flag true.
        released = true;
        // Moving the sender into a local drops it at the end of this body, after the flag is set,
        // rather than whenever the thread's closure is destroyed.
        auto dropped = std::move(sender);
    });
    runtime.block_on(stop_export_renderer(token, std::move(timeline_tx), std::move(result_rx)));
    // Checked before join() because afterwards it would be true in any case. Here it proves that
    // the stop itself waited for the channel to close. EXPECT matters too: an ASSERT would return
    // with the thread still joinable, and its destructor would end the program.
    EXPECT_TRUE(released);
    renderer.join();
    EXPECT_TRUE(timeline_closed);
}

}  // namespace
}  // namespace quenda::timeline::render
