// What a person keeps, read back by outside tools (ffmpeg and ffprobe): every frame of an
// exported video is the source frame its timeline's time calls for, at a stream rate that is
// exactly the export's; impossible exports are refused, visibly, before anything is asked or
// written; every video file the program writes describes its colours, and the colours of
// imported clips (tagged BT.709, or untagged of either size) survive an export; a merged
// recording states the length its streams have.
//
// The exports run the export task body in this process on the real renderer and encoder, over
// ffmpeg-made clips whose frames show their number in binary as large coloured blocks; the
// recordings come from a recording session over real encode workers, the merged recording
// from the muxer; the refusals go through the whole main process as the page sends them.

#include <gtest/gtest.h>

#include <quenda/dialog/scripted.hpp>
#include <quenda/media_testing/fixtures.hpp>
#include <quenda/media_testing/samples.hpp>
#include <quenda/muxer/muxer.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/testing/child_process.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/store/model/services.hpp>
#include <quenda/store/model/tasks_state.hpp>

#include <quenda/app_testing/capture_rig.hpp>
#include <quenda/app_testing/e2e_rig.hpp>
#include <quenda/app_testing/export_project.hpp>
#include <quenda/app_testing/project_helper.hpp>
#include <quenda/capture/testing/scripted_sources.hpp>
#include "service/services/local_capture/record/recording_session.hpp"
#include "service/services/task_worker/task_worker.hpp"
#include "tasks/export_video/export_video.hpp"
#include "tasks/kinds.hpp"
#include <quenda/app_testing/test_parent.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace rt = quenda::rt;
namespace task = quenda::task;
namespace mt = quenda::media_testing;
namespace lc = quenda::service::services::local_capture;
namespace video = quenda::tasks::export_video;
namespace K = quenda::store::variants::CommandKind;
using namespace quenda::store;
using export_tests::ExportProject;
using quenda::e2e::eventually;

// ------------------------------------------------------------------ outside readers

// The frames of a video's first stream as ffmpeg decodes them, one RGB24 picture each, with
// no frame added or dropped; the stream's own colour tags decide the conversion.
struct Pictures {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::string> frames;

    [[nodiscard]] std::array<int, 3> at(std::size_t frame, double x, double y) const {
        // A 5x5 average around the point: one level of coding noise does not decide a colour.
        const auto cx = static_cast<int>(x * width);
        const auto cy = static_cast<int>(y * height);
        std::array<int, 3> sum{0, 0, 0};
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx) {
                const std::size_t at = (static_cast<std::size_t>(cy + dy) * width + static_cast<std::size_t>(cx + dx)) * 3;
                for (int c = 0; c < 3; ++c) sum[c] += static_cast<unsigned char>(frames[frame][at + c]);
            }
        return {sum[0] / 25, sum[1] / 25, sum[2] / 25};
    }
};

// `shrink` divides both sides (an area average): whole blocks and stripes survive it.
Pictures decode_pictures(const fs::path& file, std::uint32_t shrink) {
    Pictures pictures;
    pictures.width = static_cast<std::uint32_t>(std::stoul(mt::probe_stream_entry(file, "v", "width"))) / shrink;
    pictures.height = static_cast<std::uint32_t>(std::stoul(mt::probe_stream_entry(file, "v", "height"))) / shrink;
    const std::string size = "scale=" + std::to_string(pictures.width) + ":" + std::to_string(pictures.height) + ":flags=area";
    const auto decoded = quenda::testing::run_child({mt::find_program("ffmpeg"), "-v", "error", "-nostdin", "-i",
                                                     file.string(), "-map", "0:v:0", "-fps_mode", "passthrough", "-vf",
                                                     size, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    const std::size_t bytes = std::size_t{pictures.width} * pictures.height * 3;
    for (std::size_t at = 0; at + bytes <= decoded.out.size(); at += bytes)
        pictures.frames.push_back(decoded.out.substr(at, bytes));
    EXPECT_EQ(decoded.out.size() % bytes, 0U);
    return pictures;
}

// The frame number a picture shows: ten blocks, two rows of five, bit 0 at the top left; a
// set bit is yellow, a clear one dark blue.
constexpr int kColumns = 5;
constexpr int kRows = 2;

int shown_number(const Pictures& pictures, std::size_t frame) {
    int number = 0;
    for (int bit = 0; bit < kColumns * kRows; ++bit) {
        const double x = (bit % kColumns + 0.5) / kColumns;
        const double y = (bit / kColumns + 0.5) / kRows;
        const auto rgb = pictures.at(frame, x, y);
        if (rgb[0] + rgb[1] > 250) number |= 1 << bit;
    }
    return number;
}

// A clip of `fps` frames per second whose frame n shows n (see shown_number).
fs::path numbered_clip(mt::MediaFixtures& media, int width, int height, int fps, double seconds) {
    const std::string bit = "(floor(X*" + std::to_string(kColumns) + "/W)+" + std::to_string(kColumns) + "*floor(Y*" +
                            std::to_string(kRows) + "/H))";
    const std::string set = "mod(floor(N/pow(2," + bit + ")),2)";
    const std::string source = "nullsrc=s=" + std::to_string(width) + "x" + std::to_string(height) +
                               ":r=" + std::to_string(fps) + ":d=" + std::to_string(seconds) + ",format=yuv420p";
    const std::string blocks = "geq=lum='if(" + set + ",180,40)':cb='if(" + set + ",44,160)':cr='if(" + set + ",140,120)'";
    return media.make("numbered-" + std::to_string(fps) + ".mp4",
                      {"-f", "lavfi", "-i", source, "-vf", blocks, "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "30"});
}

// Three upright stripes, pure red, green and blue, coded with `matrix`; `tagged` writes the
// matrix (and BT.709 primaries and transfer) into the file, else it carries no colour tags.
fs::path striped_clip(mt::MediaFixtures& media, int width, int height, const std::string& matrix, bool tagged) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const std::string third = std::to_string(width / 3);
    std::vector<std::string> args{
        "-f", "lavfi", "-i", "color=c=red:s=" + size + ":r=30:d=1.5",
        "-vf",
        "format=rgb24,drawbox=x=" + third + ":y=0:w=" + third + ":h=" + std::to_string(height) +
            ":color=0x00FF00:t=fill,drawbox=x=" + std::to_string(2 * (width / 3)) + ":y=0:w=" +
            std::to_string(width - 2 * (width / 3)) + ":h=" + std::to_string(height) +
            ":color=0x0000FF:t=fill,scale=out_color_matrix=" + matrix + ":out_range=tv,format=yuv420p",
        "-c:v", "libx264"};
    if (tagged) {
        for (const char* option : {"-colorspace", "-color_primaries", "-color_trc"}) {
            args.emplace_back(option);
            args.emplace_back(matrix);
        }
        args.emplace_back("-color_range");
        args.emplace_back("tv");
    }
    return media.make("striped-" + size + "-" + matrix + (tagged ? "-tagged" : "") + ".mp4", args);
}

// The colour description of a file's video stream: in the container, and in the H.264
// stream itself (the VUI, read from the bare stream with no container around it).
struct Colours {
    std::string matrix, range, primaries, transfer;
    bool operator==(const Colours&) const = default;
};

Colours colours_of(const fs::path& file) {
    return {mt::probe_stream_entry(file, "v", "color_space"), mt::probe_stream_entry(file, "v", "color_range"),
            mt::probe_stream_entry(file, "v", "color_primaries"), mt::probe_stream_entry(file, "v", "color_transfer")};
}

Colours vui_colours_of(const fs::path& file, const fs::path& scratch) {
    const fs::path bare = scratch / (file.stem().string() + ".h264");
    const auto copied = quenda::testing::run_child({mt::find_program("ffmpeg"), "-v", "error", "-nostdin", "-y", "-i",
                                                    file.string(), "-map", "0:v:0", "-c:v", "copy", "-bsf:v",
                                                    "h264_mp4toannexb", "-f", "h264", bare.string()});
    EXPECT_EQ(copied.status, 0) << copied.err;
    return colours_of(bare);
}

const Colours kBt601Limited{"smpte170m", "tv", "smpte170m", "smpte170m"};

void expect_bt601_limited(const fs::path& file, const fs::path& scratch) {
    EXPECT_EQ(colours_of(file), kBt601Limited) << file;
    EXPECT_EQ(vui_colours_of(file, scratch), kBt601Limited) << file << " (H.264 VUI)";
}

// ------------------------------------------------------------------ exports in this process

// The task worker's context over a queue nobody reads beyond its capacity.
struct WorkerContext {
    std::pair<rt::mpsc::Sender<quenda::service::services::TaskUpdateItem>,
              rt::mpsc::Receiver<quenda::service::services::TaskUpdateItem>>
        updates = rt::mpsc::channel<quenda::service::services::TaskUpdateItem>(4096);
    rt::CancellationToken token;
    std::shared_ptr<quenda::service::services::TaskWorkerContext> context =
        std::make_shared<quenda::service::services::TaskWorkerContext>(token, updates.first, 7);
};

class ExportFidelity : public ::testing::Test {
protected:
    void SetUp() override { quenda::tasks::register_task_types(); }

    // A project of a 640x360 target whose scene plays `clip` from 0 for `seconds` beside a
    // microphone's tone, exported at `fps` into `name`.
    fs::path export_clip(const fs::path& clip, double seconds, std::uint32_t fps, const std::string& name) {
        const fs::path mic = media.wav({.seconds = seconds});
        ExportProject project;
        project.target(640, 360)
            .scene("s", "O")
            .take("s", "t", 1.0)
            .source("scr", "Screen", SourceKind::Screen{false})
            .source("mic", "Mic", SourceKind::Microphone{})
            .clip("s", "t", "c-scr", clip, {MediaTrack::Video}, "scr", 0.0, seconds)
            .clip("s", "t", "c-mic", mic, {MediaTrack::Audio}, "mic", 0.0, seconds);
        const fs::path output = dir / name;
        WorkerContext worker;
        ExportVideoTaskArgs args{project.build(), output, VideoEncoderKind::Hardware, 1.0, fps};
        const auto outcome = rt::block_on(video::run(std::move(args), worker.context));
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().to_string());
        return output;
    }

    mt::MediaFixtures media;
    quenda::testing::TempDir dir;
};

TEST_F(ExportFidelity, EveryOutputFrameShowsTheSourceFrameItsTimeCallsForAtAnExactRate) {
    struct Case {
        int source_fps;
        std::uint32_t export_fps;
    };
    constexpr double kSeconds = 3.0;
    // The layer fades in over its first 0.3 s and may fade out over its last: those frames
    // mix the picture with the background.
    constexpr double kFade = 0.4;
    for (const Case c : {Case{30, 30}, Case{30, 60}, Case{30, 25}, Case{60, 30}, Case{30, 24}, Case{60, 50}}) {
        SCOPED_TRACE(std::to_string(c.source_fps) + " fps clip exported at " + std::to_string(c.export_fps));
        const fs::path clip = numbered_clip(media, 640, 360, c.source_fps, kSeconds);
        const fs::path out = export_clip(clip, kSeconds, c.export_fps,
                                         std::to_string(c.source_fps) + "-at-" + std::to_string(c.export_fps) + ".mp4");
        const std::string rate = std::to_string(c.export_fps) + "/1";
        EXPECT_EQ(mt::probe_stream_entry(out, "v", "r_frame_rate"), rate);
        EXPECT_EQ(mt::probe_stream_entry(out, "v", "avg_frame_rate"), rate);
        const auto times = mt::probe_video_frame_times(out);
        ASSERT_EQ(times.size(), static_cast<std::size_t>(kSeconds * c.export_fps));
        for (std::size_t i = 0; i < times.size(); ++i)
            EXPECT_NEAR(times[i] - times[0], static_cast<double>(i) / c.export_fps, 1e-6) << "frame " << i;

        const Pictures pictures = decode_pictures(out, 4);
        ASSERT_EQ(pictures.frames.size(), times.size());
        int checked = 0;
        for (std::size_t i = 0; i < pictures.frames.size(); ++i) {
            const double t = static_cast<double>(i) / c.export_fps;
            if (t < kFade || t > kSeconds - kFade) continue;
            // Output frame i lies at i/export_fps s: the source frame at or before it, exactly.
            const auto expected = static_cast<int>(i * static_cast<std::size_t>(c.source_fps) / c.export_fps);
            EXPECT_EQ(shown_number(pictures, i), expected) << "output frame " << i;
            ++checked;
        }
        EXPECT_GT(checked, static_cast<int>(c.export_fps));
    }
}

TEST_F(ExportFidelity, ImportedColoursSurviveAnExportWhateverTheirTags) {
    struct Case {
        std::string what;
        int width;
        int height;
        std::string matrix;
        bool tagged;
    };
    const std::array<std::array<int, 3>, 3> stripes{{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}};
    for (const Case& c : {Case{"BT.709-tagged 720p", 1280, 720, "bt709", true},
                          Case{"untagged 720p (read as BT.709)", 1280, 720, "bt709", false},
                          Case{"untagged 480p (read as BT.601)", 640, 480, "smpte170m", false},
                          Case{"BT.601-tagged 720p", 1280, 720, "smpte170m", true}}) {
        SCOPED_TRACE(c.what);
        const fs::path clip = striped_clip(media, c.width, c.height, c.matrix, c.tagged);
        ASSERT_EQ(mt::probe_stream_entry(clip, "v", "color_space"), c.tagged ? c.matrix : "unknown");
        const fs::path out = export_clip(clip, 1.5, 30, "colours-" + std::to_string(c.height) + c.matrix + ".mp4");
        expect_bt601_limited(out, dir.path());
        const Pictures pictures = decode_pictures(out, 2);
        ASSERT_EQ(pictures.frames.size(), 45U);
        // Past the fade in; the stripes' middles, away from their edges.
        for (std::size_t s = 0; s < stripes.size(); ++s) {
            const auto rgb = pictures.at(30, (static_cast<double>(s) + 0.5) / 3.0, 0.5);
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(rgb[k], stripes[s][k], 10) << "stripe " << s << " channel " << k;
        }
    }
}

// ------------------------------------------------------------------ recordings

using Finalized = quenda::base::Result<std::vector<MediaUpdate>>;

// A take of these sources, each recorded into `dir` as the media "m-<id>", in the file named
// by its id and the extension beside it.
lc::SessionRequest session_request(const fs::path& dir,
                                   const std::vector<std::pair<quenda::capture::SourceRef, std::string>>& sources,
                                   rt::mpsc::Sender<MediaUpdate> updates) {
    std::vector<quenda::capture::SourceRef> refs;
    quenda::store_core::Map<std::string> ids;
    quenda::store_core::Map<fs::path> paths;
    for (const auto& [source, extension] : sources) {
        refs.push_back(source);
        ids.insert_or_assign(source->id(), "m-" + source->id());
        paths.insert_or_assign("m-" + source->id(), dir / (source->id() + extension));
    }
    return {std::move(refs), {"p", "s", "t"}, std::move(ids), std::move(paths), {}, VideoEncoderKind::Hardware,
            std::move(updates)};
}

rt::Task<Finalized> record_a_second(lc::SessionRequest request, rt::ManualClock* clock) {
    auto started = co_await lc::RecordingSession::start(std::move(request), {}, *clock);
    if (!started) co_return std::unexpected(started.error());
    auto& session = **started;
    for (int i = 0; i < 30; ++i) {
        const quenda::time::Time at{static_cast<std::int64_t>((5.0 + i / 30.0) * 1e9), quenda::time::Time::kNanosTimescale};
        EXPECT_TRUE(session.push_video_sample("scr", mt::moving_video_sample(quenda::sample::VideoSampleFormat::BGRA,
                                                                             320, 240, at, i)));
        EXPECT_TRUE(session.push_video_sample("cam", mt::moving_video_sample(quenda::sample::VideoSampleFormat::NV12,
                                                                             320, 240, at, i)));
    }
    clock->advance(std::chrono::seconds(1));
    co_return co_await lc::RecordingSession::finalize(std::move(*started), {}, {});
}

TEST(RecordingColours, RecordingsAndMergedRecordingsDescribeTheirColours) {
    quenda::testing::TempDir dir;
    mt::MediaFixtures media;
    rt::ManualClock clock{rt::Instant{} + std::chrono::hours(1)};
    auto [tx, rx] = rt::mpsc::channel<MediaUpdate>(16);
    lc::SessionRequest request = session_request(
        dir.path(), {{capture_test::display("scr"), ".mp4"}, {capture_test::camera("cam"), ".mp4"}}, std::move(tx));
    auto runtime = rt::Runtime::current_thread(clock);
    ASSERT_TRUE(runtime);
    const Finalized finalized = runtime->block_on(record_a_second(std::move(request), &clock));
    ASSERT_TRUE(finalized) << finalized.error().detailed();
    // A screen (BGRA pictures converted) and a camera (NV12 as captured).
    for (const char* id : {"scr", "cam"}) expect_bt601_limited(dir / (std::string(id) + ".mp4"), dir.path());

    // The screen's recording merged with a microphone's, as the recordings export merges them.
    const fs::path merged = dir / "merged.mp4";
    quenda::muxer::MuxOptions options;
    options.output_path = merged;
    options.video = quenda::muxer::MuxInput{dir / "scr.mp4", 0.0};
    options.audio = quenda::muxer::MuxInput{media.wav({.seconds = 1.0}), 0.0};
    options.progress = [](float) { return quenda::base::Status{}; };
    ASSERT_TRUE(quenda::muxer::mux(std::move(options)));
    expect_bt601_limited(merged, dir.path());
}

// A take of a screen and a microphone that start together, recorded by a session over real
// encode workers: the screen in `shape`, the microphone's sound in 0.1 s blocks throughout.
enum class ScreenShape { Still, PausedStill, Changing };

rt::Task<Finalized> record_a_take(lc::SessionRequest request, rt::ManualClock* clock, ScreenShape shape) {
    auto started = co_await lc::RecordingSession::start(std::move(request), {}, *clock);
    if (!started) co_return std::unexpected(started.error());
    auto& session = **started;
    lc::LatestFrames latest;
    // Ticks of 1/30 s from 5 s on the capture clock, which the session's clock follows. A
    // changing screen sends a frame each tick; a still one the frames of its first 0.1 s (the
    // picture settling), then nothing: the stop repeats its last. The pause (ticks 30 to 60)
    // keeps everything out.
    const int ticks = shape == ScreenShape::PausedStill ? 90 : 60;
    for (int tick = 0; tick <= ticks; ++tick) {
        if (tick > 0) clock->advance(std::chrono::nanoseconds(33'333'333));
        const quenda::time::Time now{std::llround((5.0 + tick / 30.0) * 1e9), quenda::time::Time::kNanosTimescale};
        if (tick == ticks) break;
        if (shape == ScreenShape::PausedStill && tick == 30) session.pause(now);
        if (shape == ScreenShape::PausedStill && tick == 60) session.resume(now);
        if (shape == ScreenShape::PausedStill && tick >= 30 && tick < 60) continue;
        if (shape == ScreenShape::Changing || tick < 3) {
            auto picture = mt::moving_video_sample(quenda::sample::VideoSampleFormat::BGRA, 160, 120, now, tick);
            EXPECT_TRUE(session.push_video_sample("scr", picture));
            lc::store_source_entry(latest, "scr", std::move(picture), clock->now());
        }
        if (tick % 3 == 0) {
            EXPECT_TRUE(session.push_audio_sample(
                "mic", mt::audio_sample(mt::sine_values(0, 4800, 1, 48000, 440, 0.5F), 1, 48000, now)));
        }
    }
    co_return co_await lc::RecordingSession::finalize(std::move(*started), latest, {});
}

// The merged recordings file states its streams' length: a screen still for most of the take,
// one paused while still, and one that changes all along, each recorded as a take records it
// and merged with the take's microphone as the recordings export merges a pair. The
// container lasts as long as its longer stream, within a frame; the picture as long as the
// screen's media and the sound as long as the microphone's.
TEST(MergedRecordingLength, TheContainerLastsAsLongAsItsLongestStream) {
    constexpr double kFrame = 1.0 / 60;
    for (const auto& [shape, what] : {std::pair{ScreenShape::Still, "a still screen"},
                                      std::pair{ScreenShape::PausedStill, "a pause with a still screen"},
                                      std::pair{ScreenShape::Changing, "a changing screen"}}) {
        SCOPED_TRACE(what);
        quenda::testing::TempDir dir;
        rt::ManualClock clock{rt::Instant{} + std::chrono::hours(1)};
        auto [tx, rx] = rt::mpsc::channel<MediaUpdate>(16);
        lc::SessionRequest request = session_request(
            dir.path(), {{capture_test::display("scr"), ".mp4"}, {capture_test::microphone("mic"), ".wav"}},
            std::move(tx));
        auto runtime = rt::Runtime::current_thread(clock);
        ASSERT_TRUE(runtime);
        const Finalized finalized = runtime->block_on(record_a_take(std::move(request), &clock, shape));
        ASSERT_TRUE(finalized) << finalized.error().detailed();
        // Each clip's offset as the take's media start times give it, and each media's duration.
        std::map<std::string, MediaUpdate> media;
        while (auto update = rx.try_recv()) media[update->media_id].offset = update->offset;
        for (const MediaUpdate& update : *finalized) media[update.media_id].duration = update.duration;
        ASSERT_TRUE(media["m-scr"].duration && media["m-mic"].duration);
        const double screen_offset = media["m-scr"].offset.value_or(0);
        const double microphone_offset = media["m-mic"].offset.value_or(0);

        const fs::path merged = dir / "merged.mp4";
        quenda::muxer::MuxOptions options;
        options.output_path = merged;
        options.video = quenda::muxer::MuxInput{dir / "scr.mp4", screen_offset, media["m-scr"].duration};
        options.audio = quenda::muxer::MuxInput{dir / "mic.wav", microphone_offset};
        options.progress = [](float) { return quenda::base::Status{}; };
        const auto muxed = quenda::muxer::mux(std::move(options));
        ASSERT_TRUE(muxed) << muxed.error().detailed();

        const double picture = std::stod(mt::probe_stream_entry(merged, "v", "duration"));
        const double sound = std::stod(mt::probe_stream_entry(merged, "a", "duration"));
        EXPECT_NEAR(std::stod(mt::probe_format_entry(merged, "duration")), std::max(picture, sound), kFrame)
            << "the container against its streams: picture " << picture << " s, sound " << sound << " s";
        EXPECT_NEAR(picture, *media["m-scr"].duration - screen_offset, kFrame) << "the picture";
        EXPECT_NEAR(sound, *media["m-mic"].duration - microphone_offset, kFrame) << "the sound";
    }
}

// ------------------------------------------------------------------ refusals, from the page

TEST(ExportRefusals, AnImpossibleExportFailsVisiblyBeforeTheSaveDialogAndWritesNothing) {
    auto dialogs = std::make_shared<quenda::dialog::ScriptedDialogs>();
    quenda::testing::TempDir out;
    (void)capture_rig::xvfb();
    struct Case {
        double multiplier;
        std::int32_t fps;
        std::string reason;
    };
    const std::vector<Case> cases{
        {1.0, 0, "Unsupported frame rate: 0 (it must be between 1 and 240 frames per second)"},
        {1.0, -1, "Unsupported frame rate: -1 (it must be between 1 and 240 frames per second)"},
        {1.0, 500, "Unsupported frame rate: 500 (it must be between 1 and 240 frames per second)"},
        {0.0, 30, "Unsupported resolution multiplier: 0 (it must be a finite number above 0)"},
        {-0.5, 30, "Unsupported resolution multiplier: -0.5 (it must be a finite number above 0)"},
        {1e9, 30,
         "Unsupported export resolution: 4294967295x4294967295 (render target 1920x1080, resolution multiplier "
         "1000000000); each side must be between 1 and 8192 pixels"},
    };
    {
        quenda::e2e::Rig rig({.dialogs = dialogs});
        quenda::e2e::ProjectHelper helper(rig);
        const auto made = helper.make_project_with_take(1.0);
        ASSERT_TRUE(made) << made.error().message();
        const Scope scope{ProjectScope{made->project_id}};
        const auto failures = [&] {
            std::vector<Notification> found;
            for (const auto& [id, notification] : rig.state().root.app.notifications)
                if (notification.kind == NotificationKind::Failure) found.push_back(notification);
            return found;
        };
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.reason);
            // Were a dialog to open, it would choose this file.
            dialogs->answer_file(out / ("refused-" + std::to_string(i) + ".mp4"));
            rig.send({K::RequestProjectExportVideo{c.multiplier, c.fps}, scope});
            ASSERT_TRUE(eventually([&] { return failures().size() == i + 1; }));
            bool shown = false;
            for (const auto& notification : failures())
                if (notification.description == c.reason) shown = notification.title == "Export failed";
            EXPECT_TRUE(shown);
        }
        EXPECT_TRUE(dialogs->file_setups().empty()) << "no save dialog opened";
    }
    EXPECT_TRUE(fs::is_empty(out.path())) << "nothing written";
}

}  // namespace

int main(int argc, char** argv) {
    if (const int child = quenda::e2e::run_child(argc, argv); child >= 0) return child;
    return service_rig::run_test_parent(argc, argv, "fidelity-export-test", capture_rig::log_root);
}
