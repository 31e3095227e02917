#include "util/paths.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <quenda/base/move_aside.hpp>
#include <quenda/base/quoted.hpp>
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
// folder that cannot be changed is still handed out. Whether its mode was changed.
bool restrict_to_owner(const path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
    return (st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) == 0;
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

// One entry of the account or group database by a reentrant lookup, with a buffer that grows
// until the entry fits; what `read` takes of it, or nothing when there is no such entry.
template <typename Entry, typename Lookup, typename Read>
auto read_entry(Lookup lookup, Read read) -> std::optional<decltype(read(std::declval<const Entry&>()))> {
    constexpr std::size_t kLargest = 1 << 20;
    std::vector<char> buffer(1024);
    for (;;) {
        Entry entry{};
        Entry* found = nullptr;
        const int error = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < kLargest) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr) return std::nullopt;
        return read(*found);
    }
}

// Whether the group is the user's private group, whose write permission lets no one else
// write: it bears the user's name, no entry of its id (a group may have several names) lists
// another member, and it is no other account's primary group (the group of its own a Debian
// account has, which its umask 002 lets write).
bool read_private_group(gid_t gid) {
    const uid_t uid = ::getuid();
    const auto user = read_entry<passwd>(
        [uid](passwd* entry, char* buffer, std::size_t size, passwd** found) {
            return ::getpwuid_r(uid, entry, buffer, size, found);
        },
        [](const passwd& entry) { return std::string(entry.pw_name); });
    if (!user) return false;
    const auto named = read_entry<group>(
        [gid](group* entry, char* buffer, std::size_t size, group** found) {
            return ::getgrgid_r(gid, entry, buffer, size, found);
        },
        [&user](const group& entry) { return *user == entry.gr_name; });
    if (!named.value_or(false)) return false;
    // Only a group named like the user gets here, and the first other member ends each scan.
    bool others = false;
    ::setgrent();
    while (const group* entry = ::getgrent()) {
        if (entry->gr_gid != gid) continue;
        for (char** member = entry->gr_mem; *member != nullptr && !others; ++member) others = *user != *member;
        if (others) break;
    }
    ::endgrent();
    if (others) return false;
    ::setpwent();
    while (const passwd* account = ::getpwent()) {
        if (account->pw_gid == gid && account->pw_uid != uid) {
            others = true;
            break;
        }
    }
    ::endpwent();
    return !others;
}

// read_private_group, once a process for each group: every look for the data folder asks it
// for each group-writable folder on the way, and the scans of the account and group databases
// may cross a directory service. Only root can change the answer.
bool is_private_group(gid_t gid) {
    // Also the one position in the account and group databases that the scans move.
    static std::mutex mutex;
    static std::map<gid_t, bool> known;
    std::lock_guard lock(mutex);
    if (const auto found = known.find(gid); found != known.end()) return found->second;
    const bool answer = read_private_group(gid);
    known.emplace(gid, answer);
    return answer;
}

struct AclEntry {
    unsigned tag;
    unsigned perm;
    std::uint32_t id;
};

// The entry's access ACL as the kernel stores it (a header, then tag, permissions and id per
// entry, little-endian), read from the entry itself, a link not followed: nothing when it has
// none beyond its mode bits (or its file system keeps none); an empty list when one is there
// but cannot be read as one (who may write is then unknown).
std::optional<std::vector<AclEntry>> access_acl(const path& entry) {
    std::vector<unsigned char> bytes(4 + 8 * 16);
    ssize_t size = -1;
    for (;;) {
        size = ::lgetxattr(entry.c_str(), "system.posix_acl_access", bytes.data(), bytes.size());
        if (size >= 0) break;
        if (errno == ERANGE) {
            const ssize_t needed = ::lgetxattr(entry.c_str(), "system.posix_acl_access", nullptr, 0);
            bytes.resize(needed > 0 ? static_cast<std::size_t>(needed) : bytes.size() * 2);
            continue;
        }
        if (errno == ENODATA || errno == ENOTSUP || errno == ENOSYS) return std::nullopt;
        return std::vector<AclEntry>{};
    }
    const auto le = [&bytes](std::size_t at, int width) {
        std::uint32_t value = 0;
        for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
        return value;
    };
    const auto length = static_cast<std::size_t>(size);
    constexpr std::size_t kHeader = sizeof(posix_acl_xattr_header);
    constexpr std::size_t kEntry = sizeof(posix_acl_xattr_entry);
    if (length < kHeader || (length - kHeader) % kEntry != 0 || le(0, 4) != POSIX_ACL_XATTR_VERSION) {
        return std::vector<AclEntry>{};
    }
    std::vector<AclEntry> entries;
    for (std::size_t at = kHeader; at < length; at += kEntry) {
        entries.push_back({le(at, 2), le(at + 2, 2), le(at + 4, 4)});
    }
    return entries;
}

// Whether anyone but the entry's owner may write to it. An access ACL decides for its group
// class: a named user other than the user, a named group, or the owning group, whose write
// permission its mask lets through, writes, unless that group is the user's private group.
// (Its default ACL only gives new entries theirs, and what the program makes it makes 0700.)
bool writable_by_others(const path& entry, const struct stat& st) {
    if ((st.st_mode & S_IWOTH) != 0) return true;
    const auto acl = access_acl(entry);
    if (!acl) return (st.st_mode & S_IWGRP) != 0 && !is_private_group(st.st_gid);
    if (acl->empty()) return true;
    unsigned mask = ACL_READ | ACL_WRITE | ACL_EXECUTE;
    for (const AclEntry& e : *acl) {
        if (e.tag == ACL_MASK) mask = e.perm;
    }
    for (const AclEntry& e : *acl) {
        if ((e.perm & mask & ACL_WRITE) == 0) continue;
        if (e.tag == ACL_USER && e.id != ::getuid()) return true;
        if (e.tag == ACL_GROUP && !is_private_group(e.id)) return true;
        if (e.tag == ACL_GROUP_OBJ && !is_private_group(st.st_gid)) return true;
    }
    return false;
}

// Why another user could change the entries of a folder that a name is looked up in on the
// way to a data folder (and so put any folder or link at that name), or nothing: it must be
// root's or the user's, and writable by no one else unless its sticky bit keeps the others
// off the entries they do not own (as /tmp's).
std::optional<std::string> unsafe_on_the_way(const path& folder, const struct stat& st) {
    if (st.st_uid != 0 && st.st_uid != ::getuid()) {
        return fmt::format("the folder {} on its way belongs to another user; use a folder outside it",
                           base::quoted_path(folder));
    }
    if ((st.st_mode & S_ISVTX) == 0 && writable_by_others(folder, st)) {
        return fmt::format("the folder {} on its way is writable by others; make it 0755 or set its sticky bit",
                           base::quoted_path(folder));
    }
    return std::nullopt;
}

using Walk = Way;

// Follows the path and checks every folder a name is looked up in (see unsafe_on_the_way) and
// every link met, which must be root's or the user's: who owns a link may put another there.
Walk walk(const path& named) {
    constexpr int kMaxLinks = 40;
    Walk out;
    std::deque<std::string> names;
    const auto put_first = [&names](const path& p) {
        std::vector<std::string> parts;
        for (const auto& part : p.relative_path()) parts.push_back(part.string());
        names.insert(names.begin(), parts.begin(), parts.end());
    };
    put_first(named);
    path at = "/";
    int links = 0;
    while (!names.empty()) {
        const std::string name = std::move(names.front());
        names.pop_front();
        if (name.empty() || name == ".") continue;
        // `at` holds no link, so its parent is the real one.
        if (name == "..") {
            at = at.parent_path();
            continue;
        }
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            out.error = errno;
            return out;
        }
        if (auto why = unsafe_on_the_way(at, st)) {
            out.refusal = std::move(*why);
            return out;
        }
        const path next = at / name;
        if (::lstat(next.c_str(), &st) != 0) {
            out.error = errno;
            return out;
        }
        if (!S_ISLNK(st.st_mode)) {
            if (!names.empty() && !S_ISDIR(st.st_mode)) {
                out.error = ENOTDIR;
                return out;
            }
            at = next;
            continue;
        }
        if (st.st_uid != 0 && st.st_uid != ::getuid()) {
            out.refusal = fmt::format("the link {} on its way belongs to another user; remove it",
                                      base::quoted_path(next));
            return out;
        }
        std::error_code ec;
        const path target = fs::read_symlink(next, ec);
        if (ec) {
            out.error = ec.value();
            return out;
        }
        if (++links > kMaxLinks) {
            out.error = ELOOP;
            return out;
        }
        if (target.is_absolute()) at = "/";
        put_first(target);
    }
    if (::lstat(at.c_str(), &out.st) != 0) {
        out.error = errno;
        return out;
    }
    out.real = at;
    return out;
}

// Why a real folder fails the data folder's test, or nothing: it must be a folder of the
// user's own that no one else may write to (who could, could plant any entry in it).
std::optional<std::string> refused_folder(const path& dir, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return "it is not a directory";
    if (st.st_uid != ::getuid()) return "it is not owned by the current user; make it yours or use another folder";
    if (writable_by_others(dir, st)) return "it is writable by others; make it 0700";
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
std::optional<std::string> refusal_of(const Walk& found) {
    if (!found.refusal.empty()) return found.refusal;
    return refused_folder(found.real, found.st);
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
            const Walk found = walk(dir);
            std::string why;
            if (found.error != 0) {
                why = "it leads to no folder: " + base::os_error(found.error).message();
            } else if (auto refused = refusal_of(found)) {
                why = found.refusal.empty() ? base::quoted_path(found.real) + ": " + *refused : *refused;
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
Result<path> checked_data_folder(const path& named, const Walk& found) {
    if (found.error != 0) return std::unexpected(creation_failure("runtime", named, found.error));
    if (auto why = refusal_of(found)) {
        // A folder on the way names itself; the end is shown by its real path.
        std::string shown = base::quoted_path(found.refusal.empty() ? found.real : named);
        if (found.refusal.empty() && found.real != named) shown += " (reached through " + base::quoted_path(named) + ")";
        return base::fail(fmt::format("Refusing to use the runtime directory {}: {}", shown, *why));
    }
    take_folder(found.real, found.st, "runtime");
    return found.real;
}

Result<path> checked_data_folder(const path& named) { return checked_data_folder(named, walk(named)); }

// The data folder, made first when it is missing. The walk stops at the first missing name
// having found every folder up to it safe, so what is made cannot be led elsewhere by another
// user; a refusal on the way makes nothing. The missing folders on the way are made no wider
// than 0755 whatever the umask, so that the program's own folders pass the test on the way.
Result<path> resolve_data_folder(const path& dir) {
    Walk found = walk(dir);
    if (found.error == ENOENT) {
        path at;
        for (const auto& part : dir.parent_path()) {
            at /= part;
            if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) break;
        }
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(creation_failure("runtime", dir, errno));
        }
        found = walk(dir);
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

Way follow_way(const path& absolute) { return walk(absolute); }
bool others_may_write(const path& entry, const struct stat& st) { return writable_by_others(entry, st); }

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

Result<path> default_projects_directory() {
    auto h = home();
    if (!h) return base::fail("Failed to obtain the home directory for the current user.");
    return ensure_folder(*h, "Quenda Projects", "default projects", true);
}

}  // namespace quenda::util::paths
