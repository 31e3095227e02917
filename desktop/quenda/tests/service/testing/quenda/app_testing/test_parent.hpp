#pragma once

// The main of a test program whose tests start service children: the children's folders and
// log session live in one temporary folder, removed when the tests end.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <quenda/log/logger.hpp>
#include <quenda/testing/temp_dir.hpp>

namespace service_rig {

// Everything logged so far in the session under `log_root`, by this program and its children.
inline std::string session_log(const std::filesystem::path& log_root) {
    quenda::log::flush();
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(log_root)) {
        if (entry.path().extension() != ".log") continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    return all;
}

// How often `part` occurs in `text`.
inline std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Starts the log session named `session` in a log folder under `root` (set in `log_root`),
// with the runtime and data folders beside it, where this program's children look for them;
// false when logging cannot start.
inline bool start_log_session(const std::filesystem::path& root, const std::string& session,
                              std::filesystem::path& log_root,
                              quenda::log::LevelFilter level = quenda::log::LevelFilter::Debug) {
    namespace fs = std::filesystem;
    // Where the quenda executable's own children look for the session: the log folder of the
    // data folder, so that they log into it as the rig's children do.
    log_root = root / "data" / "quenda" / "logs";
    fs::create_directories(log_root);
    fs::create_directories(root / "run");
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("QUENDA_TEST_LOG_DIR", log_root.c_str(), 1);
    quenda::log::LoggerConfig config;
    config.level = level;
    config.name = session;
    config.log_dir = log_root;
    if (auto started = quenda::log::Logger::init_master(std::move(config)); !started) {
        std::cerr << started.error().detailed() << '\n';
        return false;
    }
    return true;
}

// Runs every test with the log session named `session` in `log_root` (set here), the runtime
// and data folders beside it, and returns the tests' status (2 when logging cannot start).
inline int run_test_parent(int argc, char** argv, const std::string& session, std::filesystem::path& log_root) {
    quenda::testing::TempDir root;
    if (!start_log_session(root.path(), session, log_root)) return 2;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

}  // namespace service_rig
