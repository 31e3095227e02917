#pragma once

// The capture permissions of the three source kinds. This system keeps no per-application
// capture switch, so the checks ask a provider that grants everything (tests may install one
// that denies) and no settings page can be opened.

namespace quenda::capture {

class PermissionProvider {
public:
    virtual ~PermissionProvider() = default;
    [[nodiscard]] virtual bool camera() const = 0;
    [[nodiscard]] virtual bool microphone() const = 0;
    [[nodiscard]] virtual bool screen_capture() const = 0;
};

// True when granted; never fails.
bool check_camera_permission();
bool check_screen_capture_permission();
bool check_microphone_permission();

// True when the privacy settings page was opened; always false here, after an error-level
// log line.
bool open_camera_privacy_settings();
bool open_screen_capture_privacy_settings();
bool open_microphone_privacy_settings();

}  // namespace quenda::capture
