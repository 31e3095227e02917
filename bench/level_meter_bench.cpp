// The level meter's delay: a pipe source of the end-to-end rig's PulseAudio daemon is fed
// silence in real time, 10 ms at a time; now and then one block is a click. Each click is
// timed from its write into the pipe (its samples reach the capture child through the daemon
// from then on) until the main window's page is sent an AudioStatsUpdate of that source
// whose peak shows it. This program doubles as every child. Reports median_ms, p99_ms, min_ms
// and max_ms over kClicks clicks (goal: at most 100 ms).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <quenda/log/log.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <quenda/app_testing/capture_rig.hpp>
#include <quenda/app_testing/e2e_rig.hpp>
#include <quenda/app_testing/test_parent.hpp>

namespace {

namespace store = quenda::store;
namespace K = store::variants::CommandKind;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kSource = "bench_meter_pipe";
constexpr int kClicks = 40;

// Writes 10 ms blocks on a fixed schedule; `click()` makes the next one loud and answers
// when it was written.
class PipeFeed {
public:
    explicit PipeFeed(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_WRONLY | O_CLOEXEC)) {
        writer_ = std::jthread([this](const std::stop_token& stop) { write_blocks(stop); });
    }
    ~PipeFeed() {
        writer_.request_stop();
        writer_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    PipeFeed(const PipeFeed&) = delete;
    PipeFeed& operator=(const PipeFeed&) = delete;

    [[nodiscard]] bool open() const { return fd_ >= 0; }
    void click() { wanted_ = true; }
    // The instant the last click went into the pipe, once it has.
    std::optional<Clock::time_point> clicked() {
        const std::lock_guard lock(mutex_);
        return std::exchange(clicked_, std::nullopt);
    }

private:
    void write_blocks(const std::stop_token& stop) {
        std::vector<float> quiet(480, 0.001F);
        std::vector<float> loud(480, 0.9F);
        auto due = Clock::now();
        while (!stop.stop_requested()) {
            const bool click = wanted_.exchange(false);
            const auto& block = click ? loud : quiet;
            if (::write(fd_, block.data(), block.size() * sizeof(float)) < 0) return;
            if (click) {
                const std::lock_guard lock(mutex_);
                clicked_ = Clock::now();
            }
            due += 10ms;
            std::this_thread::sleep_until(due);
        }
    }

    int fd_;
    std::atomic<bool> wanted_{false};
    std::mutex mutex_;
    std::optional<Clock::time_point> clicked_;
    std::jthread writer_;
};

struct Shared {
    quenda::e2e::Rig* rig = nullptr;
    PipeFeed* feed = nullptr;
    std::size_t seen = 0;  // requests of the rig already looked at
};

Shared& shared() {
    static Shared s;
    return s;
}

// Whether a request the rig's loop got since the last look tells the main window's page a
// peak above `above` for the pipe.
bool loud_level_seen(Shared& s, float above) {
    const auto& requests = s.rig->requests();
    bool seen = false;
    for (; s.seen < requests.size(); ++s.seen) {
        const auto* message = std::get_if<quenda::window::requests::SendIpcMessage>(&requests[s.seen]);
        if (message == nullptr || message->target != quenda::e2e::kMainWindow) continue;
        auto event = store::main_event_from_value(message->message);
        if (!event) continue;
        const auto* level = event->get_if<store::MainEventPayload::AudioStatsUpdate>();
        if (level != nullptr && level->source_id == kSource && level->peak > above) seen = true;
    }
    return seen;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double at_rank(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    const auto i = static_cast<std::size_t>(std::ceil(q * double(sorted.size()))) - 1;
    return sorted[std::min(i, sorted.size() - 1)];
}

void BM_LevelMeterDelay(benchmark::State& state) {
    auto& s = shared();
    std::vector<double> delays;
    for (auto _ : state) {
        delays.clear();
        for (int i = 0; i < kClicks; ++i) {
            // A quiet spell, so that the level falls before the click.
            std::this_thread::sleep_for(250ms);
            (void)loud_level_seen(s, 0.5F);
            s.feed->click();
            std::optional<Clock::time_point> written;
            const auto limit = Clock::now() + 5s;
            bool seen = false;
            while (!seen && Clock::now() < limit) {
                if (!written) written = s.feed->clicked();
                seen = loud_level_seen(s, 0.5F);
                if (!seen) std::this_thread::sleep_for(500us);
            }
            if (!written) written = s.feed->clicked();
            if (!seen || !written) {
                state.SkipWithError("a click never reached the page");
                return;
            }
            delays.push_back(ms(Clock::now() - *written));
        }
    }
    std::sort(delays.begin(), delays.end());
    state.counters["median_ms"] = at_rank(delays, 0.5);
    state.counters["p99_ms"] = at_rank(delays, 0.99);
    state.counters["min_ms"] = delays.front();
    state.counters["max_ms"] = delays.back();
}
BENCHMARK(BM_LevelMeterDelay)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (const int child = quenda::e2e::run_child(argc, argv); child >= 0) return child;
    const quenda::testing::TempDir root;
    if (!service_rig::start_log_session(root.path(), "level-meter-bench", capture_rig::log_root,
                                        quenda::log::LevelFilter::Info))
        return 2;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    int status = 0;
    {
        quenda::e2e::Rig rig;
        const std::filesystem::path pipe = root.path() / "meter.pipe";
        const auto loaded = rig.pulse().pactl({"load-module", "module-pipe-source", std::string("source_name=") + kSource,
                                                "file=" + pipe.string(), "format=float32le", "rate=48000", "channels=1"});
        PipeFeed feed(pipe);
        auto& s = shared();
        s.rig = &rig;
        s.feed = &feed;
        const bool detected =
            quenda::e2e::eventually([&] { return rig.state().root.app.sources.contains(kSource); });
        rig.send({K::RequestSourcesPreviewRegister{{{kSource, std::nullopt}}, "main"}});
        if (loaded.status != 0 || !feed.open() || !detected ||
            !quenda::e2e::eventually([&] { return loud_level_seen(s, -1.0F); })) {
            std::fprintf(stderr, "the pipe source's levels never reached the page: %s\n", loaded.err.c_str());
            status = 1;
        } else {
            benchmark::RunSpecifiedBenchmarks();
        }
        s.rig = nullptr;
        s.feed = nullptr;
    }
    benchmark::Shutdown();
    return status;
}
