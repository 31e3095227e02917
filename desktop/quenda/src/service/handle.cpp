#include "service/handle.hpp"

namespace quenda::service {

std::vector<std::string> service_command_line(std::string_view name, const ipc::IpcPort& port, bool enable_gpu) {
    std::vector<std::string> args{"service", "--service", std::string(name), "--ipc", port.to_string()};
    if (enable_gpu) args.emplace_back("--enable-gpu");
    return args;
}

}  // namespace quenda::service
