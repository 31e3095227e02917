/*
 * Splits a range of rows into bands and runs a callback over them on a fixed set of threads plus
 * the calling one. `run` publishes the job under `mutex_`, wakes the threads, takes bands itself
 * and then waits until each worker has reported back. Bands are claimed through one atomic
 * counter, so no two threads get the same band.
 */
#include <quenda/render/row_workers.hpp>

#include <algorithm>

namespace quenda::render {
namespace {

// The end of one band is computed like the start of the next, so there is no gap or overlap: 10
// rows in 4 bands give 0-2, 2-5, 5-7 and 7-10.
std::pair<std::size_t, std::size_t> band(std::size_t rows, std::size_t bands, std::size_t i) {
    return {rows * i / bands, rows * (i + 1) / bands};
}

}  // namespace

RowWorkers::RowWorkers(std::size_t threads) {
    const std::size_t extra = std::max<std::size_t>(threads, 1) - 1;
    workers_.reserve(extra);
    for (std::size_t i = 0; i < extra; ++i) workers_.emplace_back([this] { loop(); });
}

RowWorkers::~RowWorkers() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
}

RowWorkers& RowWorkers::shared() {
    static RowWorkers workers(std::max(1U, std::thread::hardware_concurrency()));
    return workers;
}

void RowWorkers::run(std::size_t rows, const std::function<void(std::size_t, std::size_t)>& fn) {
    if (rows == 0) return;
    if (std::min(threads(), rows) == 1) {
        fn(0, rows);
        return;
    }
    std::lock_guard one(run_mutex_);
    {
        std::lock_guard lock(mutex_);
        job_ = &fn;
        rows_ = rows;
        next_.store(0, std::memory_order_relaxed);
        // Each worker counts down once per job, even if it found no band left, so none still uses
        // `fn` when `run` returns.
        pending_ = workers_.size();
        ++generation_;
    }
    wake_.notify_all();
    take_bands(fn, rows);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
    job_ = nullptr;
}

void RowWorkers::take_bands(const std::function<void(std::size_t, std::size_t)>& fn, std::size_t rows) {
    // A few bands per thread, taken in turn: a thread that another process holds up
    // leaves its share to the others instead of keeping them all waiting.
    const std::size_t bands = std::min(threads() * kBandsPerThread, rows);
    for (std::size_t i = next_.fetch_add(1, std::memory_order_relaxed); i < bands;
         i = next_.fetch_add(1, std::memory_order_relaxed)) {
        const auto [begin, end] = band(rows, bands, i);
        fn(begin, end);
    }
}

void RowWorkers::loop() {
    std::size_t seen = 0;
    for (;;) {
        const std::function<void(std::size_t, std::size_t)>* job = nullptr;
        std::size_t rows = 0;
        {
            std::unique_lock lock(mutex_);
            // Comparing generations means a notification sent before this wait is not lost.
            wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
            if (stop_) return;
            seen = generation_;
            job = job_;
            rows = rows_;
        }
        take_bands(*job, rows);
        {
            std::lock_guard lock(mutex_);
            --pending_;
        }
        done_.notify_one();
    }
}

}  // namespace quenda::render
