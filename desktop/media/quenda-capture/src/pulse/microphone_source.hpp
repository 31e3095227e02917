#pragma once

// Microphones of the PulseAudio server: its sources that are not the monitor of a sink.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <quenda/capture/source_manager.hpp>

namespace quenda::capture::pulse {

// One format a microphone records in: 32-bit float at this rate and channel count.
struct SupportedConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    friend bool operator==(const SupportedConfig&, const SupportedConfig&) = default;
};

// "SupportedConfig { channels: 2, sample_rate: 48000 }"
std::string config_text(const SupportedConfig& config);

// The formats of the probe grid (1 and 2 channels; 16000 to 96000 Hz) the server records a
// source of this rate and channel count in without changing its rate: its own, and fewer
// channels mixed down. A rate outside the grid counts as 48000, which the server converts to.
std::vector<SupportedConfig> probe_configs(std::uint32_t rate, std::uint8_t channels);

class MicrophoneSource final : public CaptureSource {
public:
    MicrophoneSource(std::string id, std::string name, bool is_default, std::optional<SourceTransport> transport,
                     std::vector<SupportedConfig> configs)
        : id_(std::move(id)),
          name_(std::move(name)),
          is_default_(is_default),
          transport_(transport),
          configs_(std::move(configs)) {}

    [[nodiscard]] std::string id() const override { return id_; }
    [[nodiscard]] std::string name() const override { return name_; }
    [[nodiscard]] SourceKind kind() const override { return SourceKind::Microphone{}; }
    [[nodiscard]] std::vector<SupportedSourceConfiguration> supported_configurations() const override {
        return {};
    }
    [[nodiscard]] bool is_default() const override { return is_default_; }
    [[nodiscard]] std::optional<SourceTransport> transport() const override { return transport_; }
    [[nodiscard]] const std::vector<SupportedConfig>& supported_configs() const { return configs_; }

    // The highest rate first, 48000 or 44100 Hz before any other, more channels before fewer;
    // "No supported configs found" when there is none.
    [[nodiscard]] base::Result<SupportedConfig> best_supported_config() const;

private:
    std::string id_;
    std::string name_;
    bool is_default_;
    std::optional<SourceTransport> transport_;
    std::vector<SupportedConfig> configs_;
};

// "bluetooth" is Bluetooth, "usb" USB, anything else BuiltIn.
SourceTransport transport_of_bus(const std::string& bus);

// An unreachable server lists no microphone, logged once per enumerator.
std::shared_ptr<SourceEnumerator> make_microphone_enumerator();

}  // namespace quenda::capture::pulse
