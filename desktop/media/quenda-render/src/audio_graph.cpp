/*
 * Plays a file's audio through a pull chain: decoder, voice enhancement, noise cancelling, then
 * volume. AudioGraph::read asks the last filter, and each stage holds the one it draws from.
 * Filter settings enter only through AudioGraph::seek, which passes on those that differ from the
 * last applied set and then seeks the chain; read takes no settings. Positions are counted in
 * audio frames at the graph's rate.
 */
#include <quenda/base/fatal.hpp>
#include <quenda/render/audio_graph.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace quenda::render {

namespace nc = audio_filter_noise_cancelling;

base::Result<std::shared_ptr<AudioGraphSource>> AudioGraphSource::create(std::filesystem::path path,
                                                                         std::uint32_t rate,
                                                                         sample::ChannelLayout layout) {
    decode::DecoderOptions options;
    options.path = std::move(path);
    options.audio_channels = layout.kind == sample::ChannelLayout::Kind::Mono     ? decode::AudioChannels::mono()
                             : layout.kind == sample::ChannelLayout::Kind::Stereo ? decode::AudioChannels::stereo()
                                                                                   : decode::AudioChannels::custom(layout.count);
    // The decoder is asked for this rate because read hands its timestamps on as frame positions
    // without converting them.
    options.audio_sample_rate = rate;
    options.backend = decode::DecoderBackend::FFmpeg;
    options.streams = decode::DecodeStreams::AudioOnly;
    auto decoder = decode::open_decoder(std::move(options));
    if (!decoder) return std::unexpected(std::move(decoder.error()));
    return std::make_shared<AudioGraphSource>(std::move(*decoder), rate);
}

AudioGraphSource::AudioGraphSource(std::unique_ptr<decode::Decoder> decoder, std::uint32_t rate)
    : decoder_(std::move(decoder)), rate_(rate) {}

base::Status AudioGraphSource::seek(std::uint64_t position) {
    auto decoder = decoder_.borrow();
    // The decoder seeks in seconds: position 96000 at rate 48000 becomes 2.0.
    return (*decoder)->seek(static_cast<double>(position) / static_cast<double>(rate_));
}

// Delivers one decoded audio sample per call, so the amount returned varies and may be less than
// the buffer holds. `channels` must be non-zero and match the layout the decoder was opened with,
// as it turns floats into frames.
audio_filter::ReadResult AudioGraphSource::read(std::size_t channels, std::span<float> buffer) {
    auto decoder = decoder_.borrow();
    for (;;) {
        auto item = (*decoder)->read_sample();
        if (!item) return std::unexpected(std::move(item.error()));
        // The outer result carries a decoding error, the inner optional is empty at the end of the
        // stream.
        if (!*item) return audio_filter::EndOfStream{};
        const auto* audio = std::get_if<decode::DecodedAudio>(&**item);
        if (audio == nullptr) continue;
        const auto time = audio->sample->time();
        // time.value goes out below as a frame position, which holds only if one tick is one frame
        // at rate_.
        if (time.timescale != static_cast<std::int32_t>(rate_)) {
            base::fatal(fmt::format("Received sample with unexpected timescale. Received: {}, expected: {}",
                                    time.timescale, rate_));
        }
        const auto data = audio->sample->data();
        const auto floats = data->samples();
        // Nothing is kept between calls, so a sample cut to fit would lose its tail; the caller
        // has to bring a buffer large enough for a whole one.
        if (floats.size() > buffer.size()) return base::fail("Sample is larger than buffer");
        std::ranges::copy(floats, buffer.begin());
        // Stereo example: 960 floats are reported as 480 frames.
        return audio_filter::AudioData{static_cast<std::uint64_t>(time.value), floats.size() / channels};
    }
}

namespace {

// NaN counts as changed even against NaN, so a NaN setting is sent again on every call.
bool float_changed(float was, float now) { return was != now || std::isnan(was) || std::isnan(now); }

nc::NoiseCancellingModelKind model_for(NoiseCancellingMode mode, nc::NoiseCancellingModelKind default_model) {
    switch (mode) {
        case NoiseCancellingMode::Quality: return nc::NoiseCancellingModelKind::DeepFilterNet;
        case NoiseCancellingMode::Speed: return nc::NoiseCancellingModelKind::LullNet;
        case NoiseCancellingMode::Auto: break;
    }
    return default_model;
}

}  // namespace

// Returns only the settings that differ and records all of `wanted` as applied, so the caller must
// carry out every change it gets: a dropped one is not reported again while the setting stays the
// same. If only the volume goes from 1.0 to 0.5, `volume` alone is set.
AudioFilterChanges apply_audio_filters(AppliedAudioFilters& applied, const AudioFilters& wanted,
                                       nc::NoiseCancellingModelKind default_model) {
    // 2 marks a record to which nothing has been applied yet. `enabled` is only ever 0 or 1, so
    // the mark is gone after one call and every setting is sent once.
    const bool first = applied.voice_enhancement_enabled == 2;
    const auto mode = static_cast<std::uint8_t>(wanted.noise_cancelling_mode);
    const auto enabled = static_cast<std::uint8_t>(wanted.voice_enhancement_enabled ? 1 : 0);
    AudioFilterChanges changes;
    if (first || float_changed(applied.volume, wanted.volume)) changes.volume = wanted.volume;
    if (first || float_changed(applied.noise_cancelling_strength, wanted.noise_cancelling_strength)) {
        changes.noise_cancelling_strength = wanted.noise_cancelling_strength;
    }
    // Compares the mode, not the model it maps to, so a different default_model alone goes
    // unnoticed; AudioGraph fixes its default at creation.
    if (first || applied.noise_cancelling_mode != mode) {
        changes.model = model_for(wanted.noise_cancelling_mode, default_model);
    }
    if (first || applied.voice_enhancement_enabled != enabled) {
        changes.voice_enhancement_enabled = wanted.voice_enhancement_enabled;
    }
    applied = {wanted.volume, wanted.noise_cancelling_strength, mode, enabled};
    return changes;
}

base::Result<std::unique_ptr<AudioGraph>> AudioGraph::create(std::filesystem::path path, std::uint32_t rate,
                                                             sample::ChannelLayout layout,
                                                             const nc::NoiseCancellingModels& models,
                                                             nc::NoiseCancellingModelKind default_model,
                                                             std::optional<float> loudness) {
    // Checked before the file is opened, so a wrong rate costs no decoder.
    if (rate != kAudioGraphSampleRate) {
        return base::fail(
            "AudioGraph only supports 48kHz sample rate, because the noise removal filter currently only supports "
            "48kHz");
    }
    auto source = AudioGraphSource::create(std::move(path), kAudioGraphSampleRate, layout);
    if (!source) return std::unexpected(std::move(source.error()));
    auto voice = audio_filter_voice_enhancement::VoiceEnhancementAudioFilter::create(*source, loudness);
    if (!voice) return std::unexpected(std::move(voice.error()));
    std::unique_ptr<AudioGraph> graph(new AudioGraph());
    // The moves come last because the voice filter above still needed the source; the noise filter
    // below takes the voice filter from the graph.
    graph->source_ = std::move(*source);
    graph->voice_enhancement_ = std::move(*voice);
    graph->noise_cancelling_ = std::make_shared<nc::NoiseCancellingAudioFilter>(models, graph->voice_enhancement_);
    graph->volume_ = std::make_shared<audio_filter_volume::VolumeAudioFilter>(graph->noise_cancelling_);
    // The end of the chain, which seek and read go through; a filter added after volume would have
    // to become the tail.
    graph->tail_ = graph->volume_;
    graph->channels_ = layout.channels();
    graph->default_model_ = default_model;
    return graph;
}

// Settings go in before the chain seeks, so what is read from the new position is made with them.
// The inner block gives the applied_ borrow back before tail_->seek runs.
base::Status AudioGraph::seek(std::uint64_t position, const AudioFilters& filters) {
    {
        auto applied = applied_.borrow();
        const auto changes = apply_audio_filters(*applied, filters, default_model_);
        if (changes.volume) volume_->set_gain(*changes.volume);
        if (changes.noise_cancelling_strength) noise_cancelling_->set_strength(*changes.noise_cancelling_strength);
        if (changes.model) noise_cancelling_->set_model(*changes.model);
        if (changes.voice_enhancement_enabled) voice_enhancement_->set_enabled(*changes.voice_enhancement_enabled);
    }
    return tail_->seek(position);
}

// channels_ comes from the same layout the source was opened with, which keeps the frame counts in
// AudioGraphSource::read right.
audio_filter::ReadResult AudioGraph::read(std::span<float> buffer) { return tail_->read(channels_, buffer); }

}  // namespace quenda::render
