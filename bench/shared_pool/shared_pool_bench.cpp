// 600 frames of 1920x1080 NV12 (3,110,400 bytes each):
//   - SharedPool: a child process copies a source frame into a pool buffer (as
//     into_shared_video_sample does) and sends its Shared packet over an IPC channel; this
//     process reads the packet, opens the buffer through its consumer pool and reads every
//     byte in place. The child keeps at most 4 frames unanswered (this process answers each
//     frame with a small Payload), as a preview keeps pace with its viewer.
//   - Memcpy: one process copies the same frame with memcpy and reads the copy once.
// The counter frames/s is measured on the wall clock from the start to the last frame read.
//
// The reuse delay is 50 ms instead of 1000 ms: a slot per frame of the delay stays out of
// circulation, which at these rates would hold some gigabytes of /dev/shm (50 ms: about 60
// slots, some 190 MB). A frame that waits longer than that (a stall of this process) may find
// its slot lent again; it counts as missed, and frames/s counts the frames read.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <quenda/json/json.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/sample/memory_sample.hpp>
#include <quenda/sample/serialization.hpp>
#include <quenda/shared_pool/consumer.hpp>
#include <quenda/shared_pool/producer.hpp>

#include "../ipc/peer_process.hpp"
#include "../scratch_dir.hpp"
#include "ipc/client.hpp"
#include "ipc/envelope.hpp"
#include "ipc/manager.hpp"

namespace {

namespace ipc = quenda::ipc;
namespace rt = quenda::rt;
using quenda::bench::fork_child;
using quenda::bench::start_manager;
namespace sp = quenda::shared_pool;
namespace sample = quenda::sample;

constexpr int kFrames = 600;
constexpr int kInFlight = 4;
constexpr std::uint64_t kReuseDelayMs = 50;
constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

// The source frame in ordinary memory, as a decoder hands it over.
std::shared_ptr<const sample::testing::MemorySample> source_frame() {
    std::vector<std::uint8_t> luma(std::size_t{kWidth} * kHeight);
    std::vector<std::uint8_t> chroma(std::size_t{kWidth} * kHeight / 2);
    std::iota(luma.begin(), luma.end(), std::uint8_t{0});
    std::iota(chroma.begin(), chroma.end(), std::uint8_t{128});
    return std::make_shared<sample::testing::MemorySample>(
        kWidth, kHeight, quenda::time::Time{0, 30}, sample::VideoSampleFormat::NV12,
        sample::testing::MemoryPlanes{{std::move(luma), kWidth}, {std::move(chroma), kWidth}});
}

// Reads every byte once.
std::uint64_t read_every_byte(std::span<const std::uint8_t> bytes) {
    std::uint64_t sum = 0;
    for (const std::uint8_t b : bytes) sum += b;
    return sum;
}

std::uint64_t read_every_byte(const sample::NativeVideoSample& frame) {
    std::uint64_t sum = 0;
    for (const auto& plane : frame.data()->planes().planes) sum += read_every_byte(plane.data);
    return sum;
}

// The producer: lends every frame, keeping at most kInFlight unanswered, then waits for Exit.
void produce(const std::string& scope) {
    auto port = ipc::IpcPort::parse("N:::bench-quenda_main.sock:::1");
    auto client = ipc::IpcClient::connect(*port, {.graceful_termination = std::chrono::seconds(5)});
    if (!client) std::_Exit(4);
    auto& [sender, incoming] = *client;
    auto pool = sp::SharedMemoryProducerPool::create({.reuse_delay_ms = kReuseDelayMs, .scope = scope});
    const auto source = source_frame();
    (void)rt::blocking_wait(sender.send(ipc::register_envelope(1)));
    int answered = 0;
    for (int i = 0; i < kFrames; ++i) {
        while (i - answered >= kInFlight) {
            if (!incoming.blocking_recv()) std::_Exit(5);
            ++answered;
        }
        auto shared = sample::into_shared_video_sample(source, *pool);
        if (!shared) std::_Exit(6);
        auto value = quenda::json::to_value(sample::from_sample(**shared));
        shared->reset();  // dropped once sent, as a service does
        (void)rt::blocking_wait(sender.send(ipc::service_payload(std::move(value))));
    }
    for (;;) {
        auto envelope = incoming.blocking_recv();
        if (!envelope || envelope->index() == ipc::MainToServiceEnvelope::kExit) break;
    }
    pool.reset();
}

struct Received {
    int frames = 0;
    int missing = 0;
    std::uint64_t checksum = 0;
};

// The channel's owner, a task on the main runtime as the actors are.
rt::Task<Received> consume_all(ipc::IpcChannel channel, std::shared_ptr<sp::ConsumerPool> pool) {
    Received got;
    while (got.frames + got.missing < kFrames) {
        auto envelope = co_await channel.receiver().recv();
        if (!envelope) break;
        if (envelope->index() != ipc::ServiceToMainEnvelope::kPayload) continue;
        auto packet = quenda::json::from_value<sample::VideoSamplePacket>(
            std::move(std::get<ipc::ServiceToMainEnvelope::kPayload>(envelope->value)));
        if (packet) {
            // The frame and its view go before the answer, as a viewer lets go of what it drew.
            auto frame = sample::into_sample(std::move(*packet), pool);
            if (frame) {
                got.checksum += read_every_byte(**frame);
                ++got.frames;
            } else {
                ++got.missing;
            }
        } else {
            ++got.missing;
        }
        auto answered = channel.send(ipc::main_payload(quenda::json::Value(got.frames)));
        (void)co_await answered;
    }
    auto exiting = channel.send(ipc::exit_envelope());
    (void)co_await exiting;
    co_return got;
}

void BM_SharedPool(benchmark::State& state) {
    quenda::bench::ScratchDir dir("quenda-bench-shm-");
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    const std::string scope = "bench-" + std::to_string(::getpid());
    const std::uint64_t expected = read_every_byte(*source_frame());
    for (auto _ : state) {
        int gate[2];
        if (::pipe(gate) != 0) state.SkipWithError("pipe");
        // The child is made before any thread of this process exists in it.
        const pid_t child = fork_child(gate[0], [&] { produce(scope); });
        auto runtime = rt::Runtime::multi_thread(2, "bench-runtime");
        auto manager = runtime->block_on(start_manager(ipc::IpcAddress::name("bench-quenda_main.sock")));
        if (!manager) {
            state.SkipWithError(manager.error().detailed().c_str());
            break;
        }
        auto channel = manager->create_channel();
        auto pool = sp::ConsumerPool::create();
        const auto start = std::chrono::steady_clock::now();
        (void)::write(gate[1], "g", 1);
        const Received got = runtime->block_on(consume_all(std::move(*channel), pool));
        const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(gate[0]);
        ::close(gate[1]);
        if (got.frames == 0 || got.checksum != expected * static_cast<std::uint64_t>(got.frames)) {
            state.SkipWithError("the frames read do not hold the source's bytes");
        }
        // A frame whose slot was lent again before it was opened (a stall longer than the
        // reuse delay) is dropped, as a preview drops it.
        state.counters["missed"] = got.missing;
        state.counters["frames/s"] = got.frames / elapsed;
        state.SetIterationTime(elapsed);
    }
}

void BM_Memcpy(benchmark::State& state) {
    const auto source = source_frame();
    const auto planes = source->data()->planes();
    std::vector<std::uint8_t> copy(std::size_t{kWidth} * kHeight * 3 / 2);
    const std::uint64_t expected = read_every_byte(*source);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::uint64_t checksum = 0;
        for (int i = 0; i < kFrames; ++i) {
            std::size_t offset = 0;
            for (const auto& plane : planes.planes) {
                std::memcpy(copy.data() + offset, plane.data.data(), plane.data.size());
                offset += plane.data.size();
            }
            benchmark::ClobberMemory();
            checksum += read_every_byte(copy);
        }
        const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (checksum != expected * kFrames) state.SkipWithError("wrong bytes");
        state.counters["frames/s"] = kFrames / elapsed;
        state.SetIterationTime(elapsed);
    }
}

}  // namespace

BENCHMARK(BM_Memcpy)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SharedPool)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
