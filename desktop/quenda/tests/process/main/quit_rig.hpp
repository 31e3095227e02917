#pragma once

// What the whole-program quit tests of one suite share: the display (the process's Xvfb), one
// PulseAudio daemon for the suite, and the media the cases import, made once. None of it
// changes what a case checks: each case still starts its own main process, under a home of
// its own, and ends it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <quenda/media_testing/fixtures.hpp>
#include <quenda/testing/pulse_daemon.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <quenda/app_testing/capture_rig.hpp>

namespace quenda::quit_testing {

class QuitRig : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The display first: $DISPLAY then names it for everything started after.
        (void)capture_rig::xvfb();
        shared_ = std::make_unique<Shared>();
        // A short clip with a long sparse tail: its copy into the project takes a while.
        shared_->large_file = shared_->files.path() / "large.mp4";
        std::filesystem::copy_file(
            shared_->fixtures.h264("mp4", {.width = 64, .height = 48, .seconds = 0.2}, false), shared_->large_file);
        std::filesystem::resize_file(shared_->large_file, std::uintmax_t{4} << 30);
    }
    static void TearDownTestSuite() { shared_.reset(); }

    void SetUp() override { ASSERT_TRUE(shared_->sound.ready()) << "the suite's PulseAudio daemon did not start"; }

    static const std::string& display() { return capture_rig::xvfb().display(); }
    static quenda::media_testing::MediaFixtures& fixtures() { return shared_->fixtures; }
    static const std::filesystem::path& large_file() { return shared_->large_file; }
    // The clips are made on first use, once a suite (the fixtures keep what they made).
    // One second long: quick to import.
    static std::filesystem::path clip() {
        return shared_->fixtures.h264("mp4", {.width = 64, .height = 36, .seconds = 1.0}, false);
    }
    // An hour-long take: no machine exports it before the test acts. It costs most of a
    // suite's set-up, and few cases import it.
    static std::filesystem::path long_clip() {
        return shared_->fixtures.h264("mp4", {.width = 64, .height = 36, .fps = 1, .seconds = kLongClipSeconds}, false);
    }

    static constexpr int kLongClipSeconds = 3600;

private:
    struct Shared {
        quenda::testing::TempDir files;
        quenda::media_testing::MediaFixtures fixtures;
        quenda::testing::PulseDaemon sound;
        std::filesystem::path large_file;
    };
    static inline std::unique_ptr<Shared> shared_;
};

}  // namespace quenda::quit_testing
