#pragma once

// How a capture source describes itself: what it captures, whether it is there, how it is
// attached and the formats it offers, and the part of a screen to capture. The services that
// report sources copy these into their messages.

#include <cstddef>
#include <cstdint>
#include <variant>

namespace quenda::capture {

struct SourceKind {
    struct Camera {
        friend bool operator==(const Camera&, const Camera&) = default;
    };
    struct Microphone {
        friend bool operator==(const Microphone&, const Microphone&) = default;
    };
    struct Screen {
        bool is_window = false;
        friend bool operator==(const Screen&, const Screen&) = default;
    };
    std::variant<Camera, Microphone, Screen> value;

    SourceKind() = default;
    SourceKind(Camera v) : value(v) {}      // NOLINT: a kind is any of its alternatives
    SourceKind(Microphone v) : value(v) {}  // NOLINT
    SourceKind(Screen v) : value(v) {}      // NOLINT

    template <class T>
    [[nodiscard]] bool is() const { return std::holds_alternative<T>(value); }
    template <class T>
    [[nodiscard]] const T* get_if() const { return std::get_if<T>(&value); }

    friend bool operator==(const SourceKind&, const SourceKind&) = default;
};

enum class SourceStatus : std::uint8_t { Connected, Disconnected };

enum class SourceTransport : std::uint8_t {
    BuiltIn,
    USB,
    HDMI,
    Bluetooth,
    ContinuityCaptureWired,
    ContinuityCaptureWireless,
    Other,
};

struct SupportedSourceConfiguration {
    struct Camera {
        std::int32_t width = 0;
        std::int32_t height = 0;
        double framerate = 0;
        friend bool operator==(const Camera&, const Camera&) = default;
    };
    std::variant<Camera> value;

    SupportedSourceConfiguration() = default;
    SupportedSourceConfiguration(Camera v) : value(v) {}  // NOLINT: a configuration is any of its alternatives

    friend bool operator==(const SupportedSourceConfiguration&, const SupportedSourceConfiguration&) = default;
};

// In the source's pixels.
struct ScreenCaptureRegion {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const ScreenCaptureRegion&, const ScreenCaptureRegion&) = default;
};

}  // namespace quenda::capture
