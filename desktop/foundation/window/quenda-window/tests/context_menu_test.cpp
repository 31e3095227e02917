// WebKit's own context menu in a real web view under the test program's Xvfb, opened by right
// clicks injected through XTEST: of its items only the editing of text stays (nothing for a
// link, an image or the page, so nothing that opens a window or starts a download), and a
// menu left with nothing is not shown at all. A handler of the test, connected after the
// view's own, sees the menu as it would be shown and keeps it from showing.

#include "native_rig.hpp"

#include <quenda/window/webview.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quenda::window::testing {
namespace {

constexpr const char* kMenuWindowTitle = "quenda-context-menu-test";
// A separator among a menu's actions.
constexpr int kSeparator = -1;

constexpr const char* kMenuPage = R"(<!doctype html>
<html><body style="margin: 0; font-size: 30px">
<a id="link" href="https://example.com/linked"
   style="position: fixed; left: 0; top: 0; width: 300px; height: 60px; display: block">linked words</a>
<img id="image" style="position: fixed; left: 320px; top: 0; width: 60px; height: 60px"
     src="data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==">
<input id="field" value="editable words" style="position: fixed; left: 0; top: 100px; width: 300px; height: 40px">
<p id="words" style="position: fixed; left: 0; top: 180px; margin: 0">selectable words</p>
</body></html>)";

// Runs the GTK loop until the check holds; the limit only guards against a hung web process.
bool pump_until(const std::function<bool()>& check) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!check()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

using Menu = std::vector<int>;

// The menu as it would be shown, recorded; returns TRUE so that nothing shows.
gboolean record_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data) {
    Menu actions;
    for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next) {
        auto* menu_item = WEBKIT_CONTEXT_MENU_ITEM(item->data);
        actions.push_back(webkit_context_menu_item_is_separator(menu_item)
                              ? kSeparator
                              : static_cast<int>(webkit_context_menu_item_get_stock_action(menu_item)));
    }
    static_cast<std::vector<Menu>*>(data)->push_back(std::move(actions));
    return TRUE;
}

std::string shown(const Menu& menu) {
    std::string text;
    for (int action : menu) text += (text.empty() ? "" : " ") + std::to_string(action);
    return "[" + text + "]";
}

class ContextMenu : public ::testing::Test {
protected:
    ContextMenu() {
        x_server();
        if (!gtk_init_check(nullptr, nullptr)) ADD_FAILURE() << "GTK found no display";
    }
    ~ContextMenu() override {
        if (window != nullptr) gtk_widget_destroy(window);
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    // Runs the script in the page and gives what it evaluated to.
    std::string run(const std::string& script) {
        std::optional<std::string> result;
        view->evaluate(script, [&result](base::Result<std::string> value) {
            result = value ? *value : "error: " + value.error().message();
        });
        EXPECT_TRUE(pump_until([&] { return result.has_value(); })) << script;
        return result.value_or("");
    }

    // A right click at the point of the window, with the loop running until the page has had
    // its "contextmenu" event (what WebKit makes of it comes after).
    void right_click(int x_in_window, int y_in_window) {
        x("motion " + std::to_string(left + x_in_window) + " " + std::to_string(top + y_in_window));
        x("press 3");
        x("release 3");
        const std::string expected = std::to_string(++clicks);
        EXPECT_TRUE(pump_until([&] { return run("String(window.contextMenus)") == expected; }))
            << "the page's contextmenu event at " << x_in_window << "," << y_in_window;
    }

    GtkWidget* window = nullptr;
    std::optional<WebView> view;
    std::vector<Menu> menus;
    int left = 0;
    int top = 0;
    int clicks = 0;
};

TEST_F(ContextMenu, OnlyTheEditingItemsStay) {
    WebView::Options options;
    options.content = WebView::HtmlText{kMenuPage};
    auto made = WebView::create(std::move(options));
    ASSERT_TRUE(made) << made.error().message();
    view.emplace(std::move(*made));
    g_signal_connect(view->widget(), "context-menu", G_CALLBACK(&record_menu), &menus);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), kMenuWindowTitle);
    gtk_window_set_default_size(GTK_WINDOW(window), 640, 360);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    gtk_container_add(GTK_CONTAINER(window), view->widget());
    gtk_widget_show_all(window);
    run("window.contextMenus = 0; document.addEventListener('contextmenu', () => ++window.contextMenus); 'counting'");

    std::string id = "-";
    ASSERT_TRUE(pump_until([&] { return (id = x(std::string("find ") + kMenuWindowTitle)) != "-"; }));
    int width = 0;
    int height = 0;
    std::istringstream(x("geometry " + id)) >> left >> top >> width >> height;
    ASSERT_GE(width, 400);
    ASSERT_GE(height, 150);

    // A link, an image and the bare page leave nothing, so they show no menu: the first one
    // seen is that of the selected words, which offers to copy them.
    right_click(150, 30);
    right_click(350, 30);
    right_click(500, 300);
    run("getSelection().selectAllChildren(document.getElementById('words')); 'selected'");
    right_click(60, 195);
    ASSERT_TRUE(pump_until([&] { return !menus.empty(); })) << "the menu of selected words";
    ASSERT_EQ(shown(menus[0]), shown({WEBKIT_CONTEXT_MENU_ACTION_COPY}));

    // A text field's: editing only.
    run("getSelection().removeAllRanges(); const field = document.getElementById('field'); field.focus(); field.select(); 'focused'");
    right_click(150, 120);
    ASSERT_TRUE(pump_until([&] { return menus.size() >= 2; })) << "the menu of a text field";
    const Menu& field = menus[1];
    const std::vector<int> kept{WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                                WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
                                WEBKIT_CONTEXT_MENU_ACTION_DELETE, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL};
    for (int action : {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
                       WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL})
        EXPECT_NE(std::find(field.begin(), field.end(), action), field.end()) << action << " in " << shown(field);
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == kSeparator) {
            // Only between two items.
            EXPECT_TRUE(i > 0 && i + 1 < field.size() && field[i + 1] != kSeparator) << shown(field);
        } else {
            EXPECT_NE(std::find(kept.begin(), kept.end(), field[i]), kept.end()) << field[i] << " in " << shown(field);
        }
    }
    EXPECT_EQ(menus.size(), 2u);
}

}  // namespace
}  // namespace quenda::window::testing
