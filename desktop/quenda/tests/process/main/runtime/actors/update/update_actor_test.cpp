// The update actor against local HTTP servers (plain and self-signed HTTPS) on the manual
// clock, its notifications read from a tap of the command queue, and the two post-store rows
// through the command actor's dispatcher with a recording xdg-open stand-in on PATH.

#include <quenda/app_testing/actor_fixture.hpp>
#include "process/main/runtime/actors/update/update_actor.hpp"

#include <quenda/http/testing.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace quenda::command_testing {
namespace {

namespace up = process::main::runtime::actors::update;
using log::Level;
using testing::ScopedEnv;
using testing::TempDir;

// As a coroutine run by block_on, this has init_update_actor called from within the test's runtime
// instead of from the bare test thread.
rt::Task<up::UpdateActorHandle> start_update_actor(quenda::process::main::runtime::actors::CommandSender commands, up::UpdateActorOptions options) {
    co_return up::init_update_actor(std::move(commands), std::move(options));
}

// Queues a request past the handle's methods, so a test can ask for InitialCheck at once instead
// of waiting for the timer. A closed channel comes back as an error.
rt::Task<base::Status> queue_raw(rt::mpsc::Sender<up::UpdateRequest> requests, up::UpdateRequest request) {
    auto sending = requests.send(request);
    auto sent = co_await std::move(sending);
    if (!sent) co_return base::fail(sent.error().to_error());
    co_return base::Status();
}

// The content type stays JSON whatever the body is, so the HTML error page further down cannot be
// recognised by its type.
http_testing::Answer document(std::string body, int status = 200) {
    http_testing::Answer answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.content_type = "application/json";
    return answer;
}

// Varies the stable version alone. Alpha and beta stay at 0.17.0, above the 0.16.0 the tests run
// as, so an actor that compared the wrong field would announce an update where none is expected.
// The body ends in a newline, which the parser has to accept.
std::string release(std::string_view stable) {
    return R"({"alpha": "0.17.0-alpha.1", "beta": "0.17.0-beta.2", "stable": ")" + std::string(stable) + "\"}\n";
}

// The actor gets the tap as its command queue, and here nothing is handed on: notifications()
// takes the commands out and the store is left alone. Each test calls start_update() first, then
// sends a request or moves the clock, waits with checked(), and reads the notifications last.
class UpdateActor : public ActorTest {
protected:
    // May be called again within a test; the new handle then replaces the former one. An empty
    // site stands for none being configured.
    void start_update(std::string site, std::string version = "0.16.0") {
        up::UpdateActorOptions options;
        options.site = std::move(site);
        options.version = std::move(version);
        handle = runtime.block_on(start_update_actor(tap.first, std::move(options)));
    }

    // Runs the runtime until the condition holds; the HTTP exchange runs on real threads.
    bool settle_until(const std::function<bool()>& condition) {
        // Sleeps in real time, because the manual clock does not drive the server's threads. 2000
        // rounds of 5 ms give up after a little over ten seconds, so a missing answer fails the
        // test instead of hanging it.
        for (int i = 0; i < 2000; ++i) {
            settle();
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Returns once the request is queued; the outcome has to be awaited with checked().
    void request(up::UpdateRequest request) { ASSERT_TRUE(runtime.block_on(queue_raw(handle->requests, request))); }

    // The notifications created since the last call.
    std::vector<store::Notification> notifications() {
        std::vector<store::Notification> out;
        for (auto& command : tapped()) {
            const auto* created = command.kind.get_if<K::NotificationCreate>();
            if (created == nullptr) {
                // Any other command is reported as a failure and left out of the result.
                ADD_FAILURE() << "not a notification";
                continue;
            }
            out.push_back(created->notification);
        }
        return out;
    }

    // One check handled: its outcome line or its failure.
    bool checked(std::size_t count = 1) {
        // The counts cover the whole log, so a loop has to clear it before each case; otherwise
        // the line of the case before would end the wait at once. Failures count as well, so a
        // check that goes wrong is noticed without waiting for the timeout.
        return settle_until([&] {
            return log_count("Update available. Current: ") + log_count("Current version is up to date. Current: ") +
                       log_count("Failed to handle update request: ") >=
                   count;
        });
    }

    // Empty until start_update() has run, while request() dereferences it unchecked.
    std::optional<up::UpdateActorHandle> handle;
};

// Without a kind the action carries no command, as for "Dismiss", which just removes the
// notification. Every expected action has delete_ set, and primary stays unset unless given.
store::NotificationAction expected_action(std::string label, std::optional<store::CommandKind> kind,
                                          std::optional<bool> primary) {
    store::NotificationAction action;
    action.label = std::move(label);
    if (kind) action.command = GenericCommand{.kind = std::move(*kind)};
    action.delete_ = true;
    action.primary = primary;
    return action;
}

TEST_F(UpdateActor, ComparesTheStableReleaseAndNotifiesAsTheTableSays) {
    enum class Shown { Nothing, UpToDate, Available };
    struct Case {
        std::string name;
        std::string current;
        std::string stable;
        up::UpdateRequest request;
        Shown shown;
        std::string line;
    };
    // Equal or older versions stay silent for the automatic check but are answered when the user
    // asked. In the last row the numbers are equal, yet semantic versioning ranks 0.16.0-beta
    // below 0.16.0, so it counts as an update.
    const Case cases[] = {
        {"equal, automatic", "0.16.0", "0.16.0", up::UpdateRequest::InitialCheck, Shown::Nothing,
         "Current version is up to date. Current: 0.16.0, Remote: 0.16.0"},
        {"equal, the user's", "0.16.0", "0.16.0", up::UpdateRequest::CheckForUpdates, Shown::UpToDate,
         "Current version is up to date. Current: 0.16.0, Remote: 0.16.0"},
        {"older, the user's", "0.16.0", "0.15.9", up::UpdateRequest::CheckForUpdates, Shown::UpToDate,
         "Current version is up to date. Current: 0.16.0, Remote: 0.15.9"},
        {"patch one higher, automatic", "0.16.0", "0.16.1", up::UpdateRequest::InitialCheck, Shown::Available,
         "Update available. Current: 0.16.0, Remote: 0.16.1"},
        {"a pre-release of the same numbers", "0.16.0-beta", "0.16.0", up::UpdateRequest::InitialCheck, Shown::Available,
         "Update available. Current: 0.16.0-beta, Remote: 0.16.0"},
    };
    http_testing::ScriptedServer server(http_testing::always(document(release("0.16.0"))));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        // The answer is replaced before the new actor starts, so its check cannot meet the one of
        // the previous case.
        server.set_script(http_testing::always(document(release(c.stable))));
        start_update(server.origin(), c.current);
        request(c.request);
        ASSERT_TRUE(checked());
        EXPECT_TRUE(logs.contains(Level::Info, up::kLogTarget, c.line));
        EXPECT_TRUE(logs.contains(Level::Info, up::kLogTarget,
                                  "Fetched version info: VersionInfo { alpha: \"0.17.0-alpha.1\", beta: \"0.17.0-beta.2\", "
                                  "stable: \"" + c.stable + "\" }"))
            << ::testing::PrintToString(logs.matching("Fetched version info"));
        // checked() returns as soon as the outcome is logged. Settling once more lets a
        // notification sent after that line reach the tap, without which an empty list would prove
        // little.
        settle();
        const auto shown = notifications();
        switch (c.shown) {
            case Shown::Nothing: EXPECT_TRUE(shown.empty()); break;
            case Shown::UpToDate: {
                ASSERT_EQ(shown.size(), 1u);
                EXPECT_EQ(shown[0].title, "You're up to date!");
                EXPECT_EQ(shown[0].description, "You're using the latest version of Quenda. No updates available.");
                EXPECT_EQ(shown[0].kind, store::NotificationKind::Success);
                EXPECT_EQ(shown[0].foreground, true);
                EXPECT_EQ(shown[0].closeable, true);
                EXPECT_EQ(shown[0].actions, std::vector{expected_action("Dismiss", std::nullopt, std::nullopt)});
                break;
            }
            case Shown::Available: {
                ASSERT_EQ(shown.size(), 1u);
                EXPECT_EQ(shown[0].title, "Update Available!");
                EXPECT_EQ(shown[0].description, "Get the newest features and fixes. Update now or see what's new.");
                EXPECT_EQ(shown[0].kind, store::NotificationKind::Info);
                EXPECT_FALSE(shown[0].progress);
                EXPECT_EQ(shown[0].foreground, true);
                EXPECT_EQ(shown[0].closeable, true);
                // The order of the actions is part of the comparison: the changelog first, then
                // the update, which alone is marked as primary.
                EXPECT_EQ(shown[0].actions,
                          (std::vector{expected_action("See what's new", K::RequestChangelogDialogOpen{}, std::nullopt),
                                       expected_action("Update now", K::RequestUpdate{}, true)}));
                break;
            }
        }
    }
    EXPECT_EQ(server.recorder().requests().at(0).path, "/current-release");
}

TEST_F(UpdateActor, ABadDocumentOrAnswerFailsTheCheckWithoutANotification) {
    // Declared before the server that uses its files, so the folder is removed after the server is
    // gone.
    TempDir certificates;
    // Offers a valid and much newer release. If the certificate were accepted, the check would
    // announce an update, so a failure here comes from the connection and not from the document.
    http_testing::ScriptedServer tls(http_testing::always(document(release("9.9.9"))),
                                     http_testing::make_self_signed_certificate(certificates.path()));
    // This answer is a placeholder: each case that uses this server sets its own.
    http_testing::ScriptedServer plain(http_testing::always(document("")));
    struct Case {
        std::string name;
        std::string site;
        std::optional<http_testing::Answer> answer;
        std::string error;
    };
    // The 404 shows up through its body, which fails to parse at the first character. In the row
    // after it the stable version is higher than the running one, so ignoring the trailing text
    // would wrongly announce an update.
    const Case cases[] = {
        {"no stable", plain.origin(), document(R"({"alpha": "1.0.0", "beta": "1.0.0"})"), "missing field `stable`"},
        {"not a version", plain.origin(), document(release("latest")), "Invalid semantic version: \"latest\""},
        {"an error page", plain.origin(), document("<html>Not Found</html>", 404), "expected value"},
        {"not JSON", plain.origin(), document("{\"alpha\": \"1\", \"beta\": \"1\", \"stable\": \"1.0.0\"} trailing"),
         "trailing characters"},
        {"a self-signed server", tls.origin(), std::nullopt, "TLS error: "},
        {"no site", "", std::nullopt, "update site is not configured"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        if (c.answer) plain.set_script(http_testing::always(*c.answer));
        start_update(c.site);
        // Uses the user's check, the one that otherwise always answers with a notification, so the
        // silence below is due to the failure.
        request(up::UpdateRequest::CheckForUpdates);
        ASSERT_TRUE(checked());
        const auto failures = logs.matching("Failed to handle update request: ");
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].level, Level::Error);
        // Looks for a part of the message, as the text around it differs from case to case.
        EXPECT_NE(failures[0].text.find(c.error), std::string::npos) << failures[0].text;
        settle();
        EXPECT_TRUE(notifications().empty());
    }
    // The handshake fails before any HTTP request is sent, so the server has nothing to record.
    EXPECT_EQ(tls.recorder().count(), 0u);
}

TEST_F(UpdateActor, TwoChecksOfTheUserShowTwoNotifications) {
    http_testing::ScriptedServer server(http_testing::always(document(release("0.16.0"))));
    start_update(server.origin());
    ASSERT_TRUE(runtime.block_on(handle->check_for_updates()));
    ASSERT_TRUE(runtime.block_on(handle->check_for_updates()));
    // Waits for two outcome lines; waiting for one could read the tap before the second check was
    // done.
    ASSERT_TRUE(checked(2));
    settle();
    const auto shown = notifications();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].title, "You're up to date!");
    EXPECT_EQ(shown[1].title, "You're up to date!");
    // Separate ids make these two notifications, not one that was sent twice.
    EXPECT_NE(shown[0].id, shown[1].id);
}

TEST_F(UpdateActor, TheFirstCheckComesFourSecondsAfterStart) {
    http_testing::ScriptedServer server(http_testing::always(document(release("0.16.1"))));
    start_update(server.origin());
    // Stops one millisecond short of the four seconds. The next step adds that one, 3999 + 1 =
    // 4000, so a timer that is early or late by a millisecond is caught.
    settle(std::chrono::milliseconds(3999));
    EXPECT_EQ(server.recorder().count(), 0u);
    settle(std::chrono::milliseconds(1));
    // The clock has done its part here, but the HTTP exchange still needs real time.
    ASSERT_TRUE(checked());
    EXPECT_EQ(server.recorder().count(), 1u);
    settle();
    const auto shown = notifications();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Update Available!");
    // Only once.
    settle(std::chrono::seconds(60));
    EXPECT_EQ(server.recorder().count(), 1u);
}

TEST_F(UpdateActor, WithoutASiteTheAutomaticCheckIsSkippedQuietly) {
    start_update("");
    // One second past the time of the automatic check, so it has surely come due.
    settle(std::chrono::seconds(5));
    // Logged as information, not as an error. The same empty site makes a check by the user fail
    // with "update site is not configured".
    EXPECT_TRUE(logs.contains(Level::Info, up::kLogTarget, "Update check skipped: no update site configured"));
    EXPECT_EQ(log_count("Update check skipped"), 1u);
    EXPECT_EQ(log_count("Failed to handle update request"), 0u);
}

// The two post-store rows, through the dispatcher.
class UpdateRows : public UpdateActor {
protected:
    UpdateRows() {
        std::filesystem::create_directory(bin / "bin");
        const auto script = bin / "bin" / "xdg-open";
        // The script writes its arguments, one per line, to a temporary name and then renames the
        // file. A test that sees "args" therefore finds it complete, not half written. The stream
        // is a temporary too, so the script is flushed and closed by the end of this statement.
        std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << (bin / "args").string()
                              << ".tmp\" && mv \"" << (bin / "args").string() << ".tmp\" \"" << (bin / "args").string()
                              << "\"\n";
        // A file made by a stream is not executable, and the search along PATH would pass over it.
        chmod(script.c_str(), 0755);
    }
    // Calls the dispatcher's step after the store directly, with no command queued first. An empty
    // update stands for a program that runs without the update actor.
    void post(store::CommandKind kind, std::optional<up::UpdateActorHandle> update) {
        auto actor_context = context(tap.first);
        actor_context.update = std::move(update);
        runtime.block_on(post_store(std::move(actor_context), scoped(std::move(kind))));
    }

    // Has to be declared before path, whose initialiser reads it. Destruction runs the other way
    // round, so PATH is restored before the folder disappears.
    TempDir bin;
    ScopedEnv path{"PATH", (bin.path().string() + "/bin:/usr/bin:/bin").c_str()};
};

TEST_F(UpdateRows, UpdateOpensTheUpdatePageWithTheCurrentVersion) {
    start_update("http://127.0.0.1:9");
    post(K::RequestUpdate{}, handle);
    ASSERT_TRUE(settle_until([&] { return std::filesystem::exists(bin / "args"); }));
    std::ifstream in(bin / "args");
    std::string line;
    // The first line is the first argument, which has to be the URL itself.
    std::getline(in, line);
    EXPECT_EQ(line, "http://127.0.0.1:9/update?from=0.16.0");
    EXPECT_EQ(log_count("Failed to"), 0u);
}

TEST_F(UpdateRows, CheckForUpdatesQueuesTheUsersCheck) {
    http_testing::ScriptedServer server(http_testing::always(document(release("0.16.0"))));
    start_update(server.origin());
    post(K::RequestCheckForUpdates{}, handle);
    ASSERT_TRUE(checked());
    settle();
    const auto shown = notifications();
    ASSERT_EQ(shown.size(), 1u);
    // The versions are equal, so the automatic check would have shown nothing. The notification
    // proves that the row queued the user's kind of check.
    EXPECT_EQ(shown[0].title, "You're up to date!");
}

TEST_F(UpdateRows, WithTheActorStoppedBothRowsReportAClosedChannel) {
    // A channel without an actor: the handle keeps the sender, while the receiver is destroyed in
    // the block below, which closes the channel as a stopped actor would.
    auto channel = rt::mpsc::channel<up::UpdateRequest>(up::kUpdateRequestCapacity);
    up::UpdateActorHandle stopped{channel.first};
    { auto gone = std::move(channel.second); }
    post(K::RequestCheckForUpdates{}, stopped);
    post(K::RequestUpdate{}, stopped);
    settle();
    EXPECT_EQ(logs.matching("Failed to dispatch command: channel closed").size(), 2u);
    // RequestUpdate goes through the actor's channel as well, so with that closed no page is
    // opened.
    EXPECT_FALSE(std::filesystem::exists(bin / "args"));
}

TEST_F(UpdateRows, WithoutAnUpdateActorBothRowsSaySoNotThatTheBuildLacksThem) {
    post(K::RequestCheckForUpdates{}, std::nullopt);
    post(K::RequestUpdate{}, std::nullopt);
    settle();
    // One line per row. The wording is for an actor that is absent, as opposed to the closed
    // channel of one that has stopped.
    EXPECT_EQ(logs.matching("Failed to dispatch command: the update actor is not running").size(), 2u);
    EXPECT_EQ(log_count("not available in this build"), 0u);
}

}  // namespace
}  // namespace quenda::command_testing
