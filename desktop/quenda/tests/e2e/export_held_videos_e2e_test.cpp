// Export Video with the user's Videos folder on a drive that stops answering, through the whole
// main process with the program's own GTK dialogs on this test's display: the test's main thread
// runs the window system's loop, where the dialogs live, and a driver thread asks for the export as
// the page does and answers each dialog through the chooser's own calls, as its buttons do. Each
// dialog shows within the folder calls' bound (6 s at most), in the home folder, the log naming the
// Videos folder; the video saved from the last one into a working folder is exported whole.

#include <gtest/gtest.h>

#include <quenda/dialog/gtk.hpp>
#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/store/commands.hpp>
#include <quenda/testing/fuse_mount.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/window_system/event_loop.hpp>

#include <quenda/app_testing/capture_rig.hpp>
#include <quenda/app_testing/e2e_rig.hpp>
#include <quenda/app_testing/export_project.hpp>
#include <quenda/app_testing/project_helper.hpp>

#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace store = quenda::store;
namespace ws = quenda::window_system;
namespace K = store::variants::CommandKind;
using namespace std::chrono_literals;

// A held folder's look gives up at the folder calls' bound; the dialog then shows at once. The
// slack is for a loaded machine under the sanitizers; the look left unbounded shows nothing until
// the drive answers.
constexpr auto kShownWithin = std::chrono::seconds(quenda::folder_calls::kAnswerBound) + 3s;

constexpr const char* kTitle = "Export Video";

// The chooser's dialog titled kTitle, once it is mapped; null until then.
GtkWidget* shown_chooser() {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* at = windows; at != nullptr; at = at->next) {
        GtkWindow* window = GTK_WINDOW(at->data);
        const char* title = gtk_window_get_title(window);
        if (GTK_IS_FILE_CHOOSER_DIALOG(window) && title != nullptr && std::string(title) == kTitle &&
            gtk_widget_get_mapped(GTK_WIDGET(window)))
            found = GTK_WIDGET(window);
    }
    g_list_free(windows);
    return found;
}

// `what` run on the loop's thread; its answer.
template <class T>
T on_loop(const ws::LoopThreadDispatch& loop, std::function<T()> what) {
    std::promise<T> asked;
    auto answer = asked.get_future();
    loop.run_on_loop_thread([&asked, &what] { asked.set_value(what()); });
    return answer.get();
}

// Polls the loop until the chooser is shown (or, `shown` false, gone); false after `limit`.
bool chooser_is(const ws::LoopThreadDispatch& loop, bool shown, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (on_loop<bool>(loop, [] { return shown_chooser() != nullptr; }) != shown) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Asking again at once would keep the loop answering us instead of reading the X events
        // that map the dialog.
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The folder the shown chooser opened in, once it has looked at it (in the background); empty
// when it has not after the wait.
fs::path opened_in(const ws::LoopThreadDispatch& loop) {
    const auto current_folder = [] {
        fs::path folder;
        if (GtkWidget* chooser = shown_chooser()) {
            if (gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser))) {
                folder = current;
                g_free(current);
            }
        }
        return folder;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    fs::path folder;
    while ((folder = on_loop<fs::path>(loop, current_folder)).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    return folder;
}

// The shown chooser answered with `response`, `file` (Save only) chosen first.
void answer(const ws::LoopThreadDispatch& loop, gint response, const fs::path& file = {}) {
    (void)on_loop<bool>(loop, [response, file] {
        GtkWidget* chooser = shown_chooser();
        if (chooser == nullptr) return false;
        if (!file.empty()) {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), file.parent_path().c_str());
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), file.filename().c_str());
        }
        gtk_dialog_response(GTK_DIALOG(chooser), response);
        return true;
    });
}

TEST(HeldVideosFolderEndToEnd, ExportVideoShowsItsDialogInTheHomeWithinTheBoundAndExportsFromIt) {
    // GTK finds no session services (no portal: its own dialogs) and no forced scale.
    const quenda::testing::ScopedEnv no_bridge("NO_AT_BRIDGE", "1");
    const quenda::testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quenda-no-bus");
    const quenda::testing::ScopedEnv no_portal("GTK_USE_PORTAL", "0");
    const quenda::testing::ScopedEnv settings("GSETTINGS_BACKEND", "memory");
    const quenda::testing::ScopedEnv no_scale("GDK_SCALE", nullptr);
    (void)capture_rig::xvfb();
    // Made before the rig, started (GTK with it, at the first dialog) once the rig's home is set.
    ws::EventLoop<int> loop{ws::LoopAttributes{}};
    const ws::LoopThreadDispatch dispatch = loop.window_target().dispatch();
    quenda::testing::TempDir out;
    quenda::testing::TempDir under;
    quenda::e2e::Rig rig({.dialogs = quenda::dialog::gtk_backend(dispatch)});
    quenda::e2e::ProjectHelper helper(rig);
    const auto made = helper.make_project_with_recordings(640, 360, 1.0);
    ASSERT_TRUE(made) << made.error().message();
    const store::Scope scope{store::ProjectScope{made->project_id}};

    // The user's Videos folder, as the user-dirs file names it, on a drive that stops answering;
    // never looked at through the drive before the hold, so that no look of it is cached.
    std::filesystem::create_directories(under.path() / "Videos");
    auto mounted = quenda::testing::FuseMount::mount_holdable(under.path(), rig.home() / "drive");
    if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
    quenda::testing::FuseMount& drive = std::get<quenda::testing::FuseMount>(mounted);
    const fs::path videos = drive / "Videos";
    std::ofstream(rig.home() / "config" / "user-dirs.dirs") << "XDG_VIDEOS_DIR=\"$HOME/drive/Videos\"\n";
    const quenda::testing::LogCapture logs;
    drive.hold();

    const fs::path saved = out.path() / "Held.mp4";
    std::vector<std::chrono::steady_clock::duration> took;
    std::vector<fs::path> folders;
    bool closed = true;
    std::vector<std::string> titles;
    auto proxy = loop.create_proxy();
    std::thread driving([&] {
        for (int i = 0; i < 3; ++i) {
            const auto asked_at = std::chrono::steady_clock::now();
            rig.send({K::RequestProjectExportVideo{1.0, 30}, scope});
            // A dialog held by the drive shows once it answers, so that the test ends.
            if (!chooser_is(dispatch, true, 30s)) {
                drive.release();
                if (!chooser_is(dispatch, true, 60s)) break;
            }
            took.push_back(std::chrono::steady_clock::now() - asked_at);
            folders.push_back(opened_in(dispatch));
            if (i < 2) {
                answer(dispatch, GTK_RESPONSE_CANCEL);
                closed = closed && chooser_is(dispatch, false, 60s);
                continue;
            }
            answer(dispatch, GTK_RESPONSE_ACCEPT, saved);
            // The chooser reads the chosen folder in the background and lets an answer given
            // before it has done so pass, as a person who pressed too early would find: answered
            // again until it closes.
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (!chooser_is(dispatch, false, 500ms) && std::chrono::steady_clock::now() < deadline)
                answer(dispatch, GTK_RESPONSE_ACCEPT);
            closed = closed && chooser_is(dispatch, false, 0s);
        }
        (void)quenda::e2e::eventually([&] { return !(titles = export_tests::final_titles(rig.state())).empty(); },
                                      std::chrono::seconds(240));
        (void)proxy.send_event(1);
    });
    loop.run([](ws::LoopEvent<int>& event, const ws::LoopWindowTarget&, ws::ControlFlow& flow) {
        flow = ws::control_flow::Wait{};
        if (std::holds_alternative<ws::events::User<int>>(event)) flow = ws::control_flow::ExitLoop{0};
    });
    driving.join();

    ASSERT_EQ(took.size(), 3u) << "a dialog never showed";
    for (std::size_t i = 0; i < took.size(); ++i) {
        EXPECT_LT(took[i], kShownWithin) << "dialog " << i << " took "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(took[i]).count() << " ms to show";
        EXPECT_EQ(folders[i], rig.home()) << "dialog " << i << " did not open in the home folder";
    }
    EXPECT_TRUE(closed) << "a dialog answered stayed open";
    EXPECT_EQ(logs.matching(quenda::folder_calls::did_not_answer(videos).message()).size(), 3u)
        << "each dialog did not say once which folder did not answer";
    EXPECT_EQ(titles, std::vector<std::string>{"Export complete"});
    // The render target's size, whatever the take's.
    export_tests::expect_exported_video(saved, "1920", "1080", 1.0);
}

}  // namespace
