#pragma once

// Product analytics: any thread queues events without waiting; the event thread batches
// them and posts them to the analytics service once per flush interval.

#include <chrono>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <quenda/analytics/event.hpp>
#include <quenda/base/error.hpp>

namespace quenda::analytics {

struct AnalyticsConfig {
    std::chrono::nanoseconds flush_interval = std::chrono::seconds(1);  // must not be zero
    std::string app_version;
    bool log_only = false;
    // Where batches go: the service's origin and the project key. Either one empty makes the
    // event thread log and drop events as in log-only mode.
    std::string service_address;
    std::string project_key;
};

using Property = std::pair<std::string_view, std::string_view>;

// Starts the event thread and publishes the queue; "Analytics already initialized" when an
// earlier call did (this call's thread then ends by itself), "Failed to start event thread".
base::Status init(AnalyticsConfig config);

// Offers one event to the queue, or logs why it cannot; never waits, never fails.
void send_event(std::string_view name, std::span<const Property> properties);
inline void send_event(std::string_view name, std::initializer_list<Property> properties = {}) {
    send_event(name, std::span<const Property>(properties.begin(), properties.size()));
}

}  // namespace quenda::analytics
