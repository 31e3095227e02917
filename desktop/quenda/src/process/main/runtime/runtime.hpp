#pragma once

// The main process's runtime: `run_main_runtime` builds the framebuffer handle, the IPC
// manager and the consumer pool, starts the actors in the fixed order of the start table
// (the command actor last, since it holds the others' handles), asks for the main window,
// sends what the command line asked for, then waits for the quit's start (or the shutdown
// token, which its owner cancels once the window's loop has ended) and ends in steps: the
// exports and imports, then the command actor once it has applied what is queued, then the
// save of every project with unsaved changes, then the other stoppable actors. The thread
// "main-runtime" runs it; its owner holds a MainRuntimeHandle and never waits for it to end
// past 5 s after the quit began (QuitProgress).

#include "process/main/runtime/actors/module/module_actor.hpp"
#include "process/main/runtime/actors/queue.hpp"
#include "process/main/runtime/actors/window/ui_target.hpp"
#include "process/main/runtime/quit_progress.hpp"

#include <quenda/base/error.hpp>
#include <quenda/dialog/backend.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/join.hpp>
#include <quenda/rt/oneshot.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/rt/thread.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/window/handle.hpp>
#include <quenda/window/resource.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::process::main::runtime {

// What the command line asks the runtime to do once the main window exists.
struct CommandLineRequests {
    std::optional<std::string> template_ = std::nullopt;
    std::optional<std::string> project_path = std::nullopt;
    std::optional<std::string> deep_link = std::nullopt;
    std::optional<std::string> tool = std::nullopt;
    bool create_if_not_exist = false;
    // Reaches the runtime and does nothing there.
    bool recorder = false;
    bool preview_first_take = false;
};

// What the start table's rows read and fill in (runtime_context.hpp).
struct RuntimeContext;

// Everything the main thread gives the runtime, moved in whole.
struct MainRuntimeArgs {
    quenda::window::WindowManagerHandle window_manager;
    store::StoreManager store_manager;
    quenda::window::ResourceManager resource_manager;
    UiTarget ui = UiTarget::Bundled;
    actors::CommandSender command_sender;
    actors::CommandReceiver command_receiver;
    // Cancelled by the owner to stop the runtime.
    rt::CancellationToken shutdown;
    CommandLineRequests command_line;
    // The program the service and task-worker children run; the running executable when unset.
    std::optional<std::filesystem::path> service_executable = std::nullopt;
    // Where dialogs are shown; the no-display backend (a warning, no dialog) when unset.
    std::shared_ptr<quenda::dialog::DialogBackend> dialogs = nullptr;
    // The modules the module actor knows; the program's table when empty.
    actors::module::ModuleTable module_table{};
    // Shown the started actors once the start table has run, before the main window is asked
    // for (a test program reaches the runtime's own actors so); nothing when unset.
    std::function<void(const RuntimeContext&)> on_started = nullptr;
    // The quit's start and how far it got, shared with the owner; the runtime's own when unset.
    std::shared_ptr<QuitProgress> quit_progress = nullptr;
};

// One step of the start, in the order of the rows: an actor's start, which puts its handle
// (if any) into the context, or the registration of a page service handler, which sits
// after the row it follows.
struct StartRow {
    int row = 0;
    // "unable to initialize <actor> actor" when a start fails.
    std::string_view actor;
    base::Status (*start)(RuntimeContext& context) = nullptr;
    // For a registration: the handler to register (its failure ends the start as it is).
    quenda::window::SharedResourceHandler (*handler)(const RuntimeContext& context) = nullptr;
};

// The start table: only the actors this build has.
[[nodiscard]] std::span<const StartRow> start_table();

// A row of the quit's steps: the rows of one step are asked at once, the steps one after the
// other; `what` is what the row waits for, as the quit's bound names it when it did not end in
// time.
struct ShutdownRowName {
    int step = 0;
    std::string_view actor;
    std::string_view what;
};

// The quit's steps, in their order.
[[nodiscard]] std::span<const ShutdownRowName> shutdown_table();

// A row as the quit runs it: `spawn` asks its actor to end on a task of its own, and answers
// nothing when the actor is not there.
struct QuitStep {
    ShutdownRowName row;
    std::function<std::optional<rt::JoinHandle<void>>()> spawn;
};

// Runs the steps in order, the rows of a step asked at once and awaited in their order, each
// said to `progress` while it is awaited; a task that cannot be joined ends the quit there with
// "unable to wait for <actor> actor to shutdown after runtime termination". At the end the
// release of the runtime is said.
[[nodiscard]] rt::Task<base::Status> run_quit_steps(std::vector<QuitStep> steps, std::shared_ptr<QuitProgress> progress);

// The commands the command line asks for, in order, each waiting for room in the queue.
[[nodiscard]] rt::Task<base::Status> send_command_line_requests(actors::CommandSender commands, CommandLineRequests requests);

// The whole run: success after the orderly stop, or the error of the first step that failed.
[[nodiscard]] rt::Task<base::Status> run_main_runtime(MainRuntimeArgs args);

// The body of the thread "main-runtime": builds the runtime, signals `initialized` (before
// any actor starts) and runs `run_main_runtime`; its error ends the thread with "unable to
// initialize runtime".
void run_main_runtime_thread(MainRuntimeArgs args, rt::oneshot::Sender<base::Status> initialized);

inline constexpr rt::Duration kRuntimeShutdownLimit = std::chrono::milliseconds(5000);
inline constexpr rt::Duration kRuntimeShutdownPoll = std::chrono::milliseconds(100);

// The owner's side of the running runtime.
class MainRuntimeHandle {
public:
    MainRuntimeHandle(rt::CancellationToken termination, rt::ThreadJoinHandle<void> thread,
                      rt::Clock clock = rt::Clock::real(), std::shared_ptr<QuitProgress> progress = nullptr)
        : termination_(std::move(termination)),
          thread_(std::move(thread)),
          clock_(std::move(clock)),
          progress_(std::move(progress)) {}

    // Cancels the runtime's token and waits, polling every 100 ms, until its thread has
    // finished or 5000 ms have passed since the quit began (now, unless the progress says it
    // began earlier); the thread is never joined. False when it had not finished: the step
    // still running and each open project left unwritten are then logged at ERROR.
    bool shutdown() &&;
    // Whether the runtime thread has ended (it does at once when the start fails).
    [[nodiscard]] bool finished() const { return thread_.is_finished(); }

private:
    rt::CancellationToken termination_;
    rt::ThreadJoinHandle<void> thread_;
    rt::Clock clock_;
    std::shared_ptr<QuitProgress> progress_;
};

// What start_main_runtime fails with when the thread ended without signalling.
inline constexpr std::string_view kNoInitializationSignal = "unable to receive initialization signal";

// Spawns "main-runtime" and blocks until it signals that its runtime exists; the error of
// a runtime that could not be built, of a thread that could not be spawned, or
// kNoInitializationSignal when the thread ended without signalling.
base::Result<MainRuntimeHandle> start_main_runtime(MainRuntimeArgs args, rt::Clock clock = rt::Clock::real());

}  // namespace quenda::process::main::runtime
