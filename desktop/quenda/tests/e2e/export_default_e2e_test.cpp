// The video export a page asks for when it leaves the resolution multiplier and the frame rate
// at their defaults, with both keys null (a NaN of the page's arrives so too) or left out: the
// render target's own size at 60 frames a second, read back with ffprobe.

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
#include <cstddef>
#include <string>
#include <vector>

namespace {

TEST(ExportsEndToEnd, AVideoExportWithoutMultiplierOrRateIsTheRenderTargetAtSixtyFramesASecond) {
    namespace store = quenda::store;
    namespace mt = quenda::media_testing;
    struct Case {
        const char* name;
        const char* command;
    };
    // The command as the page's JSON has it.
    const std::vector<Case> cases{
        {"null", R"({"kind":{"kind":"request.project.export_video","resolution_multiplier":null,"fps":null}})"},
        {"absent", R"({"kind":{"kind":"request.project.export_video"}})"},
    };
    auto dialogs = std::make_shared<quenda::dialog::ScriptedDialogs>();
    quenda::testing::TempDir out;
    (void)capture_rig::xvfb();
    quenda::e2e::Rig rig({.dialogs = dialogs});
    quenda::e2e::ProjectHelper helper(rig);
    const auto made = helper.make_project_with_recordings(1920, 1080, 1.0);
    ASSERT_TRUE(made) << made.error().message();

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto command = store::command_from_text(c.command);
        ASSERT_TRUE(command) << command.error().message();
        const auto* request = command->kind.get_if<store::variants::CommandKind::RequestProjectExportVideo>();
        ASSERT_NE(request, nullptr);
        ASSERT_FALSE(request->resolution_multiplier);
        ASSERT_FALSE(request->fps);

        const auto video = out / (std::string(c.name) + ".mp4");
        dialogs->answer_file(video);
        rig.send({command->kind, store::Scope{store::ProjectScope{made->project_id}}});
        std::vector<std::string> titles;
        ASSERT_TRUE(quenda::e2e::eventually([&] { return (titles = export_tests::final_titles(rig.state())).size() == i + 1; },
                                            std::chrono::seconds(240)))
            << "the export's last notification";
        EXPECT_EQ(titles, std::vector<std::string>(i + 1, "Export complete"));
        export_tests::expect_exported_video(video, "1920", "1080", 1.0);
        EXPECT_EQ(mt::probe_stream_entry(video, "v", "r_frame_rate"), "60/1");
        EXPECT_EQ(mt::probe_stream_entry(video, "v", "avg_frame_rate"), "60/1");
        EXPECT_EQ(mt::probe_video_frame_times(video).size(), 60u);
    }
}

}  // namespace
