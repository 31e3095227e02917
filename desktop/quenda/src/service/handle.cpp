/*
 * Builds a service child's command line and holds both halves of a forced stop: request_kill only
 * cancels the token, and the supervision task that wakes on it calls kill_child.
 */
#include "service/handle.hpp"

namespace quenda::service {

std::vector<std::string> service_command_line(std::string_view name, const ipc::IpcPort& port, bool enable_gpu) {
    // For playback with the GPU on this gives: service --service playback --ipc, the port's text,
    // --enable-gpu.
    std::vector<std::string> args{"service", "--service", std::string(name), "--ipc", port.to_string()};
    if (enable_gpu) args.emplace_back("--enable-gpu");
    return args;
}

void request_kill(const std::string& prefix, const rt::CancellationToken& kill_token) {
    QLOG_ERROR(kHandleTarget, "{}service didn't terminate in time, killing it forcefully", prefix);
    kill_token.cancel();
}

bool kill_child(ChildProcess& child, const std::string& prefix) {
    QLOG_WARN(kHandleTarget, "{}termination timed out", prefix);
    if (auto done = child.kill(); !done) {
        QLOG_ERROR(kHandleTarget, "{}failed to kill service: {}", prefix, done.error().message());
        return false;
    }
    return true;
}

}  // namespace quenda::service
