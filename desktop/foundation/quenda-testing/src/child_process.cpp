/*
 * Runs programs for tests and finds children of the test process that are still running. run_child
 * blocks until its program ends and returns the exit status with both output streams, while
 * child_with searches /proc for a child by its command line.
 */
#include <quenda/testing/child_process.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>

#include <quenda/testing/temp_dir.hpp>

#include "spawn_args.hpp"

namespace quenda::testing {

ChildResult run_child(const std::vector<std::string>& argv,
                      const std::vector<std::pair<std::string, std::optional<std::string>>>& env) {
    TempDir dir;
    const auto out_path = dir / "out";
    const auto err_path = dir / "err";

    detail::SpawnArgs spawn(argv, env);
    auto& envp = spawn.envp;
    auto& args = spawn.args;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Output goes to files, not pipes, so a child that writes a lot can't block on a full pipe
    // while the parent waits for it to end.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    // args[0] is used as a path, with no search of PATH. The error comes back as the return value,
    // hence strerror(rc) and not errno.
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ChildResult result;
    // A child ended by a signal reports 128 plus its number, as shells do: SIGKILL, 9, gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    auto slurp = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    result.out = slurp(out_path);
    result.err = slurp(err_path);
    return result;
}

std::optional<pid_t> child_with(std::string_view words) {
    const auto self = ::getpid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        // Only the all-digit names in /proc are processes, which also lets stoi below parse the
        // name.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string pid, comm, state;
        pid_t parent = 0;
        if (!(stat >> pid >> comm >> state >> parent) || parent != self) continue;
        // A child that ends between the two reads makes its files unreadable ("No such
        // process"): it is no longer one to find.
        std::string line;
        try {
            std::ifstream cmdline(entry.path() / "cmdline");
            line.assign(std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>());
        } catch (const std::ios_base::failure&) {
            continue;
        }
        // Arguments in cmdline are separated by NUL bytes, so words with a space match within a
        // single argument, not across two.
        if (line.find(words) != std::string::npos) return static_cast<pid_t>(std::stoi(name));
    }
    return std::nullopt;
}

}  // namespace quenda::testing
