#pragma once

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/platform/spawner.hpp>

namespace quenda::platform {

// The full path of the running executable.
base::Result<std::filesystem::path> current_executable();

// A variable a child is given when this process's environment has none of that name, so that
// a value the user set (even an empty one) is the one the child sees.
struct EnvironmentDefault {
    std::string_view name;
    std::string_view value;
};

// The defaults of a child that runs this program itself (a service, a task worker, a helper
// window). One OpenBLAS thread: the program loads OpenBLAS with FFmpeg's filters, and at its
// load OpenBLAS starts a thread per processor but one, which spin for about a tenth of a
// second, at every start of every process. The one user of its matrix products, speech
// recognition, sets their thread count itself before each, which also starts the threads it
// needs.
inline constexpr std::array<EnvironmentDefault, 1> kOwnProgramEnvironment{{{"OPENBLAS_NUM_THREADS", "1"}}};

// This process's environment ("NAME=value" entries) with each default whose name it lacks.
std::vector<std::string> child_environment(std::span<const EnvironmentDefault> defaults);

// Starts `program` (looked up in PATH when it has no "/") with the given arguments, never
// through a shell, and returns its pid. The child starts with every signal at its default
// action and none blocked but `held`, whatever this process ignores (SIGPIPE) or its calling
// thread blocks; `held` stay blocked across the exec, what comes of them pending, until the
// child itself decides on them. It inherits this process's standard input, output and error
// and no other descriptor, and this process's environment with `defaults` added. Once the
// spawner runs (spawner.hpp) the child is the spawner's, started in the folder the program was
// started in ("/" once it is removed); a child not started within kSpawnBound fails and never
// runs. The error is the system's ("<text>
// (os error N)").
base::Result<int> spawn_process(const std::string& program, const std::vector<std::string>& args,
                                std::span<const EnvironmentDefault> defaults = {}, std::span<const int> held = {});

// Starts `program` as spawn_process does, with a pidfd of the child (close-on-exec, the
// caller's). Wait for and reap the child with wait_child_end and reap_child (spawner.hpp): it
// may be another process's child.
base::Result<SpawnedChild> spawn_watched(const std::string& program, const std::vector<std::string>& args,
                                         std::span<const EnvironmentDefault> defaults = {}, std::span<const int> held = {});

// Starts `program` as spawn_process does, waits for it (for as long as it runs) and returns its
// exit status (128 + signal when killed).
base::Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& args);

// What a finished child wrote and how it ended.
struct CapturedRun {
    int status = 0;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Starts `program` as spawn_process does, with standard output and standard error on pipes,
// reads both to their end and waits for the exit. Blocks its thread for the child's life.
base::Result<CapturedRun> run_capturing(const std::string& program, const std::vector<std::string>& args,
                                        std::span<const EnvironmentDefault> defaults = {});

}  // namespace quenda::platform
