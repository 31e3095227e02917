// The source preview actor between the real local capture actor (its "local_capture"
// children this program, with the synthetic camera, the PulseAudio daemon's sine microphone
// and the Xvfb monitor), the real window actor and a real headless window manager: shared
// framebuffers, levels per registration, a closed window's registrations forgotten, and the
// handle's bounded queue.

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/base/fatal.hpp>
#include <quenda/json/json.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/store/commands.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/store/testing/environment.hpp>
#include <quenda/testing/child_process.hpp>
#include <quenda/testing/pulse_daemon.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/window/manager.hpp>

#include <quenda/app_testing/capture_rig.hpp>
#include <quenda/app_testing/window_fixture.hpp>
#include "ipc/manager.hpp"
#include "process/main/runtime/actors/source_preview/source_preview_actor.hpp"

namespace rt = quenda::rt;
namespace store = quenda::store;
namespace ipc = quenda::ipc;
namespace wm = quenda::window;
namespace runtime = quenda::process::main::runtime;
namespace lc = runtime::actors::local_capture;
namespace sp = runtime::actors::source_preview;
namespace window_actor = runtime::actors::window;

namespace {

using capture_rig::kCameraId;
using capture_rig::kMicrophoneId;
using capture_rig::kMonitorId;

store::SourceSpec preview_spec(std::string id) { return store::SourceSpec{std::move(id), std::nullopt}; }

// A coroutine although it awaits nothing: the manager is started inside `block_on`, on the
// fixture's runtime.
rt::Task<quenda::base::Result<ipc::IpcManagerHandle>> start_preview_ipc() {
    co_return ipc::IpcManager::start(ipc::IpcAddress::name("test-source-previews.sock"));
}

struct PreviewActors {
    lc::LocalCaptureActorHandle capture;
    window_actor::WindowActorHandle window;
    sp::SourcePreviewActorHandle previews;
};

// The window and capture actors come first because the preview actor is given both handles. The
// rig gets its capture handle before `start()`, so it is in place when the rig begins its work.
// `manager` is copied for the window actor and moved only into its last user, the framebuffer
// handle.
rt::Task<PreviewActors> start_preview_actors(ipc::IpcManagerHandle ipc, wm::WindowManagerHandle manager, capture_rig::CommandRig* rig) {
    auto window = window_actor::spawn_window_actor(manager, rig->sender(), rig->store_manager,
                                                   quenda::process::main::UiTarget::Bundled);
    // Fatal instead of a gtest assertion: `ASSERT_*` expands to a plain `return`, which a
    // coroutine does not allow.
    if (!window) quenda::base::fatal(window.error().message());
    auto capture = lc::spawn_local_capture_actor(std::move(ipc), quenda::shared_pool::ConsumerPool::create(),
                                                 rig->store_manager, rig->sender());
    runtime::FramebufferHandle framebuffer(rig->store_manager, std::move(manager), rig->sender());
    auto previews = sp::init_source_preview_actor(std::move(framebuffer), capture, *window);
    rig->local_capture = capture;
    rig->start();
    co_return PreviewActors{std::move(capture), std::move(*window), std::move(previews)};
}

// Capture is shut down before the window actor, each awaited in turn. The preview actor gets no
// shutdown call; its handle is just released with the `actors` parameter, which is why the struct
// is taken by value.
rt::Task<void> stop_preview_actors(PreviewActors actors) {
    auto capture = actors.capture.shutdown();
    co_await std::move(capture);
    auto window = actors.window.shutdown();
    co_await std::move(window);
}

// One level a page was told: its window and peak.
struct Told {
    wm::WindowId window = 0;
    float peak = 0;
};

class SourcePreviews : public ::testing::Test {
protected:
    // The assertions return early, so a failed step leaves `actors_` empty. `ipc_` is filled last,
    // after the actors were given their own copy of the handle.
    void SetUp() override {
        (void)capture_rig::xvfb();
        ASSERT_TRUE(daemon_.ready());
        auto built = rt::Runtime::multi_thread(2, "source-previews");
        ASSERT_TRUE(built);
        runtime_.emplace(std::move(*built));
        auto manager = runtime_->block_on(start_preview_ipc());
        ASSERT_TRUE(manager) << manager.error().detailed();
        actors_.emplace(runtime_->block_on(start_preview_actors(*manager, loop_.manager().handle(), &rig_)));
        ipc_ = std::move(*manager);
    }

    void TearDown() override {
        // Empty when SetUp stopped early; there is then nothing to shut down.
        if (actors_) {
            runtime_->block_on(stop_preview_actors(std::move(*actors_)));
            // Moving out of the optional leaves it engaged with moved-from handles, so it is
            // cleared explicitly.
            actors_.reset();
            runtime_->block_on(rig_.stop());
            // Waits for the capture child to be gone, so that the next test's `child_running()`
            // cannot find this one's.
            EXPECT_TRUE(eventually([] { return !quenda::testing::child_with("local_capture"); }));
        }
    }

    template <class Pred>
    bool eventually(Pred pred) {
        // Up to 1200 naps of 25 ms, about 30 s besides the time `pred` takes. The condition is
        // tried before each nap, so one that already holds costs no wait. It runs on the test's
        // thread and may be called many times, which matters for conditions with effects such as
        // `levels_of`.
        for (int i = 0; i < 1200; ++i) {
            if (pred()) return true;
            runtime_->block_on(capture_rig::nap(std::chrono::milliseconds(25)));
        }
        return false;
    }

    // The tag and window together form the registration's key, so one window under two tags holds
    // two registrations. The assertion in here ends only this helper, not the calling test.
    void show(std::vector<std::string> sources, std::string tag, wm::WindowId window) {
        std::vector<store::SourceSpec> specs;
        for (auto& id : sources) specs.push_back(preview_spec(std::move(id)));
        // Success means only that the request was queued. The preview starts later, so callers
        // wait for its effects with `eventually`.
        ASSERT_TRUE(actors_->previews.register_sources(std::move(specs), {std::move(tag), window}));
    }
    void hide(std::vector<std::string> sources, std::string tag, wm::WindowId window) {
        ASSERT_TRUE(actors_->previews.unregister_sources(std::move(sources), {std::move(tag), window}));
    }

    bool child_running() const { return quenda::testing::child_with("local_capture").has_value(); }

    // The levels of `source` the pages were told so far, gathered from what reached the
    // manager's loop.
    std::vector<Told> levels_of(const std::string& source) {
        // Requests are taken out of the manager's records, so each is seen once. Levels of every
        // source are therefore kept in `told_`, not only those of the source asked for; requests
        // of other kinds are passed over and lost to later readers.
        for (auto& timed : loop_.manager().records().take_requests()) {
            const auto* message = std::get_if<wm::requests::SendIpcMessage>(&timed.request);
            if (message == nullptr) continue;
            auto payload = store::main_event_from_value(message->message);
            EXPECT_TRUE(payload) << quenda::json::to_text(message->message);
            if (!payload) continue;
            const auto* level = payload->get_if<store::MainEventPayload::AudioStatsUpdate>();
            // Checked for every event that parses, not just for levels: an event sent without a
            // target window fails the test.
            EXPECT_TRUE(message->target.has_value());
            if (level != nullptr && message->target) told_[level->source_id].push_back({*message->target, level->peak});
        }
        // Returns a copy of everything gathered since the test began, not only of what is new; a
        // source never heard yields an empty list.
        return told_[source];
    }

    // The count runs over the whole log, earlier tests' lines included. Tests take it before
    // acting and compare the difference.
    std::size_t log_count(const std::string& part) const { return capture_rig::log_count(part); }

    // Members are built in this order and destroyed in reverse. The variable must be set before
    // `loop_` starts its window manager, and the actors must go before the runtime, the daemon and
    // the loop they use.
    quenda::testing::ScopedEnv backend_{"QUENDA_WINDOW_BACKEND", "headless"};
    quenda::window_actor_testing::ManagerThread loop_;
    quenda::testing::PulseDaemon daemon_;
    std::optional<rt::Runtime> runtime_;
    std::optional<ipc::IpcManagerHandle> ipc_;
    capture_rig::CommandRig rig_{store::StoreManager(store::testing::fixed_environment())};
    std::optional<PreviewActors> actors_;
    std::map<std::string, std::vector<Told>> told_;
};

TEST_F(SourcePreviews, TwoWindowsOnOneSourceShareOneFramebufferNamedByIt) {
    const std::size_t spawned = log_count("Starting new local capture session");
    show({kCameraId}, "camera", 1);
    show({kCameraId}, "camera", 2);
    ASSERT_TRUE(eventually([&] { return loop_.records().frames().contains(kCameraId); }));
    EXPECT_EQ(loop_.records().frames().size(), 1u);
    // One child for both, and the store lists the one framebuffer at the camera's size.
    EXPECT_EQ(log_count("Starting new local capture session"), spawned + 1);
    ASSERT_TRUE(eventually([&] {
        // The map is copied in one expression, so the store's read lock is released before the
        // copy is examined and is not held across the naps.
        const auto framebuffers = rig_.store_manager.store()->blocking_read()->root.app.framebuffers;
        return framebuffers.size() == 1 && framebuffers.contains(kCameraId);
    }));
    const auto stored = rig_.store_manager.store()->blocking_read()->root.app.framebuffers.at(kCameraId);
    EXPECT_EQ(stored.width, capture_rig::kCameraWidth);
    EXPECT_EQ(stored.height, capture_rig::kCameraHeight);

    // One window letting go keeps the preview; the last one ends the child.
    const std::size_t dropped = log_count("Dropping expired local capture session");
    hide({kCameraId}, "camera", 1);
    const auto* before = loop_.records().frames().at(kCameraId).get();
    // A further frame shows that the preview goes on; a child still alive could merely be slow to
    // stop.
    ASSERT_TRUE(eventually([&] { return loop_.records().frames().at(kCameraId).get() != before; }));
    EXPECT_TRUE(child_running());
    hide({kCameraId}, "camera", 2);
    ASSERT_TRUE(eventually([&] { return !child_running(); }));
    EXPECT_EQ(log_count("Dropping expired local capture session"), dropped + 1);
    // Still a single start: the first window's leaving did not restart the session for the one
    // that stayed.
    EXPECT_EQ(log_count("Starting new local capture session"), spawned + 1);
}

TEST_F(SourcePreviews, AWindowUnderTwoTagsIsToldEachLevelTwice) {
    show({kMicrophoneId}, "meter", 1);
    show({kMicrophoneId}, "list", 1);
    show({kMicrophoneId}, "meter", 2);
    // Thirty messages are ten levels told to three registrations, the least that the check on
    // `levels` below accepts.
    ASSERT_TRUE(eventually([&] { return levels_of(kMicrophoneId).size() >= 30; }));
    // What was told while all three registrations stood (a level may arrive between two of
    // the hides below, so only these are counted). The registrations are in place long before
    // the child's first level; the last level may be cut short by the reading.
    const std::vector<Told> told = told_[kMicrophoneId];
    hide({kMicrophoneId}, "meter", 1);
    hide({kMicrophoneId}, "list", 1);
    hide({kMicrophoneId}, "meter", 2);
    ASSERT_TRUE(eventually([&] { return !child_running(); }));

    // Each level is three messages in a row with its one peak: two to window 1, one to
    // window 2, always in the same order.
    const std::size_t levels = told.size() / 3;
    // The division drops an unfinished group at the end: 32 messages give 10 levels, and the last
    // two are ignored.
    ASSERT_GE(levels, 10u);
    std::vector<float> peaks;
    for (std::size_t level = 0; level < levels; ++level) {
        // Messages 3 * level to 3 * level + 2, so level 2 is messages 6, 7 and 8.
        const Told* group = &told[3 * level];
        EXPECT_EQ(std::ranges::count_if(group, group + 3, [](const Told& t) { return t.window == 1; }), 2) << level;
        EXPECT_EQ(std::ranges::count_if(group, group + 3, [](const Told& t) { return t.window == 2; }), 1) << level;
        for (std::size_t i = 0; i < 3; ++i) {
            // The first group sets the order, whichever it is, and each later one must repeat it.
            EXPECT_EQ(group[i].window, told[i].window) << level;
            // Compared exactly, since all three messages carry the same measured value.
            EXPECT_EQ(group[i].peak, group[0].peak) << level;
        }
        peaks.push_back(group[0].peak);
    }
    // The sine is heard: some level is above silence.
    EXPECT_TRUE(std::ranges::any_of(peaks, [](float peak) { return peak > 0.01F; }));
}

TEST_F(SourcePreviews, AClosedWindowsSourcesStopThePreview) {
    const std::size_t dropped = log_count("Dropping expired local capture session");
    show({kCameraId, kMicrophoneId, kMonitorId}, "sources", 2);
    // Waits until all three sources are ready, so that the close meets a complete session and not
    // one still starting.
    ASSERT_TRUE(eventually([&] {
        return rig_.store_manager.store()->blocking_read()->root.capture.ready_sources.size() == 3;
    }));
    ASSERT_TRUE(child_running());
    // Window 2 closes: the window manager says so, the window actor passes it on.
    loop_.manager().send_manager_event(wm::events::WindowClosed{2});
    ASSERT_TRUE(eventually([&] { return !child_running(); }));
    EXPECT_EQ(log_count("Dropping expired local capture session"), dropped + 1);
    // Nothing is left registered: a new registration starts from the one source it names.
    const std::size_t spawned = log_count("Starting new local capture session");
    show({kMicrophoneId}, "sources", 3);
    ASSERT_TRUE(eventually([&] { return child_running(); }));
    ASSERT_TRUE(eventually([&] {
        // One ready source and not three: had window 2's registrations survived, its camera and
        // monitor would be started again too.
        return rig_.store_manager.store()->blocking_read()->root.capture.ready_sources.size() == 1;
    }));
    EXPECT_EQ(log_count("Starting new local capture session"), spawned + 1);
}

// No fixture and no actor: the test holds the receiver itself, so nothing is read until it chooses
// to.
TEST(SourcePreviewHandle, TheHundredAndFirstUnreadRequestIsRefusedAndAnEndedActorRefusesAll) {
    auto [tx, rx] = rt::mpsc::channel<sp::SourcePreviewActorRequest>(sp::kRequestCapacity);
    const sp::SourcePreviewActorHandle handle{tx};
    // Distinct tags "0", "1" and so on make the order of the waiting requests visible below.
    for (std::size_t i = 0; i < sp::kRequestCapacity; ++i)
        ASSERT_TRUE(handle.register_sources({}, {std::to_string(i), 1})) << i;
    auto full = handle.register_sources({preview_spec(kCameraId)}, {"late", 1});
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message(), "Failed to register source preview actor, channel is full");
    // Both kinds of request share the one queue, so this is refused as well, under its own
    // message.
    auto full_too = handle.unregister_sources({kCameraId}, {"late", 1});
    ASSERT_FALSE(full_too);
    EXPECT_EQ(full_too.error().message(), "Failed to unregister source preview actor, channel is full");
    // The first hundred wait in order.
    auto first = rx.try_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<sp::requests::Register>(*first).key, (sp::SourcePreviewKey{"0", 1}));

    { const auto gone = std::move(rx); }
    // The receiver was destroyed at the end of the block above. The read before it had freed a
    // slot, so the refusal is for the closed channel and not for a full one.
    auto closed = handle.register_sources({}, {"after", 1});
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "Failed to register source preview actor, channel is closed");
    auto closed_too = handle.unregister_sources({}, {"after", 1});
    ASSERT_FALSE(closed_too);
    EXPECT_EQ(closed_too.error().message(), "Failed to unregister source preview actor, channel is closed");
}

}  // namespace
