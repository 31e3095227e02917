// The main process's runtime in-process: the headless window manager's loop on the test's
// thread, the runtime on its "main-runtime" thread, under temporary data and runtime folders.
// A driver thread watches what reaches the loop, the logs and the page protocol, and ends
// the loop when it is done.

#include "process/main/runtime/runtime.hpp"
#include <quenda/app_testing/service_rig.hpp>

#include "endpoints.hpp"
#include "ipc/client.hpp"
#include "process/main/runtime/actors/external_command/external_command_actor.hpp"
#include "process/main/runtime/actors/project/project_actor.hpp"
#include "process/main/runtime/quit_progress.hpp"
#include "process/main/runtime/runtime_context.hpp"
#include "process/main/runtime/start_up_tasks.hpp"
#include "util/paths.hpp"

#include <quenda/base/fatal.hpp>
#include <quenda/sqlite_manager/testing/raw_database.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/store/testing/environment.hpp>
#include <quenda/store/model/types.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/window/manager.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quenda::process::main::runtime {
namespace {

using namespace std::chrono_literals;
namespace wm = quenda::window;
namespace K = store::variants::CommandKind;
using store::GenericCommand;
using actors::CommandReceiver;
using actors::CommandSender;

// Waits on a plain thread for something another thread does; gives up after a minute.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

void send_external(const ipc::IpcClient& client, store::IpcExternalMessage message) {
    EXPECT_TRUE(rt::blocking_wait(client.send(ipc::service_payload(ipc::external_message_value(message)))));
}

// A send-only client registered as an external one, as a second start of the program is.
ipc::IpcClient external_client(ipc::IpcAddress address) {
    auto client = ipc::IpcClient::connect_send_only(ipc::IpcPort{std::move(address), 0});
    if (!client) base::fatal(client.error().message());
    EXPECT_TRUE(rt::blocking_wait(client->send(ipc::register_envelope(0))));
    return std::move(*client);
}

// Releases the client and waits for its thread to end.
void release(ipc::IpcClient client) {
    auto thread = client.take_thread();
    { const ipc::IpcClient released = std::move(client); }
    if (thread) (void)thread->join();
}

class MainRuntimeTest : public ::testing::Test {
protected:
    MainRuntimeTest() {
        std::filesystem::create_directories(home / "data" / "quenda" / "logs");
        std::filesystem::create_directories(home / "run");
    }

    static wm::WindowManager make_manager() {
        // No window is drawn, whichever window system the machine has.
        const quenda::testing::ScopedEnv headless{"QUENDA_WINDOW_BACKEND", "headless"};
        auto manager = wm::WindowManager::create(false, "0.16.0");
        if (!manager) base::fatal(manager.error().message());
        return std::move(*manager);
    }

    MainRuntimeArgs args(CommandLineRequests requests, std::shared_ptr<QuitProgress> progress = nullptr) {
        return MainRuntimeArgs{
            .window_manager = manager.handle(),
            .store_manager = store_manager,
            .resource_manager = manager.resource_manager(),
            .ui = UiTarget::Bundled,
            .command_sender = commands,
            .command_receiver = std::move(queue.second),
            .shutdown = shutdown,
            .command_line = std::move(requests),
            .service_executable = std::filesystem::path(QUENDA_EXECUTABLE),
            .quit_progress = std::move(progress),
        };
    }

    // The "main-runtime" thread, once it has signalled that its runtime exists; its quit is
    // `progress` where given.
    rt::ThreadJoinHandle<void> start(CommandLineRequests requests = {}, std::shared_ptr<QuitProgress> progress = nullptr) {
        return start_with(args(std::move(requests), std::move(progress)));
    }
    rt::ThreadJoinHandle<void> start_with(MainRuntimeArgs runtime_args) {
        auto [initialized, initialization] = rt::oneshot::channel<base::Status>();
        auto thread = rt::spawn_thread(rt::ThreadOptions{.name = "main-runtime"},
                                       [args = std::move(runtime_args), initialized = std::move(initialized)]() mutable {
                                           run_main_runtime_thread(std::move(args), std::move(initialized));
                                       });
        if (!thread) base::fatal(thread.error().message());
        auto signal = rt::blocking_wait(std::move(initialization));
        EXPECT_TRUE(signal && *signal);
        return std::move(*thread);
    }

    // Runs the loop here while `drive` runs on a thread of its own; the loop ends after it.
    void run_loop_while(const std::function<void()>& drive) {
        std::thread driver([&] {
            drive();
            manager.handle().exit();
        });
        EXPECT_EQ(manager.run(), 0);
        driver.join();
    }

    // Asks for a new project and waits for it in the store: its id in `id`.
    bool created_project(std::string& id) {
        if (!commands.try_send(GenericCommand{.kind = K::RequestProjectCreate{std::nullopt, std::nullopt}})) return false;
        return eventually([&] {
            const auto state = store_manager.store()->blocking_read();
            if (state->root.projects.empty()) return false;
            id = state->root.projects.begin()->first;
            return true;
        });
    }

    // The render target written in the home's one project file, as SQLite reads it.
    std::string saved_render_target() {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path()))
            if (entry.path().filename() == "project.qdproj") files.push_back(entry.path());
        if (files.size() != 1) {
            ADD_FAILURE() << files.size() << " project files in the home";
            return {};
        }
        sqlite_manager::testing::RawDatabase db(files[0]);
        return db.rows("SELECT render_target FROM projects").at(0).at(0);
    }

    // Stops the runtime and waits for its thread; whether the run ended with success.
    bool stop(rt::ThreadJoinHandle<void>& thread) {
        shutdown.cancel();
        auto joined = thread.join();
        if (!joined) ADD_FAILURE() << joined.error().message();
        return joined.has_value();
    }

    wm::HttpResponse ask(std::string path) {
        auto promise = std::make_shared<std::promise<wm::HttpResponse>>();
        auto answer = promise->get_future();
        manager.resource_manager().handle_request(wm::HttpRequest{.uri = "quenda://resource/" + path}, nullptr,
                                                  [promise](wm::HttpResponse r) { promise->set_value(std::move(r)); });
        if (answer.wait_for(60s) != std::future_status::ready) return {.status = 0};
        return answer.get();
    }

    // Requests only a drawn window would act on, gathered as they come.
    bool eventually_requested(const std::function<bool(const wm::WindowRequest&)>& wanted) {
        return eventually([&] {
            for (auto& request : manager.records().take_requests()) seen.push_back(std::move(request.request));
            for (const auto& request : seen)
                if (wanted(request)) return true;
            return false;
        });
    }

    bool logged(std::string_view fragment) const {
        return eventually([&] { return !logs.matching(fragment).empty(); });
    }

    quenda::testing::TempDir home;
    quenda::testing::ScopedEnv home_env{"HOME", home.path().c_str()};
    quenda::testing::ScopedEnv data_env{"XDG_DATA_HOME", (home / "data").c_str()};
    quenda::testing::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", (home / "run").c_str()};
    quenda::testing::LogCapture logs;
    wm::WindowManager manager = make_manager();
    store::StoreManager store_manager{store::testing::fixed_environment()};
    std::pair<CommandSender, CommandReceiver> queue =
        rt::mpsc::channel<GenericCommand>(actors::kCommandQueueCapacity);
    const CommandSender commands = queue.first;
    rt::CancellationToken shutdown;
    std::vector<wm::WindowRequest> seen;
};

TEST(MainRuntimeStartTable, HoldsItsRowsInRowOrderWithTheCommandActorLast) {
    const auto table = start_table();
    ASSERT_FALSE(table.empty());
    for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LE(table[i - 1].row, table[i].row) << i;
    EXPECT_EQ(table.back().row, 34);
    EXPECT_EQ(table.back().actor, "command");
    std::vector<std::string_view> actors;
    for (const StartRow& row : table) {
        EXPECT_NE(row.start == nullptr, row.handler == nullptr) << row.row;
        if (row.start != nullptr) actors.push_back(row.actor);
    }
    EXPECT_EQ(actors, (std::vector<std::string_view>{"sound effect", "shared pool", "window", "cache", "source detect",
                                                    "local capture", "source preview", "task", "dialog", "recovery", "recording", "settings", "playback",
                                                    "player", "project",
                                                    "permission", "disk stats", "activity", "wizard", "export", "media", "menu", "import",
                                                    "tour", "module", "transcription", "deep link", "external command", "account",
                                                    "audio output detect", "update", "wallpaper", "command"}));
    std::vector<int> rows;
    for (const StartRow& row : table) {
        if (row.actor == "sound effect" || row.actor == "source detect" || row.actor == "settings" ||
            row.actor == "permission" || row.actor == "disk stats" || row.actor == "activity" || row.actor == "wizard" ||
            row.actor == "tour" || row.actor == "module" || row.actor == "transcription" || row.actor == "deep link" ||
            row.actor == "account" || row.actor == "menu" ||
            row.actor == "update" || row.actor == "wallpaper")
            rows.push_back(row.row);
    }
    EXPECT_EQ(rows, (std::vector<int>{1, 5, 12, 16, 17, 18, 19, 23, 25, 26, 27, 28, 30, 32, 33}));
}

struct CommandLineCase {
    const char* name;
    CommandLineRequests requests;
    std::vector<GenericCommand> sent;
    const char* logged = nullptr;
};

TEST(MainRuntimeCommandLine, SendsTheRequestedCommandsInOrder) {
    const std::vector<CommandLineCase> cases{
        {"nothing", {}, {}},
        {"project before deep link",
         {.template_ = "tpl", .project_path = "/p", .deep_link = "quenda://open", .create_if_not_exist = true},
         {{.kind = K::RequestProjectOpen{"/p", "tpl", true}}, {.kind = K::RequestDeepLinkOpen{{"quenda://open"}}}}},
        {"template alone does nothing", {.template_ = "tpl", .create_if_not_exist = true}, {}},
        {"known tool", {.tool = "record"}, {{.kind = K::RequestProjectActiveToolUpdate{store::ActiveProjectTool::Record}}}},
        {"unknown tool", {.tool = "Edit"}, {}, "Unknown tool: Edit"},
        {"recorder", {.recorder = true}, {}},
    };
    for (const auto& c : cases) {
        quenda::testing::LogCapture logs;
        auto [sender, receiver] = rt::mpsc::channel<GenericCommand>(8);
        EXPECT_TRUE(rt::block_on(send_command_line_requests(sender, c.requests))) << c.name;
        std::vector<GenericCommand> sent;
        while (auto command = receiver.try_recv()) sent.push_back(std::move(*command));
        EXPECT_EQ(sent, c.sent) << c.name;
        if (c.logged != nullptr) {
            EXPECT_TRUE(logs.contains(log::Level::Error, kRuntimeLogTarget, c.logged)) << c.name;
        }
    }
}

TEST(MainRuntimeCommandLine, AClosedQueueEndsTheStartWithTheStepsMessage) {
    auto sender = rt::mpsc::channel<GenericCommand>(8).first;
    const base::Status sent = rt::block_on(send_command_line_requests(sender, {.deep_link = "quenda://open"}));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().chain(), (std::vector<std::string>{"unable to open deep link", "channel closed"}));
}

TEST_F(MainRuntimeTest, StartsTheActorsThenTheMainWindowThenTheCommandLinesRequests) {
    auto thread = start({.project_path = "/projects/demo", .deep_link = "quenda://open?x=1", .tool = "Edit"});
    run_loop_while([&] {
        EXPECT_TRUE(eventually([&] { return manager.records().windows().size() == 1; }));
        // The logs handler was registered before the main window was asked for.
        EXPECT_EQ(ask("list_log_sessions").status, 200);
        // So were the media and asset handlers, which check their parameters first.
        EXPECT_EQ(ask("media").body, "Missing 'project_id' parameter");
        EXPECT_EQ(ask("asset").body, "Missing asset name parameter");
        // Both reach the command actor: the project goes to the project actor, the link to the
        // deep link actor, which stands it for no command.
        EXPECT_TRUE(logged("Opening project from path: /projects/demo"));
        EXPECT_TRUE(logged("Failed to handle deep link request: Invalid deep link URL: quenda://open"));
        EXPECT_TRUE(stop(thread));
    });
    const auto windows = manager.records().windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].options.root, "main");
    EXPECT_TRUE(logs.contains(log::Level::Error, kRuntimeLogTarget, "Unknown tool: Edit"));
    EXPECT_TRUE(logs.matching("active_tool").empty());
    EXPECT_TRUE(logs.matching("unable to initialize runtime").empty());
}

TEST_F(MainRuntimeTest, TheStoredSettingsAndActivityAreLoadedAfterTheStart) {
    auto thread = start();
    run_loop_while([&] {
        EXPECT_TRUE(eventually([&] {
            const auto state = store_manager.store()->blocking_read();
            return state->root.settings.loaded && state->root.app.activity.loaded;
        }));
        EXPECT_TRUE(logged("No existing session found"));
        EXPECT_TRUE(stop(thread));
    });
    EXPECT_TRUE(logs.matching("Failed to initialize").empty());
    EXPECT_TRUE(logs.matching("Account actor failed").empty());
}

// What the exports of an earlier run left where nothing swept after them (a video export's hidden
// file, a timeline export's building folder, each named in its record in the data folder) goes
// at the start, and the user's own files beside them stay.
TEST_F(MainRuntimeTest, WhatTheExportsOfAnEarlierRunLeftGoesAtTheStart) {
    namespace fs = std::filesystem;
    const auto data = util::paths::runtime_directory();
    ASSERT_TRUE(data) << data.error().message();
    const fs::path out = home / "Videos";
    const fs::path part = out / ".Demo.0123abcd.mp4";
    const fs::path building = out / ".Demo_project.0123abcd";
    fs::create_directories(building / "medias");
    std::ofstream(part) << "cut short";
    std::ofstream(building / "medias" / "S1_T1_Screen.mp4") << "cut short";
    std::ofstream(out / "Demo.mp4") << "the user's";
    ASSERT_TRUE(actors::export_::unfinished_exports_in(*data)->add(out / "Demo.mp4"));
    ASSERT_TRUE(actors::export_::unfinished_folder_exports_in(*data)->add(out / "Demo_project"));

    auto thread = start();
    run_loop_while([&] {
        EXPECT_TRUE(eventually([&] { return !fs::exists(part); })) << "the video export's hidden file stayed";
        EXPECT_TRUE(eventually([&] { return !fs::exists(building); })) << "the timeline export's folder stayed";
        EXPECT_TRUE(stop(thread));
    });
    EXPECT_TRUE(fs::is_regular_file(out / "Demo.mp4"));
}

// Settings whose file holds no database never load: what the page asks that needs them (the
// projects folder's check, the recent projects, "Show all projects") fails saying so, rather than
// waiting for them until the quit.
TEST_F(MainRuntimeTest, RequestsThatNeedSettingsThatCouldNotBeLoadedFailSayingSo) {
    const auto file = util::paths::settings_database_path();
    ASSERT_TRUE(file) << file.error().message();
    std::filesystem::create_directories(file->parent_path());
    std::ofstream(*file, std::ios::binary) << std::string(4096, 'x');
    auto thread = start();
    run_loop_while([&] {
        ASSERT_TRUE(commands.try_send(GenericCommand{.kind = K::RequestSettingsOverrideProjectsDirValidate{}}));
        ASSERT_TRUE(commands.try_send(GenericCommand{.kind = K::RequestRecentProjectsRefresh{}}));
        ASSERT_TRUE(commands.try_send(GenericCommand{.kind = K::RequestOpenProjectsFolder{}}));
        EXPECT_TRUE(logged("Failed to dispatch command: The settings could not be loaded"));
        EXPECT_TRUE(logged("Failed to refresh recent projects: The settings could not be loaded"));
        EXPECT_TRUE(logged("Error getting projects directory: The settings could not be loaded"));
        EXPECT_TRUE(stop(thread));
    });
    EXPECT_FALSE(store_manager.store()->blocking_read()->root.settings.loaded);
}

TEST_F(MainRuntimeTest, ExternalCommandsAreQueuedAndActivateTheMainWindow) {
    auto thread = start();
    run_loop_while([&] {
        EXPECT_TRUE(eventually([&] { return manager.records().windows().size() == 1; }));
        auto address = ipc::main_ipc_socket_name(*util::paths::ipc_directory());
        ASSERT_TRUE(address);
        ipc::IpcClient client = external_client(*address);
        send_external(client, store::IpcExternalMessage::RequestOpenProject{"/projects/demo"});
        EXPECT_TRUE(logged("Opening project from path: /projects/demo"));
        EXPECT_TRUE(eventually_requested([](const wm::WindowRequest& r) {
            const auto* activate = std::get_if<wm::requests::Activate>(&r);
            return activate != nullptr && activate->window == 1;
        }));
        send_external(client, store::IpcExternalMessage::RequestOpenDeepLink{{"quenda://account/authorize/SECRET"}});
        // The sign-in command reaches the account actor, which asked for no sign-in.
        EXPECT_TRUE(logged("Ignoring account authorization without a pending sign-in"));
        release(std::move(client));

        // A page command through the queue reaches the loop by way of the window actor.
        EXPECT_TRUE(commands.try_send(GenericCommand{.kind = K::RequestOpenDevtools{}}));
        EXPECT_TRUE(eventually_requested(
            [](const wm::WindowRequest& r) { return std::holds_alternative<wm::requests::OpenDevtools>(r); }));
        EXPECT_TRUE(stop(thread));
    });
    const std::string_view target = actors::external_command::kLogTarget;
    EXPECT_TRUE(logs.contains(log::Level::Info, target, "Received external request to open project: /projects/demo"));
    EXPECT_TRUE(logs.contains(log::Level::Info, target,
                              "Received external request to open deep link: quenda://account/authorize"));
    EXPECT_TRUE(logs.matching("SECRET").empty());
}

TEST_F(MainRuntimeTest, TheMenuActorFollowsTheStateShowsThePagesMenusAndRunsTheChosenItem) {
    auto thread = start();
    run_loop_while([&] {
        EXPECT_TRUE(eventually([&] { return manager.records().windows().size() == 1; }));
        // The settings loaded after the start change the state: the first menu follows.
        EXPECT_TRUE(eventually_requested(
            [](const wm::WindowRequest& r) { return std::holds_alternative<wm::requests::UpdateAppMenu>(r); }));
        GenericCommand show{.kind = K::RequestMenuShow{}};
        show.source_window = 1;
        EXPECT_TRUE(commands.try_send(std::move(show)));
        EXPECT_TRUE(eventually_requested([](const wm::WindowRequest& r) {
            const auto* shown = std::get_if<wm::requests::ShowMenu>(&r);
            return shown != nullptr && shown->window == 1;
        }));
        // The page's own menu; its item, once chosen, runs its command.
        store::Menu page_menu;
        page_menu.items.push_back(store::MenuItem::Item{"devtools", "Developer Tools", true, false, false,
                                                        GenericCommand{.kind = K::RequestOpenDevtools{}}, std::nullopt});
        GenericCommand context{.kind = K::RequestContextMenuShow{page_menu}};
        context.source_window = 1;
        EXPECT_TRUE(commands.try_send(std::move(context)));
        EXPECT_TRUE(eventually_requested([](const wm::WindowRequest& r) {
            const auto* shown = std::get_if<wm::requests::ShowContextMenu>(&r);
            return shown != nullptr && shown->window == 1 && shown->menu.size() == 1;
        }));
        manager.send_manager_event(wm::events::MenuClicked{"devtools"});
        EXPECT_TRUE(eventually_requested(
            [](const wm::WindowRequest& r) { return std::holds_alternative<wm::requests::OpenDevtools>(r); }));
        EXPECT_TRUE(stop(thread));
    });
    EXPECT_TRUE(logs.matching("Failed to dispatch command").empty());
}

TEST_F(MainRuntimeTest, AShutdownDuringStartUpActsRightAfterIt) {
    shutdown.cancel();
    auto thread = start();
    bool stopped = false;
    run_loop_while([&] { stopped = stop(thread); });
    EXPECT_TRUE(stopped);
    // The start went through to the main window before the stop.
    EXPECT_EQ(manager.records().windows().size(), 1u);
    EXPECT_TRUE(logs.matching("unable to wait for").empty());
}

// The page's quit ("request.exit") begins the program's quit itself, with the window manager's
// loop still running: what its start sets going (the process's bound) runs once, then, and
// the start-up's waits see the quit. Nothing else here begins it: no bound watches for a
// signal, and the runtime is stopped without its owner's wait.
TEST_F(MainRuntimeTest, ThePagesQuitBeginsTheQuitItself) {
    auto progress = std::make_shared<QuitProgress>();
    auto armed = std::make_shared<std::atomic<int>>(0);
    progress->on_begin([armed] { ++*armed; });
    auto thread = start({}, progress);
    run_loop_while([&] {
        ASSERT_TRUE(eventually([&] { return manager.records().windows().size() == 1; }));
        EXPECT_FALSE(progress->began().has_value());
        ASSERT_TRUE(commands.try_send(GenericCommand{.kind = K::RequestExit{}}));
        EXPECT_TRUE(eventually([&] { return progress->began().has_value(); })) << "the quit never began";
    });
    EXPECT_TRUE(stop(thread));
    EXPECT_EQ(armed->load(), 1);
    EXPECT_TRUE(progress->quitting().is_cancelled());
}

// The runtime's end applies every command queued before it and then writes the projects they
// changed: a burst of edits queued just before the stop is in the project's file, the last
// one included, and the save says so.
TEST_F(MainRuntimeTest, TheEndAppliesTheQueuedCommandsThenSavesTheProjectsTheyChanged) {
    constexpr std::int32_t kEdits = 5000;
    auto thread = start();
    std::string project_id;
    run_loop_while([&] {
        ASSERT_TRUE(created_project(project_id));
        for (std::int32_t width = 1; width <= kEdits; ++width) {
            store::RenderTarget target{.template_ = "youtube", .width = width, .height = 1080};
            ASSERT_TRUE(commands.try_send(GenericCommand{.kind = K::ProjectRenderTargetUpdate{std::move(target)},
                                                         .scope = store::Scope(store::ProjectScope{project_id})}));
        }
        EXPECT_TRUE(stop(thread));
    });
    EXPECT_EQ(store_manager.store()->blocking_read()->root.projects.at(project_id).render_target.width, kEdits);
    const std::string saved = saved_render_target();
    EXPECT_NE(saved.find("\"width\":" + std::to_string(kEdits)), std::string::npos) << saved;
    EXPECT_TRUE(logs.contains(log::Level::Info, "quenda::process::main::runtime::actors::project",
                              "Saved project " + project_id + " before the program ends"));
    EXPECT_TRUE(logs.matching("unable to wait for").empty());
}

// The quit's start, whichever thread says it, sets the runtime's quit going: its steps do not
// wait for the owner's stop, which comes only once the window's loop has ended, and a loop held by
// a modal dialog or a call that does not return never ends. Here the loop goes on and the stop is
// never asked: the edit is saved and the runtime's thread ends all the same.
TEST_F(MainRuntimeTest, TheQuitsStartAloneSavesTheProjectsAndEndsTheRuntime) {
    const actors::project::ScopedAutoSaveHold no_auto_save;
    auto progress = std::make_shared<QuitProgress>();
    auto thread = start({}, progress);
    std::string project_id;
    run_loop_while([&] {
        ASSERT_TRUE(created_project(project_id));
        store::RenderTarget target{.template_ = "youtube", .width = 4321, .height = 1080};
        ASSERT_TRUE(commands.try_send(GenericCommand{.kind = K::ProjectRenderTargetUpdate{std::move(target)},
                                                     .scope = store::Scope(store::ProjectScope{project_id})}));
        ASSERT_TRUE(eventually([&] {
            return store_manager.store()->blocking_read()->root.projects.at(project_id).render_target.width == 4321;
        }));
        ASSERT_TRUE(progress->begin_quit(rt::Clock::real().now()));
        EXPECT_TRUE(eventually([&] { return thread.is_finished(); })) << "the runtime waited for its owner's stop";
    });
    EXPECT_FALSE(shutdown.is_cancelled());
    EXPECT_TRUE(stop(thread));
    EXPECT_TRUE(logs.contains(log::Level::Info, "quenda::process::main::runtime::actors::project",
                              "Saved project " + project_id + " before the program ends"));
    const std::string saved = saved_render_target();
    EXPECT_NE(saved.find("\"width\":4321"), std::string::npos) << saved;
}

// Before its steps the quit names every open project unwritten, from the store or from the
// open projects' map, whichever is free. With both held it says once that it waits, gives up
// after its bound saying that the projects cannot be named, and goes on to its steps.
TEST_F(MainRuntimeTest, TheQuitsListingOfTheOpenProjectsGivesUpAfterItsBoundWhenNeitherListIsFree) {
    auto progress = std::make_shared<QuitProgress>();
    auto started = std::make_shared<std::promise<actors::project::ProjectHandles>>();
    auto handles_future = started->get_future();
    MainRuntimeArgs runtime_args = args({});
    runtime_args.quit_progress = progress;
    runtime_args.on_started = [started](const RuntimeContext& context) {
        if (context.project) started->set_value(context.project->project_handles);
    };
    auto thread = start_with(std::move(runtime_args));
    ASSERT_EQ(handles_future.wait_for(60s), std::future_status::ready) << "the runtime never started";
    const actors::project::ProjectHandles handles = handles_future.get();
    const std::string waiting = "Waiting up to 1 s for the store or the open projects to be free to list the open projects";
    const std::string gave_up =
        "Gave up listing the open projects after 1 s: the projects the quit leaves unwritten cannot be named";
    run_loop_while([&] {
        ASSERT_TRUE(commands.try_send(GenericCommand{.kind = K::RequestProjectCreate{std::nullopt, std::nullopt}}));
        ASSERT_TRUE(eventually([&] { return !store_manager.store()->blocking_read()->root.projects.empty(); }));
        {
            auto store_held = store_manager.store()->blocking_write();
            auto map_held = handles->blocking_write();
            shutdown.cancel();
            EXPECT_TRUE(logged(gave_up)) << "the listing never gave up";
        }
        EXPECT_TRUE(stop(thread));
    });
    EXPECT_EQ(logs.matching(waiting).size(), 1u);
    EXPECT_TRUE(logs.contains(log::Level::Warn, kRuntimeLogTarget, gave_up));
    EXPECT_TRUE(progress->standing().unwritten.empty());
    EXPECT_TRUE(logs.matching("unable to wait for").empty());
}

TEST_F(MainRuntimeTest, AListenerOnTheMainSocketEndsTheRuntimeThreadAndTheOwnerDoesNotWait) {
    auto other = rt::Runtime::multi_thread(1);
    ASSERT_TRUE(other);
    auto address = ipc::main_ipc_socket_name(*util::paths::ipc_directory());
    ASSERT_TRUE(address);
    auto first = other->block_on([](ipc::IpcAddress a) -> rt::Task<base::Result<ipc::IpcManagerHandle>> {
        co_return ipc::IpcManager::start(std::move(a));
    }(*address));
    ASSERT_TRUE(first) << first.error().detailed();

    const rt::ManualClock clock;
    auto handle = start_main_runtime(args({}), clock);
    ASSERT_TRUE(handle) << handle.error().message();
    EXPECT_TRUE(eventually([&] { return handle->finished(); }));
    std::move(*handle).shutdown();
    EXPECT_TRUE(logs.matching("Waiting for runtime to shutdown...").empty());
    const auto fatal = logs.matching("unable to initialize runtime");
    ASSERT_EQ(fatal.size(), 1u);
    EXPECT_NE(fatal[0].text.find("unable to create IPC manager"), std::string::npos) << fatal[0].text;
    EXPECT_TRUE(manager.records().windows().empty());
}

// A runtime thread that runs until released, and a clock that moves on by the handle's 100 ms
// polls, one each time it sleeps, until the ticker is stopped.
struct HungRuntime {
    // `ready`, when given, holds the clock until it is true: the time the handle waits begins
    // to pass only once the runtime has got where the case needs it.
    explicit HungRuntime(std::function<bool()> ready = nullptr) : ready_(std::move(ready)) {
        auto spawned = rt::spawn_thread(rt::ThreadOptions{.name = "hung-runtime"}, [release = release_thread, ended = ended] {
            release.blocking_wait();
            ended->set_value();
        });
        if (!spawned) base::fatal("unable to spawn the hung runtime's thread");
        thread.emplace(std::move(*spawned));
        ticker = std::thread([this] {
            while (!stopping) {
                if (clock.armed_timers() > 0 && (!ready_ || ready_())) {
                    clock.advance(100ms);
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    ~HungRuntime() {
        stop_ticker();
        release_thread.cancel();
        ended->get_future().wait();
    }
    void stop_ticker() {
        stopping = true;
        if (ticker.joinable()) ticker.join();
    }

    const std::function<bool()> ready_;
    const rt::ManualClock clock;
    const rt::CancellationToken termination;
    const rt::CancellationToken release_thread;
    std::shared_ptr<std::promise<void>> ended = std::make_shared<std::promise<void>>();
    std::optional<rt::ThreadJoinHandle<void>> thread;
    std::atomic<bool> stopping = false;
    std::thread ticker;
};

TEST(MainRuntimeHandleTest, WaitsFiveSecondsForAHungRuntimeLoggingEveryHundredMilliseconds) {
    quenda::testing::LogCapture logs;
    HungRuntime hung;
    MainRuntimeHandle handle(hung.termination, std::move(*hung.thread), hung.clock);

    const rt::Instant start = hung.clock.now();
    std::move(handle).shutdown();
    hung.stop_ticker();
    EXPECT_TRUE(hung.termination.is_cancelled());
    EXPECT_EQ(hung.clock.now() - start, 5000ms);
    EXPECT_EQ(logs.matching("Waiting for runtime to shutdown...").size(), 50u);
    EXPECT_TRUE(logs.contains(log::Level::Info, kRuntimeLogTarget, "Waiting for runtime to shutdown..."));
}

// What the process's end loses is said at ERROR once the wait has run out: the step of the
// quit still running and each open project it had not written; the handle answers false.
TEST(MainRuntimeHandleTest, AHungRuntimeSaysItsStepAndEachProjectItLeftUnwritten) {
    quenda::testing::LogCapture logs;
    HungRuntime hung;
    auto progress = std::make_shared<QuitProgress>();
    progress->set_unwritten({"project-a", "project-b", "project-c"});
    progress->begin("the projects' save");
    // The first was written before the runtime stopped answering.
    progress->set_unwritten({"project-b", "project-c"});
    MainRuntimeHandle handle(hung.termination, std::move(*hung.thread), hung.clock, progress);

    EXPECT_FALSE(std::move(handle).shutdown());
    const std::vector<std::string> said = {
        "The runtime did not end within 5 s: the projects' save was still running",
        "Project project-b was not saved before the program ends: the projects' save did not finish within 5 s",
        "Project project-c was not saved before the program ends: the projects' save did not finish within 5 s",
    };
    for (const std::string& line : said) EXPECT_TRUE(logs.contains(log::Level::Error, kRuntimeLogTarget, line)) << line;
    EXPECT_TRUE(logs.matching("Project project-a").empty());
}

// The quit's 5 s count from its start, not from the loop's end: the page's quit may have spent
// some of them on its closes before the window went.
TEST(MainRuntimeHandleTest, TheFiveSecondsCountFromTheQuitsStart) {
    quenda::testing::LogCapture logs;
    HungRuntime hung;
    auto progress = std::make_shared<QuitProgress>();
    ASSERT_TRUE(progress->begin_quit(hung.clock.now() - 3s));
    MainRuntimeHandle handle(hung.termination, std::move(*hung.thread), hung.clock, progress);

    const rt::Instant start = hung.clock.now();
    EXPECT_FALSE(std::move(handle).shutdown());
    hung.stop_ticker();
    EXPECT_EQ(hung.clock.now() - start, 2000ms);
    EXPECT_EQ(logs.matching("Waiting for runtime to shutdown...").size(), 20u);
    EXPECT_TRUE(logs.contains(log::Level::Error, kRuntimeLogTarget,
                              "The runtime did not end within 5 s: the runtime's start was still running"));
}

// Once the quit's time has run out on a step (the page's closes), that step and the projects it
// left are what is said, once each, whatever the steps after it said meanwhile: they only
// waited behind it.
TEST(MainRuntimeHandleTest, TheStepWhoseTimeRanOutIsNamedWithItsProjectsOnce) {
    quenda::testing::LogCapture logs;
    HungRuntime hung;
    auto progress = std::make_shared<QuitProgress>();
    progress->ran_out("the projects' close", {"project-b"});
    progress->set_unwritten({"project-a", "project-b"});
    progress->begin("the projects' save");
    MainRuntimeHandle handle(hung.termination, std::move(*hung.thread), hung.clock, progress);

    EXPECT_FALSE(std::move(handle).shutdown());
    EXPECT_TRUE(logs.contains(log::Level::Error, kRuntimeLogTarget,
                              "The runtime did not end within 5 s: the projects' close was still running"));
    EXPECT_EQ(logs.matching("Project project-b was not saved before the program ends: ").size(), 1u);
    EXPECT_TRUE(logs.contains(log::Level::Error, kRuntimeLogTarget,
                              "Project project-b was not saved before the program ends: the projects' close did not "
                              "finish within 5 s"));
    EXPECT_TRUE(logs.matching("Project project-a").empty());
    EXPECT_TRUE(logs.matching("the projects' save").empty());
}

// A quit held before its save (the command actor waits for the store, held here) still names
// every open project as unwritten, each once, with the step that holds it.
TEST_F(MainRuntimeTest, AQuitHeldBeforeTheSaveNamesEveryOpenProject) {
    // An auto-save would take the project actor's map and then wait for the store behind the
    // held command: with both taken, the quit could not even list the open projects.
    const actors::project::ScopedAutoSaveHold no_auto_save;
    auto progress = std::make_shared<QuitProgress>();
    auto ended = std::make_shared<std::promise<void>>();
    auto [initialized, initialization] = rt::oneshot::channel<base::Status>();
    MainRuntimeArgs runtime_args = args({});
    runtime_args.quit_progress = progress;
    auto thread = rt::spawn_thread(rt::ThreadOptions{.name = "main-runtime"},
                                   [runtime_args = std::move(runtime_args), initialized = std::move(initialized), ended]() mutable {
                                       run_main_runtime_thread(std::move(runtime_args), std::move(initialized));
                                       ended->set_value();
                                   });
    ASSERT_TRUE(thread);
    auto signal = rt::blocking_wait(std::move(initialization));
    ASSERT_TRUE(signal && *signal);
    std::vector<std::string> ids;
    run_loop_while([&] {
        // The start is over once the main window exists: it reads the store too.
        ASSERT_TRUE(eventually([&] { return manager.records().windows().size() == 1; }));
        for (int made = 0; made < 2; ++made)
            ASSERT_TRUE(commands.try_send(GenericCommand{.kind = K::RequestProjectCreate{std::nullopt, std::nullopt}}));
        ASSERT_TRUE(eventually([&] { return store_manager.store()->blocking_read()->root.projects.size() == 2; }));
        for (const auto& [id, project] : auto(store_manager.store()->blocking_read()->root.projects)) ids.push_back(id);
        // The command actor, in the middle of a command, waits for the store: a writer waiting,
        // a reader is refused.
        std::optional<rt::ReadGuard<store::Store>> held(store_manager.store()->blocking_read());
        ASSERT_TRUE(commands.try_send(GenericCommand{.kind = K::AppOverrideProjectsDirValidationErrorUpdate{std::nullopt}}));
        ASSERT_TRUE(eventually([&] { return !store_manager.store()->try_read().has_value(); }));

        // Its clock only: the handle's 5 s pass in its polls, once the quit has got to the step
        // the held store holds (a loaded machine may take a while to get there).
        HungRuntime ticking([&progress] { return progress->standing().step == "the command actor's stop"; });
        MainRuntimeHandle handle(shutdown, std::move(*thread), ticking.clock, progress);
        EXPECT_FALSE(std::move(handle).shutdown());
        ticking.stop_ticker();
        held.reset();
        EXPECT_EQ(ended->get_future().wait_for(60s), std::future_status::ready) << "the runtime never ended";
    });
    ASSERT_EQ(ids.size(), 2u);
    const auto said = logs.matching("The runtime did not end within 5 s: ");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].text, "The runtime did not end within 5 s: the command actor's stop was still running");
    for (const std::string& id : ids) {
        EXPECT_EQ(logs.matching("Project " + id + " was not saved before the program ends: the command actor's stop did "
                                "not finish within 5 s")
                      .size(),
                  1u)
            << id;
    }
}

rt::Task<void> held_until(rt::CancellationToken released) {
    auto waiting = released.cancelled();
    co_await std::move(waiting);
}

rt::Task<void> ended_at_once() { co_return; }

// Whichever row of the quit's steps holds the quit, the quit says that row's own wait, not
// another row of its step nor the step before: each row held in turn, the others ending at
// once (step 1's import held while its export has ended is "the imports' end").
TEST(MainRuntimeShutdownTable, EachRowThatHoldsTheQuitIsNamedByItsOwnWait) {
    const auto table = shutdown_table();
    ASSERT_FALSE(table.empty());
    auto runtime = rt::Runtime::multi_thread(1);
    ASSERT_TRUE(runtime);
    for (std::size_t held = 0; held < table.size(); ++held) {
        SCOPED_TRACE(std::string(table[held].what));
        const rt::CancellationToken release;
        std::vector<QuitStep> steps;
        for (std::size_t row = 0; row < table.size(); ++row) {
            steps.push_back(QuitStep{table[row], [row, held, release]() -> std::optional<rt::JoinHandle<void>> {
                                         if (row == held) return rt::spawn(held_until(release));
                                         return rt::spawn(ended_at_once());
                                     }});
        }
        auto progress = std::make_shared<QuitProgress>();
        auto running = runtime->handle().spawn(run_quit_steps(std::move(steps), progress));
        EXPECT_TRUE(eventually([&] { return progress->standing().step == table[held].what; }))
            << progress->standing().step;
        release.cancel();
        const auto ended = running.blocking_join();
        ASSERT_TRUE(ended);
        EXPECT_TRUE(*ended);
        EXPECT_EQ(progress->standing().step, "the runtime's release");
    }
    std::vector<std::string_view> waits;
    for (const ShutdownRowName& row : table) waits.push_back(row.what);
    EXPECT_EQ(waits, (std::vector<std::string_view>{"the projects' close", "the imports' end",
                                                    "the command actor's stop", "the projects' save",
                                                    "the settings' save", "the exports' end", "the window actor's stop",
                                                    "the local capture actor's stop", "the player actor's stop",
                                                    "the clearings after ended task workers"}));
}

rt::Task<void> saved_every_project(std::shared_ptr<QuitProgress> progress) {
    progress->set_unwritten({});
    co_return;
}

// An export whose end never comes (its drive holds it) keeps neither the command actor's stop
// nor the projects' save from running: the quit it holds stands at the exports' end with every
// project written, so that it names none.
TEST(MainRuntimeShutdownTable, AnExportsEndThatNeverComesHoldsNoProjectFromItsFile) {
    const auto table = shutdown_table();
    auto runtime = rt::Runtime::multi_thread(1);
    ASSERT_TRUE(runtime);
    const rt::CancellationToken release;
    auto progress = std::make_shared<QuitProgress>();
    progress->set_unwritten({"p1", "p2"});
    std::vector<std::string_view> ran;
    std::mutex ran_mutex;
    std::vector<QuitStep> steps;
    for (const ShutdownRowName& row : table) {
        steps.push_back(QuitStep{row, [row, release, progress, &ran, &ran_mutex]() -> std::optional<rt::JoinHandle<void>> {
                                     {
                                         const std::lock_guard lock(ran_mutex);
                                         ran.push_back(row.what);
                                     }
                                     if (row.what == std::string_view("the exports' end")) return rt::spawn(held_until(release));
                                     if (row.what == std::string_view("the projects' save"))
                                         return rt::spawn(saved_every_project(progress));
                                     return rt::spawn(ended_at_once());
                                 }});
    }
    auto running = runtime->handle().spawn(run_quit_steps(std::move(steps), progress));
    EXPECT_TRUE(eventually([&] { return progress->standing().step == "the exports' end"; })) << progress->standing().step;
    {
        const std::lock_guard lock(ran_mutex);
        EXPECT_NE(std::find(ran.begin(), ran.end(), std::string_view("the projects' save")), ran.end())
            << "the save waited for the exports' end";
    }
    EXPECT_TRUE(progress->standing().unwritten.empty());
    release.cancel();
    const auto ended = running.blocking_join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(*ended);
}

rt::Task<base::Status> start_external_actor(ipc::IpcAddress address, CommandSender commands,
                                            actors::window::WindowActorHandle window) {
    auto ipc = ipc::IpcManager::start(std::move(address));
    if (!ipc) co_return std::unexpected(std::move(ipc.error()));
    actors::external_command::spawn_actor(*ipc, std::move(commands), std::move(window));
    co_return base::Status();
}

TEST(ExternalCommandActor, WithTheCommandActorStoppedTheMainWindowIsStillActivated) {
    quenda::testing::TempDir dir;
    quenda::testing::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", dir.path().c_str()};
    quenda::testing::LogCapture logs;
    namespace window = actors::window;
    auto [window_requests, window_queue] = rt::mpsc::channel<window::WindowActorRequest>(window::kRequestCapacity);
    const window::WindowActorHandle window_handle{
        window_requests, rt::broadcast::channel<window::WindowActorEvent>(window::kEventCapacity).first, {}};
    // The queue's receiver is gone, as when the command actor has stopped.
    const CommandSender commands = rt::mpsc::channel<GenericCommand>(4).first;
    const auto address = ipc::IpcAddress::name("test-quenda_main.sock");

    auto runtime = rt::Runtime::multi_thread(1);
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(runtime->block_on(start_external_actor(address, commands, window_handle)));
    ipc::IpcClient client = external_client(address);
    send_external(client, store::IpcExternalMessage::RequestOpenProject{"/projects/demo"});
    auto request = rt::blocking_wait(window_queue.recv());
    ASSERT_TRUE(request);
    EXPECT_TRUE(std::holds_alternative<window::requests::ActivateMainWindow>(*request));
    EXPECT_TRUE(logs.contains(log::Level::Error, actors::external_command::kLogTarget,
                              "unable to forward external command: channel closed"));
    release(std::move(client));
}

TEST(ExternalCommandActor, WithTheWindowActorStoppedTheCommandIsStillQueued) {
    quenda::testing::TempDir dir;
    quenda::testing::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", dir.path().c_str()};
    quenda::testing::LogCapture logs;
    namespace window = actors::window;
    // The request queue's receiver is gone, as when the window actor has stopped.
    const window::WindowActorHandle window_handle{
        rt::mpsc::channel<window::WindowActorRequest>(window::kRequestCapacity).first,
        rt::broadcast::channel<window::WindowActorEvent>(window::kEventCapacity).first, {}};
    auto [commands, queue] = rt::mpsc::channel<GenericCommand>(4);
    const auto address = ipc::IpcAddress::name("test-quenda_main.sock");

    auto runtime = rt::Runtime::multi_thread(1);
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(runtime->block_on(start_external_actor(address, commands, window_handle)));
    ipc::IpcClient client = external_client(address);
    send_external(client, store::IpcExternalMessage::RequestOpenDeepLink{{"quenda://open?x=1"}});
    auto command = rt::blocking_wait(queue.recv());
    ASSERT_TRUE(command);
    EXPECT_EQ(*command, (GenericCommand{.kind = K::RequestDeepLinkOpen{{"quenda://open?x=1"}}}));
    EXPECT_TRUE(eventually([&] { return !logs.matching("unable to activate main window: channel closed").empty(); }));
    release(std::move(client));
}

}  // namespace
}  // namespace quenda::process::main::runtime

// The services the runtime starts (the audio output detection among them) run this program.
int main(int argc, char** argv) {
    if (const int child = service_rig::run_child(argc, argv); child >= 0) return child;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
