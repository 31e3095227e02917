// Windows with real WebKit web views under the test program's Xvfb: the test page (served
// from tests/data/ui through "quenda://app") tells the test what the bridge gave it, and the
// test reaches into the page through the manager's SendIpcMessage, as the core does. One web
// view serves most checks, to keep the web processes few.

#include "native_rig.hpp"

#include <quenda/execution_scope/execution_scope.hpp>
#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/testing/fuse_mount.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/piped_child.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/window/bridge.hpp>
#include <quenda/window/scaling_check.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace quenda::window::testing {
namespace {

using quenda::testing::LogCapture;

// Every text a page posted, with its window.
class PageMessages {
public:
    PageMessageReader reader() {
        return [this](WindowId window, std::string_view text) -> std::optional<PageRequest> {
            std::lock_guard lock(mutex_);
            texts_.emplace_back(window, std::string(text));
            // A command goes on as the page wrote it.
            auto parsed = json::parse(text);
            if (!parsed || !parsed->is_object()) return std::nullopt;
            const json::Value* type = parsed->find("type");
            const json::Value* message = parsed->find("message");
            if (!type || !message || !type->is_string()) return std::nullopt;
            if (type->as_string() == "ipc") return PageRequest{*message};
            // A size the page asks for goes back into the loop as its window's request.
            const json::Value* request = message->find("type");
            if (type->as_string() != "control" || !request || !request->is_string() || request->as_string() != "set-size")
                return std::nullopt;
            const json::Value* width = message->find("width");
            const json::Value* height = message->find("height");
            if (!width || !height || width->type() != json::Value::Type::Unsigned ||
                height->type() != json::Value::Type::Unsigned)
                return std::nullopt;
            return PageRequest{WindowRequest{requests::SetSize{static_cast<std::int32_t>(width->as_unsigned()),
                                                               static_cast<std::int32_t>(height->as_unsigned()), window}}};
        };
    }
    // The texts posted so far that contain `fragment`.
    std::vector<std::string> containing(std::string_view fragment) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [window, text] : texts_)
            if (text.find(fragment) != std::string::npos) out.push_back(text);
        return out;
    }
    // The windows whose pages posted a text containing `fragment`, in order.
    std::vector<WindowId> windows_posting(std::string_view fragment) const {
        std::lock_guard lock(mutex_);
        std::vector<WindowId> out;
        for (const auto& [window, text] : texts_)
            if (text.find(fragment) != std::string::npos) out.push_back(window);
        return out;
    }
    // The data of the test page's next report of that name, compact with sorted keys.
    std::optional<std::string> report(const std::string& name) {
        std::optional<std::string> found;
        eventually([&] {
            std::lock_guard lock(mutex_);
            std::size_t& from = cursors_[name];
            for (; from < texts_.size(); ++from) {
                auto parsed = json::parse(texts_[from].second);
                if (!parsed || !parsed->is_object()) continue;
                const json::Value* test = parsed->find("test");
                if (!test || !test->is_string() || test->as_string() != name) continue;
                const json::Value* data = parsed->find("data");
                found = data ? json::to_text(*data) : "null";
                ++from;
                return true;
            }
            return false;
        });
        return found;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<WindowId, std::string>> texts_;
    std::map<std::string, std::size_t> cursors_;
};

// Polls for a short while only: the caller tries again with a new move.
bool eventually_within(std::chrono::milliseconds limit, const std::function<bool()>& check) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return check();
}

std::string json_string(std::string_view text) { return json::to_text(json::Value(text)); }

// Runs the script in the page of the window and gives what it evaluated to.
std::optional<std::string> run(Driver& driver, PageMessages& pages, WindowId window, const std::string& script) {
    json::Object message;
    message.insert("run", json::Value(script));
    driver.post(requests::SendIpcMessage{window, json::Value(std::move(message))});
    return pages.report("ran");
}

// Polls a script in the page until it evaluates to `expected`.
bool page_turns(Driver& driver, PageMessages& pages, WindowId window, const std::string& script,
                const std::string& expected) {
    return eventually([&] { return run(driver, pages, window, script) == expected; });
}

class TagHandler : public ResourceHandler {
public:
    bool can_handle(const ResourceRequest& request) const override { return request.tag == "test"; }
    rt::Task<ResourceResult<ResourceResponse>> handle(ResourceRequest request) const override {
        std::string parts;
        for (const auto& part : request.parts) parts += (parts.empty() ? "" : "|") + part;
        ResourceResult<ResourceResponse> answer = ResourceResponse{"text/plain", ResourceBody{ResourceBody::Text{"parts:" + parts}}};
        co_return answer;
    }
};

// A page of the "resource" origin that speaks to the application as soon as it loads.
class ForeignPageHandler : public ResourceHandler {
public:
    bool can_handle(const ResourceRequest& request) const override { return request.tag == "foreign"; }
    rt::Task<ResourceResult<ResourceResponse>> handle(ResourceRequest) const override {
        ResourceResult<ResourceResponse> answer = ResourceResponse{
            "text/html", ResourceBody{ResourceBody::Text{
                             "<script>window.ipc.postMessage(JSON.stringify({test: 'foreign'}))</script>"}}};
        co_return answer;
    }
};

WindowOptions test_page_options(std::optional<std::string> root) {
    WindowOptions options;
    options.title = std::nullopt;
    options.root = std::move(root);
    options.size = LogicalSize{800, 600};
    options.content = WindowContent{WindowContent::UiDirectory{QUENDA_WEBVIEW_TEST_UI}};
    return options;
}

std::string machine() {
    utsname name{};
    ::uname(&name);
    return name.machine;
}

TEST(Webview, BridgePageCallsAndTheScheme) {
    NativeRig rig;
    PageMessages pages;
    rig.manager().use_page_message_reader(pages.reader());
    auto registered = rt::block_on(rig.manager().resource_manager().register_handler(std::make_shared<TagHandler>()));
    ASSERT_TRUE(registered);
    auto foreign = rt::block_on(rig.manager().resource_manager().register_handler(std::make_shared<ForeignPageHandler>()));
    ASSERT_TRUE(foreign);
    auto commands = rig.manager().handle().subscribe_page_messages();

    rig.drive([&](Driver& driver) {
        const WindowId window = driver.create(test_page_options("main"));
        ASSERT_NE(window, 0u);
        // Sent before the page exists: they wait, then reach its first listener in order.
        for (int n = 1; n <= 3; ++n) {
            json::Object message;
            message.insert("n", json::Value(n));
            driver.post(requests::SendIpcMessage{window, json::Value(std::move(message))});
        }

        auto ready = pages.report("ready");
        ASSERT_TRUE(ready);
        EXPECT_EQ(*ready, R"({"arch":)" + json_string(machine()) +
                              R"(,"ipcReady":true,"platform":"linux","root":"main","scope":)" +
                              json_string(execution_scope::to_text(execution_scope::execution_scope())) + R"(,"version":"0.16.0"})");
        EXPECT_EQ(pages.report("queued"), "3");
        for (int n = 1; n <= 3; ++n) EXPECT_EQ(pages.report("message"), R"({"n":)" + std::to_string(n) + "}");

        // A command of the page, with its window.
        run(driver, pages, window, "q.ipc.send({kind: 'request.undo'})");
        std::optional<IPCWebEvent> command;
        EXPECT_TRUE(eventually([&] {
            auto next = commands.try_recv();
            if (next) command = std::move(*next);
            return command.has_value();
        }));
        ASSERT_TRUE(command);
        EXPECT_EQ(command->window, window);
        EXPECT_EQ(json::to_text(command->payload.command), R"({"kind":"request.undo"})");

        // Compact, keys in order, non-finite numbers as null.
        json::Object odd;
        odd.insert("b", json::Value(1));
        odd.insert("a", json::Value(std::nan("")));
        odd.insert("c", json::Value(std::string("x\"y")));
        driver.post(requests::SendIpcMessage{std::nullopt, json::Value(std::move(odd))});
        EXPECT_EQ(pages.report("message"), R"({"a":null,"b":1,"c":"x\"y"})");

        // Resource addresses, and a fetch of one from the "app" origin reaching the handler.
        EXPECT_EQ(run(driver, pages, window, "q.resource.getUrl()"), json_string("throw:Tag is required"));
        EXPECT_EQ(run(driver, pages, window, "q.resource.getUrl('test', 'a b', {x: 1})"),
                  json_string("quenda://resource/test/a%20b?x=1"));
        run(driver, pages, window,
            "fetch(q.resource.getUrl('test', ['a b', 'c'], {x: 1})).then(r => r.text()).then(t => post('fetched', t), "
            "e => post('fetched', String(e)))");
        EXPECT_EQ(pages.report("fetched"), json_string("parts:a%20b|c"));
        run(driver, pages, window, "fetch('main.js').then(r => post('type', r.headers.get('content-type')))");
        EXPECT_EQ(pages.report("type"), json_string("application/javascript; charset=utf-8"));

        // A fit container of 600 x 900 asks for 500 x 801.
        run(driver, pages, window,
            "const fit = document.getElementById('fit'); fit.style.width = '600px'; fit.style.height = '900px';"
            "q.window.registerFitContainer(fit)");
        EXPECT_TRUE(eventually([&] {
            return !pages.containing(R"({"type":"control","message":{"type":"set-size","width":500,"height":801}})").empty();
        }));
        // The request reaches the loop as the window's SetSize.
        EXPECT_TRUE(eventually([&] {
            std::string left, top, width, height;
            std::istringstream(x("geometry " + Driver::xid())) >> left >> top >> width >> height;
            return width == "500" && height == "801";
        })) << x("geometry " + Driver::xid());

        // The last view gone: one empty update, then the timer stops.
        run(driver, pages, window, "q.view.register('cam', document.getElementById('view'), {sizingMode: 'cover'})");
        EXPECT_TRUE(eventually([&] { return !pages.containing(R"("channel":"cam")").empty(); }));
        EXPECT_NE(pages.containing(R"("channel":"cam")").front().find(R"("sizing_mode":"contain")"), std::string::npos);
        run(driver, pages, window, "q.view.unregister('cam')");
        EXPECT_TRUE(eventually([&] { return !pages.containing(R"("updates":[])").empty(); }));
        run(driver, pages, window, "new Promise(r => setTimeout(r, 200)).then(() => post('waited', 1))");
        EXPECT_EQ(pages.report("waited"), "1");
        EXPECT_EQ(pages.containing(R"("updates":[])").size(), 1u);

        // A dark theme through the XSETTINGS puts the page's body in the dark.
        EXPECT_EQ(run(driver, pages, window, "document.body.classList.contains('dark')"), "false");
        x("xsettings 1 Adwaita-dark");
        EXPECT_TRUE(page_turns(driver, pages, window, "document.body.classList.contains('dark')", "true"));
        x("xsettings 1 Adwaita");
        EXPECT_TRUE(page_turns(driver, pages, window, "document.body.classList.contains('dark')", "false"));

        // Ctrl+S released over the focused page.
        run(driver, pages, window, "q.shortcut.register()");
        x("focus " + Driver::xid());
        constexpr int kControlLeft = 37;
        constexpr int kKeyS = 39;
        x("keydown " + std::to_string(kControlLeft));
        x("key " + std::to_string(kKeyS));
        x("keyup " + std::to_string(kControlLeft));
        EXPECT_TRUE(eventually([&] {
            return !pages
                        .containing(R"({"type":"control","message":{"type":"shortcut","ctrl":true,"shift":false,)"
                                    R"("meta":false,"alt":false,"code":"KeyS"}})")
                        .empty();
        }));

        // Sent away to a page of another origin, the view stays where it is, and a frame of
        // that origin is never loaded.
        LogCapture logs;
        run(driver, pages, window, "location.href = 'quenda://resource/foreign/page'; 0");
        EXPECT_TRUE(eventually([&] {
            return !logs.matching("Refusing a navigation to another origin: quenda://resource").empty();
        }));
        run(driver, pages, window,
            "const frame = document.createElement('iframe'); frame.src = 'quenda://resource/foreign/frame';"
            "document.body.appendChild(frame); 0");
        EXPECT_TRUE(eventually([&] {
            return logs.matching("Refusing a navigation to another origin: quenda://resource").size() == 2;
        }));
        EXPECT_EQ(run(driver, pages, window, "location.href"), json_string("quenda://app/index.html"));
        EXPECT_TRUE(pages.containing(R"({"test":"foreign"})").empty());
    });
}

// WebKit's processes among this program's children: its web processes and its network process
// ("WebKitWebProcess" and "WebKitNetworkProcess", as the kernel shortens them), or its web
// processes alone.
std::set<pid_t> webkit_processes(bool network_too = true) {
    std::set<pid_t> found;
    for (const auto& thread : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream list(thread.path() / "children");
        for (pid_t pid = 0; list >> pid;) {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name.starts_with("WebKitWebProces") || (network_too && name.starts_with("WebKitNetworkPr")))
                found.insert(pid);
        }
    }
    return found;
}
std::set<pid_t> web_processes() { return webkit_processes(false); }

// Those started since `before` was taken.
std::set<pid_t> started_since(const std::set<pid_t>& before) {
    std::set<pid_t> started;
    std::ranges::set_difference(webkit_processes(), before, std::inserter(started, started.end()));
    return started;
}

// Three messages to each window (the test page hears its messages once three have come): each
// comes back from that window's page alone.
void expect_own_echoes(Driver& driver, PageMessages& pages, const std::vector<std::pair<WindowId, std::string>>& windows) {
    for (const auto& [window, to] : windows) {
        for (int n = 1; n <= 3; ++n) {
            json::Object message;
            message.insert("to", json::Value(std::string_view(to)));
            driver.post(requests::SendIpcMessage{window, json::Value(std::move(message))});
        }
    }
    for (const auto& [window, to] : windows) {
        const std::string echo = R"("data":{"to":")" + to + R"("})";
        EXPECT_TRUE(eventually([&] { return pages.windows_posting(echo).size() >= 3; })) << to;
        EXPECT_EQ(pages.windows_posting(echo), std::vector<WindowId>(3, window)) << to;
    }
}

// A window opened while another is open forks no process from this one (which by then may hold
// the user's files): its page runs in the web process already running. Each page keeps its own
// scripts and its own bridge, and the first window's end leaves the others working.
TEST(Webview, LaterWindowsRunInTheWebProcessOfAWindowStillOpen) {
    NativeRig rig;
    PageMessages pages;
    rig.manager().use_page_message_reader(pages.reader());
    rig.drive([&](Driver& driver) {
        const WindowId main = driver.create(test_page_options("main"));
        ASSERT_NE(main, 0u);
        ASSERT_TRUE(pages.report("ready"));
        const std::set<pid_t> running = webkit_processes();
        ASSERT_FALSE(running.empty());

        // Made as the recorder's is: hidden, floating and clear.
        WindowOptions floating = test_page_options("recorder");
        floating.visible = false;
        floating.floating = true;
        floating.transparent = true;
        const WindowId recorder = driver.create(std::move(floating));
        ASSERT_NE(recorder, 0u);
        ASSERT_TRUE(pages.report("ready"));
        EXPECT_EQ(started_since(running), std::set<pid_t>{});

        driver.post(requests::Close{main});
        ASSERT_TRUE(driver.wait_for_event<events::WindowClosed>([&](const auto& e) { return e.window == main; }));
        const WindowId third = driver.create(test_page_options("third"));
        ASSERT_NE(third, 0u);
        ASSERT_TRUE(pages.report("ready"));
        EXPECT_EQ(started_since(running), std::set<pid_t>{});

        // Each page ran its own window's scripts, and each window's messages reach its page
        // alone and come back to its own handler.
        for (const auto& [window, root] : {std::pair{main, "main"}, {recorder, "recorder"}, {third, "third"}}) {
            const std::string ready = std::string(R"("root":")") + root + '"';
            EXPECT_EQ(pages.windows_posting(ready), std::vector<WindowId>{window}) << root;
        }
        expect_own_echoes(driver, pages, {{recorder, "recorder"}, {third, "third"}});
    });
}

// Runs the step on the loop's thread; false when the loop did not run it within 20 s.
bool on_loop(std::function<void()> step) {
    struct Ask {
        std::function<void()> step;
        std::promise<void> done;
    };
    auto ask = std::make_shared<Ask>(Ask{std::move(step), {}});
    auto done = ask->done.get_future();
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto& ask = **static_cast<std::shared_ptr<Ask>*>(data);
            ask.step();
            ask.done.set_value();
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Ask>(ask), [](gpointer data) { delete static_cast<std::shared_ptr<Ask>*>(data); });
    return done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

// Whether GTK holds a window of that title, as the loop's thread sees it now.
bool gtk_holds_window(const std::string& title) {
    auto held = std::make_shared<bool>(true);
    const bool asked = on_loop([title, held] {
        *held = false;
        GList* windows = gtk_window_list_toplevels();
        for (GList* window = windows; window != nullptr; window = window->next) {
            const gchar* named = gtk_window_get_title(GTK_WINDOW(window->data));
            *held = *held || (named != nullptr && title == named);
        }
        g_list_free(windows);
    });
    return !asked || *held;
}

// A window whose X window another client destroyed (which GTK takes as the window's end) costs
// nothing else: the errors WebKit, cairo and GTK meet about the window as it goes (each would end
// this program under GDK's own handling) are let pass with one warning, the window's owner hears
// of its end, and later windows go to the web process of a window still open: the next one forks
// none, and its page loads.
TEST(Webview, AWindowDestroyedByAnotherClientLeavesLaterOnesToTheSharedWebProcess) {
    NativeRig rig;
    PageMessages pages;
    rig.manager().use_page_message_reader(pages.reader());
    rig.drive([&](Driver& driver) {
        WindowOptions first = test_page_options("main");
        first.title = "DestroyedElsewhere";
        const WindowId main = driver.create(std::move(first));
        ASSERT_NE(main, 0u);
        ASSERT_TRUE(pages.report("ready"));
        ASSERT_NE(driver.create(test_page_options("recorder")), 0u);
        ASSERT_TRUE(pages.report("ready"));
        const std::set<pid_t> running = webkit_processes();

        LogCapture logs;
        const std::string destroyed = Driver::xid("DestroyedElsewhere");
        x("close " + destroyed);
        ASSERT_TRUE(eventually([] { return !gtk_holds_window("DestroyedElsewhere"); }))
            << "GTK kept the window whose X window another client destroyed";
        // Its owner hears of it as of the window manager's close, then as of the window's close.
        EXPECT_EQ(driver.wait_for_event<events::CloseWindowRequested>(), (events::CloseWindowRequested{main}));
        EXPECT_EQ(driver.wait_for_event<events::WindowClosed>(), (events::WindowClosed{main}));
        const auto warned = logs.matching("Another X client destroyed");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].level, log::Level::Warn);
        std::ostringstream expected;
        expected << "Another X client destroyed the window 0x" << std::hex << std::stoul(destroyed)
                 << ": the errors its requests meet are let pass";
        EXPECT_EQ(warned[0].text, expected.str());
        const WindowId third = driver.create(test_page_options("third"));
        ASSERT_NE(third, 0u);
        EXPECT_TRUE(pages.report("ready")) << "the page of the window opened after the destroy never loaded";
        EXPECT_EQ(pages.windows_posting(R"("root":"third")"), std::vector<WindowId>{third});
        EXPECT_EQ(started_since(running), std::set<pid_t>{});
    });
}

// A crash of the web process that every window shares blanks none for good: each page loads
// again, the pages run in one new web process again, the crash is logged once, and each window's
// messages come back from its own page alone. A process that keeps ending is not started for good.
TEST(Webview, EveryWindowComesBackAfterTheWebProcessCrashed) {
    NativeRig rig;
    PageMessages pages;
    rig.manager().use_page_message_reader(pages.reader());
    rig.drive([&](Driver& driver) {
        const WindowId main = driver.create(test_page_options("main"));
        ASSERT_NE(main, 0u);
        ASSERT_TRUE(pages.report("ready"));
        const WindowId recorder = driver.create(test_page_options("recorder"));
        ASSERT_NE(recorder, 0u);
        ASSERT_TRUE(pages.report("ready"));
        const std::set<pid_t> crashed = web_processes();
        ASSERT_EQ(crashed.size(), 1u) << "the two windows do not share one web process";

        LogCapture logs;
        ASSERT_TRUE(driver.settle());
        ASSERT_EQ(::kill(*crashed.begin(), SIGKILL), 0);
        ASSERT_TRUE(pages.report("ready")) << "no page loaded again";
        ASSERT_TRUE(pages.report("ready")) << "one page did not load again";
        // Each new page holds nothing of the state yet: its owner is asked for it, as when a
        // page asks, once for each window.
        std::multiset<WindowId> asked;
        for (int k = 0; k < 2; ++k)
            if (const auto stale = driver.wait_for_event<events::StaleSnapshot>([](const auto& e) { return e.window < 1000000; }))
                asked.insert(stale->window);
        EXPECT_EQ(asked, (std::multiset<WindowId>{main, recorder}));
        for (const auto& [window, root] : {std::pair{main, "main"}, {recorder, "recorder"}}) {
            const std::string ready = std::string(R"("root":")") + root + '"';
            EXPECT_EQ(pages.windows_posting(ready), std::vector<WindowId>(2, window)) << root;
        }
        expect_own_echoes(driver, pages, {{main, "main"}, {recorder, "recorder"}});
        const auto lines = logs.matching("The web process");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, log::Level::Error);
        EXPECT_EQ(lines[0].text, "The web process crashed: loading 2 pages again");
        std::set<pid_t> ended = crashed;
        const auto new_processes = [&] {
            std::set<pid_t> started;
            std::ranges::set_difference(web_processes(), ended, std::inserter(started, started.end()));
            return started;
        };
        ASSERT_EQ(new_processes().size(), 1u);

        // A process that ends again and again: the pages are loaded again three times within a
        // short span, then left blank, and no web process is started for them any more.
        for (int end = 2; end <= 4; ++end) {
            const std::set<pid_t> running = new_processes();
            ASSERT_EQ(running.size(), 1u) << end;
            ended.insert(*running.begin());
            ASSERT_EQ(::kill(*running.begin(), SIGKILL), 0);
            if (end == 4) break;
            ASSERT_TRUE(pages.report("ready")) << end;
            ASSERT_TRUE(pages.report("ready")) << end;
        }
        ASSERT_TRUE(eventually([&] { return !logs.matching("left blank").empty(); }))
            << "the pages of a web process that kept ending were never left blank";
        EXPECT_EQ(logs.matching("left blank").front().text,
                  "The web process crashed: 2 pages left blank, having ended 4 times within 60 s");
        EXPECT_EQ(new_processes(), std::set<pid_t>{});
        EXPECT_EQ(pages.windows_posting(R"("root":"main")").size(), 4u);
    });
}

// A window opened while this process holds a file open on a drive that stopped answering, as
// the program holds a project's database: its page loads all the same, since no process forked
// from this one has to close that file before its exec.
TEST(Webview, AWindowOpensWhileAFileIsOpenOnADriveThatStoppedAnswering) {
    using quenda::testing::FuseMount;
    quenda::testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / "share");
    std::ofstream(dir.path() / "share" / "project.db") << "data";
    auto mounted = FuseMount::mount(FuseMount::Kind::Passthrough, dir.path() / "share", dir.path() / "drive");
    if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
    FuseMount& drive = std::get<FuseMount>(mounted);
    NativeRig rig;
    PageMessages pages;
    rig.manager().use_page_message_reader(pages.reader());
    rig.drive([&](Driver& driver) {
        ASSERT_NE(driver.create(test_page_options("main")), 0u);
        ASSERT_TRUE(pages.report("ready"));
        // Whatever happens below, the drive answers again before the file's close, which would
        // wait on it.
        struct HeldFile {
            FuseMount& drive;
            int fd;
            ~HeldFile() {
                drive.release();
                if (fd >= 0) ::close(fd);
            }
        };
        const HeldFile held{drive, ::open((drive / "project.db").c_str(), O_RDWR | O_CLOEXEC)};
        ASSERT_GE(held.fd, 0);
        drive.hold();
        ASSERT_NE(driver.create(test_page_options("recorder")), 0u);
        EXPECT_TRUE(pages.report("ready")) << "the page of the window opened while the drive holds never loaded";
    });
}

// The page's reads of the files served below, as the program reads its medias: each a call about
// the file's folder on the resource manager's runtime, waited for on WebKit's reading thread. The
// second read of a held file waits at the gate until the test has held its drive, so that the
// hold comes mid-read.
struct ServedReads {
    std::mutex mutex;
    std::condition_variable gate;
    bool gate_open = false;
    std::size_t opened = 0;
    std::size_t at_gate = 0;
    // The streams' descriptors, closed once the drive answers: WebKit lets go of a stream on its
    // loop's thread, where a close that the drive holds would stop the loop.
    std::vector<base::UniqueFd> closed;

    void wait_at_gate() {
        std::unique_lock lock(mutex);
        ++at_gate;
        gate.wait(lock, [&] { return gate_open; });
    }
    void open_gate() {
        {
            const std::lock_guard lock(mutex);
            gate_open = true;
        }
        gate.notify_all();
    }
    void keep(base::UniqueFd fd) {
        const std::lock_guard lock(mutex);
        closed.push_back(std::move(fd));
    }
    std::pair<std::size_t, std::size_t> counts() {
        const std::lock_guard lock(mutex);
        return {opened, at_gate};
    }
};

rt::Task<base::Result<std::string>> read_in_folder(std::filesystem::path folder, FileStream::ReadStep step) {
    auto calling = folder_calls::call<std::string>(std::move(folder), std::move(step));
    co_return co_await std::move(calling);
}

// "served/held/<n>" and "served/working/<n>": the held drive's file or the working one's.
class ServedFileHandler : public ResourceHandler {
public:
    ServedFileHandler(std::filesystem::path held, std::filesystem::path working, std::shared_ptr<ServedReads> reads)
        : held_(std::move(held)), working_(std::move(working)), reads_(std::move(reads)) {}
    bool can_handle(const ResourceRequest& request) const override {
        return request.tag == "served" && !request.parts.empty();
    }
    rt::Task<ResourceResult<ResourceResponse>> handle(ResourceRequest request) const override {
        const bool held = request.parts.front() == "held";
        const std::filesystem::path& file = held ? held_ : working_;
        std::shared_ptr<ServedReads> gated = held ? reads_ : nullptr;
        auto reads = std::make_shared<std::atomic<std::size_t>>(0);
        FileStream::Reader reader = [runtime = rt::Handle::current(), folder = file.parent_path(), gated,
                                     reads](FileStream::ReadStep step) -> base::Result<std::string> {
            if (gated && ++*reads == 2) gated->wait_at_gate();
            auto joined = runtime.spawn(read_in_folder(folder, std::move(step))).blocking_join();
            if (!joined) return base::fail(joined.error().message());
            return std::move(*joined);
        };
        FileStream::Closer closer = [reads = reads_](base::UniqueFd fd) { reads->keep(std::move(fd)); };
        auto stream = FileStream::open(file, std::move(closer), std::move(reader));
        if (!stream) co_return std::unexpected(ResourceError::other(std::move(stream.error())));
        if (gated) {
            const std::lock_guard lock(gated->mutex);
            ++gated->opened;
        }
        co_return ResourceResponse{"application/octet-stream", ResourceBody{ResourceBody::File{file, std::move(*stream)}}};
    }

private:
    std::filesystem::path held_;
    std::filesystem::path working_;
    std::shared_ptr<ServedReads> reads_;
};

// The names of this process's threads that wait now in a read of `file`.
std::vector<std::string> threads_reading(const std::filesystem::path& file) {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream call(task.path() / "syscall");
        long number = -1;
        std::string fd;
        if (!(call >> number >> fd) || number != SYS_read) continue;
        std::error_code ec;
        if (std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(std::stol(fd, nullptr, 16)), ec) != file)
            continue;
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

// More of the page's loads than GIO's pool starts with threads read a file whose drive stops
// answering mid-read: each of them fails within the bound, and their threads go back to the pool,
// so that a file on a working drive is served afterwards.
TEST(WebviewServedFiles, ReadsThatTheirDriveHoldsFailAndHoldNoThreadOfThePage) {
    constexpr std::size_t kHeld = 64;
    using quenda::testing::FuseMount;
    quenda::testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / "share");
    std::filesystem::create_directories(dir.path() / "working");
    {
        // Far more than the drive reads ahead of the page.
        std::ofstream held(dir.path() / "share" / "held.mp4", std::ios::binary);
        const std::string block(1 << 20, 'h');
        for (int n = 0; n < 32; ++n) held << block;
        std::ofstream(dir.path() / "working" / "clip.mp4", std::ios::binary) << std::string(300000, 'w');
    }
    auto mounted = FuseMount::mount_holdable(dir.path() / "share", dir.path() / "drive");
    if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
    FuseMount& drive = std::get<FuseMount>(mounted);
    const std::filesystem::path held_file = std::filesystem::canonical(drive / "held.mp4");
    auto reads = std::make_shared<ServedReads>();
    NativeRig rig;
    PageMessages pages;
    rig.manager().use_page_message_reader(pages.reader());
    auto registered = rt::block_on(rig.manager().resource_manager().register_handler(
        std::make_shared<ServedFileHandler>(drive / "held.mp4", dir.path() / "working" / "clip.mp4", reads)));
    ASSERT_TRUE(registered);
    rig.drive([&](Driver& driver) {
        const WindowId window = driver.create(test_page_options("main"));
        ASSERT_NE(window, 0u);
        ASSERT_TRUE(pages.report("ready"));
        // The page takes the test's scripts once three messages have come.
        for (int n = 1; n <= 3; ++n) driver.post(requests::SendIpcMessage{window, json::Value(n)});
        ASSERT_EQ(pages.report("queued"), "3");
        // Whatever happens below, the drive answers and the gate opens before the page ends.
        struct Released {
            FuseMount& drive;
            ServedReads& reads;
            ~Released() {
                drive.release();
                reads.open_gate();
                const std::lock_guard lock(reads.mutex);
                reads.closed.clear();
            }
        } const released{drive, *reads};

        run(driver, pages, window,
            "Promise.all(Array.from({length: " + std::to_string(kHeld) +
                "}, (_, n) => fetch(q.resource.getUrl('served', ['held', String(n)]))"
                ".then(r => r.arrayBuffer()).then(() => 'read', () => 'failed')))"
                ".then(ends => post('held', ends.filter(end => end === 'failed').length)); 0");
        ASSERT_TRUE(eventually([&] {
            const auto [opened, at_gate] = reads->counts();
            return opened == kHeld && at_gate >= 4;
        })) << "the page's loads did not reach their second reads: " << reads->counts().first << " opened, "
            << reads->counts().second << " at the gate";
        drive.hold();
        reads->open_gate();
        EXPECT_EQ(pages.report("held"), std::to_string(kHeld)) << "the held reads did not all fail";
        // The one read that the drive holds is left to a folder call's thread.
        EXPECT_EQ(threads_reading(held_file), std::vector<std::string>{"folder-call"});

        run(driver, pages, window,
            "fetch(q.resource.getUrl('served', ['working', '0'])).then(r => r.arrayBuffer())"
            ".then(body => post('working', body.byteLength), e => post('working', String(e))); 0");
        EXPECT_EQ(pages.report("working"), "300000") << "the working drive's file was not served";
    });
}

TEST(Webview, WindowWithoutRootAndAFileDrop) {
    NativeRig rig;
    PageMessages pages;
    rig.manager().use_page_message_reader(pages.reader());
    quenda::testing::TempDir dir;
    rig.drive([&](Driver& driver) {
        WindowOptions options = test_page_options(std::nullopt);
        options.size = LogicalSize{1920, 1080};
        const WindowId window = driver.create(options);
        ASSERT_NE(window, 0u);
        auto ready = pages.report("ready");
        ASSERT_TRUE(ready);
        EXPECT_NE(ready->find(R"("root":"###ROOT###")"), std::string::npos) << *ready;
        for (int n = 1; n <= 3; ++n) driver.post(requests::SendIpcMessage{window, json::Value(n)});
        EXPECT_EQ(pages.report("queued"), "3");

        // A command of the page while nothing follows the page's commands: one line, no more.
        {
            LogCapture logs;
            run(driver, pages, window, "q.ipc.send({kind: 'request.undo'})");
            EXPECT_TRUE(eventually([&] { return !logs.matching("Failed to send IPC message: ").empty(); }));
            const auto lines = logs.matching("Failed to send IPC message: ");
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].target, kIpcTarget);
            EXPECT_EQ(lines[0].level, log::Level::Error);
        }

        int left = 0;
        int top = 0;
        std::istringstream(x("geometry " + Driver::xid())) >> left >> top;
        // The source program on the second monitor, dropped at the middle of the first.
        const std::string path = (dir.path() / "clip one.mp4").string();
        quenda::testing::PipedChild source({QUENDA_DRAG_SOURCE, "files", "2000", "100", path});
        ASSERT_EQ(source.read_line(), "ready") << source.err();
        x("motion 2050 150");
        x("press 1");
        for (int step = 1; step <= 4; ++step)
            x("motion " + std::to_string(2050 + 10 * step) + " " + std::to_string(150 + 10 * step));
        EXPECT_EQ(source.read_line(), "begin") << source.err();
        // Over the page until it has the files, then released at the middle of the window.
        const int middle_x = left + 960;
        const int middle_y = top + 540;
        bool over = false;
        for (int step = 0; step < 200 && !over; ++step) {
            x("motion " + std::to_string(middle_x - 40 + step % 20) + " " + std::to_string(middle_y));
            over = eventually_within(std::chrono::milliseconds(50), [&] {
                return !pages.containing(R"("test":"dragenter")").empty();
            });
        }
        EXPECT_TRUE(over);
        // A drop is where the last position the source passed on put it. The source passes on
        // a move only once the page has answered the one before, so a move may go unheard:
        // one pixel short of the middle, heard as the page's last, then the middle, heard as
        // its last, and no move after it; any step unheard is tried again.
        auto overs = [&] { return pages.containing(R"("test":"over")"); };
        auto last_heard = [&](std::size_t heard, bool at_middle) {
            const auto texts = overs();
            return texts.size() > heard &&
                   (texts.back().find(R"("x":0.5,"y":0.5})") != std::string::npos) == at_middle;
        };
        bool middle = false;
        for (int step = 0; step < 100 && !middle; ++step) {
            std::size_t heard = overs().size();
            x("motion " + std::to_string(middle_x - 1) + " " + std::to_string(middle_y));
            if (!eventually_within(std::chrono::milliseconds(200), [&] { return last_heard(heard, false); })) continue;
            heard = overs().size();
            x("motion " + std::to_string(middle_x) + " " + std::to_string(middle_y));
            middle = eventually_within(std::chrono::milliseconds(200), [&] { return last_heard(heard, true); });
        }
        EXPECT_TRUE(middle);
        x("release 1");
        EXPECT_EQ(source.read_line(), "end") << source.err();
        source.close_stdin();
        (void)source.wait();

        auto entered = pages.report("dragenter");
        ASSERT_TRUE(entered);
        EXPECT_NE(entered->find(R"("files":[)" + json_string(path) + "]"), std::string::npos) << *entered;
        EXPECT_EQ(pages.report("drop"), R"({"files":[)" + json_string(path) + R"(],"x":0.5,"y":0.5})");
    });
}

// ------------------------------------------------------------------ without a page

TEST(WebviewCalls, DragEventScripts) {
    const DragDropEvent enter{DragDropEvent::Enter{{"/a/b c.mp4", "/d\"e"}, 960, 540}};
    EXPECT_EQ(drag_event_script(enter, 1920, 1080),
              R"(window.quenda.fileDragDrop.onDragEnter(0.5, 0.5, ["/a/b c.mp4","/d\"e"]))");
    EXPECT_EQ(drag_event_script(DragDropEvent{DragDropEvent::Over{480, 0}}, 1920, 1080),
              "window.quenda.fileDragDrop.onDragOver(0.25, 0)");
    // No client area: ratios of 0.
    EXPECT_EQ(drag_event_script(DragDropEvent{DragDropEvent::Drop{{"/x"}, 10, 10}}, 0, 0),
              R"(window.quenda.fileDragDrop.onDrop(0, 0, ["/x"]))");
    EXPECT_EQ(drag_event_script(DragDropEvent{DragDropEvent::Leave{}}, 1, 1), "window.quenda.fileDragDrop.onDragLeave()");
    auto bad = drag_event_script(DragDropEvent{DragDropEvent::Drop{{std::string("/bad\xff")}, 1, 1}}, 2, 2);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");
}

TEST(WebviewCalls, PlaceholdersAreFilledInOrderAndEscaped) {
    const std::string script = initialization_script(true, std::string("a\"b"), "1.2.3");
    EXPECT_NE(script.find(R"(const QUENDA_PLATFORM = "linux";)"), std::string::npos);
    EXPECT_NE(script.find("const QUENDA_ARCH = \"" + machine() + "\";"), std::string::npos);
    EXPECT_NE(script.find(R"(const QUENDA_ROOT = "a\"b";)"), std::string::npos);
    EXPECT_NE(script.find(R"(const QUENDA_VERSION = "1.2.3";)"), std::string::npos);
    EXPECT_NE(script.find(R"(const QUENDA_INITIAL_THEME = "dark";)"), std::string::npos);
    EXPECT_EQ(script.find("###"), std::string::npos);
    EXPECT_NE(initialization_script(false, std::nullopt, "1").find(R"(const QUENDA_ROOT = "###ROOT###";)"),
              std::string::npos);
}

// Requests posted by the scale check, as the loop would receive them.
class RecordingSink : public detail::RequestSink {
public:
    std::expected<void, LoopClosed> push(TimedWindowRequest request) override {
        requests.push_back(std::move(request));
        return {};
    }
    bool closed() const override { return false; }
    std::vector<TimedWindowRequest> requests;
};

TEST(WebviewCalls, ScaleCheckAnswers) {
    struct Case {
        std::string answer;
        bool workaround;
        bool parse_error;
    };
    const std::vector<Case> cases = {
        {"1270", false, false}, {"1290", false, false}, {"1291", true, false}, {"1269", true, false}, {"abc", false, true}};
    EXPECT_EQ(expected_page_width(1600, 1.25), 1280);
    for (const auto& c : cases) {
        LogCapture logs;
        auto sink = std::make_shared<RecordingSink>();
        finish_scaling_check(c.answer, ScalingCheck{ScalingReplyTo{EventLoopProxy(sink), 7}, 1.25, 1280});
        ASSERT_EQ(sink->requests.size(), c.workaround ? 1u : 0u) << c.answer;
        if (c.workaround) {
            auto* workaround = std::get_if<requests::WebviewResizeWorkaround>(&sink->requests[0].request);
            ASSERT_NE(workaround, nullptr);
            EXPECT_EQ(workaround->window, 7u);
        }
        EXPECT_EQ(logs.contains(log::Level::Error, kWindowTarget,
                                "Failed to parse inner width for webview resize workaround: " + c.answer),
                  c.parse_error)
            << c.answer;
    }
}

}  // namespace
}  // namespace quenda::window::testing
