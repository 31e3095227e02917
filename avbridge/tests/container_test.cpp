/*
 * Exercises opening, reading, decoding and muxing of media files against real files made by the
 * fixtures. The reading tests go from an opened input to its best stream, then to a decoder
 * context built from that stream, and feed it packets until the end. The writing tests send one
 * block of audio through a shared muxing helper and open the result again to check it. Other tests
 * pin the errors for bad paths, wrong codec kinds and unknown containers, and what happens to a
 * stream whose context is gone.
 */
#include <quenda/avbridge/codec.hpp>
#include <quenda/avbridge/format_context.hpp>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/media_testing/fixtures.hpp>

namespace {

namespace av = quenda::avbridge;
using quenda::media_testing::MediaFixtures;

TEST(AvbridgeInput, FindsBestStreamsWithDecoders) {
    MediaFixtures fx;
    auto input = av::open_input(fx.h264("mp4"));
    ASSERT_TRUE(input) << input.error().text();
    const auto video = input->best_stream(av::MediaType::Video);
    const auto audio = input->best_stream(av::MediaType::Audio);
    // Both lookups are checked before they are dereferenced below.
    ASSERT_TRUE(video && audio);
    EXPECT_EQ(video->codec_id(), av::CodecId::h264());
    EXPECT_EQ(audio->codec_id(), av::CodecId::aac());
    EXPECT_EQ(input->duration(), 2'000'000) << "container duration in microseconds";

    // The same clip made without its audio track: a missing kind gives an empty result.
    auto silent = av::open_input(fx.h264("mp4", {}, false));
    ASSERT_TRUE(silent);
    EXPECT_FALSE(silent->best_stream(av::MediaType::Audio));
}

TEST(AvbridgeInput, ReadsEveryPacketThenReportsTheEndWithoutError) {
    MediaFixtures fx;
    auto input = av::open_input(fx.h264("mkv", {.seconds = 1.0}));
    ASSERT_TRUE(input);
    int video_packets = 0;
    while (true) {
        auto p = input->read_packet();
        ASSERT_TRUE(p) << p.error().text();
        // The end of the file is a success that holds no packet. A real read error would already
        // have failed the assertion above, so the two cannot be confused.
        if (!*p) break;
        EXPECT_EQ((*p)->stream.index(), (*p)->packet.stream_index());
        if ((*p)->stream.media_type() == av::MediaType::Video) ++video_packets;
    }
    // One second at 30 frames per second, with one packet for each frame.
    EXPECT_EQ(video_packets, 30);
    // Reading on after the end reports the end again and does not turn into an error.
    auto again = input->read_packet();
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

TEST(AvbridgeInput, OpenFailures) {
    MediaFixtures fx;
    const auto missing = av::open_input(fx.dir() / "missing.mp4");
    ASSERT_FALSE(missing);
    // A missing file keeps the system's error number, while the unreadable contents below are
    // reported as InvalidData.
    EXPECT_EQ(missing.error(), av::Error::other(ENOENT));
    const auto garbage = av::open_input(fx.garbage("noise.mp4"));
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error(), av::ErrorKind::InvalidData);
    // Half an mp4 already fails when it is opened, not later at some packet.
    const auto truncated = av::open_input(fx.truncated(fx.h264("mp4"), 0.5));
    ASSERT_FALSE(truncated);
    EXPECT_EQ(truncated.error(), av::ErrorKind::InvalidData);
}

TEST(AvbridgeInput, RefusesPathsThatAreNoText) {
    // The explicit length of 7 keeps the zero byte inside the string. As a C string the path would
    // end after "a" and name a different file.
    EXPECT_EQ(av::open_input(std::filesystem::path(std::string("a\0b.mp4", 7))).error(), av::ErrorKind::InvalidData);
    // The bytes 0xff and 0xfe never occur in UTF-8, so this path has no valid text form.
    EXPECT_EQ(av::open_input(std::filesystem::path("/tmp/\xff\xfe.mp4")).error(), av::ErrorKind::InvalidData);
}

// A file name that reads like a URL is still a file in the current folder.
TEST(AvbridgeInput, APathIsAlwaysAFile) {
    MediaFixtures fx;
    const auto source = fx.h264("mkv", {.seconds = 0.5}, false);
    // "data:" is also the prefix of an FFmpeg protocol, so this name would be taken for inline
    // data if it were passed on as it stands.
    std::filesystem::copy_file(source, fx.dir() / "data:clip.mkv");
    const auto cwd = std::filesystem::current_path();
    // The name has to be relative for the prefix to come first, which is why the test moves into
    // the folder. The working directory belongs to the whole process, so it is put back before any
    // assertion can leave the test.
    std::filesystem::current_path(fx.dir());
    auto input = av::open_input("data:clip.mkv");
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(input) << input.error().text();
    EXPECT_TRUE(input->best_stream(av::MediaType::Video));
}

TEST(AvbridgeDecoderContext, VideoContextTakesTheStreamTimeBase) {
    MediaFixtures fx;
    auto input = av::open_input(fx.h264("mkv", {.seconds = 0.5}));
    ASSERT_TRUE(input);
    const auto video = input->best_stream(av::MediaType::Video);
    ASSERT_TRUE(video);
    auto ctx = av::CodecContext::decoder_from_stream(*video);
    ASSERT_TRUE(ctx);
    // Time base and frame rate can be read from the context before the decoder is opened.
    EXPECT_EQ(ctx->time_base(), video->time_base());
    EXPECT_EQ(ctx->frame_rate(), (av::Rational{30, 1}));
    // Opening consumes the unopened context, so ctx must not be used after this line.
    auto opened = std::move(*ctx).open_video_decoder();
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->pixel_format(), av::PixelFormat::YUV420P);
    EXPECT_EQ(opened->width(), 320u);
}

TEST(AvbridgeDecoderContext, ZeroTimeBaseBecomesZeroOverOne) {
    MediaFixtures fx;
    auto input = av::open_input(fx.h264("mkv", {.seconds = 0.5}, false));
    ASSERT_TRUE(input);
    auto video = input->best_stream(av::MediaType::Video);
    // 0/0 is no usable fraction. The decoder context is expected to hold 0/1 instead, which is
    // still zero but has a valid denominator.
    video->set_time_base({0, 0});
    auto ctx = av::CodecContext::decoder_from_stream(*video);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->time_base(), (av::Rational{0, 1}));
}

TEST(AvbridgeDecoderContext, UnspecifiedStereoBecomesNativeStereo) {
    MediaFixtures fx;
    auto input = av::open_input(fx.wav({.rate = 44100, .channels = 2, .seconds = 0.5}));
    ASSERT_TRUE(input);
    const auto audio = input->best_stream(av::MediaType::Audio);
    ASSERT_TRUE(audio);
    // Guards the premise of the test: the WAV stream states a channel count without saying which
    // channels they are. If the fixture began to name them, the checks below would pass without
    // any conversion.
    ASSERT_EQ(audio->parameters().channel_layout().order(), av::ChannelOrder::Unspecified);
    auto ctx = av::CodecContext::decoder_from_stream(*audio);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->channel_layout().order(), av::ChannelOrder::Native);
    EXPECT_EQ(ctx->channel_layout().mask(), AV_CH_LAYOUT_STEREO);
}

TEST(AvbridgeDecoderContext, OpeningTheWrongKindIsInvalidData) {
    MediaFixtures fx;
    auto input = av::open_input(fx.h264("mp4", {.seconds = 0.5}));
    ASSERT_TRUE(input);
    // Each attempt to open consumes its context, so the two wrong pairings each start from a fresh
    // one.
    auto audio_ctx = av::CodecContext::decoder_from_stream(*input->best_stream(av::MediaType::Audio));
    ASSERT_TRUE(audio_ctx);
    EXPECT_EQ(std::move(*audio_ctx).open_video_decoder().error(), av::ErrorKind::InvalidData);
    auto video_ctx = av::CodecContext::decoder_from_stream(*input->best_stream(av::MediaType::Video));
    ASSERT_TRUE(video_ctx);
    EXPECT_EQ(std::move(*video_ctx).open_audio_decoder().error(), av::ErrorKind::InvalidData);
}

TEST(AvbridgeDecoderContext, DecodesEveryFrameOfTheStream) {
    MediaFixtures fx;
    auto input = av::open_input(fx.h264("mp4", {.seconds = 1.0}, false));
    ASSERT_TRUE(input);
    const auto video = *input->best_stream(av::MediaType::Video);
    auto unopened = av::CodecContext::decoder_from_stream(video);
    ASSERT_TRUE(unopened);
    auto ctx = std::move(*unopened).open_video_decoder();
    ASSERT_TRUE(ctx);
    int frames = 0;
    // Counts frames until the decoder has none to give and returns the error that ended the loop,
    // so the caller can tell "needs more input" from "finished". The checks inside are EXPECTs
    // because an ASSERT cannot leave a lambda that returns a value.
    auto drain = [&] {
        while (true) {
            av::VideoFrame f;
            const auto st = ctx->receive_frame(f);
            if (!st) return st.error();
            ++frames;
            EXPECT_EQ(f.width(), 320u);
        }
    };
    while (true) {
        auto p = input->read_packet();
        ASSERT_TRUE(p);
        if (!*p) break;
        // The decoder was made for one stream and must not be fed packets of another.
        if ((*p)->stream.index() != video.index()) continue;
        ASSERT_TRUE(ctx->send_packet((*p)->packet));
        // Draining down to Again after every packet leaves the decoder ready to accept the next
        // one.
        EXPECT_EQ(drain(), av::ErrorKind::Again);
    }
    // The decoder may hold frames back for reordering. The end packet makes it release them, after
    // which it reports Eof, and only then is the count of 30 complete.
    ASSERT_TRUE(ctx->send_eof_packet());
    EXPECT_EQ(drain(), av::ErrorKind::Eof);
    EXPECT_EQ(frames, 30);
}

// A stream is a view into its context and does not keep it open: once nothing holds the
// context any more, every use of the stream stops the process instead of reading freed memory.
TEST(AvbridgeStreamDeathTest, AStreamKeptPastItsContextStopsOnEveryUse) {
    MediaFixtures fx;
    // Declared outside the block so that it outlives the input it was taken from.
    std::optional<av::Stream> stream;
    {
        auto input = av::open_input(fx.h264("mp4", {.seconds = 0.5}, false));
        ASSERT_TRUE(input) << input.error().text();
        stream = input->best_stream(av::MediaType::Video);
        ASSERT_TRUE(stream);
        // Borrowed parameters hold the context, so the stream stays usable after its
        // InputContext is gone for as long as they live.
        const auto parameters = stream->parameters();
        // Assigning an error destroys the InputContext held by the expected, while parameters is
        // still alive.
        input = std::unexpected(av::Error(av::ErrorKind::Unknown));
        EXPECT_EQ(stream->codec_id(), av::CodecId::h264());
    }
    // Each entry reaches the context by a different call, so a call that lacks the check shows up
    // under its own name. New Stream methods that read the context belong in this table.
    const std::vector<std::pair<const char*, std::function<void(av::Stream&)>>> uses{
        {"time_base", [](av::Stream& s) { (void)s.time_base(); }},
        {"set_time_base", [](av::Stream& s) { s.set_time_base({1, 90000}); }},
        {"media_type", [](av::Stream& s) { (void)s.media_type(); }},
        {"codec_id", [](av::Stream& s) { (void)s.codec_id(); }},
        {"start_time", [](av::Stream& s) { (void)s.start_time(); }},
        {"duration", [](av::Stream& s) { (void)s.duration(); }},
        {"frame_count", [](av::Stream& s) { (void)s.frame_count(); }},
        {"avg_frame_rate", [](av::Stream& s) { (void)s.avg_frame_rate(); }},
        {"guess_frame_rate", [](av::Stream& s) { (void)s.guess_frame_rate(); }},
        {"parameters", [](av::Stream& s) { (void)s.parameters(); }},
        {"context", [](av::Stream& s) { (void)s.context(); }},
        {"decoder_from_stream", [](av::Stream& s) { (void)av::CodecContext::decoder_from_stream(s); }},
    };
    EXPECT_EQ(stream->index(), 0) << "the index is the stream's own and needs no context";
    for (const auto& [name, use] : uses) {
        SCOPED_TRACE(name);
        // The statement runs in a child process, so the test survives each stop and goes on to the
        // next entry. The text is matched against what the child writes to its error output.
        EXPECT_DEATH(use(*stream), "stream used after its format context was closed");
    }
}

// One block of float samples muxed into `output` through the whole sequence: stream, header
// (an option no muxer takes left over), packet, trailer.
void mux_one_block(av::OutputContext& output) {
    // A failed ASSERT in this helper returns from the helper only; the calling test runs on and is
    // still marked as failed.
    auto encoder = av::find_encoder(av::CodecId::pcm_f32le());
    ASSERT_TRUE(encoder && av::codec_is_encoder(*encoder));
    auto ctx = av::CodecContext::new_with_codec(*encoder);
    ctx.set_sample_format(av::SampleFormat::packed(av::SampleType::F32));
    ctx.set_sample_rate(48000);
    ctx.set_channel_layout(av::ChannelLayout::default_for_channels(1));
    ctx.set_time_base({1, 48000});
    // Choosing the kind and then opening each consume the context before them, so every setting
    // has to be made on ctx before this line.
    auto encoder_ctx = std::move(ctx).into_audio_encoder();
    ASSERT_TRUE(encoder_ctx);
    auto opened = std::move(*encoder_ctx).open();
    ASSERT_TRUE(opened) << opened.error().text();

    auto stream = output.add_stream();
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->index(), 0);
    // The stream describes what the opened encoder really produces, and it has to do so before the
    // header is written.
    stream->set_parameters(av::CodecParameters::from_context(*opened));
    stream->set_time_base({1, 48000});

    av::Dictionary options;
    options.set("no_such_muxer_option", "1");
    // The options that come back are those the muxer did not take, so a misspelt one can be
    // noticed by the caller.
    auto left = output.write_header_with(std::move(options));
    ASSERT_TRUE(left) << left.error().text();
    EXPECT_EQ(left->get("no_such_muxer_option"), "1");

    av::Packet empty;
    // A packet without data is refused as an error, and the real packet further down can still be
    // written.
    EXPECT_EQ(empty.write_interleaved(output).error(), av::ErrorKind::InvalidData);

    // 480 samples at 48000 Hz are 10 ms of sound.
    av::AudioFrame frame(av::SampleFormat::packed(av::SampleType::F32), 480, av::ChannelLayout::default_for_channels(1),
                         48000);
    ASSERT_TRUE(frame.allocate());
    frame.set_pts(0);
    ASSERT_TRUE(opened->send_frame(frame));
    av::Packet packet;
    ASSERT_TRUE(opened->receive_packet(packet));
    // 480 mono samples of 4 bytes each, 1920 bytes in all, as PCM adds nothing to them.
    EXPECT_EQ(packet.size(), 480 * 4);
    packet.set_stream_index(0);
    // Writing the header may replace the time base asked for; Matroska counts in milliseconds. The
    // target is therefore read back from the output after the header, not taken from the value set
    // above.
    packet.rescale_ts({1, 48000}, output.stream(0)->time_base());
    ASSERT_TRUE(packet.write_interleaved(output));
    ASSERT_TRUE(output.write_trailer());
}

TEST(AvbridgeOutput, MuxingSequence) {
    MediaFixtures fx;
    auto output = av::open_output(fx.dir() / "out.mkv");
    ASSERT_TRUE(output) << output.error().text();
    mux_one_block(*output);
    output = std::unexpected(av::Error(av::ErrorKind::Unknown));  // closes the file

    auto input = av::open_input(fx.dir() / "out.mkv");
    ASSERT_TRUE(input) << input.error().text();
    EXPECT_EQ(input->best_stream(av::MediaType::Audio)->codec_id(), av::CodecId::pcm_f32le());
}

// An output over an open file writes through the descriptor alone: the file renamed once it is
// open still receives everything, the index the container goes back for included, and nothing
// is made at the name it was opened under. The name only chooses the container.
TEST(AvbridgeOutput, ADescriptorOutputWritesOnlyThroughTheDescriptor) {
    MediaFixtures fx;
    const std::filesystem::path named = fx.dir() / "out.mov";
    const std::filesystem::path moved = fx.dir() / "moved.mov";
    // O_EXCL makes the open fail if the name exists, so the file is sure to be the one created
    // here.
    const int fd = ::open(named.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    {
        // The output lives in a block of its own so that it is destroyed, and its file closed,
        // before the file is read back.
        auto output = av::open_output(fd, named);
        ::close(fd);  // the context keeps a descriptor of its own
        ASSERT_TRUE(output) << output.error().text();
        std::filesystem::rename(named, moved);
        // Everything from the header on is written after the rename, so a writer that reopened the
        // file by name would create it again under the old one.
        mux_one_block(*output);
    }
    EXPECT_FALSE(std::filesystem::exists(named));
    auto input = av::open_input(moved);
    ASSERT_TRUE(input) << input.error().text();
    // FFmpeg has one demuxer for this whole family, and its name is the full list. Seeing it shows
    // that the .mov ending chose the container.
    EXPECT_EQ(input->format_name(), "mov,mp4,m4a,3gp,3g2,mj2");
    EXPECT_EQ(input->best_stream(av::MediaType::Audio)->codec_id(), av::CodecId::pcm_f32le());

    const int other = ::open((fx.dir() / "out.notacontainer").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(other, 0);
    // A valid descriptor does not help when the name's ending matches no container; the error is
    // the same as for an output opened by path.
    const auto refused = av::open_output(other, fx.dir() / "out.notacontainer");
    ::close(other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), av::Error::other(EINVAL));
}

TEST(AvbridgeOutput, UnknownExtensionIsRefused) {
    MediaFixtures fx;
    const auto out = av::open_output(fx.dir() / "out.notacontainer");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), av::Error::other(EINVAL));
}

TEST(AvbridgeEncoderContext, CodecTypeRule) {
    auto encoder = av::find_encoder(av::CodecId::aac());
    ASSERT_TRUE(encoder);
    auto audio = av::CodecContext::new_with_codec(*encoder);
    EXPECT_EQ(audio.media_type(), av::MediaType::Audio);
    EXPECT_EQ(std::move(audio).into_video_encoder().error(), av::ErrorKind::InvalidData);
    // The first context was consumed by the failed conversion, so a second one is made for the
    // right kind.
    EXPECT_TRUE(av::CodecContext::new_with_codec(*encoder).into_audio_encoder());
}

}  // namespace
