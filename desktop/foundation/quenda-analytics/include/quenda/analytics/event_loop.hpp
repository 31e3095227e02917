#pragma once

#include <chrono>

#include <quenda/analytics/client.hpp>
#include <quenda/analytics/event.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/task.hpp>

namespace quenda::analytics {

// At most this many events wait in the loop's buffer; older ones beyond it are dropped but
// still counted in the trim warning.
inline constexpr std::size_t kMaxPendingEvents = 1000;

struct EventLoopArgs {
    DefaultProperties defaults;
    std::chrono::nanoseconds flush_interval = std::chrono::seconds(1);
    rt::mpsc::Receiver<AnalyticsEvent> event_receiver;
    bool log_only = false;
    Delivery delivery;
};

// Buffers events and sends them on every tick of the flush interval (on the current
// runtime's clock), backing off after failures; returns once the queue is closed.
rt::Task<void> run_event_loop(EventLoopArgs args);

}  // namespace quenda::analytics
