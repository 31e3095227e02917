// The program with its real main window under the test's Xvfb, loading its page from the
// development server (a local server on 127.0.0.1:34256): the page gets the store's snapshot,
// posts a command that the store applies, gets the patch with the next sequence and echoes
// it as "request.event.track", which the program logs.

#include <quenda/http/testing.hpp>
#include <quenda/testing/machine_lock.hpp>
#include <quenda/testing/piped_child.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/testing/xvfb.hpp>

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using quenda::testing::EnvOverrides;
using quenda::testing::PipedChild;

constexpr std::string_view kPage = R"(<!doctype html>
<html><body><script>
const q = window.quenda;
let sequence = null;
q.ipc.addMessageListener((event) => {
  if (event.kind === 'StoreSnapshot') {
    if (sequence !== null) return;
    sequence = event.snapshot.patch_sequence;
    q.ipc.send({ kind: { kind: 'settings.show_timeline_diagnostics.toggle' } });
  } else if (event.kind === 'StorePatch') {
    for (const record of event.records) {
      if (sequence === null || record.sequence !== sequence + 1) continue;
      sequence = record.sequence;
      q.ipc.send({ kind: { kind: 'request.event.track', name: 'page-echo-' + record.sequence, params: null } });
    }
  }
});
</script></body></html>
)";

TEST(WebviewEndToEnd, TheDevelopmentPageGetsTheStoreAndItsCommandsComeBack) {
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quenda-no-bus", 1);
    quenda::testing::Xvfb::shared({{"QA-1", 0, 0, 1920, 1080, true}});

    // The development server's port is fixed: one test of any run on this machine at a time.
    const quenda::testing::MachineLock port_lock("port-34256");
    httplib::Server server;
    quenda::http_testing::reuse_fixed_port(server);
    server.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(kPage), "text/html");
    });
    // A listen that fails (the port taken) ends the wait.
    std::atomic<bool> listen_ended = false;
    std::thread serving([&] {
        server.listen("127.0.0.1", 34256);
        listen_ended = true;
    });
    while (!server.is_running() && !listen_ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!server.is_running()) {
        serving.join();
        FAIL() << "port 34256 of the development server is taken";
    }

    quenda::testing::TempDir home;
    fs::create_directories(home / "run");
    const EnvOverrides env = quenda::testing::private_home_env(home.path());
    PipedChild child({QUENDA_EXECUTABLE, "--ui", "dev"}, env);
    // Bounded by the child's own output: the program ends below whatever it printed.
    std::string out = child.read_until("Received event: 'desktop.page-echo-");
    const bool echoed = out.find("Received event: 'desktop.page-echo-") != std::string::npos;
    child.kill(SIGTERM);
    out += child.read_to_end();
    const int status = child.wait();
    server.stop();
    serving.join();

    EXPECT_TRUE(echoed) << out << child.err();
    EXPECT_EQ(status, 0) << out << child.err();
    EXPECT_EQ(out.find("Failed to parse IPC"), std::string::npos) << out;
}

}  // namespace
