// The video source manager: sharing by key, stills, idle collection on a manual clock,
// retried failures, decoder options and the cursor picture cache.

#include <quenda/cursor_records/cursor_file.hpp>
#include <quenda/media_testing/fixtures.hpp>
#include <quenda/render/video_source.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

namespace quenda::render {
namespace {

using namespace std::chrono_literals;
using quenda::log::Level;

// Log target expected on the collection lines for both video sources and cursor pictures.
constexpr std::string_view kVideoSourceTarget = "quenda_render::video::pipeline::source::manager";

VideoSegmentKind video(std::optional<std::filesystem::path> path, std::optional<std::filesystem::path> cursor = {},
                       bool synthetic = false) {
    return {VideoSegmentKindVideo{std::move(path), std::move(cursor), synthetic}};
}
VideoSegmentKind image(std::optional<std::filesystem::path> path) { return {VideoSegmentKindImage{std::move(path)}}; }

// GoogleTest builds a new fixture for each test, so every test begins with an empty manager and a
// clock that has not been advanced.
class VideoSourceManagerTest : public ::testing::Test {
protected:
    // Waits for the source on the calling thread. A failure is recorded but does not end the test,
    // and null is returned, so a caller that wants to stop there has to assert on the result.
    VideoSourceRef source(VideoSegmentKind kind) {
        auto got = rt::block_on(manager.source_for(std::move(kind)));
        EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().detailed());
        return got ? *got : nullptr;
    }

    media_testing::MediaFixtures media;
    // Declared before manager, whose options take it: members are built in this order and
    // destroyed in reverse. Time moves when a test calls advance, so no test waits for real
    // seconds.
    rt::ManualClock clock;
    VideoSourceManager manager{{.width = 64, .height = 48, .clock = clock}};
};

// The path, the synthetic cursor flag and the cursor file all take part in the key. Changing one
// of them gives another source, while repeating the same values gives back the same handle.
TEST_F(VideoSourceManagerTest, EqualKeysShareOneSourceAndCursorSettingsMakeOthers) {
    const auto file = media.h264("mp4", {.width = 64, .height = 48, .seconds = 0.5}, false);
    const auto first = source(video(file));
    EXPECT_EQ(first->kind(), VideoSourceKind::Video);
    EXPECT_EQ(source(video(file)), first);
    const auto synthetic = source(video(file, std::nullopt, true));
    EXPECT_NE(synthetic, first);
    EXPECT_TRUE(synthetic->requires_synthetic_cursor());

    // A cursor recording makes a source of its own that carries the recording's analysis.
    const auto cursor_file = media.dir() / "clip.cursor";
    {
        // The inner scope ends the writer's life before the manager is asked to read the
        // recording.
        auto written = cursor_records::create_cursor_file(cursor_file);
        ASSERT_TRUE(written.has_value());
        cursor_records::CursorEvent move;
        move.time = {0, 1'000'000'000};
        move.width = 64;
        move.height = 48;
        move.x = 10;
        move.y = 20;
        move.kind = 2;
        ASSERT_TRUE(cursor_records::write_cursor_event(*written, move).has_value());
    }
    const auto with_cursor = source(video(file, cursor_file));
    EXPECT_NE(with_cursor, first);
    EXPECT_NE(with_cursor, synthetic);
    EXPECT_EQ(source(video(file, cursor_file)), with_cursor);
    // The lock guards an optional: it is filled for the source with a recording and empty for the
    // one without.
    EXPECT_TRUE(with_cursor->cursor().blocking_lock()->has_value());
    EXPECT_FALSE(first->cursor().blocking_lock()->has_value());
    // frame_at is static and takes the source handle itself. The time 0.2 lies inside the
    // half-second clip.
    const auto frame = rt::block_on(VideoSource::frame_at(first, 0.2));
    ASSERT_TRUE(frame.has_value()) << frame.error().detailed();
    EXPECT_EQ((*frame)->width(), 64U);
}

TEST_F(VideoSourceManagerTest, EqualKeysOpenOneDecoder) {
    const auto file = media.h264("mp4", {.width = 64, .height = 48, .seconds = 0.5}, false);
    // The opener is stored in the manager's options, so it shares ownership of the counter instead
    // of referring to a local variable. It counts the call and then opens a real decoder.
    auto opens = std::make_shared<std::atomic<int>>(0);
    VideoSourceManager counted({.width = 64,
                                .height = 48,
                                .clock = clock,
                                .open_decoder = [opens](decode::DecoderOptions options) {
                                    ++*opens;
                                    return decode::open_decoder(std::move(options));
                                }});
    // The handle from the first round is gone before the second begins, so a count of 1 also
    // requires the manager to keep the source between requests. The two times differ to show that
    // another frame does not open another decoder.
    for (double t : {0.1, 0.3}) {
        auto got = rt::block_on(counted.source_for(video(file)));
        ASSERT_TRUE(got.has_value()) << got.error().detailed();
        ASSERT_TRUE(rt::block_on(VideoSource::frame_at(*got, t)).has_value());
    }
    EXPECT_EQ(opens->load(), 1);
}

TEST_F(VideoSourceManagerTest, AMissingPathGivesOneTransparentBlackPixel) {
    // The video case names a cursor file as well, yet without a video path the result is still the
    // black still, not an error.
    for (const auto& kind : {image(std::nullopt), video(std::nullopt, std::filesystem::path("/nowhere/c.cursor"))}) {
        const auto still = source(kind);
        EXPECT_EQ(still->kind(), VideoSourceKind::Black);
        // A still ignores the time: before the start, at zero and long after give the same pixel.
        for (double t : {-5.0, 0.0, 100.0}) {
            const auto frame = rt::block_on(VideoSource::frame_at(still, t));
            ASSERT_TRUE(frame.has_value());
            EXPECT_EQ((*frame)->width(), 1U);
            EXPECT_EQ((*frame)->height(), 1U);
            const auto planes = (*frame)->data()->planes();
            ASSERT_EQ(planes.planes.size(), 1U);
            EXPECT_EQ(planes.format, sample::VideoSampleFormat::RGBA);
            // One pixel of four RGBA bytes, with no row padding.
            EXPECT_EQ(planes.planes[0].bytes_per_row, 4U);
            EXPECT_EQ(std::vector<std::uint8_t>(planes.planes[0].data.begin(), planes.planes[0].data.end()),
                      std::vector<std::uint8_t>(4, 0));
        }
    }
    EXPECT_EQ(manager.black()->kind(), VideoSourceKind::Black);
}

// The limit is strict: after exactly 30 s the source is still shared, and one nanosecond beyond it
// is replaced. That second request does not rescue the expired source, so it must be dropped
// before the lookup answers.
TEST_F(VideoSourceManagerTest, ASourceUnusedForMoreThanThirtySecondsIsFreed) {
    quenda::testing::LogCapture log;
    const auto kept = source(image(std::nullopt));
    clock.advance(30s);
    EXPECT_EQ(source(image(std::nullopt)), kept);
    clock.advance(30s + 1ns);
    const auto again = source(image(std::nullopt));
    // The test still holds kept, so the new source cannot have been given its address and the
    // comparison is reliable. Freed here means that the manager let go of it.
    EXPECT_NE(again, kept);
    const auto lines = log.matching("[VideoSourceManager GC] Freed video source after timeout: ");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, Level::Info);
    EXPECT_EQ(lines[0].target, kVideoSourceTarget);
    // The line ends with the debug text of the key, the same text that is checked word for word
    // further down.
    EXPECT_EQ(lines[0].text, "[VideoSourceManager GC] Freed video source after timeout: " + json::debug_text(image(std::nullopt)));
}

TEST_F(VideoSourceManagerTest, FailedCreationsAreNotCachedAndAreTriedAgain) {
    const auto unknown = rt::block_on(manager.source_for(image(media.dir() / "picture.xyz")));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message(), "Unsupported image format: .xyz");

    // The same key is requested before and after the file exists. Had the first failure been
    // stored, the second request would fail too.
    const auto later = media.dir() / "later.png";
    EXPECT_FALSE(rt::block_on(manager.source_for(image(later))).has_value());
    std::filesystem::copy_file(media.image("png", 6, 4), later);
    const auto still = source(image(later));
    ASSERT_NE(still, nullptr);
    EXPECT_EQ(still->kind(), VideoSourceKind::Image);
    const auto frame = rt::block_on(VideoSource::frame_at(still, 0));
    ASSERT_TRUE(frame.has_value());
    // A picture keeps its own size of 6 × 4 and is not scaled to the manager's 64 × 48.
    EXPECT_EQ((*frame)->width(), 6U);
    EXPECT_EQ((*frame)->height(), 4U);

    const auto cursor = rt::block_on(manager.source_for(video(media.dir() / "clip.mp4", media.dir() / "no.cursor")));
    EXPECT_FALSE(cursor.has_value());
}

// The collection line prints a segment kind, the frame warnings a whole (shared) segment.
TEST(VideoSegmentDebugText, KindsAndSegmentsAsRecordsWithQuotedPaths) {
    // Paths are quoted with inner quotes and backslashes escaped, so a "b"\c.png becomes a
    // \"b\"\\c.png. An absent path is a bare None.
    const std::vector<std::pair<VideoSegmentKind, std::string>> kinds{
        {video(std::nullopt), "Video { path: None, cursor_path: None, requires_synthetic_cursor: false }"},
        {video("/m/clip.mp4", "/m/clip.cursor", true),
         R"(Video { path: Some("/m/clip.mp4"), cursor_path: Some("/m/clip.cursor"), requires_synthetic_cursor: true })"},
        {image(std::nullopt), "Image { path: None }"},
        {image(R"(/m/a "b"\c.png)"), R"(Image { path: Some("/m/a \"b\"\\c.png") })"},
    };
    for (const auto& [kind, text] : kinds) EXPECT_EQ(json::debug_text(kind), text);

    // Whole numbers keep a decimal part, as in 2.0. The shared handle prints exactly like the
    // segment it holds, with no wrapper around it.
    const json::Shared<VideoSegment> segment(VideoSegment{video(std::nullopt), 0.0, 2.0, 3.5, true});
    const std::string expected =
        "VideoSegment { kind: Video { path: None, cursor_path: None, requires_synthetic_cursor: false }, "
        "media_start_time: 0.0, segment_start_time: 2.0, segment_end_time: 3.5, mirrored: true }";
    EXPECT_EQ(json::debug_text(*segment), expected);
    EXPECT_EQ(json::debug_text(segment), expected);
}

// The limit is the longer side, so 1920 × 1080 and 1080 × 1920 both give 1920; without decoding at
// render size there is no limit. Hardware decoding selects Auto, otherwise FFmpeg.
TEST(VideoSourceManagerOptions, DecodersAreAskedForTheRenderSizeAndTheirBackend) {
    struct Case {
        std::uint32_t width, height;
        bool at_render_size, hardware;
        std::optional<std::uint32_t> max_dimension;
        decode::DecoderBackend backend;
    };
    const std::vector<Case> cases{
        {1920, 1080, true, false, 1920, decode::DecoderBackend::FFmpeg},
        {1080, 1920, true, true, 1920, decode::DecoderBackend::Auto},
        {1920, 1080, false, false, std::nullopt, decode::DecoderBackend::FFmpeg},
    };
    for (const auto& c : cases) {
        const VideoSourceManager manager(
            {.width = c.width, .height = c.height, .decode_at_render_size = c.at_render_size, .use_hardware_decoding = c.hardware});
        const auto options = manager.decoder_options("clip.mp4");
        EXPECT_EQ(options.path, "clip.mp4");
        EXPECT_EQ(options.video.max_dimension, c.max_dimension);
        EXPECT_EQ(options.backend, c.backend);
        EXPECT_EQ(options.streams, decode::DecodeStreams::VideoOnly);
        // Compared as a list, so BGRA has to come before RGBA.
        EXPECT_EQ(options.video.formats,
                  (std::vector<sample::VideoSampleFormat>{sample::VideoSampleFormat::BGRA, sample::VideoSampleFormat::RGBA}));
    }
}

TEST_F(VideoSourceManagerTest, CursorPicturesAreCachedOnePerPictureAndFreedWhenIdle) {
    quenda::testing::LogCapture log;
    const auto arrow = rt::block_on(manager.get_cursor_source(CursorImageKind::MacArrow));
    ASSERT_TRUE(arrow.has_value());
    EXPECT_EQ((*arrow)->kind(), VideoSourceKind::CursorImage);
    const auto beam = rt::block_on(manager.get_cursor_source(CursorImageKind::MacIBeam));
    ASSERT_TRUE(beam.has_value());
    EXPECT_NE(*beam, *arrow);
    EXPECT_EQ(*rt::block_on(manager.get_cursor_source(CursorImageKind::MacArrow)), *arrow);
    clock.advance(30s + 1ns);
    // Both pictures have been idle equally long, and this one request for the arrow frees the beam
    // as well, which the second log line shows. The old arrow is still held, so an equal address
    // cannot hide the replacement.
    EXPECT_NE(*rt::block_on(manager.get_cursor_source(CursorImageKind::MacArrow)), *arrow);
    EXPECT_TRUE(log.contains(Level::Info, kVideoSourceTarget, "[VideoSourceManager GC] Freed cursor source after timeout: MacArrow"));
    EXPECT_TRUE(log.contains(Level::Info, kVideoSourceTarget, "[VideoSourceManager GC] Freed cursor source after timeout: MacIBeam"));
}

}  // namespace
}  // namespace quenda::render
