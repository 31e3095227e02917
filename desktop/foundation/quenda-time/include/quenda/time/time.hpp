#pragma once

#include <quenda/base/error.hpp>
#include <quenda/json/describe.hpp>

#include <cstdint>

namespace quenda::time {

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

// A non-negative span: whole seconds and nanoseconds below 1,000,000,000.
struct Duration {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;

    static constexpr Duration from_millis(std::uint64_t ms) {
        return {ms / 1000, static_cast<std::uint32_t>(ms % 1000 * 1'000'000)};
    }
    static constexpr Duration from_nanos(std::uint64_t ns) {
        return {ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
    }
    // Exact total in nanoseconds.
    [[nodiscard]] constexpr UInt128 total_nanos() const {
        return static_cast<UInt128>(seconds) * 1'000'000'000u + nanos;
    }

    friend bool operator==(const Duration&, const Duration&) = default;
};

// A media timestamp: value ÷ timescale seconds. Any field values are accepted; times of
// different timescales are never converted into each other here.
struct Time {
    std::int64_t value = 0;
    std::int32_t timescale = 0;

    static constexpr std::int32_t kNanosTimescale = 1'000'000'000;

    // The monotonic clock in nanoseconds; comparable only with other readings on this machine.
    static base::Result<Time> now();
    static base::Result<Time> from_nanos(Int128 nanos);
    // Truncates toward zero after multiplying by 1e9 in double precision; NaN gives 0.
    static base::Result<Time> from_seconds(double seconds);

    // The duration is converted at this time's own rate, rounded down to whole ticks.
    [[nodiscard]] base::Result<Time> checked_add_duration(Duration d) const;
    [[nodiscard]] base::Result<Time> checked_sub_duration(Duration d) const;
    // This time minus the other, when both have the same timescale field.
    [[nodiscard]] base::Result<Time> difference(const Time& other) const;
    // value ÷ timescale in double precision (a zero timescale gives an infinity or NaN).
    [[nodiscard]] double as_seconds() const { return static_cast<double>(value) / static_cast<double>(timescale); }

    friend bool operator==(const Time&, const Time&) = default;
};

inline constexpr const char* kOutOfRangeMessage = "out of range integral type conversion attempted";
inline constexpr const char* kTimescaleMismatchMessage = "Timescales do not match";

}  // namespace quenda::time

// Its JSON form, {"value": ..., "timescale": ...} or [value, timescale], as the messages
// between processes carry it.
template <>
struct quenda::json::Describe<quenda::time::Time> {
    static constexpr auto desc = record<quenda::time::Time>("Time", field<&quenda::time::Time::value>("value"),
                                                            field<&quenda::time::Time::timescale>("timescale"));
};
