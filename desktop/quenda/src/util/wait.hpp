#pragma once

// Waiting until the application state reaches a point: a condition is run again and again,
// with a pause between runs, until it yields a value, fails, or the time-out has passed.
// The pause is a sleep on the runtime's clock, so no thread is held and tests use the
// manual clock.

#include <quenda/base/error.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/rt/time.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

namespace quenda::util::wait {

inline constexpr rt::Duration kPollInterval = std::chrono::milliseconds(100);

// "Unable to wait for condition, timed out".
[[nodiscard]] base::Error timed_out();

// One run of a condition: a value (done), nothing (not yet), or an error (done, failed).
template <class T>
using Condition = std::function<rt::Task<base::Result<std::optional<T>>>()>;

// The deadline is tested before each run, never during one: a run that starts in time may
// finish late and its value counts. A time-out of zero fails before the first run.
template <class T>
rt::Task<base::Result<T>> wait_for_condition(Condition<T> condition, rt::Duration timeout) {
    const rt::Clock clock = rt::current_clock();
    const rt::Instant start = clock.now();
    for (;;) {
        if (clock.now() - start >= timeout) co_return std::unexpected(timed_out());
        auto run = condition();
        base::Result<std::optional<T>> outcome = co_await std::move(run);
        if (!outcome) co_return std::unexpected(std::move(outcome.error()));
        if (*outcome) co_return std::move(**outcome);
        auto pause = rt::sleep(kPollInterval, clock);
        co_await std::move(pause);
    }
}

// As wait_for_condition, unless `stop` is cancelled first: nothing then, and the wait is
// dropped (its condition runs no more).
template <class T>
rt::Task<std::optional<base::Result<T>>> wait_for_condition_unless(Condition<T> condition, rt::Duration timeout,
                                                                   rt::CancellationToken stop) {
    auto waiting = rt::spawn(wait_for_condition(std::move(condition), timeout));
    auto stopped = stop.cancelled();
    auto either = rt::select_biased(stopped, waiting);
    auto event = co_await std::move(either);
    if (event.index() == 0) {
        waiting.abort();
        co_return std::nullopt;
    }
    auto& joined = std::get<1>(event);
    if (!joined) co_return base::Result<T>(std::unexpected(base::Error("background task failed")));
    co_return std::move(*joined);
}

}  // namespace quenda::util::wait
