/*
 * Measures cursor analysis on one synthetic hour of recorded cursor events, written once to a
 * scratch folder and shared by the benchmarks. One benchmark only reads the records, giving a
 * floor for the file access; another runs the full analysis from the same path; the last analyses
 * once outside the timing and then times lookups at every video frame. A failed step aborts the
 * program, so no figure comes from a partial run.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <quenda/cursor_analyzer/cursor_analysis.hpp>
#include <quenda/cursor_records/cursor_file.hpp>

#include "scratch_dir.hpp"

namespace {

using namespace quenda::cursor_records;
namespace analyzer = quenda::cursor_analyzer;

// The LL suffix makes the product 64-bit; 3.6e12 would not fit in 32 bits.
constexpr std::int64_t kHourNanos = 3600LL * 1'000'000'000;
constexpr std::int64_t kMoveNanos = 30'000'000;  // a move every 30 ms
constexpr int kMovesPerClick = 24;                // a click about every 0.7 s
// Must stay below the 720 ms between clicks (24 moves of 30 ms), because the generator remembers
// only one pending release.
constexpr std::int64_t kClickNanos = 90'000'000;  // held for 90 ms
constexpr double kFps = 60;

// Unlike assert, this still acts in builds that define NDEBUG, and the checked calls do real work.
void check(bool ok) {
    if (!ok) std::abort();
}

// One hour of a cursor wandering over a 1920 × 1080 area, resting now and then, with clicks.
struct HourFile {
    // Declared before path, whose initialiser uses it; members are initialised in declaration
    // order.
    quenda::bench::ScratchDir dir{"quenda-bench-cursor-"};
    std::filesystem::path path = dir / "hour.cursor";
    std::size_t records = 0;

    HourFile() {
        auto file = create_cursor_file(path);
        check(file.has_value());
        std::uint32_t seed = 12345;
        float x = 960;
        float y = 540;
        // Negative means that no button is held; 0 could not serve, being a valid time.
        std::int64_t pressed_until = -1;
        std::uint8_t shape = shape::kArrow;
        auto write = [&](std::int64_t t, std::uint8_t kind) {
            check(write_cursor_event(*file, {{t, 1'000'000'000}, x, y, 1920, 1080, shape, kind}).has_value());
            ++records;
        };
        // Yields 120,000 moves, 5,000 presses and 5,000 releases, 130,000 records in all, in
        // non-decreasing time order.
        for (std::int64_t t = 0, tick = 0; t < kHourNanos; t += kMoveNanos, ++tick) {
            // Unsigned overflow wraps by definition, so the same path is generated on every run.
            seed = seed * 1664525u + 1013904223u;
            // Rests for 100 ticks out of every 300: three seconds of small steps, then six seconds
            // of large ones.
            const bool resting = (tick / 100) % 3 == 0;
            const float step = resting ? 2.0f : 40.0f;
            // The top byte maps to -1 up to just under 1: a byte of 192 gives 0.5, a move of 20 at
            // the large step. The clamp keeps the position inside the area.
            x = std::clamp(x + step * (static_cast<float>(seed >> 24) / 128.0f - 1.0f), 0.0f, 1920.0f);
            y = std::clamp(y + step * (static_cast<float>((seed >> 16) & 0xFF) / 128.0f - 1.0f), 0.0f, 1080.0f);
            // Toggles every 15 seconds, tick 0 included, so the first record already has the
            // I-beam.
            if (tick % 500 == 0) shape = shape == shape::kArrow ? shape::kIBeam : shape::kArrow;
            // Comes before the move so that times stay in order. A press at tick 24 is released at
            // tick 27, at the same time as that tick's move.
            if (pressed_until >= 0 && t >= pressed_until) {
                write(pressed_until, kCursorRelease);
                pressed_until = -1;
            }
            write(t, kCursorMove);
            if (tick % kMovesPerClick == 0) {
                // One millisecond after the move, hence still ahead of the next one.
                write(t + 1'000'000, kCursorPress);
                pressed_until = t + kClickNanos;
            }
        }
    }
};

HourFile& hour_file() {
    // Created on the first call, which each benchmark makes before its timed loop.
    static HourFile file;
    return file;
}

// The same pass over the file as the analysis, without parsing or analysing the records.
void BM_PlainRead(benchmark::State& state) {
    auto& hour = hour_file();
    for (auto _ : state) {
        auto file = File::open_read(hour.path);
        check(file.has_value());
        std::array<std::uint8_t, 4> header{};
        // Read without buffering, so the descriptor stands exactly at the first record when the
        // buffered reader takes over.
        check(read_exact_unbuffered(file->fd(), header).has_value());
        BufferedReader reader(file->fd());
        std::vector<std::uint8_t> record;
        std::size_t count = 0;
        for (;;) {
            std::array<std::uint8_t, 4> length{};
            if (*reader.read_exact(length) == ReadOutcome::EndOfFile) break;
            // The length is big-endian: bytes 0, 0, 1, 2 mean 258. The vector is reused, so its
            // storage grows only for a record longer than those before.
            record.resize((std::uint32_t{length[0]} << 24) | (std::uint32_t{length[1]} << 16) |
                              (std::uint32_t{length[2]} << 8) | length[3]);
            if (*reader.read_exact(record) == ReadOutcome::EndOfFile) break;
            ++count;
        }
        // Catches a pass that ended early or lost step with the record boundaries.
        check(count == hour.records);
        benchmark::DoNotOptimize(count);
    }
    state.counters["records"] = static_cast<double>(hour.records);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(hour.records));
}

void BM_Analyse(benchmark::State& state) {
    auto& hour = hour_file();
    for (auto _ : state) {
        auto analysis = analyzer::analyze(hour.path);
        check(analysis.has_value());
        benchmark::DoNotOptimize(analysis->focus_points.data());
    }
    state.counters["records"] = static_cast<double>(hour.records);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(hour.records));
}

// What the render pipeline asks for every frame of the hour.
void BM_FrameQueries(benchmark::State& state) {
    auto analysis = analyzer::analyze(hour_file().path);
    check(analysis.has_value());
    const auto frames = static_cast<std::int64_t>(3600 * kFps);
    for (auto _ : state) {
        std::uint64_t sink = 0;
        // 216,000 frames at 60 per second. The look-ahead of the first two queries takes the last
        // frames past the end of the recording: frame 215,999 asks for the focus at about 3600.58
        // s.
        for (std::int64_t frame = 0; frame < frames; ++frame) {
            const double t = static_cast<double>(frame) / kFps;
            // Adding every answer to the sum keeps all four queries from being optimised away.
            sink += analysis->focus_at(t + 0.6).has_value();
            sink += analysis->position_at(t + 0.06).has_value();
            sink += analysis->cursor_at(t);
            sink += analysis->is_pressed_at(t);
        }
        benchmark::DoNotOptimize(sink);
    }
    state.counters["focus_points"] = static_cast<double>(analysis->focus_points.size());
    // Four queries per frame, so a pass counts 864,000 items.
    state.SetItemsProcessed(state.iterations() * frames * 4);
}

BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Analyse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameQueries)->Unit(benchmark::kMillisecond);

}  // namespace
