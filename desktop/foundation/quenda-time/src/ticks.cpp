#include <quenda/base/number_format.hpp>
#include <quenda/time/ticks.hpp>

#include <cmath>
#include <limits>

namespace quenda::time {

std::int64_t seconds_to_ticks(double seconds) {
    const double rounded = std::round(seconds * 10000.0);
    if (std::isnan(rounded)) return 0;
    if (rounded >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
    if (rounded < -0x1p63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(rounded);
}

std::int64_t duration_to_ticks(Duration d) {
    return seconds_to_ticks(static_cast<double>(d.seconds) + static_cast<double>(d.nanos) / 1e9);
}

std::string Ticks::diagnostic_text() const {
    return std::to_string(value) + " (" + display_text() + ")";
}

std::string Ticks::display_text() const {
    return base::format_plain_shortest(ticks_to_seconds(value)) + "s";
}

}  // namespace quenda::time
