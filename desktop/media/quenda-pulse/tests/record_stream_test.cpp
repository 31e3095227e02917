// A record stream's latency against a private sound server's pipe source, whose feed is ours:
// what the server and the source hold can be known, and the feed can stop as a loaded machine
// stops a device's writer.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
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
constexpr std::size_t kBlockFrames = 480;
// The pipe holds 4 KiB, 21.3 ms of the feed: the most the source itself can hold.
constexpr int kPipeBytes = 4096;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Writes 10 ms blocks into the pipe as their time comes; nothing for `stall` from `stall_at`
// on, and then only what is due from 100 ms before the stall's end (a device's writer held up
// loses what waited longer).
class PipeWriter {
public:
    PipeWriter(const std::string& path, Clock::time_point start, double stall_at, double stall)
        : fd_(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) {
        if (fd_ < 0) return;
        (void)::fcntl(fd_, F_SETPIPE_SZ, kPipeBytes);
        thread_ = std::jthread([this, start, stall_at, stall](const std::stop_token& stop) {
            const std::vector<float> block(kBlockFrames, 0.25F);
            double written = 0;
            while (!stop.stop_requested()) {
                std::this_thread::sleep_for(1ms);
                const double t = seconds_since(start);
                if (t >= stall_at && t < stall_at + stall) continue;
                const double due = t * kRate;
                written = std::max(written, due - 0.1 * kRate);
                while (written + kBlockFrames <= due) {
                    if (::write(fd_, block.data(), block.size() * kFrameBytes) <= 0) break;
                    written += kBlockFrames;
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

    [[nodiscard]] bool opened() const { return fd_ >= 0; }

private:
    int fd_;
    std::jthread thread_;
};

TEST(RecordStream, ItsLatencyStaysWithWhatTheServerAndTheSourceHoldAfterTheFeedStalls) {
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

    constexpr double kStallAt = 0.5;
    constexpr double kStall = 0.2;
    constexpr double kRun = 2.7;
    const auto start = Clock::now();
    const PipeWriter writer(pipe, start, kStallAt, kStall);
    ASSERT_TRUE(writer.opened());
    ASSERT_TRUE((*stream)->start());
    // How much the latency of each fragment read after the stall exceeds what the stream holds:
    // the source's pipe and the server's queue, which together hold a few tens of milliseconds.
    std::vector<double> beyond_held_ms;
    std::size_t fragments = 0;
    while (seconds_since(start) < kRun) {
        std::this_thread::sleep_for(5ms);
        const bool after_stall = seconds_since(start) >= kStallAt + kStall;
        auto drained = (*stream)->drain([&](const quenda::pulse::RecordFragment& fragment) -> quenda::base::Status {
            if (!after_stall) return {};
            ++fragments;
            if (fragment.latency_ns) {
                const double held_ns = static_cast<double>(fragment.held / kFrameBytes) * 1e9 / kRate;
                beyond_held_ms.push_back((static_cast<double>(*fragment.latency_ns) - held_ns) / 1e6);
            }
            return {};
        });
        ASSERT_TRUE(drained) << drained.error().detailed();
    }
    ASSERT_TRUE((*stream)->stop());

    ASSERT_GE(fragments, 50u) << "fragments read in the two seconds after the stall";
    ASSERT_GE(beyond_held_ms.size(), fragments / 2) << "fragments with a latency";
    std::ranges::sort(beyond_held_ms);
    // The median: a read now and then comes late on a loaded machine; a latency reckoned by
    // extrapolating a rate estimated across the stall stays 100 ms and more beyond for seconds.
    const double median = beyond_held_ms[beyond_held_ms.size() / 2];
    EXPECT_LE(median, 30.0) << "ms beyond what the stream holds, half the time; the most: " << beyond_held_ms.back();
    EXPECT_GE(median, -30.0);
}

}  // namespace
