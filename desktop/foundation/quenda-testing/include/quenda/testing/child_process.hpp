#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenda::testing {

struct ChildResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs a program (argv[0] is its path) to completion with captured standard output and
// error. `env` entries override (value) or remove (nullopt) variables of this process's
// environment for the child only.
ChildResult run_child(const std::vector<std::string>& argv,
                      const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {});

// A direct child of this process whose command line (arguments joined by NULs) holds `words`,
// found through /proc.
std::optional<pid_t> child_with(std::string_view words);

}  // namespace quenda::testing
