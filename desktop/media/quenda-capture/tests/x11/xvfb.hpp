#pragma once

// One X server per test executable: Xvfb on a display number it picks itself (-displayfd),
// with two RandR monitors side by side, and a test client process that makes windows, paints
// and injects input on request.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include <quenda/testing/piped_child.hpp>
#include <quenda/testing/scoped_env.hpp>

#include "pattern.hpp"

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

private:
    Xvfb(std::uint32_t monitor_width, std::uint32_t monitor_height);
    pid_t pid_ = -1;
    std::string display_;
};

// The test client on the shared server. Each request is one line; the client answers one line.
class XClient {
public:
    XClient();
    // "window <title|-> x y w h [utility]" → the window id.
    std::uint32_t window(const std::string& title, int x, int y, int w, int h, bool utility = false);
    // Sends a request and returns the client's answer.
    std::string request(const std::string& line);

private:
    quenda::testing::PipedChild child_;
};

}  // namespace quenda::capture::x11::testing
