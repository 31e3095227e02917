#pragma once

// Conversions between stored forms and state values that more than one database uses:
// layouts (settings presets, project segments), backgrounds and source kinds.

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

}  // namespace quenda::store_persistence
