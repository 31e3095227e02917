#pragma once

// The initial values of the state.

#include <quenda/store/model/types.hpp>

#include <vector>

namespace quenda::store {

// The wallpaper every new project shows until another background is chosen.
inline constexpr const char* kDefaultWallpaperId = "wallpaper-tevn-wp001-22";

[[nodiscard]] Root default_root();
[[nodiscard]] App default_app();
[[nodiscard]] Settings default_settings();
[[nodiscard]] Activity default_activity();
[[nodiscard]] RecentProjects default_recent_projects();
[[nodiscard]] Project default_project();
[[nodiscard]] RenderTarget default_render_target();
[[nodiscard]] BackgroundKind default_background_kind();

// The seven built-in layout presets, in their fixed order.
[[nodiscard]] std::vector<LayoutKind> builtin_layout_presets();

}  // namespace quenda::store
