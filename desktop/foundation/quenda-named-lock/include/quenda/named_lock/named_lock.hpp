#pragma once

// Try-only mutual exclusion between the processes of one user. A lock is a file in the
// per-user runtime folder held with flock(2): the kernel ties the hold to the open file, so
// a holder that dies releases it, and any thread may release it.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <quenda/base/error.hpp>

namespace quenda::named_lock {

class NamedLockError {
public:
    enum class Kind : std::uint8_t {
        InvalidCharacter,
        EmptyName,
        CreateFailed,
        LockFailed,
        UnlockFailed,
        WouldBlock,
        AlreadyMarshalled,
        MarshallingError,
        MarshallingNotFound,
    };

    // Every kind but CreateFailed, which needs its system error.
    NamedLockError(Kind kind) : kind_(kind) {}  // NOLINT: implicit, so `return Kind::X;` reads well
    // CreateFailed with the system error of the failed call (its errno).
    static NamedLockError create_failed(int os_code);
    // CreateFailed with an error that has no single system code (the runtime folder).
    static NamedLockError create_failed(base::Error system_error);

    [[nodiscard]] Kind kind() const { return kind_; }
    // The errno of CreateFailed when it came from one system call.
    [[nodiscard]] std::optional<int> os_code() const { return os_code_; }
    // "Named lock would block", "Failed to create named lock: <system error>", ...
    [[nodiscard]] std::string message() const;
    // The variant's name; CreateFailed adds its system error in parentheses.
    [[nodiscard]] std::string debug() const;
    // The message, with the system error of CreateFailed as its cause.
    [[nodiscard]] base::Error to_error() const;

    friend bool operator==(const NamedLockError&, const NamedLockError&) = default;

private:
    Kind kind_;
    std::optional<int> os_code_;
    std::optional<base::Error> system_error_;
};

class NamedLockGuard;

// One object per lock name per process, shared; a guard of it exists while it is held.
class NamedLock {
public:
    // Opens (creating when missing) the lock of that name. Names must be non-empty and hold
    // no NUL, "/" or "\". Creating a name whose lock still lives in this process returns that
    // same lock, whatever `multithreaded` says.
    static std::expected<std::shared_ptr<NamedLock>, NamedLockError> create(std::string_view name,
                                                                            bool multithreaded);

    // Takes the lock without waiting: a guard, or WouldBlock when this process or another
    // one holds it, or LockFailed.
    static std::expected<NamedLockGuard, NamedLockError> try_lock(const std::shared_ptr<NamedLock>& lock);

    // Removes the lock file of that name, once what the lock guarded is gone for good. A
    // holder keeps its hold of the old file; any later creation, here or elsewhere, makes a
    // new one. True when a file went.
    static bool remove_file(std::string_view name);

    ~NamedLock();
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    [[nodiscard]] const std::string& name() const { return name_; }
    // The lock file; other processes of this user meet the lock through it.
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] bool multithreaded() const { return multithreaded_; }

private:
    friend class NamedLockGuard;
    NamedLock(std::string name, std::filesystem::path path, int fd, bool multithreaded);

    std::string name_;
    std::filesystem::path path_;
    int fd_;
    bool multithreaded_;
    // Held exactly while a guard of this lock exists in this process.
    std::atomic<bool> local_held_{false};
};

// Holds a lock; destroying it is the only release. Movable, so it may be handed to the
// thread or task that ends the hold.
class NamedLockGuard {
public:
    NamedLockGuard(NamedLockGuard&& other) noexcept : lock_(std::move(other.lock_)) {}
    NamedLockGuard& operator=(NamedLockGuard&& other) noexcept;
    NamedLockGuard(const NamedLockGuard&) = delete;
    NamedLockGuard& operator=(const NamedLockGuard&) = delete;
    ~NamedLockGuard();

    [[nodiscard]] const std::shared_ptr<NamedLock>& lock() const { return lock_; }

private:
    friend class NamedLock;
    explicit NamedLockGuard(std::shared_ptr<NamedLock> lock) : lock_(std::move(lock)) {}
    void release();

    std::shared_ptr<NamedLock> lock_;
};

}  // namespace quenda::named_lock
