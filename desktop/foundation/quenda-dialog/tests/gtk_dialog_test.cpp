// Real GTK dialogs under the program's Xvfb. The test's main thread runs the window
// system's loop, where the dialogs live; a driver thread starts each dialog, waits until it
// has the input focus, plays the user with XTest keys and ends the loop with the answer.

#include <quenda/dialog/gtk.hpp>


#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/fuse_mount.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/testing/xvfb.hpp>
#include <quenda/window_system/window.hpp>

// Xlib's macros (None, Bool, Status) last, after every header they would break.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

// Fontconfig keeps its caches for the life of the process, which the leak checker reports
// once GTK has laid out text; GTK's file chooser can still hold a few bytes of its background
// folder reading (allocated inside GLib, no frame of ours) when the process ends. GDK keeps the
// copy of a region of a window that another client destroyed (its pixman data with it), whose
// stack the fast unwinder cuts at the copy.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libglib-2.0.so\nleak:cairo_region_copy\nleak:libpixman-1.so\n";
}

namespace quenda::dialog {
namespace {

namespace ws = window_system;
using namespace std::chrono_literals;

// A held folder's look gives up at the folder calls' bound; the dialog then shows at once. The
// slack is for a loaded machine under the sanitizers; the look left unbounded shows nothing until
// the drive answers.
constexpr auto kShownWithin = std::chrono::seconds(quenda::folder_calls::kAnswerBound) + 3s;

quenda::testing::Xvfb& x_server() {
    // GTK must find no session services (no portal: its own dialogs) and no forced scale.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quenda-no-bus", 1);
    ::setenv("GTK_USE_PORTAL", "0", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::unsetenv("GDK_SCALE");
    ::unsetenv("GDK_DPI_SCALE");
    ::unsetenv("GTK_THEME");
    return quenda::testing::Xvfb::shared(1024, 768);
}

// The user's keyboard: XTest key events, with Shift or another modifier held where needed.
class Keyboard {
public:
    Keyboard() : display_(XOpenDisplay(nullptr)), connection_(xcb_connect(nullptr, nullptr)) {}
    ~Keyboard() {
        xcb_disconnect(connection_);
        XCloseDisplay(display_);
    }
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    void type(const std::string& text) {
        for (const char c : text) press({static_cast<KeySym>(static_cast<unsigned char>(c))});
    }
    // Presses the keys in order and releases them in reverse: {XK_Control_L, XK_a}.
    void press(const std::vector<KeySym>& keys) {
        std::vector<xcb_keycode_t> held;
        for (const KeySym sym : keys) {
            const KeyCode code = XKeysymToKeycode(display_, sym);
            if (XkbKeycodeToKeysym(display_, code, 0, 0) != sym && XkbKeycodeToKeysym(display_, code, 0, 1) == sym)
                held.push_back(XKeysymToKeycode(display_, XK_Shift_L));
            held.push_back(code);
        }
        for (const auto code : held) fake(XCB_KEY_PRESS, code);
        for (auto at = held.rbegin(); at != held.rend(); ++at) fake(XCB_KEY_RELEASE, *at);
        free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

private:
    void fake(std::uint8_t type, xcb_keycode_t code) {
        xcb_test_fake_input(connection_, type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }

    Display* display_;
    xcb_connection_t* connection_;
};

struct FocusedDialog {
    bool found = false;
    unsigned long xid = 0;
};

FocusedDialog find_focused(const std::string& title) {
    FocusedDialog out;
    GList* windows = gtk_window_list_toplevels();
    for (GList* at = windows; at != nullptr; at = at->next) {
        GtkWindow* window = GTK_WINDOW(at->data);
        const char* shown = gtk_window_get_title(window);
        if (shown == nullptr || title != shown || !gtk_widget_get_mapped(GTK_WIDGET(window))) continue;
        if (!gtk_window_has_toplevel_focus(window)) continue;
        out.found = true;
        out.xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window)));
    }
    g_list_free(windows);
    return out;
}

class GtkDialogs : public ::testing::Test {
protected:
    static void SetUpTestSuite() { x_server(); }

    // Runs the loop on this thread until `driver`, on a thread of its own, returns.
    void play(const std::function<void()>& driver) {
        auto proxy = loop.create_proxy();
        std::thread driving([&] {
            driver();
            (void)proxy.send_event(1);
        });
        loop.run([](ws::LoopEvent<int>& event, const ws::LoopWindowTarget&, ws::ControlFlow& flow) {
            flow = ws::control_flow::Wait{};
            if (std::holds_alternative<ws::events::User<int>>(event)) flow = ws::control_flow::ExitLoop{0};
        });
        driving.join();
    }

    // From the driver: waits until the dialog titled `title` is mapped and has the focus.
    // None after `limit`.
    unsigned long focused(const std::string& title, std::chrono::seconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::promise<FocusedDialog> asked;
            auto answer = asked.get_future();
            loop.window_target().dispatch().run_on_loop_thread(
                [&asked, title] { asked.set_value(find_focused(title)); });
            const FocusedDialog seen = answer.get();
            if (seen.found) return seen.xid;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "no focused dialog " << title;
                return 0;
            }
            // Asking again at once would keep the loop answering us instead of reading the X
            // events that map and focus the dialog.
            std::this_thread::sleep_for(20ms);
        }
    }

    std::filesystem::path file(const std::string& name) {
        const auto path = folder.path() / name;
        std::ofstream(path) << name;
        return path;
    }

    ws::EventLoop<int> loop{ws::LoopAttributes{}};
    std::shared_ptr<DialogBackend> backend = gtk_backend(loop.window_target().dispatch());
    quenda::testing::TempDir folder;
    Keyboard keyboard;
};

TEST_F(GtkDialogs, PickFileGivesTheTypedPath) {
    const auto chosen = file("clip.txt");
    FileAnswer answer;
    play([&] {
        FileDialog dialog;
        dialog.set_title("Pick one").set_directory(folder.path());
        auto picking = std::move(dialog).pick_file(backend);
        focused("Pick one");
        keyboard.type(chosen.string());
        keyboard.press({XK_Return});
        answer = rt::blocking_wait(picking);
    });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->path(), chosen);
}

TEST_F(GtkDialogs, SaveFileAppendsTheFirstFiltersExtensionToATypedName) {
    FileAnswer answer;
    play([&] {
        FileDialog dialog;
        dialog.set_title("Export Video").set_directory(folder.path()).add_filter("MP4 Video", {"mp4"});
        auto saving = std::move(dialog).save_file(backend);
        focused("Export Video");
        keyboard.type("clip");
        // The chooser reads the typed name's folder in the background and lets an Enter
        // pressed before it has done so pass without an answer, as a person who pressed
        // too early would find: press again until the dialog answers.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!saving.thread_finished() && std::chrono::steady_clock::now() < deadline) {
            keyboard.press({XK_Return});
            const auto next_press = std::chrono::steady_clock::now() + 500ms;
            while (!saving.thread_finished() && std::chrono::steady_clock::now() < next_press)
                std::this_thread::sleep_for(10ms);
        }
        answer = rt::blocking_wait(saving);
    });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->path(), folder.path() / "clip.mp4");
}

TEST_F(GtkDialogs, PickFolderGivesTheFolder) {
    const auto inner = folder.path() / "takes";
    std::filesystem::create_directory(inner);
    FileAnswer answer;
    play([&] {
        FileDialog dialog;
        dialog.set_title("Export Recordings").set_directory(folder.path()).set_file_name("ignored");
        auto picking = std::move(dialog).pick_folder(backend);
        focused("Export Recordings");
        keyboard.type(inner.string() + "/");
        keyboard.press({XK_Return});
        answer = rt::blocking_wait(picking);
    });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->path(), inner);
}

// How many files the focused chooser titled `title` has selected.
int selected_count(const std::string& title) {
    int count = -1;
    GList* windows = gtk_window_list_toplevels();
    for (GList* at = windows; at != nullptr; at = at->next) {
        const char* shown = gtk_window_get_title(GTK_WINDOW(at->data));
        if (shown == nullptr || title != shown || !GTK_IS_FILE_CHOOSER(at->data)) continue;
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(at->data));
        count = static_cast<int>(g_slist_length(names));
        g_slist_free_full(names, g_free);
    }
    g_list_free(windows);
    return count;
}

TEST_F(GtkDialogs, PickFilesGivesEverySelectedFile) {
    const auto first = file("a.txt");
    const auto second = file("b.txt");
    FilesAnswer answer;
    play([&] {
        FileDialog dialog;
        dialog.set_title("Select attachments").set_directory(folder.path());
        auto picking = std::move(dialog).pick_files(backend);
        focused("Select attachments");
        // The folder loads in the background: select all until both files are there.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (int count = 0; count < 2 && std::chrono::steady_clock::now() < deadline;) {
            keyboard.press({XK_Control_L, XK_a});
            std::promise<int> asked;
            auto counted = asked.get_future();
            loop.window_target().dispatch().run_on_loop_thread(
                [&asked] { asked.set_value(selected_count("Select attachments")); });
            count = counted.get();
        }
        keyboard.press({XK_Return});
        answer = rt::blocking_wait(picking);
    });
    ASSERT_TRUE(answer);
    std::vector<std::filesystem::path> paths;
    for (const FileHandle& handle : *answer) paths.push_back(handle.path());
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::filesystem::path>{first, second}));
}

TEST_F(GtkDialogs, EscapeGivesTheEmptyAnswer) {
    FileAnswer answer = FileHandle("/not-answered");
    play([&] {
        FileDialog dialog;
        dialog.set_title("Cancel me").set_directory(folder.path() / "missing");
        auto picking = std::move(dialog).pick_file(backend);
        focused("Cancel me");
        keyboard.press({XK_Escape});
        answer = rt::blocking_wait(picking);
    });
    EXPECT_EQ(answer, std::nullopt);
}

// The folder the file chooser titled `title` shows now; empty when there is none.
std::filesystem::path current_folder_of(const std::string& title) {
    std::filesystem::path shown;
    GList* windows = gtk_window_list_toplevels();
    for (GList* at = windows; at != nullptr; at = at->next) {
        const char* named = gtk_window_get_title(GTK_WINDOW(at->data));
        if (named == nullptr || title != named || !GTK_IS_FILE_CHOOSER(at->data)) continue;
        if (gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(at->data))) {
            shown = folder;
            g_free(folder);
        }
    }
    g_list_free(windows);
    return shown;
}

// A dialog asked to open in a folder of a drive that does not answer: the look at the folder, a
// call about it, gives up at the folder calls' bound, and the dialog shows within it in the home
// folder, the log naming the folder that did not answer; the loop that every window shares never
// waits on the drive. Each of three dialogs asked while the drive holds shows so (the later ones
// at once: the folder is known not to answer), and a file saved from each into a working folder
// is its answer.
TEST_F(GtkDialogs, AFolderOnADriveThatDoesNotAnswerOpensTheDialogInTheHomeWithinTheBound) {
    const quenda::testing::TempDir place;
    // Never looked at through the drive before the hold: no look of it is cached.
    std::filesystem::create_directories(place.path() / "under" / "Videos");
    auto mounted = quenda::testing::FuseMount::mount_holdable(place.path() / "under", place.path() / "drive");
    if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
    quenda::testing::FuseMount& drive = std::get<quenda::testing::FuseMount>(mounted);
    const std::filesystem::path videos = drive / "Videos";
    // The home as HOME names it now, as the program's own folders read it (the Videos folder
    // among them): not the one GLib read once, at its first look (GTK's start makes one).
    (void)g_get_home_dir();
    const std::filesystem::path home = place.path() / "home";
    std::filesystem::create_directories(home);
    const quenda::testing::ScopedEnv home_set("HOME", home.c_str());
    const std::string not_answered = folder_calls::did_not_answer(videos).message();
    const quenda::testing::LogCapture logs;
    drive.hold();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("dialog " + std::to_string(i));
        const auto saved = folder.path() / ("clip" + std::to_string(i) + ".mp4");
        std::chrono::steady_clock::duration took{};
        std::filesystem::path opened_in;
        FileAnswer answer;
        play([&] {
            FileDialog dialog;
            dialog.set_title("Export Video").set_directory(videos).add_filter("MP4 Video", {"mp4"});
            const auto asked_at = std::chrono::steady_clock::now();
            auto saving = std::move(dialog).save_file(backend);
            // A dialog held by the drive shows once it answers, so that the test ends.
            if (focused("Export Video", 30s) == 0) {
                drive.release();
                focused("Export Video");
            }
            took = std::chrono::steady_clock::now() - asked_at;
            std::promise<std::filesystem::path> asked;
            auto shown = asked.get_future();
            loop.window_target().dispatch().run_on_loop_thread([&asked] { asked.set_value(current_folder_of("Export Video")); });
            opened_in = shown.get();
            keyboard.type((folder.path() / ("clip" + std::to_string(i))).string());
            // As in the save above: pressed again until the chooser has read the typed folder.
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (!saving.thread_finished() && std::chrono::steady_clock::now() < deadline) {
                keyboard.press({XK_Return});
                const auto next_press = std::chrono::steady_clock::now() + 500ms;
                while (!saving.thread_finished() && std::chrono::steady_clock::now() < next_press)
                    std::this_thread::sleep_for(10ms);
            }
            answer = rt::blocking_wait(saving);
        });
        EXPECT_LT(took, kShownWithin) << "the dialog took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms to show";
        EXPECT_EQ(opened_in, home) << "the dialog did not open in the home folder";
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->path(), saved);
    }
    EXPECT_EQ(logs.matching(not_answered).size(), 3u) << "each dialog did not say once which folder did not answer";
}

struct BoxCase {
    const char* name;
    DialogLevel level;
    DialogButtons buttons;
    std::vector<KeySym> keys;
    DialogChoice expected;
};

TEST_F(GtkDialogs, MessageBoxesAnswerTheButtonOrWhatClosingMeans) {
    const std::vector<BoxCase> cases{
        {"warning ok-cancel closed", DialogLevel::Warning, DialogButtons::ok_cancel(), {XK_Escape}, DialogChoice::cancel()},
        {"ok closed", DialogLevel::Info, DialogButtons::ok(), {XK_Escape}, DialogChoice::ok()},
        {"yes-no with yes", DialogLevel::Error, DialogButtons::yes_no(), {XK_Alt_L, XK_y}, DialogChoice::yes()},
        {"yes-no-cancel with no", DialogLevel::Info, DialogButtons::yes_no_cancel(), {XK_Alt_L, XK_n}, DialogChoice::no()},
    };
    // A message box takes the input focus from a window manager.
    quenda::testing::Openbox openbox;
    for (const BoxCase& c : cases) {
        DialogChoice answer = DialogChoice{DialogChoice::Kind::Labelled, "not answered"};
        play([&] {
            MessageDialog box;
            box.set_title(c.name).set_description("Really?").set_level(c.level).set_buttons(c.buttons);
            auto showing = std::move(box).show(backend);
            focused(c.name);
            keyboard.press(c.keys);
            answer = rt::blocking_wait(showing);
        });
        EXPECT_EQ(answer, c.expected) << c.name;
    }
}

TEST_F(GtkDialogs, ACriticalBoxIsModalAndAboveEveryWindow) {
    quenda::testing::Openbox openbox;
    quenda::testing::XClient client;
    std::string state;
    play([&] {
        MessageDialog box;
        box.set_title("Critical").set_description("Disk full").set_level(DialogLevel::Error).set_system_modal(true);
        auto showing = std::move(box).show(backend);
        const unsigned long xid = focused("Critical");
        state = client.request("state " + std::to_string(xid));
        keyboard.press({XK_Return});
        EXPECT_EQ(rt::blocking_wait(showing), DialogChoice::ok());
    });
    EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
    EXPECT_NE(state.find("_NET_WM_STATE_MODAL"), std::string::npos) << state;
}

// A file dialog that another X client destroys (a window manager gone wrong) answers as closed,
// with the empty answer: the toolkit destroys the chooser's dialog then and says no response
// of its own.
TEST_F(GtkDialogs, AFileDialogAnotherClientDestroyedGivesTheEmptyAnswer) {
    quenda::testing::XClient client;
    FileAnswer answer = FileHandle("/not-answered");
    // The window system's hooks on the display (the errors about a destroyed window let pass)
    // come with its first window, as in the program.
    auto first = ws::Window::create(loop.window_target(), ws::WindowAttributes{}, ws::PlatformWindowAttributes{});
    ASSERT_TRUE(first);
    play([&] {
        FileDialog dialog;
        dialog.set_title("Destroy me").set_directory(folder.path());
        auto saving = std::move(dialog).save_file(backend);
        client.request("close " + std::to_string(focused("Destroy me")));
        answer = rt::blocking_wait(saving);
    });
    EXPECT_EQ(answer, std::nullopt);
}

}  // namespace
}  // namespace quenda::dialog
