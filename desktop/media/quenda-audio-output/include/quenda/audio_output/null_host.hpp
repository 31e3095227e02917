#pragma once

// An in-process host for tests: scripted devices and ranges, and streams whose render
// thread runs one period each time the test pumps it, keeping what was written in memory.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <quenda/audio_output/host.hpp>

namespace quenda::audio_output {

struct NullDeviceSpec {
    std::expected<std::string, BackendSpecificError> name;
    bool output = true;
    std::expected<std::vector<SupportedStreamConfigRange>, SupportedStreamConfigsError> ranges;
};

// The test's side of the last stream built on a null device.
class NullRenderer {
public:
    // Runs one period of `frames` frames on the render thread and waits for it. False when
    // the thread has ended; a stream that is not playing writes nothing.
    bool pump(std::size_t frames);
    // The running stream fails as a lost device does: the error callback, then the end.
    void fail(StreamError error);
    // Every byte written while playing, in order.
    [[nodiscard]] std::vector<std::uint8_t> output() const;
    [[nodiscard]] bool playing() const;
    [[nodiscard]] std::size_t periods() const;

    struct State;
    explicit NullRenderer(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

class NullHost : public Host {
public:
    NullHost(std::vector<NullDeviceSpec> devices, std::optional<std::size_t> default_index);
    [[nodiscard]] std::expected<std::vector<DeviceRef>, BackendSpecificError> list_devices() const override;
    [[nodiscard]] std::optional<DeviceRef> default_output_device() const override;
    // The renderer of the last stream built on the device at `index`; none before one.
    [[nodiscard]] std::optional<NullRenderer> renderer(std::size_t index) const;
    // How many times the device's ranges were asked for.
    [[nodiscard]] std::size_t range_queries(std::size_t index) const;

    class NullDevice;

private:
    std::vector<std::shared_ptr<NullDevice>> devices_;
    std::optional<std::size_t> default_index_;
};

}  // namespace quenda::audio_output
