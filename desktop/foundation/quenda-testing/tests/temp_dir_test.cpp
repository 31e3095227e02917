// A test's folder goes when the test ends, even while something the test ran removes files of
// its own in it at that moment.

#include <quenda/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace fs = std::filesystem;

TEST(TempDir, GoesWhollyWhileSomethingElseRemovesFilesInIt) {
    // Each round the folder holds many files that another thread removes while the folder goes:
    // the library's removal alone gave up on most rounds, leaving the folder behind.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::optional<quenda::testing::TempDir> dir{std::in_place};
        const fs::path root = dir->path();
        const fs::path inner = root / "run" / "quenda";
        fs::create_directories(inner);
        constexpr int kFiles = 200;
        for (int i = 0; i < kFiles; ++i) std::ofstream(inner / ("f" + std::to_string(i))) << i;
        std::thread other([&] {
            for (int i = kFiles - 1; i >= 0; --i) {
                std::error_code ignored;
                fs::remove(inner / ("f" + std::to_string(i)), ignored);
            }
        });
        dir.reset();
        other.join();
        EXPECT_FALSE(fs::exists(root)) << root << " was left behind";
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
}
