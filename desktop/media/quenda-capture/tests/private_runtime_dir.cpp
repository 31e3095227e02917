// The pools these tests create leave their consumer lock files in the user's runtime folder:
// each test program gets a runtime folder of its own, removed when the program ends.

#include <gtest/gtest.h>

#include <optional>

#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>

namespace {

class PrivateRuntimeDir : public ::testing::Environment {
public:
    void SetUp() override {
        dir_.emplace();
        env_.emplace("XDG_RUNTIME_DIR", dir_->path().c_str());
    }
    void TearDown() override {
        env_.reset();
        dir_.reset();
    }

private:
    std::optional<quenda::testing::TempDir> dir_;
    std::optional<quenda::testing::ScopedEnv> env_;
};

[[maybe_unused]] const auto* const kRegistered = ::testing::AddGlobalTestEnvironment(new PrivateRuntimeDir);

}  // namespace
