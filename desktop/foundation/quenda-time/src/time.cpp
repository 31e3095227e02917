#include <quenda/time/time.hpp>

#include <cmath>
#include <ctime>
#include <limits>

namespace quenda::time {
namespace {

constexpr Int128 kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr Int128 kI64Max = std::numeric_limits<std::int64_t>::max();

base::Result<Time> nanos_time(Int128 nanos) {
    if (nanos < kI64Min || nanos > kI64Max) return base::fail(kOutOfRangeMessage);
    return Time{static_cast<std::int64_t>(nanos), Time::kNanosTimescale};
}

// Ticks of the duration at the given rate, rounded down. The timescale is sign-extended and
// multiplied as unsigned 128-bit (keeping the low half), so any non-zero duration at a
// negative timescale is out of range.
base::Result<std::int64_t> duration_ticks(std::int32_t timescale, Duration d) {
    const UInt128 product = static_cast<UInt128>(static_cast<Int128>(timescale)) * d.total_nanos();
    // product / 1e9 > 2^63 - 1 exactly when the high 64 bits exceed 499,999,999.
    if (static_cast<std::uint64_t>(product >> 64) > 499'999'999u) return base::fail(kOutOfRangeMessage);
    return static_cast<std::int64_t>(product / 1'000'000'000u);
}

}  // namespace

base::Result<Time> Time::now() {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return base::fail(base::last_os_error());
    return nanos_time(static_cast<Int128>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
}

base::Result<Time> Time::from_nanos(Int128 nanos) { return nanos_time(nanos); }

base::Result<Time> Time::from_seconds(double seconds) {
    const double product = seconds * 1e9;
    if (std::isnan(product)) return nanos_time(0);
    // Truncation keeps a product inside [-2^63, 2^63) in range and takes any other (the
    // infinities included) out of it, so the saturating step can be skipped.
    if (!(product >= -0x1p63 && product < 0x1p63)) return base::fail(kOutOfRangeMessage);
    return nanos_time(static_cast<Int128>(product));
}

base::Result<Time> Time::checked_add_duration(Duration d) const {
    const auto ticks = duration_ticks(timescale, d);
    if (!ticks) return base::fail(ticks.error());
    std::int64_t out;
    // Going past the 64-bit range would wrap into a wrong time: reported like the conversion.
    if (__builtin_add_overflow(value, *ticks, &out)) return base::fail(kOutOfRangeMessage);
    return Time{out, timescale};
}

base::Result<Time> Time::checked_sub_duration(Duration d) const {
    const auto ticks = duration_ticks(timescale, d);
    if (!ticks) return base::fail(ticks.error());
    std::int64_t out;
    if (__builtin_sub_overflow(value, *ticks, &out)) return base::fail(kOutOfRangeMessage);
    return Time{out, timescale};
}

base::Result<Time> Time::difference(const Time& other) const {
    if (timescale != other.timescale) return base::fail(kTimescaleMismatchMessage);
    std::int64_t out;
    if (__builtin_sub_overflow(value, other.value, &out)) return base::fail(kOutOfRangeMessage);
    return Time{out, timescale};
}

}  // namespace quenda::time
