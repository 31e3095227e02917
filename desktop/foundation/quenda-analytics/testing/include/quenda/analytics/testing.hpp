#pragma once

#include <quenda/analytics/event.hpp>
#include <quenda/base/error.hpp>
#include <quenda/rt/mpsc.hpp>

namespace quenda::analytics::testing {

// Publishes a fresh event queue as the process's analytics queue and hands back its
// receiving end, so a test reads what the code under test sends. Once per process (the
// queue is never replaced): fails when analytics already runs.
base::Result<rt::mpsc::Receiver<AnalyticsEvent>> capture_events();

}  // namespace quenda::analytics::testing
