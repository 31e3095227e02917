// The player's decoder workers on generated media: the request protocol, times relative to
// the start offset, urgent frames, ends, chunking and voice enhancement.

#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <quenda/media_testing/fixtures.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/shared_pool/pool_testing.hpp>
#include <quenda/testing/log_capture.hpp>

#include "service/services/player/decoder_request.hpp"

namespace {

namespace pl = quenda::service::player;
namespace pb = quenda::playback;
namespace rt = quenda::rt;
namespace base = quenda::base;
using quenda::log::Level;
using quenda::media_testing::MediaFixtures;


// Both ends of one channel: the worker gets a copy of the sender, and the test reads the receiver
// once the worker has ended.
template <class T>
struct Outlet {
    pb::channel::Sender<T> sender;
    rt::mpsc::Receiver<T> receiver;
    // Delegates so that a single channel() call supplies both members; initialising each from its
    // own call would give two unconnected channels.
    explicit Outlet(std::size_t capacity) : Outlet(rt::mpsc::channel<T>(capacity)) {}
    explicit Outlet(std::pair<rt::mpsc::Sender<T>, rt::mpsc::Receiver<T>> ends)
        : sender(std::move(ends.first)), receiver(std::move(ends.second)) {}
    // Takes what is queued, in order, and stops at the first empty read. It must not wait for the
    // channel to close, since the outlet's own sender keeps it open.
    std::vector<T> drain() {
        std::vector<T> out;
        while (auto got = receiver.try_recv()) out.push_back(std::move(*got));
        return out;
    }
};

using VideoOutlet = Outlet<pb::VideoFrameMessage>;
using AudioOutlet = Outlet<pb::AudioSampleMessage>;

// Runs a worker body over a script of requests on a thread of the test, closes the queue and
// returns the worker's result: the checks read what the whole script produced.
base::Status run_script(pl::PlayerMediaKind kind, double offset, std::vector<pl::DecoderRequest> script,
                        bool voice_enhancement = false) {
    // Declared before the pool, so it is destroyed after it.
    quenda::shared_pool::testing::PoolScope where;
    auto pool = quenda::shared_pool::SharedMemoryProducerPool::create({.scope = where.scope()});
    auto [tx, rx] = rt::mpsc::channel<pl::DecoderRequest>(pl::kDecoderRequestCapacity);
    // A pool goes to video workers alone; audio gets null. The id "m1" reappears in the log lines
    // that the tests look for.
    pl::PlayerDecoderContext context{kind, "m1", offset, kind == pl::PlayerMediaKind::Video ? pool : nullptr, false,
                                     std::move(rx), voice_enhancement};
    // Written by the worker thread and read after join(), which orders the two accesses; no lock
    // is needed.
    base::Status result;
    std::thread worker([&result, context = std::move(context)]() mutable {
        result = context.kind == pl::PlayerMediaKind::Video ? pl::run_video_decoder(context)
                                                            : pl::run_audio_decoder(context);
    });
    // Waits when the queue is full. The send result is dropped on purpose: a worker that failed
    // early has closed its queue, and its own status is what the test wants.
    for (auto& request : script) (void)tx.blocking_send(std::move(request));
    { auto closed = std::move(tx); }
    // The sender died in the block above, which closes the queue. Without that the worker would go
    // on waiting for requests and this join would not return.
    worker.join();
    return result;
}

// Carries no loudness statistics, so voice enhancement has nothing to work from.
pl::DecoderRequest new_media(const std::filesystem::path& path) { return pl::request::NewMedia{std::nullopt, path, false}; }
pl::DecoderRequest seek(double time, std::uint32_t generation) { return pl::request::Seek{time, generation}; }
pl::DecoderRequest decode(double time = 0.0) { return pl::request::Decode{time}; }
// The senders are copied into the request, so the outlets stay usable, but their order in a script
// matters: a run before the registration has nowhere to send and produces nothing.
pl::DecoderRequest register_video(VideoOutlet& frames, std::optional<VideoOutlet*> urgent = std::nullopt) {
    return pl::request::RegisterVideoSource{frames.sender,
                                            urgent ? std::optional((*urgent)->sender) : std::nullopt};
}
pl::DecoderRequest register_audio(AudioOutlet& samples) { return pl::request::RegisterAudioSource{samples.sender}; }

// Times in seconds of the frames of one generation. Ends and frames of other generations are left
// out, so the size can be smaller than the number of messages.
std::vector<double> frame_times(const std::vector<pb::VideoFrameMessage>& messages, std::uint32_t generation) {
    std::vector<double> out;
    for (const auto& m : messages) {
        const auto* f = std::get_if<pb::VideoFrameMessage::Sample>(&m.value);
        if (f && f->request_id == generation) out.push_back(f->sample->time().as_seconds());
    }
    return out;
}

// Counts ends of every generation.
std::size_t ends(const std::vector<pb::VideoFrameMessage>& messages) {
    std::size_t n = 0;
    for (const auto& m : messages) n += std::holds_alternative<pb::VideoFrameMessage::EndOfStream>(m.value) ? 1 : 0;
    return n;
}

// A copy of a file whose eleventh packet of the stream type ("v" or "a") starts with four
// 0xff bytes: a broken length prefix or frame header that its decoder refuses.
std::filesystem::path broken_copy(MediaFixtures& media, const std::filesystem::path& good, const std::string& type) {
    // The type is part of the name, so a video and an audio copy of one file do not collide.
    const auto bad = media.dir() / ("broken-" + type + "-" + good.filename().string());
    std::filesystem::copy_file(good, bad);
    std::istringstream packets(quenda::media_testing::ffprobe(
        {"-select_streams", type, "-show_entries", "packet=pos", "-of", "csv=p=0", good.string()}));
    std::string pos;
    // One position per line; the eleventh read, with i at 10, leaves the eleventh packet's byte
    // offset in `pos`.
    for (int i = 0; i <= 10; ++i) std::getline(packets, pos);
    // Opening for both reading and writing keeps the contents, so the four bytes are overwritten
    // in place and the other packets stay at their offsets.
    std::fstream file(bad, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(std::stoll(pos));
    file.write("\xff\xff\xff\xff", 4);
    return bad;
}

// Each test gets its own fixture object, and so its own generated media.
class VideoWorker : public ::testing::Test {
protected:
    MediaFixtures media;
    // 50 frames a second: frames at every 0.02 s.
    std::filesystem::path clip() { return media.h264("mkv", {.width = 64, .height = 48, .fps = 50, .seconds = 5.0}, false); }
};

TEST_F(VideoWorker, TimesAreRelativeToTheStartOffsetAndTheFirstFrameIsUrgent) {
    VideoOutlet frames(30);
    VideoOutlet urgent(30);
    // With the offset 2.5, the seek to 1.0 lands at 3.5 s of the file, and the frame at 3.52 s
    // must be reported as 1.02. The media comes before the registration, so NewMedia finds no
    // sender and leaves the channel empty for the seek.
    ASSERT_TRUE(run_script(pl::PlayerMediaKind::Video, 2.5,
                           {new_media(clip()), register_video(frames, &urgent), seek(1.0, 1)}));
    const auto normal = frames.drain();
    const auto times = frame_times(normal, 1);
    ASSERT_EQ(times.size(), 29u);  // one slot stays free
    bool found = false;
    for (const auto& m : normal) {
        // std::get throws on an End, so this also requires every message to be a frame; the clip
        // is far too long to end here.
        const auto& f = std::get<pb::VideoFrameMessage::Sample>(m.value);
        if (std::fabs(f.sample->time().as_seconds() - 1.02) < 1e-9) found = true;
    }
    EXPECT_TRUE(found);
    const auto offered = urgent.drain();
    // Just the first frame after the seek is offered as urgent, and it is the same sample that
    // went out on the normal channel.
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(std::get<pb::VideoFrameMessage::Sample>(offered[0].value).sample,
              std::get<pb::VideoFrameMessage::Sample>(normal[0].value).sample);
}

TEST_F(VideoWorker, IgnoredSeeks) {
    // Before NewMedia: ignored and its generation not kept; generation 0: the initial one.
    VideoOutlet frames(30);
    // Had the first seek kept its generation, the last one would count as a repeat of 5 and be
    // ignored. Had the generation 0 seek been obeyed, frames from 2.0 s would have filled the
    // channel first.
    ASSERT_TRUE(run_script(pl::PlayerMediaKind::Video, 0.0,
                           {seek(3.0, 5), new_media(clip()), register_video(frames), seek(2.0, 0), seek(0.5, 5)}));
    auto times = frame_times(frames.drain(), 5);
    ASSERT_EQ(times.size(), 29u);
    // The tolerance is one frame interval of 0.02 s plus a little for rounding.
    EXPECT_NEAR(times.front(), 0.5, 0.021);

    // A repeated generation does not seek again.
    VideoOutlet again(30);
    // No source is registered during the seeks, so they can only move the decoder. The Decode then
    // shows where it stands: at 3.0, because the second seek repeats generation 1.
    ASSERT_TRUE(run_script(pl::PlayerMediaKind::Video, 0.0,
                           {new_media(clip()), seek(3.0, 1), seek(0.0, 1), register_video(again), decode()}));
    times = frame_times(again.drain(), 1);
    ASSERT_FALSE(times.empty());
    EXPECT_NEAR(times.front(), 3.0, 0.021);
}

TEST_F(VideoWorker, ADecodeBeforeTheFirstFrameCancelsTheUrgentOffer) {
    VideoOutlet frames(30);
    VideoOutlet urgent(30);
    // The seek runs without a source and leaves its first frame unsent. The plain Decode then
    // produces that frame, and it goes to the normal channel alone.
    ASSERT_TRUE(run_script(pl::PlayerMediaKind::Video, 0.0,
                           {new_media(clip()), seek(1.0, 1), register_video(frames, &urgent), decode()}));
    EXPECT_EQ(frame_times(frames.drain(), 1).size(), 29u);
    EXPECT_TRUE(urgent.drain().empty());
}

TEST_F(VideoWorker, OneFreeSlotDecodesNothing) {
    // A run keeps one slot free, so a channel of capacity 1 never has room for a frame.
    VideoOutlet frames(1);
    ASSERT_TRUE(run_script(pl::PlayerMediaKind::Video, 0.0, {register_video(frames), new_media(clip()), decode()}));
    EXPECT_TRUE(frames.drain().empty());
}

TEST_F(VideoWorker, OneEndPerRunAfterTheEnd) {
    VideoOutlet frames(30);
    const auto short_clip = media.h264("mp4", {.width = 64, .height = 48, .fps = 10, .seconds = 0.5}, false);
    // 0.5 s at 10 frames a second is five frames. NewMedia's run sends them and an End, and each
    // Decode after that adds one End: 5 + 3 messages, well below the capacity, so the channel does
    // not cut anything off.
    ASSERT_TRUE(run_script(pl::PlayerMediaKind::Video, 0.0,
                           {register_video(frames), new_media(short_clip), decode(), decode()}));
    const auto messages = frames.drain();
    EXPECT_EQ(frame_times(messages, 0).size(), 5u);
    EXPECT_EQ(ends(messages), 3u);
    EXPECT_TRUE(std::holds_alternative<pb::VideoFrameMessage::EndOfStream>(messages.back().value));
}

TEST_F(VideoWorker, AReadErrorSendsEndAndTheWorkerGoesOn) {
    const auto bad = broken_copy(media, media.h264("mp4", {.width = 64, .height = 48, .fps = 50, .seconds = 5.0}, false), "v");
    VideoOutlet frames(30);
    quenda::testing::LogCapture log;
    // The source is registered first, so NewMedia itself starts a run. That run is of generation 0
    // and hits the broken packet; the seek then starts generation 1.
    ASSERT_TRUE(run_script(pl::PlayerMediaKind::Video, 0.0, {register_video(frames), new_media(bad), seek(2.0, 1)}));
    const auto messages = frames.drain();
    ASSERT_EQ(ends(messages), 1u);
    // The assertion above guarantees one End, so the unbounded search below it stops inside the
    // vector.
    std::size_t end = 0;
    while (!std::holds_alternative<pb::VideoFrameMessage::EndOfStream>(messages[end].value)) ++end;
    EXPECT_EQ(std::get<pb::VideoFrameMessage::EndOfStream>(messages[end].value).request_id, 0u);
    // The eleventh packet at 50 frames a second stands for 0.2 s, so what was decoded before the
    // error lies below that.
    for (double t : frame_times({messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(end)}, 0)) {
        EXPECT_LT(t, 0.2);
    }
    // The decoder stayed open: the seek after the error decodes again.
    const auto resumed = frame_times({messages.begin() + static_cast<std::ptrdiff_t>(end) + 1, messages.end()}, 1);
    // The frames before the error and their End already take end + 1 of the 29 usable slots. If
    // ten frames came first, end is 10 and 18 slots are left.
    ASSERT_EQ(resumed.size(), 29u - end - 1);
    EXPECT_NEAR(resumed.front(), 2.0, 0.021);
    const auto lines = log.matching("Failed to read sample from video decoder (media_id=m1), sending EOF to video and audio: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Level::Error);
    EXPECT_EQ(lines[0].target, pl::kPlayerSessionTarget);
}

TEST_F(VideoWorker, InvalidStartOffsets) {
    // A negative value, NaN, and 2^64, which is just beyond the range of an unsigned 64-bit
    // integer. The text shows how each is printed in the message.
    const std::pair<double, const char*> cases[] = {
        {-1.0, "Invalid start offset: -1"}, {std::nan(""), "Invalid start offset: nan"},
        {18446744073709551616.0, "Invalid start offset: 1.8446744073709552e+19"}};
    for (const auto& [offset, text] : cases) {
        VideoOutlet frames(30);
        // The clip itself is good, so the offset alone causes the failure.
        auto result = run_script(pl::PlayerMediaKind::Video, offset, {register_video(frames), new_media(clip())});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), text);
    }
}

TEST_F(VideoWorker, AnUnreadableFileEndsTheWorker) {
    VideoOutlet frames(30);
    // Unlike a read error in the middle of a file, a file that cannot be opened ends the worker
    // and becomes its result.
    auto result = run_script(pl::PlayerMediaKind::Video, 0.0,
                             {register_video(frames), new_media(media.garbage("bad.mp4"))});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Failed to create decoder for new media");
}

TEST(PlayerDecoderSource, ThreadNamesAndRequestsAfterTheEnd) {
    MediaFixtures media;
    quenda::testing::LogCapture quiet;
    for (const auto kind : {pl::PlayerMediaKind::Video, pl::PlayerMediaKind::Audio}) {
        auto source = pl::PlayerDecoderSource::start(kind, "m7", 0.0, nullptr, false);
        ASSERT_TRUE(source);
        const bool video = kind == pl::PlayerMediaKind::Video;
        EXPECT_EQ((*source)->thread_name(), video ? "decoder-m7-Video" : "decoder-m7-Audio");
        EXPECT_EQ((*source)->name(), video ? "m7-video" : "m7-audio");
        // Queuing the bad file succeeds; the failure happens later on the worker's thread and is
        // not reported here.
        ASSERT_TRUE(rt::block_on((*source)->update_media(pl::request::NewMedia{std::nullopt, media.garbage("x.mp4"), false})));
        // The worker ends on the bad file; requests fail once its queue is gone.
        base::Status sent;
        // How soon the worker ends is not known, so requests are repeated until one is refused.
        // The bound keeps a worker that never ends from looping the test forever; the assertion
        // after it then fails.
        for (int i = 0; i < 100000 && sent; ++i) sent = rt::block_on((*source)->request_buffer(pb::SessionSourceKind::Video, 0.0));
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().message(), "failed to send value on channel: channel closed");
    }
}

TEST(PlayerDecoderThread, AFailedWorkerEndsItsThreadOnly) {
    MediaFixtures media;
    quenda::testing::LogCapture log;
    for (const auto kind : {pl::PlayerMediaKind::Video, pl::PlayerMediaKind::Audio}) {
        auto [tx, rx] = rt::mpsc::channel<pl::DecoderRequest>(pl::kDecoderRequestCapacity);
        pl::PlayerDecoderContext context{kind, "m3", -2.0, nullptr, false, std::move(rx), false};
        // Queued before the thread exists, so the request is waiting when the worker starts.
        ASSERT_TRUE(tx.try_send(new_media(media.garbage("y.mp4"))));
        auto thread = rt::spawn_thread(rt::ThreadOptions{.name = "decoder-m3"},
                                       [context = std::move(context)]() mutable { pl::run_player_decoder_thread(context); });
        ASSERT_TRUE(thread);
        // `tx` is still alive here, so the queue is open and the thread can end only through its
        // own error, which join() hands back as a fatal one.
        auto joined = thread->join();
        ASSERT_FALSE(joined);
        EXPECT_TRUE(joined.error().is_fatal());
        const std::string prefix = kind == pl::PlayerMediaKind::Video ? "Failed to run video decoder" : "Failed to run audio decoder";
        // rfind with position 0 tests for a prefix. The next check requires that the cause is kept
        // behind it, so the message names both the worker and the reason.
        EXPECT_EQ(joined.error().message().rfind(prefix, 0), 0u) << joined.error().message();
        EXPECT_NE(joined.error().message().find("Invalid start offset: -2"), std::string::npos);
    }
}

class AudioWorker : public ::testing::Test {
protected:
    MediaFixtures media;
    // A mono ramp at 48 kHz whose values tell every frame apart.
    std::filesystem::path ramp(std::size_t frames) {
        // The values run from 0.0005 at frame 0 to 0.5 at frame 999 and then repeat. None is zero,
        // so a zero sample in a chunk can only be padding, which the last test uses.
        std::vector<float> values(frames);
        for (std::size_t i = 0; i < frames; ++i) values[i] = static_cast<float>(i % 1000 + 1) / 2000.0F;
        return media.float_wav("ramp" + std::to_string(frames) + ".wav", values, 48000);
    }
};

// The pointers refer into `messages`, so the caller must keep that vector alive and unchanged.
// This is why the tests store drain()'s result in a variable first.
std::vector<const pb::AudioSampleMessage::Sample*> chunks(const std::vector<pb::AudioSampleMessage>& messages) {
    std::vector<const pb::AudioSampleMessage::Sample*> out;
    for (const auto& m : messages) {
        if (const auto* s = std::get_if<pb::AudioSampleMessage::Sample>(&m.value)) out.push_back(s);
    }
    return out;
}

// The gain brings the loudness to -18 dB and is held within 40 dB either way: -23 gives 5, -70
// would need 52 and gets 40, and 30 would need -48 and gets -40. Noise suppression is off at -23
// and starts at -24, growing stronger as the source gets quieter.
TEST_F(AudioWorker, LoudnessRule) {
    struct Case {
        double lufs;
        const char* line;
    };
    const Case cases[] = {
        {-23, "original_lufs_db=-23.00, gain_db=5.00, noise_suppression_enabled=false, noise_suppression_level=Low"},
        {-24, "original_lufs_db=-24.00, gain_db=6.00, noise_suppression_enabled=true, noise_suppression_level=Moderate"},
        {-30, "original_lufs_db=-30.00, gain_db=12.00, noise_suppression_enabled=true, noise_suppression_level=High"},
        {-40, "original_lufs_db=-40.00, gain_db=22.00, noise_suppression_enabled=true, noise_suppression_level=VeryHigh"},
        {-70, "original_lufs_db=-70.00, gain_db=40.00, noise_suppression_enabled=true, noise_suppression_level=VeryHigh"},
        {30, "original_lufs_db=30.00, gain_db=-40.00, noise_suppression_enabled=false, noise_suppression_level=Low"},
    };
    const auto file = ramp(4800);
    // One worker receives all six files in turn, so each NewMedia must work out its settings
    // afresh. No source is registered; the line is logged all the same.
    std::vector<pl::DecoderRequest> script;
    for (const auto& c : cases) {
        quenda::store::MediaAudioStats stats{};
        stats.overall_lufs_db = c.lufs;
        script.push_back(pl::request::NewMedia{stats, file, true});
    }
    quenda::testing::LogCapture log;
    ASSERT_TRUE(run_script(pl::PlayerMediaKind::Audio, 0.0, std::move(script), true));
    for (const auto& c : cases) {
        EXPECT_TRUE(log.contains(Level::Info, pl::kAudioDecoderTarget,
                                 std::string("Audio enhancement: ") + c.line + " for " + file.string()))
            << c.line;
    }
}

TEST_F(AudioWorker, WithoutAUsableLoudnessChunksPassThrough) {
    const auto file = ramp(4800);
    quenda::store::MediaAudioStats silent{};
    silent.overall_lufs_db = std::nan("");
    // NaN statistics and absent ones must behave alike: enhancement is switched on in both runs,
    // yet no gain is worked out and nothing is logged.
    for (auto request : {pl::request::NewMedia{silent, file, true}, pl::request::NewMedia{std::nullopt, file, true}}) {
        AudioOutlet samples(15);
        quenda::testing::LogCapture log;
        ASSERT_TRUE(run_script(pl::PlayerMediaKind::Audio, 0.0, {register_audio(samples), request}, true));
        EXPECT_TRUE(log.matching("Audio enhancement").empty());
        const auto messages = samples.drain();
        const auto got = chunks(messages);
        ASSERT_FALSE(got.empty());
        const auto values = got[0]->sample->data()->samples();
        ASSERT_EQ(values.size(), 1024u);
        // The first and the thousandth sample still have the ramp's own values, 0.0005 and 0.5;
        // any gain would have moved them.
        EXPECT_FLOAT_EQ(values[0], 1.0F / 2000.0F);
        EXPECT_FLOAT_EQ(values[999], 1000.0F / 2000.0F);
    }
}

TEST_F(AudioWorker, ChunkTimesFollowTheSeekPosition) {
    const auto file = ramp(48000 * 4);
    AudioOutlet samples(15);
    ASSERT_TRUE(run_script(pl::PlayerMediaKind::Audio, 0.5, {new_media(file), register_audio(samples), seek(2.0, 1)}));
    const auto messages = samples.drain();
    auto got = chunks(messages);
    ASSERT_FALSE(got.empty());
    // The chunks of NewMedia's run were never made: no sender then.
    EXPECT_EQ(got[0]->request_id, 1u);
    // Times are relative to the start offset, like the video ones: the seek to 2.0 is sample 96000
    // although the file is read at 2.5 s. The next chunk follows 1024 samples later.
    EXPECT_EQ(got[0]->sample->time(), (quenda::time::Time{96000, 48000}));
    EXPECT_EQ(got[1]->sample->time(), (quenda::time::Time{97024, 48000}));

    // A chunk that starts before the seek's time is dropped.
    AudioOutlet later(15);
    quenda::testing::LogCapture log;
    // 1.23456789 s is sample 59259.26, between two samples. The chunk that begins at 59259, or
    // 1.2345625 s, is earlier than the target and is dropped, so the first one delivered begins
    // 1024 samples later, at 60283.
    ASSERT_TRUE(run_script(pl::PlayerMediaKind::Audio, 0.0, {new_media(file), register_audio(later), seek(1.23456789, 1)}));
    const auto later_messages = later.drain();
    got = chunks(later_messages);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0]->sample->time(), (quenda::time::Time{59259 + 1024, 48000}));
    EXPECT_TRUE(log.contains(Level::Debug, pl::kPlayerSessionTarget, "Skipping audio sample with time 1.2345625 (media_id=m1)"));
}

TEST_F(AudioWorker, AReadErrorSendsEndAndTheWorkerGoesOn) {
    const auto bad = broken_copy(
        media, media.h264("mp4", {.width = 64, .height = 48, .fps = 10, .seconds = 3.0, .gop = 5}, true, {.seconds = 3.0}), "a");
    AudioOutlet samples(15);
    quenda::testing::LogCapture log;
    ASSERT_TRUE(run_script(pl::PlayerMediaKind::Audio, 0.0, {register_audio(samples), new_media(bad), seek(1.0, 1)}));
    const auto messages = samples.drain();
    // Starts past the last message; the assertion on `ends_seen` proves it was replaced before it
    // is used as a position.
    std::size_t end = messages.size();
    std::size_t ends_seen = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (const auto* e = std::get_if<pb::AudioSampleMessage::EndOfStream>(&messages[i].value)) {
            // The End belongs to generation 0: it was NewMedia's run, before the seek, that met
            // the broken packet.
            EXPECT_EQ(e->request_id, 0u);
            end = i;
            ++ends_seen;
        }
    }
    ASSERT_EQ(ends_seen, 1u);
    // The seek after the error decodes again, from the sought position.
    const std::vector<pb::AudioSampleMessage> after(messages.begin() + static_cast<std::ptrdiff_t>(end) + 1, messages.end());
    const auto resumed = chunks(after);
    // A channel of 15 takes 14 messages, and the chunks before the error and their End used end +
    // 1 of them.
    ASSERT_EQ(resumed.size(), 14u - end - 1);
    EXPECT_EQ(resumed[0]->request_id, 1u);
    // 48000 at 48,000 Hz is exactly the sought 1.0 s, so the broken run left no shift in the chunk
    // times.
    EXPECT_EQ(resumed[0]->sample->time(), (quenda::time::Time{48000, 48000}));
    const auto lines = log.matching("Failed to read sample from audio decoder (media_id=m1), sending EOF to audio: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Level::Error);
    EXPECT_EQ(lines[0].target, pl::kPlayerSessionTarget);
}

TEST_F(AudioWorker, TheLastBlockAndChunkArePaddedThenEnd) {
    // 5040 frames: ten blocks of 480 and half a block.
    AudioOutlet samples(15);
    ASSERT_TRUE(run_script(pl::PlayerMediaKind::Audio, 0.0, {register_audio(samples), new_media(ramp(5040)), decode()}));
    const auto messages = samples.drain();
    const auto got = chunks(messages);
    // The half block is filled up to 480, giving 5280 samples. These need six chunks of 1024, the
    // sixth filled up as well; the 5040 real samples alone would fit in five.
    ASSERT_EQ(got.size(), 6u);
    // One End for the run that reached the end, one more for the Decode after it.
    ASSERT_EQ(messages.size(), 8u);
    ASSERT_TRUE(std::holds_alternative<pb::AudioSampleMessage::EndOfStream>(messages[6].value));
    ASSERT_TRUE(std::holds_alternative<pb::AudioSampleMessage::EndOfStream>(messages[7].value));
    // The fifth chunk covers samples 4096 to 5119. The last real sample is 5039, at index 943,
    // where the ramp is 0.02; from 944 on it is padding.
    const auto fifth = got[4]->sample->data()->samples();
    EXPECT_NE(fifth[943], 0.0F);
    for (std::size_t i = 944; i < 1024; ++i) EXPECT_EQ(fifth[i], 0.0F) << i;
    // The sixth chunk starts at sample 5120, past the end of the file, so it holds padding alone.
    for (float v : got[5]->sample->data()->samples()) EXPECT_EQ(v, 0.0F);
}

}  // namespace
