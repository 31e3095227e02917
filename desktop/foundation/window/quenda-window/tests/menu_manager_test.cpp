// The manager's menu requests: on real windows under the test's Xvfb (pop-ups chosen with
// XTest keys, shortcuts matched against the application menu, unknown windows), the
// "menu-manager" thread that forwards the menus' chosen items, and the headless loop.

#include "menu_tree.hpp"
#include "native_rig.hpp"

#include <quenda/menu/menu.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/scoped_env.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quenda::window {
namespace {

using quenda::log::Level;
using quenda::testing::CapturedLog;
using quenda::testing::LogCapture;
using namespace testing;

WindowOptions plain() {
    WindowOptions options;
    options.title.reset();
    options.size = LogicalSize{400, 300};
    return options;
}

// Down then Return until the pop-up has taken them and the click came back: keys that arrive
// before the pop-up opens go to the page, which ignores them.
std::optional<events::MenuClicked> choose_first_item(Driver& d) {
    // Each round waits up to 200 ms, so a pop-up that never answers gives up after about 20
    // seconds.
    for (int attempt = 0; attempt < 100; ++attempt) {
        x("key 116");
        x("key 36");
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (std::chrono::steady_clock::now() < limit) {
            if (auto next = d.events.try_recv(); next) {
                // Every event taken here is kept in seen, clicks or not, so that later checks on
                // the driver do not miss what this loop consumed.
                d.seen.push_back(*next);
                if (auto* clicked = std::get_if<events::MenuClicked>(&*next)) return *clicked;
            }
            // A short pause between polls, to leave the processor to the loop that has to open the
            // pop-up.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return std::nullopt;
}

TEST(MenuRequests, ContextMenuChoiceComesBackAsMenuClicked) {
    NativeRig rig;
    rig.drive([&](Driver& d) {
        const WindowId id = d.create(plain());
        ASSERT_NE(id, 0u);
        // The keys travel through the X server, so the window has to be known there before any are
        // sent.
        ASSERT_NE(Driver::xid(), "-");
        d.handle.show_context_menu({item("teleprompter", "Open Teleprompter", {false, false})}, id);
        const auto clicked = choose_first_item(d);
        ASSERT_TRUE(clicked);
        EXPECT_EQ(clicked->id, "teleprompter");
    });
}

TEST(MenuRequests, ShowMenuOpensTheSecondaryMenu) {
    NativeRig rig;
    rig.drive([&](Driver& d) {
        const WindowId id = d.create(plain());
        ASSERT_NE(id, 0u);
        ASSERT_NE(Driver::xid(), "-");
        // The second flag is what puts an item in the menu that show_menu() opens. "File" comes
        // first in the list but lacks it, so a single Down lands on "Open Teleprompter"; were both
        // shown, the click would carry "file".
        d.handle.update_app_menu({item("file", "File", {true, false}), item("open", "Open Teleprompter", {false, true})});
        d.handle.show_menu(id);
        const auto clicked = choose_first_item(d);
        ASSERT_TRUE(clicked);
        EXPECT_EQ(clicked->id, "open");
    });
}

// No window is created: the shortcut is matched against the application menu alone, and a match
// arrives as the same MenuClicked event as a choice by hand.
TEST(MenuRequests, ShortcutMatchingAnAcceleratorIsAClick) {
    NativeRig rig;
    LogCapture logs;
    rig.drive([&](Driver& d) {
        // The menu has to be in place before the shortcut is posted. "Undo" sits inside a submenu
        // and "Redo" at the top level, each with its own key, so a wrong match would show in the
        // id.
        d.handle.update_app_menu({submenu("Edit", {item("undo", "Undo", {}, ctrl("KeyZ"))}),
                                  item("redo", "Redo", {false, true}, ctrl("KeyY"))});
        d.post(requests::Shortcut{true, false, false, false, "KeyY"});
        const auto clicked = d.wait_for_event<events::MenuClicked>();
        ASSERT_TRUE(clicked);
        EXPECT_EQ(clicked->id, "redo");
        // One that matches nothing is success and no event.
        d.post(requests::Shortcut{true, false, false, false, "KeyQ"});
        // Settling first gives the unmatched shortcut time to be handled; without it the check
        // below could pass too early.
        ASSERT_TRUE(d.settle());
        for (const auto& e : d.seen) EXPECT_FALSE(std::holds_alternative<events::MenuClicked>(e) &&
                                                  std::get<events::MenuClicked>(e).id != "redo");
    });
    // A shortcut without a match must not be logged as a failure either.
    EXPECT_TRUE(logs.matching("Unable to").empty());
}

TEST(MenuRequests, MenusForAnUnknownWindowAreOnlyAWarning) {
    NativeRig rig;
    LogCapture logs;
    rig.drive([&](Driver& d) {
        d.handle.show_menu(42);
        d.handle.show_context_menu({item("a", "A")}, 42);
        // Both requests have to be handled before the log is read. The lines are then compared in
        // posting order, with nothing else mentioning an unknown window.
        ASSERT_TRUE(d.settle());
        EXPECT_EQ(logs.matching("unknown window id"),
                  (std::vector<CapturedLog>{{Level::Warn, "quenda_window::manager", "Requested show menu for unknown window id: 42"},
                                            {Level::Warn, "quenda_window::manager",
                                             "Requested context menu for unknown window id: 42"}}));
    });
}

TEST(MenuRequests, AFailedUpdateIsLogged) {
    NativeRig rig;
    LogCapture logs;
    rig.drive([&](Driver& d) {
        // The accelerator on this key is refused when the loop applies the menu, after the call
        // has returned, so the log is where the failure shows.
        d.handle.update_app_menu({item("n", "N", {}, ctrl("Numpad1"))});
        ASSERT_TRUE(d.settle());
    });
    const auto failures = logs.matching("Unable to update app menu: ");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].level, Level::Error);
    // The message has to name the key, so that a reader can tell which accelerator was refused.
    EXPECT_NE(failures[0].text.find("Numpad1"), std::string::npos);
}

// The backend is forced only while create() runs, so the tests below need no X server.
WindowManager headless_manager() {
    const quenda::testing::ScopedEnv headless{"QUENDA_WINDOW_BACKEND", "headless"};
    auto manager = WindowManager::create(false, "0.16.0");
    EXPECT_TRUE(manager) << manager.error().message();
    return std::move(*manager);
}

// The loop is never run here: the forwarding works on its own thread from the moment the manager
// exists.
TEST(MenuManagerThread, ForwardsChosenItemsAndLogsWhenNobodyListens) {
    LogCapture logs;
    WindowManager manager = headless_manager();
    // Nobody listens yet: the click is lost with an error line, and the thread goes on.
    menu::send_menu_event({"lost"});
    // Wait for the error line before subscribing. Otherwise the new subscriber might still receive
    // "lost" and the final comparison would fail.
    ASSERT_TRUE(eventually([&] { return !logs.matching("Unable to send manager event: ").empty(); }));
    EXPECT_TRUE(logs.contains(Level::Error, kManagerTarget, "Unable to send manager event: channel closed"));
    auto events = manager.handle().subscribe_events();
    menu::send_menu_event({"first"});
    menu::send_menu_event({"second"});
    std::vector<ManagerEvent> got;
    // Events come from another thread, so each poll adds what has arrived to the list. Two are
    // awaited, and order is checked afterwards.
    ASSERT_TRUE(eventually([&] {
        while (auto next = events.try_recv()) got.push_back(*next);
        return got.size() >= 2;
    }));
    EXPECT_EQ(got, (std::vector<ManagerEvent>{events::MenuClicked{"first"}, events::MenuClicked{"second"}}));
}

TEST(MenuManagerThread, EndsWithTheManagerSoTheBroadcastCloses) {
    auto manager = std::make_optional(headless_manager());
    auto events = manager->handle().subscribe_events();
    manager.reset();
    // Blocks until an event or the closing of the broadcast, so a thread that kept its sender
    // after the manager's end would leave this test hanging.
    auto next = events.blocking_recv();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().kind, rt::broadcast::RecvError::Kind::Closed);
}

// Window 1 is never created, yet no request is refused: the headless loop only notes menu
// requests, in posting order, and opens or matches nothing.
TEST(HeadlessMenus, MenuRequestsAreRecorded) {
    WindowManager manager = headless_manager();
    const auto handle = manager.handle();
    handle.update_app_menu({item("a", "A")});
    handle.show_context_menu({item("b", "B")}, 1);
    handle.show_menu(1);
    handle.post(requests::Shortcut{true, false, false, false, "KeyZ"});
    handle.exit();
    EXPECT_EQ(manager.run(), 0);
    std::vector<std::string> names;
    for (const auto& r : manager.records().take_requests()) names.emplace_back(request_name(r.request));
    EXPECT_EQ(names, (std::vector<std::string>{"UpdateAppMenu", "ShowContextMenu", "ShowMenu", "Shortcut"}));
}

}  // namespace
}  // namespace quenda::window
