// The account actor against a local account API: the stored session at start, refreshes and
// their outcomes, logout, the follow-up refreshes on the manual clock, the sign-in window,
// and feedback reports that leave the actor serving.

#include <quenda/app_testing/account_fixture.hpp>
#include <quenda/app_testing/api_server.hpp>

#include <quenda/store_persistence/account.hpp>

#include <atomic>
#include <chrono>

namespace {

using namespace quenda::account_testing;
namespace store = quenda::store;
namespace rt = quenda::rt;
namespace base = quenda::base;
namespace persistence = quenda::store_persistence;
using quenda::testing::ScopedEnv;

// Drives the account actor through its handle and watches it from outside: the accounts it
// publishes to the tap, the rows in the account database, the requests that reach the local
// server, and the log. A test that needs a session stores it before start_actor, because the actor
// looks for one as it starts. A call on the handle queues a request, so the test then waits with
// settle_until or barrier before it checks the effects. published() hands over the gathered
// accounts and forgets them, so each check covers the stretch since the one before.
rt::Task<base::Status> save_values(std::filesystem::path path, persistence::AccountValues values) {
    auto opening = persistence::AccountStorage::open(std::move(path));
    auto storage = co_await std::move(opening);
    if (!storage) co_return std::unexpected(std::move(storage.error()));
    auto saving = storage->save(std::move(values));
    co_return co_await std::move(saving);
}

// Opens a storage of its own on the same file, so the result is what reached the database and not
// what the actor holds in memory.
rt::Task<base::Result<persistence::AccountValues>> load_values(std::filesystem::path path) {
    auto opening = persistence::AccountStorage::open(std::move(path));
    auto storage = co_await std::move(opening);
    if (!storage) co_return std::unexpected(std::move(storage.error()));
    auto loading = storage->load();
    co_return co_await std::move(loading);
}

// A status alone gives an account without id, email or picture, which is what the logged-out
// comparisons expect.
store::Account account(store::AccountStatus status, std::optional<std::string> id = {},
                       std::optional<std::string> email = {}, std::optional<std::string> picture = {}) {
    return store::Account{status, std::move(id), std::move(email), std::move(picture)};
}

// What the actor publishes once a profile request gets the server's default answer; tests that
// store user-0 first can tell the fetched profile from the stored one.
const store::Account kLoggedIn = account(store::AccountStatus::LoggedIn, "user-1", "me@example.com");
const store::Account kLoggedOut = account(store::AccountStatus::LoggedOut);

class AccountActor : public DataTest {
protected:
    std::filesystem::path database() const { return must(quenda::util::paths::account_database_path()); }

    // ASSERT_TRUE needs a function that returns void, so this helper and call() use it, while
    // stored() has a value to return and reports with ADD_FAILURE.
    void store_values(persistence::AccountValues values) {
        ASSERT_TRUE(runtime.block_on(save_values(database(), std::move(values))));
    }
    persistence::AccountValues stored() {
        auto values = runtime.block_on(load_values(database()));
        if (!values) ADD_FAILURE() << values.error().message();
        // After a failed load the test goes on with empty values, and the failure is already
        // recorded.
        return values.value_or(persistence::AccountValues{});
    }
    // A value that is not set has no row: a session with id and email but no picture counts 3, and
    // a cleared session counts 0.
    std::size_t stored_rows() const { return rows(database(), "account_values").size(); }

    // The stored text of a key, read with plain SQL.
    std::optional<std::string> raw_value(const std::string& key) const {
        // Each row is the pair of key and value that rows() selects. The value is JSON text, so a
        // stored string comes back with its quotes.
        for (auto& row : rows(database(), "account_values")) {
            if (row[0] == key) return row[1];
        }
        return std::nullopt;
    }

    // The actor publishes to the tap, so that every update is seen in order.
    void start_actor() { handle = runtime.block_on(call_spawn_account(tap.first)); }
    void call(rt::Task<base::Status> operation) { ASSERT_TRUE(runtime.block_on(run(std::move(operation)))); }
    // Signs in and waits until the new profile is stored (or the login has ended otherwise).
    void sign_in(std::string token = "token-1") {
        // Opens the sign-in window; without it the authorize below would only be logged as
        // ignored.
        call(handle->login_started());
        // Adds up both ways a login can end, because a failed one logs an error and never asks for
        // the profile. Counted before authorize, so that earlier logins do not end the wait: after
        // 2 profile requests and no failure this is 2, and a failed login makes the sum 3.
        const std::size_t before = server.requests("/protected/user/me").size() + logs.matching("Failed to handle").size();
        call(handle->authorize(std::move(token)));
        settle_until([&] {
            return server.requests("/protected/user/me").size() + logs.matching("Failed to handle").size() > before;
        });
    }

    // Waits until every request queued so far has been served, saves included: outside a
    // sign-in window an authorization is only logged.
    void barrier() {
        // Relies on the actor serving its queue in order: once this request's warning is there,
        // those queued before it are done. Do not use it between login_started and authorize,
        // where the token would be taken for a real login.
        const std::size_t before = logs.matching("Ignoring account authorization").size();
        call(handle->authorize("barrier"));
        settle_until([&] { return logs.matching("Ignoring account authorization").size() > before; });
    }

    // Every account published since the last call.
    std::vector<store::Account> published() {
        collect();
        return std::exchange(accounts_, {});
    }
    // Leaves the accounts in place, so a wait can poll this again and again and published() still
    // returns them afterwards.
    std::size_t published_count() {
        collect();
        return accounts_.size();
    }
    void collect() {
        // Appends to what earlier polls found, so a condition such as a count of 2 can be met by
        // updates that arrive in different steps. Other commands are dropped.
        for (auto& command : tapped()) {
            if (auto* update = command.kind.get_if<K::AccountUpdate>()) accounts_.push_back(update->account);
        }
    }

    // Runs on the test's manual clock, which lets profile_times() be compared with exact waits.
    ApiServer server{clock};
    // Declared after the server because it needs its origin, and set before a test body can start
    // the actor.
    ScopedEnv api_env{"QUENDA_API_BASE_URL", server.origin().c_str()};
    // Empty until start_actor() has run, so that must come before call(handle->...).
    std::optional<account::AccountActorHandle> handle;
    std::vector<store::Account> accounts_;
};

TEST_F(AccountActor, AStoredSessionIsPublishedOfflineThenConfirmedAndStored) {
    store_values({"stored-session", "user-0", "old@example.com", std::nullopt});
    start_actor();
    // Waits for the row, as the save is the last effect checked here: the id turns from user-0
    // into user-1 when the fetched profile is stored.
    settle_until([&] { return raw_value("account_id") == R"("user-1")"; });
    // The parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(published(), (std::vector{account(store::AccountStatus::Offline, "user-0", "old@example.com"), kLoggedIn}));
    EXPECT_EQ(stored(), (persistence::AccountValues{"stored-session", "user-1", "me@example.com", std::nullopt}));
    auto asked = server.requests("/protected/user/me");
    // An assertion and not an expectation, since the next line reads the first element.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].header("Cookie"), "quenda-login-session=stored-session");
}

TEST_F(AccountActor, ARefreshAnswered500KeepsOfflineAndTheRows) {
    // The picture is filled in too, so the comparisons below cover each of the four values.
    const persistence::AccountValues values{"stored-session", "user-0", "old@example.com", "http://pic"};
    store_values(values);
    server.set("/protected/user/me", Answer{500, {}, "oops"});
    start_actor();
    // The log line is the signal to wait for, because a refresh that fails this way publishes
    // nothing after the offline account.
    settle_until([&] { return logged("Failed to refresh account data"); });
    EXPECT_EQ(published(), (std::vector{account(store::AccountStatus::Offline, "user-0", "old@example.com", "http://pic")}));
    EXPECT_TRUE(logs.contains(Level::Error, account::kLogTarget,
                              "Failed to refresh account data: Failed to fetch user me: status_code=500, message=oops"));
    EXPECT_EQ(stored(), values);
}

TEST_F(AccountActor, ARefreshAnswered401LogsOutAndEmptiesTheRows) {
    store_values({"stored-session", "user-0", std::nullopt, std::nullopt});
    server.set("/protected/user/me", Answer{401, {}, ""});
    start_actor();
    // Publishing and deleting the rows are separate effects, so the wait asks for both.
    settle_until([&] { return published_count() == 2 && stored_rows() == 0; });
    EXPECT_EQ(published(), (std::vector{account(store::AccountStatus::Offline, "user-0"), kLoggedOut}));
    EXPECT_TRUE(logs.contains(Level::Info, account::kLogTarget, "Session is invalid, clearing it"));
    // A 401 is an answer about the session and takes the logout path; it is not logged as a failed
    // refresh, unlike the 500 above.
    EXPECT_FALSE(logged("Failed to refresh"));

    // Without a session, logout asks nothing and publishes nothing.
    call(handle->logout());
    settle_until([&] { return logged("Requested logout but no session found"); });
    EXPECT_TRUE(published().empty());
    EXPECT_TRUE(server.requests("/auth/logout").empty());
}

TEST_F(AccountActor, NothingStoredPublishesNothingAndRefreshLogsOut) {
    start_actor();
    settle_until([&] { return logged("No existing session found, account-dependent features not be available"); });
    EXPECT_TRUE(published().empty());
    // At the start a missing session is only logged, but a refresh that is asked for publishes the
    // logged-out state, and does so without a request to the server.
    call(handle->refresh_data());
    settle_until([&] { return published_count() == 1; });
    EXPECT_EQ(published(), std::vector{kLoggedOut});
    EXPECT_TRUE(server.requests("/protected/user/me").empty());
}

TEST_F(AccountActor, AClearTextStoredSessionIsStoredProtectedAfterTheRefresh) {
    // Saving empty values creates the database and its table without any rows, so that the plain
    // INSERT below has a table to write to.
    ASSERT_TRUE(runtime.block_on(save_values(database(), {})));
    open_raw(database())->exec(
        R"(INSERT INTO account_values (key, value) VALUES ('account_session', '"plain-session"'))");
    start_actor();
    // The stored text is JSON, so the opening quote comes before the dp1; prefix. Until the
    // refresh has saved, the row still starts with the clear text and the wait goes on.
    settle_until([&] { return raw_value("account_session").value_or("").starts_with(R"("dp1;)"); });
    ASSERT_EQ(server.requests("/protected/user/me").at(0).header("Cookie"), "quenda-login-session=plain-session");
    // Loading through the storage gives the readable session back, so the protected form is still
    // usable.
    EXPECT_EQ(stored().session, "plain-session");
    // Looks through all rows, as the clear text must not survive under another key either.
    for (const auto& row : rows(database(), "account_values")) {
        EXPECT_EQ(row[1].find("plain-session"), std::string::npos) << row[0];
    }
}

TEST_F(AccountActor, ALoginIsFollowedByRefreshesAt10And30And90Seconds) {
    start_actor();
    settle_until([&] { return logged("No existing session found"); });
    sign_in();
    // Lets the login's own publishing and saving finish before the accounts are compared and the
    // clock is moved.
    barrier();
    EXPECT_EQ(published(), std::vector{kLoggedIn});
    // Passes the last follow-up at 90 s. The three waits all count from the login; chained one
    // after another they would fall at 10, 40 and 130 s, and the last would be missing here.
    settle(95s);
    barrier();
    const auto times = server.profile_times();
    // One request from the login itself and three follow-ups.
    ASSERT_EQ(times.size(), 4u);
    // The clock stands still while the login's refresh works, so each follow-up comes exactly
    // its wait after the login's profile request.
    const rt::Duration expected[] = {10s, 30s, 90s};
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(times[i + 1] - times[0], expected[i]) << i;
    EXPECT_EQ(published(), std::vector<store::Account>(3, kLoggedIn));
    // A follow-up does not schedule more of them: another 100 s leave the count at 4.
    settle(100s);
    barrier();
    EXPECT_EQ(server.profile_times().size(), 4u);
    // The session stored is the one the server handed out, not the sign-in token.
    EXPECT_EQ(stored().session, "server-session");
}

TEST_F(AccountActor, TwoLoginsGiveSixFollowUpsAlsoWhenTheProfileAnswers401) {
    // With this answer each login loses its session at once, in the refresh that belongs to it.
    server.set("/protected/user/me", Answer{401, {}, ""});
    start_actor();
    settle_until([&] { return logged("No existing session found"); });
    sign_in("token-1");
    barrier();
    sign_in("token-2");
    barrier();
    EXPECT_EQ(server.requests("/auth/token-login").size(), 2u);
    // The second login replaced the first session without logging it out.
    EXPECT_TRUE(server.requests("/auth/logout").empty());
    // One logged-out account for each login; none of the follow-ups is due yet.
    EXPECT_EQ(published(), (std::vector{kLoggedOut, kLoggedOut}));
    settle(100s);
    // Two logins with three follow-ups each make 6. The barrier after the wait gives a seventh the
    // chance to show up in the exact comparison below.
    settle_until([&] { return published_count() >= 6; });
    barrier();
    EXPECT_EQ(server.requests("/protected/user/me").size(), 2u);  // the follow-ups have no session
    EXPECT_EQ(published(), std::vector<store::Account>(6, kLoggedOut));
    EXPECT_EQ(stored_rows(), 0u);
}

TEST_F(AccountActor, AuthorizeIsTakenOnlyInsideTheSignInWindow) {
    start_actor();
    settle_until([&] { return logged("No existing session found"); });
    call(handle->authorize("unasked"));
    settle_until([&] { return logged("Ignoring account authorization"); });
    EXPECT_TRUE(logs.contains(Level::Warn, account::kLogTarget, "Ignoring account authorization without a pending sign-in"));
    call(handle->login_started());
    // One second past the 15 minute window, so this authorization is too late; the 14 minutes
    // further down are still inside.
    settle(15min + 1s);
    call(handle->authorize("late"));
    // The second warning belongs to the late token, the first to the unasked one.
    settle_until([&] { return logs.matching("Ignoring account authorization").size() == 2; });
    EXPECT_TRUE(server.requests("/auth/token-login").empty());
    EXPECT_TRUE(published().empty());

    call(handle->login_started());
    settle(14min);
    call(handle->authorize("in-time"));
    // The id is written after the profile has been fetched, so by then the login and its refresh
    // are through.
    settle_until([&] { return raw_value("account_id").has_value(); });
    EXPECT_EQ(server.requests("/auth/token-login").size(), 1u);
    EXPECT_EQ(published(), std::vector{kLoggedIn});
    // The login closed the window.
    call(handle->authorize("again"));
    settle_until([&] { return logs.matching("Ignoring account authorization").size() == 3; });
    EXPECT_EQ(server.requests("/auth/token-login").size(), 1u);
}

TEST_F(AccountActor, LogoutEndsTheSessionWhateverTheAnswer) {
    store_values({"stored-session", "user-1", "me@example.com", std::nullopt});
    server.set("/auth/logout", Answer{500, {}, "down"});
    start_actor();
    // The stored account offline, then the confirmed one.
    settle_until([&] { return published_count() == 2; });
    // Throws both away, so that the count of 1 below can only be the logout's own update.
    published();
    call(handle->logout());
    settle_until([&] { return published_count() == 1 && stored_rows() == 0; });
    auto out = server.requests("/auth/logout");
    ASSERT_EQ(out.size(), 1u);
    // The request still carries the session, so the actor must send it before the session is gone.
    EXPECT_EQ(out[0].header("Cookie"), "quenda-login-session=stored-session");
    EXPECT_EQ(published(), std::vector{kLoggedOut});
}

TEST_F(AccountActor, ARefreshIsServedWhileAReportWaitsForItsAnswer) {
    start_actor();
    settle_until([&] { return logged("No existing session found"); });
    sign_in();
    // Includes the profile request of the sign-in, so only a later one lets the held report go on.
    const std::size_t before = server.profile_times().size();
    std::atomic<bool> refreshed_first{false};
    std::atomic<bool> answered{false};
    server.set("/feedback/report", [&, before](const quenda::http_testing::RecordedRequest&) {
        // Hold the report until the refresh queued after it has reached the server.
        refreshed_first = server.wait_for_profiles_beyond(before);
        answered = true;
        // Ends the report here, with no archive or upload to wait for.
        return Answer{401, {}, ""};
    });
    // The order matters: the report is queued first, and an actor that awaited its answer would
    // not reach the refresh behind it.
    call(handle->send_feedback(store::FeedbackReportKind::Idea, "hi", std::nullopt, {}));
    call(handle->refresh_data());
    settle_until([&] { return answered.load() && logged("Failed to send feedback: Unauthorized"); });
    EXPECT_TRUE(refreshed_first);
    EXPECT_EQ(server.requests("/feedback/report").size(), 1u);
}

TEST_F(AccountActor, TheTokenAndTheSessionAppearNowhere) {
    const std::string token = "TOKEN-q7w8e9";
    const std::string session = "SESSION-z1x2c3";
    server.set("/auth/token-login", Answer{200, {{"Set-Cookie", "quenda-login-session=" + session + "; HttpOnly"}}, "{}"});
    server.accept_reports();
    std::atomic<int> uploads{0};
    server.set("/upload", [&](const quenda::http_testing::RecordedRequest&) {
        // The first upload fails with the session in a response header, so a retry message that
        // printed the header's value would give it away. The second succeeds.
        return ++uploads == 1 ? Answer{500, {{"Set-Cookie", "quenda-login-session=" + session}}, "again"}
                              : Answer{200, {}, ""};
    });
    start_actor();
    settle_until([&] { return logged("No existing session found"); });
    sign_in(token);
    call(handle->refresh_data());
    // One profile request from the sign-in and one from the refresh; the three rows are session,
    // id and email.
    settle_until([&] { return server.profile_times().size() == 2 && rows(database(), "account_values").size() == 3; });
    // Copied now, because the logout below empties the table before the secrets are searched for.
    const auto stored_rows_text = rows(database(), "account_values");
    call(handle->send_feedback(store::FeedbackReportKind::Bug, "desc", "me@example.com", {}));
    settle_until([&] { return logged("Feedback sent successfully"); });
    ASSERT_EQ(server.requests("/feedback/report").at(0).header("Cookie"), "quenda-login-session=" + session);
    call(handle->logout());
    settle_until([&] { return server.requests("/auth/logout").size() == 1 && stored_rows() == 0; });
    // A login that fails, for its error text.
    server.set("/auth/token-login", Answer{500, {}, token});
    sign_in(token);
    settle_until([&] { return logged("Failed to handle account actor request: Failed to login with token"); });

    const auto upload = server.requests("/upload");
    // The refused upload and its retry.
    ASSERT_EQ(upload.size(), 2u);
    for (const std::string& secret : {token, session}) {
        for (const auto& entry : logs.entries()) EXPECT_EQ(entry.text.find(secret), std::string::npos) << entry.text;
        for (const auto& row : stored_rows_text) EXPECT_EQ(row[1].find(secret), std::string::npos) << row[0];
        EXPECT_EQ(upload[1].body.find(secret), std::string::npos);
        EXPECT_EQ(account::debug_text(account::AccountRequest{account::requests::Authorize{secret}}).find(secret),
                  std::string::npos);
    }
    // The signature belongs to the upload address that accept_reports hands out, and must stay out
    // of the log as well.
    EXPECT_TRUE(logs.matching("sig-5ecret").empty());
}

TEST_F(AccountActor, TheDebugTextOfARequestHidesTheToken) {
    EXPECT_EQ(account::debug_text(account::AccountRequest{account::requests::Authorize{"tok-123"}}),
              "Authorize { token: \"***\" }");
    // A request without fields prints as its bare name, with no braces.
    EXPECT_EQ(account::debug_text(account::AccountRequest{account::requests::LoginStarted{}}), "LoginStarted");
}

}  // namespace
