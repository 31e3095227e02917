#pragma once

// Displays as the X server's RandR 1.5 monitors (GDK 3 leaves out monitors without an
// output). A monitor is named by its RandR name, the same id screen capture gives a display.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <quenda/window_system/dpi.hpp>

namespace quenda::window_system {

struct MonitorRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    friend bool operator==(const MonitorRect&, const MonitorRect&) = default;
};

struct MonitorInfo {
    MonitorRect monitor;
    MonitorRect work;  // the root's _NET_WORKAREA inside the monitor, else the monitor
    bool primary = false;
    std::string name;
};

class MonitorHandle {
public:
    MonitorHandle() = default;
    explicit MonitorHandle(std::string name) : name_(std::move(name)) {}

    // A monitor that has gone away reports (0, 0) and 0 × 0, with a warning.
    [[nodiscard]] PhysicalPosition position() const;
    [[nodiscard]] PhysicalSize size() const;
    [[nodiscard]] std::optional<std::string> name() const { return name_; }
    [[nodiscard]] const std::string& id() const { return name_; }
    friend bool operator==(const MonitorHandle&, const MonitorHandle&) = default;

private:
    std::string name_;
};

// In the server's order; empty when no X server can be reached.
std::vector<MonitorHandle> available_monitors();
// The primary monitor, else the first one.
MonitorHandle primary_monitor();
// The monitor's rectangles, or nothing when it has gone away.
std::optional<MonitorInfo> get_monitor_info(const MonitorHandle& monitor);
// The monitor holding most of the rectangle, else the nearest one.
MonitorHandle monitor_from_rect(const MonitorRect& rect);
// The monitor's rectangle, all zero when it has gone away.
MonitorRect monitor_rect(const MonitorHandle& monitor);

}  // namespace quenda::window_system
