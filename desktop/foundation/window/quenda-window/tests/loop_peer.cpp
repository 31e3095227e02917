// Runs the headless loop until a quit signal or Exit: "ready" on standard output once the
// manager exists, then the loop's exit code as the process's.

#include <quenda/window/manager.hpp>

#include <cstdio>
#include <cstdlib>

int main() {
    // The headless loop, whichever window system the machine has.
    ::setenv("QUENDA_WINDOW_BACKEND", "headless", 1);
    auto manager = quenda::window::WindowManager::create(false, "0.0.0");
    if (!manager) {
        std::fprintf(stderr, "%s\n", manager.error().message().c_str());
        return 2;
    }
    std::puts("ready");
    std::fflush(stdout);
    return manager->run();
}
