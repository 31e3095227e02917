/*
 * Opens an output device and keeps it playing from a pull source. Creation settles the device,
 * then the sample format, then channels and rate, and starts the stream before it returns. After
 * that the host's data callback drives the work: fill_output_buffer() picks the conversion for the
 * device's format, which reads floats through the resampler into a scratch buffer and writes them
 * as device samples. The scratch buffer and the resampler live on between periods, so what one
 * period leaves over opens the next. A short or failed read leaves silence and does not stop the
 * stream.
 */
#include <quenda/audio_sink/audio_sink.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <quenda/base/fatal.hpp>
#include <quenda/log/log.hpp>

namespace quenda::audio_sink {

namespace ao = quenda::audio_output;
using ao::SampleFormat;

namespace {

// ---------------------------------------------------------------- device and configuration

std::optional<ao::DeviceRef> find_override(const std::vector<ao::DeviceRef>& devices, const std::string& wanted) {
    // Input devices and devices whose name cannot be read are passed over. The match is exact,
    // including case, and the first of several equal names wins.
    for (const auto& device : devices) {
        if (!device->is_output()) continue;
        const auto name = device->name();
        if (name && *name == wanted) return device;
    }
    return std::nullopt;
}

// An override that matches nothing falls back to the default device with a warning, but a failure
// to list the devices ends the call.
base::Result<ao::DeviceRef> choose_device(const std::optional<std::string>& override_name, const ao::Host& host) {
    if (override_name) {
        auto devices = host.list_devices();
        if (!devices) return base::fail(devices.error().text());
        if (auto found = find_override(*devices, *override_name)) {
            const auto name = (*found)->name();
            QLOG_INFO(kSinkTarget, "Using override audio output device: {}", name ? *name : std::string("Unknown"));
            return *found;
        }
        QLOG_WARN(kSinkTarget, "Override audio output device not found: {}, falling back to default", *override_name);
    }
    auto device = host.default_output_device();
    if (!device) return base::fail("Default output device is not available");
    return *device;
}

// One step of the search for a configuration; an empty field leaves that property open.
struct Pass {
    std::optional<std::uint16_t> channels;  // none: any
    std::optional<ao::SampleRate> rate;     // none: the range's highest
};

// Order is preference: stereo, then mono at the two common rates, then either at any rate, and
// other channel counts last. A device with six channels at 44100 and mono at 22050 therefore gets
// mono.
constexpr std::array<Pass, 9> kPasses{{{2, 44100}, {2, 48000}, {1, 44100}, {1, 48000}, {2, std::nullopt},
                                       {1, std::nullopt}, {std::nullopt, 44100}, {std::nullopt, 48000},
                                       {std::nullopt, std::nullopt}}};

// ---------------------------------------------------------------- conversion of floats

template <class T>
constexpr bool kUnsigned = std::is_unsigned_v<T>;

template <class T>
T silence() {
    if constexpr (std::is_floating_point_v<T>) {
        return T{0};
    } else if constexpr (kUnsigned<T>) {
        // Unsigned formats rest at the middle of their range, the top bit alone: 128 for 8 bits,
        // 32768 for 16. Zero would be the lowest level, not silence.
        return static_cast<T>(T{1} << (sizeof(T) * 8 - 1));
    } else {
        return T{0};
    }
}

// x × 2^(bits−1), truncated toward zero and held in the signed range. A float times a power
// of two is exact in double precision, so no wider type is needed.
template <class S>
S to_signed(float value) {
    // NaN fails both range checks below, and casting it to an integer is undefined, so it becomes
    // silence here.
    if (std::isnan(value)) return 0;
    // 32768 for 16 bits. For 64 bits the maximum already rounds to 2^63 as a double and adding 1
    // does not change it, so the scale is right there too.
    constexpr double kScale = static_cast<double>(std::numeric_limits<S>::max()) + 1.0;
    const double scaled = static_cast<double>(value) * kScale;
    // 1.0 scales to one above the maximum, so it lands on the maximum itself, 32767 for 16 bits.
    if (scaled >= kScale) return std::numeric_limits<S>::max();
    if (scaled <= -kScale) return std::numeric_limits<S>::min();
    return static_cast<S>(scaled);  // toward zero
}

// Fills one period in the device's type. The length counts single samples over all channels, like
// the resampler's destination.
template <class T>
void fill_as(std::vector<float>& scratch, OutputResampler& resampler, ao::SampleBuffer& buffer) {
    auto* out = static_cast<T*>(buffer.data);
    const std::size_t n = buffer.len;
    // Written before the read, so a short read leaves its tail silent and a failed one the whole
    // period.
    std::fill_n(out, n, silence<T>());
    // Grows to the largest period seen and is then reused, so later periods of that size or less
    // need no allocation.
    if (scratch.size() < n) scratch = std::vector<float>(n, 0.0F);
    const auto written = resampler.read(std::span<float>(scratch.data(), n));
    if (!written) {
        QLOG_ERROR(kSinkTarget, "error while reading samples for audio playback: {}", written.error().message());
        return;
    }
    for (std::size_t i = 0; i < *written; ++i) out[i] = convert_sample<T>(scratch[i]);
}

using FillFn = void (*)(std::vector<float>&, OutputResampler&, ao::SampleBuffer&);

// Indexed by the format's value; I24 has no callback.
constexpr std::array<FillFn, 11> kFill{&fill_as<std::int8_t>,  &fill_as<std::int16_t>, nullptr,
                                       &fill_as<std::int32_t>, &fill_as<std::int64_t>, &fill_as<std::uint8_t>,
                                       &fill_as<std::uint16_t>, &fill_as<std::uint32_t>, &fill_as<std::uint64_t>,
                                       &fill_as<float>,        &fill_as<double>};

}  // namespace

// Full scale is -1.0 to 1.0 for integer types, and values beyond it are held at the ends. Float
// and double pass through without clamping.
template <class T>
T convert_sample(float value) {
    if constexpr (std::is_same_v<T, float>) {
        return value;
    } else if constexpr (std::is_same_v<T, double>) {
        return static_cast<double>(value);
    } else if constexpr (kUnsigned<T>) {
        using S = std::make_signed_t<T>;
        // The signed result is moved up by half the range, with unsigned wrap. For 8 bits, 0.5
        // gives 64 + 128 = 192, and -1.0 gives -128, which is 128 as unsigned, and 128 + 128 wraps
        // to 0.
        return static_cast<T>(static_cast<T>(to_signed<S>(value)) + silence<T>());
    } else {
        return to_signed<T>(value);
    }
}

// The template body is in this file, so code elsewhere can link only to the types listed here.
template std::int8_t convert_sample<std::int8_t>(float);
template std::int16_t convert_sample<std::int16_t>(float);
template std::int32_t convert_sample<std::int32_t>(float);
template std::int64_t convert_sample<std::int64_t>(float);
template std::uint8_t convert_sample<std::uint8_t>(float);
template std::uint16_t convert_sample<std::uint16_t>(float);
template std::uint32_t convert_sample<std::uint32_t>(float);
template std::uint64_t convert_sample<std::uint64_t>(float);
template float convert_sample<float>(float);
template double convert_sample<double>(float);

// The buffer must carry the format the stream was opened with; a mismatch is fatal, because
// writing another type would misread the host's memory. A format without a fill function ends the
// same way.
void CallbackState::fill_output_buffer(SampleFormat format, ao::SampleBuffer& buffer) {
    if (buffer.format != format) base::fatal("host supplied incorrect sample type");
    const auto fill = kFill.at(static_cast<std::size_t>(format));
    if (fill == nullptr) base::fatal("host supplied incorrect sample type");
    fill(scratch_, resampler_, buffer);
}

// Passes are the outer loop, so a better pass wins over a range listed earlier, and the device's
// order decides within one pass. No match gives an empty result, not an error.
base::Result<std::optional<ao::StreamConfig>> find_output_config(const ao::Device& device, SampleFormat format) {
    for (const auto& pass : kPasses) {
        auto ranges = device.output_config_ranges();
        if (!ranges) return base::fail(ranges.error().text());
        for (const auto& range : *ranges) {
            if (range.sample_format != format) continue;
            if (pass.channels && range.channels != *pass.channels) continue;
            // Both ends of the range count as supported.
            if (pass.rate && (range.min_sample_rate > *pass.rate || *pass.rate > range.max_sample_rate)) continue;
            const auto fixed = range.at_sample_rate(pass.rate ? *pass.rate : range.max_sample_rate);
            return ao::StreamConfig{fixed.channels, fixed.sample_rate, ao::BufferSize::default_size(),
                                    fixed.output_latency};
        }
    }
    return std::nullopt;
}

base::Result<AudioSink> AudioSink::create(std::optional<std::string> override_name, PlaybackAudioSourceRef source,
                                          std::shared_ptr<const ao::Host> host) {
    auto device = choose_device(override_name, *host);
    if (!device) return std::unexpected(std::move(device.error()));
    std::optional<std::pair<ao::StreamConfig, SampleFormat>> chosen;
    // The format is settled before channels and rate: the first format with any usable range wins,
    // even if a later one offers a more common rate.
    for (const auto format : kSinkFormatOrder) {
        auto config = find_output_config(**device, format);
        if (!config) return std::unexpected(std::move(config.error()));
        if (*config) {
            chosen.emplace(**config, format);
            break;
        }
    }
    if (!chosen) {
        QLOG_WARN(kSinkTarget, "No suitable audio output configuration found. Dumping supported configs:");
        auto ranges = (*device)->output_config_ranges();
        if (!ranges) return base::fail(ranges.error().text());
        for (const auto& range : *ranges) QLOG_WARN(kSinkTarget, "Supported config: {}", ao::debug_text(range));
        return base::fail("No suitable audio output configuration found");
    }
    const auto [config, format] = *chosen;
    QLOG_INFO(kSinkTarget, "Using audio output configuration: {} with format: {}", ao::debug_text(config),
              ao::debug_text(format));
    // Shared with the data callback, which keeps it alive for as long as the stream holds the
    // callback.
    auto state = std::make_shared<CallbackState>(config, std::move(source));
    auto stream = (*device)->build_output_stream(
        config, format,
        [state, format](ao::SampleBuffer& buffer, const ao::OutputTimestamp& /*timestamp*/) {
            state->fill_output_buffer(format, buffer);
        },
        [](const ao::StreamError& error) {
            QLOG_ERROR(kSinkTarget, "Error building output sound stream: {}", error.text());
        });
    if (!stream) return base::fail(stream.error().text());
    // Building does not start playback, so it is started here. If that fails, the stream is
    // released on return.
    if (auto played = (*stream)->play(); !played) return base::fail(played.error().text());
    return AudioSink(std::move(*stream), config, std::move(*device), format);
}

}  // namespace quenda::audio_sink
