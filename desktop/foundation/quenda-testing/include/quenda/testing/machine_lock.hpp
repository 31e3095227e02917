#pragma once

// A lock shared by the test processes of every test run on this machine, for what there is one
// of per machine: a fixed, well-known port. ctest's resource locks order the tests of one run;
// this one also orders them against a second run beside it. It is an abstract local socket
// name, so it leaves no file behind and goes with the process that holds it, however it ends.

#include <chrono>
#include <string>
#include <string_view>

namespace quenda::testing {

class MachineLock {
public:
    // Waits until no other process holds `name`, at most `limit`; throws std::runtime_error
    // naming the lock if it is still held then.
    explicit MachineLock(std::string_view name, std::chrono::seconds limit = std::chrono::minutes(20));
    ~MachineLock();
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace quenda::testing
