#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quenda::testing {

// The ids of an unprivileged account ("nobody" on most systems).
inline constexpr unsigned kUnprivilegedId = 65534;

// Runs `body` in a forked child that first gives up every privilege (no supplementary
// groups, group and user kUnprivilegedId) and returns the text the body returned. Lets a
// test that runs as root see what a plain user meets: a folder it may not read, a process
// it may not signal. Must be called as root from a test with no other threads. Fails the
// current test and returns nothing when the child cannot switch or does not finish.
std::optional<std::string> run_unprivileged(const std::function<std::string()>& body);

// Another local user at work beside the test: runs `body` over and over in a forked child that
// has given up every privilege as run_unprivileged's does, until stop() or the end of the
// object kills it. The body may only make system calls (none of the test's other threads is in
// the child). Must be made as root; fails the current test when the child cannot switch.
class UnprivilegedLoop {
public:
    explicit UnprivilegedLoop(const std::function<void()>& body);
    ~UnprivilegedLoop();
    UnprivilegedLoop(const UnprivilegedLoop&) = delete;
    UnprivilegedLoop& operator=(const UnprivilegedLoop&) = delete;

    // Whether the child runs as the other user.
    bool running() const { return running_; }
    void stop();

private:
    int pid_ = -1;
    bool running_ = false;
};

}  // namespace quenda::testing
