/*
 * Supplies the real clock and id generator behind the environment that commands take their time
 * and fresh ids from.
 */
#include <quenda/store/environment.hpp>

#include <quenda/base/uuid.hpp>

#include <chrono>

namespace quenda::store {

base::Result<double> wall_clock_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return base::fail("The system clock reads earlier than the Unix epoch");
    // Splits before converting to double: 12.25 s gives 12 seconds and 250000000 ns, which add up
    // to 12.25.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
    return static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9;
}

const Environment& Environment::system() {
    static const Environment environment{&wall_clock_seconds, &base::new_uuid_v4};
    return environment;
}

}  // namespace quenda::store
