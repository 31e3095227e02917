#pragma once

// The shell operations of the command handlers: showing a file or a folder in the file
// manager and opening a web address with the desktop's default handler. The launched program
// is waited for on a thread of its own, which the runtime's end never waits for: a quit
// leaves a running opener to go on, and that thread to reap it.

#include <quenda/base/error.hpp>
#include <quenda/rt/task.hpp>

#include <filesystem>
#include <string>

namespace quenda::process::main::runtime::actors::launcher {

// Failures: "failed to open file in folder from launcher actor" with the shell's error as
// its cause; a failure of the blocking job itself unchanged.
[[nodiscard]] rt::Task<base::Status> open_file_in_folder(std::filesystem::path path);
// Failures: "failed to open folder from launcher actor" with the cause, as above.
[[nodiscard]] rt::Task<base::Status> open_folder(std::filesystem::path path);

// Starts xdg-open with the URL as its one argument and waits for it, as above.
// A URL that begins with "-" is refused ("Invalid URL: " and the URL): it would read as an
// option of the opener.
[[nodiscard]] rt::Task<base::Status> open_url(std::string url);

}  // namespace quenda::process::main::runtime::actors::launcher
