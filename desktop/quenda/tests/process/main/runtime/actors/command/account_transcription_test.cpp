// The account and transcription rows of the command actor: each request reaches its actor's
// queue (or the real account actor and, through it, the local account API), a stopped actor
// fails the command with "channel closed", and pending media are transcribed only when the
// settings or the request ask for it. The sign-in: the login page opens a sign-in window, and
// the accounts site's return link, through the deep link actor, logs the user in.

#include <quenda/app_testing/account_fixture.hpp>
#include <quenda/app_testing/api_server.hpp>

#include "process/main/runtime/actors/deep_link/deep_link_actor.hpp"
#include "process/main/runtime/actors/transcription/transcription_actor.hpp"

#include <sys/stat.h>

#include <fstream>
#include <variant>

namespace {

using namespace quenda::account_testing;
namespace store = quenda::store;
namespace rt = quenda::rt;
namespace base = quenda::base;
namespace deep_link = quenda::process::main::runtime::actors::deep_link;
namespace transcription = quenda::process::main::runtime::actors::transcription;
using quenda::testing::ScopedEnv;
using quenda::testing::TempDir;

// Wrapping init_deep_link_actor in a coroutine lets start_all pass it to block_on, so the actor is
// started from inside the runtime and not from plain test code.
rt::Task<deep_link::DeepLinkActorHandle> start_link_actor(quenda::process::main::runtime::actors::CommandSender commands) {
    co_return deep_link::init_deep_link_actor(std::move(commands));
}

// ------------------------------------------------------------------ account rows

using AccountRows = ActorTest;

// Takes what is queued and stops at the first empty poll without waiting, so callers settle first.
// The requests are consumed: a later read of the same queue sees only newer ones.
std::vector<std::string> request_names(rt::mpsc::Receiver<account::AccountRequest>& queue) {
    std::vector<std::string> names;
    while (auto request = queue.try_recv()) names.push_back(account::debug_text(*request));
    return names;
}

TEST_F(AccountRows, EachRequestReachesTheAccountActorsQueue) {
    // Dispatch tasks keep no order among themselves: each runs before the next starts.
    ASSERT_TRUE(dispatch(scoped(K::RequestAccountRefreshData{})));
    settle();
    ASSERT_TRUE(dispatch(scoped(K::RequestAccountLogout{})));
    settle();
    EXPECT_EQ(request_names(account_queue.second), (std::vector<std::string>{"RefreshData", "Logout"}));

    ASSERT_TRUE(dispatch(scoped(K::RequestAccountAuthorize{store::MaskedText{"tok-41"}})));
    settle();
    // request_names has already emptied the queue, so the first request here has to be the
    // authorize one.
    auto request = account_queue.second.try_recv();
    ASSERT_TRUE(request);
    const auto* authorize = std::get_if<account::requests::Authorize>(&request->value);
    ASSERT_NE(authorize, nullptr);
    EXPECT_EQ(authorize->token, "tok-41");
    EXPECT_EQ(log_count("Failed to dispatch command"), 0u);
    // The token travels as MaskedText and reaches the actor in full, as checked above, yet no log
    // line may spell it out.
    EXPECT_TRUE(logs.matching("tok-41").empty());
}

TEST_F(AccountRows, WithTheActorStoppedRefreshAndLogoutEachFailWithChannelClosed) {
    // Closing the receiver makes later sends fail. Dispatch still succeeds below, since the send
    // happens in a task of its own; the failure shows only in the log, one line for each of the
    // two commands.
    account_queue.second.close();
    ASSERT_TRUE(dispatch(scoped(K::RequestAccountRefreshData{})));
    ASSERT_TRUE(dispatch(scoped(K::RequestAccountLogout{})));
    settle();
    EXPECT_EQ(log_count("Failed to dispatch command: channel closed"), 2u);
    EXPECT_TRUE(logs.contains(Level::Error, command::kLogTarget, "Failed to dispatch command: channel closed"));
}

// The real account actor against the local account API, with the command actor, the deep
// link actor and a launcher stand-in that records the page it was asked to open.
class SignIn : public DataTest {
protected:
    // The body runs after the members are initialised, so the folder exists and PATH already names
    // the directory the script goes into.
    SignIn() {
        std::filesystem::create_directory(bin / "bin");
        const auto script = bin / "bin" / "xdg-open";
        // The script writes its first argument, the address to open, to opened_file(). The stream
        // is a temporary, closed at the end of this statement, so the script is complete before
        // anything can run it.
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" > \"" << opened_file().string() << "\"\n";
        // A file made by ofstream has no execute bit, and without one the PATH lookup would pass
        // over the script.
        chmod(script.c_str(), 0755);
    }

    // The order matters: the account and deep link handles must be in the context before the
    // command actor takes it. All three share one command queue, so a command sent by the deep
    // link actor comes back through the loop. The receiver is moved away, so this can run once per
    // test.
    void start_all() {
        handle = runtime.block_on(call_spawn_account(queue.first));
        auto with_actors = context(queue.first);
        with_actors.account = *handle;
        with_actors.deep_link = runtime.block_on(start_link_actor(queue.first));
        actor = runtime.block_on(start_actor(std::move(with_actors), manager, std::move(queue.second)));
        // Waits for the account actor's start-up look for a session, so that each test begins from
        // a known signed-out state.
        settle_until([&] { return logged("No existing session found"); });
    }

    std::filesystem::path opened_file() const { return bin / "opened"; }

    // Declaration order counts from here on: path reads bin and api_env reads server, so each must
    // follow what it uses. Destruction runs in reverse, which restores the environment before the
    // server and the folder go.
    TempDir bin;
    ScopedEnv path{"PATH", (bin.path().string() + "/bin:/usr/bin:/bin").c_str()};
    ApiServer server{clock};
    ScopedEnv api_env{"QUENDA_API_BASE_URL", server.origin().c_str()};
    ScopedEnv accounts_env{"QUENDA_ACCOUNTS_BASE_URL", "http://127.0.0.1:9"};
    std::optional<account::AccountActorHandle> handle;
};

TEST_F(SignIn, TheReturnLinkAfterTheLoginPageLogsIn) {
    start_all();
    const std::string token = "tok-Zx81q";
    const std::string link = "quenda://account/authorize/" + token;
    // Without a sign-in window the link is refused by the account actor.
    send(scoped(K::RequestDeepLinkOpen{store::DeepLinkText{link}}));
    // The refusal has to be seen before the login page is requested. Otherwise the first link
    // might be handled with a sign-in already pending and log in too early.
    settle_until([&] { return logged("Ignoring account authorization without a pending sign-in"); });
    EXPECT_TRUE(server.requests("/auth/token-login").empty());

    send(scoped(K::RequestAccountOpenLoginUrl{}));
    // The shell creates the file when it sets up the redirection, so its existence shows that the
    // launcher ran. Sending the link sooner could get it refused again.
    settle_until([&] { return std::filesystem::exists(opened_file()); });
    send(scoped(K::RequestDeepLinkOpen{store::DeepLinkText{link}}));
    settle_until([&] { return !server.requests("/auth/token-login").empty(); });
    const auto logins = server.requests("/auth/token-login");
    // The link was sent twice, but only the second one may lead to a login request.
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_NE(logins[0].body.find(token), std::string::npos) << logins[0].body;
    EXPECT_EQ(log_count("Failed to dispatch command"), 0u);
    EXPECT_EQ(log_count("Failed to handle deep link request"), 0u);
    // The token passed through two links and a request body, and none of those steps may log it.
    EXPECT_TRUE(logs.matching(token).empty());
}

TEST_F(SignIn, LogoutWithNobodySignedInIsQueuedAndFailsNothing) {
    start_all();
    send(scoped(K::RequestAccountLogout{}));
    send(scoped(K::RequestAccountRefreshData{}));
    settle_until([&] { return logged("Requested logout but no session found"); });
    // The checks below are about things that must not happen, so late requests and errors get a
    // further second to appear.
    settle(1s);
    EXPECT_TRUE(logs.contains(Level::Warn, account::kLogTarget, "Requested logout but no session found"));
    EXPECT_TRUE(server.requests("/auth/logout").empty());
    EXPECT_EQ(state().root.account.status, store::AccountStatus::LoggedOut);
    EXPECT_EQ(log_count("Failed to dispatch command"), 0u);
    // Looks at every entry's level, which also catches errors whose text the counts above don't
    // cover. The logout warning is allowed.
    for (const auto& entry : logs.entries()) EXPECT_NE(entry.level, Level::Error) << entry.text;
}

// ------------------------------------------------------------------ transcription rows

class TranscriptionRows : public ActorTest {
protected:
    // Starts with the setting off, so a request that does get through owes it to the force flag or
    // to a test that turned the setting on.
    TranscriptionRows() { set_automatic(false); }

    void set_automatic(bool on) { manager.store()->blocking_write()->root.settings.transcribe_clips_automatically = on; }

    command::CommandActorContext with_transcription() const {
        auto out = context(tap.first);
        out.transcription = transcription::TranscriptionActorHandle{requests.first};
        return out;
    }
    // Runs the pre-store step alone, without the actor's loop. The result holds an error when the
    // command is refused on the spot; a failure while sending to the transcription queue shows up
    // only in the log.
    base::Result<bool> run(GenericCommand command) { return runtime.block_on(pre_store(with_transcription(), std::move(command))); }

    std::vector<transcription::TranscriptionActorRequest> received() {
        std::vector<transcription::TranscriptionActorRequest> out;
        while (auto request = requests.second.try_recv()) out.push_back(std::move(*request));
        return out;
    }

    // The fixture keeps the receiver and so takes the transcription actor's place: requests wait
    // here until received() collects them.
    std::pair<transcription::RequestSender, rt::mpsc::Receiver<transcription::TranscriptionActorRequest>> requests =
        rt::mpsc::channel<transcription::TranscriptionActorRequest>(transcription::kTranscriptionQueueCapacity);
};

constexpr std::string_view kSkipped = "Transcription of pending medias skipped - automatic transcription is disabled in settings";

TEST_F(TranscriptionRows, PendingMediasFollowTheSettingUnlessForced) {
    struct Case {
        const char* name;
        bool automatic;
        std::optional<bool> force;
        bool sent;
    };
    // Force can only add: true sends even with the setting off, while false does not hold back a
    // request when the setting is on. An absent force behaves like false.
    const Case cases[] = {
        {"off, not forced", false, false, false},
        {"off, force absent", false, std::nullopt, false},
        {"off, forced", false, true, true},
        {"on, not forced", true, false, true},
        {"on, forced", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_automatic(c.automatic);
        // The log keeps growing across the cases, so each one compares with its own starting
        // count: the first goes from 0 to 1, the second from 1 to 2, and the forced third stays at
        // 2.
        const std::size_t skipped_before = log_count(kSkipped);
        ASSERT_TRUE(run(scoped(K::RequestProjectTranscribePendingMedias{c.force}, project_scope("p"))));
        settle();
        // Collecting also empties the queue, so the next case cannot count this one's request.
        const auto got = received();
        if (c.sent) {
            ASSERT_EQ(got.size(), 1u);
            const auto* pending = std::get_if<transcription::TranscribePendingMedias>(&got[0]);
            ASSERT_NE(pending, nullptr);
            EXPECT_EQ(pending->project_id, "p");
            EXPECT_EQ(log_count(kSkipped), skipped_before);
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(log_count(kSkipped), skipped_before + 1);
            EXPECT_TRUE(logs.contains(Level::Info, command::kLogTarget, kSkipped));
        }
    }
    EXPECT_EQ(log_count("Failed to dispatch command"), 0u);
}

TEST_F(TranscriptionRows, MediaRequestsCarryTheProjectAndTheirMedia) {
    // Dispatch tasks keep no order among themselves: each runs before the next starts.
    ASSERT_TRUE(run(scoped(K::RequestProjectTranscribeMedias{{"m1", "m2"}}, project_scope("p"))));
    settle();
    // An empty media list is still sent on, and arrives as an empty list under the project's id.
    ASSERT_TRUE(run(scoped(K::RequestCancelTranscriptions{{}}, project_scope("p"))));
    settle();
    // No scope needed.
    ASSERT_TRUE(run(scoped(K::RequestCancelAllTranscriptions{})));
    settle();
    const auto got = received();
    ASSERT_EQ(got.size(), 3u);
    const auto* transcribe = std::get_if<transcription::TranscribeMedias>(&got[0]);
    ASSERT_NE(transcribe, nullptr);
    EXPECT_EQ(transcribe->project_id, "p");
    EXPECT_EQ(transcribe->medias, (std::vector<std::string>{"m1", "m2"}));
    const auto* cancel = std::get_if<transcription::CancelTranscriptions>(&got[1]);
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->project_id, "p");
    EXPECT_TRUE(cancel->medias.empty());
    EXPECT_TRUE(std::holds_alternative<transcription::CancelAllTranscriptions>(got[2]));
    EXPECT_EQ(log_count("Failed to dispatch command"), 0u);
}

TEST_F(TranscriptionRows, ScopesAreCheckedAndAStoppedActorFailsTheCommand) {
    // Force is true, so the disabled setting cannot be what stops the command. The scope is
    // checked before anything is dispatched, so the error is in the result itself and no settling
    // is needed.
    const auto unscoped = run(scoped(K::RequestProjectTranscribePendingMedias{true}));
    ASSERT_FALSE(unscoped);
    EXPECT_EQ(unscoped.error().message(), "No project scope in project transcribe pending medias command");
    // From here on commands pass the scope check and fail only when sent, so both runs below
    // succeed and each leaves one line in the log. The unscoped command above never got that far
    // and adds none.
    requests.second.close();
    ASSERT_TRUE(run(scoped(K::RequestProjectTranscribeMedias{{"m1"}}, project_scope("p"))));
    ASSERT_TRUE(run(scoped(K::RequestCancelAllTranscriptions{})));
    settle();
    // The transcription handle names its queue before the queue's own error.
    EXPECT_EQ(log_count("Failed to dispatch command: Failed to send transcription actor request"), 2u);
}

}  // namespace
