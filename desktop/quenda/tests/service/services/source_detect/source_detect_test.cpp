// The real source_detect child of the quenda program against a private PulseAudio daemon:
// it reports the daemon's microphones right after Ready, again when a source is added, and
// succeeds on Exit.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <quenda/rt/rt.hpp>
#include <quenda/testing/pulse_daemon.hpp>
#include <quenda/testing/scoped_env.hpp>

#include "ipc/manager.hpp"
#include <quenda/app_testing/source_detect_run.hpp>
#include <quenda/app_testing/test_parent.hpp>

namespace fs = std::filesystem;
namespace ipc = quenda::ipc;
namespace rt = quenda::rt;
namespace svc = quenda::service;

namespace {

fs::path log_root;

rt::Task<quenda::base::Result<ipc::IpcManagerHandle>> start_ipc(ipc::IpcAddress address) {
    co_return ipc::IpcManager::start(std::move(address));
}

// The record of one microphone as the report holds it: its members print in name order.
std::string microphone(const std::string& id, bool is_default, const std::string& name) {
    return R"({"authorized":true,"id":")" + id + R"(","is_default":)" + (is_default ? "true" : "false") +
           R"(,"kind":"Microphone","name":")" + name +
           R"(","status":"Connected","supported_configurations":[],"transport":"BuiltIn"})";
}

TEST(SourceDetect, ReportsTheDaemonsMicrophonesThenEachChange) {
    // No screen to list: the reports hold the microphones alone.
    const quenda::testing::ScopedEnv no_display("DISPLAY", nullptr);
    quenda::testing::PulseDaemon daemon;
    ASSERT_TRUE(daemon.ready());
    auto runtime = rt::Runtime::multi_thread(2, "detect-test");
    ASSERT_TRUE(runtime);
    auto manager = runtime->block_on(start_ipc(ipc::IpcAddress::name("test-quenda_main.sock")));
    ASSERT_TRUE(manager) << manager.error().detailed();
    int loaded = -1;  // pactl's status for the second source
    const auto run = runtime->block_on(service_rig::detect_two_reports(*manager, QUENDA_EXECUTABLE, [&] {
        loaded =
            daemon.pactl({"load-module", "module-sine-source", "source_name=second_sine", "rate=48000"}).status;
    }));
    ASSERT_EQ(loaded, 0);
    const std::string sine = microphone("sine_input", true, "Sine source at 440 Hz");
    const std::string second = microphone("second_sine", false, "Sine source at 440 Hz");
    ASSERT_EQ(run.reports.size(), 2u);
    EXPECT_EQ(run.reports[0], R"({"SourcesUpdated":[)" + sine + "]}");
    EXPECT_EQ(run.reports[1], R"({"SourcesUpdated":[)" + second + "]}");
    EXPECT_EQ(run.status, (svc::ServiceStatus{svc::ServiceStatus::Exited{true, true}}));
}

}  // namespace

int main(int argc, char** argv) { return service_rig::run_test_parent(argc, argv, "source-detect-test", log_root); }
