#pragma once

// The window manager on the window system's loop under the test program's Xvfb: a 1920 x 1080
// primary monitor with a second one right of it. The loop runs on the test's main thread while
// a driver thread posts requests, reads the events and looks at the X server.

#include <quenda/rt/clock.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/xvfb.hpp>
#include <quenda/window/manager.hpp>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quenda::window::testing {

inline quenda::testing::Xvfb& x_server() {
    // GTK must find no session services and no forced scale: nothing is started for it.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quenda-no-bus", 1);
    ::unsetenv("GDK_SCALE");
    ::unsetenv("GDK_DPI_SCALE");
    ::unsetenv("GTK_THEME");
    return quenda::testing::Xvfb::shared({{"QA-1", 0, 0, 1920, 1080, true}, {"QA-2", 1920, 0, 1920, 1080, false}});
}

inline quenda::testing::XClient& x_client() {
    x_server();
    static quenda::testing::XClient client;
    return client;
}

inline std::string x(const std::string& line) { return x_client().request(line); }

// Polls until the check holds; the limit only guards against a hung loop or X server.
inline bool eventually(const std::function<bool()>& check) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < limit) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// What the driver thread works with.
class Driver {
public:
    Driver(WindowManagerHandle handle, EventLoopProxy proxy)
        : handle(std::move(handle)), proxy(std::move(proxy)), events(this->handle.subscribe_events()) {}

    WindowManagerHandle handle;
    EventLoopProxy proxy;
    rt::broadcast::Receiver<ManagerEvent> events;
    // Every event wait_for has taken, in order.
    std::vector<ManagerEvent> seen;

    // The new window's id, 0 when the creation failed.
    WindowId create(WindowOptions options) {
        auto reply = handle.create_window(std::move(options));
        auto created = reply.blocking_recv();
        return created && *created ? **created : 0;
    }
    void post(WindowRequest request) const { handle.post(std::move(request)); }

    // The first event that `accept` takes, skipping the others.
    std::optional<ManagerEvent> wait_for(const std::function<bool(const ManagerEvent&)>& accept) {
        std::optional<ManagerEvent> found;
        eventually([&] {
            for (auto next = events.try_recv(); next || next.error().kind == rt::broadcast::TryRecvError::Kind::Lagged;
                 next = events.try_recv()) {
                if (next) seen.push_back(*next);
                if (next && accept(*next)) {
                    found = std::move(*next);
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    template <class E>
    std::optional<E> wait_for_event(const std::function<bool(const E&)>& accept = {}) {
        auto event = wait_for([&](const ManagerEvent& e) {
            auto* typed = std::get_if<E>(&e);
            return typed && (!accept || accept(*typed));
        });
        if (!event) return std::nullopt;
        return std::get<E>(*event);
    }
    // Every request posted so far has been carried out.
    bool settle() {
        const WindowId marker = ++markers_;
        post(requests::StaleSnapshot{marker + 1000000});
        return wait_for_event<events::StaleSnapshot>([&](const auto& e) { return e.window == marker + 1000000; }).has_value();
    }
    // The X window of a window titled `title` (undecorated windows are titled "Quenda").
    static std::string xid(const std::string& title = "Quenda") {
        std::string id = "-";
        eventually([&] { return (id = x("find " + title)) != "-"; });
        return id;
    }

private:
    WindowId markers_ = 0;
};

// One manager on the window system, made on this (the main) thread.
class NativeRig {
public:
    explicit NativeRig(rt::Clock clock = rt::Clock::real())
        : manager_([&] {
              x_server();
              auto made = WindowManager::create(false, "0.16.0", clock);
              if (!made) ADD_FAILURE() << made.error().message();
              return std::move(*made);
          }()) {}

    WindowManager& manager() { return manager_; }

    // Runs the loop here while `script` drives it from another thread; Exit follows the script.
    int drive(const std::function<void(Driver&)>& script) {
        Driver driver(manager_.handle(), manager_.proxy());
        std::thread thread([&] {
            script(driver);
            driver.handle.exit();
        });
        const int code = manager_.run();
        thread.join();
        return code;
    }

private:
    quenda::testing::ScopedEnv backend_{"QUENDA_WINDOW_BACKEND", nullptr};
    WindowManager manager_;
};

}  // namespace quenda::window::testing
