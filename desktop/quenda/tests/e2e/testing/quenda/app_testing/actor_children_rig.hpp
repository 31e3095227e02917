#pragma once

// The playback and player actors on a current-thread runtime whose manual clock only the test
// moves, with the real store, IPC manager and framebuffer (a headless window manager's loop),
// and real children: this program as the recording services of recording_children.hpp. The
// runtime runs only while the test drives it, so a test decides what happens between two
// steps (store updates piling up, the clock moving).

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quenda/rt/rt.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/store/model/model.hpp>
#include <quenda/store/testing/environment.hpp>
#include <quenda/testing/scoped_env.hpp>

#include <quenda/app_testing/window_fixture.hpp>
#include "ipc/manager.hpp"
#include "process/main/runtime/actors/command/context.hpp"
#include "process/main/runtime/framebuffer/framebuffer.hpp"
#include <quenda/app_testing/recording_children.hpp>
#include <quenda/app_testing/scripted.hpp>

namespace actor_children_rig {

namespace rt = quenda::rt;
namespace store = quenda::store;

class Rig {
public:
    Rig();
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Lets every task that can run, run.
    void settle() { driver.settle(); }
    // Moves the clock on, then settles.
    void advance(rt::Duration by) { driver.advance(by); }
    // Drives the runtime, polling, until `condition` holds; false after 60 s.
    bool until(const std::function<bool()>& condition);

    // Runs `body` inside the runtime (for what must be made on it).
    void call(std::function<void()> body) { driver.call(std::move(body)); }
    // Runs a task to its end on the runtime.
    template <class T>
    T run(rt::Task<T> task) {
        return driver.runtime.block_on(std::move(task));
    }

    // How often the program and its children have logged `part`.
    static std::size_t logged(const std::string& part);
    // What each recording child of `kind` ("Playback" or "Player") took, in the order they started.
    static recording_children::Children children(std::string_view kind);
    // The running service children named `service`.
    static std::vector<pid_t> running(std::string_view service);
    // The arguments of a running child's command line.
    static std::vector<std::string> command_line(pid_t pid);

    // The commands the actors sent so far of kind `T`, taken from the queue.
    template <class T>
    std::vector<store::GenericCommand> sent() {
        while (auto command = commands.second.try_recv()) received.push_back(std::move(*command));
        std::vector<store::GenericCommand> out;
        for (const auto& command : received)
            if (command.kind.template is<T>()) out.push_back(command);
        return out;
    }

    void edit(const std::function<void(store::Store&)>& change) { change(*store_manager.store()->blocking_write()); }

    quenda::testing::ScopedEnv backend{"QUENDA_WINDOW_BACKEND", "headless"};
    quenda::window_actor_testing::ManagerThread loop;
    quenda::task::testing::Driver driver;
    store::StoreManager store_manager{store::testing::fixed_environment()};
    std::pair<rt::mpsc::Sender<store::GenericCommand>, rt::mpsc::Receiver<store::GenericCommand>> commands =
        rt::mpsc::channel<store::GenericCommand>(quenda::process::main::runtime::actors::kCommandQueueCapacity);
    std::vector<store::GenericCommand> received;
    std::optional<quenda::ipc::IpcManagerHandle> ipc;
    quenda::process::main::runtime::FramebufferHandle framebuffer{store_manager, loop.manager().handle(), commands.first};
};

}  // namespace actor_children_rig
