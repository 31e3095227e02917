#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <quenda/base/error.hpp>

namespace quenda::platform {

// The full path of the running executable.
base::Result<std::filesystem::path> current_executable();

// Starts `program` (looked up in PATH when it has no "/") with the given arguments, never
// through a shell, waits for it and returns its exit status (128 + signal when killed).
base::Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& args);

}  // namespace quenda::platform
