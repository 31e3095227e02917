// The main process whole, as the main window's page drives it: live previews of the Xvfb
// monitor, the synthetic camera and the daemon's sine microphone through one capture child,
// a restart, a killed child recovered, the audio outputs rescanned and a monitor's still.

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/json/json.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/testing/child_process.hpp>
#include <quenda/thumbnail/image.hpp>

#include <quenda/app_testing/capture_rig.hpp>
#include <quenda/app_testing/e2e_rig.hpp>
#include <quenda/app_testing/test_parent.hpp>

namespace {

namespace store = quenda::store;
namespace K = store::variants::CommandKind;
using capture_rig::kCameraId;
using capture_rig::kMicrophoneId;
using capture_rig::kMonitorId;
using quenda::e2e::eventually;
using quenda::e2e::kMainWindow;

// The sources as the register request takes them. The unregister request at the end of the first
// test names the same three by id alone, so a source added here has to be added there too, or the
// child would still have a preview to serve.
std::vector<store::SourceSpec> previewed() {
    return {{kMonitorId, std::nullopt}, {kCameraId, std::nullopt}, {kMicrophoneId, std::nullopt}};
}

// Looks afresh at each call, so two calls can tell a restarted child from the old one by its pid.
// Empty when there is no such child.
std::optional<pid_t> capture_child() { return quenda::testing::child_with("local_capture"); }

// The stages build on each other: each starts from the child and the ready sources that the one
// before left. Commands go in through send, and their effects are polled for, since they come
// about in other processes.
TEST(EndToEnd, TheMainWindowPreviewsItsSourcesThroughOneChildThatRestartsAndRecovers) {
    quenda::e2e::Rig rig;
    rig.send({K::RequestSourcesPreviewRegister{previewed(), "main"}});

    // Frames under the monitor's and the camera's ids, three ready sources, the microphone's
    // levels told to the main window.
    ASSERT_TRUE(eventually([&] {
        // Both ids are looked up in one copy of the map. Once this wait has passed, at() below
        // finds its keys instead of throwing.
        const auto frames = rig.frames();
        return frames.contains(kMonitorId) && frames.contains(kCameraId);
    })) << "no frames of the monitor and the camera";
    EXPECT_EQ(rig.frames().at(kMonitorId)->width, capture_rig::kMonitorWidth);
    EXPECT_EQ(rig.frames().at(kCameraId)->width, capture_rig::kCameraWidth);
    // The microphone gives no frames, so the wait above says nothing of it; the count of three
    // takes it in.
    ASSERT_TRUE(eventually([&] { return rig.state().root.capture.ready_sources.size() == 3; }))
        << "the three sources were never ready";
    const auto heard = [&] {
        const auto events = rig.page_events(kMainWindow);
        // One event is enough, but it must be the microphone's and its peak must be above 0.01, so
        // a silent level of 0 does not pass. For events of other kinds get_if gives null.
        return std::ranges::any_of(events, [](const store::MainEventPayload& event) {
            const auto* level = event.get_if<store::MainEventPayload::AudioStatsUpdate>();
            return level != nullptr && level->source_id == kMicrophoneId && level->peak > 0.01F;
        });
    };
    ASSERT_TRUE(eventually(heard)) << "the main window was never told the microphone's levels";

    // A restart asked by the page: a new child, and the previews go on.
    const auto first = capture_child();
    ASSERT_TRUE(first);
    rig.send({K::RequestCaptureRestart{}});
    ASSERT_TRUE(eventually([&] {
        // Between the old child's end and the new one's start there may be no child at all; that
        // counts as not yet, as does the old pid.
        const auto now = capture_child();
        return now && *now != *first;
    })) << "no new capture child after the restart";
    const auto second = capture_child();
    ASSERT_TRUE(second);
    ASSERT_TRUE(eventually([&] { return rig.state().root.capture.ready_sources.size() == 3; }))
        << "the three sources were never ready after the restart";
    // A frame from before the restart is still in the map, so its presence proves nothing; a
    // changed address shows that a new one has come in. The pointer is only compared, never read
    // through, as its frame may be gone by then.
    const auto* before = rig.frames().at(kCameraId).get();
    ASSERT_TRUE(eventually([&] { return rig.frames().at(kCameraId).get() != before; }))
        << "no camera frame after the restart";

    // A killed child is stored as one crash; the page's restart recovers it.
    ::kill(*second, SIGKILL);
    // SIGKILL cannot be caught, so the child has no chance to report its own end: the error has to
    // come from the process that watched it.
    ASSERT_TRUE(eventually([&] { return !rig.state().root.capture.errors.empty(); }))
        << "the killed child's crash was never stored";
    const auto errors = rig.state().root.capture.errors;
    // One child served three sources, yet its death must count once, not once for each source. The
    // ASSERT also guards front() below.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.front().category, store::CaptureErrorCategory{store::CaptureErrorCategory::ServiceCrashed{}});
    rig.send({K::RequestCaptureRestart{}});
    ASSERT_TRUE(eventually([&] {
        // One copy of the state, so that the cleared errors and the three ready sources are seen
        // at the same moment.
        const auto capture = rig.state().root.capture;
        return capture.errors.empty() && capture.ready_sources.size() == 3 && capture_child().has_value();
    })) << "the restart never recovered the crashed capture";
    const auto* recovered = rig.frames().at(kMonitorId).get();
    ASSERT_TRUE(eventually([&] { return rig.frames().at(kMonitorId).get() != recovered; }))
        << "no monitor frame after the recovery";

    // The page lets go of every source: the child ends.
    rig.send({K::RequestSourcesPreviewUnregister{{kMonitorId, kCameraId, kMicrophoneId}, "main"}});
    ASSERT_TRUE(eventually([&] { return !capture_child(); })) << "the capture child never ended";
}

TEST(EndToEnd, AudioOutputsAreRescannedAndAMonitorsStillIsServedAtHalfSize) {
    quenda::e2e::Rig rig;
    rig.send({K::RequestAppAudioOutputDevicesRefresh{}});
    // The name and the default flag must be found on the same device. The text after << is built
    // only on failure, and so shows the list as it stood when the wait gave up.
    ASSERT_TRUE(eventually([&] {
        const auto devices = rig.state().root.app.audio_output_devices;
        return std::ranges::any_of(devices, [](const store::AudioOutputDevice& device) {
            return device.name == "Null Output" && device.is_default;
        });
    })) << quenda::json::to_text(quenda::json::to_value(rig.state().root.app.audio_output_devices));

    const auto answer = rig.ask(std::string("source_thumbnail/") + kMonitorId);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.header("Content-Type"), "image/png");
    // A view into answer.body, not a copy, so answer has to outlive the decoding.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(answer.body.data());
    auto decoded = quenda::thumbnail::decode_rgba_image(std::span<const std::uint8_t>(bytes, answer.body.size()));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->width, capture_rig::kMonitorWidth / 2);
    EXPECT_EQ(decoded->height, capture_rig::kMonitorHeight / 2);
}

}  // namespace

// Must come before the tests: the rig starts this same program as its children. A result of 0 or
// more is a child's exit status; a negative one means that this is the parent, which runs the
// tests.
int main(int argc, char** argv) {
    if (const int child = quenda::e2e::run_child(argc, argv); child >= 0) return child;
    return service_rig::run_test_parent(argc, argv, "e2e-capture-test", capture_rig::log_root);
}
