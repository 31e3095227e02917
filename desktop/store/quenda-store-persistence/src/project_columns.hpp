#pragma once

// The thirteen columns of the project database that hold JSON text: the stored type of
// each and when it is SQL NULL. The load reads and the save writes them through this
// table, so a column's NULL rule is stated once.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <quenda/store/model/model.hpp>

namespace quenda::store_persistence::columns {

enum class WhenNull : std::uint8_t {
    // Never NULL: a NULL reads as the empty text, which is no JSON, and fails the load.
    Fails,
    // Never written NULL, but rows of older versions hold NULL, which reads as a default or
    // as an older column.
    Fallback,
    // NULL when the value has none.
    NoValue,
    // A column of older versions: read, never written, NULL in every row written now.
    Unwritten,
};

template <class T>
struct JsonColumn {
    using Type = T;
    std::string_view table;
    std::string_view column;
    WhenNull when_null;
};

using WhenNull::Fails, WhenNull::Fallback, WhenNull::NoValue, WhenNull::Unwritten;

inline constexpr JsonColumn<store::PersistedRenderTarget> kRenderTarget{"projects", "render_target", Fallback};
inline constexpr JsonColumn<store::PersistedProjectBackground> kBackground{"project_timeline", "background", Fallback};
inline constexpr JsonColumn<store::PersistedSourceKind> kSourceKind{"project_sources", "kind", Fails};
inline constexpr JsonColumn<std::vector<std::string>> kAffinities{"project_sources", "preferred_source_affinities",
                                                                  Fallback};
inline constexpr JsonColumn<store::PersistedSourceConfiguration> kSourceConfiguration{
    "project_sources", "preferred_source_configuration", NoValue};
// The rich-text document in its own form.
inline constexpr JsonColumn<store::RichText> kScript{"scenes", "script", NoValue};
inline constexpr JsonColumn<store::PersistedMediaTrack> kClipTrack{"clips", "media_track", NoValue};
inline constexpr JsonColumn<store::PersistedSceneTimelineSegmentKind> kSegmentKind{"scene_timeline_segments", "kind",
                                                                                   Fails};
inline constexpr JsonColumn<store::LegacyPersistedMediaKind> kLegacyMediaKind{"medias", "kind", Unwritten};
inline constexpr JsonColumn<store::PersistedMediaStatus> kMediaStatus{"medias", "status", Fails};
inline constexpr JsonColumn<store::PersistedTranscriptionStatus> kTranscriptionStatus{"medias", "transcription_status",
                                                                                      NoValue};
inline constexpr JsonColumn<std::vector<store::PersistedMediaTrack>> kMediaTracks{"medias", "tracks", Fallback};
inline constexpr JsonColumn<store::PersistedMediaAudioStats> kAudioStats{"medias", "audio_stats", NoValue};

}  // namespace quenda::store_persistence::columns
