// A record stream's latency against a private sound server's pipe source whose feed is ours: when
// each frame was captured is known, and the feed can stop as a loaded machine stops a device's
// writer.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/pulse/pulse_connection.hpp>
#include <quenda/pulse/record_stream.hpp>
#include <quenda/testing/pulse_daemon.hpp>
#include <quenda/testing/temp_dir.hpp>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48'000;
constexpr std::size_t kFrameBytes = sizeof(float);
// 1 ms blocks, each frame holding its block's number (exact in a float for hours of blocks).
constexpr std::size_t kBlockFrames = 48;
// The pipe holds 4 KiB, 21.3 ms of the feed: the most the source itself can hold.
constexpr int kPipeBytes = 4096;

std::int64_t ns_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

// Writes the feed into the pipe as its time comes, frame n due n / 48000 s after `start`, a block
// at a time; nothing for `stall_ns` from `stall_at_ns` on, and then only what is due from 100 ms
// before the stall's end on (a device's writer held up loses what waited longer). Keeps when it
// wrote each block: from then on its audio is the server's, in the pipe the source reads.
class PipeWriter {
public:
    PipeWriter(const std::string& path, Clock::time_point start, std::int64_t stall_at_ns, std::int64_t stall_ns)
        : fd_(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) {
        if (fd_ < 0 || ::fcntl(fd_, F_SETPIPE_SZ, kPipeBytes) != kPipeBytes) return;
        sized_ = true;
        thread_ = std::jthread([this, start, stall_at_ns, stall_ns](const std::stop_token& stop) {
            // A server gone makes the writes fail instead of ending the test program.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            std::vector<float> block(kBlockFrames);
            std::uint64_t next = 0;  // the frame the next block begins with
            while (!stop.stop_requested()) {
                std::this_thread::sleep_for(1ms);
                const std::int64_t now = ns_since(start);
                if (now >= stall_at_ns && now < stall_at_ns + stall_ns) continue;
                const auto due = static_cast<std::uint64_t>(now) * kRate / 1'000'000'000;
                if (due > next + kRate / 10) next = (due - kRate / 10) / kBlockFrames * kBlockFrames;
                while (next + kBlockFrames <= due) {
                    const std::lock_guard lock(mutex_);
                    std::ranges::fill(block, static_cast<float>(written_ns_.size()));
                    const std::int64_t at = ns_since(start);
                    if (::write(fd_, block.data(), block.size() * kFrameBytes) <= 0) break;
                    written_ns_.push_back(at);
                    next += kBlockFrames;
                }
            }
        });
    }
    ~PipeWriter() {
        thread_ = {};
        if (fd_ >= 0) ::close(fd_);
    }
    PipeWriter(const PipeWriter&) = delete;
    PipeWriter& operator=(const PipeWriter&) = delete;

    [[nodiscard]] bool opened() const { return sized_; }
    // When block `block` went into the pipe; none if not yet.
    [[nodiscard]] std::optional<std::int64_t> written_at(std::uint64_t block) const {
        const std::lock_guard lock(mutex_);
        if (block >= written_ns_.size()) return std::nullopt;
        return written_ns_[block];
    }

private:
    int fd_;
    bool sized_ = false;
    mutable std::mutex mutex_;
    std::vector<std::int64_t> written_ns_;
    std::jthread thread_;
};

TEST(RecordStream, ItsLatencyIsHowLongAgoItsAudioReachedTheSourceAfterTheFeedStalls) {
    quenda::testing::PulseDaemon daemon;
    ASSERT_TRUE(daemon.ready());
    const quenda::testing::TempDir dir;
    const std::string pipe = (dir.path() / "feed.pipe").string();
    const auto loaded = daemon.pactl({"load-module", "module-pipe-source", "source_name=test_pipe", "file=" + pipe,
                                      "format=float32le", "rate=48000", "channels=1"});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    auto connection = quenda::pulse::PulseConnection::shared();
    ASSERT_TRUE(connection) << connection.error().detailed();
    auto stream = quenda::pulse::RecordStream::open(
        *connection, {"test_pipe", kRate, 1, kRate * kFrameBytes * 2, kRate / 100 * kFrameBytes});
    ASSERT_TRUE(stream) << stream.error().detailed();

    constexpr std::int64_t kMs = 1'000'000;
    constexpr std::int64_t kStallAt = 500 * kMs;
    constexpr std::int64_t kStall = 200 * kMs;
    constexpr std::int64_t kRun = 3'200 * kMs;
    // Recording before the feed begins: the stream's first frame is the feed's.
    ASSERT_TRUE((*stream)->start());
    const auto start = Clock::now();
    PipeWriter writer(pipe, start, kStallAt, kStall);
    ASSERT_TRUE(writer.opened()) << "the feed's pipe, " << kPipeBytes << " bytes long";
    // The reported latency of each fragment read from 100 ms after the stall on, less how long
    // ago its first frame went into the pipe. The stream is read at intervals of 5, 40 and 80 ms
    // in turn, so that its audio is that much older when it is read.
    std::vector<double> errors_ms;
    std::size_t fragments = 0;
    std::uint64_t position = 0;  // of the next fragment's first frame in the feed
    constexpr std::array kIntervals{5ms, 40ms, 80ms};
    for (std::size_t k = 0; ns_since(start) < kRun; ++k) {
        std::this_thread::sleep_for(kIntervals[k % kIntervals.size()]);
        auto drained = (*stream)->drain([&](const quenda::pulse::RecordFragment& fragment) -> quenda::base::Status {
            const std::int64_t now = ns_since(start);
            const std::uint64_t block = position / kBlockFrames;
            position += fragment.size / kFrameBytes;
            if (fragment.data.size() < sizeof(float)) return quenda::base::fail("a hole in the feed");
            float first = 0;
            std::memcpy(&first, fragment.data.data(), sizeof first);
            if (first != static_cast<float>(block)) return quenda::base::fail("the stream lost the feed's count");
            const auto written = writer.written_at(block);
            if (now < kStallAt + kStall + 100 * kMs || !written) return {};
            ++fragments;
            if (fragment.latency_ns)
                errors_ms.push_back((static_cast<double>(*fragment.latency_ns) - static_cast<double>(now - *written)) / 1e6);
            return {};
        });
        ASSERT_TRUE(drained) << drained.error().detailed();
    }
    ASSERT_TRUE((*stream)->stop());

    ASSERT_GE(fragments, 50u) << "fragments read in the two seconds after the stall";
    ASSERT_GE(errors_ms.size(), fragments * 9 / 10) << "fragments with a latency";
    std::ranges::sort(errors_ms);
    // A read now and then comes late on a loaded machine. A latency extrapolated with a rate
    // estimated across the stall stays 50 ms and more beyond the audio's age for seconds.
    const double median = errors_ms[errors_ms.size() / 2];
    const double low = errors_ms[errors_ms.size() / 20];
    const double high = errors_ms[errors_ms.size() * 19 / 20];
    const auto spread = [&] {
        return " ms between the latency and how long ago the audio went into the pipe; from " +
               std::to_string(errors_ms.front()) + " to " + std::to_string(errors_ms.back()) + ", median " +
               std::to_string(median) + ", nine in ten from " + std::to_string(low) + " to " + std::to_string(high);
    };
    EXPECT_LE(std::abs(median), 3.0) << "half the time" << spread();
    EXPECT_GE(low, -10.0) << "one in twenty" << spread();
    EXPECT_LE(high, 10.0) << "one in twenty" << spread();
}

}  // namespace
