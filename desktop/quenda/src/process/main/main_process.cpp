#include "process/main/main_process.hpp"

#include "endpoints.hpp"
#include "process/main/exit_bound.hpp"
#include "process/main/held_end.hpp"
#include "process/main/page_requests.hpp"
#include "process/main/registration.hpp"
#include "process/main/runtime/runtime.hpp"
#include "process/main/secondary_instance.hpp"
#include "service/child_process.hpp"
#include "util/version.hpp"

#include <quenda/analytics/analytics.hpp>
#include <quenda/base/fatal.hpp>
#include <quenda/dialog/gtk.hpp>
#include <quenda/error_reporting/error_reporting.hpp>
#include <quenda/execution_scope/execution_scope.hpp>
#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/log/log.hpp>
#include <quenda/named_lock/named_lock.hpp>
#include <quenda/platform/spawner.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/shared_pool/shared_memory.hpp>
#include <quenda/window/manager.hpp>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quenda::process::main {
namespace {

// Dialogs show on the window manager's loop where it draws windows; without a display they
// answer at once with a warning.
std::shared_ptr<quenda::dialog::DialogBackend> dialog_backend(const quenda::window::WindowManager& manager) {
    auto loop = manager.loop_dispatch();
    if (!loop) return nullptr;
    return quenda::dialog::gtk_backend(std::move(*loop));
}

runtime::CommandLineRequests command_line_requests(entry::MainArgs args) {
    return runtime::CommandLineRequests{
        .template_ = std::move(args.template_),
        .project_path = std::move(args.project_path),
        .deep_link = std::move(args.deep_link),
        .tool = std::move(args.tool),
        .create_if_not_exist = args.create_if_not_exist,
        .recorder = args.recorder,
        .preview_first_take = args.preview_first_take,
    };
}

void init_analytics(execution_scope::ExecutionScope scope) {
    auto started = analytics::init(analytics::AnalyticsConfig{
        .flush_interval = std::chrono::seconds(1),
        .app_version = util::kVersion,
        .log_only = scope != execution_scope::ExecutionScope::Prod,
        .service_address = endpoints::analytics_host(),
        .project_key = endpoints::analytics_key(),
    });
    if (!started) QLOG_ERROR(kMainLogTarget, "Failed to initialize analytics: {}", started.error().detailed());
}

void register_for_shell() {
    QLOG_INFO(kMainLogTarget, "Registering file and protocol...");
    auto registered = register_file_and_protocol();
    if (registered) return;
    QLOG_ERROR(kMainLogTarget, "Failed to register file and protocol: {}", registered.error().detailed());
    error_reporting::capture_error_with_message(registered.error(), "Failed to register file and protocol");
}

constexpr auto kProducerEndWait = std::chrono::seconds(1);

// Whether `pid` is one of this process's descendants, by the parents /proc tells.
bool descends_from_this_process(pid_t pid) {
    const pid_t self = ::getpid();
    for (int depth = 0; depth < 8 && pid > 1; ++depth) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return false;
        // The parent follows the state, after the name's closing parenthesis.
        const auto closing = line.rfind(')');
        if (closing == std::string::npos) return false;
        std::istringstream fields(line.substr(closing + 1));
        std::string state;
        pid_t parent = 0;
        if (!(fields >> state >> parent)) return false;
        if (parent == self) return true;
        pid = parent;
    }
    return false;
}

// A service that lent from sections holds them until its end has closed its files. Ended by a
// signal a moment ago (a logout's, to the whole group), its end may still be under way as this
// process ends, its memory going first: the producers of the sections still held that are this
// process's own descendants are waited for, a second at most, so that their sections can go.
void wait_for_ending_producers() {
    std::vector<pollfd> ending;
    for (const pid_t pid : quenda::shared_pool::held_section_producers()) {
        // Its descriptor first: the id cannot pass to another process once it is held.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) continue;
        if (descends_from_this_process(pid)) {
            ending.push_back({pidfd, POLLIN, 0});
        } else {
            ::close(pidfd);
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + kProducerEndWait;
    while (!ending.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const int ready = ::poll(ending.data(), ending.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) break;
        std::erase_if(ending, [](const pollfd& fd) {
            if ((fd.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) return false;
            ::close(fd.fd);
            return true;
        });
    }
    for (const pollfd& fd : ending) ::close(fd.fd);
}

// The shared-memory sections its services lent from and left: a service ended by a signal (a
// logout's, to the whole group) drops none, and one whose frames were still held here could not.
// No producer holds them any more; the periodic collection that frees them has stopped.
// `waiting`: the producers still ending are waited for first (not by the exit bound's last
// resort, which has waited for its children already).
void remove_sections_left(bool waiting = true) {
    if (waiting) wait_for_ending_producers();
    const std::size_t removed = quenda::shared_pool::remove_all_abandoned_sections();
    if (removed > 0) QLOG_DEBUG(kMainLogTarget, "Removed {} shared memory section(s) left by ended services", removed);
}

// The exit bound's end, once its time is out.
[[noreturn]] void end_now() {
    QLOG_ERROR(kMainLogTarget, "The main process did not end in time, ending it now");
    // Its services and task workers end with it rather than by their own watch of it, which
    // waits a while before it ends them.
    quenda::service::end_child_processes();
    remove_sections_left(false);
    quenda::log::flush();
    held_end::end_process(1);
    // No exit handlers or static destructors: other threads still run.
    std::_Exit(1);
}

// The runtime's end releases every service and task worker it started, which ends them. A
// runtime that did not end within its bound (an actor that waits on, a task worker still
// running) still holds its children: they are ended here rather than by their own watch of
// this process, which gives them a while after it has gone.
void end_children_left() {
    const std::size_t ended = quenda::service::end_child_processes();
    if (ended > 0)
        QLOG_WARN(kMainLogTarget, "Ended {} child process(es) still running after the runtime's shutdown", ended);
}

// Who makes the process's end, decided once: the loop's thread once its loop has ended, or the
// first caller of end_in_order (the exit bound's, for a loop held past its time). What that end
// needs of the runtime is kept here from the runtime's start on.
struct TheEnd {
    std::mutex mutex;
    std::optional<std::thread::id> maker;
    std::shared_ptr<runtime::QuitProgress> quit;
    std::optional<runtime::MainRuntimeHandle> runtime;
};

TheEnd& the_end() {
    // Left to the process's end: a thread may still be making it.
    static auto* end = new TheEnd();
    return *end;
}

// Whether the calling thread makes the end: the first to ask does (and is told so again).
bool make_the_end() {
    TheEnd& end = the_end();
    const std::lock_guard lock(end.mutex);
    if (!end.maker) end.maker = std::this_thread::get_id();
    return *end.maker == std::this_thread::get_id();
}

// The runtime's handle, for whoever makes the end; nothing once taken (or before the runtime).
std::optional<runtime::MainRuntimeHandle> take_runtime() {
    TheEnd& end = the_end();
    const std::lock_guard lock(end.mutex);
    return std::exchange(end.runtime, std::nullopt);
}

// Another thread makes the end and ends the process: this one waits for it (the exit bound ends
// the process should that end not come).
[[noreturn]] void wait_for_the_end() {
    for (;;) ::pause();
}

// The display's connection lost, on the thread that met the loss (the loop's, whose run never
// returns now): said once, then the orderly end every other quit has (its save within the quit's
// bound, the socket and the lock let go first). The windows went with the connection: nothing of
// them is torn down.
[[noreturn]] void quit_on_lost_display(const std::string& why) {
    QLOG_WARN(kMainLogTarget, "The display was lost ({}): the program quits, saving first", why);
    analytics::send_event("app.closing");
    end_in_order();
}

// Everything after the lock is held, up to the runtime's stop. False when the runtime did not
// end within its bound: what it was doing is lost, and the process's status says so.
bool run_main_instance(entry::MainArgs args, execution_scope::ExecutionScope scope, MainProcessOverrides overrides) {
    const bool dev_ui = args.dev_ui;
    const UiTarget ui = ui_target_of(dev_ui);
    QLOG_INFO(kMainLogTarget, "Loading UI from target: {}", to_text(ui));
    init_analytics(scope);
    store::StoreManager store_manager;
    register_for_shell();

    auto created = quenda::window::WindowManager::create(dev_ui, util::kVersion);
    if (!created) base::fatal("Failed to create window manager: " + created.error().detailed());
    std::optional<quenda::window::WindowManager> manager(std::move(*created));
    // From here a quit signal is the manager's: the bound watches for it from now on, and for
    // the runtime's word that the page asked to quit.
    auto quit = std::make_shared<runtime::QuitProgress>();
    const ExitBound exit_bound(quit, ExitBoundOptions{
                                         .signals_seen_fd = quenda::window::WindowManager::quit_signals_seen_fd(),
                                         .signals_each_fd = quenda::window::WindowManager::quit_signals_each_fd(),
                                         .end_now = &end_now,
                                         .end_without_loop = [] { end_in_order(); },
                                     });
    // It checks the pages' widths after resizes, and ends once the loop's run has dropped its
    // scheduler.
    auto scaling = quenda::window::WebviewScalingManager::spawn(manager->proxy());
    if (auto scheduler = scaling.take_scheduler()) manager->use_scaling_manager(std::move(*scheduler));
    manager->use_page_message_reader(&read_page_request);

    auto [commands, command_queue] = rt::mpsc::channel<store::GenericCommand>(
        runtime::actors::kCommandQueueCapacity);
    rt::CancellationToken shutdown;
    auto handle = runtime::start_main_runtime(runtime::MainRuntimeArgs{
        .window_manager = manager->handle(),
        .store_manager = std::move(store_manager),
        .resource_manager = manager->resource_manager(),
        .ui = ui,
        .command_sender = commands,
        .command_receiver = std::move(command_queue),
        .shutdown = shutdown,
        .command_line = command_line_requests(std::move(args)),
        .service_executable = std::move(overrides.service_executable),
        .dialogs = overrides.dialogs ? std::move(overrides.dialogs) : dialog_backend(*manager),
        .on_started = std::move(overrides.on_started),
        .quit_progress = quit,
    });
    if (!handle) base::fatal(runtime_start_failure(handle.error()));
    {
        TheEnd& end = the_end();
        const std::lock_guard lock(end.mutex);
        end.quit = quit;
        end.runtime.emplace(std::move(*handle));
    }
    analytics::send_event("app.started");
    // Until the runtime's stop is under way on this thread: from then on the usual end goes on.
    quenda::window::WindowManager::on_display_lost([](const std::string& why) { quit_on_lost_display(why); });

    manager->run();
    exit_bound.loop_ended();
    // A loop held past its time had the end made without it: the process is ending.
    if (!make_the_end()) wait_for_the_end();

    // Dropping the loop closes the manager's broadcast for every subscriber in the runtime.
    manager.reset();
    analytics::send_event("app.closing");
    QLOG_INFO(kMainLogTarget, "Eventloop ended, waiting for clean runtime shutdown...");
    quenda::window::WindowManager::on_display_lost(nullptr);
    std::optional<runtime::MainRuntimeHandle> running = take_runtime();
    const bool ended = running && std::move(*running).shutdown();
    // The main thread's own sender goes with the handle.
    { const runtime::actors::CommandSender released = std::move(commands); }
    end_children_left();
    remove_sections_left();
    return ended;
}

}  // namespace

std::string runtime_start_failure(const base::Error& error) {
    // A thread that ended without signalling left no error to attach.
    if (error.message() == runtime::kNoInitializationSignal) return std::string(runtime::kNoInitializationSignal);
    return "Failed to initialize runtime: " + error.detailed();
}

void end_in_order() {
    TheEnd& end = the_end();
    std::shared_ptr<runtime::QuitProgress> quit;
    {
        const std::lock_guard lock(end.mutex);
        quit = end.quit;
    }
    if (quit) (void)quit->begin_quit(rt::Clock::real().now());
    if (!make_the_end()) wait_for_the_end();
    std::optional<runtime::MainRuntimeHandle> running = take_runtime();
    const bool ended = running && std::move(*running).shutdown();
    end_children_left();
    remove_sections_left();
    QLOG_INFO(kMainLogTarget, "Exiting the main process");
    const int status = ended ? 0 : kRuntimeOutlastedExitCode;
    quenda::log::flush();
    held_end::end_process(status);
    quenda::log::flush();
    // No exit handlers or static destructors: the loop's thread is still in its loop.
    std::_Exit(status);
}

int run_main_process(entry::MainArgs args, MainProcessOverrides overrides) {
    // Started by the entry already, before anything was opened; a caller that comes here
    // directly gets it now, still before any project is open.
    (void)platform::start_spawner();
    // Said once, whenever it comes (a logout's signals may end it before the main).
    platform::on_spawner_end([](const std::string& how) {
        QLOG_WARN(kMainLogTarget, "The spawner of child processes ended ({}): children start from the main process from now on",
                  how);
    });
    const auto scope = execution_scope::execution_scope();
    const std::string lock_name = std::string(kSingleInstanceLockPrefix) + std::string(execution_scope::to_text(scope));
    auto lock = named_lock::NamedLock::create(lock_name, false);
    if (!lock) base::fatal("Failed to create named single-instance main lock: " + lock.error().message());

    auto guard = named_lock::NamedLock::try_lock(*lock);
    if (!guard) {
        if (guard.error().kind() == named_lock::NamedLockError::Kind::WouldBlock) return run_secondary_instance(args);
        QLOG_ERROR(kMainLogTarget, "Failed to lock named lock: {}", guard.error().to_error().detailed());
        return kLockFailedExitCode;
    }
    // Let go of by the end, on whichever way out comes first, once the main socket is gone.
    // The guard goes first, then the lock: the lock is released last of all.
    struct Held {
        std::shared_ptr<named_lock::NamedLock> lock;
        std::optional<named_lock::NamedLockGuard> guard;
    };
    auto held = std::make_shared<Held>(Held{std::move(*lock), std::move(*guard)});
    held_end::set_lock_release([held] {
        held->guard.reset();
        held->lock.reset();
    });
    held.reset();

    // The folders whose calls never returned keep the process too: the held end names them.
    held_end::set_unanswered_folders([] { return folder_calls::unanswered_folder_list(); });
    const bool ended = run_main_instance(std::move(args), scope, std::move(overrides));
    QLOG_INFO(kMainLogTarget, "Exiting the main process");
    const int status = ended ? 0 : kRuntimeOutlastedExitCode;
    // Returns where nothing of the process is on a drive that may hold it; the lock goes there.
    held_end::end_process(status);
    return status;
}

}  // namespace quenda::process::main
