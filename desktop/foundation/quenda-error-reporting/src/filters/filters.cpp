#include <quenda/error_reporting/filters.hpp>

#include <quenda/log/log.hpp>

namespace quenda::error_reporting {

namespace {

constexpr std::string_view kFiltersTarget = "quenda_error_reporting::filters";

}  // namespace

bool filter_error_event(const Event& event) {
    bool disconnected = false;
    for (const auto& record : event.exceptions) {
        if (record.value && record.value->find("channel disconnected") != std::string::npos) {
            disconnected = true;
            break;
        }
    }
    const auto service = event.tags.find("service");
    if (service == event.tags.end()) return false;
    if (service->second != "playback" || !disconnected) return false;
    QLOG_WARN(kFiltersTarget, "Discarding error: playback channel disconnected");
    return true;
}

std::optional<Event> before_send(Event event) {
    if (filter_error_event(event)) return std::nullopt;
    return event;
}

}  // namespace quenda::error_reporting
