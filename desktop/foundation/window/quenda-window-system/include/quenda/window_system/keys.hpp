#pragma once

// The vocabulary of keys: physical key codes and their names, logical key values, where a key
// sits on the keyboard, and the mapping from X keycodes through set-1 scan codes to physical
// codes. Key events and keyboard layouts are built from these types, and menu accelerators
// name their key with a CodeValue.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <quenda/base/error.hpp>

namespace quenda::window_system {

// The physical key codes, in their fixed order; each name is the identifier itself.
// clang-format off
#define QUENDA_CODE_VALUES(X) \
    X(Backquote) X(Backslash) X(BracketLeft) X(BracketRight) X(Comma) \
    X(Digit0) X(Digit1) X(Digit2) X(Digit3) X(Digit4) X(Digit5) X(Digit6) X(Digit7) X(Digit8) X(Digit9) \
    X(Equal) X(IntlBackslash) X(IntlRo) X(IntlYen) \
    X(KeyA) X(KeyB) X(KeyC) X(KeyD) X(KeyE) X(KeyF) X(KeyG) X(KeyH) X(KeyI) X(KeyJ) X(KeyK) X(KeyL) X(KeyM) \
    X(KeyN) X(KeyO) X(KeyP) X(KeyQ) X(KeyR) X(KeyS) X(KeyT) X(KeyU) X(KeyV) X(KeyW) X(KeyX) X(KeyY) X(KeyZ) \
    X(Minus) X(Period) X(Quote) X(Semicolon) X(Slash) \
    X(AltLeft) X(AltRight) X(Backspace) X(CapsLock) X(ContextMenu) X(ControlLeft) X(ControlRight) X(Enter) \
    X(MetaLeft) X(MetaRight) X(ShiftLeft) X(ShiftRight) X(Space) X(Tab) X(Convert) X(KanaMode) \
    X(Lang1) X(Lang2) X(Lang3) X(Lang4) X(Lang5) X(NonConvert) \
    X(Delete) X(End) X(Help) X(Home) X(Insert) X(PageDown) X(PageUp) \
    X(ArrowDown) X(ArrowLeft) X(ArrowRight) X(ArrowUp) \
    X(NumLock) X(Numpad0) X(Numpad1) X(Numpad2) X(Numpad3) X(Numpad4) X(Numpad5) X(Numpad6) X(Numpad7) \
    X(Numpad8) X(Numpad9) X(NumpadAdd) X(NumpadBackspace) X(NumpadClear) X(NumpadClearEntry) X(NumpadComma) \
    X(NumpadDecimal) X(NumpadDivide) X(NumpadEnter) X(NumpadEqual) X(NumpadHash) X(NumpadMemoryAdd) \
    X(NumpadMemoryClear) X(NumpadMemoryRecall) X(NumpadMemoryStore) X(NumpadMemorySubtract) X(NumpadMultiply) \
    X(NumpadParenLeft) X(NumpadParenRight) X(NumpadStar) X(NumpadSubtract) \
    X(Escape) X(Fn) X(FnLock) X(PrintScreen) X(ScrollLock) X(Pause) \
    X(BrowserBack) X(BrowserFavorites) X(BrowserForward) X(BrowserHome) X(BrowserRefresh) X(BrowserSearch) \
    X(BrowserStop) X(Eject) X(LaunchApp1) X(LaunchApp2) X(LaunchMail) X(MediaPlayPause) X(MediaSelect) \
    X(MediaStop) X(MediaTrackNext) X(MediaTrackPrevious) X(Power) X(Sleep) X(AudioVolumeDown) \
    X(AudioVolumeMute) X(AudioVolumeUp) X(WakeUp) \
    X(Hyper) X(Super) X(Turbo) X(Abort) X(Resume) X(Suspend) X(Again) X(Copy) X(Cut) X(Find) X(Open) \
    X(Paste) X(Props) X(Select) X(Undo) X(Hiragana) X(Katakana) \
    X(Unidentified) \
    X(F1) X(F2) X(F3) X(F4) X(F5) X(F6) X(F7) X(F8) X(F9) X(F10) X(F11) X(F12) X(F13) X(F14) X(F15) X(F16) \
    X(F17) X(F18) X(F19) X(F20) X(F21) X(F22) X(F23) X(F24) X(F25) X(F26) X(F27) X(F28) X(F29) X(F30) \
    X(F31) X(F32) X(F33) X(F34) X(F35) \
    X(BrightnessDown) X(BrightnessUp) X(DisplayToggleIntExt) X(KeyboardLayoutSelect) X(LaunchAssistant) \
    X(LaunchControlPanel) X(LaunchScreenSaver) X(MailForward) X(MailReply) X(MailSend) X(MediaFastForward) \
    X(MediaPause) X(MediaPlay) X(MediaRecord) X(MediaRewind) X(MicrophoneMuteToggle) X(PrivacyScreenToggle) \
    X(SelectTask) X(ShowAllWindows) X(ZoomToggle)

// The named logical key values, in their fixed order; each name is the identifier itself.
#define QUENDA_NAMED_KEYS(X) \
    X(Alt) X(AltGraph) X(CapsLock) X(Control) X(Fn) X(FnLock) X(NumLock) X(ScrollLock) X(Shift) X(Symbol) \
    X(SymbolLock) X(Hyper) X(Super) \
    X(Enter) X(Tab) X(Space) \
    X(ArrowDown) X(ArrowLeft) X(ArrowRight) X(ArrowUp) X(End) X(Home) X(PageDown) X(PageUp) \
    X(Backspace) X(Clear) X(Copy) X(CrSel) X(Cut) X(Delete) X(EraseEof) X(ExSel) X(Insert) X(Paste) X(Redo) \
    X(Undo) \
    X(Accept) X(Again) X(Attn) X(Cancel) X(ContextMenu) X(Escape) X(Execute) X(Find) X(Help) X(Pause) \
    X(Play) X(Props) X(Select) X(ZoomIn) X(ZoomOut) \
    X(BrightnessDown) X(BrightnessUp) X(Eject) X(LogOff) X(Power) X(PowerOff) X(PrintScreen) X(Hibernate) \
    X(Standby) X(WakeUp) \
    X(AllCandidates) X(Alphanumeric) X(CodeInput) X(Compose) X(Convert) X(FinalMode) X(GroupFirst) \
    X(GroupLast) X(GroupNext) X(GroupPrevious) X(ModeChange) X(NextCandidate) X(NonConvert) \
    X(PreviousCandidate) X(Process) X(SingleCandidate) \
    X(HangulMode) X(HanjaMode) X(JunjaMode) \
    X(Eisu) X(Hankaku) X(Hiragana) X(HiraganaKatakana) X(KanaMode) X(KanjiMode) X(Katakana) X(Romaji) \
    X(Zenkaku) X(ZenkakuHankaku) \
    X(Soft1) X(Soft2) X(Soft3) X(Soft4) \
    X(ChannelDown) X(ChannelUp) X(Close) X(MailForward) X(MailReply) X(MailSend) X(MediaClose) \
    X(MediaFastForward) X(MediaPause) X(MediaPlay) X(MediaPlayPause) X(MediaRecord) X(MediaRewind) \
    X(MediaStop) X(MediaTrackNext) X(MediaTrackPrevious) X(New) X(Open) X(Print) X(Save) X(SpellCheck) \
    X(Key11) X(Key12) \
    X(AudioBalanceLeft) X(AudioBalanceRight) X(AudioBassBoostDown) X(AudioBassBoostToggle) \
    X(AudioBassBoostUp) X(AudioFaderFront) X(AudioFaderRear) X(AudioSurroundModeNext) X(AudioTrebleDown) \
    X(AudioTrebleUp) X(AudioVolumeDown) X(AudioVolumeUp) X(AudioVolumeMute) X(MicrophoneToggle) \
    X(MicrophoneVolumeDown) X(MicrophoneVolumeUp) X(MicrophoneVolumeMute) \
    X(SpeechCorrectionList) X(SpeechInputToggle) \
    X(LaunchApplication1) X(LaunchApplication2) X(LaunchCalendar) X(LaunchContacts) X(LaunchMail) \
    X(LaunchMediaPlayer) X(LaunchMusicPlayer) X(LaunchPhone) X(LaunchScreenSaver) X(LaunchSpreadsheet) \
    X(LaunchWebBrowser) X(LaunchWebCam) X(LaunchWordProcessor) \
    X(BrowserBack) X(BrowserFavorites) X(BrowserForward) X(BrowserHome) X(BrowserRefresh) X(BrowserSearch) \
    X(BrowserStop) \
    X(AppSwitch) X(Call) X(Camera) X(CameraFocus) X(EndCall) X(GoBack) X(GoHome) X(HeadsetHook) \
    X(LastNumberRedial) X(Notification) X(MannerMode) X(VoiceDial) \
    X(TV) X(TV3DMode) X(TVAntennaCable) X(TVAudioDescription) X(TVAudioDescriptionMixDown) \
    X(TVAudioDescriptionMixUp) X(TVContentsMenu) X(TVDataService) X(TVInput) X(TVInputComponent1) \
    X(TVInputComponent2) X(TVInputComposite1) X(TVInputComposite2) X(TVInputHDMI1) X(TVInputHDMI2) \
    X(TVInputHDMI3) X(TVInputHDMI4) X(TVInputVGA1) X(TVMediaContext) X(TVNetwork) X(TVNumberEntry) \
    X(TVPower) X(TVRadioService) X(TVSatellite) X(TVSatelliteBS) X(TVSatelliteCS) X(TVSatelliteToggle) \
    X(TVTerrestrialAnalog) X(TVTerrestrialDigital) X(TVTimer) \
    X(AVRInput) X(AVRPower) X(ColorF0Red) X(ColorF1Green) X(ColorF2Yellow) X(ColorF3Blue) X(ColorF4Grey) \
    X(ColorF5Brown) X(ClosedCaptionToggle) X(Dimmer) X(DisplaySwap) X(DVR) X(Exit) X(FavoriteClear0) \
    X(FavoriteClear1) X(FavoriteClear2) X(FavoriteClear3) X(FavoriteRecall0) X(FavoriteRecall1) \
    X(FavoriteRecall2) X(FavoriteRecall3) X(FavoriteStore0) X(FavoriteStore1) X(FavoriteStore2) \
    X(FavoriteStore3) X(Guide) X(GuideNextDay) X(GuidePreviousDay) X(Info) X(InstantReplay) X(Link) \
    X(ListProgram) X(LiveContent) X(Lock) X(MediaApps) X(MediaAudioTrack) X(MediaLast) X(MediaSkipBackward) \
    X(MediaSkipForward) X(MediaStepBackward) X(MediaStepForward) X(MediaTopMenu) X(NavigateIn) \
    X(NavigateNext) X(NavigateOut) X(NavigatePrevious) X(NextFavoriteChannel) X(NextUserProfile) \
    X(OnDemand) X(Pairing) X(PinPDown) X(PinPMove) X(PinPToggle) X(PinPUp) X(PlaySpeedDown) \
    X(PlaySpeedReset) X(PlaySpeedUp) X(RandomToggle) X(RcLowBattery) X(RecordSpeedNext) X(RfBypass) \
    X(ScanChannelsToggle) X(ScreenModeNext) X(Settings) X(SplitScreenToggle) X(STBInput) X(STBPower) \
    X(Subtitle) X(Teletext) X(VideoModeNext) X(Wink) X(ZoomToggle) \
    X(F1) X(F2) X(F3) X(F4) X(F5) X(F6) X(F7) X(F8) X(F9) X(F10) X(F11) X(F12) X(F13) X(F14) X(F15) X(F16) \
    X(F17) X(F18) X(F19) X(F20) X(F21) X(F22) X(F23) X(F24) X(F25) X(F26) X(F27) X(F28) X(F29) X(F30) \
    X(F31) X(F32) X(F33) X(F34) X(F35)
// clang-format on

#define QUENDA_KEYS_ENUMERATOR(name) name,

// A physical key code: where a key is, whatever the layout makes of it.
class CodeValue {
public:
    enum Value : std::uint8_t { QUENDA_CODE_VALUES(QUENDA_KEYS_ENUMERATOR) };
    static constexpr std::size_t count = std::size_t(ZoomToggle) + 1;

    constexpr CodeValue(Value value) : value_(value) {}  // NOLINT(google-explicit-constructor)
    [[nodiscard]] constexpr Value value() const { return value_; }

    [[nodiscard]] std::string_view name() const;
    // Exact, case-sensitive; also takes the six legacy names "OSLeft", "OSRight",
    // "LaunchMediaPlayer", "VolumeDown", "VolumeMute" and "VolumeUp". Anything else is the
    // error "Unrecognized code".
    static base::Result<CodeValue> from_name(std::string_view name);

    friend constexpr bool operator==(CodeValue, CodeValue) = default;

private:
    Value value_;
};

// The platform code of a key no table knows: none, or a set-1 scan code (the scan code byte,
// 0xE000 added for extended keys).
struct NativeCode {
    std::optional<std::uint16_t> scancode;

    static constexpr NativeCode unidentified() { return {}; }
    static constexpr NativeCode from_scancode(std::uint16_t code) { return {code}; }
    friend constexpr bool operator==(const NativeCode&, const NativeCode&) = default;
};

// The physical key of a key event: a named code (any CodeValue but Unidentified, or Plus,
// which no scan code gives), or an unidentified key with its native code.
class PhysicalCode {
public:
    // CodeValue::Unidentified gives an unidentified key without native code.
    constexpr PhysicalCode(CodeValue code)  // NOLINT(google-explicit-constructor)
        : code_(code) {}
    static constexpr PhysicalCode unidentified(NativeCode native) { return {CodeValue::Unidentified, native, false}; }
    static constexpr PhysicalCode plus() { return {CodeValue::Unidentified, {}, true}; }

    [[nodiscard]] constexpr bool is_unidentified() const { return code_ == CodeValue::Unidentified && !plus_; }
    [[nodiscard]] constexpr bool is_plus() const { return plus_; }
    // The named code; Unidentified for an unidentified key and for Plus.
    [[nodiscard]] constexpr CodeValue code() const { return code_; }
    [[nodiscard]] constexpr NativeCode native() const { return native_; }
    // "KeyA", "Plus", or "Unidentified".
    [[nodiscard]] std::string_view name() const;

    friend constexpr bool operator==(const PhysicalCode&, const PhysicalCode&) = default;

private:
    constexpr PhysicalCode(CodeValue code, NativeCode native, bool plus) : code_(code), native_(native), plus_(plus) {}
    CodeValue code_;
    NativeCode native_;
    bool plus_ = false;
};

// The named logical key values.
enum class NamedKey : std::uint16_t { QUENDA_NAMED_KEYS(QUENDA_KEYS_ENUMERATOR) };
inline constexpr std::size_t named_key_count = std::size_t(NamedKey::F35) + 1;
[[nodiscard]] std::string_view name(NamedKey key);

#undef QUENDA_KEYS_ENUMERATOR

// The logical key of a key event.
struct KeyValue {
    // The text the key produces.
    struct Character {
        std::string text;
        friend bool operator==(const Character&, const Character&) = default;
    };
    struct Unidentified {
        NativeCode native;
        friend bool operator==(const Unidentified&, const Unidentified&) = default;
    };
    // A dead key, with the character it stands for when known.
    struct Dead {
        std::optional<char32_t> character;
        friend bool operator==(const Dead&, const Dead&) = default;
    };
    std::variant<NamedKey, Character, Unidentified, Dead> value;

    friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

// The text of a key: a character's own text; U+000D for Enter, U+0009 Tab, U+0020 Space,
// U+0008 Backspace and U+001B Escape; none for any other key.
[[nodiscard]] std::optional<std::string> key_text(const KeyValue& key);

enum class KeyLocation : std::uint8_t { Standard, Left, Right, Numpad };

// The physical code of a set-1 scan code (0xE000 added for extended keys). Scan codes outside
// the table give an unidentified key carrying the scan code.
[[nodiscard]] PhysicalCode code_from_scancode(std::uint16_t scancode);
// Where the key of a scan code sits: the numeric keypad (its navigation keys and its Enter
// too), the left or right one of a pair of modifier keys, or the standard place.
[[nodiscard]] KeyLocation location_for_scancode(std::uint16_t scancode);
// The set-1 scan code of an X keycode (the evdev code plus 8), when the key has one.
[[nodiscard]] std::optional<std::uint16_t> scancode_from_x_keycode(std::uint32_t keycode);
// The physical code of an X keycode through its scan code; a keycode without scan code is an
// unidentified key without native code.
[[nodiscard]] PhysicalCode code_from_x_keycode(std::uint32_t keycode);

}  // namespace quenda::window_system
