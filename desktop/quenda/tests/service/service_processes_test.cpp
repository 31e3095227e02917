// Service processes with real children: this test program doubles as the service process
// (its main hands "service" arguments to the service entry with the rig's table) and as a
// parent that is killed while its child runs ("parent").

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/log/log.hpp>
#include <quenda/log/logger.hpp>
#include <quenda/platform/process.hpp>
#include <quenda/platform/spawner.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/testing/piped_child.hpp>
#include <quenda/testing/child_process.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/store/model/tasks.hpp>

#include "ipc/frame.hpp"
#include "ipc/manager.hpp"
#include "service/handle.hpp"
#include <quenda/app_testing/service_rig.hpp>
#include <quenda/app_testing/source_detect_run.hpp>
#include <quenda/app_testing/test_parent.hpp>
#include "tasks/kinds.hpp"

namespace fs = std::filesystem;
namespace ipc = quenda::ipc;
namespace json = quenda::json;
namespace rt = quenda::rt;
namespace svc = quenda::service;
namespace task = quenda::task;
using service_rig::ScriptedKind;

namespace {

fs::path log_root;

std::string session_log() { return service_rig::session_log(log_root); }

using service_rig::count_of;

// Lines of other processes come when they come; the limit only guards against a hang.
bool wait_for_log(const std::string& part) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (session_log().find(part) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

fs::path self() { return *quenda::platform::current_executable(); }

json::Value mode(std::string name) { return json::Value(json::Object{{"mode", json::Value(std::move(name))}}); }

template <class Kind>
rt::Task<svc::ServiceStatus> wait_exited(svc::ServiceHandle<Kind>* handle,
                                         rt::mpsc::Receiver<typename Kind::ServiceMessage>* receiver) {
    while (auto message = co_await receiver->recv()) {
    }
    auto status = handle->status();
    co_return co_await std::move(status);
}

class ServiceProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        auto built = rt::Runtime::multi_thread(2, "svc-test");
        ASSERT_TRUE(built);
        runtime.emplace(std::move(*built));
        auto started = runtime->block_on(start(ipc::IpcAddress::name("test-quenda_main.sock")));
        ASSERT_TRUE(started) << started.error().detailed();
        manager.emplace(std::move(*started));
    }
    void TearDown() override {
        manager.reset();
        runtime.reset();
    }
    static rt::Task<quenda::base::Result<ipc::IpcManagerHandle>> start(ipc::IpcAddress address) {
        co_return ipc::IpcManager::start(std::move(address));
    }

    std::optional<rt::Runtime> runtime;
    std::optional<ipc::IpcManagerHandle> manager;
};

// Register, Args and Ready in order; a message sent while Starting arrives after Args and
// comes back after Ready; Exit ends the child with status 0 and a requested exit.
rt::Task<void> handshake(ipc::IpcManagerHandle manager) {
    auto spawned = svc::spawn_service<ScriptedKind>(manager, mode("echo"), {.executable = self()});
    auto handle = co_await std::move(spawned);
    EXPECT_TRUE(handle) << handle.error().detailed();
    if (!handle) co_return;
    auto taken = handle->take_receiver();
    auto receiver = co_await std::move(taken);
    EXPECT_TRUE(receiver);
    auto early = handle->send(json::Value("while starting"));
    EXPECT_TRUE(co_await std::move(early));
    auto status = handle->status();
    const auto before = co_await std::move(status);
    EXPECT_FALSE(before.is_exited());
    auto back = co_await receiver->recv();
    EXPECT_TRUE(back && *back == json::Value("while starting"));
    status = handle->status();
    EXPECT_EQ(co_await std::move(status), svc::ServiceStatus{svc::ServiceStatus::Ready{}});

    auto again = handle->take_receiver();
    auto second = co_await std::move(again);
    EXPECT_FALSE(second);
    if (!second) {
        EXPECT_TRUE(second.error().message().ends_with("] service receiver is not available"));
    }

    const auto asked = std::chrono::steady_clock::now();
    auto stop = handle->terminate(std::chrono::seconds(3));
    co_await std::move(stop);
    auto exited = wait_exited<ScriptedKind>(&*handle, &*receiver);
    EXPECT_EQ(co_await std::move(exited), (svc::ServiceStatus{svc::ServiceStatus::Exited{true, true}}));
    // The child waits 300 ms after its service ended before it exits.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(300));
    auto late = handle->send(json::Value("late"));
    auto refused = co_await std::move(late);
    EXPECT_FALSE(refused);
    if (!refused) {
        EXPECT_TRUE(refused.error().message().starts_with("service_handle: [name=scripted, pid="));
        EXPECT_TRUE(refused.error().message().ends_with("] service is already terminated"));
    }
}

TEST_F(ServiceProcesses, HandshakeEchoAndRequestedExit) {
    runtime->block_on(handshake(*manager));
    const auto log = session_log();
    EXPECT_NE(log.find("Spawning service 'scripted' with IPC channel"), std::string::npos);
    EXPECT_NE(log.find("] service is ready"), std::string::npos);
    EXPECT_NE(log.find("Received exit message, sending termination signal to handler..."), std::string::npos);
}

// A failing handler: one failure line with its causes, status 1 reported as a crash.
rt::Task<svc::ServiceStatus> run_to_end(ipc::IpcManagerHandle manager, json::Value args,
                                        std::optional<json::Value> message) {
    auto spawned = svc::spawn_service<ScriptedKind>(manager, std::move(args), {.executable = self()});
    auto handle = co_await std::move(spawned);
    EXPECT_TRUE(handle) << handle.error().detailed();
    if (!handle) co_return svc::ServiceStatus{};
    auto taken = handle->take_receiver();
    auto receiver = co_await std::move(taken);
    if (message) {
        auto send = handle->send(std::move(*message));
        EXPECT_TRUE(co_await std::move(send));
    }
    auto exited = wait_exited<ScriptedKind>(&*handle, &*receiver);
    co_return co_await std::move(exited);
}

TEST_F(ServiceProcesses, HandlerErrorIsReportedOnceAndExitsWithOne) {
    const auto spawned = std::chrono::steady_clock::now();
    const auto status = runtime->block_on(run_to_end(*manager, mode("fail"), std::nullopt));
    EXPECT_EQ(status, (svc::ServiceStatus{svc::ServiceStatus::Exited{false, false}}));
    // After a failure the child waits 1.5 s before it exits.
    EXPECT_GE(std::chrono::steady_clock::now() - spawned, std::chrono::milliseconds(1500));
    const auto log = session_log();
    EXPECT_EQ(count_of(log, "Service 'scripted' failed with error: scripted failure"), 1u) << log;
    EXPECT_NE(log.find("Caused by:"), std::string::npos);
    EXPECT_NE(log.find("service exited with status: exit code: 1"), std::string::npos);
}

TEST_F(ServiceProcesses, ChildExitingWithThreeIsACrash) {
    json::Value exit3(json::Object{{"exit", json::Value(3)}});
    const auto status = runtime->block_on(run_to_end(*manager, mode("echo"), std::move(exit3)));
    EXPECT_EQ(status, (svc::ServiceStatus{svc::ServiceStatus::Exited{false, false}}));
    EXPECT_NE(session_log().find("] service exited with status: exit code: 3"), std::string::npos);
}

rt::Task<svc::ServiceStatus> stop_ignoring_child(ipc::IpcManagerHandle manager) {
    auto spawned = svc::spawn_service<ScriptedKind>(manager, mode("ignore_exit"), {.executable = self()});
    auto handle = co_await std::move(spawned);
    EXPECT_TRUE(handle);
    if (!handle) co_return svc::ServiceStatus{};
    auto taken = handle->take_receiver();
    auto receiver = co_await std::move(taken);
    // Ready first, so the Exit reaches a running handler that ignores it.
    auto ping = handle->send(json::Value("ping"));
    EXPECT_TRUE(co_await std::move(ping));
    EXPECT_TRUE(co_await receiver->recv());
    auto stop = handle->terminate(std::chrono::milliseconds(200));
    co_await std::move(stop);
    auto exited = wait_exited<ScriptedKind>(&*handle, &*receiver);
    co_return co_await std::move(exited);
}

TEST_F(ServiceProcesses, ChildIgnoringExitIsKilledAfterTheTimeOut) {
    const auto status = runtime->block_on(stop_ignoring_child(*manager));
    EXPECT_EQ(status, (svc::ServiceStatus{svc::ServiceStatus::Exited{false, true}}));
    const auto log = session_log();
    EXPECT_NE(log.find("] service didn't terminate in time, killing it forcefully"), std::string::npos);
    EXPECT_NE(log.find("] termination timed out"), std::string::npos);
    EXPECT_NE(log.find("] service exited with status: exit code: 1"), std::string::npos);
}

// A child that never connects leaves its channel's queue full, so the Exit cannot be
// queued: the kill is requested once the time-out has passed, not a time-out later.
struct SilentKind : svc::ServiceTypes<json::Value, json::Value, json::Value> {
    static constexpr std::string_view kName = "silent";
    static constexpr bool kEnableGpu = false;
};

rt::Task<rt::Duration> stop_silent_child(rt::Duration timeout) {
    auto manager = ipc::IpcManager::start(ipc::IpcAddress::name("test-quenda_silent.sock"));
    EXPECT_TRUE(manager);
    if (!manager) co_return rt::Duration{};
    auto spawned = svc::spawn_service<SilentKind>(*manager, json::Value(json::Object{}), {.executable = self()});
    auto handle = co_await std::move(spawned);
    EXPECT_TRUE(handle);
    if (!handle) co_return rt::Duration{};
    // The channel's room beside the Args, the one in the supervision task's hand and the
    // outgoing queue: all full once the last send returns.
    for (std::size_t i = 0; i < (ipc::kChannelCapacity - 1) + 1 + svc::kHandleQueueCapacity; ++i) {
        auto send = handle->send(json::Value(static_cast<std::uint64_t>(i)));
        EXPECT_TRUE(co_await std::move(send));
    }
    const auto start = rt::current_clock().now();
    auto stop = handle->terminate(timeout);
    co_await std::move(stop);
    co_return rt::current_clock().now() - start;
}

TEST(ServiceTermination, FullChannelIsKilledAfterOneTimeOut) {
    rt::ManualClock clock;
    auto built = rt::Runtime::build({.clock = clock, .auto_advance = true});
    ASSERT_TRUE(built);
    const auto took = built->block_on(stop_silent_child(std::chrono::seconds(2)));
    EXPECT_EQ(took, std::chrono::seconds(2));
    EXPECT_NE(session_log().find("] service didn't terminate in time, killing it forcefully"), std::string::npos);
}

// The supervision task waits for room in the channel of a child that never connects: the
// kill requested by the stop's time-out still reaches it, and the child is ended.
rt::Task<svc::ServiceStatus> kill_while_relaying() {
    auto manager = ipc::IpcManager::start(ipc::IpcAddress::name("test-quenda_relaying.sock"));
    EXPECT_TRUE(manager);
    if (!manager) co_return svc::ServiceStatus{};
    auto spawned = svc::spawn_service<SilentKind>(*manager, json::Value(json::Object{}), {.executable = self()});
    auto handle = co_await std::move(spawned);
    EXPECT_TRUE(handle);
    if (!handle) co_return svc::ServiceStatus{};
    // Once the last send returns, the supervision task holds a message it cannot relay.
    for (std::size_t i = 0; i < (ipc::kChannelCapacity - 1) + 1 + svc::kHandleQueueCapacity; ++i) {
        auto send = handle->send(json::Value(static_cast<std::uint64_t>(i)));
        const auto sent = co_await std::move(send);
        EXPECT_TRUE(sent);
    }
    auto stop = handle->terminate(std::chrono::milliseconds(100));
    co_await std::move(stop);
    // Only a guard against a hang.
    for (int i = 0; i < 1500; ++i) {
        auto status = handle->status();
        auto now = co_await std::move(status);
        if (now.is_exited()) co_return now;
        auto pause = rt::sleep(std::chrono::milliseconds(20));
        co_await pause;
    }
    co_return svc::ServiceStatus{};
}

TEST_F(ServiceProcesses, AKillReachesTheSupervisionWhileItWaitsToRelay) {
    const auto status = runtime->block_on(kill_while_relaying());
    EXPECT_EQ(status, (svc::ServiceStatus{svc::ServiceStatus::Exited{false, true}}));
}

// A child started by hand on a new channel, given `first` as its first envelope: what it
// sends after Register, and its exit status.
struct RawRun {
    std::vector<std::string> envelopes;
    int status = -1;
};
rt::Task<RawRun> raw_start(ipc::IpcManagerHandle manager, std::string name, ipc::MainToServiceEnvelope first) {
    RawRun run;
    auto channel = manager.create_channel();
    EXPECT_TRUE(channel);
    if (!channel) co_return run;
    const auto port = manager.port_of(*channel);
    auto [sender, from_child] = std::move(*channel).split();
    auto child = svc::ChildProcess::spawn(self(), svc::service_command_line(name, port, false));
    EXPECT_TRUE(child);
    if (!child) co_return run;
    auto sent = co_await sender.send(std::move(first));
    EXPECT_TRUE(sent);
    auto ended = child->exited();
    co_await ended;
    auto exit = child->reap();
    run.status = exit ? exit->code : -1;
    while (auto envelope = from_child.try_recv()) run.envelopes.push_back(ipc::debug_text(*envelope));
    co_return run;
}

TEST_F(ServiceProcesses, BadStarts) {
    struct Case {
        std::string name;
        std::string service;
        ipc::MainToServiceEnvelope first;
        std::string line;
    };
    const Case cases[] = {
        {"exit first", "scripted", ipc::exit_envelope(),
         "Service 'scripted' failed with error: Expected arguments message"},
        {"unknown name", "scripted2", ipc::args_envelope(json::Value(json::Object{})),
         "Service 'scripted2' failed with error: Unknown service: scripted2"},
        {"empty name", "", ipc::args_envelope(json::Value(json::Object{})),
         "Service '' failed with error: Unknown service: "},
        {"unreadable arguments", "task_worker", ipc::args_envelope(json::Value("five")),
         "Service 'task_worker' failed with error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = runtime->block_on(raw_start(*manager, c.service, c.first));
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(run.envelopes.empty()) << run.envelopes.front();  // no Ready
        EXPECT_NE(session_log().find(c.line), std::string::npos) << c.line;
    }

    quenda::testing::PipedChild child({self().string(), "service", "--service", "scripted", "--ipc", "x"});
    EXPECT_EQ(child.wait(), 101);
    EXPECT_NE(child.err().find("Failed to create IPC port"), std::string::npos) << child.err();
}

// A child in the service role `name` whose main side is a bare listener at `socket`, no IPC
// manager: the test plays the main process's part by hand.
struct BareChild {
    quenda::pipelink::Listener listener;
    svc::ChildProcess child;
};
std::optional<BareChild> spawn_bare(const std::string& socket, const std::string& name,
                                   const fs::path& executable = self()) {
    const auto address = ipc::IpcAddress::name(socket);
    auto socket_name = address.to_socket_name();
    EXPECT_TRUE(socket_name);
    if (!socket_name) return std::nullopt;
    auto listener = quenda::pipelink::Listener::bind(std::move(*socket_name));
    EXPECT_TRUE(listener);
    if (!listener) return std::nullopt;
    auto child = svc::ChildProcess::spawn(executable, svc::service_command_line(name, ipc::IpcPort{address, 1}, false));
    EXPECT_TRUE(child);
    if (!child) return std::nullopt;
    return BareChild{std::move(*listener), std::move(*child)};
}

// The bare child's connection, once it has come.
rt::Task<std::optional<quenda::pipelink::Stream>> connection_of(const BareChild& bare) {
    auto accepting = bare.listener.accept();
    auto stream = co_await accepting;
    EXPECT_TRUE(stream);
    if (!stream) co_return std::nullopt;
    co_return std::move(*stream);
}

// The child's exit code once it has ended, -1 when it has not within 30 s: only a guard
// against a hang (the child object's drop kills a child still running).
rt::Task<int> exit_code_of(svc::ChildProcess& child) {
    auto exited = child.exited();
    auto hang = rt::sleep(std::chrono::seconds(30));
    auto event = co_await rt::select(exited, hang);
    if (event.index() != 0) co_return -1;
    auto status = child.reap();
    co_return status ? status->code : -1;
}

// The main side ends the connection after Register, before any Args, as a main process that
// quits moments after the start does: the child stops with the fatal status, also when its main
// thread waits for the runtime thread's end.
rt::Task<int> lose_connection_before_args(std::string name, fs::path executable) {
    auto bare = spawn_bare("test-quenda_lost.sock", name, executable);
    if (!bare) co_return -1;
    {
        auto connecting = connection_of(*bare);
        auto stream = co_await std::move(connecting);
        if (!stream) co_return -1;
        auto [rx, tx] = std::move(*stream).split();
        auto reading = ipc::read_ipc_frame(rx);
        auto first = co_await std::move(reading);
        EXPECT_TRUE(first && first->index() == ipc::ServiceToMainEnvelope::kRegister);
    }
    auto ending = exit_code_of(bare->child);
    co_return co_await std::move(ending);
}

// The child says so in one warning and nothing else of its end: no fatal error of its runtime
// thread, no failed join with its backtrace (the quenda executable's fatal records carry one), no
// failure report; the status is still the fatal one.
TEST_F(ServiceProcesses, ConnectionLostBeforeArgumentsStopsTheChild) {
    const std::string panic = "panicked at '";
    const std::vector<std::string> silent = {panic, "stack backtrace:", "Failed to join runtime thread",
                                             "Failed to receive arguments", "failed with error"};
    for (const fs::path& executable : {self(), fs::path(QUENDA_EXECUTABLE)}) {
        for (const std::string name : {"source_detect", "task_worker"}) {
            SCOPED_TRACE(executable.filename().string() + " " + name);
            const std::string said = "The main process ended before it handed the service '" + name + "' its arguments";
            const std::string before = session_log();
            EXPECT_EQ(runtime->block_on(lose_connection_before_args(name, executable)), 101);
            const std::string after = session_log();
            EXPECT_EQ(count_of(after, said) - count_of(before, said), 1u) << after;
            for (const std::string& part : silent) EXPECT_EQ(count_of(after, part), count_of(before, part)) << part;
            const std::size_t line = after.rfind(said);
            if (line == std::string::npos) continue;
            // The record's level, before its text.
            const std::size_t start = after.rfind('\n', line);
            const std::string warning =
                "\"level\":" + std::to_string(static_cast<int>(quenda::log::Level::Warn)) + ",";
            EXPECT_NE(after.substr(start + 1, line - start - 1).find(warning), std::string::npos)
                << after.substr(start + 1, line - start - 1 + said.size());
        }
    }
}

// The terminal's quit signals (its close, then Ctrl-C), then SIGTERM, sent to a task worker at
// its spawn, or once it has connected (its entry passed); its exit status, or -1.
rt::Task<int> status_after_the_terminals_quit(fs::path executable, bool connected) {
    auto bare = spawn_bare("test-quenda_terminal.sock", "task_worker", executable);
    if (!bare) co_return -1;
    std::optional<quenda::pipelink::Stream> stream;
    if (connected) {
        auto connecting = connection_of(*bare);
        stream = co_await std::move(connecting);
        if (!stream) co_return -1;
    }
    for (const int signal : {SIGHUP, SIGINT, SIGTERM}) ::kill(static_cast<pid_t>(bare->child.pid()), signal);
    auto ending = exit_code_of(bare->child);
    co_return co_await std::move(ending);
}

// The terminal's quit reaches every service with the main process, which alone answers it:
// it ends no service, from the very start of one on (the signals are held until its entry
// ignores them), and SIGTERM still ends one alone.
TEST_F(ServiceProcesses, TheTerminalsQuitEndsNoServiceWhileSigtermStillDoes) {
    for (const fs::path& executable : {self(), fs::path(QUENDA_EXECUTABLE)}) {
        for (const bool connected : {false, true}) {
            SCOPED_TRACE(executable.filename().string() + (connected ? ", once connected" : ", at its spawn"));
            EXPECT_EQ(runtime->block_on(status_after_the_terminals_quit(executable, connected)), 128 + SIGTERM);
        }
    }
}

// This process's one child, whichever of its threads started it.
std::string only_child() {
    for (const auto& thread : fs::directory_iterator("/proc/self/task")) {
        std::ifstream children(thread.path() / "children");
        std::string pid;
        if (children >> pid) return pid;
    }
    return "";
}

// Unreadable Payloads are logged and skipped on both sides; a second Args is only a warning.
struct EchoAsWorkerKind : svc::ServiceTypes<json::Value, json::Value, task::TaskWorkerServiceMessage> {
    static constexpr std::string_view kName = "scripted";
    static constexpr bool kEnableGpu = false;
};

rt::Task<std::optional<task::TaskWorkerServiceMessage>> unreadable_from_child(ipc::IpcManagerHandle manager) {
    auto spawned = svc::spawn_service<EchoAsWorkerKind>(manager, mode("echo"), {.executable = self()});
    auto handle = co_await std::move(spawned);
    EXPECT_TRUE(handle);
    if (!handle) co_return std::nullopt;
    auto taken = handle->take_receiver();
    auto receiver = co_await std::move(taken);
    const task::TaskWorkerServiceMessage valid{
        task::TaskWorkerServiceMessage::TaskResult{7, std::unexpected(task::TaskError{task::TaskError::Crashed{}})}};
    auto bogus = handle->send(json::Value(json::Object{{"Bogus", json::Value(1)}}));
    EXPECT_TRUE(co_await std::move(bogus));
    auto good = handle->send(json::to_value(valid));
    EXPECT_TRUE(co_await std::move(good));
    auto got = co_await receiver->recv();
    auto stop = handle->terminate(std::chrono::seconds(3));
    co_await std::move(stop);
    co_return got;
}

TEST_F(ServiceProcesses, UnreadablePayloadFromTheChildIsSkipped) {
    const auto got = runtime->block_on(unreadable_from_child(*manager));
    ASSERT_TRUE(got);
    EXPECT_EQ(json::to_text(*got), R"({"TaskResult":{"request_id":7,"result":{"Err":"Crashed"}}})");
    EXPECT_NE(session_log().find("] failed to deserialize incoming ipc message: "), std::string::npos);
}

rt::Task<std::vector<std::string>> raw_worker(ipc::IpcManagerHandle manager) {
    std::vector<std::string> seen;
    auto channel = manager.create_channel();
    EXPECT_TRUE(channel);
    if (!channel) co_return seen;
    const auto port = manager.port_of(*channel);
    auto [sender, from_child] = std::move(*channel).split();
    auto child = svc::ChildProcess::spawn(self(), svc::service_command_line("task_worker", port, false));
    EXPECT_TRUE(child);
    if (!child) co_return seen;
    task::TaskRequest r;
    r.id = 3;
    r.kind = "echo";
    r.args = task::TaskArgs(service_rig::RigTaskArgs{"back", 0});
    r.hash = "h3";
    std::vector<ipc::MainToServiceEnvelope> envelopes{
        ipc::args_envelope(json::Value(json::Object{})), ipc::args_envelope(json::Value(json::Object{})),
        ipc::main_payload(json::Value(json::Object{{"Bogus", json::Value(1)}})),
        ipc::main_payload(json::to_value(task::TaskWorkerMainMessage{r}))};
    for (auto& envelope : envelopes) {
        auto sent = co_await sender.send(std::move(envelope));
        EXPECT_TRUE(sent);
    }
    for (int i = 0; i < 2; ++i) {
        auto envelope = co_await from_child.recv();
        if (!envelope) break;
        seen.push_back(ipc::debug_text(*envelope));
    }
    auto exited = co_await sender.send(ipc::exit_envelope());
    EXPECT_TRUE(exited);
    auto ended = child->exited();
    co_await ended;
    auto exit = child->reap();
    EXPECT_TRUE(exit && exit->code == 0);
    co_return seen;
}

TEST_F(ServiceProcesses, ChildSkipsUnreadablePayloadsAndASecondArgs) {
    service_rig::register_rig_types();
    const auto seen = runtime->block_on(raw_worker(*manager));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "Ready");
    EXPECT_NE(seen[1].find("back"), std::string::npos) << seen[1];
    const auto log = session_log();
    EXPECT_NE(log.find("Unexpected message: Args("), std::string::npos);
    EXPECT_NE(log.find("Failed to deserialize incoming message: "), std::string::npos);
}

// The parent helper: spawns a scripted child, prints its pid, and waits to be killed.
rt::Task<void> parent_body() {
    auto manager = ipc::IpcManager::start(ipc::IpcAddress::name("test-quenda_parent.sock"));
    if (!manager) co_return;
    auto spawned = svc::spawn_service<ScriptedKind>(*manager, mode("echo"), {.executable = self()});
    auto handle = co_await std::move(spawned);
    if (!handle) co_return;
    auto taken = handle->take_receiver();
    auto receiver = co_await std::move(taken);
    auto ping = handle->send(json::Value("ping"));
    co_await std::move(ping);
    co_await receiver->recv();
    std::cout << "child " << only_child() << std::endl;
    auto forever = rt::sleep(std::chrono::hours(1));
    co_await forever;
}

bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(ServiceParent, ChildEndsWhenItsParentIsKilled) {
    quenda::testing::PipedChild parent({self().string(), "parent"});
    // The child's terminal log lines share the parent's standard output.
    auto line = parent.read_line();
    while (line && !line->starts_with("child ")) line = parent.read_line();
    ASSERT_TRUE(line) << parent.err();
    const pid_t child = std::stoi(line->substr(6));
    ::kill(parent.pid(), SIGKILL);
    parent.wait();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!process_gone(child) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(process_gone(child));
    EXPECT_TRUE(wait_for_log("Incoming IPC channel closed"));
}

// The task worker with the rig's kinds.
task::TaskWorkerMainMessage request(task::TaskRequestId id, std::string kind, service_rig::RigTaskArgs args) {
    task::TaskRequest r;
    r.id = id;
    r.kind = std::move(kind);
    r.args = task::TaskArgs(std::move(args));
    r.hash = "h" + std::to_string(id);
    return {r};
}

struct WorkerRun {
    std::vector<task::TaskWorkerServiceMessage> messages;
    svc::ServiceStatus status;
};

// Phases of messages, each sent in order and followed by a wait for its number of results
// and for the child's log lines it names (each at least that many times); then the handle's
// stop (or, when results stop coming, the child's own end).
struct Phase {
    std::vector<task::TaskWorkerMainMessage> first;
    std::size_t second = 0;
    std::vector<std::pair<std::string, std::size_t>> logged{};
};

// Polls the session's log; the limit only guards against a hang.
rt::Task<bool> logged_at_least(std::string line, std::size_t count) {
    for (int i = 0; i < 1500; ++i) {
        if (count_of(session_log(), line) >= count) co_return true;
        auto pause = rt::sleep(std::chrono::milliseconds(20));
        co_await pause;
    }
    co_return false;
}
rt::Task<WorkerRun> run_worker(ipc::IpcManagerHandle manager, std::vector<Phase> phases, svc::SpawnOptions options) {
    WorkerRun run;
    auto spawned = svc::spawn_service<svc::TaskWorkerKind>(manager, task::TaskWorkerArgs{}, options);
    auto handle = co_await std::move(spawned);
    EXPECT_TRUE(handle) << handle.error().detailed();
    if (!handle) co_return run;
    auto taken = handle->take_receiver();
    auto receiver = co_await std::move(taken);
    for (auto& [messages, results, logged] : phases) {
        for (auto& message : messages) {
            auto send = handle->send(std::move(message));
            EXPECT_TRUE(co_await std::move(send));
        }
        std::size_t seen = 0;
        while (seen < results) {
            auto got = co_await receiver->recv();
            if (!got) break;
            if (std::holds_alternative<task::TaskWorkerServiceMessage::TaskResult>(got->value)) ++seen;
            run.messages.push_back(std::move(*got));
        }
        if (seen < results) {
            auto status = handle->status();
            run.status = co_await std::move(status);
            co_return run;
        }
        for (auto& [line, count] : logged) {
            auto waiting = logged_at_least(line, count);
            const bool seen_all = co_await std::move(waiting);
            EXPECT_TRUE(seen_all) << line;
        }
    }
    auto stop = handle->terminate(std::chrono::seconds(3));
    co_await std::move(stop);
    while (auto got = co_await receiver->recv()) run.messages.push_back(std::move(*got));
    auto status = handle->status();
    run.status = co_await std::move(status);
    co_return run;
}

const task::TaskWorkerServiceMessage::TaskResult* result_of(const WorkerRun& run, task::TaskRequestId id) {
    for (const auto& message : run.messages) {
        const auto* r = std::get_if<task::TaskWorkerServiceMessage::TaskResult>(&message.value);
        if (r != nullptr && r->request_id == id) return r;
    }
    return nullptr;
}

TEST_F(ServiceProcesses, TaskWorkerRunsUpdatesResultsPanicsAndCancellations) {
    service_rig::register_rig_types();
    std::vector<Phase> phases(2);
    phases[0].first.push_back(request(1, "updates", {"done", 20}));
    phases[0].first.push_back(request(2, "throw", {}));
    phases[0].second = 2;
    // A finished task empties the newest-task record, so the cancellations come after both
    // results. Task 3 waits for a cancellation that never reaches it; the stop ends the run.
    phases[1].first.push_back(request(3, "wait_cancel", {}));
    phases[1].first.push_back(request(4, "wait_cancel", {}));
    phases[1].first.push_back({task::TaskRequestId{3}});  // not the newest: warned about
    phases[1].first.push_back({task::TaskRequestId{4}});
    phases[1].first.push_back({task::TaskRequestId{3}});
    phases[1].second = 1;
    // The last cancellation may still be on its way when task 4's result arrives.
    phases[1].logged.emplace_back("Received task cancellation for unknown request ID: 3", 2);
    const auto run = runtime->block_on(run_worker(*manager, std::move(phases), {.executable = self()}));

    std::vector<std::uint64_t> steps;
    bool result_seen = false;  // of request 1: none of its updates may follow it
    for (const auto& message : run.messages) {
        if (const auto* u = std::get_if<task::TaskWorkerServiceMessage::TaskUpdate>(&message.value)) {
            EXPECT_EQ(u->request_id, 1u);
            EXPECT_FALSE(result_seen) << "an update of request 1 came after its result";
            if (const auto* step = u->update.get_if<service_rig::RigTaskUpdate>()) steps.push_back(step->step);
        } else if (std::get<task::TaskWorkerServiceMessage::TaskResult>(message.value).request_id == 1) {
            result_seen = true;
        }
    }
    ASSERT_EQ(steps.size(), 20u);  // more than the queue holds: the task waited for the loop
    for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i], i + 1);

    const auto* done = result_of(run, 1);
    ASSERT_NE(done, nullptr);
    ASSERT_TRUE(done->result.has_value());
    EXPECT_EQ(done->result->get_if<service_rig::RigTaskResult>()->text, "done");
    const auto* crashed = result_of(run, 2);
    ASSERT_NE(crashed, nullptr);
    EXPECT_EQ(json::to_text(crashed->result), R"({"Err":"Crashed"})");
    const auto* cancelled = result_of(run, 4);
    ASSERT_NE(cancelled, nullptr);
    EXPECT_EQ(json::to_text(cancelled->result), R"({"Err":"Cancelled"})");
    EXPECT_EQ(result_of(run, 3), nullptr);
    EXPECT_EQ(run.status, (svc::ServiceStatus{svc::ServiceStatus::Exited{true, true}}));

    const auto log = session_log();
    EXPECT_NE(log.find("Task '2' panicked: "), std::string::npos);
    EXPECT_EQ(count_of(log, "Received task cancellation for unknown request ID: 3"), 2u);
    EXPECT_NE(log.find("Received task request: [kind=updates, id=1, priority=Normal, profile=CPUBound, hash=h1]"),
              std::string::npos);
}

TEST_F(ServiceProcesses, TaskWorkerEndsOnAnUnknownKind) {
    service_rig::register_rig_types();
    std::vector<Phase> phases(1);
    phases[0].first.push_back(request(5, "nope", {}));
    phases[0].second = 1;
    const auto run = runtime->block_on(run_worker(*manager, std::move(phases), {.executable = self()}));
    EXPECT_TRUE(run.messages.empty());
    EXPECT_EQ(run.status, (svc::ServiceStatus{svc::ServiceStatus::Exited{false, false}}));
    const auto log = session_log();
    EXPECT_NE(log.find("Service 'task_worker' failed with error: Failed to find task for kind: nope"),
              std::string::npos);
}

TEST_F(ServiceProcesses, TaskWorkerSeventeenthUpdateWaitsForTheLoop) {
    service_rig::register_rig_types();
    std::vector<Phase> phases(1);
    phases[0].first.push_back(request(6, "first_wait", {"", 17}));
    phases[0].second = 1;
    const auto run = runtime->block_on(run_worker(*manager, std::move(phases), {.executable = self()}));
    const auto* result = result_of(run, 6);
    ASSERT_NE(result, nullptr);
    ASSERT_TRUE(result->result.has_value());
    EXPECT_EQ(result->result->get_if<service_rig::RigTaskResult>()->text, "17");
    std::size_t updates = 0;
    for (const auto& message : run.messages) {
        updates += std::holds_alternative<task::TaskWorkerServiceMessage::TaskUpdate>(message.value) ? 1 : 0;
    }
    EXPECT_EQ(updates, 17u);
}

// As the main process over a bare worker's connection: its registration, the arguments, its
// readiness, then request 1, "cancel_cleanup" for `file`, and the update that says it runs.
rt::Task<void> start_cleanup_run(quenda::pipelink::RecvHalf rx, quenda::pipelink::SendHalf tx, fs::path file) {
    auto registering = ipc::read_ipc_frame(rx);
    const auto registered = co_await std::move(registering);
    EXPECT_TRUE(registered && registered->index() == ipc::ServiceToMainEnvelope::kRegister);
    auto giving = ipc::write_ipc_frame(tx, ipc::args_envelope(json::Value(json::Object{})));
    const auto given = co_await std::move(giving);
    EXPECT_TRUE(given);
    auto readying = ipc::read_ipc_frame(rx);
    const auto ready = co_await std::move(readying);
    EXPECT_TRUE(ready && std::holds_alternative<ipc::ServiceToMainEnvelope::Ready>(ready->value));
    const auto message = request(1, "cancel_cleanup", {file.string(), 0});
    auto requesting = ipc::write_ipc_frame(tx, ipc::main_payload(json::to_value(message)));
    const auto requested = co_await std::move(requesting);
    EXPECT_TRUE(requested);
    auto updating = ipc::read_ipc_frame(rx);
    const auto update = co_await std::move(updating);
    EXPECT_TRUE(update && update->index() == ipc::ServiceToMainEnvelope::kPayload);
}

// How the worker is ended while its task runs.
enum class WorkerEnd : std::uint8_t { ConnectionClosed, Told, Sigterm };

// The main side of a task worker over a bare connection: the arguments, one "cancel_cleanup"
// request for `file`, its update (the task runs), then the worker's end while the task waits
// on its token: Exit, the connection closed without a word (the main process gone), or SIGTERM
// (the connection kept). The child's exit status, or -1; `results` counts the task results
// the child sent before it closed its end (of a worker told or signalled).
rt::Task<int> end_worker_while_its_task_runs(fs::path file, WorkerEnd end, int* results) {
    auto bare = spawn_bare("test-quenda_ending.sock", "task_worker");
    if (!bare) co_return -1;
    {
        auto connecting = connection_of(*bare);
        auto stream = co_await std::move(connecting);
        if (!stream) co_return -1;
        const quenda::pipelink::RecvHalf rx = stream->recv_half();
        const quenda::pipelink::SendHalf tx = stream->send_half();
        auto starting = start_cleanup_run(rx, tx, file);
        co_await std::move(starting);
        if (end == WorkerEnd::Told) {
            auto ending = ipc::write_ipc_frame(tx, ipc::exit_envelope());
            const auto ended = co_await std::move(ending);
            EXPECT_TRUE(ended);
        }
        if (end == WorkerEnd::Sigterm) ::kill(static_cast<pid_t>(bare->child.pid()), SIGTERM);
        if (end != WorkerEnd::ConnectionClosed) {
            // Whatever else comes, until the child closes its end.
            for (;;) {
                auto reading = ipc::read_ipc_frame(rx);
                auto frame = co_await std::move(reading);
                if (!frame) break;
                auto* payload = std::get_if<ipc::ServiceToMainEnvelope::kPayload>(&frame->value);
                if (payload == nullptr) continue;
                auto message = json::from_value<task::TaskWorkerServiceMessage>(*payload);
                if (message && std::holds_alternative<task::TaskWorkerServiceMessage::TaskResult>(message->value))
                    ++*results;
            }
        }
    }
    auto ending = exit_code_of(bare->child);
    co_return co_await std::move(ending);
}

// Its end, told, by the loss of its connection or by SIGTERM (a logout's, which reaches the
// worker with the main process), cancels a running task at once: the task's own clean-up is
// done before the process ends. SIGTERM still ends the worker, as its default would, once the
// task's cancelled result has gone to the main process.
TEST_F(ServiceProcesses, ATaskWorkersEndCancelsItsRunningTaskWhichCleansUpBeforeTheProcessEnds) {
    service_rig::register_rig_types();
    struct Case {
        const char* name;
        WorkerEnd end;
        int status;
    };
    for (const Case& c : {Case{"the main process's connection closed", WorkerEnd::ConnectionClosed, 0},
                          Case{"told to exit", WorkerEnd::Told, 0}, Case{"SIGTERM", WorkerEnd::Sigterm, 128 + SIGTERM}}) {
        SCOPED_TRACE(c.name);
        quenda::testing::TempDir dir;
        const fs::path file = dir.path() / "partial";
        std::ofstream(file) << "written so far";
        int results = 0;
        EXPECT_EQ(runtime->block_on(end_worker_while_its_task_runs(file, c.end, &results)), c.status);
        EXPECT_FALSE(fs::exists(file)) << "the task was never cancelled";
        if (c.end == WorkerEnd::Sigterm) {
            EXPECT_EQ(results, 1) << "the cancelled result never went out";
        }
    }
}

// What the main side of a task worker saw after its SIGTERM: each result as JSON by request id,
// and the exit status (-1 when the child did not end).
struct AfterSigterm {
    std::map<task::TaskRequestId, std::string> results;
    int status = -1;
    std::string end;  // why the reading ended
};

// A task worker whose one run ("cancel_cleanup" for `file`) is cancelled by SIGTERM and whose
// result is held at the rig's gate `gate` once the run has ended; then a request of kind "echo"
// (which would answer "ran"). The gate opens once that request's answer has come.
rt::Task<AfterSigterm> result_held_past_sigterm(fs::path file, fs::path gate) {
    AfterSigterm seen;
    const quenda::testing::ScopedEnv gated("QUENDA_TEST_RESULT_GATE", gate.c_str());
    auto bare = spawn_bare("test-quenda_held.sock", "task_worker");
    if (!bare) co_return seen;
    {
        auto connecting = connection_of(*bare);
        auto stream = co_await std::move(connecting);
        if (!stream) co_return seen;
        const quenda::pipelink::RecvHalf rx = stream->recv_half();
        const quenda::pipelink::SendHalf tx = stream->send_half();
        auto starting = start_cleanup_run(rx, tx, file);
        co_await std::move(starting);
        ::kill(static_cast<pid_t>(bare->child.pid()), SIGTERM);
        // The run has ended (cancelled) and its result waits at the gate.
        auto holding = logged_at_least("Holding the result of 1", 1);
        const bool held = co_await std::move(holding);
        EXPECT_TRUE(held) << "the run's result never reached the gate";
        const auto second = request(2, "echo", {"ran", 0});
        auto asking = ipc::write_ipc_frame(tx, ipc::main_payload(json::to_value(second)));
        const auto asked = co_await std::move(asking);
        EXPECT_TRUE(asked);
        for (;;) {
            auto reading = ipc::read_ipc_frame(rx);
            auto frame = co_await std::move(reading);
            if (!frame) {
                seen.end = frame.error().detailed();
                break;
            }
            auto* payload = std::get_if<ipc::ServiceToMainEnvelope::kPayload>(&frame->value);
            if (payload == nullptr) continue;
            auto message = json::from_value<task::TaskWorkerServiceMessage>(*payload);
            const auto* result =
                message ? std::get_if<task::TaskWorkerServiceMessage::TaskResult>(&message->value) : nullptr;
            if (result == nullptr) continue;
            seen.results[result->request_id] = json::to_text(result->result);
            if (result->request_id == 2) std::ofstream(gate) << "open";
        }
    }
    auto ending = exit_code_of(bare->child);
    seen.status = co_await std::move(ending);
    co_return seen;
}

// After SIGTERM the worker ends only once every run's result has gone to the main process,
// however late the result comes to its loop; a request that comes meanwhile is answered
// cancelled, not run.
TEST_F(ServiceProcesses, AfterSigtermTheWorkerSendsALateResultBeforeItEndsAndRunsNoNewRequest) {
    service_rig::register_rig_types();
    quenda::testing::TempDir dir;
    const fs::path file = dir.path() / "partial";
    std::ofstream(file) << "written so far";
    const auto seen = runtime->block_on(result_held_past_sigterm(file, dir.path() / "gate"));
    EXPECT_FALSE(fs::exists(file)) << "the run was never cancelled";
    ASSERT_TRUE(seen.results.contains(2)) << "the request after SIGTERM was not answered";
    EXPECT_EQ(seen.results.at(2), R"({"Err":"Cancelled"})") << "the request after SIGTERM ran";
    ASSERT_TRUE(seen.results.contains(1)) << "the worker ended before the held result went out: " << seen.end;
    EXPECT_EQ(seen.results.at(1), R"({"Err":"Cancelled"})");
    EXPECT_EQ(seen.status, 128 + SIGTERM);
}

// A handle that outlives its runtime: the runtime's end drops the supervision task, which
// kills and reaps the child; the handle's own drop then has no runtime to stop it on.
rt::Task<quenda::base::Result<svc::ServiceHandle<ScriptedKind>>> running_child(ipc::IpcManagerHandle manager) {
    auto spawned = svc::spawn_service<ScriptedKind>(manager, mode("echo"), {.executable = self()});
    auto handle = co_await std::move(spawned);
    if (!handle) co_return handle;
    auto taken = handle->take_receiver();
    auto receiver = co_await std::move(taken);
    auto ping = handle->send(json::Value("ping"));
    EXPECT_TRUE(co_await std::move(ping));
    EXPECT_TRUE(receiver && co_await (*receiver).recv());
    co_return handle;
}

TEST_F(ServiceProcesses, ChildEndsWithTheRuntimeOfItsHandle) {
    auto handle = runtime->block_on(running_child(*manager));
    ASSERT_TRUE(handle) << handle.error().detailed();
    const std::string child = only_child();
    ASSERT_FALSE(child.empty());
    manager.reset();
    runtime.reset();
    // Killed and reaped: not even a zombie is left.
    EXPECT_FALSE(fs::exists("/proc/" + child));
    EXPECT_TRUE(only_child().empty());
    handle = std::unexpected(quenda::base::Error("dropped"));
}

// The value of `name` in a running process's environment; none when it has no such variable.
std::optional<std::string> environment_of(const std::string& pid, const std::string& name) {
    std::ifstream in("/proc/" + pid + "/environ", std::ios::binary);
    for (std::string entry; std::getline(in, entry, '\0');)
        if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
    return std::nullopt;
}

// A service starts with one OpenBLAS thread, unless the user chose a number.
TEST_F(ServiceProcesses, AChildHasOneBlasThreadUnlessTheUserChoseOtherwise) {
    struct Case {
        const char* user;  // nullptr: not set
        std::string seen;
    };
    for (const Case& c : {Case{nullptr, "1"}, Case{"3", "3"}}) {
        SCOPED_TRACE(c.user ? c.user : "not set");
        // The environment changes while no thread of a runtime runs.
        manager.reset();
        runtime.reset();
        const quenda::testing::ScopedEnv env("OPENBLAS_NUM_THREADS", c.user);
        SetUp();
        ASSERT_TRUE(runtime && manager);
        auto handle = runtime->block_on(running_child(*manager));
        ASSERT_TRUE(handle) << handle.error().detailed();
        const std::string child = only_child();
        ASSERT_FALSE(child.empty());
        EXPECT_EQ(environment_of(child, "OPENBLAS_NUM_THREADS"), c.seen);
        // The runtime's end kills and reaps the child (see above).
        manager.reset();
        runtime.reset();
        EXPECT_TRUE(only_child().empty());
        handle = std::unexpected(quenda::base::Error("dropped"));
    }
}

// The real executable's task worker runs a real kind; its outcome comes back, whatever it is.
TEST_F(ServiceProcesses, RealExecutableRunsARealKind) {
    quenda::tasks::register_task_types();
    quenda::testing::TempDir dir;
    task::TaskRequest r;
    r.id = 9;
    r.kind = "read_disk_stats";
    r.args = task::TaskArgs(quenda::store::ReadDiskStatsTaskArgs{{dir.path()}});
    r.hash = "h9";
    std::vector<Phase> phases(1);
    phases[0].first.push_back({r});
    phases[0].second = 1;
    const auto run =
        runtime->block_on(run_worker(*manager, std::move(phases), {.executable = fs::path(QUENDA_EXECUTABLE)}));
    const auto* result = result_of(run, 9);
    ASSERT_NE(result, nullptr);
    if (result->result) {
        EXPECT_TRUE(result->result->get_if<quenda::store::DiskStatsTaskResult>() != nullptr);
    } else {
        EXPECT_NE(json::to_text(result->result).find("task body not built yet: "), std::string::npos)
            << json::to_text(result->result);
    }
    EXPECT_EQ(run.status, (svc::ServiceStatus{svc::ServiceStatus::Exited{true, true}}));
}

// The source_detect child reports every source right after Ready, then each change its
// source manager finds (the rig's microphones are the lines of a file), and succeeds on Exit.
TEST_F(ServiceProcesses, SourceDetectReportsTheSourcesThenEachChange) {
    quenda::testing::TempDir dir;
    const fs::path listed = dir.path() / "microphones";
    std::ofstream(listed) << "mic-a\n";
    ::setenv("QUENDA_TEST_MICROPHONES", listed.c_str(), 1);
    const auto run = runtime->block_on(
        service_rig::detect_two_reports(*manager, self(), [&] { std::ofstream(listed, std::ios::app) << "mic-b\n"; }));
    ::unsetenv("QUENDA_TEST_MICROPHONES");
    const std::string record = R"({"authorized":true,"id":"mic-ID","is_default":false,"kind":"Microphone",)"
                               R"("name":"Listed mic-ID","status":"Connected","supported_configurations":[],)"
                               R"("transport":"BuiltIn"})";
    auto with_id = [&](const std::string& id) {
        std::string text = record;
        for (auto at = text.find("ID"); at != std::string::npos; at = text.find("ID")) text.replace(at, 2, id);
        return text;
    };
    ASSERT_EQ(run.reports.size(), 2u);
    EXPECT_EQ(run.reports[0], R"({"SourcesUpdated":[)" + with_id("a") + "]}");
    EXPECT_EQ(run.reports[1], R"({"SourcesUpdated":[)" + with_id("b") + "]}");
    EXPECT_EQ(run.status, (svc::ServiceStatus{svc::ServiceStatus::Exited{true, true}}));
    const auto log = session_log();
    EXPECT_NE(log.find("Initializing source manager..."), std::string::npos);
    EXPECT_NE(log.find("Loading connected sources..."), std::string::npos);
    EXPECT_NE(log.find("Source detect handler cancelled"), std::string::npos);
}

// ------------------------------------------------------------------ a stopped spawner

bool is_stopped(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string id, name, state;
    stat >> id >> name >> state;
    return state == "T";
}

rt::Task<quenda::base::Result<ipc::IpcManagerHandle>> manager_at(ipc::IpcAddress address) {
    co_return ipc::IpcManager::start(std::move(address));
}

rt::Task<bool> ran_at_once() { co_return true; }

// An echo service, ready: its handle and the stream of its messages.
struct ReadyEcho {
    std::optional<svc::ServiceHandle<ScriptedKind>> handle;
    std::optional<rt::mpsc::Receiver<json::Value>> receiver;
};

rt::Task<void> start_ready_echo(ipc::IpcManagerHandle manager, ReadyEcho* echo) {
    auto spawned = svc::spawn_service<ScriptedKind>(manager, mode("echo"), {.executable = self()});
    auto handle = co_await std::move(spawned);
    EXPECT_TRUE(handle) << handle.error().detailed();
    if (!handle) co_return;
    auto taken = handle->take_receiver();
    auto receiver = co_await std::move(taken);
    EXPECT_TRUE(receiver);
    if (!receiver) co_return;
    auto ping = handle->send(json::Value("ping"));
    const auto pinged = co_await std::move(ping);
    EXPECT_TRUE(pinged);
    const auto back = co_await (*receiver).recv();
    EXPECT_TRUE(back) << "the service never answered";
    echo->handle.emplace(std::move(*handle));
    echo->receiver.emplace(std::move(*receiver));
}

// A service that ends while the spawner, which tells its children's ends, is stopped: the
// supervision's wait for that word holds no worker of the runtime, so a one-worker runtime runs
// another task meanwhile, and once the spawner goes on the child is reaped and its end told, once.
TEST(ServiceEndBesideAStoppedSpawner, HoldsNoWorkerAndIsToldOnceTheSpawnerGoesOn) {
    ASSERT_TRUE(quenda::platform::start_spawner());
    // Found by its arguments, which it has once its image has started.
    std::optional<pid_t> started;
    ASSERT_TRUE(quenda::testing::eventually([&] { return (started = quenda::testing::child_with("--quenda-spawner-link=3")).has_value(); }))
        << "no spawner was started";
    const pid_t spawner = *started;
    auto built = rt::Runtime::multi_thread(1, "svc-reap");
    ASSERT_TRUE(built) << built.error().detailed();
    rt::Runtime& runtime = *built;
    auto manager = runtime.block_on(manager_at(ipc::IpcAddress::name("test-quenda_reap.sock")));
    ASSERT_TRUE(manager) << manager.error().detailed();
    ReadyEcho echo;
    runtime.block_on(start_ready_echo(*manager, &echo));
    ASSERT_TRUE(echo.handle);

    struct GoesOn {
        pid_t pid;
        ~GoesOn() { ::kill(pid, SIGCONT); }
    } goes_on{spawner};
    ASSERT_EQ(::kill(spawner, SIGSTOP), 0);
    ASSERT_TRUE(quenda::testing::eventually([&] { return is_stopped(spawner); })) << "the spawner never stopped";
    const auto asked = runtime.block_on(echo.handle->send(json::Value(json::Object{{"exit", json::Value(3)}})));
    ASSERT_TRUE(asked) << asked.error().detailed();
    ASSERT_TRUE(quenda::testing::eventually([&] { return echo.handle->gone().is_cancelled(); }))
        << "the service never ended";
    auto probing = runtime.spawn(ran_at_once());
    EXPECT_TRUE(quenda::testing::eventually([&] { return probing.is_finished(); }))
        << "a task asked while the end is awaited never ran";
    EXPECT_FALSE(runtime.block_on(echo.handle->status()).is_exited()) << "the end was told before the spawner's word";

    ASSERT_EQ(::kill(spawner, SIGCONT), 0);
    EXPECT_TRUE(quenda::testing::eventually([&] { return runtime.block_on(echo.handle->status()).is_exited(); }))
        << "the end was never told once the spawner went on";
    EXPECT_EQ(runtime.block_on(echo.handle->status()), (svc::ServiceStatus{svc::ServiceStatus::Exited{false, false}}));
    const auto log = session_log();
    EXPECT_EQ(count_of(log, "] service exited with status: exit code: 3"), 1u) << log;
    EXPECT_EQ(count_of(log, "unable to wait for child exit status"), 0u) << log;
}

}  // namespace

int main(int argc, char** argv) {
    if (const int status = service_rig::run_child(argc, argv); status >= 0) return status;
    if (argc >= 2 && std::string_view(argv[1]) == "parent") {
        // Killed by the test: it uses the test's folders and leaves nothing of its own.
        rt::block_on(parent_body());
        return 0;
    }
    return service_rig::run_test_parent(argc, argv, "service-processes-test", log_root);
}
