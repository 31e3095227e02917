#include "microphone_source.hpp"

#include <quenda/log/log.hpp>
#include <quenda/pulse/pulse_connection.hpp>

namespace quenda::capture::pulse {
namespace {

constexpr const char* kTarget = "quenda::capture::pulse";

class MicrophoneEnumerator final : public SourceEnumerator {
public:
    base::Result<std::vector<SourceRef>> enumerate() override {
        std::vector<SourceRef> out;
        auto connection = quenda::pulse::PulseConnection::shared();
        if (!connection) {
            // Screens and cameras can still be recorded without a sound server.
            if (!warned_) {
                QLOG_ERROR(kTarget, "Failed to create the audio device enumerator: {}",
                           connection.error().detailed());
                warned_ = true;
            }
            return out;
        }
        auto sources = (*connection)->sources();
        if (!sources) return std::unexpected(std::move(sources.error()));
        auto fallback = (*connection)->default_source();
        if (!fallback) return std::unexpected(std::move(fallback.error()));
        for (const auto& s : *sources) {
            if (s.is_monitor) continue;
            out.push_back(std::make_shared<MicrophoneSource>(s.name, s.description, s.name == *fallback,
                                                             transport_of_bus(s.bus), s.rate, s.channels));
        }
        return out;
    }

private:
    bool warned_ = false;
};

}  // namespace

store::SourceTransport transport_of_bus(const std::string& bus) {
    if (bus == "bluetooth") return store::SourceTransport::Bluetooth;
    if (bus == "usb") return store::SourceTransport::USB;
    return store::SourceTransport::BuiltIn;
}

std::shared_ptr<SourceEnumerator> make_microphone_enumerator() { return std::make_shared<MicrophoneEnumerator>(); }

}  // namespace quenda::capture::pulse
