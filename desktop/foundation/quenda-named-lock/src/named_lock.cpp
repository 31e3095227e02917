#include <quenda/named_lock/named_lock.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <quenda/base/fatal.hpp>
#include <quenda/base/json_escape.hpp>
#include <quenda/platform/runtime_dir.hpp>

namespace quenda::named_lock {

namespace {

std::string_view kind_name(NamedLockError::Kind kind) {
    using K = NamedLockError::Kind;
    switch (kind) {
        case K::InvalidCharacter: return "InvalidCharacter";
        case K::EmptyName: return "EmptyName";
        case K::CreateFailed: return "CreateFailed";
        case K::LockFailed: return "LockFailed";
        case K::UnlockFailed: return "UnlockFailed";
        case K::WouldBlock: return "WouldBlock";
        case K::AlreadyMarshalled: return "AlreadyMarshalled";
        case K::MarshallingError: return "MarshallingError";
        case K::MarshallingNotFound: return "MarshallingNotFound";
    }
    return "Unknown";
}

// The registry keeps one live lock object per lock file, so two creations of one name in
// this process share it. An entry goes with its lock.
struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, std::weak_ptr<NamedLock>> locks;
};

Registry& registry() {
    static Registry* instance = new Registry();  // never destroyed: guards may outlive statics
    return *instance;
}

// The lock file of a name, after the name's checks.
std::expected<std::filesystem::path, NamedLockError> lock_path(std::string_view name) {
    if (name.empty()) return std::unexpected(NamedLockError::Kind::EmptyName);
    for (char c : name) {
        if (c == '\0' || c == '/' || c == '\\') return std::unexpected(NamedLockError::Kind::InvalidCharacter);
    }
    auto dir = platform::user_runtime_dir();
    if (!dir) return std::unexpected(NamedLockError::create_failed(dir.error()));
    // The suffix keeps lock files apart from the sockets of the same folder, and turns "."
    // and ".." into plain file names.
    return *dir / (std::string(name) + ".lock");
}

}  // namespace

NamedLockError NamedLockError::create_failed(int os_code) {
    NamedLockError e(Kind::CreateFailed);
    e.os_code_ = os_code;
    e.system_error_ = base::os_error(os_code);
    return e;
}

NamedLockError NamedLockError::create_failed(base::Error system_error) {
    NamedLockError e(Kind::CreateFailed);
    e.system_error_ = std::move(system_error);
    return e;
}

std::string NamedLockError::message() const {
    switch (kind_) {
        case Kind::InvalidCharacter: return "Invalid character in name";
        case Kind::EmptyName: return "Name must not be empty";
        case Kind::CreateFailed:
            return "Failed to create named lock: " + (system_error_ ? system_error_->message() : std::string());
        case Kind::LockFailed: return "Failed to lock named lock";
        case Kind::UnlockFailed: return "Failed to unlock named lock";
        case Kind::WouldBlock: return "Named lock would block";
        case Kind::AlreadyMarshalled: return "Lock has been marshalled already";
        case Kind::MarshallingError: return "Marshalling error with multithreaded lock";
        case Kind::MarshallingNotFound: return "Marshelled lock not found";
    }
    return {};
}

std::string NamedLockError::debug() const {
    std::string out(kind_name(kind_));
    if (kind_ != Kind::CreateFailed) return out;
    out += '(';
    if (os_code_) {
        char buf[256];
        const char* text = strerror_r(*os_code_, buf, sizeof buf);
        out += "Os { code: " + std::to_string(*os_code_) + ", message: " + base::json_quote(text) + " }";
    } else if (system_error_) {
        out += "Custom { error: " + base::json_quote(system_error_->message()) + " }";
    }
    out += ')';
    return out;
}

base::Error NamedLockError::to_error() const {
    if (kind_ == Kind::CreateFailed && system_error_) return base::Error(message(), *system_error_);
    return base::Error(message());
}

NamedLock::NamedLock(std::string name, std::filesystem::path path, int fd, bool multithreaded)
    : name_(std::move(name)), path_(std::move(path)), fd_(fd), multithreaded_(multithreaded) {}

NamedLock::~NamedLock() {
    // Closing drops any hold of this open file; a failure to close changes nothing for us.
    ::close(fd_);
    // The entry goes with its lock, or every name ever used would stay in the registry. A
    // creation since the last reference went has put a live lock there: that one stays.
    auto& reg = registry();
    std::lock_guard hold(reg.mutex);
    if (const auto found = reg.locks.find(path_.native()); found != reg.locks.end() && found->second.expired()) {
        reg.locks.erase(found);
    }
}

std::expected<std::shared_ptr<NamedLock>, NamedLockError> NamedLock::create(std::string_view name,
                                                                           bool multithreaded) {
    auto path = lock_path(name);
    if (!path) return std::unexpected(std::move(path.error()));

    auto& reg = registry();
    std::lock_guard hold(reg.mutex);
    if (const auto found = reg.locks.find(path->native()); found != reg.locks.end()) {
        if (auto live = found->second.lock()) return live;
    }

    // The folder is private to this user; O_NOFOLLOW still refuses a link planted in its place.
    const int fd = ::open(path->c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(NamedLockError::create_failed(errno));
    std::shared_ptr<NamedLock> lock(new NamedLock(std::string(name), *path, fd, multithreaded));
    reg.locks[path->native()] = lock;
    return lock;
}

bool NamedLock::remove_file(std::string_view name) {
    const auto path = lock_path(name);
    if (!path) return false;
    auto& reg = registry();
    std::lock_guard hold(reg.mutex);
    // A lock of this process still open on the old file is no longer the name's lock.
    reg.locks.erase(path->native());
    return ::unlink(path->c_str()) == 0;
}

std::expected<NamedLockGuard, NamedLockError> NamedLock::try_lock(const std::shared_ptr<NamedLock>& lock) {
    bool expected = false;
    // A guard of this lock already exists in this process: no need to ask the kernel.
    if (!lock->local_held_.compare_exchange_strong(expected, true)) {
        return std::unexpected(NamedLockError::Kind::WouldBlock);
    }
    int rc = 0;
    do {
        rc = ::flock(lock->fd_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        lock->local_held_.store(false);
        if (err == EWOULDBLOCK) return std::unexpected(NamedLockError::Kind::WouldBlock);
        return std::unexpected(NamedLockError::Kind::LockFailed);
    }
    return NamedLockGuard(lock);
}

NamedLockGuard& NamedLockGuard::operator=(NamedLockGuard&& other) noexcept {
    if (this != &other) {
        release();
        lock_ = std::move(other.lock_);
    }
    return *this;
}

NamedLockGuard::~NamedLockGuard() { release(); }

void NamedLockGuard::release() {
    if (!lock_) return;
    int rc = 0;
    do {
        rc = ::flock(lock_->fd_, LOCK_UN);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Keeping the process alive with a lock it cannot give back would stall every peer.
        base::fatal("unable to unlock named lock: " + NamedLockError(NamedLockError::Kind::UnlockFailed).debug());
    }
    lock_->local_held_.store(false);
    lock_.reset();
}

}  // namespace quenda::named_lock
