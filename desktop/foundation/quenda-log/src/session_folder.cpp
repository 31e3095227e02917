#include <quenda/log/lines.hpp>
#include <quenda/log/session.hpp>
#include <quenda/log/session_folder.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include <quenda/base/files_at.hpp>
#include <quenda/base/move_aside.hpp>
#include <quenda/base/parse_int.hpp>
#include <quenda/base/quoted.hpp>
#include <quenda/base/way.hpp>
#include <quenda/base/write_access.hpp>

namespace quenda::log {
namespace {

namespace stdfs = std::filesystem;

// Close-on-exec always, as every descriptor of the program.
int open_retrying(int at, const char* name, int flags) {
    int fd;
    do {
        fd = ::openat(at, name, flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

const char* not_the_users(const struct stat& st) {
    return st.st_uid != ::getuid() ? "not owned by the current user" : nullptr;
}

// Why the open folder is not the user's alone, if it is not. Into a folder others may write
// to, anyone could have put anything; the user's private group is the user (sessions that
// older versions made at the umask, 0775 under umask 002, are sessions: they are only read
// or removed, never narrowed). A folder no other user can reach is no one else's to write to,
// whatever its mode says: on a drive whose folders all show 0777 (NTFS, FAT) below a folder
// only the user may enter, as the data folder's way is judged.
const char* not_the_users_alone(int fd, const struct stat& st) {
    if (const char* why = not_the_users(st)) return why;
    if (base::others_may_write(fd, st) && !base::out_of_others_reach(fd, st)) return "writable by others";
    return nullptr;
}

}  // namespace

base::Result<std::shared_ptr<FileHandle>> open_folder(const stdfs::path& path, bool follow, std::string_view missing) {
    const int fd = open_retrying(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        // A link at the name of a folder opened without following is no folder; say so
        // rather than speak of link loops.
        const int error = errno == ELOOP ? ENOTDIR : errno;
        if (error == ENOENT && !missing.empty()) return base::fail(std::string(missing));
        return base::fail(base::os_error(error));
    }
    return std::make_shared<FileHandle>(fd);
}

base::Result<FolderListing> FolderListing::open(const FileHandle& folder) {
    const int fd = open_retrying(folder.fd(), ".", O_RDONLY | O_DIRECTORY);
    if (fd < 0) return base::fail(base::last_os_error());
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int error = errno;
        ::close(fd);
        return base::fail(base::os_error(error));
    }
    return FolderListing(dir);
}

base::Result<std::optional<FolderEntry>> FolderListing::next() {
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir_.get());
        if (entry == nullptr) {
            if (errno != 0) return base::fail(base::last_os_error());
            return std::nullopt;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        FolderEntry out{std::string(name)};
        struct stat st {};
        if (::fstatat(::dirfd(dir_.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            out.mode = st.st_mode;
            out.owner = st.st_uid;
            out.size = st.st_size;
        }
        return out;
    }
}

base::Result<std::vector<FolderEntry>> list_folder(const FileHandle& folder) {
    auto listing = FolderListing::open(folder);
    if (!listing) return base::fail(listing.error());
    std::vector<FolderEntry> entries;
    for (;;) {
        auto entry = listing->next();
        if (!entry) return base::fail(entry.error());
        if (!*entry) return entries;
        entries.push_back(std::move(**entry));
    }
}

bool is_process_file_name(std::string_view name) {
    constexpr std::string_view kExtension = ".log";
    if (!name.ends_with(kExtension)) return false;
    name.remove_suffix(kExtension.size());
    const auto dash = name.find('-');
    return dash != std::string_view::npos && is_session_id_text(name.substr(0, dash)) &&
           is_session_id_text(name.substr(dash + 1));
}

bool is_process_file(int fd, std::string_view name) {
    if (!is_process_file_name(name)) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || not_the_users(st) != nullptr) return false;
    const auto pid = base::parse_int<std::uint32_t>(name.substr(0, name.find('-')));
    if (!pid) return false;
    // The header is a short line: the process's name and its id.
    std::string expected;
    std::array<char, 4096> start{};
    ssize_t n;
    do {
        n = ::pread(fd, start.data(), start.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    const std::string_view read(start.data(), static_cast<std::size_t>(n));
    const auto lf = read.find('\n');
    if (lf == std::string_view::npos) return false;
    auto header = read_log_header(read.substr(0, lf));
    if (!header || header->pid != *pid) return false;
    append_header_line(expected, *header);
    return expected == read.substr(0, lf + 1);
}

bool process_file_at(const FileHandle& session, const std::string& name) {
    if (!is_process_file_name(name)) return false;
    const int fd = base::open_unfollowed(session.fd(), name.c_str());
    if (fd < 0) return false;
    const FileHandle file(fd);
    return is_process_file(fd, name);
}

namespace {

// A process file whose process died between making it and writing its header: it holds
// nothing of anyone's.
bool empty_process_file(const FolderEntry& entry) { return entry.size == 0 && is_process_file_name(entry.name); }

}  // namespace

std::variant<std::vector<FolderEntry>, std::string> own_session_entries(const FileHandle& folder) {
    struct stat st {};
    if (::fstat(folder.fd(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string("not a directory");
    if (const char* why = not_the_users_alone(folder.fd(), st)) return std::string(why);
    auto entries = list_folder(folder);
    if (!entries) return std::string("not a log session (it cannot be read)");
    bool locked = false;
    for (const auto& entry : *entries) {
        const bool users_file = S_ISREG(entry.mode) && entry.owner == ::getuid();
        if (users_file && entry.name == kLockFileName) {
            // The program never writes into its lock.
            if (entry.size != 0) return std::string("not a log session of this program (its lock holds something)");
            locked = true;
        } else if (!users_file || !(empty_process_file(entry) || process_file_at(folder, entry.name))) {
            return std::string("not a log session of this program (it holds other entries)");
        }
    }
    // Every process that logs into a session makes its lock first.
    if (!locked) return std::string("not a log session of this program (it has no lock)");
    return std::move(*entries);
}

std::variant<std::shared_ptr<FileHandle>, std::string> open_session_to_read(const FileHandle& logs,
                                                                            const std::string& name) {
    struct stat st {};
    if (::fstatat(logs.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::string();
    if (S_ISLNK(st.st_mode)) return std::string("a link");
    if (!S_ISDIR(st.st_mode)) return std::string("not a directory");
    // Who else may write is read from the folder once it is open (its ACL with it).
    if (const char* why = not_the_users(st)) return std::string(why);
    const int fd = open_retrying(logs.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? std::string() : std::string("not a directory");
    auto folder = std::make_shared<FileHandle>(fd);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISDIR(opened.st_mode)) return std::string("not a directory");
    if (const char* why = not_the_users_alone(fd, opened)) return std::string(why);
    return folder;
}

namespace {

using Entries = std::variant<std::vector<FolderEntry>, std::string>;

// A folder to be read, with its entries found by `test` (the entries, or why not).
template <class Test>
std::variant<SessionFolder, std::string> open_session_as(const FileHandle& logs, const std::string& name, Test test) {
    auto found = open_session_to_read(logs, name);
    if (auto* why = std::get_if<std::string>(&found)) return std::move(*why);
    auto folder = std::move(std::get<std::shared_ptr<FileHandle>>(found));
    Entries entries = test(*folder);
    if (auto* why = std::get_if<std::string>(&entries)) return std::move(*why);
    return SessionFolder{std::move(folder), std::move(std::get<std::vector<FolderEntry>>(entries))};
}

// The entries of a folder holding nothing but files of the user's with a session's names.
Entries session_file_entries(const FileHandle& folder) {
    auto entries = list_folder(folder);
    if (!entries) return std::string("not a log session (it cannot be read)");
    for (const auto& entry : *entries) {
        const bool session_file = entry.name == kLockFileName || is_process_file_name(entry.name);
        if (!session_file || !S_ISREG(entry.mode) || entry.owner != ::getuid()) {
            return std::string("not a log session (it holds other entries)");
        }
    }
    return std::move(*entries);
}

}  // namespace

std::variant<SessionFolder, std::string> open_session_folder(const FileHandle& logs, const std::string& name) {
    return open_session_as(logs, name, session_file_entries);
}

std::variant<SessionFolder, std::string> open_own_session(const FileHandle& logs, const std::string& name) {
    return open_session_as(logs, name, own_session_entries);
}

base::Result<std::vector<std::string>> make_session_folder(const stdfs::path& log_dir, std::string_view id) {
    std::error_code ec;
    if (!stdfs::exists(log_dir, ec)) {
        stdfs::create_directories(log_dir, ec);
        if (ec) return base::fail(base::os_error(ec.value()));
    }
    auto logs = open_folder(log_dir, true);
    if (!logs) return base::fail(logs.error());
    const std::string name(id);
    std::vector<std::string> moved;
    // Two main processes that start in the same second may both find the same wrong entry,
    // or both make the folder: each looks again at what is there after its step.
    constexpr int kAttempts = 4;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (::mkdirat((*logs)->fd(), name.c_str(), 0700) == 0) return moved;
        if (errno != EEXIST) return base::fail(base::last_os_error());
        auto found = open_session_folder(**logs, name);
        const auto* wrong = std::get_if<std::string>(&found);
        if (wrong == nullptr) return moved;
        if (wrong->empty()) continue;
        auto aside = base::move_aside((*logs)->fd(), name);
        if (const int* error = std::get_if<int>(&aside)) {
            if (*error == ENOENT) continue;
            return base::fail(base::os_error(*error));
        }
        moved.push_back(fmt::format("The log session directory {} was {}: moved it aside to {} and made a new one",
                                    base::quoted_path(log_dir / name), *wrong,
                                    base::quoted_path(log_dir / std::get<std::string>(aside))));
    }
    return base::fail(base::os_error(EEXIST));
}

bool is_moved_aside_session_name(std::string_view name) {
    const auto before = base::name_before_moved_aside(name);
    return before && is_session_id_text(*before);
}

}  // namespace quenda::log
