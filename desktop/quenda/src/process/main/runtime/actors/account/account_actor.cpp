/*
 * Runs one coroutine loop that owns the login session and works through queued account requests
 * one at a time. The handle's methods just put a request in the queue, so their success means
 * "accepted", not "done"; failures while handling it end up in the log. Login, logout and the
 * start with a stored session all lead into refresh_data, which publishes the account to the store
 * and then saves it. The storage has to be open and loaded before the loop starts. Feedback
 * reports run in tasks of their own, so a slow upload does not hold up the loop.
 */
#include "process/main/runtime/actors/account/account_actor.hpp"

#include "api/client.hpp"
#include "process/main/runtime/actors/account/feedback.hpp"
#include "util/paths.hpp"

#include <quenda/json/json.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/store/model/services_describe.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/time.hpp>
#include <quenda/store_persistence/account.hpp>

#include <array>
#include <utility>

namespace quenda::process::main::runtime::actors::account {
namespace {

namespace K = store::variants::CommandKind;
using store_persistence::AccountStorage;
using store_persistence::AccountValues;
using RequestSender = rt::mpsc::Sender<AccountRequest>;
using RequestReceiver = rt::mpsc::Receiver<AccountRequest>;

// The follow-up refreshes after a login: 10, 30 and 90 s after it.
constexpr std::array<rt::Duration, 3> kFollowUpWaits = {std::chrono::seconds(10), std::chrono::seconds(20),
                                                        std::chrono::seconds(60)};

// Sender and request are taken by value, so the coroutine frame owns them and the handle may go
// away while the send still waits for room.
rt::Task<base::Status> queue(RequestSender sender, AccountRequest request) {
    auto sending = sender.send(std::move(request));
    if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(sent.error().to_error());
    co_return base::Status{};
}

// The waits are gaps between sends, not offsets from the login: 10, then 10 + 20 = 30, then 30 +
// 60 = 90. A RefreshData that arrives after a logout does no harm, as refresh_data then publishes
// the logged-out state again.
rt::Task<void> schedule_follow_up_refreshes(RequestSender sender) {
    for (const rt::Duration wait : kFollowUpWaits) {
        auto sleeping = rt::sleep(wait);
        co_await std::move(sleeping);
        auto sending = sender.send(AccountRequest{requests::RefreshData{}});
        (void)co_await std::move(sending);  // the actor is gone: nothing to refresh
    }
}

// The fields have no lock because the request loop awaits each handler before it takes the next
// request. Coroutines that use the actor are static and take a shared_ptr by value: their frame
// keeps the actor alive across every suspension, which a plain `this` would not.
class AccountActor {
public:
    AccountActor(RequestSender own, CommandSender commands, RequestReceiver receiver)
        : own_(std::move(own)), commands_(std::move(commands)), receiver_(std::move(receiver)) {}

    // The actor's body: start, then the request loop until the queue closes.
    static rt::Task<base::Status> run(std::shared_ptr<AccountActor> self) {
        QLOG_INFO(kLogTarget, "Initializing account management...");
        auto path = util::paths::account_database_path();
        if (!path) co_return std::unexpected(std::move(path.error()));
        auto opening = AccountStorage::open(std::move(*path));
        auto storage = co_await std::move(opening);
        if (!storage) co_return std::unexpected(std::move(storage.error()));
        // publish_and_store dereferences storage_ without a check, so it must be filled before the
        // first refresh or request.
        self->storage_.emplace(std::move(*storage));

        QLOG_INFO(kLogTarget, "Loading stored account data...");
        auto loading = self->storage_->load();
        auto stored = co_await std::move(loading);
        if (!stored) co_return std::unexpected(std::move(stored.error()));
        // Without a session nothing is published here; the loop still starts, so that a login can
        // be handled.
        if (!stored->session) {
            QLOG_INFO(kLogTarget, "No existing session found, account-dependent features not be available");
        } else {
            self->session_ = std::move(stored->session);
            // The saved profile is shown as Offline before the network is asked, so the user
            // interface has an account to show even without a connection.
            auto publishing = self->publish(store::Account{store::AccountStatus::Offline, std::move(stored->account_id),
                                                           std::move(stored->email), std::move(stored->picture_url)});
            if (auto published = co_await std::move(publishing); !published) co_return published;
            auto refreshing = refresh_data(self);
            // A failed refresh is not fatal, unlike the failed publish above: the session is kept,
            // the account stays Offline, and a later RefreshData can bring it to LoggedIn.
            if (auto refreshed = co_await std::move(refreshing); !refreshed) {
                QLOG_ERROR(kLogTarget, "Failed to refresh account data: {}", refreshed.error().message());
            }
        }

        for (;;) {
            auto receiving = self->receiver_.recv();
            auto request = co_await std::move(receiving);
            // An empty result means the queue is closed, which counts as a normal end.
            if (!request) co_return base::Status{};
            auto handling = handle(self, std::move(*request));
            // One failed request must not stop the actor, so its error is logged here and the loop
            // goes on. The caller that queued it is not told.
            if (auto handled = co_await std::move(handling); !handled) {
                QLOG_ERROR(kLogTarget, "Failed to handle account actor request: {}", handled.error().message());
            }
        }
    }

private:
    static rt::Task<base::Status> handle(std::shared_ptr<AccountActor> self, AccountRequest request) {
        if (std::holds_alternative<requests::LoginStarted>(request.value)) {
            // A repeated LoginStarted moves the deadline instead of adding to it: one at minute 0
            // and one at minute 10 leave the window open until minute 25.
            self->sign_in_until_ = rt::current_clock().now() + kSignInWindow;
            co_return base::Status{};
        }
        if (auto* login = std::get_if<requests::Authorize>(&request.value)) {
            auto authorizing = authorize(self, std::move(login->token));
            co_return co_await std::move(authorizing);
        }
        if (std::holds_alternative<requests::Logout>(request.value)) {
            auto logging_out = logout(self);
            co_return co_await std::move(logging_out);
        }
        if (std::holds_alternative<requests::RefreshData>(request.value)) {
            auto refreshing = refresh_data(self);
            co_return co_await std::move(refreshing);
        }
        // The last alternative is taken without a test. A new request type needs its own branch
        // above, or std::get throws here.
        auto& report = std::get<requests::SendFeedback>(request.value);
        co_return self->send_feedback(std::move(report));
    }

    static rt::Task<base::Status> authorize(std::shared_ptr<AccountActor> self, std::string token) {
        // A token exactly at the deadline is still taken. An unexpected one is dropped with a
        // warning and a success status, so it leaves the current session as it is.
        if (!self->sign_in_until_ || rt::current_clock().now() > *self->sign_in_until_) {
            QLOG_WARN(kLogTarget, "Ignoring account authorization without a pending sign-in");
            co_return base::Status{};
        }
        QLOG_INFO(kLogTarget, "Authorizing with token...");
        // The client starts without a session, even if one exists, because token_login is what
        // gives it the new one.
        auto client = api::ApiClient::create(std::nullopt);
        if (!client) co_return std::unexpected(std::move(client.error()));
        auto logging_in = client->token_login(std::move(token));
        // A failed login returns before anything is changed: the old session stays, and so does
        // the window, so another token can be tried until the deadline.
        if (auto logged_in = co_await std::move(logging_in); !logged_in) co_return logged_in;
        // A previous session is dropped without logging it out.
        self->session_ = client->session();
        // A successful login closes the window, so a second token needs a new LoginStarted.
        self->sign_in_until_.reset();
        auto refreshing = refresh_data(self);
        // The new session reaches the storage only through this refresh. If it fails, the session
        // is held in memory alone and the follow-up refreshes are not started.
        if (auto refreshed = co_await std::move(refreshing); !refreshed) co_return refreshed;
        (void)rt::spawn(schedule_follow_up_refreshes(self->own_));
        co_return base::Status{};
    }

    static rt::Task<base::Status> logout(std::shared_ptr<AccountActor> self) {
        if (!self->session_) {
            QLOG_WARN(kLogTarget, "Requested logout but no session found");
            co_return base::Status{};
        }
        auto client = api::ApiClient::create(self->session_);
        if (!client) co_return std::unexpected(std::move(client.error()));
        auto logging_out = client->logout();
        // The session is dropped only after the API has confirmed the logout; on failure the user
        // stays logged in and can try again.
        if (auto logged_out = co_await std::move(logging_out); !logged_out) co_return logged_out;
        self->session_.reset();
        // With session_ now empty, refresh_data takes its first branch, which publishes LoggedOut
        // and overwrites the stored values with empty ones.
        auto refreshing = refresh_data(self);
        co_return co_await std::move(refreshing);
    }

    // Does not wait for the report: the returned status covers just the creation of the client. A
    // report may also be sent while logged out, as session_ is then simply empty.
    base::Status send_feedback(requests::SendFeedback report) {
        auto client = api::ApiClient::create(session_);
        if (!client) return std::unexpected(std::move(client.error()));
        feedback::FeedbackInput input{report.kind, std::move(report.description), std::move(report.email),
                                      std::move(report.attachment_paths)};
        // The first task does the work and the second waits for its result through the join
        // handle, so the outcome is published although this method has long returned.
        auto sending = rt::spawn(feedback::send_feedback_report(std::move(input), std::move(*client), commands_));
        (void)rt::spawn(feedback::report_feedback_outcome(std::move(sending), commands_));
        return {};
    }

    // Brings store and storage in line with session_. Success and an unauthorized answer both end
    // in publish_and_store; every other answer returns an error and leaves session, store and
    // storage untouched, so a passing server problem does not log the user out.
    static rt::Task<base::Status> refresh_data(std::shared_ptr<AccountActor> self) {
        if (!self->session_) {
            auto clearing = self->publish_and_store(store::Account{store::AccountStatus::LoggedOut, {}, {}, {}}, {});
            co_return co_await std::move(clearing);
        }
        QLOG_INFO(kLogTarget, "Refreshing account data...");
        auto client = api::ApiClient::create(self->session_);
        if (!client) co_return std::unexpected(std::move(client.error()));
        auto asking = client->user_me();
        auto answer = co_await std::move(asking);
        if (auto* profile = std::get_if<api::ApiSuccess<store::UserMeResponse>>(&answer)) {
            auto& me = profile->value;
            QLOG_INFO(kLogTarget, "Refreshed account data for user: {}", me.id);
            // The values are copied out of `me` first, because the next statement moves its fields
            // away. They include the session, which is how a fresh login gets saved.
            AccountValues values{self->session_, me.id, me.email, me.picture_url};
            auto storing = self->publish_and_store(
                store::Account{store::AccountStatus::LoggedIn, std::move(me.id), std::move(me.email),
                               std::move(me.picture_url)},
                std::move(values));
            co_return co_await std::move(storing);
        }
        if (std::holds_alternative<api::ApiUnauthorized>(answer)) {
            QLOG_INFO(kLogTarget, "Session is invalid, clearing it");
            // A rejected session is handled as a logout, not as an error: the result is that of
            // publishing and saving the empty account.
            self->session_.reset();
            auto clearing = self->publish_and_store(store::Account{store::AccountStatus::LoggedOut, {}, {}, {}}, {});
            co_return co_await std::move(clearing);
        }
        if (auto* status = std::get_if<api::ApiStatus>(&answer)) {
            co_return base::fail("Failed to fetch user me: status_code=" + std::to_string(status->status_code) +
                                 ", message=" + status->message);
        }
        co_return std::unexpected(std::move(std::get<api::ApiOther>(answer).error));
    }

    // Not a coroutine itself: it passes copies to a static one, so the returned task does not
    // depend on `this`.
    rt::Task<base::Status> publish(store::Account account) const {
        return queue_command(commands_, store::GenericCommand{.kind = K::AccountUpdate{std::move(account)}});
    }

    // Needs an open storage. The task gets its own copy of the AccountStorage object, for the same
    // reason as in publish.
    rt::Task<base::Status> publish_and_store(store::Account account, AccountValues values) const {
        return publish_then_save(commands_, *storage_, std::move(account), std::move(values));
    }

    static rt::Task<base::Status> queue_command(CommandSender commands, store::GenericCommand command) {
        auto sending = commands.send(std::move(command));
        if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(sent.error().to_error());
        co_return base::Status{};
    }

    static rt::Task<base::Status> publish_then_save(CommandSender commands, AccountStorage storage,
                                                    store::Account account, AccountValues values) {
        // The store comes first. If publishing fails nothing is saved; if saving fails the store
        // already shows the new account.
        auto publishing = queue_command(commands, store::GenericCommand{.kind = K::AccountUpdate{std::move(account)}});
        if (auto published = co_await std::move(publishing); !published) co_return published;
        auto saving = storage.save(std::move(values));
        co_return co_await std::move(saving);
    }

    // The actor's own way into its queue, copied into the follow-up task so that delayed refreshes
    // pass through the loop like other requests.
    RequestSender own_;
    CommandSender commands_;
    RequestReceiver receiver_;
    std::optional<AccountStorage> storage_;
    // Empty means logged out; refresh_data and logout branch on this.
    std::optional<std::string> session_;
    // End of the current sign-in window; empty when no login is pending.
    std::optional<rt::Instant> sign_in_until_;
};

// The outermost coroutine of the spawned task. Nobody joins it, so an error from run has to be
// logged here or it would be lost.
rt::Task<void> run_account_actor(std::shared_ptr<AccountActor> actor) {
    auto running = AccountActor::run(std::move(actor));
    if (auto ran = co_await std::move(running); !ran) {
        QLOG_ERROR(kLogTarget, "Account actor failed: {}", ran.error().message());
    }
}

}  // namespace

// The token is replaced by a fixed mask, so this text can go into a log. The fields of a feedback
// report are written out.
std::string debug_text(const AccountRequest& request) {
    if (std::holds_alternative<requests::Authorize>(request.value)) return "Authorize { token: \"***\" }";
    if (std::holds_alternative<requests::Logout>(request.value)) return "Logout";
    if (std::holds_alternative<requests::RefreshData>(request.value)) return "RefreshData";
    if (std::holds_alternative<requests::LoginStarted>(request.value)) return "LoginStarted";
    const auto& report = std::get<requests::SendFeedback>(request.value);
    std::string out = "SendFeedback { kind: " + json::debug_text(report.kind) + ", description: " +
                      json::debug_text(report.description) + ", email: " + json::debug_text(report.email) +
                      ", attachment_paths: " + json::debug_text(report.attachment_paths) + " }";
    return out;
}

rt::Task<base::Status> AccountActorHandle::authorize(std::string token) const {
    return queue(sender, AccountRequest{requests::Authorize{std::move(token)}});
}
rt::Task<base::Status> AccountActorHandle::logout() const { return queue(sender, AccountRequest{requests::Logout{}}); }
rt::Task<base::Status> AccountActorHandle::refresh_data() const {
    return queue(sender, AccountRequest{requests::RefreshData{}});
}
rt::Task<base::Status> AccountActorHandle::send_feedback(store::FeedbackReportKind kind, std::string description,
                                                         std::optional<std::string> email,
                                                         std::vector<std::string> attachment_paths) const {
    return queue(sender, AccountRequest{requests::SendFeedback{kind, std::move(description), std::move(email),
                                                               std::move(attachment_paths)}});
}
// Await this before opening the login page: the window request is then in the queue ahead of the
// Authorize that the page leads to.
rt::Task<base::Status> AccountActorHandle::login_started() const {
    return queue(sender, AccountRequest{requests::LoginStarted{}});
}

AccountActorHandle spawn_account_actor(CommandSender commands) {
    auto [sender, receiver] = rt::mpsc::channel<AccountRequest>(kRequestCapacity);
    // The sender is copied here and moved into the handle afterwards; the other way round the
    // actor would get a moved-from one.
    auto actor = std::make_shared<AccountActor>(sender, std::move(commands), std::move(receiver));
    (void)rt::spawn(run_account_actor(std::move(actor)));
    return AccountActorHandle{std::move(sender)};
}

}  // namespace quenda::process::main::runtime::actors::account
