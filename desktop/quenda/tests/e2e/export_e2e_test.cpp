// The exports end to end: the whole main process with this program as every child, a project
// whose take plays a generated 1920x1080 screen video and a WAV, and the page's export commands
// with the save and folder dialogs answered by the scripted backend. The notifications are
// read from the store, the files with ffprobe and xmllint. No child is left.

#include <gtest/gtest.h>

#include <quenda/dialog/scripted.hpp>
#include <quenda/media_testing/fixtures.hpp>
#include <quenda/testing/fuse_mount.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <quenda/app_testing/capture_rig.hpp>
#include <quenda/app_testing/e2e_rig.hpp>
#include <quenda/app_testing/export_project.hpp>
#include <quenda/app_testing/project_helper.hpp>
#include <quenda/app_testing/child_processes.hpp>
#include <quenda/app_testing/test_parent.hpp>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <variant>

namespace {

namespace fs = std::filesystem;
namespace store = quenda::store;
namespace K = store::variants::CommandKind;
using export_tests::final_titles;
using export_tests::names_in;
using export_tests::read_text;
using quenda::e2e::eventually;
using quenda::testing::FuseMount;

// In seconds, and used for both the media file and the take, so that the two agree. At 1 frame a
// second the file holds just 3,600 tiny frames, quick to make, while the export at 30 a second has
// 108,000 to render.
constexpr double kHourLongTake = 3600.0;

// The pointer leads into state, so the caller must keep that Store alive while using it; a
// temporary passed here would leave it dangling. Null while no export is under way.
const store::Notification* running_export(const store::Store& state) {
    // Progress must be set and above 0: a notification that has only just been posted does not
    // count, so the cancel is sent to an export that has really begun.
    for (const auto& [id, notification] : state.root.app.notifications)
        if (notification.kind == store::NotificationKind::Info && notification.progress &&
            *notification.progress > 0.0)
            return &notification;
    return nullptr;
}

// The exports run one after another, and each adds one final notification, also when it is
// cancelled. The count of finals is how the test knows that its latest export has ended, so a
// stage added or moved shifts the numbers of those after it.
TEST(ExportsEndToEnd, TheVideoRecordingsAndTimelineOfATake) {
    auto dialogs = std::make_shared<quenda::dialog::ScriptedDialogs>();
    quenda::testing::TempDir out;
    // The shared display outlives every test; every other child is the rig's.
    (void)capture_rig::xvfb();
    // Taken once the display is up, so that its process is in this set as well as in the one
    // compared at the end.
    const std::set<pid_t> before = quenda::testing::children();
    {
        // The block around the rig ends its life before the children are compared; with the rig
        // still alive, its own children would be counted as left over.
        quenda::e2e::Rig rig({.dialogs = dialogs});
        quenda::e2e::ProjectHelper helper(rig);
        quenda::media_testing::MediaFixtures media;
        const auto made = helper.make_project_with_recordings(1920, 1080, 2.0);
        ASSERT_TRUE(made) << made.error().message();
        const store::Scope scope{store::ProjectScope{made->project_id}};
        const auto finals = [&] { return final_titles(rig.state()); };

        // The answer is set before the command is sent, so that it is ready whenever the dialog is
        // asked for.
        dialogs->answer_file(out / "Take.mp4");
        rig.send({K::RequestProjectExportVideo{0.5, 30}, scope});
        ASSERT_TRUE(eventually([&] { return finals().size() == 1; }, std::chrono::seconds(240)))
            << "the first export never ended";
        EXPECT_EQ(finals(), std::vector<std::string>{"Export complete"});
        const fs::path video = out / "Take.mp4";
        // The exact set of names also shows that no partial or temporary file stays beside the
        // video.
        EXPECT_EQ(names_in(out.path()), std::set<std::string>{"Take.mp4"});
        // The multiplier 0.5 halves 1920x1080 to 960x540; the length stays the take's 2 seconds.
        export_tests::expect_exported_video(video, "960", "540", 2.0);

        // A second export, cancelled through its notification's Cancel command once it runs.
        // Its project's timeline lasts an hour, 108,000 frames at full size: no machine
        // finishes that before the cancel reaches it, however fast it exports.
        const auto hour_long = helper.make_project_with_take_of(
            {{media.h264("mp4", {.width = 64, .height = 36, .fps = 1, .seconds = kHourLongTake}, false),
              quenda::e2e::RecordedSource::Screen, kHourLongTake}});
        ASSERT_TRUE(hour_long) << hour_long.error().message();
        dialogs->answer_file(out / "Cancelled.mp4");
        rig.send({K::RequestProjectExportVideo{1.0, 30}, store::Scope{store::ProjectScope{hour_long->project_id}}});
        // Filled from inside the poll and kept here, because the state it is copied from is gone
        // when the poll returns.
        std::optional<store::GenericCommand> cancel;
        ASSERT_TRUE(eventually(
            [&] {
                // A named copy, since running points into it; calling running_export on
                // rig.state() directly would leave the pointer without its store.
                const store::Store state = rig.state();
                if (const store::Notification* running = running_export(state))
                    cancel = **running->actions.at(0).command;
                return cancel.has_value();
            },
            std::chrono::seconds(240)))
            << "the export's notification never showed progress; its last titles: "
            << ::testing::PrintToString(finals());
        // Sent with the scope that the notification carries, as the page would, and not with
        // scope, which is the first project's.
        rig.send({cancel->kind, cancel->scope});
        ASSERT_TRUE(eventually([&] { return finals().size() == 2; }, std::chrono::seconds(120)))
            << "the cancelled export never ended";
        EXPECT_EQ(finals().back(), "Export cancelled");
        EXPECT_EQ(names_in(out.path()), std::set<std::string>{"Take.mp4"}) << "nothing of the cancelled export";

        // Made only now, because the checks above want Take.mp4 to be the only name in out.
        const fs::path recordings = out / "recordings";
        fs::create_directories(recordings);
        dialogs->answer_file(recordings);
        rig.send({K::RequestProjectExportRecordings{store::ExportRecordingsOptions{false}}, scope});
        ASSERT_TRUE(eventually([&] { return finals().size() == 3; }, std::chrono::seconds(120)))
            << "the recordings' export never ended";
        EXPECT_EQ(finals().back(), "Export complete");
        // The export makes a folder of its own, named Untitled here, inside the one that the
        // dialog answered.
        const fs::path folder = recordings / "Untitled";
        EXPECT_EQ(names_in(folder), (std::set<std::string>{"S1_T1_Screen.mp4", "S1_T1_Microphone.wav"}));
        // Equal byte for byte: the recordings are handed over as they are, not encoded again.
        EXPECT_EQ(read_text(folder / "S1_T1_Screen.mp4"), read_text(made->video_path));
        EXPECT_EQ(read_text(folder / "S1_T1_Microphone.wav"), read_text(made->voice_path));

        const fs::path timelines = out / "timelines";
        fs::create_directories(timelines);
        dialogs->answer_file(timelines);
        rig.send({K::RequestProjectExportTimeline{store::ExportTimelineOptions{store::ExportTimelineFormat::DaVinciXML,
                                                                                true}},
                  scope});
        ASSERT_TRUE(eventually([&] { return finals().size() == 4; }, std::chrono::seconds(120)))
            << "the timeline's export never ended";
        EXPECT_EQ(finals().back(), "Export complete");
        const fs::path document = timelines / "Untitled" / "project.xml";
        // xmllint ends with 0 only if the document is well formed; --noout keeps it from printing
        // the document.
        EXPECT_EQ(std::system(("xmllint --noout " + document.string()).c_str()), 0);
        // The names here carry no take number: S1_Screen.mp4, where the recordings' export wrote
        // S1_T1_Screen.mp4.
        EXPECT_EQ(names_in(timelines / "Untitled" / "medias"),
                  (std::set<std::string>{"S1_Screen.mp4", "S1_Microphone.wav"}));
    }
    // Compared by pid, so a child that has replaced another would show up as well.
    EXPECT_EQ(quenda::testing::children(), before);
}

// The folder exports to a user's drive that FUSE mounts, as a desktop mounts one (a folder
// through bindfs, an NTFS image through ntfs-3g; both refuse the rename that replaces nothing):
// each completes through the whole program, and a second export of each takes another name and
// leaves the first one's folder as it was.
class ExportsToAFuseDrive : public ::testing::TestWithParam<FuseMount::Kind> {};

TEST_P(ExportsToAFuseDrive, TheFolderExportsCompleteAndReplaceNothing) {
    quenda::testing::TempDir dir;
    std::filesystem::create_directories(dir / "under");
    const bool bindfs = GetParam() == FuseMount::Kind::Bindfs;
    // bindfs shows the folder "under" again at "drive", while the NTFS mount is given the path of
    // an image file. Declared after dir and outside the rig's block, mounted outlives the rig and
    // is destroyed before the directory it lies in.
    auto mounted = FuseMount::mount(GetParam(), bindfs ? dir / "under" : dir / "ntfs.img", dir / "drive");
    // The text alternative is the reason why the drive could not be mounted; on such a machine the
    // test is skipped, not failed.
    if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
    const FuseMount& drive = std::get<FuseMount>(mounted);
    const fs::path recordings = drive / "recordings";
    const fs::path timelines = drive / "timelines";
    fs::create_directories(recordings);
    fs::create_directories(timelines);
    auto dialogs = std::make_shared<quenda::dialog::ScriptedDialogs>();
    (void)capture_rig::xvfb();
    // Taken after the mount too, so that any process still serving the drive is in both sets.
    const std::set<pid_t> before = quenda::testing::children();
    {
        quenda::e2e::Rig rig({.dialogs = dialogs});
        quenda::e2e::ProjectHelper helper(rig);
        const auto made = helper.make_project_with_recordings(320, 240, 1.0);
        ASSERT_TRUE(made) << made.error().message();
        const store::Scope scope{store::ProjectScope{made->project_id}};
        const auto finals = [&] { return final_titles(rig.state()); };
        // Each round adds two finals: round 0 waits for 1 and then 2, round 1 for 3 and then 4.
        for (std::size_t round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "the first exports" : "the second exports");
            dialogs->answer_file(recordings);
            rig.send({K::RequestProjectExportRecordings{store::ExportRecordingsOptions{false}}, scope});
            ASSERT_TRUE(eventually([&] { return finals().size() == 2 * round + 1; }, std::chrono::seconds(120)))
                << "the recordings' export never ended";
            EXPECT_EQ(finals().back(), "Export complete");
            dialogs->answer_file(timelines);
            rig.send({K::RequestProjectExportTimeline{
                          store::ExportTimelineOptions{store::ExportTimelineFormat::DaVinciXML, true}},
                      scope});
            ASSERT_TRUE(eventually([&] { return finals().size() == 2 * round + 2; }, std::chrono::seconds(120)))
                << "the timeline's export never ended";
            EXPECT_EQ(finals().back(), "Export complete");
            // Only after the first round is the single name known. The notes put into both folders
            // mark them as the first round's: if the second round replaced or emptied one, its
            // notes would be gone.
            if (round == 0) {
                EXPECT_EQ(names_in(recordings), std::set<std::string>{"Untitled"});
                EXPECT_EQ(names_in(timelines), std::set<std::string>{"Untitled"});
                std::ofstream(recordings / "Untitled" / "notes.txt") << "the user's";
                std::ofstream(timelines / "Untitled" / "notes.txt") << "the user's";
            }
        }
        // Checked after both rounds, so this is the first folder as the second export left it.
        EXPECT_EQ(names_in(recordings / "Untitled"),
                  (std::set<std::string>{"S1_T1_Screen.mp4", "S1_T1_Microphone.wav", "notes.txt"}));
        EXPECT_EQ(read_text(recordings / "Untitled" / "S1_T1_Screen.mp4"), read_text(made->video_path));
        EXPECT_EQ(read_text(recordings / "Untitled" / "notes.txt"), "the user's");
        EXPECT_EQ(names_in(timelines / "Untitled"), (std::set<std::string>{"medias", "project.xml", "notes.txt"}));
        EXPECT_EQ(read_text(timelines / "Untitled" / "notes.txt"), "the user's");
        for (const fs::path& folder : {recordings, timelines}) {
            const std::set<std::string> names = names_in(folder);
            // One folder from each round, with nothing else beside them.
            ASSERT_EQ(names.size(), 2u) << "the second export's folder";
            for (const std::string& name : names)
                EXPECT_FALSE(name.starts_with(".")) << "a hidden folder is left: " << name;
        }
        // The test does not fix what the second folder is called; it finds it as the one that is
        // not Untitled. That folder must hold the two recordings and no notes.
        for (const std::string& name : names_in(recordings)) {
            if (name == "Untitled") continue;
            EXPECT_EQ(names_in(recordings / name), (std::set<std::string>{"S1_T1_Screen.mp4", "S1_T1_Microphone.wav"}));
        }
        for (const std::string& name : names_in(timelines)) {
            if (name == "Untitled") continue;
            EXPECT_EQ(std::system(("xmllint --noout " + (timelines / name / "project.xml").string()).c_str()), 0);
        }
    }
    EXPECT_EQ(quenda::testing::children(), before);
}

// The lambda puts the drive's name at the end of each test's name in place of an index. GoogleTest
// allows only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Drives, ExportsToAFuseDrive, ::testing::Values(FuseMount::Kind::Bindfs, FuseMount::Kind::Ntfs),
                         [](const auto& info) { return info.param == FuseMount::Kind::Bindfs ? "Bindfs" : "Ntfs"; });

}  // namespace

// Every child of the rig is this program started again, so the child's role is tried first;
// otherwise each child would run the tests itself and start more children.
int main(int argc, char** argv) {
    if (const int child = quenda::e2e::run_child(argc, argv); child >= 0) return child;
    return service_rig::run_test_parent(argc, argv, "exports-e2e-test", capture_rig::log_root);
}
