#include <quenda/audio_output/host.hpp>

namespace quenda::audio_output {

std::expected<std::vector<DeviceRef>, BackendSpecificError> output_devices(const Host& host) {
    auto all = host.list_devices();
    if (!all) return std::unexpected(std::move(all.error()));
    std::vector<DeviceRef> outputs;
    for (auto& device : *all) {
        if (device->is_output()) outputs.push_back(std::move(device));
    }
    return outputs;
}

}  // namespace quenda::audio_output
