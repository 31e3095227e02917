/*
 * Turns detection records into store sources and separates the windows that are gone. Both
 * functions work only on their arguments, which they take by value and move strings out of. The
 * split judges by the status and window flag that the conversion fills in, so it expects converted
 * sources.
 */
#include "process/main/runtime/helpers/detected_sources.hpp"

#include <variant>

namespace quenda::process::main::runtime::helpers {

namespace {

// Whatever is neither a screen nor a camera comes out as a microphone, so a further kind needs a
// branch of its own here.
store::SourceKind kind_of(const store::DetectedSourceKind& kind) {
    if (const auto* screen = kind.get_if<store::DetectedSourceKind::Screen>()) {
        return store::SourceKind::Screen{screen->is_window};
    }
    if (kind.is<store::DetectedSourceKind::Camera>()) return store::SourceKind::Camera{};
    return store::SourceKind::Microphone{};
}

}  // namespace

store::Source source_from_metadata(store::SourceMetadata metadata) {
    store::Source source;
    source.id = std::move(metadata.id);
    source.name = std::move(metadata.name);
    source.kind = kind_of(metadata.kind);
    source.status = metadata.status == store::DetectedSourceStatus::Connected ? store::SourceStatus::Connected
                                                                              : store::SourceStatus::Disconnected;
    source.authorized = metadata.authorized;
    for (const auto& config : metadata.supported_configurations) {
        // std::get throws on another alternative, so every supported configuration has to be a
        // camera one.
        const auto& camera = std::get<store::DetectedSourceConfiguration::Camera>(config.value);
        source.supported_configurations.push_back(store::SupportedSourceConfiguration::Camera{
            camera.resolution.first, camera.resolution.second, static_cast<double>(camera.framerate)});
    }
    // Uses the status converted above, so it has to come after it.
    source.is_default = metadata.is_default && source.status == store::SourceStatus::Connected;
    // The twin enumerations list their variants in the same order.
    if (metadata.transport) source.transport = static_cast<store::SourceTransport>(*metadata.transport);
    return source;
}

std::pair<std::vector<store::Source>, std::vector<std::string>> split_source_removals(
    std::vector<store::Source> sources, std::set<std::string> bound) {
    std::pair<std::vector<store::Source>, std::vector<std::string>> out;
    for (store::Source& source : sources) {
        const auto* screen = source.kind.get_if<store::SourceKind::Screen>();
        // A disconnected window "w1" is removed unless bound contains "w1"; a disconnected
        // display, camera or microphone stays.
        const bool removed = source.status == store::SourceStatus::Disconnected && screen != nullptr &&
                             screen->is_window && !bound.contains(source.id);
        // Both branches move out of source, which screen points into, so the test is completed
        // first.
        if (removed) out.second.push_back(std::move(source.id));
        else out.first.push_back(std::move(source));
    }
    return out;
}

}  // namespace quenda::process::main::runtime::helpers
