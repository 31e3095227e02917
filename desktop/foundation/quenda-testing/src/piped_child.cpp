/*
 * Starts a child process with its input and output on pipes and its error output in a file, for
 * tests that hold a conversation with it. All reading goes through fill(), which appends to
 * pending_; the readers take what they need from there and leave the rest for the next call.
 * wait() reaps the child and stores its status, and from then on no signal is sent to that pid.
 */
#include <quenda/testing/piped_child.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "spawn_args.hpp"

namespace quenda::testing {

PipedChild::PipedChild(const std::vector<std::string>& argv, const EnvOverrides& env, ProcessGroup group)
    : group_(group) {
    // args and envp refer into this object, so it has to live until posix_spawn has returned.
    detail::SpawnArgs spawn(argv, env);
    auto& envp = spawn.envp;
    auto& args = spawn.args;

    // The child's standard error goes to a file without a name: nothing is left behind, even
    // when this process is killed.
    std::string tmpl = (std::filesystem::temp_directory_path() / "quenda-child-err-XXXXXX").string();
    const int err_fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (err_fd < 0) {
        ADD_FAILURE() << "mkostemp: " << std::strerror(errno);
        return;
    }
    ::unlink(tmpl.c_str());
    err_fd_ = err_fd;

    int in_pipe[2];
    int out_pipe[2];
    // O_CLOEXEC keeps the parent's ends out of the child; holding the write end of its own input,
    // it would never see that input end. The copies dup2 makes on 0, 1 and 2 stay open.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    // The child starts with default signal dispositions whatever this process ignores.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGDEF;
    // Group 0: the child's own pid.
    if (group == ProcessGroup::Own) flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, flags);
    // The error comes back as the result, not in errno.
    const int rc = ::posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // The child's ends are closed by now: if this process kept the write end of the output, out_
    // would never reach its end.
    in_ = in_pipe[1];
    out_ = out_pipe[0];
    if (rc != 0) {
        // Makes wait() return -1 and keeps the kill calls from signalling anything.
        pid_ = -1;
        ADD_FAILURE() << "posix_spawn " << argv.front() << ": " << std::strerror(rc);
    }
}

PipedChild::~PipedChild() {
    // The kill comes first so that wait(), which has no time limit, cannot hang on a child that is
    // still running.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

void PipedChild::write_line(std::string_view line) {
    std::string data(line);
    data += '\n';
    std::string_view rest = data;
    // A pipe may take only part of the line, so the rest is tried again. After close_stdin() the
    // line is dropped silently.
    while (!rest.empty() && in_ >= 0) {
        const ssize_t n = ::write(in_, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ADD_FAILURE() << "write to child: " << std::strerror(errno);
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

void PipedChild::close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

void PipedChild::close_stdout() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    out_ended_ = true;
}

// True means the caller should look again: data arrived or a signal interrupted the call. False
// means the output ended or no time was left.
bool PipedChild::fill(std::chrono::steady_clock::time_point deadline) {
    if (out_ended_ || out_ < 0) return false;
    // Rounds down to whole milliseconds, so 0.4 ms left counts as 0 and returns false before the
    // deadline. That is why the callers check the clock again.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready <= 0) return ready < 0 && errno == EINTR;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) {
        if (n < 0 && errno == EINTR) return true;
        out_ended_ = true;
        return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

// Buffered text is searched before any waiting, so a complete line is returned even with a limit
// of zero. With "ab\ncd" pending it returns "ab" and keeps "cd"; an unfinished line stays pending
// when it gives up.
std::optional<std::string> PipedChild::read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        if (!fill(deadline) && (out_ended_ || std::chrono::steady_clock::now() >= deadline)) return std::nullopt;
    }
}

// The result includes text itself: with "x=1;y" pending and ";" wanted, it returns "x=1;" and
// keeps "y".
std::string PipedChild::read_until(std::string_view text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto at = pending_.find(text);
        if (at != std::string::npos) {
            std::string out = pending_.substr(0, at + text.size());
            pending_.erase(0, at + text.size());
            return out;
        }
        if (!fill(deadline) && (out_ended_ || std::chrono::steady_clock::now() >= deadline)) {
            // On timeout or end, all that was read is handed over and pending_ emptied, so the
            // caller must check whether the result contains text.
            return std::exchange(pending_, {});
        }
    }
}

std::string PipedChild::read_to_end(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (fill(deadline) || (!out_ended_ && std::chrono::steady_clock::now() < deadline)) {
    }
    return std::exchange(pending_, {});
}

void PipedChild::kill(int signal) {
    // Once reaped, the pid may belong to another process, hence the check of status_.
    if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

void PipedChild::kill_group(int signal) {
    // Unreaped, the child keeps its group's id from being taken.
    if (group_ == ProcessGroup::Own && pid_ > 0 && !status_) ::kill(-pid_, signal);
}

// A child can be reaped only once, so later calls return the stored status. Output is not read
// here: a child with more to write than the pipe holds must be drained first.
int PipedChild::wait() {
    if (status_) return *status_;
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Follows the shell's convention: exit code 3 gives 3, and death by SIGKILL, signal 9, gives
    // 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return *status_;
}

std::string PipedChild::err() const {
    std::string text;
    char buf[4096];
    for (off_t at = 0; err_fd_ >= 0;) {
        // The child's error output shares this descriptor's file position, so a plain read would
        // move the place where the child writes. pread with its own offset leaves it alone and
        // returns the whole text on each call, even while the child runs.
        const ssize_t n = ::pread(err_fd_, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return text;
}

}  // namespace quenda::testing
