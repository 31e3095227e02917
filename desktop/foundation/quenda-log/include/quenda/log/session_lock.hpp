#pragma once

// The lock of a session: a one-byte open-file-description lock on the session's "lock"
// file. Every process that writes into the session holds it shared for as long as it
// writes; readers and the removal of old sessions try it exclusively without waiting, so
// a refused try means a living writer. The lock goes with the open file, so a writer that
// exits or crashes releases it without any clean-up, and two handles in one process
// conflict like two processes do.

#include <cstdint>
#include <filesystem>
#include <memory>

#include <quenda/base/error.hpp>

namespace quenda::log {

// An open file descriptor, closed with its last reference.
class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle();
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

class SessionLockGuard {
public:
    enum class Kind { Shared, Exclusive };

    SessionLockGuard(std::shared_ptr<FileHandle> file, Kind kind) : file_(std::move(file)), kind_(kind) {}
    ~SessionLockGuard();
    SessionLockGuard(SessionLockGuard&& other) noexcept = default;
    SessionLockGuard& operator=(SessionLockGuard&& other) noexcept;
    SessionLockGuard(const SessionLockGuard&) = delete;
    SessionLockGuard& operator=(const SessionLockGuard&) = delete;

    Kind kind() const { return kind_; }
    // Unlocks now; dropping the guard does the same.
    void release();

    static constexpr std::uint64_t kOffset = 0;
    static constexpr std::uint64_t kLength = 1;

private:
    std::shared_ptr<FileHandle> file_;
    Kind kind_;
};

// The "lock" file of an open session folder, opened for reading and writing and created
// empty when missing (an existing file is left as it is); a "lock" that is a link is not
// followed, so nothing is ever made through one.
base::Result<std::shared_ptr<FileHandle>> open_session_lock_file(const FileHandle& session);

// Shared, waiting while an exclusive lock is held.
base::Result<SessionLockGuard> lock_session_shared(const FileHandle& session);

// Exclusive, never waiting: fails with "operation would block" while any lock is held.
base::Result<SessionLockGuard> try_lock_session(const FileHandle& session);

// Whether some writer holds the lock of an open session folder, as a reader asks it: the
// exclusive try on its "lock" file, released at once. A folder without one has no writer, and
// none is made there: reading changes nothing in the folder read. Any other failure (a "lock"
// that is a link, one that cannot be opened) counts as held.
bool session_lock_held(const FileHandle& session);

// The same on the session folder at a path, opened as the folder at that name: a link there
// fails like a file does, and nothing is made through it.
base::Result<std::shared_ptr<FileHandle>> open_session_lock_file(const std::filesystem::path& session_dir);
base::Result<SessionLockGuard> lock_session_shared(const std::filesystem::path& session_dir);
base::Result<SessionLockGuard> try_lock_session(const std::filesystem::path& session_dir);

inline constexpr const char* kWouldBlock = "operation would block";

}  // namespace quenda::log
