#pragma once

// The editor-neutral export timeline: a project's video and audio clips as plain tracks of
// clips, each naming a media file and where it sits on the timeline and in the file.

#include <quenda/base/error.hpp>
#include <quenda/base/id_map.hpp>
#include <quenda/json/describe.hpp>
#include <quenda/store/model/types.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::export_timeline_adapter {

inline constexpr std::string_view kLogTarget = "quenda_export_timeline_adapter";

// Every export runs at this rate, whatever the project's own settings.
inline constexpr std::uint32_t kExportFrameRate = 60;

struct ConversionOptions {
    // Media id to the file used instead of the media's own location (the export's copies).
    base::IdMap<std::string, std::filesystem::path> remapped_medias;
};

struct ExportClip {
    std::filesystem::path path;
    double media_duration = 0.0;  // seconds, the whole file
    std::optional<std::string> group;
    double source_in = 0.0;  // seconds into the file
    double start = 0.0;      // seconds on the timeline
    double end = 0.0;

    friend bool operator==(const ExportClip&, const ExportClip&) = default;
};

struct ExportVideoTrack {
    std::vector<ExportClip> clips;
    friend bool operator==(const ExportVideoTrack&, const ExportVideoTrack&) = default;
};

struct ExportAudioTrack {
    std::vector<ExportClip> clips;
    friend bool operator==(const ExportAudioTrack&, const ExportAudioTrack&) = default;
};

struct ExportTimeline {
    std::string name;
    std::vector<ExportVideoTrack> video_tracks;
    std::vector<ExportAudioTrack> audio_tracks;
    std::uint32_t frame_rate = kExportFrameRate;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const ExportTimeline&, const ExportTimeline&) = default;
};

// One export track per track of the resolved timeline (video lanes, then audio lanes, in the
// order the resolution lists them); a segment that cannot be exported is logged and left
// out. Fails only when the timeline cannot be resolved.
base::Result<ExportTimeline> to_export_timeline(const store::Project& project, ConversionOptions options);

}  // namespace quenda::export_timeline_adapter

// The options' debug form goes into the export's log.
template <>
struct quenda::json::Describe<quenda::export_timeline_adapter::ConversionOptions> {
    using T = quenda::export_timeline_adapter::ConversionOptions;
    static constexpr auto desc = record<T>("ConversionOptions", field<&T::remapped_medias>("remapped_medias"));
};
