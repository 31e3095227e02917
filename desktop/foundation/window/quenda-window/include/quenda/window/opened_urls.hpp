#pragma once

// What the loop does with URLs the system asks the program to open: its own links become
// deep links, local file URLs files to open.

#include <quenda/window/requests.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::window {

// A "file" URL without a host (or with "localhost") as its percent-decoded path; nothing for
// any other URL.
std::optional<std::filesystem::path> file_url_to_path(std::string_view url);

// In order: "quenda" and "quenda-dev" URLs give DeepLinkRequested, existing files
// OpenFileRequested; the rest are logged and skipped.
void handle_opened_urls(const std::vector<std::string>& urls, const std::function<void(ManagerEvent)>& send);

}  // namespace quenda::window
