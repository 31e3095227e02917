#pragma once

// One X server per test program: Xvfb on a display number it picks itself (-displayfd) with
// the program's RandR monitors, openbox on request, and a test client in a separate process
// that makes windows, paints, owns the XSETTINGS, reads window properties and injects input.
// The server and its helpers end with the program, even one that aborts.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <quenda/testing/piped_child.hpp>
#include <quenda/testing/temp_dir.hpp>

namespace quenda::testing {

inline constexpr std::uint32_t kMonitorWidth = 640;
inline constexpr std::uint32_t kMonitorHeight = 360;

struct XMonitor {
    std::string name;
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool primary = false;
};

class Xvfb {
public:
    // The server of this executable, started on first use with two monitors of the given
    // size, "QA-1" (primary, bound to the screen's output) left of "QA-2"; $DISPLAY points at it.
    static Xvfb& shared(std::uint32_t monitor_width = kMonitorWidth, std::uint32_t monitor_height = kMonitorHeight);
    // The same with the given monitors, in this order; the screen is their bounding box and
    // the first one is bound to the screen's output. Only the first call's monitors count.
    static Xvfb& shared(const std::vector<XMonitor>& monitors);
    ~Xvfb();

    [[nodiscard]] const std::string& display() const { return display_; }
    // Sets every monitor after the first again as it was at the start, for a test that
    // removed one.
    void restore_monitors() const;

private:
    explicit Xvfb(const std::vector<XMonitor>& monitors);
    void stop();
    pid_t pid_ = -1;
    std::string display_;
    std::vector<XMonitor> monitors_;
};

// openbox managing the shared server while this lives; the constructor returns once it has
// announced itself on the root window.
class Openbox {
public:
    Openbox();
    ~Openbox();
    Openbox(const Openbox&) = delete;
    Openbox& operator=(const Openbox&) = delete;

private:
    TempDir home_;
    pid_t pid_ = -1;
};

// The test client on the shared server. Each request is one line; the client answers one line.
//   window <title|-> x y w h [utility]   a mapped window; answers its id
//   pattern|fill <id> <value>            paints it
//   move <id> x y, resize <id> w h, close <id>, cursor <id> <name>
//   find <title>                         the first window (depth first) with that WM_NAME (the rest of the
//                                        line, spaces and all), or "-"
//   active                               the root's _NET_ACTIVE_WINDOW, or "-"
//   shown <pid>                          the mapped top-level windows that name that _NET_WM_PID, or "-"
//   motion x y, press <button>, release <button>, key <keycode>   input through XTEST
//   keydown <keycode>, keyup <keycode>   one half of a key stroke; rmotion dx dy   a relative move
//   focus <id>                           the keyboard focus to the window (0: none)
//   addmaster <name>, removemaster <id>  a new master pointer and keyboard pair, or its end
//   drag x1 y1 x2 y2                     button 1 pressed at the first point, released at the second
//   delete <id>                          WM_DELETE_WINDOW to the window
//   expose <id>                          an Expose of the whole window sent to it, which redraws it
//   kill <id>                            closes the connection of the client the window is of (xkill -id)
//   activate <id>                        asks the window manager to show the window, as a user would
//   xsettings <scale> <theme>            owns the XSETTINGS with Gdk/WindowScalingFactor and Net/ThemeName
//   state <id>                           the window's _NET_WM_STATE atom names, or "-"
//   geometry <id>                        "x y width height" of the window in root coordinates
//   cardinals <id> <property>            the 32-bit values of a property, or "-"
//   text <id> <property>                 an 8-bit property as text (NULs as "|"), or "-"
//   mapped <id>                          "yes" or "no"
//   crtc                                 "WxH" of the mode the first output's CRTC shows
//   pixel x y                            "r g b" of the screen at that point, or "-"
//   windowat x y                         the top-level window at that point, or "-"
//   sync, grab, ungrab
class XClient {
public:
    XClient();
    std::uint32_t window(const std::string& title, int x, int y, int w, int h, bool utility = false);
    // Sends a request and returns the client's answer.
    std::string request(const std::string& line);

private:
    PipedChild child_;
};

}  // namespace quenda::testing
