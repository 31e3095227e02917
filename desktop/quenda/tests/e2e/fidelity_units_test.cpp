// The rules under the recorded files' fidelity, one at a time: the times of a microphone
// stream's fragments whatever its source reports, and how much of an unreadable page message
// reaches the log.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/store/commands.hpp>
#include <quenda/testing/log_capture.hpp>

#include "pulse/fragment_clock.hpp"

namespace {

using quenda::capture::pulse::FragmentClock;
using quenda::capture::pulse::FragmentRead;
using quenda::capture::pulse::FragmentStamp;

constexpr std::uint32_t kRate = 48'000;
constexpr std::uint64_t kFragment = 480;  // 10 ms
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kStart = 5'000 * kMs;

TEST(FragmentClock, ASteadySourceIsTimedByItsLatencyThenBySampleCountDespiteLateReads) {
    FragmentClock clock(kRate);
    // Read every 10 ms, a few ms late at times; the source holds 2 ms of its own.
    const std::int64_t lateness[] = {0, 3, 0, 7, 1, 0};
    std::optional<std::int64_t> first;
    for (std::size_t i = 0; i < std::size(lateness); ++i) {
        const std::int64_t now = kStart + std::int64_t(i + 1) * 10 * kMs + lateness[i] * kMs;
        const FragmentStamp stamp = clock.stamp({now, kFragment, kFragment, 12 * kMs});
        EXPECT_FALSE(stamp.corrected_latency_ns) << i;
        EXPECT_FALSE(stamp.re_anchored_by_ns) << i;
        if (!first) first = stamp.time_ns;
        EXPECT_EQ(stamp.time_ns, *first + std::int64_t(i) * 10 * kMs) << i;
    }
    EXPECT_EQ(*first, kStart + 10 * kMs - 12 * kMs);
}

TEST(FragmentClock, AReportedLatencyIsUsedOnlyWithinWhatTheStreamHoldsAndTheSourcesAllowance) {
    struct Case {
        const char* what;
        std::uint64_t held_frames;
        std::optional<std::uint64_t> reported_ns;
        std::int64_t latency_ns;  // used
        bool corrected;
    };
    const Case cases[] = {
        {"plausible", kFragment * 3, 35 * kMs, 35 * kMs, false},
        {"two seconds for 10 ms held", kFragment, 2'000 * kMs, 10 * kMs, true},
        // A monitor of a sink that reports the sink's playback latency.
        {"a sink's 607 ms for 15 ms held", kFragment * 3 / 2, 607 * kMs, 15 * kMs, true},
        {"just past the most a source may add", kFragment, 110 * kMs + 1, 10 * kMs, true},
        {"less than what is held", kFragment * 20, 0, 200 * kMs, true},
        {"no timing yet", kFragment * 2, std::nullopt, 20 * kMs, false},
        {"the most a source may add", kFragment, 110 * kMs, 110 * kMs, false},
    };
    for (const Case& c : cases) {
        FragmentClock clock(kRate);
        const FragmentStamp stamp = clock.stamp({kStart, kFragment, c.held_frames, c.reported_ns});
        EXPECT_EQ(stamp.time_ns, kStart - c.latency_ns) << c.what;
        EXPECT_EQ(stamp.corrected_latency_ns.has_value(), c.corrected) << c.what;
        if (c.corrected) {
            EXPECT_EQ(*stamp.corrected_latency_ns, std::uint64_t(c.latency_ns)) << c.what;
        }
        EXPECT_LE(stamp.time_ns + 10 * kMs, kStart) << c.what << ": no fragment ends after its read";
    }
}

// The daemon's sine source renders two seconds at a time and reports about that much
// latency: its blocks follow each other by sample count, nothing moves by seconds.
TEST(FragmentClock, ASourceThatHandsOverSecondsAtOnceStaysContinuous) {
    FragmentClock clock(kRate);
    const std::uint64_t block = 2 * kRate;
    std::optional<std::int64_t> first;
    for (int k = 0; k < 4; ++k) {
        const std::int64_t arrival = kStart + k * 2'000 * kMs;
        // One block in three fragments, read together.
        std::uint64_t held = block;
        for (int part = 0; part < 3; ++part) {
            const std::uint64_t frames = part < 2 ? block / 3 : block - 2 * (block / 3);
            const FragmentStamp stamp = clock.stamp({arrival + part * kMs, frames, held, 2'700 * kMs});
            if (!first) first = stamp.time_ns;
            EXPECT_FALSE(stamp.re_anchored_by_ns) << k << " " << part;
            const std::uint64_t before = std::uint64_t(k) * block + (block - held);
            EXPECT_EQ(stamp.time_ns, *first + std::int64_t(before * 1'000'000'000 / kRate)) << k << " " << part;
            EXPECT_LE(stamp.time_ns, arrival - std::int64_t(held * 1'000'000'000 / kRate) + part * kMs);
            held -= frames;
        }
    }
    // At the first block's arrival minus the block: the take's start is within the block,
    // not 2.7 s before it.
    EXPECT_EQ(*first, kStart - 2'000 * kMs);
}

TEST(FragmentClock, LostSamplesStartANewRunAndASourceAheadOfTheClockNeverRunsBack) {
    FragmentClock clock(kRate);
    (void)clock.stamp({kStart, kFragment, kFragment, 10 * kMs});
    (void)clock.stamp({kStart + 10 * kMs, kFragment, kFragment, 10 * kMs});
    // Half a second later: 490 ms of samples never came.
    const FragmentStamp lost = clock.stamp({kStart + 510 * kMs, kFragment, kFragment, 10 * kMs});
    ASSERT_TRUE(lost.re_anchored_by_ns);
    EXPECT_EQ(*lost.re_anchored_by_ns, 490 * kMs);
    EXPECT_EQ(lost.time_ns, kStart + 500 * kMs);
    // Then a second of samples in 10 ms: they cannot all have been captured by then, yet each
    // fragment follows the one before it, never over it.
    std::int64_t next = lost.time_ns + 10 * kMs;
    for (int i = 0; i < 100; ++i) {
        const FragmentStamp stamp =
            clock.stamp({kStart + 520 * kMs + i * kMs / 10, kFragment, kFragment, 10 * kMs});
        EXPECT_FALSE(stamp.re_anchored_by_ns) << i;
        EXPECT_EQ(stamp.time_ns, next) << i;
        next += 10 * kMs;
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
