#include "process/main/runtime/actors/asset/asset_handler.hpp"

#include "util/paths.hpp"

#include <quenda/base/utf8.hpp>
#include <quenda/rt/runtime.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

namespace quenda::process::main::runtime::actors::asset {
namespace {

namespace fs = std::filesystem;
using quenda::window::ResourceError;
using quenda::window::ResourceResponse;
using quenda::window::ResourceResult;

struct ContentType {
    std::string_view extension;
    std::string_view type;
};
constexpr std::array kContentTypes{
    ContentType{"js", "application/javascript"}, ContentType{"png", "image/png"},
    ContentType{"jpg", "image/jpeg"},            ContentType{"jpeg", "image/jpeg"},
    ContentType{"gif", "image/gif"},             ContentType{"svg", "image/svg+xml"},
    ContentType{"ico", "image/x-icon"},          ContentType{"webp", "image/webp"},
    ContentType{"css", "text/css"},              ContentType{"txt", "text/plain"},
    ContentType{"html", "text/html"},            ContentType{"json", "application/json"},
    ContentType{"ttf", "font/ttf"},              ContentType{"woff", "font/woff"},
    ContentType{"woff2", "font/woff2"},
};
constexpr std::string_view kOctetStream = "application/octet-stream";

AssetsDirectory or_default(AssetsDirectory directory) {
    if (directory) return directory;
    return [] { return util::paths::assets_directory(); };
}

enum class Probe : std::uint8_t { Missing, NotAFile, File };

Probe probe(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return Probe::Missing;
    return fs::is_regular_file(status) ? Probe::File : Probe::NotAFile;
}

base::Result<std::vector<std::uint8_t>> read_blocking(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::fail(std::strerror(errno));
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return base::fail(std::strerror(errno));
    return bytes;
}

}  // namespace

base::Status validate_asset_name(std::string_view name) {
    if (name.empty()) return base::fail("Asset name cannot be empty");
    if (name.find("..") != std::string_view::npos)
        return base::fail("Asset name cannot contain '..' for security reasons");
    if (name.find_first_of("/\\") != std::string_view::npos) return base::fail("Asset name cannot contain path separators");
    if (name.front() == '.') return base::fail("Asset name cannot start with '.'");
    return {};
}

std::string_view asset_content_type(const fs::path& path) {
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return kOctetStream;
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    if (extension.size() < 2 || extension.size() > 5 || !base::is_valid_utf8(extension)) return kOctetStream;
    for (const ContentType& row : kContentTypes)
        if (row.extension == extension) return row.type;
    return kOctetStream;
}

bool starts_with_components(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

rt::Task<base::Result<std::vector<std::uint8_t>>> read_file_bytes(fs::path path) {
    auto job = rt::spawn_blocking([path = std::move(path)] { return read_blocking(path); });
    auto joined = co_await std::move(job);
    if (!joined) co_return base::fail(joined.error().to_error());
    co_return std::move(*joined);
}

rt::Task<base::Result<std::optional<fs::path>>> resolve_asset_path(std::string name, AssetsDirectory assets_directory) {
    if (auto valid = validate_asset_name(name); !valid) co_return std::unexpected(std::move(valid.error()));
    auto folder = or_default(std::move(assets_directory))();
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    fs::path path = *folder / name;
    if (probe(path) != Probe::File) co_return std::optional<fs::path>();
    if (!starts_with_components(path, *folder)) co_return base::fail("Asset path traversal detected");
    co_return std::optional<fs::path>(std::move(path));
}

AssetRequestHandler::AssetRequestHandler(AssetsDirectory assets_directory)
    : assets_directory_(or_default(std::move(assets_directory))) {}

bool AssetRequestHandler::can_handle(const quenda::window::ResourceRequest& request) const {
    return request.tag == kAssetRequest;
}

rt::Task<ResourceResult<ResourceResponse>> AssetRequestHandler::handle(quenda::window::ResourceRequest request) const {
    if (request.tag != kAssetRequest)
        co_return std::unexpected(ResourceError::bad_request("Unhandled service request: " + request.tag));
    if (request.parts.empty()) co_return std::unexpected(ResourceError::bad_request("Missing asset name parameter"));
    const std::string& name = request.parts.front();
    if (auto valid = validate_asset_name(name); !valid)
        co_return std::unexpected(ResourceError::bad_request("Invalid asset name: " + valid.error().message()));
    auto folder = assets_directory_();
    if (!folder)
        co_return std::unexpected(ResourceError::not_found("Assets directory not found: " + folder.error().message()));
    fs::path path = *folder / name;
    switch (probe(path)) {
    case Probe::Missing: co_return std::unexpected(ResourceError::not_found("Asset not found: " + name));
    case Probe::NotAFile: co_return std::unexpected(ResourceError::bad_request("Asset is not a file: " + name));
    case Probe::File: break;
    }
    if (!starts_with_components(path, *folder))
        co_return std::unexpected(ResourceError::bad_request("Asset path traversal detected"));
    auto reading = read_file_bytes(path);
    auto bytes = co_await std::move(reading);
    if (!bytes) co_return std::unexpected(ResourceError::other(base::Error("Failed to read asset: " + bytes.error().message())));
    co_return ResourceResponse{std::string(asset_content_type(path)), {quenda::window::ResourceBody::Bytes{std::move(*bytes)}}};
}

}  // namespace quenda::process::main::runtime::actors::asset
