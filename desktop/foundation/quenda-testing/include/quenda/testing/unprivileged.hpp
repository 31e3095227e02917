#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quenda::testing {

// The ids of an unprivileged account ("nobody" on most systems).
inline constexpr unsigned kUnprivilegedId = 65534;

// Runs `body` in a forked child that first gives up every privilege (no supplementary
// groups, group and user kUnprivilegedId) and returns the text the body returned. Lets a
// test that runs as root see what a plain user meets: a folder it may not read, a process
// it may not signal. Must be called as root from a test with no other threads. Fails the
// current test and returns nothing when the child cannot switch or does not finish.
std::optional<std::string> run_unprivileged(const std::function<std::string()>& body);

}  // namespace quenda::testing
