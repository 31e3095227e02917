#pragma once

// Keyboard layouts: for the active XKB group, what every key gives under each combination of
// Shift, Ctrl, Alt and Caps Lock, read once from GDK's keymap and kept for the life of the
// process.

#include <array>
#include <atomic>
#include <map>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <quenda/base/error.hpp>
#include <quenda/window_system/keys.hpp>

namespace quenda::window_system {

// A 4-bit set indexing a layout's key tables; its 16 combinations are the values 0 to 15.
struct LayoutModifiers {
    static constexpr std::uint8_t SHIFT = 1;
    static constexpr std::uint8_t CONTROL = 2;
    static constexpr std::uint8_t ALT = 4;
    static constexpr std::uint8_t CAPS_LOCK = 8;
};

// The set without CONTROL, unless ALT is in it too (Ctrl+Alt stands for AltGr).
[[nodiscard]] constexpr std::uint8_t without_plain_ctrl(std::uint8_t mods) {
    return (mods & LayoutModifiers::ALT) != 0 ? mods : std::uint8_t(mods & ~LayoutModifiers::CONTROL);
}

// A layout: an XKB keymap's symbols name and the group index within it.
struct LayoutId {
    std::string name;
    std::uint32_t group = 0;
    friend auto operator<=>(const LayoutId&, const LayoutId&) = default;
};

struct LayoutInfo {
    LayoutId id;
    // For each combination, what each X keycode gives.
    std::array<std::unordered_map<std::uint32_t, KeyValue>, 16> keys_by_modifiers;
    // What the numeric keypad's keys give with Num Lock on and no other modifier.
    std::unordered_map<std::uint32_t, KeyValue> numpad_text_keys;
    // The right Alt key is AltGr: it selects the third level, and some key gives a different
    // character there than with no modifier. Ctrl+Alt combinations then look at that level.
    bool has_altgr = false;
};

// What a keycode gives under a combination, the keypad's text keys first with Num Lock on; a
// key the layout does not know is unidentified, with the key's scan code when it has one.
[[nodiscard]] KeyValue lookup_key(const LayoutInfo& layout, std::uint8_t mods, std::uint32_t keycode,
                                  bool num_lock = false);

// The logical key of an X keysym: a named key, a dead key with its spacing character, or the
// character the keysym stands for; none for a keysym without either.
[[nodiscard]] std::optional<KeyValue> key_value_from_keysym(std::uint32_t keysym);

// The UTF-8 text of one character.
[[nodiscard]] std::string utf8_text(char32_t c);

// The process's layouts, one entry per layout ever active; entries are never rebuilt.
class LayoutTable {
public:
    static LayoutTable& instance();

    // Guards every call below.
    std::mutex& mutex() { return mutex_; }
    // The layout of the active group of GDK's default display, built on first sight. Fails
    // while no display is open. A new keymap counts from the moment GDK has read it: until
    // then GDK still translates keys with the old one, whose tables are the ones that fit.
    base::Result<const LayoutInfo*> current_layout();
    [[nodiscard]] std::size_t size() const { return layouts_.size(); }

private:
    std::mutex mutex_;
    std::map<LayoutId, LayoutInfo> layouts_;
    // The symbols name of the keymap GDK holds, read again after GDK reports a new keymap.
    std::optional<std::string> symbols_;
    std::atomic<bool> keys_changed_{false};
    // The keymap whose changes are watched; cleared when GDK drops it.
    void* watched_keymap_ = nullptr;
};

}  // namespace quenda::window_system
