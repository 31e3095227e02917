// A real camera when the machine has one: its first frame arrives through a session.

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include <quenda/rt/broadcast.hpp>
#include <quenda/rt/future.hpp>
#include <quenda/shared_pool/producer.hpp>

#include "camera/camera_session.hpp"
#include "v4l2/v4l2_camera.hpp"

namespace {

namespace capture = quenda::capture;
namespace rt = quenda::rt;

TEST(V4l2Camera, FirstDeviceStreamsAFrame) {
    auto cameras = capture::v4l2::make_camera_enumerator()->enumerate();
    ASSERT_TRUE(cameras) << cameras.error().detailed();
    capture::SourceRef first;
    // Any camera that could be opened and offers a format, whatever its size and rate.
    for (const auto& c : *cameras) {
        const auto camera = std::dynamic_pointer_cast<const capture::camera::CameraSource>(c);
        if (camera && camera->has_device() && !camera->native_types().empty()) {
            first = c;
            break;
        }
    }
    if (!first) GTEST_SKIP() << "no camera device on this machine";
    capture::CaptureConfiguration config;
    config.preferred_video_formats = {quenda::sample::VideoSampleFormat::NV12};
    config.cameras.push_back({first, {}, {}});
    auto [samples, frames] = rt::broadcast::channel<capture::CaptureSamplePacket>(8);
    auto [errors, failures] = rt::broadcast::channel<capture::CaptureErrorPacket>(8);
    auto pool = quenda::shared_pool::SharedMemoryProducerPool::create(
        {.reuse_delay_ms = 0, .scope = "capturev4l2test" + std::to_string(::getpid())});
    auto sessions = capture::camera::start_camera_sessions(config, std::move(samples), std::move(errors), pool);
    ASSERT_TRUE(sessions) << sessions.error().detailed();
    ASSERT_TRUE((*sessions)[0]->send_start_signal());
    auto packet = rt::blocking_wait(frames.recv());
    ASSERT_TRUE(packet);
    (*sessions)[0]->send_stop_signal();
    EXPECT_GT(std::get<quenda::sample::VideoSampleRef>(packet->sample)->width(), 0u);
    auto ended = rt::blocking_wait(failures.recv());
    EXPECT_FALSE(ended);
}

}  // namespace
