#pragma once

// Which node patches change what a project's database keeps: the project actor saves a
// project only after such a patch, never after a change of view state alone.

#include <quenda/store/model/patches.hpp>

namespace quenda::store {

// True when the patch sets a field of a project that the project database stores. Of a
// project: its id, name, scenes, sources, medias (and their map operations), timeline and
// render target. Of a scene: anything but `last_script_update`. Of a media: anything but
// `location`, `cursor_tracking_location` and `audio_stats` (they are found again on open).
// Of a project source: anything but `binded_source`. Of a take, clip, scene timeline,
// segment, project timeline or project background: anything. Every other node kind: nothing.
[[nodiscard]] bool project_content_changed(const PatchKind& kind);

}  // namespace quenda::store
