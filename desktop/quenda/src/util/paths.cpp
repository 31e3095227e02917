#include "util/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <quenda/base/move_aside.hpp>
#include <quenda/base/quoted.hpp>
#include <quenda/base/write_access.hpp>
#include <quenda/log/log.hpp>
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

// The data folder and its own folders get mode 0700 whatever the umask (the user's account,
// settings and logs are inside), also when an earlier run left them wider. Best effort: a
// folder that cannot be changed is still handed out. Whether its mode was changed: a file
// system may answer chmod and keep its mode (an NTFS drive's folders stay 0777).
bool restrict_to_owner(const path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
    if ((st.st_mode & 07777) == 0700 || ::chmod(dir.c_str(), 0700) != 0) return false;
    return ::lstat(dir.c_str(), &st) == 0 && (st.st_mode & 07777) == 0700;
}

base::Error creation_failure(std::string_view what, const path& dir, int code) {
    return base::Error(fmt::format("Failed to create {} directory: {}", what, base::quoted_path(dir)),
                       base::os_error(code));
}

// A folder as the umask makes it. The failure names the folder quoted, or as it is when
// `plain_path` (the fixed text of the default projects folder).
Result<path> ensure_folder(Result<path> parent, std::string_view name, std::string_view what,
                           bool plain_path = false) {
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
    return dir;
}

// While a process starts, before its logger is up, the error lines go here instead.
thread_local std::vector<std::string>* t_deferred_errors = nullptr;

void report_error(std::string line) {
    if (t_deferred_errors != nullptr) {
        t_deferred_errors->push_back(std::move(line));
        return;
    }
    QLOG_ERROR(kLogTarget, "{}", line);
}

// Why an entry is no folder of the user's own, or nothing when it is one.
const char* not_own_folder(const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return "not a directory";
    if (st.st_uid != ::getuid()) return "not owned by the current user";
    return nullptr;
}

// The data folder's words for what stopped its way: the entry, and what to change.
std::string data_folder_hazard(const Way& found) {
    const std::string at = base::quoted_path(found.hazard_at);
    switch (found.hazard) {
        case Way::Hazard::OthersFolder:
            return fmt::format("the folder {} on its way belongs to another user; use a folder outside it", at);
        case Way::Hazard::OpenFolder:
            return fmt::format("the folder {} on its way is writable by others; make it 0755 or set its sticky bit", at);
        case Way::Hazard::OthersLink:
            return fmt::format("the link {} on its way belongs to another user; remove it", at);
        case Way::Hazard::None:
            break;
    }
    return {};
}

// Why a real folder fails the data folder's test, or nothing: it must be a folder of the
// user's own that no one else may write to (who could, could plant any entry in it), or that
// no one else can reach (a drive whose folders all show 0777, below a folder only the user
// may enter).
std::optional<std::string> refused_folder(const Way& found) {
    if (!S_ISDIR(found.st.st_mode)) return "it is not a directory";
    if (found.st.st_uid != ::getuid()) return "it is not owned by the current user; make it yours or use another folder";
    if (!found.out_of_reach && base::others_may_write(found.real, found.st)) return "it is writable by others; make it 0700";
    return std::nullopt;
}

// A folder that passed the test is made the user's alone: one the others may only read is
// narrowed quietly, one the user's private group may write to with an error line, once a
// process (the folder is tested at every call, and a file system may keep its mode whatever
// chmod says) and only when it was narrowed.
void take_folder(const path& dir, const struct stat& st, std::string_view what) {
    if (!restrict_to_owner(dir) || (st.st_mode & S_IWGRP) == 0) return;
    static std::mutex mutex;
    static std::set<path> reported;
    {
        std::lock_guard lock(mutex);
        if (!reported.insert(dir).second) return;
    }
    report_error(fmt::format("The {} directory {} was writable by its group: narrowed it to 0700", what,
                             base::quoted_path(dir)));
}

// Why a followed path fails the data folder's test, or nothing when its real folder passes.
std::optional<std::string> refusal_of(const Way& found) {
    if (found.hazard != Way::Hazard::None) return data_folder_hazard(found);
    return refused_folder(found);
}

// Renames the entry (a link as a link) to the first free "<name>.moved-aside-<n>" beside it:
// the new name, or the errno of the failure (ENOENT: the entry went meanwhile).
std::variant<path, int> move_aside(const path& dir) {
    auto moved = base::move_aside(AT_FDCWD, dir.native());
    if (const int* error = std::get_if<int>(&moved)) return *error;
    return path(std::move(std::get<std::string>(moved)));
}

// A folder of the data folder that only the user may enter. A link the user put there is
// taken by its real folder, as it is, when that passes the data folder's test; whatever else is at its
// name (any other link, never followed, a file, someone else's folder) is moved aside and the
// folder made anew. Two processes that start together may both find the same wrong entry, or
// both make the folder: each looks again at what is there after its step.
Result<path> ensure_private_folder(Result<path> parent, std::string_view name, std::string_view what) {
    if (!parent) return parent;
    const path dir = *parent / std::string(name);
    constexpr int kAttempts = 4;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0) {
            if (errno != ENOENT) return std::unexpected(creation_failure(what, dir, errno));
            if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
                return std::unexpected(creation_failure(what, dir, errno));
            }
            continue;
        }
        std::string wrong;
        std::string because;
        if (S_ISLNK(st.st_mode)) {
            const Way found = follow_way(dir);
            std::string why;
            if (found.error != 0) {
                why = "it leads to no folder: " + base::os_error(found.error).message();
            } else if (auto refused = refusal_of(found)) {
                why = found.hazard == Way::Hazard::None ? base::quoted_path(found.real) + ": " + *refused : *refused;
            } else {
                // The user's own folder elsewhere (models on another disk that others read):
                // used as it is, not narrowed.
                return found.real;
            }
            wrong = "a link";
            because = " (" + why + ")";
        } else if (const char* why = not_own_folder(st)) {
            wrong = why;
        } else {
            restrict_to_owner(dir);
            return dir;
        }
        auto aside = move_aside(dir);
        if (const int* error = std::get_if<int>(&aside)) {
            if (*error == ENOENT) continue;
            return std::unexpected(creation_failure(what, dir, *error));
        }
        report_error(fmt::format("The {} directory {} was {}: moved it aside to {} and made a new one{}", what,
                                 base::quoted_path(dir), wrong, base::quoted_path(std::get<path>(aside)), because));
    }
    return std::unexpected(creation_failure(what, dir, EEXIST));
}

// The data folder as resolved the first time it was asked for: the folder its path named
// then, by its real path, so that a link put in its place later changes nothing.
struct ResolvedDataFolder {
    path named;
    path real;
};

std::mutex& resolved_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<ResolvedDataFolder>& resolved_data_folder() {
    static std::optional<ResolvedDataFolder> resolved;
    return resolved;
}

// The real folder the followed path leads to when it passes the data folder's test, or the
// refusal that names the folder and what to change.
Result<path> checked_data_folder(const path& named, const Way& found) {
    if (found.error != 0) return std::unexpected(creation_failure("runtime", named, found.error));
    if (auto why = refusal_of(found)) {
        // A folder on the way names itself; the end is shown by its real path.
        const bool at_the_end = found.hazard == Way::Hazard::None;
        std::string shown = base::quoted_path(at_the_end ? found.real : named);
        if (at_the_end && found.real != named) shown += " (reached through " + base::quoted_path(named) + ")";
        return base::fail(fmt::format("Refusing to use the runtime directory {}: {}", shown, *why));
    }
    take_folder(found.real, found.st, "runtime");
    return found.real;
}

Result<path> checked_data_folder(const path& named) { return checked_data_folder(named, follow_way(named)); }

// The data folder, made first when it is missing. The walk stops at the first missing name
// having found every folder up to it safe, so what is made cannot be led elsewhere by another
// user; a refusal on the way makes nothing. The missing folders on the way are made no wider
// than 0755 whatever the umask, so that the program's own folders pass the test on the way.
Result<path> resolve_data_folder(const path& dir) {
    Way found = follow_way(dir);
    if (found.error == ENOENT) {
        path at;
        for (const auto& part : dir.parent_path()) {
            at /= part;
            if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) break;
        }
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(creation_failure("runtime", dir, errno));
        }
        found = follow_way(dir);
    }
    return checked_data_folder(dir, found);
}

}  // namespace

Result<path> runtime_directory() {
    auto base_dir = local_app_data();
    if (!base_dir) return base::fail("Failed to obtain the runtime directory for the current user.");
    const path dir = *base_dir / "quenda";
    std::lock_guard lock(resolved_mutex());
    auto& resolved = resolved_data_folder();
    if (resolved && resolved->named == dir) {
        // The same folder while it still passes, where it was; resolved anew, under the same
        // test, once it is gone (removed or swapped while the program runs) or fails it.
        auto again = checked_data_folder(resolved->real);
        if (again && *again == resolved->real) return again;
    }
    auto real = resolve_data_folder(dir);
    if (!real) return real;
    resolved = ResolvedDataFolder{dir, *real};
    return real;
}

Result<path> ipc_directory() { return ensure_private_folder(runtime_directory(), "ipc", "IPC"); }
Result<path> temp_directory() { return ensure_private_folder(runtime_directory(), "temp", "temp"); }
Result<path> log_directory() { return ensure_private_folder(runtime_directory(), "logs", "log"); }
Result<path> modules_directory() { return ensure_private_folder(runtime_directory(), "modules", "modules"); }

Result<path> log_directory_before_logging(std::vector<std::string>& error_lines) {
    t_deferred_errors = &error_lines;
    auto dir = log_directory();
    t_deferred_errors = nullptr;
    return dir;
}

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

Result<path> default_projects_directory_path() {
    auto h = home();
    if (!h) return base::fail("Failed to obtain the home directory for the current user.");
    return *h / "Quenda Projects";
}

Result<path> default_projects_directory() {
    auto h = home();
    if (!h) return base::fail("Failed to obtain the home directory for the current user.");
    return ensure_folder(*h, "Quenda Projects", "default projects", true);
}

}  // namespace quenda::util::paths
