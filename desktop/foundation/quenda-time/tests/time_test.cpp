#include <quenda/time/time.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace {

using quenda::time::Duration;
using quenda::time::Int128;
using quenda::time::Time;

constexpr std::int32_t kNs = 1'000'000'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
const std::string kOutOfRange = "out of range integral type conversion attempted";

// Either a time or an error text.
struct Outcome {
    std::optional<Time> time;
    std::string error;
};
Outcome ok(std::int64_t value, std::int32_t timescale) { return {Time{value, timescale}, {}}; }
Outcome err(std::string text) { return {std::nullopt, std::move(text)}; }

void expect(const quenda::base::Result<Time>& r, const Outcome& want, const std::string& label) {
    SCOPED_TRACE(label);
    if (want.time) {
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->value, want.time->value);
        EXPECT_EQ(r->timescale, want.time->timescale);
    } else {
        ASSERT_FALSE(r.has_value()) << r->value;
        EXPECT_EQ(r.error().message(), want.error);
    }
}

TEST(Time, FromSeconds) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double seconds;
        Outcome want;
    } cases[] = {
        {0.0, ok(0, kNs)},
        {-1.5, ok(-1'500'000'000, kNs)},
        {2.5, ok(2'500'000'000, kNs)},
        {1e-10, ok(0, kNs)},          // below one nanosecond: cut toward zero
        {-1.9e-9, ok(-1, kNs)},
        {std::nan(""), ok(0, kNs)},
        {inf, err(kOutOfRange)},
        {-inf, err(kOutOfRange)},
        {9.3e9, err(kOutOfRange)},
        {-9.3e9, err(kOutOfRange)},
        {9.2e9, ok(9'200'000'000'000'000'000, kNs)},
        {-9.223372036854775808e9, ok(kMin, kNs)},  // exactly -2^63 ns
        {9.223372036854775808e9, err(kOutOfRange)},  // exactly 2^63 ns
    };
    for (const auto& c : cases) expect(Time::from_seconds(c.seconds), c.want, std::to_string(c.seconds));
}

TEST(Time, FromNanos) {
    const Int128 two63 = static_cast<Int128>(1) << 63;
    expect(Time::from_nanos(-two63), ok(kMin, kNs), "-2^63");
    expect(Time::from_nanos(two63 - 1), ok(kMax, kNs), "2^63-1");
    expect(Time::from_nanos(two63), err(kOutOfRange), "2^63");
    expect(Time::from_nanos(-two63 - 1), err(kOutOfRange), "-2^63-1");
    expect(Time::from_nanos(12345), ok(12345, kNs), "12345");
}

TEST(Time, AddAndSubtractDurations) {
    // kMax ns as a duration: 9223372036 s + 854775807 ns.
    const Duration max_ticks{9'223'372'036, 854'775'807};
    const Duration one_more{9'223'372'036, 854'775'808};
    const struct {
        Time time;
        Duration d;
        Outcome add;
        Outcome sub;
    } cases[] = {
        {{1000, 48000}, {0, 1}, ok(1000, 48000), ok(1000, 48000)},      // rounds down to 0 ticks
        {{1000, 48000}, {1, 0}, ok(49000, 48000), ok(-47000, 48000)},
        {{1000, 48000}, {0, 20'834}, ok(1001, 48000), ok(999, 48000)},  // 1.000032 ticks
        {{7, 0}, {5, 5}, ok(7, 0), ok(7, 0)},
        {{7, -1}, {0, 0}, ok(7, -1), ok(7, -1)},
        {{7, -48000}, {0, 0}, ok(7, -48000), ok(7, -48000)},
        {{7, -1}, {0, 1}, err(kOutOfRange), err(kOutOfRange)},
        {{7, -48000}, {1, 0}, err(kOutOfRange), err(kOutOfRange)},
        {{0, kNs}, max_ticks, ok(kMax, kNs), ok(-kMax, kNs)},
        {{0, kNs}, one_more, err(kOutOfRange), err(kOutOfRange)},
        {{0, 1}, {std::numeric_limits<std::uint64_t>::max(), 999'999'999}, err(kOutOfRange), err(kOutOfRange)},
        // The final step leaving the 64-bit range is reported instead of wrapping.
        {{kMax, kNs}, {0, 1}, err(kOutOfRange), ok(kMax - 1, kNs)},
        {{kMin, kNs}, {0, 1}, ok(kMin + 1, kNs), err(kOutOfRange)},
    };
    for (const auto& c : cases) {
        const std::string label = std::to_string(c.time.value) + "/" + std::to_string(c.time.timescale) + " by " +
                                  std::to_string(c.d.seconds) + "s " + std::to_string(c.d.nanos) + "ns";
        expect(c.time.checked_add_duration(c.d), c.add, "add " + label);
        expect(c.time.checked_sub_duration(c.d), c.sub, "sub " + label);
    }
}

TEST(Time, Difference) {
    expect(Time{5, 30}.difference(Time{8, 30}), ok(-3, 30), "5-8 at 30");
    expect(Time{8, 30}.difference(Time{5, 30}), ok(3, 30), "8-5 at 30");
    expect(Time{1, 1}.difference(Time{2, 2}), err("Timescales do not match"), "1/1 vs 2/2");
    expect(Time{kMax, kNs}.difference(Time{-1, kNs}), err(kOutOfRange), "overflow");
}

TEST(Time, NowIsNanosecondsAndDoesNotGoBack) {
    const auto a = Time::now();
    const auto b = Time::now();
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(a->timescale, kNs);
    EXPECT_GE(b->value, a->value);
}

TEST(Duration, Constructors) {
    EXPECT_EQ(Duration::from_millis(1500), (Duration{1, 500'000'000}));
    EXPECT_EQ(Duration::from_nanos(2'000'000'001), (Duration{2, 1}));
    EXPECT_EQ(static_cast<std::uint64_t>(Duration{3, 7}.total_nanos()), 3'000'000'007u);
}

}  // namespace
