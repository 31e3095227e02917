#pragma once

// Where a process finds the main process's IPC listener, and as which channel it registers.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include <quenda/base/error.hpp>
#include <quenda/pipelink/local_socket.hpp>

namespace quenda::ipc {

// A listener's address: a plain name (kind "N") or the path of an existing socket ("F").
class IpcAddress {
public:
    struct Name {
        std::string value;
        friend bool operator==(const Name&, const Name&) = default;
    };
    struct Path {
        std::filesystem::path value;
        friend bool operator==(const Path&, const Path&) = default;
    };

    static IpcAddress name(std::string value) { return IpcAddress(Name{std::move(value)}); }
    static IpcAddress path(std::filesystem::path value) { return IpcAddress(Path{std::move(value)}); }

    [[nodiscard]] bool is_path() const { return std::holds_alternative<Path>(value_); }
    // The name, or the path as text (for log lines).
    [[nodiscard]] std::string display() const;
    [[nodiscard]] base::Result<pipelink::LocalSocketName> to_socket_name() const;

    friend bool operator==(const IpcAddress&, const IpcAddress&) = default;

private:
    explicit IpcAddress(std::variant<Name, Path> value) : value_(std::move(value)) {}
    std::variant<Name, Path> value_;
};

struct IpcPort {
    IpcAddress address;
    std::uint32_t channel = 0;  // 0: an external client

    // "<kind>:::<name or path>:::<channel>"; any kind but "F" is a name.
    static base::Result<IpcPort> parse(std::string_view text);
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const IpcPort&, const IpcPort&) = default;
};

// The address the main process listens on: the name "<scope>-quenda_main.sock", whose
// socket lies in the per-user runtime folder. The IPC folder does not enter the name.
base::Result<IpcAddress> main_ipc_socket_name(const std::filesystem::path& ipc_directory);

}  // namespace quenda::ipc
