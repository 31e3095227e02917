#pragma once

// A private PulseAudio daemon for one test executable: its state and socket in a temporary
// folder, a null sink, and a 440 Hz sine source at 48000 Hz as the default source.
// PULSE_SERVER points this process and its children at it while it lives, and PULSE_COOKIE
// keeps the cookie their client library writes in that folder instead of the user's home.
// Where this process may, the daemon's threads run in the real-time class, as a desktop's
// sound server's do.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <quenda/testing/child_process.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>

namespace quenda::testing {

class PipedChild;

class PulseDaemon {
public:
    // Fails the current test when the daemon does not answer.
    PulseDaemon();
    ~PulseDaemon();
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    [[nodiscard]] bool ready() const { return ready_; }
    // "unix:" and the daemon's socket.
    [[nodiscard]] const std::string& server() const { return server_; }
    // Runs pactl against the daemon.
    [[nodiscard]] ChildResult pactl(std::vector<std::string> args) const;

private:
    TempDir dir_;
    std::string server_;
    std::optional<ScopedEnv> server_env_;
    std::optional<ScopedEnv> cookie_env_;
    std::unique_ptr<PipedChild> daemon_;
    bool ready_ = false;
};

}  // namespace quenda::testing
