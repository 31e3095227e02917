#include <quenda/capture/source_manager.hpp>
#include <quenda/capture/testing.hpp>

#include <gtest/gtest.h>

#include <chrono>

#include <quenda/rt/clock.hpp>
#include <quenda/testing/log_capture.hpp>

#include "scripted_sources.hpp"

namespace {

using namespace capture_test;
using quenda::log::Level;
using quenda::capture::SourceStatus;

// id, status, authorized: what a test compares of an entry.
struct Seen {
    std::string id;
    SourceStatus status;
    bool authorized;
    friend bool operator==(const Seen&, const Seen&) = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
    *os << s.id << (s.status == SourceStatus::Connected ? " connected" : " disconnected") << (s.authorized ? " authorized" : "");
}

std::vector<Seen> seen(const SourceList& list) {
    std::vector<Seen> out;
    for (const auto& e : list) out.push_back({e.source->id(), e.status, e.authorized});
    return out;
}

SourceEntry connected(SourceRef source, bool authorized = true) { return {std::move(source), SourceStatus::Connected, authorized}; }

TEST(DiffSources, ComparesByIdStatusPermissionAndDefault) {
    const auto mic_a = microphone("mic-a", true);
    const auto mic_b = microphone("mic-b", false);
    const auto win = window("42", "Old title");
    struct Case {
        std::string name;
        SourceList previous;
        SourceList fresh;
        std::vector<Seen> changes;
        std::vector<Seen> current;
        std::vector<std::string> current_names;  // when the kept objects matter
    };
    const std::vector<Case> cases{
        {"nothing changed", {connected(mic_a), connected(win)}, {connected(mic_a), connected(win)}, {},
         {{"mic-a", SourceStatus::Connected, true}, {"42", SourceStatus::Connected, true}}, {}},
        {"a title change is not reported and keeps the old object",
         {connected(win)}, {connected(window("42", "New title"))}, {},
         {{"42", SourceStatus::Connected, true}}, {"Old title"}},
        {"a permission change reports every source of its kind",
         {connected(camera("c1")), connected(camera("c2")), connected(mic_a)},
         {connected(camera("c1"), false), connected(camera("c2"), false), connected(mic_a)},
         {{"c1", SourceStatus::Connected, false}, {"c2", SourceStatus::Connected, false}},
         {{"c1", SourceStatus::Connected, false}, {"c2", SourceStatus::Connected, false}, {"mic-a", SourceStatus::Connected, true}}, {}},
        {"a new and a former default microphone",
         {connected(mic_a), connected(mic_b)},
         {connected(microphone("mic-a", false)), connected(microphone("mic-b", true))},
         {{"mic-a", SourceStatus::Connected, true}, {"mic-b", SourceStatus::Connected, true}},
         {{"mic-a", SourceStatus::Connected, true}, {"mic-b", SourceStatus::Connected, true}}, {}},
        {"a vanished source is reported once as disconnected and dropped",
         {connected(mic_a, false), connected(win)}, {connected(win)},
         {{"mic-a", SourceStatus::Disconnected, false}},
         {{"42", SourceStatus::Connected, true}}, {}},
        {"a reappearing source is new", {connected(win)}, {connected(win), connected(mic_a)},
         {{"mic-a", SourceStatus::Connected, true}},
         {{"42", SourceStatus::Connected, true}, {"mic-a", SourceStatus::Connected, true}}, {}},
        {"fresh order first, then the vanished in their previous order",
         {connected(camera("x")), connected(mic_a), connected(camera("y"))}, {connected(win), connected(mic_b)},
         {{"42", SourceStatus::Connected, true}, {"mic-b", SourceStatus::Connected, true}, {"x", SourceStatus::Disconnected, true},
          {"mic-a", SourceStatus::Disconnected, true}, {"y", SourceStatus::Disconnected, true}},
         {{"42", SourceStatus::Connected, true}, {"mic-b", SourceStatus::Connected, true}}, {}},
        {"a duplicate id: the later entry wins",
         {connected(win)}, {connected(window("42", "First"), true), connected(window("42", "Second"), false)},
         {{"42", SourceStatus::Connected, false}}, {{"42", SourceStatus::Connected, false}}, {"Second"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto diff = diff_sources(c.previous, c.fresh);
        EXPECT_EQ(seen(diff.changes), c.changes);
        EXPECT_EQ(seen(diff.current), c.current);
        if (!c.current_names.empty()) {
            std::vector<std::string> names;
            for (const auto& e : diff.current) names.push_back(e.source->name());
            EXPECT_EQ(names, c.current_names);
        }
    }
}

class SourceManagerTest : public ::testing::Test {
protected:
    ScriptedBackends scripted;
    quenda::rt::ManualClock clock;
    quenda::capture::testing::ScopedSourceBackends backends_guard{scripted.backends()};
    quenda::capture::testing::ScopedSourceManagerClock clock_guard{clock.clock()};
};

TEST_F(SourceManagerTest, ListsMicrophonesCamerasThenScreens) {
    scripted.screens->set(std::vector<SourceRef>{display(":0.0"), window("7")});
    scripted.cameras->set(std::vector<SourceRef>{camera("/dev/video0")});
    scripted.microphones->set(std::vector<SourceRef>{microphone("mic", true)});
    auto manager = SourceManager::create();
    ASSERT_TRUE(manager) << manager.error().message();
    EXPECT_EQ(seen(*manager->sources()), (std::vector<Seen>{{"mic", SourceStatus::Connected, true},
                                                            {"/dev/video0", SourceStatus::Connected, true},
                                                            {":0.0", SourceStatus::Connected, true},
                                                            {"7", SourceStatus::Connected, true}}));
}

TEST_F(SourceManagerTest, ADenyingProviderMarksItsKindUnauthorized) {
    quenda::capture::testing::ScopedPermissionProvider deny(std::make_shared<FixedPermissions>(true, true, false));
    scripted.screens->set(std::vector<SourceRef>{display(":0.0"), window("7")});
    scripted.cameras->set(std::vector<SourceRef>{camera("cam")});
    auto manager = SourceManager::create();
    ASSERT_TRUE(manager);
    EXPECT_EQ(seen(*manager->sources()), (std::vector<Seen>{{"cam", SourceStatus::Connected, true},
                                                            {":0.0", SourceStatus::Connected, false},
                                                            {"7", SourceStatus::Connected, false}}));
}

TEST_F(SourceManagerTest, AFailingFirstPassFailsCreate) {
    scripted.cameras->set(quenda::base::fail("no camera service"));
    auto manager = SourceManager::create();
    ASSERT_FALSE(manager);
    EXPECT_EQ(manager.error().message(), "no camera service");
}

TEST_F(SourceManagerTest, RefreshesBroadcastChangesAndSurviveErrors) {
    scripted.microphones->set(std::vector<SourceRef>{microphone("a", true), microphone("b")});
    auto manager = SourceManager::create();
    ASSERT_TRUE(manager);
    auto updates = manager->subscribe();
    clock.wait_for_armed_timers(1);  // the thread's own first pass found nothing new
    EXPECT_TRUE(updates.try_recv().error().is_empty());

    scripted.microphones->set(std::vector<SourceRef>{microphone("a"), microphone("b", true), microphone("c")});
    clock.advance(std::chrono::seconds(2));
    auto changes = updates.blocking_recv();
    ASSERT_TRUE(changes);
    EXPECT_EQ(seen(*changes), (std::vector<Seen>{{"a", SourceStatus::Connected, true},
                                                 {"b", SourceStatus::Connected, true},
                                                 {"c", SourceStatus::Connected, true}}));

    // A failing pass is logged with its causes, sends nothing and keeps the list.
    clock.wait_for_armed_timers(1);
    quenda::testing::LogCapture logs;
    const auto failure = quenda::base::Error("device busy").context("Failed to enumerate microphones");
    scripted.microphones->set(std::unexpected(failure));
    clock.advance(std::chrono::seconds(2));
    clock.wait_for_armed_timers(1);
    EXPECT_TRUE(logs.contains(Level::Error, "quenda_capture::windows::source",
                              "Error updating sources: " + failure.detailed()));
    EXPECT_TRUE(updates.try_recv().error().is_empty());
    EXPECT_EQ(manager->sources()->size(), 3u);

    // A vanished source goes once; a later subscriber sees only later lists.
    scripted.microphones->set(std::vector<SourceRef>{microphone("a"), microphone("b", true)});
    auto late = manager->subscribe();
    clock.advance(std::chrono::seconds(2));
    auto gone = late.blocking_recv();
    ASSERT_TRUE(gone);
    EXPECT_EQ(seen(*gone), (std::vector<Seen>{{"c", SourceStatus::Disconnected, true}}));
    EXPECT_EQ(seen(*manager->sources()),
              (std::vector<Seen>{{"a", SourceStatus::Connected, true}, {"b", SourceStatus::Connected, true}}));
}

TEST_F(SourceManagerTest, DroppingAManagerEndsItsThread) {
    const auto holders = scripted.microphones.use_count();
    {
        auto manager = SourceManager::create();
        ASSERT_TRUE(manager);
        clock.wait_for_armed_timers(1);  // the thread sleeps between passes
        EXPECT_GT(scripted.microphones.use_count(), holders);
        auto moved = std::move(*manager);
    }
    // The clock never moved, so the drop cut the pause short; the thread's share of the
    // backends went with its body.
    EXPECT_EQ(clock.armed_timers(), 0u);
    EXPECT_EQ(scripted.microphones.use_count(), holders);
}

}  // namespace
