/*
 * Turns keyboard numbers into named keys, locations and text. An X keycode first becomes a Linux
 * event code, then a set-1 scan code, and the scan code is looked up in a sorted table to give a
 * physical code; at each stage an unknown number ends in an unidentified result instead of an
 * error. Names are found by position in arrays built from the key lists, and codes can also be
 * parsed back from their names. The tables are compile-time constants, so the functions share no
 * changing state and need no order of calls.
 */
#include <quenda/window_system/keys.hpp>

#include <algorithm>
#include <utility>

namespace quenda::window_system {
namespace {

// Makes each list entry a string literal with a trailing comma, so the arrays below keep the order
// of the lists.
#define QUENDA_KEYS_NAME(name) #name,
// Indexed by the numeric value of a code, and from_name() casts the index back, so the order must
// match the enumerators. The assertions below compare lengths only and would not notice two
// swapped names.
constexpr std::string_view code_names[] = {QUENDA_CODE_VALUES(QUENDA_KEYS_NAME)};
constexpr std::string_view named_key_names[] = {QUENDA_NAMED_KEYS(QUENDA_KEYS_NAME)};
#undef QUENDA_KEYS_NAME

static_assert(std::size(code_names) == CodeValue::count);
// A code added to the list stops the build here until this number is changed as well, even when
// array and count still agree with each other.
static_assert(CodeValue::count == 215);
static_assert(std::size(named_key_names) == named_key_count);
static_assert(named_key_count == 305);

using C = CodeValue;

// The scan code needs 16 bits because of the 0xE000 prefix. Several scan codes may share one code,
// such as 0x54 and 0xE037 for PrintScreen, so the table can't simply be read backwards.
struct ScancodeEntry {
    std::uint16_t scancode;
    CodeValue::Value code;
};

// Set-1 scan codes, extended ones with 0xE000 added, sorted by scan code.
constexpr ScancodeEntry scancode_table[] = {
    {0x01, C::Escape},       {0x02, C::Digit1},        {0x03, C::Digit2},        {0x04, C::Digit3},
    {0x05, C::Digit4},       {0x06, C::Digit5},        {0x07, C::Digit6},        {0x08, C::Digit7},
    {0x09, C::Digit8},       {0x0A, C::Digit9},        {0x0B, C::Digit0},        {0x0C, C::Minus},
    {0x0D, C::Equal},        {0x0E, C::Backspace},     {0x0F, C::Tab},           {0x10, C::KeyQ},
    {0x11, C::KeyW},         {0x12, C::KeyE},          {0x13, C::KeyR},          {0x14, C::KeyT},
    {0x15, C::KeyY},         {0x16, C::KeyU},          {0x17, C::KeyI},          {0x18, C::KeyO},
    {0x19, C::KeyP},         {0x1A, C::BracketLeft},   {0x1B, C::BracketRight},  {0x1C, C::Enter},
    {0x1D, C::ControlLeft},  {0x1E, C::KeyA},          {0x1F, C::KeyS},          {0x20, C::KeyD},
    {0x21, C::KeyF},         {0x22, C::KeyG},          {0x23, C::KeyH},          {0x24, C::KeyJ},
    {0x25, C::KeyK},         {0x26, C::KeyL},          {0x27, C::Semicolon},     {0x28, C::Quote},
    {0x29, C::Backquote},    {0x2A, C::ShiftLeft},     {0x2B, C::Backslash},     {0x2C, C::KeyZ},
    {0x2D, C::KeyX},         {0x2E, C::KeyC},          {0x2F, C::KeyV},          {0x30, C::KeyB},
    {0x31, C::KeyN},         {0x32, C::KeyM},          {0x33, C::Comma},         {0x34, C::Period},
    {0x35, C::Slash},        {0x36, C::ShiftRight},    {0x37, C::NumpadMultiply}, {0x38, C::AltLeft},
    {0x39, C::Space},        {0x3A, C::CapsLock},      {0x3B, C::F1},            {0x3C, C::F2},
    {0x3D, C::F3},           {0x3E, C::F4},            {0x3F, C::F5},            {0x40, C::F6},
    {0x41, C::F7},           {0x42, C::F8},            {0x43, C::F9},            {0x44, C::F10},
    // The Pause key reports 0x45 and the Num Lock key 0xE045.
    {0x45, C::Pause},        {0x46, C::ScrollLock},    {0x47, C::Numpad7},       {0x48, C::Numpad8},
    {0x49, C::Numpad9},      {0x4A, C::NumpadSubtract}, {0x4B, C::Numpad4},      {0x4C, C::Numpad5},
    {0x4D, C::Numpad6},      {0x4E, C::NumpadAdd},     {0x4F, C::Numpad1},       {0x50, C::Numpad2},
    {0x51, C::Numpad3},      {0x52, C::Numpad0},       {0x53, C::NumpadDecimal}, {0x54, C::PrintScreen},
    {0x56, C::IntlBackslash}, {0x57, C::F11},          {0x58, C::F12},           {0x59, C::NumpadEqual},
    {0x64, C::F13},          {0x65, C::F14},           {0x66, C::F15},           {0x67, C::F16},
    {0x68, C::F17},          {0x69, C::F18},           {0x6A, C::F19},           {0x6B, C::F20},
    {0x6C, C::F21},          {0x6D, C::F22},           {0x6E, C::F23},           {0x70, C::KanaMode},
    {0x71, C::Lang2},        {0x72, C::Lang1},         {0x73, C::IntlRo},        {0x76, C::F24},
    {0x79, C::Convert},      {0x7B, C::NonConvert},    {0x7D, C::IntlYen},       {0x7E, C::NumpadComma},
    {0xE010, C::MediaTrackPrevious}, {0xE019, C::MediaTrackNext}, {0xE01C, C::NumpadEnter},
    {0xE01D, C::ControlRight}, {0xE020, C::AudioVolumeMute}, {0xE021, C::LaunchApp2},
    {0xE022, C::MediaPlayPause}, {0xE024, C::MediaStop}, {0xE02E, C::AudioVolumeDown},
    {0xE030, C::AudioVolumeUp}, {0xE032, C::BrowserHome}, {0xE035, C::NumpadDivide},
    {0xE037, C::PrintScreen}, {0xE038, C::AltRight},   {0xE045, C::NumLock},     {0xE046, C::Pause},
    {0xE047, C::Home},       {0xE048, C::ArrowUp},     {0xE049, C::PageUp},      {0xE04B, C::ArrowLeft},
    {0xE04D, C::ArrowRight}, {0xE04F, C::End},         {0xE050, C::ArrowDown},   {0xE051, C::PageDown},
    {0xE052, C::Insert},     {0xE053, C::Delete},      {0xE05B, C::MetaLeft},    {0xE05C, C::MetaRight},
    {0xE05D, C::ContextMenu}, {0xE05E, C::Power},      {0xE065, C::BrowserSearch}, {0xE066, C::BrowserFavorites},
    {0xE067, C::BrowserRefresh}, {0xE068, C::BrowserStop}, {0xE069, C::BrowserForward}, {0xE06A, C::BrowserBack},
    {0xE06B, C::LaunchApp1}, {0xE06C, C::LaunchMail},  {0xE06D, C::MediaSelect}, {0xE0F1, C::Lang2},
    {0xE0F2, C::Lang1},
};
static_assert(std::size(scancode_table) == 149);
// code_from_scancode() searches by halves, so an entry out of order could become impossible to
// find. Equal neighbours would pass this test, and the search would then return the first of them.
static_assert(std::ranges::is_sorted(scancode_table, {}, &ScancodeEntry::scancode));

// Linux input event codes above the first 83 (whose codes are their scan codes, Num Lock
// aside) and the scan codes of their keys, sorted by event code.
struct EvdevEntry {
    // The kernel's number, not the X keycode, which is 8 higher: 86 here arrives from X as 94.
    std::uint16_t evdev;
    std::uint16_t scancode;
};
// A scan code given here need not be in scancode_table. 142 leads to 0xE05F, which has no entry
// there, so that key ends as an unidentified code that still carries 0xE05F.
constexpr EvdevEntry evdev_table[] = {
    {86, 0x56},     // KEY_102ND
    {87, 0x57},     // KEY_F11
    {88, 0x58},     // KEY_F12
    {89, 0x73},     // KEY_RO
    {92, 0x79},     // KEY_HENKAN
    {93, 0x70},     // KEY_KATAKANAHIRAGANA
    {94, 0x7B},     // KEY_MUHENKAN
    {96, 0xE01C},   // KEY_KPENTER
    {97, 0xE01D},   // KEY_RIGHTCTRL
    {98, 0xE035},   // KEY_KPSLASH
    {99, 0xE037},   // KEY_SYSRQ
    {100, 0xE038},  // KEY_RIGHTALT
    {102, 0xE047},  // KEY_HOME
    {103, 0xE048},  // KEY_UP
    {104, 0xE049},  // KEY_PAGEUP
    {105, 0xE04B},  // KEY_LEFT
    {106, 0xE04D},  // KEY_RIGHT
    {107, 0xE04F},  // KEY_END
    {108, 0xE050},  // KEY_DOWN
    {109, 0xE051},  // KEY_PAGEDOWN
    {110, 0xE052},  // KEY_INSERT
    {111, 0xE053},  // KEY_DELETE
    {113, 0xE020},  // KEY_MUTE
    {114, 0xE02E},  // KEY_VOLUMEDOWN
    {115, 0xE030},  // KEY_VOLUMEUP
    {116, 0xE05E},  // KEY_POWER
    {117, 0x59},    // KEY_KPEQUAL
    {119, 0x45},    // KEY_PAUSE
    {121, 0x7E},    // KEY_KPCOMMA
    {122, 0x72},    // KEY_HANGEUL
    {123, 0x71},    // KEY_HANJA
    {124, 0x7D},    // KEY_YEN
    {125, 0xE05B},  // KEY_LEFTMETA
    {126, 0xE05C},  // KEY_RIGHTMETA
    {127, 0xE05D},  // KEY_COMPOSE
    {128, 0xE068},  // KEY_STOP
    {140, 0xE021},  // KEY_CALC
    {142, 0xE05F},  // KEY_SLEEP
    {143, 0xE063},  // KEY_WAKEUP
    {155, 0xE06C},  // KEY_MAIL
    {156, 0xE066},  // KEY_BOOKMARKS
    {157, 0xE06B},  // KEY_COMPUTER
    {158, 0xE06A},  // KEY_BACK
    {159, 0xE069},  // KEY_FORWARD
    {163, 0xE019},  // KEY_NEXTSONG
    {164, 0xE022},  // KEY_PLAYPAUSE
    {165, 0xE010},  // KEY_PREVIOUSSONG
    {166, 0xE024},  // KEY_STOPCD
    {172, 0xE032},  // KEY_HOMEPAGE
    {173, 0xE067},  // KEY_REFRESH
    {183, 0x64},    // KEY_F13 ... KEY_F23
    {184, 0x65},
    {185, 0x66},
    {186, 0x67},
    {187, 0x68},
    {188, 0x69},
    {189, 0x6A},
    {190, 0x6B},
    {191, 0x6C},
    {192, 0x6D},
    {193, 0x6E},
    {194, 0x76},    // KEY_F24
    {217, 0xE065},  // KEY_SEARCH
    {226, 0xE06D},  // KEY_MEDIA
};
static_assert(std::ranges::is_sorted(evdev_table, {}, &EvdevEntry::evdev));

// Older spellings accepted when parsing only. "OSLeft" is read as MetaLeft, and name() then gives
// the current name, so a legacy spelling does not survive a round trip.
constexpr std::pair<std::string_view, CodeValue::Value> legacy_code_names[] = {
    {"OSLeft", C::MetaLeft},           {"OSRight", C::MetaRight},         {"LaunchMediaPlayer", C::MediaSelect},
    {"VolumeDown", C::AudioVolumeDown}, {"VolumeMute", C::AudioVolumeMute}, {"VolumeUp", C::AudioVolumeUp},
};

}  // namespace

// There is no bounds check, so value_ has to stay below count.
std::string_view CodeValue::name() const { return code_names[value_]; }

// Compares exactly, including case, and walks the current names before the legacy ones. The index
// of a match is itself the value of the code, which is why no separate map is kept.
base::Result<CodeValue> CodeValue::from_name(std::string_view name) {
    for (std::size_t i = 0; i < count; ++i)
        if (code_names[i] == name) return CodeValue(static_cast<Value>(i));
    for (const auto& [legacy, code] : legacy_code_names)
        if (legacy == name) return CodeValue(code);
    return base::fail("Unrecognized code");
}

// The plus_ flag takes precedence, and code_ is not consulted while it is set.
std::string_view PhysicalCode::name() const { return plus_ ? std::string_view("Plus") : code_.name(); }

std::string_view name(NamedKey key) { return named_key_names[std::size_t(key)]; }

// A character key yields its own text, while a few named keys yield the control character or space
// they type. No value means that the key types nothing, which differs from an empty string.
std::optional<std::string> key_text(const KeyValue& key) {
    if (const auto* c = std::get_if<KeyValue::Character>(&key.value)) return c->text;
    const auto* named = std::get_if<NamedKey>(&key.value);
    if (named == nullptr) return std::nullopt;
    switch (*named) {
        // Enter gives a carriage return, not a line feed.
        case NamedKey::Enter: return std::string("\r");
        case NamedKey::Tab: return std::string("\t");
        case NamedKey::Space: return std::string(" ");
        case NamedKey::Backspace: return std::string("\b");
        case NamedKey::Escape: return std::string("\x1b");
        default: return std::nullopt;
    }
}

// Looks for the first entry not below the scan code and then checks that it is the same one. 0x1E
// finds KeyA; 0x55 lands on the entry for 0x56 and is turned down, so the result is unidentified
// but keeps 0x55.
PhysicalCode code_from_scancode(std::uint16_t scancode) {
    const auto* it = std::ranges::lower_bound(scancode_table, scancode, {}, &ScancodeEntry::scancode);
    // The end test has to come first: 0xE0F3 lies past the last entry, and there is nothing to
    // read there.
    if (it == std::end(scancode_table) || it->scancode != scancode)
        return PhysicalCode::unidentified(NativeCode::from_scancode(scancode));
    return CodeValue(it->code);
}

// Works on scan codes because the prefix tells twin keys apart: 0x47 is the 7 of the keypad, while
// 0xE047 is the separate Home key and counts as Standard.
KeyLocation location_for_scancode(std::uint16_t scancode) {
    switch (scancode) {
        case 0x2A: case 0x1D: case 0x38: case 0xE05B: return KeyLocation::Left;
        case 0x36: case 0xE01D: case 0xE038: case 0xE05C: return KeyLocation::Right;
        // The keypad's digits and their navigation keys, its operators, Enter, equal sign and
        // the comma of Brazilian keyboards.
        case 0x37: case 0x47: case 0x48: case 0x49: case 0x4A: case 0x4B: case 0x4C: case 0x4D: case 0x4E:
        case 0x4F: case 0x50: case 0x51: case 0x52: case 0x53: case 0x59: case 0x7E: case 0xE035: case 0xE01C:
            return KeyLocation::Numpad;
        default: return KeyLocation::Standard;
    }
}

// Goes from X keycode to event code to scan code. Keycode 38 is event code 30, or 0x1E, which is
// KeyA.
std::optional<std::uint16_t> scancode_from_x_keycode(std::uint32_t keycode) {
    constexpr std::uint32_t evdev_offset = 8;
    constexpr std::uint16_t key_numlock = 69;
    constexpr std::uint16_t key_kpdot = 83;
    // Smaller keycodes would wrap around to huge numbers in the unsigned subtraction.
    if (keycode < evdev_offset) return std::nullopt;
    const std::uint32_t evdev = keycode - evdev_offset;
    // Must come before the range test: 69 equals 0x45 and would pass there as the scan code of
    // Pause.
    if (evdev == key_numlock) return std::uint16_t{0xE045};
    if (evdev >= 1 && evdev <= key_kpdot) return std::uint16_t(evdev);
    const auto* it = std::ranges::lower_bound(evdev_table, evdev, {}, &EvdevEntry::evdev);
    // The search may stop at a neighbour. Event code 84 reaches the entry for 86 and has to be
    // rejected.
    if (it == std::end(evdev_table) || it->evdev != evdev) return std::nullopt;
    return it->scancode;
}

// A keycode without a scan code gives an unidentified code with no number in it, whereas one whose
// scan code is merely unnamed keeps that scan code.
PhysicalCode code_from_x_keycode(std::uint32_t keycode) {
    const auto scancode = scancode_from_x_keycode(keycode);
    return scancode ? code_from_scancode(*scancode) : PhysicalCode::unidentified(NativeCode::unidentified());
}

}  // namespace quenda::window_system
