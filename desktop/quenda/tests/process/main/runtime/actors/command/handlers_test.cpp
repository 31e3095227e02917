// The handlers: undo and redo through the actor, scene split, the capture-source chain, the
// active tool and the projects-folder waits on the manual clock, the launchers with
// recording stand-ins for gdbus and xdg-open, and the store-condition wait itself.

#include <quenda/app_testing/actor_fixture.hpp>

#include "endpoints.hpp"
#include "util/wait.hpp"

#include <quenda/json/json.hpp>
#include <quenda/store/commands.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <sys/stat.h>

#include <fstream>

namespace {

using namespace quenda::command_testing;
namespace store = quenda::store;
namespace rt = quenda::rt;
namespace base = quenda::base;
namespace wait = quenda::util::wait;
using quenda::log::Level;
using quenda::testing::ScopedEnv;
using quenda::testing::TempDir;

GenericCommand panel_command(store::ActiveEditPanel value, std::uint32_t interaction) {
    return scoped(K::ProjectActiveEditPanelUpdate{value}, project_scope("p"), interaction);
}

class History : public ActorTest {};

TEST_F(History, UndoAndRedoOfAThreeCommandGroup) {
    start();
    const store::Root before = state().root;
    send(panel_command(store::ActiveEditPanel::Clip, 5));
    send(panel_command(store::ActiveEditPanel::Zoom, 5));
    send(panel_command(store::ActiveEditPanel::Canvas, 5));
    settle();
    drain_updates();
    const store::Root after = state().root;

    send(scoped(K::RequestUndo{}, project_scope("p")));
    settle();
    auto undone = drain_updates();
    ASSERT_EQ(undone.size(), 2u);
    ASSERT_TRUE(undone[0].patch());
    EXPECT_EQ(undone[0].patch()->size(), 3u);
    ASSERT_TRUE(undone[1].history());
    EXPECT_EQ(*undone[1].history(), (store::HistoryUpdate{"p", 0, 3}));
    EXPECT_EQ(state().root, before);

    send(scoped(K::RequestRedo{}, project_scope("p")));
    settle();
    auto redone = drain_updates();
    ASSERT_EQ(redone.size(), 2u);
    ASSERT_TRUE(redone[0].patch());
    EXPECT_EQ(redone[0].patch()->size(), 3u);
    EXPECT_EQ(*redone[1].history(), (store::HistoryUpdate{"p", 3, 0}));
    EXPECT_EQ(state().root, after);
}

TEST_F(History, UnknownProjectAndEmptyStacks) {
    start();
    send(scoped(K::RequestUndo{}, project_scope("unknown")));
    send(scoped(K::RequestRedo{}, project_scope("unknown")));
    send(panel_command(store::ActiveEditPanel::Clip, 1));  // "p" now has a history
    settle();
    EXPECT_EQ(log_count("Failed to dispatch command: Project not found"), 2u);
    drain_updates();
    send(scoped(K::RequestRedo{}, project_scope("p")));  // nothing to redo
    settle();
    EXPECT_TRUE(drain_updates().empty());
    send(scoped(K::RequestUndo{}, project_scope("p")));
    send(scoped(K::RequestUndo{}, project_scope("p")));  // the second finds nothing
    settle();
    EXPECT_EQ(drain_updates().size(), 2u);
}

TEST_F(History, ASplitRequestReachesTheStoreAndOneUndoRevertsIt) {
    {
        auto guard = manager.store()->blocking_write();
        auto script = quenda::json::from_text<store::RichText>(
            R"({"selection":null,"content":[{"type":"paragraph","content":[{"type":"text","text":"Hello world"}]}]})");
        ASSERT_TRUE(script);
        guard->root.projects.find("p")->second.scenes.find("s1")->second.script = *script;
    }
    start();
    const store::Root before = state().root;
    send(scoped(K::RequestProjectSceneSplit{6}, store::Scope(store::SceneScope{"p", "s1"}), 11));
    settle();
    EXPECT_EQ(state().root.projects.find("p")->second.scenes.size(), 2u);
    auto updates = drain_updates();
    ASSERT_FALSE(updates.empty());
    ASSERT_TRUE(updates[0].history());
    EXPECT_EQ(*updates[0].history(), (store::HistoryUpdate{"p", 1, 0}));

    send(scoped(K::RequestUndo{}, project_scope("p")));
    settle();
    EXPECT_EQ(state().root, before);
}

class Sources : public ActorTest {};

TEST_F(Sources, ANewCameraIsAppliedThenBoundAndEveryProjectToldTheKinds) {
    manager.store()->blocking_write()->root.app.sources.erase("cam1");
    store::SourceUpdate camera;
    camera.id = "cam1";
    camera.name = "Camera One";
    camera.kind = store::SourceKind::Camera{};
    camera.status = store::SourceStatus::Connected;

    // The actor's steps by hand, with the handlers' commands read from the tap.
    auto answer = dispatch(scoped(K::SourcesUpdate{{camera}, {}, std::nullopt}));
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
    auto applied = runtime.block_on(store::handle_command(manager, scoped(K::SourcesUpdate{{camera}, {}, std::nullopt})));
    ASSERT_TRUE(applied) << applied.error().message();
    settle();
    auto requests = tapped();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].kind.is<K::RequestSourcesRefreshAutoBindings>());
    EXPECT_TRUE(requests[1].kind.is<K::RequestSourcesRefreshAvailableSourceKinds>());

    for (auto& r : requests) ASSERT_TRUE(dispatch(r));
    settle();
    std::vector<std::string> bound_projects;
    std::vector<std::string> told_projects;
    for (const auto& c : tapped()) {
        ASSERT_TRUE(c.scope && c.scope->get_if<store::ProjectScope>());
        const std::string& project = c.scope->get_if<store::ProjectScope>()->project_id;
        if (const auto* batch = c.kind.get_if<K::ProjectSourceBindingBatchUpdate>()) {
            EXPECT_FALSE(batch->bindings.empty());
            bound_projects.push_back(project);
            if (project == "p") {
                EXPECT_TRUE(std::find(batch->bindings.begin(), batch->bindings.end(),
                                      store::SourceBindingUpdate{"src-cam", "cam1"}) != batch->bindings.end());
            }
        } else {
            const auto* kinds = c.kind.get_if<K::ProjectSourcesDisableInactive>();
            ASSERT_TRUE(kinds);
            EXPECT_EQ(*kinds, (K::ProjectSourcesDisableInactive{true, false, true}));
            told_projects.push_back(project);
        }
    }
    EXPECT_TRUE(std::find(bound_projects.begin(), bound_projects.end(), "p") != bound_projects.end());
    std::sort(bound_projects.begin(), bound_projects.end());
    EXPECT_EQ(std::unique(bound_projects.begin(), bound_projects.end()), bound_projects.end());
    EXPECT_EQ(told_projects, (std::vector<std::string>{"p", "q"}));
}

TEST_F(Sources, DisconnectedSourcesAreNotAvailable) {
    {
        auto guard = manager.store()->blocking_write();
        guard->root.app.sources.find("cam1")->second.status = store::SourceStatus::Disconnected;
        guard->root.app.sources.find("scr1")->second.kind = store::SourceKind::Screen{true};  // a window
    }
    ASSERT_TRUE(dispatch(scoped(K::RequestSourcesRefreshAvailableSourceKinds{})));
    settle();
    auto sent = tapped();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(*sent[0].kind.get_if<K::ProjectSourcesDisableInactive>(), (K::ProjectSourcesDisableInactive{false, false, true}));
}

class Waits : public ActorTest {
protected:
    void show(store::ActiveScreen screen) { manager.store()->blocking_write()->root.app.active_screen = std::move(screen); }
};

rt::Task<void> show_later(store::StoreLock store, rt::Duration after, std::string project) {
    auto sleeping = rt::sleep(after);
    co_await std::move(sleeping);
    auto guard = co_await store->write();
    guard->root.app.active_screen = store::ActiveScreen::Project{std::move(project)};
}

rt::Task<void> spawn_show_later(store::StoreLock store, rt::Duration after, std::string project) {
    (void)rt::spawn(show_later(std::move(store), after, std::move(project)));
    co_return;
}

TEST_F(Waits, ActiveToolWaitsForAProjectScreen) {
    show(store::ActiveScreen::NewProject{});
    ASSERT_TRUE(dispatch(scoped(K::RequestProjectActiveToolUpdate{store::ActiveProjectTool::Record}, project_scope("p"))));
    runtime.block_on(spawn_show_later(manager.store(), 1s, "q"));
    settle(900ms);
    EXPECT_TRUE(tapped().empty());  // still waiting
    settle(10s);
    auto sent = tapped();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, store::CommandKind(K::SelectActiveProjectTool{store::ActiveProjectTool::Record}));
    EXPECT_EQ(sent[0].scope, std::optional<store::Scope>(project_scope("q")));  // the screen's, not the request's
    EXPECT_FALSE(sent[0].interaction);
    EXPECT_EQ(log_count("Failed to dispatch command"), 0u);
}

TEST_F(Waits, ActiveToolTimesOutAfterThreeSeconds) {
    show(store::ActiveScreen::Settings{});
    ASSERT_TRUE(dispatch(scoped(K::RequestProjectActiveToolUpdate{store::ActiveProjectTool::Edit})));
    settle(2900ms);
    EXPECT_EQ(log_count("Failed to dispatch command"), 0u);
    settle(1s);
    EXPECT_TRUE(logs.contains(Level::Error, command::kLogTarget,
                              "Failed to dispatch command: Unable to wait for condition, timed out"));
    EXPECT_TRUE(tapped().empty());
}

TEST_F(Waits, ProjectsFolderValidation) {
    TempDir folder;
    const std::string missing = (folder / "unplugged drive").string();
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},
        {folder.path().string(), std::nullopt},
        {missing, "The projects folder could not be found in '" + missing +
                      "'. If using a removable drive, make sure it's connected. Otherwise, try to change the location. "
                      "Until then, new projects will be saved in the default location."},
    };
    for (const auto& [setting, error] : cases) {
        {
            auto guard = manager.store()->blocking_write();
            guard->root.settings.loaded = true;
            guard->root.settings.override_projects_dir = setting;
        }
        ASSERT_TRUE(dispatch(scoped(K::RequestSettingsOverrideProjectsDirValidate{})));
        settle();
        auto sent = tapped();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].kind, store::CommandKind(K::AppOverrideProjectsDirValidationErrorUpdate{error}));
        EXPECT_FALSE(sent[0].scope);
    }
}

rt::Task<void> settings_loaded_after(store::StoreLock store, rt::Duration after) {
    auto sleeping = rt::sleep(after);
    co_await std::move(sleeping);
    auto guard = co_await store->write();
    guard->root.settings.loaded = true;
}

rt::Task<void> cancelled_after(rt::CancellationToken token, rt::Duration after) {
    auto sleeping = rt::sleep(after);
    co_await std::move(sleeping);
    token.cancel();
}

// Settings that load late (a slow drive under their database, 8 s) are waited for for as long as
// they take, and the folder is then checked; settings that fail to load fail the validation saying
// so, with nothing sent.
TEST_F(Waits, ProjectsFolderValidationWaitsForTheSettingsUntilTheyLoadOrFail) {
    TempDir folder;
    const std::string missing = (folder / "unplugged drive").string();
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "their load fails" : "they load 8 s late");
        logs.clear();
        {
            auto guard = manager.store()->blocking_write();
            guard->root.settings.loaded = false;
            guard->root.settings.override_projects_dir = missing;
        }
        if (fails) {
            (void)runtime.spawn(cancelled_after(settings_load_failed, 8s));
        } else {
            (void)runtime.spawn(settings_loaded_after(manager.store(), 8s));
        }
        ASSERT_TRUE(dispatch(scoped(K::RequestSettingsOverrideProjectsDirValidate{})));
        settle(7900ms);
        EXPECT_EQ(log_count("Failed to dispatch command"), 0u);
        EXPECT_TRUE(tapped().empty());
        settle(1s);
        auto sent = tapped();
        if (fails) {
            EXPECT_EQ(log_count("Failed to dispatch command: The settings could not be loaded"), 1u);
            EXPECT_TRUE(sent.empty());
        } else {
            EXPECT_EQ(log_count("Failed to dispatch command"), 0u);
            ASSERT_EQ(sent.size(), 1u);
            const auto* told = sent[0].kind.get_if<K::AppOverrideProjectsDirValidationErrorUpdate>();
            ASSERT_NE(told, nullptr);
            EXPECT_TRUE(told->error);
        }
    }
}

TEST_F(Waits, ProjectsFolderResetSendsTheAbsentValue) {
    ASSERT_TRUE(dispatch(scoped(K::RequestSettingsOverrideProjectsDirReset{})));
    settle();
    auto sent = tapped();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, store::CommandKind(K::SettingsOverrideProjectsDirUpdate{std::nullopt}));
}

rt::Task<base::Result<std::optional<int>>> answer(base::Result<std::optional<int>> value) { co_return value; }

rt::Task<base::Result<int>> wait_counting(std::shared_ptr<int> runs, int ready_at, rt::Duration timeout) {
    wait::Condition<int> condition = [runs, ready_at]() -> rt::Task<base::Result<std::optional<int>>> {
        ++*runs;
        std::optional<int> value;
        if (ready_at > 0 && *runs >= ready_at) value = *runs;
        return answer(value);
    };
    auto waiting = wait::wait_for_condition(std::move(condition), timeout);
    co_return co_await std::move(waiting);
}

rt::Task<base::Result<int>> wait_failing() {
    wait::Condition<int> condition = [] { return answer(base::fail("not ready: broken")); };
    auto waiting = wait::wait_for_condition(std::move(condition), 3s);
    co_return co_await std::move(waiting);
}

TEST_F(Waits, WaitForCondition) {
    auto runs = std::make_shared<int>(0);
    rt::Instant start = clock.now();
    auto first = runtime.block_on(wait_counting(runs, 1, 3s));
    ASSERT_TRUE(first);
    EXPECT_EQ(clock.now(), start);  // no sleep at all

    *runs = 0;
    auto zero = runtime.block_on(wait_counting(runs, 1, 0s));
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message(), "Unable to wait for condition, timed out");
    EXPECT_EQ(*runs, 0);

    *runs = 0;
    start = clock.now();
    auto never = runtime.block_on(wait_counting(runs, 0, 3s));
    ASSERT_FALSE(never);
    EXPECT_EQ(*runs, 30);
    EXPECT_EQ(clock.now() - start, 3s);

    auto failed = runtime.block_on(wait_failing());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "not ready: broken");
}

// Stand-ins for the desktop's launchers: each writes its arguments, one per line, and exits
// with 0.
class Launcher : public ActorTest {
protected:
    Launcher() {
        std::filesystem::create_directory(bin / "bin");
        for (const char* tool : {"gdbus", "xdg-open"}) {
            const auto script = bin / "bin" / tool;
            std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << (bin / "args").string()
                                  << "\"\n";
            chmod(script.c_str(), 0755);
        }
    }
    std::vector<std::string> args() {
        std::ifstream in(bin / "args");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    bool started() const { return std::filesystem::exists(bin / "args"); }
    // "request.open_url" with the URL: the opener is given `opened`, or, with a refusal,
    // nothing while the refusal is logged.
    void expect_open_url(const std::string& url, const std::string& opened, const std::string& refusal) {
        SCOPED_TRACE(url);
        logs.clear();
        std::filesystem::remove(bin / "args");
        ASSERT_TRUE(dispatch(scoped(K::RequestOpenUrl{url})));
        settle();
        if (refusal.empty()) {
            EXPECT_EQ(log_count("Failed to dispatch command"), 0u);
            EXPECT_EQ(args(), (std::vector<std::string>{opened}));
        } else {
            EXPECT_TRUE(logs.contains(Level::Error, command::kLogTarget, "Failed to dispatch command: " + refusal));
            EXPECT_FALSE(started());
        }
    }

    TempDir bin;
    ScopedEnv path{"PATH", (bin.path().string() + "/bin:/usr/bin:/bin").c_str()};
};

TEST_F(Launcher, OpenFileInFolderOnAMissingPathStartsNothing) {
    ASSERT_TRUE(dispatch(scoped(K::RequestOpenFileInFolder{"/nonexistent/quenda/file"})));
    settle();
    EXPECT_EQ(log_count("Failed to dispatch command: failed to open file in folder from launcher actor"), 1u);
    EXPECT_FALSE(started());
}

TEST_F(Launcher, OpenFileInFolderShowsTheFile) {
    TempDir files;
    std::ofstream(files / "take.mp4");
    ASSERT_TRUE(dispatch(scoped(K::RequestOpenFileInFolder{(files / "take.mp4").string()})));
    settle();
    EXPECT_EQ(log_count("Failed to dispatch command"), 0u);
    auto a = args();
    ASSERT_EQ(a.size(), 10u);
    EXPECT_EQ(a[8], "['file://" + (files / "take.mp4").string() + "']");
}

TEST_F(Launcher, FocusProjectFolderOnlyOpensAFolder) {
    TempDir project;
    std::ofstream(project / "project.qdproj");
    ASSERT_TRUE(dispatch(scoped(K::RequestFocusProjectFolder{(project / "project.qdproj").string()})));
    settle();
    EXPECT_TRUE(logs.contains(Level::Error, command::kLogTarget,
                              "Project path is not a directory: " + (project / "project.qdproj").string()));
    EXPECT_FALSE(started());
    ASSERT_TRUE(dispatch(scoped(K::RequestFocusProjectFolder{project.path().string()})));
    settle();
    EXPECT_TRUE(started());
}

TEST_F(Launcher, OpenFolder) {
    TempDir folder;
    ASSERT_TRUE(dispatch(scoped(K::RequestOpenFolder{folder.path().string()})));
    settle();
    EXPECT_EQ(args(), (std::vector<std::string>{folder.path().string()}));
}

// An opener that did not open is told in the window that asked, whichever way it failed: it
// could not be started, or it ran and failed.
TEST_F(Launcher, AnOpenerThatDidNotOpenIsToldInTheWindow) {
    TempDir folder;
    const auto opener = bin / "bin" / "xdg-open";
    struct Case {
        const char* name;
        std::filesystem::perms mode;
        GenericCommand request;
        const char* title;
    };
    const auto owner = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    const Case cases[] = {
        {"a link whose opener fails", owner | std::filesystem::perms::owner_exec, scoped(K::RequestOpenUrl{"https://example.com/"}),
         "Could not open the link"},
        {"a link whose opener cannot start", owner, scoped(K::RequestOpenUrl{"https://example.com/"}), "Could not open the link"},
        {"a folder whose opener cannot start", owner, scoped(K::RequestOpenFolder{folder.path().string()}),
         "Could not open the folder"},
    };
    std::ofstream(opener) << "#!/bin/sh\nexit 3\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::permissions(opener, c.mode);
        (void)tapped();
        ASSERT_TRUE(dispatch(c.request));
        settle();
        const std::vector<GenericCommand> sent = tapped();
        ASSERT_EQ(sent.size(), 1u);
        const auto* created = sent[0].kind.get_if<K::NotificationCreate>();
        ASSERT_NE(created, nullptr);
        EXPECT_EQ(created->notification.title, c.title);
        EXPECT_EQ(created->notification.kind, store::NotificationKind::Failure);
    }
}

TEST_F(Launcher, UrlsAreOneArgumentAndNeverAnOption) {
    ASSERT_TRUE(dispatch(scoped(K::RequestOpenUrl{"-x"})));
    settle();
    EXPECT_EQ(log_count("Failed to dispatch command: Invalid URL: -x"), 1u);
    EXPECT_FALSE(started());

    ASSERT_TRUE(dispatch(scoped(K::RequestOpenUrl{"https://example.com/a b"})));
    settle();
    EXPECT_EQ(args(), (std::vector<std::string>{"https://example.com/a b"}));

    ASSERT_TRUE(dispatch(scoped(K::RequestAccountOpenLoginUrl{})));
    settle();
    EXPECT_EQ(args(), (std::vector<std::string>{quenda::endpoints::desktop_login_url()}));
    EXPECT_EQ(log_count("Failed to dispatch command"), 1u);
}

TEST_F(Launcher, OnlyWebAndMailAddressesReachTheOpener) {
    struct Case {
        std::string url;
        // Empty: handed to the opener as it is.
        std::string refusal;
    };
    const Case cases[] = {
        {"http://127.0.0.1:9/page", ""},
        {"https://example.com/a?b=c#d", ""},
        {"HTTPS://Example.com/", ""},
        {"mailto:support@example.com?subject=Hi", ""},
        {"MailTo:support@example.com", ""},
        {"file:///etc/passwd", "Refused to open URL with scheme: file"},
        {"FILE:///etc/passwd", "Refused to open URL with scheme: file"},
        {"smb://127.0.0.1/share", "Refused to open URL with scheme: smb"},
        {"x-quenda-test:payload", "Refused to open URL with scheme: x-quenda-test"},
        {"javascript:alert(1)", "Refused to open URL with scheme: javascript"},
        {"quenda://account/authorize/TOKEN", "Refused to open URL with scheme: quenda"},
        {"/etc/passwd", "Refused to open URL: relative URL without a base"},
        {"http://", "Refused to open URL: empty host"},
        {" file:///etc/passwd", "Refused to open URL: control characters or spaces around it"},
        {"https://example.com/\nfile:///etc/passwd", "Refused to open URL: control characters or spaces around it"},
        {"", "Refused to open URL: control characters or spaces around it"},
    };
    for (const Case& c : cases) expect_open_url(c.url, c.refusal.empty() ? c.url : "", c.refusal);
}

// What reaches the opener is what a browser or a mail client would make of the address:
// encoded host letters decoded, mail fields beyond a draft's dropped.
TEST_F(Launcher, MailFieldsAndEncodedHostsAreReadAsTheirReadersReadThem) {
    struct Case {
        std::string url;
        // What the opener is given; empty when the URL is refused.
        std::string opened;
        std::string refusal;
    };
    const Case cases[] = {
        // Mail: the address and the fields of a draft, named in any case or encoding.
        {"mailto:a@example.com?attach=/etc/passwd", "mailto:a@example.com", ""},
        {"mailto:a@example.com?subject=Hi&attach=/etc/passwd&body=x", "mailto:a@example.com?subject=Hi&body=x", ""},
        {"mailto:a@example.com?ATTACHMENT=%2Fetc%2Fpasswd&To=b@example.com", "mailto:a@example.com?To=b@example.com", ""},
        {"mailto:a@example.com?%61ttach=/etc/passwd&s%75bject=Hi", "mailto:a@example.com?s%75bject=Hi", ""},
        {"mailto:a@example.com?cc=b@example.com&bcc=c@example.com&in-reply-to=x&x-unsent=1",
         "mailto:a@example.com?cc=b@example.com&bcc=c@example.com", ""},
        {"mailto:a@example.com?body=x#&attach=/etc/passwd", "mailto:a@example.com?body=x#", ""},
        {"mailto:?to=a@example.com&attach", "mailto:?to=a@example.com", ""},
        {"mailto:a@example.com?subject=Hi", "mailto:a@example.com?subject=Hi", ""},
        // Hosts: encoded letters, digits, "-" and "." read as a browser reads them.
        {"https://ex%61mple.com/", "https://example.com/", ""},
        {"https://EX%41MPLE.com/a%61?q=%61#%61", "https://EXAMPLE.com/a%61?q=%61#%61", ""},
        {"http://user%40x:p%61ss@ex%61mple%2Ecom:8080/", "http://user%40x:p%61ss@example.com:8080/", ""},
        {"https:\\\\ex%61mple.com\\a", "https:\\\\example.com\\a", ""},
        {"https://127.0.0.%31/", "https://127.0.0.1/", ""},
        {"https://my%2dhost/", "https://my-host/", ""},
        // What still is no host is refused.
        {"https://ex%2Fample.com/", "", "Refused to open URL: invalid domain character"},
        {"https://ex%00ample.com/", "", "Refused to open URL: invalid domain character"},
        {"https://ex%2561mple.com/", "", "Refused to open URL: invalid domain character"},
        {"https://ex%5Fample.com/", "", "Refused to open URL: invalid domain character"},
        {"https://%C3%A9xample.com/", "", "Refused to open URL: invalid domain character"},
        {"https://ex%6", "", "Refused to open URL: invalid domain character"},
        {"https://ex%61mple.com:%38%30/", "", "Refused to open URL: invalid port number"},
        // A file stays refused however its scheme is written.
        {"fil%65:///etc/passwd", "", "Refused to open URL: relative URL without a base"},
    };
    for (const Case& c : cases) expect_open_url(c.url, c.opened, c.refusal);
}

rt::Task<void> touch(std::filesystem::path path) {
    std::ofstream{path};
    co_return;
}

// The opener is waited for off the runtime's thread: while it waits for a mark made by a
// task of the same runtime, that task runs. (A runtime blocked in the wait would make the
// stand-in give up and write "blocked".)
TEST_F(Launcher, TheUrlOpenerIsWaitedForOffTheRuntimesThread) {
    const auto mark = bin / "mark";
    std::ofstream(bin / "bin" / "xdg-open") << "#!/bin/sh\ni=0\nwhile [ ! -e \"" << mark.string() << "\" ]; do\n"
                                            << "  i=$((i + 1)); if [ $i -gt 1000 ]; then echo blocked > \""
                                            << (bin / "args").string() << "\"; exit 0; fi; sleep 0.01\ndone\n"
                                            << "printf '%s\\n' \"$1\" > \"" << (bin / "args").string() << "\"\n";
    ASSERT_TRUE(dispatch(scoped(K::RequestOpenUrl{"https://example.com/"})));
    runtime.block_on(touch(mark));
    settle();
    EXPECT_EQ(args(), (std::vector<std::string>{"https://example.com/"}));
    EXPECT_EQ(log_count("Failed to dispatch command"), 0u);
}

TEST_F(Launcher, TheLoginPageOpensOnlyAfterTheSignInWindowIsQueued) {
    // A full account queue holds the request, and the page with it.
    std::size_t queued = 0;
    while (account_queue.first.try_send(account::AccountRequest{account::requests::RefreshData{}})) ++queued;
    ASSERT_EQ(queued, account::kRequestCapacity);
    ASSERT_TRUE(dispatch(scoped(K::RequestAccountOpenLoginUrl{})));
    settle();
    EXPECT_FALSE(started());
    ASSERT_TRUE(account_queue.second.try_recv());
    settle();
    EXPECT_EQ(args(), (std::vector<std::string>{quenda::endpoints::desktop_login_url()}));
    std::vector<account::AccountRequest> requests;
    while (auto request = account_queue.second.try_recv()) requests.push_back(std::move(*request));
    ASSERT_EQ(requests.size(), account::kRequestCapacity);
    EXPECT_TRUE(std::holds_alternative<account::requests::LoginStarted>(requests.back().value));
}

TEST_F(Launcher, TheLoginPageStaysClosedWithoutTheAccountActor) {
    account_queue.second.close();
    ASSERT_TRUE(dispatch(scoped(K::RequestAccountOpenLoginUrl{})));
    settle();
    EXPECT_EQ(log_count("Failed to dispatch command: channel closed"), 1u);
    EXPECT_FALSE(started());
}

}  // namespace
