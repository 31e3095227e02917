/*
 * Makes an event channel, offers its sender as the process-wide one, and returns the receiver only
 * when that offer is accepted.
 */
#include <quenda/analytics/testing.hpp>

#include <quenda/analytics/detail/handle.hpp>

namespace quenda::analytics::testing {

base::Result<rt::mpsc::Receiver<AnalyticsEvent>> capture_events() {
    auto [sender, receiver] = rt::mpsc::channel<AnalyticsEvent>(EVENT_QUEUE_CAPACITY);
    if (!detail::publish_event_sender(std::move(sender))) return base::fail("Analytics already initialized");
    return std::move(receiver);
}

}  // namespace quenda::analytics::testing
