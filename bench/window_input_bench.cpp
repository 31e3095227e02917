// 10,000 pointer motions injected with XTest over a 300 × 200 window at the screen's top left:
// the MouseMoved events a window-system window's handler receives per second (with the loop's
// raw device events flowing as they do from its start, and filtered out), and the motion
// events a bare GTK window receives per second for the same motions. The server merges
// motions that queue up, so both count what arrives, not what was sent; the last motion goes
// to a point no other one visits, and its arrival ends the run.

#include <gtk/gtk.h>

#include <chrono>
#include <optional>
#include <cstdlib>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include <quenda/testing/xvfb.hpp>
#include <quenda/window_system/event_loop.hpp>
#include <quenda/window_system/window.hpp>

namespace {

using namespace quenda;
namespace ws = window_system;

constexpr int kMotions = 10'000;
constexpr int kLastX = 299;
constexpr int kLastY = 199;

quenda::testing::XClient& client() {
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quenda-no-bus", 1);
    quenda::testing::Xvfb::shared();
    static quenda::testing::XClient c;
    return c;
}

// The motions, each at a point other than the one before, then the last point.
std::thread inject() {
    return std::thread([] {
        for (int i = 0; i < kMotions - 1; ++i)
            client().request("motion " + std::to_string(10 + i % 250) + " " + std::to_string(10 + (i / 250) % 150));
        client().request("motion " + std::to_string(kLastX) + " " + std::to_string(kLastY));
    });
}

void report(benchmark::State& state, std::int64_t events, std::chrono::duration<double> elapsed) {
    state.SetIterationTime(elapsed.count());
    state.counters["events"] = double(events);
    state.counters["events_per_second"] = double(events) / elapsed.count();
}

// The argument: whether raw device events flow too (the loop's start, while a window of the
// process has the focus) or are filtered out.
void BM_WindowMouseMoved(benchmark::State& state) {
    client();
    for (auto _ : state) {
        ws::EventLoop<int> loop;
        (void)loop.window_target().set_device_event_filter(state.range(0) != 0 ? ws::DeviceEventFilter::Unfocused
                                                                                : ws::DeviceEventFilter::Always);
        ws::WindowAttributes a;
        a.inner_size = ws::PhysicalSize{300, 200};
        a.position = ws::PhysicalPosition{0, 0};
        a.decorations = false;
        auto made = ws::Window::create(loop.window_target(), a);
        if (!made) {
            state.SkipWithError("no window");
            return;
        }
        std::optional<ws::Window> window(std::move(*made));
        ws::sync_display();
        std::int64_t moves = 0;
        const auto start = std::chrono::steady_clock::now();
        std::thread sender = inject();
        loop.run([&](ws::LoopEvent<int>& event, const ws::LoopWindowTarget&, ws::ControlFlow& flow) {
            flow = ws::control_flow::Wait{};
            auto* w = std::get_if<ws::events::Window>(&event);
            if (!w) return;
            if (auto* moved = std::get_if<ws::window_events::MouseMoved>(&w->event)) {
                ++moves;
                if (moved->x == kLastX && moved->y == kLastY) flow = ws::control_flow::ExitLoop{0};
            }
        });
        const auto elapsed = std::chrono::steady_clock::now() - start;
        sender.join();
        report(state, moves, elapsed);
        window.reset();
        client().request("motion 1000 700");
    }
}
BENCHMARK(BM_WindowMouseMoved)->ArgName("raw_input")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

struct BareCount {
    std::int64_t motions = 0;
    bool done = false;
};

gboolean on_bare_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
    auto* count = static_cast<BareCount*>(data);
    ++count->motions;
    if (int(event->x) == kLastX && int(event->y) == kLastY) count->done = true;
    return TRUE;
}

void BM_BareGtkMotion(benchmark::State& state) {
    client();
    for (auto _ : state) {
        if (!gtk_init_check(nullptr, nullptr)) {
            state.SkipWithError("no display");
            return;
        }
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
        gtk_window_move(GTK_WINDOW(window), 0, 0);
        gtk_window_resize(GTK_WINDOW(window), 300, 200);
        gtk_widget_add_events(window, GDK_POINTER_MOTION_MASK);
        BareCount count;
        g_signal_connect(window, "motion-notify-event", G_CALLBACK(&on_bare_motion), &count);
        gtk_widget_show(window);
        gdk_display_sync(gdk_display_get_default());
        while (gtk_events_pending()) gtk_main_iteration();
        count.motions = 0;
        const auto start = std::chrono::steady_clock::now();
        std::thread sender = inject();
        while (!count.done) gtk_main_iteration();
        const auto elapsed = std::chrono::steady_clock::now() - start;
        sender.join();
        report(state, count.motions, elapsed);
        gtk_widget_destroy(window);
        while (gtk_events_pending()) gtk_main_iteration();
        client().request("motion 1000 700");
    }
}
BENCHMARK(BM_BareGtkMotion)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
