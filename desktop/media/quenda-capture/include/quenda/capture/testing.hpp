#pragma once

// Test-only replacements for the platform backends. The program never calls these; each
// guard installs its replacement for what is created while it lives and restores the
// previous one when it goes.

#include <memory>
#include <optional>

#include <quenda/capture/capture_handle.hpp>
#include <quenda/capture/permission.hpp>
#include <quenda/capture/source_manager.hpp>
#include <quenda/rt/clock.hpp>

namespace quenda::capture::testing {

// The platform's own enumerations, for a test that replaces only some of them.
SourceBackends platform_source_backends();

class ScopedSourceBackends {
public:
    explicit ScopedSourceBackends(SourceBackends backends);
    ~ScopedSourceBackends();
    ScopedSourceBackends(const ScopedSourceBackends&) = delete;
    ScopedSourceBackends& operator=(const ScopedSourceBackends&) = delete;

private:
    std::optional<SourceBackends> previous_;
};

class ScopedPermissionProvider {
public:
    explicit ScopedPermissionProvider(std::shared_ptr<const PermissionProvider> provider);
    ~ScopedPermissionProvider();
    ScopedPermissionProvider(const ScopedPermissionProvider&) = delete;
    ScopedPermissionProvider& operator=(const ScopedPermissionProvider&) = delete;

private:
    std::shared_ptr<const PermissionProvider> previous_;
};

// The clock that the refresh threads of new source managers sleep on.
class ScopedSourceManagerClock {
public:
    explicit ScopedSourceManagerClock(rt::Clock clock);
    ~ScopedSourceManagerClock();
    ScopedSourceManagerClock(const ScopedSourceManagerClock&) = delete;
    ScopedSourceManagerClock& operator=(const ScopedSourceManagerClock&) = delete;

private:
    rt::Clock previous_;
};

class ScopedSessionGroups {
public:
    explicit ScopedSessionGroups(SessionGroups groups);
    ~ScopedSessionGroups();
    ScopedSessionGroups(const ScopedSessionGroups&) = delete;
    ScopedSessionGroups& operator=(const ScopedSessionGroups&) = delete;

private:
    SessionGroups previous_;
};

}  // namespace quenda::capture::testing
