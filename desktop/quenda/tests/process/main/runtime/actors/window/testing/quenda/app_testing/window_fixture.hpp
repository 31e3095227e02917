#pragma once

// The window actor over a real headless window manager, whose loop runs on a thread of its
// own, with a real store manager and command queue; the test drives the actor from its own
// thread. settle() waits until the actor, the manager and the events between them have
// nothing left to do, gathering what the manager was asked and what it announced.

#include "process/main/runtime/actors/window/window_actor.hpp"

#include <quenda/base/fatal.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/store/testing/environment.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/window/manager.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quenda::window_actor_testing {

namespace wm = quenda::window;
namespace actor = process::main::runtime::actors::window;
using actor::WindowId;
using store::GenericCommand;
namespace K = store::variants::CommandKind;

// No window ever gets this id: it marks the manager's part of each settling round.
inline constexpr WindowId kMarker = std::numeric_limits<WindowId>::max();
inline constexpr WindowId kMainWindow = 1;

// Waits on this thread for what other threads do; gives up after a minute.
inline bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// The manager is created on the loop's thread, which its loop requires.
class ManagerThread {
public:
    ManagerThread() {
        auto ready = std::make_shared<std::promise<void>>();
        auto started = ready->get_future();
        thread_ = std::thread([this, ready] {
            auto created = wm::WindowManager::create(false, "0.16.0");
            if (!created) base::fatal(created.error().message());
            manager_.emplace(std::move(*created));
            ready->set_value();
            manager_->run();
        });
        started.wait();
    }
    ~ManagerThread() { stop(); }
    ManagerThread(const ManagerThread&) = delete;
    ManagerThread& operator=(const ManagerThread&) = delete;

    // Ends the loop; requests posted afterwards are refused.
    void stop() {
        if (!thread_.joinable()) return;
        manager_->handle().exit();
        thread_.join();
    }

    [[nodiscard]] wm::WindowManager& manager() { return *manager_; }
    [[nodiscard]] const wm::HeadlessRecords& records() const { return manager_->records(); }

private:
    std::optional<wm::WindowManager> manager_;
    std::thread thread_;
};

inline rt::Task<base::Result<actor::WindowActorHandle>> start_window_actor(wm::WindowManagerHandle manager,
                                                                          quenda::process::main::runtime::actors::CommandSender commands,
                                                                          store::StoreManager store_manager) {
    co_return actor::spawn_window_actor(std::move(manager), std::move(commands), std::move(store_manager),
                                        process::main::UiTarget::Bundled);
}

inline rt::Task<base::Status> send_raw(actor::WindowActorHandle handle, actor::WindowActorRequest request) {
    auto sending = handle.requests.send(std::move(request));
    auto sent = co_await std::move(sending);
    if (!sent) co_return base::fail(sent.error().to_error());
    co_return base::Status{};
}

class WindowActorTest : public ::testing::Test {
protected:
    WindowActorTest() {
        auto started = runtime.block_on(start_window_actor(loop.manager().handle(), queue.first, store_manager));
        if (!started) base::fatal(started.error().message());
        window = std::move(*started);
        auto main = run(window->create_main_window());
        EXPECT_TRUE(main && *main == kMainWindow);
    }

    ~WindowActorTest() override { run(window->shutdown()); }

    template <class T>
    T run(rt::Task<T> task) {
        return runtime.block_on(std::move(task));
    }

    std::optional<actor::MainWindowInvisibilityLock> acquire() {
        auto lock = run(window->acquire_main_window_invisibility_lock());
        EXPECT_TRUE(lock) << lock.error().message();
        if (!lock) return std::nullopt;
        return std::move(*lock);
    }

    // As the window manager would announce it.
    void announce(wm::ManagerEvent event) { loop.manager().send_manager_event(std::move(event)); }

    // Waits until every request sent so far has been handled, every window request that
    // caused has reached the manager, and every event the manager sent back has been
    // handled, with nothing new coming of it.
    void settle() {
        // A second main window is refused without any other effect: once the refusal comes
        // back, every request queued before it has been handled.
        EXPECT_FALSE(run(window->create_main_window()));
        for (int round = 0; round < 100; ++round) {
            const std::size_t requests_before = requests_seen.size();
            const std::size_t events_before = events_seen.size();
            loop.manager().handle().post(wm::requests::CheckWebviewScaling{kMarker});
            ASSERT_TRUE(eventually([&] { return gather_requests(); }));
            while (auto event = manager_events.try_recv())
                if (!std::holds_alternative<wm::events::CriticalError>(*event)) events_seen.push_back(std::move(*event));
            // The actor handles the manager's events in order: once it has logged this one,
            // every event before it has been handled. A critical error touches no window.
            const std::string marker = "settling " + std::to_string(++settled_);
            loop.manager().send_manager_event(wm::events::CriticalError{marker});
            ASSERT_TRUE(eventually([&] { return !logs.matching(marker).empty(); }));
            if (round > 0 && requests_seen.size() == requests_before && events_seen.size() == events_before) return;
        }
        ADD_FAILURE() << "the window actor never settled";
    }

    [[nodiscard]] std::optional<wm::WindowOptions> options_of(WindowId id) const {
        for (const auto& created : loop.records().windows())
            if (created.id == id) return created.options;
        return std::nullopt;
    }

    [[nodiscard]] std::vector<WindowId> open_windows() const {
        std::vector<WindowId> ids;
        for (const auto& created : loop.records().windows()) ids.push_back(created.id);
        return ids;
    }

    // The requests of one kind the manager got for one window, in order.
    template <class R>
    [[nodiscard]] std::vector<R> requests_for(WindowId id) const {
        std::vector<R> found;
        for (const auto& request : requests_seen)
            if (const auto* r = std::get_if<R>(&request); r && r->window == id) found.push_back(*r);
        return found;
    }

    // The visibility changes the manager reported for one window, in order.
    [[nodiscard]] std::vector<bool> visibility_of(WindowId id) const {
        std::vector<bool> found;
        for (const auto& event : events_seen)
            if (const auto* v = std::get_if<wm::events::WindowVisibilityChanged>(&event); v && v->window == id)
                found.push_back(v->visible);
        return found;
    }

    [[nodiscard]] bool closed(WindowId id) const {
        for (const auto& event : events_seen)
            if (const auto* c = std::get_if<wm::events::WindowClosed>(&event); c && c->window == id) return true;
        return false;
    }

    void forget_seen() {
        requests_seen.clear();
        events_seen.clear();
    }

    std::vector<GenericCommand> queued_commands() {
        std::vector<GenericCommand> out;
        while (auto command = queue.second.try_recv()) out.push_back(std::move(*command));
        return out;
    }

    [[nodiscard]] std::size_t log_count(std::string_view fragment) const { return logs.matching(fragment).size(); }

    quenda::testing::LogCapture logs;
    // No window is drawn, whichever window system the machine has.
    quenda::testing::ScopedEnv backend{"QUENDA_WINDOW_BACKEND", "headless"};
    ManagerThread loop;
    store::StoreManager store_manager{store::testing::fixed_environment()};
    std::pair<quenda::process::main::runtime::actors::CommandSender, rt::mpsc::Receiver<GenericCommand>> queue = rt::mpsc::channel<GenericCommand>(1024);
    rt::broadcast::Receiver<wm::ManagerEvent> manager_events = loop.manager().handle().subscribe_events();
    std::vector<wm::WindowRequest> requests_seen;
    std::vector<wm::ManagerEvent> events_seen;
    std::optional<actor::WindowActorHandle> window;
    // Last, so that the actor's task goes before what it uses.
    rt::Runtime runtime = [] {
        auto built = rt::Runtime::multi_thread(1);
        if (!built) base::fatal(built.error().message());
        return std::move(*built);
    }();

private:
    int settled_ = 0;

    // Moves what the manager recorded into requests_seen; whether the marker was among it.
    bool gather_requests() {
        bool marker = false;
        for (auto& timed : loop.manager().records().take_requests()) {
            const auto* check = std::get_if<wm::requests::CheckWebviewScaling>(&timed.request);
            if (check && check->window == kMarker)
                marker = true;
            else
                requests_seen.push_back(std::move(timed.request));
        }
        return marker;
    }
};

}  // namespace quenda::window_actor_testing
