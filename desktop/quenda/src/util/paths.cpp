#include "util/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include <quenda/base/quoted.hpp>
#include <quenda/platform/process.hpp>

namespace quenda::util::paths {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return fs::path(value);
}

std::optional<fs::path> home() { return env_path("HOME"); }

std::optional<fs::path> local_app_data() {
    if (auto p = env_path("XDG_DATA_HOME")) return p;
    if (auto h = home()) return *h / ".local" / "share";
    return std::nullopt;
}

std::optional<fs::path> cache_home() {
    if (auto p = env_path("XDG_CACHE_HOME")) return p;
    if (auto h = home()) return *h / ".cache";
    return std::nullopt;
}

// A folder as the XDG user-dirs file names it under `key` ("$HOME/..." or an absolute path).
std::optional<fs::path> user_dir(const fs::path& home, std::string_view key) {
    fs::path config = env_path("XDG_CONFIG_HOME").value_or(home / ".config");
    std::ifstream in(config / "user-dirs.dirs");
    const std::string prefix = std::string(key) + "=\"";
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with(prefix) || line.size() < prefix.size() + 1 || line.back() != '"') continue;
        std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        if (value.starts_with("$HOME/")) return home / value.substr(6);
        if (value.starts_with("/")) return fs::path(value);
    }
    return std::nullopt;
}

// The documents folder of the user-dirs file, else the home folder.
std::optional<fs::path> documents() {
    auto h = home();
    if (!h) return std::nullopt;
    return user_dir(*h, "XDG_DOCUMENTS_DIR").value_or(*h);
}

// Whether the entry's metadata can be read; links are followed, so a dangling link counts
// as missing (its folder then fails to be created instead of being handed out).
bool exists_any(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

enum class Access {
    Shared,  // as the umask makes it
    Owner,   // mode 0700, whatever the umask: the user's account, settings and logs are inside
};

// A folder of the user's own (not a link) whose mode lets others in gets 0700. Best effort:
// a folder that cannot be changed is still handed out, as it was before.
void restrict_to_owner(const path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return;
    if ((st.st_mode & 07777) != 0700) (void)::chmod(dir.c_str(), 0700);
}

// The failure names the folder quoted, or as it is when `plain_path` (the fixed text of the
// default projects folder).
Result<path> ensure_folder(Result<path> parent, std::string_view name, std::string_view what,
                           bool plain_path = false, Access access = Access::Shared) {
    if (!parent) return parent;
    path dir = *parent / std::string(name);
    if (!exists_any(dir)) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec && !fs::is_directory(dir)) {
            return base::fail(fmt::format("Failed to create {} directory: {}", what,
                                          plain_path ? dir.string() : base::quoted_path(dir)),
                              base::os_error(ec.value()));
        }
    }
    if (access == Access::Owner) restrict_to_owner(dir);
    return dir;
}

Result<path> ensure_private_folder(Result<path> parent, std::string_view name, std::string_view what) {
    return ensure_folder(std::move(parent), name, what, false, Access::Owner);
}

}  // namespace

Result<path> runtime_directory() {
    auto base_dir = local_app_data();
    if (!base_dir) return base::fail("Failed to obtain the runtime directory for the current user.");
    return ensure_private_folder(*base_dir, "quenda", "runtime");
}

Result<path> ipc_directory() { return ensure_private_folder(runtime_directory(), "ipc", "IPC"); }
Result<path> temp_directory() { return ensure_private_folder(runtime_directory(), "temp", "temp"); }
Result<path> log_directory() { return ensure_private_folder(runtime_directory(), "logs", "log"); }
Result<path> modules_directory() { return ensure_private_folder(runtime_directory(), "modules", "modules"); }

Result<path> videos_directory() {
    auto h = home();
    if (!h) return base::fail("Failed to obtain the default video directory for the current user.");
    return user_dir(*h, "XDG_VIDEOS_DIR").value_or(*h / "Videos");
}

Result<path> cache_directory() {
    auto base_dir = cache_home();
    if (!base_dir) return base::fail("Failed to obtain the cache directory for the current user.");
    return ensure_folder(*base_dir, "quenda", "cache");
}

static Result<path> in_runtime(std::string_view file) {
    auto dir = runtime_directory();
    if (!dir) return dir;
    return *dir / std::string(file);
}

Result<path> activity_database_path() { return in_runtime("activity.db"); }
Result<path> settings_database_path() { return in_runtime("settings.db"); }
Result<path> account_database_path() { return in_runtime("account.db"); }

static Result<path> user_data_directory() {
    auto base_dir = local_app_data();
    if (!base_dir) return base::fail("Failed to obtain the data directory for the current user.");
    return *base_dir;
}

Result<path> desktop_applications_directory() {
    return ensure_folder(user_data_directory(), "applications", "desktop applications");
}
Result<path> mime_packages_directory() {
    return ensure_folder(ensure_folder(user_data_directory(), "mime", "MIME"), "packages", "MIME packages");
}

Result<path> diagnostics_archive_path_at(std::chrono::system_clock::time_point now) {
    auto docs = documents();
    if (!docs) return base::fail("Failed to obtain the documents directory for the current user.");
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &utc);
    return *docs / (std::string("quenda-diagnostics-") + stamp + ".zip");
}

Result<path> diagnostics_archive_path() { return diagnostics_archive_path_at(std::chrono::system_clock::now()); }

static Result<path> entry_in(const path& folder, std::string_view name, std::string_view not_found) {
    path p = folder / std::string(name);
    if (!exists_any(p)) return base::fail(std::string(not_found) + base::quoted_path(p));
    return p;
}

Result<path> resources_directory() {
    auto exe = platform::current_executable();
    if (!exe) return exe;
    if (!exe->has_parent_path()) return base::fail("Failed to get parent directory");
    return exe->parent_path() / "resources";
}

static Result<path> resources_entry(std::string_view name, std::string_view not_found) {
    auto resources = resources_directory();
    if (!resources) return resources;
    return entry_in(*resources, name, not_found);
}

Result<path> resource_path(std::string_view name) { return resources_entry(name, "Resource not found: "); }

Result<path> resource_path_in(const path& resources, std::string_view name) {
    return entry_in(resources, name, "Resource not found: ");
}
Result<path> assets_directory() { return resources_entry("assets", "Assets directory not found: "); }

Result<path> default_projects_directory() {
    auto h = home();
    if (!h) return base::fail("Failed to obtain the home directory for the current user.");
    return ensure_folder(*h, "Quenda Projects", "default projects", true);
}

}  // namespace quenda::util::paths
