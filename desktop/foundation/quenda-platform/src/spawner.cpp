#include <quenda/platform/spawner.hpp>
#include <quenda/platform/detail/spawn_watch.hpp>

#include "spawn_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace quenda::platform {
namespace {

// The messages, one datagram each. To the spawner: 'S' a start. From it: 'P' the answer to a
// start (its pid, or an errno; the pidfd beside it), 'E' a child's end (its wait status), 'G' a
// start given up at its deadline whose child has been sent its end in its exec (before that
// start's 'P').
constexpr char kStart = 'S';
constexpr char kStarted = 'P';
constexpr char kEnded = 'E';
constexpr char kGivenUp = 'G';
// How long a caller whose start ran out waits for the spawner's word that the start's child
// will not run ('G', or the start's answer): a spawner that has stopped, or that the machine
// holds up for longer, is not waited for.
constexpr auto kGivenUpWait = std::chrono::seconds(1);
constexpr std::size_t kMaxDescriptors = 16;
// The spawner's end of the link, in its own image.
constexpr int kSpawnerLink = 3;
// The signals the spawner leaves to the main process: it ends with it.
constexpr int kQuitSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGPIPE};

// The one clock of both sides (CLOCK_MONOTONIC, the machine's): a start's deadline travels
// with its request.
using Clock = std::chrono::steady_clock;

std::string bound_text(std::chrono::milliseconds bound) {
    if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + " s";
    return std::to_string(bound.count()) + " ms";
}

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
bool send_message(int socket, const std::string& data, std::span<const int> fds, int flags = 0) {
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
        if (::sendmsg(socket, &message, MSG_NOSIGNAL | flags) >= 0) return true;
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

// The child's working folder: the spawner's own, which it took from the program at its start
// and which each child inherits without a call to the drive it lies on (a chdir, even an
// fchdir of a descriptor, asks the drive for leave to search the folder, which a drive that
// stopped answering holds for good). A folder since removed is no place to start in: "/".
// The system names a removed folder with " (deleted)" after it, as a folder may be named too:
// one removed also has no links left, as the system knows it (asked of what it holds already,
// never of the drive).
bool working_folder_removed() {
    std::error_code ec;
    const std::string folder = std::filesystem::read_symlink("/proc/self/cwd", ec).string();
    if (ec || !folder.ends_with(" (deleted)")) return false;
    struct statx known {};
    if (::statx(AT_FDCWD, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_NLINK, &known) != 0 ||
        (known.stx_mask & STATX_NLINK) == 0)
        return true;
    return known.stx_nlink == 0;
}

// posix_spawn of `program`, looked up in `path` (the child's PATH) when it has no "/", as
// execvp would: the spawner's own environment is never changed, other starts run beside this one.
int spawn_looked_up(pid_t& pid, const std::string& program, const std::string& path,
                    const posix_spawn_file_actions_t& actions, const posix_spawnattr_t& attributes, char* const* args,
                    char* const* envp, const std::function<bool()>& given_up) {
    if (program.find('/') != std::string::npos || program.empty())
        return ::posix_spawn(&pid, program.c_str(), &actions, &attributes, args, envp);
    int error = ENOENT;
    bool denied = false;
    std::size_t from = 0;
    for (;;) {
        if (given_up()) return ETIMEDOUT;
        const std::size_t to = path.find(':', from);
        std::string folder = path.substr(from, to == std::string::npos ? std::string::npos : to - from);
        const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + program;
        error = ::posix_spawn(&pid, candidate.c_str(), &actions, &attributes, args, envp);
        if (error == EACCES) denied = true;
        else if (error != ENOENT && error != ENOTDIR) return error;
        if (to == std::string::npos) break;
        from = to + 1;
    }
    return denied ? EACCES : error;
}

// The starts in their posix_spawn, each by the thread that runs it, and the watch that ends
// those still there at their deadline: a child held in its exec by a drive is sent SIGKILL
// then, which ends it as its exec returns, before its program has run at all (a kill after the
// exec would race the program's first steps). A start given up is looked at again until it
// returns: its thread may make its child only after the deadline.

// How often a start given up is looked at for a child made since.
constexpr auto kGivenUpLook = std::chrono::milliseconds(10);

struct InFlight {
    pid_t thread = -1;
    Clock::time_point deadline;
    bool given_up = false;
    // Its child has been sent its end: the start makes no other once given up, so it is not
    // looked at again (a child its drive holds keeps its SIGKILL waiting until the drive answers).
    bool ended = false;
    // Told once, when its child has been sent its end: by the watch, with the lock held, so
    // before the start leaves the watch.
    std::function<void()> on_ended;
};

struct Flights {
    std::mutex mutex;
    std::condition_variable changed;
    std::list<InFlight*> starts;
    bool watching = false;
};

Flights& flights() {
    static auto* shared = new Flights();
    return *shared;
}

// SIGKILL to the children of one thread of this process: the one child its posix_spawn is
// starting. Whether there was one.
bool end_children_of(pid_t thread) {
    std::ifstream list("/proc/self/task/" + std::to_string(thread) + "/children");
    bool ended = false;
    for (pid_t child = 0; list >> child;) ended = ::kill(child, SIGKILL) == 0 || ended;
    return ended;
}

void watch_flights() {
    Flights& shared = flights();
    std::unique_lock lock(shared.mutex);
    for (;;) {
        std::optional<Clock::time_point> next;
        const Clock::time_point now = Clock::now();
        const auto sooner = [&next](Clock::time_point at) {
            if (!next || at < *next) next = at;
        };
        for (InFlight* start : shared.starts) {
            if (start->ended) continue;
            if (start->given_up || start->deadline <= now) {
                start->given_up = true;
                start->ended = end_children_of(start->thread);
                if (!start->ended) sooner(now + kGivenUpLook);
                else if (start->on_ended) start->on_ended();
            } else {
                sooner(start->deadline);
            }
        }
        if (next) shared.changed.wait_until(lock, *next);
        else shared.changed.wait(lock);
    }
}

// Registers the calling thread's start with the watch for as long as it lives.
class Flight {
public:
    Flight(Clock::time_point deadline, std::function<void()> on_ended)
        : start_{static_cast<pid_t>(::gettid()), deadline, false, false, std::move(on_ended)} {
        Flights& shared = flights();
        const std::lock_guard lock(shared.mutex);
        shared.starts.push_back(&start_);
        if (!shared.watching) {
            try {
                std::thread(&watch_flights).detach();
                shared.watching = true;
            } catch (const std::system_error&) {
                // Unwatched: the deadline is still checked once the start returns.
            }
        }
        watched_ = shared.watching;
        shared.changed.notify_all();
    }
    ~Flight() { (void)finish(); }
    Flight(const Flight&) = delete;
    Flight& operator=(const Flight&) = delete;

    // The watch has given the start up, and has looked for its child since: by its word, or by
    // the clock where nothing watches.
    bool given_up() {
        const std::lock_guard lock(flights().mutex);
        return watched_ ? start_.given_up : given_up_locked();
    }
    // Leaves the watch, which ends nothing of this thread's from then on: whether it had given
    // up by then. One step, so that a child told started is never ended by the watch after.
    bool finish() {
        Flights& shared = flights();
        const std::lock_guard lock(shared.mutex);
        shared.starts.remove(&start_);
        return given_up_locked();
    }

private:
    bool given_up_locked() {
        if (Clock::now() >= start_.deadline) start_.given_up = true;
        return start_.given_up;
    }

    InFlight start_;
    bool watched_ = false;
};

}  // namespace

int detail::spawn_by(Clock::time_point deadline, pid_t& pid,
                     const std::function<int(pid_t& pid, const std::function<bool()>& given_up)>& spawn,
                     std::function<void()> on_ended) {
    Flight flight(deadline, std::move(on_ended));
    int error = spawn(pid, [&flight] { return flight.given_up(); });
    // Its caller has given up (a drive held its exec past the bound): the watch has ended it in
    // its exec already, or it is ended now, and it is told it will not run.
    if (const bool late = flight.finish(); error == 0 && late) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        error = ETIMEDOUT;
    }
    return error;
}

namespace {

struct StartRequest {
    std::int64_t id = 0;
    Clock::time_point deadline;
    std::string program;
    std::vector<std::string> argv;
    std::vector<std::string> environment;
    std::vector<int> held;
    std::vector<int> targets;
    std::vector<int> received;
};

// Starts one child as asked (unless its caller has given up by then), answers, and tells its
// end once it has ended. On a thread of its own: a start held by a drive (the program, or a
// folder of the PATH, on one that stopped answering) holds no other start and no child's end.
void start_asked(int link, StartRequest request) {
    int error = request.targets.size() != request.received.size() ? EINVAL : 0;
    // Each descriptor given is moved above every number it is to be copied to, so that no copy
    // lands on one still to be copied, whatever the numbers asked.
    int above = STDERR_FILENO;
    for (const int target : request.targets) above = std::max(above, target);
    for (int& fd : request.received) {
        if (error != 0) break;
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, above + 1);
        if (moved < 0) {
            error = errno;
            break;
        }
        ::close(std::exchange(fd, moved));
    }
    if (error == 0 && Clock::now() >= request.deadline) error = ETIMEDOUT;
    pid_t pid = -1;
    if (error == 0) {
        std::vector<char*> args;
        for (std::string& arg : request.argv) args.push_back(arg.data());
        args.push_back(nullptr);
        std::vector<char*> envp;
        // Without a PATH of its own the child's program is looked up as execvp would.
        std::string path = "/bin:/usr/bin";
        for (std::string& entry : request.environment) {
            // PWD names the working folder to a shell (an opener is one), which then looks at it
            // and at "." before its first step: on a drive that stopped answering that look never
            // returns. Without it the shell asks the system, which needs no call to the drive.
            // OLDPWD, the folder before it, bash looks at too.
            if (entry.starts_with("PWD=") || entry.starts_with("OLDPWD=")) continue;
            envp.push_back(entry.data());
            if (entry.starts_with("PATH=")) path = entry.substr(5);
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        for (std::size_t i = 0; i < request.received.size(); ++i)
            ::posix_spawn_file_actions_adddup2(&actions, request.received[i], request.targets[i]);
        // What else the spawner holds at this moment (the descriptors of starts beside this
        // one) is closed before the exec, not by it: a child that a drive holds in its exec
        // keeps no other caller's pipe open.
        ::posix_spawn_file_actions_addclosefrom_np(&actions, above + 1);
        if (working_folder_removed()) ::posix_spawn_file_actions_addchdir_np(&actions, "/");
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        detail::start_with_default_signals(attributes, request.held);
        error = detail::spawn_by(
            request.deadline, pid,
            [&](pid_t& child, const std::function<bool()>& given_up) {
                return spawn_looked_up(child, request.program, path, actions, attributes, args.data(), envp.data(),
                                       given_up);
            },
            // Sent as the watch holds every start's lock: never waited on. Without room on the link
            // (the main process reads nothing) it is not sent, and its caller waits its second out.
            [link, id = request.id] {
                Writer given_up(kGivenUp);
                given_up.number(id);
                (void)send_message(link, given_up.data(), {}, MSG_DONTWAIT);
            });
        ::posix_spawnattr_destroy(&attributes);
        ::posix_spawn_file_actions_destroy(&actions);
    }
    for (const int fd : request.received) ::close(fd);
    int pidfd = -1;
    if (error == 0) {
        pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) {
            // Unwatched, it would never be told: it is ended instead.
            error = errno;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    Writer answer(kStarted);
    answer.number(request.id);
    answer.number(error == 0 ? pid : -1);
    answer.number(error);
    if (error != 0) {
        (void)send_message(link, answer.data(), {});
        return;
    }
    const int fds[] = {pidfd};
    (void)send_message(link, answer.data(), fds);
    // The pidfd is the caller's now, and so is its open file, whose flags the caller may change
    // (a watch makes it non-blocking, which a wait through it would then be too): the wait is by
    // the pid, which no other process takes before this one reaps it.
    ::close(pidfd);
    siginfo_t info{};
    int waited = 0;
    do {
        waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    } while (waited != 0 && errno == EINTR);
    if (waited == 0) {
        Writer ended(kEnded);
        ended.number(info.si_pid);
        ended.number(wait_status(info));
        (void)send_message(link, ended.data(), {});
    }
}

std::optional<StartRequest> read_start(Reader& request, std::vector<int>& received) {
    StartRequest start;
    start.id = request.number();
    start.deadline = Clock::time_point(Clock::duration(request.number()));
    start.program = request.text();
    const auto count = [&] { return static_cast<std::size_t>(std::clamp<std::int64_t>(request.number(), 0, 1 << 20)); };
    start.argv.resize(count());
    for (std::string& arg : start.argv) arg = request.text();
    start.environment.resize(count());
    for (std::string& entry : start.environment) entry = request.text();
    start.held.resize(count());
    for (int& signal : start.held) signal = static_cast<int>(request.number());
    start.targets.resize(count());
    for (int& target : start.targets) target = static_cast<int>(request.number());
    start.received = std::move(received);
    if (request.failed()) {
        for (const int fd : start.received) ::close(fd);
        return std::nullopt;
    }
    return start;
}

[[noreturn]] void run_spawner(int link) {
    for (;;) {
        std::vector<int> received;
        const auto message = receive_message(link, received);
        // The main process has gone: so does this one. Its children end by their own watch.
        if (!message) ::_exit(0);
        Reader request(*message);
        std::optional<StartRequest> start = request.kind() == kStart ? read_start(request, received) : std::nullopt;
        if (!start) {
            for (const int fd : received) ::close(fd);
            continue;
        }
        const std::int64_t id = start->id;
        const std::vector<int> given = start->received;
        try {
            std::thread(&start_asked, link, std::move(*start)).detach();
        } catch (const std::system_error&) {
            for (const int fd : given) ::close(fd);
            Writer answer(kStarted);
            answer.number(id);
            answer.number(-1);
            answer.number(EAGAIN);
            (void)send_message(link, answer.data(), {});
        }
    }
}

// The spawner's image: the program itself, started by start_spawner with these arguments and
// the link on descriptor 3. Taken before main, and before the program's own static objects,
// so that nothing of the program runs in it.
[[gnu::constructor(101)]] void run_as_spawner(int argc, char** argv, char**) {
    if (argc != 2 || std::string_view(argv[0]) != "quenda-spawner" ||
        std::string_view(argv[1]) != "--quenda-spawner-link=3")
        return;
    int type = 0;
    socklen_t size = sizeof type;
    if (::getsockopt(kSpawnerLink, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_SEQPACKET) ::_exit(1);
    ::fcntl(kSpawnerLink, F_SETFD, FD_CLOEXEC);
    ::prctl(PR_SET_NAME, "quenda-spawner");
    for (const int signal : kQuitSignals) ::signal(signal, SIG_IGN);
    // Ignored by whatever started the program, it would let the system reap each child before
    // its end is waited for here and told.
    ::signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    run_spawner(kSpawnerLink);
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
    std::set<std::int64_t> abandoned;
    // Starts the spawner has given up, their child sent its end, and not answered yet.
    std::set<std::int64_t> given_up;
    // Children nobody here will reap: their end is forgotten once told.
    std::set<pid_t> forgotten;
    SpawnerEndHandler on_end;
};

Link& link() {
    // Never destroyed: its reader runs until the process ends.
    static auto* shared = new Link();
    return *shared;
}

// How the spawner ended, from its wait status.
std::string spawner_end_text(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "ended";
}

// The link has ended: the spawner with it. It is reaped (it is this process's child), and its
// end told once, to the handler set.
void spawner_ended(Link& shared, std::unique_lock<std::mutex>& lock) {
    shared.gone = true;
    shared.changed.notify_all();
    const pid_t spawner = shared.spawner;
    SpawnerEndHandler told = std::move(shared.on_end);
    shared.on_end = nullptr;
    lock.unlock();
    int status = 0;
    pid_t got = -1;
    do {
        got = ::waitpid(spawner, &status, 0);
    } while (got < 0 && errno == EINTR);
    // Reaped already by a caller that reaps every child of its own: its end is unknown.
    const std::string how = got == spawner ? spawner_end_text(status) : "ended";
    if (told) told(how);
}

void read_answers() {
    Link& shared = link();
    for (;;) {
        std::vector<int> fds;
        const auto message = receive_message(shared.fd, fds);
        std::unique_lock lock(shared.mutex);
        if (!message) {
            for (const int fd : fds) ::close(fd);
            spawner_ended(shared, lock);
            return;
        }
        Reader reader(*message);
        const char kind = reader.kind();
        if (kind == kStarted) {
            const std::int64_t id = reader.number();
            shared.given_up.erase(id);
            Answer answer{.done = true, .pid = static_cast<pid_t>(reader.number()), .error = static_cast<int>(reader.number())};
            if (!fds.empty()) answer.pidfd = fds.front();
            for (std::size_t i = 1; i < fds.size(); ++i) ::close(fds[i]);
            if (shared.abandoned.erase(id) > 0) {
                if (answer.pidfd >= 0) {
                    ::syscall(SYS_pidfd_send_signal, answer.pidfd, SIGKILL, nullptr, 0);
                    ::close(answer.pidfd);
                }
                if (answer.pid > 0) shared.forgotten.insert(answer.pid);
            } else {
                if (answer.pid > 0) shared.children.emplace(answer.pid, std::nullopt);
                shared.answers[id] = answer;
            }
        } else if (kind == kEnded) {
            const auto pid = static_cast<pid_t>(reader.number());
            const int status = static_cast<int>(reader.number());
            if (shared.forgotten.erase(pid) > 0) shared.children.erase(pid);
            else if (auto it = shared.children.find(pid); it != shared.children.end()) it->second = status;
            for (const int fd : fds) ::close(fd);
        } else if (kind == kGivenUp) {
            shared.given_up.insert(reader.number());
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

// Sends the request by the deadline: a spawner that does not read (stopped) holds no caller
// past its bound, and no other caller meanwhile (the link's lock is not held here). One
// datagram is sent whole or not at all, whoever else sends beside it.
bool send_by(int fd, const std::string& data, std::span<const int> fds, Clock::time_point deadline, bool& late) {
    for (;;) {
        if (send_message(fd, data, fds, MSG_DONTWAIT)) return true;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            late = true;
            return false;
        }
        pollfd room{fd, POLLOUT, 0};
        (void)::poll(&room, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    }
}

std::unexpected<base::Error> no_spawner() { return base::fail(base::Error("no spawner").with_kind(kNoSpawner)); }

}  // namespace

const base::ErrorKind kNoSpawner{"no spawner"};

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
        shared.given_up.clear();
        shared.forgotten.clear();
        shared.on_end = nullptr;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(base::last_os_error());
    // A program started with a standard descriptor closed would get the link there: each child
    // would take this end as its input, and the spawner's /dev/null, copied onto the standard
    // ones, would replace its own end.
    for (int& end : pair) {
        if (end > STDERR_FILENO) continue;
        const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) {
            const auto error = base::last_os_error();
            ::close(pair[0]);
            ::close(pair[1]);
            return std::unexpected(error);
        }
        ::close(std::exchange(end, moved));
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const auto error = base::last_os_error();
        ::close(pair[0]);
        ::close(pair[1]);
        return std::unexpected(error);
    }
    if (pid == 0) {
        // A copy of a process that may run many threads, one of which may have held a lock of
        // the allocator (or of the sanitizers' books) at the fork: nothing here allocates or
        // takes a lock before the exec, which gives the spawner a fresh image of the program.
        ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0UL, 0UL, 0UL);
        if (::getppid() != parent) ::_exit(0);
        // The quit signals are the main process's to answer: blocked through the exec, then
        // ignored by the spawner's first step (which drops any that came meanwhile).
        std::uint64_t quit_signals = 0;
        for (const int signal : kQuitSignals) quit_signals |= std::uint64_t{1} << (signal - 1);
        ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &quit_signals, nullptr, sizeof quit_signals);
        // It holds nothing but its end of the link: the standard descriptors on /dev/null
        // (kept open where it lands on one this process had closed), the link on 3, every
        // other closed.
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
            if (fd == null) (void)::fcntl(fd, F_SETFD, 0);
            else (void)::dup3(null, fd, 0);
        }
        if (pair[1] == kSpawnerLink) {
            if (::fcntl(kSpawnerLink, F_SETFD, 0) != 0) ::_exit(1);
        } else if (::dup3(pair[1], kSpawnerLink, 0) != kSpawnerLink) {
            ::_exit(1);
        }
        ::syscall(SYS_close_range, static_cast<unsigned>(kSpawnerLink + 1), ~0U, 0U);
        char name[] = "quenda-spawner";
        char role[] = "--quenda-spawner-link=3";
        char* const args[] = {name, role, nullptr};
        ::execve("/proc/self/exe", args, environ);
        ::_exit(127);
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

void on_spawner_end(SpawnerEndHandler handler) {
    Link& shared = link();
    const std::lock_guard lock(shared.mutex);
    shared.on_end = std::move(handler);
}

base::Result<SpawnedChild> spawn_child(const std::string& program, const std::vector<std::string>& argv,
                                       const std::vector<std::string>& environment, std::span<const int> held,
                                       std::span<const std::pair<int, int>> dups, std::chrono::milliseconds bound) {
    const Clock::time_point deadline = Clock::now() + bound;
    const std::string late = "the child did not start within " + bound_text(bound);
    Link& shared = link();
    std::int64_t id = 0;
    int link_fd = -1;
    {
        const std::lock_guard lock(shared.mutex);
        if (shared.fd < 0 || shared.gone || shared.owner != ::getpid()) return no_spawner();
        if (!shared.reading) {
            std::thread(&read_answers).detach();
            shared.reading = true;
        }
        id = shared.next_id++;
        link_fd = shared.fd;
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
    if (fds.size() > kMaxDescriptors) return base::fail("too many descriptors for a child");
    Writer request(kStart);
    request.number(id);
    request.number(static_cast<std::int64_t>(deadline.time_since_epoch().count()));
    request.text(program);
    request.number(static_cast<std::int64_t>(argv.size()));
    for (const std::string& arg : argv) request.text(arg);
    request.number(static_cast<std::int64_t>(environment.size()));
    for (const std::string& entry : environment) request.text(entry);
    request.number(static_cast<std::int64_t>(held.size()));
    for (const int signal : held) request.number(signal);
    request.number(static_cast<std::int64_t>(targets.size()));
    for (const int target : targets) request.number(target);
    bool sent_late = false;
    if (!send_by(link_fd, request.data(), fds, deadline, sent_late)) {
        if (sent_late) return base::fail(late);
        // Gone before it read a word (killed, or its image never started): nothing was started.
        return no_spawner();
    }
    std::unique_lock lock(shared.mutex);
    const bool answered = shared.changed.wait_until(lock, deadline, [&] { return shared.answers.contains(id) || shared.gone; });
    if (!answered) {
        shared.abandoned.insert(id);
        // The spawner gives the start up at the same deadline, and sends its child its end if it
        // is in its exec: the failure is told once it has, so that a start told failed never runs
        // its program when the drive that held its exec answers (or once its answer has come, and
        // a child started after all has been ended).
        (void)shared.changed.wait_for(lock, kGivenUpWait, [&] {
            return shared.given_up.contains(id) || !shared.abandoned.contains(id) || shared.gone;
        });
        shared.given_up.erase(id);
        return base::fail(late);
    }
    if (!shared.answers.contains(id)) return base::fail("the spawner ended before the child started");
    const Answer answer = shared.answers.at(id);
    shared.answers.erase(id);
    if (answer.error == ETIMEDOUT) return base::fail(late);
    if (answer.pid <= 0) return std::unexpected(base::os_error(answer.error));
    return SpawnedChild{answer.pid, answer.pidfd};
}

int wait_child_end(pid_t pid, std::chrono::milliseconds bound) {
    const Clock::time_point deadline =
        bound == kNoBound ? Clock::time_point::max() : Clock::now() + bound;
    if (!through_spawner(pid)) {
        // A child of this process: its pidfd reads ready once it has ended.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) return errno == ESRCH ? ECHILD : errno;
        pollfd ended{pidfd, POLLIN, 0};
        int error = ETIMEDOUT;
        for (;;) {
            int wait = -1;
            if (deadline != Clock::time_point::max()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
                if (left <= 0) break;
                wait = static_cast<int>(std::min<std::int64_t>(left, 1000));
            }
            const int ready = ::poll(&ended, 1, wait);
            if (ready > 0) {
                error = 0;
                break;
            }
            if (ready < 0 && errno != EINTR) {
                error = errno;
                break;
            }
        }
        ::close(pidfd);
        return error;
    }
    Link& shared = link();
    std::unique_lock lock(shared.mutex);
    const auto told = [&] {
        const auto it = shared.children.find(pid);
        return it == shared.children.end() || it->second.has_value() || shared.gone;
    };
    if (deadline == Clock::time_point::max()) shared.changed.wait(lock, told);
    else if (!shared.changed.wait_until(lock, deadline, told)) return ETIMEDOUT;
    const auto it = shared.children.find(pid);
    return it != shared.children.end() && it->second ? 0 : ECHILD;
}

void forget_child(pid_t pid) {
    if (pid <= 0) return;
    {
        Link& shared = link();
        const std::lock_guard lock(shared.mutex);
        if (const auto it = shared.children.find(pid); it != shared.children.end()) {
            if (it->second || shared.gone) shared.children.erase(it);
            else shared.forgotten.insert(pid);
            return;
        }
    }
    // This process's own child: reaped here once it has ended, at once when it ends within a
    // moment (a killed child does), else on a thread that nothing waits for.
    if (wait_child_end(pid, std::chrono::seconds(1)) == 0) {
        (void)::waitpid(pid, nullptr, WNOHANG);
        return;
    }
    try {
        std::thread([pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Left a zombie until this process ends.
    }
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
