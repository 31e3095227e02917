/*
 * Decodes the video of one media on its own thread, driven by requests from the shared worker
 * loop. NewMedia opens the file, RegisterVideoSource supplies the channels, and Seek and Decode
 * make the worker read ahead; frames flow only once both a decoder and a channel exist. Samples
 * are shifted from file time to player time and stamped with the generation of the latest seek
 * carried out, so that the receiver can tell old frames from new.
 */
#include "decoder_request.hpp"
#include "worker_loop.hpp"

#include <cmath>

#include <fmt/format.h>

#include <quenda/base/number_format.hpp>
#include <quenda/decode/decoder.hpp>
#include <quenda/log/log.hpp>
#include <quenda/sample/video.hpp>

namespace quenda::service::player {

namespace {

using playback::VideoFrameMessage;

struct VideoWorker {
    PlayerDecoderContext& context;
    time::Duration offset;
    std::unique_ptr<decode::Decoder> decoder;
    // Request id of the last seek that succeeded; it marks each sample and end of stream sent.
    std::uint32_t generation = 0;
    std::optional<playback::channel::Sender<VideoFrameMessage>> frames;
    std::optional<playback::channel::Sender<VideoFrameMessage>> urgent_sender;
    // Set by a seek and cleared by the first frame offered to the urgent channel, by a Decode
    // request or by new media.
    bool urgent = false;

    enum class Next { Wait, End };

    void log_closed() const {
        QLOG_INFO(kPlayerSessionTarget, "Video source channel closed, terminating decoder worker (media_id={})",
                  context.media_id);
    }

    // Reads and sends frames until the channel's capacity falls below 2, the stream ends or the
    // receiver is gone. Stopping at that point brings the thread back to its request channel, so a
    // seek is not stuck behind a full frame queue.
    base::Result<Next> run() {
        if (!decoder || !frames) return Next::Wait;
        while (frames->capacity() >= 2) {
            auto read = decoder->read_sample();
            if (!read || !*read) {
                if (!read) {
                    QLOG_ERROR(kPlayerSessionTarget,
                               "Failed to read sample from video decoder (media_id={}), sending EOF to video and audio: {}",
                               context.media_id, read.error().detailed());
                }
                // A read error is reported to the receiver just like the real end of the stream.
                if (!frames->blocking_send(VideoFrameMessage{VideoFrameMessage::EndOfStream{generation}})) {
                    log_closed();
                    return Next::End;
                }
                // The worker stays alive after the end, since a later seek or new media can start
                // it again.
                return Next::Wait;
            }
            const auto* video = std::get_if<decode::DecodedVideo>(&**read);
            if (!video) continue;
            // Removes the start offset: with an offset of 5 s, a sample at 7 s in the file is at 2
            // s for the player. A failed subtraction ends the worker with its error.
            auto player_time = video->sample->time().checked_sub_duration(offset);
            if (!player_time) return std::unexpected(std::move(player_time.error()));
            auto retimed = sample::retime_video_sample(video->sample, *player_time);
            // The first frame after a seek goes out twice, here and through the normal channel
            // below. Only a copy is offered, without blocking, so a failure here loses nothing
            // from the normal stream.
            if (urgent && urgent_sender) {
                if (!urgent_sender->try_send(VideoFrameMessage{VideoFrameMessage::Sample{generation, retimed, nullptr}})) {
                    QLOG_WARN(kPlayerSessionTarget, "Error while sending urgent video sample in player, ignoring");
                }
                urgent = false;
            }
            if (!frames->blocking_send(VideoFrameMessage{VideoFrameMessage::Sample{generation, std::move(retimed), nullptr}})) {
                log_closed();
                return Next::End;
            }
        }
        return Next::Wait;
    }

    base::Result<Next> handle(DecoderRequest request) {
        if (auto* media = std::get_if<request::NewMedia>(&request)) {
            // The old decoder is released before the new one is opened, so the two never exist
            // together.
            decoder.reset();
            decode::DecoderOptions options;
            options.path = media->location;
            options.video.max_dimension = 1920;
            options.shared_pool = context.pool;
            options.backend = context.hardware_decoding ? decode::DecoderBackend::Auto : decode::DecoderBackend::FFmpeg;
            options.streams = decode::DecodeStreams::VideoOnly;
            auto opened = decode::open_decoder(std::move(options));
            if (!opened) return std::unexpected(std::move(opened.error()).context("Failed to create decoder for new media"));
            // The seek comes before the decoder is stored, so run can only ever see one that
            // already stands at the start offset.
            if (auto sought = (*opened)->seek(context.start_offset); !sought) return std::unexpected(std::move(sought.error()));
            decoder = std::move(*opened);
            urgent = false;
            return run();
        }
        if (auto* video = std::get_if<request::RegisterVideoSource>(&request)) {
            if (frames) {
                QLOG_WARN(kPlayerSessionTarget,
                          "Video source already registered, ignoring new registration (media_id={})", context.media_id);
                return Next::Wait;
            }
            frames.emplace(std::move(video->sender));
            urgent_sender = std::move(video->urgent_sender);
            return Next::Wait;
        }
        if (std::holds_alternative<request::RegisterAudioSource>(request)) {
            QLOG_WARN(kPlayerSessionTarget, "Requested to register audio source in video decoder, ignoring");
            return Next::Wait;
        }
        if (auto* seek = std::get_if<request::Seek>(&request)) {
            // An id equal to the current generation counts as a repeat. As the generation starts
            // at 0, so does a first seek with id 0.
            if (!decoder || seek->generation == generation) return Next::Wait;
            // The reverse of the shift in run: player time 2 with an offset of 5 seeks to 7 in the
            // file.
            if (auto sought = decoder->seek(seek->time + context.start_offset); !sought) {
                return std::unexpected(std::move(sought.error()));
            }
            // Taken over only once the seek has worked, and before run, so that the frames read
            // next carry the new id.
            generation = seek->generation;
            urgent = true;
            return run();
        }
        // The requested time is not used: reading goes on from where the decoder stands.
        if (std::holds_alternative<request::Decode>(request)) {
            if (!decoder) return Next::Wait;
            urgent = false;
            return run();
        }
        QLOG_DEBUG(kPlayerSessionTarget, "Decoder termination request received, terminating video decoder (media_id={})",
                   context.media_id);
        return Next::End;
    }
};

}  // namespace

// Splits seconds into whole seconds and nanoseconds: 2.25 becomes 2 s and 250,000,000 ns. Returns
// nothing for an offset that does not fit.
std::optional<time::Duration> start_offset_duration(double offset) {
    // The negated comparison also catches NaN, which fails every ordered comparison. The upper
    // bound is 2^64, from where the cast to 64 bits would be undefined.
    if (!(offset >= 0.0) || offset >= 18446744073709551616.0) return std::nullopt;
    const double whole = std::floor(offset);
    const auto nanos = static_cast<std::uint32_t>(std::min((offset - whole) * 1e9, 999'999'999.0));
    return time::Duration{static_cast<std::uint64_t>(whole), nanos};
}

// An unusable offset does not fail here. The worker gets zero as a placeholder, and the loop
// returns the error when the first NewMedia arrives, before any file is opened.
base::Status run_video_decoder(PlayerDecoderContext& context) {
    const auto offset = start_offset_duration(context.start_offset);
    VideoWorker worker{context, offset.value_or(time::Duration{}), nullptr, 0, std::nullopt, std::nullopt, false};
    return run_worker_loop(worker, offset.has_value(), "video");
}

}  // namespace quenda::service::player
