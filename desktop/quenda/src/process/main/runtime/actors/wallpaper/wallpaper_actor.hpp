#pragma once

// The wallpaper actor: lists the built-in wallpapers (their thumbnails ship in the assets
// folder) and resolves a wallpaper's full-size picture, which ships for one wallpaper and is a
// downloadable module for the others.

#include "process/main/runtime/actors/asset/asset_handler.hpp"
#include "process/main/runtime/actors/module/module_actor.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/oneshot.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/model/model.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quenda::process::main::runtime::actors::wallpaper {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::wallpaper";
inline constexpr std::size_t kWallpaperRequestCapacity = 1024;

struct BuiltinWallpaper {
    std::string id;
    // The asset file names: the thumbnail, and the full-size picture where one ships.
    std::string thumbnail;
    std::optional<std::string> high_res;
    module::ModuleId module = module::ModuleId::WallpaperTevnWp00101;
};

// The 179 built-in wallpapers, in module order.
[[nodiscard]] std::span<const BuiltinWallpaper> builtin_wallpapers();

using WallpaperMap = store_core::Map<store::Wallpaper>;
// A wallpaper's full-size picture: none when it has none, or why it could not be had.
using HighResPathResult = base::Result<std::optional<std::string>>;

struct GetWallpapers {
    rt::oneshot::Sender<WallpaperMap> reply;
};
struct GetHighResPath {
    std::string wallpaper_id;
    rt::oneshot::Sender<HighResPathResult> reply;
};
using WallpaperRequest = std::variant<GetWallpapers, GetHighResPath>;

// Cloneable. Both calls fail when the actor or its answer is gone.
struct WallpaperActorHandle {
    rt::mpsc::Sender<WallpaperRequest> requests;

    [[nodiscard]] rt::Task<base::Result<WallpaperMap>> get_wallpapers() const;
    [[nodiscard]] rt::Task<HighResPathResult> get_high_res_path(std::string wallpaper_id) const;
};

// Starts the actor on the current runtime; it lists the wallpapers from the assets folder (the
// program's unless given) before it reads its first request.
WallpaperActorHandle init_wallpaper_actor(module::ModuleActorHandle modules, asset::AssetsDirectory assets = {});

}  // namespace quenda::process::main::runtime::actors::wallpaper
