/*
 * Works on entries by name, relative to a folder descriptor the caller holds. An entry's identity
 * is its device and inode, compared without following a link, so a caller can check that a name
 * still means the file it has open. FileCopy moves bytes between two open descriptors in bounded
 * steps, by the kernel's copy while that works and through a buffer from the first refusal on.
 */
#include <quenda/base/files_at.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace quenda::base {

std::optional<struct stat> same_entry(int dir, const std::string& name, dev_t device, ino_t inode) {
    struct stat now {};
    if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != device || now.st_ino != inode)
        return std::nullopt;
    return now;
}

bool holds(int dir, const std::string& name, dev_t device, ino_t inode) {
    return same_entry(dir, name, device, inode).has_value();
}

// The open fd keeps its inode number from being given to a new file, so equal numbers do mean the
// same file.
bool holds_open(int dir, const std::string& name, int fd) {
    struct stat own {};
    return ::fstat(fd, &own) == 0 && holds(dir, name, own.st_dev, own.st_ino);
}

Result<std::vector<std::string>> names_at(int dir) {
    // Opening "." gives a description with its own read position, so a listing starts at the
    // beginning and closedir leaves the caller's dir open.
    const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return fail(last_os_error());
    DIR* entries = ::fdopendir(listing);
    if (entries == nullptr) {
        const Error error = last_os_error();
        ::close(listing);
        return fail(error);
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared first and saved before closedir can change it.
    errno = 0;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const int error = errno;
    ::closedir(entries);
    if (error != 0) return fail(os_error(error));
    return names;
}

Result<int> create_file_at(int dir, const std::string& name, mode_t mode) {
    int fd;
    do {
        // With O_EXCL a taken name fails with EEXIST, even when it is a dangling link.
        fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(last_os_error());
    return fd;
}

int open_unfollowed(int dir, const char* name) {
    int fd;
    do {
        // O_NONBLOCK keeps the open of a FIFO without a writer from waiting; a link as the last
        // name fails with ELOOP.
        fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

std::expected<std::size_t, FileCopy::Failure> FileCopy::step(std::size_t most) {
    std::size_t done = 0;
    while (!buffered_ && done < most) {
        // Null offsets advance both files' own positions, so the buffered path carries on exactly
        // where this stopped: with 100 bytes asked and 60 done, it is asked for 40.
        const ssize_t n = ::copy_file_range(from_, nullptr, to_, nullptr, most - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return done;
        } else if (errno != EINTR) {
            // Any refusal: the buffer either copies (the files do not allow the kernel's copy)
            // or fails again with the read's or the write's own error.
            buffered_ = true;
        }
    }
    if (done == most) return done;
    auto rest = through_buffer(most - done);
    if (!rest) return rest;
    return done + *rest;
}

std::expected<std::size_t, FileCopy::Failure> FileCopy::through_buffer(std::size_t most) {
    if (buffer_.empty()) buffer_.assign(buffer_size_, 0);
    std::size_t done = 0;
    while (done < most) {
        ssize_t n;
        do {
            n = ::read(from_, buffer_.data(), std::min(buffer_.size(), most - done));
        } while (n < 0 && errno == EINTR);
        if (n < 0) return std::unexpected(Failure{Side::Read, last_os_error()});
        if (n == 0) break;
        const auto size = static_cast<std::size_t>(n);
        for (std::size_t written = 0; written < size;) {
            const ssize_t w = ::write(to_, buffer_.data() + written, size - written);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return std::unexpected(Failure{Side::Write, last_os_error()});
            // A write that takes nothing would take nothing again.
            if (w == 0) return std::unexpected(Failure{Side::Write, Error("failed to write whole buffer")});
            written += static_cast<std::size_t>(w);
        }
        done += size;
    }
    return done;
}

}  // namespace quenda::base
