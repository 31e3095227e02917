// The export task bodies in this process over real files: the video rendered on its renderer
// thread and encoded (read back with ffprobe), the renderer's order, the developers' dump, the
// raw recordings (copies and muxed pairs) and the timeline export's folder, with their
// cancellations and failures. Nothing partial is ever left under a final name.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <quenda/avbridge/frame.hpp>
#include <quenda/avbridge/scaler.hpp>
#include <quenda/base/quoted.hpp>
#include <quenda/log/log.hpp>
#include <quenda/media_testing/fixtures.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/time.hpp>
#include <quenda/sample_avbridge/convert.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/fails_with.hpp>
#include <quenda/testing/fuse_mount.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/testing/unprivileged.hpp>
#include <quenda/store/model/tasks_state.hpp>

#include <quenda/app_testing/export_project.hpp>
#include "service/services/task_worker/task_worker.hpp"
#include "shared/timeline/render/render_provider.hpp"
#include "tasks/dev_export_render_timeline/dev_export_render_timeline.hpp"
#include "tasks/export_recordings/export_recordings.hpp"
#include "tasks/export_timeline.hpp"
#include "tasks/export_video/export_video.hpp"
#include "tasks/kind_info.hpp"
#include "tasks/kinds.hpp"
#include "util/directory.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace rt = quenda::rt;
namespace task = quenda::task;
namespace render = quenda::render;
namespace video = quenda::tasks::export_video;
namespace recordings = quenda::tasks::export_recordings;
namespace dev = quenda::tasks::dev_export_render_timeline;
namespace timeline_export = quenda::tasks::export_timeline;
using namespace quenda::store;
using export_tests::ExportProject;
using quenda::log::Level;
using quenda::media_testing::MediaFixtures;
using quenda::media_testing::probe_stream_entry;
using quenda::service::services::TaskUpdateItem;
using quenda::testing::FuseMount;
using quenda::testing::LogCapture;
using quenda::testing::TempDir;
using quenda::util::directory::PlacingCalls;
using quenda::util::directory::ScopedPlacingCalls;

using export_tests::names_in;
using export_tests::read_text;

// The task worker's own context over a queue the test reads.
struct WorkerContext {
    explicit WorkerContext(std::size_t capacity = 256) : updates(rt::mpsc::channel<TaskUpdateItem>(capacity)) {}

    std::pair<rt::mpsc::Sender<TaskUpdateItem>, rt::mpsc::Receiver<TaskUpdateItem>> updates;
    rt::CancellationToken token;
    std::shared_ptr<quenda::service::services::TaskWorkerContext> context =
        std::make_shared<quenda::service::services::TaskWorkerContext>(token, updates.first, 7);

    std::vector<ExportVideoTaskUpdate::Progress> progress() {
        std::vector<ExportVideoTaskUpdate::Progress> out;
        while (auto item = updates.second.try_recv())
            out.push_back(*item->second.get_if<ExportVideoTaskUpdate>()->get_if<ExportVideoTaskUpdate::Progress>());
        return out;
    }
};

// Records the fractions of the recordings export; cancels the timeline export's run once it has
// delivered the fraction `cancel_at`, when one is given.
class FractionContext final : public task::TaskContext {
public:
    [[nodiscard]] rt::CancellationToken cancellation_token() const override { return token; }
    rt::Task<quenda::base::Result<void>> send_update(task::TaskUpdate update) override {
        if (const auto* r = update.get_if<ExportRecordingsTaskUpdate>())
            fractions.push_back(r->get_if<ExportRecordingsTaskUpdate::Progress>()->percentage);
        if (const auto* t = update.get_if<ExportTimelineTaskUpdate>();
            t != nullptr && cancel_at == t->get_if<ExportTimelineTaskUpdate::Progress>()->percentage)
            token.cancel();
        co_return quenda::base::Result<void>{};
    }
    std::vector<double> fractions;
    std::optional<double> cancel_at;
    rt::CancellationToken token;
};

// Records the recordings export's fractions, each update taking a while to go out.
class SlowFractionContext final : public task::TaskContext {
public:
    [[nodiscard]] rt::CancellationToken cancellation_token() const override { return token; }
    rt::Task<quenda::base::Result<void>> send_update(task::TaskUpdate update) override {
        auto sleeping = rt::sleep(std::chrono::milliseconds(50));
        co_await std::move(sleeping);
        if (const auto* r = update.get_if<ExportRecordingsTaskUpdate>())
            fractions.push_back(r->get_if<ExportRecordingsTaskUpdate::Progress>()->percentage);
        co_return quenda::base::Result<void>{};
    }
    std::vector<double> fractions;
    rt::CancellationToken token;
};

using VideoOutcome = std::expected<ExportVideoTaskResult, task::TaskError>;

rt::Task<VideoOutcome> cancel_at_first_update(ExportVideoTaskArgs args, WorkerContext* worker) {
    auto running = rt::spawn(video::run(std::move(args), worker->context));
    auto first = co_await worker->updates.second.recv();
    EXPECT_TRUE(first.has_value());
    worker->token.cancel();
    auto ended = co_await std::move(running);
    co_return std::move(*ended);
}

// The ids of this process's threads.
std::set<long> thread_ids() {
    std::set<long> ids;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) ids.insert(std::stol(entry.path().filename()));
    return ids;
}

// The run shares its thread with whoever reads its reports and hands it the cancellation (the
// task worker's loop); here that is this coroutine. The run is held at its first report (the
// queue is full) until its renderer thread has drawn the whole timeline and ended, so every
// frame and block is ready before the run takes the first: the cancellation sent at the first
// report must still reach it.
rt::Task<VideoOutcome> cancel_with_every_frame_ready(ExportVideoTaskArgs args, WorkerContext* worker) {
    const TaskUpdateItem held{7, task::TaskUpdate(ExportVideoTaskUpdate{ExportVideoTaskUpdate::Progress{-1.0, -1.0}})};
    EXPECT_TRUE(worker->updates.first.try_send(held));
    const std::set<long> before = thread_ids();
    auto running = rt::spawn(video::run(std::move(args), worker->context));
    // The run goes until it waits (at its first tick or report), its renderer thread started:
    // the first thread it makes.
    co_await rt::yield_now();
    std::optional<long> renderer;
    for (long id : thread_ids())
        if (!before.contains(id)) renderer = renderer ? std::min(*renderer, id) : id;
    EXPECT_TRUE(renderer.has_value()) << "no renderer thread";
    const fs::path renderer_entry = "/proc/self/task/" + std::to_string(renderer.value_or(0));
    auto waiting = rt::spawn_blocking([renderer_entry] {
        return quenda::testing::eventually([&] { return !fs::exists(renderer_entry); });
    });
    auto waited = co_await std::move(waiting);
    EXPECT_TRUE(waited && *waited) << "the renderer thread never ended";
    auto unheld = co_await worker->updates.second.recv();
    EXPECT_TRUE(unheld.has_value());
    auto first = co_await worker->updates.second.recv();
    EXPECT_TRUE(first.has_value());
    worker->token.cancel();
    auto ended = co_await std::move(running);
    co_return std::move(*ended);
}

// ------------------------------------------------------------------ the video

// The hidden files of video exports to one output that no export holds (their worker was ended
// in a write, and the drive answered later) are removed, and nothing else: not the file a
// running export writes, not another output's, not a name of another making.
TEST(ExportLeftovers, AbandonedPartsOfTheOutputAloneAreRemoved) {
    quenda::testing::TempDir dir;
    const fs::path output = dir / "Demo.mp4";
    const auto write = [&](const std::string& name) { std::ofstream(dir / name) << "bytes"; };
    const std::vector<std::string> abandoned = {".Demo.0123abcd.mp4", ".Demo.ffffffff.mp4"};
    for (const auto& name : abandoned) write(name);
    std::vector<std::string> kept = {"Demo.mp4",          ".Demo.0123ABCD.mp4", ".Demo.0123abc.mp4",
                                     ".Demo.0123abcde.mp4", ".Demo.0123abcd.mov", ".Other.0123abcd.mp4",
                                     "Demo.0123abcd.mp4",  ".Demo.0123abcd.mp4.part"};
    for (const auto& name : kept) write(name);
    // The file of an export still running, made as every export makes it.
    quenda::util::directory::TemporaryFile live(video::temporary_output_path(output));
    ASSERT_TRUE(live.create(0666));
    kept.push_back(live.path.filename().string());

    EXPECT_FALSE(quenda::tasks::remove_abandoned_video_export_parts(output)) << "the running export's file is held";
    std::sort(kept.begin(), kept.end());
    std::set<std::string> expected(kept.begin(), kept.end());
    EXPECT_EQ(names_in(dir.path()), expected);
    ASSERT_TRUE(live.remove());
    EXPECT_TRUE(quenda::tasks::remove_abandoned_video_export_parts(output));
}

TEST(ExportVideoSize, OutputSidesRoundHalfAwayFromZeroAndClamp) {
    struct Case {
        std::int32_t target;
        double multiplier;
        std::uint32_t expected;
    };
    for (const Case c : {Case{1920, 1.0, 1920}, Case{1920, 0.5, 960}, Case{1080, 2.0, 2160}, Case{1366, 0.75, 1025},
                         Case{768, 0.75, 576}, Case{-1920, 1.0, 0}, Case{1920, -0.5, 0},
                         Case{1920, std::numeric_limits<double>::quiet_NaN(), 0},
                         Case{std::numeric_limits<std::int32_t>::max(), 4.0, 4294967295u}})
        EXPECT_EQ(video::output_dimension(c.target, c.multiplier), c.expected) << c.target << " x " << c.multiplier;
}

class ExportVideoTask : public ::testing::Test {
protected:
    void SetUp() override { quenda::tasks::register_task_types(); }

    // A screen recording of 1920x1080 and a microphone recording, both `seconds` long.
    ExportProject screen_and_mic(double seconds) {
        const fs::path screen =
            made.h264("mp4", {.width = 1920, .height = 1080, .fps = 30, .seconds = seconds}, false);
        const fs::path mic = made.wav({.seconds = seconds});
        ExportProject p;
        p.scene("s", "O")
            .take("s", "t", 1.0)
            .source("scr", "Screen", SourceKind::Screen{false})
            .source("mic", "Mic", SourceKind::Microphone{})
            .clip("s", "t", "c-scr", screen, {MediaTrack::Video}, "scr", 0.0, seconds)
            .clip("s", "t", "c-mic", mic, {MediaTrack::Audio}, "mic", 0.0, seconds);
        return p;
    }

    VideoOutcome run(Project project, double multiplier, std::uint32_t fps) {
        ExportVideoTaskArgs args{std::move(project), output, VideoEncoderKind::Hardware, multiplier, fps};
        return rt::block_on(video::run(std::move(args), worker.context));
    }

    MediaFixtures made;
    TempDir dir;
    fs::path output = dir / "Demo.mp4";
    WorkerContext worker;
};

TEST_F(ExportVideoTask, HalfSizeAtThirtyFramesIsAPlainMp4OfH264AndMonoAac) {
    LogCapture log;
    const VideoOutcome outcome = run(screen_and_mic(2.0).build(), 0.5, 30);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"Demo.mp4"}) << "no temporary file is left";
    export_tests::expect_exported_video(output, "960", "540", 2.0);
    EXPECT_EQ(probe_stream_entry(output, "v", "avg_frame_rate"), "30/1");
    EXPECT_EQ(read_text(output).find("moof"), std::string::npos) << "not fragmented";

    const auto progress = worker.progress();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().time, 0.0);
    for (const auto& p : progress) EXPECT_EQ(p.total_time, 2.0);
    EXPECT_TRUE(log.contains(Level::Info, video::kLogTarget,
                             "Exporting video with resolution: 960x540 (render target: 1920x1080 - multiplier: 0.5) "
                             "(fps: 30)"));
    EXPECT_TRUE(log.contains(Level::Info, video::kLogTarget, "Exporting video: 0.00 / 2.00 seconds"));
}

// 4:2:0 planes of `width` x `height`, luma then the two chroma planes.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Peak signal-to-noise ratio of b against a over [begin, end), in dB.
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, std::size_t begin, std::size_t end) {
    double squares = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        squares += d * d;
    }
    const double mean = squares / static_cast<double>(end - begin);
    return mean == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mean);
}

// Frame `index` as the renderer draws it for the preview (BGRA), in the encoder's 4:2:0.
std::vector<std::uint8_t> drawn_frame(const Project& project, std::uint32_t width, std::uint32_t height,
                                      std::uint32_t fps, int index) {
    auto built = quenda::timeline::render::build_render_timeline(project, false);
    EXPECT_TRUE(built);
    render::RendererConfig config = video::export_renderer_config(width, height, fps, "/missing/a", "/missing/b");
    config.mode = render::RendererMode::VideoOnly;
    config.frame_format = quenda::sample::VideoSampleFormat::BGRA;
    auto created = render::Renderer::create(std::move(config));
    EXPECT_TRUE(created);
    (*created)->set_timeline(std::move(built->timeline));
    quenda::sample::VideoSampleRef frame;
    for (int i = 0; i <= index; ++i) frame = *rt::block_on((*created)->render_video_frame());
    EXPECT_EQ(frame->data()->planes().format, quenda::sample::VideoSampleFormat::BGRA);
    auto scaler = quenda::avbridge::Scaler::create(quenda::avbridge::PixelFormat::BGRA, width, height,
                                                   quenda::avbridge::PixelFormat::YUV420P, width, height,
                                                   quenda::avbridge::ScaleFlags::Point);
    EXPECT_TRUE(scaler);
    const quenda::avbridge::VideoFrame in = quenda::sample_avbridge::video_sample_to_av_frame(frame);
    quenda::avbridge::VideoFrame out;
    EXPECT_TRUE(scaler->run(in, out));
    std::vector<std::uint8_t> planes;
    for (int p = 0; p < 3; ++p) {
        const std::uint32_t w = p == 0 ? width : width / 2;
        const std::uint32_t h = p == 0 ? height : height / 2;
        for (std::uint32_t y = 0; y < h; ++y) {
            const std::uint8_t* row = out.data(p) + static_cast<std::ptrdiff_t>(y) * out.linesize(p);
            planes.insert(planes.end(), row, row + w);
        }
    }
    return planes;
}

// The export's frames are the renderer's picture: a frame of the file, decoded, against the
// same frame drawn as the preview draws it and converted as the encoder converts BGRA, equal
// within what the encoder loses (a frame off by one, or chroma planes mixed up, fall far short).
TEST_F(ExportVideoTask, AFrameOfTheExportIsTheDrawnPictureWithinTheEncodersLoss) {
    const Project project = screen_and_mic(1.0).build();
    const VideoOutcome outcome = run(project, 0.25, 30);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    constexpr int kIndex = 12;
    const fs::path decoded = made.make("export_frame.yuv", {"-i", output.string(), "-vf", "select=eq(n\\," +
                                                            std::to_string(kIndex) + ")", "-frames:v", "1", "-f",
                                                            "rawvideo", "-pix_fmt", "yuv420p"});
    const std::vector<std::uint8_t> exported = read_bytes(decoded);
    const std::vector<std::uint8_t> drawn = drawn_frame(project, 480, 270, 30, kIndex);
    const std::size_t luma = 480 * 270;
    ASSERT_EQ(exported.size(), luma * 3 / 2);
    ASSERT_EQ(drawn.size(), exported.size());
    EXPECT_GT(psnr(drawn, exported, 0, luma), 40.0);
    EXPECT_GT(psnr(drawn, exported, luma, luma + luma / 4), 40.0) << "blue-difference plane";
    EXPECT_GT(psnr(drawn, exported, luma + luma / 4, exported.size()), 40.0) << "red-difference plane";
}

TEST_F(ExportVideoTask, AnOddWidthIsRaisedByTheEncoder) {
    const VideoOutcome outcome = run(screen_and_mic(0.5).target(1366, 768).build(), 0.75, 30);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(probe_stream_entry(output, "v", "width"), "1026");
    EXPECT_EQ(probe_stream_entry(output, "v", "height"), "576");
}

TEST_F(ExportVideoTask, ACancelledExportLeavesNoFileAndNoTemporaryFile) {
    LogCapture log;
    ExportVideoTaskArgs args{screen_and_mic(2.0).build(), output, VideoEncoderKind::HardwareLegacy, 0.5, 30};
    const VideoOutcome outcome = rt::block_on(cancel_at_first_update(std::move(args), &worker));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), task::TaskError::cancelled());
    EXPECT_TRUE(names_in(dir.path()).empty());
    EXPECT_TRUE(log.contains(Level::Info, video::kLogTarget, "Received cancel signal, terminating export video task..."));
    EXPECT_TRUE(log.contains(Level::Info, video::kLogTarget, "Removing temporary video export path..."));
}

TEST_F(ExportVideoTask, ACancelAtTheFirstReportStopsARunThatFindsEveryFrameReady) {
    LogCapture log;
    std::ofstream(output, std::ios::binary) << "an earlier export";
    WorkerContext held(1);
    // Half a second at a quarter of the size: every output fits the renderer's queue at once.
    ExportVideoTaskArgs args{screen_and_mic(0.5).build(), output, VideoEncoderKind::HardwareLegacy, 0.25, 30};
    const VideoOutcome outcome = rt::block_on(cancel_with_every_frame_ready(std::move(args), &held));
    ASSERT_FALSE(outcome) << "the run ended without the cancellation";
    EXPECT_EQ(outcome.error(), task::TaskError::cancelled());
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"Demo.mp4"});
    EXPECT_EQ(read_text(output), "an earlier export");
    EXPECT_TRUE(log.contains(Level::Info, video::kLogTarget, "Received cancel signal, terminating export video task..."));
}

// A plain MP4 is finished once its index (a top-level "moov" box, after the data) is written:
// until then the data box's size is 0, "to the end of the file".
bool finished_mp4(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::error_code ec;
    const std::uint64_t size = fs::file_size(file, ec);
    if (ec) return false;
    const auto number = [](const unsigned char* bytes, int count) {
        std::uint64_t n = 0;
        for (int i = 0; i < count; ++i) n = (n << 8) | bytes[i];
        return n;
    };
    for (std::uint64_t at = 0; at + 8 <= size;) {
        unsigned char head[16];
        in.seekg(static_cast<std::streamoff>(at));
        if (!in.read(reinterpret_cast<char*>(head), 8)) return false;
        if (std::string(reinterpret_cast<char*>(head) + 4, 4) == "moov") return true;
        std::uint64_t box = number(head, 4);
        if (box == 1 && in.read(reinterpret_cast<char*>(head) + 8, 8)) box = number(head + 8, 8);
        if (box < 8) return false;
        at += box;
    }
    return false;
}

rt::Task<VideoOutcome> run_flagged(ExportVideoTaskArgs args, std::shared_ptr<task::TaskContext> context, bool* ended) {
    auto running = video::run(std::move(args), std::move(context));
    auto outcome = co_await std::move(running);
    *ended = true;
    co_return outcome;
}

// Shares the run's thread as the task worker's loop does, and cancels as soon as it finds the
// run's hidden file finished: the run then has not given it its name yet. Whether it found one.
rt::Task<std::pair<VideoOutcome, bool>> cancel_once_finished(ExportVideoTaskArgs args, WorkerContext* worker) {
    const fs::path folder = args.output_path.parent_path();
    const std::string hidden = "." + args.output_path.stem().string() + ".";
    bool ended = false;
    auto running = rt::spawn(run_flagged(std::move(args), worker->context, &ended));
    bool found = false;
    while (!ended && !found) {
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().starts_with(hidden) && finished_mp4(entry.path())) found = true;
        if (found) worker->token.cancel();
        auto yielding = rt::yield_now();
        co_await yielding;
    }
    auto outcome = co_await std::move(running);
    co_return std::pair{std::move(*outcome), found};
}

// A cancel that comes once the file is finished, before it has its name: the file never takes
// the name, and the file of that name the user chose to replace stays as it was.
TEST_F(ExportVideoTask, ACancelWhileTheFileIsFinishedLeavesTheChosenNameAsItWas) {
    LogCapture log;
    std::ofstream(output, std::ios::binary) << "an earlier export";
    ExportVideoTaskArgs args{screen_and_mic(0.5).build(), output, VideoEncoderKind::HardwareLegacy, 0.25, 30};
    const auto [outcome, found] = rt::block_on(cancel_once_finished(std::move(args), &worker));
    ASSERT_TRUE(found) << "the run never let the cancel in between finishing its file and naming it";
    ASSERT_FALSE(outcome) << "the finished file took the name";
    EXPECT_EQ(outcome.error(), task::TaskError::cancelled());
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"Demo.mp4"}) << "the finished file is removed";
    EXPECT_EQ(read_text(output), "an earlier export");
    EXPECT_TRUE(log.contains(Level::Info, video::kLogTarget, "Received cancel signal, terminating export video task..."));
    EXPECT_TRUE(log.contains(Level::Info, video::kLogTarget, "Removing temporary video export path..."));
}

// A clip with noise cancelling makes the renderer fail once it is reached (no model here):
// the run fails with the renderer's error, and the file the user chose to replace survives.
TEST_F(ExportVideoTask, ARendererFailingMidwayFailsTheRunAndKeepsTheReplacedFile) {
    std::ofstream(output) << "an earlier export";
    ExportProject p = screen_and_mic(2.0);
    const fs::path voice = made.wav({.seconds = 1.0});
    p.clip("s", "t", "c-voice", voice, {MediaTrack::Audio}, "mic", 1.0, 1.0);
    for (auto& [id, segment] : p.edit().scenes.at("s").timeline.segments) {
        if (auto* audio = segment.kind.get_if<SceneTimelineSegmentKind::AudioClip>(); audio && audio->clip_id == "c-voice") {
            audio->noise_cancelling_filter = 1.0;
            audio->noise_cancelling_mode = NoiseCancellingMode::Quality;
        }
    }
    const VideoOutcome outcome = run(p.build(), 0.25, 30);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().to_string().find("Failed to run renderer: ") != std::string::npos)
        << outcome.error().to_string();
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"Demo.mp4"});
    EXPECT_EQ(read_text(output), "an earlier export");
}

// An output file that cannot be made, or that no container takes, fails the run with the
// encoder's text naming the hidden file and why, and leaves nothing.
TEST_F(ExportVideoTask, AnOutputThatCannotBeMadeFailsWithTheEncodersTextAndWhyAndLeavesNothing) {
    const struct {
        fs::path chosen;
        std::string why;
    } cases[] = {
        {dir / "missing" / "Demo.mp4", "No such file or directory (os error 2)"},
        {dir / "Demo.notacontainer", "AvbridgeError(os error 22 (InvalidInput: Invalid argument):22)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen);
        ExportVideoTaskArgs args{screen_and_mic(0.5).build(), c.chosen, VideoEncoderKind::Hardware, 0.5, 30};
        const VideoOutcome outcome = rt::block_on(video::run(std::move(args), worker.context));
        ASSERT_FALSE(outcome);
        ASSERT_NE(outcome.error().other_message(), nullptr) << outcome.error().to_string();
        const std::string text = *outcome.error().other_message();
        const std::string begins = "Failed to create output file \"" + (c.chosen.parent_path() / ".Demo.").string();
        EXPECT_TRUE(text.starts_with(begins)) << text;
        EXPECT_TRUE(text.ends_with(c.chosen.extension().string() + "\": " + c.why)) << text;
        EXPECT_TRUE(names_in(dir.path()).empty());
    }
}

// A drive that fills up while the video is written (an NTFS image with no room left) fails the
// run naming the refusal, and leaves nothing at the chosen name or beside it.
TEST_F(ExportVideoTask, AFullDriveFailsNamingTheRefusalAndLeavesNothing) {
    auto mounted = FuseMount::mount(FuseMount::Kind::Ntfs, dir / "ntfs.img", dir / "drive");
    if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
    const FuseMount& drive = std::get<FuseMount>(mounted);
    const fs::path out = drive / "out";
    fs::create_directories(out);
    {
        const int filler = ::open((drive / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(filler, 0);
        const std::string block(1 << 16, 'f');
        while (::write(filler, block.data(), block.size()) > 0) {
        }
        ::close(filler);
    }
    ExportVideoTaskArgs args{screen_and_mic(1.0).build(), out / "Demo.mp4", VideoEncoderKind::Hardware, 0.5, 30};
    const VideoOutcome outcome = rt::block_on(video::run(std::move(args), worker.context));
    ASSERT_FALSE(outcome) << "the export completed on a full drive";
    ASSERT_NE(outcome.error().other_message(), nullptr) << outcome.error().to_string();
    EXPECT_NE(outcome.error().other_message()->find("No space left on device"), std::string::npos)
        << *outcome.error().other_message();
    EXPECT_TRUE(names_in(out).empty()) << "the export left a file";
}

TEST_F(ExportVideoTask, AnyOtherContextIsRefused) {
    auto context = std::make_shared<FractionContext>();
    ExportVideoTaskArgs args{screen_and_mic(0.5).build(), output, VideoEncoderKind::Hardware, 0.5, 30};
    const VideoOutcome outcome = rt::block_on(video::run(std::move(args), context));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), task::TaskError::other("Invalid context type"));
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// ------------------------------------------------------------------ the renderer thread

render::Timeline silent_video_timeline(double seconds) {
    render::Timeline timeline;
    render::VideoSegment unplaced{{render::VideoSegmentKindVideo{"/nonexistent.mp4", std::nullopt, false}}, 0.0, 0.0,
                                  seconds};
    timeline.video.emplace_back(render::VideoTrack{"none", {unplaced}, std::nullopt});
    render::BackgroundTrack background;
    background.segments.emplace_back(render::BackgroundSegment{{render::RenderBackgroundSolid{{10, 20, 30}}}, 0.0, seconds});
    timeline.background = background;
    return timeline;
}

// ("v", frame index) or ("a", first sample) of each output.
using Item = std::pair<char, std::int64_t>;

rt::Task<std::vector<Item>> first_items(std::size_t count) {
    auto created = render::Renderer::create(video::export_renderer_config(64, 36, 30, "/missing/a", "/missing/b"));
    EXPECT_TRUE(created);
    std::unique_ptr<render::Renderer> renderer = std::move(*created);
    renderer->set_timeline(silent_video_timeline(1.0));
    std::vector<Item> items;
    while (items.size() < count) {
        auto stepping = video::render_step(*renderer);
        auto step = co_await std::move(stepping);
        if (!step || !*step) break;
        if (const auto* frame = std::get_if<quenda::sample::VideoSampleRef>(&**step))
            items.emplace_back('v', (*frame)->time().value);
        else
            items.emplace_back('a', std::get<1>(**step)->time().value);
    }
    co_return items;
}

TEST(ExportRenderer, FramesAndBlocksLeaveInPresentationOrder) {
    const std::vector<Item> items = rt::block_on(first_items(12));
    // Frames are counted in frames of 1/30 s, blocks in samples of 1/48000 s.
    EXPECT_EQ(items, (std::vector<Item>{{'v', 0}, {'a', 0}, {'a', 1024}, {'v', 1}, {'a', 2048}, {'a', 3072}, {'v', 2},
                                        {'a', 4096}, {'v', 3}, {'a', 5120}, {'a', 6144}, {'v', 4}}));
}

rt::Task<std::pair<quenda::base::Status, std::size_t>> render_all(render::Timeline timeline, bool send) {
    auto [outputs_tx, outputs_rx] = rt::mpsc::channel<video::RendererMessage>(video::kFrameQueueCapacity);
    auto [timeline_tx, timeline_rx] = rt::mpsc::channel<render::Timeline>(video::kTimelineQueueCapacity);
    rt::mpsc::Receiver<video::RendererMessage> outputs = std::move(outputs_rx);
    if (send) {
        EXPECT_TRUE(timeline_tx.try_send(std::move(timeline)));
    }
    { [[maybe_unused]] auto dropped = std::move(timeline_tx); }
    auto rendering = rt::spawn(video::run_export_renderer(video::export_renderer_config(64, 36, 30, "/a", "/b"),
                                                          std::move(timeline_rx), std::move(outputs_tx),
                                                          rt::CancellationToken{}));
    std::size_t count = 0;
    while (auto item = co_await outputs.recv()) ++count;
    auto ended = co_await std::move(rendering);
    co_return std::pair{std::move(*ended), count};
}

TEST(ExportRenderer, AZeroLengthTimelineClosesTheQueueEmpty) {
    const auto [status, count] = rt::block_on(render_all(render::Timeline{}, true));
    EXPECT_TRUE(status);
    EXPECT_EQ(count, 0u);
}

TEST(ExportRenderer, NoTimelineEndsWithTheErrorLineAndSucceeds) {
    LogCapture log;
    const auto [status, count] = rt::block_on(render_all(render::Timeline{}, false));
    EXPECT_TRUE(status);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(log.contains(Level::Error, video::kLogTarget, "Failed to receive timeline, terminating renderer"));
}

// ------------------------------------------------------------------ the developers' dump

TEST(DevExportRenderTimeline, WritesTheFiveMembersPrettyWithoutAFinalLineBreak) {
    quenda::tasks::register_task_types();
    TempDir dir;
    ExportProject p;
    p.scene("s", "O").take("s", "t", 1.0).source("scr", "Screen", SourceKind::Screen{false});
    p.clip("s", "t", "c", dir / "screen.mp4", {MediaTrack::Video}, "scr");
    std::ofstream(dir / "dump.json") << "older content that is replaced";
    const auto done = rt::block_on(
        dev::run(DevExportRenderTimelineTaskArgs{p.build(), dir / "dump.json"}, std::make_shared<FractionContext>()));
    ASSERT_TRUE(done) << done.error().to_string();
    const std::string text = read_text(dir / "dump.json");
    ASSERT_TRUE(text.starts_with("{\n  \"layout\": ")) << text.substr(0, 40);
    std::size_t at = 0;
    for (const char* member : {"\n  \"background\": ", "\n  \"video\": ", "\n  \"audio\": ", "\n  \"screen_zoom\": "}) {
        const std::size_t next = text.find(member);
        ASSERT_NE(next, std::string::npos) << member;
        EXPECT_GT(next, at) << member;
        at = next;
    }
    EXPECT_TRUE(text.ends_with("}"));
    EXPECT_NE(text.find((dir / "screen.mp4").string()), std::string::npos);

    const auto missing = rt::block_on(dev::run(DevExportRenderTimelineTaskArgs{p.build(), dir / "no" / "dump.json"},
                                               std::make_shared<FractionContext>()));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              task::TaskError::other("Failed to write timeline to file: No such file or directory (os error 2)"));

    // A write that cannot complete leaves what was there and no hidden copy beside it.
    fs::create_directories(dir / "taken" / "dump.json");
    std::ofstream(dir / "taken" / "dump.json" / "kept") << "kept";
    const auto refused = rt::block_on(dev::run(DevExportRenderTimelineTaskArgs{p.build(), dir / "taken" / "dump.json"},
                                               std::make_shared<FractionContext>()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(read_text(dir / "taken" / "dump.json" / "kept"), "kept");
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(dir / "taken")) beside.push_back(entry.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"dump.json"});
    std::vector<std::string> top;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        if (entry.path().filename().string().starts_with(".")) top.push_back(entry.path().filename().string());
    EXPECT_TRUE(top.empty());
}

// The dump's hidden file holds its lock while the run lives, named as its kind's clear looks for
// it: at each moment the file stands under its hidden name, the clear a killed worker's end runs
// finds it held and leaves it. Once the run is over nothing of it is left to clear.
TEST(DevExportRenderTimeline, ItsHiddenFileIsHeldFromItsMakingToItsName) {
    namespace directory = quenda::util::directory;
    quenda::tasks::register_task_types();
    TempDir dir;
    ExportProject p;
    p.scene("s", "O").take("s", "t", 1.0).source("scr", "Screen", SourceKind::Screen{false});
    p.clip("s", "t", "c", dir / "screen.mp4", {MediaTrack::Video}, "scr");
    const DevExportRenderTimelineTaskArgs args{p.build(), dir / "dump.json"};
    const task::TaskKindInfo* kind = quenda::tasks::find_task_kind_info("dev_export_render_timeline");
    ASSERT_NE(kind, nullptr);
    ASSERT_NE(kind->after_ended_worker, nullptr);
    std::vector<directory::HiddenMoment> held;
    {
        const directory::ScopedHiddenEntryWatch watch([&](const fs::path& at, directory::HiddenMoment moment) {
            if (moment != directory::HiddenMoment::Opened && moment != directory::HiddenMoment::Naming) return;
            const auto cleared = rt::block_on(kind->after_ended_worker(task::TaskArgs(args)));
            if (cleared && !*cleared && fs::exists(at)) held.push_back(moment);
        });
        const auto done = rt::block_on(dev::run(args, std::make_shared<FractionContext>()));
        ASSERT_TRUE(done) << done.error().to_string();
    }
    EXPECT_EQ(held, (std::vector<directory::HiddenMoment>{directory::HiddenMoment::Opened,
                                                          directory::HiddenMoment::Naming}));
    EXPECT_EQ(rt::block_on(kind->after_ended_worker(task::TaskArgs(args))), quenda::base::Result<bool>(true));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"dump.json"});
}

// ------------------------------------------------------------------ the recordings

class ExportRecordingsTask : public ::testing::Test {
protected:
    void SetUp() override {
        quenda::tasks::register_task_types();
        fs::create_directories(output);
        cam = made.h264("mov", {.width = 160, .height = 120, .seconds = 1.0});
        mic = made.wav({.seconds = 1.0});
        screen = made.h264("mp4", {.width = 320, .height = 240, .seconds = 1.0}, false);
        project.scene("s", "O")
            .take("s", "t", 5.0)
            .source("cam", "Cam", SourceKind::Camera{})
            .source("mic", "Mic", SourceKind::Microphone{})
            .source("scr", "Screen", SourceKind::Screen{false});
    }

    ExportProject& with_camera() {
        return project.clip("s", "t", "c-cam", cam, {MediaTrack::Video, MediaTrack::Audio}, "cam", 0.0, 1.0);
    }
    ExportProject& with_mic(double offset = 0.0) {
        return project.clip("s", "t", "c-mic", mic, {MediaTrack::Audio}, "mic", 0.0, 1.0, offset);
    }
    ExportProject& with_screen() {
        return project.clip("s", "t", "c-scr", screen, {MediaTrack::Video}, "scr", 0.0, 1.0);
    }

    std::expected<ExportRecordingsTaskResult, task::TaskError> run(bool merge) {
        ExportRecordingsTaskArgs args{project.build(), output, ExportRecordingsOptions{merge}, VideoEncoderKind::Hardware};
        return rt::block_on(recordings::run(std::move(args), context));
    }

    MediaFixtures made;
    TempDir dir;
    fs::path output = dir / "out";
    fs::path cam;
    fs::path mic;
    fs::path screen;
    ExportProject project;
    std::shared_ptr<FractionContext> context = std::make_shared<FractionContext>();
};

TEST_F(ExportRecordingsTask, WithoutMergingEachRecordingIsCopiedByteForByte) {
    with_camera();
    with_mic();
    with_screen();
    LogCapture log;
    const auto result = run(false);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->export_dir, output / "Demo");
    EXPECT_EQ(names_in(result->export_dir),
              (std::set<std::string>{"S1_T1_Cam.mov", "S1_T1_Mic.wav", "S1_T1_Screen.mp4"}));
    EXPECT_EQ(read_text(result->export_dir / "S1_T1_Cam.mov"), read_text(cam));
    EXPECT_EQ(read_text(result->export_dir / "S1_T1_Mic.wav"), read_text(mic));
    EXPECT_EQ(read_text(result->export_dir / "S1_T1_Screen.mp4"), read_text(screen));
    ASSERT_FALSE(context->fractions.empty());
    EXPECT_TRUE(std::is_sorted(context->fractions.begin(), context->fractions.end()));
    EXPECT_LE(context->fractions.back(), 1.0);
    EXPECT_TRUE(log.contains(Level::Info, recordings::kLogTarget, "Exporting recordings for project Demo"));
    EXPECT_TRUE(log.contains(Level::Info, recordings::kLogTarget, "Exporting group 3 of 3"));
}

TEST_F(ExportRecordingsTask, ProgressFasterThanItsUpdatesIsCoalescedAndReachesTheWholeFile) {
    // 8 MiB copied in 128 chunks: a hundred whole percents, far more than the progress ring
    // holds while one update is on its way.
    const fs::path big = dir / "big.mov";
    {
        std::ofstream out(big, std::ios::binary);
        const std::string chunk(1 << 20, 'q');
        for (int i = 0; i < 8; ++i) out << chunk;
    }
    project.clip("s", "t", "c-cam", big, {MediaTrack::Video}, "cam", 0.0, 1.0);
    auto slow = std::make_shared<SlowFractionContext>();
    ExportRecordingsTaskArgs args{project.build(), output, ExportRecordingsOptions{false}, VideoEncoderKind::Hardware};
    const auto result = rt::block_on(recordings::run(std::move(args), slow));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(read_text(result->export_dir / "S1_T1_Cam.mov"), read_text(big));
    ASSERT_FALSE(slow->fractions.empty());
    EXPECT_TRUE(std::is_sorted(slow->fractions.begin(), slow->fractions.end()));
    EXPECT_EQ(slow->fractions.back(), 1.0) << "the last fraction was lost";
    EXPECT_LT(slow->fractions.size(), 100u) << "nothing was coalesced";
}

TEST_F(ExportRecordingsTask, MergingPairsTheCameraWithTheMicrophone) {
    with_camera();
    with_mic();
    with_screen();
    LogCapture log;
    const auto result = run(true);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(names_in(result->export_dir), (std::set<std::string>{"S1_T1_Cam_Mic.mp4", "S1_T1_Screen.mp4"}));
    // The muxer names its output by its whole path, in the folder being built.
    const auto creating = log.matching("Creating encoder for path ");
    ASSERT_EQ(creating.size(), 1u);
    const fs::path muxed = creating[0].text.substr(std::string_view("Creating encoder for path ").size());
    EXPECT_EQ(muxed.parent_path().parent_path(), output);
    EXPECT_TRUE(muxed.parent_path().filename().string().starts_with(".Demo.")) << muxed;
    EXPECT_EQ(muxed.filename(), "S1_T1_Cam_Mic.mp4");
    const fs::path pair = result->export_dir / "S1_T1_Cam_Mic.mp4";
    EXPECT_EQ(probe_stream_entry(pair, "v", "codec_name"), "h264");
    EXPECT_EQ(probe_stream_entry(pair, "v", "width"), "160");
    EXPECT_EQ(probe_stream_entry(pair, "a", "codec_name"), "aac");
    EXPECT_EQ(read_text(result->export_dir / "S1_T1_Screen.mp4"), read_text(screen));
}

TEST_F(ExportRecordingsTask, MergingWithoutACameraPairsTheFirstVideo) {
    with_mic();
    with_screen();
    const auto result = run(true);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(names_in(result->export_dir), std::set<std::string>{"S1_T1_Screen_Mic.mp4"});
}

TEST_F(ExportRecordingsTask, NamesThatSanitiseAlikeKeepBothFiles) {
    project.source("cam2", "Cam:", SourceKind::Camera{});
    with_camera();
    project.clip("s", "t", "c-cam2", cam, {MediaTrack::Video}, "cam2", 0.0, 1.0);
    const auto result = run(false);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(names_in(result->export_dir), (std::set<std::string>{"S1_T1_Cam.mov", "S1_T1_Cam_2.mov"}));
}

TEST_F(ExportRecordingsTask, MuxerErrorsEndTheRunWithTheirOwnTexts) {
    const fs::path not_a_recording = dir / "no-recording.wav";
    struct Case {
        std::string name;
        std::function<void()> arrange;
        bool merge;
        std::string error;
    };
    const std::vector<Case> cases{
        {"negative offset", [&] { with_camera(); with_mic(-1.0); }, true, "Start offset must be non-negative"},
        {"picture only",
         [&] { project.clip("s", "t", "c-img", made.image("png", 32, 32), {MediaTrack::Image}, "cam", 0.0, 1.0); },
         false, "At least one of audio or video must be enabled"},
        // What was being done, and why it failed.
        {"a microphone file that holds no recording",
         [&] {
             std::ofstream(not_a_recording) << "no recording";
             with_camera();
             project.clip("s", "t", "c-mic", not_a_recording, {MediaTrack::Audio}, "mic", 0.0, 1.0);
         },
         true, "Failed to open audio input " + quenda::base::quoted_path(not_a_recording) + ": AvbridgeError(InvalidData:-1094995529)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        project = ExportProject();
        SetUp();
        c.arrange();
        fs::remove_all(output);
        fs::create_directories(output);
        const auto result = run(c.merge);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), task::TaskError::other(c.error)) << result.error().to_string();
        EXPECT_TRUE(names_in(output).empty()) << "no trace of the failed export, not even a hidden folder";
    }
}

// A screen recording as a still screen leaves one: variable rate, its frames at 0, 0.025 s,
// 0.041 s and every 16 ms after, each of its own brightness, the last one held 0.3 s.
constexpr int kScreenFrames = 94;
constexpr double kScreenEnd = 0.009 + 0.016 * (kScreenFrames - 1) + 0.3;
constexpr double kMicSeconds = 1.5;

double screen_frame_time(int n) { return n == 0 ? 0.0 : 0.009 + 0.016 * n; }
double screen_frame_luma(int n) { return 16 + (n * 40) % 220; }

fs::path variable_rate_screen(MediaFixtures& made) {
    const std::string last = std::to_string(kScreenFrames - 1);
    return made.make("variable_rate_screen.mp4",
                     {"-f", "lavfi", "-i", "color=c=black:s=64x48:r=60", "-frames:v", std::to_string(kScreenFrames),
                      "-vf", "geq=lum='16+mod(N*40,220)':cb=128:cr=128", "-fps_mode", "passthrough", "-c:v", "libx264",
                      "-bf", "0", "-pix_fmt", "yuv420p", "-enc_time_base", "1/1000", "-video_track_timescale", "1000",
                      "-bsf:v",
                      "setts=ts='if(eq(N,0),0,0.009+N*0.016)/TB':duration='if(eq(N," + last + "),0.3,0.016)/TB'",
                      "-movflags", "frag_keyframe+empty_moov"});
}

// A take's screen and microphone merged, their sources having started a little apart as in
// every take (either may be the later one): the merged file opens on the frame showing at the
// screen's offset, both streams start at 0, the sound runs from the microphone's offset to its
// end with no packet overlapping the one before, and the picture lasts as long as the screen's
// media after its offset: as long as the screen file holds its last frame, or, for a take whose
// file states its last frame longer than it was shown, as long as the media's duration says.
TEST_F(ExportRecordingsTask, AMergedTakeOpensOnWhatShowsAtItsOffsetsAndEndsWithItsSources) {
    const fs::path held_screen = variable_rate_screen(made);
    const fs::path tone = made.wav({.rate = 44100, .channels = 1, .seconds = kMicSeconds});
    ASSERT_NEAR(std::stod(probe_stream_entry(held_screen, "v", "duration")), kScreenEnd, 1e-3);
    struct Case {
        double video_offset;
        double audio_offset;
        double screen_duration = kScreenEnd;
    };
    const double frame = screen_frame_time(1);
    // The last frame shown for a frame's length, as the take's media says.
    const double shown_end = screen_frame_time(kScreenFrames - 1) + 0.016;
    const std::vector<Case> cases{{0, 0},         {1.16e-5, 0}, {frame / 2, 0}, {frame, 0}, {0.5, 0},
                                  {0, 1.16e-5}, {0, frame / 2}, {0, frame},     {0, 0.5},
                                  {0, 0, shown_end}, {0.5, 0.5, shown_end}};
    for (const Case& c : cases) {
        SCOPED_TRACE("video offset " + std::to_string(c.video_offset) + ", audio offset " +
                     std::to_string(c.audio_offset) + ", screen duration " + std::to_string(c.screen_duration));
        project = ExportProject();
        SetUp();
        project.clip("s", "t", "c-scr", held_screen, {MediaTrack::Video}, "scr", 0.0, c.screen_duration,
                     c.video_offset);
        project.clip("s", "t", "c-mic", tone, {MediaTrack::Audio}, "mic", 0.0, kMicSeconds, c.audio_offset);
        fs::remove_all(output);
        fs::create_directories(output);
        const auto result = run(true);
        ASSERT_TRUE(result) << result.error().to_string();
        const fs::path merged = result->export_dir / "S1_T1_Screen_Mic.mp4";

        EXPECT_NEAR(std::stod(probe_stream_entry(merged, "v", "start_time")), 0.0, 1e-6);
        EXPECT_NEAR(std::stod(probe_stream_entry(merged, "a", "start_time")), 0.0, 1e-6);
        int shown = 0;
        while (shown + 1 < kScreenFrames && screen_frame_time(shown + 1) <= c.video_offset) ++shown;
        EXPECT_NEAR(quenda::media_testing::probe_frame_luma(merged, 0), screen_frame_luma(shown), 10.0)
            << "the first picture is not frame " << shown;
        EXPECT_EQ(quenda::media_testing::probe_video_frame_times(merged).size(),
                  static_cast<std::size_t>(kScreenFrames - shown));
        EXPECT_NEAR(std::stod(probe_stream_entry(merged, "v", "duration")), c.screen_duration - c.video_offset, 0.016);
        EXPECT_NEAR(std::stod(probe_stream_entry(merged, "a", "duration")), kMicSeconds - c.audio_offset, 1e-3);
        std::int64_t end = std::numeric_limits<std::int64_t>::min();
        for (const auto& [pts, duration] : quenda::media_testing::probe_packet_spans(merged, "a")) {
            EXPECT_GE(pts, end) << "an audio packet overlaps the one before";
            end = pts + duration;
        }
    }
}

// A soft limit on the size of the files the process writes, for as long as it lives: past it a
// write fails with EFBIG instead of the signal ending the process. What was there before comes
// back at its end.
struct FileSizeLimit {
    explicit FileSizeLimit(rlim_t bytes) {
        if (::getrlimit(RLIMIT_FSIZE, &before) != 0) return;
        rlimit small = before;
        small.rlim_cur = std::min(bytes, before.rlim_max);
        handler = ::signal(SIGXFSZ, SIG_IGN);
        set = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
        if (!set) ::signal(SIGXFSZ, handler);
    }
    ~FileSizeLimit() {
        if (!set) return;
        ::setrlimit(RLIMIT_FSIZE, &before);
        ::signal(SIGXFSZ, handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    rlimit before{};
    sighandler_t handler = SIG_DFL;
    bool set = false;
};

// Where the merged file refuses what the muxer writes (here every write past a file-size
// limit fails), the run's error names the refusal, not only what was being done.
TEST_F(ExportRecordingsTask, AMergeWhoseFileRefusesItsWritesFailsNamingTheRefusal) {
    with_mic();
    with_screen();
    std::optional<std::expected<ExportRecordingsTaskResult, task::TaskError>> result;
    {
        // The limit and the signal's action are the whole process's, and the suite's other
        // tests run in it after this one: both come back however the run ends.
        const FileSizeLimit limited(16384);
        ASSERT_TRUE(limited.set) << "the file-size limit could not be set";
        result.emplace(run(true));
    }
    ASSERT_FALSE(*result);
    const std::string* message = result->error().other_message();
    ASSERT_NE(message, nullptr) << result->error().to_string();
    EXPECT_NE(message->find("File too large"), std::string::npos) << *message;
    EXPECT_TRUE(names_in(output).empty()) << "no trace of the failed export";
}

// A cancel that came before the first group (with no group at all too: a take the timeline
// does not use) ends the run cancelled, with no file and no folder made.
TEST_F(ExportRecordingsTask, ACancelBeforeTheFirstGroupMakesNoFolderEvenWithNothingToWrite) {
    for (const bool used : {false, true}) {
        SCOPED_TRACE(used ? "a take the timeline uses" : "a take the timeline does not use");
        project = ExportProject();
        SetUp();
        with_camera();
        with_mic();
        if (!used) project.edit().scenes.at("s").timeline.segments.clear();
        fs::remove_all(output);
        fs::create_directories(output);
        context = std::make_shared<FractionContext>();
        context->token.cancel();
        LogCapture log;
        const auto result = run(false);
        ASSERT_FALSE(result) << "the cancelled export completed";
        EXPECT_EQ(result.error(), task::TaskError::cancelled());
        EXPECT_TRUE(names_in(output).empty()) << "no folder, not even a hidden one";
        EXPECT_TRUE(log.matching("Exporting group ").empty()) << "a group was started";
        EXPECT_TRUE(
            log.contains(Level::Info, recordings::kLogTarget, "Received cancel signal, terminating export recordings task..."));
    }
}

// The run shares its thread with the loop that hands it the cancellation (here, the coroutine
// that spawned it): a run with nothing to write still lets that loop in before its folder takes
// its name, so a cancel that comes once the run has started is read.
rt::Task<std::expected<ExportRecordingsTaskResult, task::TaskError>> cancel_once_started(
    ExportRecordingsTaskArgs args, std::shared_ptr<FractionContext> context) {
    auto running = rt::spawn(recordings::run(std::move(args), context));
    auto started = rt::yield_now();
    co_await started;
    context->token.cancel();
    auto ended = co_await std::move(running);
    co_return std::move(*ended);
}

TEST_F(ExportRecordingsTask, ACancelWhileARunWithNothingToWriteRunsMakesNoFolder) {
    with_camera();
    project.edit().scenes.at("s").timeline.segments.clear();
    ExportRecordingsTaskArgs args{project.build(), output, ExportRecordingsOptions{false}, VideoEncoderKind::Hardware};
    const auto result = rt::block_on(cancel_once_started(std::move(args), context));
    ASSERT_FALSE(result) << "the cancelled export completed";
    EXPECT_EQ(result.error(), task::TaskError::cancelled());
    EXPECT_TRUE(names_in(output).empty()) << "no folder, not even a hidden one";
}

// The second of three groups reads a FIFO, so the test holds it in flight: cancelled there, the
// run never starts the third and leaves nothing, not even the first group's finished file.
TEST_F(ExportRecordingsTask, ACancelInTheSecondGroupNeverStartsTheThirdAndLeavesNothing) {
    const fs::path fifo = dir / "held.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    with_camera();
    project.clip("s", "t", "c-held", fifo, {MediaTrack::Audio}, "mic", 0.0, 1.0);
    with_screen();
    LogCapture log;
    std::expected<ExportRecordingsTaskResult, task::TaskError> result;
    std::thread running([&] { result = run(false); });
    EXPECT_TRUE(quenda::testing::eventually(
        [&] { return log.contains(Level::Info, recordings::kLogTarget, "Exporting group 2 of 3"); }))
        << "the second group never started";
    context->token.cancel();
    {
        // Lets the copy open its source and read (and a run stuck before it end); less than a
        // pipe holds, so the write never waits for a reader that has stopped.
        std::ofstream writer(fifo, std::ios::binary);
        writer << std::string(1000, 'x');
    }
    running.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), task::TaskError::cancelled());
    EXPECT_FALSE(log.contains(Level::Info, recordings::kLogTarget, "Exporting group 3 of 3"));
    EXPECT_TRUE(names_in(output).empty()) << "no folder, not even a hidden one";
}

// ------------------------------------------------------------------ the timeline's folder

TEST(ExportTimelineFolder, OnlyACompletedExportTakesItsName) {
    quenda::tasks::register_task_types();
    TempDir dir;
    const fs::path output = dir / "out";
    fs::create_directories(output);
    std::ofstream(dir / "a.mp4") << "a";
    std::ofstream(dir / "b.mp4") << "b";
    ExportProject p;
    p.scene("s", "O").take("s", "t", 1.0).source("cam", "Cam", SourceKind::Camera{});
    p.clip("s", "t", "c1", dir / "a.mp4", {MediaTrack::Video}, "cam");
    p.clip("s", "t", "c2", dir / "b.mp4", {MediaTrack::Video}, "cam");
    const Project project = p.build();
    struct Case {
        std::string name;
        bool cancelled;
        bool missing_copy;
        // Cancelled once the last update (0.8) is delivered: from there the run writes the
        // document and names the folder without a pause for anything else, so to the run this
        // is a cancel that came while the document was written.
        bool at_document = false;
    };
    for (const Case& c : {Case{"cancelled", true, false}, Case{"failing copy", false, true},
                          Case{"cancelled while the document is written", true, false, true}}) {
        SCOPED_TRACE(c.name);
        if (c.missing_copy) fs::rename(dir / "b.mp4", dir / "gone.mp4");
        auto context = std::make_shared<FractionContext>();
        if (c.at_document) context->cancel_at = 0.8;
        else if (c.cancelled) context->token.cancel();
        const auto result = rt::block_on(timeline_export::run(ExportTimelineTaskArgs{project, output}, context));
        EXPECT_EQ(context->token.is_cancelled(), c.cancelled) << "the run sent no update before its document";
        ASSERT_FALSE(result) << "the folder took its name";
        EXPECT_EQ(result.error().is_cancelled(), c.cancelled);
        EXPECT_TRUE(names_in(output).empty()) << "no folder, not even a hidden one";
        if (c.missing_copy) fs::rename(dir / "gone.mp4", dir / "b.mp4");
    }
    fs::create_directories(output / "Demo");
    const auto result =
        rt::block_on(timeline_export::run(ExportTimelineTaskArgs{project, output}, std::make_shared<FractionContext>()));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_NE(result->export_dir, output / "Demo");
    EXPECT_EQ(result->export_dir.parent_path(), output);
    EXPECT_EQ(names_in(output).size(), 2u);
    EXPECT_EQ(names_in(result->export_dir), (std::set<std::string>{"medias", "project.xml"}));
    EXPECT_EQ(names_in(result->export_dir / "medias"), (std::set<std::string>{"S1_Cam.mp4", "S1_Cam_2.mp4"}));
}

// ------------------------------------------------------------------ naming the folders

enum class FolderExport { Timeline, Recordings };

// A take whose camera and microphone files the timeline uses; both exports copy them as they are.
Project copied_take(const fs::path& files) {
    std::ofstream(files / "cam.mp4") << "camera";
    std::ofstream(files / "mic.wav") << "microphone";
    ExportProject p;
    p.scene("s", "O")
        .take("s", "t", 1.0)
        .source("cam", "Cam", SourceKind::Camera{})
        .source("mic", "Mic", SourceKind::Microphone{});
    p.clip("s", "t", "c-cam", files / "cam.mp4", {MediaTrack::Video}, "cam");
    p.clip("s", "t", "c-mic", files / "mic.wav", {MediaTrack::Audio}, "mic");
    return p.build();
}

// The folder the export made under `output`, or its failure.
std::expected<fs::path, task::TaskError> export_folder(FolderExport which, const Project& project, const fs::path& output) {
    quenda::tasks::register_task_types();
    auto context = std::make_shared<FractionContext>();
    if (which == FolderExport::Timeline) {
        auto done = rt::block_on(timeline_export::run(ExportTimelineTaskArgs{project, output}, context));
        if (!done) return std::unexpected(done.error());
        return done->export_dir;
    }
    auto done = rt::block_on(recordings::run(
        ExportRecordingsTaskArgs{project, output, ExportRecordingsOptions{false}, VideoEncoderKind::Hardware}, context));
    if (!done) return std::unexpected(done.error());
    return done->export_dir;
}

// What a completed export holds.
void expect_exported(FolderExport which, const fs::path& folder) {
    if (which == FolderExport::Timeline) {
        EXPECT_EQ(names_in(folder), (std::set<std::string>{"medias", "project.xml"}));
        EXPECT_EQ(names_in(folder / "medias"), (std::set<std::string>{"S1_Cam.mp4", "S1_Mic.wav"}));
        EXPECT_EQ(read_text(folder / "medias" / "S1_Cam.mp4"), "camera");
    } else {
        EXPECT_EQ(names_in(folder), (std::set<std::string>{"S1_T1_Cam.mp4", "S1_T1_Mic.wav"}));
        EXPECT_EQ(read_text(folder / "S1_T1_Cam.mp4"), "camera");
        EXPECT_EQ(read_text(folder / "S1_T1_Mic.wav"), "microphone");
    }
}

// What someone else puts at the folder's name while the export is named.
void plant(const fs::path& at) {
    fs::create_directory(at);
    std::ofstream(at / "theirs") << "someone else's";
}

// The path of the entry `name` of the folder open as `dir` (AT_FDCWD: `name` is the path).
fs::path path_at(int dir, const char* name) {
    if (dir == AT_FDCWD) return name;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(dir)) / name;
}

using quenda::testing::fails_with;

// The rename that replaces nothing refused (here, or by the file system when `Asked`), and a
// folder of someone else's made at the name before the export reserves it.
template <bool Asked>
int refused_then_planted(int from_dir, const char* from, int to_dir, const char* to) {
    if (Asked && ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
    const int error = Asked ? errno : EINVAL;
    plant(path_at(to_dir, to));
    errno = error;
    return -1;
}

// Someone else's file put into the reserved folder before the export renames over it.
int filled_then_renamed(int from_dir, const char* from, int to_dir, const char* to) {
    std::ofstream(path_at(to_dir, to) / "theirs") << "someone else's";
    return ::renameat(from_dir, from, to_dir, to);
}

// Someone else's empty folder put in the place of the reservation (made while the reservation
// still stands, so it is another folder), and the rename over it failing.
int replaced_then_failing(int, const char*, int to_dir, const char* to) {
    const fs::path at = path_at(to_dir, to);
    const fs::path theirs = at.parent_path() / "made-meanwhile";
    fs::create_directory(theirs);
    fs::remove(at);
    fs::rename(theirs, at);
    errno = EIO;
    return -1;
}

struct NamingCase {
    std::string name;
    PlacingCalls calls;
    // Empty when the export completes.
    std::string failure;
    // Someone else's folder is at the name, with their file in it (nothing, when `empty`).
    bool theirs = false;
    bool empty = false;
};

// One export under the case's calls into `output` (empty before): it completes, or fails with
// the case's failure and leaves neither its hidden folder nor a reservation, and never takes
// away or changes someone else's folder.
void export_as_the_case_says(FolderExport which, const NamingCase& c, const Project& project, const fs::path& output) {
    SCOPED_TRACE(c.name);
    std::expected<fs::path, task::TaskError> made;
    {
        const ScopedPlacingCalls calls(c.calls);
        made = export_folder(which, project, output);
    }
    if (c.failure.empty()) {
        ASSERT_TRUE(made) << made.error().to_string();
        EXPECT_EQ(*made, output / "Demo");
        EXPECT_EQ(names_in(output), std::set<std::string>{"Demo"}) << "nothing hidden is left";
        expect_exported(which, *made);
        return;
    }
    ASSERT_FALSE(made) << "the export completed";
    EXPECT_EQ(made.error(), task::TaskError::other(c.failure));
    if (c.theirs) {
        EXPECT_EQ(names_in(output), std::set<std::string>{"Demo"}) << "their folder was taken away";
        if (c.empty) {
            EXPECT_TRUE(names_in(output / "Demo").empty());
        } else {
            EXPECT_EQ(names_in(output / "Demo"), std::set<std::string>{"theirs"});
            EXPECT_EQ(read_text(output / "Demo" / "theirs"), "someone else's");
        }
    } else {
        EXPECT_TRUE(names_in(output).empty()) << "no folder, not even a hidden one or a reservation";
    }
}

class ExportFolderNaming : public ::testing::TestWithParam<FolderExport> {};

// Whatever the file system lacks, the folder takes its name, and never in place of anything:
// refused the rename that replaces nothing (as FUSE file systems refuse it), it takes a name it
// reserved; what someone else put at the name meanwhile stays as it was.
TEST_P(ExportFolderNaming, WhateverTheFileSystemLacksNothingIsReplaced) {
    const PlacingCalls system = quenda::util::directory::system_placing_calls();
    const NamingCase cases[] = {
        {"no such rename (EINVAL)", {fails_with<EINVAL>, system.link, system.rename}, ""},
        {"no such rename (ENOSYS)", {fails_with<ENOSYS>, system.link, system.rename}, ""},
        {"no such rename (EOPNOTSUPP)", {fails_with<EOPNOTSUPP>, system.link, system.rename}, ""},
        {"the rename fails otherwise", {fails_with<EIO>, system.link, system.rename}, "Input/output error (os error 5)"},
        {"the rename over the reservation fails", {fails_with<EINVAL>, system.link, fails_with<EIO>},
         "Input/output error (os error 5)"},
        {"a folder made at the name before the reservation", {refused_then_planted<false>, system.link, system.rename},
         "File exists (os error 17)", true},
        {"the reservation filled before the rename", {fails_with<EINVAL>, system.link, filled_then_renamed},
         "Directory not empty (os error 39)", true},
        {"the reservation replaced by an empty folder of someone else's, the rename failing",
         {fails_with<EINVAL>, system.link, replaced_then_failing}, "Input/output error (os error 5)", true, true},
    };
    TempDir dir;
    const Project project = copied_take(dir.path());
    int round = 0;
    for (const NamingCase& c : cases) {
        const fs::path output = dir / ("out-" + std::to_string(round++));
        fs::create_directories(output);
        export_as_the_case_says(GetParam(), c, project, output);
    }
}

INSTANTIATE_TEST_SUITE_P(FolderExports, ExportFolderNaming,
                         ::testing::Values(FolderExport::Timeline, FolderExport::Recordings),
                         [](const auto& info) { return info.param == FolderExport::Timeline ? "Timeline" : "Recordings"; });

// The folder exports on real FUSE file systems, as a desktop mounts a user's drives: a folder
// through bindfs, an NTFS image through ntfs-3g. Both refuse the rename that replaces nothing.
class ExportFolderOnFuse : public ::testing::TestWithParam<std::tuple<FuseMount::Kind, FolderExport>> {
protected:
    void SetUp() override {
        const FuseMount::Kind kind = std::get<0>(GetParam());
        fs::create_directories(dir / "under");
        auto mounted = FuseMount::mount(kind, kind == FuseMount::Kind::Bindfs ? dir / "under" : dir / "ntfs.img",
                                        dir / "drive");
        if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
        drive.emplace(std::move(std::get<FuseMount>(mounted)));
    }

    TempDir dir;
    std::optional<FuseMount> drive;
};

// The export completes there; a second one takes another name and leaves the first as it was;
// what someone else puts at the name while the export is named stays as it was.
TEST_P(ExportFolderOnFuse, CompletesAndNeverReplacesAFolder) {
    const FolderExport which = std::get<1>(GetParam());
    const Project project = copied_take(dir.path());
    const PlacingCalls system = quenda::util::directory::system_placing_calls();
    int round = 0;
    const auto fresh_output = [&] {
        const fs::path output = drive->path() / ("out-" + std::to_string(round++));
        fs::create_directories(output);
        return output;
    };
    const fs::path output = fresh_output();
    export_as_the_case_says(which, {"as the file system answers", system, ""}, project, output);
    std::ofstream(output / "Demo" / "notes.txt") << "the user's";
    const auto second = export_folder(which, project, output);
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_NE(*second, output / "Demo");
    EXPECT_EQ(names_in(output), (std::set<std::string>{"Demo", second->filename().string()}));
    expect_exported(which, *second);
    EXPECT_EQ(read_text(output / "Demo" / "notes.txt"), "the user's");

    export_as_the_case_says(which,
                            {"a folder made at the name once the file system refused the rename",
                             {refused_then_planted<true>, system.link, system.rename}, "File exists (os error 17)", true},
                            project, fresh_output());
    export_as_the_case_says(which,
                            {"the reservation filled before the rename",
                             {system.rename_noreplace, system.link, filled_then_renamed},
                             "Directory not empty (os error 39)", true},
                            project, fresh_output());
}

INSTANTIATE_TEST_SUITE_P(
    Drives, ExportFolderOnFuse,
    ::testing::Combine(::testing::Values(FuseMount::Kind::Bindfs, FuseMount::Kind::Ntfs),
                       ::testing::Values(FolderExport::Timeline, FolderExport::Recordings)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param) == FuseMount::Kind::Bindfs ? "Bindfs" : "Ntfs") +
               (std::get<1>(info.param) == FolderExport::Timeline ? "Timeline" : "Recordings");
    });

// A drive mounted for all that shows one owner, not the user, for every entry (an NTFS drive
// mounted by the system, a folder bound with its owner forced): the folder the export makes
// there shows that owner too, and is still the export's.
TEST_P(ExportFolderOnFuse, CompletesWhereTheDriveShowsAnotherOwnerForEveryEntry) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a drive for another owner needs root";
    const FuseMount::Kind kind = std::get<0>(GetParam());
    const FolderExport which = std::get<1>(GetParam());
    drive.reset();
    fs::create_directories(dir / "under-one-owner");
    auto mounted =
        FuseMount::mount(kind, kind == FuseMount::Kind::Bindfs ? dir / "under-one-owner" : dir / "one-owner.img",
                         dir / "one-owner", quenda::testing::kUnprivilegedId);
    if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
    const FuseMount one_owner = std::move(std::get<FuseMount>(mounted));
    const fs::path output = one_owner.path() / "out";
    fs::create_directories(output);
    struct stat st {};
    ASSERT_EQ(::stat(output.c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, quenda::testing::kUnprivilegedId) << "the drive shows the user as the owner";

    const auto made = export_folder(which, copied_take(dir.path()), output);
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_EQ(names_in(output), std::set<std::string>{"Demo"}) << "the export left something beside its folder";
    expect_exported(which, *made);
}

// ------------------------------------------------------------------ another account's swap

using quenda::util::directory::HiddenMoment;
using quenda::util::directory::ScopedHiddenEntryWatch;

enum class SwappedExport { Timeline, Recordings, Video };

// Every entry under `folder`, links not followed: a file's bytes, "/" for a folder, a link as
// where it points.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        if (entry.is_symlink()) entries[name] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory()) entries[name] = "/";
        else entries[name] = read_text(entry.path());
    }
    return entries;
}

struct SwapCase {
    SwappedExport which;
    HiddenMoment moment;
    std::string failure;
    // The link leads to the export's own entry renamed aside, not to the user's.
    bool to_own = false;
};

std::string case_name(const SwapCase& c) {
    const char* exports[] = {"timeline", "recordings", "video"};
    const char* moments[] = {"made", "open", "about to be named", "between the last look and the rename"};
    return std::string(exports[static_cast<int>(c.which)]) + ", " + moments[static_cast<int>(c.moment)] +
           (c.to_own ? ", a link to its own entry" : "");
}

// Another account's swap in an export folder it may write, on a local folder and on the FUSE
// drives a desktop mounts for every user: at a moment the export's hidden folder or file stands
// under its name, that account renames it aside and puts a link to the user's own folder (or
// file) in its place.
class ExportSwappedByAnotherAccount : public ::testing::TestWithParam<std::optional<FuseMount::Kind>> {
protected:
    void SetUp() override {
        quenda::tasks::register_task_types();
        fs::path exports = dir / "local";
        if (const auto kind = GetParam()) {
            fs::create_directories(dir / "under");
            auto mounted = FuseMount::mount(*kind, *kind == FuseMount::Kind::Bindfs ? dir / "under" : dir / "ntfs.img",
                                            dir / "drive");
            if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
            drive.emplace(std::move(std::get<FuseMount>(mounted)));
            exports = drive->path();
            std::error_code ec;
            fs::create_directory_symlink(victim, exports / "can-link", ec);
            if (ec) GTEST_SKIP() << "the drive makes no links: " << ec.message();
            fs::remove(exports / "can-link");
        }
        output = exports / "out";
        fs::create_directories(output);
        fs::create_directories(victim);
        std::ofstream(victim / "project.xml") << "the user's own document";
        std::ofstream(victim / "S1_T1_Screen_Microphone.mp4") << "the user's own recording";
        const fs::path screen = made.h264("mp4", {.width = 160, .height = 120, .fps = 30, .seconds = 0.5}, false);
        const fs::path mic = made.wav({.seconds = 0.5});
        ExportProject p;
        p.scene("s", "O")
            .take("s", "t", 1.0)
            .source("scr", "Screen", SourceKind::Screen{false})
            .source("mic", "Microphone", SourceKind::Microphone{})
            .clip("s", "t", "c-scr", screen, {MediaTrack::Video}, "scr", 0.0, 0.5)
            .clip("s", "t", "c-mic", mic, {MediaTrack::Audio}, "mic", 0.0, 0.5);
        project = p.build();
    }

    // The export's failure, or nothing when it completed.
    std::optional<std::string> run_export(SwappedExport which) {
        if (which == SwappedExport::Video) {
            WorkerContext worker;
            // A quarter of the render target's size: the swap, not the picture, is what is looked at.
            ExportVideoTaskArgs args{project, output / "Demo.mp4", VideoEncoderKind::HardwareLegacy, 0.25, 30};
            const VideoOutcome done = rt::block_on(video::run(std::move(args), worker.context));
            if (done) return std::nullopt;
            return text_of(done.error());
        }
        auto context = std::make_shared<FractionContext>();
        std::expected<void, task::TaskError> done;
        if (which == SwappedExport::Timeline) {
            auto ran = rt::block_on(timeline_export::run(ExportTimelineTaskArgs{project, output}, context));
            if (!ran) done = std::unexpected(ran.error());
        } else {
            auto ran = rt::block_on(recordings::run(
                ExportRecordingsTaskArgs{project, output, ExportRecordingsOptions{true}, VideoEncoderKind::Hardware},
                context));
            if (!ran) done = std::unexpected(ran.error());
        }
        if (done) return std::nullopt;
        return text_of(done.error());
    }

    static std::string text_of(const task::TaskError& error) {
        return error.other_message() ? *error.other_message() : error.to_string();
    }

    MediaFixtures made;
    TempDir dir;
    std::optional<FuseMount> drive;
    const fs::path victim = dir / "users-own";
    fs::path output;
    Project project;
};

// Nothing of the user's is written or replaced through the link: the export fails saying its
// entry was replaced, names nothing (a link swapped in between the last look and the rename
// takes the export's name, and is found there), and leaves the link as it was; what it made
// and could reach through its descriptor (its folder, renamed aside) it empties. A link to its
// own entry is no more its entry than any other.
TEST_P(ExportSwappedByAnotherAccount, WritesNothingThroughTheLinkAndFailsLeavingIt) {
    const std::string folder_replaced = "the folder being built was replaced";
    const std::string file_replaced = "Failed to move the exported video into place: the file being written was replaced";
    const SwapCase cases[] = {
        {SwappedExport::Timeline, HiddenMoment::Made, folder_replaced},
        {SwappedExport::Timeline, HiddenMoment::Opened, folder_replaced},
        {SwappedExport::Timeline, HiddenMoment::Naming, folder_replaced},
        {SwappedExport::Recordings, HiddenMoment::Made, folder_replaced},
        {SwappedExport::Recordings, HiddenMoment::Opened, folder_replaced},
        {SwappedExport::Recordings, HiddenMoment::Naming, folder_replaced},
        {SwappedExport::Video, HiddenMoment::Opened, file_replaced},
        {SwappedExport::Video, HiddenMoment::Naming, file_replaced},
        {SwappedExport::Timeline, HiddenMoment::Renaming, folder_replaced},
        {SwappedExport::Recordings, HiddenMoment::Renaming, folder_replaced},
        {SwappedExport::Video, HiddenMoment::Renaming, file_replaced},
        {SwappedExport::Timeline, HiddenMoment::Naming, folder_replaced, true},
        {SwappedExport::Recordings, HiddenMoment::Naming, folder_replaced, true},
        {SwappedExport::Video, HiddenMoment::Naming, file_replaced, true},
    };
    const std::map<std::string, std::string> before = snapshot(victim);
    for (const SwapCase& c : cases) {
        SCOPED_TRACE(case_name(c));
        const bool video = c.which == SwappedExport::Video;
        std::optional<fs::path> hidden;
        fs::path target;
        std::optional<std::string> outcome;
        {
            const ScopedHiddenEntryWatch watch([&](const fs::path& at, HiddenMoment moment) {
                if (moment != c.moment || hidden) return;
                hidden = at;
                const fs::path aside = at.string() + ".aside";
                target = c.to_own ? aside : video ? victim / "S1_T1_Screen_Microphone.mp4" : victim;
                fs::rename(at, aside);
                fs::create_symlink(target, at);
            });
            outcome = run_export(c.which);
        }
        ASSERT_TRUE(hidden) << "the moment never came";
        ASSERT_TRUE(outcome) << "the export completed";
        EXPECT_EQ(*outcome, c.failure);
        EXPECT_EQ(snapshot(victim), before) << "the user's own files were written through the link";
        const fs::path aside = hidden->string() + ".aside";
        // Renamed in the instant after the last look, the link has the export's name.
        const fs::path link =
            c.moment == HiddenMoment::Renaming ? output / (video ? "Demo.mp4" : "Demo") : *hidden;
        EXPECT_EQ(names_in(output), (std::set<std::string>{link.filename().string(), aside.filename().string()}))
            << "something took the export's name";
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link), target) << "the link was changed";
        if (!video) {
            EXPECT_TRUE(names_in(aside).empty()) << "the folder built was not emptied";
        }
        fs::remove(link);
        fs::remove_all(aside);
    }
    // The same export with nobody else about completes there.
    for (const SwappedExport which : {SwappedExport::Timeline, SwappedExport::Recordings, SwappedExport::Video}) {
        const std::optional<std::string> failure = run_export(which);
        EXPECT_FALSE(failure) << *failure;
    }
    const std::set<std::string> exported = names_in(output);
    EXPECT_EQ(exported.size(), 3u);
    EXPECT_TRUE(exported.contains("Demo") && exported.contains("Demo.mp4"));
    EXPECT_EQ(snapshot(victim), before);
}

// Anyone may write in the folder being built on some drives (ntfs-3g shows every entry open to
// all): a link put there at the name of a file the export is about to make is never opened. The
// export fails, and the user's file behind the link stays as it was.
TEST_P(ExportSwappedByAnotherAccount, ALinkPlantedInTheBuildingFolderIsNeverWrittenThrough) {
    const std::map<std::string, std::string> before = snapshot(victim);
    for (const SwappedExport which : {SwappedExport::Timeline, SwappedExport::Recordings}) {
        const std::string name = which == SwappedExport::Timeline ? "project.xml" : "S1_T1_Screen_Microphone.mp4";
        SCOPED_TRACE(name);
        bool planted = false;
        std::optional<std::string> outcome;
        {
            const ScopedHiddenEntryWatch watch([&](const fs::path& at, HiddenMoment moment) {
                if (moment != HiddenMoment::Opened || planted) return;
                planted = true;
                fs::create_symlink(victim / name, at / name);
            });
            outcome = run_export(which);
        }
        ASSERT_TRUE(planted) << "the folder was never open";
        EXPECT_EQ(snapshot(victim), before) << "the user's own file was written through the link";
        ASSERT_TRUE(outcome) << "the export completed";
        EXPECT_EQ(*outcome, "File exists (os error 17)");
        EXPECT_TRUE(names_in(output).empty()) << "the export left its folder";
    }
}

// What another account may do at the building folder's name between its making and its opening.
struct PlantedFolder {
    const char* name;
    SwappedExport which;
    // Put in the place of the export's "medias", not of the folder being built.
    bool medias;
    bool others;
    bool holding;
};

// The folder planted at `at`: another account's open to all (when `others`), else the user's;
// holding a file of its own (when `holding`). Whether it shows as planted: a drive that shows
// one owner for every entry keeps none given.
bool plant_folder(const fs::path& at, const PlantedFolder& c) {
    fs::create_directory(at);
    if (c.holding) std::ofstream(at / "theirs") << "someone else's";
    if (!c.others) return true;
    const uid_t other = quenda::testing::kUnprivilegedId;
    if (c.holding && ::chown((at / "theirs").c_str(), other, other) != 0) return false;
    if (::chmod(at.c_str(), 0777) != 0 || ::chown(at.c_str(), other, other) != 0) return false;
    struct stat st {};
    return ::stat(at.c_str(), &st) == 0 && st.st_uid == other;
}

// A real folder (not a link) put at the hidden name between its making and its opening, in an
// export folder another account may write (a shared folder, a drive mounted for all): one of
// another account's, or any that holds something, is never taken as the export's. The export
// fails, writes nothing into it, and leaves it as it was; where the drive shows one owner for
// every entry, only the folder that holds something can be told.
TEST_P(ExportSwappedByAnotherAccount, AFolderPutAtTheNameBeforeItIsOpenIsNeverTheExports) {
    std::vector<PlantedFolder> cases = {
        {"the user's folder holding a file", SwappedExport::Timeline, false, false, true},
        {"the user's folder holding a file", SwappedExport::Recordings, false, false, true},
        {"the user's medias holding a file", SwappedExport::Timeline, true, false, true},
    };
    const bool root = ::geteuid() == 0;
    if (root) {
        cases.insert(cases.end(), {
                                      {"another account's empty folder", SwappedExport::Timeline, false, true, false},
                                      {"another account's empty folder", SwappedExport::Recordings, false, true, false},
                                      {"another account's empty medias", SwappedExport::Timeline, true, true, false},
                                      {"another account's folder holding a file", SwappedExport::Timeline, false,
                                       true, true},
                                      {"another account's folder holding a file", SwappedExport::Recordings, false,
                                       true, true},
                                  });
    }
    for (const PlantedFolder& c : cases) {
        SCOPED_TRACE(std::string(c.which == SwappedExport::Timeline ? "timeline, " : "recordings, ") + c.name);
        std::optional<fs::path> planted;
        bool shown = false;
        std::optional<std::string> outcome;
        {
            const ScopedHiddenEntryWatch watch([&](const fs::path& at, HiddenMoment moment) {
                if (moment != HiddenMoment::Made || planted || c.medias != (at.filename() == "medias")) return;
                planted = at;
                fs::rename(at, at.string() + ".aside");
                shown = plant_folder(at, c);
            });
            outcome = run_export(c.which);
        }
        ASSERT_TRUE(planted) << "the moment never came";
        const fs::path building = c.medias ? planted->parent_path() : *planted;
        const fs::path aside = planted->string() + ".aside";
        if (!shown && !c.holding) {
            // Nothing tells this folder from the one made: the export may take it.
            fs::remove_all(output);
            fs::create_directories(output);
            continue;
        }
        ASSERT_TRUE(outcome) << "the export completed";
        EXPECT_EQ(*outcome, "the folder being built was replaced");
        if (c.medias) {
            // The folder being built stays too: it holds what it may not empty.
            EXPECT_EQ(names_in(output), std::set<std::string>{building.filename().string()});
            EXPECT_EQ(names_in(building), (std::set<std::string>{"medias", aside.filename().string()}));
        } else {
            EXPECT_EQ(names_in(output), (std::set<std::string>{building.filename().string(), aside.filename().string()}))
                << "something took the export's name";
        }
        ASSERT_TRUE(fs::is_directory(fs::symlink_status(*planted)));
        if (c.holding) {
            EXPECT_EQ(names_in(*planted), std::set<std::string>{"theirs"}) << "the folder was written into";
            EXPECT_EQ(read_text(*planted / "theirs"), "someone else's");
        } else {
            EXPECT_TRUE(names_in(*planted).empty()) << "the folder was written into";
        }
        if (shown && c.others) {
            struct stat st {};
            ASSERT_EQ(::stat(planted->c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, quenda::testing::kUnprivilegedId);
            EXPECT_EQ(st.st_mode & 07777, 0777u);
        }
        fs::remove_all(output);
        fs::create_directories(output);
    }
    if (!root) GTEST_SKIP() << "the rows of another account's folder need root, to give a folder to another user";
}

INSTANTIATE_TEST_SUITE_P(Folders, ExportSwappedByAnotherAccount,
                         ::testing::Values(std::nullopt, FuseMount::Kind::Bindfs, FuseMount::Kind::Ntfs),
                         [](const auto& info) {
                             if (!info.param) return std::string("Local");
                             return std::string(*info.param == FuseMount::Kind::Bindfs ? "Bindfs" : "Ntfs");
                         });

}  // namespace
