#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <quenda/base/error.hpp>

namespace quenda::platform {

// The full path of the running executable.
base::Result<std::filesystem::path> current_executable();

// Starts `program` (looked up in PATH when it has no "/") with the given arguments, never
// through a shell, and returns its pid. The child starts with every signal at its default
// action and none blocked, whatever this process ignores (SIGPIPE) or its calling thread
// blocks; it inherits only the descriptors that are not close-on-exec. The error is the
// system's ("<text> (os error N)").
base::Result<int> spawn_process(const std::string& program, const std::vector<std::string>& args);

// Starts `program` as spawn_process does, waits for it and returns its exit status (128 +
// signal when killed).
base::Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& args);

// What a finished child wrote and how it ended.
struct CapturedRun {
    int status = 0;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Starts `program` as spawn_process does, with standard output and standard error on pipes,
// reads both to their end and waits for the exit. Blocks its thread for the child's life.
base::Result<CapturedRun> run_capturing(const std::string& program, const std::vector<std::string>& args);

}  // namespace quenda::platform
