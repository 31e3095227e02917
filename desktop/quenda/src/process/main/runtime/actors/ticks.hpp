#pragma once

// The loop of an actor that works on a period and on request: `work(requested)` runs at each
// tick of `ticks` (false) and at each request (true), one at a time, until every request
// handle is gone (success) or the work fails (its error).

#include <quenda/base/error.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/rt/time.hpp>

#include <utility>
#include <variant>

namespace quenda::process::main::runtime::actors {

template <class Request, class Work>
rt::Task<base::Status> on_each_tick_or_request(rt::Interval& ticks, rt::mpsc::Receiver<Request>& requests, Work work) {
    for (;;) {
        // Named first: the co_await rule (CONTRIBUTING.md).
        auto tick = ticks.tick();
        auto next = requests.recv();
        auto either = rt::select(tick, next);
        auto event = co_await either;
        if (event.index() == 1 && !std::get<1>(event)) co_return base::Status();
        auto working = work(event.index() == 1);
        if (auto done = co_await std::move(working); !done) co_return done;
    }
}

}  // namespace quenda::process::main::runtime::actors
