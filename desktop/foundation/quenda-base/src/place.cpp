#include <quenda/base/place.hpp>

#include <quenda/base/files_at.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace quenda::base {
namespace {

int system_rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
    return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
}
int system_link(int from_dir, const char* from, int to_dir, const char* to) {
    return ::linkat(from_dir, from, to_dir, to, 0);
}
int system_rename(int from_dir, const char* from, int to_dir, const char* to) {
    return ::renameat(from_dir, from, to_dir, to);
}

// Removes the new name a hard link gave while it is still the entry at `from` (`own`):
// nothing put there since.
void unlink_new_name(int dir, const std::string& to, const struct stat& own) {
    if (holds(dir, to, own.st_dev, own.st_ino)) ::unlinkat(dir, to.c_str(), 0);
}

PlacingCalls& placing_calls() {
    static PlacingCalls calls = system_placing_calls();
    return calls;
}

// The answers of a file system that lacks the call rather than refuses this one use of it.
bool unsupported(int error) { return error == EINVAL || error == EPERM || error == ENOSYS || error == EOPNOTSUPP; }

// Makes the empty entry that holds the name `to` for `from`: 0, or the errno (EEXIST when the
// name is taken). `made` is what the name then held, when it could be read.
int reserve(int dir, const std::string& to, bool folder, std::optional<struct stat>& made) {
    struct stat entry {};
    if (folder) {
        if (::mkdirat(dir, to.c_str(), 0700) != 0) return errno;
        if (::fstatat(dir, to.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0) made = entry;
        return 0;
    }
    const int fd = ::openat(dir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    if (::fstat(fd, &entry) == 0) made = entry;
    ::close(fd);
    return 0;
}

// Removes the reservation while the name still holds it, empty: nothing put there since.
void release(int dir, const std::string& to, bool folder, const std::optional<struct stat>& made) {
    if (!made) return;
    const std::optional<struct stat> now = same_entry(dir, to, made->st_dev, made->st_ino);
    if (!now) return;
    if (folder) {
        if (S_ISDIR(now->st_mode)) ::unlinkat(dir, to.c_str(), AT_REMOVEDIR);  // refused unless empty
    } else if (S_ISREG(now->st_mode) && now->st_size == 0) {
        ::unlinkat(dir, to.c_str(), 0);
    }
}

}  // namespace

int unlink_entry(int dir, const char* name) { return ::unlinkat(dir, name, 0); }

PlacingCalls system_placing_calls() { return {system_rename_noreplace, system_link, system_rename, unlink_entry}; }

ScopedPlacingCalls::ScopedPlacingCalls(PlacingCalls calls) : previous_(placing_calls()) { placing_calls() = calls; }
ScopedPlacingCalls::~ScopedPlacingCalls() { placing_calls() = previous_; }

int place_without_replacing(int from_dir, const std::string& from, int to_dir, const std::string& to) {
    const PlacingCalls calls = placing_calls();
    if (calls.rename_noreplace(from_dir, from.c_str(), to_dir, to.c_str()) == 0) return 0;
    if (!unsupported(errno)) return errno;
    struct stat own {};
    if (::fstatat(from_dir, from.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    const bool folder = S_ISDIR(own.st_mode);
    if (!folder) {
        // A hard link fails with EEXIST as well, so it never replaces anything either; a link
        // is linked as the link.
        if (calls.link(from_dir, from.c_str(), to_dir, to.c_str()) == 0) {
            // An old name that is gone already leaves the entry under its new one alone.
            if (calls.unlink(from_dir, from.c_str()) == 0 || errno == ENOENT) return 0;
            const int error = errno;
            unlink_new_name(to_dir, to, own);
            return error;
        }
        if (!unsupported(errno)) return errno;
    }
    std::optional<struct stat> made;
    if (const int error = reserve(to_dir, to, folder, made); error != 0) return error;
    if (calls.rename(from_dir, from.c_str(), to_dir, to.c_str()) == 0) return 0;
    const int error = errno;
    release(to_dir, to, folder, made);
    return error;
}

int place_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    return place_without_replacing(AT_FDCWD, from.string(), AT_FDCWD, to.string());
}

int replace_entry(int from_dir, const std::string& from, int to_dir, const std::string& to) {
    return placing_calls().rename(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
}

}  // namespace quenda::base
