/*
 * Turns loop events, device events and wake reasons into short strings that a test can compare one
 * by one or as a sequence. event_name takes a typed LoopEvent and raw_event_name the untyped
 * detail::RawEvent; both visit the variant and pass window payloads to window_event_name and
 * device payloads to device_event_name. window_event_name names the window's own changes and
 * leaves the rest to input_event_name. The functions keep no state and can be called in any order.
 * Tests compare the texts literally, so a changed format here changes what they must expect.
 */
#pragma once

// Names loop events as short texts, so tests compare whole sequences.

#include <string>
#include <variant>

#include <quenda/window_system/event_loop.hpp>

namespace quenda::window_system::testing {

inline std::string reason_name(const WakeReason& reason) {
    return std::visit(
        [](const auto& r) -> std::string {
            using R = std::decay_t<decltype(r)>;
            // A deadline shows as present or absent, never with its time, so the text is the same
            // from run to run. The last branch takes whatever the tests above it did not match, so
            // a new wake reason needs its own branch before it.
            if constexpr (std::is_same_v<R, wake::Startup>) return "Startup";
            else if constexpr (std::is_same_v<R, wake::Polling>) return "Polling";
            else if constexpr (std::is_same_v<R, wake::WaitInterrupted>) return r.deadline ? "WaitInterrupted+deadline" : "WaitInterrupted";
            else return "DeadlineReached";
        },
        reason);
}

inline std::string press_name(PressState state) { return state == PressState::Pressed ? "Pressed" : "Released"; }

inline std::string button_name(const MouseButton& button) {
    if (std::holds_alternative<MouseButton::Left>(button.value)) return "Left";
    if (std::holds_alternative<MouseButton::Right>(button.value)) return "Right";
    if (std::holds_alternative<MouseButton::Middle>(button.value)) return "Middle";
    // The three plain buttons have returned by now, so the variant must hold Other; std::get
    // throws std::bad_variant_access if it holds anything else. Button 9 reads "Other(9)".
    return "Other(" + std::to_string(std::get<MouseButton::Other>(button.value).button) + ")";
}

// Gives the shortest fixed-point text within six decimals, so expected texts can say 3 and not
// 3.000000. Differences beyond the sixth decimal are lost: 0.0000001 reads "0".
inline std::string number(double v) {
    // For a finite value std::to_string writes six decimals, so the trimming loop meets the
    // decimal point before it can reach the whole part: 100 becomes "100.000000", then "100.", and
    // keeps its own zeros. 23.45 goes from "23.450000" to "23.45".
    std::string text = std::to_string(v);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text;
}

// Input events by kind, with the fields tests compare as text; KeyInput names the physical
// key and the press state (tests read the rest from the event).
template <class E>
std::string input_event_name(const E& e) {
    // The chain is if constexpr, so a branch is compiled only for its own event type and may use
    // fields that other types lack. The final else serves Touch by reading x and y; phase, id and
    // force stay out of the text. A new event type without those two fields stops the build there,
    // and one with them would be called Touch.
    if constexpr (std::is_same_v<E, window_events::FileDropped>) return "FileDropped(" + e.path + ")";
    else if constexpr (std::is_same_v<E, window_events::FileHovered>) return "FileHovered(" + e.path + ")";
    else if constexpr (std::is_same_v<E, window_events::FileHoverEnded>) return "FileHoverEnded";
    else if constexpr (std::is_same_v<E, window_events::ImeTextReceived>) return "ImeTextReceived(" + e.text + ")";
    else if constexpr (std::is_same_v<E, window_events::Focused>) return e.focused ? "Focused(true)" : "Focused(false)";
    else if constexpr (std::is_same_v<E, window_events::KeyInput>)
        return std::string("KeyInput(") + std::string(e.event.code.name()) + "," + press_name(e.event.state) +
               (e.synthetic ? ",synthetic)" : ")");
    else if constexpr (std::is_same_v<E, window_events::ModifierKeysChanged>)
        return "ModifierKeysChanged(" + std::to_string(e.modifiers) + ")";
    else if constexpr (std::is_same_v<E, window_events::MouseMoved>)
        return "MouseMoved(" + number(e.x) + "," + number(e.y) + ")";
    else if constexpr (std::is_same_v<E, window_events::MouseEntered>) return "MouseEntered";
    else if constexpr (std::is_same_v<E, window_events::MouseLeft>) return "MouseLeft";
    else if constexpr (std::is_same_v<E, window_events::WheelScrolled>) {
        // Reads a wheel delta given in lines; std::get throws std::bad_variant_access if the delta
        // holds another alternative.
        const auto& d = std::get<LineDelta>(e.delta);
        return "WheelScrolled(" + number(d.x) + "," + number(d.y) + ")";
    } else if constexpr (std::is_same_v<E, window_events::MouseButtonChanged>)
        return "MouseButtonChanged(" + press_name(e.state) + "," + button_name(e.button) + "," +
               std::to_string(e.modifiers) + ")";
    else return "Touch(" + number(e.x) + "," + number(e.y) + ")";
}

inline std::string device_event_name(const DeviceEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            using namespace device_events;
            // Anything not matched before the last branch is named RawKey and must have a code and
            // a state. Axis and button numbers are whole numbers, while deltas and axis values go
            // through number(), so a motion of 3 reads "PointerDelta(3,0)".
            if constexpr (std::is_same_v<E, DeviceAdded>) return "DeviceAdded";
            else if constexpr (std::is_same_v<E, DeviceRemoved>) return "DeviceRemoved";
            else if constexpr (std::is_same_v<E, PointerDelta>) return "PointerDelta(" + number(e.dx) + "," + number(e.dy) + ")";
            else if constexpr (std::is_same_v<E, WheelDelta>) {
                // As with the window's wheel event, a delta that is not in lines makes std::get
                // throw.
                const auto& d = std::get<LineDelta>(e.delta);
                return "WheelDelta(" + number(d.x) + "," + number(d.y) + ")";
            } else if constexpr (std::is_same_v<E, AxisValue>) return "AxisValue(" + std::to_string(e.axis) + "," + number(e.value) + ")";
            else if constexpr (std::is_same_v<E, ButtonState>) return "ButtonState(" + std::to_string(e.button) + "," + press_name(e.state) + ")";
            else return "RawKey(" + std::string(e.code.name()) + "," + press_name(e.state) + ")";
        },
        event);
}

inline std::string window_event_name(const WindowEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            // The scale factor goes through std::to_string and not number(), so it keeps six
            // decimals: 1.5 reads "ScaleChanged(1.500000)". A theme other than Dark reads as
            // Light. Types not named here must be known to input_event_name, whose own last branch
            // takes the remainder.
            if constexpr (std::is_same_v<E, window_events::Resized>) return "Resized(" + std::to_string(e.width) + "x" + std::to_string(e.height) + ")";
            else if constexpr (std::is_same_v<E, window_events::Moved>) return "Moved(" + std::to_string(e.x) + "," + std::to_string(e.y) + ")";
            else if constexpr (std::is_same_v<E, window_events::CloseRequested>) return "CloseRequested";
            else if constexpr (std::is_same_v<E, window_events::Destroyed>) return "Destroyed";
            else if constexpr (std::is_same_v<E, window_events::ScaleChanged>) return "ScaleChanged(" + std::to_string(e.scale_factor) + ")";
            else if constexpr (std::is_same_v<E, window_events::ThemeChanged>) return e.theme == Theme::Dark ? "ThemeChanged(Dark)" : "ThemeChanged(Light)";
            else if constexpr (std::is_same_v<E, window_events::DecorationClicked>) return "DecorationClicked";
            else if constexpr (std::is_same_v<E, window_events::FullscreenChanged>) return e.fullscreen ? "FullscreenChanged(true)" : "FullscreenChanged(false)";
            else return input_event_name(e);
        },
        event);
}

// T must be something std::to_string accepts, since the User branch prints the value: an int 7
// reads "User(7)".
template <class T>
std::string event_name(const LoopEvent<T>& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            // Window and device ids are left out, so equal events of two windows get equal texts;
            // a test that cares must look at the event itself. The "Device:" prefix keeps raw
            // input apart from window input, as in "Device:PointerDelta(3,0)".
            if constexpr (std::is_same_v<E, events::NewEvents>) return "NewEvents(" + reason_name(e.reason) + ")";
            else if constexpr (std::is_same_v<E, events::Window>) return window_event_name(e.event);
            else if constexpr (std::is_same_v<E, events::Device>) return "Device:" + device_event_name(e.event);
            else if constexpr (std::is_same_v<E, events::User<T>>) return "User(" + std::to_string(e.value) + ")";
            else if constexpr (std::is_same_v<E, events::MainEventsCleared>) return "MainEventsCleared";
            else if constexpr (std::is_same_v<E, events::RedrawRequested>) return "RedrawRequested";
            else if constexpr (std::is_same_v<E, events::RedrawEventsCleared>) return "RedrawEventsCleared";
            else if constexpr (std::is_same_v<E, events::LoopEnded>) return "LoopEnded";
            else return "Opened";
        },
        event);
}

// Uses the wording of event_name except for user events: the box's type does not say what it
// holds, so the text is a bare "User" without the value.
inline std::string raw_event_name(const detail::RawEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            // The branches repeat those of event_name, so a format changed in one must be changed
            // in the other if the same expected sequence is to fit both. The last branch again
            // takes the remaining alternative as "Opened".
            if constexpr (std::is_same_v<E, events::NewEvents>) return "NewEvents(" + reason_name(e.reason) + ")";
            else if constexpr (std::is_same_v<E, events::Window>) return window_event_name(e.event);
            else if constexpr (std::is_same_v<E, events::Device>) return "Device:" + device_event_name(e.event);
            else if constexpr (std::is_same_v<E, detail::UserBox>) return "User";
            else if constexpr (std::is_same_v<E, events::MainEventsCleared>) return "MainEventsCleared";
            else if constexpr (std::is_same_v<E, events::RedrawRequested>) return "RedrawRequested";
            else if constexpr (std::is_same_v<E, events::RedrawEventsCleared>) return "RedrawEventsCleared";
            else if constexpr (std::is_same_v<E, events::LoopEnded>) return "LoopEnded";
            else return "Opened";
        },
        event);
}

}  // namespace quenda::window_system::testing
