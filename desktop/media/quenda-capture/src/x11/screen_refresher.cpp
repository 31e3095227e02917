#include "screen_refresher.hpp"

#include <chrono>

#include <quenda/capture/x11_testing.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/thread.hpp>
#include <quenda/rt/time.hpp>

namespace quenda::capture::x11 {

namespace {

constexpr auto kRefresherTarget = "quenda_capture::windows::capture::screen::refresher";
constexpr auto kPass = std::chrono::seconds(1);
constexpr auto kIdle = std::chrono::seconds(2);

struct ClockSlot {
    std::mutex mutex;
    rt::Clock clock = rt::Clock::real();
};
ClockSlot& clock_slot() {
    static ClockSlot slot;
    return slot;
}

struct RefreshLoop {
    std::string source_id;
    std::function<base::Status()> refresh;
    rt::CancellationToken stop;
    std::shared_ptr<LastActive> last_active;
    rt::Clock clock;

    void operator()() {
        std::optional<rt::Instant> last_refresh;
        while (true) {
            (void)rt::blocking_wait(rt::select_biased(stop.cancelled(), rt::sleep(kPass, clock)));
            if (stop.is_cancelled()) {
                QLOG_DEBUG(kRefresherTarget, "Refresher thread should stop, terminating...");
                return;
            }
            std::optional<float> elapsed;
            {
                std::unique_lock lock(last_active->mutex, std::try_to_lock);
                if (!lock.owns_lock()) {
                    QLOG_WARN(kRefresherTarget, "Unable to lock last active mutex in refresher thread, skipping refresh...");
                    continue;
                }
                const rt::Instant now = clock.now();
                if (last_refresh && now - *last_refresh < kIdle) {
                    // refreshed less than 2 whole seconds ago
                } else if (!last_active->instant) {
                    elapsed = -1.0f;
                } else if (now - *last_active->instant > kIdle) {
                    elapsed = std::chrono::duration<float>(now - *last_active->instant).count();
                }
            }
            if (!elapsed) continue;
            last_refresh = clock.now();
            QLOG_WARN(kRefresherTarget, "Detected screen stream inactivity for source {} (elapsed {}s), refreshing...",
                      source_id, *elapsed);
            if (auto done = refresh(); !done) QLOG_ERROR(kRefresherTarget, "Failed to refresh screen: {}", done.error().detailed());
        }
    }
};

}  // namespace

rt::Clock screen_capture_clock() {
    std::lock_guard lock(clock_slot().mutex);
    return clock_slot().clock;
}

base::Result<std::unique_ptr<ScreenRefresher>> ScreenRefresher::start(std::string source_id,
                                                                      std::function<base::Status()> refresh) {
    auto last_active = std::make_shared<LastActive>();
    rt::CancellationToken stop;
    rt::Clock clock = screen_capture_clock();
    auto thread = rt::spawn_thread({.name = "screen-capture-refresher"},
                                   RefreshLoop{std::move(source_id), std::move(refresh), stop, last_active, clock});
    if (!thread) return std::unexpected(std::move(thread.error()));
    return std::unique_ptr<ScreenRefresher>(new ScreenRefresher(std::move(last_active), std::move(stop), clock));
}

ScreenRefresher::~ScreenRefresher() { stop_.cancel(); }

void ScreenRefresher::note_activity() {
    std::unique_lock lock(last_active_->mutex, std::try_to_lock);
    if (lock.owns_lock()) last_active_->instant = clock_.now();
}

}  // namespace quenda::capture::x11

namespace quenda::capture::testing {

ScopedScreenCaptureClock::ScopedScreenCaptureClock(rt::Clock clock) : previous_(rt::Clock::real()) {
    auto& slot = x11::clock_slot();
    std::lock_guard lock(slot.mutex);
    previous_ = std::exchange(slot.clock, std::move(clock));
}

ScopedScreenCaptureClock::~ScopedScreenCaptureClock() {
    auto& slot = x11::clock_slot();
    std::lock_guard lock(slot.mutex);
    slot.clock = std::move(previous_);
}

}  // namespace quenda::capture::testing
