// A process for the IPC tests that runs an IPC manager with no descriptor left to accept
// with: `quenda_ipc_accept_peer <socket name>` (in $XDG_RUNTIME_DIR/quenda). It connects two
// clients of its own, lowers its descriptor limit and fills what is left, and prints one
// word per pause of the accept loop, "<accept failures logged so far>:<pause in ms>", on a
// clock that moves only when it says so. A bar separates the pauses before and after a
// descriptor comes free again.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <quenda/rt/rt.hpp>
#include <quenda/testing/log_capture.hpp>

#include "ipc/manager.hpp"

namespace ipc = quenda::ipc;
namespace rt = quenda::rt;
using quenda::testing::LogCapture;

namespace {

constexpr const char* kAcceptFailure =
    "There was an error with an incoming IPC connection: Too many open files (os error 24)";

// Ends the process with its report, at once: the runtime and its sockets go with the process
// rather than through a teardown with no descriptor left.
[[noreturn]] void finish(const std::string& report) {
    std::fputs(report.c_str(), stdout);
    std::fflush(stdout);
    std::_Exit(0);
}

int connect_to(const std::filesystem::path& path, int fd) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

// Waits for the manager's worker to have logged `count` accept failures; the limit only
// guards against a hang.
bool wait_for_failures(const LogCapture& logs, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (logs.matching(kAcceptFailure).size() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

rt::Task<quenda::base::Result<ipc::IpcManagerHandle>> start_manager(ipc::IpcAddress address) {
    co_return ipc::IpcManager::start(std::move(address));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) finish("usage: quenda_ipc_accept_peer <socket name>");
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (runtime_dir == nullptr) finish("no XDG_RUNTIME_DIR");
    const auto socket_path = std::filesystem::path(runtime_dir) / "quenda" / argv[1];

    rt::ManualClock clock;
    rt::RuntimeOptions options;
    options.flavor = rt::RuntimeOptions::Flavor::MultiThread;
    options.worker_threads = 1;
    options.clock = clock.clock();
    auto runtime = rt::Runtime::build(options);
    if (!runtime) finish("no runtime");
    LogCapture logs;
    auto manager = runtime->block_on(start_manager(ipc::IpcAddress::name(argv[1])));
    if (!manager) finish("no manager: " + manager.error().detailed());
    const int first = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int second = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);

    // No descriptor left: a limit just above the lowest free one, and that filled.
    const int lowest = ::dup(0);
    ::close(lowest);
    const rlimit limit{static_cast<rlim_t>(lowest + 4), static_cast<rlim_t>(lowest + 4)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) finish("setrlimit failed");
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    if (fillers.empty()) finish("nothing to fill");

    // The next pause of the accept loop, once it has logged `count` failures and gone to sleep.
    const auto pause_after = [&](std::size_t count) -> std::string {
        if (!wait_for_failures(logs, count)) {
            std::string seen = "no-failure";
            for (const auto& entry : logs.entries()) seen += " [" + entry.target + ": " + entry.text + "]";
            return seen;
        }
        clock.wait_for_armed_timers(1);
        const std::string logged = std::to_string(logs.matching(kAcceptFailure).size());
        const auto before = clock.now();
        if (!clock.advance_to_next_timer()) return "no-timer";
        const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - before);
        return logged + ":" + std::to_string(pause.count());
    };

    std::string report;
    if (connect_to(socket_path, first) != 0) finish("connect failed");
    for (std::size_t count = 1; count <= 6; ++count) report += pause_after(count) + " ";
    // A descriptor comes free while the loop sleeps after its seventh failure: the waiting
    // connection is accepted with it. The next connection finds none again, and its failure
    // is waited out from the shortest pause.
    if (!wait_for_failures(logs, 7)) finish(report + "no-failure");
    clock.wait_for_armed_timers(1);
    ::close(fillers.back());
    report += "| " + pause_after(7) + " ";
    if (connect_to(socket_path, second) != 0) finish("second connect failed");
    report += pause_after(8);
    finish(report);
}
