#pragma once

// The turn loop shared by the services that drive a playback session for the main process (the
// project preview and the media player): one task waits on the termination, the main process's
// messages and the session's events, and hands each to its handler until one of them ends or a
// handler fails.

#include <string_view>
#include <utility>

#include <quenda/base/error.hpp>
#include <quenda/log/log.hpp>
#include <quenda/playback/session.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/task.hpp>

namespace quenda::service {

// `who` names the service in the debug lines ("Playback", "Player"). Each handler takes the
// message or event and returns the turn's status; a failed status ends the loop with it.
template <class Connection, class OnMessage, class OnEvent>
rt::Task<base::Status> run_session_loop(const char* target, std::string_view who, Connection* connection,
                                        rt::mpsc::Receiver<::quenda::playback::PlaybackEvent>* events,
                                        rt::CancellationToken termination, OnMessage on_message, OnEvent on_event) {
    auto cancelled = termination.cancelled();
    for (;;) {
        // A real suspension per turn keeps a busy loop from growing the stack in unoptimised
        // builds.
        co_await rt::yield_now();
        auto woken = co_await rt::select(cancelled, connection->receive(), events->recv());
        base::Status handled;
        switch (woken.index()) {
            case 0:
                QLOG_DEBUG(target, "{} handler cancelled", who);
                co_return base::Status{};
            case 1: {
                auto& message = std::get<1>(woken);
                if (!message) {
                    QLOG_DEBUG(target, "{} handler terminated", who);
                    co_return base::Status{};
                }
                handled = co_await on_message(std::move(*message));
                break;
            }
            default: {
                auto& event = std::get<2>(woken);
                if (!event) {
                    QLOG_DEBUG(target, "{} session terminated", who);
                    co_return base::Status{};
                }
                handled = co_await on_event(std::move(*event));
                break;
            }
        }
        if (!handled) co_return handled;
    }
}

}  // namespace quenda::service
