#pragma once

// The whole main process in a test: temporary HOME and XDG folders, the shared Xvfb and a
// PulseAudio daemon of its own, the headless window manager's loop on a thread of its own and
// the main runtime on its "main-runtime" thread, every service and task-worker child being
// this test program (run_child in its main). Commands go in as a page sends them, from a
// window; tests read the store, the frames the loop was given, the requests it recorded and
// the pages' resources.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <quenda/dialog/backend.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/store/model/model.hpp>
#include <quenda/testing/pulse_daemon.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/window/manager.hpp>

#include "process/main/runtime/runtime_context.hpp"

namespace quenda::e2e {

namespace wm = quenda::window;

// The window the runtime creates first.
inline constexpr wm::WindowId kMainWindow = 1;

// When argv is a child's (a service or a task worker, or a role a test file added), runs it
// and returns its status; otherwise -1. The children capture the synthetic camera beside the
// daemon's and Xvfb's sources (capture_rig's).
int run_child(int argc, char** argv);

// A role of its own that a test file gives the program it shares with others (its own main
// child, say): run_child runs `body` when the first argument is `argument`. Made as a static
// object of that file, before main runs.
class ChildRole {
public:
    ChildRole(std::string argument, int (*body)());
};

// Waits on the calling thread, polling, for what the program's threads do; false after
// `limit`.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(60));

// A page's message to the core that its window's loop publishes.
struct PageCommand {
    store::CommandKind kind;
    std::optional<store::Scope> scope = std::nullopt;
    wm::WindowId window = kMainWindow;
};

struct RigOptions {
    // The modules the runtime's module actor knows; the program's table when empty.
    process::main::runtime::actors::module::ModuleTable module_table{};
    // Where the runtime's dialogs go (the no-display backend when null).
    std::shared_ptr<dialog::DialogBackend> dialogs{};
};

// The runtime's own actors, as its start table made them.
struct StartedActors {
    process::main::runtime::actors::project::ProjectActorHandle project;
    process::main::runtime::actors::import::ImportActor import;
    process::main::runtime::actors::transcription::TranscriptionActorHandle transcription;
};

class Rig {
public:
    // Starts the loop and the runtime (the main window exists once it returns).
    explicit Rig(RigOptions options = {});
    // Stops the runtime, then the loop; every child has ended when it returns.
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // As the page of `command.window` sends it.
    void send(PageCommand command);

    [[nodiscard]] store::Store state() const;
    [[nodiscard]] std::map<std::string, wm::VideoFrame> frames() const;
    // Every request the loop recorded since the start (only the newest few are kept by the
    // loop, so gather them as they come: this call does).
    const std::vector<wm::WindowRequest>& requests();
    // The pages' messages to `window` read as the core's page events, in order.
    std::vector<store::MainEventPayload> page_events(wm::WindowId window);
    // A "quenda://resource/<path>" request as a page makes it; status 0 when none came.
    wm::HttpResponse ask(const std::string& path);

    [[nodiscard]] const std::filesystem::path& home() const { return home_.path(); }
    [[nodiscard]] const testing::PulseDaemon& pulse() const { return pulse_; }
    [[nodiscard]] store::StoreManager store_manager() const { return store_manager_; }
    // The runtime's command queue, for actors a test runs beside it.
    [[nodiscard]] process::main::runtime::actors::CommandSender command_sender() const { return *commands_; }
    [[nodiscard]] const StartedActors& actors() const { return *started_->actors; }

private:
    testing::TempDir home_;
    testing::ScopedEnv home_env_;
    testing::ScopedEnv data_env_;
    testing::ScopedEnv config_env_;
    testing::ScopedEnv cache_env_;
    testing::ScopedEnv runtime_env_;
    testing::ScopedEnv backend_env_{"QUENDA_WINDOW_BACKEND", "headless"};
    testing::PulseDaemon pulse_;

    struct Loop;
    std::unique_ptr<Loop> loop_;
    store::StoreManager store_manager_;
    std::optional<process::main::runtime::actors::CommandSender> commands_;
    // Written once, on the runtime's thread, when its start table has run.
    struct Started {
        std::mutex mutex;
        std::optional<StartedActors> actors;
    };
    std::shared_ptr<Started> started_ = std::make_shared<Started>();
    rt::CancellationToken shutdown_;
    std::optional<rt::ThreadJoinHandle<void>> runtime_thread_;
    std::vector<wm::WindowRequest> requests_;
};

}  // namespace quenda::e2e
