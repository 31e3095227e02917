#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quenda::log {

// A UTC calendar date and time of day in whole seconds, proleptic Gregorian.
struct UtcDateTime {
    std::int64_t year = 1970;
    unsigned month = 1;  // 1..12
    unsigned day = 1;    // 1..31
    std::uint32_t seconds_of_day = 0;
    friend bool operator==(const UtcDateTime&, const UtcDateTime&) = default;
};

// The years a date may have; instants outside have no calendar date here.
inline constexpr std::int64_t kMinYear = -262143;
inline constexpr std::int64_t kMaxYear = 262142;

// Seconds since the Unix epoch as a UTC date and time; nothing outside the year range.
std::optional<UtcDateTime> utc_from_unix_seconds(std::int64_t seconds);

// "HH:MM:SS".
std::string format_time_of_day(std::uint32_t seconds_of_day);

// "YYYY-MM-DD HH:MM:SS UTC"; years outside 0..9999 carry a sign ("+10000", "-0001").
std::string format_utc_date_time(const UtcDateTime& value);

}  // namespace quenda::log
