#pragma once

// The audio output layer's host: its devices, their supported configurations, and the output
// streams built on them. Two backends share this interface: the sound server's (the
// program's) and an in-process null one for tests.

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <quenda/audio_output/errors.hpp>
#include <quenda/audio_output/types.hpp>

namespace quenda::audio_output {

// Called on the render thread with the device buffer, which it must fill whole.
using DataCallback = std::move_only_function<void(SampleBuffer&, const OutputTimestamp&)>;
// Called on the render thread, once, when the running stream fails; the thread then ends.
using ErrorCallback = std::move_only_function<void(const StreamError&)>;

// A started stream: created stopped; dropping it stops it.
class OutputStream {
public:
    virtual ~OutputStream() = default;
    // DeviceNotAvailable once the render thread has ended.
    virtual std::expected<void, PlayStreamError> play() = 0;
    virtual std::expected<void, PlayStreamError> pause() = 0;
};

class Device {
public:
    virtual ~Device() = default;
    [[nodiscard]] virtual std::expected<std::string, BackendSpecificError> name() const = 0;
    [[nodiscard]] virtual bool is_output() const = 0;
    // Empty for a capture device.
    [[nodiscard]] virtual std::expected<std::vector<SupportedStreamConfigRange>, SupportedStreamConfigsError>
    output_config_ranges() const = 0;
    [[nodiscard]] virtual std::expected<std::unique_ptr<OutputStream>, BuildStreamError> build_output_stream(
        const StreamConfig& config, SampleFormat format, DataCallback data, ErrorCallback error) const = 0;
};

using DeviceRef = std::shared_ptr<const Device>;

class Host {
public:
    virtual ~Host() = default;
    // Render and capture devices, in the system's order.
    [[nodiscard]] virtual std::expected<std::vector<DeviceRef>, BackendSpecificError> list_devices() const = 0;
    [[nodiscard]] virtual std::optional<DeviceRef> default_output_device() const = 0;
};

// The sound server's host (PulseAudio), shared by the process.
std::shared_ptr<const Host> pulse_host();

// The output devices alone, in order.
std::expected<std::vector<DeviceRef>, BackendSpecificError> output_devices(const Host& host);

// Rates tried for every output device, in this order; a device's own rate missing from them
// is tried after the last.
inline constexpr std::array<SampleRate, 14> kCommonSampleRates{5512,  8000,  11025, 16000,  22050,  32000,  44100,
                                                               48000, 64000, 88200, 96000, 176400, 192000, 384000};
inline constexpr std::array<SampleFormat, 5> kDeviceSampleFormats{SampleFormat::U8, SampleFormat::I16, SampleFormat::I32,
                                                                  SampleFormat::I64, SampleFormat::F32};

}  // namespace quenda::audio_output
