/*
 * Checks accelerators as plain values, without GTK or a menu: the text they print, the modifiers
 * they store, the flags for a key-table entry, and the conversion of their key to a virtual-key
 * code or to an error that names the key.
 */
#include <quenda/menu/accelerator.hpp>

#include <gtest/gtest.h>

namespace quenda::menu {
namespace {

using namespace modifiers;
using C = CodeValue;

struct Shown {
    AcceleratorModifiers mods;
    C key;
    std::string_view text;
};

TEST(Accelerator, ShowsModifiersInFixedOrderThenTheKey) {
    // The order of the flags in the expression has no influence: META | CONTROL still prints Ctrl
    // first, and META comes out as Super.
    const Shown cases[] = {
        {CONTROL | SHIFT | ALT | SUPER, C::KeyK, "Ctrl+Shift+Alt+Super+K"},
        {META | CONTROL, C::KeyS, "Ctrl+Super+S"},
        {SHIFT, C::Digit1, "Shift+1"},
        {ALT, C::F4, "Alt+F4"},
        {0, C::Numpad1, "Numpad1"},
        {0, C::Escape, "Esc"},
        {0, C::Backquote, "`"},
        {CONTROL, C::PageDown, "Ctrl+PgDn"},
        {0, C::IntlBackslash, "IntlBackslash"},
    };
    for (const auto& c : cases) EXPECT_EQ(Accelerator(c.mods, c.key).to_string(), c.text) << c.text;
}

TEST(Accelerator, MetaIsStoredAsSuperAndAddsNoTableFlag) {
    const Accelerator a(META | CONTROL, C::KeyS);
    EXPECT_EQ(a.mods(), SUPER | CONTROL);
    // SUPER has no counterpart among the table flags, so only the Ctrl flag joins FVIRTKEY.
    EXPECT_EQ(a.table_flags(), FVIRTKEY | FCONTROL);
    EXPECT_EQ(Accelerator(std::nullopt, C::KeyS).mods(), 0u);
    EXPECT_EQ(Accelerator(SHIFT | ALT, C::KeyS).table_flags(), FVIRTKEY | FSHIFT | FALT);
}

TEST(Accelerator, AltF4ConvertsToItsVirtualKey) {
    const Accelerator a(ALT, C::F4);
    EXPECT_EQ(to_virtual_key(a.key()), 0x73);
    EXPECT_EQ(a.table_flags(), FVIRTKEY | FALT);
}

TEST(Accelerator, VirtualKeysOfEachRunAndTable) {
    // Runs are checked at both ends: A to Z is 0x41 to 0x5A, and F1 to F24 is 0x70 to 0x70 + 23 =
    // 0x87. The second row takes single keys.
    const std::pair<C, std::uint16_t> cases[] = {
        {C::KeyA, 0x41}, {C::KeyZ, 0x5A}, {C::Digit0, 0x30}, {C::Digit9, 0x39}, {C::F1, 0x70}, {C::F24, 0x87},
        {C::Semicolon, 0xBA}, {C::Escape, 0x1B}, {C::ArrowDown, 0x28}, {C::LaunchMail, 0xB4},
    };
    for (const auto& [key, vk] : cases) EXPECT_EQ(to_virtual_key(key), vk) << key.name();
}

TEST(Accelerator, KeysWithoutVirtualKeyAreUnsupportedWithTheirName) {
    // F25 lies just past the end of the function-key run.
    for (C key : {C::Numpad1, C::NumpadAdd, C::F25, C::ShiftLeft, C::MetaRight, C::IntlRo, C::Lang1, C::Fn}) {
        auto vk = to_virtual_key(key);
        // Has to stop the round, because error() is read next and needs a failed result.
        ASSERT_FALSE(vk) << key.name();
        EXPECT_EQ(vk.error().kind, AcceleratorParseError::Kind::UnsupportedKey);
        EXPECT_EQ(vk.error().text, key.name());
    }
    EXPECT_EQ(to_virtual_key(C::Numpad1).error().message(),
              "Couldn't recognize \"Numpad1\" as a valid key for accelerator, if you feel like it should be, please "
              "report this to " + std::string(kIssueTrackerUrl));
}

}  // namespace
}  // namespace quenda::menu
