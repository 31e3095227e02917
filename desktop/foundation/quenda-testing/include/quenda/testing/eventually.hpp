#pragma once

// Waiting in a test for what other threads and processes do. The limit only turns a hang into
// a failure that says what was waited for (the caller's message) before ctest's timeout kills
// the test silently; no test passes or fails by how long something took.

#include <chrono>
#include <functional>

namespace quenda::testing {

// Long enough for any loaded machine to get there, short of ctest's timeout.
inline constexpr std::chrono::seconds kWaitLimit{60};

// Polls `condition` on the calling thread until it holds; false once `limit` has passed.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = kWaitLimit);

}  // namespace quenda::testing
