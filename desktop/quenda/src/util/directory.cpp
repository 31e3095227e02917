#include "util/directory.hpp"

#include <quenda/base/uuid.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <random>

namespace quenda::util::directory {
namespace {

bool is_forbidden(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x1F) return true;
    switch (c) {
        case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*': return true;
        default: return false;
    }
}

bool taken(const std::filesystem::path& p) {
    std::error_code ec;
    auto st = std::filesystem::symlink_status(p, ec);
    return !ec && st.type() != std::filesystem::file_type::not_found;
}

std::string local_timestamp() {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
    return stamp;
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name)
        if (!is_forbidden(c)) out.push_back(c);
    const auto first = out.find_first_not_of(". ");
    if (first == std::string::npos) return {};
    const auto last = out.find_last_not_of(". ");
    return out.substr(first, last - first + 1);
}

std::string sanitize_directory_name(std::string_view name) {
    std::string out = sanitize_file_name(name);
    for (char& c : out)
        if (c == ' ') c = '_';
    return out;
}

base::Result<std::filesystem::path> unique_directory(const std::filesystem::path& parent, std::string_view name) {
    const std::string base_name = sanitize_directory_name(name);
    auto candidate = parent / base_name;
    if (!taken(candidate)) return candidate;
    candidate = parent / (base_name + "_" + sanitize_directory_name(local_timestamp()));
    if (!taken(candidate)) return candidate;
    thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<int> dist(1, 9999);
    for (int i = 0; i < 100; ++i) {
        candidate = parent / (base_name + "_" + sanitize_directory_name(std::to_string(dist(rng))));
        if (!taken(candidate)) return candidate;
    }
    return base::fail("failed to find unique dir");
}

bool has_entry(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

TemporaryFolder::TemporaryFolder(const std::filesystem::path& final_dir)
    : path(final_dir.parent_path() / ("." + final_dir.filename().string() + "." + base::new_uuid_v4().substr(0, 8))) {}

TemporaryFolder::~TemporaryFolder() {
    if (!made || kept) return;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

base::Status TemporaryFolder::create() {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(base::os_error(ec.value()));
    if (::mkdir(path.c_str(), 0777) != 0) return std::unexpected(base::last_os_error());
    made = true;
    return {};
}

base::Status TemporaryFolder::keep_as(const std::filesystem::path& target) {
    if (const int error = place_without_replacing(path, target); error != 0)
        return std::unexpected(base::os_error(error));
    kept = true;
    return {};
}

}  // namespace quenda::util::directory
