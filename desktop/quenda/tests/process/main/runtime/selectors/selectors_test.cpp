// The capture sources a recording uses, and the error that says why there are none.

#include "process/main/runtime/selectors/source.hpp"

#include <gtest/gtest.h>

#include <quenda/store/defaults.hpp>

namespace {

using namespace quenda::process::main::runtime::selectors::source;
namespace store = quenda::store;
using Kind = SourceSelectorError::Kind;

// Builds a store with two capture sources and a project "p" whose four slots lead to different
// outcomes: bound with a preferred configuration, bound without one, not bound, and bound to a
// source the store lacks. No recording target is set here, so selecting from this root as it
// stands gives MissingActiveTarget.
store::Root recording_root() {
    store::Root root = store::default_root();
    store::Source cam;
    cam.id = "cam";
    cam.kind = store::SourceKind::Camera{};
    store::Source disp;
    disp.id = "disp";
    disp.kind = store::SourceKind::Screen{false};
    root.app.sources.insert_or_assign("cam", cam);
    root.app.sources.insert_or_assign("disp", disp);

    store::Project p = store::default_project();
    p.id = "p";
    p.sources = {};
    const auto add = [&](std::string id, std::string seq, std::optional<std::string> bound,
                         std::optional<store::SourceConfiguration> config) {
        store::ProjectSource s;
        s.id = id;
        s.seq = store::LSeq{std::move(seq)};
        s.binded_source = std::move(bound);
        s.preferred_source_configuration = std::move(config);
        // The id is copied into the slot, not moved, because it is needed again here as the map
        // key.
        p.sources.insert_or_assign(id, s);
    };
    add("slot-cam", "A", "cam", store::SourceConfiguration::Camera{1280, 720, 30.0});
    add("slot-scr", "B", "disp", std::nullopt);
    add("slot-free", "C", std::nullopt, std::nullopt);
    // No source "unplugged" is added above, so this binding leads nowhere and fails as Other,
    // while "slot-free", with no binding at all, fails as UnbindedSource.
    add("slot-vanished", "D", "unplugged", std::nullopt);
    root.projects.insert_or_assign("p", p);
    return root;
}

// The sources are slot ids of the project, such as "slot-cam", not capture source ids such as
// "cam".
store::Root with_target(std::vector<std::string> sources, std::string project = "p") {
    store::Root root = recording_root();
    root.recorder.active_target = store::RecorderTarget{std::move(project), "scene", std::move(sources)};
    return root;
}

TEST(RecordingTarget, FollowsTheTargetsOrder) {
    // By seq "slot-cam" (A) comes before "slot-scr" (B), so listing them the other way round tells
    // the target's order from the project's.
    const auto got = select_recording_target(with_target({"slot-scr", "slot-cam"}));
    ASSERT_TRUE(got.has_value()) << got.error().debug_text();
    // The id and kind come from the capture source, the configuration and slot id from the
    // project's slot; the screen's configuration is nullopt because its slot prefers none.
    const std::vector<SelectedRecordingSource> expected{
        {"disp", std::nullopt, "slot-scr", store::SourceKind::Screen{false}},
        {"cam", store::SourceConfiguration::Camera{1280, 720, 30.0}, "slot-cam", store::SourceKind::Camera{}}};
    EXPECT_EQ(*got, expected);
}

TEST(RecordingTarget, EmptyListIsNoError) {
    const auto got = select_recording_target(with_target({}));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty());
}

TEST(RecordingTarget, Failures) {
    struct Case {
        const char* name;
        store::Root root;
        Kind kind;
        const char* message;
        const char* debug;
    };
    store::Root no_target = recording_root();
    // With several bad slots the first in the target's order decides: "slot-free" before
    // "no-such-slot" gives UnbindedSource, not Other.
    const Case cases[] = {
        {"no active target", no_target, Kind::MissingActiveTarget, "missing active target", "MissingActiveTarget"},
        {"unknown project", with_target({"slot-cam"}, "other"), Kind::Other,
         "Requested to start recording with an invalid project target",
         "Other(Requested to start recording with an invalid project target)"},
        {"unbound before a later missing id", with_target({"slot-free", "no-such-slot"}), Kind::UnbindedSource,
         "unbinded source", "UnbindedSource"},
        {"unknown slot", with_target({"slot-cam", "no-such-slot"}), Kind::Other,
         "Requested to start recording with an invalid source target",
         "Other(Requested to start recording with an invalid source target)"},
        {"a capture source that vanished", with_target({"slot-vanished"}), Kind::Other,
         "Requested to start recording with an invalid source target",
         "Other(Requested to start recording with an invalid source target)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = select_recording_target(c.root);
        // Fatal because error() below needs a failed result; a failure here also ends the loop,
        // leaving later cases unrun.
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind(), c.kind);
        EXPECT_EQ(got.error().message(), c.message);
        EXPECT_EQ(got.error().debug_text(), c.debug);
    }
}

TEST(RecordingTarget, OtherShowsTheWrappedChain) {
    const auto error = RecordingTargetError::other(quenda::base::Error("inner").context("outer"));
    EXPECT_EQ(error.message(), "outer");
    EXPECT_EQ(error.debug_text(), "Other(outer: inner)");
}

}  // namespace
