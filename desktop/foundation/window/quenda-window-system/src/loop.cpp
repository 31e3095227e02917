/*
 * Runs the window event loop on a GLib main context and lets other threads hand it work. Posted
 * messages wait in a locked queue until a custom GLib source drains them on the loop's thread,
 * each in a guarded step of the runner. Every drained message asks for an end of iteration, a
 * low-priority idle callback that flushes redraws and then plans the next wake-up from the control
 * flow. Timed waits belong to a helper thread that posts a message when its deadline passes. run()
 * repeats context iterations until an exit request, a quit signal or a fatal error, and the
 * destructor closes the queue before it takes the sources and the thread down.
 */
#include <glib-unix.h>
#include <glib.h>
#include <sys/types.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <quenda/log/log.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/time.hpp>
#include <quenda/window_system/event_loop.hpp>
#include <quenda/window_system/quit_signal.hpp>
#include <quenda/window_system/window.hpp>

#include "raw_input.hpp"

namespace quenda::window_system {

namespace detail {

struct ExecOp {
    std::move_only_function<void()> operation;
};
// Asks the loop to begin a new iteration; posted by the wait thread at its deadline and by the
// loop itself under Poll.
struct ProcessNewEvents {};
using Posted = std::variant<UserBox, ExecOp, ProcessNewEvents>;

// What other threads share with the loop: its queue of posted messages and its context.
class LoopCore {
public:
    // Takes a reference of its own, so the creator of the context may drop its reference
    // afterwards.
    LoopCore(GMainContext* context, pid_t thread_id) : context_(g_main_context_ref(context)), thread_id_(thread_id) {}
    ~LoopCore() { g_main_context_unref(context_); }
    LoopCore(const LoopCore&) = delete;
    LoopCore& operator=(const LoopCore&) = delete;

    // False once the loop is gone.
    bool post(Posted& message) {
        // Decided under the lock but acted on after it, so the woken thread does not run straight
        // into a held mutex.
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            // Returns before the message is moved from, so the caller still owns it;
            // post_user_value() depends on this.
            if (closed_) return false;
            queue_.push_back(std::move(message));
            // One wake-up until the loop takes the queue: it takes everything there is.
            wake = !std::exchange(pending_, true);
        }
        if (wake) g_main_context_wakeup(context_);
        return true;
    }
    std::deque<Posted> take_all() {
        std::lock_guard lock(mutex_);
        // Cleared under the same lock that empties the queue. A post that comes just afterwards
        // finds false and wakes the loop again, so no message is left waiting unnoticed.
        pending_ = false;
        return std::exchange(queue_, {});
    }
    // Puts back what a fatal error left undelivered, ahead of anything newer.
    void put_back(std::deque<Posted> rest) {
        if (rest.empty()) return;
        std::lock_guard lock(mutex_);
        // With B and C left over and D newly posted, the queue becomes B, C, D.
        for (auto& m : queue_) rest.push_back(std::move(m));
        queue_ = std::move(rest);
        // No wake-up is needed, as the loop's own thread calls this and the wake source reads the
        // flag at its next prepare.
        pending_ = true;
    }
    [[nodiscard]] bool pending() const {
        std::lock_guard lock(mutex_);
        return pending_;
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
    }
    [[nodiscard]] GMainContext* context() const { return context_; }
    [[nodiscard]] pid_t thread_id() const { return thread_id_; }

private:
    // Guards queue_, pending_ and closed_. The context and thread id are fixed at construction and
    // are read without it.
    mutable std::mutex mutex_;
    std::deque<Posted> queue_;
    bool pending_ = false;
    bool closed_ = false;
    GMainContext* context_;
    pid_t thread_id_;
};

// Hands the value back through box when the loop is gone, so the sender does not lose it.
bool post_user_value(LoopCore& core, UserBox& box) {
    Posted message = std::move(box);
    if (core.post(message)) return true;
    box = std::move(std::get<UserBox>(message));
    return false;
}

}  // namespace detail

bool LoopThreadDispatch::is_loop_thread() const { return ::gettid() == core_->thread_id(); }

// On the loop's thread the operation has finished when this returns; from another thread it is
// only queued and runs later. Posting is refused only after the loop has closed, which is fatal
// here.
void LoopThreadDispatch::run_on_loop_thread(std::move_only_function<void()> operation) const {
    if (is_loop_thread()) {
        operation();
        return;
    }
    detail::Posted message = detail::ExecOp{std::move(operation)};
    if (!core_->post(message)) base::fatal("PostMessage failed ; is the messages queue full?");
}

bool LoopWindowTarget::on_default_context() const { return core_->context() == g_main_context_default(); }

bool LoopWindowTarget::set_device_event_filter(DeviceEventFilter filter) const {
    return raw_input_ && raw_input_->set_filter(filter);
}

namespace detail {

namespace {

// The wait thread: holds at most one deadline, and posts ProcessNewEvents when it passes.
struct WaitCommand {
    std::optional<rt::Instant> deadline;  // absent: cancel
};

// Alternates between two states: without a deadline it blocks for a command, with one it waits for
// a command or the time. A new command replaces the deadline, and an absent one cancels it. The
// thread ends when the sending side of the channel is dropped.
void wait_thread_main(rt::Clock clock, std::shared_ptr<LoopCore> core, rt::mpsc::Receiver<WaitCommand> commands) {
    std::optional<rt::Instant> deadline;
    for (;;) {
        if (!deadline) {
            auto command = commands.blocking_recv();
            if (!command) return;
            deadline = command->deadline;
            continue;
        }
        // Commands are listed first and so win when both are ready, which keeps a deadline from
        // firing once its cancellation has arrived.
        auto got = rt::blocking_wait(rt::select_biased(commands.recv(), rt::sleep_until(*deadline, clock)));
        if (got.index() == 0) {
            auto& command = std::get<0>(got);
            if (!command) return;
            deadline = command->deadline;
            continue;
        }
        // Forgotten before posting, so a deadline fires once and the thread goes back to blocking
        // on commands.
        deadline.reset();
        Posted message = ProcessNewEvents{};
        (void)core->post(message);
    }
}

struct WakeSource {
    // Must stay the first member, because GLib hands out a GSource pointer and the callbacks cast
    // it back to WakeSource.
    GSource source;
    LoopEngine::Parts* parts;
};

}  // namespace

// The state that the GLib callbacks reach through a raw pointer. It must keep its address and
// outlive the sources, which the destructor of LoopEngine removes first.
struct LoopEngine::Parts {
    std::shared_ptr<LoopCore> core;
    std::shared_ptr<EventLoopRunner> runner;
    rt::Clock clock = rt::Clock::real();
    bool pushed_context = false;
    GSource* wake_source = nullptr;
    // Set while an end of iteration is scheduled, and thereby the guard against scheduling a
    // second one.
    GSource* end_source = nullptr;
    GSource* quit_source = nullptr;
    QuitListener quit;
    bool quit_requested = false;
    std::optional<rt::mpsc::UnboundedSender<WaitCommand>> wait_commands;
    std::thread wait_thread;

    void send_wait(std::optional<rt::Instant> deadline) {
        if (wait_commands) (void)wait_commands->send(WaitCommand{deadline});
    }

    void request_end() {
        if (end_source) return;
        end_source = g_idle_source_new();
        // Low priority lets window events and posted messages that are ready go first, so their
        // redraws are gathered into one flush.
        g_source_set_priority(end_source, G_PRIORITY_LOW);
        g_source_set_callback(end_source, &Parts::on_end, this, nullptr);
        g_source_attach(end_source, core->context());
    }

    static gboolean on_end(gpointer data) {
        auto* self = static_cast<Parts*>(data);
        // The pointer is cleared before end_iteration(), which may call request_end() again; that
        // call would do nothing if the old source were still recorded.
        g_source_unref(std::exchange(self->end_source, nullptr));
        self->end_iteration();
        return G_SOURCE_REMOVE;
    }

    // The end of an iteration, once nothing more urgent is ready.
    void end_iteration() {
        EventLoopRunner& r = *runner;
        (void)r.guarded_step([&] {
            if (r.phase() == RunnerPhase::Idle) return;
            // While the runner has to queue events, the flush is put off to a later idle callback.
            if (r.should_queue()) {
                request_end();
            } else if (r.phase() == RunnerPhase::DispatchingRedraws) {
                QLOG_WARN(kEventLoopTarget, "Detected possibly re-entrant WM_PAINT, skipping flush");
            } else {
                r.move_to(RunnerPhase::DispatchingRedraws);
                r.flush_redraws();
                r.move_to(RunnerPhase::Idle);
                // Comes after the flush and the return to Idle, so a control flow changed by a
                // handler on the way is the one that counts.
                schedule_next_wake();
            }
        });
    }

    // Poll posts a message at once, WaitUntil arms the wait thread, and the other flows leave only
    // outside events to wake the loop. Both of the cases without a deadline cancel an earlier one.
    void schedule_next_wake() {
        const ControlFlow flow = runner->control_flow();
        if (std::holds_alternative<control_flow::Poll>(flow)) {
            send_wait(std::nullopt);
            Posted message = ProcessNewEvents{};
            (void)core->post(message);
        } else if (auto* until = std::get_if<control_flow::WaitUntil>(&flow)) {
            send_wait(until->deadline);
        } else {
            send_wait(std::nullopt);
        }
    }

    void process_new_events() {
        const ControlFlow flow = runner->control_flow();
        // NewEvents never comes before the deadline.
        if (auto* until = std::get_if<control_flow::WaitUntil>(&flow); until && clock.now() < until->deadline) {
            // A message can be older than the present deadline. If the deadline moved from 100 to
            // 200 ms, one that fires at 100 only arms the wait again and starts no iteration.
            send_wait(until->deadline);
            return;
        }
        runner->move_to(RunnerPhase::DispatchingMain);
    }

    void drain_posted() {
        // Takes the whole batch at once. Messages posted by the handlers below wait for the next
        // dispatch, so other sources get their turn in between.
        std::deque<Posted> messages = core->take_all();
        while (!messages.empty()) {
            // After a fatal error the rest goes back in order, and run() stops on the error before
            // the next iteration.
            if (runner->has_pending_fatal_error()) {
                core->put_back(std::move(messages));
                return;
            }
            Posted message = std::move(messages.front());
            messages.pop_front();
            (void)runner->guarded_step([&] {
                if (auto* box = std::get_if<UserBox>(&message)) {
                    runner->send_event(std::move(*box));
                } else if (auto* exec = std::get_if<ExecOp>(&message)) {
                    exec->operation();
                } else {
                    process_new_events();
                }
            });
            request_end();
        }
    }

    // A timeout of -1 sets no limit on the poll, and returning true for pending messages makes the
    // source ready without polling.
    static gboolean wake_prepare(GSource* source, gint* timeout) {
        *timeout = -1;
        return reinterpret_cast<WakeSource*>(source)->parts->core->pending();
    }
    // Asked again after the poll, since a message may have arrived during it.
    static gboolean wake_check(GSource* source) { return reinterpret_cast<WakeSource*>(source)->parts->core->pending(); }
    static gboolean wake_dispatch(GSource* source, GSourceFunc, gpointer) {
        reinterpret_cast<WakeSource*>(source)->parts->drain_posted();
        return G_SOURCE_CONTINUE;
    }
    static gboolean on_quit(gint, GIOCondition, gpointer data) {
        auto* self = static_cast<Parts*>(data);
        // Empties the descriptor, which would otherwise stay readable and dispatch this source
        // again in each iteration.
        self->quit.drain();
        self->quit_requested = true;
        return G_SOURCE_CONTINUE;
    }
};

namespace {
GSourceFuncs g_wake_funcs = {&LoopEngine::Parts::wake_prepare, &LoopEngine::Parts::wake_check,
                             &LoopEngine::Parts::wake_dispatch, nullptr, nullptr, nullptr};

// On Linux the first thread's id equals the process id.
bool on_main_thread() { return ::gettid() == ::getpid(); }
}  // namespace

LoopEngine::LoopEngine(LoopAttributes attributes) : parts_(std::make_unique<Parts>()) {
    const pid_t thread = ::gettid();
    if (!attributes.any_thread && !on_main_thread())
        base::fatal(
            "Initializing the event loop outside of the main thread is a significant cross-platform compatibility "
            "hazard. If you really need to create the event loop on another thread, set `any_thread` in its "
            "attributes.");
    if (attributes.dpi_aware) become_dpi_aware();
    allow_dark_mode_for_app(attributes.preferred_theme);

    // The main thread's loop runs on the default context, where GTK's events are; a loop on
    // another thread gets a context of its own.
    GMainContext* context = g_main_context_default();
    if (!on_main_thread()) {
        context = g_main_context_new();
        g_main_context_push_thread_default(context);
        parts_->pushed_context = true;
    }
    core_ = std::make_shared<LoopCore>(context, thread);
    // Drops the reference from creation, leaving the one that LoopCore holds.
    if (parts_->pushed_context) g_main_context_unref(context);

    parts_->clock = attributes.clock.value_or(rt::Clock::real());
    runner_ = std::make_shared<EventLoopRunner>(parts_->clock);
    target_ = std::make_unique<LoopWindowTarget>(core_, runner_, attributes.preferred_theme);
    // Mice and keyboards, while a window of the process has the focus; without a server none.
    target_->set_raw_input(RawInput::start(context, runner_));
    parts_->core = core_;
    parts_->runner = runner_;
    runner_->set_iteration_end_request([parts = parts_.get()] { parts->request_end(); });

    auto [tx, rx] = rt::mpsc::unbounded_channel<WaitCommand>();
    parts_->wait_commands.emplace(std::move(tx));
    parts_->wait_thread = std::thread(&wait_thread_main, parts_->clock, core_, std::move(rx));

    parts_->wake_source = g_source_new(&g_wake_funcs, sizeof(WakeSource));
    // Has to be set before the source is attached, because prepare and check follow this pointer.
    reinterpret_cast<WakeSource*>(parts_->wake_source)->parts = parts_.get();
    g_source_attach(parts_->wake_source, context);
    parts_->quit_source = g_unix_fd_source_new(parts_->quit.fd(), G_IO_IN);
    // GLib stores callbacks as GSourceFunc, but a descriptor source calls this one with
    // descriptor, condition and data, so on_quit() must keep exactly that signature.
    g_source_set_callback(parts_->quit_source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&Parts::on_quit)),
                          parts_.get(), nullptr);
    g_source_attach(parts_->quit_source, context);
}

LoopEngine::~LoopEngine() {
    core_->close();
    for (GSource** source : {&parts_->wake_source, &parts_->end_source, &parts_->quit_source}) {
        if (!*source) continue;
        g_source_destroy(*source);
        g_source_unref(std::exchange(*source, nullptr));
    }
    // Dropping the sender ends the wait thread; without it the join below would never return.
    parts_->wait_commands.reset();
    if (parts_->wait_thread.joinable()) parts_->wait_thread.join();
    if (parts_->pushed_context) g_main_context_pop_thread_default(core_->context());
}

int LoopEngine::run(Handler handler) {
    base::ThreadFatalScope fatal_scope;
    EventLoopRunner& r = *runner_;
    GMainContext* context = core_->context();
    if (!g_main_context_acquire(context)) base::fatal("the event loop's main context belongs to another thread");
    // Each way out after the acquire passes through here, so the runner is reset and the context
    // released before an error is thrown.
    auto leave = [&](std::optional<base::FatalError> error) -> int {
        r.reset();
        g_main_context_release(context);
        if (error) throw std::move(*error);
        return 0;
    };
    r.set_handler([h = std::move(handler), target = target_.get()](RawEvent& event, ControlFlow& flow) mutable {
        h(event, *target, flow);
    });
    // A quit request from an earlier run must not end this one.
    parts_->quit_requested = false;
    (void)r.guarded_step([&] { r.move_to(RunnerPhase::DispatchingMain); });
    std::int32_t code = 0;
    for (;;) {
        if (r.has_pending_fatal_error()) return leave(r.take_pending_fatal_error());
        if (parts_->quit_requested) break;
        const ControlFlow flow = r.control_flow();
        // Exit is honoured only in the Idle phase, so an iteration under way still gets its
        // redraws and its end.
        if (auto* exit = std::get_if<control_flow::ExitLoop>(&flow); exit && r.phase() == RunnerPhase::Idle) {
            code = exit->code;
            break;
        }
        g_main_context_iteration(context, TRUE);
    }
    (void)r.guarded_step([&] { r.move_to(RunnerPhase::Destroyed); });
    // The step to Destroyed can fail too, and its error would otherwise be lost.
    if (r.has_pending_fatal_error()) return leave(r.take_pending_fatal_error());
    leave(std::nullopt);
    return code;
}

}  // namespace detail

}  // namespace quenda::window_system
