// The video export a page asks for when it leaves the resolution multiplier and the frame rate
// at their defaults (a NaN of the page's arrives as JSON null too): the render target's own
// size at 60 frames a second, read back with ffprobe.

#include <gtest/gtest.h>

#include <quenda/dialog/scripted.hpp>
#include <quenda/media_testing/fixtures.hpp>
#include <quenda/store/commands.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <quenda/app_testing/capture_rig.hpp>
#include <quenda/app_testing/e2e_rig.hpp>
#include <quenda/app_testing/export_project.hpp>
#include <quenda/app_testing/project_helper.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace {

// The title of the first notification that ends an export, once one has.
std::optional<std::string> first_final_title(const quenda::store::Store& state) {
    for (const auto& [id, notification] : state.root.app.notifications)
        if (notification.kind != quenda::store::NotificationKind::Info) return notification.title;
    return std::nullopt;
}

TEST(ExportsEndToEnd, AVideoExportWithoutMultiplierOrRateIsTheRenderTargetAtSixtyFramesASecond) {
    namespace store = quenda::store;
    namespace mt = quenda::media_testing;
    auto dialogs = std::make_shared<quenda::dialog::ScriptedDialogs>();
    quenda::testing::TempDir out;
    (void)capture_rig::xvfb();
    quenda::e2e::Rig rig({.dialogs = dialogs});
    quenda::e2e::ProjectHelper helper(rig);
    const auto made = helper.make_project_with_recordings(1920, 1080, 1.0);
    ASSERT_TRUE(made) << made.error().message();

    // The command as the page's JSON has it, both fields null.
    const auto command = store::command_from_text(
        R"({"kind":{"kind":"request.project.export_video","resolution_multiplier":null,"fps":null}})");
    ASSERT_TRUE(command) << command.error().message();
    const auto* request = command->kind.get_if<store::variants::CommandKind::RequestProjectExportVideo>();
    ASSERT_NE(request, nullptr);
    ASSERT_FALSE(request->resolution_multiplier);
    ASSERT_FALSE(request->fps);

    dialogs->answer_file(out / "Default.mp4");
    rig.send({command->kind, store::Scope{store::ProjectScope{made->project_id}}});
    std::optional<std::string> title;
    ASSERT_TRUE(quenda::e2e::eventually([&] { return (title = first_final_title(rig.state())).has_value(); },
                                        std::chrono::seconds(240)))
        << "the export's last notification";
    ASSERT_EQ(*title, "Export complete");
    const auto video = out / "Default.mp4";
    export_tests::expect_exported_video(video, "1920", "1080", 1.0);
    EXPECT_EQ(mt::probe_stream_entry(video, "v", "r_frame_rate"), "60/1");
    EXPECT_EQ(mt::probe_stream_entry(video, "v", "avg_frame_rate"), "60/1");
    EXPECT_EQ(mt::probe_video_frame_times(video).size(), 60u);
}

}  // namespace
