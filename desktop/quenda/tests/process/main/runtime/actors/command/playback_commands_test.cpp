// The playback and player commands through the real command actor, their actors' queues read
// by the test: each reaches its actor with its values and leaves the store alone; the
// registrations fail at once on a full queue; and the playback actor's restart back-off.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/rt/rt.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/store/commands.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/store/model/model.hpp>

#include <quenda/app_testing/capture_rig.hpp>
#include "process/main/runtime/actors/playback/playback_actor.hpp"
#include "process/main/runtime/actors/player/player_actor.hpp"

namespace {

namespace rt = quenda::rt;
namespace store = quenda::store;
namespace K = store::variants::CommandKind;
namespace actors = quenda::process::main::runtime::actors;
namespace pb = actors::playback;
namespace pl = actors::player;
using namespace std::chrono_literals;

using Request = std::variant<pb::PlaybackActorRequest, pl::PlayerActorRequest>;

// Races a receive on the queue against a sleep of the given limit. The sleep is the second
// argument, so index 1 means that the limit passed first. A nullopt can also come from the receive
// itself, whose result is optional, so callers can't tell a closed queue from a quiet one. The
// queue is passed by pointer and has to outlive the task.
template <class T>
rt::Task<std::optional<T>> next_within(rt::mpsc::Receiver<T>* queue, rt::Duration limit) {
    auto woken = co_await rt::select_biased(queue->recv(), rt::sleep(limit));
    if (woken.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(woken));
}

// Holds the receiving ends of both actor queues, so no playback or player actor runs here and
// whatever the command actor sends stays in a queue until next() takes it. Members are destroyed
// in reverse order, so the queues and the rig go before the runtime that ran their tasks.
class PlaybackCommands : public ::testing::Test {
protected:
    rt::Runtime runtime = *rt::Runtime::multi_thread(2, "playback-commands");
    capture_rig::CommandRig rig{store::StoreManager{}};
    std::pair<rt::mpsc::Sender<pb::PlaybackActorRequest>, rt::mpsc::Receiver<pb::PlaybackActorRequest>> playback =
        rt::mpsc::channel<pb::PlaybackActorRequest>(pb::kRequestCapacity);
    std::pair<rt::mpsc::Sender<pl::PlayerActorRequest>, rt::mpsc::Receiver<pl::PlayerActorRequest>> player =
        rt::mpsc::channel<pl::PlayerActorRequest>(pl::kRequestCapacity);

    // The two handles have to be in the rig before start(), since the command actor is to send its
    // requests through them. Starting happens inside block_on, so it runs with the runtime
    // current. The rig pointer is an argument of the lambda and not a capture, because a coroutine
    // keeps its parameters in its own frame.
    void SetUp() override {
        rig.playback = pb::PlaybackActorHandle{playback.first};
        rig.player = pl::PlayerActorHandle{player.first, {}, {}};
        runtime.block_on([](capture_rig::CommandRig* r) -> rt::Task<void> {
            r->start();
            co_return;
        }(&rig));
    }
    void TearDown() override { runtime.block_on(rig.stop()); }

    // A failed ASSERT in this helper returns from the helper alone. The test goes on, and next()
    // then comes back empty after its wait.
    void send(store::GenericCommand command) {
        ASSERT_TRUE(rig.sender().try_send(std::move(command)));
    }
    // The one request either actor got within 10 s (none: nullopt).
    std::optional<Request> next() {
        // Both queues in turn, so a slow request to either is still seen within the bound.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // A round waits up to 50 ms on each queue, so a request to the player is seen at most
        // about 50 ms late while the playback queue is quiet. The deadline is tested between
        // rounds only, so an empty result can take about 100 ms longer than the 10 s.
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto got = runtime.block_on(next_within(&playback.second, 50ms))) return Request{std::move(*got)};
            if (auto got = runtime.block_on(next_within(&player.second, 50ms))) return Request{std::move(*got)};
        }
        return std::nullopt;
    }
    // Copies the store through the runtime. The lock handle is a parameter of the coroutine, so it
    // stays alive in the frame until the snapshot is done.
    store::Store state() {
        return runtime.block_on([](store::StoreLock lock) -> rt::Task<store::Store> {
            auto taking = store::view::snapshot(std::move(lock));
            co_return co_await std::move(taking);
        }(rig.store_manager.store()));
    }
};

store::GenericCommand scoped(store::CommandKind kind, std::optional<store::Scope> scope = std::nullopt) {
    return store::GenericCommand{.kind = std::move(kind), .scope = std::move(scope)};
}

// Sends one command at a time and takes one request before the next is sent, so the request a case
// sees belongs to its own command. The store is compared once, after the last case, against the
// copy made before the first.
TEST_F(PlaybackCommands, EachTransportCommandReachesItsActorAndLeavesTheStoreAlone) {
    const store::Scope project{store::ProjectScope{"p1"}};
    const store::Store before = state();
    struct Case {
        store::GenericCommand command;
        std::function<bool(const Request&)> expected;
    };
    // Wraps a check on the playback actor's request into one on either actor's request. get_if
    // gives null when the request went to the player actor, so a wrongly routed command fails its
    // case instead of throwing.
    const auto playback_is = [](auto check) {
        return [check](const Request& r) {
            const auto* got = std::get_if<pb::PlaybackActorRequest>(&r);
            return got != nullptr && check(*got);
        };
    };
    const auto player_is = [](auto check) {
        return [check](const Request& r) {
            const auto* got = std::get_if<pl::PlayerActorRequest>(&r);
            return got != nullptr && check(*got);
        };
    };
    std::vector<Case> cases;
    cases.push_back({scoped(K::RequestPlayerPlay{"s1"}), player_is([](const pl::PlayerActorRequest& r) {
                         const auto* x = std::get_if<pl::requests::Play>(&r);
                         return x && x->session_id == "s1";
                     })});
    cases.push_back({scoped(K::RequestPlayerPause{"s1"}), player_is([](const pl::PlayerActorRequest& r) {
                         const auto* x = std::get_if<pl::requests::Pause>(&r);
                         return x && x->session_id == "s1";
                     })});
    cases.push_back({scoped(K::RequestPlayerSeek{"s1", 12.5}), player_is([](const pl::PlayerActorRequest& r) {
                         const auto* x = std::get_if<pl::requests::Seek>(&r);
                         return x && x->session_id == "s1" && x->time == 12.5;
                     })});
    cases.push_back({scoped(K::RequestPlayerSetPlaybackSpeed{"s1", 1.5}), player_is([](const pl::PlayerActorRequest& r) {
                         const auto* x = std::get_if<pl::requests::SetPlaybackSpeed>(&r);
                         return x && x->session_id == "s1" && x->playback_speed == 1.5;
                     })});
    // The command itself holds no project id: "p1" has to come from the scope given as the second
    // argument. The playback registration and unregistration below take theirs from the scope in
    // the same way.
    cases.push_back({scoped(K::RequestPlayerRegister{"s1", {{"m1", store::PlayerMediaKind::Video, 2.0}}, true}, project),
                     player_is([](const pl::PlayerActorRequest& r) {
                         const auto* x = std::get_if<pl::requests::Register>(&r);
                         return x && x->project_id == "p1" && x->session_id == "s1" && x->medias.size() == 1 &&
                                x->autoplay;
                     })});
    cases.push_back({scoped(K::RequestPlayerUnregister{"s1"}), player_is([](const pl::PlayerActorRequest& r) {
                         const auto* x = std::get_if<pl::requests::Unregister>(&r);
                         return x && x->session_id == "s1";
                     })});
    cases.push_back({scoped(K::RequestPlaybackPlay{}), playback_is([](const pb::PlaybackActorRequest& r) {
                         return std::holds_alternative<pb::requests::Play>(r);
                     })});
    cases.push_back({scoped(K::RequestPlaybackPause{}), playback_is([](const pb::PlaybackActorRequest& r) {
                         return std::holds_alternative<pb::requests::Pause>(r);
                     })});
    cases.push_back({scoped(K::RequestPlaybackSeek{4.0}), playback_is([](const pb::PlaybackActorRequest& r) {
                         const auto* x = std::get_if<pb::requests::Seek>(&r);
                         return x && x->time == 4.0;
                     })});
    cases.push_back({scoped(K::RequestPlaybackSetPlaybackSpeed{0.5}), playback_is([](const pb::PlaybackActorRequest& r) {
                         const auto* x = std::get_if<pb::requests::SetPlaybackSpeed>(&r);
                         return x && x->playback_speed == 0.5;
                     })});
    cases.push_back({scoped(K::RequestPlaybackSetParameter{"cursor.scale", "2"}),
                     playback_is([](const pb::PlaybackActorRequest& r) {
                         const auto* x = std::get_if<pb::requests::SetParameter>(&r);
                         return x && x->key == "cursor.scale" && x->value == "2";
                     })});
    // A restart asked by command names no session, so the request's session has to be empty.
    cases.push_back({scoped(K::RequestPlaybackRestart{}), playback_is([](const pb::PlaybackActorRequest& r) {
                         const auto* x = std::get_if<pb::requests::Restart>(&r);
                         return x && !x->session;
                     })});
    cases.push_back({scoped(K::RequestPlaybackRegister{}, project), playback_is([](const pb::PlaybackActorRequest& r) {
                         const auto* x = std::get_if<pb::requests::RegisterProject>(&r);
                         return x && x->project_id == "p1";
                     })});
    cases.push_back({scoped(K::RequestPlaybackUnregister{}, project), playback_is([](const pb::PlaybackActorRequest& r) {
                         const auto* x = std::get_if<pb::requests::UnregisterProject>(&r);
                         return x && x->project_id == "p1";
                     })});
    // The command is sent as a copy. The name is taken from the case first, so that a failure says
    // which command it was for. A missing request stops the test, as the check below needs a
    // value.
    for (auto& c : cases) {
        const std::string name(store::command_name(c.command.kind));
        send(c.command);
        auto got = next();
        ASSERT_TRUE(got) << name;
        EXPECT_TRUE(c.expected(*got)) << name;
    }
    // The sequence number shows that no patch was made on the way, and the root that nothing
    // changed in the state itself. Either alone would leave one of the two unproved.
    EXPECT_EQ(state().patch_sequence, before.patch_sequence);
    EXPECT_EQ(state().root, before.root);

    // After the store has taken the new quality, the preview restarts.
    send(scoped(K::SettingsPlaybackQualityUpdate{store::PlaybackQuality::Fastest}));
    // Unlike the cases above, this command does change the store. The request is awaited first and
    // the store read after it, so the last check finds the quality that was there once the restart
    // had been asked.
    auto restarted = next();
    ASSERT_TRUE(restarted);
    const auto* request = std::get_if<pb::PlaybackActorRequest>(&*restarted);
    ASSERT_TRUE(request && std::holds_alternative<pb::requests::Restart>(*request));
    EXPECT_EQ(state().root.settings.playback_quality, store::PlaybackQuality::Fastest);
}

// Keeps both receivers alive and never reads from them, so the queues stay open and fill up. One
// loop fills both queues, which relies on the playback and player capacities being equal.
TEST(PlaybackHandles, RegistrationsFailAtOnceOnAFullQueue) {
    auto [playback_tx, playback_rx] = rt::mpsc::channel<pb::PlaybackActorRequest>(pb::kRequestCapacity);
    auto [player_tx, player_rx] = rt::mpsc::channel<pl::PlayerActorRequest>(pl::kRequestCapacity);
    const pb::PlaybackActorHandle playback{playback_tx};
    const pl::PlayerActorHandle player{player_tx, {}, {}};
    for (std::size_t i = 0; i < pb::kRequestCapacity; ++i) {
        ASSERT_TRUE(playback.register_project("p1"));
        ASSERT_TRUE(player.register_session("p1", "s" + std::to_string(i), {}, false));
    }
    // The first call past the capacity. It returns an error right here on the test's thread, with
    // no runtime around it, so it can't be waiting for a free place.
    const auto playback_full = playback.register_project("p1");
    ASSERT_FALSE(playback_full);
    EXPECT_EQ(playback_full.error().message(), "Failed to register playback actor, channel is full");
    const auto player_full = player.register_session("p1", "s", {}, false);
    ASSERT_FALSE(player_full);
    EXPECT_EQ(player_full.error().message(), "Failed to register player actor, channel is full");
    // Unregistering goes through the same queue as registering, so a full queue refuses it too,
    // with a text of its own.
    EXPECT_EQ(playback.unregister_project("p1").error().message(), "Failed to unregister playback actor, channel is full");
    EXPECT_EQ(player.unregister_session("s").error().message(), "Failed to unregister player actor, channel is full");
}

// The first crash waits nothing, the second 500 ms, and each later one twice as long as the one
// before. After 16 s the doubling would give 32 s, so the schedule stops at 30 s and stays there.
TEST(PlaybackRestartBackoff, WaitsLongerWhileASessionKeepsCrashingSoonAfterItsStart) {
    pb::RestartBackoff backoff;
    const rt::Duration soon = 5s;
    const std::vector<rt::Duration> expected{0ms, 500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s};
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(backoff.after_crash(soon), expected[i]) << i;
    // A session that ran a minute restarts at once, and the schedule starts over.
    EXPECT_EQ(backoff.after_crash(60s), 0ms);
    // The crash after the long run already counted as the first step of the new schedule, so the
    // next early crash gets the second step, 500 ms, and not 0 ms.
    EXPECT_EQ(backoff.after_crash(soon), 500ms);
    // A registration or an explicit restart makes the next crash restart at once.
    backoff.reset();
    // After reset() nothing has been counted yet, so an early crash gets 0 ms again and only the
    // one after it 500 ms.
    EXPECT_EQ(backoff.after_crash(soon), 0ms);
    EXPECT_EQ(backoff.after_crash(soon), 500ms);
}

}  // namespace
