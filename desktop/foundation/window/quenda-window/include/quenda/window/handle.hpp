#pragma once

// How every other thread reaches the window manager: requests posted into its loop, never
// waited for, and subscriptions to its two broadcasts.

#include <quenda/rt/broadcast.hpp>
#include <quenda/window/requests.hpp>

#include <deque>
#include <expected>
#include <memory>
#include <mutex>

namespace quenda::window {

// The loop is gone; the request comes back.
struct LoopClosed {
    TimedWindowRequest request;
    [[nodiscard]] base::Error to_error() const { return base::Error("Tried to wake up a closed `EventLoop`"); }
};

namespace detail {
// Where a loop takes its requests in: the headless queue or the native loop's.
struct RequestSink {
    virtual ~RequestSink() = default;
    virtual std::expected<void, LoopClosed> push(TimedWindowRequest request) = 0;
    // True once the loop's run has ended: every push is refused from then on.
    [[nodiscard]] virtual bool closed() const = 0;
};
}  // namespace detail

// Posts requests into the loop's unbounded queue from any thread and wakes the loop.
class EventLoopProxy {
public:
    explicit EventLoopProxy(std::shared_ptr<detail::RequestSink> queue) : queue_(std::move(queue)) {}
    std::expected<void, LoopClosed> send_event(TimedWindowRequest request) const;
    [[nodiscard]] bool closed() const;

private:
    std::shared_ptr<detail::RequestSink> queue_;
};

// Cloneable, usable from any thread and from tasks; no operation waits for the loop. A
// request that cannot be posted is logged "failed to send packet to window manager event
// loop: " and dropped, closing any reply inside it.
class WindowManagerHandle {
public:
    WindowManagerHandle(EventLoopProxy proxy, std::weak_ptr<const rt::broadcast::Sender<ManagerEvent>> events,
                        std::weak_ptr<const rt::broadcast::Sender<IPCWebEvent>> page_messages)
        : proxy_(std::move(proxy)), events_(std::move(events)), page_messages_(std::move(page_messages)) {}

    void hide(WindowId window) const;
    void show(WindowId window) const;
    void close(WindowId window) const;
    void set_position(WindowId window, WindowPosition position) const;
    void open_devtools() const;
    void activate(WindowId window) const;
    void set_transparency(WindowId window, std::optional<double> transparency) const;
    void exit() const;
    void set_size(WindowId window, std::int32_t width, std::int32_t height) const;
    void show_menu(WindowId window) const;
    void update_app_menu(WindowMenu menu) const;
    void show_context_menu(WindowMenu menu, WindowId window) const;
    // The receiver yields the new window's id or the creation error; a closed receiver means
    // the creation failed (also when the loop had ended).
    [[nodiscard]] rt::oneshot::Receiver<base::Result<WindowId>> create_window(WindowOptions options) const;
    void update_framebuffers(std::vector<FramePacket> packets) const;
    // True once the loop's run has ended (the program is ending): a request posted then is refused.
    [[nodiscard]] bool loop_ended() const;
    // A message for the page of one window (every window when absent), already in its JSON
    // form: the writer of the core's page events has no failure, so neither has this.
    void send_ipc_message(std::optional<WindowId> target, json::Value message) const;
    // Any request, as the page's control handler and the window system post them.
    void post(WindowRequest request) const;

    // Receivers see what is sent after they subscribed; once the manager is gone they are
    // closed.
    [[nodiscard]] rt::broadcast::Receiver<ManagerEvent> subscribe_events() const;
    [[nodiscard]] rt::broadcast::Receiver<IPCWebEvent> subscribe_page_messages() const;

private:
    EventLoopProxy proxy_;
    // Weak: the broadcasts close when the manager goes, whoever holds a handle.
    std::weak_ptr<const rt::broadcast::Sender<ManagerEvent>> events_;
    std::weak_ptr<const rt::broadcast::Sender<IPCWebEvent>> page_messages_;
};

}  // namespace quenda::window
