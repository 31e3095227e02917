// Pop-ups on the program's Xvfb, chosen with XTest: check items, disabled items, Escape,
// positions, predefined actions and dark painting. The pop-up runs its own loop on the test's
// thread; the steps of the user run inside it, each when the one before has held.

#include "menu_rig.hpp"

#include <quenda/dialog/scripted.hpp>
#include <quenda/testing/xvfb.hpp>

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quenda::menu {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// One client for the whole process, built at the first call and only after the X server has been
// started.
quenda::testing::XClient& x_client() {
    x_server();
    static quenda::testing::XClient client;
    return client;
}
// Sends one command line to the X client and returns its answer. The tests use it for pointer and
// key input, for syncing, and to change the desktop's scale and theme.
std::string x(const std::string& line) { return x_client().request(line); }

// Runs GTK until the check holds (the limit only guards a hung server).
bool pump_until(const std::function<bool()>& check) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < limit) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        // Asked after the queue has been drained, so pump_until with a check that is always true
        // means: handle what is pending now, then go on.
        if (check()) return true;
        // A short pause, so that waiting does not keep a processor busy.
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// The user's steps, run from a timer of the pop-up's loop: each step returns true when done.
class User {
public:
    using Step = std::function<bool()>;
    // The timer keeps the address of this object, so a User has to stay where it was built for as
    // long as the timer lives.
    explicit User(std::vector<Step> steps) : steps_(std::move(steps)) {
        // Served by whichever loop runs the default context, which during a pop-up is the nested
        // one. That is how steps can run while the test's thread is held in the call.
        timer_ = g_timeout_add(20, &User::tick, this);
    }
    // If the pop-up closed before all steps were done, the timer is still there and would call
    // into a destroyed object.
    ~User() {
        if (timer_) g_source_remove(timer_);
    }
    [[nodiscard]] bool finished() const { return next_ == steps_.size(); }

private:
    // Takes as many steps in one tick as report true. The first that returns false is tried again
    // at the next tick, 20 ms later, and those before it are not repeated.
    static gboolean tick(gpointer data) {
        auto* self = static_cast<User*>(data);
        while (self->next_ < self->steps_.size() && self->steps_[self->next_]()) ++self->next_;
        // Past the limit the timer ends with steps left over, so finished() stays false.
        if (self->next_ < self->steps_.size() && std::chrono::steady_clock::now() < self->limit_) return G_SOURCE_CONTINUE;
        // Returning G_SOURCE_REMOVE destroys the source, so the id is cleared to keep the
        // destructor from removing it again.
        self->timer_ = 0;
        return G_SOURCE_REMOVE;
    }
    std::vector<Step> steps_;
    // The step to try next; equal to the number of steps once all are done.
    std::size_t next_ = 0;
    guint timer_ = 0;
    std::chrono::steady_clock::time_point limit_ = std::chrono::steady_clock::now() + 20s;
};

// The centre of a widget in root coordinates (physical pixels).
std::pair<int, int> centre(GtkWidget* widget) {
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    int ox = 0;
    int oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(widget), &ox, &oy);
    const int scale = gtk_widget_get_scale_factor(widget);
    // A menu item's allocation counts from the GdkWindow it is drawn in, so that window's origin
    // is added. GDK's units then become physical pixels: origin 100, x 0 and width 50 at scale 2
    // give (100 + 0 + 25) * 2 = 250.
    return {(ox + a.x + a.width / 2) * scale, (oy + a.y + a.height / 2) * scale};
}

// Mapped and not merely visible: show_context_menu_for_window makes the menu widget visible before
// the pop-up is opened.
bool popup_shown(const Menu& menu) { return gtk_widget_get_mapped(menu.native_menu()); }

// Steps: wait for the pop-up, point at the widget, then click it once GTK no longer takes the
// release for the end of the opening click.
std::vector<User::Step> click(const Menu& menu, const std::function<GtkWidget*()>& widget) {
    // Shared because one step writes the time and a later one reads it, and each lambda holds its
    // own captures. The menu is captured by reference and has to outlive the steps.
    auto since = std::make_shared<std::chrono::steady_clock::time_point>();
    return {
        [&menu] { return popup_shown(menu); },
        [widget, since] {
            // The widget is asked for only now, with the pop-up mapped, because its position is
            // not settled earlier.
            const auto [px, py] = centre(widget());
            x("motion " + std::to_string(px) + " " + std::to_string(py));
            *since = std::chrono::steady_clock::now();
            return true;
        },
        [since] {
            // Waits by returning false, not by sleeping, so the pop-up's loop goes on handling
            // events in the meantime.
            if (std::chrono::steady_clock::now() - *since < 600ms) return false;
            x("press 1");
            x("release 1");
            return true;
        },
    };
}

// Gives each test a mapped window to open menus over and a receiver for their events. The window
// must be mapped first, since without a GdkWindow show_context_menu_for_window returns at once.
class Popups : public ::testing::Test {
protected:
    void SetUp() override {
        start_gtk();
        x_client();
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_move(GTK_WINDOW(window_), 40, 40);
        gtk_window_set_default_size(GTK_WINDOW(window_), 400, 300);
        gtk_widget_show_all(window_);
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(window_); }));
        x("sync");
        // Handles what mapping the window has queued before the test's own steps begin.
        pump_until([] { return true; });
    }
    void TearDown() override {
        if (window_) gtk_widget_destroy(window_);
        // Lets GTK work off the events that the destruction leaves in the queue.
        pump_until([] { return true; });
    }

    // Opens the menu over the window with the user's steps; true when every step was taken.
    bool open(const Menu& menu, std::vector<User::Step> steps, std::optional<MenuPosition> position = std::nullopt) {
        // What the last pop-up's end left queued (its grab's end) goes first.
        x("sync");
        pump_until([] { return true; });
        // Built before the menu opens, but its timer first fires inside the next call, which
        // returns only when the menu has closed. The steps therefore have to end with something
        // that closes it, a choice or Escape.
        User user(std::move(steps));
        menu.show_context_menu_for_window(window_, position);
        return user.finished();
    }

    GtkWidget* window_ = nullptr;
    MenuEventReceiver events_;
};

// The item is held by two menus and only one of them opens, yet both widgets have to change.
// Setting the second widget must not count as another activation, which is why the receiver is
// read twice: one event, then none.
TEST_F(Popups, CheckItemChosenFlipsInEveryWidgetAndReportsOnce) {
    const Menu menu;
    const Menu other;
    const auto grid = CheckMenuItem::with_id("grid", "Show &grid", true, false, std::nullopt);
    ASSERT_TRUE(menu.append(MenuItem::with_id("first", "First", true, std::nullopt)));
    ASSERT_TRUE(menu.append(grid));
    ASSERT_TRUE(other.append(grid));
    // Index 0 is the widget in the menu that opens, as the item was appended there first.
    const auto widget = [&] { return grid.record().widgets[0]; };

    ASSERT_TRUE(open(menu, click(menu, widget)));
    EXPECT_TRUE(grid.is_checked());
    for (GtkWidget* w : grid.record().widgets) EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w)));
    EXPECT_EQ(events_.try_recv(), MenuEvent{"grid"});
    EXPECT_EQ(events_.try_recv(), std::nullopt);

    // The second round starts from the checked state and must lead back to the unchecked one.
    ASSERT_TRUE(open(menu, click(menu, widget)));
    EXPECT_FALSE(grid.is_checked());
    for (GtkWidget* w : grid.record().widgets) EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w)));
    EXPECT_EQ(events_.try_recv(), MenuEvent{"grid"});
    EXPECT_EQ(events_.try_recv(), std::nullopt);
}

TEST_F(Popups, DisabledItemDoesNothing) {
    const Menu menu;
    const auto off = MenuItem::with_id("off", "Off", false, std::nullopt);
    ASSERT_TRUE(menu.append(off));
    ASSERT_TRUE(menu.append(MenuItem::with_id("on", "On", true, std::nullopt)));
    std::vector<User::Step> steps = click(menu, [&] { return off.record().widgets[0]; });
    // Closes the menu if the click on the disabled item has left it open; otherwise the nested
    // loop would go on.
    steps.push_back([] {
        x("key 9");  // Escape
        return true;
    });
    open(menu, std::move(steps));
    EXPECT_EQ(events_.try_recv(), std::nullopt);
    // Chosen directly, it does nothing either.
    activate(off.shared_record(), window_);
    EXPECT_EQ(events_.try_recv(), std::nullopt);
}

// Down selects the item before Escape closes the menu, so this tells a selected item from a chosen
// one: no id is recorded and no event is sent.
TEST_F(Popups, EscapeActivatesNothing) {
    const Menu menu;
    ASSERT_TRUE(menu.append(MenuItem::with_id("one", "One", true, std::nullopt)));
    ASSERT_TRUE(open(menu, {[&] { return popup_shown(menu); },
                            [] {
                                x("key 116");  // Down: the first item is selected
                                x("key 9");
                                return true;
                            }}));
    EXPECT_FALSE(popup_shown(menu));
    EXPECT_EQ(events_.try_recv(), std::nullopt);
}

TEST(MenuPositions, LogicalPointsAreScaledAndRoundedHalfAwayFromZero) {
    using P = MenuPosition;
    EXPECT_EQ(client_point(P{P::Logical{10.5, 20.5}}, 2), std::pair(21, 41));
    // 10.5 * 1.5 is 15.75 and rounds to 16; 20.5 * 1.5 is 30.75 and rounds to 31.
    EXPECT_EQ(client_point(P{P::Logical{10.5, 20.5}}, 1.5), std::pair(16, 31));
    EXPECT_EQ(client_point(P{P::Logical{-0.5, 0.25}}, 1), std::pair(-1, 0));
    // NaN becomes 0, and a value beyond the range stops at the largest 32-bit integer.
    EXPECT_EQ(client_point(P{P::Logical{NAN, 1e12}}, 1), std::pair(0, std::numeric_limits<std::int32_t>::max()));
    // The scale of 2 is ignored, since the point is physical already.
    EXPECT_EQ(client_point(P{P::Physical{7, -3}}, 2), std::pair(7, -3));
}

// The pop-up's top-left corner in the window's GDK coordinates.
std::pair<int, int> popup_offset(const Menu& menu, GtkWidget* window) {
    int mx = 0, my = 0, wx = 0, wy = 0;
    // The menu's toplevel is the pop-up's own window. Subtracting the two origins, both in root
    // coordinates, makes the result independent of where the test's window stands.
    gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(menu.native_menu())), &mx, &my);
    gdk_window_get_origin(gtk_widget_get_window(window), &wx, &wy);
    return {mx - wx, my - wy};
}

TEST_F(Popups, LogicalPositionOpensAtTheScaledClientPoint) {
    x("xsettings 2 Adwaita");
    // The new scale reaches GTK as an event, so the test waits until the window reports it; a
    // pop-up opened sooner would be placed by the old one.
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_scale_factor(window_) == 2; }));
    const Menu menu;
    ASSERT_TRUE(menu.append(MenuItem::with_id("one", "One", true, std::nullopt)));
    std::pair<int, int> origin;
    std::pair<int, int> scaled;
    const auto measure = [&](std::pair<int, int>& into) -> std::vector<User::Step> {
        return {[&] { return popup_shown(menu); },
                [&] {
                    into = popup_offset(menu, window_);
                    x("key 9");
                    return true;
                }};
    };
    // The pop-up at (0, 0) measures what the menu's own frame adds to the offset. Subtracting it
    // from the second measurement leaves only what the position contributes.
    ASSERT_TRUE(open(menu, measure(origin), MenuPosition{MenuPosition::Physical{0, 0}}));
    ASSERT_TRUE(open(menu, measure(scaled), MenuPosition{MenuPosition::Logical{10.5, 20.5}}));
    // Client (21, 41) physical: GDK's pixels at scale 2 hold it at (10, 20).
    EXPECT_EQ(scaled.first - origin.first, 21 / 2);
    EXPECT_EQ(scaled.second - origin.second, 41 / 2);
    // Puts the scale back to 1, which the setting would otherwise keep at 2.
    x("xsettings 1 Adwaita");
}

TEST_F(Popups, AboutWithDetailsShowsTheBoxWithoutWaiting) {
    auto dialogs = std::make_shared<dialog::ScriptedDialogs>();
    // Has to be in place before the click, since show_about takes the backend at the moment the
    // item is activated.
    use_dialog_backend(dialogs);
    AboutDetails details;
    details.name = "Quenda";
    details.version = "0.16.0";
    details.short_version = "0.16";
    const Menu menu;
    const auto about = PredefinedMenuItem::about(std::nullopt, details);
    const auto plain = PredefinedMenuItem::about();
    ASSERT_TRUE(menu.append(about));
    ASSERT_TRUE(menu.append(plain));
    ASSERT_TRUE(open(menu, click(menu, [&] { return about.record().widgets[0]; })));
    // The box opens on a detached thread, possibly after the pop-up's call has returned, so its
    // set-up can be read only after this wait.
    dialogs->wait_opened(1);
    const auto shown = dialogs->message_setups();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title(), "About Quenda");
    EXPECT_EQ(shown[0].description(), "Name: Quenda\nVersion: 0.16.0 (0.16)\n");
    EXPECT_EQ(shown[0].level(), dialog::DialogLevel::Info);
    EXPECT_EQ(shown[0].buttons(), dialog::DialogButtons::ok());
    // Without details, nothing.
    activate(plain.shared_record(), window_);
    // Still the one box from before: an item without details returns before a thread is started,
    // so there is nothing to wait for here.
    EXPECT_EQ(dialogs->opened(), 1u);
    EXPECT_EQ(events_.try_recv(), std::nullopt);
    dialogs->close_all();
    use_dialog_backend(nullptr);
}

// The action applies to the window the menu was opened over, and it runs after the pop-up has
// closed.
TEST_F(Popups, HideHidesTheWindow) {
    const Menu menu;
    const auto hide = PredefinedMenuItem::hide();
    ASSERT_TRUE(menu.append(hide));
    ASSERT_TRUE(open(menu, click(menu, [&] { return hide.record().widgets[0]; })));
    EXPECT_FALSE(gtk_widget_get_visible(window_));
    EXPECT_EQ(events_.try_recv(), std::nullopt);
}

// The signal is emitted for each stage of a load; only the last one sets the flag.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
}

TEST_F(Popups, CopyCopiesThePagesSelectionAndReportsNothing) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // An ephemeral context, as the program's own web views have: nothing of the page is
    // kept in the user's cache or data folders.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    // Made with g_object_new because the web context can be given only at construction. The view
    // takes references of its own, so both local ones are dropped right after.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    g_object_unref(context);
    g_object_unref(settings);
    gtk_container_add(GTK_CONTAINER(window_), view);
    gtk_widget_show(view);
    bool loaded = false;
    g_signal_connect(view, "load-changed", G_CALLBACK(&on_load_changed), &loaded);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<body><p>hello menus</p></body>", nullptr);
    ASSERT_TRUE(pump_until([&] { return loaded; }));
    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(view), WEBKIT_EDITING_COMMAND_SELECT_ALL);
    // The copy action looks up the window's focused widget, so without this it would not reach the
    // web view.
    gtk_widget_grab_focus(view);
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // A known text first, so the check below cannot be met by something already on the clipboard.
    gtk_clipboard_set_text(clipboard, "before", -1);

    const Menu menu;
    const auto copy = PredefinedMenuItem::copy();
    ASSERT_TRUE(menu.append(copy));
    ASSERT_TRUE(open(menu, click(menu, [&] { return copy.record().widgets[0]; })));
    std::string copied;
    // The web view copies asynchronously, so the clipboard is read again and again until the
    // page's text turns up. The returned string is null if there is no text and otherwise has to
    // be freed.
    EXPECT_TRUE(pump_until([&] {
        gchar* text = gtk_clipboard_wait_for_text(clipboard);
        copied = text ? text : "";
        g_free(text);
        // Compares only the start, which leaves room for a line end after the paragraph.
        return copied.starts_with("hello menus");
    })) << copied;
    EXPECT_EQ(events_.try_recv(), std::nullopt);
}

// The colour at a point of a widget's window (GDK coordinates), read back from the screen.
std::uint32_t pixel_at(GtkWidget* widget, int x, int y) {
    int ox = 0;
    int oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(widget), &ox, &oy);
    // Taken from the root window and not from the widget, so it is the colour really on the
    // screen, after all styling.
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), ox + x, oy + y, 1, 1);
    // More than 24 bits are set, so this value equals no colour built below.
    if (!shot) return 0xFFFFFFFF;
    const guchar* p = gdk_pixbuf_read_pixels(shot);
    // Packed as 0xRRGGBB: the bytes 0x2B, 0x2B, 0x2B give 0x2B2B2B, the form used in the
    // expectations.
    const std::uint32_t rgb = (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
    g_object_unref(shot);
    return rgb;
}

// The background colour beside an item's caption, right of its text.
std::uint32_t item_background(GtkWidget* item) {
    GtkAllocation a;
    gtk_widget_get_allocation(item, &a);
    // Three units in from the right edge at half height, which the one-letter captions used here
    // do not reach.
    return pixel_at(item, a.x + a.width - 3, a.y + a.height / 2);
}

// With these defaults no dark case can pass if the steps never came to the reading.
struct Painted {
    bool dark_class = false;
    std::uint32_t background = 0;
    std::uint32_t hovered = 0;
};

// A theme, a menu's choice and a window's preference; painted dark, a menu has the dark class
// and the dark background and hover colours.
struct DarkMenuCase {
    // Becomes part of the test's name, so it has to be unique and made of letters, digits or
    // underscores.
    std::string name;
    std::string desktop_theme;
    MenuTheme theme;
    bool window_dark;
    bool dark;
};

class DarkMenus : public Popups, public ::testing::WithParamInterface<DarkMenuCase> {
protected:
    // Opens a two-item menu with the window's theme, points at the second item and reads the
    // colours once they have settled.
    Painted paint(const std::string& desktop_theme, MenuTheme theme, bool window_dark) {
        x("xsettings 1 " + desktop_theme);
        // The theme name arrives as an event. Opening the menu before GTK has taken it would judge
        // and paint by the previous theme.
        EXPECT_TRUE(pump_until([&] {
            gchar* name = nullptr;
            g_object_get(gtk_settings_get_default(), "gtk-theme-name", &name, nullptr);
            const bool set = name && desktop_theme == name;
            g_free(name);
            return set;
        })) << "GTK never took the desktop theme " << desktop_theme;
        // The window's preference is kept on the window, while the theme set below belongs to the
        // menu's entry for that window; should_be_dark combines the two.
        allow_dark_for_window(window_, window_dark);
        const Menu menu;
        const auto first = MenuItem::with_id("a", "A", true, std::nullopt);
        const auto second = MenuItem::with_id("b", "B", true, std::nullopt);
        EXPECT_TRUE(menu.append(first));
        EXPECT_TRUE(menu.append(second));
        // Enters the window with theme Auto, which the next line then changes.
        EXPECT_TRUE(menu.init_for_window(window_));
        menu.set_menu_theme(window_, theme);
        Painted painted;
        auto since = std::make_shared<std::chrono::steady_clock::time_point>();
        EXPECT_TRUE(open(menu, {[&] { return popup_shown(menu); },
                                [&] {
                                    const auto [px, py] = centre(second.record().widgets[0]);
                                    x("motion " + std::to_string(px) + " " + std::to_string(py));
                                    *since = std::chrono::steady_clock::now();
                                    return true;
                                },
                                [&] {
                                    // Drawn after the pointer moved: the hovered item's state is on.
                                    if (!(gtk_widget_get_state_flags(second.record().widgets[0]) & GTK_STATE_FLAG_PRELIGHT))
                                        return false;
                                    // A theme can fade from one state to the next, and a pixel
                                    // read too early would hold a mixture of both colours.
                                    if (std::chrono::steady_clock::now() - *since < 300ms) return false;
                                    painted.dark_class = gtk_style_context_has_class(
                                        gtk_widget_get_style_context(menu.native_menu()), "quenda-menu-dark");
                                    // The pointer is on the second item, so the first gives the
                                    // plain background and the second the hover colour.
                                    painted.background = item_background(first.record().widgets[0]);
                                    painted.hovered = item_background(second.record().widgets[0]);
                                    x("key 9");
                                    return true;
                                }}));
        return painted;
    }
};

TEST_P(DarkMenus, PaintAsTheirThemeAndWindowSay) {
    const DarkMenuCase& c = GetParam();
    const Painted painted = paint(c.desktop_theme, c.theme, c.window_dark);
    EXPECT_EQ(painted.dark_class, c.dark);
    if (c.dark) {
        EXPECT_EQ(painted.background, 0x2B2B2Bu);
        EXPECT_EQ(painted.hovered, 0x414141u);
    } else {
        // What a light menu looks like is up to the theme, so only the dark background is ruled
        // out and the hover colour is left unchecked.
        EXPECT_NE(painted.background, 0x2B2B2Bu);
    }
}

// Auto is dark only in the first row, where desktop and window are both dark; each of the last two
// rows takes one of these conditions away. The Dark and Light rows set desktop and window against
// the menu's own theme, which has to win.
INSTANTIATE_TEST_SUITE_P(
    Themes, DarkMenus,
    ::testing::Values(DarkMenuCase{"AutoUnderADarkThemeOnADarkWindowIsDark", "Adwaita-dark", MenuTheme::Auto, true, true},
                      DarkMenuCase{"DarkIsDarkUnderALightTheme", "Adwaita", MenuTheme::Dark, false, true},
                      DarkMenuCase{"LightIsNeverDark", "Adwaita-dark", MenuTheme::Light, true, false},
                      DarkMenuCase{"AutoIsLightUnderHighContrast", "HighContrast", MenuTheme::Auto, true, false},
                      DarkMenuCase{"AutoIsLightOnALightWindow", "Adwaita-dark", MenuTheme::Auto, false, false}),
    [](const ::testing::TestParamInfo<DarkMenuCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quenda::menu
