#pragma once

// What the tests of calls held in a drive share: a gate that holds the calls passing it, as a
// drive that stops answering does, an answer kept from a task the test spawned (read once
// `done`), and a run of the runtime's tasks until what the test waits for holds. Their calls end
// on threads of their own, so a test cannot block on them.

#include <quenda/base/error.hpp>
#include <quenda/rt/future.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/testing/eventually.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quenda::folder_calls::testing {

// Holds the calls that pass it until opened.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> held = 0;    // calls waiting at the gate now
    std::atomic<int> passed = 0;  // calls that went through

    void pass() {
        ++held;
        std::unique_lock lock(mutex);
        opened.wait(lock, [this] { return open; });
        --held;
        ++passed;
    }
    void release() {
        {
            const std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
};

// Opens the gate however the test ends, so that no call stays held past it.
struct GateOpener {
    std::shared_ptr<Gate> gate;
    ~GateOpener() { gate->release(); }
};

// An ask's answer, once it has one.
template <class T>
struct Kept {
    std::atomic<bool> done = false;
    std::optional<base::Result<T>> answer;
};

template <class T>
rt::Task<void> keep(rt::Task<base::Result<T>> asked, std::shared_ptr<Kept<T>> kept) {
    auto answering = std::move(asked);
    kept->answer = co_await std::move(answering);
    kept->done = true;
}

// Runs the runtime's other tasks until `holds`; false after the tests' wait limit.
inline rt::Task<bool> run_until_true(std::function<bool()> holds) {
    const auto deadline = std::chrono::steady_clock::now() + quenda::testing::kWaitLimit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        auto yielding = rt::yield_now();
        co_await std::move(yielding);
    }
    co_return true;
}

}  // namespace quenda::folder_calls::testing
