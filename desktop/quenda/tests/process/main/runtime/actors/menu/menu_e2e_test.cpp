// The menus from end to end: the main runtime with its real main window on the window manager
// under the test's Xvfb, its page served by a local development server. The page asks for the
// application's menu, which opens at the pointer; an XTest click on "Open Teleprompter" queues
// its command and the teleprompter window opens. A page shortcut that matches an item's
// accelerator comes back as MenuClicked and queues that item's command. The command queue runs
// through a tap on the test's thread, which notes every command on its way to the command actor.

#include "process/main/runtime/runtime.hpp"
#include <quenda/app_testing/service_rig.hpp>

#include "process/main/page_requests.hpp"

#include <quenda/base/fatal.hpp>
#include <quenda/http/testing.hpp>
#include <quenda/json/json.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/store/store.hpp>
#include <quenda/store/testing/environment.hpp>
#include <quenda/testing/machine_lock.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/testing/xvfb.hpp>
#include <quenda/window/manager.hpp>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quenda::process::main::runtime {
namespace {

using namespace std::chrono_literals;
namespace wm = quenda::window;
namespace K = store::variants::CommandKind;
using store::GenericCommand;
using actors::CommandReceiver;
using actors::CommandSender;

// The page: tells the core it is there, then runs what the test sends it.
constexpr std::string_view kPage = R"(<!doctype html>
<html><body style="margin: 0"><script>
const q = window.quenda;
let ready = false;
q.ipc.addMessageListener((event) => {
  if (event && typeof event.run === 'string') { eval(event.run); return; }
  if (event.kind === 'StoreSnapshot' && !ready) {
    ready = true;
    q.ipc.send({ kind: { kind: 'request.event.track', name: 'menu-page-ready', params: null } });
  }
});
</script></body></html>
)";

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

quenda::testing::XClient& x_client() {
    static quenda::testing::XClient client;
    return client;
}
std::string x(const std::string& line) { return x_client().request(line); }

// The centre, in root coordinates, of the item labelled `label` in a pop-up menu shown now;
// looked up on the loop's thread, where GTK lives.
struct Located {
    std::string label;
    std::promise<std::optional<std::pair<int, int>>> answer;
};

GtkWidget* labelled(GtkWidget* widget, const std::string& label) {
    if (GTK_IS_LABEL(widget)) return label == gtk_label_get_text(GTK_LABEL(widget)) ? widget : nullptr;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* at = children; at && !found; at = at->next) found = labelled(GTK_WIDGET(at->data), label);
    g_list_free(children);
    return found;
}

gboolean locate(gpointer data) {
    auto* job = static_cast<Located*>(data);
    std::optional<std::pair<int, int>> centre;
    GList* tops = gtk_window_list_toplevels();
    for (GList* at = tops; at && !centre; at = at->next) {
        GtkWidget* top = GTK_WIDGET(at->data);
        GtkWidget* menu = gtk_bin_get_child(GTK_BIN(top));
        if (!gtk_widget_get_mapped(top) || !menu || !GTK_IS_MENU(menu)) continue;
        GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
        for (GList* item = items; item && !centre; item = item->next) {
            GtkWidget* widget = GTK_WIDGET(item->data);
            if (!labelled(widget, job->label)) continue;
            GtkAllocation a;
            gtk_widget_get_allocation(widget, &a);
            int ox = 0;
            int oy = 0;
            gdk_window_get_origin(gtk_widget_get_window(widget), &ox, &oy);
            const int scale = gtk_widget_get_scale_factor(widget);
            centre = std::pair{(ox + a.x + a.width / 2) * scale, (oy + a.y + a.height / 2) * scale};
        }
        g_list_free(items);
    }
    g_list_free(tops);
    job->answer.set_value(centre);
    return G_SOURCE_REMOVE;
}

std::optional<std::pair<int, int>> item_centre(const std::string& label) {
    std::optional<std::pair<int, int>> centre;
    eventually([&] {
        Located job{label, {}};
        auto answer = job.answer.get_future();
        g_main_context_invoke(nullptr, &locate, &job);
        centre = answer.get();
        return centre.has_value();
    }, 20s);
    return centre;
}

void move_to(std::pair<int, int> point) { x("motion " + std::to_string(point.first) + " " + std::to_string(point.second)); }

class MenusEndToEnd : public ::testing::Test {
protected:
    MenusEndToEnd() {
        std::filesystem::create_directories(home / "data" / "quenda" / "logs");
        std::filesystem::create_directories(home / "run");
        quenda::http_testing::reuse_fixed_port(server);
        server.Get("/", [this](const httplib::Request&, httplib::Response& response) {
            ++page_loads;
            response.set_content(std::string(kPage), "text/html");
        });
        // The development server's port: a listen that fails (the port taken) ends the wait.
        serving = std::thread([this] {
            server.listen("127.0.0.1", 34256);
            listen_ended = true;
        });
        while (!server.is_running() && !listen_ended) std::this_thread::sleep_for(5ms);
    }
    ~MenusEndToEnd() override {
        server.stop();
        serving.join();
    }

    static quenda::testing::Xvfb& x_server() {
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quenda-no-bus", 1);
        ::unsetenv("GDK_SCALE");
        ::unsetenv("GDK_DPI_SCALE");
        ::unsetenv("GTK_THEME");
        return quenda::testing::Xvfb::shared({{"QA-1", 0, 0, 1920, 1080, true}});
    }

    static wm::WindowManager make_manager() {
        x_server();
        const quenda::testing::ScopedEnv backend{"QUENDA_WINDOW_BACKEND", nullptr};
        auto manager = wm::WindowManager::create(true, "0.16.0");
        if (!manager) base::fatal(manager.error().message());
        // The pages' messages read as the main process reads them.
        manager->use_page_message_reader(&read_page_request);
        return std::move(*manager);
    }

    // The runtime on its thread, taking its commands through the tap.
    rt::ThreadJoinHandle<void> start() {
        auto [initialized, initialization] = rt::oneshot::channel<base::Status>();
        MainRuntimeArgs args{
            .window_manager = manager.handle(),
            .store_manager = store_manager,
            .resource_manager = manager.resource_manager(),
            .ui = UiTarget::Dev,
            .command_sender = queued.first,
            .command_receiver = std::move(delivered.second),
            .shutdown = shutdown,
            .command_line = {},
            .service_executable = std::filesystem::path(QUENDA_EXECUTABLE),
        };
        auto thread = rt::spawn_thread(rt::ThreadOptions{.name = "main-runtime"},
                                       [args = std::move(args), initialized = std::move(initialized)]() mutable {
                                           run_main_runtime_thread(std::move(args), std::move(initialized));
                                       });
        if (!thread) base::fatal(thread.error().message());
        auto signal = rt::blocking_wait(std::move(initialization));
        EXPECT_TRUE(signal && *signal);
        return std::move(*thread);
    }

    // Every command on the queue is noted, then handed to the command actor.
    void run_tap() {
        while (!tap_stop) {
            auto next = queued.second.try_recv();
            if (!next) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            {
                const std::lock_guard lock(mutex);
                commands.push_back(*next);
            }
            (void)delivered.first.blocking_send(std::move(*next));
        }
    }

    // The first queued command of that name.
    std::optional<GenericCommand> queued_command(std::string_view name) {
        std::optional<GenericCommand> found;
        eventually([&] {
            const std::lock_guard lock(mutex);
            for (const auto& command : commands)
                if (store::command_name(command.kind) == name) found = command;
            return found.has_value();
        });
        return found;
    }

    // The page of the main window runs the script.
    void page_runs(const std::string& script) {
        json::Object message;
        message.insert("run", json::Value(script));
        manager.handle().post(wm::requests::SendIpcMessage{1, json::Value(std::move(message))});
    }

    quenda::testing::TempDir home;
    quenda::testing::ScopedEnv home_env{"HOME", home.path().c_str()};
    quenda::testing::ScopedEnv data_env{"XDG_DATA_HOME", (home / "data").c_str()};
    quenda::testing::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", (home / "run").c_str()};
    quenda::testing::ScopedEnv cache_env{"XDG_CACHE_HOME", (home / "cache").c_str()};
    quenda::testing::ScopedEnv config_env{"XDG_CONFIG_HOME", (home / "config").c_str()};
    // The development server's port is fixed: one test of any run on this machine at a time.
    quenda::testing::MachineLock port_lock{"port-34256"};
    httplib::Server server;
    std::atomic<bool> listen_ended = false;
    std::thread serving;
    wm::WindowManager manager = make_manager();
    store::StoreManager store_manager{store::testing::fixed_environment()};
    std::pair<CommandSender, CommandReceiver> queued = rt::mpsc::channel<GenericCommand>(actors::kCommandQueueCapacity);
    std::pair<CommandSender, CommandReceiver> delivered =
        rt::mpsc::channel<GenericCommand>(actors::kCommandQueueCapacity);
    rt::CancellationToken shutdown;
    std::atomic<bool> tap_stop = false;
    std::atomic<int> page_loads = 0;
    std::mutex mutex;
    std::vector<GenericCommand> commands;
};

TEST_F(MenusEndToEnd, ThePagesMenuOpensAtThePointerAndItsChoiceOrShortcutQueuesTheItemsCommand) {
    ASSERT_TRUE(server.is_running()) << "port 34256 of the development server is taken";
    std::thread tap([this] { run_tap(); });
    auto thread = start();
    auto events = manager.handle().subscribe_events();
    // The id of the next MenuClicked within the limit.
    const auto next_click = [&](std::chrono::milliseconds limit) -> std::optional<std::string> {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto next = events.try_recv();
            if (!next) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            if (const auto* menu = std::get_if<wm::events::MenuClicked>(&*next)) return menu->id;
        }
        return std::nullopt;
    };
    // The script runs beside the loop, which runs here; then the runtime ends, the loop last.
    const auto script = [&] {
        ASSERT_TRUE(queued_command("request.event.track"))
            << "the page never came: " << page_loads << " loads, main window " << x("find Quenda");
        const std::string main_window = x("find Quenda");
        ASSERT_NE(main_window, "-");

        // The pointer over the page, then the page asks for the menu: it opens there.
        int wx = 0;
        int wy = 0;
        int ww = 0;
        int wh = 0;
        ASSERT_EQ(std::sscanf(x("geometry " + main_window).c_str(), "%d %d %d %d", &wx, &wy, &ww, &wh), 4);
        const std::pair pointer{wx + ww / 3, wy + wh / 3};
        move_to(pointer);
        page_runs("q.ipc.send({ kind: { kind: 'request.menu.show' } })");
        ASSERT_TRUE(queued_command("request.menu.show"));
        const auto file = item_centre("File");
        ASSERT_TRUE(file) << "the menu never opened";
        // Its first item, File, is right under the pointer.
        EXPECT_GE(file->first, pointer.first);
        EXPECT_GE(file->second, pointer.second);
        EXPECT_LT(file->second - pointer.second, 40);

        // View opens under the pointer, then a click on Open Teleprompter.
        const auto view = item_centre("View");
        ASSERT_TRUE(view);
        move_to(*view);
        const auto teleprompter = item_centre("Open Teleprompter");
        ASSERT_TRUE(teleprompter) << "the View submenu never opened";
        move_to({view->first + 40, view->second});
        move_to(*teleprompter);
        std::this_thread::sleep_for(600ms);  // GTK takes a release this soon as the opening click's
        x("press 1");
        x("release 1");
        EXPECT_EQ(next_click(20s), std::optional<std::string>("open_teleprompter_view"));
        const auto opened = queued_command("request.teleprompter_window.open");
        ASSERT_TRUE(opened);
        EXPECT_FALSE(opened->scope);
        EXPECT_TRUE(eventually([&] {
            return store_manager.store()->blocking_read()->root.windows.teleprompter_window.has_value();
        })) << "the teleprompter window never opened";

        // A project on screen gives the menu Undo on Ctrl+Z; the page's shortcut is its click.
        GenericCommand project{.kind = K::AppActiveScreenUpdate{store::ActiveScreen::Project{"p"}}};
        ASSERT_TRUE(delivered.first.blocking_send(std::move(project)));
        std::optional<std::string> clicked;
        for (int attempt = 0; attempt < 100 && !clicked; ++attempt) {
            page_runs("window.ipc.postMessage(JSON.stringify({ type: 'control', message: { type: 'shortcut', ctrl: true,"
                      " shift: false, meta: false, alt: false, code: 'KeyZ' } }))");
            clicked = next_click(300ms);
        }
        ASSERT_EQ(clicked, std::optional<std::string>("undo"));
        const auto undo = queued_command("request.undo");
        ASSERT_TRUE(undo);
        EXPECT_EQ(undo->scope, std::optional<store::Scope>(store::ProjectScope{"p"}));
    };
    std::thread driver([&] {
        script();
        shutdown.cancel();
        (void)thread.join();
        tap_stop = true;
        manager.handle().exit();
    });
    EXPECT_EQ(manager.run(), 0);
    driver.join();
    tap.join();
}

}  // namespace
}  // namespace quenda::process::main::runtime

// The services the runtime starts run this program.
int main(int argc, char** argv) {
    if (const int child = service_rig::run_child(argc, argv); child >= 0) return child;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
