#pragma once

// File URLs of absolute paths, as a URL library writes them: each component UTF-8 encoded
// and percent-encoded with the path-segment set.

#include <quenda/base/error.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quenda::export_timeline {

// An absolute path taken apart: a drive letter ("C:\..."), or a server and share
// ("\\server\share\..."), or neither (a Linux path), and the components below them.
struct FileUrlParts {
    std::optional<char> drive;
    std::optional<std::string> server;
    std::string share;  // with a server only
    std::vector<std::string> components;
};

// None when a component is not valid UTF-8 or the server name cannot be a host.
std::optional<std::string> file_url(const FileUrlParts& parts);

// The URL of an absolute local path; otherwise "Failed to convert media path to URL: " and
// the quoted path.
base::Result<std::string> path_to_file_url(const std::filesystem::path& path);

}  // namespace quenda::export_timeline
