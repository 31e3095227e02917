// The playback actor with real children (this program as a recording "playback" service) on a
// manual clock: what a child is started with and takes first, the store's updates in their
// order, falling behind the store, reports and frames, and the restarts of a crashed child,
// later each time while it keeps crashing.

#include <signal.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/store/manager.hpp>

#include <quenda/app_testing/actor_children_rig.hpp>
#include "process/main/runtime/actors/playback/playback_actor.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"
#include "tasks/kind_info.hpp"

namespace {

namespace rt = quenda::rt;
namespace store = quenda::store;
namespace qtask = quenda::task;
namespace actors = quenda::process::main::runtime::actors;
namespace pb = actors::playback;
namespace K = store::variants::CommandKind;
using namespace std::chrono_literals;
using actor_children_rig::Rig;
using Lines = std::vector<std::string>;

rt::Task<quenda::base::Result<std::vector<store::GenericPatchRecord>>> apply_command(store::StoreManager manager,
                                                                             store::CommandKind kind) {
    store::GenericCommand command{.kind = std::move(kind)};
    auto handling = store::handle_command(std::move(manager), std::move(command));
    co_return co_await std::move(handling);
}

rt::Task<void> expect_playback_request(rt::Task<quenda::base::Status> task) {
    auto done = co_await std::move(task);
    EXPECT_TRUE(done) << done.error().message();
}

class PlaybackActor : public ::testing::Test {
protected:
    void SetUp() override {
        rig.edit([](store::Store& state) {
            store::Project project;
            project.id = "p1";
            project.name = "One";
            project.render_target.width = 1920;
            project.render_target.height = 1080;
            state.root.projects.insert_or_assign("p1", std::move(project));
            state.root.settings.playback_quality = store::PlaybackQuality::Faster;
        });
        task_manager.emplace(std::make_shared<qtask::testing::MemoryCache>(),
                             std::vector<qtask::SharedTaskExecutor>{std::make_shared<qtask::testing::ScriptedExecutor>(holds)},
                             &quenda::tasks::find_task_kind_info);
        rig.call([this] {
            actor = pb::init_playback_actor(pb::PlaybackActorArgs{
                .framebuffer = rig.framebuffer,
                .ipc = *rig.ipc,
                .tasks = actors::task::TaskActorHandle{*task_manager,
                                                       std::make_shared<actors::task::TaskUpdateSubscriptions>(),
                                                       rig.commands.first},
                .commands = rig.commands.first,
                .consumer_pool = quenda::shared_pool::ConsumerPool::create(),
                .store_manager = rig.store_manager,
                .executable = std::nullopt,
            });
        });
    }
    void TearDown() override {
        if (actor) (void)actor->unregister_project("p1");
    }

    // What each child took, in the order the children started (their pids grow).
    std::vector<Lines> children() const {
        std::vector<Lines> out;
        for (auto& [pid, lines] : Rig::children("Playback")) out.push_back(std::move(lines));
        return out;
    }
    // Waits until the newest child has taken `count` lines.
    bool newest_has(std::size_t children_count, std::size_t count) {
        return rig.until([&] {
            const auto all = children();
            return all.size() >= children_count && all[children_count - 1].size() >= count;
        });
    }
    void send(rt::Task<quenda::base::Status> request) { rig.run(expect_playback_request(std::move(request))); }

    // Which child the next start gets.
    std::optional<quenda::testing::ScopedEnv> mode{std::in_place, recording_children::kPlaybackMode, "record"};
    Rig rig;
    std::shared_ptr<qtask::testing::ExecutorScript> holds = std::make_shared<qtask::testing::ExecutorScript>();
    std::optional<qtask::TaskManager> task_manager;
    std::optional<pb::PlaybackActorHandle> actor;
};

TEST_F(PlaybackActor, AChildTakesItsArgumentsTheSnapshotFirstThenEveryPatchInOrderButNoHistory) {
    // Nothing registered: transport is dropped silently and a restart only warns.
    send(actor->play());
    send(actor->seek(2.0));
    send(actor->restart());
    rig.settle();
    EXPECT_EQ(Rig::logged("Requested to restart a playback session, but no session is present"), 1u);
    EXPECT_EQ(Rig::logged("Failed to handle playback actor request"), 0u);

    // A project the store lacks starts nothing, though background work was held back.
    ASSERT_TRUE(actor->register_project("p2"));
    ASSERT_TRUE(rig.until([] { return Rig::logged("Failed to handle playback actor request: Project p2 not found") == 1; }));
    EXPECT_TRUE(Rig::running("playback").empty());
    ASSERT_EQ(holds->holds.size(), 1u);
    EXPECT_EQ(holds->holds[0], std::make_pair(qtask::TaskPriority::Low, rt::Duration(2s)));

    ASSERT_TRUE(actor->register_project("p1"));
    ASSERT_TRUE(newest_has(1, 2));
    const auto pids = Rig::running("playback");
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_EQ(Rig::command_line(pids[0]).back(), "--enable-gpu");
    EXPECT_EQ(children()[0][0], "started p1 1920x1080 Faster");
    EXPECT_EQ(children()[0][1], "got StoreSnapshot");

    // Registering the same project again changes nothing.
    ASSERT_TRUE(actor->register_project("p1"));
    // Two commands' patches, with a history update between them, then a mark.
    auto first = rig.run(apply_command(rig.store_manager, K::SettingsPlaybackQualityUpdate{store::PlaybackQuality::Best}));
    ASSERT_TRUE(first && !first->empty());
    // Each update is taken before the next request: the actor reads its two sources in no
    // set order.
    rig.settle();
    rig.store_manager.publish_history("p1", store::History{});
    rig.settle();
    auto second = rig.run(apply_command(rig.store_manager, K::SettingsPlaybackQualityUpdate{store::PlaybackQuality::Fast}));
    ASSERT_TRUE(second && !second->empty());
    rig.settle();
    send(actor->pause());
    ASSERT_TRUE(newest_has(1, 5));
    const auto sequences = [](const std::vector<store::GenericPatchRecord>& records) {
        std::string out;
        for (const auto& record : records) out += (out.empty() ? "" : ",") + std::to_string(record.sequence);
        return out;
    };
    EXPECT_EQ(children(), (std::vector<Lines>{{"started p1 1920x1080 Faster", "got StoreSnapshot",
                                                "got StorePatch " + sequences(*first),
                                                "got StorePatch " + sequences(*second), "got Pause"}}));
    EXPECT_EQ(Rig::logged("Spawning service 'playback'"), 1u);
}

TEST_F(PlaybackActor, FallingBehindTheStoreResendsTheSnapshot) {
    auto applied = rig.run(apply_command(rig.store_manager, K::SettingsPlaybackQualityUpdate{store::PlaybackQuality::Best}));
    ASSERT_TRUE(applied && !applied->empty());
    rig.settle();
    // The runtime stands still while the store publishes more than the broadcast keeps (its
    // ring holds the capacity rounded up to a power of two).
    const auto flood = [&](std::size_t beyond) {
        for (std::size_t i = 0; i < std::bit_ceil(store::StoreManager::kBroadcastCapacity) + beyond; ++i)
            rig.store_manager.publish_patches(*applied);
    };
    ASSERT_TRUE(actor->register_project("p1"));
    ASSERT_TRUE(newest_has(1, 2));
    flood(2);
    ASSERT_TRUE(newest_has(1, 3));
    EXPECT_EQ(Rig::logged("Playback actor store update lagged by 2 messages, resending snapshot..."), 1u);
    EXPECT_EQ(children()[0][2], "got StoreSnapshot");

    // Without a session the snapshot is taken and goes nowhere.
    ASSERT_TRUE(actor->unregister_project("p1"));
    ASSERT_TRUE(rig.until([] { return Rig::running("playback").empty(); }));
    flood(3);
    ASSERT_TRUE(rig.until([] { return Rig::logged("Playback actor store update lagged by ") == 2; }));
    rig.settle();
    EXPECT_TRUE(Rig::running("playback").empty());
    EXPECT_EQ(Rig::logged("Failed to send store snapshot to playback service"), 0u);
    EXPECT_EQ(Rig::logged("got StoreSnapshot"), 2u);
}

TEST_F(PlaybackActor, ReportsFramesAndPlayAfterTheEnd) {
    ASSERT_TRUE(actor->register_project("p1"));
    ASSERT_TRUE(newest_has(1, 2));
    // Two identical reports are two updates of the project's playback.
    send(actor->set_parameter("report", "End 3.5 10"));
    send(actor->set_parameter("report", "End 3.5 10"));
    ASSERT_TRUE(rig.until([&] { return rig.sent<K::PlaybackUpdate>().size() == 2; }));
    for (const auto& command : rig.sent<K::PlaybackUpdate>()) {
        EXPECT_EQ(*command.kind.get_if<K::PlaybackUpdate>(),
                  (K::PlaybackUpdate{3.5, 10.0, 1.0, store::PlaybackStatus::End, std::nullopt}));
        EXPECT_EQ(command.scope, store::Scope(store::ProjectScope{"p1"}));
    }
    // Play at the end starts over.
    send(actor->play());
    // A frame that cannot be read is dropped with a warning.
    send(actor->set_parameter("bad_packet", ""));
    ASSERT_TRUE(rig.until([] { return Rig::logged("Failed to deserialize video packet from playback actor: ") == 1; }));
    ASSERT_TRUE(newest_has(1, 7));
    EXPECT_EQ(children()[0], (Lines{"started p1 1920x1080 Faster", "got StoreSnapshot", "got SetParameter report=End 3.5 10",
                                    "got SetParameter report=End 3.5 10", "got Seek 0", "got Play",
                                    "got SetParameter bad_packet="}));
}

TEST_F(PlaybackActor, AKilledChildIsReplacedAtItsLastPositionAndARestartTakesTheNewQuality) {
    ASSERT_TRUE(actor->register_project("p1"));
    ASSERT_TRUE(newest_has(1, 2));
    send(actor->set_parameter("report", "Paused 2.5 10"));
    ASSERT_TRUE(rig.until([&] { return rig.sent<K::PlaybackUpdate>().size() == 1; }));
    const auto first = Rig::running("playback");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(::kill(first[0], SIGKILL), 0);
    ASSERT_TRUE(newest_has(2, 3));
    EXPECT_EQ(children()[1], (Lines{"started p1 1920x1080 Faster", "got StoreSnapshot", "got Seek 2.5"}));
    EXPECT_EQ(Rig::logged("Detected that playback service has crashed, restarting..."), 1u);

    // The quality changes, then the preview restarts (as the command actor asks): the new
    // child has the new quality and comes back at the same place.
    auto applied = rig.run(apply_command(rig.store_manager, K::SettingsPlaybackQualityUpdate{store::PlaybackQuality::Fastest}));
    ASSERT_TRUE(applied);
    rig.settle();
    send(actor->restart());
    ASSERT_TRUE(newest_has(3, 3));
    EXPECT_EQ(children()[2], (Lines{"started p1 1920x1080 Fastest", "got StoreSnapshot", "got Seek 2.5"}));
    EXPECT_EQ(Rig::logged("Detected that playback service has crashed, restarting..."), 1u);
    EXPECT_EQ(Rig::logged("Restarting playback session..."), 2u);
}

TEST_F(PlaybackActor, AChildThatEndsWithStatusZeroIsNotRestarted) {
    ASSERT_TRUE(actor->register_project("p1"));
    ASSERT_TRUE(newest_has(1, 2));
    send(actor->set_parameter("exit", "0"));
    ASSERT_TRUE(rig.until([] { return Rig::logged("Playback service handle closed") == 1; }));
    rig.settle();
    EXPECT_EQ(Rig::logged("Detected that playback service has crashed"), 0u);
    EXPECT_TRUE(Rig::running("playback").empty());
    send(actor->play());
    ASSERT_TRUE(rig.until([] { return Rig::logged("Failed to handle playback actor request: service_handle: [name=playback, pid=") == 1; }));
    EXPECT_EQ(Rig::logged("] service is already terminated"), 1u);
    EXPECT_EQ(Rig::logged("Restarting playback session..."), 0u);
}

TEST_F(PlaybackActor, ACrashingChildWaitsLongerBeforeEachRestartUntilASessionRunsAMinute) {
    const auto restarts = [] { return Rig::logged("Restarting playback session..."); };
    const auto crashes = [] { return Rig::logged("Detected that playback service has crashed, restarting..."); };
    mode.reset();
    mode.emplace(recording_children::kPlaybackMode, "fail");
    ASSERT_TRUE(actor->register_project("p1"));
    const std::vector<rt::Duration> waits{0ms, 500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s};
    for (std::size_t i = 0; i < waits.size(); ++i) {
        ASSERT_TRUE(rig.until([&] { return crashes() == i + 1; })) << i;
        rig.settle();
        if (waits[i] > 0ms) {
            EXPECT_EQ(restarts(), i) << i;
            rig.advance(waits[i] - 1ms);
            EXPECT_EQ(restarts(), i) << i;
            rig.advance(1ms);
        }
        ASSERT_TRUE(rig.until([&] { return restarts() == i + 1; })) << i;
    }
    // The tenth crash waits 30 s too; the child started then stays up.
    ASSERT_TRUE(rig.until([&] { return crashes() == waits.size() + 1; }));
    rig.settle();
    mode.reset();
    mode.emplace(recording_children::kPlaybackMode, "record");
    rig.advance(30s);
    ASSERT_TRUE(rig.until([] { return Rig::running("playback").size() == 1 && Rig::logged("got StoreSnapshot") == 1; }));

    // Up a minute: its crash restarts it at once, and the waits start over.
    rig.advance(60s);
    send(actor->set_parameter("exit", "1"));
    ASSERT_TRUE(rig.until([&] { return crashes() == waits.size() + 2; }));
    ASSERT_TRUE(rig.until([&] { return restarts() == waits.size() + 2 && Rig::logged("got StoreSnapshot") == 2; }));
    send(actor->set_parameter("exit", "1"));
    ASSERT_TRUE(rig.until([&] { return crashes() == waits.size() + 3; }));
    rig.settle();
    // Unregistered while it waits: nothing starts.
    ASSERT_TRUE(actor->unregister_project("p1"));
    rig.settle();
    rig.advance(1s);
    EXPECT_EQ(restarts(), waits.size() + 2);
    ASSERT_TRUE(rig.until([] { return Rig::running("playback").empty(); }));
}

}  // namespace
