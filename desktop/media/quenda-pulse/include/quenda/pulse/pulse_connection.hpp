#pragma once

// One connection to the PulseAudio server per process, with a threaded main loop, made on
// first use and made again after it failed.

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <quenda/base/error.hpp>

namespace quenda::pulse {

struct SourceInfo {
    std::string name;
    std::string description;
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
    bool is_monitor = false;  // the monitor of a sink
    std::string bus;          // the "device.bus" property, or empty
};

struct SinkInfo {
    std::string name;
    std::string description;
    // The sink's sample spec: PulseAudio's sample format number, rate and channels.
    int format = 0;
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
};

// Always held by a shared_ptr: a stream made on a connection keeps it alive
// (shared_from_this).
class PulseConnection : public std::enable_shared_from_this<PulseConnection> {
public:
    // The process's connection, or why the server cannot be reached.
    static base::Result<std::shared_ptr<PulseConnection>> shared();
    // Runs `use` on the process's connection and returns what it returns. A server that went
    // away (a restart) is noticed by the connection only when it next reads from it, so a
    // connection handed out as good may fail on use: then it is dropped, and `use` runs once
    // more on a new connection before its failure is reported. `unreachable` turns the error of
    // a connection that cannot be made into the result.
    template <typename Use, typename Unreachable>
    static auto with_shared(Use&& use, Unreachable&& unreachable) -> std::invoke_result_t<Use&, PulseConnection&>;
    // The same, a connection that cannot be made failing with its own error.
    template <typename Use>
    static auto with_shared(Use&& use) -> std::invoke_result_t<Use&, PulseConnection&> {
        return with_shared(use, [](base::Error error) -> std::invoke_result_t<Use&, PulseConnection&> {
            return std::unexpected(std::move(error));
        });
    }
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    base::Result<std::vector<SourceInfo>> sources();
    // The name of the server's default source; empty when it has none.
    base::Result<std::string> default_source();
    // The server's sinks, in its order.
    base::Result<std::vector<SinkInfo>> sinks();
    // The name of the server's default sink; empty when it has none.
    base::Result<std::string> default_sink();
    // False once the server has gone or the connection has failed.
    [[nodiscard]] bool connected() const;

    struct Inner;

private:
    friend class RecordStream;
    explicit PulseConnection(std::unique_ptr<Inner> inner);
    std::unique_ptr<Inner> inner_;
};

template <typename Use, typename Unreachable>
auto PulseConnection::with_shared(Use&& use, Unreachable&& unreachable) -> std::invoke_result_t<Use&, PulseConnection&> {
    auto connection = shared();
    if (!connection) return unreachable(std::move(connection.error()));
    auto done = use(**connection);
    if (done || (*connection)->connected()) return done;
    // shared() makes a new connection in place of the one that failed.
    connection = shared();
    if (!connection) return unreachable(std::move(connection.error()));
    return use(**connection);
}

}  // namespace quenda::pulse
