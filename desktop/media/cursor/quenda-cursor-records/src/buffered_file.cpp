/*
 * Moves bytes between POSIX descriptors and memory, turning short and interrupted system calls
 * into whole transfers. File owns its descriptor, while write_all and both ways of reading only
 * borrow one, so the owner has to outlive them. BufferedReader serves bytes from the window
 * between begin_ and end_ and calls refill() once that window is empty. Buffered and unbuffered
 * reads share one file offset, so an unbuffered read made after a refill would start past the
 * bytes still waiting in the buffer.
 */
#include <quenda/cursor_records/buffered_file.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace quenda::cursor_records {

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        // Overwriting fd_ without closing it would leak the old descriptor; the self-check above
        // keeps a self-move from closing the one it goes on holding.
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

base::Result<File> File::open_read(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::fail(base::last_os_error().context("Failed to open " + path.string()));
    return File(fd);
}

base::Status write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail(base::last_os_error());
        }
        if (n == 0) return base::fail("failed to write whole buffer");
        // A write may accept only part of the span: if 10 of 30 bytes are taken, the next pass
        // offers the last 20.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

base::Result<ReadOutcome> read_exact_unbuffered(int fd, std::span<std::uint8_t> out) {
    while (!out.empty()) {
        const ssize_t n = ::read(fd, out.data(), out.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail(base::last_os_error());
        }
        // The loop condition rules out an empty request, so 0 here can only mean the end of the
        // file.
        if (n == 0) return ReadOutcome::EndOfFile;
        out = out.subspan(static_cast<std::size_t>(n));
    }
    return ReadOutcome::Filled;
}

base::Result<bool> BufferedReader::refill() {
    for (;;) {
        // Reads over the buffer from its start, so callers must have used up the window first or
        // unread bytes would be lost.
        const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail(base::last_os_error());
        }
        begin_ = 0;
        end_ = static_cast<std::size_t>(n);
        return n > 0;
    }
}

base::Result<ReadOutcome> BufferedReader::read_exact(std::span<std::uint8_t> out) {
    if (out.empty()) return ReadOutcome::Filled;
    // The common case: the whole request is already buffered.
    if (out.size() <= end_ - begin_) {
        std::memcpy(out.data(), buffer_.data() + begin_, out.size());
        begin_ += out.size();
        return ReadOutcome::Filled;
    }
    // Drains the window before refilling: with 5 bytes buffered and 30 wanted, 5 are copied, the
    // buffer is refilled, and 25 more follow.
    while (!out.empty()) {
        if (begin_ == end_) {
            auto more = refill();
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) return ReadOutcome::EndOfFile;
        }
        const std::size_t n = std::min(out.size(), end_ - begin_);
        std::memcpy(out.data(), buffer_.data() + begin_, n);
        begin_ += n;
        out = out.subspan(n);
    }
    return ReadOutcome::Filled;
}

base::Result<ReadOutcome> BufferedReader::skip(std::uint64_t count) {
    while (count > 0) {
        if (begin_ == end_) {
            auto more = refill();
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) return ReadOutcome::EndOfFile;
        }
        // The minimum is taken in 64 bits so that a large count is not cut down before the
        // comparison; the result fits, being at most the buffered amount.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, end_ - begin_));
        begin_ += n;
        count -= n;
    }
    return ReadOutcome::Filled;
}

}  // namespace quenda::cursor_records
