// Throughput and latency of the runtime kit's channels, beside a plain std::mutex +
// std::condition_variable queue in the same run.
//
// Every message carries the steady-clock time it was sent; the receiver records the
// difference. Reported: items_per_second (messages delivered to the consumer, or sent to
// all receivers for the broadcast), mean and 99th-percentile latency in microseconds.

#include <quenda/rt/rt.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

namespace rt = quenda::rt;

namespace {

constexpr std::size_t kCapacity = 128;
constexpr std::int64_t kMessages = 100'000;

// The steady clock is shared by all threads of the process and never steps back, so a time taken
// in a sender can be subtracted in a receiver. The epoch itself means nothing; only differences
// are used.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Message {
    std::int64_t sent_ns = 0;
    std::int64_t value = 0;
};

// Latencies of one run, reduced into the benchmark's counters.
class Latencies {
public:
    void reserve(std::size_t n) { samples_.reserve(n); }
    void add(std::int64_t ns) { samples_.push_back(ns); }
    void merge(const Latencies& other) { samples_.insert(samples_.end(), other.samples_.begin(), other.samples_.end()); }
    void report(benchmark::State& state) {
        // With no samples the mean would divide by zero and the percentile would index an empty
        // vector, so no latency counter is set.
        if (samples_.empty()) return;
        std::sort(samples_.begin(), samples_.end());
        // The 0.0 start value makes the sum a double, so adding many nanosecond counts cannot
        // overflow an integer.
        const double mean = std::accumulate(samples_.begin(), samples_.end(), 0.0) / static_cast<double>(samples_.size());
        // Needs the sorted order. The index stays below size() for any non-empty run: 500,000
        // samples give index 495,000, and a single sample gives index 0.
        const auto p99 = samples_[samples_.size() * 99 / 100];
        state.counters["lat_mean_us"] = mean / 1000.0;
        state.counters["lat_p99_us"] = static_cast<double>(p99) / 1000.0;
    }

private:
    std::vector<std::int64_t> samples_;
};

// The baseline: a bounded queue under one std::mutex with two condition variables.
template <class T>
class StdQueue {
public:
    explicit StdQueue(std::size_t capacity) : capacity_(capacity) {}
    // Blocks while the queue holds capacity_ items. The lock is released before the notify so that
    // the woken consumer does not run straight into a held mutex.
    void push(T value) {
        std::unique_lock lock(mutex_);
        not_full_.wait(lock, [&] { return queue_.size() < capacity_; });
        queue_.push_back(std::move(value));
        lock.unlock();
        not_empty_.notify_one();
    }
    // Returns nullopt only when the queue is empty and no producer is left; items still queued
    // after the last producer_done are handed out first.
    std::optional<T> pop() {
        std::unique_lock lock(mutex_);
        not_empty_.wait(lock, [&] { return !queue_.empty() || producers_ == 0; });
        if (queue_.empty()) return std::nullopt;
        T value = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        not_full_.notify_one();
        return value;
    }
    // Must run before a consumer calls pop: producers_ starts at 0, which pop takes as the end of
    // the stream when the queue is empty.
    void set_producers(int n) {
        std::lock_guard lock(mutex_);
        producers_ = n;
    }
    void producer_done() {
        {
            std::lock_guard lock(mutex_);
            --producers_;
        }
        // Waiting consumers check their condition again. Unless this was the last producer, they
        // find the count above 0 and go back to sleep.
        not_empty_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable not_empty_, not_full_;
    std::deque<T> queue_;
    std::size_t capacity_;
    int producers_ = 0;
};

void BM_StdMutexCondvarQueue(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    Latencies all;
    for (auto _ : state) {
        StdQueue<Message> queue(kCapacity);
        queue.set_producers(producers);
        Latencies lat;
        lat.reserve(kMessages);
        std::thread consumer([&] {
            while (auto m = queue.pop()) lat.add(now_ns() - m->sent_ns);
        });
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&] {
                // The time is taken before push is entered, so a wait for room in a full queue
                // counts as latency. With one producer, i runs to 100,000; with four, each sends
                // 25,000.
                for (std::int64_t i = 0; i < kMessages / producers; ++i) queue.push(Message{now_ns(), i});
                queue.producer_done();
            });
        }
        for (auto& t : threads) t.join();
        consumer.join();
        all.merge(lat);
    }
    // Counts what was really sent: the division drops a remainder, so 3 producers would give
    // 33,333 * 3 = 99,999 items per iteration, not 100,000.
    state.SetItemsProcessed(state.iterations() * (kMessages / producers) * producers);
    all.report(state);
}

// Plain threads on both ends: blocking_send and blocking_recv.
void BM_BoundedChannelThreads(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    Latencies all;
    for (auto _ : state) {
        auto [tx, rx] = rt::mpsc::channel<Message>(kCapacity);
        Latencies lat;
        lat.reserve(kMessages);
        std::thread consumer([&lat, rx = std::move(rx)]() mutable {
            while (auto m = rx.blocking_recv()) lat.add(now_ns() - m->sent_ns);
        });
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            // Each thread holds its own copy of the sender, which goes away with the thread. The
            // local tx is given up before the joins, so that no sender outlives the producers and
            // the consumer's loop can end.
            threads.emplace_back([tx, producers] {
                for (std::int64_t i = 0; i < kMessages / producers; ++i) (void)tx.blocking_send(Message{now_ns(), i});
            });
        }
        { auto drop = std::move(tx); }
        for (auto& t : threads) t.join();
        consumer.join();
        all.merge(lat);
    }
    state.SetItemsProcessed(state.iterations() * (kMessages / producers) * producers);
    all.report(state);
}

// The sender is taken by value so that it lives in the coroutine's frame; a reference could dangle
// once the spawning loop has moved on.
rt::Task<void> produce(rt::mpsc::Sender<Message> tx, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) {
        auto sent = co_await tx.send(Message{now_ns(), i});
        if (!sent) co_return;
    }
}

// The samples belong to the task alone and come back as its result, so recording them needs no
// lock.
rt::Task<Latencies> consume(rt::mpsc::Receiver<Message> rx) {
    Latencies lat;
    lat.reserve(kMessages);
    while (auto m = co_await rx.recv()) lat.add(now_ns() - m->sent_ns);
    co_return lat;
}

// Tasks on both ends, on a multi-thread runtime with two workers.
void BM_BoundedChannelTasks(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    // Built once, outside the timed loop, so starting the workers is not part of the measurement.
    auto runtime = rt::Runtime::multi_thread(2);
    if (!runtime) {
        state.SkipWithError("runtime");
        return;
    }
    Latencies all;
    for (auto _ : state) {
        auto [tx, rx] = rt::mpsc::channel<Message>(kCapacity);
        auto consumer = runtime->spawn(consume(std::move(rx)));
        // The producers' handles are not kept. The iteration ends by joining the consumer, whose
        // loop runs until recv yields nothing.
        for (int p = 0; p < producers; ++p) runtime->spawn(produce(tx, kMessages / producers));
        { auto drop = std::move(tx); }
        all.merge(consumer.blocking_join().value());
    }
    state.SetItemsProcessed(state.iterations() * (kMessages / producers) * producers);
    all.report(state);
}

// Echoes each value until one side closes. It owns both of its channel ends, so its return also
// releases the sender that ping_rounds receives from.
rt::Task<void> ping_back(rt::mpsc::Receiver<std::int64_t> in, rt::mpsc::Sender<std::int64_t> out) {
    while (auto value = co_await in.recv()) {
        auto sent = co_await out.send(*value);
        if (!sent) co_return;
    }
}

// Waits for the echo before sending the next value, so at most one value is under way and a
// capacity of 1 is enough for both channels.
rt::Task<void> ping_rounds(rt::mpsc::Sender<std::int64_t> out, rt::mpsc::Receiver<std::int64_t> in, std::int64_t rounds) {
    for (std::int64_t i = 0; i < rounds; ++i) {
        auto sent = co_await out.send(i);
        if (!sent) co_return;
        auto back = co_await in.recv();
        if (!back) co_return;
    }
}

// Two tasks handing one value back and forth on a multi-thread runtime with two workers: each
// wakes the other from its own poll, the hand-over a worker keeps for itself.
void BM_PingPongTasks(benchmark::State& state) {
    constexpr std::int64_t kRounds = 100'000;
    auto runtime = rt::Runtime::multi_thread(2);
    if (!runtime) {
        state.SkipWithError("runtime");
        return;
    }
    for (auto _ : state) {
        auto [a_tx, a_rx] = rt::mpsc::channel<std::int64_t>(1);
        auto [b_tx, b_rx] = rt::mpsc::channel<std::int64_t>(1);
        auto back = runtime->spawn(ping_back(std::move(a_rx), std::move(b_tx)));
        auto pinging = runtime->spawn(ping_rounds(std::move(a_tx), std::move(b_rx), kRounds));
        (void)pinging.blocking_join();
        (void)back.blocking_join();
    }
    // One item is a full round trip, which is two messages: one out and one back.
    state.SetItemsProcessed(state.iterations() * kRounds);
}

constexpr int kReceivers = 8;
constexpr std::size_t kBroadcastCapacity = 1024;
// The sender keeps at most this many messages ahead of the slowest receiver, so that what
// is measured is the rate all eight receivers sustain (a broadcast sender that simply runs
// ahead measures only how fast values are overwritten).
constexpr std::int64_t kMaxAhead = 512;

// Shared between one sender and the receivers, each of which adds only to its own counter. The
// vector is built at its final size because atomics cannot be moved.
struct Progress {
    std::vector<std::atomic<std::int64_t>> received = std::vector<std::atomic<std::int64_t>>(kReceivers);
    // Spins, yielding, until every receiver's count is within kMaxAhead of sent. Callers check
    // only every 64 messages, so the lead can grow to 512 + 64 = 576 before the next check, still
    // below kBroadcastCapacity.
    void wait_until_within(std::int64_t sent) const {
        for (const auto& r : received) {
            while (sent - r.load(std::memory_order_acquire) > kMaxAhead) std::this_thread::yield();
        }
    }
};

struct Received {
    Latencies lat;
    std::uint64_t lagged = 0;
};

// The counter is reached through a raw pointer, so the Progress object must outlive the task; the
// caller joins every receiver before its Progress goes out of scope.
rt::Task<Received> broadcast_receive(rt::broadcast::Receiver<Message> rx, std::atomic<std::int64_t>* progress) {
    Received out;
    out.lat.reserve(kMessages);
    for (;;) {
        auto m = co_await rx.recv();
        if (m) {
            out.lat.add(now_ns() - m->sent_ns);
            progress->fetch_add(1, std::memory_order_release);
        } else if (m.error().is_lagged()) {
            out.lagged += m.error().skipped;
            // Skipped messages count as progress too. Otherwise this receiver's count would stay
            // behind for good and the sender could wait on it forever.
            progress->fetch_add(static_cast<std::int64_t>(m.error().skipped), std::memory_order_release);
        } else {
            co_return out;
        }
    }
}

// One plain sender thread, eight receiver tasks on a multi-thread runtime with two workers.
void BM_Broadcast1x8(benchmark::State& state) {
    auto runtime = rt::Runtime::multi_thread(2);
    if (!runtime) {
        state.SkipWithError("runtime");
        return;
    }
    Latencies all;
    std::uint64_t lagged = 0;
    for (auto _ : state) {
        Progress progress;
        auto [tx, rx] = rt::broadcast::channel<Message>(kBroadcastCapacity);
        std::vector<rt::JoinHandle<Received>> receivers;
        // Starts at 1 because the receiver made with the channel takes slot 0. All eight subscribe
        // before the sender thread starts, so none misses the first messages.
        for (int r = 1; r < kReceivers; ++r) {
            receivers.push_back(runtime->spawn(broadcast_receive(tx.subscribe(), &progress.received[r])));
        }
        receivers.push_back(runtime->spawn(broadcast_receive(std::move(rx), &progress.received[0])));
        // The thread owns the only sender, which is destroyed with it; the receivers then leave
        // through the final branch of broadcast_receive.
        std::thread sender([tx = std::move(tx), &progress] {
            for (std::int64_t i = 0; i < kMessages; ++i) {
                if (i % 64 == 0) progress.wait_until_within(i);
                (void)tx.send(Message{now_ns(), i});
            }
        });
        sender.join();
        for (auto& r : receivers) {
            auto got = r.blocking_join().value();
            lagged += got.lagged;
            all.merge(got.lat);
        }
    }
    // Counts each message once, not once per receiver: 100,000 per iteration rather than 800,000.
    state.SetItemsProcessed(state.iterations() * kMessages);
    state.counters["lagged"] = static_cast<double>(lagged);
    all.report(state);
}

// The baseline for the broadcast: the sender pushes into one mutex + condition variable queue
// per receiver thread, with the same limit on how far it may run ahead.
void BM_StdMutexCondvarFanOut1x8(benchmark::State& state) {
    Latencies all;
    for (auto _ : state) {
        // Each receiver has its own lock and queue, so receivers do not contend with one another.
        // The queue has no bound of its own; only the wait on progress limits its length.
        struct Lane {
            std::mutex mutex;
            std::condition_variable cv;
            std::deque<Message> queue;
            bool closed = false;
        };
        Progress progress;
        // Created at full size and never resized, since a mutex cannot be moved and the threads
        // keep references to the elements.
        std::vector<Lane> lanes(kReceivers);
        std::vector<Latencies> lat(kReceivers);
        std::vector<std::thread> receivers;
        for (int r = 0; r < kReceivers; ++r) {
            receivers.emplace_back([&lane = lanes[r], &l = lat[r], &done = progress.received[r]] {
                l.reserve(kMessages);
                for (;;) {
                    std::unique_lock lock(lane.mutex);
                    lane.cv.wait(lock, [&] { return !lane.queue.empty() || lane.closed; });
                    // Being awake with an empty queue means the lane is closed, so a receiver
                    // drains what is left before it returns.
                    if (lane.queue.empty()) return;
                    Message m = lane.queue.front();
                    lane.queue.pop_front();
                    lock.unlock();
                    l.add(now_ns() - m.sent_ns);
                    done.fetch_add(1, std::memory_order_release);
                }
            });
        }
        for (std::int64_t i = 0; i < kMessages; ++i) {
            if (i % 64 == 0) progress.wait_until_within(i);
            // One timestamp serves all eight lanes, so the latency in later lanes includes the
            // time spent pushing to the earlier ones.
            const Message m{now_ns(), i};
            for (auto& lane : lanes) {
                {
                    std::lock_guard lock(lane.mutex);
                    lane.queue.push_back(m);
                }
                lane.cv.notify_one();
            }
        }
        for (auto& lane : lanes) {
            {
                std::lock_guard lock(lane.mutex);
                // Set under the lock so that a receiver between checking its condition and going
                // to sleep cannot miss the change.
                lane.closed = true;
            }
            lane.cv.notify_one();
        }
        for (auto& t : receivers) t.join();
        for (auto& l : lat) all.merge(l);
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
    all.report(state);
}

}  // namespace

// Real time is used because the work happens on other threads while this one mostly waits in
// joins; its own processor time would make the rates far too high.
BENCHMARK(BM_StdMutexCondvarQueue)->Arg(1)->Arg(4)->ArgName("producers")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoundedChannelThreads)->Arg(1)->Arg(4)->ArgName("producers")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoundedChannelTasks)->Arg(1)->Arg(4)->ArgName("producers")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PingPongTasks)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Broadcast1x8)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMutexCondvarFanOut1x8)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
