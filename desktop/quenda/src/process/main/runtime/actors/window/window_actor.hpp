#pragma once

// The window actor: creates the main window, the recorder window and the teleprompter window,
// carries every page command to the command queue with its window as the source, turns the
// window manager's events into commands or into its own broadcast, keeps the main window
// hidden while the recorder shows or an invisibility lock is held, remembers where the
// recorder (per layout) and the teleprompter were left, and stops through its
// ShutdownSignal, passes previewed sources' levels to the pages that show them, and passes
// the menu actor's menus on to the window manager (whose chosen items it announces back).

#include "process/main/runtime/actors/queue.hpp"
#include "process/main/runtime/actors/window/recorder_geometry.hpp"
#include "process/main/runtime/actors/window/ui_target.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/broadcast.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/oneshot.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/store/model/types.hpp>
#include <quenda/window/handle.hpp>
#include <quenda/window/menu_item.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quenda::process::main::runtime::actors::window {

using quenda::window::WindowId;

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::window";
inline constexpr std::size_t kRequestCapacity = 8;
inline constexpr std::size_t kEventCapacity = 32;

namespace requests {
struct CreateMainWindow {
    rt::oneshot::Sender<WindowId> reply;
};
struct ActivateMainWindow {};
// Absent: the layout of the recorder window there is.
struct OpenRecorderWindow {
    std::optional<RecorderWindowLayout> layout;
};
struct CloseRecorderWindow {};
// While kept alive the recorder window exists, hidden when it is not open.
struct SetRecorderWindowKeptAlive {
    bool keep = false;
};
struct CreateTeleprompterWindow {
    rt::oneshot::Sender<WindowId> reply;
};
struct CloseTeleprompterWindow {};
struct SetTeleprompterTransparency {
    std::optional<double> transparency;
};
struct Exit {};
struct OpenDevtools {};
// A previewed source's level, for the page of one window.
struct SendAudioStats {
    WindowId window_id = 0;
    float peak = 0;
    std::string source_id;
};
// The application menu, for every window and for the pop-up ShowMenu opens.
struct UpdateAppMenu {
    quenda::window::WindowMenu menu;
};
// A one-off menu opened over the window.
struct ShowContextMenu {
    WindowId window_id = 0;
    quenda::window::WindowMenu menu;
};
struct ShowMenu {
    WindowId window_id = 0;
};
struct AcquireMainWindowInvisibilityLock {
    rt::oneshot::Sender<std::monostate> reply;
};
struct ReleaseMainWindowInvisibilityLock {};
}  // namespace requests

using WindowActorRequest =
    std::variant<requests::CreateMainWindow, requests::ActivateMainWindow, requests::OpenRecorderWindow,
                 requests::CloseRecorderWindow, requests::SetRecorderWindowKeptAlive, requests::CreateTeleprompterWindow,
                 requests::CloseTeleprompterWindow, requests::SetTeleprompterTransparency, requests::Exit,
                 requests::OpenDevtools, requests::SendAudioStats, requests::UpdateAppMenu, requests::ShowContextMenu,
                 requests::ShowMenu, requests::AcquireMainWindowInvisibilityLock,
                 requests::ReleaseMainWindowInvisibilityLock>;

namespace events {
struct WindowClosed {
    WindowId window_id = 0;
    friend bool operator==(const WindowClosed&, const WindowClosed&) = default;
};
struct StaleSnapshot {
    WindowId window_id = 0;
    friend bool operator==(const StaleSnapshot&, const StaleSnapshot&) = default;
};
struct MenuItemClicked {
    std::string item_id;
    friend bool operator==(const MenuItemClicked&, const MenuItemClicked&) = default;
};
}  // namespace events

using WindowActorEvent = std::variant<events::WindowClosed, events::StaleSnapshot, events::MenuItemClicked>;

class MainWindowInvisibilityLock;

// Cloneable; clones share the queue, the broadcast and the signal. Every operation fails only
// with "channel closed": the actor is gone, or it dropped the reply.
struct WindowActorHandle {
    rt::mpsc::Sender<WindowActorRequest> requests;
    rt::broadcast::Sender<WindowActorEvent> events;
    rt::ShutdownSignal signal;

    // The main window's id; fails when the actor is gone or drops the reply (the creation
    // failed, or a main window already exists).
    [[nodiscard]] rt::Task<base::Result<WindowId>> create_main_window() const;
    [[nodiscard]] rt::Task<base::Status> activate_main_window() const;
    // These return once the request is queued.
    [[nodiscard]] rt::Task<base::Status> open_recorder_window(std::optional<RecorderWindowLayout> layout) const;
    [[nodiscard]] rt::Task<base::Status> close_recorder_window() const;
    [[nodiscard]] rt::Task<base::Status> set_recorder_window_kept_alive(bool keep) const;
    [[nodiscard]] rt::Task<base::Status> close_teleprompter_window() const;
    [[nodiscard]] rt::Task<base::Status> set_teleprompter_transparency(std::optional<double> transparency) const;
    // The teleprompter window's id, once it exists.
    [[nodiscard]] rt::Task<base::Result<WindowId>> create_teleprompter_window() const;
    // The main window stays hidden until every lock acquired has been dropped.
    [[nodiscard]] rt::Task<base::Result<MainWindowInvisibilityLock>> acquire_main_window_invisibility_lock() const;
    [[nodiscard]] rt::Task<base::Status> exit() const;
    [[nodiscard]] rt::Task<base::Status> open_devtools() const;
    // The page of that window is told the level as an "AudioStatsUpdate".
    [[nodiscard]] rt::Task<base::Status> send_audio_stats(WindowId window_id, std::string source_id, float peak) const;
    // The menus reach the window manager; a chosen item comes back as MenuItemClicked.
    [[nodiscard]] rt::Task<base::Status> update_app_menu(quenda::window::WindowMenu menu) const;
    [[nodiscard]] rt::Task<base::Status> show_context_menu(WindowId window_id, quenda::window::WindowMenu menu) const;
    [[nodiscard]] rt::Task<base::Status> show_menu(WindowId window_id) const;
    [[nodiscard]] rt::broadcast::Receiver<WindowActorEvent> subscribe() const { return events.subscribe(); }
    // Asks the actor to stop and waits until its loop has ended.
    [[nodiscard]] rt::Task<void> shutdown() const;
};

// Held while the main window must stay hidden. Dropping it, anywhere, releases it from a
// task of its own on the runtime it was acquired on ("Failed to release main window
// invisibility lock: " when the actor is gone).
class MainWindowInvisibilityLock {
public:
    MainWindowInvisibilityLock(WindowActorHandle actor, rt::Handle runtime);
    MainWindowInvisibilityLock(MainWindowInvisibilityLock&& other) noexcept;
    MainWindowInvisibilityLock& operator=(MainWindowInvisibilityLock&& other) noexcept;
    MainWindowInvisibilityLock(const MainWindowInvisibilityLock&) = delete;
    MainWindowInvisibilityLock& operator=(const MainWindowInvisibilityLock&) = delete;
    ~MainWindowInvisibilityLock();

private:
    struct Held {
        WindowActorHandle actor;
        rt::Handle runtime;
    };
    void release();
    std::optional<Held> held_;
};

struct TrackedWindow {
    WindowId id = 0;
    bool visible = false;
};

// A position or a size as the window manager reports it.
struct WindowPoint {
    double x = 0;
    double y = 0;
};

// What the loop owns besides its receivers.
struct WindowActorState {
    quenda::window::WindowManagerHandle manager;
    CommandSender commands;
    store::StoreManager store_manager;
    UiTarget ui_target = UiTarget::Bundled;
    rt::broadcast::Sender<WindowActorEvent> events;
    std::optional<TrackedWindow> main_window{};
    std::uint32_t invisibility_locks = 0;

    // The recorder window with the layout it was placed for, what is wished of it, and
    // where it was last seen per layout (kept for the process's life).
    std::optional<TrackedWindow> recorder_window{};
    RecorderWindowKey recorder_layout{};
    bool recorder_open = false;
    bool recorder_kept_alive = false;
    std::optional<RecorderWindowKey> requested_layout{};
    RecorderWindowMemory recorder_memory{};

    // The teleprompter window, and where it was last left (kept after it closes).
    std::optional<TrackedWindow> teleprompter_window{};
    std::optional<WindowPoint> teleprompter_position{};
    std::optional<quenda::window::LogicalSize> teleprompter_size{};

    // Cancelled once the quit has begun.
    rt::CancellationToken quitting{};
};

// Subscribes to the window manager's two broadcasts before the loop exists, so every event
// sent after it returns reaches the loop, then starts the loop on the current runtime. Once
// `quitting` is cancelled, the window manager's broadcasts closing are its stop, not a fault.
base::Result<WindowActorHandle> spawn_window_actor(quenda::window::WindowManagerHandle manager, CommandSender commands,
                                                   store::StoreManager store_manager, UiTarget ui_target,
                                                   rt::CancellationToken quitting = {});

}  // namespace quenda::process::main::runtime::actors::window
