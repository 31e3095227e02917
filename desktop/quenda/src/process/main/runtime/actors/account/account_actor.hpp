#pragma once

// The account actor: keeps the login session of the account API and the store's `Account`
// node in step with it. It loads the stored session at start, logs in with a token, logs
// out, refreshes the profile, and starts feedback reports. The session never reaches a log
// line, an error or a debug text, and is stored only in protected form.
//
// A token is taken only inside a sign-in window: the login-URL request opens one for 15
// minutes before it opens the page, so a link that merely carries a token cannot log the
// program into an account the user never asked for.

#include "process/main/runtime/actors/queue.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/model/types.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quenda::process::main::runtime::actors::account {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::account";
inline constexpr std::size_t kRequestCapacity = 32;
inline constexpr rt::Duration kSignInWindow = std::chrono::minutes(15);

namespace requests {
struct Authorize {
    std::string token;
};
struct Logout {};
struct RefreshData {};
struct SendFeedback {
    store::FeedbackReportKind kind{};
    std::string description;
    std::optional<std::string> email;
    std::vector<std::string> attachment_paths;
};
// The login page is about to open: a token may come within the sign-in window.
struct LoginStarted {};
}  // namespace requests

struct AccountRequest {
    std::variant<requests::Authorize, requests::Logout, requests::RefreshData, requests::SendFeedback,
                 requests::LoginStarted>
        value;
};

// "Authorize { token: \"***\" }", "Logout", "SendFeedback { kind: Bug, ... }"...
[[nodiscard]] std::string debug_text(const AccountRequest& request);

// Cloneable; each operation waits for room in the queue and fails only when the actor is
// gone ("channel closed").
struct AccountActorHandle {
    rt::mpsc::Sender<AccountRequest> sender;

    [[nodiscard]] rt::Task<base::Status> authorize(std::string token) const;
    [[nodiscard]] rt::Task<base::Status> logout() const;
    [[nodiscard]] rt::Task<base::Status> refresh_data() const;
    [[nodiscard]] rt::Task<base::Status> send_feedback(store::FeedbackReportKind kind, std::string description,
                                                       std::optional<std::string> email,
                                                       std::vector<std::string> attachment_paths) const;
    [[nodiscard]] rt::Task<base::Status> login_started() const;
};

// Starts the actor on the current runtime and returns its handle; cannot fail. A failure
// before the request loop ends the actor ("Account actor failed: "), and the handle's
// operations then fail.
AccountActorHandle spawn_account_actor(CommandSender commands);

}  // namespace quenda::process::main::runtime::actors::account
