/*
 * Delivers the loop's events to one handler and keeps each iteration in order: NewEvents, main
 * events, MainEventsCleared, redraws, RedrawEventsCleared. Events enter by send_event, and move_to
 * sends the bookkeeping events that lie between the old phase and the new. call_handler takes
 * handler_ out while it runs, so an empty handler_ means busy or not installed, and send_event
 * then queues what is not a redraw. dispatch_queued delivers the queue once the handler is back.
 * The control flow the handler leaves decides the reason the next iteration starts with.
 */
#include <quenda/log/log.hpp>
#include <quenda/window_system/event_loop.hpp>

namespace quenda::window_system {

// Reads clock_, not the parameter already moved from: clock_ must stay declared ahead of
// last_cleared_.
EventLoopRunner::EventLoopRunner(rt::Clock clock) : clock_(std::move(clock)), last_cleared_(clock_.now()) {}

void EventLoopRunner::set_handler(Handler handler) {
    if (handler_) base::fatal("assertion failed: an event handler is already installed");
    handler_ = std::move(handler);
}

void EventLoopRunner::send_event(detail::RawEvent event) {
    // Redraws are not queued: one sent from inside the handler finds handler_ empty in
    // call_handler, which is fatal.
    if (std::holds_alternative<events::RedrawRequested>(event)) {
        if (phase_ != RunnerPhase::DispatchingRedraws) {
            QLOG_WARN(kRunnerTarget, "RedrawRequested dispatched without explicit MainEventsCleared");
            move_to(RunnerPhase::DispatchingRedraws);
        }
        call_handler(event);
        return;
    }
    if (handler_) {
        move_to(RunnerPhase::DispatchingMain);
        call_handler(event);
        dispatch_queued();
        return;
    }
    queue_.push_back(std::move(event));
}

void EventLoopRunner::call_handler(detail::RawEvent& event) {
    (void)guarded_step([&] {
        ControlFlow flow = std::exchange(control_flow_, control_flow::Poll{});
        Handler handler = std::move(handler_);
        handler_ = nullptr;
        if (!handler)
            base::fatal("either event handler is re-entrant (likely), or no event handler is registered (very unlikely)");
        if (auto* exit = std::get_if<control_flow::ExitLoop>(&flow)) {
            // An exit, once asked for, cannot be revoked.
            ControlFlow scratch = *exit;
            handler(event, scratch);
        } else {
            handler(event, flow);
        }
        // The scale form: the window takes the size the handler left.
        if (auto* w = std::get_if<events::Window>(&event)) {
            // Runs before handler_ is put back, so main events sent from within the resize are
            // queued, not delivered inside this one.
            if (auto* scale = std::get_if<window_events::ScaleChanged>(&w->event)) {
                if (apply_scale_size_) apply_scale_size_(w->window, scale->new_inner_size);
            }
        }
        // set_handler cannot catch this itself: handler_ is empty during the call, so its check
        // passes.
        if (handler_) base::fatal("assertion failed: the event handler was replaced while it ran");
        handler_ = std::move(handler);
        control_flow_ = flow;
    });
}

void EventLoopRunner::dispatch_queued() {
    for (;;) {
        if (queue_borrowed_) base::fatal("already borrowed: the runner's event queue");
        queue_borrowed_ = true;
        if (queue_.empty()) {
            queue_borrowed_ = false;
            return;
        }
        detail::RawEvent event = std::move(queue_.front());
        queue_.pop_front();
        // The borrow ends before the handler runs, so what the handler sends can join the end of
        // the queue; this same loop then delivers it.
        queue_borrowed_ = false;
        call_handler(event);
    }
}

void EventLoopRunner::new_events(std::optional<WakeReason> reason) {
    if (!reason) {
        const rt::Instant now = clock_.now();
        reason = std::visit(
            [&](const auto& flow) -> WakeReason {
                using F = std::decay_t<decltype(flow)>;
                if constexpr (std::is_same_v<F, control_flow::Poll>) {
                    return wake::Polling{};
                } else if constexpr (std::is_same_v<F, control_flow::WaitUntil>) {
                    // With a deadline at 500, a wake at 480 is WaitInterrupted and one at exactly
                    // 500 is DeadlineReached. Both carry last_cleared_, when the wait began.
                    if (now < flow.deadline) return wake::WaitInterrupted{last_cleared_, flow.deadline};
                    return wake::DeadlineReached{last_cleared_, flow.deadline};
                } else {
                    return wake::WaitInterrupted{last_cleared_, std::nullopt};
                }
            },
            control_flow_);
    }
    detail::RawEvent event = events::NewEvents{*reason};
    call_handler(event);
    dispatch_queued();
    request_iteration_end();
}

void EventLoopRunner::end_iteration_events() {
    // The wait that follows starts as the iteration ends: read before the handler hears of it,
    // so nothing the handler sets going can move it.
    last_cleared_ = clock_.now();
    detail::RawEvent event = events::RedrawEventsCleared{};
    call_handler(event);
}

void EventLoopRunner::move_to(RunnerPhase phase) {
    using P = RunnerPhase;
    // The phase changes before the events go out, so code that runs meanwhile sees the new one.
    // Asking for the present phase sends nothing: a second main event in an iteration brings no
    // second NewEvents.
    const P old = std::exchange(phase_, phase);
    if (old == phase) return;
    auto mec = [this] {
        detail::RawEvent event = events::MainEventsCleared{};
        call_handler(event);
    };
    auto end = [this] {
        detail::RawEvent event = events::LoopEnded{};
        call_handler(event);
    };
    if (phase == P::Uninitialized) base::fatal("cannot move state to Uninitialized");
    if (old == P::Destroyed) base::fatal("cannot move state from Destroyed");
    switch (old) {
        case P::Uninitialized:
            // Passes each stage until the one asked for: a move straight to Destroyed sends
            // NewEvents, MainEventsCleared, RedrawEventsCleared and LoopEnded.
            new_events(wake::Startup{});
            if (phase == P::DispatchingMain) return;
            mec();
            if (phase == P::DispatchingRedraws) return;
            end_iteration_events();
            if (phase == P::Idle) return;
            end();
            return;
        case P::Idle:
            // The last iteration is already closed, so LoopEnded goes out alone.
            if (phase == P::Destroyed) return end();
            new_events(std::nullopt);
            if (phase == P::DispatchingRedraws) mec();
            return;
        case P::DispatchingMain:
            if (phase == P::Idle) {
                QLOG_WARN(kRunnerTarget, "RedrawEventsCleared emitted without explicit MainEventsCleared");
                mec();
                end_iteration_events();
                return;
            }
            mec();
            if (phase == P::DispatchingRedraws) return;
            end_iteration_events();
            end();
            return;
        case P::DispatchingRedraws:
            if (phase == P::DispatchingMain) {
                QLOG_WARN(kRunnerTarget, "NewEvents emitted without explicit RedrawEventsCleared");
                // Closes one iteration before opening the next, so last_cleared_ is fresh when
                // new_events reads it.
                end_iteration_events();
                new_events(std::nullopt);
                return;
            }
            end_iteration_events();
            if (phase == P::Destroyed) end();
            return;
        case P::Destroyed:
            return;
    }
}

void EventLoopRunner::reset() {
    // Set directly, as move_to refuses Uninitialized and would send events on the way.
    phase_ = RunnerPhase::Uninitialized;
    pending_fatal_.reset();
    control_flow_ = control_flow::Poll{};
    handler_ = nullptr;
}

void EventLoopRunner::register_window(WindowId window) {
    auto set = std::exchange(owned_windows_, {});
    set.insert(window);
    owned_windows_ = std::move(set);
}

void EventLoopRunner::remove_window(WindowId window) {
    auto set = std::exchange(owned_windows_, {});
    set.erase(window);
    owned_windows_ = std::move(set);
}

void EventLoopRunner::for_each_owned_window(const std::function<void(WindowId)>& body) {
    // The set is taken out for the walk, so a body that registers a window cannot upset the
    // iteration: the new window lands in the empty set, is not visited this time, and is merged in
    // afterwards.
    auto set = std::exchange(owned_windows_, {});
    for (WindowId w : set) body(w);
    auto added = std::exchange(owned_windows_, {});
    set.insert(added.begin(), added.end());
    owned_windows_ = std::move(set);
}

void EventLoopRunner::flush_redraws() {
    // Taken out first, so a redraw asked for during the flush waits for the next one. A request
    // for a window that is not owned is dropped with the set.
    auto asked = std::exchange(redraw_requests_, {});
    for_each_owned_window([&](WindowId window) {
        if (asked.contains(window)) send_event(events::RedrawRequested{window});
    });
}

}  // namespace quenda::window_system
