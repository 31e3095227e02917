// The decode worker on real H.264 files decoded by the FFmpeg decoder: read-ahead, the end of
// the stream, an unopenable file and a requester that gives up.

#include "recording_decoder.hpp"

#include <quenda/media_testing/fixtures.hpp>
#include <quenda/render/decode_worker.hpp>
#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quenda::render {
namespace {

using quenda::log::Level;
using testing::counting;
using testing::options_for;
using testing::Reads;

// Talks to real decode workers through their request channel, the way a renderer would. A read
// sends a one-shot reply sender along with the request and blocks on its receiver; an empty reply
// marks the end of the stream, while a receiver that gets nothing means the worker dropped the
// request. The tests watch the worker's reads through a counting decoder and join its thread
// before checking what it left behind, so no sleeps are needed.
DecodeReply read(const DecodeWorker& worker) {
    auto [reply, answer] = rt::oneshot::channel<DecodeReply>();
    EXPECT_TRUE(worker.requests.blocking_send(DecodeRequest{DecodeRequest::ReadSample{std::move(reply)}}));
    auto got = answer.blocking_recv();
    EXPECT_TRUE(got.has_value());
    return got ? std::move(*got) : DecodeReply{};
}

// The reply must hold a video sample: an end-of-stream reply is dereferenced here without a check.
double seconds(const DecodeReply& reply) {
    return std::get<decode::DecodedVideo>(*reply).sample->time().as_seconds();
}

// gtest builds a new fixture for each test and destroys it after the test's locals, so the media
// object outlives the worker.
class DecodeWorkerTest : public ::testing::Test {
protected:
    media_testing::MediaFixtures media;
};

TEST_F(DecodeWorkerTest, ReadsSixAheadThenBlocksAndAnswersOldestFirst) {
    const auto file = media.h264("mp4", {.width = 64, .height = 48, .seconds = 1.0}, false);
    auto reads = std::make_shared<Reads>();
    auto worker = DecodeWorker::start(options_for(file), counting(reads));
    ASSERT_TRUE(worker.has_value()) << worker.error().message();
    EXPECT_EQ(worker->thread.name(), "decode-worker-" + file.filename().string());

    reads->wait_for(6);
    // Served only once the worker has nothing else to do, so it has stopped reading by then.
    ASSERT_TRUE(worker->requests.blocking_send(DecodeRequest{DecodeRequest::DumpDiagnostics{}}));
    // Without this wait the count below could be taken just before a seventh read and pass by
    // luck.
    reads->wait_diagnosed();
    EXPECT_EQ(reads->count(), 6);

    // Six samples are already waiting, and the answer is the first of them, not the newest.
    EXPECT_NEAR(seconds(read(*worker)), 0.0, 1e-9);
    EXPECT_NEAR(seconds(read(*worker)), 1.0 / 30, 1e-6);

    ASSERT_TRUE(worker->requests.blocking_send(DecodeRequest{DecodeRequest::Seek{0.5}}));
    // Samples read ahead before the seek must be gone by now, or this would return frame 2 at
    // 0.067 s.
    EXPECT_NEAR(seconds(read(*worker)), 0.5, 1e-6);

    // The last sender gone, the blocked worker wakes and ends.
    auto thread = std::move(worker->thread);
    { auto gone = std::move(worker->requests); }
    // The block above destroys the last sender first. With a sender still alive the worker would
    // go on waiting for requests and this join would not return.
    EXPECT_TRUE(thread.join().has_value());
}

TEST_F(DecodeWorkerTest, AShortStreamGivesItsSamplesThenTheEndOnEveryRead) {
    const auto file = media.h264("mp4", {.width = 64, .height = 48, .seconds = 0.1}, false);
    auto worker = DecodeWorker::start(options_for(file));
    ASSERT_TRUE(worker.has_value());
    // 0.1 s at 30 frames per second makes three frames, at 0, 1/30 and 2/30 s.
    for (int i = 0; i < 3; ++i) {
        const auto reply = read(*worker);
        ASSERT_TRUE(reply.has_value()) << i;
        EXPECT_NEAR(seconds(reply), i / 30.0, 1e-6);
    }
    // Repeating the read shows that the end is a lasting state: the worker keeps answering, and
    // read itself checks that an answer came.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(read(*worker).has_value());
}

TEST_F(DecodeWorkerTest, AnUnopenableFileIsLoggedAndHandedBackOnceAndLaterRequestsFail) {
    quenda::testing::LogCapture log;
    const auto file = media.garbage("broken.mp4");
    // Shared because the callback keeps its own reference; the vector is read only after the join,
    // so the two threads never touch it at once.
    auto failures = std::make_shared<std::vector<std::string>>();
    auto worker = DecodeWorker::start(options_for(file), {},
                                      [failures](const base::Error& error) { failures->push_back(error.detailed()); });
    ASSERT_TRUE(worker.has_value());
    auto [reply, answer] = rt::oneshot::channel<DecodeReply>();
    // Queued before or after the worker ends: no answer comes either way.
    (void)worker->requests.blocking_send(DecodeRequest{DecodeRequest::ReadSample{std::move(reply)}});
    // The reply sender is destroyed unanswered, which wakes this receiver empty-handed instead of
    // leaving it blocked.
    EXPECT_FALSE(answer.blocking_recv().has_value());
    EXPECT_TRUE(worker->thread.join().has_value());
    // After the join the receiving end is gone, so sending itself fails.
    EXPECT_FALSE(worker->requests.blocking_send(DecodeRequest{DecodeRequest::Seek{0}}).has_value());
    const auto lines = log.matching("Decode worker error: ");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, Level::Error);
    EXPECT_EQ(lines[0].target, "quenda_render::video::pipeline::source::video");
    // The thread has ended, so the hand-back has happened.
    ASSERT_EQ(failures->size(), 1U);
    EXPECT_EQ(lines[0].text, "Decode worker error: " + failures->front());
}

TEST_F(DecodeWorkerTest, ARequesterThatGivesUpEndsTheWorkerWithoutAnErrorLine) {
    quenda::testing::LogCapture log;
    const auto file = media.h264("mp4", {.width = 64, .height = 48, .seconds = 0.5}, false);
    auto worker = DecodeWorker::start(options_for(file));
    ASSERT_TRUE(worker.has_value());
    {
        auto [reply, answer] = rt::oneshot::channel<DecodeReply>();
        // The receiver dies with this block, leaving the worker nobody to answer.
        ASSERT_TRUE(worker->requests.blocking_send(DecodeRequest{DecodeRequest::ReadSample{std::move(reply)}}));
    }
    // The request sender is still alive here, so it is the abandoned answer that ends the thread,
    // not a closed request channel.
    EXPECT_TRUE(worker->thread.join().has_value());
    EXPECT_TRUE(log.matching("Decode worker error: ").empty());
}

}  // namespace
}  // namespace quenda::render
