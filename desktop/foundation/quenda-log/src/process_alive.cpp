#include <quenda/log/process_alive.hpp>

#include <signal.h>

#include <limits>

namespace quenda::log {

bool is_process_running(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
    // Signal 0 only checks that the process exists and may be signalled.
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

}  // namespace quenda::log
