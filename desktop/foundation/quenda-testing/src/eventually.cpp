#include <quenda/testing/eventually.hpp>

#include <thread>

namespace quenda::testing {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Polls that often leave a loaded machine's cores to the threads being waited for
        // (a condition may copy the whole store).
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace quenda::testing
