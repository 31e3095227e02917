#include "util/directory.hpp"

#include <quenda/base/uuid.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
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

namespace {

int system_rename_noreplace(const char* from, const char* to) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
int system_link(const char* from, const char* to) { return ::link(from, to); }
int system_rename(const char* from, const char* to) { return ::rename(from, to); }

PlacingCalls& placing_calls() {
    static PlacingCalls calls = system_placing_calls();
    return calls;
}

// The answers of a file system that lacks the call rather than refuses this one use of it.
bool unsupported(int error) { return error == EINVAL || error == EPERM || error == ENOSYS || error == EOPNOTSUPP; }

// Makes the empty entry that holds the name `to` for `from`: 0, or the errno (EEXIST when the
// name is taken). `made` is what the name then held, when it could be read.
int reserve(const std::filesystem::path& to, bool folder, std::optional<struct stat>& made) {
    struct stat entry {};
    if (folder) {
        if (::mkdir(to.c_str(), 0700) != 0) return errno;
        if (::lstat(to.c_str(), &entry) == 0) made = entry;
        return 0;
    }
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    if (::fstat(fd, &entry) == 0) made = entry;
    ::close(fd);
    return 0;
}

// Removes the reservation while the name still holds it, empty: nothing put there since.
void release(const std::filesystem::path& to, bool folder, const std::optional<struct stat>& made) {
    struct stat now {};
    if (!made || ::lstat(to.c_str(), &now) != 0 || now.st_dev != made->st_dev || now.st_ino != made->st_ino) return;
    if (folder) {
        if (S_ISDIR(now.st_mode)) ::rmdir(to.c_str());  // refused unless empty
    } else if (S_ISREG(now.st_mode) && now.st_size == 0) {
        ::unlink(to.c_str());
    }
}

}  // namespace

PlacingCalls system_placing_calls() { return {system_rename_noreplace, system_link, system_rename}; }

ScopedPlacingCalls::ScopedPlacingCalls(PlacingCalls calls) : previous_(placing_calls()) { placing_calls() = calls; }
ScopedPlacingCalls::~ScopedPlacingCalls() { placing_calls() = previous_; }

int place_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    const PlacingCalls calls = placing_calls();
    if (calls.rename_noreplace(from.c_str(), to.c_str()) == 0) return 0;
    if (!unsupported(errno)) return errno;
    struct stat own {};
    if (::lstat(from.c_str(), &own) != 0) return errno;
    const bool folder = S_ISDIR(own.st_mode);
    if (!folder) {
        // A hard link fails with EEXIST as well, so it never replaces anything either.
        if (calls.link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return 0;
        }
        if (!unsupported(errno)) return errno;
    }
    std::optional<struct stat> made;
    if (const int error = reserve(to, folder, made); error != 0) return error;
    if (calls.rename(from.c_str(), to.c_str()) == 0) return 0;
    const int error = errno;
    release(to, folder, made);
    return error;
}

}  // namespace quenda::util::directory
