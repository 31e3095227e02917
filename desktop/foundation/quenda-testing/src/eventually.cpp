#include <quenda/testing/eventually.hpp>

#include <thread>

namespace quenda::testing {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // A test idles little past the state it waits for, and leaves a loaded machine's
        // cores to the threads it waits for.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace quenda::testing
