#pragma once

// What the tests of the media services and of imports share: a project put in the store over
// the fixture's state, an open project entered in the project handles, an answer's body, an import run with its progress calls recorded, and a look
// at files.

#include "process/main/runtime/actors/import/import_actor.hpp"
#include "process/main/runtime/actors/project/project_actor.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"
#include <quenda/store/testing/reduce_fixture.hpp>
#include <quenda/app_testing/scripted.hpp>

#include <quenda/base/error.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/store/model/model.hpp>
#include <quenda/window/resource.hpp>

#include <quenda/testing/eventually.hpp>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quenda::media_testing_helpers {

namespace fs = std::filesystem;
using Answer = window::ResourceResult<window::ResourceResponse>;
using Imported = base::Result<store::Media>;
// Each progress call of an import: its request id and percentage.
using Calls = std::shared_ptr<std::vector<std::pair<task::TaskRequestId, float>>>;

// The fixture's state with `project` as project "p", in the store.
inline void put_project(const store::StoreManager& manager, store::Project project) {
    auto root = store::testing::fixture_root();
    root.projects.insert_or_assign("p", std::move(project));
    manager.store()->blocking_write()->root = std::move(root);
}

// Project `id` open at `root`, its media folder "medias"; no database behind it.
inline rt::Task<void> add_project(process::main::runtime::actors::project::ProjectHandles handles, std::string id,
                                  fs::path root) {
    namespace project = process::main::runtime::actors::project;
    auto writing = handles->write();
    auto map = co_await std::move(writing);
    map->insert_or_assign(id, project::ProjectHandle{root, root / "project.qdproj", root / "medias",
                                                     sqlite_manager::SqliteManager(nullptr), false});
}

// A task actor whose workers the test scripts, with an in-memory result cache; made on the
// current runtime.
inline process::main::runtime::actors::task::TaskActorHandle scripted_task_actor(
    std::shared_ptr<task::testing::SpawnerScript> script, rt::mpsc::Sender<store::GenericCommand> commands) {
    namespace actors = process::main::runtime::actors::task;
    return actors::init_task_actor(
        [script](actors::TaskUpdateSender) { return std::make_shared<task::testing::ScriptedSpawner>(script); },
        std::make_shared<task::testing::MemoryCache>(), std::move(commands));
}

// Lets a held drive go after the tests' wait limit (`let_go` releases it): a look made on the
// test's own thread, which the hold would keep for good, then fails its test instead of hanging
// it. Ends with the test.
class LetGoAfterLimit {
public:
    explicit LetGoAfterLimit(std::function<void()> let_go)
        : watch_([this, let_go = std::move(let_go)] {
              std::unique_lock lock(mutex_);
              if (!ended_.wait_for(lock, quenda::testing::kWaitLimit, [this] { return done_; })) let_go();
          }) {}
    LetGoAfterLimit(const LetGoAfterLimit&) = delete;
    LetGoAfterLimit& operator=(const LetGoAfterLimit&) = delete;
    ~LetGoAfterLimit() {
        {
            const std::lock_guard lock(mutex_);
            done_ = true;
        }
        ended_.notify_all();
        watch_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread watch_;
};

inline std::string read_all(const fs::path& path);

// The answer's body as text: bytes, text or the named file's contents alike.
inline std::string text_of(const Answer& answer) {
    if (const auto* bytes = std::get_if<window::ResourceBody::Bytes>(&answer->body.value))
        return std::string(bytes->bytes.begin(), bytes->bytes.end());
    if (const auto* text = std::get_if<window::ResourceBody::Text>(&answer->body.value)) return text->text;
    return read_all(std::get<window::ResourceBody::File>(answer->body.value).path);
}

inline store::ProjectSource source_of(std::string id, store::SourceKind kind) {
    store::ProjectSource s;
    s.id = std::move(id);
    s.kind = std::move(kind);
    return s;
}

inline rt::Task<base::Status> record_call(Calls calls, task::TaskRequestId id, float percentage) {
    calls->emplace_back(id, percentage);
    co_return base::Status{};
}

inline rt::Task<Imported> run_import(process::main::runtime::actors::import::ImportActor actor, std::string project_id,
                                     fs::path file,
                                     std::optional<process::main::runtime::actors::import::ImportProgress> progress) {
    auto importing = actor.import_media(std::move(project_id), std::move(file), std::move(progress));
    co_return co_await std::move(importing);
}

inline std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names in the folder, sorted.
inline std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace quenda::media_testing_helpers
