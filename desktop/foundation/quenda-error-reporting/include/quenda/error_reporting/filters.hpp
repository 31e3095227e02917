#pragma once

#include <optional>

#include <quenda/error_reporting/event.hpp>

namespace quenda::error_reporting {

// True (drop) for an event of the playback service whose exception values mention a
// disconnected channel: the service ends that way whenever the main process goes first.
bool filter_error_event(const Event& event);

// The before-send hook: the event unchanged, or nothing when the filter drops it.
std::optional<Event> before_send(Event event);

}  // namespace quenda::error_reporting
