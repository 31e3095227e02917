// The capture-clock times of a microphone stream's fragments against simulated sources for an
// hour each: crystals off by up to 1000 ppm, a source that stalls and then hands its backlog
// over, streams that connect to a backlog, sources whose reported latency means nothing, and a
// source that hands its audio over two seconds at a time, all read every 10 ms with the jitter
// and the late reads of a loaded machine. Every stamp is compared with the time its first
// frame was captured at.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pulse/fragment_clock.hpp"

namespace {

using quenda::capture::pulse::FragmentClock;
using quenda::capture::pulse::FragmentRead;
using quenda::capture::pulse::FragmentStamp;

constexpr std::uint32_t kSimRate = 48'000;
constexpr std::int64_t kSimMs = 1'000'000;
constexpr std::int64_t kSimSecond = 1'000 * kSimMs;
constexpr std::int64_t kSimConnect = 7 * kSimSecond;  // the capture clock when the stream connects

// What a source says its latency is.
enum class Reports {
    Truth,   // how long ago the fragment's first frame was captured
    Beyond,  // that and 600 ms more: a report that counts a buffer the audio never passes through
    Nothing, // no timing at all
};

struct SourceModel {
    const char* what;
    double ppm = 0;                         // how much faster than the capture clock it runs
    std::int64_t period_ns = 5 * kSimMs;    // how often it hands what it captured to the stream
    std::int64_t in_stream_ns = 0;          // captured before the stream connected, in it at the first read
    std::int64_t in_source_ns = 0;          // captured before, still in the source's own buffer then
    std::int64_t stall_at_ns = -1;          // hands nothing over for `stall_ns` from here, then all of it
    std::int64_t stall_ns = 0;
    Reports reports = Reports::Truth;
    bool stall_loses = false;               // what it captured during the stall never comes
    // The read that brings the last of what was captured before the connection is measured this
    // much late: its thread is held up between the server's answer and the clock's reading.
    std::int64_t backlog_end_read_late_ns = 0;
};

struct Outcome {
    double worst_ms = 0;         // the largest |stamp - capture time| once settled
    double settled_after_s = 0;  // the last stamp more than the bound off, from the connection
    double within_2ms_after_s = 0;  // the last stamp more than 2 ms off
    double worst_overlap_ms = 0; // the most a stamp lay before the end of the one before
    bool ran_back = false;       // a stamp before the start of the one before
    bool overlap_beyond_padder = false;
    std::uint64_t stamps = 0;
};

// A simulated source and stream read the way the microphone session reads them.
class SimulatedStream {
public:
    explicit SimulatedStream(const SourceModel& model)
        : model_(model), frame_ns_(1e9 / (kSimRate * (1 + model.ppm * 1e-6))),
          capture_start_ns_(kSimConnect - model.in_stream_ns - model.in_source_ns) {}

    // The capture time of frame `i`.
    [[nodiscard]] double captured_at(std::uint64_t i) const {
        return static_cast<double>(capture_start_ns_) + static_cast<double>(i) * frame_ns_;
    }

    // How many frames the stream has received by `t`.
    [[nodiscard]] std::uint64_t delivered_by(std::int64_t t) const {
        if (t < kSimConnect) return 0;
        // The source hands over at the end of each of its periods what it captured by then;
        // nothing during a stall, all of it at the stall's end.
        std::int64_t handed_at = kSimConnect + (t - kSimConnect) / model_.period_ns * model_.period_ns;
        if (model_.stall_at_ns >= 0 && handed_at >= model_.stall_at_ns &&
            handed_at < model_.stall_at_ns + model_.stall_ns) {
            handed_at = model_.stall_at_ns - 1;
        }
        std::uint64_t frames = captured_by(handed_at);
        // A backlog in the source's own buffer reaches the stream at fifty times real time.
        if (model_.in_source_ns > 0) {
            const auto at_first = captured_by(kSimConnect - model_.in_source_ns);
            const auto moved = static_cast<std::uint64_t>(static_cast<double>(t - kSimConnect) * 50 / frame_ns_);
            frames = std::min(frames, at_first + moved);
        }
        return frames;
    }

    // `error` is what the latency reckoned from the server's timing adds to the truth.
    [[nodiscard]] std::optional<std::uint64_t> reported(std::int64_t now, std::uint64_t first_frame,
                                                        std::int64_t error) const {
        const auto truth = static_cast<std::int64_t>(static_cast<double>(now) - captured_at(first_frame)) + error;
        switch (model_.reports) {
            case Reports::Truth:
                return static_cast<std::uint64_t>(std::max<std::int64_t>(truth, 0));
            case Reports::Beyond:
                return static_cast<std::uint64_t>(std::max<std::int64_t>(truth, 0) + 600 * kSimMs);
            case Reports::Nothing:
                return std::nullopt;
        }
        return std::nullopt;
    }

    [[nodiscard]] std::uint64_t captured_by(std::int64_t t) const {
        const double since = static_cast<double>(t - capture_start_ns_);
        return since <= 0 ? 0 : static_cast<std::uint64_t>(since / frame_ns_);
    }

private:
    SourceModel model_;
    double frame_ns_;
    std::int64_t capture_start_ns_;
};

// Drives `clock` with the model's reads for `duration_ns` and compares every stamp with the
// truth. `bound_ns` is the error allowed once settled; `settle_ns` from the connection on.
Outcome run_model(FragmentClock& clock, const SourceModel& model, std::int64_t duration_ns, std::int64_t bound_ns,
                  std::int64_t settle_ns) {
    const SimulatedStream stream(model);
    std::mt19937 random(20261228);
    std::uniform_int_distribution<std::int64_t> jitter(0, 2 * kSimMs);
    std::uniform_int_distribution<std::int64_t> late(0, 30 * kSimMs);
    std::uniform_int_distribution<int> one_in(0, 49);
    // The clock is read a little after the latency, now and then much later (the thread was
    // preempted in between), and the reported latency is off by a few milliseconds.
    std::uniform_int_distribution<std::int64_t> measuring(0, 200'000);
    std::uniform_int_distribution<std::int64_t> preempted(0, 15 * kSimMs);
    std::uniform_int_distribution<int> one_in_hundred(0, 99);
    std::uniform_int_distribution<std::int64_t> report_error(-3 * kSimMs, 3 * kSimMs);
    struct Pending {
        std::uint64_t first = 0;
        std::uint64_t frames = 0;
    };
    std::deque<Pending> pending;
    std::uint64_t consumed = 0;
    Outcome outcome;
    std::optional<FragmentStamp> previous;
    std::uint64_t previous_frames = 0;
    double last_off_at = 0;
    double last_2ms_off_at = 0;
    std::int64_t read_at = kSimConnect;
    bool late_read_done = false;
    for (std::int64_t k = 1; read_at < kSimConnect + duration_ns; ++k) {
        // Every 10 ms, up to 2 ms late, and one read in fifty up to 30 ms late.
        std::int64_t at = kSimConnect + k * 10 * kSimMs + jitter(random);
        if (one_in(random) == 0) at += late(random);
        read_at = std::max(read_at, at);
        const std::uint64_t ready = stream.delivered_by(read_at);
        // Lost: what the stall held back is gone, the stream goes on with what followed it.
        if (model.stall_loses && model.stall_at_ns >= 0 && read_at >= model.stall_at_ns + model.stall_ns)
            consumed = std::max(consumed, stream.captured_by(model.stall_at_ns + model.stall_ns));
        std::int64_t now = read_at;
        const bool late_read = model.backlog_end_read_late_ns > 0 && !late_read_done &&
                               ready >= stream.captured_by(kSimConnect);
        if (late_read) late_read_done = true;
        while (consumed < ready) {
            const std::uint64_t frames = std::min<std::uint64_t>(ready - consumed, 480);
            now += measuring(random);
            const auto latency = stream.reported(now, consumed, report_error(random));
            std::int64_t read_now = one_in_hundred(random) == 0 ? now + preempted(random) : now;
            if (late_read) read_now += model.backlog_end_read_late_ns;
            const FragmentRead read{read_now, frames, ready - consumed, latency};
            pending.push_back({consumed, frames});
            consumed += frames;
            for (const FragmentStamp& stamp : clock.stamp(read)) {
                const Pending p = pending.front();
                pending.pop_front();
                const double error = static_cast<double>(stamp.time_ns) - stream.captured_at(p.first);
                const double since_connect = static_cast<double>(now - kSimConnect);
                if (std::abs(error) > static_cast<double>(bound_ns)) last_off_at = since_connect;
                if (std::abs(error) > 2e6) last_2ms_off_at = since_connect;
                if (since_connect >= static_cast<double>(settle_ns))
                    outcome.worst_ms = std::max(outcome.worst_ms, std::abs(error) / 1e6);
                if (previous) {
                    const double end = static_cast<double>(previous->time_ns) +
                                       static_cast<double>(previous_frames) * 1e9 / kSimRate;
                    const double overlap = end - static_cast<double>(stamp.time_ns);
                    outcome.worst_overlap_ms = std::max(outcome.worst_overlap_ms, overlap / 1e6);
                    if (stamp.time_ns < previous->time_ns) outcome.ran_back = true;
                    // The padder crops up to half of each sample.
                    if (overlap > static_cast<double>(p.frames) * 1e9 / kSimRate / 2 + 1) outcome.overlap_beyond_padder = true;
                }
                previous = stamp;
                previous_frames = p.frames;
                outcome.stamps += 1;
            }
        }
        // The reads after a late one come after it.
        if (late_read) read_at = std::max(read_at, now + model.backlog_end_read_late_ns);
    }
    outcome.settled_after_s = last_off_at / 1e9;
    outcome.within_2ms_after_s = last_2ms_off_at / 1e9;
    return outcome;
}

const std::vector<SourceModel>& models() {
    static const std::vector<SourceModel> all = {
        {"exact"},
        {"+50 ppm", 50},
        {"-50 ppm", -50},
        {"+100 ppm", 100},
        {"-100 ppm", -100},
        {"+1000 ppm", 1000},
        {"-1000 ppm", -1000},
        {"stalls 500 ms at 10 min, then hands the backlog over", 0, 5 * kSimMs, 0, 0, 600 * kSimSecond, 500 * kSimMs},
        {"loses 500 ms at 10 min", 0, 5 * kSimMs, 0, 0, 600 * kSimSecond, 500 * kSimMs, Reports::Truth, true},
        {"stream holds 2 s at its first read", 0, 5 * kSimMs, 2'000 * kSimMs},
        {"source holds 2 s more when the stream connects", 0, 5 * kSimMs, 200 * kSimMs, 1'800 * kSimMs},
        {"source holds 2 s more, the read that ends it measured 45 ms late", 0, 5 * kSimMs, 200 * kSimMs,
         1'800 * kSimMs, -1, 0, Reports::Truth, false, 45 * kSimMs},
        {"reports 600 ms beyond the truth", 0, 5 * kSimMs, 0, 0, -1, 0, Reports::Beyond},
        {"reports no latency", 0, 5 * kSimMs, 0, 0, -1, 0, Reports::Nothing},
        {"hands over 2 s at a time, +100 ppm", 100, 2'000 * kSimMs},
    };
    return all;
}

constexpr std::int64_t kSimHour = 3'600 * kSimSecond;
constexpr std::int64_t kBound = 20 * kSimMs;
// The bound holds from the first stamp on in every case: the loop needs no time to settle into
// it (the table prints the last moment each case was beyond it, and beyond 2 ms).
constexpr std::int64_t kSettled = 0;

TEST(FragmentClockTable, EveryStampWithin20MsOfItsCaptureTimeForAnHourAndNoneRunsBackBeyondThePadder) {
    std::cout << fmt::format("{:<55} {:>10} {:>12} {:>12} {:>12}\n", "source", "worst ms", "settled s", "2 ms after s",
                             "overlap ms");
    for (const SourceModel& model : models()) {
        SCOPED_TRACE(model.what);
        FragmentClock clock(kSimRate);
        const Outcome outcome = run_model(clock, model, kSimHour, kBound, kSettled);
        std::cout << fmt::format("{:<55} {:>10.2f} {:>12.3f} {:>12.3f} {:>12.3f}\n", model.what, outcome.worst_ms,
                                 outcome.settled_after_s, outcome.within_2ms_after_s, outcome.worst_overlap_ms);
        EXPECT_GT(outcome.stamps, 1'000u);
        EXPECT_LE(outcome.worst_ms, 20.0);
        EXPECT_FALSE(outcome.ran_back);
        EXPECT_FALSE(outcome.overlap_beyond_padder) << outcome.worst_overlap_ms << " ms";
    }
}

}  // namespace
