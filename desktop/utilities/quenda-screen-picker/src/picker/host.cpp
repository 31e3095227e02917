// The host's side of the picker: the state, its pushes to the pages, the pages' events and
// the loop's handler.

#include <quenda/screen_picker/picker.hpp>

#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/store/model/services_describe.hpp>

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

namespace quenda::screen_picker {
namespace {

// Carries a page's message to the loop and the picker's state back to the pages. A message goes
// through `handle_ipc_message`, `read_event` and `handle_ui_event`, which either changes
// `context.state` or sends a user event, and then pushes the whole state to the registered
// windows. `handle_loop_event` takes the sent events later, reads the state as it is by then, and
// fills the cells that `outcome_of` turns into the picker's answer. `register_windows` has to come
// before any other push, since a push reaches only windows in `context.registered`.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// Characters that extend the grapheme before them: the non-spacing and enclosing marks, and
// the few others that Unicode lists as extending (spacing vowel signs and length marks, the
// zero-width non-joiner, the half-width sound marks, musical stems, the tag characters),
// with the emoji skin tones.
bool extends_grapheme(gunichar c) {
    // The type test catches ordinary accents such as U+0301. The table is for characters with
    // another general type: U+09BE is a spacing mark and U+200C a format character, so the type
    // test alone would miss both.
    const GUnicodeType type = g_unichar_type(c);
    if (type == G_UNICODE_NON_SPACING_MARK || type == G_UNICODE_ENCLOSING_MARK) return true;
    struct Range {
        gunichar first, last;
    };
    static constexpr Range kOthers[] = {
        {0x09BE, 0x09BE},   {0x09D7, 0x09D7},   {0x0B3E, 0x0B3E},   {0x0B57, 0x0B57},   {0x0BBE, 0x0BBE},
        {0x0BD7, 0x0BD7},   {0x0CC2, 0x0CC2},   {0x0CD5, 0x0CD6},   {0x0D3E, 0x0D3E},   {0x0D57, 0x0D57},
        {0x0DCF, 0x0DCF},   {0x0DDF, 0x0DDF},   {0x1B35, 0x1B35},   {0x200C, 0x200C},   {0x302E, 0x302F},
        {0xFF9E, 0xFF9F},   {0x1133E, 0x1133E}, {0x11357, 0x11357}, {0x114B0, 0x114B0}, {0x114BD, 0x114BD},
        {0x115AF, 0x115AF}, {0x11930, 0x11930}, {0x1D165, 0x1D165}, {0x1D16E, 0x1D172}, {0x1F3FB, 0x1F3FF},
        {0xE0020, 0xE007F},
    };
    return std::any_of(std::begin(kOthers), std::end(kOthers),
                       [c](const Range& range) { return c >= range.first && c <= range.last; });
}

// A product in 64-bit floating point to a field's integer type: truncated toward zero,
// saturated at the type's bounds, NaN as 0.
template <class I>
I saturate(double value) {
    // Tested first because NaN fails both comparisons below and would reach the cast, which is
    // undefined for it.
    if (std::isnan(value)) return 0;
    // The 32-bit types used here have bounds that a double holds exactly, so the comparisons do
    // not round.
    constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<I>::max());
    // For an unsigned field the lower bound is 0, so a negative product becomes 0 and does not
    // wrap.
    if (value <= lo) return std::numeric_limits<I>::min();
    if (value >= hi) return std::numeric_limits<I>::max();
    // Only values strictly between the bounds get here, which keeps the cast defined: 801 * 1.25 =
    // 1001.25 gives 1001.
    return static_cast<I>(std::trunc(value));
}

// Signed overflow is undefined, so the subtraction is done modulo 2^32 and then read as signed:
// -2147483648 minus 2147483647 gives 1.
std::int32_t wrapping_difference(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

// Whether a read error lies in the variant's content (its fields and their values) rather
// than in the text, the outer form or the tag.
bool in_variant_content(const json::Error& error) {
    using Kind = json::Error::Kind;
    switch (error.kind()) {
        case Kind::Syntax:
        case Kind::Custom:
        case Kind::UnknownVariant: return false;
        case Kind::MissingField:
        // `kind` is the tag itself, so its absence or repetition is not an error of the content.
        case Kind::DuplicateField: return error.subject() != "kind";
        case Kind::InvalidType:
            // A wrong type is placed by the reader's own wording of what it expected, so these two
            // strings must match the JSON reader's texts exactly.
            return error.expected() != "variant identifier" && !error.expected().starts_with("internally tagged enum ");
        case Kind::InvalidValue:
        case Kind::InvalidLength: return true;
    }
    // A kind that the switch does not list counts as outside the content, so `read_event` leaves
    // its position alone.
    return false;
}

// Success means only that `send_event` accepted the event; what it does to the picker is decided
// in `handle_loop_event`. On failure the sender's text follows the given prefix.
base::Status send(const PickerContext& context, PickerUserEvent event, std::string_view failure) {
    auto sent = context.send_event(std::move(event));
    if (!sent) return base::fail(std::string(failure) + sent.error().message());
    return {};
}

}  // namespace

std::string string_literal(std::string_view text) {
    std::string out = "\"";
    // Room for the text and its two quotes; escapes can still make the string grow.
    out.reserve(text.size() + 2);
    const char* at = text.data();
    const char* end = text.data() + text.size();
    while (at < end) {
        // NUL is taken before decoding because the validating call reports it as an incomplete
        // character, which would turn it into U+FFFD.
        if (*at == '\0') {
            out += "\\0";
            ++at;
            continue;
        }
        const gunichar c = g_utf8_get_char_validated(at, end - at);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            // Not UTF-8 (the writer never gives such text): the byte as a replacement character.
            out += "\\u{fffd}";
            // Moves on by a single byte, so decoding picks up again at the next valid character
            // even after a broken sequence.
            ++at;
            continue;
        }
        const char* next = g_utf8_next_char(at);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                if (!g_unichar_isprint(c) || extends_grapheme(c)) fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
                else out.append(at, next);
        }
        at = next;
    }
    out += '"';
    return out;
}

// The state is encoded twice, as JSON and then as a string literal, so `updateState` receives one
// string of JSON text. A quote in the JSON therefore shows up in the script as `\"`.
std::string state_script(const store::ScreenPickerState& state) {
    return "window.stateManager.updateState(" + string_literal(json::to_text(state)) + ")";
}

base::Status push_state(const PickerContext& context) {
    for (const auto& weak : context.registered) {
        // The weak entry does not keep a window alive, and the lock holds it for the length of the
        // call. Windows already gone are skipped and stay in the list.
        const auto window = weak.lock();
        if (!window) continue;
        // The first failure ends the push: windows registered earlier have the new state, later
        // ones do not.
        if (auto evaluated = window->evaluate(state_script(context.state)); !evaluated) return evaluated;
    }
    return {};
}

// Pushes after each window and not once at the end, so earlier windows get more scripts: with
// three windows they receive 3, 2 and 1. A failure leaves the windows added so far registered.
base::Status register_windows(PickerContext& context, const std::vector<std::shared_ptr<PickerWindow>>& windows) {
    for (const auto& window : windows) {
        // Both lists grow before the push, so a window's first state already contains its own
        // entry.
        context.registered.push_back(window);
        context.state.windows.push_back(
            {window->id, window->display_id, window->x, window->y, window->width, window->height});
        if (auto pushed = push_state(context); !pushed) return pushed;
    }
    return {};
}

base::Result<store::ScreenPickerUIEvent> read_event(std::string_view message) {
    auto event = json::from_text<store::ScreenPickerUIEvent>(message);
    if (event) return std::move(*event);
    json::Error error = std::move(event.error());
    // Errors in the variant's fields have their position set to zero; syntax errors and a bad tag
    // keep theirs.
    if (in_variant_content(error)) error.set_position(0, 0);
    return base::fail(error.message());
}

// Failures end here in the log: the function returns nothing, so neither the page nor the caller
// learns of them.
void handle_ipc_message(PickerContext& context, std::string_view message) {
    auto event = read_event(message);
    if (!event) {
        QLOG_ERROR(kLogTarget, "Error parsing IPC message: {}", event.error().message());
        return;
    }
    if (auto handled = handle_ui_event(context, std::move(*event)); !handled)
        QLOG_ERROR(kLogTarget, "Error processing IPC message: {}", handled.error().message());
}

base::Status handle_ui_event(PickerContext& context, store::ScreenPickerUIEvent event) {
    using E = store::ScreenPickerUIEvent;
    base::Status acted = std::visit(
        Overloaded{
            [&](const E::Cancel&) {
                return send(context, {PickerUserEvent::Cancel{}}, "Error sending cancel event: ");
            },
            [&](const E::Confirm&) {
                return send(context, {PickerUserEvent::Confirm{}}, "Error sending confirm region event: ");
            },
            [&](E::UpdateRegion& update) {
                // Stored whatever the mode is and without checking `window_id`; an id that fits no
                // window shows up only at Confirm.
                context.state.current_region = std::move(update.region);
                return base::Status{};
            },
            [&](const E::UpdateRegionAspectRatioLock& lock) {
                context.state.region_aspect_ratio_lock = lock.aspect_ratio_lock;
                return base::Status{};
            },
            [&](E::Error& error) {
                return send(context, {PickerUserEvent::Error{std::move(error.error)}}, "Error sending error event: ");
            },
        },
        event.value);
    // An event that could not be sent ends the handling before any page is updated.
    if (!acted) return acted;
    // Runs after Cancel and Confirm too, though they change nothing, and reaches the page that
    // sent the message as well.
    return push_state(context);
}

// Logical offsets are relative to the window's origin, and physical values are products with the
// scale, truncated one by one. With x 2020, window x 1920 and scale 1.5, `logical_x` is 100,
// `physical_x` 150 and `physical_absolute_x` 3030.
store::ScreenPickerSelection region_selection(const store::ScreenPickerStateRegion& r, const PickerWindow& w) {
    const double s = r.scale_factor;
    store::ScreenPickerSelection::Region region;
    region.display_id = w.display_id;
    region.logical_x = wrapping_difference(r.x, w.x);
    region.logical_y = wrapping_difference(r.y, w.y);
    region.logical_width = r.width;
    region.logical_height = r.height;
    region.logical_absolute_x = r.x;
    region.logical_absolute_y = r.y;
    region.physical_x = saturate<std::int32_t>(region.logical_x * s);
    region.physical_y = saturate<std::int32_t>(region.logical_y * s);
    region.physical_width = saturate<std::uint32_t>(r.width * s);
    region.physical_height = saturate<std::uint32_t>(r.height * s);
    region.physical_absolute_x = saturate<std::int32_t>(r.x * s);
    region.physical_absolute_y = saturate<std::int32_t>(r.y * s);
    return region;
}

void handle_loop_event(const std::vector<std::shared_ptr<PickerWindow>>& windows, const PickerContext& context,
                       PickerCells& cells, const window_system::LoopEvent<PickerUserEvent>& event,
                       window_system::ControlFlow& flow) {
    namespace ws = window_system;
    // Starts from Wait on every call, so an exit chosen for one event is overwritten if the same
    // `flow` goes through another call.
    flow = ws::control_flow::Wait{};
    const ws::ControlFlow exit = ws::control_flow::ExitLoop{0};

    if (const auto* window = std::get_if<ws::events::Window>(&event)) {
        const bool closing = std::holds_alternative<ws::window_events::CloseRequested>(window->event) ||
                             std::holds_alternative<ws::window_events::Destroyed>(window->event);
        if (!closing) return;
        for (const auto& picker_window : windows) {
            // Matched by the native id, not the picker's own. The cells stay untouched, so closing
            // a picker window ends like a cancel.
            if (picker_window->native_id == window->window) {
                flow = exit;
                return;
            }
        }
        return;
    }
    const auto* user = std::get_if<ws::events::User<PickerUserEvent>>(&event);
    if (user == nullptr) return;
    std::visit(Overloaded{
                   [&](const PickerUserEvent::Cancel&) { flow = exit; },
                   [&](const PickerUserEvent::Error& error) {
                       cells.error = error.text;
                       flow = exit;
                   },
                   [&](const PickerUserEvent::Confirm&) {
                       // Screen and Window answer at once and ignore any stored region; only
                       // Region needs one.
                       switch (context.state.mode) {
                           case store::ScreenPickerMode::Screen:
                               cells.result = store::ScreenPickerSelection::Screen{};
                               flow = exit;
                               return;
                           case store::ScreenPickerMode::Window:
                               cells.result = store::ScreenPickerSelection::Window{};
                               flow = exit;
                               return;
                           case store::ScreenPickerMode::Region:
                               break;
                       }
                       const auto& region = context.state.current_region;
                       if (!region) {
                           // Confirm without a region leaves the cells empty, which reads as a
                           // cancel.
                           flow = exit;
                           return;
                       }
                       for (const auto& picker_window : windows) {
                           if (picker_window->id == region->window_id) {
                               cells.result = region_selection(*region, *picker_window);
                               flow = exit;
                               return;
                           }
                       }
                       // `flow` is still Wait here, so the picker stays open and another region
                       // can be chosen.
                       QLOG_ERROR(kLogTarget, "Unable to find matching window for {}", region->window_id);
                   },
               },
               user->value.value);
}

PickerOutcome outcome_of(PickerCells cells) {
    // The error is looked at first, so it wins over a result stored in the same run. With neither
    // set, the outcome is a success holding no selection.
    if (cells.error) return base::fail("UI Error: " + *cells.error);
    return std::move(cells.result);
}

// The match is exact and case-sensitive: "screen" is a mode, "Screen" gives no value.
std::optional<store::ScreenPickerMode> mode_from_word(std::string_view word) {
    if (word == "screen") return store::ScreenPickerMode::Screen;
    if (word == "window") return store::ScreenPickerMode::Window;
    if (word == "region") return store::ScreenPickerMode::Region;
    return std::nullopt;
}

}  // namespace quenda::screen_picker
