#pragma once

// The window manager on the window system's event loop: requests from any thread are carried
// out on the main thread on real windows, and what happens to those windows comes back as
// ManagerEvents.

#include <quenda/rt/clock.hpp>
#include <quenda/window/app_menu.hpp>
#include <quenda/window/gpu.hpp>
#include <quenda/window/handle.hpp>
#include <quenda/window/resource.hpp>
#include <quenda/window/scaling.hpp>
#include <quenda/window_system/event_loop.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace quenda::window::native {

// Posts into the window system's loop until the manager's run has ended.
class NativeSink final : public detail::RequestSink {
public:
    explicit NativeSink(window_system::EventLoopProxy<TimedWindowRequest> proxy) : proxy_(std::move(proxy)) {}
    std::expected<void, LoopClosed> push(TimedWindowRequest request) override;
    [[nodiscard]] bool closed() const override { return closed_; }
    void close() { closed_ = true; }

private:
    window_system::EventLoopProxy<TimedWindowRequest> proxy_;
    std::atomic<bool> closed_ = false;
};

class NativeLoop {
public:
    // On the main thread.
    NativeLoop();
    [[nodiscard]] const std::shared_ptr<NativeSink>& sink() const { return sink_; }
    // Runs work on the loop's thread, for what shows windows of its own (dialogs).
    [[nodiscard]] window_system::LoopThreadDispatch dispatch() { return loop_.window_target().dispatch(); }

    struct Context {
        EventLoopProxy proxy;
        std::function<void(ManagerEvent)> send_event;
        std::optional<ScalingScheduler> scaling;
        rt::Clock clock;
        std::string version;
        ResourceManager resources;
        std::shared_ptr<gpu::GpuContext> gpu;
        // Each page's messages, with the id of its window.
        std::function<void(WindowId, std::string)> page_messages;
        // The application menus, made at the manager's start.
        std::shared_ptr<AppMenu> menus;
    };
    // Until Exit or a quit signal; every window is closed when it returns.
    int run(Context context);

private:
    window_system::EventLoop<TimedWindowRequest> loop_;
    std::shared_ptr<NativeSink> sink_;
};

}  // namespace quenda::window::native
