// Camera sessions over synthetic cameras: the format choice, conversion, and how a session
// ends. The cameras run on a manual clock that moves only when a test moves it, so each session
// reads its first frame at once and waits for a later one only until then.

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/media_testing/fixtures.hpp>

#include <quenda/capture/test_cameras.hpp>
#include <quenda/rt/broadcast.hpp>
#include <quenda/rt/future.hpp>
#include <quenda/shared_pool/producer.hpp>

#include "camera/camera_session.hpp"

namespace {

namespace capture = quenda::capture;
namespace rt = quenda::rt;
namespace shared_pool = quenda::shared_pool;
using capture::testing::SyntheticCameraType;
using quenda::sample::VideoSampleFormat;
using F = VideoSampleFormat;

class CameraSessions : public ::testing::Test {
protected:
    capture::CaptureConfiguration config(std::vector<SyntheticCameraType> types, std::vector<F> preferred) {
        capture::CaptureConfiguration c;
        c.preferred_video_formats = std::move(preferred);
        c.cameras.push_back({capture::testing::synthetic_camera("cam", "Cam", std::move(types), clock), {}, {}});
        return c;
    }
    quenda::base::Result<capture::SessionList<capture::CameraCaptureSession>> start(
        const capture::CaptureConfiguration& c) {
        return capture::camera::start_camera_sessions(c, samples_tx, errors_tx, pool);
    }

    rt::ManualClock clock;
    std::shared_ptr<shared_pool::ProducerPool> pool = shared_pool::SharedMemoryProducerPool::create(
        {.reuse_delay_ms = 0, .scope = "capturecamsession" + std::to_string(::getpid())});
    std::pair<capture::SampleSender, rt::broadcast::Receiver<capture::CaptureSamplePacket>> samples =
        rt::broadcast::channel<capture::CaptureSamplePacket>(8);
    std::pair<capture::ErrorSender, rt::broadcast::Receiver<capture::CaptureErrorPacket>> errors =
        rt::broadcast::channel<capture::CaptureErrorPacket>(8);
    capture::SampleSender& samples_tx = samples.first;
    capture::ErrorSender& errors_tx = errors.first;
};

struct FirstFrame {
    F format;
    std::uint32_t width, height;
    std::vector<std::size_t> planes;
};

TEST_F(CameraSessions, FormatChoiceAndConversion) {
    struct Case {
        const char* what;
        std::vector<SyntheticCameraType> types;
        std::vector<F> preferred;
        FirstFrame expected;
    };
    const std::vector<Case> cases = {
        {"a native NV12 type, unchanged",
         {{"YUYV", 1920, 1080, 30}, {"NV12", 1280, 720, 30}}, {F::NV12, F::BGRA, F::RGBA},
         {F::NV12, 1280, 720, {921'600, 460'800}}},
        {"BGRA from a YUYV-only camera, converted", {{"YUYV", 640, 480, 30}}, {F::BGRA},
         {F::BGRA, 640, 480, {640 * 4 * 480}}},
        {"NV12 from a YUYV-only camera, converted", {{"YUYV", 640, 480, 30}}, {F::NV12},
         {F::NV12, 640, 480, {640 * 480, 640 * 240}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto [samples_out, frames] = rt::broadcast::channel<capture::CaptureSamplePacket>(8);
        auto [errors_out, failures] = rt::broadcast::channel<capture::CaptureErrorPacket>(8);
        auto c_config = config(c.types, c.preferred);
        auto sessions =
            capture::camera::start_camera_sessions(c_config, std::move(samples_out), std::move(errors_out), pool);
        ASSERT_TRUE(sessions) << sessions.error().detailed();
        ASSERT_TRUE((*sessions)[0]->send_start_signal());
        auto packet = rt::blocking_wait(frames.recv());
        ASSERT_TRUE(packet);
        // The stop is seen after the read in progress, which waits for the next period.
        (*sessions)[0]->send_stop_signal();
        clock.advance(std::chrono::seconds(1));
        auto ended = rt::blocking_wait(failures.recv());
        ASSERT_FALSE(ended);
        EXPECT_TRUE(ended.error().is_closed());
        const auto& sample = std::get<quenda::sample::VideoSampleRef>(packet->sample);
        EXPECT_EQ(sample->width(), c.expected.width);
        EXPECT_EQ(sample->height(), c.expected.height);
        const auto planes = sample->data()->planes();
        EXPECT_EQ(planes.format, c.expected.format);
        std::vector<std::size_t> sizes;
        for (const auto& p : planes.planes) sizes.push_back(p.data.size());
        EXPECT_EQ(sizes, c.expected.planes);
        EXPECT_EQ(packet->source->id(), "cam");
    }
}

TEST_F(CameraSessions, NoCompatibleFormatFailsInsideItsWrappers) {
    const std::vector<std::pair<std::vector<SyntheticCameraType>, std::vector<F>>> cases = {
        {{{"YUYV", 1920, 1080, 30}}, {F::RGBA}},
        {{}, {F::NV12, F::BGRA}},
    };
    for (const auto& [types, preferred] : cases) {
        auto sessions = start(config(types, preferred));
        ASSERT_FALSE(sessions);
        EXPECT_EQ(sessions.error().chain(),
                  (std::vector<std::string>{"Failed to create camera from source: Cam",
                                            "Failed to configure format for camera. This may be due to the camera "
                                            "not supporting the requested format",
                                            "No compatible format found"}));
    }
}

TEST_F(CameraSessions, DroppedBeforeItsStartReportsTheClosedChannel) {
    auto failures = errors_tx.subscribe();
    {
        auto sessions = start(config({{"NV12", 1280, 720, 30}}, {F::NV12}));
        ASSERT_TRUE(sessions) << sessions.error().detailed();
    }
    auto packet = rt::blocking_wait(failures.recv());
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->error->to_error().message(), "receiving on a closed channel");
    EXPECT_EQ(packet->source->id(), "cam");
}

// The session's thread holds the last senders: once it ends, both channels close.
TEST_F(CameraSessions, SecondStartStopsAndNoSubscriberEndsQuietly) {
    for (const bool subscribed : {true, false}) {
        SCOPED_TRACE(subscribed ? "second start" : "no subscriber");
        auto [samples_out, frames] = rt::broadcast::channel<capture::CaptureSamplePacket>(8);
        auto [errors_out, failures] = rt::broadcast::channel<capture::CaptureErrorPacket>(8);
        std::optional<rt::broadcast::Receiver<capture::CaptureSamplePacket>> kept(std::move(frames));
        if (!subscribed) kept.reset();
        auto c = config({{"NV12", 320, 240, 30}}, {F::NV12});
        // Kept while waiting: the session must end on its own.
        auto sessions = capture::camera::start_camera_sessions(c, std::move(samples_out), std::move(errors_out), pool);
        ASSERT_TRUE(sessions) << sessions.error().detailed();
        ASSERT_TRUE((*sessions)[0]->send_start_signal());
        if (subscribed) {
            ASSERT_TRUE((*sessions)[0]->send_start_signal());
            // A loaded machine can hold this thread between the two signals long enough for the
            // session to read its first frame and wait for the next, which the still clock never
            // brings: the clock moves, the session reads that frame and sees the second signal.
            clock.advance(std::chrono::seconds(1));
        }
        auto failure = rt::blocking_wait(failures.recv());
        ASSERT_FALSE(failure);
        EXPECT_TRUE(failure.error().is_closed());
    }
}

}  // namespace

namespace {

// A grey YUYV frame (Y 128, U and V 128) converted: NV12 keeps the values, BGRA is grey.
// Rows carry 64 bytes of padding, which the conversion must skip.
TEST(CameraFrameWriter, ConvertsYuyvPixels) {
    auto pool = shared_pool::SharedMemoryProducerPool::create(
        {.reuse_delay_ms = 0, .scope = "capturecamwriter" + std::to_string(::getpid())});
    const std::uint32_t width = 64;
    const std::uint32_t height = 16;
    const std::uint32_t row = width * 2 + 64;
    std::vector<std::uint8_t> frame(std::size_t{row} * height, 128);
    const capture::camera::CameraConfiguration native{0x56595559, width, height, 30};
    for (const auto format : {F::NV12, F::BGRA}) {
        auto writer = capture::camera::FrameWriter::create(native, row, format, pool);
        ASSERT_TRUE(writer) << writer.error().detailed();
        auto sample = writer->write({frame, 5'000'000});
        ASSERT_TRUE(sample) << sample.error().detailed();
        EXPECT_EQ((*sample)->time(), quenda::time::Time(5'000'000, 1'000'000'000));
        const auto planes = (*sample)->data()->planes();
        ASSERT_FALSE(planes.planes.empty());
        for (const auto& plane : planes.planes) {
            for (std::size_t i = 0; i < plane.data.size(); ++i) {
                // BGRA's alpha is opaque; every other value stays near mid-grey.
                if (format == F::BGRA && i % 4 == 3) continue;
                ASSERT_NEAR(plane.data[i], 128, 4) << "byte " << i;
            }
        }
        // A frame shorter than its rows is refused before any conversion.
        auto short_frame = writer->write({std::span<const std::uint8_t>(frame).first(row * 2), 0});
        ASSERT_FALSE(short_frame);
        EXPECT_NE(short_frame.error().message().find("Frame too short"), std::string::npos);
    }
}

// Frames already in the output format are copied as they came, but only whole: a driver's
// frame shorter than its rows is refused before the copy.
TEST(CameraFrameWriter, CopiesOnlyWholeFramesOfTheOutputFormat) {
    auto pool = shared_pool::SharedMemoryProducerPool::create(
        {.reuse_delay_ms = 0, .scope = "capturecamcopy" + std::to_string(::getpid())});
    struct Case {
        F format;
        std::uint32_t row;
        std::size_t size;  // a whole frame of 64x16
    };
    const std::vector<Case> cases = {{F::NV12, 64, 64 * 16 * 3 / 2}, {F::BGRA, 64 * 4, 64 * 4 * 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format == F::NV12 ? "NV12" : "BGRA");
        const capture::camera::CameraConfiguration native{capture::camera::subtype_of(c.format), 64, 16, 30};
        auto writer = capture::camera::FrameWriter::create(native, c.row, c.format, pool);
        ASSERT_TRUE(writer) << writer.error().detailed();
        std::vector<std::uint8_t> frame(c.size + 8, 7);
        auto whole = writer->write({frame, 1'000});
        ASSERT_TRUE(whole) << whole.error().detailed();
        const auto planes = (*whole)->data()->planes();
        EXPECT_EQ(planes.format, c.format);
        EXPECT_EQ(planes.planes.back().data.data() + planes.planes.back().data.size(),
                  planes.planes.front().data.data() + frame.size());
        auto cut = writer->write({std::span<const std::uint8_t>(frame).first(c.size - 1), 2'000});
        ASSERT_FALSE(cut);
        EXPECT_NE(cut.error().message().find("Frame too short"), std::string::npos) << cut.error().message();
    }
}

// MJPEG frames are decoded before conversion: a mid-grey JPEG comes out grey, and bytes
// that are no JPEG fail the frame.
TEST(CameraFrameWriter, DecodesMjpegFrames) {
    quenda::media_testing::MediaFixtures media;
    const auto jpeg_file = media.make(
        "grey.jpg", {"-f", "lavfi", "-i", "color=c=0x808080:s=64x48", "-frames:v", "1", "-c:v", "mjpeg"});
    std::ifstream in(jpeg_file, std::ios::binary);
    const std::vector<std::uint8_t> jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(jpeg.empty());
    auto pool = shared_pool::SharedMemoryProducerPool::create(
        {.reuse_delay_ms = 0, .scope = "capturecammjpeg" + std::to_string(::getpid())});
    const capture::camera::CameraConfiguration native{0x47504A4D, 64, 48, 30};  // "MJPG"
    for (const auto format : {F::NV12, F::BGRA}) {
        auto writer = capture::camera::FrameWriter::create(native, 0, format, pool);
        ASSERT_TRUE(writer) << writer.error().detailed();
        auto sample = writer->write({jpeg, 1'000});
        ASSERT_TRUE(sample) << sample.error().detailed();
        EXPECT_EQ((*sample)->width(), 64u);
        const auto planes = (*sample)->data()->planes();
        EXPECT_EQ(planes.format, format);
        ASSERT_FALSE(planes.planes.empty());
        for (const auto& plane : planes.planes) {
            for (std::size_t i = 0; i < plane.data.size(); ++i) {
                if (format == F::BGRA && i % 4 == 3) continue;
                ASSERT_NEAR(plane.data[i], 128, 6) << "byte " << i;
            }
        }
        const std::vector<std::uint8_t> noise(512, 0x5A);
        auto broken = writer->write({noise, 2'000});
        ASSERT_FALSE(broken);
        EXPECT_EQ(broken.error().message(), "Failed to decode frame");
    }
}

}  // namespace
