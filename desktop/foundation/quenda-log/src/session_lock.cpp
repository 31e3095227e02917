#include <quenda/log/session_lock.hpp>
#include <quenda/log/session.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quenda::log {
namespace {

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
        release();
        file_ = std::move(other.file_);
        kind_ = other.kind_;
    }
    return *this;
}

void SessionLockGuard::release() {
    if (!file_) return;
    (void)lock_range(file_->fd(), F_UNLCK, F_OFD_SETLK);  // a failed unlock still ends with the close
    file_.reset();
}

base::Result<std::shared_ptr<FileHandle>> open_session_lock_file(const std::filesystem::path& session_dir) {
    const auto path = session_dir / kLockFileName;
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return base::fail(base::last_os_error());
    return std::make_shared<FileHandle>(fd);
}

base::Result<SessionLockGuard> lock_session_shared(const std::filesystem::path& session_dir) {
    auto file = open_session_lock_file(session_dir);
    if (!file) return base::fail(file.error());
    if (lock_range((*file)->fd(), F_RDLCK, F_OFD_SETLKW) < 0) return base::fail(base::last_os_error());
    return SessionLockGuard(std::move(*file), SessionLockGuard::Kind::Shared);
}

base::Result<SessionLockGuard> try_lock_session(const std::filesystem::path& session_dir) {
    auto file = open_session_lock_file(session_dir);
    if (!file) return base::fail(file.error());
    if (lock_range((*file)->fd(), F_WRLCK, F_OFD_SETLK) < 0) {
        if (errno == EAGAIN || errno == EACCES) return base::fail(kWouldBlock);
        return base::fail(base::last_os_error());
    }
    return SessionLockGuard(std::move(*file), SessionLockGuard::Kind::Exclusive);
}

}  // namespace quenda::log
