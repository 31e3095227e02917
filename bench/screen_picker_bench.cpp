// The screen picker's start on three monitors under the program's Xvfb: from the start of
// `quenda screen-picker --mode region` until every page shows its editor (its toolbar is on
// the screen, so the page holds a state listing its own window), beside a bare WebKitGTK
// program that loads the same page into three windows and pushes the same states. Each run
// ends with Escape.

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <quenda/testing/piped_child.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/testing/xvfb.hpp>

namespace {

using namespace quenda::testing;
using Clock = std::chrono::steady_clock;

constexpr int kEscape = 9;

const std::vector<XMonitor> kMonitors = {
    {"QA-1", 0, 0, 1920, 1080, true},
    {"QA-2", 1920, 0, 1280, 720, false},
    {"QA-3", 3200, 0, 800, 600, false},
};

XClient& client() {
    static XClient c;
    return c;
}

// The toolbar's lower padding, in the middle of each monitor's bottom edge.
bool toolbar_on(const XMonitor& m) {
    int r = 0, g = 0, b = 0;
    std::istringstream(client().request("pixel " + std::to_string(m.x + m.width / 2) + " " +
                                        std::to_string(m.y + m.height - 31))) >>
        r >> g >> b;
    return std::abs(r - 0x20) <= 2 && std::abs(g - 0x22) <= 2 && std::abs(b - 0x28) <= 2;
}

bool every_toolbar(bool on) {
    for (const auto& m : kMonitors)
        if (toolbar_on(m) != on) return false;
    return true;
}

void run_starts(benchmark::State& state, const std::vector<std::string>& argv) {
    Xvfb::shared(kMonitors);
    TempDir home;
    const EnvOverrides env = {{"HOME", home.path().string()},
                              {"XDG_DATA_HOME", std::nullopt},
                              {"QUENDA_EXECUTION_SCOPE", "dev"},
                              {"QUENDA_LOG_SESSION_ID", std::nullopt}};
    for (auto _ : state) {
        while (!every_toolbar(false)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto start = Clock::now();
        PipedChild child(argv, env);
        bool shown = false;
        for (int i = 0; i < 60000 && !shown; ++i) {
            shown = every_toolbar(true);
            if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto shown_at = Clock::now();
        if (!shown) {
            state.SkipWithError("the pages never showed their editors");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(shown_at - start).count());
        const std::string window = client().request("windowat 960 540");
        client().request("focus " + window);
        client().request("key " + std::to_string(kEscape));
        child.read_to_end();
        child.wait();
    }
}

void BM_PickerStart(benchmark::State& state) {
    run_starts(state, {QUENDA_EXECUTABLE, "screen-picker", "--mode", "region"});
}

void BM_BareWebKitStart(benchmark::State& state) {
    std::vector<std::string> argv = {QUENDA_PICKER_BARE};
    for (const auto& m : kMonitors)
        argv.push_back(m.name + "," + std::to_string(m.x) + "," + std::to_string(m.y) + "," + std::to_string(m.width) +
                       "," + std::to_string(m.height));
    run_starts(state, argv);
}

BENCHMARK(BM_PickerStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_BareWebKitStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
