// The timeline operations on one scene of 5,000 segments (clips on three lanes, a third of
// them in groups), and the resolution of a project of 200 scenes of a screen, a camera and
// a microphone clip with a layout and a zoom each.

#include <quenda/store/defaults.hpp>
#include <quenda/store/timeline.hpp>
#include <quenda/timeline_ops/ops.hpp>

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace quenda::store;
namespace ops = quenda::timeline_ops;
using SK = SceneTimelineSegmentKind;

constexpr int kSegments = 5000;
constexpr int kScenes = 200;

SceneTimelineSegment clip(std::string id, double start, double duration, std::optional<VideoContentKind> kind,
                          std::optional<std::string> group) {
    SK::VideoClip v;
    v.scene_id = "s";
    v.take_id = "t";
    v.clip_id = "c";
    v.content_kind = kind;
    SceneTimelineSegment s;
    s.id = std::move(id);
    s.start = start;
    s.duration = duration;
    s.kind = std::move(v);
    s.group = std::move(group);
    return s;
}

// One scene: three lanes of back-to-back one-second clips with gaps of a quarter second.
Project big_scene() {
    Project p = default_project();
    Scene s;
    s.id = "s";
    s.seq = LSeq{"O"};
    const std::optional<VideoContentKind> kinds[] = {VideoContentKind::Screen, VideoContentKind::Camera, std::nullopt};
    for (int i = 0; i < kSegments; ++i) {
        const int lane = i % 3;
        const double start = static_cast<double>(i / 3) * 1.25;
        std::optional<std::string> group;
        if (i % 3 != 2) group = "g" + std::to_string(i / 3);
        std::string id = "seg-" + std::to_string(i);
        s.timeline.segments.insert_or_assign(id, clip(id, start, 1.0, kinds[lane], group));
    }
    p.scenes.insert_or_assign("s", std::move(s));
    return p;
}

Project many_scenes() {
    Project p = default_project();
    for (int k = 0; k < kScenes; ++k) {
        Scene s;
        s.id = "scene-" + std::to_string(k);
        s.seq = LSeq{"O" + std::to_string(10000 + k)};
        const std::string g = "g" + std::to_string(k);
        auto add = [&](SceneTimelineSegment seg) {
            std::string id = seg.id;
            s.timeline.segments.insert_or_assign(std::move(id), std::move(seg));
        };
        add(clip(s.id + "-scr", 0.0, 30.0, VideoContentKind::Screen, g));
        add(clip(s.id + "-cam", 0.0, 30.0, VideoContentKind::Camera, g));
        SK::AudioClip mic;
        mic.content_kind = AudioContentKind::Microphone;
        SceneTimelineSegment a = clip(s.id + "-mic", 0.0, 30.0, std::nullopt, g);
        a.kind = mic;
        add(std::move(a));
        SceneTimelineSegment layout = clip(s.id + "-lay", 10.0, 5.0, std::nullopt, std::nullopt);
        layout.kind = SK::Layout{};
        add(std::move(layout));
        SceneTimelineSegment zoom = clip(s.id + "-zoom", 12.0, 4.0, std::nullopt, std::nullopt);
        zoom.kind = SK::ScreenZoom{};
        add(std::move(zoom));
        std::string id = s.id;
        p.scenes.insert_or_assign(std::move(id), std::move(s));
    }
    return p;
}

struct BigScene {
    Project project = big_scene();
    ResolvedTimeline resolved = *resolve_timeline(project);
    ops::WorkingSegmentMap map = ops::build_working_segments(project, resolved.rows, project.scenes.at("s"));
};

BigScene& big() {
    static BigScene scene;
    return scene;
}

// A range in the middle of the scene, cut from every segment with the gap collapsed.
void BM_CutRange(benchmark::State& state) {
    const auto& map = big().map;
    for (auto _ : state) {
        auto changes = ops::cut_range({{}, map, 10'000'000, 10'050'000, true}, quenda::store::Environment::system());
        benchmark::DoNotOptimize(changes);
    }
    state.SetLabel(std::to_string(kSegments) + " segments");
}
BENCHMARK(BM_CutRange)->Unit(benchmark::kMillisecond);

// One clip grown at its right edge, pushing everything after it on its lane.
void BM_ExtendRange(benchmark::State& state) {
    const auto& map = big().map;
    for (auto _ : state) {
        auto changes = ops::extend_range({{"seg-3000"}, map, 12'600'000, 12'620'000, false, true});
        benchmark::DoNotOptimize(changes);
    }
}
BENCHMARK(BM_ExtendRange)->Unit(benchmark::kMillisecond);

// Every segment split at a point in the middle.
void BM_Split(benchmark::State& state) {
    const auto& map = big().map;
    for (auto _ : state) {
        auto changes = ops::split({{}, map, 10'005'000}, quenda::store::Environment::system());
        benchmark::DoNotOptimize(changes);
    }
}
BENCHMARK(BM_Split)->Unit(benchmark::kMillisecond);

// The working segments of the scene, as every edit builds them.
void BM_BuildWorkingSegments(benchmark::State& state) {
    auto& b = big();
    for (auto _ : state) {
        auto map = ops::build_working_segments(b.project, b.resolved.rows, b.project.scenes.at("s"));
        benchmark::DoNotOptimize(map);
    }
}
BENCHMARK(BM_BuildWorkingSegments)->Unit(benchmark::kMillisecond);

void BM_ResolveBigScene(benchmark::State& state) {
    const Project& p = big().project;
    for (auto _ : state) {
        auto r = resolve_timeline(p);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ResolveBigScene)->Unit(benchmark::kMillisecond);

void BM_Resolve200Scenes(benchmark::State& state) {
    const Project p = many_scenes();
    for (auto _ : state) {
        auto r = resolve_timeline(p);
        benchmark::DoNotOptimize(r);
    }
    state.SetLabel(std::to_string(kScenes) + " scenes");
}
BENCHMARK(BM_Resolve200Scenes)->Unit(benchmark::kMillisecond);

}  // namespace
