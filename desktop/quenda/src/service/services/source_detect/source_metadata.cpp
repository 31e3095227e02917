#include "service/services/source_detect/source_metadata.hpp"

#include <utility>

namespace quenda::service::services {
namespace {

store::DetectedSourceKind detected_kind(const store::SourceKind& kind) {
    if (const auto* screen = kind.get_if<store::SourceKind::Screen>()) {
        return store::DetectedSourceKind::Screen{screen->is_window};
    }
    if (kind.is<store::SourceKind::Camera>()) return store::DetectedSourceKind::Camera{};
    return store::DetectedSourceKind::Microphone{};
}

store::DetectedSourceConfiguration detected_configuration(const store::SupportedSourceConfiguration& config) {
    const auto& camera = std::get<store::SupportedSourceConfiguration::Camera>(config.value);
    return store::DetectedSourceConfiguration::Camera{{camera.width, camera.height},
                                                     static_cast<float>(camera.framerate)};
}

}  // namespace

store::SourceMetadata metadata_from_entry(const capture::SourceEntry& entry) {
    const capture::CaptureSource& source = *entry.source;
    store::SourceMetadata metadata;
    metadata.id = source.id();
    metadata.name = source.name();
    metadata.kind = detected_kind(source.kind());
    metadata.status = entry.status == store::SourceStatus::Connected ? store::DetectedSourceStatus::Connected
                                                                      : store::DetectedSourceStatus::Disconnected;
    metadata.authorized = entry.authorized;
    for (const auto& config : source.supported_configurations()) {
        metadata.supported_configurations.push_back(detected_configuration(config));
    }
    metadata.is_default = source.is_default();
    // The twin enumerations list their variants in the same order.
    if (auto transport = source.transport()) {
        metadata.transport = static_cast<store::DetectedSourceTransport>(*transport);
    }
    return metadata;
}

}  // namespace quenda::service::services
