#pragma once

// Microphones of the PulseAudio server: its sources that are not the monitor of a sink.

#include <cstdint>
#include <memory>
#include <string>

#include <quenda/capture/source_manager.hpp>

namespace quenda::capture::pulse {

class MicrophoneSource final : public CaptureSource {
public:
    MicrophoneSource(std::string id, std::string name, bool is_default, std::optional<store::SourceTransport> transport,
                     std::uint32_t rate, std::uint8_t channels)
        : id_(std::move(id)),
          name_(std::move(name)),
          is_default_(is_default),
          transport_(transport),
          rate_(rate),
          channels_(channels) {}

    [[nodiscard]] std::string id() const override { return id_; }
    [[nodiscard]] std::string name() const override { return name_; }
    [[nodiscard]] store::SourceKind kind() const override { return store::SourceKind::Microphone{}; }
    [[nodiscard]] std::vector<store::SupportedSourceConfiguration> supported_configurations() const override {
        return {};
    }
    [[nodiscard]] bool is_default() const override { return is_default_; }
    [[nodiscard]] std::optional<store::SourceTransport> transport() const override { return transport_; }
    [[nodiscard]] std::uint32_t rate() const { return rate_; }
    [[nodiscard]] std::uint8_t channels() const { return channels_; }

private:
    std::string id_;
    std::string name_;
    bool is_default_;
    std::optional<store::SourceTransport> transport_;
    std::uint32_t rate_;
    std::uint8_t channels_;
};

// "bluetooth" is Bluetooth, "usb" USB, anything else BuiltIn.
store::SourceTransport transport_of_bus(const std::string& bus);

// An unreachable server lists no microphone, logged once per enumerator.
std::shared_ptr<SourceEnumerator> make_microphone_enumerator();

}  // namespace quenda::capture::pulse
