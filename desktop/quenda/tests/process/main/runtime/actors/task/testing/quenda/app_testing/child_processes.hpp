#pragma once

// This test process's service children: which are alive, the wait for one to end, and a task
// actor whose workers are children of the real quenda executable.

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <quenda/base/fatal.hpp>
#include <quenda/rt/async_fd.hpp>
#include <quenda/rt/task.hpp>

#include "ipc/manager.hpp"
#include "process/main/runtime/actors/task/executor/spawner.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"
#include <quenda/app_testing/scripted.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quenda::testing {

// The fields of a process's stat after its command's name (the state first), none when it
// cannot be read; readable while the process waits to be reaped.
inline std::optional<std::vector<std::string>> stat_fields(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream words(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; words >> field;) fields.push_back(std::move(field));
    if (fields.empty()) return std::nullopt;
    return fields;
}

// This process's living children, whichever thread started them.
inline std::set<pid_t> children() {
    std::set<pid_t> out;
    for (const auto& thread : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream list(thread.path() / "children");
        pid_t pid = 0;
        while (list >> pid) {
            const auto fields = stat_fields(pid);
            if (fields && fields->front() != "Z") out.insert(pid);
        }
    }
    return out;
}

// Completes once the process has ended (at once when it is already gone).
inline rt::Task<void> process_end(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) co_return;
    {
        auto watch = rt::AsyncFd::create(fd);
        if (watch) {
            auto ended = watch->readable();
            co_await ended;
        }
    }
    ::close(fd);
}

#ifdef QUENDA_EXECUTABLE
// A task actor made on the driver's runtime, with an in-memory result cache, whose workers are
// task-worker children of the real quenda executable on channels of `ipc`.
inline process::main::runtime::actors::task::TaskActorHandle real_executable_task_actor(
    task::testing::Driver& d, ipc::IpcManagerHandle ipc, process::main::runtime::actors::CommandSender commands,
    std::shared_ptr<task::testing::MemoryCache> cache = std::make_shared<task::testing::MemoryCache>()) {
    namespace actors = process::main::runtime::actors::task;
    std::optional<actors::TaskActorHandle> handle;
    d.call([&] {
        handle = actors::init_task_actor(
            [ipc](actors::TaskUpdateSender u) -> task::SharedTaskWorkerSpawner {
                return std::make_shared<actors::ProcessTaskWorkerSpawner>(
                    ipc, std::move(u),
                    actors::ProcessTaskWorkerOptions{nullptr, std::filesystem::path(QUENDA_EXECUTABLE)});
            },
            std::move(cache), std::move(commands));
    });
    return std::move(*handle);
}

// A test's IPC manager and a task actor over real task-worker children, on the driver's
// runtime. `stop` ends them and checks that no child is left behind.
struct RealTaskWorkers {
    std::pair<rt::mpsc::Sender<store::GenericCommand>, rt::mpsc::Receiver<store::GenericCommand>> commands =
        rt::mpsc::channel<store::GenericCommand>(10000);
    std::optional<ipc::IpcManagerHandle> manager;
    std::optional<process::main::runtime::actors::task::TaskActorHandle> handle;
    // The actor's result cache: its counts tell how many runs stored a result.
    std::shared_ptr<task::testing::MemoryCache> cache = std::make_shared<task::testing::MemoryCache>();

    void start(task::testing::Driver& d) {
        d.call([this] {
            auto started = ipc::IpcManager::start(ipc::IpcAddress::name("test-quenda_main.sock"));
            if (!started) base::fatal(started.error().detailed());
            manager.emplace(std::move(*started));
        });
        handle.emplace(real_executable_task_actor(d, *manager, commands.first, cache));
    }
    // Past the idle drop every child is asked to end; it is given the (real) time it takes,
    // then the release time-out passes too.
    void stop(task::testing::Driver& d) {
        handle.reset();
        d.settle();
        d.advance(std::chrono::seconds(2));
        for (const pid_t pid : children()) d.runtime.block_on(process_end(pid));
        d.advance(std::chrono::seconds(10));
        EXPECT_TRUE(children().empty());
        manager.reset();
        d.settle();
    }
};
#endif

}  // namespace quenda::testing
