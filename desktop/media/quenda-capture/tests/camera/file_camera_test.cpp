// The file-backed test camera: its session hands out the file's decoded frames (RGBA from the
// decoder, BGRA from the camera) in order,
// looping, one per period of a manual clock; a file the decoder cannot read fails creation.

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/capture/test_cameras.hpp>
#include <quenda/decode/decoder.hpp>
#include <quenda/media_testing/fixtures.hpp>
#include <quenda/rt/broadcast.hpp>
#include <quenda/rt/future.hpp>
#include <quenda/shared_pool/producer.hpp>

#include "camera/camera_session.hpp"

namespace {

namespace capture = quenda::capture;
namespace decode = quenda::decode;
namespace rt = quenda::rt;
using quenda::sample::VideoSampleFormat;

// A four-byte-per-pixel frame's rows without padding, with the first and third byte of each
// pixel swapped when `swap` (RGBA to BGRA).
std::vector<std::uint8_t> packed(const quenda::sample::NativeVideoSample& sample, bool swap) {
    // `at(0)` throws if the sample has no planes, so a sample of an unexpected layout fails the
    // test here instead of reading bad memory.
    const auto data = sample.data();
    const auto plane = data->planes().planes.at(0);
    std::vector<std::uint8_t> out;
    for (std::uint32_t y = 0; y < sample.height(); ++y) {
        // Rows start `bytes_per_row` apart, which can be more than width * 4. Copying just the
        // pixels (256 bytes for a 64-pixel row) lets frames with different padding compare equal.
        // The offset is computed in `size_t`, so it can't wrap at 32 bits.
        const auto* row = plane.data.data() + std::size_t{plane.bytes_per_row} * y;
        out.insert(out.end(), row, row + std::size_t{sample.width()} * 4);
    }
    if (swap) {
        // Green and alpha keep their places. The size is a multiple of four, so `i + 2` stays in
        // range.
        for (std::size_t i = 0; i < out.size(); i += 4) std::swap(out[i], out[i + 2]);
    }
    return out;
}

// Builds the reference the camera is compared with: each video frame of the file in decode order,
// already turned to BGRA. A file that can't be opened gives an empty list as well as a test
// failure.
std::vector<std::vector<std::uint8_t>> decoded_frames(const std::filesystem::path& path) {
    decode::DecoderOptions options;
    options.path = path;
    options.video.formats = {VideoSampleFormat::RGBA};
    options.backend = decode::DecoderBackend::FFmpeg;
    options.streams = decode::DecodeStreams::VideoOnly;
    auto decoder = decode::open_decoder(std::move(options));
    EXPECT_TRUE(decoder) << decoder.error().detailed();
    std::vector<std::vector<std::uint8_t>> out;
    // The expectation above records the failure but doesn't return, and gtest's ASSERT macros
    // can't be used in a function that returns a value, so the early exit is written out.
    if (!decoder) return out;
    for (;;) {
        auto next = (*decoder)->read_sample();
        EXPECT_TRUE(next);
        // Ends on a failed read, already recorded by the expectation above, or on an empty result,
        // which is the end of the stream.
        if (!next || !*next) break;
        if (const auto* video = std::get_if<decode::DecodedVideo>(&**next)) out.push_back(packed(*video->sample, true));
    }
    return out;
}

TEST(FileCamera, ItsFramesAreTheDecodedFramesInALoop) {
    quenda::media_testing::MediaFixtures media;
    // 10 frames a second for 0.5 seconds gives the five frames asserted below.
    const auto file = media.h264("mkv", {.width = 64, .height = 48, .fps = 10, .seconds = 0.5, .gop = 5}, false);
    const auto expected = decoded_frames(file);
    // Has to be fatal: the loop below indexes with `i % expected.size()`, which would divide by
    // zero on an empty list.
    ASSERT_EQ(expected.size(), 5u);

    // Declared before the camera and the sessions that run on it, so it is destroyed after them.
    rt::ManualClock clock;
    auto camera = capture::testing::file_camera("file", "File", file, clock);
    ASSERT_TRUE(camera) << camera.error().detailed();
    capture::CaptureConfiguration config;
    config.preferred_video_formats = {VideoSampleFormat::BGRA};
    config.cameras.push_back({*camera, std::nullopt, std::nullopt});
    // The process id in the scope keeps the pools of test programs running at the same time apart.
    auto pool = quenda::shared_pool::SharedMemoryProducerPool::create(
        {.reuse_delay_ms = 0, .scope = "capturefilecam" + std::to_string(::getpid())});
    auto [samples_tx, samples_rx] = rt::broadcast::channel<capture::CaptureSamplePacket>(16);
    auto [errors_tx, errors_rx] = rt::broadcast::channel<capture::CaptureErrorPacket>(4);
    // Both senders are moved away and the test keeps none, which the check for a closed error
    // channel at the end depends on.
    auto sessions = capture::camera::start_camera_sessions(config, std::move(samples_tx), std::move(errors_tx), pool);
    ASSERT_TRUE(sessions) << sessions.error().detailed();
    ASSERT_TRUE((*sessions)[0]->send_start_signal());
    // One frame per tenth of a second; past the last frame the file starts again.
    for (std::size_t i = 0; i < expected.size() + 2; ++i) {
        // The first frame arrives without the clock being moved; each later one needs the advance
        // at the foot of the loop.
        auto packet = rt::blocking_wait(samples_rx.recv());
        ASSERT_TRUE(packet);
        const auto& sample = std::get<quenda::sample::VideoSampleRef>(packet->sample);
        EXPECT_EQ(sample->width(), 64u);
        EXPECT_EQ(sample->height(), 48u);
        // Seven frames are read: i = 5 must match frame 0 again and i = 6 frame 1. The camera
        // already delivers BGRA, so nothing is swapped.
        EXPECT_EQ(packed(*sample, false), expected[i % expected.size()]) << "frame " << i;
        // No advance after the last frame read, so no further frame falls due before the stop
        // signal.
        if (i + 1 < expected.size() + 2) clock.advance(std::chrono::milliseconds(100));
    }
    (*sessions)[0]->send_stop_signal();
    // The clock moves only when told to, so a session waiting out its period needs this step to
    // get past the wait and end.
    clock.advance(std::chrono::milliseconds(100));
    auto ended = rt::blocking_wait(errors_rx.recv());
    // Receiving fails because the channel has closed, which shows the session ended without
    // sending an error packet.
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().is_closed());
}

TEST(FileCamera, AFileTheDecoderCannotReadFailsCreation) {
    quenda::media_testing::MediaFixtures media;
    const auto garbage = media.garbage("noise.mkv");
    decode::DecoderOptions options;
    options.path = garbage;
    options.backend = decode::DecoderBackend::FFmpeg;
    options.streams = decode::DecodeStreams::VideoOnly;
    const auto opened = decode::open_decoder(std::move(options));
    ASSERT_FALSE(opened);
    auto camera = capture::testing::file_camera("file", "File", garbage);
    ASSERT_FALSE(camera);
    // The whole error is compared with the one from opening the file directly, so the camera must
    // pass the decoder's error on without adding context.
    EXPECT_EQ(camera.error(), opened.error());
}

}  // namespace
