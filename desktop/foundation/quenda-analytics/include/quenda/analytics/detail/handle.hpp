#pragma once

#include <quenda/analytics/event.hpp>
#include <quenda/rt/mpsc.hpp>

namespace quenda::analytics::detail {

// Puts the queue's sending end in the process-wide cell; false when the cell already holds
// one (the given sender is then dropped).
bool publish_event_sender(rt::mpsc::Sender<AnalyticsEvent> sender);

}  // namespace quenda::analytics::detail
