#pragma once

// Queuing a request on an actor's bounded queue, waiting for room: the one failure is the
// queue's closed-channel error.

#include <quenda/base/error.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/task.hpp>

#include <utility>

namespace quenda::process::main::runtime::actors {

template <class T>
rt::Task<base::Status> queue_request(rt::mpsc::Sender<T> requests, T request) {
    auto sending = requests.send(std::move(request));
    auto sent = co_await sending;
    if (!sent) co_return std::unexpected(sent.error().to_error());
    co_return base::Status{};
}

}  // namespace quenda::process::main::runtime::actors
