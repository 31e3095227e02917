/*
 * Checks how keysyms and keycodes become key values under the US, German and French layouts, and
 * that the layout table keeps one entry for each layout it has met. The layout is a setting of the
 * whole X server, so a test sets the one it needs before it calls current. Pointers to entries are
 * compared to tell a reused entry from a new one. Lookups take a modifier mask and a keycode, with
 * no key event involved.
 */
#include <gdk/gdk.h>
#include <gdk/gdkkeysyms.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include <quenda/window_system/keyboard_layout.hpp>

#include "layout_rig.hpp"

namespace quenda::window_system {
namespace {

using M = LayoutModifiers;
using testing::current;
using testing::set_layout;
using namespace testing::keycodes;
using testing::character;
using testing::dead;
using testing::named;

TEST(KeyboardLayouts, KeysymsGiveKeyValues) {
    struct Case {
        std::uint32_t keysym;
        // Empty where the keysym stands for no key value at all.
        std::optional<KeyValue> value;
    };
    // 0x1000416 is a Unicode keysym: 0x1000000 plus the code point, here U+0416. dead_belowdot
    // gives a Dead value without a character, which still differs from having no value.
    const Case cases[] = {
        {GDK_KEY_Return, named(NamedKey::Enter)},
        {GDK_KEY_KP_Enter, named(NamedKey::Enter)},
        {GDK_KEY_ISO_Level3_Shift, named(NamedKey::AltGraph)},
        {GDK_KEY_Super_L, named(NamedKey::Super)},
        {GDK_KEY_Alt_R, named(NamedKey::Alt)},
        {GDK_KEY_space, named(NamedKey::Space)},
        {GDK_KEY_BackSpace, named(NamedKey::Backspace)},
        {GDK_KEY_F35, named(NamedKey::F35)},
        {GDK_KEY_dead_acute, dead(U'\u00B4')},
        {GDK_KEY_dead_circumflex, dead(U'^')},
        {GDK_KEY_dead_belowdot, KeyValue{KeyValue::Dead{}}},
        {GDK_KEY_a, character("a")},
        {GDK_KEY_EuroSign, character("€")},
        {0x1000416, character("Ж")},
        {GDK_KEY_KP_5, character("5")},
        {GDK_KEY_VoidSymbol, std::nullopt},
        {0, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(key_value_from_keysym(c.keysym), c.value) << std::hex << c.keysym;
}

TEST(KeyboardLayouts, UsGermanAndUsAgain) {
    set_layout("us");
    const LayoutInfo* us = current();
    ASSERT_NE(us, nullptr);
    EXPECT_FALSE(us->has_altgr);
    struct Case {
        std::uint8_t mods;
        std::uint32_t keycode;
        KeyValue value;
    };
    // Caps Lock and Shift cancel each other on a letter, and Ctrl leaves it unchanged. Ctrl+Alt+E
    // stays "e" because this layout has no AltGr; the German cases expect "€" for the same keys.
    const Case us_cases[] = {
        {0, kKeyA, character("a")},
        {M::SHIFT, kKeyA, character("A")},
        {M::CAPS_LOCK, kKeyA, character("A")},
        {M::CAPS_LOCK | M::SHIFT, kKeyA, character("a")},
        {M::CONTROL, kKeyA, character("a")},
        {0, kKeyY, character("y")},
        {0, kEqual, character("=")},
        {0, kEnter, named(NamedKey::Enter)},
        {0, kNumpadEnter, named(NamedKey::Enter)},
        {0, kNumpadDivide, character("/")},
        {0, kEscape, named(NamedKey::Escape)},
        {0, kAltLeft, named(NamedKey::Alt)},
        {0, kAltRight, named(NamedKey::Alt)},
        {0, kShiftLeft, named(NamedKey::Shift)},
        {0, kControlLeft, named(NamedKey::Control)},
        {0, kMetaLeft, named(NamedKey::Super)},
        {0, kNumLock, named(NamedKey::NumLock)},
        {0, kPause, named(NamedKey::Pause)},
        {M::CONTROL | M::ALT, kKeyE, character("e")},
    };
    for (const auto& c : us_cases) EXPECT_EQ(lookup_key(*us, c.mods, c.keycode), c.value) << "us " << c.keycode;
    // The keypad's digits with Num Lock on, its navigation keys without; other keys ignore it.
    EXPECT_EQ(lookup_key(*us, 0, kNumpad7, true), character("7"));
    EXPECT_EQ(lookup_key(*us, 0, kNumpad7, false), named(NamedKey::Home));
    EXPECT_EQ(lookup_key(*us, 0, kNumpadDivide, true), character("/"));
    EXPECT_EQ(lookup_key(*us, 0, kKeyA, true), character("a"));
    // A keycode no key has is unidentified, without native code where it has no scan code.
    EXPECT_EQ(lookup_key(*us, 0, 255), (KeyValue{KeyValue::Unidentified{NativeCode::unidentified()}}));

    set_layout("de");
    const LayoutInfo* de = current();
    ASSERT_NE(de, nullptr);
    // The US entry has to stay in place while the German one is added, because its pointer is
    // compared again at the end.
    EXPECT_NE(de, us);
    EXPECT_TRUE(de->has_altgr);
    // Ctrl and Alt together select the AltGr level, so E gives "€" and Q gives "@". Ctrl alone
    // does not, so W stays "w".
    const Case de_cases[] = {
        {0, kKeyY, character("z")},
        {0, kKeyZ, character("y")},
        {0, kMinus, character("ß")},
        {0, kEqual, dead(U'\u00B4')},
        {M::SHIFT, kEqual, dead(U'`')},
        {0, kBackquote, dead(U'^')},
        {M::CONTROL | M::ALT, kKeyE, character("€")},
        {M::CONTROL | M::ALT, kKeyQ, character("@")},
        {M::CONTROL, kKeyW, character("w")},
        {0, kKeyE, character("e")},
        {0, kAltRight, named(NamedKey::AltGraph)},
        {M::SHIFT, kAltRight, named(NamedKey::AltGraph)},
        {0, kAltLeft, named(NamedKey::Alt)},
    };
    for (const auto& c : de_cases) EXPECT_EQ(lookup_key(*de, c.mods, c.keycode), c.value) << "de " << c.keycode;

    // A layout seen before keeps its tables.
    set_layout("us");
    EXPECT_EQ(current(), us);
    // The count covers every layout the table has met in this process, so it holds only if nothing
    // but us and de was loaded before.
    EXPECT_EQ(LayoutTable::instance().size(), 2u);
}

TEST(KeyboardLayouts, ANewKeymapCountsOnceGdkHasReadIt) {
    set_layout("us");
    const LayoutInfo* us = current();
    ASSERT_NE(us, nullptr);
    // The server changes first; GDK still translates keys with the US keymap it holds, so
    // the US tables still answer, and no French entry is made from US keys.
    const auto changed = quenda::testing::run_child({"/usr/bin/setxkbmap", "-layout", "fr"});
    ASSERT_EQ(changed.status, 0) << changed.err;
    EXPECT_EQ(current(), us);
    set_layout("fr");
    const LayoutInfo* fr = current();
    ASSERT_NE(fr, nullptr);
    EXPECT_NE(fr, us);
    // The constants name US positions. The French layout has A where the US layout has Q, and Z
    // where it has W.
    EXPECT_EQ(lookup_key(*fr, 0, kKeyQ), character("a"));
    EXPECT_EQ(lookup_key(*fr, 0, 25), character("z"));  // the key at W
    set_layout("us");
    EXPECT_EQ(current(), us);
}

}  // namespace
}  // namespace quenda::window_system
