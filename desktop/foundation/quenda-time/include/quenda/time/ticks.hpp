#pragma once

#include <quenda/time/time.hpp>

#include <cstdint>
#include <string>

namespace quenda::time {

// Timeline time in ticks of 1/10000 second; negative counts are allowed.
struct Ticks {
    static constexpr std::int64_t kPerSecond = 10000;

    std::int64_t value = 0;

    // The count and its seconds: "12345 (1.2345s)".
    [[nodiscard]] std::string diagnostic_text() const;
    // The seconds: "1.2345s", "2s".
    [[nodiscard]] std::string display_text() const;

    friend auto operator<=>(const Ticks&, const Ticks&) = default;
};

// Rounds to the nearest tick, halves away from zero; saturates at the 64-bit bounds, NaN gives 0.
std::int64_t seconds_to_ticks(double seconds);
// Ticks as the seconds the state stores.
[[nodiscard]] constexpr double ticks_to_seconds(std::int64_t ticks) {
    return static_cast<double>(ticks) / static_cast<double>(Ticks::kPerSecond);
}
std::int64_t duration_to_ticks(Duration d);

}  // namespace quenda::time
