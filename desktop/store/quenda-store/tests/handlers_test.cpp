// Commands, undo and redo through the store manager: reduction, numbering, application,
// history and the broadcast, as the command actor drives them.

#include "reduce_fixture.hpp"

#include <quenda/rt/runtime.hpp>
#include <quenda/store/manager.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quenda::store;
using namespace quenda::store::testing;
namespace rt = quenda::rt;

using Records = std::vector<GenericPatchRecord>;
using base_result = quenda::base::Result<Records>;
namespace json = quenda::json;

const char* kSceneName = R"({"kind":{"kind":"project.scene.name.update","name":"A"},"scope":{"kind":"Scene","project_id":"p","scene_id":"s1"},"interaction":1})";
const char* kMediaReady = R"({"kind":{"kind":"media.status.update","status":{"kind":"Ready"}},"scope":{"kind":"Media","project_id":"p","media_id":"m1"},"transaction":7,"interaction":2})";
const char* kTakeName = R"({"kind":{"kind":"take.name.update","name":"T"},"scope":{"kind":"Take","project_id":"p","scene_id":"s1","take_id":"t1"},"transaction":7,"interaction":3})";

class Handlers : public ::testing::Test {
protected:
    void SetUp() override { manager.store()->blocking_write()->root = fixture_root(); }

    base_result run(const char* json_text) { return rt::block_on(handle_command(manager, command(json_text))); }
    base_result undo(std::string project = "p", UndoCheck check = {}) {
        return rt::block_on(handle_undo(manager, std::move(project), std::move(check)));
    }
    base_result redo(std::string project = "p") { return rt::block_on(handle_redo(manager, std::move(project))); }
    Store snapshot() { return rt::block_on(view::snapshot(manager.store())); }

    // Every update received so far, in order.
    std::vector<StoreUpdate> drain() {
        std::vector<StoreUpdate> out;
        while (auto update = receiver.try_recv()) out.push_back(std::move(*update));
        return out;
    }
    // The history counts and patch sequences of the updates, in order ("H1/0", "P5,6").
    std::vector<std::string> shape(const std::vector<StoreUpdate>& updates) {
        std::vector<std::string> out;
        for (const auto& u : updates) {
            if (const auto* h = u.history()) {
                out.push_back("H" + h->project_id + ":" + std::to_string(h->undo) + "/" + std::to_string(h->redo));
            } else {
                std::string s = "P";
                for (const auto& r : *u.patch()) s += (s.size() > 1 ? "," : "") + std::to_string(r.sequence);
                out.push_back(s);
            }
        }
        return out;
    }
    History history_of(const std::string& project) {
        auto map = manager.history()->blocking_read();
        return *map->at(project)->blocking_read();
    }

    StoreManager manager;
    rt::broadcast::Receiver<StoreUpdate> receiver = manager.subscribe();
};

TEST_F(Handlers, PageCommandIsReducedNumberedAppliedRecordedAndBroadcast) {
    auto records = run(kSceneName);
    ASSERT_TRUE(records) << records.error().message();
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ((*records)[0].sequence, 1u);

    // The history update comes before the records of a new command.
    const auto updates = drain();
    EXPECT_EQ(shape(updates), (std::vector<std::string>{"Hp:1/0", "P1"}));
    EXPECT_EQ(json::to_text(*(*updates[1].patch())[0].patch),
              R"({"kind":{"__patch_kind":"Scene","name":"A"},"scope":{"kind":"Scene","project_id":"p","scene_id":"s1"}})");

    const Store after = snapshot();
    EXPECT_EQ(after.patch_sequence, 1u);
    EXPECT_EQ(after.root.projects.at("p").scenes.at("s1").name, "A");
    const History h = history_of("p");
    ASSERT_EQ(h.undo.size(), 1u);
    EXPECT_EQ(h.undo[0].command, command(kSceneName));
    EXPECT_TRUE(h.redo.empty());
}

TEST_F(Handlers, UndoAndRedoByGroupsRestoreTheState) {
    const Root s0 = snapshot().root;
    ASSERT_TRUE(run(kSceneName));
    const Root s1 = snapshot().root;
    ASSERT_TRUE(run(kMediaReady));
    ASSERT_TRUE(run(kTakeName));
    const Root s3 = snapshot().root;
    drain();

    // The newest group shares transaction 7: both commands are undone, the records first.
    auto undone = undo();
    ASSERT_TRUE(undone) << undone.error().message();
    EXPECT_EQ(snapshot().root, s1);
    EXPECT_EQ(shape(drain()), (std::vector<std::string>{"P4,5", "Hp:1/2"}));

    ASSERT_TRUE(undo());
    EXPECT_EQ(snapshot().root, s0);
    EXPECT_EQ(shape(drain()), (std::vector<std::string>{"P6", "Hp:0/3"}));

    // Nothing left: no change, nothing published.
    auto nothing = undo();
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->empty());
    EXPECT_TRUE(drain().empty());

    ASSERT_TRUE(redo());
    EXPECT_EQ(snapshot().root, s1);
    EXPECT_EQ(shape(drain()), (std::vector<std::string>{"P7", "Hp:1/2"}));

    // Redo takes the group's oldest entry first, in the order of the first application.
    auto redone = redo();
    ASSERT_TRUE(redone);
    ASSERT_EQ(redone->size(), 2u);
    EXPECT_EQ((*redone)[0].patch->kind.value.index(), PatchKind(MediaPatch{}).value.index());
    EXPECT_EQ((*redone)[1].patch->kind.value.index(), PatchKind(TakePatch{}).value.index());
    EXPECT_EQ(snapshot().root, s3);
    EXPECT_EQ(shape(drain()), (std::vector<std::string>{"P8,9", "Hp:3/0"}));

    // And back again, to be sure the re-recorded entries undo as well.
    ASSERT_TRUE(undo());
    ASSERT_TRUE(undo());
    EXPECT_EQ(snapshot().root, s0);
}

TEST_F(Handlers, ANewCommandKeepsTheRedoQueue) {
    ASSERT_TRUE(run(kSceneName));
    ASSERT_TRUE(run(kMediaReady));
    ASSERT_TRUE(undo());
    drain();
    ASSERT_TRUE(run(kTakeName));
    EXPECT_EQ(shape(drain()), (std::vector<std::string>{"Hp:2/1", "P4"}));
}

TEST_F(Handlers, OnlyCommandsWithAnInteractionOnAProjectAreRecorded) {
    // A transaction id alone records nothing.
    ASSERT_TRUE(run(R"({"kind":{"kind":"project.scene.name.update","name":"B"},"scope":{"kind":"Scene","project_id":"p","scene_id":"s1"},"transaction":5})"));
    EXPECT_EQ(shape(drain()), (std::vector<std::string>{"P1"}));
    EXPECT_TRUE(history_of("p").undo.empty());

    // An interaction without a project in the scope: applied, not recorded.
    ASSERT_TRUE(run(R"({"kind":{"kind":"settings.show_timeline_diagnostics.toggle"},"interaction":9})"));
    EXPECT_EQ(shape(drain()), (std::vector<std::string>{"P2"}));
    EXPECT_TRUE(snapshot().root.settings.show_timeline_diagnostics);
    EXPECT_EQ(manager.history()->blocking_read()->size(), 1u);

    // A recorded command that changes nothing is recorded all the same.
    ASSERT_TRUE(run(R"({"kind":{"kind":"request.undo"},"scope":{"kind":"Project","project_id":"q"},"interaction":4})"));
    EXPECT_EQ(shape(drain()), (std::vector<std::string>{"Hq:1/0"}));
}

// An entry recorded for a command that changed nothing has no inverse patches; undoing and
// redoing it still moves it between the queues, and followers must learn the new counts.
TEST_F(Handlers, UndoOfAnEntryWithoutPatchesPublishesTheCounts) {
    ASSERT_TRUE(run(kSceneName));
    ASSERT_TRUE(run(R"({"kind":{"kind":"request.undo"},"scope":{"kind":"Project","project_id":"p"},"interaction":4})"));
    drain();

    auto undone = undo();
    ASSERT_TRUE(undone);
    EXPECT_TRUE(undone->empty());
    EXPECT_EQ(shape(drain()), (std::vector<std::string>{"Hp:1/1"}));

    ASSERT_TRUE(redo());
    EXPECT_EQ(shape(drain()), (std::vector<std::string>{"Hp:2/0"}));
}

TEST_F(Handlers, AFailedReductionChangesAndPublishesNothing) {
    auto failed = run(R"({"kind":{"kind":"project.close"},"scope":{"kind":"Scene","project_id":"p","scene_id":"s1"},"interaction":1})");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Expected a project scope");
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(snapshot().patch_sequence, 0u);
    EXPECT_TRUE(history_of("p").undo.empty());
}

TEST_F(Handlers, UndoOfAProjectWithoutHistory) {
    auto failed = undo("zz");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Project not found");
    auto failed_redo = redo("zz");
    ASSERT_FALSE(failed_redo);
    EXPECT_EQ(failed_redo.error().message(), "Project not found");
}

TEST_F(Handlers, AFailedCheckPutsTheGroupBack) {
    ASSERT_TRUE(run(kSceneName));
    ASSERT_TRUE(run(kMediaReady));
    ASSERT_TRUE(run(kTakeName));
    drain();
    const Store before = snapshot();
    std::vector<std::uint32_t> seen;
    auto failed = undo("p", [&](std::span<const HistoryEntry> group) -> quenda::base::Status {
        for (const auto& e : group) seen.push_back(*e.command.interaction);
        return quenda::base::fail("Recording in progress");
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Recording in progress");
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{3, 2}));
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(drain().empty());
    std::vector<std::uint32_t> left;
    for (const auto& e : history_of("p").undo) left.push_back(*e.command.interaction);
    EXPECT_EQ(left, (std::vector<std::uint32_t>{1, 2, 3}));
}

// An entry whose inverse no longer fits the state (a list index out of range) fails in the
// middle of a group: the part of it already applied is taken back, the entries not applied
// stay for undo, and the ones applied move to redo.
TEST_F(Handlers, AFailedUndoLosesNothing) {
    ASSERT_TRUE(run(kSceneName));
    ASSERT_TRUE(run(kMediaReady));
    const Root s2 = snapshot().root;
    ASSERT_TRUE(run(kTakeName));
    const Root s3 = snapshot().root;
    {
        auto map = manager.history()->blocking_read();
        auto history = map->at("p")->blocking_write();
        TeleprompterPatch font;
        font.font_size = 99.0;
        AppPatch bad;
        bad.audio_output_devices_lremove = {5};
        history->undo[1].patches = {std::make_shared<const GenericPatch>(GenericPatch{font, TeleprompterScope{}}),
                                    std::make_shared<const GenericPatch>(GenericPatch{bad, AppScope{}})};
    }
    drain();

    auto failed = undo();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("Patch list index out of range")) << failed.error().message();
    // The take's name is undone; the teleprompter change that preceded the failure is taken back.
    EXPECT_EQ(snapshot().root, s2);
    EXPECT_EQ(shape(drain()), (std::vector<std::string>{"P4,5,6", "Hp:2/1"}));
    const History h = history_of("p");
    ASSERT_EQ(h.undo.size(), 2u);
    EXPECT_EQ(*h.undo[1].command.interaction, 2u);
    EXPECT_EQ(h.undo[1].patches.size(), 2u);  // the entry is put back as it was
    ASSERT_EQ(h.redo.size(), 1u);
    EXPECT_EQ(*h.redo[0].command.interaction, 3u);

    // What was undone can be redone.
    ASSERT_TRUE(redo());
    EXPECT_EQ(snapshot().root, s3);
}

TEST_F(Handlers, AReplicaFedTheBroadcastEqualsTheStore) {
    Store replica = snapshot();
    ASSERT_TRUE(run(kSceneName));
    ASSERT_TRUE(run(kMediaReady));
    ASSERT_TRUE(run(kTakeName));
    ASSERT_TRUE(run(R"({"kind":{"kind":"notification.create","notification":{"id":"n2","created_at":1.0,"title":"t","description":null,"kind":{"kind":"Info"},"progress":null,"foreground":null,"closeable":null,"closed":false,"actions":[]}}})"));
    ASSERT_TRUE(undo());
    ASSERT_TRUE(redo());
    ASSERT_TRUE(undo());
    std::uint32_t last = 0;
    for (const auto& update : drain()) {
        if (!update.patch()) continue;
        for (const auto& r : *update.patch()) {
            EXPECT_EQ(r.sequence, last + 1);  // broadcast in application order
            last = r.sequence;
        }
        ASSERT_TRUE(apply_sequenced_patches(replica, *update.patch()));
    }
    EXPECT_EQ(replica, snapshot());
}

TEST_F(Handlers, ASnapshotAfterAnUpdateContainsIt) {
    ASSERT_TRUE(run(kSceneName));
    auto update = receiver.try_recv();
    while (update && !update->patch()) update = receiver.try_recv();
    ASSERT_TRUE(update);
    EXPECT_GE(snapshot().patch_sequence, update->patch()->back().sequence);
}

}  // namespace
