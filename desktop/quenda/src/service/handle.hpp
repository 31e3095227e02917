#pragma once

// The main process's side of one service child: spawn_service starts the child and returns
// its ServiceHandle; one supervision task per child owns the process and relays messages
// between the IPC channel and the owner's two queues; the handle sends, reads the status,
// terminates, and stops the child in the background when it is dropped.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <quenda/base/error.hpp>
#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/platform/process.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/sync.hpp>
#include <quenda/rt/time.hpp>

#include "ipc/channel.hpp"
#include "ipc/envelope.hpp"
#include "ipc/manager.hpp"
#include "service/child_process.hpp"

namespace quenda::service {

inline constexpr const char* kHandleTarget = "quenda::service::handle";
inline constexpr std::size_t kHandleQueueCapacity = 128;
inline constexpr rt::Duration kTerminationPoll = std::chrono::milliseconds(50);
inline constexpr rt::Duration kReleaseTimeout = std::chrono::seconds(3);

struct ServiceStatus {
    struct Starting {
        friend bool operator==(const Starting&, const Starting&) = default;
    };
    struct Ready {
        friend bool operator==(const Ready&, const Ready&) = default;
    };
    struct Exited {
        bool success = false;
        bool exit_requested = false;
        friend bool operator==(const Exited&, const Exited&) = default;
    };
    std::variant<Starting, Ready, Exited> value;

    [[nodiscard]] bool is_exited() const { return std::holds_alternative<Exited>(value); }
    friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

template <class Kind>
struct ServiceShared {
    std::string name;
    rt::mpsc::Sender<typename Kind::MainMessage> outgoing;
    std::optional<rt::mpsc::Receiver<typename Kind::ServiceMessage>> incoming;
    std::uint32_t pid = 0;
    ServiceStatus status;
    bool exit_requested = false;
};

template <class Kind>
using SharedService = std::shared_ptr<rt::Mutex<ServiceShared<Kind>>>;

inline std::string handle_prefix(std::string_view name, std::uint32_t pid) {
    return fmt::format("service_handle: [name={}, pid={}] ", name, pid);
}

// The child's command line after the executable.
std::vector<std::string> service_command_line(std::string_view name, const ipc::IpcPort& port, bool enable_gpu);

// The kill request's step: false when the kill failed (logged).
bool kill_child(ChildProcess& child, const std::string& prefix);

// The end of a termination that timed out: the supervision task kills the child.
void request_kill(const std::string& prefix, const rt::CancellationToken& kill_token);

// Records Ready under the lock; shared by every kind.
template <class Kind>
rt::Task<void> record_ready(SharedService<Kind> shared, std::string prefix) {
    auto guard = co_await shared->lock();
    guard->status.value = ServiceStatus::Ready{};
    QLOG_DEBUG(kHandleTarget, "{}service is ready", prefix);
}

// The one supervision task of a child.
// `gone` is cancelled once the child has exited.
template <class Kind>
rt::Task<void> service_io_task(ChildProcess child, rt::CancellationToken kill_token, rt::CancellationToken gone,
                               rt::mpsc::Receiver<ipc::ServiceToMainEnvelope> from_child,
                               rt::mpsc::Receiver<typename Kind::MainMessage> outgoing, SharedService<Kind> shared,
                               rt::mpsc::Sender<typename Kind::ServiceMessage> incoming, ipc::IpcChannelSender channel,
                               std::string prefix) {
    bool killed = false;
    bool kill_requested = false;
    // The child's end and the kill request stay pending across passes (each ends the loop),
    // so a pass does not register them anew. A relay waiting for room waits for them too.
    auto exited = child.exited();
    auto kill = kill_token.cancelled();
    for (bool running = true; running && !kill_requested;) {
        auto envelope = from_child.recv();
        auto message = outgoing.recv();
        auto event = co_await rt::select(exited, kill, envelope, message);
        switch (event.index()) {
            case 0:
                running = false;
                break;
            case 1:
                kill_requested = true;
                break;
            case 2: {
                auto& got = std::get<2>(event);
                if (!got) {
                    QLOG_ERROR(kHandleTarget, "{}incoming IPC channel closed", prefix);
                    running = false;
                    break;
                }
                if (std::holds_alternative<ipc::ServiceToMainEnvelope::Ready>(got->value)) {
                    auto ready = record_ready<Kind>(shared, prefix);
                    co_await std::move(ready);
                } else if (auto* payload = std::get_if<ipc::ServiceToMainEnvelope::kPayload>(&got->value)) {
                    auto read = json::from_value<typename Kind::ServiceMessage>(std::move(*payload));
                    if (!read) {
                        QLOG_ERROR(kHandleTarget, "{}failed to deserialize incoming ipc message: {}", prefix,
                                   read.error().message());
                        break;
                    }
                    auto sending = incoming.send(std::move(*read));
                    auto relayed = co_await rt::select_biased(sending, exited, kill);
                    if (relayed.index() != 0) {
                        kill_requested = relayed.index() == 2;
                        running = false;
                        break;
                    }
                    if (auto& sent = std::get<0>(relayed); !sent) {
                        QLOG_ERROR(kHandleTarget, "{}failed to send incoming message to service: {}", prefix,
                                   sent.error().to_error().message());
                        running = false;
                    }
                } else {
                    QLOG_WARN(kHandleTarget, "{}unexpected message: {}", prefix, ipc::debug_text(*got));
                }
                break;
            }
            case 3: {
                auto& got = std::get<3>(event);
                if (!got) {
                    QLOG_ERROR(kHandleTarget, "{}outgoing IPC channel closed", prefix);
                    running = false;
                    break;
                }
                auto value = json::try_to_value(*got);
                if (!value) {
                    QLOG_ERROR(kHandleTarget, "{}failed to serialize outgoing message: {}", prefix,
                               value.error().message());
                    running = false;
                    break;
                }
                auto sending = channel.send(ipc::main_payload(std::move(*value)));
                auto relayed = co_await rt::select_biased(sending, exited, kill);
                if (relayed.index() != 0) {
                    kill_requested = relayed.index() == 2;
                    running = false;
                    break;
                }
                if (auto& sent = std::get<0>(relayed); !sent) {
                    QLOG_ERROR(kHandleTarget, "{}failed to send outgoing message to service: {}", prefix,
                               sent.error().message());
                    running = false;
                }
                break;
            }
        }
    }
    if (kill_requested) {
        killed = true;
        if (kill_child(child, prefix)) {
            auto ended = child.exited();
            co_await ended;
        }
    }
    outgoing.close();
    from_child.close();
    // A kill requested after the loop still kills the child: a child whose channel has
    // closed may otherwise never end.
    while (!killed) {
        auto ended = child.exited();
        auto kill_request = kill_token.cancelled();
        auto event = co_await rt::select(ended, kill_request);
        if (event.index() == 0) break;
        killed = true;
        kill_child(child, prefix);
    }
    auto ended = child.exited();
    co_await ended;
    gone.cancel();
    auto reaping = reap_when_told(child);
    auto status = co_await std::move(reaping);
    if (!status) {
        QLOG_ERROR(kHandleTarget, "{}unable to wait for child exit status", prefix);
        co_return;
    }
    if (!status->success()) QLOG_ERROR(kHandleTarget, "{}service exited with status: {}", prefix, status->text());
    auto guard = co_await shared->lock();
    guard->status.value = ServiceStatus::Exited{status->success(), guard->exit_requested};
}

// Asks the child to exit and has it killed when it has not within `timeout`.
template <class Kind>
rt::Task<void> terminate_service(SharedService<Kind> shared, ipc::IpcChannelSender channel,
                                 rt::CancellationToken kill_token, rt::Duration timeout) {
    std::string prefix;
    {
        auto guard = co_await shared->lock();
        guard->exit_requested = true;
        prefix = handle_prefix(guard->name, guard->pid);
    }
    // The wait for room in the channel is bounded by the time-out too (a child that never
    // connected leaves the channel's queue full for good); when it runs out, the kill is
    // requested at once.
    auto exit_sent = channel.send(ipc::exit_envelope());
    auto give_up = rt::sleep(timeout);
    auto sent = co_await rt::select_biased(exit_sent, give_up);
    if (sent.index() == 1) {
        request_kill(prefix, kill_token);
        co_return;
    }
    if (auto& result = std::get<0>(sent); !result) {
        // The send fails only on a closed channel: a child that has already ended (a capture
        // nobody previews any more ends on its own), which is the normal end, not a failure.
        QLOG_DEBUG(kHandleTarget, "{}service has already closed its channel: {}", prefix, result.error().message());
    }
    const auto start = rt::current_clock().now();
    for (;;) {
        if (rt::current_clock().now() - start >= timeout) {
            request_kill(prefix, kill_token);
            co_return;
        }
        co_await rt::sleep(kTerminationPoll);
        auto guard = co_await shared->lock();
        if (guard->status.is_exited()) co_return;
    }
}

template <class Kind>
rt::Task<base::Status> send_to_service(SharedService<Kind> shared, typename Kind::MainMessage message) {
    std::optional<rt::mpsc::Sender<typename Kind::MainMessage>> outgoing;
    std::string prefix;
    {
        auto guard = co_await shared->lock();
        prefix = handle_prefix(guard->name, guard->pid);
        if (guard->status.is_exited()) co_return base::fail(prefix + "service is already terminated");
        outgoing.emplace(guard->outgoing);
    }
    // The lock is released before waiting for room: the supervision task needs it to record
    // Ready or the exit, and it drains the queue only between those steps.
    auto sent = co_await outgoing->send(std::move(message));
    if (!sent) co_return base::fail(prefix + "failed to send message to service: " + sent.error().to_error().message());
    co_return base::Status{};
}

template <class Kind>
rt::Task<base::Result<rt::mpsc::Receiver<typename Kind::ServiceMessage>>> take_service_receiver(
    SharedService<Kind> shared) {
    auto guard = co_await shared->lock();
    const std::string prefix = handle_prefix(guard->name, guard->pid);
    if (guard->status.is_exited()) co_return base::fail(prefix + "service is already terminated");
    if (!guard->incoming) co_return base::fail(prefix + "service receiver is not available");
    auto receiver = std::move(*guard->incoming);
    guard->incoming.reset();
    co_return std::move(receiver);
}

template <class Kind>
rt::Task<ServiceStatus> read_service_status(SharedService<Kind> shared) {
    auto guard = co_await shared->lock();
    co_return guard->status;
}

template <class Kind>
class ServiceHandle {
public:
    using MainMessage = typename Kind::MainMessage;
    using ServiceMessage = typename Kind::ServiceMessage;

    ServiceHandle(SharedService<Kind> shared, ipc::IpcChannelSender channel, rt::CancellationToken kill_token,
                  rt::CancellationToken gone, rt::Handle runtime, std::uint32_t pid = 0)
        : shared_(std::move(shared)),
          channel_(std::move(channel)),
          kill_token_(std::move(kill_token)),
          gone_(std::move(gone)),
          runtime_(std::move(runtime)),
          pid_(pid) {}
    ServiceHandle(ServiceHandle&&) noexcept = default;
    ServiceHandle& operator=(ServiceHandle&&) = delete;
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    // Stops the child in the background (Exit, then a kill after 3 s); never waits.
    ~ServiceHandle() {
        if (!shared_) return;
        runtime_->spawn(terminate_service<Kind>(std::move(shared_), *channel_, kill_token_, kReleaseTimeout));
    }

    // Queues a message; fails once the exit has been recorded or the supervision task has
    // left its loop.
    [[nodiscard]] rt::Task<base::Status> send(MainMessage message) const {
        return send_to_service<Kind>(shared_, std::move(message));
    }
    [[nodiscard]] rt::Task<ServiceStatus> status() const { return read_service_status<Kind>(shared_); }
    // The stream of the service's messages; once only.
    [[nodiscard]] rt::Task<base::Result<rt::mpsc::Receiver<ServiceMessage>>> take_receiver() const {
        return take_service_receiver<Kind>(shared_);
    }
    // Returns once the child has exited or its kill has been requested.
    [[nodiscard]] rt::Task<void> terminate(rt::Duration timeout) const {
        return terminate_service<Kind>(shared_, *channel_, kill_token_, timeout);
    }
    // Has the supervision task kill the child at once, without asking it to exit first: for a
    // child that is known not to heed a message any more.
    void kill() const { kill_token_.cancel(); }
    // Cancelled once the child has exited, whatever holds the handle by then.
    [[nodiscard]] const rt::CancellationToken& gone() const { return gone_; }
    [[nodiscard]] std::uint32_t channel_id() const { return channel_->id(); }
    // The child's process id as this process sees it (0 when not known): for a look at the
    // child from outside, in /proc, while it lives.
    [[nodiscard]] std::uint32_t pid() const { return pid_; }

private:
    SharedService<Kind> shared_;
    std::optional<ipc::IpcChannelSender> channel_;
    rt::CancellationToken kill_token_;
    rt::CancellationToken gone_;
    std::optional<rt::Handle> runtime_;
    std::uint32_t pid_ = 0;
};

struct SpawnOptions {
    bool enable_gpu = false;
    // The program to start; the running executable when absent.
    std::optional<std::filesystem::path> executable = std::nullopt;
};

// Opens a channel, starts the child, queues its arguments and starts its supervision task
// on the calling runtime. Nothing is logged on failure; a child already started is killed.
template <class Kind>
rt::Task<base::Result<ServiceHandle<Kind>>> spawn_service(ipc::IpcManagerHandle manager, typename Kind::Args args,
                                                          SpawnOptions options) {
    auto created = manager.create_channel();
    if (!created) co_return std::unexpected(created.error());
    const ipc::IpcPort port = manager.port_of(*created);
    auto [channel, from_child] = std::move(*created).split();
    auto [outgoing_tx, outgoing_rx] = rt::mpsc::channel<typename Kind::MainMessage>(kHandleQueueCapacity);
    auto [incoming_tx, incoming_rx] = rt::mpsc::channel<typename Kind::ServiceMessage>(kHandleQueueCapacity);
    rt::CancellationToken kill_token;
    rt::CancellationToken gone;

    std::filesystem::path executable;
    if (options.executable) {
        executable = *options.executable;
    } else {
        auto found = platform::current_executable();
        if (!found) co_return std::unexpected(found.error());
        executable = std::move(*found);
    }
    QLOG_INFO(kHandleTarget, "Spawning service '{}' with IPC channel {}", Kind::kName, channel.id());
    auto child = ChildProcess::spawn(executable, service_command_line(Kind::kName, port, options.enable_gpu));
    if (!child) co_return std::unexpected(child.error());
    const std::uint32_t pid = child->pid();
    auto shared = std::make_shared<rt::Mutex<ServiceShared<Kind>>>(ServiceShared<Kind>{
        std::string(Kind::kName), std::move(outgoing_tx), std::move(incoming_rx), pid, ServiceStatus{}, false});

    auto value = json::try_to_value(args);
    if (!value) co_return base::fail(value.error().message());
    auto sent = co_await channel.send(ipc::args_envelope(std::move(*value)));
    if (!sent) co_return std::unexpected(sent.error());

    auto runtime = rt::Handle::current();
    runtime.spawn(service_io_task<Kind>(std::move(*child), kill_token, gone, std::move(from_child),
                                        std::move(outgoing_rx), shared, std::move(incoming_tx), channel,
                                        handle_prefix(Kind::kName, pid)));
    co_return ServiceHandle<Kind>(std::move(shared), std::move(channel), std::move(kill_token), std::move(gone),
                                  std::move(runtime), pid);
}

template <class Kind>
rt::Task<base::Result<ServiceHandle<Kind>>> spawn_service(ipc::IpcManagerHandle manager, typename Kind::Args args) {
    return spawn_service<Kind>(std::move(manager), std::move(args), SpawnOptions{});
}

}  // namespace quenda::service
