// Web views of the window manager under the program's Xvfb, each beside bare WebKitGTK doing
// the same in the same process on the same loop:
// - a window created until its page's first message;
// - the round trip of a 1 KB patch: SendIpcMessage, the page's echo, the IPCWebEvent
//   subscriber (median and 99th percentile over 2,000), beside an evaluation that posts the
//   same text to a script-message handler;
// - 10,000 patch deliveries counted by the page, beside 10,000 empty evaluations.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <quenda/json/json.hpp>
#include <quenda/testing/xvfb.hpp>
#include <quenda/window/manager.hpp>
#include <quenda/window_system/event_loop.hpp>

// Runs web view measurements on a real window loop and, in each of them, repeats the same work on
// a bare WebKitGTK view for comparison. The benchmark's thread starts the manager and is then held
// by its loop, while a driver thread issues the work, reads the clock and waits. Pages answer on
// the loop's thread, and their texts reach the driver through one inbox per side. A page must have
// reported "ready" before anything is sent to it, and GTK calls from the driver go through the
// loop's dispatcher.
extern "C" const char* __lsan_default_suppressions();
// LeakSanitizer looks this hook up by its unmangled name, hence the C linkage. Each "leak:" line
// drops leak reports whose stack passes through the named library, so allocations kept by the
// toolkit do not fail a sanitized run.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libglib-2.0.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libwebkit2gtk-4.1.so\n";
}

namespace {

using namespace quenda;
using Clock = std::chrono::steady_clock;

constexpr int kRoundTrips = 2000;
constexpr int kDeliveries = 10000;

// Plain string messages ("ready", "counted") end in the page inbox, while an object without a
// count goes back as a page request. An object with a count is only tallied, and the tally returns
// to zero on reaching it, so the next batch starts afresh. "ready" is posted after the listener is
// added, so a message sent after it finds the listener in place.
constexpr const char* kPage = R"(<!doctype html><html><body><script>
let count = 0;
const echo = (m) => {
  if (m && m.count) { if (++count === m.count) { count = 0; window.ipc.postMessage(JSON.stringify({type: 'ipc', message: 'counted'})); } return; }
  window.quenda.ipc.send(m);
};
window.quenda.ipc.addMessageListener(echo);
window.ipc.postMessage(JSON.stringify({type: 'ipc', message: 'ready'}));
</script></body></html>)";

constexpr const char* kBarePage = R"(<!doctype html><html><body><script>
window.webkit.messageHandlers.echo.postMessage('ready');
</script></body></html>)";

// Texts that reached one side, for the driver thread to wait on.
class Inbox {
public:
    void put(std::string text) {
        std::lock_guard lock(mutex_);
        texts_.push_back(std::move(text));
        ready_.notify_all();
    }
    // Texts come out in arrival order. The predicate covers a text that arrived before the call as
    // well as spurious wake-ups. After 30 seconds without one the result is empty, which callers
    // comparing it with an expected word treat as a failure.
    std::optional<std::string> take() {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, std::chrono::seconds(30), [&] { return !texts_.empty(); })) return std::nullopt;
        std::string text = std::move(texts_.front());
        texts_.erase(texts_.begin());
        return text;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::string> texts_;
};

// Eight records of roughly 130 characters each, 100 of them filler, give the 1 KB. Sequence
// numbers do not repeat between patches: n = 3 yields 24 to 31.
json::Value patch_of_about_1kb(int n) {
    json::Object patch;
    patch.insert("kind", json::Value("StorePatch"));
    json::Value::Array records;
    for (int i = 0; i < 8; ++i) {
        json::Object record;
        record.insert("sequence", json::Value(n * 8 + i));
        record.insert("patch", json::Value(std::string(100, 'x')));
        records.emplace_back(std::move(record));
    }
    patch.insert("records", json::Value(std::move(records)));
    return json::Value(std::move(patch));
}

// Takes its own copy, so sorting leaves the caller's samples in order. The result is a measured
// sample, not an interpolation: for 2,000 values, 0.5 picks index 1000 and 0.99 picks index 1980.
// The clamp keeps p = 1 on the last element. At least one value is required.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// The bare side on the loop's thread: a window with a web view whose "echo" handler fills
// the inbox.
struct Bare {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
};

// The converted string belongs to this handler; the inbox stores a copy, so it can be freed right
// after.
void on_echo(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    static_cast<Inbox*>(data)->put(text);
    g_free(text);
}

// Must run on the loop's thread. The signal is connected before the handler is registered and the
// page is loaded, so the page's "ready" cannot arrive unheard.
Bare make_bare(Inbox* inbox) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::echo", G_CALLBACK(&on_echo), inbox);
    webkit_user_content_manager_register_script_message_handler(content, "echo");
    Bare bare;
    bare.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(bare.window), 800, 600);
    bare.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    // The view holds its own reference to the content manager, so the one from creation is given
    // up here.
    g_object_unref(content);
    gtk_container_add(GTK_CONTAINER(bare.window), GTK_WIDGET(bare.view));
    webkit_web_view_load_html(bare.view, kBarePage, nullptr);
    gtk_widget_show_all(bare.window);
    return bare;
}

// Runs the work on the loop's thread and waits for it.
void on_loop(const window_system::LoopThreadDispatch& dispatch, const std::function<void()>& work) {
    // The promise and the work are captured by reference, which holds because this call does not
    // return until the loop has run them.
    std::promise<void> done;
    auto finished = done.get_future();
    dispatch.run_on_loop_thread([&] {
        work();
        done.set_value();
    });
    finished.wait();
}

// Both pages say "ready", so separate inboxes keep one side's answer from being taken for the
// other's.
struct Rig {
    Inbox page;
    Inbox bare;
};

// Runs the manager's loop here while `drive` measures from another thread.
void with_manager(benchmark::State& state, const std::function<void(window::WindowManager&, Rig&)>& drive) {
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quenda-no-bus", 1);
    ::unsetenv("QUENDA_WINDOW_BACKEND");
    // The display has to exist before the manager is created, since the manager connects to it.
    quenda::testing::Xvfb::shared({{"QA-1", 0, 0, 1920, 1080, true}});
    auto made = window::WindowManager::create(false, "0.16.0");
    if (!made || made->headless()) {
        state.SkipWithError("no window system loop");
        return;
    }
    Rig rig;
    // Decides where a page's text goes. A string message is consumed here and never becomes a page
    // request, so subscribers see only echoed objects. Text that is not a JSON object with a
    // "message" is dropped.
    made->use_page_message_reader([&rig](window::WindowId, std::string_view text) -> std::optional<window::PageRequest> {
        auto parsed = json::parse(text);
        if (!parsed || !parsed->is_object()) return std::nullopt;
        const json::Value* message = parsed->find("message");
        if (!message) return std::nullopt;
        if (message->is_string()) {
            rig.page.put(message->as_string());
            return std::nullopt;
        }
        return window::PageRequest{*message};
    });
    // The exit request follows every return of `drive`, early ones included; without it the loop
    // below would keep running and the join would never be reached.
    std::thread driver([&] {
        drive(*made, rig);
        made->handle().exit();
    });
    made->run();
    driver.join();
}

window::WindowOptions page_window() {
    window::WindowOptions options;
    options.content = window::WindowContent{window::WindowContent::Html{kPage}};
    return options;
}

// A window of the manager and a bare one, each with its page loaded.
std::optional<std::pair<window::WindowId, Bare>> open_both(window::WindowManager& manager, Rig& rig) {
    auto reply = manager.handle().create_window(page_window());
    auto created = reply.blocking_recv();
    // The outer check catches a lost reply, the inner one a failed creation.
    if (!created || !*created || rig.page.take() != "ready") return std::nullopt;
    Bare made;
    on_loop(*manager.loop_dispatch(), [&] { made = make_bare(&rig.bare); });
    if (rig.bare.take() != "ready") return std::nullopt;
    return std::pair{**created, made};
}

void BM_WindowUntilFirstMessage(benchmark::State& state) {
    with_manager(state, [&](window::WindowManager& manager, Rig& rig) {
        auto dispatch = manager.loop_dispatch();
        std::vector<double> ours;
        std::vector<double> bare;
        for (auto _ : state) {
            auto start = Clock::now();
            auto reply = manager.handle().create_window(page_window());
            auto created = reply.blocking_recv();
            if (!created || !*created || rig.page.take() != "ready") {
                state.SkipWithError("the window's page did not answer");
                return;
            }
            // The sample spans creation, loading and the page's script up to its first message;
            // closing the window falls outside it.
            ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            manager.handle().close(**created);

            start = Clock::now();
            Bare made;
            on_loop(*dispatch, [&] { made = make_bare(&rig.bare); });
            if (rig.bare.take() != "ready") {
                state.SkipWithError("the bare page did not answer");
                return;
            }
            bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            on_loop(*dispatch, [&] { gtk_widget_destroy(made.window); });
            // Only the manager's window counts as the iteration's time, converted from
            // milliseconds: 250 becomes 0.25 s. The bare figure appears in the counters alone.
            state.SetIterationTime(ours.back() / 1000);
        }
        state.counters["ours_median_ms"] = percentile(ours, 0.5);
        state.counters["bare_median_ms"] = percentile(bare, 0.5);
        state.counters["ratio"] = percentile(ours, 0.5) / percentile(bare, 0.5);
    });
}
BENCHMARK(BM_WindowUntilFirstMessage)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

void BM_PatchRoundTrip(benchmark::State& state) {
    with_manager(state, [&](window::WindowManager& manager, Rig& rig) {
        auto dispatch = manager.loop_dispatch();
        // Subscribed before the page opens so that no echo is missed. "ready" does not show up
        // here, so the first message received is the first echo.
        auto commands = manager.handle().subscribe_page_messages();
        auto both = open_both(manager, rig);
        if (!both) {
            state.SkipWithError("a page did not answer");
            return;
        }
        const window::WindowId id = both->first;
        const Bare made = both->second;
        for (auto _ : state) {
            std::vector<double> ours;
            std::vector<double> bare;
            // One patch is in flight at a time, so this measures latency, not throughput.
            for (int n = 0; n < kRoundTrips; ++n) {
                json::Value patch = patch_of_about_1kb(n);
                auto start = Clock::now();
                manager.handle().send_ipc_message(id, patch);
                if (!commands.blocking_recv()) {
                    state.SkipWithError("no echo");
                    return;
                }
                ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());

                // Built before the clock restarts. The JSON text stands in the script as an object
                // literal and is turned back into a string for the handler.
                const std::string script =
                    "window.webkit.messageHandlers.echo.postMessage(JSON.stringify(" + json::to_text(patch) + "))";
                start = Clock::now();
                on_loop(*dispatch, [&] {
                    webkit_web_view_evaluate_javascript(made.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                        nullptr, nullptr);
                });
                (void)rig.bare.take();
                bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
            // Reports the median scaled to the full count, so a few slow trips do not distort it:
            // 0.4 ms gives 0.8 s.
            state.SetIterationTime(percentile(ours, 0.5) * kRoundTrips / 1000);
            state.counters["ours_median_ms"] = percentile(ours, 0.5);
            state.counters["ours_p99_ms"] = percentile(ours, 0.99);
            state.counters["bare_median_ms"] = percentile(bare, 0.5);
            state.counters["bare_p99_ms"] = percentile(bare, 0.99);
            state.counters["median_ratio"] = percentile(ours, 0.5) / percentile(bare, 0.5);
        }
        on_loop(*dispatch, [&] { gtk_widget_destroy(made.window); });
    });
}
BENCHMARK(BM_PatchRoundTrip)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_TenThousandDeliveries(benchmark::State& state) {
    with_manager(state, [&](window::WindowManager& manager, Rig& rig) {
        auto dispatch = manager.loop_dispatch();
        auto both = open_both(manager, rig);
        if (!both) {
            state.SkipWithError("a page did not answer");
            return;
        }
        const window::WindowId id = both->first;
        const Bare made = both->second;
        for (auto _ : state) {
            json::Object counted;
            counted.insert("count", json::Value(kDeliveries));
            const json::Value message(std::move(counted));
            auto start = Clock::now();
            // Nothing is awaited between sends; the single "counted" answer ends the batch, and
            // the inbox's 30 seconds must cover all of it.
            for (int n = 0; n < kDeliveries; ++n) manager.handle().send_ipc_message(id, message);
            if (rig.page.take() != "counted") {
                state.SkipWithError("the page did not count them");
                return;
            }
            const double ours = std::chrono::duration<double>(Clock::now() - start).count();

            start = Clock::now();
            on_loop(*dispatch, [&] {
                for (int n = 0; n < kDeliveries; ++n)
                    webkit_web_view_evaluate_javascript(made.view, "", 0, nullptr, nullptr, nullptr, nullptr, nullptr);
                // The closing script posts the one text that the driver waits for, marking the end
                // of the bare batch.
                webkit_web_view_evaluate_javascript(made.view, "window.webkit.messageHandlers.echo.postMessage('done')",
                                                    -1, nullptr, nullptr, nullptr, nullptr, nullptr);
            });
            (void)rig.bare.take();
            const double bare = std::chrono::duration<double>(Clock::now() - start).count();
            state.SetIterationTime(ours);
            state.counters["ours_per_s"] = kDeliveries / ours;
            state.counters["bare_per_s"] = kDeliveries / bare;
            // Compares rates, so above 1 means the manager is faster, the reverse of the time
            // ratios in the other two benchmarks. With 2 s against a bare 1 s it is 0.5.
            state.counters["ratio"] = bare / ours;
        }
        on_loop(*dispatch, [&] { gtk_widget_destroy(made.window); });
    });
}
// The counters are overwritten on each pass, so they show the last of the three, while the
// reported time averages them.
BENCHMARK(BM_TenThousandDeliveries)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
