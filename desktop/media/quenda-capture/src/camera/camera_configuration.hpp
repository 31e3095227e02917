#pragma once

// The ways a camera can deliver frames, what of them is offered as a supported
// configuration, and which one a session takes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/capture/source_types.hpp>
#include <quenda/sample/video.hpp>

namespace quenda::capture::camera {

// A pixel format is named by the first 32 bits of its GUID; the rest of the GUID is the
// same for every format: f-0000-0010-8000-00AA00389B71.
using Subtype = std::uint32_t;
inline constexpr Subtype kNv12Subtype = 0x3231564E;  // "NV12" read as little-endian
inline constexpr Subtype kArgb32Subtype = 0x00000015;

// The format's GUID as 8-4-4-4-12 upper-case hexadecimal digits.
std::string subtype_guid_text(Subtype subtype);
// "NV12", "BGRA", or the GUID text.
std::string subtype_text(Subtype subtype);
// Only NV12 and ARGB32 map to a sample format.
std::optional<sample::VideoSampleFormat> sample_format_of(Subtype subtype);
Subtype subtype_of(sample::VideoSampleFormat format);

struct RateFraction {
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 0;
};

// One native type of a device: a pixel format at one frame size with up to three rates.
struct NativeVideoType {
    Subtype subtype = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<RateFraction> rate_max;
    std::optional<RateFraction> rate;
    std::optional<RateFraction> rate_min;
};

struct CameraConfiguration {
    Subtype subtype = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float framerate = 0;
    friend bool operator==(const CameraConfiguration&, const CameraConfiguration&) = default;
};

// "1280x720@30 NV12".
std::string configuration_text(const CameraConfiguration& config);

// What the source offers: sizes of at least 720×720 at 24 frames per second or more, each
// once, in discovery order (type, then maximum, nominal and minimum rate).
std::vector<SupportedSourceConfiguration> supported_configurations(std::span<const NativeVideoType> types);

// Every usable rate of every native type, as a configuration, without limits.
std::vector<CameraConfiguration> native_configurations(std::span<const NativeVideoType> types);

// The configuration closest to the request (1920×1080 at 30 by default); among equal scores
// the earliest.
base::Result<CameraConfiguration> rank_camera_configurations(
    std::span<const CameraConfiguration> configs, std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution,
    std::optional<float> frame_rate);

// The native configuration a session streams and the one it delivers: the best native one
// in a preferred format, as it is; else the best native one of any format, converted to the
// first preferred format a camera can produce.
struct ChosenConfiguration {
    CameraConfiguration native;
    CameraConfiguration output;
};
base::Result<ChosenConfiguration> choose_camera_configuration(
    std::span<const CameraConfiguration> natives, std::span<const sample::VideoSampleFormat> preferred,
    std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution, std::optional<float> frame_rate);

}  // namespace quenda::capture::camera
