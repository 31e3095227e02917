#pragma once

// The page's "asset" service: serves one file of the program's assets folder by name, and the
// same lookup for other actors. The name is always a single file name inside the folder.

#include <quenda/base/error.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/window/resource.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::process::main::runtime::actors::asset {

inline constexpr std::string_view kAssetRequest = "asset";

// Where the assets folder is; the program's own by default, a test's folder otherwise.
using AssetsDirectory = std::function<base::Result<std::filesystem::path>()>;

// The text of the first broken name rule.
[[nodiscard]] base::Status validate_asset_name(std::string_view name);
// By the extension, exactly (case-sensitive); "application/octet-stream" otherwise.
[[nodiscard]] std::string_view asset_content_type(const std::filesystem::path& path);
// Whether `path` lies under `folder`, compared component by component.
[[nodiscard]] bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& folder);
// The whole file, read on the blocking pool; the error carries the system's text.
[[nodiscard]] rt::Task<base::Result<std::vector<std::uint8_t>>> read_file_bytes(std::filesystem::path path);

// No path when there is no such file; an error for a bad name or a missing folder.
[[nodiscard]] rt::Task<base::Result<std::optional<std::filesystem::path>>> resolve_asset_path(
    std::string name, AssetsDirectory assets_directory = {});

class AssetRequestHandler : public quenda::window::ResourceHandler {
public:
    explicit AssetRequestHandler(AssetsDirectory assets_directory = {});

    [[nodiscard]] bool can_handle(const quenda::window::ResourceRequest& request) const override;
    [[nodiscard]] rt::Task<quenda::window::ResourceResult<quenda::window::ResourceResponse>> handle(
        quenda::window::ResourceRequest request) const override;

private:
    AssetsDirectory assets_directory_;
};

}  // namespace quenda::process::main::runtime::actors::asset
