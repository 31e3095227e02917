#pragma once

#include <quenda/base/error.hpp>

#include <string_view>

namespace quenda::process::main::runtime::actors::update {

// Whether `other` is a newer semantic version than `current`: major, minor and patch, then
// the pre-release (a release ranks above its pre-releases), then the build metadata as a
// last tie-break. A text that is not a semantic version is an error.
base::Result<bool> version_is_newer(std::string_view current, std::string_view other);

}  // namespace quenda::process::main::runtime::actors::update
