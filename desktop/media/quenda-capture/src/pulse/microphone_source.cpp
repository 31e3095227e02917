#include "microphone_source.hpp"

#include <algorithm>
#include <iterator>

#include <quenda/log/log.hpp>
#include <quenda/pulse/pulse_connection.hpp>

namespace quenda::capture::pulse {
namespace {

constexpr const char* kMicrophoneSourceTarget = "quenda::capture::pulse";

class MicrophoneEnumerator final : public SourceEnumerator {
public:
    base::Result<std::vector<SourceRef>> enumerate() override {
        return quenda::pulse::PulseConnection::with_shared(
            [](quenda::pulse::PulseConnection& connection) { return list(connection); },
            [this](const base::Error& error) -> base::Result<std::vector<SourceRef>> {
                // Screens and cameras can still be recorded without a sound server.
                if (!warned_) {
                    QLOG_ERROR(kMicrophoneSourceTarget, "Failed to create the audio device enumerator: {}",
                               error.detailed());
                    warned_ = true;
                }
                return std::vector<SourceRef>{};
            });
    }

private:
    static base::Result<std::vector<SourceRef>> list(quenda::pulse::PulseConnection& connection) {
        std::vector<SourceRef> out;
        auto sources = connection.sources();
        if (!sources) return std::unexpected(std::move(sources.error()));
        auto fallback = connection.default_source();
        if (!fallback) return std::unexpected(std::move(fallback.error()));
        for (const auto& s : *sources) {
            if (s.is_monitor) continue;
            out.push_back(std::make_shared<MicrophoneSource>(s.name, s.description, s.name == *fallback,
                                                             transport_of_bus(s.bus), probe_configs(s.rate, s.channels)));
        }
        return out;
    }

    bool warned_ = false;
};

constexpr std::uint32_t kProbeRates[] = {16000, 22050, 32000, 44100, 48000, 64000, 88200, 96000};

}  // namespace

std::string config_text(const SupportedConfig& config) {
    return "SupportedConfig { channels: " + std::to_string(config.channels) +
           ", sample_rate: " + std::to_string(config.sample_rate) + " }";
}

std::vector<SupportedConfig> probe_configs(std::uint32_t rate, std::uint8_t channels) {
    const bool on_grid = std::ranges::find(kProbeRates, rate) != std::end(kProbeRates);
    const std::uint32_t served = on_grid ? rate : 48000;
    std::vector<SupportedConfig> out;
    for (std::uint16_t c : {1, 2}) {
        if (c <= channels) out.push_back({c, served});
    }
    return out;
}

base::Result<SupportedConfig> MicrophoneSource::best_supported_config() const {
    auto sorted = configs_;
    std::ranges::sort(sorted, [](const SupportedConfig& a, const SupportedConfig& b) {
        return a.sample_rate != b.sample_rate ? a.sample_rate > b.sample_rate : a.channels > b.channels;
    });
    if (sorted.empty()) return base::fail("No supported configs found");
    for (const auto& c : sorted) {
        if (c.sample_rate == 48000 || c.sample_rate == 44100) return c;
    }
    return sorted.front();
}

SourceTransport transport_of_bus(const std::string& bus) {
    if (bus == "bluetooth") return SourceTransport::Bluetooth;
    if (bus == "usb") return SourceTransport::USB;
    return SourceTransport::BuiltIn;
}

std::shared_ptr<SourceEnumerator> make_microphone_enumerator() { return std::make_shared<MicrophoneEnumerator>(); }

}  // namespace quenda::capture::pulse
