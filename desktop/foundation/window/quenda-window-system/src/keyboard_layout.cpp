/*
 * Builds and caches, for each keyboard layout, tables from keycode and modifiers to key values.
 * current_layout identifies the layout by the keymap's symbols name and the active XKB group, and
 * asks GDK for the tables only when that pair is new. Each keysym GDK returns becomes a named key,
 * a dead key or a character, in that order. lookup_key then answers from the finished tables
 * without asking the X server. A signal from the keymap only raises a flag, which the next
 * current_layout call acts on.
 */
#include <quenda/window_system/keyboard_layout.hpp>

#include <X11/XKBlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>
#include <glib.h>

#include <algorithm>
#include <utility>

namespace quenda::window_system {
namespace {

// One row of the table that key_value_from_keysym searches from the top. Several keysyms may share
// a key, such as Return and KP_Enter for Enter, so the table cannot be read backwards.
struct NamedKeysym {
    std::uint32_t keysym;
    NamedKey key;
};

using N = NamedKey;

// Keysyms of named keys.
constexpr NamedKeysym named_keysyms[] = {
    {GDK_KEY_space, N::Space},
    {GDK_KEY_ISO_Level3_Shift, N::AltGraph},
    {GDK_KEY_ISO_Left_Tab, N::Tab},
    {GDK_KEY_BackSpace, N::Backspace},
    {GDK_KEY_Tab, N::Tab},
    {GDK_KEY_Clear, N::Clear},
    {GDK_KEY_Return, N::Enter},
    {GDK_KEY_Pause, N::Pause},
    {GDK_KEY_Scroll_Lock, N::ScrollLock},
    {GDK_KEY_Sys_Req, N::PrintScreen},
    {GDK_KEY_Escape, N::Escape},
    {GDK_KEY_Multi_key, N::Compose},
    {GDK_KEY_Kanji, N::KanjiMode},
    {GDK_KEY_Muhenkan, N::NonConvert},
    {GDK_KEY_Henkan, N::Convert},
    {GDK_KEY_Romaji, N::Romaji},
    {GDK_KEY_Hiragana, N::Hiragana},
    {GDK_KEY_Katakana, N::Katakana},
    {GDK_KEY_Hiragana_Katakana, N::HiraganaKatakana},
    {GDK_KEY_Zenkaku, N::Zenkaku},
    {GDK_KEY_Hankaku, N::Hankaku},
    {GDK_KEY_Zenkaku_Hankaku, N::ZenkakuHankaku},
    {GDK_KEY_Eisu_toggle, N::Eisu},
    {GDK_KEY_Hangul, N::HangulMode},
    {GDK_KEY_Hangul_Hanja, N::HanjaMode},
    {GDK_KEY_Home, N::Home},
    {GDK_KEY_Left, N::ArrowLeft},
    {GDK_KEY_Up, N::ArrowUp},
    {GDK_KEY_Right, N::ArrowRight},
    {GDK_KEY_Down, N::ArrowDown},
    {GDK_KEY_Page_Up, N::PageUp},
    {GDK_KEY_Page_Down, N::PageDown},
    {GDK_KEY_End, N::End},
    {GDK_KEY_Select, N::Select},
    {GDK_KEY_Print, N::PrintScreen},
    {GDK_KEY_Execute, N::Execute},
    {GDK_KEY_Insert, N::Insert},
    {GDK_KEY_Undo, N::Undo},
    {GDK_KEY_Redo, N::Redo},
    {GDK_KEY_Menu, N::ContextMenu},
    {GDK_KEY_Find, N::Find},
    {GDK_KEY_Cancel, N::Cancel},
    {GDK_KEY_Help, N::Help},
    {GDK_KEY_Break, N::Pause},
    {GDK_KEY_Mode_switch, N::AltGraph},
    {GDK_KEY_Num_Lock, N::NumLock},
    {GDK_KEY_KP_Tab, N::Tab},
    {GDK_KEY_KP_Enter, N::Enter},
    {GDK_KEY_KP_Home, N::Home},
    {GDK_KEY_KP_Left, N::ArrowLeft},
    {GDK_KEY_KP_Up, N::ArrowUp},
    {GDK_KEY_KP_Right, N::ArrowRight},
    {GDK_KEY_KP_Down, N::ArrowDown},
    {GDK_KEY_KP_Page_Up, N::PageUp},
    {GDK_KEY_KP_Page_Down, N::PageDown},
    {GDK_KEY_KP_End, N::End},
    {GDK_KEY_KP_Begin, N::Clear},
    {GDK_KEY_KP_Insert, N::Insert},
    {GDK_KEY_KP_Delete, N::Delete},
    {GDK_KEY_F1, N::F1},   {GDK_KEY_F2, N::F2},   {GDK_KEY_F3, N::F3},   {GDK_KEY_F4, N::F4},
    {GDK_KEY_F5, N::F5},   {GDK_KEY_F6, N::F6},   {GDK_KEY_F7, N::F7},   {GDK_KEY_F8, N::F8},
    {GDK_KEY_F9, N::F9},   {GDK_KEY_F10, N::F10}, {GDK_KEY_F11, N::F11}, {GDK_KEY_F12, N::F12},
    {GDK_KEY_F13, N::F13}, {GDK_KEY_F14, N::F14}, {GDK_KEY_F15, N::F15}, {GDK_KEY_F16, N::F16},
    {GDK_KEY_F17, N::F17}, {GDK_KEY_F18, N::F18}, {GDK_KEY_F19, N::F19}, {GDK_KEY_F20, N::F20},
    {GDK_KEY_F21, N::F21}, {GDK_KEY_F22, N::F22}, {GDK_KEY_F23, N::F23}, {GDK_KEY_F24, N::F24},
    {GDK_KEY_F25, N::F25}, {GDK_KEY_F26, N::F26}, {GDK_KEY_F27, N::F27}, {GDK_KEY_F28, N::F28},
    {GDK_KEY_F29, N::F29}, {GDK_KEY_F30, N::F30}, {GDK_KEY_F31, N::F31}, {GDK_KEY_F32, N::F32},
    {GDK_KEY_F33, N::F33}, {GDK_KEY_F34, N::F34}, {GDK_KEY_F35, N::F35},
    {GDK_KEY_Shift_L, N::Shift},
    {GDK_KEY_Shift_R, N::Shift},
    {GDK_KEY_Control_L, N::Control},
    {GDK_KEY_Control_R, N::Control},
    {GDK_KEY_Caps_Lock, N::CapsLock},
    {GDK_KEY_Meta_L, N::Alt},
    {GDK_KEY_Meta_R, N::Alt},
    {GDK_KEY_Alt_L, N::Alt},
    {GDK_KEY_Alt_R, N::Alt},
    {GDK_KEY_Super_L, N::Super},
    {GDK_KEY_Super_R, N::Super},
    {GDK_KEY_Hyper_L, N::Hyper},
    {GDK_KEY_Hyper_R, N::Hyper},
    {GDK_KEY_Delete, N::Delete},
    {GDK_KEY_MonBrightnessUp, N::BrightnessUp},
    {GDK_KEY_MonBrightnessDown, N::BrightnessDown},
    {GDK_KEY_PowerOff, N::Power},
    {GDK_KEY_AudioLowerVolume, N::AudioVolumeDown},
    {GDK_KEY_AudioMute, N::AudioVolumeMute},
    {GDK_KEY_AudioRaiseVolume, N::AudioVolumeUp},
    {GDK_KEY_AudioPlay, N::MediaPlayPause},
    {GDK_KEY_AudioStop, N::MediaStop},
    {GDK_KEY_AudioPrev, N::MediaTrackPrevious},
    {GDK_KEY_AudioNext, N::MediaTrackNext},
    {GDK_KEY_HomePage, N::BrowserHome},
    {GDK_KEY_Mail, N::LaunchMail},
    {GDK_KEY_Search, N::BrowserSearch},
    {GDK_KEY_AudioRecord, N::MediaRecord},
    {GDK_KEY_Calculator, N::LaunchApplication2},
    {GDK_KEY_Back, N::BrowserBack},
    {GDK_KEY_Forward, N::BrowserForward},
    {GDK_KEY_Stop, N::BrowserStop},
    {GDK_KEY_Refresh, N::BrowserRefresh},
    {GDK_KEY_Sleep, N::Standby},
    {GDK_KEY_Favorites, N::BrowserFavorites},
    {GDK_KEY_AudioPause, N::MediaPause},
    {GDK_KEY_AudioMedia, N::LaunchMediaPlayer},
    {GDK_KEY_MyComputer, N::LaunchApplication1},
    {GDK_KEY_Eject, N::Eject},
    {GDK_KEY_WakeUp, N::WakeUp},
};

// Dead keysyms and the spacing characters they stand for.
constexpr std::pair<std::uint32_t, char32_t> dead_keysyms[] = {
    {GDK_KEY_dead_grave, U'`'},          {GDK_KEY_dead_acute, U'\u00B4'},    {GDK_KEY_dead_circumflex, U'^'},
    {GDK_KEY_dead_tilde, U'~'},          {GDK_KEY_dead_macron, U'\u00AF'},   {GDK_KEY_dead_breve, U'\u02D8'},
    {GDK_KEY_dead_abovedot, U'\u02D9'},  {GDK_KEY_dead_diaeresis, U'\u00A8'}, {GDK_KEY_dead_abovering, U'\u02DA'},
    {GDK_KEY_dead_doubleacute, U'\u02DD'}, {GDK_KEY_dead_caron, U'\u02C7'},  {GDK_KEY_dead_cedilla, U'\u00B8'},
    {GDK_KEY_dead_ogonek, U'\u02DB'},
};

// Keysyms from here to last_dead_keysym count as dead even when dead_keysyms has no row for them;
// they then become a Dead without a character.
constexpr std::uint32_t first_dead_keysym = 0xFE50;
constexpr std::uint32_t last_dead_keysym = 0xFE8F;
// X keycodes run from 8 to 255. The loops count in 32 bits, so going past 255 ends them; an 8-bit
// counter would wrap to 0 and never stop.
constexpr std::uint32_t first_keycode = 8;
constexpr std::uint32_t last_keycode = 255;
// The key build_layout probes to see whether the layout has an AltGr.
constexpr std::uint32_t right_alt_keycode = 108;

// GDK modifiers of a combination; Ctrl+Alt selects the third level on a layout with AltGr.
GdkModifierType gdk_state(std::uint8_t mods, bool altgr) {
    unsigned state = 0;
    if ((mods & LayoutModifiers::SHIFT) != 0) state |= GDK_SHIFT_MASK;
    if ((mods & LayoutModifiers::CAPS_LOCK) != 0) state |= GDK_LOCK_MASK;
    const bool ctrl = (mods & LayoutModifiers::CONTROL) != 0;
    const bool alt = (mods & LayoutModifiers::ALT) != 0;
    // The third level replaces the pair: Ctrl+Alt with altgr set gives MOD5 alone, and Control and
    // Mod1 stay out of the state. Without altgr the same combination gives Control and Mod1.
    if (altgr && ctrl && alt) {
        state |= GDK_MOD5_MASK;
    } else {
        if (ctrl) state |= GDK_CONTROL_MASK;
        if (alt) state |= GDK_MOD1_MASK;
    }
    return GdkModifierType(state);
}

// Translates every keycode under one modifier combination. Keycodes without a usable value are
// left out of the map, which lookup_key later reports as Unidentified.
std::unordered_map<std::uint32_t, KeyValue> keys_for(GdkKeymap* keymap, std::uint32_t group, std::uint8_t mods,
                                                      bool altgr) {
    std::unordered_map<std::uint32_t, KeyValue> keys;
    keys.reserve(256);
    for (std::uint32_t keycode = first_keycode; keycode <= last_keycode; ++keycode) {
        guint keyval = 0;
        if (!gdk_keymap_translate_keyboard_state(keymap, keycode, gdk_state(mods, altgr), gint(group), &keyval,
                                                 nullptr, nullptr, nullptr))
            continue;
        auto value = key_value_from_keysym(keyval);
        // The keypad's divide key gives its slash even where the keymap says nothing else.
        if (!value && code_from_x_keycode(keycode) == PhysicalCode(CodeValue::NumpadDivide) &&
            (mods & (LayoutModifiers::CONTROL | LayoutModifiers::ALT)) == 0)
            value = KeyValue{KeyValue::Character{"/"}};
        if (value) keys.emplace(keycode, std::move(*value));
    }
    return keys;
}

// Only keys that give a character at both levels are compared, and one difference is enough: "e"
// against "€" on the same keycode returns true. A key that has a character at the third level only
// does not count.
bool differs_at_third_level(const std::unordered_map<std::uint32_t, KeyValue>& plain,
                            const std::unordered_map<std::uint32_t, KeyValue>& third) {
    for (const auto& [keycode, value] : third) {
        const auto* text = std::get_if<KeyValue::Character>(&value.value);
        const auto found = plain.find(keycode);
        if (text == nullptr || found == plain.end()) continue;
        const auto* plain_text = std::get_if<KeyValue::Character>(&found->second.value);
        if (plain_text != nullptr && plain_text->text != text->text) return true;
    }
    return false;
}

// The order matters: has_altgr has to be settled before the sixteen tables are filled, because it
// decides how Ctrl+Alt is translated in them.
LayoutInfo build_layout(GdkKeymap* keymap, LayoutId id) {
    LayoutInfo layout;
    layout.id = std::move(id);
    const std::uint32_t group = layout.id.group;
    // AltGr: the right Alt key selects the third level, and that level changes some key.
    guint right_alt = 0;
    // A failed translation leaves right_alt at 0, which does not match the keysym below, so the
    // layout is then treated as having no AltGr.
    gdk_keymap_translate_keyboard_state(keymap, right_alt_keycode, GdkModifierType(0), gint(group), &right_alt,
                                        nullptr, nullptr, nullptr);
    if (right_alt == GDK_KEY_ISO_Level3_Shift) {
        // The trial table passes true for altgr by hand, since the layout's own flag is what this
        // comparison is finding out.
        layout.has_altgr = differs_at_third_level(
            keys_for(keymap, group, 0, false),
            keys_for(keymap, group, LayoutModifiers::CONTROL | LayoutModifiers::ALT, true));
    }
    // One table for each combination of four modifier bits, 0 to 15, indexed directly by the bits;
    // lookup_key masks with 0x0F to match.
    for (std::uint8_t m = 0; m < 16; ++m) layout.keys_by_modifiers[m] = keys_for(keymap, group, m, layout.has_altgr);
    for (std::uint32_t keycode = first_keycode; keycode <= last_keycode; ++keycode) {
        const auto scancode = scancode_from_x_keycode(keycode);
        if (!scancode || location_for_scancode(*scancode) != KeyLocation::Numpad) continue;
        guint keyval = 0;
        // Mod2 stands for Num Lock here. Just the keypad keys that give text under it are stored;
        // others, such as the keypad's Enter, are found in the ordinary tables.
        if (!gdk_keymap_translate_keyboard_state(keymap, keycode, GDK_MOD2_MASK, gint(group), &keyval, nullptr,
                                                 nullptr, nullptr))
            continue;
        auto value = key_value_from_keysym(keyval);
        if (value && std::holds_alternative<KeyValue::Character>(value->value))
            layout.numpad_text_keys.emplace(keycode, std::move(*value));
    }
    return layout;
}

// The active group, from the X server's XKB state.
base::Result<std::uint32_t> active_group(Display* x) {
    XkbStateRec state{};
    if (XkbGetState(x, XkbUseCoreKbd, &state) != Success) return base::fail("the XKB keyboard state is unreadable");
    return std::uint32_t(state.group);
}

// The symbols name of the server's keymap.
base::Result<std::string> symbols_name(Display* x) {
    // XkbGetNames fills in a description that the caller supplies, so an empty one is allocated
    // first. Only a failed allocation is an error; names that cannot be read give an empty string.
    XkbDescPtr names = XkbAllocKeyboard();
    if (names == nullptr) return base::fail("out of memory for the XKB names");
    std::string name;
    if (XkbGetNames(x, XkbSymbolsNameMask, names) == Success && names->names != nullptr &&
        names->names->symbols != None) {
        if (char* text = XGetAtomName(x, names->names->symbols)) {
            // The atom's text belongs to Xlib's allocator, so it is copied and then released with
            // XFree.
            name = text;
            XFree(text);
        }
    }
    // True frees the whole description, including the names read into it; this runs whether or not
    // a name was found.
    XkbFreeKeyboard(names, 0, True);
    return name;
}

// Does no reading itself. The flag points to LayoutTable's keys_changed_, so the table must stay
// at its address while the signal is connected.
void on_keys_changed(GdkKeymap*, gpointer flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

}  // namespace

// GLib writes at most six bytes and no terminator, so the length comes from its return value.
// U+00B4 gives the two bytes C2 B4.
std::string utf8_text(char32_t c) {
    char buffer[8] = {};
    const int n = g_unichar_to_utf8(gunichar(c), buffer);
    return std::string(buffer, std::size_t(n));
}

// The named table is searched first, so the space keysym gives NamedKey::Space and not the
// character " ". The dead range comes before the Unicode conversion for the same reason:
// dead_belowdot (0xFE60) must end as a Dead key without a character, not as missing.
std::optional<KeyValue> key_value_from_keysym(std::uint32_t keysym) {
    const auto* named = std::ranges::find(named_keysyms, keysym, &NamedKeysym::keysym);
    if (named != std::end(named_keysyms)) return KeyValue{named->key};
    if (keysym >= first_dead_keysym && keysym <= last_dead_keysym) {
        const auto* dead = std::ranges::find(dead_keysyms, keysym, &std::pair<std::uint32_t, char32_t>::first);
        if (dead == std::end(dead_keysyms)) return KeyValue{KeyValue::Dead{}};
        return KeyValue{KeyValue::Dead{dead->second}};
    }
    const gunichar c = gdk_keyval_to_unicode(keysym);
    // Control characters and keysyms without a character are no text.
    if (c == 0 || g_unichar_iscntrl(c) || !g_unichar_validate(c)) return std::nullopt;
    return KeyValue{KeyValue::Character{utf8_text(c)}};
}

// With num_lock set, a keypad text key wins whatever mods holds. Then comes the table for the
// modifiers, and last an Unidentified value with the scan code if there is one, so callers always
// get a KeyValue.
KeyValue lookup_key(const LayoutInfo& layout, std::uint8_t mods, std::uint32_t keycode, bool num_lock) {
    if (num_lock)
        if (auto found = layout.numpad_text_keys.find(keycode); found != layout.numpad_text_keys.end())
            return found->second;
    const auto& keys = layout.keys_by_modifiers[mods & 0x0F];
    if (auto found = keys.find(keycode); found != keys.end()) return found->second;
    const auto scancode = scancode_from_x_keycode(keycode);
    return KeyValue{KeyValue::Unidentified{scancode ? NativeCode::from_scancode(*scancode) : NativeCode::unidentified()}};
}

LayoutTable& LayoutTable::instance() {
    static LayoutTable table;
    return table;
}

// The returned pointer aims into layouts_ and is good for as long as that entry exists. A layout
// seen before costs only the group query and a map lookup.
base::Result<const LayoutInfo*> LayoutTable::current_layout() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return base::fail("no display is open");
    if (!GDK_IS_X11_DISPLAY(display)) return base::fail("keyboard layouts need GDK's X11 backend");
    Display* x = gdk_x11_display_get_xdisplay(display);
    GdkKeymap* keymap = gdk_keymap_get_for_display(display);
    if (keymap != watched_keymap_) {
        watched_keymap_ = keymap;
        // GLib sets watched_keymap_ to null when the keymap is finalized. A later keymap at the
        // same address is thus still seen as new and gets its own signal connection.
        g_object_add_weak_pointer(G_OBJECT(keymap), &watched_keymap_);
        g_signal_connect(keymap, "keys-changed", G_CALLBACK(&on_keys_changed), &keys_changed_);
        // A new keymap has sent no signal yet, so clearing the name is what forces it to be read
        // below.
        symbols_.reset();
    }
    // The server may hold a newer keymap than GDK has read: its name is taken only when GDK
    // reads a keymap, so tables and name always belong to the same keymap.
    if (keys_changed_.exchange(false) || !symbols_) {
        auto name = symbols_name(x);
        if (!name) return std::unexpected(name.error());
        symbols_ = std::move(*name);
    }
    // The group is asked for on each call because the user can switch between groups without the
    // keymap changing.
    auto group = active_group(x);
    if (!group) return std::unexpected(group.error());
    LayoutId id{.name = *symbols_, .group = *group};
    if (auto found = layouts_.find(id); found != layouts_.end()) return &found->second;
    // id is copied into the layout here and moved into the map only on the next line; swapping the
    // two would build from an emptied name.
    LayoutInfo layout = build_layout(keymap, id);
    const auto [entry, added] = layouts_.emplace(std::move(id), std::move(layout));
    return &entry->second;
}

}  // namespace quenda::window_system
