/*
 * Drives demuxing and decoding for one file. Reading a sample takes packets from the container,
 * sends each to the decoder of its stream, and asks the decoders for output until one yields a
 * sample or both have ended. The position of the last seek is shared with both stream decoders,
 * which hold back or drop what lies before it. A seek moves the container first and then clears
 * the decoders, so nothing from the old place mixes with the new.
 */
#include <filesystem>
#include <limits>
#include <system_error>

#include <quenda/base/number_format.hpp>
#include <quenda/base/quoted.hpp>
#include <quenda/log/log.hpp>

#include "../common.hpp"
#include "ffmpeg.hpp"

namespace quenda::decode::ffmpeg {
namespace {

constexpr const char* kTarget = "quenda_decode::ffmpeg";
constexpr const char* kVideoTarget = "quenda_decode::ffmpeg::video";
constexpr const char* kAudioTarget = "quenda_decode::ffmpeg::audio";

}  // namespace

// A requested stream that the file lacks leaves its optional empty and is no error; the decoder
// then works with the other one alone. A stream decoder that fails to set up fails the whole open.
base::Result<std::unique_ptr<Decoder>> FFmpegDecoder::open(DecoderOptions options) {
    std::error_code ec;
    (void)std::filesystem::status(options.path, ec);
    if (ec) return base::fail("Input file does not exist");
    QLOG_INFO(kTarget, "Using FFmpegDecoder for asset: {}", options.path.string());

    auto input = avbridge::open_input(options.path, std::move(options.read_watch));
    if (!input) return base::fail(input.error().to_error());

    std::optional<FFmpegVideoStreamDecoder> video;
    if (options.streams != DecodeStreams::AudioOnly) {
        auto v = FFmpegVideoStreamDecoder::create(*input, options.video, options.shared_pool);
        if (!v) return base::fail(std::move(v.error()));
        video = std::move(*v);
    }
    std::optional<FFmpegAudioStreamDecoder> audio;
    if (options.streams != DecodeStreams::VideoOnly) {
        auto a = FFmpegAudioStreamDecoder::create(*input, options.audio_channels, options.audio_sample_rate);
        if (!a) return base::fail(std::move(a.error()));
        audio = std::move(*a);
    }
    // Read before the input is moved into the decoder. The value is in microseconds, and an
    // unknown duration is stored as 0.
    const auto d = input->duration();
    const double duration = d == avbridge::kNoPts ? 0.0 : static_cast<double>(d) / 1'000'000.0;
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<Decoder>(
        new FFmpegDecoder(std::move(*input), std::move(video), std::move(audio), std::move(options.path), duration));
}

base::Status FFmpegDecoder::seek(double position) {
    if (position < 0) {
        QLOG_WARN(kTarget, "Time must be >= 0 for avbr decoding, but received {}", base::format_plain_shortest(position));
        position = 0;
    }
    // The container is addressed in microseconds: 1.5 seconds gives a target of 1500000 and a
    // range from 1499900 up to the target itself.
    const std::int64_t target = detail::saturating_i64(position * 1'000'000.0);
    const std::int64_t min = target < std::numeric_limits<std::int64_t>::min() + 100 ? std::numeric_limits<std::int64_t>::min()
                                                                                      : target - 100;
    if (auto st = input_.seek(min, target, target); !st) return base::fail(st.error().to_error());
    // Stored only after the container has moved. A failed seek returns above and leaves the old
    // position and both decoders' state in place.
    position_ = position;
    if (video_) video_->flush();
    if (audio_) {
        audio_->codec().flush();
        // Without this, the first sample after the jump would be measured against the old running
        // time, and a stream already drained would not give its last samples again.
        audio_->reset_continuity();
    }
    return {};
}

// Asks the stream that just got a packet first. The other is asked only if the first is missing or
// has ended, so a decoder waiting for input sends control back to the packet loop.
base::Result<FFmpegDecoder::Step> FFmpegDecoder::receive(bool video_first) {
    // One stream's answer: a sample ends the pass, "before position" and "needs input" ask
    // for the next packet, the end of its stream passes on to the other stream.
    auto ask = [this](auto& stream) -> base::Result<std::optional<Step>> {
        auto outcome = stream.receive(position_);
        if (!outcome) return base::fail(std::move(outcome.error()));
        if (auto* s = std::get_if<DecodedSample>(&*outcome)) return std::optional<Step>(Step{std::move(*s)});
        // An empty optional means that this stream has ended and the next turn may try the other.
        if (std::holds_alternative<EndOfStream>(*outcome)) return std::optional<Step>{};
        return std::optional<Step>(Step{Continue{}});
    };
    for (int turn = 0; turn < 2; ++turn) {
        // With video_first false, turn 0 is the audio turn and turn 1 the video turn; with true it
        // is the reverse.
        const bool video_turn = (turn == 0) == video_first;
        std::optional<Step> step;
        if (video_turn && video_) {
            auto r = ask(*video_);
            if (!r) return base::fail(std::move(r.error()));
            step = std::move(*r);
        } else if (!video_turn && audio_) {
            auto r = ask(*audio_);
            if (!r) return base::fail(std::move(r.error()));
            step = std::move(*r);
        } else if (turn == 0) {
            continue;
        } else {
            return Step{End{}};
        }
        if (step) return std::move(*step);
    }
    return Step{End{}};
}

// Each round of the loop reads one packet, sends it and does one receive pass. An empty optional
// as the result means the end of the media, not a failure.
base::Result<std::optional<DecodedSample>> FFmpegDecoder::read_sample() {
    // A frame kept back behind the picture at the seek position goes out before any new
    // packet: the codec accepts a packet only once a receive has decoded the previous one.
    if (video_ && video_->has_pending()) {
        auto pending = video_->receive(position_);
        if (!pending) return base::fail(std::move(pending.error()));
        // The get can't fail: with a frame pending, receive goes straight to delivery, whose only
        // successful outcome is a sample.
        return std::optional<DecodedSample>(std::get<DecodedSample>(std::move(*pending)));
    }
    while (true) {
        auto next = input_.read_packet();
        if (!next) return base::fail(next.error().to_error());
        // Also holds at the end of the input, where the remaining video frames go out before the
        // remaining audio.
        bool video_first = true;
        if (*next) {
            const int index = (*next)->packet.stream_index();
            if (video_ && index == video_->stream_index()) {
                if (auto st = video_->codec().send_packet((*next)->packet); !st)
                    return base::fail("Failed to send packet to video decoder.", st.error().to_error());
            } else if (audio_ && index == audio_->stream_index()) {
                if (auto st = audio_->codec().send_packet((*next)->packet); !st)
                    return base::fail("Failed to send packet to audio decoder.", st.error().to_error());
                video_first = false;
            } else {
                // Packets of streams that aren't decoded are skipped without asking the decoders,
                // which have received nothing new.
                continue;
            }
        } else {
            if (video_) {
                // Draining can take many rounds and calls, and each one finds the input at its end
                // and sends this again. A codec that already knows answers Eof, which is therefore
                // no failure.
                if (auto st = video_->codec().send_eof_packet(); !st && st.error() != avbridge::ErrorKind::Eof)
                    return base::fail("Failed to send EOF to video decoder.", st.error().to_error());
            }
            if (audio_) {
                if (auto st = audio_->codec().send_eof_packet(); !st && st.error() != avbridge::ErrorKind::Eof)
                    return base::fail("Failed to send EOF to audio decoder.", st.error().to_error());
            }
        }
        auto step = receive(video_first);
        if (!step) return base::fail(std::move(step.error()));
        if (auto* s = std::get_if<DecodedSample>(&*step)) return std::optional<DecodedSample>(std::move(*s));
        // On Continue the loop goes round again: during the file for another packet, after its end
        // for the next frame still inside the codecs.
        if (std::holds_alternative<End>(*step)) return std::optional<DecodedSample>{};
    }
}

void FFmpegDecoder::log_diagnostics() const {
    if (!log::enabled(log::Level::Info, kTarget)) return;
    QLOG_INFO(kTarget, "Decoder diagnostics:");
    QLOG_INFO(kTarget, " - Input file: {}", base::quoted_path(path_));
    QLOG_INFO(kTarget, " - Duration: {} seconds", base::format_debug_float(duration_));
    if (video_) {
        QLOG_INFO(kVideoTarget, " - Video diagnostics:");
        QLOG_INFO(kVideoTarget, "  - Stream index: {}", video_->stream_index());
    }
    if (audio_) {
        QLOG_INFO(kAudioTarget, " - Audio diagnostics:");
        QLOG_INFO(kAudioTarget, "  - Stream index: {}", audio_->stream_index());
    }
}

}  // namespace quenda::decode::ffmpeg
