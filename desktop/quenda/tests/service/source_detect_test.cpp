// The real source_detect child of the quenda program against a private PulseAudio daemon:
// it reports the daemon's microphones right after Ready, again when a source is added, and
// succeeds on Exit.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/json/json.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/testing/pulse_daemon.hpp>
#include <quenda/testing/scoped_env.hpp>

#include "ipc/manager.hpp"
#include "service/handle.hpp"
#include "service/kinds.hpp"
#include "test_parent.hpp"

namespace fs = std::filesystem;
namespace ipc = quenda::ipc;
namespace json = quenda::json;
namespace rt = quenda::rt;
namespace svc = quenda::service;

namespace {

fs::path log_root;

struct DetectRun {
    std::vector<std::string> reports;
    std::optional<svc::ServiceStatus> status;
    int loaded = -1;  // pactl's status for the second source
};

rt::Task<DetectRun> detect_sources(ipc::IpcManagerHandle manager, const quenda::testing::PulseDaemon* daemon) {
    DetectRun run;
    auto spawned = svc::spawn_service<svc::SourceDetectKind>(manager, {}, {.executable = fs::path(QUENDA_EXECUTABLE)});
    auto handle = co_await std::move(spawned);
    EXPECT_TRUE(handle) << handle.error().detailed();
    if (!handle) co_return run;
    auto taken = handle->take_receiver();
    auto receiver = co_await std::move(taken);
    EXPECT_TRUE(receiver);
    if (!receiver) co_return run;
    auto first = co_await receiver->recv();
    if (first) run.reports.push_back(json::to_text(json::to_value(*first)));
    run.loaded = daemon->pactl({"load-module", "module-sine-source", "source_name=second_sine", "rate=48000"}).status;
    // The source manager's next refresh finds the new source.
    auto second = co_await receiver->recv();
    if (second) run.reports.push_back(json::to_text(json::to_value(*second)));
    auto stop = handle->terminate(std::chrono::seconds(5));
    co_await std::move(stop);
    while (co_await receiver->recv()) {
    }
    auto status = handle->status();
    run.status = co_await std::move(status);
    co_return run;
}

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
    const auto run = runtime->block_on(detect_sources(*manager, &daemon));
    ASSERT_EQ(run.loaded, 0);
    const std::string sine = microphone("sine_input", true, "Sine source at 440 Hz");
    const std::string second = microphone("second_sine", false, "Sine source at 440 Hz");
    ASSERT_EQ(run.reports.size(), 2u);
    EXPECT_EQ(run.reports[0], R"({"SourcesUpdated":[)" + sine + "]}");
    EXPECT_EQ(run.reports[1], R"({"SourcesUpdated":[)" + second + "]}");
    EXPECT_EQ(run.status, (svc::ServiceStatus{svc::ServiceStatus::Exited{true, true}}));
}

}  // namespace

int main(int argc, char** argv) { return service_rig::run_test_parent(argc, argv, "source-detect-test", log_root); }
