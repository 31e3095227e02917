#include <quenda/testing/pulse_daemon.hpp>

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

#include <quenda/testing/piped_child.hpp>

namespace quenda::testing {
namespace {

namespace fs = std::filesystem;

// The daemon's real-time priority. A desktop's sound server runs its threads in the real-time
// class, so that a busy machine never starves its sources; this daemon gives that class only to
// its sinks' threads. Without it the sine source, starved on a loaded test machine, hands its
// audio over seconds late, which no hardware source does.
constexpr int kDaemonPriority = 5;

// Puts every thread of the process in the round-robin real-time class, where this process may.
void make_realtime(pid_t pid) {
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        sched_param param{};
        param.sched_priority = kDaemonPriority;
        (void)::sched_setscheduler(std::stoi(task.path().filename().string()), SCHED_RR, &param);
    }
}

// The datagram socket on which the daemon, told of it by NOTIFY_SOCKET, says "READY=1" once
// it serves clients.
class ReadyNotice {
public:
    explicit ReadyNotice(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string text = path.string();
        if (fd_ < 0 || text.size() >= sizeof(address.sun_path)) return;
        std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~ReadyNotice() {
        if (fd_ >= 0) ::close(fd_);
    }
    ReadyNotice(const ReadyNotice&) = delete;
    ReadyNotice& operator=(const ReadyNotice&) = delete;

    // Waits for the notice; the limit only guards against a daemon that never starts.
    bool wait(std::chrono::milliseconds limit) const {
        if (!bound_) return false;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[256];
            const auto got = ::recv(fd_, buffer, sizeof(buffer), 0);
            if (got > 0 && std::string_view(buffer, static_cast<std::size_t>(got)).find("READY=1") !=
                               std::string_view::npos) {
                return true;
            }
        }
    }

private:
    int fd_;
    bool bound_ = false;
};

EnvOverrides daemon_env(const fs::path& dir) {
    return {{"HOME", dir.string()},
            {"XDG_RUNTIME_DIR", (dir / "run").string()},
            {"XDG_CONFIG_HOME", (dir / "config").string()},
            {"PULSE_STATE_PATH", (dir / "state").string()},
            {"PULSE_RUNTIME_PATH", (dir / "run").string()},
            {"PULSE_SERVER", std::nullopt}};
}

}  // namespace

PulseDaemon::PulseDaemon() {
    const fs::path dir = dir_.path();
    for (const char* sub : {"run", "config", "state"}) fs::create_directories(dir / sub);
    const std::string socket = (dir / "native").string();
    server_ = "unix:" + socket;
    cookie_env_.emplace("PULSE_COOKIE", (dir / "cookie").c_str());
    const fs::path notify = dir / "notify";
    const ReadyNotice notice(notify);
    auto env = daemon_env(dir);
    env.emplace_back("NOTIFY_SOCKET", notify.string());
    // The daemon dies with the test's process (setpriv gives it a parent-death signal, then runs
    // it): a test that ctest kills at its time limit, or that crashes, leaves no daemon behind.
    daemon_ = std::make_unique<PipedChild>(
        std::vector<std::string>{"/usr/bin/setpriv", "--pdeathsig", "KILL", "--", "/usr/bin/pulseaudio", "-n",
                                 "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disallow-exit",
                                 "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
                                 "--load=module-null-sink", "--load=module-sine-source rate=48000 frequency=440"},
        env);
    ready_ = notice.wait(std::chrono::seconds(20)) && pactl({"info"}).status == 0;
    if (!ready_) {
        ADD_FAILURE() << "the PulseAudio daemon did not answer: " << daemon_->err();
        return;
    }
    // Its modules' threads exist once it serves clients.
    make_realtime(daemon_->pid());
    if (const auto set = pactl({"set-default-source", "sine_input"}); set.status != 0) {
        ADD_FAILURE() << "set-default-source failed: " << set.err;
    }
    server_env_.emplace("PULSE_SERVER", server_.c_str());
}

PulseDaemon::~PulseDaemon() {
    server_env_.reset();
    cookie_env_.reset();
    if (daemon_) {
        daemon_->kill(SIGKILL);
        daemon_->wait();
    }
}

ChildResult PulseDaemon::pactl(std::vector<std::string> args) const {
    args.insert(args.begin(), {"/usr/bin/pactl", "--server=" + server_});
    auto env = daemon_env(dir_.path());
    env.back() = {"PULSE_SERVER", server_};
    return run_child(args, env);
}

}  // namespace quenda::testing
