#pragma once

// What every test of a real pool needs: a runtime folder of its own for the consumer lock
// files (removed with the test) and a scope no other test process uses, since the sections
// of a scope are shared by every process of the user.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <quenda/shared_pool/shared_memory.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>

namespace quenda::shared_pool::testing {

class PoolScope {
public:
    explicit PoolScope(std::string_view name = "test")
        : scope_(std::string(name) + "-" + std::to_string(::getpid()) + "-" + std::to_string(next_id()++)) {}

    [[nodiscard]] const std::string& scope() const { return scope_; }
    [[nodiscard]] const std::filesystem::path& runtime_dir() const { return dir_.path(); }

    // The system objects of this scope, and of the own scopes made from it, that exist now.
    [[nodiscard]] std::vector<std::string> sections() const {
        std::vector<std::string> found;
        const std::string prefix = std::string(kSectionPrefix) + scope_;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(std::string(kShmDirectory), ec)) {
            const std::string file = entry.path().filename().string();
            if (file.starts_with(prefix + "_") || file.starts_with(prefix + kOwnScopeSeparator)) found.push_back(file);
        }
        return found;
    }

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

}  // namespace quenda::shared_pool::testing
