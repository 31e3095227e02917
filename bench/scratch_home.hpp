#pragma once

// A scratch HOME and XDG folders for the quenda processes a benchmark starts, set in this
// process's environment, which children inherit: the "prod" scope, no analytics or error
// reporting, and no log session of a parent.

#include <stdlib.h>

#include <filesystem>
#include <string_view>

#include "scratch_dir.hpp"

namespace quenda::bench {

struct ScratchHome {
    explicit ScratchHome(std::string_view prefix) : dir(prefix) {
        std::filesystem::create_directories(dir / "run");
        ::setenv("HOME", dir.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        ::setenv("QUENDA_EXECUTION_SCOPE", "prod", 1);
        ::setenv("QUENDA_ANALYTICS_HOST", "", 1);
        ::setenv("QUENDA_ERROR_REPORTING_DSN", "", 1);
        ::unsetenv("QUENDA_LOG_SESSION_ID");
    }
    ScratchDir dir;
};

}  // namespace quenda::bench
