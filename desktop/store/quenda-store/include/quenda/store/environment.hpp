#pragma once

// What a reducer may read from outside the state: the wall clock and fresh ids. Reducers
// take both from here and from nowhere else, so that a command reduced twice under equal
// environments gives equal patches.

#include <quenda/base/error.hpp>

#include <functional>
#include <string>

namespace quenda::store {

struct Environment {
    // Seconds since the Unix epoch; an error when the clock cannot be read.
    std::function<base::Result<double>()> clock;
    // An id no node of the state holds yet.
    std::function<std::string()> new_id;

    // The wall clock and random version-4 UUIDs.
    [[nodiscard]] static const Environment& system();
};

// The wall clock in seconds since the Unix epoch (whole seconds plus nanoseconds / 1e9);
// an error when the clock reads earlier than the epoch.
[[nodiscard]] base::Result<double> wall_clock_seconds();

}  // namespace quenda::store
