/*
 * Passes each permission check on to the registry's provider, which is fetched anew on every call,
 * and answers every request to open a settings page with a logged error and false.
 */
#include <quenda/capture/permission.hpp>

#include <quenda/log/log.hpp>

#include "registry.hpp"

namespace quenda::capture {

namespace {

constexpr const char* kTarget = "quenda_capture::windows::permission";

// No settings page exists for these switches here, so none is opened.
bool no_settings_page(const char* what) {
    // The text passed in only completes the message; the result is the same for all three
    // switches.
    QLOG_ERROR(kTarget, "Failed to open {} privacy settings: no privacy settings page on this system", what);
    return false;
}

}  // namespace

bool check_camera_permission() { return detail::permission_provider()->camera(); }
bool check_screen_capture_permission() { return detail::permission_provider()->screen_capture(); }
bool check_microphone_permission() { return detail::permission_provider()->microphone(); }

bool open_camera_privacy_settings() { return no_settings_page("camera"); }
bool open_screen_capture_privacy_settings() { return no_settings_page("screen capture"); }
bool open_microphone_privacy_settings() { return no_settings_page("microphone"); }

}  // namespace quenda::capture
