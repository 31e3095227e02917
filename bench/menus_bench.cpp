// The application menus on GTK menus under the program's Xvfb, with a tree of 200 items (ten
// submenus of nineteen items and ten top-level items, all in both menus):
// - Update: AppMenu::update to a tree that differs in one item's label inside a submenu, and
//   back, one update per iteration;
// - Rebuild: a new AppMenu given the whole tree, both native menus built from nothing.
// The difference is what keeps an update cheap: one native item replaced instead of 400.

#include <stdlib.h>

#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include <quenda/testing/xvfb.hpp>
#include <quenda/window/app_menu.hpp>
#include <quenda/window_system/window.hpp>

extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libglib-2.0.so\n"; }

namespace {

using namespace quenda;
using namespace quenda::window;

bool start_gtk() {
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quenda-no-bus", 1);
    quenda::testing::Xvfb::shared({{"QA-1", 0, 0, 1920, 1080, true}});
    return window_system::open_display();
}

WindowMenuItem leaf(const std::string& id, const std::string& label) {
    return {menu_items::Item{id, label, true, true, true, MenuItemAccellerator{false, false, false, true, false, "KeyA"}}};
}

// Ten submenus of nineteen items and ten top-level items; `changed` renames item 5 of submenu 3.
WindowMenu tree(bool changed) {
    WindowMenu items;
    for (int s = 0; s < 10; ++s) {
        menu_items::Submenu submenu{"Menu " + std::to_string(s), true, true, true, {}};
        for (int i = 0; i < 19; ++i) {
            const std::string id = "item-" + std::to_string(s) + "-" + std::to_string(i);
            submenu.items.push_back(leaf(id, (changed && s == 3 && i == 5) ? "Renamed" : "Item " + id));
        }
        items.push_back({std::move(submenu)});
        items.push_back(leaf("top-" + std::to_string(s), "Top " + std::to_string(s)));
    }
    return items;
}

std::shared_ptr<const rt::broadcast::Sender<ManagerEvent>> sender() {
    return std::make_shared<const rt::broadcast::Sender<ManagerEvent>>(
        rt::broadcast::channel<ManagerEvent>(kManagerEventCapacity).first);
}

void BM_UpdateOneItem(benchmark::State& state) {
    if (!start_gtk()) {
        state.SkipWithError("no display");
        return;
    }
    const WindowMenu a = tree(false);
    const WindowMenu b = tree(true);
    AppMenu menus(sender());
    if (!menus.update(a)) {
        state.SkipWithError("the first update failed");
        return;
    }
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        auto updated = menus.update(flip ? b : a);
        benchmark::DoNotOptimize(updated);
    }
}
BENCHMARK(BM_UpdateOneItem)->Unit(benchmark::kMicrosecond);

void BM_RebuildBothMenus(benchmark::State& state) {
    if (!start_gtk()) {
        state.SkipWithError("no display");
        return;
    }
    const WindowMenu a = tree(false);
    const auto events = sender();
    std::optional<AppMenu> menus;
    for (auto _ : state) {
        menus.emplace(events);
        auto updated = menus->update(a);
        benchmark::DoNotOptimize(updated);
        state.PauseTiming();
        menus.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RebuildBothMenus)->Unit(benchmark::kMicrosecond);

}  // namespace
