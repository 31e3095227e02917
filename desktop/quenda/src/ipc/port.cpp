#include "ipc/port.hpp"

#include <vector>

#include <quenda/base/parse_int.hpp>
#include <quenda/base/utf8.hpp>
#include <quenda/execution_scope/execution_scope.hpp>

namespace quenda::ipc {

std::string IpcAddress::display() const {
    if (const auto* n = std::get_if<Name>(&value_)) return n->value;
    return base::to_utf8_lossy(std::get<Path>(value_).value.native());
}

base::Result<pipelink::LocalSocketName> IpcAddress::to_socket_name() const {
    if (const auto* n = std::get_if<Name>(&value_)) return pipelink::LocalSocketName::namespaced(n->value);
    return pipelink::LocalSocketName::from_path(std::get<Path>(value_).value);
}

base::Result<IpcPort> IpcPort::parse(std::string_view text) {
    std::vector<std::string_view> parts;
    constexpr std::string_view kSeparator = ":::";
    for (;;) {
        const auto at = text.find(kSeparator);
        if (at == std::string_view::npos) {
            parts.push_back(text);
            break;
        }
        parts.push_back(text.substr(0, at));
        text.remove_prefix(at + kSeparator.size());
    }
    if (parts.size() != 3) return base::fail("Invalid IPC port format");
    auto channel = base::parse_int<std::uint32_t>(parts[2]);
    if (!channel) return std::unexpected(std::move(channel.error()));
    IpcAddress address = parts[0] == "F" ? IpcAddress::path(std::filesystem::path(std::string(parts[1])))
                                         : IpcAddress::name(std::string(parts[1]));
    return IpcPort{std::move(address), *channel};
}

std::string IpcPort::to_string() const {
    return std::string(address.is_path() ? "F" : "N") + ":::" + address.display() + ":::" + std::to_string(channel);
}

base::Result<IpcAddress> main_ipc_socket_name(const std::filesystem::path& /*ipc_directory*/) {
    std::string name(execution_scope::to_text(execution_scope::execution_scope()));
    name += "-quenda_main.sock";
    // A name that cannot become a socket is refused here, not at its first use.
    auto socket = pipelink::LocalSocketName::namespaced(name);
    if (!socket) return std::unexpected(std::move(socket.error()));
    return IpcAddress::name(std::move(name));
}

}  // namespace quenda::ipc
