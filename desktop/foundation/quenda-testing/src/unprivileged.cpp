/*
 * Runs a test's code in a forked child that has given up root, either once, with its string sent
 * back, or over and over until stopped. Both ways report through a pipe: the single run is read to
 * end of file and then judged by its exit status, while the loop sends one byte that proves the
 * change of user worked.
 */
#include <quenda/testing/unprivileged.hpp>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace quenda::testing {
namespace {

// Exit statuses of the child besides 0.
constexpr int kSwitchFailed = 2;
constexpr int kWriteFailed = 3;

// A pipe may take fewer bytes than asked, so the rest is sent from done onwards; an empty text
// succeeds without a write.
bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// In a forked child: gives up root for kUnprivilegedId, or ends the child.
void switch_or_exit() {
    // The groups go first and the user last: once setuid has dropped root, the process may no
    // longer change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedId) != 0 || ::setuid(kUnprivilegedId) != 0 ||
        ::geteuid() != kUnprivilegedId)
        ::_exit(kSwitchFailed);
}

}  // namespace

std::optional<std::string> run_unprivileged(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return std::nullopt;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        ADD_FAILURE() << "fork failed";
        return std::nullopt;
    }
    if (pid == 0) {
        // The child ends with _exit: nothing of the test's state is torn down twice.
        ::close(fds[0]);
        switch_or_exit();
        ::_exit(write_all(fds[1], body()) ? 0 : kWriteFailed);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    // The pipe is emptied before waitpid: a child with more text than the pipe holds would
    // otherwise block in write and never exit.
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the unprivileged child failed (status " << status
                      << (WIFEXITED(status) && WEXITSTATUS(status) == kSwitchFailed ? ": could not switch user)" : ")");
        return std::nullopt;
    }
    return text;
}

UnprivilegedLoop::UnprivilegedLoop(const std::function<void()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(fds[0]);
        switch_or_exit();
        // One byte once the child is the other user.
        if (::write(fds[1], "1", 1) != 1) ::_exit(kWriteFailed);
        ::close(fds[1]);
        for (;;) body();
    }
    ::close(fds[1]);
    if (pid_ < 0) {
        ::close(fds[0]);
        ADD_FAILURE() << "fork failed";
        return;
    }
    char byte = 0;
    ssize_t n = 0;
    while ((n = ::read(fds[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    ::close(fds[0]);
    // A child that exits before its write closes the pipe, and the read then gives 0.
    running_ = n == 1;
    if (!running_) {
        stop();
        ADD_FAILURE() << "the unprivileged child could not switch user";
    }
}

UnprivilegedLoop::~UnprivilegedLoop() { stop(); }

void UnprivilegedLoop::stop() {
    // After a failed fork or an earlier stop pid_ is -1, and kill with -1 would signal every
    // process within reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    running_ = false;
}

}  // namespace quenda::testing
