#include "camera_configuration.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

#include <fmt/format.h>

#include <quenda/log/log.hpp>

namespace quenda::capture::camera {
namespace {

constexpr const char* kTarget = "quenda::capture::camera";

struct RateSlot {
    std::optional<RateFraction> NativeVideoType::*member;
    const char* name;
};
constexpr RateSlot kRateSlots[] = {
    {&NativeVideoType::rate_max, "MF_MT_FRAME_RATE_RANGE_MAX"},
    {&NativeVideoType::rate, "MF_MT_FRAME_RATE"},
    {&NativeVideoType::rate_min, "MF_MT_FRAME_RATE_RANGE_MIN"},
};

// The type's rates in slot order; a zero denominator is skipped with a warning ending in
// `suffix`.
std::vector<float> rates_of(const NativeVideoType& type, const char* suffix) {
    std::vector<float> rates;
    for (const auto& slot : kRateSlots) {
        const auto& fraction = type.*slot.member;
        if (!fraction) continue;
        if (fraction->denominator == 0) {
            QLOG_WARN(kTarget, "Denominator is 0 for {}{}", slot.name, suffix);
            continue;
        }
        rates.push_back(static_cast<float>(fraction->numerator) / static_cast<float>(fraction->denominator));
    }
    return rates;
}

}  // namespace

std::string subtype_guid_text(Subtype subtype) { return fmt::format("{:08X}-0000-0010-8000-00AA00389B71", subtype); }

std::string subtype_text(Subtype subtype) {
    if (subtype == kNv12Subtype) return "NV12";
    if (subtype == kArgb32Subtype) return "BGRA";
    return subtype_guid_text(subtype);
}

std::optional<sample::VideoSampleFormat> sample_format_of(Subtype subtype) {
    if (subtype == kNv12Subtype) return sample::VideoSampleFormat::NV12;
    if (subtype == kArgb32Subtype) return sample::VideoSampleFormat::BGRA;
    return std::nullopt;
}

Subtype subtype_of(sample::VideoSampleFormat format) {
    return format == sample::VideoSampleFormat::NV12 ? kNv12Subtype : kArgb32Subtype;
}

std::string configuration_text(const CameraConfiguration& config) {
    return fmt::format("{}x{}@{} {}", config.width, config.height, config.framerate, subtype_text(config.subtype));
}

std::vector<SupportedSourceConfiguration> supported_configurations(std::span<const NativeVideoType> types) {
    std::vector<SupportedSourceConfiguration> out;
    for (const auto& type : types) {
        for (const float rate : rates_of(type, " during source initialization")) {
            if (type.width < 720 || type.height < 720 || rate < 24.0F) continue;
            SupportedSourceConfiguration entry{SupportedSourceConfiguration::Camera{
                static_cast<std::int32_t>(type.width), static_cast<std::int32_t>(type.height),
                static_cast<double>(rate)}};
            if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(std::move(entry));
        }
    }
    return out;
}

std::vector<CameraConfiguration> native_configurations(std::span<const NativeVideoType> types) {
    std::vector<CameraConfiguration> out;
    for (const auto& type : types) {
        for (const float rate : rates_of(type, "")) {
            if (rate > 0.0F) out.push_back({type.subtype, type.width, type.height, rate});
        }
    }
    return out;
}

base::Result<CameraConfiguration> rank_camera_configurations(
    std::span<const CameraConfiguration> configs, std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution,
    std::optional<float> frame_rate) {
    if (configs.empty()) return base::fail("No configurations available");
    const auto [target_width, target_height] = resolution.value_or(std::pair<std::uint32_t, std::uint32_t>{1920, 1080});
    const float target_rate = frame_rate.value_or(30.0F);
    auto score = [&](const CameraConfiguration& c) {
        return std::fabs(static_cast<float>(c.height) - static_cast<float>(target_height)) +
               std::fabs(static_cast<float>(c.width) - static_cast<float>(target_width)) +
               10.0F * std::fabs(c.framerate - target_rate);
    };
    std::vector<std::pair<float, const CameraConfiguration*>> ranked;
    ranked.reserve(configs.size());
    for (const auto& c : configs) ranked.emplace_back(score(c), &c);
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return std::strong_order(a.first, b.first) < 0; });
    return *ranked.front().second;
}

base::Result<ChosenConfiguration> choose_camera_configuration(
    std::span<const CameraConfiguration> natives, std::span<const sample::VideoSampleFormat> preferred,
    std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution, std::optional<float> frame_rate) {
    std::vector<CameraConfiguration> selected;
    for (const auto& c : natives) {
        const auto format = sample_format_of(c.subtype);
        if (format && std::find(preferred.begin(), preferred.end(), *format) != preferred.end()) selected.push_back(c);
    }
    if (!selected.empty()) {
        auto best = rank_camera_configurations(selected, resolution, frame_rate);
        if (!best) return std::unexpected(std::move(best.error()));
        return ChosenConfiguration{*best, *best};
    }
    for (const auto format : preferred) {
        // A camera never produces RGBA.
        if (format == sample::VideoSampleFormat::RGBA) continue;
        auto best = rank_camera_configurations(natives, resolution, frame_rate);
        if (!best) {
            QLOG_WARN(kTarget, "Failed to create media type for format: {}", best.error().message());
            continue;
        }
        CameraConfiguration output = *best;
        output.subtype = subtype_of(format);
        return ChosenConfiguration{*best, output};
    }
    return base::fail("No compatible format found");
}

}  // namespace quenda::capture::camera
