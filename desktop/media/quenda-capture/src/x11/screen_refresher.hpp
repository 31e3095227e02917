#pragma once

// Keeps an idle screen stream delivering: when no frame came for more than 2 seconds, the
// refresher asks its session for one grab, at most once per 2 seconds.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <quenda/base/error.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/clock.hpp>

namespace quenda::capture::x11 {

// The clock of refreshers and cursor throttles made from now on (the real one unless a test
// installed another).
rt::Clock screen_capture_clock();

struct LastActive {
    std::mutex mutex;
    std::optional<rt::Instant> instant;
};

class ScreenRefresher {
public:
    // `refresh` runs on the refresher thread and asks the session for one grab.
    static base::Result<std::unique_ptr<ScreenRefresher>> start(std::string source_id,
                                                                std::function<base::Status()> refresh);
    // Stops the thread without waiting for it.
    ~ScreenRefresher();

    // A frame arrived: never waits for the lock, a busy one skips this update.
    void note_activity();

private:
    ScreenRefresher(std::shared_ptr<LastActive> last_active, rt::CancellationToken stop, rt::Clock clock)
        : last_active_(std::move(last_active)), stop_(std::move(stop)), clock_(std::move(clock)) {}
    std::shared_ptr<LastActive> last_active_;
    rt::CancellationToken stop_;
    rt::Clock clock_;
};

}  // namespace quenda::capture::x11
