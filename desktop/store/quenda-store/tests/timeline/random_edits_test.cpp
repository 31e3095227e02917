// Random sequences of timeline edits through the store, then undo of every one of them:
// the project must come back exactly as it started. Fixed seeds, so a failure repeats.

#include "fixture.hpp"

#include <quenda/json/json.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/store/manager.hpp>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace quenda::store;
using namespace quenda::store::timeline_testing;
namespace rt = quenda::rt;
using K = CommandKind;
using Sel = std::vector<TimelineSelection>;

// The parameter is the seed. GoogleTest makes a new fixture object for each seed, so store,
// history and generator are never shared between runs.
class RandomEdits : public ::testing::TestWithParam<std::uint32_t> {
protected:
    void SetUp() override {
        Root root = timeline_root();
        // A third scene with a little more on it: overlapping clips on two lanes and an
        // imported video.
        Project& p = root.projects.at("p");
        p.medias.insert_or_assign("m-imp", media("m-imp", {MediaTrack::Video, MediaTrack::Audio}, 30.0));
        Take t3;
        t3.id = "t3";
        t3.clips.insert_or_assign("imp", Clip{"imp", "m-imp", std::nullopt, 2.0, 12.0});
        // "i1" covers [0 s, 5 s) and "i2" [3 s, 7 s), so they overlap for 2 s and need two lanes.
        // "i1" and the audio "i3" form group "h". The scene lasts 7 s, which makes the project 10
        // + 6 + 7 = 23 s long at the start.
        Scene s3 = scene("s3", "Q",
                         {segment("i1", 0.0, 5.0, video("s3", "t3", "imp", std::nullopt, 0.5), "h"),
                          segment("i2", 3.0, 4.0, video("s3", "t3", "imp", std::nullopt, 6.0)),
                          segment("i3", 1.0, 6.0, audio("s3", "t3", "imp", std::nullopt, 1.0), "h"),
                          segment("l3", 4.0, 3.0, layout())});
        s3.takes.insert_or_assign("t3", t3);
        add_scene(p, s3);
        manager.store()->blocking_write()->root = root;
    }

    // Returns a copy, since the snapshot it reads from is a temporary that is gone when the call
    // ends.
    Project project() { return rt::block_on(view::snapshot(manager.store())).root.projects.at("p"); }

    // A few segments of the project as it is now, from any scenes.
    Sel random_selection(const Project& p) {
        Sel all;
        for (const auto& [scene_id, s] : p.scenes) {
            for (const auto& [id, seg] : s.timeline.segments) all.push_back({scene_id, id});
        }
        Sel out;
        // Edits can delete every segment. Without this return the index draw below would ask for a
        // number from 0 to -1, which the distribution doesn't allow.
        if (all.empty()) return out;
        // Zero picks give an empty selection, and the same segment can be picked twice, so the
        // commands also meet empty selections and duplicates.
        const int n = pick(0, 3);
        for (int i = 0; i < n; ++i) out.push_back(all[static_cast<std::size_t>(pick(0, static_cast<int>(all.size()) - 1))]);
        return out;
    }
    // Both ends are included. The standard leaves the algorithm of the distribution open, so a
    // seed repeats its sequence with the same standard library but may give another one elsewhere.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    // Tenths of a second from 0.0 to 26.0; as the project starts out 23 s long, some times fall
    // beyond its end.
    double time() { return static_cast<double>(pick(0, 260)) / 10.0; }
    TimelineRange range() {
        double a = time(), b = time();
        // The swap keeps the start at or before the end. Equal draws stay possible and give an
        // empty range.
        if (a > b) std::swap(a, b);
        return {TimelinePosition::Absolute{a}, TimelinePosition::Absolute{b}, std::nullopt};
    }
    std::optional<bool> flag() {
        // 0 gives false, 1 gives true and 2 leaves the flag unset, each equally likely.
        const int v = pick(0, 2);
        return v == 2 ? std::nullopt : std::optional<bool>(v == 1);
    }

    // Draws one command and sets `scope` to match it: the project, except for adding a take, which
    // needs a target scene. The arguments stand in braces, which C++ evaluates from left to right;
    // in parentheses the order of the draws would be open and a seed could mean different edits
    // with different compilers.
    CommandKind random_command(const Project& p, Scope& scope) {
        scope = ProjectScope{"p"};
        // The draw includes 11, which has no case of its own and lands in `default`.
        switch (pick(0, 11)) {
            case 0: return K::ProjectTimelineClipRightTrim{range(), random_selection(p), flag()};
            case 1: return K::ProjectTimelineClipLeftTrim{range(), random_selection(p), flag()};
            case 2: return K::ProjectTimelineCutRange{range(), random_selection(p), flag()};
            case 3: return K::ProjectTimelineClipRightUntrim{range(), random_selection(p), flag()};
            case 4: return K::ProjectTimelineClipLeftUntrim{range(), random_selection(p), flag()};
            case 5: return K::ProjectTimelineSplit{TimelinePosition::Absolute{time()}, random_selection(p)};
            case 6: return K::ProjectTimelineDelete{random_selection(p), flag()};
            case 7: {
                const Sel sel = random_selection(p);
                if (pick(0, 1) == 0) return K::ProjectTimelineMove{TimelinePosition::Absolute{time()}, sel};
                static const char* scenes[] = {"s1", "s2", "s3"};
                // A quarter of the drawn time is 0 to 6.5 s, which mostly falls inside the named
                // scene.
                return K::ProjectTimelineMove{TimelinePosition::Relative{scenes[pick(0, 2)], time() / 4}, sel};
            }
            case 8: {
                static const char* scenes[] = {"s1", "s2", "s3"};
                static const char* takes[] = {"t1", "t2", "t3"};
                // One index picks both source scene and take, so that "t1" is asked of "s1" and so
                // on. The target scene is drawn separately and may be the source itself.
                const int from = pick(0, 2);
                scope = SceneScope{"p", scenes[pick(0, 2)]};
                return K::ProjectTimelineTakeAddToScene{scenes[from], takes[from], pick(0, 1) == 1};
            }
            case 9: {
                std::optional<LayoutKind> kind;
                if (pick(0, 1)) kind = fullscreen(VideoContentKind::Screen, 0);
                return K::ProjectTimelineLayoutUpdateForRange{range(), kind, flag()};
            }
            case 10: return K::ProjectTimelineScreenZoomCreateForRange{range(), ScreenZoom{2.0, std::nullopt}};
            default: return K::ProjectTimelineTranscriptionChangeText{range(), random_selection(p), "a few new words"};
        }
    }

    StoreManager manager;
    std::mt19937 rng;
};

TEST_P(RandomEdits, UndoingEveryEditRestoresTheProject) {
    // Seeding comes before the first draw; otherwise all the parameters would run the same
    // sequence.
    rng.seed(GetParam());
    // The project before each edit the history recorded (every one that succeeded, also
    // when it changed nothing), and the edit.
    std::vector<std::pair<Project, std::string>> steps;
    for (std::uint32_t i = 1; i <= 40; ++i) {
        Scope scope;
        // The copy is taken before the command runs, as it is what undoing that command must bring
        // back.
        const Project current = project();
        CommandKind kind = random_command(current, scope);
        // The text is made here because `kind` is moved into the command in the next statement.
        const std::string text = quenda::json::to_text(kind);
        GenericCommand c{std::move(kind), std::move(scope), std::nullopt, i, std::nullopt};
        auto done = rt::block_on(handle_command(manager, std::move(c)));
        // A refused command is a normal outcome of random arguments. It must not be recorded, or
        // the number of undos below would no longer match the edits and each would be compared
        // with the wrong project.
        if (done) steps.emplace_back(current, text);
    }
    // Keeps the test from passing with next to nothing to undo, should nearly all commands be
    // refused.
    ASSERT_GT(steps.size(), 5u);
    // Undo one edit at a time, newest first: each gives back the project it found.
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        auto undone = rt::block_on(handle_undo(manager, "p"));
        ASSERT_TRUE(undone) << undone.error().message();
        const Project now = project();
        // The JSON texts are compared first because their difference is readable in a failure; the
        // comparison of the objects then also covers anything the text might not show.
        ASSERT_EQ(quenda::json::to_text(now), quenda::json::to_text(it->first)) << "undo of " << it->second;
        ASSERT_EQ(now, it->first);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomEdits, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u));

}  // namespace
