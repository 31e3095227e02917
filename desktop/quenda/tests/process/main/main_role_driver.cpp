// The main role under a driver, for the main role's tests: the whole role runs as the program
// runs it (its lock, its headless window manager's loop, its runtime and the bounded wait for
// it, the built program as every service), and a thread of the driver queues the page's
// commands as the window actor queues what a page posts. The test gives it one request a line
// on standard input and reads its answers, lines beginning "driver: ", among the log on
// standard output:
//   create                    "driver: project <id> <folder>" once the new project is in the store
//   edit <id> <width>         "driver: edited" once the render target's width is in the store
//   hold <id> [<ms>]          the next sync of the project's database waits that long (a slow
//                             drive), or, without a time, no later one returns (a drive that
//                             stopped answering) until the quit begins: "driver: held"
//   stall <id>                no later sync of the project's database returns, the quit's
//                             included (a drive gone for good): "driver: stalled"
//   command <kind> [<id>]     queues a page command without payload, scoped to the project when
//                             an id is given: "driver: sent"
//   hold-loop                 the main thread, which runs the window manager's loop, stops in a
//                             signal's handler for good (as under a stalled modal dialog; the
//                             quit signals' own handler still runs there): "driver: loop held"
// Argument: the program that runs the services. The auto-save stays held: the projects are
// written by their close and by the quit alone, so that a hold meets the write it is meant for.

#include "logging.hpp"
#include "process/main/main_process.hpp"
#include "process/main/runtime/runtime_context.hpp"
#include "util/paths.hpp"

#include <quenda/log/log.hpp>
#include <quenda/sqlite_manager/testing/killing_vfs.hpp>
#include <quenda/store/commands.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace store = quenda::store;
namespace K = store::variants::CommandKind;
using Sender = quenda::process::main::runtime::actors::CommandSender;
using quenda::process::main::runtime::actors::project::ProjectHandles;

void say(const std::string& line) {
    const std::string text = "driver: " + line + "\n";
    (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

// Polls until `condition` holds; false after a minute.
template <class Condition>
bool until(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The main thread, whose loop "hold-loop" holds, and the pipe its handler says it is held on.
pthread_t g_loop_thread;
int g_loop_held[2] = {-1, -1};

extern "C" void hold_loop_here(int) {
    const char byte = 'h';
    (void)!::write(g_loop_held[1], &byte, 1);
    for (;;) ::pause();
}

class Driver {
public:
    void start(const quenda::process::main::runtime::RuntimeContext& context) {
        if (!context.project) {
            say("no project actor");
            return;
        }
        std::thread(&Driver::run, context.store_manager, context.command_sender, context.project->project_handles).detach();
    }

private:
    static void send(const Sender& commands, store::CommandKind kind, std::optional<std::string> project_id = std::nullopt) {
        std::optional<store::Scope> scope;
        if (project_id) scope = store::Scope(store::ProjectScope{std::move(*project_id)});
        if (!commands.try_send(store::GenericCommand{.kind = std::move(kind), .scope = std::move(scope)}))
            say("a command was refused");
    }

    static void create(const store::StoreManager& manager, const Sender& commands, const ProjectHandles& handles,
                       std::set<std::string>& known) {
        send(commands, K::RequestProjectCreate{std::nullopt, std::nullopt});
        std::string id;
        fs::path folder;
        const bool made = until([&] {
            {
                const auto state = manager.store()->blocking_read();
                for (const auto& [project_id, project] : state->root.projects)
                    if (!known.contains(project_id)) id = project_id;
            }
            if (id.empty()) return false;
            const auto open = handles->blocking_read();
            const auto it = open->find(id);
            if (it == open->end()) return false;
            folder = it->second.root_path;
            return true;
        });
        if (!made) return say("no project was created");
        known.insert(id);
        say("project " + id + " " + folder.string());
    }

    static void edit(const store::StoreManager& manager, const Sender& commands, const std::string& id, std::int32_t width) {
        store::RenderTarget target{.template_ = "youtube", .width = width, .height = 1080};
        send(commands, K::ProjectRenderTargetUpdate{std::move(target)}, id);
        const bool edited = until([&] {
            const auto state = manager.store()->blocking_read();
            const auto it = state->root.projects.find(id);
            return it != state->root.projects.end() && it->second.render_target.width == width;
        });
        say(edited ? "edited" : "the edit never reached the store");
    }

    // The quit's first steps stop the command actor, whose queue then closes: the drive answers again.
    static void hold(const Sender& commands, const ProjectHandles& handles, const std::string& id,
                     std::optional<std::chrono::milliseconds> slow) {
        fs::path file;
        {
            const auto open = handles->blocking_read();
            const auto it = open->find(id);
            if (it == open->end()) return say("no such project");
            file = it->second.project_file_path;
        }
        quenda::sqlite_manager::testing::hold_syncs(file.string(), slow);
        if (slow) return say("held");
        std::thread([commands] {
            while (!commands.is_closed()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            quenda::sqlite_manager::testing::release_held_syncs();
            say("released");
        }).detach();
        say("held");
    }

    static void stall(const ProjectHandles& handles, const std::string& id) {
        const auto open = handles->blocking_read();
        const auto it = open->find(id);
        if (it == open->end()) return say("no such project");
        quenda::sqlite_manager::testing::hold_syncs(it->second.project_file_path.string(), std::nullopt);
        say("stalled");
    }

    static void hold_loop() {
        struct sigaction action {};
        action.sa_handler = &hold_loop_here;
        sigemptyset(&action.sa_mask);
        if (::pipe2(g_loop_held, O_CLOEXEC) != 0 || ::sigaction(SIGUSR1, &action, nullptr) != 0 ||
            ::pthread_kill(g_loop_thread, SIGUSR1) != 0)
            return say("the loop could not be held");
        char byte = 0;
        if (::read(g_loop_held[0], &byte, 1) != 1) return say("the loop could not be held");
        say("loop held");
    }

    static void command(const Sender& commands, const std::string& kind, std::optional<std::string> id) {
        auto parsed = store::command_from_text("{\"kind\":{\"kind\":\"" + kind + "\"}}");
        if (!parsed) return say("unknown command " + kind);
        send(commands, std::move(parsed->kind), std::move(id));
        say("sent");
    }

    static void run(store::StoreManager manager, Sender commands, ProjectHandles handles) {
        std::set<std::string> known;
        for (std::string line; std::getline(std::cin, line);) {
            std::istringstream words(line);
            std::string verb;
            words >> verb;
            if (verb == "create") {
                create(manager, commands, handles, known);
            } else if (verb == "edit") {
                std::string id;
                std::int32_t width = 0;
                words >> id >> width;
                edit(manager, commands, id, width);
            } else if (verb == "hold") {
                std::string id;
                words >> id;
                std::optional<std::chrono::milliseconds> slow;
                if (long long millis = 0; words >> millis) slow = std::chrono::milliseconds(millis);
                hold(commands, handles, id, slow);
            } else if (verb == "stall") {
                std::string id;
                words >> id;
                stall(handles, id);
            } else if (verb == "hold-loop") {
                hold_loop();
            } else if (verb == "command") {
                std::string kind;
                std::string id;
                words >> kind >> id;
                command(commands, kind, id.empty() ? std::nullopt : std::optional(id));
            } else {
                say("unknown request " + line);
            }
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::vector<std::string> folder_errors;
    auto log_dir = quenda::util::paths::log_directory_before_logging(folder_errors);
    if (!log_dir) return 2;
    quenda::logging::init_logging({.name = "main", .log_directory = *log_dir, .master = true});
    // Before the first database opens; nothing is held until asked.
    quenda::sqlite_manager::testing::install_sync_holding_vfs();
    const quenda::process::main::runtime::actors::project::ScopedAutoSaveHold auto_save_held;
    g_loop_thread = ::pthread_self();
    Driver driver;
    const int status = quenda::process::main::run_main_process(
        quenda::entry::MainArgs{},
        {.service_executable = fs::path(argv[1]),
         .on_started = [&driver](const quenda::process::main::runtime::RuntimeContext& context) {
             driver.start(context);
         }});
    quenda::log::flush();
    // The driver's thread may still wait on standard input.
    ::_exit(status);
}
