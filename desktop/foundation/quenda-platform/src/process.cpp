/*
 * Starts child processes and collects their results. The public start functions go through
 * spawn_with, which asks the spawner when it runs and otherwise calls posix_spawnp itself. Waiting
 * goes through wait_child_end and reap_child in both cases, since the child may belong to the
 * spawner and a plain waitpid would not find it. run_capturing adds two pipes and must drain them
 * before it waits for the exit.
 */
#include <quenda/platform/process.hpp>
#include <quenda/platform/spawner.hpp>

#include "spawn_signals.hpp"

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <utility>

extern char** environ;

namespace quenda::platform {

base::Result<std::filesystem::path> current_executable() {
    std::error_code ec;
    // The kernel's link names the running image itself, whatever argv[0] or PATH say.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return base::fail(base::os_error(ec.value()).message());
    return path;
}

namespace {

// Waits for the child; its exit status, or 128 + the signal.
base::Result<int> wait_for(pid_t pid) {
    // The first call only waits and leaves the child to be reaped; reap_child then takes its
    // status. For a child killed by signal 9 the result is 137.
    if (const int error = wait_child_end(pid, kNoBound); error != 0) return std::unexpected(base::os_error(error));
    int error = 0;
    const auto status = reap_child(pid, error);
    // No status and no error would mean the child still runs, which the wait above has ruled out,
    // so it is reported as ECHILD.
    if (!status) return std::unexpected(base::os_error(error == 0 ? ECHILD : error));
    if (WIFEXITED(*status)) return WEXITSTATUS(*status);
    if (WIFSIGNALED(*status)) return 128 + WTERMSIG(*status);
    return 1;
}

// Starts the child through the spawner once it runs, else here; with a pidfd of it when
// `watched`. `dups` are (descriptor, number in the child) copies.
base::Result<SpawnedChild> spawn_with(const std::string& program, const std::vector<std::string>& args,
                                      std::span<const std::pair<int, int>> dups, std::span<const EnvironmentDefault> defaults,
                                      std::span<const int> held, bool watched) {
    std::vector<std::string> argv_text;
    argv_text.reserve(args.size() + 1);
    argv_text.push_back(program);
    for (const auto& a : args) argv_text.push_back(a);
    if (spawner_running()) {
        // The spawner is another process with an environment of its own, so the full list is sent
        // even when there are no defaults.
        std::vector<std::string> environment = child_environment(defaults);
        auto spawned = spawn_child(program, argv_text, environment, held, dups);
        // The spawner's answer carries a pidfd in any case; a caller that gets only the pid could
        // not close it.
        if (spawned && !watched) ::close(std::exchange(spawned->pidfd, -1));
        // One gone before it had the request started nothing: started here, as once its end is seen.
        if (spawned || !spawned.error().is(kNoSpawner)) return spawned;
    }
    // The pointers lead into argv_text, which must stay unchanged until posix_spawnp has returned.
    // The null pointer ends the list, as exec requires.
    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Without defaults the child gets this process's own environment as it is.
    std::vector<std::string> environment;
    // These point into `environment`, which is declared outside the block so that its strings
    // outlive it.
    std::vector<char*> envp;
    if (!defaults.empty()) {
        environment = child_environment(defaults);
        envp.reserve(environment.size() + 1);
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    // dup2 leaves the copies open across the exec; the originals close with it.
    for (const auto& [from, to] : dups) ::posix_spawn_file_actions_adddup2(&actions, from, to);

    posix_spawnattr_t attributes;
    if (const int rc = ::posix_spawnattr_init(&attributes); rc != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return std::unexpected(base::os_error(rc));
    }
    detail::start_with_default_signals(attributes, held);
    pid_t pid = 0;
    // posix_spawnp returns its error number rather than setting errno, hence rc is what gets
    // reported.
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(),
                                  defaults.empty() ? environ : envp.data());
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(base::os_error(rc));
    SpawnedChild child{pid, -1};
    if (watched) {
        child.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (child.pidfd < 0) {
            // Taken before kill and waitpid can change errno. The child is ended and reaped
            // because the caller gets an error and no pid to do it with.
            const auto error = base::last_os_error();
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return std::unexpected(error.context("Failed to watch the child process"));
        }
        ::fcntl(child.pidfd, F_SETFD, FD_CLOEXEC);
    }
    return child;
}

}  // namespace

std::vector<std::string> child_environment(std::span<const EnvironmentDefault> defaults) {
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) out.emplace_back(*entry);
    for (const EnvironmentDefault& variable : defaults) {
        // The "=" makes the whole name match: "PATH=" is not found in "PATHEXT=x", while an entry
        // with an empty value counts as present and keeps the default out.
        const std::string prefix = std::string(variable.name) + "=";
        const bool present =
            std::any_of(out.begin(), out.end(), [&](const std::string& entry) { return entry.starts_with(prefix); });
        if (!present) out.push_back(prefix + std::string(variable.value));
    }
    return out;
}

base::Result<int> spawn_process(const std::string& program, const std::vector<std::string>& args,
                                std::span<const EnvironmentDefault> defaults, std::span<const int> held) {
    auto spawned = spawn_with(program, args, {}, defaults, held, false);
    if (!spawned) return std::unexpected(std::move(spawned.error()));
    return spawned->pid;
}

base::Result<SpawnedChild> spawn_watched(const std::string& program, const std::vector<std::string>& args,
                                         std::span<const EnvironmentDefault> defaults, std::span<const int> held) {
    return spawn_with(program, args, {}, defaults, held, true);
}

base::Result<CapturedRun> run_capturing(const std::string& program, const std::vector<std::string>& args,
                                        std::span<const EnvironmentDefault> defaults) {
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps other children started meanwhile from inheriting a write end, which
    // would hold back the end of the output.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(base::last_os_error());
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        const auto error = base::last_os_error();
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return std::unexpected(error);
    }
    const std::pair<int, int> dups[] = {{out_pipe[1], STDOUT_FILENO}, {err_pipe[1], STDERR_FILENO}};
    // The write ends are closed here whether or not the start succeeded: while this process held
    // one, the reads below would never see the end.
    auto pid = spawn_with(program, args, dups, defaults, {}, false);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (!pid) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return std::unexpected(std::move(pid.error()));
    }
    CapturedRun run;
    // Both pipes are watched together, since a child blocked on a full standard error would never
    // finish its standard output if that were read to the end first.
    std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
    std::array<std::string*, 2> sinks{&run.out, &run.err};
    int open = 2;
    char buffer[8192];
    while (open > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // Any event leads to a read, not just POLLIN: a hang-up without data makes read return
            // 0, which closes that pipe.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so the other pipe can be read on alone.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Closes what is left when poll failed; after a normal end both are already -1.
    for (const auto& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    // Waiting comes last because a child with unread output in a full pipe could not exit.
    auto status = wait_for(pid->pid);
    if (!status) return std::unexpected(std::move(status.error()));
    run.status = *status;
    return run;
}

base::Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& args) {
    // No pipes are set up, so the child's output goes wherever this process's own does.
    auto pid = spawn_process(program, args);
    if (!pid) return std::unexpected(std::move(pid.error()));
    return wait_for(*pid);
}

}  // namespace quenda::platform
