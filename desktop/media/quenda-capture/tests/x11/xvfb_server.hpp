#pragma once

// One X server per program: Xvfb on a display number it picks itself (-displayfd), with two
// RandR monitors side by side. It ends with the program, even one that aborts.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace quenda::capture::x11::testing {

inline constexpr std::uint32_t kMonitorWidth = 640;
inline constexpr std::uint32_t kMonitorHeight = 360;

class Xvfb {
public:
    // The server of this executable, started on first use with two monitors of the given
    // size, "QA-1" (bound to the screen's output) left of "QA-2"; $DISPLAY points at it.
    static Xvfb& shared(std::uint32_t monitor_width = kMonitorWidth, std::uint32_t monitor_height = kMonitorHeight);
    ~Xvfb();

    [[nodiscard]] const std::string& display() const { return display_; }
    // Sets "QA-2" again as it was at the start, for a test that removed it.
    void restore_second_monitor() const;

private:
    Xvfb(std::uint32_t monitor_width, std::uint32_t monitor_height);
    void stop();
    pid_t pid_ = -1;
    std::string display_;
    std::uint32_t monitor_width_;
    std::uint32_t monitor_height_;
};

}  // namespace quenda::capture::x11::testing
