#pragma once

// Test-only: the clock that new screen sessions (pacing, statistics), their refreshers and the
// cursor capture's movement throttle read, so tests drive them without waiting.

#include <quenda/rt/clock.hpp>

namespace quenda::capture::testing {

class ScopedScreenCaptureClock {
public:
    explicit ScopedScreenCaptureClock(rt::Clock clock);
    ~ScopedScreenCaptureClock();
    ScopedScreenCaptureClock(const ScopedScreenCaptureClock&) = delete;
    ScopedScreenCaptureClock& operator=(const ScopedScreenCaptureClock&) = delete;

private:
    rt::Clock previous_;
};

}  // namespace quenda::capture::testing
