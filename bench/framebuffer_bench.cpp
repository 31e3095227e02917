// Four steady 1920x1080 frames per batch (what a playback preview with a few players sends):
//   - PushPacket: through FramebufferHandle::push_packet (the loop's request, then the size
//     check under the table's lock; steady sizes send no command);
//   - LoopOnly: the same batch posted into the loop with WindowManagerHandle alone.
// The headless loop runs on a thread of its own and drains the batches meanwhile. The goal is
// a push_packet that costs at most 1.5 times the loop-only post.

#include <future>
#include <thread>

#include <benchmark/benchmark.h>

#include <quenda/rt/mpsc.hpp>
#include <quenda/sample/memory_sample.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/window/manager.hpp>

#include "process/main/runtime/framebuffer.hpp"

namespace {

namespace wm = quenda::window;
namespace store = quenda::store;
using quenda::process::main::runtime::FramebufferHandle;

std::vector<wm::FramePacket> steady_batch() {
    std::vector<wm::FramePacket> batch;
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

void BM_PushPacket(benchmark::State& state) {
    const LoopThread loop;
    auto [commands, queue] = quenda::rt::mpsc::channel<store::GenericCommand>(16);
    const FramebufferHandle handle(store::StoreManager{}, loop.handle(), commands);
    const auto batch = steady_batch();
    for (auto _ : state) handle.push_packet(batch);
    state.SetItemsProcessed(state.iterations());
}

void BM_LoopOnly(benchmark::State& state) {
    const LoopThread loop;
    const auto batch = steady_batch();
    for (auto _ : state) loop.handle().update_framebuffers(batch);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_PushPacket)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_LoopOnly)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
