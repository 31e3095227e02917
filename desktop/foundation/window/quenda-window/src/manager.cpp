/*
 * Creates the window manager and runs its loop, either a headless one that only records what it is
 * asked or a native one that owns real windows. Creation makes this choice once, and later calls
 * follow it by testing whether the native loop exists. Requests arrive through a locked queue or
 * the native loop's own sink, and results leave as broadcasts, replies or records that other
 * threads can copy. The scaling scheduler and the page reader have to be set before the loop runs,
 * and it runs on the thread that created the manager. Once the headless loop ends its queue is
 * closed, so later posts are refused.
 */
#include <quenda/window/manager.hpp>

#include "loop_queue.hpp"
#include "native_loop.hpp"

#include <quenda/base/fatal.hpp>
#include <quenda/log/log.hpp>
#include <quenda/menu/menu.hpp>
#include <quenda/window/app_menu.hpp>
#include <quenda/window_system/display_lost.hpp>
#include <quenda/window_system/quit_signal.hpp>
#include <quenda/window_system/window.hpp>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stop_token>
#include <string_view>
#include <system_error>

namespace quenda::window {

// ------------------------------------------------------------------ the loop's queue

namespace detail {

// Non-blocking, because take_all reads the counter even when nobody has written to it and must not
// hang there.
LoopQueue::LoopQueue() : wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_fd < 0) base::fatal("Failed to create the window manager's wake-up descriptor: " + base::last_os_error().message());
}

// Proxies share ownership of the queue, so the descriptor stays open for a late push even after
// the manager is gone.
LoopQueue::~LoopQueue() { ::close(wake_fd); }

std::expected<void, LoopClosed> LoopQueue::push(TimedWindowRequest request) {
    {
        std::lock_guard lock(mutex_);
        // Tested under the lock that close() takes, so a request is either among those close()
        // returns or handed back here inside the error; none falls between the two.
        if (closed_) return std::unexpected(LoopClosed{std::move(request)});
        queue_.push_back(std::move(request));
    }
    // Written after the unlock, so the woken loop need not wait for this thread. The counter adds
    // up: three pushes leave 3, and one read clears it. A write refused because the counter is
    // full does no harm, since the descriptor is readable then anyway.
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
    return {};
}

bool LoopQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::deque<TimedWindowRequest> LoopQueue::take_all() {
    // The counter is cleared before the queue is taken. A push in between has its request taken
    // now and leaves a wake-up behind, which costs one empty pass. The other way round, the read
    // could swallow the wake-up of a request that came after the take, and it would lie there
    // until the next push.
    std::uint64_t count = 0;
    (void)!::read(wake_fd, &count, sizeof count);
    std::lock_guard lock(mutex_);
    return std::exchange(queue_, {});
}

// A second call is harmless and returns an empty queue, as when the manager is destroyed after its
// loop has ended. The caller destroys the returned requests, so their replies are dropped outside
// the lock.
std::deque<TimedWindowRequest> LoopQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    return std::exchange(queue_, {});
}

}  // namespace detail

// ------------------------------------------------------------------ records

std::vector<HeadlessRecords::Window> HeadlessRecords::windows() const {
    // Returns a copy, so the caller can walk it while the loop goes on changing the records.
    std::lock_guard lock(mutex_);
    return windows_;
}

std::map<std::string, VideoFrame> HeadlessRecords::frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

std::vector<TimedWindowRequest> HeadlessRecords::take_requests() {
    std::lock_guard lock(mutex_);
    // Moving the elements leaves emptied ones in the queue, hence the clear. The next call returns
    // only what has been kept since.
    std::vector<TimedWindowRequest> taken(std::make_move_iterator(requests_.begin()),
                                          std::make_move_iterator(requests_.end()));
    requests_.clear();
    return taken;
}

std::size_t HeadlessRecords::stale_frames() const {
    std::lock_guard lock(mutex_);
    return stale_frames_;
}

// ------------------------------------------------------------------ the manager

struct WindowManager::Parts {
    explicit Parts(rt::Clock c) : clock(std::move(c)) {}
    // The headless loop's queue, or the native loop with its own.
    std::shared_ptr<detail::LoopQueue> queue;
    // Creation sets exactly one of queue and native; code that finds this null uses the queue
    // without testing it.
    std::unique_ptr<native::NativeLoop> native;
    // Taken when the parts are built, so it is the thread that called create; run() compares
    // against it.
    std::thread::id owner = std::this_thread::get_id();
    // Filled only for the headless loop, which polls it beside its queue.
    std::optional<window_system::QuitListener> quit;
    std::optional<ScalingScheduler> scaling;
    PageMessageReader page_reader;
    rt::Clock clock;
    // The drawn windows' views; none for the headless loop, which draws nothing.
    std::shared_ptr<gpu::GpuContext> gpu;
    // The application menus (windows only), and the "menu-manager" thread that forwards the
    // menus' chosen items as MenuClicked; last, so it stops first.
    std::shared_ptr<AppMenu> menus;
    std::jthread menu_events;

    [[nodiscard]] std::shared_ptr<detail::RequestSink> sink() const {
        if (native) return native->sink();
        return queue;
    }
};

namespace {

// A page's message: a command goes out on the page-message broadcast, a window request into
// the loop behind the requests already queued.
void handle_ipc_request(const PageMessageReader& reader, const EventLoopProxy& proxy,
                        const rt::broadcast::Sender<IPCWebEvent>& page_messages, WindowId window, std::string_view text) {
    // The reader is optional, and without one the message is logged and dropped.
    if (!reader) {
        QLOG_ERROR(kIpcTarget, "Failed to parse IPC request: no reader of page messages");
        return;
    }
    auto read = reader(window, text);
    // A message the reader turns into nothing ends here without a log line of its own.
    if (!read) return;
    if (auto* command = std::get_if<json::Value>(&*read)) {
        if (auto sent = page_messages.send(IPCWebEvent{window, {std::move(*command)}}); !sent)
            QLOG_ERROR(kIpcTarget, "Failed to send IPC message: {}", sent.error().to_error().message());
        return;
    }
    if (auto sent = proxy.send_event(TimedWindowRequest::make(std::move(std::get<WindowRequest>(*read)))); !sent)
        QLOG_ERROR(kIpcTarget, "Failed to forward IPC request: {}", sent.error().to_error().message());
}

// Both references are bound to copies stored with the thread, so the receiver and the sender live
// until it returns. The wait takes the stop token, so destroying the jthread can end it.
void run_menu_event_thread(std::stop_token stop, const std::unique_ptr<menu::MenuEventReceiver>& receiver,
                           const std::shared_ptr<const rt::broadcast::Sender<ManagerEvent>>& events) {
    ::pthread_setname_np(::pthread_self(), "menu-manager");
    while (auto event = receiver->recv(stop)) {
        if (auto sent = events->send(events::MenuClicked{std::move(event->id)}); !sent)
            QLOG_ERROR(kManagerTarget, "Unable to send manager event: {}", sent.error().to_error().message());
    }
}

// Only the exact value "headless" counts; with the variable unset or set to anything else, whether
// a display opens decides.
bool headless_requested() {
    const char* backend = std::getenv("QUENDA_WINDOW_BACKEND");
    return backend && std::string_view(backend) == "headless";
}

}  // namespace

// The senders go into shared pointers so that handles can refer to them weakly while the menu
// thread shares ownership.
WindowManager::WindowManager(std::unique_ptr<Parts> parts, rt::broadcast::Sender<ManagerEvent> events,
                             rt::broadcast::Sender<IPCWebEvent> page_messages, ResourceManager resources,
                             std::string version)
    : parts_(std::move(parts)),
      events_(std::make_shared<const rt::broadcast::Sender<ManagerEvent>>(std::move(events))),
      page_messages_(std::make_shared<const rt::broadcast::Sender<IPCWebEvent>>(std::move(page_messages))),
      resources_(std::move(resources)),
      records_(std::make_shared<HeadlessRecords>()),
      version_(std::move(version)) {}
WindowManager::WindowManager(WindowManager&&) noexcept = default;

// A moved-from manager has no parts and nothing to close. Otherwise the queue is closed here
// because handles may outlive the manager and keep it alive, and their posts must be refused.
WindowManager::~WindowManager() {
    if (!parts_) return;
    if (parts_->native) parts_->native->sink()->close();
    else parts_->queue->close();
}

base::Result<WindowManager> WindowManager::create(bool ui_from_dev_server, std::string version, rt::Clock clock,
                                                  const gpu::AdapterProbe& adapter) {
    // The first receiver of each broadcast is dropped at once: subscribers come later.
    auto events = rt::broadcast::channel<ManagerEvent>(kManagerEventCapacity).first;
    // The quit signals are for the loop's thread: the thread started here inherits a mask
    // that keeps them away from it.
    sigset_t quit_signals;
    // The caller's own mask is put back rather than the three signals unblocked, since the caller
    // may have blocked some of them already.
    sigset_t previous;
    sigemptyset(&quit_signals);
    sigaddset(&quit_signals, SIGINT);
    sigaddset(&quit_signals, SIGTERM);
    sigaddset(&quit_signals, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &quit_signals, &previous);
    auto resources = ResourceManager::create(events, ui_from_dev_server);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // Looked at only after the mask is restored, so a failure does not leave the caller with the
    // quit signals blocked.
    if (!resources) return base::fail(resources.error().context("failed to create resource manager"));
    auto page_messages = rt::broadcast::channel<IPCWebEvent>(kPageMessageCapacity).first;

    auto parts = std::make_unique<Parts>(std::move(clock));
    bool headless = headless_requested();
    // The display is not even tried when headless was asked for.
    if (!headless && !window_system::open_display()) {
        QLOG_INFO(kManagerTarget, "No display available, running without windows");
        headless = true;
    }
    if (headless) {
        parts->queue = std::make_shared<detail::LoopQueue>();
        parts->quit.emplace();
    } else {
        // The loop listens for the quit signals itself.
        parts->native = std::make_unique<native::NativeLoop>();
        // The page's processes are started from this thread, by GLib, which resets a hang-up
        // and a Ctrl-C to their defaults in them: held here where this process ignores them,
        // they outlive the terminal with it.
        window_system::hold_ignored_quit_signals();
        QLOG_INFO(kManagerTarget, "initializing GPU context...");
        // A display without a usable GPU context fails the whole creation; it does not fall back
        // to headless.
        auto context = gpu::GpuContext::create(adapter);
        // What was made so far goes with `parts` and `resources`.
        if (!context) return std::unexpected(std::move(context.error()));
        parts->gpu = std::move(*context);
    }
    WindowManager manager(std::move(parts), std::move(events), std::move(page_messages), std::move(*resources),
                          std::move(version));
    if (!headless) manager.parts_->menus = std::make_shared<AppMenu>(manager.events_);
    // The menus' chosen items come back on a thread of their own, which keeps the quit
    // signals away like the resource manager's.
    ::pthread_sigmask(SIG_BLOCK, &quit_signals, &previous);
    // The jthread constructor throws if no thread can be started. That becomes an ordinary error
    // result here, and the mask is restored on both ways out.
    try {
        manager.parts_->menu_events = std::jthread(&run_menu_event_thread, std::make_unique<menu::MenuEventReceiver>(),
                                                   manager.events_);
    } catch (const std::system_error& error) {
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return base::fail(std::string("failed to spawn thread: ") + error.what());
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // The manager can still be moved at this point: the menu thread holds shared pointers, not its
    // address.
    return manager;
}

WindowManagerHandle WindowManager::handle() const { return WindowManagerHandle(proxy(), events_, page_messages_); }

EventLoopProxy WindowManager::proxy() const { return EventLoopProxy(parts_->sink()); }

bool WindowManager::headless() const { return !parts_->native; }

std::optional<window_system::LoopThreadDispatch> WindowManager::loop_dispatch() const {
    if (!parts_->native) return std::nullopt;
    return parts_->native->dispatch();
}

// Has to come before run(), which hands the scheduler to the native loop as it starts.
void WindowManager::use_scaling_manager(ScalingScheduler scheduler) { parts_->scaling = std::move(scheduler); }

// The native loop gets a copy of the reader when run() starts, so one set later has no effect on
// it.
void WindowManager::use_page_message_reader(PageMessageReader reader) { parts_->page_reader = std::move(reader); }

void WindowManager::send_manager_event(ManagerEvent event) const {
    if (auto sent = events_->send(std::move(event)); !sent)
        QLOG_ERROR(kManagerTarget, "Unable to send manager event: {}", sent.error().to_error().message());
}

// A failed send is ignored here, whereas a command read from a page's own message has its failure
// logged.
void WindowManager::publish_page_message(IPCWebEvent event) const { (void)page_messages_->send(std::move(event)); }

int WindowManager::quit_signals_seen_fd() { return window_system::quit_signals_seen_fd(); }

int WindowManager::quit_signals_each_fd() { return window_system::quit_signals_each_fd(); }

void WindowManager::on_display_lost(std::function<void(const std::string& why)> handler) {
    window_system::set_display_lost_handler(std::move(handler));
}

int WindowManager::run() {
    // Running on another thread ends the program rather than returning an error.
    if (std::this_thread::get_id() != parts_->owner) base::fatal("The window manager's loop must run on the thread that created it");
    if (!parts_->native) {
        const int code = run_headless();
        parts_->scaling.reset();
        return code;
    }
    // The event callback captures this, so the manager must stay where it is until run returns.
    // The scheduler is taken with an exchange because a plain move would leave the optional
    // engaged around a moved-from value.
    return parts_->native->run(native::NativeLoop::Context{
        .proxy = proxy(),
        .send_event = [this](ManagerEvent event) { send_manager_event(std::move(event)); },
        .scaling = std::exchange(parts_->scaling, std::nullopt),
        .clock = parts_->clock,
        .version = version_,
        .resources = resources_,
        .gpu = parts_->gpu,
        .page_messages =
            [reader = parts_->page_reader, proxy = proxy(), page_messages = page_messages_](WindowId window, std::string text) {
                handle_ipc_request(reader, proxy, *page_messages, window, text);
            },
        .menus = parts_->menus,
    });
}

int WindowManager::run_headless() {
    detail::LoopQueue& queue = *parts_->queue;
    bool exit = false;
    while (!exit) {
        // Rebuilt on each pass and polled without a timeout, so an idle loop sleeps until a
        // request or a quit signal arrives.
        pollfd fds[2] = {{queue.wake_fd, POLLIN, 0}, {parts_->quit->fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            // A signal handler interrupted the wait; nothing was lost, so it starts again.
            if (errno == EINTR) continue;
            base::fatal("The window manager's loop cannot wait: " + base::last_os_error().message());
        }
        // Looked at before the queue: if both are ready, quitting wins and the waiting requests
        // are dropped by the close below.
        if (fds[1].revents & POLLIN) {
            parts_->quit->drain();
            QLOG_INFO(kManagerTarget, "Quit requested, ending the window manager's loop");
            break;
        }
        // The batch is taken out first, so requests are handled without the queue's lock and
        // posting threads are not held up. What they post meanwhile waits for the next pass.
        for (auto& request : queue.take_all()) {
            // With Show, Exit and Hide in one batch, Show is handled, Exit sets the flag and Hide
            // is destroyed unhandled.
            if (exit) break;  // what came after Exit is dropped with the loop
            handle(std::move(request), exit);
        }
    }
    // Refused from now on; what is still queued is dropped, closing any reply inside.
    queue.close();
    return 0;
}

// Serves one request for the headless loop. The records' lock is held only while they change and
// is released before a reply or an event goes out, so whoever receives one and then reads the
// windows sees the change already made.
void WindowManager::handle(TimedWindowRequest timed, bool& exit) {
    HeadlessRecords& records = *records_;
    WindowRequest& request = timed.request;
    if (auto* create = std::get_if<requests::CreateWindow>(&request)) {
        // The id is taken before the creation, so a failed one uses it up too.
        const WindowId id = ++last_window_;
        {
            std::lock_guard lock(records.mutex_);
            records.windows_.push_back({id, create->options});
        }
        // The id is sent only after the window is recorded. A caller that no longer waits for it
        // is no error.
        if (create->reply) (void)std::move(*create->reply).send(id);
    } else if (auto* show = std::get_if<requests::Show>(&request)) {
        send_manager_event(events::WindowVisibilityChanged{show->window, true});
    } else if (auto* hide = std::get_if<requests::Hide>(&request)) {
        send_manager_event(events::WindowVisibilityChanged{hide->window, false});
    } else if (auto* close = std::get_if<requests::Close>(&request)) {
        {
            std::lock_guard lock(records.mutex_);
            // An unknown id erases nothing, and the closed event is sent all the same.
            std::erase_if(records.windows_, [&](const auto& w) { return w.id == close->window; });
        }
        send_manager_event(events::WindowClosed{close->window});
    } else if (auto* stale = std::get_if<requests::StaleSnapshot>(&request)) {
        send_manager_event(events::StaleSnapshot{stale->window});
    } else if (auto* frames = std::get_if<requests::FramebuffersUpdated>(&request)) {
        std::lock_guard lock(records.mutex_);
        if (timed.is_stale(rt::current_clock().now())) {
            // Counts batches, not frames: a late batch of three adds one and leaves the earlier
            // frames in place.
            ++records.stale_frames_;
        } else {
            // Only the newest frame of each channel is kept; if a batch names a channel twice, the
            // later one stays.
            for (auto& [channel, frame] : frames->updates) records.frames_[channel] = std::move(frame);
        }
    } else if (std::holds_alternative<requests::Exit>(request)) {
        exit = true;
    } else {
        std::lock_guard lock(records.mutex_);
        // At the limit the oldest request makes room for the new one, so a long run that nobody
        // reads cannot grow without bound.
        if (records.requests_.size() == HeadlessRecords::kKeptRequests) records.requests_.pop_front();
        records.requests_.push_back(std::move(timed));
    }
}

}  // namespace quenda::window
