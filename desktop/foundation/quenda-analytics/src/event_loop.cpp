/*
 * Runs the consumer side of the event queue as one coroutine that waits for either an event or a
 * tick. Events only go into a local buffer; ticks do the sending, so a burst leaves as one batch.
 * A failed batch stays in the buffer and is tried again on a later tick, once the backoff has
 * passed.
 */
#include <quenda/analytics/event_loop.hpp>

#include <cmath>
#include <deque>
#include <limits>
#include <optional>

#include <quenda/base/fatal.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/time.hpp>

namespace quenda::analytics {

namespace {

constexpr std::string_view kEventLoopTarget = "quenda_analytics";

// 2^failures whole seconds, saturating.
std::uint64_t backoff_seconds(std::uint32_t failures) {
    const double wait = std::pow(2.0, static_cast<double>(failures));
    // The bound is 2^64, reached at 64 failures; converting a double that large to the integer
    // type would be undefined.
    if (wait >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(wait);
}

}  // namespace

rt::Task<void> run_event_loop(EventLoopArgs args) {
    auto client = AnalyticsClient::create(std::move(args.defaults), std::move(args.delivery));
    if (!client) base::fatal("Failed to create PostHog client: " + client.error().message());

    const rt::Clock clock = rt::current_clock();
    rt::Interval ticks(args.flush_interval, rt::MissedTickBehavior::Delay, clock);
    std::deque<AnalyticsEvent> pending;
    std::size_t dropped = 0;  // received but pushed out by the buffer's bound
    std::uint32_t consecutive_failures = 0;
    std::optional<rt::Instant> last_failure;

    for (;;) {
        auto next = co_await rt::select(args.event_receiver.recv(), ticks.tick());
        if (next.index() == 0) {
            std::optional<AnalyticsEvent>& event = std::get<0>(next);
            // An empty result means the queue is closed; whatever is still in pending is not sent.
            if (!event) co_return;
            if (args.log_only) {
                QLOG_DEBUG(kEventLoopTarget, "Received event: '{}'", event->name);
                continue;
            }
            pending.push_back(std::move(*event));
            if (pending.size() > kMaxPendingEvents) {
                pending.pop_front();
                ++dropped;
            }
            continue;
        }

        if (pending.empty() || args.log_only) continue;
        if (last_failure) {
            // Whole seconds, rounded down: after two failures the wait is 4 s, and 3.9 s counts as
            // 3, so the tick is skipped. A negative value is raised to 0 because the unsigned cast
            // would make it huge and end the wait.
            const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - *last_failure).count();
            if (static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)) < backoff_seconds(consecutive_failures)) continue;
        }
        // Keeps the newest 100. With 1,000 buffered and 50 pushed out earlier, the warning says
        // 1050.
        if (pending.size() + dropped > MAX_BATCH_SIZE) {
            QLOG_WARN(kEventLoopTarget, "Buffer size exceeded max batch size, trimming events: {}", pending.size() + dropped);
            while (pending.size() > MAX_BATCH_SIZE) pending.pop_front();
            dropped = 0;
        }
        // New events wait in the queue during this call, so pending holds just what was sent when
        // it is cleared.
        auto sent = co_await client->send_batch(pending);
        if (sent) {
            pending.clear();
            consecutive_failures = 0;
            last_failure.reset();
        } else {
            QLOG_WARN(kEventLoopTarget, "Failed to send events: {}", sent.error().message());
            ++consecutive_failures;
            last_failure = clock.now();
        }
    }
}

}  // namespace quenda::analytics
