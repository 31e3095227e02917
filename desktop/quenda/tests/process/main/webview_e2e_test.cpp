// The program with its real main window under the test's Xvfb, loading its page from the
// development server (a local server on 127.0.0.1:34256): the page gets the store's snapshot,
// posts a command that the store applies, gets the patch with the next sequence and echoes
// it as "request.event.track", which the program logs. Started with a terminal's quit ignored,
// the page outlives that signal as the main process does.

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
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// The same round trip again and again: each patch that answers the page's toggle is echoed
// ("page-echo-<sequence>") and the next toggle follows a moment later, for as long as the page
// lives.
constexpr std::string_view kRepeatingPage = R"(<!doctype html>
<html><body><script>
const q = window.quenda;
let waiting = false;
const toggle = () => {
  waiting = true;
  q.ipc.send({ kind: { kind: 'settings.show_timeline_diagnostics.toggle' } });
};
q.ipc.addMessageListener((event) => {
  if (event.kind === 'StoreSnapshot') {
    if (!waiting) toggle();
  } else if (event.kind === 'StorePatch' && waiting && event.records.length > 0) {
    waiting = false;
    const last = event.records[event.records.length - 1].sequence;
    q.ipc.send({ kind: { kind: 'request.event.track', name: 'page-echo-' + last, params: null } });
    setTimeout(toggle, 100);
  }
});
</script></body></html>
)";

constexpr std::string_view kEcho = "Received event: 'desktop.page-echo-";

// The main window's page makes a project and picks its recording tool, for which the program
// opens the recorder's window (hidden); that window's page, the same page, says it loaded.
constexpr std::string_view kRecorderPage = R"(<!doctype html>
<html><body><script>
const q = window.quenda;
let asked = false;
q.ipc.addMessageListener((event) => {
  if (event.kind !== 'StoreSnapshot' || asked) return;
  asked = true;
  if (q.root === 'recorder') {
    q.ipc.send({ kind: { kind: 'request.event.track', name: 'recorder-page', params: null } });
    return;
  }
  q.ipc.send({ kind: { kind: 'request.project.create', template: null, intent: null } });
  q.ipc.send({ kind: { kind: 'request.project.active_tool.update', tool: { kind: 'Record' } } });
});
</script></body></html>
)";

// The web processes among the children of `pid` ("WebKitWebProcess", as the kernel shortens it).
std::size_t web_processes_of(pid_t pid) {
    std::size_t found = 0;
    for (const auto& thread : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream list(thread.path() / "children");
        for (pid_t child = 0; list >> child;) {
            std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name.starts_with("WebKitWebProces")) ++found;
        }
    }
    return found;
}

// Serves one page as the development server for the test's length, with the display and a
// home of the test's own.
class WebviewEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quenda-no-bus", 1);
        quenda::testing::Xvfb::shared({{"QA-1", 0, 0, 1920, 1080, true}});
        fs::create_directories(home_ / "run");
    }

    void TearDown() override {
        if (!serving_.joinable()) return;
        server_.stop();
        serving_.join();
    }

    // The development server on its fixed port, serving `page`; false when the port is taken.
    bool serve(std::string_view page) {
        quenda::http_testing::reuse_fixed_port(server_);
        server_.Get("/", [page](const httplib::Request&, httplib::Response& response) {
            response.set_content(std::string(page), "text/html");
        });
        // A listen that fails (the port taken) ends the wait.
        serving_ = std::thread([this] {
            server_.listen("127.0.0.1", 34256);
            listen_ended_ = true;
        });
        while (!server_.is_running() && !listen_ended_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return server_.is_running();
    }

    // The program on the development server's page, started through `launcher` (nothing, or a
    // command that runs it), leading a process group of its own as a terminal's job does.
    std::unique_ptr<PipedChild> start(const std::vector<std::string>& launcher = {}) const {
        std::vector<std::string> argv = launcher;
        argv.insert(argv.end(), {QUENDA_EXECUTABLE, "--ui", "dev"});
        return std::make_unique<PipedChild>(argv, quenda::testing::private_home_env(home_.path()),
                                            quenda::testing::ProcessGroup::Own);
    }

private:
    // The development server's port is fixed: one test of any run on this machine at a time.
    const quenda::testing::MachineLock port_lock_{"port-34256"};
    httplib::Server server_;
    std::atomic<bool> listen_ended_ = false;
    std::thread serving_;
    quenda::testing::TempDir home_;
};

TEST_F(WebviewEndToEnd, TheDevelopmentPageGetsTheStoreAndItsCommandsComeBack) {
    ASSERT_TRUE(serve(kPage)) << "port 34256 of the development server is taken";
    const auto child = start();
    // Bounded by the child's own output: the program ends below whatever it printed.
    std::string out = child->read_until(kEcho);
    const bool echoed = out.find(kEcho) != std::string::npos;
    child->kill(SIGTERM);
    out += child->read_to_end();
    const int status = child->wait();

    EXPECT_TRUE(echoed) << out << child->err();
    EXPECT_EQ(status, 0) << out << child->err();
    EXPECT_EQ(out.find("Failed to parse IPC"), std::string::npos) << out;
}

// The recorder's window opens once a project is open, when a fork of the program would inherit
// the project's database: its page runs in the main window's web process instead, so the
// program has one web process.
TEST_F(WebviewEndToEnd, TheRecordersWindowRunsInTheMainWindowsWebProcess) {
    ASSERT_TRUE(serve(kRecorderPage)) << "port 34256 of the development server is taken";
    const auto child = start();
    constexpr std::string_view kRecorderLoaded = "Received event: 'desktop.recorder-page'";
    std::string out = child->read_until(kRecorderLoaded);
    const bool loaded = out.find(kRecorderLoaded) != std::string::npos;
    const std::size_t web_processes = web_processes_of(child->pid());
    child->kill(SIGTERM);
    out += child->read_to_end();
    const int status = child->wait();

    ASSERT_TRUE(loaded) << out << child->err();
    EXPECT_EQ(web_processes, 1u) << out;
    EXPECT_EQ(status, 0) << out << child->err();
}

// Started by nohup, or as a shell's background job, the program ignores that terminal's quit,
// and so does its page: the signal to the whole job leaves the page's processes running, and
// the page still answers 3 s later, when a process the signal ended would long be gone. The
// SIGTERM after it quits as usual.
TEST_F(WebviewEndToEnd, APageStartedWithATerminalsQuitIgnoredOutlivesThatSignal) {
    ASSERT_TRUE(serve(kRepeatingPage)) << "port 34256 of the development server is taken";
    struct Case {
        const char* what;
        std::vector<std::string> launcher;
        int signal;
    };
    const Case cases[] = {
        {"started by nohup, its terminal closed (SIGHUP)", {"/usr/bin/nohup"}, SIGHUP},
        {"a shell's background job, Ctrl-C (SIGINT)", {"/bin/sh", "-c", "trap '' INT; exec \"$0\" \"$@\""}, SIGINT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto child = start(c.launcher);
        std::string out = child->read_until(kEcho);
        ASSERT_NE(out.find(kEcho), std::string::npos) << out << child->err();
        child->kill_group(c.signal);
        // Whatever the page said until then is read, then its next answer is waited for.
        const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (auto now = std::chrono::steady_clock::now(); now < later; now = std::chrono::steady_clock::now()) {
            const auto line = child->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(later - now));
            // Nothing: the limit passed, or the output ended.
            if (!line) break;
            out += *line + "\n";
        }
        const std::string answer = child->read_until(kEcho, std::chrono::seconds(30));
        out += answer;
        const bool answered = answer.find(kEcho) != std::string::npos;
        child->kill(SIGTERM);
        out += child->read_to_end();
        const int status = child->wait();

        EXPECT_TRUE(answered) << "the page no longer answers\n" << out << child->err();
        EXPECT_EQ(status, 0) << out << child->err();
        EXPECT_EQ(child->err().find("a page of another origin"), std::string::npos) << child->err();
    }
}

}  // namespace
