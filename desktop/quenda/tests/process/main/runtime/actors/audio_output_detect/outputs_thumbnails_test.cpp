// The audio output detect actor over a real "audio_output_detect" child and the PulseAudio
// daemon, with the real store and command actor; the "source_thumbnail" body on the Xvfb
// monitor and its conversion of captured pixels.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/rt/rt.hpp>
#include <quenda/sample/memory_sample.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/store/testing/environment.hpp>
#include <quenda/store/model/tasks.hpp>
#include <quenda/testing/child_process.hpp>
#include <quenda/testing/pulse_daemon.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/testing/xvfb.hpp>
#include <quenda/thumbnail/image.hpp>

#include <quenda/app_testing/capture_rig.hpp>
#include "ipc/manager.hpp"
#include "process/main/runtime/actors/audio_output_detect/audio_output_detect_actor.hpp"
#include "process/main/runtime/actors/command/command_actor.hpp"
#include "tasks/source_thumbnail/source_thumbnail.hpp"
#include "process/main/runtime/actors/cache/cache_actor.hpp"
#include "process/main/runtime/actors/source_thumbnail/source_thumbnail_handler.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"

namespace rt = quenda::rt;
namespace store = quenda::store;
namespace ipc = quenda::ipc;
namespace aod = quenda::process::main::runtime::actors::audio_output_detect;
namespace command = quenda::process::main::runtime::actors::command;
namespace thumb = quenda::tasks::source_thumbnail;
namespace thumbnail_actor = quenda::process::main::runtime::actors::source_thumbnail;
using quenda::sample::testing::MemorySample;
using quenda::shared_pool::VideoSampleFormat;

namespace {

// ---------------------------------------------------------------- thumbnails

// A 3 × 2 picture in the given order of bytes, each row padded to `stride` bytes.
std::shared_ptr<MemorySample> picture(VideoSampleFormat format, std::uint32_t stride) {
    // Each value names its place: the tens rise along the row and channels, and the second row is
    // one higher, so a swapped channel, pixel or row changes the result.
    const std::uint8_t rgb[2][3][3] = {{{10, 20, 30}, {40, 50, 60}, {70, 80, 90}},
                                       {{11, 21, 31}, {41, 51, 61}, {71, 81, 91}}};
    // The filler 0xEE stays in the padding. With a stride of 20, each row has 12 bytes of pixels
    // and 8 of filler, which must not reach the RGB output.
    std::vector<std::uint8_t> bytes(std::size_t{stride} * 2, 0xEE);
    for (std::size_t y = 0; y < 2; ++y)
        for (std::size_t x = 0; x < 3; ++x) {
            // Rows start at multiples of the stride, not of the width: with stride 20, the last
            // pixel (x = 2, y = 1) starts at byte 20 + 8 = 28.
            std::uint8_t* pixel = &bytes[y * stride + x * 4];
            const bool bgra = format == VideoSampleFormat::BGRA;
            pixel[0] = bgra ? rgb[y][x][2] : rgb[y][x][0];
            pixel[1] = rgb[y][x][1];
            pixel[2] = bgra ? rgb[y][x][0] : rgb[y][x][2];
            // The fourth byte has a value found nowhere in the expected pixels, so a conversion
            // that kept it would show.
            pixel[3] = 0x7F;
        }
    return std::make_shared<MemorySample>(3, 2, quenda::time::Time{0, 1}, format,
                                          quenda::sample::testing::MemoryPlanes{{std::move(bytes), stride}});
}

TEST(SourceThumbnail, BothByteOrdersAndPaddedRowsGiveTheSameRgb) {
    const std::vector<std::uint8_t> expected = {10, 20, 30, 40, 50, 60, 70, 80, 90, 11, 21, 31, 41, 51, 61, 71, 81, 91};
    // 12 is exactly three pixels of four bytes, so the rows touch; 20 leaves a gap after each row.
    for (const std::uint32_t stride : {12u, 20u}) {
        auto bgra = thumb::rgb_pixels(*picture(VideoSampleFormat::BGRA, stride));
        auto rgba = thumb::rgb_pixels(*picture(VideoSampleFormat::RGBA, stride));
        ASSERT_TRUE(bgra && rgba);
        EXPECT_EQ(*bgra, expected) << stride;
        EXPECT_EQ(*rgba, expected) << stride;
    }
    // The refusal comes from the format, and its text names it.
    const MemorySample nv12(2, 2, quenda::time::Time{0, 1}, VideoSampleFormat::NV12, {{std::vector<std::uint8_t>(6), 2}});
    auto refused = thumb::rgb_pixels(nv12);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Unsupported format: NV12");
    // A plane too short for its picture is refused, not read past.
    const MemorySample short_plane(3, 2, quenda::time::Time{0, 1}, VideoSampleFormat::BGRA,
                                   {{std::vector<std::uint8_t>(16), 12}});
    // Two rows of 12 bytes need 24, but the plane holds 16, so it ends four bytes into the second
    // row.
    EXPECT_FALSE(thumb::rgb_pixels(short_plane));
}

TEST(SourceThumbnail, TheRgbPngDecodesBackToItsPixels) {
    auto rgb = thumb::rgb_pixels(*picture(VideoSampleFormat::BGRA, 20));
    ASSERT_TRUE(rgb);
    auto png = thumb::encode_png(*rgb, 3, 2);
    ASSERT_TRUE(png) << png.error().message();
    auto decoded = quenda::thumbnail::decode_rgba_image(*png);
    ASSERT_TRUE(decoded) << decoded.error().message();
    ASSERT_EQ(decoded->width, 3u);
    ASSERT_EQ(decoded->height, 2u);
    // The decoder gives four bytes per pixel and the source has three, hence the two different
    // steps. The decoded alpha is not compared.
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(decoded->pixels[i * 4 + c], (*rgb)[i * 3 + c]);
}

// Taking the id by value keeps it in the coroutine's frame, so it does not depend on the caller's
// string while the task is suspended.
rt::Task<std::expected<store::SourceThumbnailTaskResult, quenda::task::TaskError>> thumbnail_of(std::string id) {
    auto running = thumb::run(store::SourceThumbnailTaskArgs{std::move(id)}, nullptr);
    co_return co_await std::move(running);
}

TEST(SourceThumbnail, AMonitorGivesAPngAtHalfItsSizeAndOtherSourcesFail) {
    (void)capture_rig::xvfb();
    quenda::testing::PulseDaemon daemon;
    ASSERT_TRUE(daemon.ready());
    auto runtime = rt::Runtime::multi_thread(1, "thumbnail-test");
    ASSERT_TRUE(runtime);
    auto png = runtime->block_on(thumbnail_of("QA-1"));
    ASSERT_TRUE(png) << png.error().to_string();
    auto decoded = quenda::thumbnail::decode_rgba_image(png->data);
    ASSERT_TRUE(decoded) << decoded.error().message();
    // The halves are whole-number divisions, and both sides are checked so that a picture scaled
    // along one side only would fail.
    EXPECT_EQ(decoded->width, capture_rig::kMonitorWidth / 2);
    EXPECT_EQ(decoded->height, capture_rig::kMonitorHeight / 2);

    auto unknown = runtime->block_on(thumbnail_of("no-such-source"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "other Source not found");
    // A microphone is a source that can be found but has no picture, so its error differs from
    // that of the unknown id above.
    auto microphone = runtime->block_on(thumbnail_of(capture_rig::kMicrophoneId));
    ASSERT_FALSE(microphone);
    EXPECT_EQ(microphone.error().to_string(), "other Source is not a NativeScreenSource");
}

// Starting the manager inside a coroutine makes the call run on the test's runtime instead of on
// the bare test thread.
rt::Task<quenda::base::Result<ipc::IpcManagerHandle>> start_thumbnail_ipc() {
    co_return ipc::IpcManager::start(ipc::IpcAddress::name("test-source-thumbnails.sock"));
}

// The handler is borrowed by pointer and must outlive the request; the test keeps it on its stack
// while block_on waits.
rt::Task<quenda::window::ResourceResult<quenda::window::ResourceResponse>> ask(
    const thumbnail_actor::SourceThumbnailRequestHandler* handler, quenda::window::ResourceRequest request) {
    auto handling = handler->handle(std::move(request));
    co_return co_await std::move(handling);
}

// Wires the chain behind the handler: the task actor gets the IPC manager, the cache actor and the
// rig's command sender, and the handler gets the task actor. The rig's sender is handed out before
// the rig is started. The cache folder and the rig are borrowed, so the caller has to keep both
// for as long as the actors run.
rt::Task<thumbnail_actor::SourceThumbnailRequestHandler> start_handler(ipc::IpcManagerHandle ipc,
                                                                       quenda::testing::TempDir* cache,
                                                                       capture_rig::CommandRig* rig) {
    auto cache_actor = quenda::process::main::runtime::actors::cache::init_cache_actor({cache->path(), "1", "test"});
    auto tasks = quenda::process::main::runtime::actors::task::init_task_actor(std::move(ipc), cache_actor, rig->sender());
    rig->start();
    co_return thumbnail_actor::SourceThumbnailRequestHandler(std::move(tasks));
}

// The page's request, answered by a task in a real task-worker child.
TEST(SourceThumbnail, ThePagesRequestAnswersAPngOrTheTasksError) {
    (void)capture_rig::xvfb();
    quenda::testing::PulseDaemon daemon;
    ASSERT_TRUE(daemon.ready());
    auto runtime = rt::Runtime::multi_thread(2, "thumbnail-handler");
    ASSERT_TRUE(runtime);
    auto manager = runtime->block_on(start_thumbnail_ipc());
    ASSERT_TRUE(manager) << manager.error().detailed();
    quenda::testing::TempDir cache;
    capture_rig::CommandRig rig{store::StoreManager(store::testing::fixed_environment())};
    const auto handler = runtime->block_on(start_handler(*manager, &cache, &rig));
    // The handler is chosen by the exact tag, and the empty parts do not matter to that choice. A
    // request without an id is therefore accepted here and refused later, in the first case below.
    EXPECT_TRUE(handler.can_handle({"source_thumbnail", {}}));
    EXPECT_FALSE(handler.can_handle({"thumbnail", {}}));

    auto answer = runtime->block_on(ask(&handler, {"source_thumbnail", {capture_rig::kMonitorId}}));
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->content_type, "image/png");
    // get_if gives null when the body is of another kind, so the check below stops the test before
    // the bytes are read.
    const auto* bytes = std::get_if<quenda::window::ResourceBody::Bytes>(&answer->body.value);
    ASSERT_NE(bytes, nullptr);
    auto decoded = quenda::thumbnail::decode_rgba_image(bytes->bytes);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->width, capture_rig::kMonitorWidth / 2);

    struct Case {
        std::vector<std::string> parts;
        std::uint16_t status;
        std::string message;
    };
    // A request without an id is the caller's mistake and answers 400. The other two reach the
    // task, and its failures answer 500.
    const std::vector<Case> cases = {
        {{}, 400, "Missing 'source_id' parameter"},
        {{"no-such-source"}, 500, "Source not found"},
        {{capture_rig::kCameraId}, 500, "Source is not a NativeScreenSource"},
    };
    for (const auto& c : cases) {
        auto failed = runtime->block_on(ask(&handler, {"source_thumbnail", c.parts}));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().status(), c.status);
        // The task's text is searched for inside the message, so wording added around it on the
        // way back from the child does not matter.
        EXPECT_NE(failed.error().message().find(c.message), std::string::npos) << failed.error().message();
    }
    // The rig is stopped while the runtime still exists to run its stop() task.
    runtime->block_on(rig.stop());
}

// ---------------------------------------------------------------- audio outputs

rt::Task<quenda::base::Result<ipc::IpcManagerHandle>> start_outputs_ipc() {
    co_return ipc::IpcManager::start(ipc::IpcAddress::name("test-audio-outputs.sock"));
}

// The handle is put into the rig before start(), so whatever start() sets going finds it already
// there.
rt::Task<aod::AudioOutputDetectActorHandle> start_outputs(ipc::IpcManagerHandle ipc, capture_rig::CommandRig* rig) {
    auto handle = aod::init_audio_output_detect_actor(std::move(ipc), rig->sender());
    rig->audio_output_detect = handle;
    rig->start();
    co_return handle;
}

// A successful status tells only that the request was queued. What the actor then does with it has
// to be read from the log or the store.
rt::Task<quenda::base::Status> refresh(aod::AudioOutputDetectActorHandle handle) {
    auto sending = handle.refresh();
    co_return co_await std::move(sending);
}

// The kernel separates the arguments in cmdline with NUL bytes, which become spaces so that the
// text reads as one line. If the process is gone the file cannot be opened and the result is
// empty.
std::string command_line_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

TEST(AudioOutputs, EveryReportIsStoredARefreshRescansAndAGoneChildEndsTheActor) {
    quenda::testing::PulseDaemon daemon;
    ASSERT_TRUE(daemon.ready());
    auto runtime = rt::Runtime::multi_thread(2, "outputs-test");
    ASSERT_TRUE(runtime);
    auto manager = runtime->block_on(start_outputs_ipc());
    ASSERT_TRUE(manager) << manager.error().detailed();
    capture_rig::CommandRig rig{store::StoreManager(store::testing::fixed_environment())};
    // Log lines are counted, and other tests in the same process may have left some, so the count
    // before the actor starts is the baseline.
    const std::size_t reports_before = capture_rig::log_count("Audio output devices updated:");
    auto handle = runtime->block_on(start_outputs(*manager, &rig));
    // Returns a copy of the list, so the read lock is held only for the length of the call. The
    // blocking read is made from the test's own thread, not from a runtime worker.
    const auto devices = [&] { return rig.store_manager.store()->blocking_read()->root.app.audio_output_devices; };
    // Polls up to 600 times with naps of 50 ms, so a condition gets about 30 seconds before the
    // test gives up. The actors keep running on the runtime's workers between the looks.
    const auto eventually = [&](const std::function<bool()>& condition) {
        for (int i = 0; i < 600; ++i) {
            if (condition()) return true;
            runtime->block_on(capture_rig::nap(std::chrono::milliseconds(50)));
        }
        return false;
    };

    // The first report: the daemon's null sink, the default output.
    ASSERT_TRUE(eventually([&] { return !devices().empty(); }));
    // Kept for the comparison after the rescan.
    const auto listed = devices();
    EXPECT_TRUE(std::ranges::any_of(listed, [](const store::AudioOutputDevice& d) { return d.is_default; }));
    const auto child = quenda::testing::child_with("audio_output_detect");
    ASSERT_TRUE(child);
    // The child's command line must not carry the GPU switch.
    EXPECT_EQ(command_line_of(*child).find("--enable-gpu"), std::string::npos);

    // A refresh asks the child for a rescan (it reports only a changed list).
    EXPECT_GE(capture_rig::log_count("Audio output devices updated:"), reports_before + 1);
    // Read before the refresh is sent; a count taken afterwards might already include the new
    // line.
    const std::size_t rescans = capture_rig::log_count("Explicit rescan of output devices requested");
    ASSERT_TRUE(runtime->block_on(refresh(handle)));
    ASSERT_TRUE(eventually([&] {
        return capture_rig::log_count("Explicit rescan of output devices requested") == rescans + 1;
    }));
    // Nothing was plugged in or out, so the rescan must leave the stored list as it was.
    EXPECT_EQ(devices(), listed);

    // Once the child is gone, the next refresh ends the actor; later ones fail at the queue.
    ::kill(*child, SIGKILL);
    // The refresh below must wait until the closed handle is noticed. Sent earlier, it could still
    // meet a service that looks alive.
    ASSERT_TRUE(eventually([&] { return capture_rig::log_count("Audio output detect service handle closed") >= 1; }));
    const std::size_t failures = capture_rig::log_count("Failed to initialize audio output detect actor: ");
    // This one still succeeds, since the actor is there to take it from the queue. The failure
    // comes only when the actor tries to use the dead service, and shows in the log.
    ASSERT_TRUE(runtime->block_on(refresh(handle)));
    ASSERT_TRUE(eventually([&] {
        return capture_rig::log_count("Failed to initialize audio output detect actor: ") == failures + 1;
    }));
    EXPECT_NE(capture_rig::log_text().find("service is already terminated"), std::string::npos);
    // By now the actor has ended, so the request cannot be queued and the failure reaches the
    // caller.
    EXPECT_FALSE(runtime->block_on(refresh(handle)));
    // A child found here would mean that the actor had started a replacement.
    EXPECT_FALSE(quenda::testing::child_with("audio_output_detect"));
    runtime->block_on(rig.stop());
}

}  // namespace
