#include <quenda/time/ticks.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using namespace quenda::time;

constexpr std::int64_t kMaxTicks = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinTicks = std::numeric_limits<std::int64_t>::min();

TEST(Ticks, SecondsToTicks) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double seconds;
        std::int64_t ticks;
    } cases[] = {
        {0.0, 0},
        {1.0, 10000},
        {0.00005, 1},
        {-0.00005, -1},
        {0.00015, 1},  // product just below 1.5 in double precision
        {0.00025, 3},
        {0.00004, 0},
        {1.23456, 12346},
        {-1.23456, -12346},
        {std::nan(""), 0},
        {inf, kMaxTicks},
        {-inf, kMinTicks},
        {1e15, kMaxTicks},    // 1e19 ticks
        {-1e15, kMinTicks},
        {922337203685477.0, 9'223'372'036'854'769'664},
    };
    for (const auto& c : cases) EXPECT_EQ(seconds_to_ticks(c.seconds), c.ticks) << c.seconds;
}

TEST(Ticks, DurationToTicks) {
    const struct {
        Duration d;
        std::int64_t ticks;
    } cases[] = {
        {{1, 500'000'000}, 15000},
        {{0, 50'000}, 1},
        {{0, 49'999}, 0},
        {{0, 50'000'000}, 500},
        {{std::numeric_limits<std::uint64_t>::max(), 0}, kMaxTicks},
    };
    for (const auto& c : cases) EXPECT_EQ(duration_to_ticks(c.d), c.ticks) << c.d.seconds << "s " << c.d.nanos;
}

TEST(Ticks, TextForms) {
    const struct {
        std::int64_t ticks;
        std::string diagnostic;
        std::string display;
    } cases[] = {
        {12345, "12345 (1.2345s)", "1.2345s"},
        {20000, "20000 (2s)", "2s"},
        {0, "0 (0s)", "0s"},
        {-5000, "-5000 (-0.5s)", "-0.5s"},
        {1, "1 (0.0001s)", "0.0001s"},
        {-2500, "-2500 (-0.25s)", "-0.25s"},
        {36'000'000'000, "36000000000 (3600000s)", "3600000s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Ticks{c.ticks}.diagnostic_text(), c.diagnostic);
        EXPECT_EQ(Ticks{c.ticks}.display_text(), c.display);
    }
}

}  // namespace
