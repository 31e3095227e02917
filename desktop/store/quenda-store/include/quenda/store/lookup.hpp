/*
 * Finds nodes in the state tree, starting from the Root or from a Project already in hand, and
 * answers with pointers instead of copies. The find_in templates do a single step of such a path,
 * one id in one map, and their pointer refers to the value inside that map, so it must not be used
 * once the entry or the map is gone.
 */
#pragma once

// Read-only lookups of nodes by the ids on their path; null when any id names nothing.
// Ids compare as exact byte strings.

#include <quenda/store/model/types.hpp>

#include <string_view>

namespace quenda::store {

[[nodiscard]] const Project* get_project(const Root& root, std::string_view project_id);
[[nodiscard]] const Scene* get_scene(const Root& root, std::string_view project_id, std::string_view scene_id);
// Ids go from the outermost node inwards; all are string views, so the compiler cannot catch two
// that are swapped.
[[nodiscard]] const Take* get_take(const Root& root, std::string_view project_id, std::string_view scene_id,
                                   std::string_view take_id);
[[nodiscard]] const Media* get_media(const Root& root, std::string_view project_id, std::string_view media_id);
[[nodiscard]] const ProjectSource* get_project_source(const Root& root, std::string_view project_id,
                                                      std::string_view project_source_id);

[[nodiscard]] const Scene* get_scene(const Project& project, std::string_view scene_id);
[[nodiscard]] const Take* get_take(const Project& project, std::string_view scene_id, std::string_view take_id);
[[nodiscard]] const Clip* get_clip(const Project& project, std::string_view scene_id, std::string_view take_id,
                                   std::string_view clip_id);
[[nodiscard]] const Media* get_media(const Project& project, std::string_view media_id);

// The value held under `id`, or null.
template <class T>
[[nodiscard]] const T* find_in(const store_core::Map<T>& map, std::string_view id) {
    // An empty map gives null before the id is looked at.
    if (map.empty()) return nullptr;
    const auto it = map.find(id);
    return it == map.end() ? nullptr : &it->second;
}
// Chosen for a map that is not const: writing through the result changes the stored value in
// place.
template <class T>
[[nodiscard]] T* find_in(store_core::Map<T>& map, std::string_view id) {
    if (map.empty()) return nullptr;
    const auto it = map.find(id);
    return it == map.end() ? nullptr : &it->second;
}

}  // namespace quenda::store
