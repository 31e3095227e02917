#pragma once

#include <quenda/rt/clock.hpp>

#include <optional>
#include <string>

namespace quenda::process::main::runtime::actors::export_ {

// "About 3 mins left (25%)" or "Less than a minute left (50%)", from the time since
// `started` on `clock` and the fraction done; nothing for a progress outside (0, 1), NaN
// included, or when no time is left or the time left is beyond a duration's range.
[[nodiscard]] std::optional<std::string> export_progress_message(rt::Instant started, double progress,
                                                                 const rt::Clock& clock = rt::current_clock());

}  // namespace quenda::process::main::runtime::actors::export_
