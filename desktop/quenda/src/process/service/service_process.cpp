#include "process/service/service_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <quenda/analytics/analytics.hpp>
#include <quenda/base/fatal.hpp>
#include <quenda/error_reporting/error_reporting.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/sync.hpp>
#include <quenda/rt/thread.hpp>
#include <quenda/rt/time.hpp>

#include "ipc/port.hpp"
#include "service/child_process.hpp"
#include "service/kinds.hpp"
#include "service/services/audio_output_detect/audio_output_detect.hpp"
#include "service/services/local_capture/local_capture.hpp"
#include "service/services/playback/playback.hpp"
#include "service/services/player/player.hpp"
#include "service/services/source_detect/source_detect.hpp"
#include "service/services/task_worker/task_worker.hpp"
#include "service/services/task_worker/termination.hpp"
#include "tasks/kinds.hpp"

namespace quenda::process::service {
namespace {

namespace svc = quenda::service;

// How the service's run ended. The main process may end before it hands the service its
// arguments (a quit moments after the start): the connection then closes with nothing read,
// no service ran, and there is nobody to tell.
enum class ServiceEnd : std::uint8_t { Succeeded, Failed, MainEndedBeforeArguments };
using Outcome = std::shared_ptr<rt::Mutex<std::optional<ServiceEnd>>>;

constexpr rt::Duration kSuccessGrace = std::chrono::milliseconds(300);
constexpr rt::Duration kFailureGrace = std::chrono::milliseconds(1500);

rt::Task<void> run_service(std::string name, ipc::IpcPort port, ipc::IpcClient client,
                           rt::mpsc::Receiver<ipc::MainToServiceEnvelope> incoming, Outcome outcome,
                           ServiceTable services) {
    auto cell = co_await outcome->lock();
    auto dispatched = dispatch_service(name, port.channel, std::move(client), std::move(incoming), services);
    auto ran = co_await std::move(dispatched);
    if (!ran) {
        // Nothing is on its way to a main process that has gone.
        QLOG_WARN(kTarget, "The main process ended before it handed the service '{}' its arguments", name);
        *cell = ServiceEnd::MainEndedBeforeArguments;
        co_return;
    }
    const base::Status& result = *ran;
    if (!result) {
        const auto& error = result.error();
        QLOG_ERROR(kTarget, "Service '{}' failed with error: {}", name, error.detailed());
        error_reporting::capture_error(error);
        analytics::send_event("service.failed", {{"service_name", name}, {"error", error.message()}});
        *cell = ServiceEnd::Failed;
    } else {
        *cell = ServiceEnd::Succeeded;
    }
    QLOG_DEBUG(kTarget, "-> Waiting a bit to allow service outgoing messages to be delivered...");
    co_await rt::sleep(result.has_value() ? kSuccessGrace : kFailureGrace);
}

// The wait of the main thread for the two services that keep it for a platform message
// loop: here it only waits for the runtime thread's end.
base::Status run_event_loop(rt::CancellationToken shutdown) {
    shutdown.blocking_wait();
    return {};
}

// The main process can die without a word (SIGKILL, a crash, its own bounded exit): its
// children must not outlive it. The IPC connection tells a handler only once it next reads
// or writes, and some wait on other things for good (source detection waits for a change of
// the machine's sources, an export renders to its end), so the parent itself is watched.
// Opened before the connection to the main socket is made: a dying process has closed its
// descriptors (the listening socket among them) before its children are given to another
// parent, so once that connection is made, the pid read here was the main process's (a
// parent already gone when it was read leaves a connection that fails).
int open_parent_watch() {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, ::getppid(), 0));
    if (fd < 0) QLOG_WARN(kTarget, "Unable to watch the parent process: {}", base::os_error(errno).message());
    return fd;
}

// Once the parent has gone, the service first ends by its own rules (its message pump sees
// the connection close); a process still there after this grace is ended at once: its
// runtime thread may wait for good or be mid-way through work (an export's frame) that nobody
// waits for any more, and nothing of the process may run its exit under it.
constexpr std::chrono::seconds kOrphanGrace{5};

void watch_parent(int parent) {
    auto watching = rt::spawn_thread(rt::ThreadOptions{.name = "parent-watch"}, [parent] {
        pollfd fds{parent, POLLIN, 0};
        while (::poll(&fds, 1, -1) < 0) {
            // A watch that cannot wait tells nothing about the parent.
            if (errno == EINTR) continue;
            QLOG_WARN(kTarget, "Unable to watch the parent process: {}", base::os_error(errno).message());
            return;
        }
        std::this_thread::sleep_for(kOrphanGrace);
        QLOG_ERROR(kTarget, "Parent process is dead, exiting immediately...");
        quenda::log::flush();
        std::_Exit(1);
    });
    // Left running: the process's end ends it.
    if (!watching) QLOG_WARN(kTarget, "Unable to watch the parent process: {}", watching.error().message());
}

// A terminal's quit (its close, Ctrl-C) reaches its whole foreground job, this process with
// the main one: the main alone answers it, with its orderly quit, and ends this process as it
// ends every service (the connection's close, or its kill) once its steps that still talk to
// it are done. The signals were held since the spawn: ignored, what came of them meanwhile is
// dropped, and they are let through again. SIGTERM keeps its default, so that one service can
// still be ended alone (a task worker's service first lets its tasks clean up, termination.hpp).
void leave_the_terminals_quit_to_the_main() {
    sigset_t quit;
    ::sigemptyset(&quit);
    for (const int signal : svc::kTerminalQuitSignals) {
        ::signal(signal, SIG_IGN);
        ::sigaddset(&quit, signal);
    }
    ::pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
}

// Cancels the shutdown token however the runtime thread ends, a fatal error included, so a
// main thread waiting on it always goes on to the join.
class CancelOnExit {
public:
    explicit CancelOnExit(rt::CancellationToken token) : token_(std::move(token)) {}
    CancelOnExit(const CancelOnExit&) = delete;
    CancelOnExit& operator=(const CancelOnExit&) = delete;
    ~CancelOnExit() { token_.cancel(); }

private:
    rt::CancellationToken token_;
};

rt::Task<base::Status> run_task_worker(std::string name, json::Value args, ipc::IpcClient client,
                                       rt::mpsc::Receiver<ipc::MainToServiceEnvelope> incoming) {
    tasks::register_task_types();
    auto run = run_service_handler<svc::TaskWorkerKind, svc::services::ProductTaskWorkerService>(
        std::move(name), std::move(args), std::move(client), std::move(incoming));
    co_return co_await std::move(run);
}

constexpr ServiceEntry kProductServices[] = {
    service_entry<svc::AudioOutputDetectKind, svc::services::AudioOutputDetectService>,
    service_entry<svc::SourceDetectKind, svc::services::SourceDetectService>,
    {svc::TaskWorkerKind::kName, &run_task_worker},
    service_entry<svc::LocalCaptureKind, svc::services::LocalCaptureService>,
    service_entry<svc::PlayerKind, svc::services::PlayerService>,
    service_entry<svc::PlaybackKind, svc::services::PlaybackService>,
};

}  // namespace

ServiceTable product_services() { return kProductServices; }

rt::Task<std::optional<base::Status>> dispatch_service(std::string name, std::uint32_t channel, ipc::IpcClient client,
                                                       rt::mpsc::Receiver<ipc::MainToServiceEnvelope> incoming,
                                                       ServiceTable services) {
    auto registered = client.send(ipc::register_envelope(channel));
    if (auto sent = co_await registered; !sent) co_return base::Status(std::unexpected(sent.error()));
    // The client's reader closes the queue once it can read no more: the main's end of the
    // connection has closed (or sent a frame that does not read, which the reader has logged).
    auto first = co_await incoming.recv();
    if (!first) co_return std::nullopt;
    auto* args = std::get_if<ipc::MainToServiceEnvelope::kArgs>(&first->value);
    if (args == nullptr) co_return base::Status(base::fail("Expected arguments message"));
    for (const auto& entry : services) {
        if (entry.name != name) continue;
        auto run = entry.run(std::move(name), std::move(*args), std::move(client), std::move(incoming));
        co_return co_await std::move(run);
    }
    co_return base::Status(base::fail("Unknown service: " + name));
}

bool run_service_process(std::string name, std::string ipc_port, bool /*enable_gpu*/, ServiceTable services) {
    leave_the_terminals_quit_to_the_main();
    auto runtime = rt::Runtime::current_thread();
    if (!runtime) base::fatal("Failed to create runtime");
    auto port = ipc::IpcPort::parse(ipc_port);
    if (!port) base::fatal("Failed to create IPC port");
    const int parent = open_parent_watch();
    auto connected = ipc::IpcClient::connect(*port, {.graceful_termination = std::chrono::seconds(1)});
    if (!connected) base::fatal("Unable to initialize IPC client");
    if (parent >= 0) watch_parent(parent);

    rt::CancellationToken shutdown;
    auto outcome = std::make_shared<rt::Mutex<std::optional<ServiceEnd>>>();
    rt::ThreadOptions options{.name = "runtime"};
    if (name == "local_capture") {
        QLOG_DEBUG(kTarget, "Setting high thread priority for runtime thread");
        options.priority = rt::ThreadPriority::Highest;
    }
    auto thread = rt::spawn_thread(
        std::move(options), [runtime = std::move(*runtime), name, port = std::move(*port),
                             client = std::move(connected->first), incoming = std::move(connected->second), outcome,
                             shutdown, services]() mutable {
            const CancelOnExit cancel_on_exit(shutdown);
            runtime.block_on(run_service(std::move(name), std::move(port), std::move(client), std::move(incoming),
                                         std::move(outcome), services));
        });
    if (!thread) base::fatal("Failed to spawn runtime thread");
    if (name == "source_detect" || name == "local_capture") {
        if (auto waited = run_event_loop(shutdown); !waited) base::fatal("Failed to run event loop");
    }
    if (auto joined = thread->join(); !joined) base::fatal("Failed to join runtime thread");
    // A task worker that SIGTERM ended, its tasks cleaned up, ends as the signal ends a process.
    svc::services::end_if_terminated();
    auto cell = outcome->blocking_lock();
    if (!*cell) base::fatal("Failed to lock service success");
    if (**cell == ServiceEnd::MainEndedBeforeArguments) {
        // The fatal status, as for any start that cannot go on; its one line is said already,
        // and there is no failure to report.
        quenda::log::flush();
        std::_Exit(base::kFatalExitStatus);
    }
    return **cell == ServiceEnd::Succeeded;
}

}  // namespace quenda::process::service
