// The private PulseAudio daemon the microphone tests run against.

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <quenda/testing/child_process.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/pulse_daemon.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>

#include "pulse/microphone_source.hpp"

namespace {

namespace capture = quenda::capture;

// Kills every process whose command line holds `text`: what a failed test leaves must not
// outlive it.
void stop_processes_naming(const std::string& text) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline");
        const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find(text) != std::string::npos) ::kill(std::stoi(name), SIGKILL);
    }
}

TEST(PulseDaemon, OffersTheSineSourceAsDefaultAndTheNullSink) {
    quenda::testing::PulseDaemon daemon;
    ASSERT_TRUE(daemon.ready());
    const auto info = daemon.pactl({"info"});
    EXPECT_NE(info.out.find("Default Source: sine_input"), std::string::npos) << info.out;
    const auto sources = daemon.pactl({"list", "short", "sources"});
    EXPECT_NE(sources.out.find("sine_input"), std::string::npos) << sources.out;
    EXPECT_NE(sources.out.find("null.monitor"), std::string::npos) << sources.out;
}


// A home of the test's own, which the sound server's client library must leave as it was.
class TestHome {
public:
    [[nodiscard]] bool untouched() const { return std::filesystem::is_empty(dir_.path()); }

private:
    quenda::testing::TempDir dir_;
    quenda::testing::ScopedEnv home_{"HOME", dir_.path().c_str()};
    quenda::testing::ScopedEnv config_{"XDG_CONFIG_HOME", nullptr};
};

// The sources of a desktop's sound server are not starved by a busy machine: where a process
// of this test may take the real-time class, every thread of the daemon runs in it.
TEST(PulseDaemon, RunsItsThreadsInTheRealTimeClassWhereAllowed) {
    bool allowed = false;
    std::thread([&] {
        sched_param param{};
        param.sched_priority = 5;
        allowed = ::pthread_setschedparam(::pthread_self(), SCHED_RR, &param) == 0;
    }).join();
    if (!allowed) GTEST_SKIP() << "this process may not use the real-time class";
    quenda::testing::PulseDaemon daemon;
    ASSERT_TRUE(daemon.ready());
    const auto pid = quenda::testing::child_with("pulseaudio");
    ASSERT_TRUE(pid);
    int threads = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(*pid) + "/task")) {
        const pid_t tid = std::stoi(task.path().filename().string());
        EXPECT_EQ(::sched_getscheduler(tid), SCHED_RR) << "thread " << tid;
        ++threads;
    }
    EXPECT_GE(threads, 2);
}

TEST(PulseMicrophones, TheSineSourceIsTheDefaultBuiltInMicrophoneAndNoMonitorIsListed) {
    const TestHome home;
    {
        quenda::testing::PulseDaemon daemon;
        ASSERT_TRUE(daemon.ready());
        auto listed = capture::pulse::make_microphone_enumerator()->enumerate();
        ASSERT_TRUE(listed) << listed.error().detailed();
        ASSERT_EQ(listed->size(), 1u);
        const auto& mic = *listed->front();
        EXPECT_EQ(mic.id(), "sine_input");
        EXPECT_TRUE(mic.is_default());
        EXPECT_EQ(mic.transport(), quenda::capture::SourceTransport::BuiltIn);
        EXPECT_TRUE(mic.kind().is<quenda::capture::SourceKind::Microphone>());
    }
    EXPECT_TRUE(home.untouched());
}

// Screens and cameras must stay recordable without a sound server: no microphone, and one
// error line per enumerator however often it asks.
TEST(PulseMicrophones, AnUnreachableServerListsNoneAndLogsOnce) {
    quenda::testing::TempDir dir;
    const std::string missing = "unix:" + (dir.path() / "no-server").string();
    const quenda::testing::ScopedEnv server("PULSE_SERVER", missing.c_str());
    quenda::testing::LogCapture log;
    auto enumerator = capture::pulse::make_microphone_enumerator();
    for (int i = 0; i < 3; ++i) {
        auto listed = enumerator->enumerate();
        ASSERT_TRUE(listed) << listed.error().detailed();
        EXPECT_TRUE(listed->empty());
    }
    EXPECT_EQ(log.matching("Failed to create the audio device enumerator").size(), 1u);
}

// A test process that is killed (by ctest at its time limit, or by a crash) runs no destructor;
// its daemon must end with it all the same.
TEST(PulseDaemon, EndsWithAKilledTestProcess) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t test = ::fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        ::close(fds[0]);
        const quenda::testing::PulseDaemon daemon;
        const std::string server = daemon.ready() ? daemon.server() : std::string();
        if (::write(fds[1], server.data(), server.size()) < 0) ::_exit(1);
        ::close(fds[1]);
        ::raise(SIGKILL);
    }
    ::close(fds[1]);
    std::string server;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) server.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(test, &status, 0), test);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_EQ(server.rfind("unix:", 0), 0U) << "the daemon did not start in the killed process";
    const std::filesystem::path socket = server.substr(5);

    bool answers = true;
    for (int i = 0; i < 50 && answers; ++i) {
        answers = quenda::testing::run_child({"/usr/bin/pactl", "--server=" + server, "info"}).status == 0;
        if (answers) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(answers) << "the daemon outlived the process that started it";
    if (answers) stop_processes_naming(socket.string());
    std::filesystem::remove_all(socket.parent_path());
}

TEST(PulseMicrophones, TransportComesFromTheBus) {
    EXPECT_EQ(capture::pulse::transport_of_bus("bluetooth"), quenda::capture::SourceTransport::Bluetooth);
    EXPECT_EQ(capture::pulse::transport_of_bus("usb"), quenda::capture::SourceTransport::USB);
    EXPECT_EQ(capture::pulse::transport_of_bus("pci"), quenda::capture::SourceTransport::BuiltIn);
    EXPECT_EQ(capture::pulse::transport_of_bus(""), quenda::capture::SourceTransport::BuiltIn);
}

}  // namespace
