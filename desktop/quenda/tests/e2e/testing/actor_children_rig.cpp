/*
 * Starts an IPC manager for the tests and tells them about the child processes of the test
 * program: which ones are running, with what command line, and what they have logged. Facts about
 * processes are read afresh from /proc, while log lines come from the files under the capture
 * rig's log root. The waiting loop in until() serves the destructor too, which polls the process
 * list until the children are gone.
 */
#include <quenda/app_testing/actor_children_rig.hpp>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <quenda/base/fatal.hpp>
#include <quenda/log/logger.hpp>

#include <quenda/app_testing/capture_rig.hpp>
#include <quenda/app_testing/test_parent.hpp>

namespace actor_children_rig {
namespace {

rt::Task<quenda::base::Result<quenda::ipc::IpcManagerHandle>> start_rig_ipc() {
    co_return quenda::ipc::IpcManager::start(quenda::ipc::IpcAddress::name("test-actor-children.sock"));
}

}  // namespace

Rig::Rig() {
    auto started = run(start_rig_ipc());
    if (!started) quenda::base::fatal(started.error().detailed());
    ipc.emplace(std::move(*started));
}

Rig::~Rig() {
    // A test ends its sessions; their children are gone once the runtime has carried their
    // Exit and they have ended.
    if (!until([] { return running("playback").empty() && running("player").empty(); }))
        ADD_FAILURE() << "a child outlived its test";
}

// The condition is tested before the deadline is looked at, so it runs at least once, and one that
// already holds returns without a sleep.
bool Rig::until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        settle();
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::size_t Rig::logged(const std::string& part) { return capture_rig::log_count(part); }

recording_children::Children Rig::children(std::string_view kind) {
    // Lines still held by the logger would be absent from the files read next.
    quenda::log::flush();
    return recording_children::lines(capture_rig::log_root, kind);
}

std::vector<std::string> Rig::command_line(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> out;
    for (std::string word; std::getline(in, word, '\0');) out.push_back(word);
    return out;
}

std::vector<pid_t> Rig::running(std::string_view service) {
    std::vector<pid_t> out;
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The parent's pid is the second field after the command's closing parenthesis;
        // a zombie (state Z) has ended.
        const auto close = line.rfind(')');
        // A process can end between the directory listing and this read; its line is then empty
        // and it is skipped.
        if (close == std::string::npos) continue;
        // The command may itself hold spaces and parentheses: "42 (a) b) S 17" is cut to " S 17",
        // which gives state S and parent 17.
        std::istringstream fields(line.substr(close + 1));
        char state = 0;
        long parent = 0;
        fields >> state >> parent;
        if (parent != self || state == 'Z') continue;
        const auto words = command_line(static_cast<pid_t>(pid));
        for (std::size_t i = 0; i + 1 < words.size(); ++i)
            if (words[i] == "--service" && words[i + 1] == service) out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return out;
}

}  // namespace actor_children_rig
