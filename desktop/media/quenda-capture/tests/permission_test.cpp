/*
 * Checks that permission queries grant by default, that an installed provider can deny a single
 * one, and that opening a privacy settings page fails with one logged error. Both the provider and
 * the log capture are scoped objects, so a test has to create them before the calls they are meant
 * to affect or observe.
 */
#include <quenda/capture/permission.hpp>
#include <quenda/capture/testing.hpp>

#include <gtest/gtest.h>

#include <quenda/testing/log_capture.hpp>

#include "scripted_sources.hpp"

namespace {

using namespace quenda::capture;
using quenda::log::Level;

// The log target expected on each of the errors below.
constexpr const char* kTarget = "quenda_capture::windows::permission";

TEST(CapturePermissions, ChecksGrantAndLogNothing) {
    quenda::testing::LogCapture logs;
    EXPECT_TRUE(check_camera_permission());
    EXPECT_TRUE(check_microphone_permission());
    EXPECT_TRUE(check_screen_capture_permission());
    EXPECT_TRUE(logs.entries().empty());
}

TEST(CapturePermissions, AProviderCanDenyOne) {
    // The second argument denies the microphone; the checks on either side show that the other two
    // permissions stay granted.
    quenda::capture::testing::ScopedPermissionProvider deny(std::make_shared<capture_test::FixedPermissions>(true, false, true));
    EXPECT_TRUE(check_camera_permission());
    EXPECT_FALSE(check_microphone_permission());
    EXPECT_TRUE(check_screen_capture_permission());
}

TEST(CapturePermissions, NoSettingsPageOpens) {
    struct Case {
        bool (*open)();
        const char* text;
    };
    const Case cases[]{
        {&open_camera_privacy_settings, "Failed to open camera privacy settings: no privacy settings page on this system"},
        {&open_microphone_privacy_settings,
         "Failed to open microphone privacy settings: no privacy settings page on this system"},
        {&open_screen_capture_privacy_settings,
         "Failed to open screen capture privacy settings: no privacy settings page on this system"},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so the entries compared below come from this call alone.
        quenda::testing::LogCapture logs;
        EXPECT_FALSE(c.open());
        // Comparing the whole list also proves that nothing else was logged.
        EXPECT_EQ(logs.entries(), (std::vector<quenda::testing::CapturedLog>{{Level::Error, kTarget, c.text}}));
    }
}

}  // namespace
