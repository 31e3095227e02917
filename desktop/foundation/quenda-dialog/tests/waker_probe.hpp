#pragma once

// A waker whose wakes are counted and whose release is seen: tells which waker a source
// kept, woke or let go.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <quenda/rt/future.hpp>

namespace quenda::dialog::testing {

struct WakerCounts {
    std::atomic<int> wakes{0};
    std::atomic<bool> released{false};
};

class CountingTarget final : public rt::detail::WakeTarget {
public:
    explicit CountingTarget(std::shared_ptr<WakerCounts> counts) : counts_(std::move(counts)) {}
    void wake() noexcept override { counts_->wakes.fetch_add(1); }

protected:
    void destroy() noexcept override {
        counts_->released = true;
        delete this;
    }

private:
    std::shared_ptr<WakerCounts> counts_;
};

struct ProbeWaker {
    std::shared_ptr<WakerCounts> counts = std::make_shared<WakerCounts>();
    rt::Waker waker = rt::Waker::adopt(new CountingTarget(counts));
};

// Waits on a plain thread for what another thread does; gives up after a minute.
inline bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace quenda::dialog::testing
