/*
 * Feeds key presses and releases through KeyTranslator and checks the events that come out: key,
 * base key, text, code, location and repeat flag. Each test first switches the X server's layout
 * with set_layout, then fetches its tables with current, because the translator takes the layout
 * as an argument. A translator remembers between calls which keys are down, so the order of
 * presses, releases and focus changes within a test matters. Modifier state is checked apart from
 * that, from a bitset of held keycodes.
 */
#include <gdk/gdk.h>
#include <gdk/gdkkeysyms.h>

#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/window_system/key_input.hpp>

#include "layout_rig.hpp"

namespace quenda::window_system {
namespace {

using namespace testing::keycodes;
using testing::character;
using testing::current;
using testing::dead;
using testing::named;
using testing::set_layout;

// committed is the text that came with the press. Without it the translator has to find the text
// itself, as the Ctrl+A and Enter cases below expect.
NativeKeyEvent press(std::uint32_t keycode, std::uint32_t keysym, std::uint32_t gdk_state = 0,
                     std::optional<std::string> committed = std::nullopt) {
    return {keycode, keysym, gdk_state, PressState::Pressed, std::move(committed)};
}
NativeKeyEvent release(std::uint32_t keycode, std::uint32_t keysym, std::uint32_t gdk_state = 0) {
    return {keycode, keysym, gdk_state, PressState::Released, std::nullopt};
}

// Bits are indexed by X keycode, so 255 is the highest that fits; bitset::set throws
// std::out_of_range for a larger one.
std::bitset<256> held(std::initializer_list<std::uint32_t> keycodes) {
    std::bitset<256> bits;
    for (auto k : keycodes) bits.set(k);
    return bits;
}

TEST(KeyInput, UsLayout) {
    set_layout("us");
    const LayoutInfo* us = current();
    // current returns null after recording its own failure, so the test has to stop here before
    // the pointer is dereferenced.
    ASSERT_NE(us, nullptr);
    KeyTranslator t;

    const KeyInputEvent a = t.translate(*us, press(kKeyA, GDK_KEY_a, 0, "a"));
    EXPECT_EQ(a.code, PhysicalCode(CodeValue::KeyA));
    EXPECT_EQ(a.key, character("a"));
    EXPECT_EQ(a.text, "a");
    EXPECT_EQ(a.system_text, "a");
    EXPECT_EQ(a.base_key, character("a"));
    EXPECT_EQ(a.location, KeyLocation::Standard);
    EXPECT_FALSE(a.repeat);
    // Held down, the key repeats.
    EXPECT_TRUE(t.translate(*us, press(kKeyA, GDK_KEY_a, 0, "a")).repeat);
    // The release keeps the key value but drops both texts. It also ends the hold, so the next
    // press of the same key is no repeat.
    const KeyInputEvent up = t.translate(*us, release(kKeyA, GDK_KEY_a));
    EXPECT_EQ(up.state, PressState::Released);
    EXPECT_EQ(up.key, character("a"));
    EXPECT_EQ(up.text, std::nullopt);
    EXPECT_EQ(up.system_text, std::nullopt);
    EXPECT_FALSE(t.translate(*us, press(kKeyA, GDK_KEY_a, 0, "a")).repeat);
    (void)t.translate(*us, release(kKeyA, GDK_KEY_a));

    // text and system_text differ only where Ctrl turns the key into a control character: Ctrl+A
    // has "a" and 0x01, Ctrl+Enter has "\r" and "\n".
    struct Case {
        const char* name;
        NativeKeyEvent event;
        KeyValue key;
        std::optional<std::string> text;
        std::optional<std::string> system_text;
        CodeValue::Value code;
        KeyLocation location;
    };
    // In the "bad text" case 0x12 is the scan code of kKeyE itself: X keycode 26 minus 8 is 18.
    // The physical code stays KeyE there, since it comes from the keycode and not from the text.
    const Case cases[] = {
        {"Ctrl+A", press(kKeyA, GDK_KEY_a, GDK_CONTROL_MASK), character("a"), "a", "\x01", CodeValue::KeyA,
         KeyLocation::Standard},
        {"Shift+A", press(kKeyA, GDK_KEY_A, GDK_SHIFT_MASK, "A"), character("A"), "A", "A", CodeValue::KeyA,
         KeyLocation::Standard},
        {"Enter", press(kEnter, GDK_KEY_Return), named(NamedKey::Enter), "\r", "\r", CodeValue::Enter,
         KeyLocation::Standard},
        {"Ctrl+Enter", press(kEnter, GDK_KEY_Return, GDK_CONTROL_MASK), named(NamedKey::Enter), "\r", "\n",
         CodeValue::Enter, KeyLocation::Standard},
        {"keypad Enter", press(kNumpadEnter, GDK_KEY_KP_Enter), named(NamedKey::Enter), "\r", "\r",
         CodeValue::NumpadEnter, KeyLocation::Numpad},
        {"Ctrl+NumLock", press(kNumLock, GDK_KEY_Num_Lock, GDK_CONTROL_MASK), named(NamedKey::NumLock), std::nullopt,
         std::nullopt, CodeValue::NumLock, KeyLocation::Standard},
        {"Ctrl+Pause", press(kPause, GDK_KEY_Break, GDK_CONTROL_MASK), named(NamedKey::Pause), std::nullopt,
         std::nullopt, CodeValue::Pause, KeyLocation::Standard},
        {"right Alt", press(kAltRight, GDK_KEY_Alt_R), named(NamedKey::Alt), std::nullopt, std::nullopt,
         CodeValue::AltRight, KeyLocation::Right},
        {"left Shift", press(kShiftLeft, GDK_KEY_Shift_L), named(NamedKey::Shift), std::nullopt, std::nullopt,
         CodeValue::ShiftLeft, KeyLocation::Left},
        // One cluster of two code points is the key; two clusters keep the layout's key.
        {"combined e", press(kKeyE, GDK_KEY_e, 0, "e\u0301"), character("e\u0301"), "e\u0301", "e\u0301",
         CodeValue::KeyE, KeyLocation::Standard},
        {"two letters", press(kKeyE, GDK_KEY_e, 0, "ab"), character("e"), "ab", "ab", CodeValue::KeyE,
         KeyLocation::Standard},
        // Text that is not UTF-8 is left out; the key is then unidentified.
        {"bad text", press(kKeyE, GDK_KEY_e, 0, "\xff"), KeyValue{KeyValue::Unidentified{NativeCode::from_scancode(0x12)}},
         std::nullopt, std::nullopt, CodeValue::KeyE, KeyLocation::Standard},
    };
    for (const auto& c : cases) {
        // A new translator for each case, because the cases never release their keys; KeyE alone
        // is pressed by three of them.
        KeyTranslator fresh;
        const KeyInputEvent e = fresh.translate(*us, c.event);
        EXPECT_EQ(e.key, c.key) << c.name;
        EXPECT_EQ(e.text, c.text) << c.name;
        EXPECT_EQ(e.system_text, c.system_text) << c.name;
        EXPECT_EQ(e.code, PhysicalCode(CodeValue(c.code))) << c.name;
        EXPECT_EQ(e.location, c.location) << c.name;
    }

    // The modifiers come from the held keys and the layout, not from GDK's state bits. Left and
    // right keys count alike, and KeyA adds nothing.
    EXPECT_EQ(current_modifier_keys(*us, held({kShiftLeft, kControlLeft})), ModifierKeys::SHIFT | ModifierKeys::CONTROL);
    EXPECT_EQ(current_modifier_keys(*us, held({kAltRight})), ModifierKeys::ALT);
    EXPECT_EQ(current_modifier_keys(*us, held({kMetaRight, kKeyA})), ModifierKeys::SUPER);
    EXPECT_EQ(current_modifier_keys(*us, held({})), 0u);
}

TEST(KeyInput, FocusKeysComeInOrder) {
    set_layout("us");
    const LayoutInfo* us = current();
    ASSERT_NE(us, nullptr);
    KeyTranslator t;
    // Reduces the events to their code names, so that one comparison covers both which keys came
    // and in what order.
    auto names = [](const std::vector<KeyInputEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.emplace_back(e.code.name());
        return out;
    };
    // The last two arguments are the Caps Lock and Num Lock states. KeyA comes before the
    // modifiers, in line with its key being "a" below although Shift is held.
    const auto gained = t.focus_keys(*us, PressState::Pressed, held({kShiftLeft, kKeyA, kControlRight}), false, false);
    EXPECT_EQ(names(gained), (std::vector<std::string>{"KeyA", "ShiftLeft", "ControlRight"}));
    ASSERT_EQ(gained.size(), 3u);
    EXPECT_EQ(gained[0].key, character("a"));
    EXPECT_EQ(gained[0].text, "a");
    EXPECT_EQ(gained[0].system_text, "a");
    EXPECT_EQ(gained[1].text, std::nullopt);
    // A key held since the focus came repeats.
    EXPECT_TRUE(t.translate(*us, press(kKeyA, GDK_KEY_a, 0, "a")).repeat);

    const auto lost = t.focus_keys(*us, PressState::Released, held({kShiftLeft, kKeyA, kControlRight}), false, false);
    // On losing focus the modifiers are released before the letter. This is neither keycode order
    // (38, 50, 105) nor the reverse of the order in which they were gained.
    EXPECT_EQ(names(lost), (std::vector<std::string>{"ShiftLeft", "ControlRight", "KeyA"}));
    for (const auto& e : lost) EXPECT_EQ(e.text, std::nullopt);

    // Caps Lock comes first, and the other keys follow its state.
    const auto caps = t.focus_keys(*us, PressState::Pressed, held({kKeyA, kCapsLock}), true, false);
    // Keycode order would put KeyA (38) before Caps Lock (66), so this pins Caps Lock's place at
    // the front.
    EXPECT_EQ(names(caps), (std::vector<std::string>{"CapsLock", "KeyA"}));
    ASSERT_EQ(caps.size(), 2u);
    EXPECT_EQ(caps[1].key, character("A"));
    EXPECT_EQ(caps[1].base_key, character("a"));
    // The keypad follows Num Lock.
    const auto keypad_on = t.focus_keys(*us, PressState::Pressed, held({kNumpad7}), false, true);
    ASSERT_EQ(keypad_on.size(), 1u);
    EXPECT_EQ(keypad_on[0].key, character("7"));
    EXPECT_EQ(keypad_on[0].location, KeyLocation::Numpad);
    const auto keypad_off = t.focus_keys(*us, PressState::Pressed, held({kNumpad7}), false, false);
    // Numpad7 is already down from the call above, yet it is reported again: focus_keys does not
    // leave out a key the translator already holds.
    ASSERT_EQ(keypad_off.size(), 1u);
    EXPECT_EQ(keypad_off[0].key, named(NamedKey::Home));
    // Keycodes without scan code give nothing.
    EXPECT_TRUE(t.focus_keys(*us, PressState::Pressed, held({255}), false, false).empty());
}

TEST(KeyInput, GermanLayout) {
    set_layout("de");
    const LayoutInfo* de = current();
    ASSERT_NE(de, nullptr);
    // The rest of the test depends on this flag, since it decides whether the right Alt key acts
    // as AltGraph or as Alt.
    ASSERT_TRUE(de->has_altgr);
    KeyTranslator t;

    const KeyInputEvent altgr = t.translate(*de, press(kAltRight, GDK_KEY_ISO_Level3_Shift));
    EXPECT_EQ(altgr.key, named(NamedKey::AltGraph));
    EXPECT_EQ(altgr.code, PhysicalCode(CodeValue::AltRight));
    // Mod5 is the state bit X sets for AltGr here. The key and its text follow the modifier, while
    // base_key stays the plain letter.
    const KeyInputEvent euro = t.translate(*de, press(kKeyE, GDK_KEY_EuroSign, GDK_MOD5_MASK, "€"));
    EXPECT_EQ(euro.key, character("€"));
    EXPECT_EQ(euro.text, "€");
    EXPECT_EQ(euro.system_text, "€");
    EXPECT_EQ(euro.base_key, character("e"));
    // AltGr is neither Ctrl nor Alt, also where the key sends Ctrl too.
    EXPECT_EQ(current_modifier_keys(*de, held({kAltRight})), 0u);
    EXPECT_EQ(current_modifier_keys(*de, held({kAltRight, kShiftLeft})), ModifierKeys::SHIFT);
    EXPECT_EQ(current_modifier_keys(*de, held({kAltLeft})), ModifierKeys::ALT);

    // A dead key, then the letter it changes.
    const KeyInputEvent acute = t.translate(*de, press(kEqual, GDK_KEY_dead_acute));
    // A dead key has no text of its own. Its base key is the accent as an ordinary character, not
    // a Dead value.
    EXPECT_EQ(acute.key, dead(U'\u00B4'));
    EXPECT_EQ(acute.text, std::nullopt);
    EXPECT_EQ(acute.base_key, character("\u00B4"));
    (void)t.translate(*de, release(kEqual, GDK_KEY_dead_acute));
    // The keysym is still a plain e; the committed text is one cluster and therefore decides the
    // key.
    const KeyInputEvent e = t.translate(*de, press(kKeyE, GDK_KEY_e, 0, "é"));
    EXPECT_EQ(e.key, character("é"));
    EXPECT_EQ(e.text, "é");

    // Z is the key where the US layout has Y.
    const KeyInputEvent z = t.translate(*de, press(kKeyY, GDK_KEY_z, 0, "z"));
    // The code names the position on the keyboard and the key names what the layout puts there, so
    // the two differ here.
    EXPECT_EQ(z.code, PhysicalCode(CodeValue::KeyY));
    EXPECT_EQ(z.key, character("z"));
    // The layout belongs to the whole X server and outlasts the test, so it is put back.
    set_layout("us");
}

}  // namespace
}  // namespace quenda::window_system
