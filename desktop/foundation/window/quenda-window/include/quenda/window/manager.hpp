#pragma once

// The window manager as the rest of the program meets it. Its loop is chosen at creation: the
// window system's event loop, on which requests are carried out on real windows, or a headless
// loop when QUENDA_WINDOW_BACKEND is "headless" or no X display opens. The headless loop draws
// nothing: windows get ids and replies, visibility, close and snapshot requests come back as
// events, the newest frame of each channel is kept, and the newest other requests are
// recorded for whoever drives the loop (tests).
//
// SIGINT, SIGTERM and SIGHUP are the quit message: from the creation of a manager until it is
// gone, any one of them makes run() return 0, also when it arrived before run() was called.
// SIGINT and SIGHUP are not where the process started with them ignored: they stay ignored.

#include <quenda/rt/broadcast.hpp>
#include <quenda/window/gpu.hpp>
#include <quenda/window/handle.hpp>
#include <quenda/window/requests.hpp>
#include <quenda/window/resource.hpp>
#include <quenda/window/scaling.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quenda::window_system {
class LoopThreadDispatch;
}

namespace quenda::window {

inline constexpr std::string_view kIpcTarget = "quenda_window::ipc";

// A page's message once read: the page's command for the window actor (its JSON), or a
// request for the window that shows the page.
using PageRequest = std::variant<json::Value, WindowRequest>;
// Reads the text the page of a window posted; nothing when it cannot be read (the reader
// logs why).
using PageMessageReader = std::function<std::optional<PageRequest>(WindowId, std::string_view)>;

// What the headless loop keeps; readable from any thread while the loop runs.
class HeadlessRecords {
public:
    struct Window {
        WindowId id = 0;
        WindowOptions options;
        friend bool operator==(const Window&, const Window&) = default;
    };

    // The windows created and not closed, by id.
    [[nodiscard]] std::vector<Window> windows() const;
    // The newest fresh frame of each channel.
    [[nodiscard]] std::map<std::string, VideoFrame> frames() const;
    // Requests that only a drawn window would act on, in arrival order; taken out. Only the
    // newest kKeptRequests are kept: nothing acts on them, and the loop runs for the
    // program's life.
    [[nodiscard]] std::vector<TimedWindowRequest> take_requests();
    static constexpr std::size_t kKeptRequests = 256;
    [[nodiscard]] std::size_t stale_frames() const;

private:
    friend class WindowManager;
    mutable std::mutex mutex_;
    std::vector<Window> windows_;
    std::map<std::string, VideoFrame> frames_;
    std::deque<TimedWindowRequest> requests_;
    std::size_t stale_frames_ = 0;
};

class WindowManager {
public:
    // On the thread that will call run() (the process's main thread for windows). `version`
    // is the application's version; `clock` times the staleness of requests and the redraws'
    // uploads. Drawn windows share one GPU context on the adapter `adapter` finds; without
    // one the start fails ("failed to create GPU adapter").
    static base::Result<WindowManager> create(bool ui_from_dev_server, std::string version,
                                              rt::Clock clock = rt::Clock::real(),
                                              const gpu::AdapterProbe& adapter = gpu::processor_adapter);

    WindowManager(WindowManager&&) noexcept;
    WindowManager& operator=(WindowManager&&) = delete;
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;
    ~WindowManager();

    [[nodiscard]] WindowManagerHandle handle() const;
    // The way in for the parts that post requests themselves.
    [[nodiscard]] EventLoopProxy proxy() const;
    // True when no window is drawn.
    [[nodiscard]] bool headless() const;
    // The native loop's thread, for what shows windows of its own (dialogs); none when headless.
    [[nodiscard]] std::optional<window_system::LoopThreadDispatch> loop_dispatch() const;
    // The loop schedules its scale checks here from its run on; the scheduler goes with the run.
    void use_scaling_manager(ScalingScheduler scheduler);
    // How the pages' messages are read, before the run; without one they are logged and
    // dropped.
    void use_page_message_reader(PageMessageReader reader);
    [[nodiscard]] const ResourceManager& resource_manager() const { return resources_; }
    [[nodiscard]] const std::string& version() const { return version_; }

    // Runs the loop on the creating thread until Exit or a quit signal; returns the exit
    // code (0). Requests posted afterwards are refused.
    int run();
    // Readable from the first quit signal a manager caught on, for the rest of the process,
    // whether or not the loop has seen it: for what must not wait on the loop's thread.
    [[nodiscard]] static int quit_signals_seen_fd();
    // A byte for each quit signal caught, for the one reader that counts them.
    [[nodiscard]] static int quit_signals_each_fd();
    // Told of the display's connection lost, on the thread that met the loss, instead of the
    // toolkit's end of the process at once: it must end the process itself and not return
    // (window_system/display_lost.hpp). Null puts the toolkit's end back.
    static void on_display_lost(std::function<void(const std::string& why)> handler);

    // The manager's broadcast ("Unable to send manager event: " when nobody listens).
    void send_manager_event(ManagerEvent event) const;
    // What a page's message handler publishes for the window actor.
    void publish_page_message(IPCWebEvent event) const;
    // What the headless loop keeps (the native loop keeps nothing here).
    [[nodiscard]] HeadlessRecords& records() { return *records_; }
    [[nodiscard]] const HeadlessRecords& records() const { return *records_; }

private:
    struct Parts;
    WindowManager(std::unique_ptr<Parts> parts, rt::broadcast::Sender<ManagerEvent> events,
                  rt::broadcast::Sender<IPCWebEvent> page_messages, ResourceManager resources, std::string version);
    int run_headless();
    void handle(TimedWindowRequest request, bool& exit);

    std::unique_ptr<Parts> parts_;
    std::shared_ptr<const rt::broadcast::Sender<ManagerEvent>> events_;
    std::shared_ptr<const rt::broadcast::Sender<IPCWebEvent>> page_messages_;
    ResourceManager resources_;
    std::shared_ptr<HeadlessRecords> records_;
    std::string version_;
    WindowId last_window_ = 0;
};

}  // namespace quenda::window
