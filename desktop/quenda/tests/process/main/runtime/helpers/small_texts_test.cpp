// Version comparison, recorder geometry, detected sources, transcription candidates and the
// export's time-left text.

#include "process/main/runtime/actors/export/progress.hpp"
#include "process/main/runtime/actors/transcription/candidates.hpp"
#include "process/main/runtime/actors/update/version.hpp"
#include "process/main/runtime/actors/window/recorder_geometry.hpp"
#include "process/main/runtime/helpers/detected_sources.hpp"

#include <gtest/gtest.h>

#include <quenda/rt/clock.hpp>
#include <quenda/store/defaults.hpp>
#include <quenda/store/model/services.hpp>
#include <quenda/testing/log_capture.hpp>

#include <cmath>
#include <limits>

#include <quenda/app_testing/scene_project.hpp>
#include <quenda/store/testing/segment_builders.hpp>

namespace {

namespace store = quenda::store;
namespace runtime = quenda::process::main::runtime;
using namespace std::chrono_literals;

TEST(VersionIsNewer, Table) {
    using runtime::actors::update::version_is_newer;
    struct Case {
        const char* current;
        const char* other;
        bool newer;
    };
    // Numbers compare as numbers, so 0.9.0 is below 0.10.0 and alpha.2 below alpha.10. A
    // pre-release is below its release, a longer pre-release is above its own prefix (alpha, then
    // alpha.1), and a numeric identifier is below a word (alpha.1, then alpha.beta). Build
    // metadata counts too: 1.0.0+build.2 is newer than 1.0.0, although Semantic Versioning leaves
    // it out of precedence.
    const Case cases[] = {
        {"0.16.0", "0.16.1", true},
        {"0.16.1", "0.16.0", false},
        {"0.16.1", "0.16.1", false},
        {"0.9.0", "0.10.0", true},
        {"1.0.0-beta", "1.0.0", true},
        {"1.0.0", "1.0.0-beta", false},
        {"1.0.0-alpha", "1.0.0-alpha.1", true},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", true},
        {"1.0.0-alpha.2", "1.0.0-alpha.10", true},
        {"1.0.0-rc.1", "1.0.0-beta.11", false},
        {"1.0.0", "1.0.0+build.2", true},
        {"1.0.0+build.2", "1.0.0+build.10", true},
        {"2.0.0+z", "1.9.9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.current) + " -> " + c.other);
        const auto got = version_is_newer(c.current, c.other);
        // An assertion and not an expectation, because the next line reads the value.
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, c.newer);
    }
}

TEST(VersionIsNewer, NotASemanticVersionIsAnError) {
    using runtime::actors::update::version_is_newer;
    // Each entry breaks one rule: too few or too many numbers, a leading zero in the core or in a
    // numeric pre-release, an empty identifier, a "v" prefix. The last one has a well-formed
    // shape, but 99999999999999999999 is more than 64 bits hold (about 1.8e19), so overflow has to
    // be an error and not wrap.
    for (const char* bad : {"latest", "", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "v1.0.0",
                            "1.0.0-a..b", "99999999999999999999.0.0"}) {
        SCOPED_TRACE(bad);
        const auto got = version_is_newer("0.16.0", bad);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), std::string("Invalid semantic version: \"") + bad + "\"");
        // The same text as the current version must fail as well, so neither side is taken without
        // parsing.
        EXPECT_FALSE(version_is_newer(bad, "0.16.0").has_value());
    }
}

TEST(RecorderWindowGeometry, DefaultsAndMemory) {
    using namespace runtime::actors::window;
    // Sizes and positions are remembered apart, so a key can have one without the other: {0, 1}
    // and {2, 1} have only a size, {1, 0} only a position.
    RecorderWindowMemory memory;
    memory.sizes[{0, 1}] = {300, 90};
    memory.positions[{1, 0}] = {40, 50};
    memory.sizes[{2, 1}] = {800, 600};
    struct Case {
        RecorderWindowKey key;
        RecorderWindowGeometry expected;
    };
    const DefaultRecorderPlacement narrow{false};
    const DefaultRecorderPlacement large{true};
    // What is remembered replaces just its own part. {0, 1} takes 300 by 90 but keeps the default
    // placement; {1, 0} takes the position (40, 50), keeps the default 250 by 350 and still
    // carries the narrow default placement inside the remembered one. The keys starting with 2 get
    // the large placement, even where the size is remembered.
    const Case cases[] = {
        {{0, 0}, {narrow, 250, 250}},
        {{0, 1}, {narrow, 300, 90}},
        {{0, 2}, {narrow, 250, 48}},
        {{1, 0}, {RememberedRecorderPlacement{{40, 50}, narrow}, 250, 350}},
        {{1, 1}, {narrow, 250, 250}},
        {{1, 2}, {narrow, 250, 250}},
        {{2, 0}, {large, 1000, 700}},
        {{2, 1}, {large, 800, 600}},
        {{2, 2}, {large, 1000, 700}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.key.first) + "," + std::to_string(c.key.second));
        EXPECT_EQ(recorder_window_geometry(memory, c.key), c.expected);
    }
}

// The name is built from the id, so a test can tell which of the two was copied. The is_default
// flag is set even for a disconnected source, which is how the tests below show that the
// conversion clears it.
store::SourceMetadata metadata(std::string id, store::DetectedSourceKind kind, bool connected, bool is_default) {
    store::SourceMetadata m;
    m.id = id;
    m.name = "name of " + id;
    m.kind = std::move(kind);
    m.status = connected ? store::DetectedSourceStatus::Connected : store::DetectedSourceStatus::Disconnected;
    m.authorized = true;
    m.is_default = is_default;
    return m;
}

TEST(DetectedSources, FromMetadata) {
    using runtime::helpers::source_from_metadata;
    auto cam = metadata("cam", store::DetectedSourceKind::Camera{}, true, true);
    // The detected frame rate is a float, while the store's configuration compared below holds a
    // double.
    cam.supported_configurations.push_back(store::DetectedSourceConfiguration::Camera{{1920, 1080}, 29.97f});
    cam.transport = store::DetectedSourceTransport::USB;
    const store::Source s = source_from_metadata(cam);
    EXPECT_EQ(s.id, "cam");
    EXPECT_EQ(s.name, "name of cam");
    EXPECT_TRUE(s.kind.is<store::SourceKind::Camera>());
    EXPECT_EQ(s.status, store::SourceStatus::Connected);
    EXPECT_TRUE(s.authorized);
    EXPECT_TRUE(s.is_default);
    EXPECT_EQ(s.transport, store::SourceTransport::USB);
    ASSERT_EQ(s.supported_configurations.size(), 1u);
    const auto& config = std::get<store::SupportedSourceConfiguration::Camera>(s.supported_configurations[0].value);
    EXPECT_EQ(config.width, 1920);
    EXPECT_EQ(config.height, 1080);
    // The float must be widened as it is: 29.97f becomes about 29.9699993, not the double 29.97.
    // Exact comparison is right here because widening loses nothing, and the next line fails if
    // the rate is ever rounded to its decimal form.
    EXPECT_EQ(config.framerate, static_cast<double>(29.97f));
    EXPECT_NE(config.framerate, 29.97);

    const store::Source window =
        source_from_metadata(metadata("win", store::DetectedSourceKind::Screen{true}, false, true));
    EXPECT_EQ(window.kind, store::SourceKind(store::SourceKind::Screen{true}));
    // The metadata said default, but the source is disconnected, so the flag is dropped. The
    // connected camera above kept it.
    EXPECT_FALSE(window.is_default);
    // This metadata was given no transport, and its absence stays an empty optional.
    EXPECT_FALSE(window.transport.has_value());
}

TEST(DetectedSources, SplitRemovals) {
    using runtime::helpers::source_from_metadata;
    using runtime::helpers::split_source_removals;
    std::vector<store::Source> report;
    // One entry for each reason to stay or go. Only "gone-win" is at once a window, disconnected
    // and not named as bound; each of the others misses one of these: bound, a camera, a
    // microphone, still connected, or a display.
    for (auto m : {metadata("gone-win", store::DetectedSourceKind::Screen{true}, false, false),
                   metadata("bound-win", store::DetectedSourceKind::Screen{true}, false, true),
                   metadata("gone-cam", store::DetectedSourceKind::Camera{}, false, true),
                   metadata("gone-mic", store::DetectedSourceKind::Microphone{}, false, false),
                   metadata("live-win", store::DetectedSourceKind::Screen{true}, true, false),
                   metadata("gone-disp", store::DetectedSourceKind::Screen{false}, false, false)}) {
        report.push_back(source_from_metadata(std::move(m)));
    }
    const auto [kept, removals] = split_source_removals(report, {"bound-win"});
    EXPECT_EQ(removals, (std::vector<std::string>{"gone-win"}));
    std::vector<std::string> kept_ids;
    for (const auto& s : kept) kept_ids.push_back(s.id);
    // The kept sources stay in the order of the report, which the indexes below rely on.
    EXPECT_EQ(kept_ids, (std::vector<std::string>{"bound-win", "gone-cam", "gone-mic", "live-win", "gone-disp"}));
    // The first two kept sources, "bound-win" and "gone-cam", were reported as default while
    // disconnected. Being kept does not bring the flag back.
    EXPECT_FALSE(kept[0].is_default);
    EXPECT_FALSE(kept[1].is_default);

    // An empty report gives two empty lists.
    const auto [none, no_removals] = split_source_removals({}, {});
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(no_removals.empty());
}

// Scene "s" (take "t") with an audio clip segment per (segment id, clip id); clips "c-<m>"
// show media "<m>".
store::Project transcription_project(const std::vector<std::pair<std::string, std::string>>& segments) {
    store::Project p = quenda::runtime_testing::scene_project();
    // One media per transcription status. "none" gets no status below, so it stands for a media
    // that was never transcribed.
    for (const char* m : {"none", "pending", "failed", "done", "cancelled"}) quenda::runtime_testing::add_clip(p, m);
    // This clip exists but its media does not, so the lookup gets past the clip and fails at the
    // media. A segment on "c-gone" fails one step earlier.
    p.scenes.at("s").takes.at("t").clips.insert_or_assign("c-orphan",
                                                           store::Clip{"c-orphan", "no-such-media", {}, 0.0, {}});
    p.medias.at("pending").transcription_status = store::TranscriptionStatus::Pending{0.5};
    p.medias.at("failed").transcription_status = store::TranscriptionStatus::Failed{"boom"};
    p.medias.at("done").transcription_status = store::TranscriptionStatus::Success{};
    p.medias.at("cancelled").transcription_status = store::TranscriptionStatus::Cancelled{};
    for (const auto& [id, clip] : segments) {
        // Segments are keyed by their id, so a repeated id would replace the earlier segment. To
        // use one clip twice, a test gives two ids, as "a1" and "a2" do.
        p.scenes.at("s").timeline.segments.insert_or_assign(
            id, store::testing::segment(id, 0.0, 5.0, store::testing::audio("s", "t", clip)));
    }
    return p;
}

std::vector<std::string> candidate_ids(const store::Project& p) {
    std::vector<std::string> ids;
    // The candidates come as pointers to media; copying the ids out lets the tests compare plain
    // strings.
    for (const store::Media* m : runtime::actors::transcription::transcription_candidates(p)) ids.push_back(m->id);
    return ids;
}

TEST(TranscriptionCandidates, StatusesAndRepeats) {
    const auto p = transcription_project({{"a1", "c-none"}, {"a2", "c-none"}, {"a3", "c-pending"}, {"a4", "c-failed"},
                                          {"a5", "c-done"}, {"a6", "c-cancelled"}});
    // "none" comes twice because two segments play it: the candidates follow the segments and are
    // not made unique. Pending and failed media are still candidates, while finished and cancelled
    // ones are left out.
    EXPECT_EQ(candidate_ids(p), (std::vector<std::string>{"none", "none", "pending", "failed"}));
}

TEST(TranscriptionCandidates, VideoClipsAreNotHeard) {
    auto p = transcription_project({});
    p.scenes.at("s").timeline.segments.insert_or_assign(
        "v", store::testing::segment("v", 0.0, 5.0, store::testing::video("s", "t", "c-none")));
    // The clip is the one that gives a candidate when an audio segment plays it, so the empty
    // result comes from the segment being video.
    EXPECT_TRUE(candidate_ids(p).empty());
}

TEST(TranscriptionCandidates, MissingClipAndMediaAreLogged) {
    // The two broken segments come before the good one, so the test also shows that a failed
    // lookup skips its own segment and does not end the search.
    const auto p = transcription_project({{"a1", "c-gone"}, {"a2", "c-orphan"}, {"a3", "c-none"}});
    quenda::testing::LogCapture logs;
    EXPECT_EQ(candidate_ids(p), (std::vector<std::string>{"none"}));
    using quenda::log::Level;
    const auto target = runtime::actors::transcription::kLogTarget;
    EXPECT_TRUE(logs.contains(Level::Warn, target, "Clip c-gone not found in project for transcription"));
    EXPECT_TRUE(logs.contains(Level::Warn, target, "Media no-such-media not found in project for transcription"));
}

TEST(ExportProgressMessage, Table) {
    using runtime::actors::export_::export_progress_message;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::chrono::nanoseconds elapsed;
        double progress;
        std::optional<std::string> text;
    };
    // The time left works out as elapsed * (1 - progress) / progress: 60 s at 0.25 leaves 180 s,
    // so 3 mins. 60 s left is already "About 1 mins", while 59.9 s is "Less than a minute". The
    // percentage is rounded by itself, so 0.999 shows 100% and 0.125 shows 13%. There is no text
    // for progress at or below 0, at or above 1 or NaN, nor when no time has passed.
    const Case cases[] = {
        {60s, 0.25, "About 3 mins left (25%)"},
        {10s, 0.5, "Less than a minute left (50%)"},
        {60500ms, 0.5, "About 1 mins left (50%)"},
        {30s, 0.75, "Less than a minute left (75%)"},
        {60s, 0.5, "About 1 mins left (50%)"},
        {59900ms, 0.5, "Less than a minute left (50%)"},
        {600s, 0.999, "Less than a minute left (100%)"},
        {1s, 0.125, "Less than a minute left (13%)"},
        {60s, 0.0, std::nullopt},
        {60s, 1.0, std::nullopt},
        {60s, -0.5, std::nullopt},
        {60s, 1.5, std::nullopt},
        {60s, nan, std::nullopt},
        {0s, 0.5, std::nullopt},
        // About 6e19 s left: beyond what a duration holds.
        {60s, 1e-18, std::nullopt},
    };
    for (const auto& c : cases) {
        // std::to_string prints six decimals, so the 1e-18 row shows as 0.000000 in the trace,
        // like the row at 0.0.
        SCOPED_TRACE(std::to_string(c.elapsed.count()) + " ns at " + std::to_string(c.progress));
        // A clock that moves only when told makes the elapsed time exact, so the rows next to the
        // one-minute limit do not depend on how fast the test runs.
        const quenda::rt::ManualClock clock;
        const quenda::rt::Instant started = clock.now();
        clock.advance(c.elapsed);
        EXPECT_EQ(export_progress_message(started, c.progress, clock), c.text);
    }
}

}  // namespace
