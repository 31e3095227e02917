#include <quenda/platform/spawner.hpp>

#include "spawn_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

extern char** environ;

namespace quenda::platform {
namespace {

// The messages, one datagram each. To the spawner: 'S' a start. From it: 'P' the answer to a
// start (its pid, or an errno; the pidfd beside it), 'E' a child's end (its wait status).
constexpr char kStart = 'S';
constexpr char kStarted = 'P';
constexpr char kEnded = 'E';
constexpr std::size_t kMaxDescriptors = 16;

class Writer {
public:
    explicit Writer(char kind) { text_.push_back(kind); }
    void number(std::int64_t value) { text_.append(reinterpret_cast<const char*>(&value), sizeof value); }
    void text(std::string_view value) {
        number(static_cast<std::int64_t>(value.size()));
        text_.append(value);
    }
    const std::string& data() const { return text_; }

private:
    std::string text_;
};

class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}
    char kind() {
        if (data_.empty()) return '\0';
        const char kind = data_.front();
        data_.remove_prefix(1);
        return kind;
    }
    std::int64_t number() {
        std::int64_t value = 0;
        if (data_.size() < sizeof value) {
            failed_ = true;
            return 0;
        }
        std::memcpy(&value, data_.data(), sizeof value);
        data_.remove_prefix(sizeof value);
        return value;
    }
    std::string text() {
        const std::int64_t size = number();
        if (size < 0 || static_cast<std::size_t>(size) > data_.size()) {
            failed_ = true;
            return {};
        }
        std::string value(data_.substr(0, static_cast<std::size_t>(size)));
        data_.remove_prefix(static_cast<std::size_t>(size));
        return value;
    }
    bool failed() const { return failed_; }

private:
    std::string_view data_;
    bool failed_ = false;
};

// One datagram with the descriptors beside it; false when the peer has gone.
bool send_message(int socket, const std::string& data, std::span<const int> fds) {
    iovec part{const_cast<char*>(data.data()), data.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)] = {};
    if (!fds.empty()) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
    }
    for (;;) {
        if (::sendmsg(socket, &message, MSG_NOSIGNAL) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

// The next datagram and the descriptors that came with it (close-on-exec); nothing once the
// peer has gone.
std::optional<std::string> receive_message(int socket, std::vector<int>& fds) {
    for (;;) {
        char probe = 0;
        const ssize_t size = ::recv(socket, &probe, 1, MSG_PEEK | MSG_TRUNC);
        if (size < 0 && errno == EINTR) continue;
        if (size <= 0) return std::nullopt;
        std::string data(static_cast<std::size_t>(size), '\0');
        iovec part{data.data(), data.size()};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)] = {};
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
            const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
                fds.push_back(fd);
            }
        }
        data.resize(static_cast<std::size_t>(got));
        return data;
    }
}

// The wait status waitpid would give for an end waitid told.
int wait_status(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return (info.si_status & 0xff) << 8;
    return (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
}

// ------------------------------------------------------------------ the spawner's side

// Starts one child as asked and answers; its pidfd joins those watched.
void start_asked(int link, Reader& request, std::vector<int>& received, std::vector<pollfd>& watched) {
    const std::int64_t id = request.number();
    const std::string program = request.text();
    const std::string folder = request.text();
    std::vector<std::string> argv(static_cast<std::size_t>(std::max<std::int64_t>(request.number(), 0)));
    for (std::string& arg : argv) arg = request.text();
    std::vector<std::string> environment(static_cast<std::size_t>(std::max<std::int64_t>(request.number(), 0)));
    for (std::string& entry : environment) entry = request.text();
    std::vector<int> held(static_cast<std::size_t>(std::max<std::int64_t>(request.number(), 0)));
    for (int& signal : held) signal = static_cast<int>(request.number());
    std::vector<int> targets(static_cast<std::size_t>(std::max<std::int64_t>(request.number(), 0)));
    for (int& target : targets) target = static_cast<int>(request.number());

    int error = request.failed() || targets.size() != received.size() ? EINVAL : 0;
    pid_t pid = -1;
    if (error == 0) {
        std::vector<char*> args;
        for (std::string& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& entry : environment) {
            envp.push_back(entry.data());
            // The program is looked up in the child's PATH, as the caller would have.
            if (entry.starts_with("PATH=")) ::setenv("PATH", entry.c_str() + 5, 1);
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        // The descriptors given arrive above the standard ones, which are this process's own
        // /dev/null: no copy lands on a descriptor still to be copied.
        for (std::size_t i = 0; i < received.size(); ++i) ::posix_spawn_file_actions_adddup2(&actions, received[i], targets[i]);
        if (!folder.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        detail::start_with_default_signals(attributes, held);
        error = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, args.data(), envp.data());
        ::posix_spawnattr_destroy(&attributes);
        ::posix_spawn_file_actions_destroy(&actions);
    }
    for (const int fd : received) ::close(fd);
    received.clear();
    int pidfd = -1;
    if (error == 0) {
        pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) {
            // Unwatched, it would never be told: it is ended instead.
            error = errno;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    Writer answer(kStarted);
    answer.number(id);
    answer.number(error == 0 ? pid : -1);
    answer.number(error);
    if (pidfd >= 0) {
        const int fds[] = {pidfd};
        (void)send_message(link, answer.data(), fds);
        watched.push_back({pidfd, POLLIN, 0});
    } else {
        (void)send_message(link, answer.data(), {});
    }
}

[[noreturn]] void run_spawner(int link) {
    std::vector<pollfd> watched{{link, POLLIN, 0}};
    for (;;) {
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            ::_exit(1);
        }
        for (std::size_t i = 1; i < watched.size();) {
            if (watched[i].revents == 0) {
                ++i;
                continue;
            }
            siginfo_t info{};
            if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(watched[i].fd), &info, WEXITED) == 0) {
                Writer ended(kEnded);
                ended.number(info.si_pid);
                ended.number(wait_status(info));
                (void)send_message(link, ended.data(), {});
            }
            ::close(watched[i].fd);
            watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(i));
        }
        if (watched[0].revents == 0) continue;
        std::vector<int> received;
        const auto message = receive_message(link, received);
        // The main process has gone: so does this one. Its children end by their own watch.
        if (!message) ::_exit(0);
        Reader request(*message);
        if (request.kind() == kStart) {
            start_asked(link, request, received, watched);
        } else {
            for (const int fd : received) ::close(fd);
        }
    }
}

// ------------------------------------------------------------------ the main process's side

struct Answer {
    bool done = false;
    pid_t pid = -1;
    int error = 0;
    int pidfd = -1;
};

struct Link {
    std::mutex mutex;
    std::condition_variable changed;
    int fd = -1;
    pid_t spawner = -1;
    // The process the link is of: a process forked from it has none until it starts its own.
    pid_t owner = -1;
    bool reading = false;
    bool gone = false;
    std::int64_t next_id = 1;
    std::map<std::int64_t, Answer> answers;
    // Started through the spawner and not reaped here yet: their wait status once told.
    std::map<pid_t, std::optional<int>> children;
    // Starts whose wait ran out: the child, if it starts after all, is ended.
    std::map<std::int64_t, bool> abandoned;
};

Link& link() {
    // Never destroyed: its reader runs until the process ends.
    static auto* shared = new Link();
    return *shared;
}

void read_answers() {
    Link& shared = link();
    for (;;) {
        std::vector<int> fds;
        const auto message = receive_message(shared.fd, fds);
        const std::lock_guard lock(shared.mutex);
        if (!message) {
            shared.gone = true;
            for (const int fd : fds) ::close(fd);
            shared.changed.notify_all();
            return;
        }
        Reader reader(*message);
        const char kind = reader.kind();
        if (kind == kStarted) {
            const std::int64_t id = reader.number();
            Answer answer{.done = true, .pid = static_cast<pid_t>(reader.number()), .error = static_cast<int>(reader.number())};
            if (!fds.empty()) answer.pidfd = fds.front();
            for (std::size_t i = 1; i < fds.size(); ++i) ::close(fds[i]);
            if (answer.pid > 0) shared.children.emplace(answer.pid, std::nullopt);
            if (shared.abandoned.erase(id) > 0) {
                if (answer.pidfd >= 0) {
                    ::syscall(SYS_pidfd_send_signal, answer.pidfd, SIGKILL, nullptr, 0);
                    ::close(answer.pidfd);
                }
                // Nobody will reap it: its end is forgotten once told.
                if (answer.pid > 0) shared.children.erase(answer.pid);
            } else {
                shared.answers[id] = answer;
            }
        } else if (kind == kEnded) {
            const auto pid = static_cast<pid_t>(reader.number());
            const int status = static_cast<int>(reader.number());
            if (auto it = shared.children.find(pid); it != shared.children.end()) it->second = status;
            for (const int fd : fds) ::close(fd);
        } else {
            for (const int fd : fds) ::close(fd);
        }
        shared.changed.notify_all();
    }
}

bool through_spawner(pid_t pid) {
    if (pid <= 0) return false;
    Link& shared = link();
    const std::lock_guard lock(shared.mutex);
    return shared.children.contains(pid);
}

}  // namespace

base::Status start_spawner() {
    Link& shared = link();
    const std::lock_guard lock(shared.mutex);
    if (shared.fd >= 0 && shared.owner == ::getpid()) return {};
    if (shared.fd >= 0) {
        // The parent's link, in a process forked from it (whose reader thread is not here).
        ::close(shared.fd);
        shared.fd = -1;
        shared.reading = false;
        shared.gone = false;
        shared.answers.clear();
        shared.children.clear();
        shared.abandoned.clear();
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(base::last_os_error());
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const auto error = base::last_os_error();
        ::close(pair[0]);
        ::close(pair[1]);
        return std::unexpected(error);
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        ::prctl(PR_SET_NAME, "quenda-spawner");
        // The quit signals are the main process's to answer; this one ends with it.
        for (const int signal : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGPIPE}) ::signal(signal, SIG_IGN);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // It holds nothing but its end of the link: the standard descriptors on /dev/null,
        // the link on 3, every other closed.
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) (void)::dup3(null, fd, 0);
        const int kept = pair[1] == 3 ? 3 : ::dup3(pair[1], 3, O_CLOEXEC);
        ::syscall(SYS_close_range, 4U, ~0U, 0U);
        if (kept != 3) ::_exit(1);
        run_spawner(3);
    }
    ::close(pair[1]);
    shared.fd = pair[0];
    shared.spawner = pid;
    shared.owner = parent;
    return {};
}

bool spawner_running() {
    Link& shared = link();
    const std::lock_guard lock(shared.mutex);
    return shared.fd >= 0 && !shared.gone && shared.owner == ::getpid();
}

base::Result<SpawnedChild> spawn_child(const std::string& program, const std::vector<std::string>& argv,
                                       const std::vector<std::string>& environment, std::span<const int> held,
                                       std::span<const std::pair<int, int>> dups) {
    Link& shared = link();
    std::unique_lock lock(shared.mutex);
    if (shared.fd < 0 || shared.gone || shared.owner != ::getpid()) return base::fail("no spawner");
    if (!shared.reading) {
        std::thread(&read_answers).detach();
        shared.reading = true;
    }
    std::vector<int> fds;
    std::vector<int> targets;
    for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
        int source = target;
        for (const auto& [from, to] : dups)
            if (to == target) source = from;
        // One this process has closed is the spawner's /dev/null in the child.
        if (::fcntl(source, F_GETFD) < 0) continue;
        fds.push_back(source);
        targets.push_back(target);
    }
    for (const auto& [from, to] : dups)
        if (to > STDERR_FILENO) {
            fds.push_back(from);
            targets.push_back(to);
        }
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/cwd", ec);
    const std::int64_t id = shared.next_id++;
    Writer request(kStart);
    request.number(id);
    request.text(program);
    request.text(ec ? std::string() : folder.string());
    request.number(static_cast<std::int64_t>(argv.size()));
    for (const std::string& arg : argv) request.text(arg);
    request.number(static_cast<std::int64_t>(environment.size()));
    for (const std::string& entry : environment) request.text(entry);
    request.number(static_cast<std::int64_t>(held.size()));
    for (const int signal : held) request.number(signal);
    request.number(static_cast<std::int64_t>(targets.size()));
    for (const int target : targets) request.number(target);
    if (fds.size() > kMaxDescriptors) return base::fail("too many descriptors for a child");
    if (!send_message(shared.fd, request.data(), fds)) return base::fail("no spawner");
    const bool answered = shared.changed.wait_for(lock, kSpawnBound, [&] { return shared.answers.contains(id) || shared.gone; });
    if (!answered) {
        shared.abandoned.emplace(id, true);
        return base::fail("the child did not start within " + std::to_string(kSpawnBound.count()) + " s");
    }
    if (!shared.answers.contains(id)) return base::fail("the spawner ended before the child started");
    const Answer answer = shared.answers.at(id);
    shared.answers.erase(id);
    if (answer.pid <= 0) return std::unexpected(base::os_error(answer.error));
    return SpawnedChild{answer.pid, answer.pidfd};
}

int wait_child_end(pid_t pid) {
    if (!through_spawner(pid)) {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0)
            if (errno != EINTR) return errno;
        return 0;
    }
    Link& shared = link();
    std::unique_lock lock(shared.mutex);
    shared.changed.wait(lock, [&] {
        const auto it = shared.children.find(pid);
        return it == shared.children.end() || it->second.has_value() || shared.gone;
    });
    const auto it = shared.children.find(pid);
    return it != shared.children.end() && it->second ? 0 : ECHILD;
}

std::optional<int> reap_child(pid_t pid, int& error) {
    error = 0;
    if (!through_spawner(pid)) {
        int status = 0;
        pid_t got = -1;
        do {
            got = ::waitpid(pid, &status, WNOHANG);
        } while (got < 0 && errno == EINTR);
        if (got < 0) error = errno;
        if (got != pid) return std::nullopt;
        return status;
    }
    Link& shared = link();
    const std::lock_guard lock(shared.mutex);
    const auto it = shared.children.find(pid);
    if (it == shared.children.end() || !it->second) {
        if (it == shared.children.end() || shared.gone) error = ECHILD;
        return std::nullopt;
    }
    const int status = *it->second;
    shared.children.erase(it);
    return status;
}

std::optional<int> ended_child_status(pid_t pid, std::chrono::milliseconds wait) {
    if (!through_spawner(pid)) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return wait_status(info);
        return std::nullopt;
    }
    Link& shared = link();
    std::unique_lock lock(shared.mutex);
    shared.changed.wait_for(lock, wait, [&] {
        const auto it = shared.children.find(pid);
        return it == shared.children.end() || it->second.has_value() || shared.gone;
    });
    const auto it = shared.children.find(pid);
    if (it == shared.children.end()) return std::nullopt;
    return it->second;
}

}  // namespace quenda::platform
