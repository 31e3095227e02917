#pragma once

// Worker threads that split per-row pixel work into bands. The calling thread takes
// bands itself, so a set of one thread starts none.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quenda::render {

class RowWorkers {
public:
    explicit RowWorkers(std::size_t threads);
    ~RowWorkers();
    RowWorkers(const RowWorkers&) = delete;
    RowWorkers& operator=(const RowWorkers&) = delete;

    // One set for the process, as many threads as the hardware has.
    static RowWorkers& shared();

    [[nodiscard]] std::size_t threads() const { return workers_.size() + 1; }

    // Runs fn(begin, end) over bands covering [0, rows) and returns when all are done.
    void run(std::size_t rows, const std::function<void(std::size_t, std::size_t)>& fn);

private:
    void loop();
    void take_bands(const std::function<void(std::size_t, std::size_t)>& fn, std::size_t rows);

    static constexpr std::size_t kBandsPerThread = 3;

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(std::size_t, std::size_t)>* job_ = nullptr;
    std::size_t rows_ = 0;
    std::atomic<std::size_t> next_{0};  // the next band to take
    std::size_t generation_ = 0;
    std::size_t pending_ = 0;
    bool stop_ = false;
    std::mutex run_mutex_;  // one job at a time
};

}  // namespace quenda::render
