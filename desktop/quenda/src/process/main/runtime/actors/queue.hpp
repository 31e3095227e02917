#pragma once

// Queuing a request on an actor's bounded queue, waiting for room: the one failure is the
// queue's closed-channel error. The command queue, which every actor may feed, is declared here
// too, so that an actor queues commands without knowing the command actor.

#include <quenda/base/error.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/commands.hpp>

#include <cstddef>
#include <utility>

namespace quenda::process::main::runtime::actors {

// Shared by every sender of the process.
inline constexpr std::size_t kCommandQueueCapacity = 10000;

using CommandSender = rt::mpsc::Sender<store::GenericCommand>;
using CommandReceiver = rt::mpsc::Receiver<store::GenericCommand>;

template <class T>
rt::Task<base::Status> queue_request(rt::mpsc::Sender<T> requests, T request) {
    auto sending = requests.send(std::move(request));
    auto sent = co_await sending;
    if (!sent) co_return std::unexpected(sent.error().to_error());
    co_return base::Status{};
}

// Queues one command, waiting for room; "channel closed" when the queue is.
[[nodiscard]] inline rt::Task<base::Status> send_command(CommandSender commands, store::GenericCommand command) {
    return queue_request(std::move(commands), std::move(command));
}

// How a closed channel's end of an actor is said: once the quit has begun, the channels closing is
// how the actors are stopped (INFO); before, a channel that closes is a fault (ERROR).
[[nodiscard]] inline quenda::log::Level channel_end_level(const rt::CancellationToken& quitting) {
    return quitting.is_cancelled() ? quenda::log::Level::Info : quenda::log::Level::Error;
}

}  // namespace quenda::process::main::runtime::actors
