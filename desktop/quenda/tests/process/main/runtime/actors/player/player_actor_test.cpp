// The player actor with real children (this program as a recording "player" service) on a
// manual clock: each medium is handed over once the project has it ready, with voice
// enhancement for a microphone's medium only, autoplay plays once, a registration of the
// current session starts nothing, another one replaces the child (and one whose child cannot
// start replaces nothing), and a project's tear-down ends only its own session.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/testing/temp_dir.hpp>

#include <quenda/app_testing/actor_children_rig.hpp>
#include "process/main/runtime/actors/player/player_actor.hpp"

namespace {

namespace rt = quenda::rt;
namespace store = quenda::store;
namespace actors = quenda::process::main::runtime::actors;
namespace pl = actors::player;
using namespace std::chrono_literals;
using actor_children_rig::Rig;
using Lines = std::vector<std::string>;

rt::Task<void> expect_player_request(rt::Task<quenda::base::Status> task) {
    auto done = co_await std::move(task);
    EXPECT_TRUE(done) << done.error().message();
}

rt::Task<void> stop_player_actor(pl::PlayerActorHandle actor) {
    auto stopping = actor.shutdown();
    co_await std::move(stopping);
}

store::ProjectSource source_of_kind(std::string id, store::SourceKind kind) {
    store::ProjectSource source;
    source.id = std::move(id);
    source.kind = std::move(kind);
    return source;
}

store::Media medium_of(std::string id, std::string project_source) {
    store::Media out;
    out.id = std::move(id);
    out.project_source = std::move(project_source);
    return out;
}

class PlayerActor : public ::testing::Test {
protected:
    void SetUp() override {
        // The camera's medium has its file and length but is still recording; the
        // microphone's is ready but has neither yet.
        rig.edit([](store::Store& state) {
            store::Project project;
            project.id = "p1";
            project.sources.insert_or_assign("cam", source_of_kind("cam", store::SourceKind{store::SourceKind::Camera{}}));
            project.sources.insert_or_assign("mic", source_of_kind("mic", store::SourceKind{store::SourceKind::Microphone{}}));
            auto camera = medium_of("m-cam", "cam");
            camera.status = store::MediaStatus{store::MediaStatus::Recording{}};
            camera.location = "/media/cam.mp4";
            camera.duration = 10.0;
            project.medias.insert_or_assign("m-cam", std::move(camera));
            auto microphone = medium_of("m-mic", "mic");
            microphone.status = store::MediaStatus{store::MediaStatus::Ready{}};
            project.medias.insert_or_assign("m-mic", std::move(microphone));
            state.root.projects.insert_or_assign("p1", std::move(project));
        });
        std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"), program);
        rig.call([this] {
            actor = pl::init_player_actor(pl::PlayerActorArgs{
                .framebuffer = rig.framebuffer,
                .ipc = *rig.ipc,
                .commands = rig.commands.first,
                .consumer_pool = quenda::shared_pool::ConsumerPool::create(),
                .store_manager = rig.store_manager,
                .executable = program,
            });
        });
    }
    void TearDown() override {
        if (actor) rig.run(stop_player_actor(*actor));
    }

    std::vector<Lines> children() const {
        std::vector<Lines> out;
        for (auto& [pid, lines] : Rig::children("Player")) out.push_back(std::move(lines));
        return out;
    }
    // One ready check, then a mark ("Pause" for `session`) through the actor's queue after
    // it: returns what the child `index` took once the mark has reached it.
    Lines check_then_mark(std::size_t index, const std::string& session) {
        rig.advance(pl::kReadyCheckPeriod);
        return mark(index, session);
    }
    Lines mark(std::size_t index, const std::string& session) {
        const auto marks = [&] {
            const auto all = children();
            return all.size() > index ? std::ranges::count(all[index], "got Pause") : 0;
        };
        const auto before = marks();
        rig.run(expect_player_request(actor->pause(session)));
        EXPECT_TRUE(rig.until([&] { return marks() == before + 1; }));
        return children()[index];
    }

    std::optional<quenda::testing::ScopedEnv> mode{std::in_place, recording_children::kPlayerMode, "record"};
    // The children start through a link to this program, which a test may take away.
    quenda::testing::TempDir bin;
    std::filesystem::path program = bin / "quenda";
    Rig rig;
    std::optional<pl::PlayerActorHandle> actor;
};

const std::vector<store::PlayerMedia> kPlayerMedias{{"m-cam", store::PlayerMediaKind::Video, 1.5},
                                              {"m-mic", store::PlayerMediaKind::Audio, std::nullopt}};

TEST_F(PlayerActor, EachMediumGoesOverOnceReadyAndAutoplayPlaysOnce) {
    ASSERT_TRUE(actor->register_session("p1", "s1", kPlayerMedias, true));
    ASSERT_TRUE(rig.until([&] { return children().size() == 1; }));
    EXPECT_EQ(children()[0], Lines{"started with m-cam m-mic"});
    EXPECT_EQ(check_then_mark(0, "s1"), (Lines{"started with m-cam m-mic", "got Pause"}));

    rig.edit([](store::Store& state) { state.root.projects.at("p1").medias.at("m-cam").status = store::MediaStatus{store::MediaStatus::Ready{}}; });
    const Lines camera{"started with m-cam m-mic", "got Pause",
                       "got MediaUpdate m-cam /media/cam.mp4 offset=1.5 duration=10 voice=false", "got Pause"};
    EXPECT_EQ(check_then_mark(0, "s1"), camera);

    rig.edit([](store::Store& state) {
        auto& microphone = state.root.projects.at("p1").medias.at("m-mic");
        microphone.location = "/media/mic.wav";
        microphone.duration = 9.0;
    });
    Lines all = camera;
    all.insert(all.end(), {"got MediaUpdate m-mic /media/mic.wav offset=0 duration=9 voice=true", "got Play", "got Pause"});
    EXPECT_EQ(check_then_mark(0, "s1"), all);
    // Everything was handed over: later checks send nothing, and autoplay played once.
    all.push_back("got Pause");
    EXPECT_EQ(check_then_mark(0, "s1"), all);
    EXPECT_EQ(Rig::logged("Spawning service 'player'"), 1u);
    ASSERT_TRUE(actor->unregister_session("s1"));
    ASSERT_TRUE(rig.until([] { return Rig::running("player").empty(); }));
}

TEST_F(PlayerActor, SessionsAreReplacedByAnotherIdAndEndWithTheirOwnProject) {
    ASSERT_TRUE(actor->register_session("p1", "s1", {{"m-gone", store::PlayerMediaKind::Video, std::nullopt}}, true));
    ASSERT_TRUE(rig.until([&] { return children().size() == 1; }));
    // A medium the project lacks is warned about at every check and never sent.
    check_then_mark(0, "s1");
    EXPECT_EQ(check_then_mark(0, "s1"), (Lines{"started with m-gone", "got Pause", "got Pause"}));
    EXPECT_EQ(Rig::logged("Media m-gone not found in project p1"), 2u);

    // The same session again starts nothing; another project's tear-down leaves it.
    ASSERT_TRUE(actor->register_session("p1", "s1", kPlayerMedias, false));
    rig.run(expect_player_request(actor->tear_down_project("p2")));
    EXPECT_EQ(mark(0, "s1").size(), 4u);
    EXPECT_EQ(Rig::logged("Spawning service 'player'"), 1u);
    const auto first = Rig::running("player");
    ASSERT_EQ(first.size(), 1u);

    // Another session: a second child, and the first one ends after it has started.
    ASSERT_TRUE(actor->register_session("p1", "s2", kPlayerMedias, false));
    ASSERT_TRUE(rig.until([&] { return children().size() == 2 && children()[0].back() == "ends"; }));
    EXPECT_EQ(Rig::logged("Spawning service 'player'"), 2u);
    ASSERT_TRUE(rig.until([&] {
        const auto now = Rig::running("player");
        return now.size() == 1 && now[0] != first[0];
    }));
    // Requests for the old session are refused with a warning.
    rig.run(expect_player_request(actor->play("s1")));
    rig.settle();
    EXPECT_EQ(Rig::logged("Attempted to play session s1 from player actor, but session is different"), 1u);

    // A session whose child cannot start leaves the current one playing: the new child is
    // started before the old one is let go.
    std::filesystem::remove(program);
    ASSERT_TRUE(actor->register_session("p1", "s3", kPlayerMedias, false));
    ASSERT_TRUE(rig.until([] { return Rig::logged("Failed to handle player actor request: ") == 1; }));
    EXPECT_EQ(mark(1, "s2"), Lines({"started with m-cam m-mic", "got Pause"}));
    EXPECT_EQ(Rig::running("player").size(), 1u);

    rig.run(expect_player_request(actor->tear_down_project("p1")));
    ASSERT_TRUE(rig.until([] { return Rig::running("player").empty(); }));
    EXPECT_EQ(Rig::logged("Tearing down player session for project p1"), 1u);
    EXPECT_EQ(children()[1], Lines({"started with m-cam m-mic", "got Pause", "ends"}));
}

}  // namespace
