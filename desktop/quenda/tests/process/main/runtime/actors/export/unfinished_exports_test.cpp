// The records of the exports whose hidden file or folder may still lie beside their output, and
// the start's sweep of them: real files in temporary folders, on a real runtime, a real FUSE
// drive that holds every call, and a real process killed while it holds a building folder there.

#include "process/main/runtime/actors/export/unfinished_exports.hpp"
#include "tasks/kind_info.hpp"
#include "tasks/kinds.hpp"
#include "util/directory.hpp"

#include <quenda/app_testing/hung_folder.hpp>
#include <quenda/base/hidden_file.hpp>
#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/store/model/tasks_state.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/fuse_mount.hpp>
#include <quenda/testing/piped_child.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace rt = quenda::rt;
namespace ex = quenda::process::main::runtime::actors::export_;
using Paths = std::vector<fs::path>;

rt::Task<void> joined(rt::JoinHandle<void> handle) {
    auto ended = co_await std::move(handle);
    EXPECT_TRUE(ended) << ended.error().message();
}

class UnfinishedExportsTest : public ::testing::Test {
protected:
    // What the record holds, as a later start reads it.
    Paths recorded() const {
        auto entries = ex::unfinished_exports_in(data.path())->entries();
        EXPECT_TRUE(entries) << entries.error().message();
        return entries ? *entries : Paths{};
    }
    // An earlier run of the program recorded these.
    void recorded_before(const Paths& outputs) const {
        const ex::SharedUnfinishedExports earlier = ex::unfinished_exports_in(data.path());
        for (const fs::path& output : outputs) ASSERT_TRUE(earlier->add(output));
    }
    // A hidden file of a video export of `output`, left by a run cut short, in `folder`.
    static fs::path left_part(const fs::path& folder, const fs::path& output) {
        const fs::path part = folder / ("." + output.stem().string() + ".0123abcd" + output.extension().string());
        std::ofstream(part, std::ios::binary) << "half an export";
        return part;
    }
    // The start's sweep, of the record as a start finds it.
    rt::Task<void> start_sweep() const { return ex::sweep_unfinished_exports(ex::unfinished_exports_in(data.path())); }
    rt::Task<void> start_folders_sweep() const {
        return ex::sweep_unfinished_exports(ex::unfinished_folder_exports_in(data.path()));
    }
    Paths recorded_folders() const {
        auto entries = ex::unfinished_folder_exports_in(data.path())->entries();
        EXPECT_TRUE(entries) << entries.error().message();
        return entries ? *entries : Paths{};
    }
    std::string record_bytes(std::string_view name) const {
        std::ifstream in(data / std::string(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    quenda::testing::TempDir data;
    quenda::testing::TempDir out;
    rt::Runtime runtime = std::move(*rt::Runtime::multi_thread(2));
};

// Each change reads what an earlier run left first, and an output exported twice at once keeps
// an entry for each run.
TEST_F(UnfinishedExportsTest, EveryChangeKeepsWhatAnEarlierRunRecorded) {
    recorded_before({out / "One.mp4", out / "Two.mp4", out / "Two.mp4"});
    const ex::SharedUnfinishedExports now = ex::unfinished_exports_in(data.path());
    ASSERT_TRUE(now->add(out / "Three.mp4"));
    ASSERT_TRUE(now->drop(out / "Two.mp4"));
    ASSERT_TRUE(now->drop(out / "One.mp4"));
    ASSERT_TRUE(now->drop(out / "Never.mp4"));
    EXPECT_EQ(recorded(), (Paths{out / "Two.mp4", out / "Three.mp4"}));
}

// The video exports' record keeps the bytes an earlier version of the program wrote and read (each
// output's path and a NUL, in the file it named): a record of that version is swept, and the
// folder exports' entries go to a record of their own beside it, which that version never reads.
TEST_F(UnfinishedExportsTest, TheVideoRecordKeepsItsEarlierFormatAndTheFolderExportsHaveTheirOwn) {
    const fs::path output = out / "Demo.mp4";
    const fs::path part = left_part(out.path(), output);
    std::ofstream(data / "unfinished-video-exports", std::ios::binary) << output.native() << '\0';
    EXPECT_EQ(recorded(), Paths{output});
    const fs::path named = quenda::tasks::export_folder_named(out.path(), "Demo");
    ASSERT_TRUE(ex::unfinished_folder_exports_in(data.path())->add(named));
    EXPECT_EQ(record_bytes("unfinished-video-exports"), output.native() + '\0');
    EXPECT_EQ(recorded_folders(), Paths{named});

    runtime.block_on(start_sweep());
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(recorded(), Paths{});
    EXPECT_EQ(recorded_folders(), Paths{named});
}

// At the next start an entry goes once its folder holds nothing of it: a hidden file a run cut
// short left is removed (the output and other files stay), a folder gone holds nothing; a
// hidden file still locked by a run (a worker not gone yet) stays, and so does its entry, as it
// does for a folder that answers with an error (here a link that leads back to itself).
TEST_F(UnfinishedExportsTest, TheStartSweepsEachEntryAndDropsThoseThatLeaveNothing) {
    struct Case {
        const char* what;
        bool folder_gone;
        bool still_held;
        bool unreadable;
        bool kept;
    };
    const std::vector<Case> cases{{"a hidden file left", false, false, false, false},
                                  {"the folder gone", true, false, false, false},
                                  {"a hidden file still held", false, true, false, true},
                                  {"the folder unreadable", false, false, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = out / c.what;
        const fs::path output = folder / "Demo.mp4";
        std::optional<fs::path> part;
        std::optional<quenda::base::HiddenFile> held;
        if (c.unreadable) fs::create_directory_symlink(c.what, folder);
        if (!c.folder_gone && !c.unreadable) {
            fs::create_directories(folder);
            std::ofstream(output, std::ios::binary) << "an earlier export";
            std::ofstream(folder / ".Demo.txt", std::ios::binary) << "not an export's";
            if (c.still_held) {
                auto made = quenda::base::HiddenFile::create(folder / ".Demo.89abcdef.mp4", 0600,
                                                             quenda::base::HiddenFile::Lock::Held);
                ASSERT_TRUE(made) << made.error().message();
                part = made->path();
                held.emplace(std::move(*made));
            } else {
                part = left_part(folder, output);
            }
        }
        recorded_before({output});

        runtime.block_on(start_sweep());
        EXPECT_EQ(recorded(), c.kept ? Paths{output} : Paths{});
        if (part) {
            EXPECT_EQ(fs::exists(*part), c.kept);
        }
        if (!c.folder_gone && !c.unreadable) {
            EXPECT_TRUE(fs::exists(output));
            EXPECT_TRUE(fs::exists(folder / ".Demo.txt"));
        }
        held.reset();
        if (c.unreadable) {
            // It answers again, with the file a run left.
            fs::remove(folder);
            fs::create_directories(folder);
            part = left_part(folder, output);
        }
        if (c.kept) {
            runtime.block_on(start_sweep());
            EXPECT_EQ(recorded(), Paths{}) << "the entry stayed once nothing held its file";
            EXPECT_FALSE(fs::exists(*part));
        }
    }
}

// An entry on a drive that holds every call at the start costs the start one bound and only its
// own entry: the entry of another folder goes meanwhile, the held one stays for a later start,
// which sweeps it once the drive answers again.
TEST_F(UnfinishedExportsTest, AnEntryWhoseDriveHoldsEveryCallIsKeptAtTheCostOfOneBound) {
    quenda::testing::TempDir home;
    fs::create_directories(home / "under");
    auto mounted = quenda::testing::FuseMount::mount_holdable(home / "under", home / "drive");
    if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
    quenda::testing::FuseMount& drive = std::get<quenda::testing::FuseMount>(mounted);
    const fs::path held_output = drive / "Held.mp4";
    const fs::path held_part = left_part(home / "under", held_output);
    const fs::path output = out / "Demo.mp4";
    const fs::path part = left_part(out.path(), output);
    recorded_before({held_output, output});

    drive.hold();
    rt::JoinHandle<void> sweeping = runtime.spawn(start_sweep());
    // A generous margin over the bound for a loaded machine, short of what a wait on the drive
    // would take (for good).
    const bool ended = quenda::testing::eventually([&] { return sweeping.is_finished(); },
                                                   3 * quenda::folder_calls::kAnswerBound);
    EXPECT_TRUE(ended) << "the start's sweep waited on the drive";
    EXPECT_FALSE(fs::exists(part)) << "the entry of a drive that answers was not swept";
    EXPECT_EQ(recorded(), Paths{held_output});
    EXPECT_TRUE(fs::exists(held_part));
    drive.release();
    runtime.block_on(joined(std::move(sweeping)));

    // The held call has returned (and done its work, late): the drive is asked again.
    ASSERT_TRUE(quenda::testing::eventually([] { return quenda::folder_calls::unanswered_folders() == 0; }));
    runtime.block_on(start_sweep());
    EXPECT_FALSE(fs::exists(held_part));
    EXPECT_EQ(recorded(), Paths{});
}

// What an export cut short left, in a folder of thousands of entries on a drive that gives each
// entry of a listing late, but steadily, the runtime's clock moved by each: the folder's listing,
// and a hidden folder's own (its "medias" of thousands of files), each take longer than the bound,
// and the start's sweep and the clear after an ended worker remove what was left whole all the
// same, the folder never counted as one that did not answer.
TEST_F(UnfinishedExportsTest, LeftoversInLargeFoldersOnASlowDriveAreRemovedWhole) {
    struct Case {
        const char* what;
        bool folder_export;
        bool at_start;  // else the clear after an ended worker
    };
    const Case cases[] = {{"a video export's hidden file, at the start", false, true},
                          {"a timeline export's hidden folder, at the start", true, true},
                          {"a video export's hidden file, after its worker", false, false},
                          {"a timeline export's hidden folder, after its worker", true, false}};
    constexpr int kEntries = 3000;
    quenda::tasks::register_task_types();
    quenda::store::Project project;
    project.name = "Demo";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = out / c.what;
        fs::create_directories(folder);
        for (int i = 0; i < kEntries; ++i) std::ofstream(folder / ("note-" + std::to_string(i) + ".txt"));
        const fs::path output = folder / "Demo.mp4";
        const fs::path named = quenda::tasks::export_folder_named(folder, "Demo");
        fs::path left;
        if (c.folder_export) {
            left = folder / ".Demo.0123abcd";
            fs::create_directories(left / "medias");
            for (int i = 0; i < kEntries; ++i) std::ofstream(left / "medias" / ("S1_T" + std::to_string(i) + ".mp4")) << "part";
        } else {
            left = left_part(folder, output);
        }
        const rt::ManualClock clock;
        auto manual = rt::Runtime::current_thread(clock);
        ASSERT_TRUE(manual);
        // 2 ms an entry: 6 s for a listing of thousands.
        const quenda::project_testing::LateReads late(folder, [clock](std::size_t) { clock.advance(std::chrono::milliseconds(2)); });
        if (c.at_start) {
            const ex::SharedUnfinishedExports record =
                c.folder_export ? ex::unfinished_folder_exports_in(data.path()) : ex::unfinished_exports_in(data.path());
            ASSERT_TRUE(record->add(c.folder_export ? named : output));
            manual->block_on(ex::sweep_unfinished_exports(record));
            EXPECT_EQ(c.folder_export ? recorded_folders() : recorded(), Paths{}) << "the entry was kept for a later start";
        } else {
            const quenda::task::TaskArgs args =
                c.folder_export ? quenda::task::TaskArgs(quenda::store::ExportTimelineTaskArgs{project, folder})
                                : quenda::task::TaskArgs(quenda::store::ExportVideoTaskArgs{project, output, {}, 1.0, 30});
            const quenda::task::TaskKindInfo* kind =
                quenda::tasks::find_task_kind_info(c.folder_export ? "export_timeline" : "export_video");
            ASSERT_NE(kind, nullptr);
            const auto cleared = manual->block_on(kind->after_ended_worker(args));
            ASSERT_TRUE(cleared) << cleared.error().message();
            EXPECT_TRUE(*cleared);
        }
        EXPECT_FALSE(fs::exists(left)) << "what the export left stayed";
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), kEntries)
            << "the folder's other files were touched";
        EXPECT_GT(clock.now() - rt::Instant{}, quenda::folder_calls::kAnswerBound * 5 / 4)
            << "the folder was read within one bound: the drive was not late enough to tell";
        EXPECT_EQ(quenda::folder_calls::unanswered_folders(), 0u);
    }
}

}  // namespace

namespace {

// A folder export's run killed while its drive held it in a write, the program ended before the
// drive answered: a real process that made the export's building folder on the drive and holds
// its lock as the run does, killed while it writes there, held. Once the drive answers (and the
// killed process is gone with it), the next start removes that hidden folder with what it holds,
// while a live run's building folder beside it, the user's own folder of the export's name and
// another project's building folder stay, and the entry goes.
TEST_F(UnfinishedExportsTest, AFolderExportKilledWhileItsDriveHeldItIsSweptAtTheNextStart) {
    namespace directory = quenda::util::directory;
    quenda::testing::TempDir home;
    fs::create_directories(home / "under");
    auto mounted = quenda::testing::FuseMount::mount_holdable(home / "under", home / "drive");
    if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
    quenda::testing::FuseMount& drive = std::get<quenda::testing::FuseMount>(mounted);
    const fs::path named = quenda::tasks::export_folder_named(drive.path(), "Demo project");
    fs::create_directories(home / "under" / "Demo_project");
    std::ofstream(home / "under" / "Demo_project" / "kept.txt") << "the user's";
    fs::create_directories(home / "under" / ".Other.01234567");
    const fs::path killed = drive / ".Demo_project.0123abcd";
    fs::create_directories(killed / "medias");
    ASSERT_TRUE(ex::unfinished_folder_exports_in(data.path())->add(named));

    // The killed run: its lock taken on the building folder (an open description it keeps), then
    // a copy written into it for as long as it lives.
    const fs::path copy = killed / "medias" / "S1_T1_Screen.mp4";
    quenda::testing::PipedChild run(
        {"/bin/sh", "-c", "exec 9<\"$0\" && flock -x -n 9 && exec dd if=/dev/zero of=\"$1\" bs=65536 2>/dev/null",
         killed.string(), copy.string()});
    const fs::path written = home / "under" / ".Demo_project.0123abcd" / "medias" / "S1_T1_Screen.mp4";
    ASSERT_TRUE(quenda::testing::eventually([&] {
        std::error_code ec;
        return fs::file_size(written, ec) > 0 && !ec;
    })) << "the run never wrote: " << run.err();
    drive.hold();
    run.kill(SIGKILL);
    // The program ended here; the drive answers again, and the killed run goes with its call.
    drive.release();
    EXPECT_EQ(run.wait(), 128 + SIGKILL);
    // A live run's building folder, made as the exports make theirs.
    std::optional<directory::TemporaryFolder> live(std::in_place, named);
    ASSERT_TRUE(live->create());

    runtime.block_on(start_folders_sweep());
    EXPECT_FALSE(fs::exists(home / "under" / ".Demo_project.0123abcd")) << "the killed run's folder stayed";
    EXPECT_TRUE(fs::is_directory(live->path)) << "a live run's folder was removed";
    EXPECT_TRUE(fs::is_regular_file(home / "under" / "Demo_project" / "kept.txt"));
    EXPECT_TRUE(fs::is_directory(home / "under" / ".Other.01234567"));
    // Held by the live run: kept for the start after, which drops it once that run has gone.
    EXPECT_EQ(recorded_folders(), Paths{named});
    live.reset();
    runtime.block_on(start_folders_sweep());
    EXPECT_EQ(recorded_folders(), Paths{});
}

}  // namespace
