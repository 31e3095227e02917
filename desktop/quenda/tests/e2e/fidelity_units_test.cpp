// The rules under the recorded files' fidelity, one at a time: the times of a microphone
// stream's fragments whatever its source reports, a pause judged on those times, and how much of
// an unreadable page message reaches the log.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/store/commands.hpp>
#include <quenda/testing/log_capture.hpp>

#include "pulse/fragment_clock.hpp"
#include "service/services/local_capture/record/recording_session.hpp"

namespace {

using quenda::capture::pulse::FragmentClock;
using quenda::capture::pulse::FragmentRead;
using quenda::capture::pulse::FragmentStamp;

constexpr std::uint32_t kRate = 48'000;
constexpr std::uint64_t kFragment = 480;  // 10 ms
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kStart = 5'000 * kMs;

// The stamps of every read, oldest first, each with its fragment's length.
struct Timed {
    std::int64_t time_ns = 0;
    std::uint64_t frames = 0;
    bool re_anchored = false;
};

class ClockDriver {
public:
    // Reads one fragment; its stamp may come later, with those held back before it.
    void read(std::int64_t now, std::uint64_t frames, std::uint64_t held, std::optional<std::uint64_t> reported) {
        lengths_.push_back(frames);
        for (const FragmentStamp& stamp : clock_.stamp({now, frames, held, reported})) {
            timed_.push_back({stamp.time_ns, lengths_[timed_.size()], stamp.re_anchored_by_ns.has_value()});
        }
    }
    [[nodiscard]] const std::vector<Timed>& timed() const { return timed_; }
    [[nodiscard]] std::size_t waiting() const { return lengths_.size() - timed_.size(); }

private:
    FragmentClock clock_{kRate};
    std::vector<std::uint64_t> lengths_;
    std::vector<Timed> timed_;
};

constexpr std::int64_t fragment_ns(std::uint64_t frames) { return std::int64_t(frames) * 1'000'000'000 / kRate; }

TEST(FragmentClock, ASteadySourceIsTimedByItsLatencyThenBySampleCountDespiteLateReads) {
    ClockDriver clock;
    // Read every 10 ms, a few ms late at times; the source holds 2 ms of its own.
    const std::int64_t lateness[] = {0, 3, 0, 7, 1, 0};
    for (std::size_t i = 0; i < std::size(lateness); ++i) {
        const std::int64_t now = kStart + std::int64_t(i + 1) * 10 * kMs + lateness[i] * kMs;
        clock.read(now, kFragment, kFragment, 12 * kMs);
        ASSERT_EQ(clock.waiting(), 0u) << i;
    }
    const auto& timed = clock.timed();
    EXPECT_EQ(timed[0].time_ns, kStart + 10 * kMs - 12 * kMs);
    // The loop moves the stamps by a sliver of a late read's lateness, never by the lateness.
    for (std::size_t i = 0; i < timed.size(); ++i) {
        EXPECT_FALSE(timed[i].re_anchored) << i;
        EXPECT_NEAR(double(timed[i].time_ns), double(timed[0].time_ns + std::int64_t(i) * 10 * kMs), 0.1 * kMs) << i;
    }
}

TEST(FragmentClock, AReportedLatencyIsUsedOnlyWithinWhatTheStreamHoldsAndTheSourcesAllowance) {
    struct Case {
        const char* what;
        std::uint64_t held_frames;
        std::optional<std::uint64_t> reported_ns;
        std::int64_t latency_ns;  // used
        bool corrected;
        // The report says more is on its way than the stream holds: the fragment waits for the
        // next read to know when it began.
        bool waits;
    };
    const Case cases[] = {
        {"plausible", kFragment * 3, 35 * kMs, 35 * kMs, false, false},
        {"two seconds for 10 ms held", kFragment, 2'000 * kMs, 10 * kMs, true, true},
        // A report counting a buffer the audio never passes through.
        {"607 ms for 15 ms held", kFragment * 3 / 2, 607 * kMs, 15 * kMs, true, true},
        {"just past the most a source may add", kFragment, 110 * kMs + 1, 10 * kMs, true, true},
        {"less than what is held", kFragment * 20, 0, 200 * kMs, true, false},
        {"no timing yet", kFragment * 2, std::nullopt, 20 * kMs, false, false},
        {"the most a source may add", kFragment, 110 * kMs, 110 * kMs, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FragmentRead read{kStart, c.held_frames, c.held_frames, c.reported_ns};
        const auto corrected = FragmentClock(kRate).corrected_latency(read);
        EXPECT_EQ(corrected.has_value(), c.corrected);
        if (c.corrected) {
            EXPECT_EQ(*corrected, std::uint64_t(c.latency_ns));
        }
        ClockDriver clock;
        clock.read(kStart, c.held_frames, c.held_frames, c.reported_ns);
        EXPECT_EQ(clock.waiting(), c.waits ? 1u : 0u);
        // The next fragments, read 10 ms apart and each captured right after the one before:
        // they confirm the start (one that waited is counted back from the earliest of the read
        // that confirmed it and the next two), and the first leads up to them by count.
        const std::int64_t length = fragment_ns(c.held_frames);
        for (int k = 1; k <= 3; ++k)
            clock.read(kStart + k * 10 * kMs, kFragment, kFragment, std::uint64_t(10 * kMs + c.latency_ns - length));
        ASSERT_EQ(clock.timed().size(), 4u);
        EXPECT_EQ(clock.timed()[0].time_ns, kStart - c.latency_ns);
        EXPECT_NEAR(double(clock.timed()[1].time_ns), double(kStart - c.latency_ns + length), 0.01 * kMs);
        EXPECT_NEAR(double(clock.timed()[2].time_ns), double(kStart - c.latency_ns + length + 10 * kMs), 0.01 * kMs);
        EXPECT_LE(clock.timed()[0].time_ns + length, kStart) << "no fragment ends after its read";
    }
}

// The daemon's sine source renders two seconds at a time and may report more latency than the
// block it hands over: its blocks follow each other by sample count, nothing moves by seconds.
TEST(FragmentClock, ASourceThatHandsOverSecondsAtOnceStaysContinuous) {
    ClockDriver clock;
    const std::uint64_t block = 2 * kRate;
    for (int k = 0; k < 4; ++k) {
        const std::int64_t arrival = kStart + k * 2'000 * kMs;
        // One block in three fragments, read together.
        std::uint64_t held = block;
        for (int part = 0; part < 3; ++part) {
            const std::uint64_t frames = part < 2 ? block / 3 : block - 2 * (block / 3);
            clock.read(arrival + part * kMs, frames, held, 2'700 * kMs);
            held -= frames;
        }
    }
    const auto& timed = clock.timed();
    ASSERT_GE(timed.size(), 9u);
    // At the first block's arrival minus the block (within the milliseconds its reads take):
    // the take's start is within the block, not 2.7 s before it.
    EXPECT_NEAR(double(timed[0].time_ns), double(kStart - 2'000 * kMs), 2.5 * kMs);
    std::int64_t next = timed[0].time_ns;
    for (std::size_t i = 0; i < timed.size(); ++i) {
        EXPECT_FALSE(timed[i].re_anchored) << i;
        EXPECT_NEAR(double(timed[i].time_ns), double(next), 0.5 * kMs) << i;
        next += fragment_ns(timed[i].frames);
    }
}

TEST(FragmentClock, LostSamplesStartANewRunAndABurstMovesBackNoFasterThanThePadderCrops) {
    ClockDriver clock;
    clock.read(kStart, kFragment, kFragment, 10 * kMs);
    clock.read(kStart + 10 * kMs, kFragment, kFragment, 10 * kMs);
    // Half a second later: 490 ms of samples never came. The fragments after the loss wait
    // until a few reads confirm it, then start a new run at their own times.
    for (int i = 0; i < 5; ++i) clock.read(kStart + (510 + 10 * i) * kMs, kFragment, kFragment, 10 * kMs);
    const auto& timed = clock.timed();
    ASSERT_EQ(timed.size(), 7u);
    EXPECT_EQ(timed[1].time_ns, kStart);
    EXPECT_TRUE(timed[2].re_anchored);
    for (int i = 0; i < 5; ++i) {
        EXPECT_NEAR(double(timed[2 + i].time_ns), double(kStart + (500 + 10 * i) * kMs), 0.1 * kMs) << i;
        EXPECT_EQ(timed[2 + i].re_anchored, i == 0) << i;
    }
    // Then a second of samples in 10 ms: they cannot all have been captured by then. Each
    // fragment starts after the one before it and overlaps it by at most half its length (what
    // the padder crops), until the stamps are back at the measured times.
    const std::size_t before = timed.size();
    for (int i = 0; i < 100; ++i) clock.read(kStart + 560 * kMs + i * kMs / 10, kFragment, kFragment, 10 * kMs);
    ASSERT_EQ(timed.size(), before + 100);
    for (std::size_t i = before; i < timed.size(); ++i) {
        const std::int64_t end = timed[i - 1].time_ns + fragment_ns(timed[i - 1].frames);
        EXPECT_GE(timed[i].time_ns, timed[i - 1].time_ns) << i;
        EXPECT_LE(end - timed[i].time_ns, fragment_ns(kFragment) / 2 + 1) << i;
    }
    // A second is caught up at 5 ms a fragment; after the burst, the stamps have come back
    // by close to 100 such steps.
    EXPECT_LT(timed.back().time_ns, kStart + 560 * kMs + 1'000 * kMs - 400 * kMs);
}

// A microphone whose crystal runs fast or slow, read every 10 ms for ten minutes, then paused for
// two seconds of the capture clock: the pause takes out the audio captured during it, at the
// capture times of its edges, not where the sample count has drifted to. (A count behind the
// clock stamps audio captured just after the pause's start before it, and so keeps it, and
// leaves out what was captured just after the resume.)
TEST(FragmentClock, APauseTakesOutADriftingMicrophonesAudioCapturedBetweenItsEdges) {
    for (const double ppm : {1000.0, -100.0}) {
        SCOPED_TRACE(ppm);
        const double frame_ns = 1e9 / (kRate * (1 + ppm * 1e-6));
        const auto captured_at = [&](std::uint64_t frame) { return kStart + std::int64_t(double(frame) * frame_ns); };
        const std::int64_t pause = kStart + 600'000 * kMs;
        const std::int64_t resume = pause + 2'000 * kMs;
        quenda::service::services::local_capture::CapturePauses pauses;
        FragmentClock clock(kRate);
        std::vector<std::uint64_t> firsts;
        std::uint64_t read = 0;
        std::size_t judged = 0;
        std::size_t dropped = 0;
        for (std::int64_t now = kStart + 10 * kMs; now < resume + 10'000 * kMs; now += 10 * kMs) {
            // Asked at the instants themselves, as the session is; each fragment is judged as it
            // arrives.
            if (now == pause) pauses.pause(quenda::time::Time{pause, quenda::time::Time::kNanosTimescale});
            if (now == resume) pauses.resume(quenda::time::Time{resume, quenda::time::Time::kNanosTimescale});
            const auto ready = static_cast<std::uint64_t>(double(now - kStart) / frame_ns);
            if (ready <= read) continue;
            const std::uint64_t frames = ready - read;
            firsts.push_back(read);
            const auto stamps = clock.stamp({now, frames, frames, std::uint64_t(now - captured_at(read))});
            read = ready;
            for (const FragmentStamp& stamp : stamps) {
                const std::int64_t truth = captured_at(firsts[judged++]);
                const quenda::time::Time at{stamp.time_ns, quenda::time::Time::kNanosTimescale};
                const bool kept = pauses.paused_before(at).has_value();
                if (!kept) dropped += 1;
                // Beyond the clock's 20 ms of the edges, each fragment lands on its own side.
                if (truth < pause - 20 * kMs || truth > resume + 20 * kMs) {
                    EXPECT_TRUE(kept) << "captured " << (truth - pause) / kMs << " ms after the pause began";
                } else if (truth > pause + 20 * kMs && truth < resume - 20 * kMs) {
                    EXPECT_FALSE(kept) << "captured " << (truth - pause) / kMs << " ms after the pause began";
                }
            }
        }
        EXPECT_NEAR(double(dropped), 200, 5);  // two seconds of 10 ms fragments
    }
}

TEST(PageMessageLog, AnUnreadableMessageIsLoggedByItsFirst1024CharactersAndItsSize) {
    const std::string kind(16 * 1024 * 1024, 'k');
    const std::string text = R"({"type":"ipc","message":{"kind":{"kind":")" + kind + R"("}}})";
    quenda::testing::LogCapture logs;
    EXPECT_FALSE(quenda::store::read_page_message(text));
    const auto entries = logs.entries();
    ASSERT_EQ(entries.size(), 1u);
    const std::string& line = entries[0].text;
    EXPECT_LE(line.size(), 1024u + 200u);
    EXPECT_EQ(line.rfind("Failed to parse IPC message: unknown variant `kkk", 0), 0u) << line.substr(0, 100);
    EXPECT_NE(line.find("of a message of " + std::to_string(text.size()) + " bytes)"), std::string::npos)
        << line.substr(1000);
    // A short error is logged as it is.
    quenda::testing::LogCapture short_logs;
    EXPECT_FALSE(quenda::store::read_page_message(R"({"type":"ipc","message":{}})"));
    ASSERT_EQ(short_logs.entries().size(), 1u);
    EXPECT_EQ(short_logs.entries()[0].text, "Failed to parse IPC message: missing field `kind`");
}

}  // namespace
