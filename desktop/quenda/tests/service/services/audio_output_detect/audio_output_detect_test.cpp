// The audio_output_detect service: its listing over a null host, and the real child of the
// quenda program against a private PulseAudio daemon.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/audio_output/null_host.hpp>
#include <quenda/json/json.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/pulse_daemon.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/store/model/services.hpp>

#include "ipc/manager.hpp"
#include "service/handle.hpp"
#include "service/kinds.hpp"
#include "service/services/audio_output_detect/audio_output_detect.hpp"
#include <quenda/app_testing/test_parent.hpp>

namespace fs = std::filesystem;
namespace ao = quenda::audio_output;
namespace ipc = quenda::ipc;
namespace json = quenda::json;
namespace rt = quenda::rt;
namespace store = quenda::store;
namespace svc = quenda::service;
namespace detect = quenda::service::services::audio_output_detect;

namespace {

// Tests audio output detection at two levels: direct calls to the listing, comparison and timer
// functions over in-memory hosts and a manual clock, and a spawned child process that reports over
// IPC. The process tests first build a runtime and an IPC manager on it, then hand both to one
// shared coroutine that plays the main program's side and returns the reports and exit status.
// Whether that coroutine receives a device-changing callback decides which path it takes. The
// child's log is looked up under a root path shared with the program's entry point.
fs::path log_root;

std::string session_log() { return service_rig::session_log(log_root); }

// The flag is true for an output. The microphone entry in the listing test passes false instead
// and is absent from the expected result.
ao::NullDeviceSpec output(std::expected<std::string, ao::BackendSpecificError> name) {
    return {std::move(name), true, std::vector<ao::SupportedStreamConfigRange>{}};
}

TEST(AudioOutputDetectList, NamesAreIdsAndTheDefaultIsMarkedByName) {
    quenda::testing::LogCapture log;
    // The trailing 3 is the default's index counted over all five entries, including the nameless
    // device and the microphone, so it selects the first "Headphones".
    const ao::NullHost host({output(std::string("Speakers")), output(std::unexpected(ao::BackendSpecificError{"no name"})),
                             {std::string("Microphone"), false, std::vector<ao::SupportedStreamConfigRange>{}},
                             output(std::string("Headphones")), output(std::string("Headphones"))},
                            3);
    const auto listed = detect::list_output_devices(host);
    ASSERT_TRUE(listed);
    // One unreadable name costs only that device, not the whole listing. Both "Headphones" entries
    // are expected as default although index 3 is just one of them, because devices sharing a name
    // can't be told apart by name.
    EXPECT_EQ(*listed, (std::vector<store::AudioOutputDevice>{{"Speakers", "Speakers", false},
                                                             {"Headphones", "Headphones", true},
                                                             {"Headphones", "Headphones", true}}));
    EXPECT_TRUE(log.contains(quenda::log::Level::Warn, svc::services::kAudioOutputDetectTarget,
                             "Failed to get device name: A backend-specific error has occurred: no name"));
    EXPECT_TRUE(log.contains(quenda::log::Level::Debug, svc::services::kAudioOutputDetectTarget,
                             "Default output device: Some(\"Headphones\")"));
}

// Fails the enumeration itself, unlike a device whose name can't be read, which the listing skips
// with a warning.
class UnreachableHost : public ao::Host {
public:
    [[nodiscard]] std::expected<std::vector<ao::DeviceRef>, ao::BackendSpecificError> list_devices() const override {
        return std::unexpected(ao::BackendSpecificError{"Connection refused"});
    }
    [[nodiscard]] std::optional<ao::DeviceRef> default_output_device() const override { return std::nullopt; }
};

TEST(AudioOutputDetectList, AFailedListingNamesTheLayersError) {
    const auto listed = detect::list_output_devices(UnreachableHost{});
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(),
              "Failed to enumerate output devices: A backend-specific error has occurred: Connection refused");
}

TEST(AudioOutputDetectList, ChangesAreByPositionAndField) {
    const std::vector<store::AudioOutputDevice> one{{"A", "A", true}};
    // No earlier list differs from an empty one, so a first listing counts as a change even when
    // it finds no devices.
    EXPECT_TRUE(svc::services::output_devices_changed(std::nullopt, {}));
    EXPECT_FALSE(svc::services::output_devices_changed(one, one));
    // Id and name match here; the default flag alone makes the lists differ.
    EXPECT_TRUE(svc::services::output_devices_changed(one, {{"A", "A", false}}));
    EXPECT_TRUE(svc::services::output_devices_changed(one, {}));
}

TEST(AudioOutputDetectList, TheRescanTimerTicksAtOnceAndDoesNotMakeUpALateTick) {
    using namespace std::chrono_literals;
    const rt::ManualClock clock;
    auto timer = svc::services::rescan_timer(clock);
    const auto start = clock.now();
    // The manual clock hasn't moved, so this wait can return only because the first tick is due at
    // the timer's creation.
    EXPECT_EQ(rt::blocking_wait(timer.tick()), start);
    EXPECT_EQ(timer.next_tick(), start + 10s);
    // A rescan that kept the loop busy for 25 s: one tick now, the next 10 s after it.
    clock.advance(25s);
    // The late tick returns the instant it was due, start + 10 s, not the current start + 25 s.
    EXPECT_EQ(rt::blocking_wait(timer.tick()), start + 10s);
    // Counted from the present: 25 + 10 = 35. Keeping the old schedule would give 20 s, already
    // past, and a burst of ticks.
    EXPECT_EQ(timer.next_tick(), start + 35s);
}

rt::Task<quenda::base::Result<ipc::IpcManagerHandle>> start_ipc(ipc::IpcAddress address) {
    co_return ipc::IpcManager::start(std::move(address));
}

// The status stays empty if the spawn or the taking of the receiver fails, so a test's comparison
// with an expected status fails too.
struct DetectRun {
    std::vector<std::string> reports;  // as JSON text
    std::optional<svc::ServiceStatus> status;
};

// Takes the report after Ready, asks for an unchanged rescan, lets `change` alter the
// devices and asks again: the next report can only be the changed one. Then Exit.
rt::Task<DetectRun> detect_run(ipc::IpcManagerHandle manager, std::function<void()> change) {
    DetectRun run;
    auto spawned = svc::spawn_service<svc::AudioOutputDetectKind>(manager, {}, {.executable = QUENDA_EXECUTABLE});
    auto handle = co_await std::move(spawned);
    // ASSERT_TRUE would expand to a plain return, which a coroutine can't contain, hence
    // EXPECT_TRUE followed by co_return.
    EXPECT_TRUE(handle) << handle.error().detailed();
    if (!handle) co_return run;
    auto taken = handle->take_receiver();
    auto receiver = co_await std::move(taken);
    EXPECT_TRUE(receiver);
    if (!receiver) co_return run;
    // An empty result means the queue closed without a report, which leaves `reports` empty.
    if (auto first = co_await receiver->recv()) run.reports.push_back(json::to_text(json::to_value(*first)));
    if (!change) {
        // A child that ended at start: its status once its queue has closed.
        while (co_await receiver->recv()) {
        }
        auto status = handle->status();
        run.status = co_await std::move(status);
        co_return run;
    }
    auto unchanged = handle->send(store::AudioOutputDetectMainMessage::RequestRescan);
    EXPECT_TRUE(co_await std::move(unchanged));
    // The child may handle the first request before or after this change. Either way one request
    // finds a new list and the other doesn't, so two reports in total are still expected.
    change();
    auto changed = handle->send(store::AudioOutputDetectMainMessage::RequestRescan);
    EXPECT_TRUE(co_await std::move(changed));
    if (auto second = co_await receiver->recv()) run.reports.push_back(json::to_text(json::to_value(*second)));
    auto stop = handle->terminate(std::chrono::seconds(5));
    co_await std::move(stop);
    while (auto more = co_await receiver->recv()) run.reports.push_back(json::to_text(json::to_value(*more)));
    // Asked only after the queue has closed, so late reports are already collected, and a
    // superfluous one would raise the count above two.
    auto status = handle->status();
    run.status = co_await std::move(status);
    co_return run;
}

TEST(AudioOutputDetectService, ReportsTheNullSinkThenOnlyAChangedList) {
    // Declared first and so destroyed last: the sound server outlives the manager and the runtime.
    quenda::testing::PulseDaemon daemon;
    ASSERT_TRUE(daemon.ready());
    auto runtime = rt::Runtime::multi_thread(2, "detect-test");
    ASSERT_TRUE(runtime);
    auto manager = runtime->block_on(start_ipc(ipc::IpcAddress::name("test-quenda_main.sock")));
    ASSERT_TRUE(manager) << manager.error().detailed();
    // Stays -1 if the callback never runs, so the later check for 0 also catches a run that
    // stopped early.
    int loaded = -1;
    const auto run = runtime->block_on(detect_run(*manager, [&] {
        loaded = daemon.pactl({"load-module", "module-null-sink", "sink_name=second",
                               "sink_properties=device.description=Second"})
                     .status;
    }));
    ASSERT_EQ(loaded, 0);
    const std::string null_output = R"({"id":"Null Output","is_default":true,"name":"Null Output"})";
    // Loading a second sink is expected to leave the default on "Null Output" and to add the new
    // device after it.
    const std::string second = R"({"id":"Second","is_default":false,"name":"Second"})";
    ASSERT_EQ(run.reports.size(), 2u);
    EXPECT_EQ(run.reports[0], R"({"OutputDevicesUpdated":[)" + null_output + "]}");
    EXPECT_EQ(run.reports[1], R"({"OutputDevicesUpdated":[)" + null_output + "," + second + "]}");
    EXPECT_EQ(run.status, (svc::ServiceStatus{svc::ServiceStatus::Exited{true, true}}));
    EXPECT_NE(session_log().find("Explicit rescan of output devices requested"), std::string::npos);
}

TEST(AudioOutputDetectService, EndsAtStartWithoutASoundServer) {
    quenda::testing::TempDir dir;
    const std::string missing = "unix:" + (dir.path() / "no-server").string();
    // Set before the spawn so that the child looks for its server at a socket path inside a fresh
    // directory, where none exists.
    const quenda::testing::ScopedEnv server("PULSE_SERVER", missing.c_str());
    auto runtime = rt::Runtime::multi_thread(2, "detect-test");
    ASSERT_TRUE(runtime);
    auto manager = runtime->block_on(start_ipc(ipc::IpcAddress::name("test-quenda_main.sock")));
    ASSERT_TRUE(manager) << manager.error().detailed();
    // A null callback becomes an empty std::function, which selects the path that sends no
    // requests and just waits for the queue to close.
    const auto run = runtime->block_on(detect_run(*manager, nullptr));
    EXPECT_TRUE(run.reports.empty());
    EXPECT_EQ(run.status, (svc::ServiceStatus{svc::ServiceStatus::Exited{false, false}}));
    // The child has ended, so its lines are written.
    EXPECT_NE(session_log().find("Failed to enumerate output devices: A backend-specific error has occurred: Failed to "
                                 "connect to the PulseAudio server"),
              std::string::npos);
}

}  // namespace

// The tests run inside this call, which receives the same `log_root` that `session_log` reads.
int main(int argc, char** argv) {
    return service_rig::run_test_parent(argc, argv, "audio-output-detect-test", log_root);
}
