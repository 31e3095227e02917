/*
 * Drives the encoder through create_encoder and checks what it refuses, when it starts writing and
 * what is left on disk. Each test writes into its own temporary directory, sends synthetic frames
 * and tones, and then compares error messages, file sizes or what a probe reads back. Several
 * tests turn on the same rule: the file stays empty until every enabled stream has had a usable
 * first sample, and samples that come earlier are held.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/base/quoted.hpp>
#include <quenda/decode/decoder.hpp>
#include <quenda/media_testing/fixtures.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/temp_dir.hpp>

#include "helpers.hpp"

namespace quenda::encode {
namespace {

using namespace quenda::encode::testing;
using media_testing::audio_sample;
using media_testing::moving_video_sample;
using media_testing::probe_stream_entry;
using media_testing::sine_values;
using sample::VideoSampleFormat;

// What finish() returns when the streams were never set up: no sample at all, one stream still
// waiting, or a first sample that was refused.
constexpr const char* kNotInitialized =
    "Encoder has not been initialized correctly, this usually means some outputs did not receive any sample.";

// The value is both the timestamp and the picture's index: frame(15) is stamped 15/30 = 0.5 s and
// shows picture 15.
sample::VideoSampleRef frame(std::int64_t value, std::int32_t timescale = 30, std::uint32_t size = 64) {
    return moving_video_sample(VideoSampleFormat::NV12, size, size, {value, timescale}, static_cast<int>(value));
}

// Positions count in frames at 48 kHz, so tone(24000, 1024) starts at 0.5 s and lasts about 21 ms.
sample::AudioSampleRef tone(std::uint64_t first_frame, std::uint64_t frames, std::uint32_t channels = 2) {
    return audio_sample(sine_values(first_frame, frames, channels, 48000, 440, 0.5f), channels, 48000,
                        {static_cast<std::int64_t>(first_frame), 48000});
}

TEST(FFmpegEncoder, RefusesAnEncoderWithoutStreamsAndCreatesNoFile) {
    quenda::testing::TempDir dir;
    quenda::testing::LogCapture log;
    const auto path = dir / "none.mp4";
    auto e = create_encoder(options(path, false, std::nullopt));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "At least one of audio or video must be enabled");
    EXPECT_FALSE(std::filesystem::exists(path));
    // The choice of encoder is logged even though creation then fails.
    EXPECT_TRUE(log.contains(quenda::log::Level::Info, "quenda_encode", "Using FFmpegEncoder for file: " + path.string()));
}

TEST(FFmpegEncoder, AFileItCannotCreateIsAnError) {
    quenda::testing::TempDir dir;
    // The directory "missing" is never made, so opening the file fails with the system's "not
    // found" error, which has to come through as the cause.
    const auto path = dir / "missing" / "out.mp4";
    auto e = create_encoder(options(path, true, std::nullopt));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "Failed to create output file " + base::quoted_path(path));
    EXPECT_EQ(e.error().causes(),
              std::vector<std::string>{"AvbridgeError(os error 2 (NotFound: No such file or directory):2)"});
}

TEST(FFmpegEncoder, SamplesOfAStreamThatIsNotEnabledAreRefused) {
    quenda::testing::TempDir dir;
    auto video_only = create_encoder(options(dir / "v.mp4", true, std::nullopt));
    ASSERT_TRUE(video_only);
    // Creation succeeds with one stream enabled; the refusal comes only when a sample of the other
    // kind is sent.
    EXPECT_EQ((*video_only)->send_audio_sample(tone(0, 480)).error().message(),
              "Sent audio sample, but audio is not enabled");
    auto audio_only = create_encoder(options(dir / "a.wav", false, AudioCodec::Wav));
    ASSERT_TRUE(audio_only);
    EXPECT_EQ((*audio_only)->send_video_sample(frame(0)).error().message(),
              "Sent video sample, but video is not enabled");
}

TEST(FFmpegEncoder, FinishWithoutAnySampleFailsAndTheFileHasNoHeader) {
    quenda::testing::TempDir dir;
    const auto path = dir / "empty.mp4";
    auto e = create_encoder(options(path, true, std::nullopt));
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)->finish().error().message(), kNotInitialized);
    // The file exists from creation on, but with zero bytes, since nothing is written before the
    // stream is set up.
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(FFmpegEncoder, AStreamThatNeverGetsASampleHoldsTheOtherBackUpToTheBound) {
    quenda::testing::TempDir dir;
    // Video arrives, audio never does.
    {
        const auto path = dir / "video_waits.mp4";
        auto e = create_encoder(options(path, true, AudioCodec::Aac));
        ASSERT_TRUE(e);
        // One picture is drawn and then only restamped for each send.
        const auto shared = frame(0, 30, 16);
        // 600 samples, here 20 s of video, are accepted while audio is missing; the 601st is the
        // one that fails.
        for (std::int64_t i = 0; i < 600; ++i)
            QUENDA_ASSERT_OK((*e)->send_video_sample(sample::retime_video_sample(shared, {i, 30})));
        // Even with 600 frames held, no header can be written without the audio stream.
        EXPECT_EQ(std::filesystem::file_size(path), 0u);
        EXPECT_EQ((*e)->send_video_sample(frame(600, 30, 16)).error().message(),
                  "Failed to initialize encoder: no sample arrived for the other stream");
        EXPECT_EQ((*e)->finish().error().message(), kNotInitialized);
    }
    // Audio arrives, video never does.
    {
        auto e = create_encoder(options(dir / "audio_waits.mp4", true, AudioCodec::Aac));
        ASSERT_TRUE(e);
        // These 600 pieces of 16 frames add up to only 9600 frames, or 0.2 s, against 20 s of
        // video above: the bound counts samples, not time.
        for (std::uint64_t i = 0; i < 600; ++i) QUENDA_ASSERT_OK((*e)->send_audio_sample(tone(i * 16, 16)));
        EXPECT_EQ((*e)->send_audio_sample(tone(600 * 16, 16)).error().message(),
                  "Failed to initialize encoder: no sample arrived for the other stream");
    }
}

TEST(FFmpegEncoder, AudioThatArrivesFirstWaitsAndCountsFromTheFirstVideoSample) {
    quenda::testing::TempDir dir;
    const auto path = dir / "av.mp4";
    auto e = create_encoder(options(path, true, AudioCodec::Aac));
    ASSERT_TRUE(e);
    // Everything starts at 0.5 s on both clocks; the audio's clock counts in 1/48000 s and
    // the video's in 1/30 s.
    constexpr std::uint64_t kAudioStart = 24000;
    QUENDA_ASSERT_OK((*e)->send_audio_sample(tone(kAudioStart, 1024)));
    QUENDA_ASSERT_OK((*e)->send_audio_sample(tone(kAudioStart + 1024, 1024)));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    // Continues after the two pieces already sent, at 24000 + 2048 = 26048.
    std::uint64_t audio_frame = kAudioStart + 2048;
    for (std::int64_t i = 15; i < 45; ++i) {
        QUENDA_ASSERT_OK((*e)->send_video_sample(frame(i)));
        // One video frame spans 48000 / 30 = 1600 audio frames, so audio is sent until it covers
        // the end of frame i. For i = 15 the limit is 25600 and the early pieces already reach
        // past it; for i = 16 it is 27200 and two pieces go out.
        while (audio_frame < static_cast<std::uint64_t>((i + 1) * 1600)) {
            QUENDA_ASSERT_OK((*e)->send_audio_sample(tone(audio_frame, 1024)));
            audio_frame += 1024;
        }
    }
    QUENDA_ASSERT_OK((*e)->finish());

    // Video is stream 0 although audio arrived first, so the order of arrival does not decide the
    // order in the file.
    EXPECT_EQ(probe_stream_entry(path, "v", "index"), "0");
    EXPECT_EQ(probe_stream_entry(path, "a", "index"), "1");
    // The first video sample, at 15/30 = 0.5 s, becomes time zero. Audio began at 24000/48000 =
    // 0.5 s as well, so it also starts near zero; its tolerance is a little more than one piece of
    // 1024 frames (21 ms).
    EXPECT_NEAR(std::stod(probe_stream_entry(path, "v", "start_time")), 0.0, 1e-9);
    EXPECT_NEAR(std::stod(probe_stream_entry(path, "a", "start_time")), 0.0, 0.03);
    // The loop stops once audio reaches frame 72000, after 47 pieces in all: 47 * 1024 = 48128
    // frames, about 1.003 s.
    EXPECT_NEAR(std::stod(probe_stream_entry(path, "a", "duration")), 1.0, 0.05);
}

TEST(FFmpegEncoder, ACustomLayoutIsRefusedForGood) {
    quenda::testing::TempDir dir;
    auto e = create_encoder(options(dir / "three.wav", false, AudioCodec::Wav));
    ASSERT_TRUE(e);
    const auto three = audio_sample(std::vector<float>(3 * 480, 0.1f), 3, 48000, {0, 48000});
    EXPECT_EQ((*e)->send_audio_sample(three).error().message(), "Custom layout is not supported for encoder: 3");
    // The first sample decides the stream; it cannot be set up later.
    EXPECT_EQ((*e)->send_audio_sample(tone(480, 480)).error().message(), "Custom layout is not supported for encoder: 3");
    EXPECT_EQ((*e)->finish().error().message(), kNotInitialized);
}

TEST(FFmpegEncoder, AFragmentedWavIsAPlainWav) {
    quenda::testing::TempDir dir;
    const auto path = dir / "mic.wav";
    auto e = create_encoder(options(path, false, AudioCodec::Wav, true));
    ASSERT_TRUE(e);
    // 100 mono pieces of 480 frames make 48000 frames, which is why the duration below can be
    // compared exactly.
    for (std::uint64_t i = 0; i < 100; ++i) QUENDA_ASSERT_OK((*e)->send_audio_sample(tone(i * 480, 480, 1)));
    QUENDA_ASSERT_OK((*e)->finish());
    EXPECT_EQ(media_testing::probe_format_entry(path, "format_name"), "wav");
    EXPECT_EQ(probe_stream_entry(path, "a", "codec_name"), "pcm_f32le");
    EXPECT_EQ(std::stod(media_testing::probe_format_entry(path, "duration")), 1.0);
}

TEST(FFmpegEncoder, DroppedWithoutFinishAFragmentedFileKeepsItsFinishedFragments) {
    quenda::testing::TempDir dir;
    for (const bool fragmented : {true, false}) {
        SCOPED_TRACE(fragmented);
        const auto path = dir / (fragmented ? "frag.mp4" : "plain.mp4");
        {
            // The encoder lives only in this block and is destroyed at its end without finish().
            auto e = create_encoder(options(path, true, std::nullopt, fragmented));
            ASSERT_TRUE(e);
            // Half a second apart: key frames at 0, 2 and 4 s when fragmented.
            for (std::int64_t i = 0; i < 10; ++i) QUENDA_ASSERT_OK((*e)->send_video_sample(frame(i * 15)));
        }
        if (fragmented) {
            EXPECT_TRUE(has_box(path, "moof"));
            // Frames were sent up to 4.5 s. The fragments starting at 0 and 2 s were closed by the
            // next key frame; the one starting at 4 s was still open, so its frames at 4 and 4.5 s
            // are lost.
            EXPECT_EQ(media_testing::probe_video_frame_times(path),
                      (std::vector<double>{0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5}));
        } else {
            // No movie box: nothing can read the file.
            EXPECT_FALSE(decode::probe_media(path));
        }
    }
}

}  // namespace
}  // namespace quenda::encode
