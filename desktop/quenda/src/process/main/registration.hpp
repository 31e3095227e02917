#pragma once

// Registration, for the current user only, of the program as the opener of its link scheme
// and of project files, always pointing at the running executable: a desktop entry in the
// user's applications folder and a shared-MIME package for the project type. Nothing is ever
// removed.

#include <quenda/base/error.hpp>
#include <quenda/execution_scope/execution_scope.hpp>

#include <string>
#include <string_view>

namespace quenda::process::main {

inline constexpr std::string_view kProjectMimeType = "application/x-quenda-project";
inline constexpr std::string_view kMimePackageFile = "quenda.xml";

// "quenda-dev" in the dev scope, "quenda" in the others.
std::string_view url_scheme(execution_scope::ExecutionScope scope);

// The scheme's desktop entry ("<scheme>.desktop"): it opens links of the scheme and project
// files with the executable, started with the defaults of the program's own children that
// this process's environment lacks or has with their own values.
std::string desktop_entry(std::string_view scheme, std::string_view executable);

// Writes the desktop entry, then the MIME package; the first write that fails ends the
// registration with its error.
base::Status register_file_and_protocol();

}  // namespace quenda::process::main
