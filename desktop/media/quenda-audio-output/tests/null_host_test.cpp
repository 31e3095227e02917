// Streams on the null host: commands, periods, timestamps and the end of the render thread.

#include <gtest/gtest.h>

#include <quenda/audio_output/null_host.hpp>

namespace {

namespace ao = quenda::audio_output;
using namespace std::chrono_literals;

// Despite the name the host holds two devices, one for output and one for capture, so that tests
// can see the capture device being filtered out. Neither is given configuration ranges.
std::shared_ptr<ao::NullHost> one_device() {
    return std::make_shared<ao::NullHost>(
        std::vector<ao::NullDeviceSpec>{{std::string("Speakers"), true, std::vector<ao::SupportedStreamConfigRange>{}},
                                        {std::string("Microphone"), false, std::vector<ao::SupportedStreamConfigRange>{}}},
        0);
}

TEST(NullHost, OutputDevicesLeaveCaptureDevicesOut) {
    auto host = one_device();
    EXPECT_EQ(host->list_devices()->size(), 2u);
    const auto outputs = ao::output_devices(*host);
    ASSERT_EQ(outputs->size(), 1u);
    EXPECT_EQ(outputs->front()->name().value(), "Speakers");
    // A capture device answers with an empty list of output ranges, not with an error.
    EXPECT_TRUE(host->list_devices()->at(1)->output_config_ranges()->empty());
}

// These six formats have no row in the wave format table, so building must fail with
// StreamConfigNotSupported.
TEST(NullHost, FormatsWithoutAWaveFormatFailBeforeAnyThreadStarts) {
    auto host = one_device();
    for (const auto format : {ao::SampleFormat::F64, ao::SampleFormat::U16, ao::SampleFormat::U32,
                              ao::SampleFormat::U64, ao::SampleFormat::I8, ao::SampleFormat::I24}) {
        auto stream = (*host->default_output_device())
                          ->build_output_stream({2, 48000, {}, 0ns}, format, [](ao::SampleBuffer&, const ao::OutputTimestamp&) {},
                                                [](const ao::StreamError&) {});
        ASSERT_FALSE(stream);
        EXPECT_EQ(stream.error(), ao::BuildStreamError::of(ao::ErrorKind::StreamConfigNotSupported));
    }
    // Six refused builds must leave no renderer behind, which is how the test sees that no stream
    // came into being.
    EXPECT_FALSE(host->renderer(0));
}

TEST(NullHost, PeriodsPlayOnlyWhilePlayingAndCarryTheirPlaybackInstant) {
    auto host = one_device();
    // Declared before the stream because the callback holds references to them: locals are
    // destroyed in reverse order, so the stream goes first.
    std::vector<ao::OutputTimestamp> stamps;
    std::vector<std::size_t> lengths;
    auto stream = (*host->default_output_device())
                      ->build_output_stream(
                          {2, 44100, {}, 0ns}, ao::SampleFormat::I16,
                          [&](ao::SampleBuffer& buffer, const ao::OutputTimestamp& stamp) {
                              std::fill_n(static_cast<std::int16_t*>(buffer.data), buffer.len, std::int16_t{7});
                              stamps.push_back(stamp);
                              lengths.push_back(buffer.len);
                          },
                          [](const ao::StreamError&) {});
    ASSERT_TRUE(stream);
    auto renderer = *host->renderer(0);
    // Pumping a stream that is not playing succeeds but does not reach the data callback.
    ASSERT_TRUE(renderer.pump(441));
    EXPECT_TRUE(stamps.empty());  // created stopped
    ASSERT_TRUE((*stream)->play());
    ASSERT_TRUE((*stream)->play());  // already playing: nothing more
    ASSERT_TRUE(renderer.pump(441));
    ASSERT_TRUE(renderer.pump(1024));
    ASSERT_EQ(stamps.size(), 2u);
    // Lengths count samples, not frames: 441 stereo frames are 882 samples and 1024 are 2048.
    EXPECT_EQ(lengths, (std::vector<std::size_t>{882, 2048}));
    // The playback instant lies one period after the callback instant: 441 frames at 44100 Hz last
    // 10 ms, and 1024 last 23'219'954 ns with the fraction cut off.
    EXPECT_EQ(stamps[0].playback, stamps[0].callback.add(10ms));
    EXPECT_EQ(stamps[1].playback, stamps[1].callback.add(23'219'954ns));
    ASSERT_TRUE((*stream)->pause());
    ASSERT_TRUE(renderer.pump(441));
    EXPECT_EQ(stamps.size(), 2u);
    // The output is counted in bytes, 4 for a frame of two 16-bit samples. The two periods played
    // give 1465 * 4 = 5860, so the pumps before play and after pause added nothing.
    EXPECT_EQ(renderer.output().size(), (441u + 1024u) * 4);
}

TEST(NullHost, AFailedStreamReportsOnceThenPlayAnswersDeviceNotAvailable) {
    auto host = one_device();
    std::vector<ao::StreamError> errors;
    auto stream = (*host->default_output_device())
                      ->build_output_stream({2, 48000, {}, 0ns}, ao::SampleFormat::F32,
                                            [](ao::SampleBuffer& buffer, const ao::OutputTimestamp&) {
                                                std::fill_n(static_cast<float*>(buffer.data), buffer.len, 0.0F);
                                            },
                                            [&](const ao::StreamError& error) { errors.push_back(error); });
    ASSERT_TRUE(stream);
    ASSERT_TRUE((*stream)->play());
    host->renderer(0)->fail(ao::StreamError::device_not_available());
    // The error must already be logged when fail() returns, since nothing here waits for it.
    EXPECT_EQ(errors, std::vector{ao::StreamError::device_not_available()});
    const auto played = (*stream)->play();
    ASSERT_FALSE(played);
    // The play error has its own wording, different from the text of the stream error reported
    // above for the same condition.
    EXPECT_EQ(played.error().text(), "the device associated with the stream is no longer available");
    stream->reset();  // the thread has ended: nothing to wait for
}

}  // namespace
