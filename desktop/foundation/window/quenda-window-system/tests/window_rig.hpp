#pragma once

// Windows under the program's Xvfb: three RandR monitors, a test client that owns the
// XSETTINGS, and a loop run until the test has seen what it waits for.

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/testing/xvfb.hpp>
#include <quenda/window_system/event_loop.hpp>
#include <quenda/window_system/window.hpp>

#include "loop_recorder.hpp"

namespace quenda::window_system::testing {

inline quenda::testing::Xvfb& x_server() {
    // GTK must find no session services and no forced scale: nothing is started for it.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quenda-no-bus", 1);
    ::unsetenv("GDK_SCALE");
    ::unsetenv("GDK_DPI_SCALE");
    ::unsetenv("GTK_THEME");
    return quenda::testing::Xvfb::shared({{"QA-1", 0, 0, 1280, 800, true},
                                          {"QA-2", 1280, 0, 1024, 768, false},
                                          {"QA-3", 2304, 0, 800, 600, false}});
}

inline quenda::testing::XClient& x_client() {
    x_server();
    static quenda::testing::XClient client;
    return client;
}

struct SeenEvent {
    WindowId window;
    std::string name;
};

// A loop on the main thread whose handler records window events; each `run_until` runs it
// until the predicate accepts an event (the limit only guards against a hung loop).
class LoopRig {
public:
    using Step = std::function<void(LoopEvent<int>&, const LoopWindowTarget&, ControlFlow&)>;

    LoopRig() { x_server(); }

    EventLoop<int> loop;
    std::vector<SeenEvent> seen;

    // True when the predicate accepted an event before the limit.
    bool run_until(const std::function<bool(const SeenEvent&)>& until, const Step& step = {}) {
        return run([&](LoopEvent<int>& e, const LoopWindowTarget& target, ControlFlow& flow) {
            if (step) step(e, target, flow);
            auto* w = std::get_if<events::Window>(&e);
            if (!w) return false;
            seen.push_back({w->window, window_event_name(w->event)});
            return until(seen.back());
        });
    }

    // Runs the loop until `stop` accepts an event; false when the limit passed first.
    bool run(const std::function<bool(LoopEvent<int>&, const LoopWindowTarget&, ControlFlow&)>& stop) {
        std::mutex mutex;
        std::condition_variable cv;
        bool finished = false;
        auto proxy = loop.create_proxy();
        std::thread guard([&] {
            std::unique_lock lock(mutex);
            if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return finished; })) (void)proxy.send_event(-1);
        });
        bool reached = false;
        loop.run([&](LoopEvent<int>& e, const LoopWindowTarget& target, ControlFlow& flow) {
            flow = control_flow::Wait{};
            if (auto* user = std::get_if<events::User<int>>(&e); user && user->value == -1) {
                flow = control_flow::ExitLoop{1};
                return;
            }
            if (stop(e, target, flow)) {
                reached = true;
                flow = control_flow::ExitLoop{0};
            }
        });
        {
            std::lock_guard lock(mutex);
            finished = true;
        }
        cv.notify_all();
        guard.join();
        return reached;
    }

    bool run_until_event(WindowId window, const std::string& name, const Step& step = {}) {
        return run_until([&](const SeenEvent& e) { return e.window == window && e.name == name; }, step);
    }

    // Lets the loop handle what the server has sent so far: once the server has answered, its
    // events wait in the connection, and an iteration ends only when they are handled.
    void settle() {
        sync_display();
        auto proxy = loop.create_proxy();
        (void)proxy.send_event(7);
        bool got = false;
        loop.run([&](LoopEvent<int>& e, const LoopWindowTarget&, ControlFlow& flow) {
            flow = control_flow::Wait{};
            if (auto* w = std::get_if<events::Window>(&e)) seen.push_back({w->window, window_event_name(w->event)});
            if (std::holds_alternative<events::User<int>>(e)) got = true;
            if (got && std::holds_alternative<events::RedrawEventsCleared>(e)) flow = control_flow::ExitLoop{0};
        });
    }

    // Settles until the check holds: for what comes from a window manager or from the toolkit's
    // next frame, in their own time (the limit only guards against one that never comes, and
    // is a time, since a loaded machine settles more slowly).
    bool settle_until(const std::function<bool()>& check) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            settle();
            if (check()) return true;
        }
        return false;
    }

    [[nodiscard]] std::vector<std::string> names_for(WindowId window) const {
        std::vector<std::string> out;
        for (const auto& e : seen)
            if (e.window == window) out.push_back(e.name);
        return out;
    }
};

inline std::string id_text(const Window& w) { return std::to_string(w.id()); }

}  // namespace quenda::window_system::testing
