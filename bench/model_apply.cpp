// Applying node patches: 100,000 builder-shaped patches against a project of 200 scenes.
//
//   Apply          patches applied, their inverses kept (what the store does)
//   ApplyDropInverse  patches applied, each inverse dropped at once
//   Undo           the kept inverses applied back, newest first
// The inverse's cost shows as the difference between the first two and as the undo rate.

#include <quenda/store/model/model.hpp>

#include <benchmark/benchmark.h>

#include "bench_project.hpp"

#include <random>
#include <string>
#include <vector>

namespace {

using namespace quenda::store;

constexpr int kScenes = 200;
constexpr int kPatches = 100'000;

using quenda::bench::bench_segment;
constexpr auto id = quenda::bench::numbered_id;

Project make_project() {
    Project p;
    p.id = "p";
    p.name = "Benchmark";
    return quenda::bench::with_bench_scenes(std::move(p), kScenes);
}

// The kinds of patch the reducers produce, in rough proportion: segment edits and
// timeline inserts and removals, selections, clip offsets, media status, scene names.
std::vector<GenericPatch> make_patches(const Project& project) {
    std::mt19937 rng(42);
    std::vector<std::vector<std::string>> segments(kScenes);
    for (int i = 0; i < kScenes; ++i)
        for (const auto& [segment_id, _] : project.scenes.at(id("s", i)).timeline.segments)
            segments[i].push_back(segment_id);
    int next_segment = 0;
    std::vector<GenericPatch> patches;
    patches.reserve(kPatches);
    while (static_cast<int>(patches.size()) < kPatches) {
        const int scene = static_cast<int>(rng() % kScenes);
        const std::string scene_id = id("s", scene);
        const Scene& view = project.scenes.at(scene_id);
        switch (rng() % 6) {
        case 0: {  // a segment's kind replaced (audio and layout edits)
            auto& ids = segments[scene];
            SceneTimelineSegmentPatchBuilder b("p", scene_id, ids[rng() % ids.size()]);
            b.set_kind(SceneTimelineSegmentKind::AudioClip{.scene_id = scene_id, .take_id = "t0", .clip_id = "c1",
                                                           .volume_filter = (rng() % 100) / 100.0});
            b.commit(patches);
            break;
        }
        case 1: {  // a timeline operation: one segment replaced by two
            auto& ids = segments[scene];
            SceneTimelinePatchBuilder b(view.timeline, "p", scene_id);
            const std::size_t victim = rng() % ids.size();
            b.remove_segment(ids[victim]);
            ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(victim));
            for (int k = 0; k < 2; ++k) {
                const std::string fresh = id("n", next_segment++);
                b.insert_segment(fresh, bench_segment(fresh, scene, k));
                ids.push_back(fresh);
            }
            // The builder's view is the project as generated; a removal of a segment added
            // by an earlier patch is not recorded, as a builder would not see it either.
            b.commit(patches);
            break;
        }
        case 2: {
            ProjectPatchBuilder b(project, "p");
            b.set_timeline_selection({TimelineSelection{scene_id, segments[scene].front()}});
            b.set_active_scene(scene_id);
            b.commit(patches);
            break;
        }
        case 3: {
            ClipPatchBuilder b(scene_id, id("t", static_cast<int>(rng() % 3)), "p", "c0");
            b.set_start_offset((rng() % 1000) / 10.0);
            b.commit(patches);
            break;
        }
        case 4: {
            MediaPatchBuilder b("p", id("m", scene * 10 + static_cast<int>(rng() % 6)));
            b.set_status(MediaStatus::Recovering{(rng() % 100) / 100.0});
            b.set_duration((rng() % 1000) / 10.0);
            b.commit(patches);
            break;
        }
        default: {
            ScenePatchBuilder b(view, "p", scene_id);
            b.set_name("Scene " + std::to_string(rng() % 1000));
            b.commit(patches);
            break;
        }
        }
    }
    return patches;
}

// Finds the node a patch names and applies it; the store engine does the same by scope.
std::optional<GenericPatch> apply(Project& project, const GenericPatch& patch) {
    const Scope& scope = patch.scope;
    auto wrap = [&](auto result) -> std::optional<GenericPatch> {
        if (!result) return std::nullopt;
        return GenericPatch{PatchKind{std::move(*result)}, scope};
    };
    if (const auto* p = patch.kind.get_if<ProjectPatch>()) return wrap(project.apply_patch(*p));
    if (const auto* p = patch.kind.get_if<MediaPatch>()) {
        auto it = project.medias.find(scope.get_if<MediaScope>()->media_id);
        return it == project.medias.end() ? std::nullopt : wrap(it->second.apply_patch(*p));
    }
    auto scene = project.scenes.find(*scope.scene_id());
    if (scene == project.scenes.end()) return std::nullopt;
    if (const auto* p = patch.kind.get_if<ScenePatch>()) return wrap(scene->second.apply_patch(*p));
    if (const auto* p = patch.kind.get_if<SceneTimelinePatch>()) return wrap(scene->second.timeline.apply_patch(*p));
    if (const auto* p = patch.kind.get_if<SceneTimelineSegmentPatch>()) {
        auto& segments = scene->second.timeline.segments;
        auto it = segments.find(scope.get_if<SceneTimelineSegmentScope>()->scene_timeline_segment_id);
        return it == segments.end() ? std::nullopt : wrap(it->second.apply_patch(*p));
    }
    if (const auto* p = patch.kind.get_if<ClipPatch>()) {
        const auto& ids = *scope.get_if<ClipScope>();
        auto take = scene->second.takes.find(ids.take_id);
        if (take == scene->second.takes.end()) return std::nullopt;
        auto clip = take->second.clips.find(ids.clip_id);
        return clip == take->second.clips.end() ? std::nullopt : wrap(clip->second.apply_patch(*p));
    }
    return std::nullopt;
}

struct Fixture {
    Project project = make_project();
    std::vector<GenericPatch> patches = make_patches(project);
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

void BM_Apply(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        Project project = f.project;
        std::vector<GenericPatch> inverses;
        inverses.reserve(f.patches.size());
        state.ResumeTiming();
        for (const auto& patch : f.patches)
            if (auto inverse = apply(project, patch)) inverses.push_back(std::move(*inverse));
        benchmark::DoNotOptimize(inverses.data());
        state.PauseTiming();
        inverses = {};
        project = {};
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kPatches);
    state.counters["patches/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kPatches),
                                                     benchmark::Counter::kIsRate);
}

void BM_ApplyDropInverse(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        Project project = f.project;
        state.ResumeTiming();
        for (const auto& patch : f.patches) benchmark::DoNotOptimize(apply(project, patch));
        state.PauseTiming();
        project = {};
        state.ResumeTiming();
    }
    state.counters["patches/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kPatches),
                                                     benchmark::Counter::kIsRate);
}

void BM_Undo(benchmark::State& state) {
    const Fixture& f = fixture();
    Project applied = f.project;
    std::vector<GenericPatch> inverses;
    for (const auto& patch : f.patches)
        if (auto inverse = apply(applied, patch)) inverses.push_back(std::move(*inverse));
    {
        Project check = applied;
        for (auto it = inverses.rbegin(); it != inverses.rend(); ++it) apply(check, *it);
        if (!(check == f.project)) state.SkipWithError("undo did not restore the project");
    }
    for (auto _ : state) {
        state.PauseTiming();
        Project project = applied;
        state.ResumeTiming();
        for (auto it = inverses.rbegin(); it != inverses.rend(); ++it) benchmark::DoNotOptimize(apply(project, *it));
        state.PauseTiming();
        project = {};
        state.ResumeTiming();
    }
    state.counters["patches/s"] = benchmark::Counter(static_cast<double>(state.iterations() * inverses.size()),
                                                     benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Apply)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyDropInverse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Undo)->Unit(benchmark::kMillisecond);

}  // namespace
