/*
 * Puts each media's decoding on a thread of its own and turns the calls of a playback session into
 * requests for that thread. PlayerDecoderSource::start opens a bounded channel, hands the
 * receiving end to the new thread inside its context and keeps the sending end. Seeks, buffer
 * requests, registrations and new media all go through queue, so success means only that a request
 * was queued, not that it was carried out.
 */
#include "decoder_request.hpp"

#include <fmt/format.h>

#include <quenda/base/fatal.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>

namespace quenda::service::player {

namespace {

const char* kind_name(PlayerMediaKind kind) { return kind == PlayerMediaKind::Video ? "Video" : "Audio"; }

// Takes the sender by value so that the coroutine can still wait for room after the destructor
// that spawned it has finished. A failed send is ignored: there is then no receiver left to stop.
rt::Task<void> send_terminate(rt::mpsc::Sender<DecoderRequest> requests) {
    DecoderRequest terminate{request::Terminate{}};
    (void)co_await requests.send(std::move(terminate));
}

}  // namespace

// Body of the spawned thread, which ends when the worker returns. An error from the worker goes to
// base::fatal, as the thread has no caller to hand it to.
void run_player_decoder_thread(PlayerDecoderContext& context) {
    if (context.kind == PlayerMediaKind::Audio) {
        if (auto ran = run_audio_decoder(context); !ran) {
            base::fatal(fmt::format("Failed to run audio decoder: {}", ran.error().detailed()));
        }
        return;
    }
    if (auto ran = run_video_decoder(context); !ran) {
        base::fatal(fmt::format("Failed to run video decoder: {}", ran.error().detailed()));
    }
}

base::Result<std::shared_ptr<PlayerDecoderSource>> PlayerDecoderSource::start(
    PlayerMediaKind kind, std::string media_id, double start_offset, std::shared_ptr<shared_pool::ProducerPool> pool,
    bool hardware_decoding, bool voice_enhancement) {
    auto [tx, rx] = rt::mpsc::channel<DecoderRequest>(kDecoderRequestCapacity);
    // The id is copied because the thread name and the source still need it below. The receiver is
    // moved, so the channel closes for senders once the thread drops its context.
    PlayerDecoderContext context{kind,      media_id, start_offset, std::move(pool), hardware_decoding, std::move(rx),
                                 voice_enhancement};
    auto thread = rt::spawn_thread(rt::ThreadOptions{.name = fmt::format("decoder-{}-{}", media_id, kind_name(kind))},
                                   [context = std::move(context)]() mutable { run_player_decoder_thread(context); });
    if (!thread) return std::unexpected(std::move(thread.error()));
    return std::make_shared<PlayerDecoderSource>(kind, std::move(media_id), std::move(tx), std::move(*thread));
}

PlayerDecoderSource::~PlayerDecoderSource() {
    // Never waits: from a task when there is a runtime, else only if there is room. The
    // thread is left to end on its own.
    if (rt::Handle::has_current()) {
        rt::spawn(send_terminate(requests_));
    } else {
        (void)requests_.try_send(DecoderRequest{request::Terminate{}});
    }
}

// The suffix keeps a video and an audio source of one media apart: "a1" gives "a1-video" or
// "a1-audio". media_of_source in player.cpp compares against this exact text.
std::string PlayerDecoderSource::name() const {
    return media_id_ + (kind_ == PlayerMediaKind::Video ? "-video" : "-audio");
}

// Waits while the channel is full, and fails only once it is closed, which means the decoder
// thread has ended.
rt::Task<base::Status> PlayerDecoderSource::queue(DecoderRequest request) {
    auto sent = co_await requests_.send(std::move(request));
    if (!sent) co_return base::fail("failed to send value on channel: channel closed");
    co_return base::Status{};
}

// The request moves into queue's own parameter, so the task can be returned without awaiting it
// here and keeps no reference to this local.
rt::Task<base::Status> PlayerDecoderSource::seek(playback::SessionSourceKind, double time, std::uint32_t request_id) {
    DecoderRequest request = request::Seek{time, request_id};
    return queue(std::move(request));
}

rt::Task<base::Status> PlayerDecoderSource::request_buffer(playback::SessionSourceKind, double time) {
    DecoderRequest request = request::Decode{time};
    return queue(std::move(request));
}

rt::Task<base::Status> PlayerDecoderSource::start(playback::channel::Sender<playback::VideoFrameMessage> frames,
                                                  playback::channel::Sender<playback::VideoFrameMessage> urgent) {
    DecoderRequest request = request::RegisterVideoSource{std::move(frames), std::move(urgent)};
    return queue(std::move(request));
}

rt::Task<base::Status> PlayerDecoderSource::start(playback::channel::Sender<playback::AudioSampleMessage> samples) {
    DecoderRequest request = request::RegisterAudioSource{std::move(samples)};
    return queue(std::move(request));
}

rt::Task<base::Status> PlayerDecoderSource::update_media(request::NewMedia media) {
    DecoderRequest request = std::move(media);
    return queue(std::move(request));
}

}  // namespace quenda::service::player
