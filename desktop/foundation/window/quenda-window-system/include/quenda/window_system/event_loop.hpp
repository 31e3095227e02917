#pragma once

// The native event loop of a process's main thread, on that thread's GLib main context.
//
// Every iteration starts with NewEvents and ends, once nothing more urgent is ready, with a
// low-priority idle step: MainEventsCleared, one RedrawRequested per window that asked,
// RedrawEventsCleared. Values from other threads (EventLoopProxy) and operations
// (run_on_loop_thread) reach the loop through one queue a GLib source wakes; WaitUntil
// deadlines are timed by a wait thread on the runtime kit's clock.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/base/fatal.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/window_system/dpi.hpp>
#include <quenda/window_system/input_events.hpp>

namespace quenda::window_system {

inline constexpr const char* kEventLoopTarget = "quenda_window_system::platform_impl::platform::event_loop";
inline constexpr const char* kRunnerTarget = "quenda_window_system::platform_impl::platform::event_loop::runner";

// The X window id of a window's toplevel.
using WindowId = std::uint64_t;

enum class Theme : std::uint8_t { Light = 0, Dark = 1 };

// ------------------------------------------------------------------ what a window reports

namespace window_events {
struct Resized {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Resized&, const Resized&) = default;
};
struct Moved {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const Moved&, const Moved&) = default;
};
struct CloseRequested {
    friend bool operator==(const CloseRequested&, const CloseRequested&) = default;
};
struct Destroyed {
    friend bool operator==(const Destroyed&, const Destroyed&) = default;
};
// The handler may overwrite new_inner_size; the window then takes that size.
struct ScaleChanged {
    double scale_factor = 1;
    PhysicalSize new_inner_size;
    friend bool operator==(const ScaleChanged&, const ScaleChanged&) = default;
};
struct ThemeChanged {
    Theme theme = Theme::Light;
    friend bool operator==(const ThemeChanged&, const ThemeChanged&) = default;
};
struct DecorationClicked {
    friend bool operator==(const DecorationClicked&, const DecorationClicked&) = default;
};
struct FullscreenChanged {
    bool fullscreen = false;
    friend bool operator==(const FullscreenChanged&, const FullscreenChanged&) = default;
};
}  // namespace window_events

using WindowEvent =
    std::variant<window_events::Resized, window_events::Moved, window_events::CloseRequested, window_events::Destroyed,
                 window_events::FileDropped, window_events::FileHovered, window_events::FileHoverEnded,
                 window_events::ImeTextReceived, window_events::Focused, window_events::KeyInput,
                 window_events::ModifierKeysChanged, window_events::MouseMoved, window_events::MouseEntered,
                 window_events::MouseLeft, window_events::WheelScrolled, window_events::MouseButtonChanged,
                 window_events::Touch, window_events::ScaleChanged, window_events::ThemeChanged,
                 window_events::DecorationClicked, window_events::FullscreenChanged>;

// ------------------------------------------------------------------ control flow and wake reasons

namespace control_flow {
struct Poll {
    friend bool operator==(const Poll&, const Poll&) = default;
};
struct Wait {
    friend bool operator==(const Wait&, const Wait&) = default;
};
struct WaitUntil {
    rt::Instant deadline;
    friend bool operator==(const WaitUntil&, const WaitUntil&) = default;
};
struct ExitLoop {
    std::int32_t code = 0;
    friend bool operator==(const ExitLoop&, const ExitLoop&) = default;
};
}  // namespace control_flow
using ControlFlow = std::variant<control_flow::Poll, control_flow::Wait, control_flow::WaitUntil, control_flow::ExitLoop>;

namespace wake {
struct Startup {
    friend bool operator==(const Startup&, const Startup&) = default;
};
struct Polling {
    friend bool operator==(const Polling&, const Polling&) = default;
};
struct WaitInterrupted {
    rt::Instant wait_started;
    std::optional<rt::Instant> deadline;
    friend bool operator==(const WaitInterrupted&, const WaitInterrupted&) = default;
};
struct DeadlineReached {
    rt::Instant wait_started;
    rt::Instant deadline;
    friend bool operator==(const DeadlineReached&, const DeadlineReached&) = default;
};
}  // namespace wake
using WakeReason = std::variant<wake::Startup, wake::Polling, wake::WaitInterrupted, wake::DeadlineReached>;

// ------------------------------------------------------------------ loop events

namespace events {
struct NewEvents {
    WakeReason reason;
};
struct Window {
    WindowId window = 0;
    WindowEvent event;
};
// Raw input of a keyboard or pointer device.
struct Device {
    DeviceId device = 0;
    DeviceEvent event;
};
template <class T>
struct User {
    T value;
};
struct MainEventsCleared {};
struct RedrawRequested {
    WindowId window = 0;
};
struct RedrawEventsCleared {};
struct LoopEnded {};
struct Opened {
    std::vector<std::string> urls;
};
}  // namespace events

template <class T>
using LoopEvent = std::variant<events::NewEvents, events::Window, events::Device, events::User<T>,
                               events::MainEventsCleared, events::RedrawRequested, events::RedrawEventsCleared,
                               events::LoopEnded, events::Opened>;

namespace detail {

struct UserValueBase {
    virtual ~UserValueBase() = default;
};
template <class T>
struct UserValue final : UserValueBase {
    explicit UserValue(T v) : value(std::move(v)) {}
    T value;
};
struct UserBox {
    std::unique_ptr<UserValueBase> value;
};

// The runner's events: the user value travels boxed.
using RawEvent = std::variant<events::NewEvents, events::Window, events::Device, UserBox, events::MainEventsCleared,
                              events::RedrawRequested, events::RedrawEventsCleared, events::LoopEnded, events::Opened>;

}  // namespace detail

// ------------------------------------------------------------------ the runner

enum class RunnerPhase { Uninitialized, Idle, DispatchingMain, DispatchingRedraws, Destroyed };

// Where events reach the handler, on the loop thread only. It wraps them in the fixed order
// of control events, queues what arrives while the handler runs, and keeps the first fatal
// error of any step from unwinding through GTK's signal handlers.
class EventLoopRunner {
public:
    using Handler = std::move_only_function<void(detail::RawEvent&, ControlFlow&)>;

    explicit EventLoopRunner(rt::Clock clock);

    void set_handler(Handler handler);
    void send_event(detail::RawEvent event);
    [[nodiscard]] ControlFlow control_flow() const { return control_flow_; }
    [[nodiscard]] RunnerPhase phase() const { return phase_; }
    // True while the handler runs (or none is installed): callers defer work then.
    [[nodiscard]] bool should_queue() const { return !handler_; }
    void move_to(RunnerPhase phase);
    [[nodiscard]] rt::Instant last_cleared() const { return last_cleared_; }
    [[nodiscard]] const rt::Clock& clock() const { return clock_; }

    // Runs the step unless a fatal error is pending; a fatal error of the step (the first
    // one only) becomes the pending one. Nothing comes back when the step did not complete.
    template <class F>
    auto guarded_step(F&& step) {
        using R = std::invoke_result_t<F&>;
        using Out = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
        std::optional<Out> out;
        if (pending_fatal_) return out;
        try {
            if constexpr (std::is_void_v<R>) {
                step();
                out.emplace();
            } else {
                out.emplace(step());
            }
        } catch (base::FatalError& error) {
            if (!pending_fatal_) pending_fatal_ = std::move(error);
            out.reset();
        }
        if (pending_fatal_) out.reset();
        return out;
    }
    [[nodiscard]] bool has_pending_fatal_error() const { return pending_fatal_.has_value(); }
    std::optional<base::FatalError> take_pending_fatal_error() { return std::exchange(pending_fatal_, std::nullopt); }
    void reset();

    void register_window(WindowId window);
    void remove_window(WindowId window);
    void for_each_owned_window(const std::function<void(WindowId)>& body);

    // Asks the loop for the end of the current iteration (the idle step).
    void set_iteration_end_request(std::function<void()> request) { request_end_ = std::move(request); }
    // Gives a window the size a ScaleChanged handler left (possibly its own suggestion).
    void set_scale_size_applier(std::function<void(WindowId, PhysicalSize)> apply) { apply_scale_size_ = std::move(apply); }
    void request_iteration_end() const {
        if (request_end_) request_end_();
    }
    // A window asks for one RedrawRequested in the coming redraw phase.
    void request_redraw(WindowId window) {
        redraw_requests_.insert(window);
        request_iteration_end();
    }
    // Sends RedrawRequested for every owned window that asked.
    void flush_redraws();

private:
    void call_handler(detail::RawEvent& event);
    void dispatch_queued();
    void new_events(std::optional<WakeReason> reason);
    void end_iteration_events();

    rt::Clock clock_;
    ControlFlow control_flow_ = control_flow::Poll{};
    RunnerPhase phase_ = RunnerPhase::Uninitialized;
    rt::Instant last_cleared_;
    Handler handler_;
    std::deque<detail::RawEvent> queue_;
    bool queue_borrowed_ = false;
    std::unordered_set<WindowId> owned_windows_;
    std::unordered_set<WindowId> redraw_requests_;
    std::optional<base::FatalError> pending_fatal_;
    std::function<void()> request_end_;
    std::function<void(WindowId, PhysicalSize)> apply_scale_size_;
};

// ------------------------------------------------------------------ the loop

struct LoopAttributes {
    // Allows a loop on a thread other than the process's main thread.
    bool any_thread = false;
    bool dpi_aware = true;
    std::optional<Theme> preferred_theme;
    // The clock WaitUntil deadlines are timed on; the real one when absent.
    std::optional<rt::Clock> clock;
};

namespace detail {
class LoopCore;
class LoopEngine;
class RawInput;
}  // namespace detail

// Held by every window: runs window operations on the loop thread.
class LoopThreadDispatch {
public:
    explicit LoopThreadDispatch(std::shared_ptr<detail::LoopCore> core) : core_(std::move(core)) {}
    [[nodiscard]] bool is_loop_thread() const;
    // At once on the loop thread; else posted, and this returns before it runs.
    void run_on_loop_thread(std::move_only_function<void()> operation) const;

private:
    std::shared_ptr<detail::LoopCore> core_;
};

// Handed to the handler with every event and used to create windows.
class LoopWindowTarget {
public:
    LoopWindowTarget(std::shared_ptr<detail::LoopCore> core, std::shared_ptr<EventLoopRunner> runner,
                     std::optional<Theme> preferred_theme)
        : core_(std::move(core)), runner_(std::move(runner)), preferred_theme_(preferred_theme) {}

    [[nodiscard]] const std::shared_ptr<EventLoopRunner>& runner() const { return runner_; }
    [[nodiscard]] std::optional<Theme> preferred_theme() const { return preferred_theme_; }
    [[nodiscard]] LoopThreadDispatch dispatch() const { return LoopThreadDispatch(core_); }
    // Whether the loop runs on the process's default main context (where GTK's events are).
    [[nodiscard]] bool on_default_context() const;
    // Which raw device events reach the handler; a loop starts with Unfocused. False when the
    // X server refused the change.
    bool set_device_event_filter(DeviceEventFilter filter) const;
    void set_raw_input(std::shared_ptr<detail::RawInput> raw_input) { raw_input_ = std::move(raw_input); }

private:
    std::shared_ptr<detail::LoopCore> core_;
    std::shared_ptr<EventLoopRunner> runner_;
    std::optional<Theme> preferred_theme_;
    std::shared_ptr<detail::RawInput> raw_input_;
};

inline constexpr const char* kLoopClosedText = "Tried to wake up a closed `EventLoop`";

// The value that could not be sent comes back.
template <class T>
struct LoopClosed {
    T value;
    [[nodiscard]] static base::Error to_error() { return base::Error(kLoopClosedText); }
};

namespace detail {

// The posting side, safe from any thread: false (the box untouched) once the loop is gone.
bool post_user_value(LoopCore& core, UserBox& box);

class LoopEngine {
public:
    using Handler = std::move_only_function<void(RawEvent&, const LoopWindowTarget&, ControlFlow&)>;
    explicit LoopEngine(LoopAttributes attributes);
    ~LoopEngine();
    LoopEngine(const LoopEngine&) = delete;
    LoopEngine& operator=(const LoopEngine&) = delete;

    int run(Handler handler);
    [[nodiscard]] LoopWindowTarget& target() { return *target_; }
    [[nodiscard]] const std::shared_ptr<LoopCore>& core() const { return core_; }

    struct Parts;

private:
    std::shared_ptr<LoopCore> core_;
    std::shared_ptr<EventLoopRunner> runner_;
    std::unique_ptr<LoopWindowTarget> target_;
    std::unique_ptr<Parts> parts_;
};

template <class T>
LoopEvent<T> to_typed(RawEvent& raw) {
    return std::visit(
        [](auto& e) -> LoopEvent<T> {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, UserBox>) {
                return events::User<T>{std::move(static_cast<UserValue<T>&>(*e.value).value)};
            } else {
                return std::move(e);
            }
        },
        raw);
}

}  // namespace detail

// Cloneable; usable from any thread.
template <class T>
class EventLoopProxy {
public:
    explicit EventLoopProxy(std::shared_ptr<detail::LoopCore> core) : core_(std::move(core)) {}

    // Handed to the handler as a User event when the loop next looks at its queue; values
    // sent from one thread arrive in order.
    std::expected<void, LoopClosed<T>> send_event(T value) const {
        detail::UserBox box{std::make_unique<detail::UserValue<T>>(std::move(value))};
        if (detail::post_user_value(*core_, box)) return {};
        return std::unexpected(LoopClosed<T>{std::move(static_cast<detail::UserValue<T>&>(*box.value).value)});
    }

private:
    std::shared_ptr<detail::LoopCore> core_;
};

template <class T>
class EventLoop {
public:
    // Stops the program when made off the main thread without `any_thread`.
    explicit EventLoop(LoopAttributes attributes = {}) : engine_(std::make_unique<detail::LoopEngine>(std::move(attributes))) {}

    [[nodiscard]] LoopWindowTarget& window_target() { return engine_->target(); }
    [[nodiscard]] EventLoopProxy<T> create_proxy() const { return EventLoopProxy<T>(engine_->core()); }

    // Runs until the handler asks for ExitLoop (once the iteration is over), or SIGINT,
    // SIGTERM or SIGHUP arrives (code 0). A fatal error of the handler leaves here after the loop has
    // been reset; run may be called again. The handler is called as
    // handler(LoopEvent<T>&, const LoopWindowTarget&, ControlFlow&).
    template <class F>
    int run(F handler) {
        return engine_->run([h = std::move(handler)](detail::RawEvent& raw, const LoopWindowTarget& target,
                                                     ControlFlow& flow) mutable {
            LoopEvent<T> typed = detail::to_typed<T>(raw);
            h(typed, target, flow);
            // A ScaleChanged handler may have written the size the window takes.
            if (auto* w = std::get_if<events::Window>(&typed)) {
                if (auto* scale = std::get_if<window_events::ScaleChanged>(&w->event))
                    std::get<events::Window>(raw).event = *scale;
            }
        });
    }

private:
    std::unique_ptr<detail::LoopEngine> engine_;
};

}  // namespace quenda::window_system
