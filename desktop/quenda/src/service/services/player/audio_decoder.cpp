/*
 * Decodes a media's sound to 48 kHz mono, optionally enhances the voice, and sends it to the
 * session in chunks of equal size. Samples pass from the decoder into an input ring, through the
 * processor in blocks, into an output ring, and from there into chunks stamped with player time.
 * Requests drive the work: a new media, a seek or a decode request fills the channel until it has
 * fewer than two free slots, then the worker waits again. Decoding needs both a media and a
 * registered channel, which may come in either order.
 */
#include "decoder_request.hpp"
#include "worker_loop.hpp"

#include <cmath>
#include <deque>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include <quenda/audio_filter_voice_enhancement/voice_enhancement_audio_filter.hpp>
#include <quenda/base/number_format.hpp>
#include <quenda/decode/decoder.hpp>
#include <quenda/log/log.hpp>
#include <quenda/sample/audio.hpp>
#include <quenda/webrtc_audio_processing/audio_processor.hpp>

namespace quenda::service::player {

namespace {

using playback::AudioSampleMessage;
namespace wap = webrtc_audio_processing;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kChunkFrames = 1024;
// Blocks are 10 ms long and do not divide a chunk evenly, hence the two rings. From empty, three
// blocks give 1440 frames, of which 1024 leave and 416 stay; two more blocks make 1376, leaving
// 352.
constexpr std::size_t kBlockFrames = 480;

// Frames at 48 kHz, saturating; not a number gives 0.
std::int64_t frames_of(double seconds) {
    const double frames = seconds * kRate;
    if (std::isnan(frames)) return 0;
    // As a double this limit rounds to 2^63, the first value that no longer fits, so the cast
    // below stays in range. For ordinary input, 1.5 s gives 72000.
    if (frames >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (frames <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(frames);
}

// State that belongs to one open media; a new media replaces all of it, while the worker's
// generation, channel and drop threshold carry over.
struct PlayerAudioDecoder {
    std::unique_ptr<decode::Decoder> decoder;
    std::optional<wap::AudioProcessor> processor;
    // Decoded samples wait here for a full block; the output ring holds processed samples waiting
    // for a full chunk.
    std::deque<float> input;
    std::deque<float> output;
    // Media time of the next chunk's first frame, in frames at 48 kHz and including the start
    // offset. It is advanced by counting, not read from the decoded samples.
    std::int64_t position = 0;
    bool ended = false;
};

struct AudioWorker {
    PlayerDecoderContext& context;
    // Subtracted from media time to get player time.
    time::Duration offset;
    std::optional<PlayerAudioDecoder> media;
    std::uint32_t generation = 0;
    std::optional<playback::channel::Sender<AudioSampleMessage>> sender;
    // Player time before which chunks are dropped; the media's start until told otherwise.
    double drop_threshold = 0.0;

    enum class Next { Wait, End };

    void log_closed() const {
        QLOG_INFO(kPlayerSessionTarget, "Audio source channel closed, terminating decoder worker (media_id={})",
                  context.media_id);
    }

    // Sends the end of the current generation; false when the session is gone.
    bool send_end() const {
        if (sender->blocking_send(AudioSampleMessage{AudioSampleMessage::EndOfStream{generation}})) return true;
        log_closed();
        return false;
    }

    // A read or processing failure ends the current generation for the session but keeps the
    // worker alive, so a later seek can try again.
    Next read_error(const base::Error& error) const {
        QLOG_ERROR(kPlayerSessionTarget, "Failed to read sample from audio decoder (media_id={}), sending EOF to audio: {}",
                   context.media_id, error.detailed());
        return send_end() ? Next::Wait : Next::End;
    }

    // Processes what the input ring holds; true once a chunk is ready or the media is out.
    base::Status process(PlayerAudioDecoder& m) {
        // A partial block is taken only after the media has ended, and is padded with silence: 100
        // remaining samples become a block of 480. Before that it stays in the ring for the next
        // read.
        while (!m.input.empty() && (m.input.size() >= kBlockFrames || m.ended)) {
            std::vector<float> block(kBlockFrames, 0.0F);
            const std::size_t n = std::min(kBlockFrames, m.input.size());
            std::copy_n(m.input.begin(), n, block.begin());
            m.input.erase(m.input.begin(), m.input.begin() + static_cast<std::ptrdiff_t>(n));
            if (m.processor) {
                std::vector<float> processed(kBlockFrames);
                if (auto done = m.processor->process(block, processed); !done) return done;
                m.output.insert(m.output.end(), processed.begin(), processed.end());
            } else {
                m.output.insert(m.output.end(), block.begin(), block.end());
            }
            if (m.output.size() >= kChunkFrames) return {};
        }
        return {};
    }

    base::Status accept(const sample::AudioSampleRef& s, PlayerAudioDecoder& m) const {
        // The rings hold bare values and count each one as a frame. Two channels would make 1024
        // values only 512 frames, and the position would run ahead of the sound.
        if (s->sample_rate() != kRate) return base::fail(fmt::format("Unsupported sample rate: {}", s->sample_rate()));
        s->prepare();
        const auto layout = s->channel_layout();
        if (layout.kind != sample::ChannelLayout::Kind::Mono) {
            return base::fail("Unsupported channel layout: " + sample::debug_text(layout));
        }
        const auto values = s->data()->samples();
        m.input.insert(m.input.end(), values.begin(), values.end());
        return {};
    }

    base::Result<Next> run() {
        if (!media || !sender) return Next::Wait;
        PlayerAudioDecoder& m = *media;
        // Each pass sends at most one message, a chunk or an end, so the blocking send normally
        // finds room and the worker gets back to its requests.
        while (sender->capacity() >= 2) {
            // Fill.
            while (m.output.size() < kChunkFrames) {
                if (auto processed = process(m); !processed) return read_error(processed.error());
                if (m.output.size() >= kChunkFrames) break;
                // Once the media has ended, process has emptied the input, so what is left here is
                // the last, short chunk. The end of the stream is sent on a later pass, when the
                // output is empty too.
                if (m.ended && !m.output.empty()) break;
                if (m.ended) return send_end() ? Next::Wait : Next::End;
                auto read = m.decoder->read_sample();
                if (!read) return read_error(read.error());
                if (!*read) {
                    // Goes round once more instead of stopping, so that process can flush the
                    // partial block it was holding back.
                    m.ended = true;
                    continue;
                }
                const auto* sound = std::get_if<decode::DecodedAudio>(&**read);
                if (!sound) continue;
                if (auto accepted = accept(sound->sample, m); !accepted) return read_error(accepted.error());
            }
            // Emit: only the last chunk of a media is padded.
            std::vector<float> chunk(kChunkFrames, 0.0F);
            const std::size_t n = std::min(kChunkFrames, m.output.size());
            std::copy_n(m.output.begin(), n, chunk.begin());
            m.output.erase(m.output.begin(), m.output.begin() + static_cast<std::ptrdiff_t>(n));
            // With a start offset of 2 s the first position is 96000, which is 2 s of media time
            // and 0 s of player time.
            const time::Time media_time{m.position, static_cast<std::int32_t>(kRate)};
            m.position += static_cast<std::int64_t>(kChunkFrames);
            auto player_time = media_time.checked_sub_duration(offset);
            if (!player_time) return std::unexpected(std::move(player_time.error()));
            auto made = std::make_shared<sample::MemoryAudioSample>(std::move(chunk), sample::ChannelLayout::mono(), kRate,
                                                                    media_time);
            auto retimed = sample::retime_audio_sample(std::move(made), *player_time);
            const double t = player_time->as_seconds();
            // Compares the chunk's start only: with a threshold of 1.0 s, a chunk starting at 0.99
            // s is dropped although it lasts until about 1.011 s. Dropped chunks still advance the
            // position.
            if (drop_threshold > t) {
                QLOG_DEBUG(kPlayerSessionTarget, "Skipping audio sample with time {} (media_id={})",
                           base::format_shortest(t), context.media_id);
                continue;
            }
            if (!sender->blocking_send(AudioSampleMessage{AudioSampleMessage::Sample{generation, std::move(retimed)}})) {
                log_closed();
                return Next::End;
            }
        }
        return Next::Wait;
    }

    base::Result<std::optional<wap::AudioProcessor>> make_processor(const request::NewMedia& request) const {
        // An empty result is not an error: the blocks then pass through unchanged. Enhancement
        // needs loudness statistics, the media's permission and the player's setting together.
        if (!request.audio_stats || !request.can_use_voice_enhancement || !context.voice_enhancement) {
            return std::optional<wap::AudioProcessor>{};
        }
        const auto lufs = static_cast<float>(request.audio_stats->overall_lufs_db);
        // A silent recording's loudness comes back as NaN: no gain to aim for, so no processing.
        if (std::isnan(lufs)) return std::optional<wap::AudioProcessor>{};
        const auto config = audio_filter_voice_enhancement::voice_enhancement_rule(lufs);
        QLOG_INFO(kAudioDecoderTarget,
                  "Audio enhancement: original_lufs_db={:.2f}, gain_db={:.2f}, noise_suppression_enabled={}, "
                  "noise_suppression_level={} for {}",
                  lufs, config.fixed_gain_db, config.noise_suppression_enabled,
                  wap::to_string(config.noise_suppression_level), request.location.string());
        auto processor = wap::AudioProcessor::create(config);
        if (!processor) return std::unexpected(std::move(processor.error()));
        return std::optional<wap::AudioProcessor>(std::move(*processor));
    }

    base::Result<Next> handle(DecoderRequest request) {
        if (auto* update = std::get_if<request::NewMedia>(&request)) {
            // The old decoder is released before the new one is opened, so a failure below leaves
            // the worker without a media.
            media.reset();
            decode::DecoderOptions options;
            options.path = update->location;
            options.audio_sample_rate = kRate;
            options.backend = decode::DecoderBackend::FFmpeg;
            options.streams = decode::DecodeStreams::AudioOnly;
            auto opened = decode::open_decoder(std::move(options));
            if (!opened) {
                return std::unexpected(std::move(opened.error()).context("Failed to create audio decoder for new media"));
            }
            auto processor = make_processor(*update);
            if (!processor) {
                return std::unexpected(std::move(processor.error()).context("Failed to create audio decoder for new media"));
            }
            PlayerAudioDecoder m{std::move(*opened), std::move(*processor), {}, {}, frames_of(context.start_offset), false};
            // The media is stored only after this seek succeeds. The drop threshold is kept, so
            // after a Decode at 10 s the new media is decoded from its start and dropped up to
            // player time 10 s.
            if (auto sought = m.decoder->seek(context.start_offset); !sought) return std::unexpected(std::move(sought.error()));
            media.emplace(std::move(m));
            return run();
        }
        if (std::holds_alternative<request::RegisterVideoSource>(request)) {
            QLOG_WARN(kPlayerSessionTarget, "Requested to register video source in audio decoder, ignoring");
            return Next::Wait;
        }
        if (auto* audio = std::get_if<request::RegisterAudioSource>(&request)) {
            if (sender) {
                QLOG_WARN(kPlayerSessionTarget,
                          "Audio source already registered, ignoring new registration (media_id={})", context.media_id);
                return Next::Wait;
            }
            // Registering does not start decoding; the next seek, decode or new media request
            // does.
            sender.emplace(std::move(audio->sender));
            return Next::Wait;
        }
        if (auto* seek = std::get_if<request::Seek>(&request)) {
            // Without a media the generation is not recorded, so the same request can still take
            // effect later.
            if (!media || seek->generation == generation) return Next::Wait;
            drop_threshold = seek->time;
            // Clearing the flag lets a media that has played to its end be read again, and
            // emptying both rings keeps sound from before the seek out of the new generation.
            media->ended = false;
            media->input.clear();
            media->output.clear();
            // Requests use player time and the decoder uses media time: a seek to 10 s with an
            // offset of 2 s goes to 12 s, position 576000.
            media->position = frames_of(seek->time + context.start_offset);
            if (auto sought = media->decoder->seek(seek->time + context.start_offset); !sought) {
                return std::unexpected(std::move(sought.error()));
            }
            // Set only after the decoder has moved, and before run, so every chunk sent from here
            // carries the new generation.
            generation = seek->generation;
            return run();
        }
        if (auto* decode_request = std::get_if<request::Decode>(&request)) {
            // Moves only the threshold, not the decoder: decoding continues from where it stopped,
            // and an earlier time does not rewind it.
            drop_threshold = decode_request->time;
            return media ? run() : base::Result<Next>(Next::Wait);
        }
        QLOG_DEBUG(kPlayerSessionTarget, "Decoder termination request received, terminating audio decoder (media_id={})",
                   context.media_id);
        return Next::End;
    }
};

}  // namespace

base::Status run_audio_decoder(PlayerDecoderContext& context) {
    // An offset that cannot be expressed as a duration is replaced by zero here, and the loop is
    // told so through its second argument.
    const auto offset = start_offset_duration(context.start_offset);
    AudioWorker worker{context, offset.value_or(time::Duration{}), std::nullopt, 0, std::nullopt, 0.0};
    return run_worker_loop(worker, offset.has_value(), "audio");
}

}  // namespace quenda::service::player
