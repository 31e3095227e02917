#pragma once

// A socket in front of a PulseDaemon's that holds a hang-up back: when the daemon's side of a
// connection closes, the client's side stays open until the client next writes to it, and then
// closes. A client is so handed a connection that still looks good after its server went, as a
// busy machine hands it before the client's loop has read the hang-up. Bytes only: while it
// lives, PULSE_CLIENTCONFIG keeps this process's clients and its children's off shared memory,
// whose descriptors it could not pass.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <quenda/testing/pulse_daemon.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>

namespace quenda::testing {

class HeldHangUps {
public:
    // Listens in `folder` (its socket "server", the client configuration "client.conf") and
    // passes each connection on to `upstream`; fails the current test when it cannot listen.
    HeldHangUps(const std::filesystem::path& folder, const PulseDaemon& upstream);
    ~HeldHangUps();
    HeldHangUps(const HeldHangUps&) = delete;
    HeldHangUps& operator=(const HeldHangUps&) = delete;

    // "unix:" and the proxy's socket, for PULSE_SERVER.
    [[nodiscard]] std::string server() const { return "unix:" + path_.string(); }
    // Where the connections made from now on go: a server restarted at the same address.
    void retarget(const PulseDaemon& upstream);

private:
    int connect_upstream();
    void run();

    std::filesystem::path path_;
    std::optional<ScopedEnv> client_config_;
    std::mutex mutex_;
    std::string upstream_;  // the daemon's socket
    int listening_ = -1;
    int wake_ = -1;
    std::thread thread_;
};

// A sound server that a test restarts at the same address: PULSE_SERVER names a HeldHangUps
// proxy in front of it, so that a connection made before the restart still looks good after it.
class RestartedPulse {
public:
    // Starts the first server; fails the current test when it does not answer.
    RestartedPulse();

    [[nodiscard]] bool ready() const { return daemon_->ready(); }
    [[nodiscard]] const PulseDaemon& daemon() const { return *daemon_; }
    // The server goes and a new one answers at the same address (ready() tells whether it does).
    void restart();

private:
    TempDir dir_;
    std::optional<PulseDaemon> daemon_;
    std::optional<HeldHangUps> proxy_;
    std::optional<ScopedEnv> server_env_;  // PULSE_SERVER, over the daemon's own
};

}  // namespace quenda::testing
