#pragma once

// Worker threads that split per-row pixel work into bands. The calling thread takes
// bands itself, so a set of one thread starts none.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quenda::row_workers {

class RowWorkers {
public:
    explicit RowWorkers(std::size_t threads);
    ~RowWorkers();
    RowWorkers(const RowWorkers&) = delete;
    RowWorkers& operator=(const RowWorkers&) = delete;

    // One set for the process, a thread for each processor it may run on.
    static RowWorkers& shared();
    // The processors this process may run on (all of the hardware's unless limited).
    static std::size_t usable_threads();

    [[nodiscard]] std::size_t threads() const { return workers_.size() + 1; }

    // Runs fn(begin, end) over bands covering [0, rows) and returns when all are done.
    void run(std::size_t rows, const std::function<void(std::size_t, std::size_t)>& fn);

private:
    using Job = std::function<void(std::size_t, std::size_t)>;

    void loop();
    // Takes bands of job `generation` until none is left.
    void take_bands(std::uint32_t generation, const Job& fn, std::size_t rows, std::size_t bands);

    static constexpr std::size_t kBandsPerThread = 8;

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const Job* job_ = nullptr;
    std::size_t rows_ = 0;
    std::size_t bands_ = 0;
    std::uint32_t generation_ = 0;
    // The job's generation in the high half and its next band in the low half: a thread that
    // wakes late finds another generation there and takes nothing of a job it never saw.
    std::atomic<std::uint64_t> claim_{0};
    std::atomic<std::size_t> finished_{0};  // bands of the current job done
    bool stop_ = false;
    std::atomic<bool> stopping_{false};  // stop_, for threads watching without the lock
    std::size_t sleepers_ = 0;           // threads waiting on wake_
    std::size_t waiting_ = 0;            // callers waiting on done_
    std::mutex run_mutex_;  // one job at a time
};

}  // namespace quenda::row_workers
