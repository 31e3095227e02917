#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenda::analytics {

// One queued event: the full name ("desktop." and the caller's name) and the caller's
// properties in the caller's order, repeated keys included.
struct AnalyticsEvent {
    std::string name;
    std::vector<std::pair<std::string, std::string>> properties;
    friend bool operator==(const AnalyticsEvent&, const AnalyticsEvent&) = default;
};

inline constexpr std::size_t EVENT_QUEUE_CAPACITY = 1000;
inline constexpr std::size_t MAX_BATCH_SIZE = 100;

}  // namespace quenda::analytics
