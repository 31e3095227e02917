/*
 * Guards a session folder with a lock on a byte range of its lock file. Shared guards can be held
 * side by side, while an exclusive one is granted only when no one else holds either kind. Each
 * attempt opens the lock file anew, and the lock belongs to that open file, so two guards within
 * one process also count as different holders. A guard owns its file handle and gives up the lock
 * when released, replaced or destroyed. The overloads that take a path open the folder and hand
 * over to those that take a handle.
 */
#include <quenda/log/session_lock.hpp>
#include <quenda/log/session.hpp>
#include <quenda/log/session_folder.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quenda::log {
namespace {

// Returns what fcntl returned, with errno still telling why it failed; a call interrupted by a
// signal is made again.
int lock_range(int fd, short type, int command) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(SessionLockGuard::kOffset);
    range.l_len = static_cast<off_t>(SessionLockGuard::kLength);
    range.l_pid = 0;  // required for open-file-description locks
    int rc;
    do {
        rc = ::fcntl(fd, command, &range);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

}  // namespace

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

SessionLockGuard::~SessionLockGuard() { release(); }

SessionLockGuard& SessionLockGuard::operator=(SessionLockGuard&& other) noexcept {
    if (this != &other) {
        // The lock held so far is given up before the other's is taken over; assigning a guard to
        // itself must not release it.
        release();
        file_ = std::move(other.file_);
        kind_ = other.kind_;
    }
    return *this;
}

void SessionLockGuard::release() {
    // Empty after a move or an earlier release, so releasing twice does nothing.
    if (!file_) return;
    (void)lock_range(file_->fd(), F_UNLCK, F_OFD_SETLK);  // a failed unlock still ends with the close
    file_.reset();
}

base::Result<std::shared_ptr<FileHandle>> open_session_lock_file(const FileHandle& session) {
    // Never through a link: a "lock" that is one leads nowhere and nothing is made elsewhere.
    int fd;
    do {
        // Opened for reading and writing because a shared lock needs a readable descriptor and an
        // exclusive one a writable descriptor.
        fd = ::openat(session.fd(), kLockFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return base::fail(base::last_os_error());
    return std::make_shared<FileHandle>(fd);
}

base::Result<SessionLockGuard> lock_session_shared(const FileHandle& session) {
    auto file = open_session_lock_file(session);
    if (!file) return base::fail(file.error());
    // Waits until no one holds the range exclusively.
    if (lock_range((*file)->fd(), F_RDLCK, F_OFD_SETLKW) < 0) return base::fail(base::last_os_error());
    return SessionLockGuard(std::move(*file), SessionLockGuard::Kind::Shared);
}

base::Result<SessionLockGuard> try_lock_session(const FileHandle& session) {
    auto file = open_session_lock_file(session);
    if (!file) return base::fail(file.error());
    // Does not wait: a range held by someone else is reported as kWouldBlock, apart from real
    // errors.
    if (lock_range((*file)->fd(), F_WRLCK, F_OFD_SETLK) < 0) {
        if (errno == EAGAIN || errno == EACCES) return base::fail(kWouldBlock);
        return base::fail(base::last_os_error());
    }
    return SessionLockGuard(std::move(*file), SessionLockGuard::Kind::Exclusive);
}

bool session_lock_held(const FileHandle& session) {
    int fd;
    do {
        // Without O_CREAT, so that merely asking leaves no lock file behind.
        fd = ::openat(session.fd(), kLockFileName, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // No lock file means no holder; when it cannot be opened for another reason, the session
    // counts as held.
    if (fd < 0) return errno != ENOENT;
    const FileHandle file(fd);
    // Tests by taking the exclusive lock for a moment, which even a shared holder prevents; any
    // failure counts as held.
    if (lock_range(fd, F_WRLCK, F_OFD_SETLK) < 0) return true;
    (void)lock_range(fd, F_UNLCK, F_OFD_SETLK);  // the close releases it as well
    return false;
}

namespace {

// `operation` on the session folder at `session_dir`, opened as the folder at that name.
template <class Operation>
auto on_session_folder(const std::filesystem::path& session_dir, Operation operation)
    -> decltype(operation(std::declval<const FileHandle&>())) {
    // A link at the folder's name is not followed. The folder handle is needed only during the
    // operation, since a returned guard has a descriptor of its own.
    auto session = open_folder(session_dir, false);
    if (!session) return base::fail(session.error());
    return operation(**session);
}

}  // namespace

base::Result<std::shared_ptr<FileHandle>> open_session_lock_file(const std::filesystem::path& session_dir) {
    return on_session_folder(session_dir, [](const FileHandle& session) { return open_session_lock_file(session); });
}

base::Result<SessionLockGuard> lock_session_shared(const std::filesystem::path& session_dir) {
    return on_session_folder(session_dir, [](const FileHandle& session) { return lock_session_shared(session); });
}

base::Result<SessionLockGuard> try_lock_session(const std::filesystem::path& session_dir) {
    return on_session_folder(session_dir, [](const FileHandle& session) { return try_lock_session(session); });
}

}  // namespace quenda::log
