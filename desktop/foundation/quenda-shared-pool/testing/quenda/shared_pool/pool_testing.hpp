#pragma once

// What every test of a real pool needs: a runtime folder of its own for the consumer lock
// files (removed with the test) and a scope no other test process uses, since the sections
// of a scope are shared by every process of the user.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <quenda/shared_pool/shared_memory.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>

namespace quenda::shared_pool::testing {

// The system objects of the user's sections whose names `wanted` accepts, that exist now.
template <class Wanted>
std::vector<std::string> sections_where(Wanted wanted) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(kShmDirectory), ec)) {
        std::string file = entry.path().filename().string();
        if (wanted(std::string_view(file))) found.push_back(std::move(file));
    }
    return found;
}

// The system objects of a scope, and of the own scopes made from it, that exist now.
inline std::vector<std::string> sections_of(std::string_view scope) {
    const std::string prefix = std::string(kSectionPrefix) + std::string(scope);
    const std::string own = prefix + kOwnScopeSeparator;
    const std::string plain = prefix + "_";
    return sections_where(
        [&](std::string_view file) { return file.starts_with(plain) || file.starts_with(own); });
}

// The system objects that the process `producer` made in its own scopes of `family`.
inline std::vector<std::string> sections_of_producer(std::string_view family, pid_t producer) {
    const std::string prefix = std::string(kSectionPrefix) + std::string(family) + kOwnScopeSeparator +
                               std::to_string(producer) + "-";
    return sections_where([&prefix](std::string_view file) { return file.starts_with(prefix); });
}

class PoolScope {
public:
    explicit PoolScope(std::string_view name = "test")
        : scope_(std::string(name) + "-" + std::to_string(::getpid()) + "-" + std::to_string(next_id()++)) {}

    [[nodiscard]] const std::string& scope() const { return scope_; }
    [[nodiscard]] const std::filesystem::path& runtime_dir() const { return dir_.path(); }

    // The system objects of this scope, and of the own scopes made from it, that exist now.
    [[nodiscard]] std::vector<std::string> sections() const { return sections_of(scope_); }

    // The consumer lock files in this scope's runtime folder.
    [[nodiscard]] std::vector<std::string> lock_files() const {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "quenda", ec)) {
            const std::string file = entry.path().filename().string();
            if (file.starts_with(kConsumerLockPrefix)) found.push_back(file);
        }
        return found;
    }

private:
    static std::atomic<int>& next_id() {
        static std::atomic<int> id{0};
        return id;
    }

    quenda::testing::TempDir dir_;
    quenda::testing::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", dir_.path().c_str()};
    std::string scope_;
};

// Holds sections that exist when it is made as a producer does (a shared lock on each), so
// that no sweep of abandoned sections removes them while it lives: the main processes of other
// tests sweep every abandoned section of the user. A test that kills a producer and then looks
// at what it left pins the sections before the kill.
//
// Only sections no other test uses: those of a test's own scope, or those one killed producer
// made in its own scopes of a family that other tests' processes share. Pinning a whole shared
// family would hold the live sections of another test's producer, and waiting to be their sole
// holder would wait for that producer to end.
class SectionPins {
public:
    explicit SectionPins(const PoolScope& scope) : SectionPins(sections_of(scope.scope())) {}
    // The sections the process `producer` made in its own scopes of `family`.
    SectionPins(std::string_view family, pid_t producer) : SectionPins(sections_of_producer(family, producer)) {}
    explicit SectionPins(const std::vector<std::string>& sections) {
        for (const std::string& section : sections) {
            const int fd = ::shm_open(("/" + section).c_str(), O_RDONLY | O_CLOEXEC, 0);
            if (fd < 0) continue;
            if (lock(fd, LOCK_SH) == 0) {
                fds_.push_back(fd);
            } else {
                ::close(fd);
            }
        }
    }
    ~SectionPins() { release(); }
    SectionPins(const SectionPins&) = delete;
    SectionPins& operator=(const SectionPins&) = delete;

    [[nodiscard]] std::size_t size() const { return fds_.size(); }

    // Waits, at most `limit`, until nothing else holds the pinned sections, and keeps them
    // pinned all along; false when another holder kept one that long. A killed producer's
    // locks go a little after it is reaped: the kernel closes the files of a process with many
    // threads late. (A refused change of a shared hold into an exclusive one lets the shared
    // hold go first; it is taken again at once, so no sweep finds the section unheld.)
    [[nodiscard]] bool wait_until_sole_holder(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (const int fd : fds_) {
            while (lock(fd, LOCK_EX | LOCK_NB) != 0) {
                (void)lock(fd, LOCK_SH | LOCK_NB);
                if (std::chrono::steady_clock::now() >= deadline) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return true;
    }

    // Lets the sections go: from here on a sweep may remove them.
    void release() {
        for (const int fd : fds_) ::close(fd);
        fds_.clear();
    }

private:
    static int lock(int fd, int operation) {
        int rc = 0;
        do {
            rc = ::flock(fd, operation);
        } while (rc != 0 && errno == EINTR);
        return rc;
    }

    std::vector<int> fds_;
};

}  // namespace quenda::shared_pool::testing
