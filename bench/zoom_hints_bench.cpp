// The zoom proposals' cost over the cursor analysis they stand on.
//
//   HintsCommand   the handler of "request.project.timeline.screen_zoom.hints" on a project of
//                  50 screen clips, one after the other on the first screen lane, each with a
//                  cursor file of 10,000 events (moves every 6 ms, a click every 800 events):
//                  the store read, the timeline's resolution, the files' analysis in one
//                  blocking job, the candidates and the command sent back.
//   Analyze        the reference: cursor_analyzer::analyze over the same 50 files, one after
//                  the other on one thread.
// HintsCommand over Analyze is the share the heuristic adds.

#include "process/main/runtime/actors/command/shell_handlers.hpp"
#include "process/main/runtime/actors/queue.hpp"

#include <quenda/cursor_analyzer/cursor_analysis.hpp>
#include <quenda/cursor_records/cursor_file.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/store/defaults.hpp>
#include <quenda/store/manager.hpp>

#include <benchmark/benchmark.h>

#include "scratch_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace store = quenda::store;
namespace rt = quenda::rt;
namespace cursor_records = quenda::cursor_records;
namespace command = quenda::process::main::runtime::actors::command;
namespace handlers = command::handlers;
using quenda::process::main::runtime::actors::CommandSender;

// Fifty clips of 60 s laid end to end make a timeline of 3,000 s with 500,000 cursor events in
// all.
constexpr int kClips = 50;
// At 6 ms apart, the last event falls at 9,999 × 6 ms = 59.994 s, just inside kClipSeconds; a
// change to one of these values has to keep that fit.
constexpr int kEventsPerFile = 10'000;
constexpr std::int64_t kMoveNanos = 6'000'000;
constexpr int kEventsPerClick = 800;
constexpr double kClipSeconds = 60.0;

// Aborts in release builds too, where an assert would vanish and a failed step would be timed as
// if it had worked.
void check(bool ok) {
    if (!ok) std::abort();
}

// Writes a random walk of the pointer that depends on the seed alone, so every run analyses the
// same input.
void write_file(const std::filesystem::path& path, std::uint32_t seed) {
    auto file = cursor_records::create_cursor_file(path);
    check(file.has_value());
    float x = 960;
    float y = 540;
    std::int64_t t = 0;
    for (int i = 0; i < kEventsPerFile; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // The seed's top byte, 0 to 255, becomes a step from -20 to about +19.8: 128 gives 0 and
        // 192 gives +10. The next byte does the same for y, and the clamps keep the walk within
        // the 1920 × 1080 given in the event.
        x = std::clamp(x + 20.0f * (static_cast<float>(seed >> 24) / 128.0f - 1.0f), 0.0f, 1920.0f);
        y = std::clamp(y + 20.0f * (static_cast<float>((seed >> 16) & 0xFF) / 128.0f - 1.0f), 0.0f, 1080.0f);
        std::uint8_t kind = cursor_records::kCursorMove;
        // Presses fall at events 0, 800 and so on up to 9,600: 13 per file, 4.8 s apart. Each
        // release follows 4 events, or 24 ms, later.
        if (i % kEventsPerClick == 0) kind = cursor_records::kCursorPress;
        if (i % kEventsPerClick == 4) kind = cursor_records::kCursorRelease;
        cursor_records::CursorEvent event{{t, 1'000'000'000}, x, y, 1920, 1080, cursor_records::shape::kArrow, kind};
        check(cursor_records::write_cursor_event(*file, event).has_value());
        t += kMoveNanos;
    }
}

// One project whose parts are tied together by id strings: segment "vm7" shows clip "cm7", which
// uses media "m7", which names the file m7.cursor. The ids must match for a segment to lead to its
// cursor file. dir is declared first, so it exists before the constructor writes into it and is
// destroyed last.
struct Fixture {
    quenda::bench::ScratchDir dir{"quenda-bench-zoom-"};
    std::vector<std::filesystem::path> files;
    store::StoreManager manager;

    Fixture() {
        store::Project p = store::default_project();
        p.id = "p";
        store::Scene scene;
        scene.id = "s";
        scene.seq = store::LSeq{"O"};
        store::Take take;
        take.id = "t";
        for (int i = 0; i < kClips; ++i) {
            const std::string media = "m" + std::to_string(i);
            files.push_back(dir / (media + ".cursor"));
            write_file(files.back(), static_cast<std::uint32_t>(i + 1));
            store::Media m;
            m.id = media;
            m.tracks = {store::MediaTrack::Video};
            m.duration = kClipSeconds;
            m.cursor_tracking_location = files.back().string();
            p.medias.insert_or_assign(media, m);
            take.clips.insert_or_assign("c" + media, store::Clip{"c" + media, media, std::nullopt, 0.0, std::nullopt});
            store::SceneTimelineSegmentKind::VideoClip shown;
            shown.scene_id = "s";
            shown.take_id = "t";
            shown.clip_id = "c" + media;
            shown.content_kind = store::VideoContentKind::Screen;
            store::SceneTimelineSegment segment;
            segment.id = "v" + media;
            // Segments start at 0, 60, 120 s and so on, touching without overlap.
            segment.start = i * kClipSeconds;
            segment.duration = kClipSeconds;
            segment.kind = shown;
            scene.timeline.segments.insert_or_assign(segment.id, segment);
        }
        scene.takes.insert_or_assign("t", take);
        p.scenes.insert_or_assign("s", scene);
        // The write guard is a temporary that ends with this statement, so the lock is not held
        // when a benchmark reads the store.
        manager.store()->blocking_write()->root.projects.insert_or_assign("p", std::move(p));
    }
};

// Built on the first call, ahead of the caller's timed loop, then shared: the library may call a
// benchmark function several times to settle its iteration count, and the files are written just
// once.
Fixture& fixture() {
    static Fixture f;
    return f;
}

rt::Runtime runtime() {
    auto built = rt::Runtime::build(rt::RuntimeOptions{});
    check(built.has_value());
    return std::move(*built);
}

// The parameters are taken by value so that they live in the coroutine's frame, not in the
// caller's.
rt::Task<quenda::base::Status> propose(CommandSender commands, store::StoreLock store) {
    auto proposing = handlers::propose_screen_zooms(std::move(commands), std::move(store), "p", std::nullopt, 1);
    co_return co_await std::move(proposing);
}

void BM_HintsCommand(benchmark::State& state) {
    Fixture& f = fixture();
    rt::Runtime rt = runtime();
    auto [sender, receiver] = rt::mpsc::channel<store::GenericCommand>(16);
    std::size_t hints = 0;
    for (auto _ : state) {
        check(rt.block_on(propose(sender, f.manager.store())).has_value());
        // Takes out the command this iteration sent, without waiting, since block_on has already
        // run the handler to its end. Left in place, the commands would fill the channel's 16
        // places.
        auto sent = receiver.try_recv();
        check(sent.has_value());
        hints = sent->kind.get_if<store::CommandKind::ProjectTimelineScreenZoomApplyHints>()->hints.size();
    }
    state.counters["hints"] = static_cast<double>(hints);
    // The count is per iteration; the library multiplies it by the iterations and divides by the
    // time, so 0.1 s per iteration reads as 5,000,000 events per second.
    state.counters["events_per_s"] =
        benchmark::Counter(static_cast<double>(kClips) * kEventsPerFile, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Analyze(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        for (const auto& path : f.files) {
            auto analysis = quenda::cursor_analyzer::analyze(path);
            check(analysis.has_value());
            // Keeps the compiler from treating the analysis as unused.
            benchmark::DoNotOptimize(analysis->pressed_segments.data());
        }
    }
    state.counters["events_per_s"] =
        benchmark::Counter(static_cast<double>(kClips) * kEventsPerFile, benchmark::Counter::kIsIterationInvariantRate);
}

// Wall time, because the handler's analysis runs in a blocking job whose CPU time the benchmark's
// own thread would not show; BM_Analyze uses the same clock so the two compare.
BENCHMARK(BM_HintsCommand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Analyze)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
