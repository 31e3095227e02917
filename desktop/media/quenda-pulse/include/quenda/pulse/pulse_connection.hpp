#pragma once

// One connection to the PulseAudio server per process, with a threaded main loop, made on
// first use and made again after it failed.

#include <cstdint>
#include <memory>
#include <string>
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

class PulseConnection {
public:
    // The process's connection, or why the server cannot be reached.
    static base::Result<std::shared_ptr<PulseConnection>> shared();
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

    struct Inner;

private:
    friend class RecordStream;
    explicit PulseConnection(std::unique_ptr<Inner> inner);
    std::unique_ptr<Inner> inner_;
};

}  // namespace quenda::pulse
