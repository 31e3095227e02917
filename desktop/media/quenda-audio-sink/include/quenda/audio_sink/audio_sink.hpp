#pragma once

// Connects the playback audio path to a sound device: picks the device and a configuration,
// builds an output stream, and fills its buffers through the output resampler in the
// device's own sample format.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <quenda/audio_output/host.hpp>
#include <quenda/audio_sink/output_resampler.hpp>
#include <quenda/audio_sink/playback_audio_source.hpp>
#include <quenda/base/error.hpp>

namespace quenda::audio_sink {

inline constexpr const char* kSinkTarget = "quenda_audio_sink::sink";

// Tried in this order; the format outranks rate and channel count.
inline constexpr std::array<audio_output::SampleFormat, 10> kSinkFormatOrder{
    audio_output::SampleFormat::F32, audio_output::SampleFormat::I32, audio_output::SampleFormat::U32,
    audio_output::SampleFormat::I16, audio_output::SampleFormat::U16, audio_output::SampleFormat::I8,
    audio_output::SampleFormat::U8,  audio_output::SampleFormat::U64, audio_output::SampleFormat::F64,
    audio_output::SampleFormat::I64};

// The first configuration of the device in `format` by the nine passes of preference, or none.
base::Result<std::optional<audio_output::StreamConfig>> find_output_config(const audio_output::Device& device,
                                                                           audio_output::SampleFormat format);

// What the data callback owns on the render thread.
class CallbackState {
public:
    CallbackState(const audio_output::StreamConfig& config, PlaybackAudioSourceRef source)
        : scratch_(1024, 0.0F), resampler_(config.sample_rate, config.channels, std::move(source)) {}

    // Fills the buffer whole: silence, then as much converted audio as the source gives.
    // The buffer must be in `format`, the callback's own.
    void fill_output_buffer(audio_output::SampleFormat format, audio_output::SampleBuffer& buffer);

    [[nodiscard]] std::size_t scratch_size() const { return scratch_.size(); }

private:
    std::vector<float> scratch_;
    OutputResampler resampler_;
};

// One float to a device format's value, by that format's rule (T is the format's type).
template <class T>
T convert_sample(float value);

class AudioSink {
public:
    // With an override name, the first output device of that exact name; else, or when none
    // matches, the default output device.
    static base::Result<AudioSink> create(std::optional<std::string> override_name, PlaybackAudioSourceRef source,
                                          std::shared_ptr<const audio_output::Host> host = audio_output::pulse_host());

    [[nodiscard]] const audio_output::StreamConfig& config() const { return config_; }
    [[nodiscard]] const audio_output::Device& device() const { return *device_; }
    [[nodiscard]] audio_output::SampleFormat sample_format() const { return format_; }

private:
    AudioSink(std::unique_ptr<audio_output::OutputStream> stream, audio_output::StreamConfig config,
              audio_output::DeviceRef device, audio_output::SampleFormat format)
        : stream_(std::move(stream)), config_(config), device_(std::move(device)), format_(format) {}

    std::unique_ptr<audio_output::OutputStream> stream_;
    audio_output::StreamConfig config_;
    audio_output::DeviceRef device_;
    audio_output::SampleFormat format_;
};

}  // namespace quenda::audio_sink
