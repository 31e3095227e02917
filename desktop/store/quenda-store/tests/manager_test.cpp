#include <quenda/store/manager.hpp>

#include <quenda/rt/runtime.hpp>
#include <quenda/store/defaults.hpp>
#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

namespace {

using namespace quenda::store;
namespace rt = quenda::rt;

PatchPtr font_size_patch(double size) {
    TeleprompterPatch p;
    p.font_size = size;
    return std::make_shared<const GenericPatch>(GenericPatch{p, TeleprompterScope{}});
}

TEST(StoreManager, StartsWithTheInitialStateAndNoHistory) {
    StoreManager manager;
    const Store snapshot = rt::block_on(view::snapshot(manager.store()));
    EXPECT_EQ(snapshot.patch_sequence, 0u);
    EXPECT_EQ(snapshot.root, default_root());
    EXPECT_TRUE(manager.history()->try_read().value()->empty());
}

TEST(StoreManager, PublishesNothingWithoutReceiversOrRecords) {
    quenda::testing::LogCapture log;
    StoreManager manager;
    manager.publish_patches({make_record(1, font_size_patch(20))});
    manager.publish_history("p", History{});
    EXPECT_TRUE(log.entries().empty());

    auto rx = manager.subscribe();
    manager.publish_patches({});
    EXPECT_TRUE(rx.try_recv().error().is_empty());
}

TEST(StoreManager, PublishesHistoryCounts) {
    StoreManager manager;
    auto rx = manager.subscribe();
    History history;
    history.undo.resize(3);
    manager.publish_history("p", history);
    auto update = rx.try_recv();
    ASSERT_TRUE(update);
    ASSERT_NE(update->history(), nullptr);
    EXPECT_EQ(*update->history(), (HistoryUpdate{"p", 3, 0}));
}

TEST(StoreManager, AReceiverSeesOnlyLaterUpdates) {
    StoreManager manager;
    auto early = manager.subscribe();
    manager.publish_patches({make_record(1, font_size_patch(20))});
    auto late = manager.subscribe();
    EXPECT_TRUE(early.try_recv());
    EXPECT_TRUE(late.try_recv().error().is_empty());
}

TEST(StoreManager, CopiesShareTheStoreAndTheBroadcast) {
    StoreManager manager;
    StoreManager copy = manager;
    auto rx = manager.subscribe();
    copy.publish_patches({make_record(1, font_size_patch(20))});
    EXPECT_TRUE(rx.try_recv());
    EXPECT_EQ(copy.store().get(), manager.store().get());
    EXPECT_EQ(copy.history().get(), manager.history().get());
}

TEST(StoreUpdateText, DebugForms) {
    StoreUpdate history{HistoryUpdate{"p\"1", 2, 0}};
    EXPECT_EQ(debug_text(history), R"(History(HistoryUpdate { project_id: "p\"1", undo: 2, redo: 0 }))");
    StoreUpdate patch{std::vector<GenericPatchRecord>{make_record(7, font_size_patch(20))}};
    const std::string text = debug_text(patch);
    EXPECT_TRUE(text.starts_with("Patch([GenericPatchRecord { sequence: 7, patch: GenericPatch { kind: Teleprompter("))
        << text;
    EXPECT_TRUE(text.ends_with(" }])")) << text;
    StoreUpdate two{std::vector<GenericPatchRecord>{make_record(7, font_size_patch(20)), make_record(8, font_size_patch(24))}};
    EXPECT_EQ(debug_text(two),
              "Patch([GenericPatchRecord { sequence: 7, patch: GenericPatch { kind: Teleprompter(TeleprompterPatch { "
              "font_size: Some(20.0) }), scope: Teleprompter(TeleprompterScope) } }, GenericPatchRecord { sequence: 8, "
              "patch: GenericPatch { kind: Teleprompter(TeleprompterPatch { font_size: Some(24.0) }), scope: "
              "Teleprompter(TeleprompterScope) } }])");
    EXPECT_EQ(debug_text(StoreUpdate{std::vector<GenericPatchRecord>{}}), "Patch([])");
}

}  // namespace
