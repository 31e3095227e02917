#pragma once

// The screen picker: one borderless, always-on-top window per monitor, each holding a web
// view with the picker page. The host keeps the state that every page shows, pushes it whole
// to every page after each page event, and ends with a selection, a cancel or an error.
// Everything runs on the process's main thread.
//
// The host's logic works on PickerWindow records whose page is reached through a function,
// so it runs without a display; ScreenPicker::create puts real windows and web views behind
// those functions.

#include <quenda/base/error.hpp>
#include <quenda/store/model/services.hpp>
#include <quenda/window_system/event_loop.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quenda::screen_picker {

inline constexpr const char* kLogTarget = "quenda_screen_picker::picker";

inline constexpr std::string_view kWindowTitle = "Quenda Screen Picker";
inline constexpr std::string_view kNoMonitorText = "No monitor found";
inline constexpr std::string_view kMonitorInfoText = "Failed to read monitor information";

// The user events of the picker's loop.
struct PickerUserEvent {
    struct Cancel {};
    struct Confirm {};
    struct Error {
        std::string text;
    };
    std::variant<Cancel, Confirm, Error> value;
};

// Sends a user event into the picker's loop; fails with the loop's closed text.
using PickerEventSender = std::function<base::Status(PickerUserEvent)>;

struct PickerWindow;

// Shared by the picker, every window and every page's message handler.
struct PickerContext {
    PickerEventSender send_event;
    // In registration order; a window that is gone is skipped.
    std::vector<std::weak_ptr<PickerWindow>> registered;
    store::ScreenPickerState state;
};

// One monitor's window.
struct PickerWindow {
    std::string display_id;
    std::int32_t id = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Hands a script to the window's page for evaluation, without waiting for its result.
    std::function<base::Status(std::string_view)> evaluate;
    // The native window, when there is one: its id for the loop's window events, and what
    // keeps the window and its web view alive.
    std::optional<window_system::WindowId> native_id;
    std::shared_ptr<void> native;
    std::shared_ptr<PickerContext> context;
};

// The outcome of a picker: its error, or the selection (none when the user canceled).
using PickerOutcome = base::Result<std::optional<store::ScreenPickerSelection>>;

// The result cell and the error cell of a run.
struct PickerCells {
    std::optional<store::ScreenPickerSelection> result;
    std::optional<std::string> error;
};

// The state's JSON text as a script string literal: backslash and double quote escaped, tab,
// carriage return, line feed and NUL as \t \r \n \0, and every other character that is not
// printable or that extends a grapheme as \u{hex}.
[[nodiscard]] std::string string_literal(std::string_view text);

// "window.stateManager.updateState(" + the state's JSON as a literal + ")".
[[nodiscard]] std::string state_script(const store::ScreenPickerState& state);

// Sends the state to the page of every live registered window, in registration order; the
// first failed evaluation ends the push with its error.
base::Status push_state(const PickerContext& context);

// Registers the windows in order, each followed by a push: with n windows, the window with
// id k receives n - k states.
base::Status register_windows(PickerContext& context, const std::vector<std::shared_ptr<PickerWindow>>& windows);

// A page's message read as a ScreenPickerUIEvent. Errors of the text itself, of its outer
// form and of the tag end with their position; errors in the variant's content do not.
[[nodiscard]] base::Result<store::ScreenPickerUIEvent> read_event(std::string_view message);

// A page's message: read as a ScreenPickerUIEvent and handled; failures are logged.
void handle_ipc_message(PickerContext& context, std::string_view message);

// One page event: the state changed or a user event sent, then the state pushed.
base::Status handle_ui_event(PickerContext& context, store::ScreenPickerUIEvent event);

// The Region selection of a region drawn in a window: truncated toward zero, saturated at
// the field's bounds, NaN as 0.
[[nodiscard]] store::ScreenPickerSelection region_selection(const store::ScreenPickerStateRegion& region,
                                                            const PickerWindow& window);

// The loop's handler for every event.
void handle_loop_event(const std::vector<std::shared_ptr<PickerWindow>>& windows, const PickerContext& context,
                       PickerCells& cells, const window_system::LoopEvent<PickerUserEvent>& event,
                       window_system::ControlFlow& flow);

// The cells after the loop: the error first ("UI Error: " + its text), else the selection.
[[nodiscard]] PickerOutcome outcome_of(PickerCells cells);

// The started picker: its loop, its windows in monitor order and the context.
class ScreenPicker {
public:
    // Must be called on the process's main thread.
    static base::Result<ScreenPicker> create(store::ScreenPickerMode mode);
    ScreenPicker(ScreenPicker&&) noexcept;
    ScreenPicker& operator=(ScreenPicker&&) noexcept;
    ~ScreenPicker();

    // Runs the loop to its end; the windows, web views and loop are gone when this returns.
    PickerOutcome run() &&;

    struct Parts;

private:
    explicit ScreenPicker(std::unique_ptr<Parts> parts);
    std::unique_ptr<Parts> parts_;
};

// ScreenPicker::create, then run.
PickerOutcome run_screen_picker(store::ScreenPickerMode mode);

// The mode words of the command line: "screen", "window", "region" (exact).
[[nodiscard]] std::optional<store::ScreenPickerMode> mode_from_word(std::string_view word);

}  // namespace quenda::screen_picker
