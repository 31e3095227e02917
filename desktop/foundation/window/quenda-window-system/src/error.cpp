/*
 * Turns a platform error into text, either a readable sentence or a structured debug form. Both
 * forms branch on whether the error holds a creation message or an errno code, which strerror
 * explains.
 */
#include <quenda/window_system/error.hpp>

#include <cstring>
#include <filesystem>

#include <quenda/base/quoted.hpp>

namespace quenda::window_system {

std::string OsError::to_string() const {
    std::string text = "os error at " + file + ":" + std::to_string(line) + ": ";
    if (auto* creation = std::get_if<CreationError>(&error)) {
        text += creation->text;
    } else {
        // Code 2, for example, reads "No such file or directory (os error 2)" on Linux.
        const int code = std::get<IoError>(error).code;
        text += std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
    }
    return text;
}

std::string OsError::debug_text() const {
    std::string text = "OsError { line: " + std::to_string(line) + ", file: " + base::quoted_path(file) + ", error: ";
    if (auto* creation = std::get_if<CreationError>(&error)) {
        text += "CreationError(" + base::quoted_path(creation->text) + ")";
    } else {
        const int code = std::get<IoError>(error).code;
        text += "IoError(Os { code: " + std::to_string(code) + ", message: " + base::quoted_path(std::strerror(code)) + " })";
    }
    return text + " }";
}

// Only the last path component is kept, so "a/b/icon.cpp" is stored as "icon.cpp" and messages
// don't depend on the build directory.
OsError os_error(PlatformError error, const std::source_location& where) {
    return OsError{where.line(), std::filesystem::path(where.file_name()).filename().string(), std::move(error)};
}

}  // namespace quenda::window_system
