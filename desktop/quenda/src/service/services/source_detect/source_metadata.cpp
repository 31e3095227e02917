/*
 * Translates a capture source entry into the record that the source_detect service sends to the
 * main side. metadata_from_entry reads the source once and passes its kind, configurations and
 * transport through small converters, so the result is a snapshot that does not follow later
 * changes.
 */
#include "service/services/source_detect/source_metadata.hpp"

#include <utility>

namespace quenda::service::services {
namespace {

store::DetectedSourceKind detected_kind(const capture::SourceKind& kind) {
    if (const auto* screen = kind.get_if<capture::SourceKind::Screen>()) {
        return store::DetectedSourceKind::Screen{screen->is_window};
    }
    if (kind.is<capture::SourceKind::Camera>()) return store::DetectedSourceKind::Camera{};
    // The fallback: whatever is neither a screen nor a camera is reported as a microphone.
    return store::DetectedSourceKind::Microphone{};
}

store::DetectedSourceConfiguration detected_configuration(const capture::SupportedSourceConfiguration& config) {
    // Only camera configurations are expected; std::get throws std::bad_variant_access for another
    // alternative.
    const auto& camera = std::get<capture::SupportedSourceConfiguration::Camera>(config.value);
    return store::DetectedSourceConfiguration::Camera{{camera.width, camera.height},
                                                     static_cast<float>(camera.framerate)};
}

store::DetectedSourceTransport detected_transport(capture::SourceTransport transport) {
    using T = capture::SourceTransport;
    using D = store::DetectedSourceTransport;
    // Without a default label, compilers can warn about an enumerator that has no case. Such a
    // value would end up as Other.
    switch (transport) {
        case T::BuiltIn: return D::BuiltIn;
        case T::USB: return D::USB;
        case T::HDMI: return D::HDMI;
        case T::Bluetooth: return D::Bluetooth;
        case T::ContinuityCaptureWired: return D::ContinuityCaptureWired;
        case T::ContinuityCaptureWireless: return D::ContinuityCaptureWireless;
        case T::Other: break;
    }
    return D::Other;
}

}  // namespace

store::SourceMetadata metadata_from_entry(const capture::SourceEntry& entry) {
    // The entry must hold a source, as the pointer is dereferenced unchecked.
    const capture::CaptureSource& source = *entry.source;
    store::SourceMetadata metadata;
    metadata.id = source.id();
    metadata.name = source.name();
    metadata.kind = detected_kind(source.kind());
    // Every status other than Connected is reported as Disconnected.
    metadata.status = entry.status == capture::SourceStatus::Connected ? store::DetectedSourceStatus::Connected
                                                                        : store::DetectedSourceStatus::Disconnected;
    metadata.authorized = entry.authorized;
    for (const auto& config : source.supported_configurations()) {
        metadata.supported_configurations.push_back(detected_configuration(config));
    }
    metadata.is_default = source.is_default();
    // When the source reports no transport, the field keeps its default, which is distinct from
    // setting Other.
    if (auto transport = source.transport()) metadata.transport = detected_transport(*transport);
    return metadata;
}

}  // namespace quenda::service::services
