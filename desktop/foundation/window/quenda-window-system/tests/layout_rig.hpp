#pragma once

// The keyboard layout of the program's X server, set with setxkbmap and read through GDK.

#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <mutex>

#include <gtest/gtest.h>

#include <quenda/testing/child_process.hpp>
#include <quenda/window_system/keyboard_layout.hpp>

#include "window_rig.hpp"

namespace quenda::window_system::testing {

// X keycodes of a PC keyboard.
namespace keycodes {
inline constexpr std::uint32_t kEscape = 9, kKeyQ = 24, kKeyW = 25, kKeyE = 26, kKeyY = 29, kMinus = 20,
                        kEqual = 21, kKeyA = 38, kBackquote = 49, kKeyZ = 52, kEnter = 36, kShiftLeft = 50,
                        kControlLeft = 37, kAltLeft = 64, kNumpadEnter = 104, kNumpadDivide = 106, kAltRight = 108,
                        kMetaLeft = 133, kNumLock = 77, kPause = 127, kCapsLock = 66,
                                      kMetaRight = 134, kControlRight = 105, kNumpad7 = 79;
}  // namespace keycodes

inline KeyValue character(const char* text) { return KeyValue{KeyValue::Character{text}}; }
inline KeyValue named(NamedKey key) { return KeyValue{key}; }
inline KeyValue dead(char32_t c) { return KeyValue{KeyValue::Dead{c}}; }

// Sets the server's layout and lets GDK read the changed keymap.
inline void set_layout(const char* layout) {
    x_server();
    const auto result = quenda::testing::run_child({"/usr/bin/setxkbmap", "-layout", layout});
    ASSERT_EQ(result.status, 0) << result.err;
    // Started here unless a window started it already.
    static const bool started = [] {
        if (gdk_display_get_default() != nullptr) return true;
        gdk_set_allowed_backends("x11");
        gtk_disable_setlocale();
        return bool(gtk_init_check(nullptr, nullptr));
    }();
    ASSERT_TRUE(started);
    gdk_display_sync(gdk_display_get_default());
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

inline const LayoutInfo* current() {
    auto& table = LayoutTable::instance();
    std::lock_guard lock(table.mutex());
    auto layout = table.current_layout();
    EXPECT_TRUE(layout) << (layout ? "" : layout.error().message());
    return layout ? *layout : nullptr;
}

}  // namespace quenda::window_system::testing
