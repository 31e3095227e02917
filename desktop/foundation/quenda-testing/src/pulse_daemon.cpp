#include <quenda/testing/pulse_daemon.hpp>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <quenda/testing/piped_child.hpp>

namespace quenda::testing {
namespace {

namespace fs = std::filesystem;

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
    daemon_ = std::make_unique<PipedChild>(
        std::vector<std::string>{"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                 "--use-pid-file=no", "--disallow-exit",
                                 "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
                                 "--load=module-null-sink", "--load=module-sine-source rate=48000 frequency=440"},
        daemon_env(dir));
    // The daemon tells nothing when it is up: ask until it answers.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pactl({"info"}).status == 0) {
            ready_ = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ready_) {
        ADD_FAILURE() << "the PulseAudio daemon did not answer: " << daemon_->err();
        return;
    }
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
