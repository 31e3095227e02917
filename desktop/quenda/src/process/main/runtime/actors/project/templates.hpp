#pragma once

// New projects in memory, by template name: "empty" and "example" both give an empty
// project named "Untitled" with a camera, a microphone and a screen slot.

#include <quenda/base/error.hpp>
#include <quenda/store/model/types.hpp>

#include <string>

namespace quenda::process::main::runtime::actors::project {

inline constexpr const char* kDefaultTemplate = "empty";

// "Unknown project template: <name>" for any other name (compared exactly).
[[nodiscard]] base::Result<store::Project> create_project_from_template(const std::string& template_name);

// The model's default project with a new id, the name "Untitled" and the three sources,
// each with a new id, enabled and unbound, ordered Camera, Microphone, Screen.
[[nodiscard]] store::Project build_empty_project();

}  // namespace quenda::process::main::runtime::actors::project
