/*
 * Turns native GDK key events into the window system's key events, with physical code, location,
 * logical key and text. The translator remembers in held_ which keycodes are down; both translate
 * and focus_keys update it, and translate reads it to tell a repeat from a first press. Logical
 * keys come from the event's keysym first and from the layout's tables when the keysym says
 * nothing. Modifier flags for a set of held keys are worked out separately, from the layout alone.
 */
#include <quenda/window_system/key_input.hpp>

#include <gdk/gdk.h>
#include <glib.h>

#include <array>
#include <utility>

namespace quenda::window_system {
namespace {

constexpr std::uint32_t caps_lock_keycode = 66;
// Left Ctrl, left Shift, left Alt, right Ctrl, right Shift, right Alt.
constexpr std::array<std::uint32_t, 6> modifier_keycodes = {37, 50, 64, 105, 62, 108};

bool is_modifier_keycode(std::uint32_t keycode) {
    for (auto k : modifier_keycodes)
        if (k == keycode) return true;
    return keycode == caps_lock_keycode;
}

NativeCode native_of(std::uint32_t keycode) {
    const auto scancode = scancode_from_x_keycode(keycode);
    return scancode ? NativeCode::from_scancode(*scancode) : NativeCode::unidentified();
}

KeyLocation location_of(std::uint32_t keycode) {
    const auto scancode = scancode_from_x_keycode(keycode);
    return scancode ? location_for_scancode(*scancode) : KeyLocation::Standard;
}

// The layout combination of a GDK state; the third level of a layout with AltGr counts as
// Ctrl+Alt.
std::uint8_t layout_modifiers(const LayoutInfo& layout, std::uint32_t gdk_state) {
    std::uint8_t mods = 0;
    if ((gdk_state & GDK_SHIFT_MASK) != 0) mods |= LayoutModifiers::SHIFT;
    if ((gdk_state & GDK_CONTROL_MASK) != 0) mods |= LayoutModifiers::CONTROL;
    if ((gdk_state & GDK_MOD1_MASK) != 0) mods |= LayoutModifiers::ALT;
    if ((gdk_state & GDK_LOCK_MASK) != 0) mods |= LayoutModifiers::CAPS_LOCK;
    if (layout.has_altgr && (gdk_state & GDK_MOD5_MASK) != 0) mods |= LayoutModifiers::CONTROL | LayoutModifiers::ALT;
    return mods;
}

// The key with no modifiers: a dead key as its character, or unidentified without one.
KeyValue base_key_of(const LayoutInfo& layout, std::uint32_t keycode) {
    // Dead keys are replaced by their spacing character, so a dead acute key has U+00B4 as its
    // base key.
    KeyValue base = lookup_key(layout, 0, keycode);
    if (const auto* dead = std::get_if<KeyValue::Dead>(&base.value)) {
        if (dead->character) return KeyValue{KeyValue::Character{utf8_text(*dead->character)}};
        return KeyValue{KeyValue::Unidentified{NativeCode::unidentified()}};
    }
    return base;
}

// The control character Ctrl gives with a character, as terminals know it.
std::optional<std::string> control_text(const std::optional<std::string>& text) {
    // Only single-byte text can map to a control character, so "é", two bytes in UTF-8, comes back
    // unchanged.
    if (!text || text->size() != 1) return text;
    const char c = (*text)[0];
    if (c == '\r') return std::string("\n");
    // Keeping the low five bits maps both cases alike: 'c' (0x63) and 'C' (0x43) give 0x03, and
    // '[' (0x5B) gives 0x1B, Escape. Digits are outside both ranges and stay as they are.
    if ((c >= '@' && c <= '_') || (c >= 'a' && c <= 'z')) return std::string(1, char(c & 0x1F));
    return text;
}

std::size_t grapheme_count(const std::string& text) {
    // Code points that do not start a cluster (marks and joiners) belong to the one before.
    std::size_t count = 0;
    for (const char* p = text.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        // The first code point counts even if it is a mark. "e" followed by U+0301 gives 1, "ab"
        // gives 2.
        if (count == 0 || !(g_unichar_ismark(c) || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F))) ++count;
    }
    return count;
}

}  // namespace

KeyInputEvent KeyTranslator::translate(const LayoutInfo& layout, const NativeKeyEvent& event) {
    KeyInputEvent out;
    out.code = code_from_x_keycode(event.keycode);
    out.location = location_of(event.keycode);
    out.state = event.state;
    const bool known = event.keycode < held_.size();
    if (event.state == PressState::Pressed) {
        // The old bit must be read before it is set, otherwise each first press would look like a
        // repeat. Keycodes beyond the bitset are not tracked and never count as repeats.
        out.repeat = known && held_.test(event.keycode);
        if (known) held_.set(event.keycode);
    } else if (known) {
        held_.reset(event.keycode);
    }

    const std::uint8_t mods = layout_modifiers(layout, event.gdk_state);
    const bool ctrl = (mods & LayoutModifiers::CONTROL) != 0;
    // On a layout with AltGr, Ctrl+Alt selects the third level and types ordinary text, so it must
    // not go down the Ctrl branch below.
    const bool ctrl_in_effect = ctrl && !((mods & LayoutModifiers::ALT) != 0 && layout.has_altgr);

    // With Ctrl down, these two physical keys keep their own names whatever keysym arrives; the
    // forced value replaces key and base_key alike.
    std::optional<KeyValue> forced;
    if (ctrl && out.code == PhysicalCode(CodeValue::NumLock)) forced = KeyValue{NamedKey::NumLock};
    if (ctrl && out.code == PhysicalCode(CodeValue::Pause)) forced = KeyValue{NamedKey::Pause};

    // GDK's keysym already holds the group, the levels and Num Lock; Ctrl leaves it alone.
    KeyValue preliminary = key_value_from_keysym(event.keysym)
                               .value_or(lookup_key(layout, without_plain_ctrl(mods), event.keycode));
    out.base_key = forced ? *forced : base_key_of(layout, event.keycode);

    // A release carries no text, so it leaves before any text is worked out.
    if (event.state == PressState::Released) {
        out.key = forced ? *forced : preliminary;
        return out;
    }
    if (forced) {
        out.key = *forced;
        out.text = key_text(*forced);
        out.system_text = out.text;
        return out;
    }
    // A dead key press types nothing by itself; text stays unset.
    if (std::holds_alternative<KeyValue::Dead>(preliminary.value)) {
        out.key = preliminary;
        return out;
    }
    // Here text and system_text part ways: when key_text gives "c", text stays "c" and system_text
    // becomes U+0003. Committed text is not consulted.
    if (ctrl_in_effect) {
        out.key = preliminary;
        out.text = key_text(preliminary);
        out.system_text = control_text(out.text);
        return out;
    }
    // Text that is not valid UTF-8 is left out.
    std::optional<std::string> text = event.committed;
    if (text && (text->empty() || !g_utf8_validate(text->data(), gssize(text->size()), nullptr))) text.reset();
    // The test is on event.committed, not on text: a commit that was empty or invalid must leave
    // the event without text instead of falling back to the key's own.
    if (!event.committed) text = key_text(preliminary);
    out.text = text;
    out.system_text = text;
    // A character key follows what was really typed: if the keysym says "e" but "é" was committed,
    // key becomes "é". Several clusters cannot be one key, so the keysym's value stays and only
    // text holds them all.
    if (std::holds_alternative<KeyValue::Character>(preliminary.value)) {
        if (!text)
            out.key = KeyValue{KeyValue::Unidentified{native_of(event.keycode)}};
        else if (grapheme_count(*text) > 1)
            out.key = preliminary;
        else
            out.key = KeyValue{KeyValue::Character{*text}};
    } else {
        out.key = preliminary;
    }
    return out;
}

// Makes up events for the keys in held, with Caps Lock first in both directions. Presses then list
// ordinary keys before modifiers and releases the reverse: with keycodes 38 and 50 held, a press
// gives 38, 50 and a release 50, 38.
std::vector<KeyInputEvent> KeyTranslator::focus_keys(const LayoutInfo& layout, PressState state,
                                                     const std::bitset<256>& held, bool caps_lock_on,
                                                     bool num_lock_on) {
    std::vector<std::uint32_t> order;
    if (held.test(caps_lock_keycode)) order.push_back(caps_lock_keycode);
    std::vector<std::uint32_t> others;
    for (std::uint32_t k = 8; k < held.size(); ++k)
        if (held.test(k) && !is_modifier_keycode(k)) others.push_back(k);
    std::vector<std::uint32_t> modifiers;
    for (auto k : modifier_keycodes)
        if (held.test(k)) modifiers.push_back(k);
    const auto& first = state == PressState::Pressed ? others : modifiers;
    const auto& second = state == PressState::Pressed ? modifiers : others;
    order.insert(order.end(), first.begin(), first.end());
    order.insert(order.end(), second.begin(), second.end());

    std::vector<KeyInputEvent> events;
    for (auto keycode : order) {
        // A key without scan code gives no event.
        if (!scancode_from_x_keycode(keycode)) continue;
        KeyInputEvent e;
        e.code = code_from_x_keycode(keycode);
        e.location = location_of(keycode);
        e.state = state;
        // Only the lock states take part in the lookup; a held Shift does not change these keys.
        e.key = lookup_key(layout, caps_lock_on ? LayoutModifiers::CAPS_LOCK : 0, keycode, num_lock_on);
        e.base_key = base_key_of(layout, keycode);
        if (state == PressState::Pressed) e.text = key_text(e.key);
        e.system_text = e.text;
        // Keeps held_ in step, so a native press that follows for the same key is marked as a
        // repeat.
        if (state == PressState::Pressed) held_.set(keycode); else held_.reset(keycode);
        events.push_back(std::move(e));
    }
    return events;
}

// Goes by what each held key means in the layout, not by fixed keycodes, so a remapped Ctrl is
// still found. A held AltGr on a layout that has one hides both Control and Alt, since it acts as
// that pair.
std::uint32_t current_modifier_keys(const LayoutInfo& layout, const std::bitset<256>& held) {
    bool shift = false, control = false, alt = false, super = false, altgr = false;
    for (std::uint32_t k = 8; k < held.size(); ++k) {
        if (!held.test(k)) continue;
        const KeyValue key = lookup_key(layout, 0, k);
        const auto* named = std::get_if<NamedKey>(&key.value);
        if (named == nullptr) continue;
        switch (*named) {
            case NamedKey::Shift: shift = true; break;
            case NamedKey::Control: control = true; break;
            case NamedKey::Alt: alt = true; break;
            case NamedKey::Super: super = true; break;
            case NamedKey::AltGraph: altgr = layout.has_altgr; break;
            default: break;
        }
    }
    std::uint32_t mods = 0;
    if (shift) mods |= ModifierKeys::SHIFT;
    if (control && !altgr) mods |= ModifierKeys::CONTROL;
    if (alt && !altgr) mods |= ModifierKeys::ALT;
    if (super) mods |= ModifierKeys::SUPER;
    return mods;
}

}  // namespace quenda::window_system
