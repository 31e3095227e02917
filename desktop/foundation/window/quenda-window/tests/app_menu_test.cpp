// The application menus on native menus: updates by difference, the two flags, context menus,
// accelerators and shortcuts.

#include "menu_tree.hpp"
#include "native_rig.hpp"

#include <quenda/testing/log_capture.hpp>
#include <quenda/window/app_menu.hpp>
#include <quenda/window_system/window.hpp>

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace quenda::window {
namespace {

using namespace testing;
using Shape = std::vector<std::string>;

// The first flag puts a top-level item in the primary menu, the second in the secondary one.
// Default flags, as in item("b", "B") or a plain {}, mean primary only, so kBoth and
// kSecondaryOnly are spelled out where a case needs the secondary menu.
constexpr Flags kBoth{true, true};
constexpr Flags kSecondaryOnly{false, true};
constexpr Flags kNeither{false, false};

// Gives each test a display and an event channel that has a living receiver. The receiver half
// stays in channel_ for the whole test: a shortcut that matches an item fails with "channel
// closed" once no receiver is left.
class AppMenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        x_server();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test builds native
        // menus without a display.
        ASSERT_TRUE(window_system::open_display());
    }
    std::pair<rt::broadcast::Sender<ManagerEvent>, rt::broadcast::Receiver<ManagerEvent>> channel_ =
        rt::broadcast::channel<ManagerEvent>(kManagerEventCapacity);
    // Must stay declared after channel_, because members are initialized in declaration order and
    // this one copies the sender out of channel_.
    std::shared_ptr<const rt::broadcast::Sender<ManagerEvent>> events_ =
        std::make_shared<const rt::broadcast::Sender<ManagerEvent>>(channel_.first);
};

// Before and after trees; the primary and secondary menus after the second update, and which
// of the primary's top-level native items (by position after) are the ones from before.
struct UpdateCase {
    std::string name;
    WindowMenu before;
    WindowMenu after;
    // Expected shapes name items by id, not label: "-" is a separator and "View[p,b]" a submenu
    // label with its children. A relabelled item therefore has the same shape, and only `kept` and
    // the items() comparison reveal the change.
    Shape primary;
    Shape secondary;
    std::vector<bool> kept;
    // For a submenu edited in place: its position and which of its children were kept.
    std::optional<std::pair<std::size_t, std::vector<bool>>> kept_inside = std::nullopt;
};

// Applies two trees in turn to one AppMenu and compares the numbers of the native items around the
// second update. An item that keeps its number was left alone; a new number means it was replaced
// or inserted.
TEST_F(AppMenuTest, UpdatesChangeOnlyWhatDiffers) {
    // Only "a" carries the secondary flag, which is why the cases built on this tree expect {"a"}
    // as the secondary menu.
    const WindowMenu base{item("a", "A", kBoth), item("b", "B"), item("c", "C")};
    const WindowMenu edit{submenu("&Edit", {item("undo", "Undo"), item("redo", "Redo")}), item("z", "Z")};
    const std::vector<UpdateCase> cases{
        {"first update inserts every flagged item in order", {}, base, {"a", "b", "c"}, {"a"}, {false, false, false}},
        {"an equal tree changes nothing", base, base, {"a", "b", "c"}, {"a"}, {true, true, true}},
        {"a changed label replaces that item in place", base,
         {item("a", "A", kBoth), item("b", "B2"), item("c", "C")}, {"a", "b", "c"}, {"a"}, {true, false, true}},
        {"a changed enabled state replaces that item in place", base,
         {item("a", "A", kBoth), item("b", "B", {}, std::nullopt, false), item("c", "C")}, {"a", "b", "c"}, {"a"},
         {true, false, true}},
        {"a changed accelerator replaces that item in place", base,
         {item("a", "A", kBoth), item("b", "B", {}, ctrl("KeyB")), item("c", "C")}, {"a", "b", "c"}, {"a"},
         {true, false, true}},
        {"an item removed and one inserted", base, {item("a", "A", kBoth), item("c", "C"), item("d", "D")},
         {"a", "c", "d"}, {"a"}, {true, true, false}},
        {"a submenu with the same label is edited in place", edit,
         {submenu("&Edit", {item("undo", "Undo"), item("cut", "Cut"), item("redo", "Redo")}), item("z", "Z")},
         {"&Edit[undo,cut,redo]", "z"}, {}, {true, true}, std::pair{std::size_t(0), std::vector<bool>{true, false, true}}},
        {"a renamed submenu is replaced", edit, {submenu("E&dit", {item("undo", "Undo"), item("redo", "Redo")}), item("z", "Z")},
         {"E&dit[undo,redo]", "z"}, {}, {false, true}},
        {"secondary-only items are only in the secondary menu", {},
         {item("p", "P"), item("s", "S", kSecondaryOnly), separator(kBoth), item("n", "N", kNeither)}, {"p", "-"}, {"s", "-"},
         {false, false}},
        {"submenu children follow the menu's flag", {},
         {submenu("View", {item("p", "P"), item("s", "S", kSecondaryOnly), item("b", "B", kBoth)}, kBoth)},
         {"View[p,b]"}, {"View[s,b]"}, {false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh AppMenu for each case, so `before` is always applied to empty menus and no case
        // depends on the one ahead of it.
        AppMenu menus(events_);
        ASSERT_TRUE(menus.update(c.before));
        // Has to be taken between the two updates, as the second one edits the same primary menu.
        const auto before = numbers(menus.primary());
        std::vector<std::uint32_t> inner_before;
        if (c.kept_inside) inner_before = numbers(*menus.primary().items()[c.kept_inside->first].as_submenu());
        ASSERT_TRUE(menus.update(c.after));
        // The whole tree is remembered, including items that are in neither native menu, such as
        // "n" with kNeither.
        EXPECT_EQ(menus.items(), c.after);
        EXPECT_EQ(shape(menus.primary()), c.primary);
        EXPECT_EQ(shape(menus.secondary()), c.secondary);
        const auto after = numbers(menus.primary());
        std::vector<bool> kept;
        // Looks for the number anywhere in the old menu, so an item that moved up still counts as
        // kept. Going from a, b, c to a, c, d gives true, true, false: "c" is now second but has
        // its old number.
        for (auto n : after) kept.push_back(std::find(before.begin(), before.end(), n) != before.end());
        EXPECT_EQ(kept, c.kept);
        if (c.kept_inside) {
            std::vector<bool> inner_kept;
            for (auto n : numbers(*menus.primary().items()[c.kept_inside->first].as_submenu()))
                inner_kept.push_back(std::find(inner_before.begin(), inner_before.end(), n) != inner_before.end());
            // The outer `kept` shows that the submenu itself survived; this shows the same for its
            // children. Inserting "cut" between "undo" and "redo" gives true, false, true.
            EXPECT_EQ(inner_kept, c.kept_inside->second);
        }
    }
}

// The label stays "Edit", so the submenu is edited rather than replaced, and its new enabled state
// has to be carried over to the existing native item. Both the record and the GTK widget are
// checked, since they hold the state separately.
TEST_F(AppMenuTest, SubmenuEditedInPlaceTakesItsEnabledState) {
    AppMenu menus(events_);
    ASSERT_TRUE(menus.update({submenu("Edit", {item("undo", "Undo")})}));
    ASSERT_TRUE(menus.update({submenu("Edit", {item("undo", "Undo"), item("redo", "Redo")}, {}, false)}));
    const auto sub = menus.primary().items()[0];
    EXPECT_FALSE(sub.record().enabled);
    EXPECT_FALSE(gtk_widget_get_sensitive(sub.record().widgets[0]));
}

// Flags are ignored at the top level of a context menu but still filter the children of a submenu
// by the primary flag: "s" is secondary only and drops out of "More".
TEST_F(AppMenuTest, ContextMenusKeepUnflaggedTopLevelItemsAndPrimaryChildren) {
    auto menu = build_context_menu({item("top", "Top", kNeither), separator(kNeither),
                                    submenu("More", {item("p", "P"), item("s", "S", kSecondaryOnly)}, kNeither)});
    ASSERT_TRUE(menu);
    EXPECT_EQ(shape(*menu), (Shape{"top", "-", "More[p]"}));
}

TEST_F(AppMenuTest, AcceleratorKeyThatIsNoKeyCodeIsAWarningAndTheItemStays) {
    // Created before the update, so that the warning logged during it is captured.
    quenda::testing::LogCapture logs;
    AppMenu menus(events_);
    // "Ctrl+Z" is a whole shortcut where a key code such as "KeyZ" belongs. The update still
    // succeeds: "undo" is added without an accelerator, and "redo" after it gets its own as usual.
    ASSERT_TRUE(menus.update({item("undo", "Undo", {}, MenuItemAccellerator{false, false, false, true, false, "Ctrl+Z"}),
                              item("redo", "Redo", {}, ctrl("KeyY"))}));
    EXPECT_EQ(shape(menus.primary()), (Shape{"undo", "redo"}));
    EXPECT_FALSE(menus.primary().items()[0].record().accelerator);
    EXPECT_EQ(menus.primary().items()[1].record().accelerator->to_string(), "Ctrl+Y");
    EXPECT_TRUE(logs.contains(log::Level::Warn, kManagerTarget, "Failed to parse accelerator key: Unrecognized code"));
}

TEST_F(AppMenuTest, AcceleratorModifiersBecomeTheNativeOnes) {
    AppMenu menus(events_);
    // Four modifier flags are set and four modifiers come out, so none is lost or merged with
    // another. The comparison is on text, so it also fixes the order in which they are printed.
    ASSERT_TRUE(menus.update({item("all", "All", {}, MenuItemAccellerator{true, true, true, false, true, "KeyK"})}));
    // META is kept as SUPER.
    EXPECT_EQ(menus.primary().items()[0].record().accelerator->to_string(), "Ctrl+Shift+Alt+Super+K");
}

struct ShortcutCase {
    std::string name;
    WindowMenu tree;
    requests::Shortcut shortcut;
    // The id expected in the click event; nullopt means that no event may be sent.
    std::optional<std::string> clicked;
};

// Shortcuts are matched against the item tree, not the native menus, so items flagged kNeither
// answer too. A disabled item is passed over and the search goes on, but a disabled submenu does
// not silence its children.
TEST_F(AppMenuTest, ShortcutsAnswerLikeClicks) {
    const MenuItemAccellerator cmd_z{false, false, false, false, true, "KeyZ"};
    const requests::Shortcut ctrl_z{true, false, false, false, "KeyZ"};
    const std::vector<ShortcutCase> cases{
        {"cmd_or_control matches control", {item("undo", "Undo", {}, cmd_z)}, ctrl_z, "undo"},
        {"without control it does not", {item("undo", "Undo", {}, cmd_z)}, {false, false, false, false, "KeyZ"}, std::nullopt},
        {"another modifier does not", {item("undo", "Undo", {}, cmd_z)}, {true, true, false, false, "KeyZ"}, std::nullopt},
        {"the key is compared byte for byte", {item("undo", "Undo", {}, cmd_z)}, {true, false, false, false, "keyz"}, std::nullopt},
        {"the first match wins", {item("one", "One", {}, ctrl("KeyZ")), item("two", "Two", {}, ctrl("KeyZ"))}, ctrl_z, "one"},
        {"a disabled item is skipped",
         {item("off", "Off", {}, ctrl("KeyZ"), false), item("on", "On", kNeither, ctrl("KeyZ"))}, ctrl_z, "on"},
        {"an item inside a disabled submenu answers", {submenu("Edit", {item("undo", "Undo", kNeither, ctrl("KeyZ"))}, {}, false)},
         ctrl_z, "undo"},
        {"a check item answers", {WindowMenuItem{menu_items::Checkbox{"grid", "Grid", true, false, true, false, ctrl("KeyZ")}}},
         ctrl_z, "grid"},
        {"no match is success without a click", {item("undo", "Undo", {}, ctrl("KeyY"))}, ctrl_z, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppMenu menus(events_);
        ASSERT_TRUE(menus.update(c.tree));
        // Success alone does not say that something matched: the call also succeeds when nothing
        // does, so the channel has to be read to tell the two apart.
        ASSERT_TRUE(menus.handle_shortcut(c.shortcut));
        // Does not wait: the event must already be in the channel when handle_shortcut returns.
        auto next = channel_.second.try_recv();
        if (c.clicked) {
            ASSERT_TRUE(next);
            EXPECT_EQ(*next, ManagerEvent(events::MenuClicked{*c.clicked}));
        } else {
            EXPECT_FALSE(next);
        }
        // One shortcut gives at most one click, even when two items share the accelerator. The
        // cases also share this channel, so an event left over here would be read by the next one.
        EXPECT_FALSE(channel_.second.try_recv());
    }
}

TEST_F(AppMenuTest, ShortcutWithoutSubscriberFailsWithChannelClosed) {
    // Only the sender is kept. The receiver is part of the temporary pair and is destroyed at the
    // end of this statement, leaving the channel without a subscriber.
    auto sender = rt::broadcast::channel<ManagerEvent>(kManagerEventCapacity).first;
    AppMenu menus(std::make_shared<const rt::broadcast::Sender<ManagerEvent>>(sender));
    ASSERT_TRUE(menus.update({item("undo", "Undo", {}, ctrl("KeyZ"))}));
    // The shortcut has to match "undo" for the error to appear, because without a match nothing is
    // sent and the call succeeds.
    auto handled = menus.handle_shortcut({true, false, false, false, "KeyZ"});
    ASSERT_FALSE(handled);
    EXPECT_EQ(handled.error().message(), "channel closed");
}

TEST_F(AppMenuTest, FailedUpdateKeepsTheCurrentTree) {
    AppMenu menus(events_);
    const WindowMenu first{item("a", "A")};
    ASSERT_TRUE(menus.update(first));
    // A key-code name that has no key-table number cannot be added to a menu.
    auto failed = menus.update({item("a", "A"), item("n", "N", {}, ctrl("Numpad1"))});
    // Unlike the unrecognized "Ctrl+Z", which costs the item only its accelerator, this key fails
    // the whole update. The error names the key, and items() still gives the earlier tree, without
    // "n".
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("Numpad1"), std::string::npos);
    EXPECT_EQ(menus.items(), first);
}

}  // namespace
}  // namespace quenda::window
