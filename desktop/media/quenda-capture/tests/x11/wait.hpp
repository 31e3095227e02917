#pragma once

// Waiting in tests for what capture threads publish. The limits only guard against a hung
// thread; nothing here waits for time to pass.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <quenda/capture/capture_source.hpp>
#include <quenda/rt/broadcast.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/time.hpp>

namespace quenda::capture::x11::testing {

// The next item, or nothing when none comes within the limit or the channel closed.
template <class T>
std::optional<T> next(rt::broadcast::Receiver<T>& rx, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto got = rt::blocking_wait(rt::select_biased(rx.recv(), rt::sleep(limit, rt::Clock::real())));
    if (got.index() != 0) return std::nullopt;
    auto& value = std::get<0>(got);
    if (!value) return std::nullopt;
    return std::move(*value);
}

inline SourceRef find_source(const std::vector<SourceRef>& sources, const std::string& id) {
    for (const auto& s : sources)
        if (s->id() == id) return s;
    return nullptr;
}

}  // namespace quenda::capture::x11::testing
