// The menu actor over the real store manager, the real window actor on the headless window
// manager and the real command queue: when the application menu is sent, what a chosen id
// queues, the context menus, and how the actor stops.

#include <quenda/app_testing/window_fixture.hpp>
#include "process/main/runtime/actors/menu/app_menu.hpp"
#include "process/main/runtime/actors/menu/menu_actor.hpp"

#include <quenda/store/defaults.hpp>
#include <quenda/store/store.hpp>

#include <bit>
#include <chrono>
#include <functional>

namespace quenda::window_actor_testing {
namespace {

namespace store = quenda::store;
namespace rt = quenda::rt;
namespace base = quenda::base;
namespace menu = quenda::process::main::runtime::actors::menu;
using quenda::log::Level;
using store::MenuItem;

inline rt::Task<menu::MenuActorHandle> start_menu_actor(store::StoreManager manager, actor::WindowActorHandle window,
                                                        quenda::process::main::runtime::actors::CommandSender commands,
                                                        rt::CancellationToken quitting) {
    co_return menu::init_menu_actor(std::move(manager), std::move(window), std::move(commands), std::move(quitting));
}

// A store patch that changes nothing the menu reads.
GenericCommand unrelated() { return GenericCommand{.kind = K::SettingsShowTimelineDiagnosticsToggle{}}; }

GenericCommand show_screen(store::ActiveScreen screen) {
    return GenericCommand{.kind = K::AppActiveScreenUpdate{std::move(screen)}};
}

GenericCommand simple(store::CommandKind kind) { return GenericCommand{.kind = std::move(kind)}; }

MenuItem item(std::string id, GenericCommand command) {
    return MenuItem::Item{std::move(id), "Label", true, false, false, std::move(command), std::nullopt};
}

class MenuActor : public WindowActorTest {
protected:
    MenuActor() {
        // Project "p" is loaded on the Edit tool; the new-project screen shows.
        store::Root root = store::default_root();
        store::Project p = store::default_project();
        p.id = "p";
        p.active_tool = store::ActiveProjectTool::Edit;
        root.projects.insert_or_assign("p", p);
        root.app.active_screen = store::ActiveScreen::NewProject{};
        menu_store.store()->blocking_write()->root = std::move(root);
        menu = run(start_menu_actor(menu_store, *window, queue.first, quitting));
    }

    // Cancelled by the cases whose quit has begun.
    rt::CancellationToken quitting;

    // An empty patch: the actor rebuilds the menu for it under the store's read lock, which
    // the caller holds.
    void stall(std::uint32_t sequence) {
        menu_store.publish_patches({store::make_record(sequence, std::make_shared<const store::GenericPatch>())});
    }

    void commit(GenericCommand command) {
        auto applied = run(store::handle_command(menu_store, std::move(command)));
        ASSERT_TRUE(applied) << applied.error().message();
    }

    // Settles until the condition holds. The menu actor runs on threads of its own, which a
    // loaded machine may not schedule for a while: the bound is a time, not a count of rounds.
    bool settle_until(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            settle();
            if (condition()) return true;
        }
        return false;
    }

    std::vector<wm::WindowMenu> app_menus() const {
        std::vector<wm::WindowMenu> out;
        for (const auto& request : requests_seen)
            if (const auto* update = std::get_if<wm::requests::UpdateAppMenu>(&request)) out.push_back(update->menu);
        return out;
    }

    std::vector<wm::requests::ShowContextMenu> context_menus() const {
        std::vector<wm::requests::ShowContextMenu> out;
        for (const auto& request : requests_seen)
            if (const auto* shown = std::get_if<wm::requests::ShowContextMenu>(&request)) out.push_back(*shown);
        return out;
    }

    // Waits for the nth application menu (1-based) and gives it.
    wm::WindowMenu nth_app_menu(std::size_t n) {
        EXPECT_TRUE(settle_until([&] { return app_menus().size() >= n; })) << "menu " << n << " never came";
        const auto menus = app_menus();
        return menus.size() >= n ? menus[n - 1] : wm::WindowMenu{};
    }

    // The commands queued until there are `n` of them.
    std::vector<GenericCommand> commands(std::size_t n) {
        std::vector<GenericCommand> out;
        EXPECT_TRUE(settle_until([&] {
            for (auto& command : queued_commands()) out.push_back(std::move(command));
            return out.size() >= n;
        })) << out.size() << " of " << n << " commands";
        return out;
    }

    void click(std::string id) { announce(wm::events::MenuClicked{std::move(id)}); }

    void show_context_menu(std::vector<MenuItem> items, WindowId window_id = kMainWindow) {
        const std::size_t before = context_menus().size();
        auto shown = run(menu->show_context_menu(store::Menu{std::move(items)}, window_id));
        ASSERT_TRUE(shown) << shown.error().message();
        ASSERT_TRUE(settle_until([&] { return context_menus().size() > before; }));
    }

    // The application menu as the store has it now, without its commands.
    wm::WindowMenu expected_app_menu() {
        auto built = menu::build_app_menu(*menu_store.store()->blocking_read());
        EXPECT_TRUE(built);
        return menu::convert_menu(built ? *built : std::vector<MenuItem>{}).items;
    }

    // The menu actor's own store: no page of the window actor follows it, so the pages' many
    // messages never crowd the manager's records.
    store::StoreManager menu_store{store::testing::fixed_environment()};
    std::optional<menu::MenuActorHandle> menu;
};

// Every id of a window menu, depth first.
void ids_of(const wm::WindowMenu& items, std::vector<std::string>& out) {
    for (const auto& entry : items) {
        if (const auto* i = std::get_if<wm::menu_items::Item>(&entry.value)) out.push_back(i->id);
        if (const auto* c = std::get_if<wm::menu_items::Checkbox>(&entry.value)) out.push_back(c->id);
        if (const auto* s = std::get_if<wm::menu_items::Submenu>(&entry.value)) ids_of(s->items, out);
    }
}

TEST_F(MenuActor, NothingIsSentBeforeTheFirstPatchWhichAlwaysSendsTheMenu) {
    // History counts never rebuild the menu.
    menu_store.publish_history("p", store::History{});
    settle();
    settle();
    EXPECT_TRUE(app_menus().empty());

    commit(unrelated());
    const wm::WindowMenu first = nth_app_menu(1);
    EXPECT_EQ(first, expected_app_menu());
    std::vector<std::string> ids;
    ids_of(first, ids);
    EXPECT_EQ(ids.size(), 9u);

    // An unchanged menu is not sent again; the project's menu is. Patches arrive in order, so
    // once the second menu is here the patch before it has been handled.
    commit(unrelated());
    menu_store.publish_history("p", store::History{});
    commit(show_screen(store::ActiveScreen::Project{"p"}));
    const wm::WindowMenu second = nth_app_menu(2);
    EXPECT_EQ(second, expected_app_menu());
    ids.clear();
    ids_of(second, ids);
    EXPECT_EQ(ids.size(), 18u);
    // The transcript panel's toggle relabels its item.
    const bool panel = menu_store.store()->blocking_read()->root.projects.find("p")->second.is_transcript_panel_active;
    commit(GenericCommand{.kind = K::ProjectIsTranscriptPanelActiveUpdate{!panel}, .scope = store::ProjectScope{"p"}});
    EXPECT_EQ(nth_app_menu(3), expected_app_menu());
    EXPECT_EQ(app_menus().size(), 3u);
}

TEST_F(MenuActor, EachIdOfTheApplicationMenuQueuesItsCommand) {
    commit(show_screen(store::ActiveScreen::Project{"p"}));
    nth_app_menu(1);
    auto built = menu::build_app_menu(*menu_store.store()->blocking_read());
    ASSERT_TRUE(built);
    const menu::ConvertedMenu converted = menu::convert_menu(*built);
    ASSERT_EQ(converted.commands.size(), 18u);
    for (const auto& [id, command] : converted.commands) {
        click(id);
        const auto queued = commands(1);
        ASSERT_EQ(queued.size(), 1u) << id;
        EXPECT_EQ(queued[0], command) << id;
        EXPECT_TRUE(logs.contains(Level::Debug, menu::kLogTarget, "Received menu item clicked event: " + id)) << id;
    }
}

TEST_F(MenuActor, UnknownIdsOnlyLogAndSharedIdsSendTheApplicationMenusCommandFirst) {
    commit(unrelated());
    nth_app_menu(1);
    // Two context items under one id: the later one counts. One shares an id with the
    // application menu.
    show_context_menu({item("twice", simple(K::RequestUndo{})), item("twice", simple(K::RequestRedo{})),
                       item("open_teleprompter_view", simple(K::RequestExit{}))});
    click("nowhere");
    click("show_all");  // a prefix of an id matches nothing
    click("twice");
    EXPECT_EQ(commands(1), std::vector<GenericCommand>{simple(K::RequestRedo{})});
    EXPECT_EQ(log_count("Received menu item clicked event: nowhere"), 1u);
    EXPECT_EQ(log_count("Received menu item clicked event: show_all"), 1u);

    click("open_teleprompter_view");
    const std::vector<GenericCommand> both = {simple(K::RequestTeleprompterWindowOpen{}), simple(K::RequestExit{})};
    EXPECT_EQ(commands(2), both);
}

TEST_F(MenuActor, ContextMenusReachTheWindowManagerAndReplaceEachOthersCommands) {
    // Flags and accelerators travel unchanged; a modifier the page left out is off.
    store::MenuItemAccellerator accelerator;
    accelerator.shift = true;
    accelerator.key = "KeyS";
    std::vector<MenuItem> first = {
        MenuItem::Item{"a", "A", false, true, false, simple(K::RequestUndo{}), accelerator},
        MenuItem::Submenu{"More", true, false, true,
                          {MenuItem::Checkbox{"c", "C", true, true, false, true, simple(K::RequestRedo{}), std::nullopt},
                           MenuItem::Separator{true, false}}},
        MenuItem::Builtin{"Copy", true, false, false, store::BuiltinMenuItem::Copy},
    };
    show_context_menu(first, kMainWindow);
    const wm::WindowMenu expected = {
        {wm::menu_items::Item{"a", "A", false, true, false, wm::MenuItemAccellerator{true, false, false, false, false, "KeyS"}}},
        {wm::menu_items::Submenu{"More", true, false, true,
                                 {{wm::menu_items::Checkbox{"c", "C", true, true, false, true, std::nullopt}},
                                  {wm::menu_items::Separator{true, false}}}}},
        {wm::menu_items::Builtin{wm::BuiltinMenuItem::Copy, "Copy", true, false, false}},
    };
    ASSERT_EQ(context_menus().size(), 1u);
    EXPECT_EQ(context_menus()[0].menu, expected);
    EXPECT_EQ(context_menus()[0].window, kMainWindow);
    click("c");
    EXPECT_EQ(commands(1), std::vector<GenericCommand>{simple(K::RequestRedo{})});

    // An empty menu is still shown; the first menu's commands are gone.
    show_context_menu({}, 7);
    ASSERT_EQ(context_menus().size(), 2u);
    EXPECT_TRUE(context_menus()[1].menu.empty());
    EXPECT_EQ(context_menus()[1].window, 7u);
    show_context_menu({item("b", simple(K::RequestExit{}))});
    click("a");
    click("c");
    click("b");
    EXPECT_EQ(commands(1), std::vector<GenericCommand>{simple(K::RequestExit{})});
    EXPECT_TRUE(queued_commands().empty());

    // The application menu's pop-up over a window.
    ASSERT_TRUE(run(menu->show_menu(kMainWindow)));
    ASSERT_TRUE(settle_until([&] { return !requests_for<wm::requests::ShowMenu>(kMainWindow).empty(); }));
}

TEST_F(MenuActor, AStoreLagLogsAWarningAndRebuildsSendingOnlyAChangedMenu) {
    commit(unrelated());
    nth_app_menu(1);
    const auto lag = [&] {
        // A patch the actor rebuilds for under the store's lock, held while more updates come
        // than a receiver keeps: the actor, waiting for the lock or not yet awake, falls behind.
        auto guard = menu_store.store()->blocking_write();
        stall(guard->patch_sequence);
        // The ring keeps the capacity rounded up to a power of two.
        for (std::size_t i = 0; i <= std::bit_ceil(store::StoreManager::kBroadcastCapacity); ++i)
            menu_store.publish_history("p", store::History{});
    };
    // The state changes without a patch of its own: only the rebuild after the lag sees it.
    menu_store.store()->blocking_write()->root.app.active_screen = store::ActiveScreen::Project{"p"};
    lag();
    EXPECT_EQ(nth_app_menu(2), expected_app_menu());
    ASSERT_TRUE(settle_until([&] { return log_count("Menu actor lagged store updates: ") == 1; }));
    EXPECT_TRUE(logs.matching("Menu actor lagged store updates: ")[0].text.ends_with(", refreshing menu..."));

    lag();
    ASSERT_TRUE(settle_until([&] { return log_count("Menu actor lagged store updates: ") == 2; }));
    commit(show_screen(store::ActiveScreen::NewProject{}));
    nth_app_menu(3);
    EXPECT_EQ(app_menus().size(), 3u);
}

TEST_F(MenuActor, AWindowEventLagStopsTheActor) {
    commit(unrelated());
    nth_app_menu(1);
    {
        // The actor waits for the store while more events come than its receiver keeps. Its
        // select starts at a random branch, so it may handle a few clicks before it takes the
        // patch and waits: twice the capacity is more than it can drain first.
        auto guard = menu_store.store()->blocking_write();
        stall(guard->patch_sequence);
        for (std::size_t i = 0; i <= 2 * actor::kEventCapacity; ++i)
            ASSERT_TRUE(window->events.send(actor::events::MenuItemClicked{"x"}));
    }
    ASSERT_TRUE(settle_until([&] { return log_count("Failed to receive window event in menu actor: ") == 1; }));
    EXPECT_TRUE(logs.matching("Failed to receive window event in menu actor: ")[0].text.starts_with(
        "Failed to receive window event in menu actor: channel lagged by"));
    // Stopped: its queue closes to the handle once the loop has ended.
    base::Status refused;
    ASSERT_TRUE(eventually([&] {
        refused = run(menu->show_menu(kMainWindow));
        return !refused;
    }));
    EXPECT_EQ(refused.error().message(), "channel closed");
}

TEST_F(MenuActor, DroppingEveryHandleStopsTheActor) {
    menu.reset();
    ASSERT_TRUE(settle_until([&] { return logs.contains(Level::Error, menu::kLogTarget, "Menu actor channel closed"); }));
    // Gone: a patch sends nothing.
    commit(show_screen(store::ActiveScreen::Project{"p"}));
    settle();
    EXPECT_TRUE(app_menus().empty());
}

// Once the quit has begun, the window actor's stop and the handles' drop are how the actor is
// stopped: said as before, but not as faults.
TEST_F(MenuActor, TheQuitsStopIsNoFault) {
    quitting.cancel();
    run(window->shutdown());
    commit(unrelated());
    ASSERT_TRUE(eventually([&] {
        return logs.contains(Level::Info, menu::kLogTarget, "Failed to handle store update in menu actor: channel closed");
    }));
    menu.reset();
    ASSERT_TRUE(eventually([&] { return logs.contains(Level::Info, menu::kLogTarget, "Menu actor channel closed"); }));
    for (const auto& line : logs.matching("")) {
        if (line.target != menu::kLogTarget) continue;
        EXPECT_NE(line.level, Level::Error) << line.text;
    }
}

TEST_F(MenuActor, AMenuTheWindowActorCannotTakeIsLoggedAndNotOfferedAgain) {
    run(window->shutdown());
    commit(unrelated());
    ASSERT_TRUE(eventually([&] { return log_count("Failed to handle store update in menu actor: channel closed") == 1; }));
    commit(unrelated());
    commit(show_screen(store::ActiveScreen::Project{"p"}));
    ASSERT_TRUE(eventually([&] { return log_count("Failed to handle store update in menu actor: channel closed") == 2; }));
}

TEST_F(MenuActor, AClickWhoseCommandCannotBeQueuedIsLoggedAndTheActorGoesOn) {
    commit(unrelated());
    nth_app_menu(1);
    // Nobody reads commands any more.
    queue.second.close();
    click("new_project");
    ASSERT_TRUE(settle_until([&] { return log_count("Failed to handle window event in menu actor: ") == 1; }));
    EXPECT_TRUE(logs.contains(Level::Error, menu::kLogTarget, "Failed to handle window event in menu actor: channel closed"));
    // Still serving.
    ASSERT_TRUE(run(menu->show_menu(kMainWindow)));
    ASSERT_TRUE(settle_until([&] { return !requests_for<wm::requests::ShowMenu>(kMainWindow).empty(); }));
}

// The window actor's part: a chosen native item is announced to its subscribers.
TEST_F(MenuActor, TheWindowActorAnnouncesChosenItems) {
    auto events = window->subscribe();
    click("file.open");
    std::optional<actor::WindowActorEvent> got;
    ASSERT_TRUE(settle_until([&] {
        auto next = events.try_recv();
        if (next) got = std::move(*next);
        return got.has_value();
    }));
    EXPECT_EQ(*got, actor::WindowActorEvent(actor::events::MenuItemClicked{"file.open"}));
}

}  // namespace
}  // namespace quenda::window_actor_testing
