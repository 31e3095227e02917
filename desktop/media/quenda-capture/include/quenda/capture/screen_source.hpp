#pragma once

// Displays and top-level windows as capture sources. On this system the displays are the
// X server's RandR monitors and the windows its top-level client windows.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/capture/capture_source.hpp>
#include <quenda/capture/source_manager.hpp>

namespace quenda::capture {

struct DisplaySource {
    std::string id;  // the monitor's name, as device_name
    std::string name;
    std::string device_name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refresh_rate = 60;
    std::int32_t x = 0;
    std::int32_t y = 0;
    float scale_factor = 1.0f;
    bool is_primary = false;
};

struct WindowSource {
    std::string id;  // the window id in decimal
    std::string title;
    std::uint32_t window = 0;
};

struct ScreenSourceBounds {
    std::int32_t x = 0;
    std::int32_t y = 0;
    float width = 0;
    float height = 0;
};

class NativeScreenSource final : public CaptureSource {
public:
    using Variant = std::variant<DisplaySource, WindowSource>;
    explicit NativeScreenSource(Variant value) : value_(std::move(value)) {}

    [[nodiscard]] std::string id() const override;
    [[nodiscard]] std::string name() const override;
    [[nodiscard]] SourceKind kind() const override;
    [[nodiscard]] std::vector<SupportedSourceConfiguration> supported_configurations() const override {
        return {};
    }
    [[nodiscard]] bool is_default() const override { return false; }
    [[nodiscard]] std::optional<SourceTransport> transport() const override { return std::nullopt; }

    [[nodiscard]] const Variant& value() const { return value_; }
    [[nodiscard]] const DisplaySource* display() const { return std::get_if<DisplaySource>(&value_); }
    [[nodiscard]] const WindowSource* window() const { return std::get_if<WindowSource>(&value_); }

    // Monitors first, then the windows that pass the filter. With no reachable display the list
    // is empty (the caller decides whether to warn).
    static base::Result<std::vector<SourceRef>> enumerate();
    // A display's bounds come from its snapshot; a window's are read live from the server.
    [[nodiscard]] base::Result<ScreenSourceBounds> bounds() const;
    static base::Result<NativeScreenSource> from_source(const SourceRef& source);

private:
    Variant value_;
};

// The screen backend of the source manager: enumerates the X display named by $DISPLAY and
// warns once when no display can be reached.
std::shared_ptr<SourceEnumerator> make_screen_enumerator();

}  // namespace quenda::capture
