#pragma once

// The project actor as the process runs it: a real store manager behind the real command
// actor, real project bundles and SQLite files in the projects folder of a temporary home
// (HOME and the XDG folders point into it), on a current-thread runtime with a manual clock
// that moves only when a test advances it. Tests wait for the state the store reaches,
// never for time.

#include <quenda/app_testing/actor_fixture.hpp>
#include "process/main/runtime/actors/command/command_actor.hpp"
#include "process/main/runtime/actors/project/directory.hpp"
#include "process/main/runtime/actors/project/project_actor.hpp"
#include "process/main/runtime/actors/project/templates.hpp"

#include <quenda/rt/runtime.hpp>
#include <quenda/store/lookup.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/store/testing/environment.hpp>
#include <quenda/store_persistence/project.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenda::project_testing {

namespace command = command_testing::command;
namespace window = command_testing::window;
namespace project = command_testing::project;
namespace account = command_testing::account;
namespace K = command_testing::K;
namespace fs = std::filesystem;
using command_testing::manual_runtime;
using namespace std::chrono_literals;

// The folder name a project bundle made at this local time gets.
inline std::string bundle_name(std::time_t at) {
    std::tm local{};
    localtime_r(&at, &local);
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H-%M-%S", &local));
}

using StatePredicate = std::function<bool(const store::Store&)>;

// Returns once the store holds what `holds` asks, looking again after every update.
inline rt::Task<void> until(store::StoreManager manager, StatePredicate holds) {
    auto updates = manager.subscribe();
    for (;;) {
        {
            auto reading = manager.store()->read();
            auto state = co_await reading;
            if (holds(*state)) co_return;
        }
        auto next = updates.recv();
        auto got = co_await next;
        if (!got && got.error().is_closed()) co_return;
    }
}

inline rt::Task<void> start_actors(store::StoreManager manager, quenda::process::main::runtime::actors::CommandSender sender, window::WindowActorHandle window,
                                   quenda::process::main::runtime::actors::CommandReceiver receiver,
                                   std::shared_ptr<std::optional<project::ProjectActorHandle>> projects,
                                   std::shared_ptr<std::optional<command::CommandActorHandle>> commands,
                                   project::ProjectActorLinks links) {
    project::ProjectActorHandle handle = project::spawn_project_actor(manager, sender, std::move(links));
    // No account actor runs here: its queue is never read.
    account::AccountActorHandle account_handle{
        rt::mpsc::channel<account::AccountRequest>(account::kRequestCapacity).first};
    command::CommandActorContext context{std::move(sender), manager, std::move(window), handle,
                                         std::move(account_handle)};
    *projects = std::move(handle);
    *commands = command::spawn_command_actor(std::move(context), std::move(manager), std::move(receiver));
    co_return;
}

// A bundle that no actor has open, holding the empty project under `name`.
inline rt::Task<base::Status> make_bundle(fs::path root, std::string name) {
    auto creating = project::create_project_directory(root);
    auto handle = co_await std::move(creating);
    if (!handle) co_return std::unexpected(handle.error().to_error());
    store::Project project = project::build_empty_project();
    project.name = std::move(name);
    auto writing = store_persistence::save_project_tree(handle->database, std::move(project));
    co_return co_await std::move(writing);
}

template <class T>
rt::Task<T> awaited(rt::Task<T> task) {
    co_return co_await std::move(task);
}

inline store::GenericCommand project_command(store::CommandKind kind, std::string project_id) {
    return store::GenericCommand{.kind = std::move(kind), .scope = store::Scope(store::ProjectScope{std::move(project_id)})};
}

// A change of saved content: the render target's width.
inline store::GenericCommand width_command(std::string project_id, std::int32_t width) {
    store::RenderTarget target{.template_ = "youtube", .width = width, .height = 1080};
    return project_command(K::ProjectRenderTargetUpdate{std::move(target)}, std::move(project_id));
}

class ProjectActorTest : public ::testing::Test {
protected:
    ProjectActorTest() { fs::create_directories(home.path() / ".local/share"); }
    ~ProjectActorTest() override {
        if (commands_slot->has_value()) runtime.block_on((*commands_slot)->shutdown());
    }

    // Starts both actors; the settings are marked loaded through the store unless asked not to.
    void start(bool settings_loaded = true) {
        runtime.block_on(
            start_actors(manager, queue.first, window_handle, std::move(queue.second), projects_slot, commands_slot, links));
        if (settings_loaded) {
            store::Settings settings = manager.store()->blocking_read()->root.settings;
            settings.loaded = true;
            send(store::GenericCommand{.kind = K::SettingsUpdate{std::move(settings)}});
            wait([](const store::Store& s) { return s.root.settings.loaded; });
        }
    }

    project::ProjectActorHandle& projects() { return **projects_slot; }

    void send(store::GenericCommand command) { ASSERT_TRUE(queue.first.try_send(std::move(command))); }
    void wait(StatePredicate holds) { runtime.block_on(until(manager, std::move(holds))); }

    template <class T>
    T run(rt::Task<T> task) {
        return runtime.block_on(awaited(std::move(task)));
    }

    base::Result<project::OpenedProject> create(std::optional<std::string> template_name = std::nullopt) {
        return run(projects().create(std::move(template_name)));
    }
    base::Result<project::OpenedProject> open(fs::path path, std::optional<std::optional<std::string>> create = std::nullopt) {
        return run(projects().open(std::move(path), std::move(create)));
    }

    // The project as the store has it (waits until it is there).
    store::Project project_in_store(const std::string& id) {
        wait([id](const store::Store& s) { return store::get_project(s.root, id) != nullptr; });
        return *store::get_project(manager.store()->blocking_read()->root, id);
    }
    std::optional<store::ProjectStorageStatus> storage_status(const std::string& id) {
        auto state = manager.store()->blocking_read();
        const store::Project* p = store::get_project(state->root, id);
        return p ? std::optional(p->storage_status) : std::nullopt;
    }
    void wait_status(const std::string& id, store::ProjectStorageStatus status) {
        wait([id, status](const store::Store& s) {
            const store::Project* p = store::get_project(s.root, id);
            return p && p->storage_status == status;
        });
    }
    bool dirty(const std::string& id) {
        auto handles = projects().project_handles->blocking_read();
        return handles->at(id).dirty;
    }
    std::size_t open_count() { return projects().project_handles->blocking_read()->size(); }

    std::vector<store::ProjectLoadingSession> sessions() {
        std::vector<store::ProjectLoadingSession> out;
        for (const auto& [id, session] : auto(manager.store()->blocking_read()->root.project_loading_sessions)) out.push_back(session);
        return out;
    }

    std::size_t log_count(std::string_view fragment) const { return logs.matching(fragment).size(); }

    fs::path projects_folder() const { return home.path() / "Quenda Projects"; }

    quenda::testing::TempDir home;
    quenda::testing::ScopedEnv home_env{"HOME", home.path().c_str()};
    quenda::testing::ScopedEnv data_env{"XDG_DATA_HOME", (home.path() / ".local/share").c_str()};
    quenda::testing::ScopedEnv cache_env{"XDG_CACHE_HOME", (home.path() / ".cache").c_str()};
    quenda::testing::ScopedEnv config_env{"XDG_CONFIG_HOME", (home.path() / ".config").c_str()};
    quenda::testing::LogCapture logs;
    rt::ManualClock clock;
    // What the project actor reaches besides the store (set before start()).
    project::ProjectActorLinks links;
    store::StoreManager manager{store::testing::fixed_environment()};
    std::pair<quenda::process::main::runtime::actors::CommandSender, quenda::process::main::runtime::actors::CommandReceiver> queue =
        rt::mpsc::channel<store::GenericCommand>(quenda::process::main::runtime::actors::kCommandQueueCapacity);
    std::pair<rt::mpsc::Sender<window::WindowActorRequest>, rt::mpsc::Receiver<window::WindowActorRequest>> window_queue =
        rt::mpsc::channel<window::WindowActorRequest>(window::kRequestCapacity);
    window::WindowActorHandle window_handle{window_queue.first,
                                            rt::broadcast::channel<window::WindowActorEvent>(window::kEventCapacity).first,
                                            rt::ShutdownSignal{}};
    std::shared_ptr<std::optional<project::ProjectActorHandle>> projects_slot =
        std::make_shared<std::optional<project::ProjectActorHandle>>();
    std::shared_ptr<std::optional<command::CommandActorHandle>> commands_slot =
        std::make_shared<std::optional<command::CommandActorHandle>>();
    // Last, so that its tasks go before what they use.
    rt::Runtime runtime = manual_runtime(clock, false);
};

// A reply a task of the test keeps, and whether it has come.
struct HeldAnswer {
    std::atomic<bool> done = false;
    std::optional<base::Status> status;
};

// Asks the close and keeps its answer in `kept`.
inline rt::Task<void> keep_held_close(project::ProjectActorHandle actor, std::string project_id,
                                      std::shared_ptr<HeldAnswer> kept) {
    auto closing = actor.close(std::move(project_id));
    kept->status = co_await std::move(closing);
    kept->done = true;
}

}  // namespace quenda::project_testing
