// 100,000 progress updates of one task:
//   - TaskWorker: a task of the "updates" kind in a task-worker child spawned through the
//     service handle sends them; they travel the worker's update queue, the service's IPC
//     client, the IPC manager and the supervision task to the owner's receiver here;
//   - PlainSocket: the same frames (the Payload envelope of the same TaskUpdate message,
//     with the IPC framing) written by a child over a socket pair with blocking writes and
//     read whole the same way.
// The counter updates/s is measured on the wall clock from the request to the last update,
// after the child has started and answered one request.

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include <quenda/platform/process.hpp>
#include <quenda/rt/rt.hpp>

#include "ipc/envelope.hpp"
#include "ipc/frame.hpp"
#include "ipc/manager.hpp"
#include "../ipc/peer_process.hpp"
#include "../scratch_dir.hpp"
#include "service/handle.hpp"
#include <quenda/app_testing/service_rig.hpp>

namespace {

namespace ipc = quenda::ipc;
namespace rt = quenda::rt;
namespace svc = quenda::service;
namespace task = quenda::task;
using quenda::bench::read_all;
using quenda::bench::start_manager;
using quenda::bench::write_all;

constexpr std::uint64_t kUpdates = 100'000;

struct Outcome {
    std::uint64_t updates = 0;
    double seconds = 0;
    std::string error;
};

rt::Task<Outcome> run_updates(ipc::IpcManagerHandle manager) {
    Outcome outcome;
    auto spawned = svc::spawn_service<svc::TaskWorkerKind>(
        manager, task::TaskWorkerArgs{}, {.executable = *quenda::platform::current_executable()});
    auto handle = co_await std::move(spawned);
    if (!handle) {
        outcome.error = handle.error().detailed();
        co_return outcome;
    }
    auto taken = handle->take_receiver();
    auto receiver = co_await std::move(taken);
    // The child's start-up is not measured: one echo round trip first.
    task::TaskRequest warm;
    warm.id = 1;
    warm.kind = "echo";
    warm.args = task::TaskArgs(service_rig::RigTaskArgs{"warm", 0});
    warm.hash = "warm";
    auto warm_send = handle->send(task::TaskWorkerMainMessage{warm});
    (void)co_await std::move(warm_send);
    (void)co_await receiver->recv();
    task::TaskRequest request;
    request.id = 2;
    request.kind = "updates";
    request.args = task::TaskArgs(service_rig::RigTaskArgs{"done", kUpdates});
    request.hash = "bench";
    const auto start = std::chrono::steady_clock::now();
    auto send = handle->send(task::TaskWorkerMainMessage{request});
    (void)co_await std::move(send);
    for (;;) {
        auto message = co_await receiver->recv();
        if (!message) break;
        if (std::holds_alternative<task::TaskWorkerServiceMessage::TaskUpdate>(message->value)) ++outcome.updates;
        if (outcome.updates == kUpdates) break;
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto stop = handle->terminate(std::chrono::seconds(3));
    co_await std::move(stop);
    while (co_await receiver->recv()) {
    }
    co_return outcome;
}

void BM_TaskWorker(benchmark::State& state) {
    service_rig::register_rig_types();
    quenda::bench::ScratchDir dir("quenda-bench-svc-");
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    for (auto _ : state) {
        auto runtime = rt::Runtime::multi_thread(2, "bench-runtime");
        auto manager = runtime->block_on(start_manager(ipc::IpcAddress::name("bench-quenda_main.sock")));
        if (!manager) {
            state.SkipWithError(manager.error().detailed().c_str());
            break;
        }
        const auto outcome = runtime->block_on(run_updates(*manager));
        if (!outcome.error.empty() || outcome.updates != kUpdates) {
            state.SkipWithError(outcome.error.empty() ? "not every update arrived" : outcome.error.c_str());
            break;
        }
        state.counters["updates/s"] = static_cast<double>(kUpdates) / outcome.seconds;
        state.SetIterationTime(outcome.seconds);
    }
}

void BM_PlainSocket(benchmark::State& state) {
    service_rig::register_rig_types();
    const task::TaskWorkerServiceMessage message{
        task::TaskWorkerServiceMessage::TaskUpdate{1, task::TaskUpdate(service_rig::RigTaskUpdate{12345})}};
    std::string frame;
    (void)ipc::append_frame(frame, ipc::service_payload(quenda::json::to_value(message)));
    for (auto _ : state) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            state.SkipWithError("socketpair");
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pair[1]);
            for (std::uint64_t i = 0; i < kUpdates; ++i) write_all(pair[0], frame.data(), frame.size());
            std::_Exit(0);
        }
        ::close(pair[0]);
        std::uint64_t received = 0;
        std::string body;
        for (; received < kUpdates; ++received) {
            unsigned char h[4];
            if (!read_all(pair[1], reinterpret_cast<char*>(h), sizeof h)) break;
            const std::uint32_t n = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) |
                                    (std::uint32_t{h[2]} << 8) | std::uint32_t{h[3]};
            body.assign(n, '\0');
            if (!read_all(pair[1], body.data(), n)) break;
        }
        const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ::close(pair[1]);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (received != kUpdates) {
            state.SkipWithError("not every frame arrived");
            break;
        }
        state.counters["updates/s"] = static_cast<double>(kUpdates) / elapsed;
        state.SetIterationTime(elapsed);
    }
}

BENCHMARK(BM_TaskWorker)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainSocket)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    // The worker children are this program in the service role.
    if (const int status = service_rig::run_child(argc, argv); status >= 0) return status;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
