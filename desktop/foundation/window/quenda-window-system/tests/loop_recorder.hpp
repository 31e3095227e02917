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
            if constexpr (std::is_same_v<R, wake::Startup>) return "Startup";
            else if constexpr (std::is_same_v<R, wake::Polling>) return "Polling";
            else if constexpr (std::is_same_v<R, wake::WaitInterrupted>) return r.deadline ? "WaitInterrupted+deadline" : "WaitInterrupted";
            else return "DeadlineReached";
        },
        reason);
}

inline std::string window_event_name(const WindowEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, window_events::Resized>) return "Resized(" + std::to_string(e.width) + "x" + std::to_string(e.height) + ")";
            else if constexpr (std::is_same_v<E, window_events::Moved>) return "Moved(" + std::to_string(e.x) + "," + std::to_string(e.y) + ")";
            else if constexpr (std::is_same_v<E, window_events::CloseRequested>) return "CloseRequested";
            else if constexpr (std::is_same_v<E, window_events::Destroyed>) return "Destroyed";
            else if constexpr (std::is_same_v<E, window_events::ScaleChanged>) return "ScaleChanged(" + std::to_string(e.scale_factor) + ")";
            else if constexpr (std::is_same_v<E, window_events::ThemeChanged>) return e.theme == Theme::Dark ? "ThemeChanged(Dark)" : "ThemeChanged(Light)";
            else if constexpr (std::is_same_v<E, window_events::DecorationClicked>) return "DecorationClicked";
            else return e.fullscreen ? "FullscreenChanged(true)" : "FullscreenChanged(false)";
        },
        event);
}

template <class T>
std::string event_name(const LoopEvent<T>& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, events::NewEvents>) return "NewEvents(" + reason_name(e.reason) + ")";
            else if constexpr (std::is_same_v<E, events::Window>) return window_event_name(e.event);
            else if constexpr (std::is_same_v<E, events::User<T>>) return "User(" + std::to_string(e.value) + ")";
            else if constexpr (std::is_same_v<E, events::MainEventsCleared>) return "MainEventsCleared";
            else if constexpr (std::is_same_v<E, events::RedrawRequested>) return "RedrawRequested";
            else if constexpr (std::is_same_v<E, events::RedrawEventsCleared>) return "RedrawEventsCleared";
            else if constexpr (std::is_same_v<E, events::LoopEnded>) return "LoopEnded";
            else return "Opened";
        },
        event);
}

inline std::string raw_event_name(const detail::RawEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, events::NewEvents>) return "NewEvents(" + reason_name(e.reason) + ")";
            else if constexpr (std::is_same_v<E, events::Window>) return window_event_name(e.event);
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
