// The menu model on GTK: ids, captions and labels, adding and removing with their failures,
// items held by several containers, and menus set up for windows.

#include "menu_rig.hpp"

#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

namespace quenda::menu {
namespace {

using namespace testing;
using C = CodeValue;
using Texts = std::pair<std::string, std::string>;

// GTK must be initialized before the first widget is made. start_gtk does so once per process, so
// every test can ask for it.
class MenuModel : public ::testing::Test {
protected:
    void SetUp() override { start_gtk(); }
};

// Menus, submenus, items and separators draw from one counter. An item with an id of its own still
// uses up a number, 1002 here, which is why the separator after it gets 1003.
TEST_F(MenuModel, FirstMenuIsNumbered1000AndLaterRecordsTakeTheNextNumbers) {
    // Each test runs in a process of its own: nothing was numbered before.
    const Menu menu;
    EXPECT_EQ(menu.id(), "1000");
    const auto submenu = Submenu::create("&File", true);
    EXPECT_EQ(submenu.id(), "1001");
    const auto item = MenuItem::with_id("open", "&Open", true, std::nullopt);
    EXPECT_EQ(item.id(), "open");
    EXPECT_EQ(item.record().internal_id, 1002u);
    EXPECT_EQ(PredefinedMenuItem::separator().id(), "1003");
    EXPECT_EQ(Menu().id(), "1004");
}

// The record keeps the caption with its & marker, while the label shows it without. A caption
// given by the caller replaces the text only: the accelerator stays Ctrl+C.
TEST_F(MenuModel, PredefinedCopyReadsItsCaptionAndShowsCtrlC) {
    const Menu menu;
    const auto plain = PredefinedMenuItem::copy();
    const auto own = PredefinedMenuItem::copy("Copy &selection");
    EXPECT_EQ(plain.record().text, "&Copy");
    EXPECT_EQ(own.record().text, "Copy &selection");
    ASSERT_TRUE(menu.append(plain));
    ASSERT_TRUE(menu.append(own));
    const auto widgets = menu_widgets(menu.native_menu());
    ASSERT_EQ(widgets.size(), 2u);
    EXPECT_EQ(shown_texts(widgets[0]), Texts("Copy", "Ctrl+C"));
    EXPECT_EQ(shown_texts(widgets[1]), Texts("Copy selection", "Ctrl+C"));
}

// && stands for one literal ampersand and &C marks the mnemonic, so "Save && &Close" is shown as
// "Save & Close". The underscore is GTK's own mnemonic marker and has to be escaped on the way, or
// snake_case would lose it.
TEST_F(MenuModel, CaptionsKeepTheirMnemonicsAsGtkOnes) {
    const Menu menu;
    ASSERT_TRUE(menu.append(MenuItem::with_id("a", "Save && &Close", true, std::nullopt)));
    ASSERT_TRUE(menu.append(MenuItem::with_id("b", "snake_case", true, std::nullopt)));
    const auto widgets = menu_widgets(menu.native_menu());
    EXPECT_EQ(shown_texts(widgets[0]).first, "Save & Close");
    EXPECT_EQ(shown_texts(widgets[1]).first, "snake_case");
}

// Numpad1 has no virtual key, so no entry can be made for it in a menu's key table and append
// fails. The submenu is in no menu yet, so the same item is accepted there.
TEST_F(MenuModel, UnsupportedAcceleratorFailsOnAMenuAndNotOnALooseSubmenu) {
    const Menu menu;
    const auto item = MenuItem::with_id("one", "One", true, Accelerator(std::nullopt, C::Numpad1));
    auto added = menu.append(item);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind(), MenuError::Kind::AcceleratorParseError);
    EXPECT_EQ(added.error().parse_error()->kind, AcceleratorParseError::Kind::UnsupportedKey);
    EXPECT_EQ(added.error().parse_error()->text, "Numpad1");
    // The failed append must leave nothing behind: no child, no widget and no table entry.
    EXPECT_TRUE(menu.items().empty());
    EXPECT_TRUE(menu_widgets(menu.native_menu()).empty());
    EXPECT_TRUE(menu.accelerator_store().entries.empty());

    const auto loose = Submenu::create("Loose", true);
    EXPECT_TRUE(loose.append(item));
    EXPECT_EQ(ids_of(loose), std::vector<std::string>{"one"});
}

// The item goes into the submenu, yet its entry has to turn up in the table of the menu above.
// Entries are keyed by internal id, and Ctrl+Z becomes FCONTROL with 0x5A.
TEST_F(MenuModel, AcceleratorsGoIntoTheMenusKeyTable) {
    const Menu menu;
    const auto submenu = Submenu::create("Edit", true);
    ASSERT_TRUE(menu.append(submenu));
    const auto undo = MenuItem::with_id("undo", "Undo", true, Accelerator(modifiers::CONTROL, C::KeyZ));
    ASSERT_TRUE(submenu.append(undo));
    const auto& entries = menu.accelerator_store().entries;
    ASSERT_TRUE(entries.contains(undo.record().internal_id));
    EXPECT_EQ(entries.at(undo.record().internal_id),
              (AccelEntry{FVIRTKEY | FCONTROL, 0x5A, std::uint16_t(undo.record().internal_id)}));
}

// remove_at reports no error to its caller, so an index past the end shows only in the log and the
// children stay as they are. A Menu and a Submenu log under different targets.
TEST_F(MenuModel, RemoveAtBeyondTheChildrenWarnsAndSucceeds) {
    // Made before the calls whose messages it has to catch.
    quenda::testing::LogCapture logs;
    const Menu menu;
    ASSERT_TRUE(menu.append(MenuItem::with_id("a", "A", true, std::nullopt)));
    ASSERT_TRUE(menu.append(MenuItem::with_id("b", "B", true, std::nullopt)));
    menu.remove_at(5);
    EXPECT_EQ(ids_of(menu), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(logs.contains(log::Level::Warn, kMenuTarget, "Failed to remove item at position: 5"));

    const auto submenu = Submenu::create("S", true);
    submenu.remove_at(0);
    EXPECT_TRUE(logs.contains(log::Level::Warn, kSubmenuTarget, "Failed to remove item at position: 0"));
}

// Each append adds one parent and one widget to the shared record. Removal from the first menu
// takes out only what belongs to that menu; the widget left is the one inside the second.
TEST_F(MenuModel, ItemInTwoMenusHasAnEntryInEach) {
    const Menu first;
    const Menu second;
    const auto item = CheckMenuItem::with_id("grid", "Grid", true, false, std::nullopt);
    ASSERT_TRUE(first.append(item));
    ASSERT_TRUE(second.append(item));
    EXPECT_EQ(item.record().parent_menus, (std::vector<GtkWidget*>{first.native_menu(), second.native_menu()}));
    EXPECT_EQ(item.record().widgets.size(), 2u);
    first.remove_at(0);
    EXPECT_EQ(item.record().parent_menus, std::vector<GtkWidget*>{second.native_menu()});
    EXPECT_TRUE(first.items().empty());
    EXPECT_EQ(menu_widgets(second.native_menu()), item.record().widgets);
}

// Index 9 in a menu of two is past the end and counts as an append. The records and the GTK
// widgets are checked separately, since both lists have to keep the same order.
TEST_F(MenuModel, InsertAtZeroComesFirstAndBeyondTheEndIsAppended) {
    const Menu menu;
    ASSERT_TRUE(menu.append(MenuItem::with_id("b", "B", true, std::nullopt)));
    const auto first = MenuItem::with_id("a", "A", true, std::nullopt);
    ASSERT_TRUE(menu.insert(first, 0));
    ASSERT_TRUE(menu.insert(MenuItem::with_id("z", "Z", true, std::nullopt), 9));
    EXPECT_EQ(ids_of(menu), (std::vector<std::string>{"a", "b", "z"}));
    EXPECT_EQ(menu_widgets(menu.native_menu()).front(), first.record().widgets.front());
    EXPECT_EQ(shown_texts(menu_widgets(menu.native_menu()).back()).first, "Z");
}

// Compares buffer addresses: a moved string keeps its heap buffer, a copied one gets another. A
// short id would be stored inside the string object and change its address even when moved, hence
// the 64 characters.
TEST_F(MenuModel, IntoIdCopiesOnlyWhenShared) {
    const std::string id(64, 'x');  // beyond the small-string buffer
    auto only = MenuItem::with_id(id, "X", true, std::nullopt);
    const char* held = only.id().data();
    const MenuId taken = std::move(only).into_id();
    EXPECT_EQ(taken.data(), held);

    auto one = MenuItem::with_id(id, "X", true, std::nullopt);
    // Shares the record with the first handle, so into_id has to leave the id in place and hand
    // out a copy.
    const MenuItem two = one;
    const MenuId copied = std::move(one).into_id();
    EXPECT_EQ(copied, id);
    EXPECT_NE(copied.data(), two.id().data());
    EXPECT_EQ(two.id(), id);
}

// The refused second set-up leaves the single entry with theme Auto as it was. Destroying the
// window is enough to drop that entry, without a call to the menu.
TEST_F(MenuModel, SetUpTwiceForAWindowIsAlreadyInitialized) {
    const Menu menu;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    ASSERT_TRUE(menu.init_for_window(window));
    auto again = menu.init_for_window(window);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), MenuError::Kind::AlreadyInitialized);
    EXPECT_EQ(again.error().message(), "This menu has already been initialized for this hwnd`");
    EXPECT_EQ(menu.windows(), (std::map<NativeWindow, MenuTheme>{{window, MenuTheme::Auto}}));
    gtk_widget_destroy(window);
    EXPECT_TRUE(menu.windows().empty());
}

TEST_F(MenuModel, ErrorTexts) {
    EXPECT_EQ(MenuError(MenuError::Kind::NotAChildOfThisMenu).message(),
              "This menu item is not a child of this `Menu` or `Submenu`");
    EXPECT_EQ(MenuError(MenuError::Kind::NotInitialized).message(), "This menu has not been initialized for this hwnd`");
    EXPECT_EQ(MenuError(MenuError::Kind::SubmenuNotFound).message(), "submenu not found");
}

TEST_F(MenuModel, ItemsListsHandlesOfTheirTypeAndSubmenusKeepTheirChildren) {
    const Menu menu;
    const auto submenu = Submenu::create("View", true);
    ASSERT_TRUE(submenu.append(MenuItem::with_id("zoom", "Zoom", true, std::nullopt)));
    ASSERT_TRUE(menu.append(submenu));
    ASSERT_TRUE(menu.append(PredefinedMenuItem::separator()));
    const auto items = menu.items();
    // Must stop the test on failure, as the elements are indexed below.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].type(), MenuItemType::Submenu);
    EXPECT_EQ(items[1].type(), MenuItemType::Predefined);
    EXPECT_EQ(ids_of(*items[0].as_submenu()), std::vector<std::string>{"zoom"});
    // The widget of the submenu opens its GtkMenu.
    EXPECT_EQ(gtk_menu_item_get_submenu(GTK_MENU_ITEM(submenu.record().widgets[0])), submenu.record().native_menu);
    // Removed and added again, the submenu keeps its own menu.
    menu.remove_at(0);
    ASSERT_TRUE(menu.insert(submenu, 0));
    EXPECT_EQ(gtk_menu_item_get_submenu(GTK_MENU_ITEM(submenu.record().widgets[0])), submenu.record().native_menu);
    // The child added at the start is still there exactly once, neither lost nor doubled by the
    // removal and the new insertion.
    EXPECT_EQ(menu_widgets(submenu.record().native_menu).size(), 1u);
}

// A GtkMenu can be attached to only one menu item at a time, so the submenu's single native menu
// has to move to the item of whichever menu is being shown. It starts under the first menu's item,
// goes to the second and comes back.
TEST_F(MenuModel, SubmenuInTwoMenusOpensUnderTheItemOfTheMenuShown) {
    const Menu first;
    const Menu second;
    const auto submenu = Submenu::create("Recent", true);
    ASSERT_TRUE(submenu.append(MenuItem::with_id("r1", "One", true, std::nullopt)));
    ASSERT_TRUE(first.append(submenu));
    ASSERT_TRUE(second.append(submenu));
    const auto& widgets = submenu.record().widgets;
    ASSERT_EQ(widgets.size(), 2u);
    EXPECT_EQ(gtk_menu_item_get_submenu(GTK_MENU_ITEM(widgets[0])), submenu.record().native_menu);
    // Showing the menu widget is what moves the submenu, so no real pop-up is needed here.
    gtk_widget_show(second.native_menu());
    EXPECT_EQ(gtk_menu_item_get_submenu(GTK_MENU_ITEM(widgets[1])), submenu.record().native_menu);
    EXPECT_EQ(gtk_menu_item_get_submenu(GTK_MENU_ITEM(widgets[0])), nullptr);
    gtk_widget_hide(second.native_menu());
    gtk_widget_show(first.native_menu());
    EXPECT_EQ(gtk_menu_item_get_submenu(GTK_MENU_ITEM(widgets[0])), submenu.record().native_menu);
    gtk_widget_hide(first.native_menu());
}

// Without the fixture, because about_text only builds strings and needs no GTK.
TEST(AboutBox, TitleAndTextOfTheDetailsGiven) {
    AboutDetails details;
    details.name = "Quenda";
    details.version = "0.16.0";
    details.short_version = "0.16";
    EXPECT_EQ(about_text(details).title, "About Quenda");
    EXPECT_EQ(about_text(details).text, "Name: Quenda\nVersion: 0.16.0 (0.16)\n");
    // A missing name leaves just the prefix with its trailing space.
    EXPECT_EQ(about_text({}).title, "About ");
    AboutDetails full;
    full.short_version = "0.16";
    full.authors = std::vector<std::string>{"A", "B"};
    full.website = "https://quenda.app";
    full.website_label = "Site";
    full.paragraph_1 = "One";
    // Fields without a value produce no line, and the short version appears only beside a version,
    // so it leaves no trace here. The authors are joined by commas, the label stands before the
    // address, and a blank line sets the paragraph apart.
    EXPECT_EQ(about_text(full).text, "Authors: A, B\nWebsite: Site https://quenda.app\n\nOne\n");
}

}  // namespace
}  // namespace quenda::menu
