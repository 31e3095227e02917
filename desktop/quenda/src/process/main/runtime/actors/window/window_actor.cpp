/*
 * Runs a single task that tracks the main, recorder and teleprompter windows and passes window
 * operations on to the window manager. Handle methods queue requests; window_actor_loop selects
 * over those requests, the manager's events, the pages' messages and a stop signal, and awaits one
 * handler to its end before it waits again, so WindowActorState needs no lock. Requests record
 * wishes and ask the manager for changes, while the manager's events come back later and update
 * what is tracked. Page messages, and close requests for the main and recorder windows, leave as
 * commands on the command queue, and window closings and menu clicks as broadcast events.
 * spawn_window_actor has to subscribe to the manager before it starts the task.
 */
#include "process/main/runtime/actors/window/window_actor.hpp"

#include "process/main/runtime/actors/queue.hpp"
#include "process/main/runtime/actors/window/state_delivery.hpp"

#include <fmt/format.h>

#include <quenda/base/utf8.hpp>
#include <quenda/error_reporting/error_reporting.hpp>
#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/store/commands.hpp>
#include <quenda/store/model/descriptors.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

namespace quenda::process::main::runtime::actors::window {
namespace wm = quenda::window;
namespace {

using SharedState = std::shared_ptr<WindowActorState>;

// At most so many page messages already received are forwarded in a row between two waits.
constexpr std::size_t kPageMessageBurst = 64;

// Every failure is logged with its prefix, reported, and forgotten: the actor goes on.
void report_failure(std::string_view prefix, const base::Error& error) {
    QLOG_ERROR(kLogTarget, "{}{}", prefix, error.message());
    error_reporting::capture_error(error);
}

// Success means the request was queued, not that the actor has carried it out. A handler's later
// failure ends in the loop's report_failure and does not reach the sender.
rt::Task<base::Status> send_request(rt::mpsc::Sender<WindowActorRequest> requests, WindowActorRequest request) {
    return queue_request(std::move(requests), std::move(request));
}

// Sends the request built around a reply sender and waits for the reply.
template <class Request, class T>
rt::Task<base::Result<T>> ask(rt::mpsc::Sender<WindowActorRequest> requests) {
    auto [tx, rx] = rt::oneshot::channel<T>();
    // The reply sender travels inside the request, so whoever handles the request also decides
    // whether an answer is ever sent.
    auto sending = send_request(std::move(requests), WindowActorRequest(Request{std::move(tx)}));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    auto reply = co_await std::move(rx);
    // This is the path taken when the actor drops the reply sender unanswered, for example when a
    // window could not be created. The caller then gets a general channel error, while the real
    // cause is logged by the loop.
    if (!reply) co_return base::fail(reply.error().to_error());
    co_return std::move(*reply);
}

// Fails for the caller when a main window is already tracked, because create_main_window then
// drops the reply. The teleprompter's counterpart answers with the existing id instead.
rt::Task<base::Result<WindowId>> request_main_window(rt::mpsc::Sender<WindowActorRequest> requests) {
    return ask<requests::CreateMainWindow, WindowId>(std::move(requests));
}

rt::Task<base::Result<WindowId>> request_teleprompter_window(rt::mpsc::Sender<WindowActorRequest> requests) {
    return ask<requests::CreateTeleprompterWindow, WindowId>(std::move(requests));
}

// The guard object is built after the actor's reply, so the count has already been raised when the
// guard exists and each guard stands for one unit of it. The current runtime is captured here
// because the guard's destructor may run where none is current.
rt::Task<base::Result<MainWindowInvisibilityLock>> request_invisibility_lock(WindowActorHandle actor) {
    auto asking = ask<requests::AcquireMainWindowInvisibilityLock, std::monostate>(actor.requests);
    auto acquired = co_await std::move(asking);
    if (!acquired) co_return std::unexpected(std::move(acquired.error()));
    co_return MainWindowInvisibilityLock(std::move(actor), rt::Handle::current());
}

// Runs as a detached task started by the guard, with nobody to receive a status, so a failure can
// only be logged here.
rt::Task<void> release_lock(rt::mpsc::Sender<WindowActorRequest> requests) {
    auto sending = send_request(std::move(requests), requests::ReleaseMainWindowInvisibilityLock{});
    auto sent = co_await std::move(sending);
    if (!sent) QLOG_ERROR(kLogTarget, "Failed to release main window invisibility lock: {}", sent.error().message());
}

// Terminating wakes the loop's stop branch, and the wait ends when the loop calls complete() after
// leaving its for loop. A handler already under way finishes first, so this can take as long as
// that handler does.
rt::Task<void> shut_down(rt::ShutdownSignal signal) {
    signal.terminate();
    auto done = signal.wait_for_completion();
    co_await std::move(done);
}

// The page's command with its window as the source, without waiting: done, failed (the
// queue is closed), or the command to wait with (the queue is full; the "busy" line is logged).
struct ForwardAttempt {
    base::Status status;
    std::optional<store::GenericCommand> waiting;
};

ForwardAttempt try_forward(const CommandSender& commands, wm::IPCWebEvent event) {
    // The page posts its command as JSON; one it cannot have meant is logged and dropped.
    auto read = json::from_value<store::GenericCommand>(std::move(event.payload.command));
    // A message that cannot be parsed yields an empty attempt, which counts as success: the caller
    // neither retries it nor passes it to report_failure.
    if (!read) {
        QLOG_ERROR(kLogTarget, "Failed to parse IPC message: {}", read.error().message());
        return {};
    }
    store::GenericCommand command = std::move(*read);
    // Overwrites any source the page wrote into its JSON with the window the event came from. An
    // event without a window leaves the command's own value in place.
    if (event.window) command.source_window = *event.window;
    // Reserving and queueing under one lock of the queue: the common case takes it once.
    auto sent = commands.try_send(std::move(command));
    if (sent) return {};
    // A refused send hands the command back inside the error, so it can still be logged and, if
    // the queue was merely full, queued again.
    store::GenericCommand& refused = sent.error().value;
    if (sent.error().is_closed()) {
        QLOG_ERROR(kLogTarget, "Failed to send command to the main actor, command channel is closed: {}",
                   store::debug_text(refused));
        // Waiting for room would be pointless on a closed queue, so the command is given up and
        // the failure is left to the caller to report.
        return {base::fail("command channel closed"), std::nullopt};
    }
    QLOG_ERROR(kLogTarget, "Failed to send command to the main actor, command channel is busy: {}", store::debug_text(refused));
    // The status is a placeholder here: the caller replaces it with the outcome of the waiting
    // send. The log line above has to come first, since this moves the command away.
    return {base::Status{}, std::move(refused)};
}

// The actor's own commands carry the kind alone and wait for room.
rt::Task<base::Status> queue_command(CommandSender commands, store::CommandKind kind) {
    return queue_request(std::move(commands), store::GenericCommand{.kind = std::move(kind)});
}

// A plain function and not a coroutine, so the id and visibility are read at the call and not when
// the task is awaited. With no teleprompter tracked it sends an empty update, which is how its
// closing is passed on.
rt::Task<base::Status> queue_teleprompter_state(SharedState state) {
    std::optional<store::WindowState> window;
    if (state->teleprompter_window)
        window = store::WindowState{static_cast<std::int32_t>(state->teleprompter_window->id),
                                    state->teleprompter_window->visible};
    return queue_command(state->commands, store::CommandKind::WindowsTeleprompterWindowUpdate{std::move(window)});
}

// Truncated toward zero and held within the integer's bounds; NaN is 0.
std::int32_t window_units(double value) {
    // NaN has to be caught first: it compares false with both bounds below and would reach the
    // cast, which is undefined for it.
    if (std::isnan(value)) return 0;
    constexpr double kMax = std::numeric_limits<std::int32_t>::max();
    constexpr double kMin = std::numeric_limits<std::int32_t>::min();
    // The bounds are checked before the cast because converting a double outside the integer's
    // range is undefined behaviour. For example 812.9 gives 812, -3.7 gives -3, and 1e12 gives
    // 2147483647.
    if (value >= kMax) return std::numeric_limits<std::int32_t>::max();
    if (value <= kMin) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

// A window's creation with its state delivery, waiting for its id.
rt::Task<base::Result<WindowId>> create_window(SharedState state, wm::WindowOptions options, std::string_view what) {
    // The qualified name looks past this helper to the function of the same name declared directly
    // in the window namespace.
    auto creating = window::create_window(state->manager, state->store_manager, state->events, std::move(options));
    auto created = co_await std::move(creating);
    if (!created) co_return std::unexpected(created.error().context(fmt::format("Failed to create {} window", what)));
    co_return *created;
}

// ---------------------------------------------------------------- main window visibility

// Hidden while the recorder shows or a lock is held; shown and brought forward otherwise.
// Only what the manager reports changes `visible`, so a change under way is not repeated.
void reconcile_main_window(WindowActorState& state) {
    if (!state.main_window) return;
    // A lock taken and released before the manager reports the hide finds `visible` still true, so
    // neither branch below runs. The late report then sets it to false, handle_window_change calls
    // this function again, and the window is shown. That second call is what keeps quick changes
    // from leaving the window hidden.
    const bool hide_main = (state.recorder_window && state.recorder_window->visible) || state.invisibility_locks != 0;
    if (state.main_window->visible && hide_main) {
        state.manager.hide(state.main_window->id);
    } else if (!state.main_window->visible && !hide_main) {
        state.manager.show(state.main_window->id);
        state.manager.activate(state.main_window->id);
    }
}

base::Status acquire_invisibility_lock(WindowActorState& state, rt::oneshot::Sender<std::monostate> reply) {
    // Counted, and the hide requested, before the reply goes out, so the requester never resumes
    // ahead of the request to hide. The window itself may still be on screen at that moment, since
    // the manager reports the change later.
    ++state.invisibility_locks;
    reconcile_main_window(state);
    if (std::move(reply).send(std::monostate{})) return {};
    // Nobody holds this lock, so nobody would release it.
    --state.invisibility_locks;
    reconcile_main_window(state);
    return base::fail("Failed to send main window invisibility lock to the main actor");
}

void release_invisibility_lock(WindowActorState& state) {
    // Keeps the count from dropping below zero. Any value other than 0 counts as held in
    // reconcile_main_window, so one surplus release would otherwise hide the main window with no
    // lock left to give back.
    if (state.invisibility_locks == 0) {
        QLOG_WARN(kLogTarget, "Requested to release main window invisibility lock, but none is held");
        return;
    }
    --state.invisibility_locks;
    reconcile_main_window(state);
}

// ---------------------------------------------------------------- recorder window

constexpr RecorderWindowKey kLargeLayout{2, 2};

wm::WindowPosition default_position(DefaultRecorderPlacement placement) {
    if (placement.large) return wm::WindowPosition{wm::WindowPosition::TopCenter{}};
    return wm::WindowPosition{wm::WindowPosition::Corner{wm::WindowCorner::TopRight}};
}

wm::WindowPosition recorder_position(const RecorderPlacement& placement) {
    if (const auto* remembered = std::get_if<RememberedRecorderPlacement>(&placement)) {
        // The fallback sits behind a shared pointer because a WindowPosition cannot contain
        // another one by value.
        auto fallback = std::make_shared<const wm::WindowPosition>(default_position(remembered->fallback));
        return wm::WindowPosition{
            wm::WindowPosition::Absolute{remembered->position.x, remembered->position.y, std::move(fallback)}};
    }
    return default_position(std::get<DefaultRecorderPlacement>(placement));
}

// What the recorder and the teleprompter share: untitled, on top, resizable and left out of
// screen captures.
wm::WindowOptions floating_window_options(std::string root, wm::WindowContent content) {
    wm::WindowOptions options;
    options.root = std::move(root);
    options.content = std::move(content);
    options.title = std::nullopt;
    options.floating = true;
    options.resizable = true;
    options.exclude_from_capture = true;
    return options;
}

wm::WindowOptions recorder_options(wm::WindowContent content, const RecorderWindowGeometry& geometry) {
    wm::WindowOptions options = floating_window_options("recorder", std::move(content));
    options.min_size = wm::LogicalSize{250, 50};
    options.size = wm::LogicalSize{geometry.width, geometry.height};
    options.position = recorder_position(geometry.placement);
    options.maximizable = false;
    options.transparent = true;
    // Created hidden so that reconcile_recorder can size and place the window before it shows it,
    // and so that a window merely kept alive is never shown. The tracked entry made there starts
    // with visible set to false to match.
    options.visible = false;
    return options;
}

// Brings the recorder window in line with the wishes: closed when neither open nor kept
// alive; otherwise created (hidden) when missing, placed for the layout, and shown when open
// or hidden when only kept alive. A failed creation leaves the wishes for the next time.
rt::Task<base::Status> reconcile_recorder(SharedState state, bool opening) {
    // The layout last asked for wins, then the layout an existing window already has, then the
    // large one. Opening without a layout while a window exists therefore keeps its current
    // layout, and without a window gives {2, 2}.
    RecorderWindowKey layout = kLargeLayout;
    if (state->requested_layout)
        layout = *state->requested_layout;
    else if (state->recorder_window)
        layout = state->recorder_layout;

    // Closing is just requested here. The window stays tracked until its WindowClosed event
    // arrives and handle_window_change clears the entry.
    if (!state->recorder_open && !state->recorder_kept_alive) {
        if (state->recorder_window)
            state->manager.close(state->recorder_window->id);
        else
            QLOG_DEBUG(kLogTarget, "Attempted to close recorder window, but it's not created");
        co_return base::Status{};
    }

    if (state->recorder_window) {
        if (opening) QLOG_DEBUG(kLogTarget, "Requested to create recorder window, but it is already created");
        // From here on, moves and resizes reported for the window are remembered under this
        // layout, so it has to change together with the geometry applied below.
        state->recorder_layout = layout;
    } else {
        auto content = webview_source(state->ui_target);
        if (!content) co_return std::unexpected(std::move(content.error()));
        auto options = recorder_options(std::move(*content), recorder_window_geometry(state->recorder_memory, layout));
        auto creating = create_window(state, std::move(options), "recorder");
        auto created = co_await std::move(creating);
        if (!created) co_return std::unexpected(std::move(created.error()));
        // Tracked only once creation has succeeded. After a failure the entry stays empty while
        // the open and kept-alive wishes remain, so the next recorder request tries the creation
        // again.
        state->recorder_window = TrackedWindow{*created, false};
        state->recorder_layout = layout;
    }

    const WindowId id = state->recorder_window->id;
    // Looked up for both paths, because an existing window may be switching to a layout with
    // another remembered size and position.
    const RecorderWindowGeometry geometry = recorder_window_geometry(state->recorder_memory, layout);
    state->manager.set_size(id, window_units(geometry.width), window_units(geometry.height));
    state->manager.set_position(id, recorder_position(geometry.placement));
    // The main window is not touched here. Showing or hiding the recorder comes back as a
    // visibility event, and handle_window_change then hides or restores the main window.
    if (state->recorder_open) {
        if (!state->recorder_window->visible) state->manager.show(id);
    } else if (state->recorder_window->visible) {
        state->manager.hide(id);
    }
    co_return base::Status{};
}

// ---------------------------------------------------------------- teleprompter window

wm::WindowOptions teleprompter_options(wm::WindowContent content, const WindowActorState& state,
                                       std::optional<double> transparency) {
    wm::WindowOptions options = floating_window_options("teleprompter", std::move(content));
    options.min_size = wm::LogicalSize{200, 200};
    // A size remembered from an earlier resize is reused, so closing and reopening the
    // teleprompter within one run of the actor keeps its size. Without one it starts at 400 by
    // 400.
    options.size = state.teleprompter_size.value_or(wm::LogicalSize{400, 400});
    // A remembered position is used with the top centre as its fallback; a first opening goes
    // straight to the top centre.
    if (state.teleprompter_position) {
        auto fallback = std::make_shared<const wm::WindowPosition>(wm::WindowPosition{wm::WindowPosition::TopCenter{}});
        options.position = wm::WindowPosition{wm::WindowPosition::Absolute{
            state.teleprompter_position->x, state.teleprompter_position->y, std::move(fallback)}};
    } else {
        options.position = wm::WindowPosition{wm::WindowPosition::TopCenter{}};
    }
    options.transparency = transparency;
    options.maximizable = true;
    options.transparent = false;
    // Created visible, and create_teleprompter_window accordingly starts its tracked entry with
    // visible set to true. The two values have to change together.
    options.visible = true;
    return options;
}

// A coroutine of its own so that the read guard is released when it returns. The store is thus not
// kept locked while the window is being created.
rt::Task<std::optional<double>> stored_teleprompter_transparency(store::StoreLock store) {
    auto reading = store->read();
    auto guard = co_await std::move(reading);
    co_return guard->root.settings.teleprompter_transparency;
}

rt::Task<base::Status> create_teleprompter_window(SharedState state, rt::oneshot::Sender<WindowId> reply) {
    // An existing teleprompter is no error: the code after this block answers with its id, so
    // repeated requests all receive the same window.
    if (state->teleprompter_window) {
        QLOG_DEBUG(kLogTarget, "Requested to create teleprompter window, but it is already created");
    } else {
        auto content = webview_source(state->ui_target);
        if (!content) co_return std::unexpected(std::move(content.error()));
        auto reading = stored_teleprompter_transparency(state->store_manager.store());
        const std::optional<double> transparency = co_await std::move(reading);
        auto creating = create_window(state, teleprompter_options(std::move(*content), *state, transparency), "teleprompter");
        auto created = co_await std::move(creating);
        if (!created) co_return std::unexpected(std::move(created.error()));
        state->teleprompter_window = TrackedWindow{*created, true};
    }
    const WindowId id = state->teleprompter_window->id;
    // Sending fails when the requester has stopped waiting. The window exists and stays tracked
    // all the same; only the failure is passed on.
    if (!std::move(reply).send(id)) co_return base::fail(fmt::format("Failed to send window ID to the main actor: {}", id));
    co_return base::Status{};
}

void close_teleprompter_window(const WindowActorState& state) {
    if (state.teleprompter_window)
        state.manager.close(state.teleprompter_window->id);
    else
        QLOG_WARN(kLogTarget, "Requested to close teleprompter window, but it is not created yet");
}

// Changes the open window and stores nothing. A window created later takes its transparency from
// the store's settings, so a call made without a window has no later effect.
void set_teleprompter_transparency(const WindowActorState& state, std::optional<double> transparency) {
    if (state.teleprompter_window)
        state.manager.set_transparency(state.teleprompter_window->id, transparency);
    else
        QLOG_WARN(kLogTarget, "Requested to set teleprompter transparency, but it is not created yet");
}

// ---------------------------------------------------------------- main window

wm::WindowOptions main_window_options(wm::WindowContent content) {
    wm::WindowOptions options;
    options.root = "main";
    options.size = wm::LogicalSize{1200, 800};
    options.min_size = wm::LogicalSize{600, 600};
    options.title = std::nullopt;  // the manager then uses the application's name
    options.content = std::move(content);
    return options;
}

rt::Task<base::Status> create_main_window(SharedState state, rt::oneshot::Sender<WindowId> reply) {
    if (state->main_window) {
        QLOG_DEBUG(kLogTarget, "Requested to create main window, but it is already created");
        co_return base::Status{};  // the reply is dropped unanswered
    }
    auto content = webview_source(state->ui_target);
    if (!content) co_return std::unexpected(std::move(content.error()));
    auto creating = create_window(state, main_window_options(std::move(*content)), "main");
    auto created = co_await std::move(creating);
    if (!created) co_return std::unexpected(std::move(created.error()));
    const WindowId id = *created;
    // Tracked before the reply is sent, so a requester that has gone away still leaves a window
    // the actor knows about.
    state->main_window = TrackedWindow{id, true};
    if (!std::move(reply).send(id)) co_return base::fail(fmt::format("Failed to send window ID to the main actor: {}", id));
    co_return base::Status{};
}

// The two creating requests come first because they wait for the manager and own a reply. The
// recorder requests just change wishes and then share one reconciliation, and the remaining ones
// finish without waiting.
rt::Task<base::Status> handle_request(SharedState state, WindowActorRequest request) {
    if (auto* create = std::get_if<requests::CreateMainWindow>(&request)) {
        auto creating = create_main_window(state, std::move(create->reply));
        co_return co_await std::move(creating);
    }
    if (auto* create = std::get_if<requests::CreateTeleprompterWindow>(&request)) {
        auto creating = create_teleprompter_window(state, std::move(create->reply));
        co_return co_await std::move(creating);
    }
    bool recorder_changed = false;
    bool opening = false;
    if (auto* open = std::get_if<requests::OpenRecorderWindow>(&request)) {
        state->recorder_open = true;
        // Cleared on every opening, so a layout from an earlier request does not carry over into
        // one that names none.
        state->requested_layout = std::nullopt;
        if (open->layout) state->requested_layout = recorder_window_key(*open->layout);
        // The opening flag does no more than enable a debug line in reconcile_recorder;
        // recorder_open is what makes the window show.
        recorder_changed = opening = true;
    } else if (std::holds_alternative<requests::CloseRecorderWindow>(request)) {
        // The window closes only if it is not kept alive; otherwise reconcile_recorder hides it
        // and a later opening reuses it.
        state->recorder_open = false;
        recorder_changed = true;
    } else if (auto* kept = std::get_if<requests::SetRecorderWindowKeptAlive>(&request)) {
        state->recorder_kept_alive = kept->keep;
        recorder_changed = true;
    }
    if (recorder_changed) {
        auto reconciling = reconcile_recorder(state, opening);
        co_return co_await std::move(reconciling);
    }
    if (auto* acquire = std::get_if<requests::AcquireMainWindowInvisibilityLock>(&request))
        co_return acquire_invisibility_lock(*state, std::move(acquire->reply));
    if (std::holds_alternative<requests::ReleaseMainWindowInvisibilityLock>(request)) {
        release_invisibility_lock(*state);
    } else if (std::holds_alternative<requests::CloseTeleprompterWindow>(request)) {
        close_teleprompter_window(*state);
    } else if (auto* transparency = std::get_if<requests::SetTeleprompterTransparency>(&request)) {
        set_teleprompter_transparency(*state, transparency->transparency);
    } else if (std::holds_alternative<requests::ActivateMainWindow>(request)) {
        if (state->main_window)
            state->manager.activate(state->main_window->id);
        else
            QLOG_WARN(kLogTarget, "Requested to activate main window, but it is not created yet");
    } else if (auto* stats = std::get_if<requests::SendAudioStats>(&request)) {
        store::MainEventPayload level = store::MainEventPayload::AudioStatsUpdate{std::move(stats->source_id), stats->peak};
        state->manager.send_ipc_message(stats->window_id, store::main_event_to_value(level));
    } else if (auto* app_menu = std::get_if<requests::UpdateAppMenu>(&request)) {
        state->manager.update_app_menu(std::move(app_menu->menu));
    } else if (auto* context_menu = std::get_if<requests::ShowContextMenu>(&request)) {
        state->manager.show_context_menu(std::move(context_menu->menu), context_menu->window_id);
    } else if (const auto* menu = std::get_if<requests::ShowMenu>(&request)) {
        state->manager.show_menu(menu->window_id);
    } else if (std::holds_alternative<requests::Exit>(request)) {
        // Ends the manager's loop, not this actor's: the actor goes on handling messages until it
        // is stopped or one of its channels ends.
        state->manager.exit();
    } else {
        // The last branch has no check of its own and serves OpenDevtools. A request type added
        // without a branch above would end up here and open the developer tools.
        state->manager.open_devtools();
    }
    co_return base::Status{};
}

bool is_window(const std::optional<TrackedWindow>& tracked, WindowId id) { return tracked && tracked->id == id; }

// A tracked window moved, was resized, shown, hidden or closed: the recorder's memory for its
// layout, the teleprompter's memory and its state in the store, then the main window's
// visibility; a closed window is announced last.
rt::Task<base::Status> handle_window_change(SharedState state, wm::ManagerEvent event) {
    bool teleprompter_changed = false;
    std::optional<WindowId> closed_window;
    if (const auto* moved = std::get_if<wm::events::WindowMoved>(&event)) {
        // Filed under the recorder's current layout, so each layout keeps a position and a size of
        // its own for the next time it is used.
        if (is_window(state->recorder_window, moved->window))
            state->recorder_memory.positions[state->recorder_layout] = RecorderWindowPosition{moved->x, moved->y};
        if (is_window(state->teleprompter_window, moved->window)) {
            state->teleprompter_position = WindowPoint{moved->x, moved->y};
            teleprompter_changed = true;
        }
    } else if (const auto* resized = std::get_if<wm::events::WindowResized>(&event)) {
        const wm::LogicalSize size{resized->width, resized->height};
        if (is_window(state->recorder_window, resized->window)) state->recorder_memory.sizes[state->recorder_layout] = size;
        if (is_window(state->teleprompter_window, resized->window)) {
            state->teleprompter_size = size;
            teleprompter_changed = true;
        }
    } else if (const auto* visibility = std::get_if<wm::events::WindowVisibilityChanged>(&event)) {
        // After creation this is the one place where `visible` changes, so it follows the
        // manager's reports and not the actor's own requests.
        for (auto* tracked : {&state->main_window, &state->recorder_window, &state->teleprompter_window})
            if (is_window(*tracked, visibility->window)) (*tracked)->visible = visibility->visible;
        teleprompter_changed = is_window(state->teleprompter_window, visibility->window);
    } else if (const auto* closed = std::get_if<wm::events::WindowClosed>(&event)) {
        closed_window = closed->window;
        // Has to be evaluated before the loop below resets the entry. Afterwards the id would
        // match nothing and the store would keep showing a teleprompter that is gone.
        teleprompter_changed = is_window(state->teleprompter_window, closed->window);
        for (auto* tracked : {&state->main_window, &state->recorder_window, &state->teleprompter_window})
            if (is_window(*tracked, closed->window)) tracked->reset();
    }

    base::Status status;
    if (teleprompter_changed) {
        auto queueing = queue_teleprompter_state(state);
        // A failure is kept and not returned at once, so the main window is still reconciled and
        // the closing still announced.
        status = co_await std::move(queueing);
    }
    // Runs after the entries are updated. When a visible recorder closes, its entry is already
    // empty here, so with no lock held the hidden main window is shown and activated. For a mere
    // move or resize it usually finds nothing to do.
    reconcile_main_window(*state);
    if (closed_window) {
        // The first failure wins: a failed announcement is returned only if queueing the
        // teleprompter's state went well.
        if (auto sent = state->events.send(events::WindowClosed{*closed_window}); !sent && status)
            status = base::fail("Failed to send window closed event to the main actor: " + sent.error().to_error().message());
    }
    co_return status;
}

rt::Task<base::Status> handle_manager_event(SharedState state, wm::ManagerEvent event) {
    if (auto* open = std::get_if<wm::events::OpenFileRequested>(&event)) {
        store::CommandKind::RequestProjectOpen command{base::to_utf8_lossy(open->path.native()), std::nullopt, false};
        auto queueing = queue_command(state->commands, std::move(command));
        co_return co_await std::move(queueing);
    }
    if (auto* link = std::get_if<wm::events::DeepLinkRequested>(&event)) {
        auto queueing = queue_command(state->commands, store::CommandKind::RequestDeepLinkOpen{{link->url}});
        co_return co_await std::move(queueing);
    }
    if (auto* close = std::get_if<wm::events::CloseWindowRequested>(&event)) {
        // Closing the main window is treated as a wish to quit. The window is not closed here; the
        // request is passed on as a command, and the recorder's close button below works the same
        // way. Other windows are closed directly.
        if (is_window(state->main_window, close->window)) {
            auto queueing = queue_command(state->commands, store::CommandKind::RequestExit{});
            co_return co_await std::move(queueing);
        }
        if (is_window(state->recorder_window, close->window)) {
            auto queueing = queue_command(state->commands, store::CommandKind::RequestRecorderClose{true});
            co_return co_await std::move(queueing);
        }
        state->manager.close(close->window);
        co_return base::Status{};
    }
    if (auto* stale = std::get_if<wm::events::StaleSnapshot>(&event)) {
        if (auto sent = state->events.send(events::StaleSnapshot{stale->window}); !sent)
            co_return base::fail("Failed to send stale snapshot event to the window actor: " +
                                 sent.error().to_error().message());
        co_return base::Status{};
    }
    if (auto* clicked = std::get_if<wm::events::MenuClicked>(&event)) {
        if (auto sent = state->events.send(events::MenuItemClicked{std::move(clicked->id)}); !sent)
            co_return base::fail("Failed to send menu item clicked event to the main actor: " +
                                 sent.error().to_error().message());
        co_return base::Status{};
    }
    if (auto* critical = std::get_if<wm::events::CriticalError>(&event)) {
        QLOG_ERROR(kLogTarget, "Critical window error: {}", critical->message);
        // Logged and reported on the spot with its own message, then answered with success, so the
        // loop does not log and report the same error a second time.
        error_reporting::capture_error_with_message(base::Error(critical->message), "Critical window error");
        co_return base::Status{};
    }
    if (std::holds_alternative<wm::events::WindowMoved>(event) || std::holds_alternative<wm::events::WindowResized>(event) ||
        std::holds_alternative<wm::events::WindowVisibilityChanged>(event) ||
        std::holds_alternative<wm::events::WindowClosed>(event)) {
        auto handling = handle_window_change(state, std::move(event));
        co_return co_await std::move(handling);
    }
    // Manager events of other kinds are deliberately not failures; they are ignored.
    co_return base::Status{};
}

// A broadcast branch that yielded no item: a lag is logged and skipped, a close ends the loop.
template <class T>
bool broadcast_ended(const std::expected<T, rt::broadcast::RecvError>& next, std::string_view lagged,
                     std::string_view closed, const rt::CancellationToken& quitting) {
    // Callers must have found that next holds no value, since reading the error of a result that
    // has one is undefined. After a lag the receiver remains usable, but the messages it missed
    // are gone.
    if (next.error().is_lagged()) {
        QLOG_WARN(kLogTarget, "{}", lagged);
        return false;
    }
    QLOG(channel_end_level(quitting), kLogTarget, "{}", closed);
    return true;
}

// Moved into the loop's coroutine, whose frame then owns the receivers for as long as the loop
// runs.
struct LoopSources {
    rt::mpsc::Receiver<WindowActorRequest> requests;
    rt::broadcast::Receiver<wm::ManagerEvent> manager_events;
    rt::broadcast::Receiver<wm::IPCWebEvent> page_messages;
    rt::ShutdownSignal signal;
};

rt::Task<void> window_actor_loop(SharedState state, LoopSources sources) {
    // Each turn waits afresh on all four sources and handles one of them to the end. A handler
    // that waits, for a new window or for room in the command queue, holds back everything else,
    // including the stop.
    for (;;) {
        auto request = sources.requests.recv();
        auto manager_event = sources.manager_events.recv();
        auto page_message = sources.page_messages.recv();
        auto stop = sources.signal.wait_for_termination();
        auto either = rt::select(request, manager_event, page_message, stop);
        auto ready = co_await either;
        if (ready.index() == 0) {
            std::optional<WindowActorRequest>& next = std::get<0>(ready);
            // An empty result means the channel has ended and no request can follow, so the loop
            // ends too instead of spinning on it.
            if (!next) {
                QLOG_ERROR(kLogTarget, "Window actor channel closed");
                break;
            }
            auto handling = handle_request(state, std::move(*next));
            // A failed request is reported and the loop continues, so one window that cannot be
            // created does not take the actor down.
            if (auto handled = co_await std::move(handling); !handled)
                report_failure("Failed to handle window actor request: ", handled.error());
        } else if (ready.index() == 1) {
            auto& next = std::get<1>(ready);
            if (!next) {
                if (broadcast_ended(next, "Window manager event channel lagged", "Window manager event channel closed",
                                    state->quitting))
                    break;
                continue;
            }
            auto handling = handle_manager_event(state, std::move(*next));
            if (auto handled = co_await std::move(handling); !handled)
                report_failure("Failed to handle window manager event: ", handled.error());
        } else if (ready.index() == 2) {
            auto& first = std::get<2>(ready);
            if (!first) {
                if (broadcast_ended(first, "IPC event channel lagged", "IPC event channel closed", state->quitting)) break;
                continue;
            }
            // Page messages come in bursts: the ones already there are forwarded without a new
            // wait, a bounded number of them so that requests and the stop still get their turn.
            std::optional<wm::IPCWebEvent> message = std::move(*first);
            // The message that woke the loop counts as the first. With 100 messages waiting, the
            // 64th is forwarded with taken at 64, no further one is fetched, and the other 36 are
            // left for later turns.
            for (std::size_t taken = 1; message; ++taken) {
                // The common case costs one reservation and no task of its own.
                ForwardAttempt attempt = try_forward(state->commands, std::move(*message));
                // Moving out of an optional leaves it engaged. Without this reset the inner loop
                // would fetch nothing and the emptied message would be forwarded again.
                message.reset();
                if (attempt.waiting) {
                    auto waiting = queue_request(state->commands, std::move(*attempt.waiting));
                    // Waiting here and not in a separate task keeps the pages' commands in the
                    // order they were received. The next message is taken once this one is queued.
                    attempt.status = co_await std::move(waiting);
                }
                if (!attempt.status) report_failure("Failed to handle IPC event: ", attempt.status.error());
                // A lag yields no message and does not use up the burst, so the loop tries again
                // until it has a message or none is there.
                while (!message && taken < kPageMessageBurst) {
                    auto more = sources.page_messages.try_recv();
                    if (more) {
                        message = std::move(*more);
                    } else if (more.error().is_lagged()) {
                        QLOG_WARN(kLogTarget, "IPC event channel lagged");
                    } else {
                        break;  // none yet, or closed: the next wait tells
                    }
                }
            }
        } else {
            QLOG_INFO(kLogTarget, "Window actor shutdown requested, exiting actor loop.");
            // The window manager's loop ends with the actor: a quit's stop can come before the
            // Exit a quit step has asked of the actor, which would then never reach the loop.
            state->manager.exit();
            break;
        }
    }
    // Every way out of the loop passes here. Without it a caller waiting in shut_down would never
    // be released.
    sources.signal.complete();
}

}  // namespace

rt::Task<base::Result<WindowId>> WindowActorHandle::create_main_window() const { return request_main_window(requests); }
rt::Task<base::Status> WindowActorHandle::activate_main_window() const {
    return send_request(requests, requests::ActivateMainWindow{});
}
// Returns once the request is queued, as do the other methods that give back a plain status. An
// empty layout leaves the choice to reconcile_recorder.
rt::Task<base::Status> WindowActorHandle::open_recorder_window(std::optional<RecorderWindowLayout> layout) const {
    return send_request(requests, requests::OpenRecorderWindow{std::move(layout)});
}
rt::Task<base::Status> WindowActorHandle::close_recorder_window() const {
    return send_request(requests, requests::CloseRecorderWindow{});
}
rt::Task<base::Status> WindowActorHandle::set_recorder_window_kept_alive(bool keep) const {
    return send_request(requests, requests::SetRecorderWindowKeptAlive{keep});
}
rt::Task<base::Status> WindowActorHandle::close_teleprompter_window() const {
    return send_request(requests, requests::CloseTeleprompterWindow{});
}
rt::Task<base::Status> WindowActorHandle::set_teleprompter_transparency(std::optional<double> transparency) const {
    return send_request(requests, requests::SetTeleprompterTransparency{transparency});
}
// Unlike closing it, creating the teleprompter waits for the actor's answer, and the id returned
// may belong to a window that was already open.
rt::Task<base::Result<WindowId>> WindowActorHandle::create_teleprompter_window() const {
    return request_teleprompter_window(requests);
}
// The lock receives its own copy of the handle, so it can still be released after the caller's
// handle is gone. Several locks may be held at once, and the main window stays hidden until the
// last one is released.
rt::Task<base::Result<MainWindowInvisibilityLock>> WindowActorHandle::acquire_main_window_invisibility_lock() const {
    return request_invisibility_lock(*this);
}
rt::Task<base::Status> WindowActorHandle::send_audio_stats(WindowId window_id, std::string source_id, float peak) const {
    return send_request(requests, requests::SendAudioStats{window_id, peak, std::move(source_id)});
}
rt::Task<base::Status> WindowActorHandle::update_app_menu(wm::WindowMenu menu) const {
    return send_request(requests, requests::UpdateAppMenu{std::move(menu)});
}
rt::Task<base::Status> WindowActorHandle::show_context_menu(WindowId window_id, wm::WindowMenu menu) const {
    return send_request(requests, requests::ShowContextMenu{window_id, std::move(menu)});
}
rt::Task<base::Status> WindowActorHandle::show_menu(WindowId window_id) const {
    return send_request(requests, requests::ShowMenu{window_id});
}
rt::Task<base::Status> WindowActorHandle::exit() const { return send_request(requests, requests::Exit{}); }
rt::Task<base::Status> WindowActorHandle::open_devtools() const { return send_request(requests, requests::OpenDevtools{}); }
rt::Task<void> WindowActorHandle::shutdown() const { return shut_down(signal); }

MainWindowInvisibilityLock::MainWindowInvisibilityLock(WindowActorHandle actor, rt::Handle runtime)
    : held_(Held{std::move(actor), std::move(runtime)}) {}

// The exchange empties the source. A plain move would leave its optional engaged, and both objects
// would then release the same lock.
MainWindowInvisibilityLock::MainWindowInvisibilityLock(MainWindowInvisibilityLock&& other) noexcept
    : held_(std::exchange(other.held_, std::nullopt)) {}

MainWindowInvisibilityLock& MainWindowInvisibilityLock::operator=(MainWindowInvisibilityLock&& other) noexcept {
    if (this != &other) {
        // The lock held so far is given back before the other one is taken over, or its unit of
        // the count would stay raised. The check above keeps a self-assignment from releasing the
        // lock it is meant to keep.
        release();
        held_ = std::exchange(other.held_, std::nullopt);
    }
    return *this;
}

MainWindowInvisibilityLock::~MainWindowInvisibilityLock() { release(); }

// A destructor cannot await, so the release request is sent from a task spawned on the runtime
// captured at acquisition. The main window therefore comes back some time after this returns, not
// before.
void MainWindowInvisibilityLock::release() {
    if (!held_) return;
    (void)held_->runtime.spawn(release_lock(held_->actor.requests));
    // Emptying the guard makes a second call do nothing, such as the destructor running after an
    // explicit release.
    held_.reset();
}

base::Result<WindowActorHandle> spawn_window_actor(wm::WindowManagerHandle manager, CommandSender commands,
                                                   store::StoreManager store_manager, UiTarget ui_target,
                                                   rt::CancellationToken quitting) {
    auto [tx, rx] = rt::mpsc::channel<WindowActorRequest>(kRequestCapacity);
    // Only the sending half of the pair is kept. The loop announces through one copy, and the
    // handle carries another.
    auto events = rt::broadcast::channel<WindowActorEvent>(kEventCapacity).first;
    // The loop and the handle each get a copy of this signal, and that is how a shutdown asked of
    // the handle reaches the loop and its completion comes back.
    rt::ShutdownSignal signal;
    // Subscribed here, before the loop's task exists.
    LoopSources sources{std::move(rx), manager.subscribe_events(), manager.subscribe_page_messages(), signal};
    // The manager is moved into the state here, so both subscriptions above have to be made before
    // this point.
    auto state = std::make_shared<WindowActorState>(
        WindowActorState{.manager = std::move(manager),
                         .commands = std::move(commands),
                         .store_manager = std::move(store_manager),
                         .ui_target = ui_target,
                         .events = events,
                         .quitting = std::move(quitting)});
    // The task is detached and owns the state and the receivers. Stopping it goes through the
    // handle's shutdown, which also waits for its end.
    rt::spawn(window_actor_loop(std::move(state), std::move(sources)));
    return WindowActorHandle{std::move(tx), std::move(events), std::move(signal)};
}

}  // namespace quenda::process::main::runtime::actors::window
