#include "registry.hpp"

#include <mutex>
#include <optional>
#include <string>

#include <quenda/capture/screen_source.hpp>
#include <quenda/capture/testing.hpp>

#include "camera/camera_session.hpp"
#include "pulse/microphone_session.hpp"
#include "pulse/microphone_source.hpp"
#include "v4l2/v4l2_camera.hpp"
#include "x11/cursor_capture.hpp"
#include "x11/screen_session.hpp"

namespace quenda::capture {

namespace {

class GrantAll final : public PermissionProvider {
public:
    bool camera() const override { return true; }
    bool microphone() const override { return true; }
    bool screen_capture() const override { return true; }
};

// A cursor capture over no area sends nothing, so it has nothing to run.
class IdleCursorCapture final : public CursorCapture {
public:
    base::Status start() override { return {}; }
    base::Status stop() override { return {}; }
};

SourceBackends default_backends() {
    return {pulse::make_microphone_enumerator(), v4l2::make_camera_enumerator(), make_screen_enumerator()};
}

SessionGroups default_groups() {
    return {
        pulse::create_microphone_sessions,
        camera::start_camera_sessions,
        x11::start_screen_sessions,
        [](const CaptureConfiguration& c, CursorSender sender) -> base::Result<std::unique_ptr<CursorCapture>> {
            if (c.screens.empty()) return std::make_unique<IdleCursorCapture>();
            return x11::create_cursor_capture(c, std::move(sender));
        },
    };
}

struct Registry {
    std::mutex mutex;
    // Empty: every source manager gets backends of its own (each warns once on its own).
    std::optional<SourceBackends> backends;
    std::shared_ptr<const PermissionProvider> permissions = std::make_shared<GrantAll>();
    rt::Clock clock = rt::Clock::real();
    SessionGroups groups = default_groups();
};

Registry& registry() {
    static Registry instance;
    return instance;
}

template <class T>
T swap_in(T Registry::*member, T value) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::swap(r.*member, value);
    return value;
}

template <class T>
T read(T Registry::*member) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.*member;
}

}  // namespace

namespace detail {
SourceBackends source_backends() {
    auto backends = read(&Registry::backends);
    return backends ? std::move(*backends) : default_backends();
}
std::shared_ptr<const PermissionProvider> permission_provider() { return read(&Registry::permissions); }
rt::Clock source_manager_clock() { return read(&Registry::clock); }
SessionGroups session_groups() { return read(&Registry::groups); }
}  // namespace detail

namespace testing {

SourceBackends platform_source_backends() { return default_backends(); }

ScopedSourceBackends::ScopedSourceBackends(SourceBackends backends)
    : previous_(swap_in(&Registry::backends, std::optional<SourceBackends>(std::move(backends)))) {}
ScopedSourceBackends::~ScopedSourceBackends() { swap_in(&Registry::backends, std::move(previous_)); }

ScopedPermissionProvider::ScopedPermissionProvider(std::shared_ptr<const PermissionProvider> provider)
    : previous_(swap_in(&Registry::permissions, std::move(provider))) {}
ScopedPermissionProvider::~ScopedPermissionProvider() { swap_in(&Registry::permissions, std::move(previous_)); }

ScopedSourceManagerClock::ScopedSourceManagerClock(rt::Clock clock)
    : previous_(swap_in(&Registry::clock, std::move(clock))) {}
ScopedSourceManagerClock::~ScopedSourceManagerClock() { swap_in(&Registry::clock, std::move(previous_)); }

ScopedSessionGroups::ScopedSessionGroups(SessionGroups groups)
    : previous_(swap_in(&Registry::groups, std::move(groups))) {}
ScopedSessionGroups::~ScopedSessionGroups() { swap_in(&Registry::groups, std::move(previous_)); }

}  // namespace testing

}  // namespace quenda::capture
