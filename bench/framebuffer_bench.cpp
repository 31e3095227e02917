// Four steady 1920x1080 frames per batch (what a playback preview with a few players sends):
//   - push_packet: the samples through FramebufferHandle::push_packet (their window frames,
//     the loop's request, then the size check under the table's lock; steady sizes send no
//     command);
//   - loop only: the same samples' window frames, made once, posted into the loop with
//     WindowManagerHandle alone.
// The headless loop runs on a thread of its own and drains the batches meanwhile. The goal is
// a push_packet that costs at most 1.5 times the loop-only post.

#include <chrono>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>

#include <quenda/rt/mpsc.hpp>
#include <quenda/sample/memory_sample.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/window/manager.hpp>

#include "process/main/runtime/framebuffer/framebuffer.hpp"

namespace {

namespace wm = quenda::window;
namespace store = quenda::store;
using quenda::process::main::runtime::FramebufferHandle;
using quenda::process::main::runtime::SamplePacket;

std::vector<SamplePacket> steady_batch() {
    std::vector<SamplePacket> batch;
    for (const char* id : {"playback", "player-1", "player-2", "camera"})
        batch.emplace_back(id, std::make_shared<quenda::sample::testing::MemorySample>(
                                   1920, 1080, quenda::time::Time{}, quenda::sample::VideoSampleFormat::NV12,
                                   quenda::sample::testing::MemoryPlanes{}));
    return batch;
}

// The window manager's loop on its own thread, as the main thread runs it in the program.
class LoopThread {
public:
    LoopThread() {
        std::promise<wm::WindowManagerHandle> handle;
        auto ready = handle.get_future();
        thread_ = std::thread([&handle] {
            auto manager = wm::WindowManager::create(false, "0.0.0");
            if (!manager) std::abort();
            handle.set_value(manager->handle());
            (void)manager->run();
        });
        handle_.emplace(ready.get());
    }
    ~LoopThread() {
        handle_->exit();
        thread_.join();
    }
    [[nodiscard]] const wm::WindowManagerHandle& handle() const { return *handle_; }

private:
    std::thread thread_;
    std::optional<wm::WindowManagerHandle> handle_;
};

// Each iteration times one batch of each kind, one after the other, into the same loop, so
// that both see the same load of a busy machine; the counters are the mean nanoseconds per
// batch of each and their ratio.
void BM_SteadyBatches(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const LoopThread loop;
    auto [commands, queue] = quenda::rt::mpsc::channel<store::GenericCommand>(16);
    const FramebufferHandle handle(store::StoreManager{}, loop.handle(), commands);
    const auto batch = steady_batch();
    std::vector<wm::FramePacket> frames;
    for (const auto& [id, sample] : batch) frames.emplace_back(id, quenda::process::main::runtime::window_frame(sample));
    Clock::duration push_packet{};
    Clock::duration loop_only{};
    bool push_first = true;
    const auto timed = [](auto&& post) {
        const auto start = Clock::now();
        post();
        return Clock::now() - start;
    };
    const auto push = [&] { handle.push_packet(batch); };
    const auto post = [&] { loop.handle().update_framebuffers(frames); };
    for (auto _ : state) {
        // Alternated: the second post of an iteration tends to meet the loop awake.
        if (push_first) {
            push_packet += timed(push);
            loop_only += timed(post);
        } else {
            loop_only += timed(post);
            push_packet += timed(push);
        }
        push_first = !push_first;
    }
    const auto per_batch = [&](Clock::duration total) {
        return std::chrono::duration<double, std::nano>(total).count() / static_cast<double>(state.iterations());
    };
    state.counters["push_packet_ns"] = per_batch(push_packet);
    state.counters["loop_only_ns"] = per_batch(loop_only);
    state.counters["ratio"] = per_batch(push_packet) / per_batch(loop_only);
}

}  // namespace

BENCHMARK(BM_SteadyBatches)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
