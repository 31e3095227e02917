#pragma once

// The program's version: what --version prints and what error reports, diagnostics, the task
// result cache, feedback reports and the update check name.

namespace quenda::util {

inline constexpr const char* kVersion = "0.16.0";

}  // namespace quenda::util
