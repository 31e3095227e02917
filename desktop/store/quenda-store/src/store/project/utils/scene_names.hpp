#pragma once

// Names of scenes split off another scene: the source's name numbered one above the highest
// number in use among the project's scene names with the same beginning.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::store::project {

// The name for a scene split off a scene named `name` (absent: "Scene 2", "Scene 3", ...),
// given the names of all named scenes of the project, the source's own included.
[[nodiscard]] std::string next_scene_name(const std::optional<std::string>& name,
                                          const std::vector<std::string>& names);

// The number `name` carries after `base`: its last word, when the name begins with the
// trimmed base and that word is a signed 32-bit decimal number.
[[nodiscard]] std::optional<std::int32_t> scene_name_number(std::string_view base, std::string_view name);

}  // namespace quenda::store::project
