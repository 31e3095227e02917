#pragma once

// Environments that make reduction exact in tests: a clock standing still and ids counted
// in the order they are taken.

#include <quenda/store/environment.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace quenda::store::testing {

// The clock reads `now`; ids are "id-1", "id-2", ... Copies share the count.
inline Environment fixed_environment(double now = 1700000000.0) {
    auto taken = std::make_shared<std::uint64_t>(0);
    return Environment{[now]() -> base::Result<double> { return now; },
                       [taken] { return "id-" + std::to_string(++*taken); }};
}

// A fixed environment whose clock fails with `message`.
inline Environment broken_clock_environment(std::string message) {
    Environment env = fixed_environment();
    env.clock = [message = std::move(message)]() -> base::Result<double> { return base::fail(message); };
    return env;
}

}  // namespace quenda::store::testing
