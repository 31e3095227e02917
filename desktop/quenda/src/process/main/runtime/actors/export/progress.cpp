/*
 * Estimates the time an export has left, taking the rest to go at the average pace so far.
 */
#include "process/main/runtime/actors/export/progress.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdint>

namespace quenda::process::main::runtime::actors::export_ {

std::optional<std::string> export_progress_message(rt::Instant started, double progress, const rt::Clock& clock) {
    if (!(progress > 0.0 && progress < 1.0)) return std::nullopt;
    const double elapsed = std::chrono::duration<double>(clock.now() - started).count();
    // 30 seconds at 0.25 make 120 in all, so 90 remain: "About 1 mins left (25%)", as the minutes
    // are cut, not rounded.
    const double remaining = elapsed / progress - elapsed;
    if (!(remaining > 0.0)) return std::nullopt;
    // Whole seconds of the remaining time rounded to the nanosecond; a time beyond what a
    // duration holds gives no text.
    double whole = std::floor(remaining);
    // 59.9999999999 becomes 60 here and reads as a minute; floor alone would give 59.
    if (std::round((remaining - whole) * 1e9) >= 1e9) whole += 1.0;
    if (!(whole < 18446744073709551616.0)) return std::nullopt;
    const auto seconds = static_cast<std::uint64_t>(whole);
    const std::string text =
        seconds > 59 ? fmt::format("About {} mins left", seconds / 60) : std::string("Less than a minute left");
    const auto percent = static_cast<std::int64_t>(std::round(progress * 100.0));
    return fmt::format("{} ({}%)", text, percent);
}

}  // namespace quenda::process::main::runtime::actors::export_
