#include <quenda/row_workers/row_workers.hpp>

#include <algorithm>
#include <chrono>

#include <immintrin.h>
#include <sched.h>

namespace quenda::row_workers {
namespace {

std::pair<std::size_t, std::size_t> band(std::size_t rows, std::size_t bands, std::size_t i) {
    return {rows * i / bands, rows * (i + 1) / bands};
}

// How long a thread done with a job watches for the next before it sleeps: the passes of a
// picture follow each other within tens of microseconds, and a sleeping thread costs the caller
// a wake-up call and the job the time the thread takes to be scheduled again.
constexpr auto kWatch = std::chrono::microseconds(50);

// Spins until done() holds or kWatch has passed; whether it held.
template <typename Done>
bool watch(const Done& done) {
    const auto until = std::chrono::steady_clock::now() + kWatch;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done()) return true;
            _mm_pause();
        }
        if (std::chrono::steady_clock::now() >= until) return done();
    }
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
        stopping_.store(true, std::memory_order_relaxed);
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
}

RowWorkers& RowWorkers::shared() {
    static RowWorkers workers(usable_threads());
    return workers;
}

std::size_t RowWorkers::usable_threads() {
    // A process limited to some processors (taskset, a container's cpuset) gets one thread
    // for each of those: more would only take turns with each other and hold up the passes.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<std::size_t>(CPU_COUNT(&set));
    return std::max(1U, std::thread::hardware_concurrency());
}

void RowWorkers::run(std::size_t rows, const std::function<void(std::size_t, std::size_t)>& fn) {
    if (rows == 0) return;
    if (std::min(threads(), rows) == 1) {
        fn(0, rows);
        return;
    }
    // A few bands per thread, taken in turn: a thread that another process holds up leaves
    // its share to the others instead of keeping them all waiting.
    const std::size_t bands = std::min(threads() * kBandsPerThread, rows);
    std::lock_guard one(run_mutex_);
    std::uint32_t generation = 0;
    bool sleeping = false;
    {
        std::lock_guard lock(mutex_);
        generation = ++generation_;
        job_ = &fn;
        rows_ = rows;
        bands_ = bands;
        finished_.store(0, std::memory_order_relaxed);
        claim_.store(std::uint64_t{generation} << 32, std::memory_order_release);
        sleeping = sleepers_ > 0;
    }
    // Threads still watching see the job by themselves.
    if (sleeping) wake_.notify_all();
    take_bands(generation, fn, rows, bands);
    // The job is done when its bands are, whether or not every thread has woken for it yet:
    // the last bands are usually a moment away.
    const auto finished = [&] { return finished_.load(std::memory_order_acquire) == bands; };
    if (!watch(finished)) {
        std::unique_lock lock(mutex_);
        ++waiting_;
        done_.wait(lock, finished);
        --waiting_;
    }
    std::lock_guard lock(mutex_);
    job_ = nullptr;
}

void RowWorkers::take_bands(std::uint32_t generation, const Job& fn, std::size_t rows, std::size_t bands) {
    std::uint64_t claim = claim_.load(std::memory_order_acquire);
    for (;;) {
        const std::size_t i = claim & 0xFFFFFFFFU;
        if (claim >> 32 != generation || i >= bands) return;
        if (!claim_.compare_exchange_weak(claim, claim + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
        const auto [begin, end] = band(rows, bands, i);
        fn(begin, end);
        if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == bands) {
            std::lock_guard lock(mutex_);
            if (waiting_ > 0) done_.notify_all();
        }
        claim = claim_.load(std::memory_order_acquire);
    }
}

void RowWorkers::loop() {
    std::uint32_t seen = 0;
    for (;;) {
        const Job* job = nullptr;
        std::size_t rows = 0;
        std::size_t bands = 0;
        // The next job's generation shows in the claim before the lock is taken for it.
        watch([&] { return claim_.load(std::memory_order_acquire) >> 32 != seen || stopping_.load(std::memory_order_relaxed); });
        {
            std::unique_lock lock(mutex_);
            ++sleepers_;
            wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
            --sleepers_;
            if (stop_) return;
            seen = generation_;
            job = job_;
            rows = rows_;
            bands = bands_;
        }
        if (job != nullptr) take_bands(seen, *job, rows, bands);
    }
}

}  // namespace quenda::row_workers
