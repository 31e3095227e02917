// 100,000 Payload envelopes (an object holding a 1 KiB string and three numbers):
//   - IpcChannel: from an IpcClient in a child process, through the IPC manager, to the
//     owner of the channel in this process;
//   - PlainLoop: the same frame bytes between two processes over a socket pair, written with
//     a blocking write of the header and of the body and read whole the same way.
// The counter envelopes/s is measured on the wall clock from the start of the transfer to
// the last envelope received.

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include <quenda/json/json.hpp>
#include <quenda/rt/rt.hpp>

#include "ipc/client.hpp"
#include "ipc/envelope.hpp"
#include "ipc/manager.hpp"
#include "../scratch_dir.hpp"
#include "peer_process.hpp"

namespace {

namespace ipc = quenda::ipc;
namespace rt = quenda::rt;
using quenda::bench::fork_child;
using quenda::bench::start_manager;
using quenda::bench::read_all;
using quenda::bench::write_all;

constexpr int kEnvelopes = 100'000;

quenda::json::Value payload_value() {
    quenda::json::Object object;
    object.insert("data", std::string(1024, 'p'));
    object.insert("frame", 12345);
    object.insert("time", 2.5);
    object.insert("offset", -3);
    return object;
}

// The channel's owner, a task on the main runtime as the actors are.
rt::Task<int> receive_all(ipc::IpcChannel channel) {
    int received = 0;
    while (received < kEnvelopes) {
        auto envelope = co_await channel.receiver().recv();
        if (!envelope) break;
        ++received;
    }
    auto exiting = channel.send(ipc::exit_envelope());
    (void)co_await exiting;
    co_return received;
}

void BM_IpcChannel(benchmark::State& state) {
    quenda::bench::ScratchDir dir("quenda-bench-ipc-");
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    for (auto _ : state) {
        int gate[2];
        if (::pipe(gate) != 0) state.SkipWithError("pipe");
        // The child is made before any thread of this process exists in it.
        const pid_t child = fork_child(gate[0], [] {
            auto port = ipc::IpcPort::parse("N:::bench-quenda_main.sock:::1");
            auto client = ipc::IpcClient::connect(*port, {.graceful_termination = std::chrono::seconds(5)});
            if (!client) std::_Exit(4);
            auto& sender = client->first;
            (void)rt::blocking_wait(sender.send(ipc::register_envelope(1)));
            const auto value = payload_value();
            for (int i = 0; i < kEnvelopes; ++i) (void)rt::blocking_wait(sender.send(ipc::service_payload(value)));
            // Stays until the owner has everything: the main side ends the conversation.
            auto& incoming = client->second;
            (void)incoming.blocking_recv();
        });
        auto runtime = rt::Runtime::multi_thread(2, "bench-runtime");
        auto manager = runtime->block_on(start_manager(ipc::IpcAddress::name("bench-quenda_main.sock")));
        if (!manager) {
            state.SkipWithError(manager.error().detailed().c_str());
            break;
        }
        auto channel = manager->create_channel();
        const auto start = std::chrono::steady_clock::now();
        (void)::write(gate[1], "g", 1);
        const int received = runtime->block_on(receive_all(std::move(*channel)));
        const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(gate[0]);
        ::close(gate[1]);
        if (received != kEnvelopes) state.SkipWithError("not every envelope arrived");
        state.counters["envelopes/s"] = kEnvelopes / elapsed;
        state.SetIterationTime(elapsed);
    }
}

void BM_PlainLoop(benchmark::State& state) {
    std::string body;
    ipc::write_envelope(ipc::service_payload(payload_value()), body);
    const auto size = static_cast<std::uint32_t>(body.size());
    const char header[4] = {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                            static_cast<char>(size)};
    for (auto _ : state) {
        int pair[2];
        int gate[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || ::pipe(gate) != 0) state.SkipWithError("socketpair");
        const pid_t child = fork_child(gate[0], [&] {
            for (int i = 0; i < kEnvelopes; ++i) {
                write_all(pair[0], header, sizeof header);
                write_all(pair[0], body.data(), body.size());
            }
        });
        ::close(pair[0]);
        const auto start = std::chrono::steady_clock::now();
        (void)::write(gate[1], "g", 1);
        int received = 0;
        std::string in;
        for (; received < kEnvelopes; ++received) {
            char h[4];
            if (!read_all(pair[1], h, sizeof h)) break;
            const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(h[0])} << 24) |
                                    (std::uint32_t{static_cast<unsigned char>(h[1])} << 16) |
                                    (std::uint32_t{static_cast<unsigned char>(h[2])} << 8) |
                                    std::uint32_t{static_cast<unsigned char>(h[3])};
            in.assign(n, '\0');
            if (!read_all(pair[1], in.data(), n)) break;
        }
        const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(pair[1]);
        ::close(gate[0]);
        ::close(gate[1]);
        if (received != kEnvelopes) state.SkipWithError("not every frame arrived");
        state.counters["envelopes/s"] = kEnvelopes / elapsed;
        state.SetIterationTime(elapsed);
    }
}

}  // namespace

BENCHMARK(BM_PlainLoop)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IpcChannel)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
