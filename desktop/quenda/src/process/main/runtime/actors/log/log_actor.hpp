#pragma once

// The logs dialog's service on the custom protocol: "list_log_sessions" lists the sessions
// on disk, "get_logs/<id>" reads every record of one session. Each request finds the
// directory, the sessions and the reader afresh; nothing is kept between requests.

#include <quenda/rt/clock.hpp>
#include <quenda/window/resource.hpp>

#include <string_view>

namespace quenda::process::main::runtime::actors::log {

inline constexpr std::string_view kListLogSessions = "list_log_sessions";
inline constexpr std::string_view kGetLogs = "get_logs";
// How long a live session is followed before the records so far are answered.
inline constexpr rt::Duration kLiveSessionWait = std::chrono::seconds(1);

class LogActor : public quenda::window::ResourceHandler {
public:
    // The clock times the wait on a live session.
    explicit LogActor(rt::Clock clock = rt::Clock::real()) : clock_(std::move(clock)) {}

    [[nodiscard]] bool can_handle(const quenda::window::ResourceRequest& request) const override;
    [[nodiscard]] rt::Task<quenda::window::ResourceResult<quenda::window::ResourceResponse>> handle(
        quenda::window::ResourceRequest request) const override;

private:
    rt::Clock clock_;
};

}  // namespace quenda::process::main::runtime::actors::log
