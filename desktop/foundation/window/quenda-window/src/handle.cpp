/*
 * Turns the calls made on a window handle into request values and pushes them into the loop's
 * queue, where the loop's thread serves them in its own time. The requests go through one
 * function, which stamps them, sends them and logs a refusal, so a caller learns of a failure only
 * from a reply channel, where there is one. Events and page messages travel the other way over
 * broadcasts that the handle refers to weakly, so a handle alone does not keep them open.
 */
#include <quenda/window/handle.hpp>

#include "loop_queue.hpp"

#include <quenda/log/log.hpp>

namespace quenda::window {
namespace {

// The lock keeps the sender alive just long enough to subscribe.
template <class T>
rt::broadcast::Receiver<T> subscribe_or_closed(const std::weak_ptr<const rt::broadcast::Sender<T>>& weak,
                                               std::size_t capacity) {
    if (auto sender = weak.lock()) return sender->subscribe();
    // The manager is gone: a receiver whose channel has already closed.
    auto [tx, rx] = rt::broadcast::channel<T>(capacity);
    // The spare sender dies as this returns, which closes the channel. The move is spelled out
    // because a structured binding is not moved implicitly on return.
    return std::move(rx);
}

}  // namespace

std::expected<void, LoopClosed> EventLoopProxy::send_event(TimedWindowRequest request) const {
    return queue_->push(std::move(request));
}

bool EventLoopProxy::closed() const { return queue_->closed(); }

// Turns true when the queue is closed, which destroying the manager also does, even if the loop
// never ran.
bool WindowManagerHandle::loop_ended() const { return proxy_.closed(); }

void WindowManagerHandle::post(WindowRequest request) const {
    auto sent = proxy_.send_event(TimedWindowRequest::make(std::move(request)));
    if (!sent) {
        // Once the loop's run has ended the program is ending, and what is still posted (a
        // request that raced with the end) has no window to go to: no fault then.
        const log::Level level = proxy_.closed() ? log::Level::Info : log::Level::Error;
        QLOG(level, kHandleTarget, "failed to send packet to window manager event loop: {}", sent.error().to_error().message());
    }
    // A refused request is dropped here, and any reply inside it with it.
}

void WindowManagerHandle::hide(WindowId window) const { post(requests::Hide{window}); }
void WindowManagerHandle::show(WindowId window) const { post(requests::Show{window}); }
void WindowManagerHandle::close(WindowId window) const { post(requests::Close{window}); }
void WindowManagerHandle::set_position(WindowId window, WindowPosition position) const {
    post(requests::SetPosition{std::move(position), window});
}
void WindowManagerHandle::open_devtools() const { post(requests::OpenDevtools{}); }
void WindowManagerHandle::activate(WindowId window) const { post(requests::Activate{window}); }
void WindowManagerHandle::set_transparency(WindowId window, std::optional<double> transparency) const {
    post(requests::SetTransparency{window, transparency});
}
void WindowManagerHandle::exit() const { post(requests::Exit{}); }
void WindowManagerHandle::set_size(WindowId window, std::int32_t width, std::int32_t height) const {
    post(requests::SetSize{width, height, window});
}
void WindowManagerHandle::show_menu(WindowId window) const { post(requests::ShowMenu{window}); }
void WindowManagerHandle::update_app_menu(WindowMenu menu) const { post(requests::UpdateAppMenu{std::move(menu)}); }
void WindowManagerHandle::show_context_menu(WindowMenu menu, WindowId window) const {
    post(requests::ShowContextMenu{std::move(menu), window});
}

// The receiver is returned even if the request is refused: the sender is then destroyed in post,
// so the caller finds a closed channel. Blocking on it from the loop's own thread would stall the
// loop that has to answer.
rt::oneshot::Receiver<base::Result<WindowId>> WindowManagerHandle::create_window(WindowOptions options) const {
    auto [tx, rx] = rt::oneshot::channel<base::Result<WindowId>>();
    post(requests::CreateWindow{std::move(options), std::move(tx)});
    return std::move(rx);
}

// The headless loop checks the age of the packets when it reaches them and drops the whole batch
// if it is stale.
void WindowManagerHandle::update_framebuffers(std::vector<FramePacket> packets) const {
    post(requests::FramebuffersUpdated{std::move(packets)});
}

void WindowManagerHandle::send_ipc_message(std::optional<WindowId> target, json::Value message) const {
    post(requests::SendIpcMessage{target, std::move(message)});
}

rt::broadcast::Receiver<ManagerEvent> WindowManagerHandle::subscribe_events() const {
    return subscribe_or_closed(events_, kManagerEventCapacity);
}

rt::broadcast::Receiver<IPCWebEvent> WindowManagerHandle::subscribe_page_messages() const {
    return subscribe_or_closed(page_messages_, kPageMessageCapacity);
}

}  // namespace quenda::window
