/*
 * Checks the lookups that need no display: code names, scan codes, X keycodes, named keys and the
 * text a key gives. An X keycode is first turned into a scan code, and the scan code then gives
 * the physical code and location. Input without a physical code becomes an unidentified code that
 * keeps its scan code if it has one. Counts and some enum positions are pinned, since the tests
 * walk the enums by casting indices.
 */
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <quenda/window_system/keys.hpp>

namespace quenda::window_system {
namespace {

TEST(KeyCodes, NamesParseBackToTheirCodes) {
    // Holds views rather than copies, so the names must live longer than the code object of each
    // round.
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < CodeValue::count; ++i) {
        // The cast relies on the enumerators running from 0 to count - 1 without gaps.
        const CodeValue code(static_cast<CodeValue::Value>(i));
        const auto parsed = CodeValue::from_name(code.name());
        ASSERT_TRUE(parsed) << code.name();
        EXPECT_EQ(*parsed, code) << code.name();
        EXPECT_TRUE(seen.insert(code.name()).second) << "twice: " << code.name();
    }
    EXPECT_EQ(seen.size(), 215u);
    EXPECT_EQ(CodeValue(CodeValue::Backquote).name(), "Backquote");
    EXPECT_EQ(CodeValue(CodeValue::Unidentified).name(), "Unidentified");
    EXPECT_EQ(CodeValue(CodeValue::ZoomToggle).name(), "ZoomToggle");
    // Order: the writing-system keys first, Unidentified between the legacy keys and F1.
    EXPECT_EQ(int(CodeValue::Slash), 49);
    EXPECT_EQ(int(CodeValue::Unidentified), 159);
    EXPECT_EQ(int(CodeValue::F1), 160);
}

TEST(KeyCodes, LegacyAndUnknownNames) {
    // These names are accepted for parsing only. The code they give reports its current name, so
    // OSLeft comes back as MetaLeft.
    const std::pair<std::string_view, CodeValue::Value> legacy[] = {
        {"OSLeft", CodeValue::MetaLeft},           {"OSRight", CodeValue::MetaRight},
        {"LaunchMediaPlayer", CodeValue::MediaSelect}, {"VolumeDown", CodeValue::AudioVolumeDown},
        {"VolumeMute", CodeValue::AudioVolumeMute}, {"VolumeUp", CodeValue::AudioVolumeUp},
    };
    for (const auto& [text, code] : legacy) {
        const auto parsed = CodeValue::from_name(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(*parsed, code) << text;
    }
    EXPECT_EQ(CodeValue::from_name("OSLeft")->name(), "MetaLeft");
    // Matching is exact in case and spacing. "Plus" fails too, because it exists only as a
    // PhysicalCode and not as a CodeValue.
    for (std::string_view bad : {"keya", "KEYA", "Plus", "", "KeyA ", "Meta", "osleft"}) {
        const auto parsed = CodeValue::from_name(bad);
        ASSERT_FALSE(parsed) << bad;
        EXPECT_EQ(parsed.error().message(), "Unrecognized code") << bad;
    }
}

TEST(KeyCodes, Scancodes) {
    struct Case {
        std::uint16_t scancode;
        std::string_view name;
        KeyLocation location;
    };
    // The high byte 0xE0 marks the extended scan codes and can change the key: 0x1C is Enter and
    // 0xE01C is NumpadEnter, but 0x47 is Numpad7 and 0xE047 is Home. Two scan codes may share one
    // code, as 0x45 and 0xE046 both give Pause, so a code does not lead back to a single scan
    // code.
    const Case cases[] = {
        {0x1E, "KeyA", KeyLocation::Standard},         {0x1C, "Enter", KeyLocation::Standard},
        {0xE01C, "NumpadEnter", KeyLocation::Numpad},  {0xE038, "AltRight", KeyLocation::Right},
        {0x38, "AltLeft", KeyLocation::Left},          {0x2A, "ShiftLeft", KeyLocation::Left},
        {0x36, "ShiftRight", KeyLocation::Right},      {0xE01D, "ControlRight", KeyLocation::Right},
        {0xE05B, "MetaLeft", KeyLocation::Left},       {0xE05C, "MetaRight", KeyLocation::Right},
        {0x45, "Pause", KeyLocation::Standard},        {0xE045, "NumLock", KeyLocation::Standard},
        {0xE046, "Pause", KeyLocation::Standard},      {0x54, "PrintScreen", KeyLocation::Standard},
        {0xE037, "PrintScreen", KeyLocation::Standard}, {0x71, "Lang2", KeyLocation::Standard},
        {0xE0F1, "Lang2", KeyLocation::Standard},      {0x72, "Lang1", KeyLocation::Standard},
        {0xE0F2, "Lang1", KeyLocation::Standard},      {0x47, "Numpad7", KeyLocation::Numpad},
        {0xE047, "Home", KeyLocation::Standard},       {0x53, "NumpadDecimal", KeyLocation::Numpad},
        {0xE053, "Delete", KeyLocation::Standard},     {0x37, "NumpadMultiply", KeyLocation::Numpad},
        {0xE035, "NumpadDivide", KeyLocation::Numpad}, {0x7E, "NumpadComma", KeyLocation::Numpad},
        {0x76, "F24", KeyLocation::Standard},          {0xE06D, "MediaSelect", KeyLocation::Standard},
    };
    for (const auto& c : cases) {
        const PhysicalCode code = code_from_scancode(c.scancode);
        EXPECT_FALSE(code.is_unidentified()) << std::hex << c.scancode;
        EXPECT_EQ(code.name(), c.name) << std::hex << c.scancode;
        EXPECT_EQ(location_for_scancode(c.scancode), c.location) << std::hex << c.scancode;
    }
    // An unknown scan code is not lost: it is kept as the native code, and the comparison includes
    // it.
    for (std::uint16_t missing : {0xE05F, 0xE063, 0x00, 0x55, 0x5A, 0xE000, 0xFFFF}) {
        EXPECT_EQ(code_from_scancode(missing), PhysicalCode::unidentified(NativeCode::from_scancode(missing)))
            << std::hex << missing;
    }
    int known = 0;
    // The counter is wider than a scan code on purpose; a 16-bit one would wrap from 0xFFFF to 0
    // and the loop would never end.
    for (std::uint32_t s = 0; s <= 0xFFFF; ++s)
        if (!code_from_scancode(std::uint16_t(s)).is_unidentified()) ++known;
    // Counts scan codes, not distinct codes, so both scan codes of Pause are in it.
    EXPECT_EQ(known, 149);
}

TEST(KeyCodes, PlusAndUnidentifiedPhysicalCodes) {
    EXPECT_EQ(PhysicalCode::plus().name(), "Plus");
    EXPECT_TRUE(PhysicalCode::plus().is_plus());
    EXPECT_FALSE(PhysicalCode::plus().is_unidentified());
    // Plus has no CodeValue, but it is still a known code and must not compare equal to the
    // unidentified one.
    EXPECT_NE(PhysicalCode::plus(), PhysicalCode(CodeValue::Unidentified));
    EXPECT_TRUE(PhysicalCode(CodeValue::Unidentified).is_unidentified());
    EXPECT_EQ(PhysicalCode(CodeValue::Unidentified).native(), NativeCode::unidentified());
    // Two unidentified codes are equal only if their native codes are, which keeps unknown keys
    // apart.
    EXPECT_NE(PhysicalCode::unidentified(NativeCode::from_scancode(0x55)),
              PhysicalCode::unidentified(NativeCode::from_scancode(0x5A)));
}

TEST(KeyCodes, XKeycodesGoThroughScancodes) {
    struct Case {
        std::uint32_t keycode;
        std::uint16_t scancode;
        std::string_view name;
    };
    // X keycodes are evdev codes plus 8.
    const Case cases[] = {
        {9, 0x01, "Escape"},         {38, 0x1E, "KeyA"},           {36, 0x1C, "Enter"},
        {104, 0xE01C, "NumpadEnter"}, {108, 0xE038, "AltRight"},   {64, 0x38, "AltLeft"},
        {77, 0xE045, "NumLock"},     {127, 0x45, "Pause"},         {105, 0xE01D, "ControlRight"},
        {133, 0xE05B, "MetaLeft"},   {134, 0xE05C, "MetaRight"},   {135, 0xE05D, "ContextMenu"},
        {107, 0xE037, "PrintScreen"}, {110, 0xE047, "Home"},       {79, 0x47, "Numpad7"},
        {94, 0x56, "IntlBackslash"}, {95, 0x57, "F11"},            {96, 0x58, "F12"},
        {191, 0x64, "F13"},          {202, 0x76, "F24"},           {121, 0xE020, "AudioVolumeMute"},
        {124, 0xE05E, "Power"},      {97, 0x73, "IntlRo"},         {132, 0x7D, "IntlYen"},
        {130, 0x72, "Lang1"},        {131, 0x71, "Lang2"},         {106, 0xE035, "NumpadDivide"},
    };
    // KeyA shows the plain case: 38 - 8 = 30 = 0x1E. Subtracting is not enough for every key:
    // NumLock gives 77 - 8 = 69 = 0x45, which is the scan code of Pause, so it has to be mapped to
    // 0xE045.
    for (const auto& c : cases) {
        EXPECT_EQ(scancode_from_x_keycode(c.keycode), c.scancode) << c.keycode;
        EXPECT_EQ(code_from_x_keycode(c.keycode).name(), c.name) << c.keycode;
    }
    // Sleep has a scan code that no physical code has; keycodes without a scan code carry no
    // native code.
    EXPECT_EQ(code_from_x_keycode(150), PhysicalCode::unidentified(NativeCode::from_scancode(0xE05F)));
    // 0 and 7 lie below the offset, where an unsigned subtraction would wrap around; 8 gives evdev
    // code 0, and 100000 lies far past the X keycode range.
    for (std::uint32_t none : {0u, 7u, 8u, 92u, 255u, 100000u})
        EXPECT_EQ(code_from_x_keycode(none), PhysicalCode::unidentified(NativeCode::unidentified())) << none;
}

TEST(KeyValues, NamedValuesInOrder) {
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < named_key_count; ++i)
        EXPECT_TRUE(seen.insert(name(static_cast<NamedKey>(i))).second) << name(static_cast<NamedKey>(i));
    EXPECT_EQ(seen.size(), 305u);
    // Unidentified and Dead are kinds of KeyValue in their own right, not named keys.
    for (std::string_view absent : {"Unidentified", "Dead", "Meta"}) EXPECT_FALSE(seen.contains(absent)) << absent;
    EXPECT_EQ(name(NamedKey::Alt), "Alt");
    EXPECT_EQ(std::size_t(NamedKey::Alt), 0u);
    EXPECT_EQ(std::size_t(NamedKey::Space), std::size_t(NamedKey::Tab) + 1);
    EXPECT_EQ(std::size_t(NamedKey::F1), std::size_t(NamedKey::ZoomToggle) + 1);
    EXPECT_EQ(name(NamedKey::F35), "F35");
    // The last index is one less than the 305 names counted above.
    EXPECT_EQ(std::size_t(NamedKey::F35), 304u);
}

TEST(KeyValues, KeyText) {
    struct Case {
        KeyValue key;
        std::optional<std::string> text;
    };
    // Backspace and Escape give control characters, while Delete gives no text. A dead key gives
    // none either, even when its accent is known.
    const Case cases[] = {
        {{KeyValue::Character{"é"}}, "é"},
        {{NamedKey::Enter}, "\r"},
        {{NamedKey::Tab}, "\t"},
        {{NamedKey::Space}, " "},
        {{NamedKey::Backspace}, "\b"},
        {{NamedKey::Escape}, "\x1b"},
        {{NamedKey::Delete}, std::nullopt},
        {{NamedKey::Shift}, std::nullopt},
        {{KeyValue::Dead{U'\u00B4'}}, std::nullopt},
        {{KeyValue::Unidentified{NativeCode::from_scancode(0xE05F)}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(key_text(c.key), c.text);
}

}  // namespace
}  // namespace quenda::window_system
