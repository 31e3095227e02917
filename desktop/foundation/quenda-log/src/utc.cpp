/*
 * Converts Unix seconds to a UTC date and time and formats the result, using integer arithmetic
 * alone. The seconds are split into a day number and a second of the day, both rounded so that
 * times before 1970 work, and the day number is then mapped to a calendar date.
 */
#include <quenda/log/utc.hpp>

#include <fmt/format.h>

namespace quenda::log {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Built-in division truncates towards zero, which would put second -1 on day 0; this gives day -1.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace

std::optional<UtcDateTime> utc_from_unix_seconds(std::int64_t seconds) {
    const std::int64_t days = floor_div(seconds, kSecondsPerDay);
    // From the remainder, not from days * kSecondsPerDay, which overflows near the lowest id.
    const std::int64_t rest = seconds % kSecondsPerDay;
    // Second -1 leaves the remainder -1, which becomes 86399, or 23:59:59 on 1969-12-31.
    const auto seconds_of_day = static_cast<std::uint32_t>(rest < 0 ? rest + kSecondsPerDay : rest);
    // Days to civil date over 400-year eras (Howard Hinnant's algorithm), in 64 bits.
    const std::int64_t z = days + 719468;
    // The shift by 719468 makes years start on 1 March, so a leap day falls at the end. Day 0
    // gives era 4, doe 135080, yoe 369, doy 306 and mp 10, which is 1 January; the last step adds
    // a year for January and February, making 1970.
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    if (year < kMinYear || year > kMaxYear) return std::nullopt;
    return UtcDateTime{year, month, day, seconds_of_day};
}

std::string format_time_of_day(std::uint32_t s) {
    return fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

std::string format_utc_date_time(const UtcDateTime& v) {
    std::string year;
    // The sign is written apart from the padded number, so -5 becomes "-0005"; 12345 becomes
    // "+12345".
    if (v.year < 0) year = fmt::format("-{:04}", -v.year);
    else if (v.year > 9999) year = fmt::format("+{}", v.year);
    else year = fmt::format("{:04}", v.year);
    return fmt::format("{}-{:02}-{:02} {} UTC", year, v.month, v.day, format_time_of_day(v.seconds_of_day));
}

}  // namespace quenda::log
