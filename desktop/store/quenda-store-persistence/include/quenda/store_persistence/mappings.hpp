#pragma once

// Conversions between stored forms and state values: first those that more than one
// database uses (layouts of settings presets and project segments, backgrounds, source
// kinds), then those of the project database alone. Each consumes its input; none fails,
// since a stored value that cannot be read fails earlier, when its JSON is parsed.

#include <quenda/store/model/model.hpp>

namespace quenda::store_persistence {

// Ratios a stored custom layout source lacks.
inline constexpr double kDefaultXRatio = 0.1;
inline constexpr double kDefaultYRatio = 0.1;
inline constexpr double kDefaultWidthRatio = 0.8;
inline constexpr double kDefaultHeightRatio = 0.8;
inline constexpr double kDefaultBorderRadiusRatio = 0.0;

[[nodiscard]] store::LayoutSource layout_source_from_persisted(store::PersistedLayoutSource source);
[[nodiscard]] store::PersistedLayoutSource layout_source_to_persisted(store::LayoutSource source);
[[nodiscard]] store::CustomLayoutSource custom_layout_source_from_persisted(store::PersistedCustomLayoutSource source);
[[nodiscard]] store::PersistedCustomLayoutSource custom_layout_source_to_persisted(store::CustomLayoutSource source);
[[nodiscard]] store::LayoutKind layout_kind_from_persisted(store::PersistedLayoutKind kind);
[[nodiscard]] store::PersistedLayoutKind layout_kind_to_persisted(store::LayoutKind kind);

[[nodiscard]] store::BackgroundKind background_kind_from_persisted(store::PersistedBackgroundKind kind);
[[nodiscard]] store::PersistedBackgroundKind background_kind_to_persisted(store::BackgroundKind kind);

[[nodiscard]] store::SourceKind source_kind_from_persisted(store::PersistedSourceKind kind);
[[nodiscard]] store::PersistedSourceKind source_kind_to_persisted(store::SourceKind kind);

// ---------------------------------------------------------------- project database

// The text of the error status a media left importing by an older version loads with.
inline constexpr const char* kStuckImportingError = "Stuck in legacy importing status";

// Importing, which older versions left behind, loads as an error; it is never written.
[[nodiscard]] store::MediaStatus media_status_from_persisted(store::PersistedMediaStatus status);
[[nodiscard]] store::PersistedMediaStatus media_status_to_persisted(store::MediaStatus status);

// A Layout segment takes `layout_kind_v2` when present, else the older `layout_kind`; it is
// written with `layout_kind_v2` alone.
[[nodiscard]] store::SceneTimelineSegmentKind segment_kind_from_persisted(
    store::PersistedSceneTimelineSegmentKind kind);
[[nodiscard]] store::PersistedSceneTimelineSegmentKind segment_kind_to_persisted(store::SceneTimelineSegmentKind kind);

// The layouts of older versions: only their sources are kept, an absent one taking the
// variant's own default source at layer 0.
[[nodiscard]] store::LayoutKind legacy_layout_kind_from_persisted(store::LegacyPersistedLayoutKind kind);
// A custom source of an older layout: the source from its id's first six characters, the
// ratios as stored, else from pixels of a 1920 by 1080 frame (logged), else the defaults
// (logged).
[[nodiscard]] store::CustomLayoutSource map_custom_layout_source(store::LegacyPersistedCustomLayoutSource source);

[[nodiscard]] store::TranscriptionStatus transcription_status_from_persisted(
    store::PersistedTranscriptionStatus status);
[[nodiscard]] store::PersistedTranscriptionStatus transcription_status_to_persisted(store::TranscriptionStatus status);

[[nodiscard]] store::SourceConfiguration source_configuration_from_persisted(
    store::PersistedSourceConfiguration configuration);
[[nodiscard]] store::PersistedSourceConfiguration source_configuration_to_persisted(
    store::SourceConfiguration configuration);

[[nodiscard]] store::RenderTarget render_target_from_persisted(store::PersistedRenderTarget target);
[[nodiscard]] store::PersistedRenderTarget render_target_to_persisted(store::RenderTarget target);

// A stored loudness that reads as NaN was negative infinity, written as null: silence is
// the only way statistics get a non-finite loudness.
[[nodiscard]] store::MediaAudioStats audio_stats_from_persisted(store::PersistedMediaAudioStats stats);
[[nodiscard]] store::PersistedMediaAudioStats audio_stats_to_persisted(store::MediaAudioStats stats);

[[nodiscard]] store::MediaTrack media_track_from_persisted(store::PersistedMediaTrack track);
[[nodiscard]] store::PersistedMediaTrack media_track_to_persisted(store::MediaTrack track);
// The one track of a media written before track lists existed.
[[nodiscard]] store::MediaTrack media_track_from_legacy_kind(store::LegacyPersistedMediaKind kind);

}  // namespace quenda::store_persistence
