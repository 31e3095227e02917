#pragma once

// Raw device input of the loop: XInput 2 raw motion, buttons and keys and the device
// hierarchy, selected on the root window by the loop's own X connection and read on the
// loop's thread.

#include <glib.h>

#include <memory>

#include <quenda/window_system/event_loop.hpp>

namespace quenda::window_system::detail {

class RawInput {
public:
    // Nothing when no X server with XInput 2 can be reached: the loop then has no device events.
    static std::shared_ptr<RawInput> start(GMainContext* context, std::shared_ptr<EventLoopRunner> runner);
    ~RawInput();
    RawInput(const RawInput&) = delete;
    RawInput& operator=(const RawInput&) = delete;

    // False when the server refused the selection; the filter then stays as it was.
    bool set_filter(DeviceEventFilter filter);

    struct State;

private:
    explicit RawInput(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Whether a window of the process has the keyboard focus (loop thread only).
[[nodiscard]] bool any_window_focused();

}  // namespace quenda::window_system::detail
