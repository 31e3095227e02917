#pragma once

// Everything of the asynchronous runtime kit in one include. The kit follows readiness-based
// futures (poll and waker, future.hpp); dropping a task cancels it (task.hpp).

#include <quenda/rt/async_fd.hpp>
#include <quenda/rt/broadcast.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/future.hpp>
#include <quenda/rt/join.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/oneshot.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/sync.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/rt/thread.hpp>
#include <quenda/rt/time.hpp>
