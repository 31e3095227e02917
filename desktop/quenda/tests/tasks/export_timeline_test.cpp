// The "export_timeline" task body over real files: the export folder and its copies, the
// progress, the warnings and info lines, the failures, and one run through the real quenda
// executable's task-worker child. Every document is read by the outside readers.

#include <gtest/gtest.h>

#include <unistd.h>

#include <quenda/log/lines.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/store/defaults.hpp>
#include <quenda/store/model/tasks_state.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/fuse_mount.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/temp_dir.hpp>

#include "ipc/manager.hpp"
#include "process/main/runtime/actors/task/executor/worker/process.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"
#include <quenda/store/testing/segment_builders.hpp>
#include <quenda/app_testing/child_processes.hpp>
#include <quenda/app_testing/scripted.hpp>
#include "tasks/export_timeline.hpp"
#include "tasks/kinds.hpp"
#include <quenda/app_testing/test_parent.hpp>
#include <quenda/export_timeline/testing/xmeml_check.hpp>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace rt = quenda::rt;
namespace task = quenda::task;
namespace actors = quenda::process::main::runtime::actors::task;
using namespace quenda::store;
using quenda::export_timeline::testing::outside_check;
using quenda::log::Level;
using quenda::testing::children;
using quenda::testing::LogCapture;
using quenda::testing::process_end;
using quenda::testing::TempDir;
namespace body = quenda::tasks::export_timeline;

// The log assertions match on level, target and text together, so a line with the right words
// logged under another target does not satisfy them.
constexpr std::string_view kTarget = "quenda::tasks::export_timeline";

// main hands this to run_test_parent, and child_log_lines_with walks it. It has to name the
// session's log folder by then, since walking an empty path throws.
fs::path log_root;

// Records the updates it is given.
class RecordingContext final : public task::TaskContext {
public:
    [[nodiscard]] rt::CancellationToken cancellation_token() const override { return token_; }
    rt::Task<quenda::base::Result<void>> send_update(task::TaskUpdate update) override {
        const auto* typed = update.get_if<ExportTimelineTaskUpdate>();
        // An update that is not this task's type is recorded as -1.0. No expected list holds that
        // value, so a stray update fails the comparison instead of going unseen.
        percentages.push_back(typed != nullptr ? typed->get_if<ExportTimelineTaskUpdate::Progress>()->percentage
                                               : -1.0);
        co_return quenda::base::Result<void>{};
    }
    // Kept in the order of arrival. The tests compare the whole list, so a repeated, missing or
    // reordered update counts as a difference.
    std::vector<double> percentages;

private:
    rt::CancellationToken token_;
};

// The lines holding `part` in the session's log files of processes other than this one.
std::size_t child_log_lines_with(const std::string& part) {
    quenda::log::flush();
    std::size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(log_root)) {
        if (entry.path().extension() != ".log") continue;
        std::ifstream in(entry.path());
        std::string line;
        std::getline(in, line);
        const auto header = quenda::log::read_log_header(line);
        // The first line of a log file names the process that wrote it. Files of this process are
        // passed over because the tests that run the body here log the same "copying media" lines;
        // a file with no readable header is passed over too.
        if (!header || header->pid == static_cast<std::uint32_t>(::getpid())) continue;
        while (std::getline(in, line)) n += line.find(part) != std::string::npos ? 1 : 0;
    }
    // This counts lines, not occurrences: a line that holds `part` twice adds one.
    return n;
}

std::string read_text(const fs::path& path) {
    // Binary mode gives the bytes as stored. A file that cannot be opened reads as an empty
    // string, so a missing copy shows up as a failed comparison.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    // Files and folders directly in `dir` are listed alike, names with a leading dot included, so
    // a hidden building folder left behind would appear in the set. A folder that does not exist
    // makes the iterator throw.
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

SceneTimelineSegmentKind video_of(const std::string& scene, std::string clip) {
    // The take id "t-" + scene has to match the one ProjectBuilder::scene gives its take. The clip
    // is not looked up here, so a segment can name a clip that does not exist.
    return quenda::store::testing::video(scene, "t-" + scene, std::move(clip), VideoContentKind::Camera);
}

SceneTimelineSegmentKind audio_of(const std::string& scene, std::string clip) {
    return quenda::store::testing::audio(scene, "t-" + scene, std::move(clip), AudioContentKind::Microphone);
}

// Builds a project of scenes, each with one take, whose media are real small files.
class ProjectBuilder {
public:
    // The folder is made at once because media() opens its files with an ofstream, which creates
    // no folders.
    explicit ProjectBuilder(fs::path media_dir) : media_dir_(std::move(media_dir)) {
        project_ = default_project();
        project_.id = "p";
        project_.name = "Export me";
        fs::create_directories(media_dir_);
    }
    ProjectBuilder& source(const std::string& id, const std::string& name) {
        ProjectSource s;
        s.id = id;
        s.seq = LSeq{"O" + id};
        s.name = name;
        s.kind = SourceKind::Camera{};
        s.enabled = true;
        project_.sources.insert_or_assign(id, s);
        return *this;
    }
    // A media whose file `file_name` holds its own id; no file when the name is empty.
    ProjectBuilder& media(const std::string& id, const std::string& file_name, std::optional<std::string> source) {
        Media m;
        m.id = id;
        // Ten seconds, longer than the two-second segments that segment() lays down, so every
        // segment fits inside its media.
        m.duration = 10.0;
        m.project_source = std::move(source);
        if (!file_name.empty()) {
            m.location = (media_dir_ / file_name).string();
            // The temporary stream closes at the end of this statement, so the file is complete
            // before any run. Its text names the media, which lets a test tell from a copy which
            // media it was made from.
            std::ofstream(media_dir_ / file_name, std::ios::binary) << "content of " << id;
        }
        project_.medias.insert_or_assign(id, m);
        return *this;
    }
    ProjectBuilder& scene(const std::string& id, const std::string& seq) {
        Scene s;
        s.id = id;
        // The sequence key places the scene among the others; with the keys A, B and C, the copies
        // are named S1, S2 and S3.
        s.seq = LSeq{seq};
        Take t;
        t.id = "t-" + id;
        s.takes.insert_or_assign(t.id, t);
        project_.scenes.insert_or_assign(id, s);
        return *this;
    }
    // A clip of `media` in the scene, with a segment on the scene's timeline.
    ProjectBuilder& use(const std::string& scene_id, const std::string& media_id, bool audio = false) {
        // at() throws for an unknown scene, so scene() has to come before use(). The media is not
        // checked: using an id that media() never added is how a test gets a clip with a missing
        // media.
        Scene& s = project_.scenes.at(scene_id);
        const std::string clip_id = "c" + std::to_string(++clips_);
        s.takes.at("t-" + scene_id)
            .clips.insert_or_assign(clip_id, Clip{clip_id, media_id, std::nullopt, 0.0, std::nullopt});
        segment(scene_id, audio ? audio_of(scene_id, clip_id) : video_of(scene_id, clip_id));
        return *this;
    }
    ProjectBuilder& segment(const std::string& scene_id, SceneTimelineSegmentKind kind) {
        SceneTimelineSegment seg;
        // Segments have a counter of their own because segment() is also called directly. Four
        // use() calls and one segment() call give clips c1 to c4 but segments seg1 to seg5.
        seg.id = "seg" + std::to_string(++segments_);
        // Every segment starts at 0 and lasts 2 seconds, so the segments of one scene lie over
        // each other and do not follow one another.
        seg.start = 0.0;
        seg.duration = 2.0;
        seg.kind = std::move(kind);
        seg.group = "g-" + scene_id;
        project_.scenes.at(scene_id).timeline.segments.insert_or_assign(seg.id, seg);
        return *this;
    }
    // Returns a copy, so one builder can give the same project to several runs.
    [[nodiscard]] Project build() const { return project_; }

private:
    fs::path media_dir_;
    Project project_;
    int clips_ = 0;
    int segments_ = 0;
};

// Each test gets a fresh fixture, so `percentages` starts empty. Two runs within one test share
// the context and add to the same list.
class ExportTimelineTask : public ::testing::Test {
protected:
    void SetUp() override { quenda::tasks::register_task_types(); }

    std::expected<ExportTimelineTaskResult, task::TaskError> run(Project project) {
        // The output folder is made here and is not left to the body. Making it again is no error,
        // so a second run in the same test works. Tests that call body::run directly prepare the
        // folder themselves.
        fs::create_directories(output);
        return rt::block_on(body::run(ExportTimelineTaskArgs{std::move(project), output}, context));
    }

    // Declared first because `output` and `builder` are initialised from it, and members are
    // initialised in the order of their declaration.
    TempDir dir;
    fs::path output = dir / "out";
    ProjectBuilder builder{dir / "recordings"};
    std::shared_ptr<RecordingContext> context = std::make_shared<RecordingContext>();
};

TEST_F(ExportTimelineTask, CopiesTheUsedMediaAndWritesTheDocument) {
    // m-cam is used twice in the third scene and once in the first, with the third added first.
    // That has to give one copy whose name carries each scene number once, in scene order: S1-3.
    builder.source("cam", "Front Camera: 2")
        .media("m-cam", "camera take.mp4", "cam")
        .media("m-mic", "mic.wav", std::nullopt)
        .media("m-unused", "unused.mp4", "cam")
        .scene("s1", "A")
        .scene("s2", "B")
        .scene("s3", "C")
        .use("s3", "m-cam")
        .use("s1", "m-cam")
        .use("s2", "m-mic", true)
        .use("s3", "m-cam");
    LogCapture log;
    const auto result = run(builder.build());
    ASSERT_TRUE(result) << result.error().to_string();

    // The space in "Export me" becomes an underscore in the folder's name, while the document
    // keeps the project's name as it is.
    EXPECT_EQ(result->export_dir, output / "Export_me");
    EXPECT_EQ(names_in(output), (std::set<std::string>{"Export_me"}));
    EXPECT_EQ(names_in(result->export_dir), (std::set<std::string>{"medias", "project.xml"}));
    const fs::path medias = result->export_dir / "medias";
    // The colon and the space in "Front Camera: 2" together become one underscore. A media without
    // a project source is named "Source", and m-unused gets no copy because no clip uses it.
    EXPECT_EQ(names_in(medias), (std::set<std::string>{"S1-3_Front_Camera_2.mp4", "S2_Source.wav"}));
    EXPECT_EQ(read_text(medias / "S1-3_Front_Camera_2.mp4"), "content of m-cam");
    EXPECT_EQ(read_text(medias / "S2_Source.wav"), "content of m-mic");
    // Copying takes the first half of the progress: after copy i of n the value is i / n * 0.5,
    // here 0.25 and 0.5. A jump to 0.8 follows.
    EXPECT_EQ(context->percentages, (std::vector<double>{0.25, 0.5, 0.8}));

    EXPECT_TRUE(log.contains(Level::Warn, kTarget, "project source not found: None"));
    EXPECT_TRUE(log.contains(Level::Info, kTarget,
                             "copying media " + (dir / "recordings/camera take.mp4").string() + " to " +
                                 (medias / "S1-3_Front_Camera_2.mp4").string()));
    // The remapped paths, like those in the document, already lie in the final folder, although
    // the copies are first written in a hidden building folder (see copy_under_way).
    EXPECT_TRUE(log.contains(Level::Info, kTarget,
                             "Converting timeline to export timeline with options: ConversionOptions { "
                             "remapped_medias: {\"m-cam\": \"" +
                                 (medias / "S1-3_Front_Camera_2.mp4").string() + "\", \"m-mic\": \"" +
                                 (medias / "S2_Source.wav").string() + "\"} }"));
    EXPECT_TRUE(log.contains(Level::Info, kTarget,
                             "Exporting timeline with options: ExportOptions { exported_project_path: \"" +
                                 (result->export_dir / "project.xml").string() + "\", format: Fcp7 }"));

    const fs::path document = result->export_dir / "project.xml";
    EXPECT_EQ(outside_check(document, medias), "");
    const std::string text = read_text(document);
    EXPECT_NE(text.find("<pathurl>file://" + (medias / "S1-3_Front_Camera_2.mp4").string() + "</pathurl>"),
              std::string::npos);
    EXPECT_NE(text.find("<name>Export me</name>"), std::string::npos);
}

TEST_F(ExportTimelineTask, TwoTakesOfOneSceneByOneCameraKeepTwoCopies) {
    // "ghost-free" is a different id from the "ghost" that m3 names, so m3 still has no source and
    // falls back to the name "Source".
    builder.source("cam", "Cam")
        .source("ghost-free", "Unused")
        .media("m1", "first.mp4", "cam")
        .media("m2", "second.mp4", "cam")
        .media("m3", "third.mov", "ghost")
        .scene("s1", "A")
        .use("s1", "m1")
        .use("s1", "m2")
        .use("s1", "m3");
    LogCapture log;
    const auto result = run(builder.build());
    ASSERT_TRUE(result) << result.error().to_string();
    const fs::path medias = result->export_dir / "medias";
    // m1 and m2 would both be S1_Cam.mp4. The later one gets the suffix _2 and does not overwrite
    // the first, and m3 keeps its own extension.
    EXPECT_EQ(names_in(medias), (std::set<std::string>{"S1_Cam.mp4", "S1_Cam_2.mp4", "S1_Source.mov"}));
    EXPECT_EQ(read_text(medias / "S1_Cam.mp4"), "content of m1");
    EXPECT_EQ(read_text(medias / "S1_Cam_2.mp4"), "content of m2");
    EXPECT_TRUE(log.contains(Level::Warn, kTarget, "project source not found: Some(\"ghost\")"));
    const fs::path document = result->export_dir / "project.xml";
    EXPECT_EQ(outside_check(document, medias), "");
    const std::string text = read_text(document);
    for (const char* copy : {"S1_Cam.mp4", "S1_Cam_2.mp4"})
        EXPECT_NE(text.find("<pathurl>file://" + (medias / copy).string() + "</pathurl>"), std::string::npos) << copy;
}

TEST_F(ExportTimelineTask, SkippedSegmentsAndMediaAreWarnedAbout) {
    builder.media("m-ok", "ok.mp4", std::nullopt)
        .media("m-noloc", "", std::nullopt)
        .media("m-noext", "noext", std::nullopt)
        .scene("s1", "A")
        .use("s1", "m-ok")
        .use("s1", "m-noloc")
        .use("s1", "m-noext")
        .use("s1", "m-gone")
        .segment("s1", video_of("s1", "c-gone"));
    LogCapture log;
    const auto result = run(builder.build());
    ASSERT_TRUE(result) << result.error().to_string();
    std::vector<std::string> warnings;
    for (const auto& e : log.entries())
        if (e.target == kTarget && e.level == Level::Warn) warnings.push_back(e.text);
    // The whole list is compared, so order counts and no further warning may appear. The two lines
    // about broken clips come first, then those about the medias in the order the scene uses them.
    EXPECT_EQ(warnings, (std::vector<std::string>{"media not found: m-gone", "clip not found: c-gone",
                                                  "project source not found: None", "media has no location: m-noloc",
                                                  "media has no extension: m-noext"}));
    // Skipped media send nothing: the fraction stays below 0.5 before the jump.
    EXPECT_EQ(context->percentages, (std::vector<double>{1.0 / 6.0, 0.8}));
    EXPECT_EQ(names_in(result->export_dir / "medias"), (std::set<std::string>{"S1_Source.mp4"}));
    // The media without an extension has no copy, so the document names its own location.
    const fs::path document = result->export_dir / "project.xml";
    EXPECT_EQ(outside_check(document), "");
    EXPECT_NE(read_text(document).find("<pathurl>file://" + (dir / "recordings" / "noext").string() + "</pathurl>"),
              std::string::npos);
}

TEST_F(ExportTimelineTask, ProjectUsingNoClipWritesAnEmptyExport) {
    builder.media("m", "a.mp4", std::nullopt).scene("s1", "A");
    const auto result = run(builder.build());
    ASSERT_TRUE(result) << result.error().to_string();
    // names_in throws on a folder that does not exist, so this also proves that "medias" is made
    // when there is nothing to copy.
    EXPECT_TRUE(names_in(result->export_dir / "medias").empty());
    EXPECT_EQ(context->percentages, (std::vector<double>{0.8}));
    EXPECT_EQ(outside_check(result->export_dir / "project.xml", result->export_dir / "medias"), "");
}

TEST_F(ExportTimelineTask, TwoRunsGiveTwoFolders) {
    builder.media("m", "a.mp4", std::nullopt).scene("s1", "A").use("s1", "m");
    const auto first = run(builder.build());
    const auto second = run(builder.build());
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->export_dir, second->export_dir);
    // Exactly two names: the second run picks another folder name, and neither run leaves its
    // building folder behind.
    EXPECT_EQ(names_in(output).size(), 2u);
    for (const auto& r : {*first, *second}) EXPECT_TRUE(fs::exists(r.export_dir / "medias" / "S1_Source.mp4"));
}

// A copy that fails ends the run with the system's text and removes the folder it was
// building; nothing outside the export folder is written.
TEST_F(ExportTimelineTask, FailedCopyFailsTheRunAndLeavesNoFolder) {
    builder.media("m1", "a.mp4", std::nullopt)
        .media("m2", "b.mp4", std::nullopt)
        .scene("s1", "A")
        .use("s1", "m1")
        .use("s1", "m2");
    // The builder has already written the file, so the project still names its location and only
    // the copy itself finds it gone.
    fs::remove(dir / "recordings" / "b.mp4");
    const auto result = run(builder.build());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), task::TaskError::other("No such file or directory (os error 2)"));
    EXPECT_TRUE(names_in(output).empty());
    EXPECT_EQ(names_in(dir / "recordings"), (std::set<std::string>{"a.mp4"}));
    // The first media was copied before the second failed, so the run really had a part-built
    // folder to remove.
    EXPECT_EQ(context->percentages, (std::vector<double>{0.25}));
}

// Refuses every update with an error that has a cause.
class RefusingContext final : public task::TaskContext {
public:
    [[nodiscard]] rt::CancellationToken cancellation_token() const override { return token_; }
    rt::Task<quenda::base::Result<void>> send_update(task::TaskUpdate) override {
        // The outer message and its cause are separate here; the test below expects them joined by
        // ": " in the task's error.
        co_return quenda::base::fail("Failed to send the update", quenda::base::Error("the task's owner is gone"));
    }

private:
    rt::CancellationToken token_;
};

// A failure with an outer message ends the run with the whole chain, which says why, and
// leaves no folder.
TEST_F(ExportTimelineTask, AFailureWithACauseEndsTheRunNamingTheCause) {
    // An update follows a finished copy, so with one media the refusal comes when the building
    // folder already holds a file, and the clean-up has something to remove.
    builder.media("m1", "a.mp4", std::nullopt).scene("s1", "A").use("s1", "m1");
    fs::create_directories(output);
    const auto result =
        rt::block_on(body::run(ExportTimelineTaskArgs{builder.build(), output}, std::make_shared<RefusingContext>()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), task::TaskError::other("Failed to send the update: the task's owner is gone"));
    EXPECT_TRUE(names_in(output).empty());
}

TEST_F(ExportTimelineTask, UncreatableFolderFailsWithTheSystemError) {
    // A regular file stands where the output folder should be. The builder is empty, so no media
    // can be the reason for the failure.
    std::ofstream(dir / "file") << "not a folder";
    const auto result = rt::block_on(body::run(ExportTimelineTaskArgs{builder.build(), dir / "file"}, context));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), task::TaskError::other("Not a directory (os error 20)"));
}

// Its token cancelled by the test.
class CancellableContext final : public task::TaskContext {
public:
    // The body receives a token by value, so the copy has to share its state with `token`: the
    // test cancels this one after the run has taken its own.
    [[nodiscard]] rt::CancellationToken cancellation_token() const override { return token; }
    rt::Task<quenda::base::Result<void>> send_update(task::TaskUpdate) override { co_return quenda::base::Result<void>{}; }
    rt::CancellationToken token;
};

// The size of the one file in `folder`'s hidden building folder's "medias", or nothing before
// there is one.
std::optional<std::uintmax_t> copy_under_way(const fs::path& folder) {
    std::error_code ec;
    // Given an error code, the iterator is simply empty when the folder cannot be opened, which is
    // the normal case while the polling runs ahead of the copy.
    for (const auto& building : fs::directory_iterator(folder, ec)) {
        if (!building.path().filename().string().starts_with('.')) continue;
        for (const auto& copy : fs::directory_iterator(building.path() / "medias", ec)) {
            const std::uintmax_t size = fs::file_size(copy.path(), ec);
            if (!ec) return size;
        }
    }
    return std::nullopt;
}

// A Cancel that comes while a large media is copied ends the run within the half second its
// worker is given before it is ended (on a drive that answers), cancelled, and its building
// folder goes with it: the copy looks at the run's cancellation between its parts. The media is
// read through a drive that gives 64 MiB a second, a part in an eighth of a second: its whole
// copy would take three seconds.
TEST_F(ExportTimelineTask, ACancelDuringALargeMediasCopyEndsTheRunWithinItsBound) {
    fs::create_directories(dir / "under");
    auto mounted = quenda::testing::FuseMount::mount(quenda::testing::FuseMount::Kind::Passthrough, dir / "under",
                                                     dir / "drive", std::nullopt, std::uint64_t{64} << 20);
    // A machine that cannot mount the drive skips the test, with the reason the mount gave.
    if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
    const quenda::testing::FuseMount& drive = std::get<quenda::testing::FuseMount>(mounted);
    // The builder writes through the drive, so the media's location lies on it and the run reads
    // at the limited rate.
    ProjectBuilder large(drive.path());
    large.source("cam", "Cam").media("m", "large.mp4", "cam").scene("s1", "A").use("s1", "m");
    // The file is enlarged through "under", the folder behind the drive. 192 MiB at 64 MiB a
    // second is the three seconds the whole copy would need.
    fs::resize_file(dir / "under" / "large.mp4", std::uintmax_t{192} << 20);
    fs::create_directories(output);
    const auto cancellable = std::make_shared<CancellableContext>();
    std::chrono::steady_clock::time_point cancelled_at{};
    // The cancel needs a thread of its own because block_on keeps this one until the run has
    // ended.
    std::thread canceller([&] {
        // Once some of the copy is written, and much of it is still to come.
        (void)quenda::testing::eventually([&] { return copy_under_way(output).value_or(0) > 0; },
                                          std::chrono::seconds(60));
        cancelled_at = std::chrono::steady_clock::now();
        cancellable->token.cancel();
    });
    const auto result = rt::block_on(body::run(ExportTimelineTaskArgs{large.build(), output}, cancellable));
    // Taken before the join, so the time the canceller needs to finish is not counted against the
    // run.
    const auto ended_at = std::chrono::steady_clock::now();
    // The join has to come before the first ASSERT, which returns from the test on failure:
    // destroying a thread that is still joinable terminates the process. It also makes the write
    // to cancelled_at visible here.
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), task::TaskError::cancelled());
    EXPECT_LT(ended_at - cancelled_at, actors::kCancelledRunBound) << "the copy went on past its Cancel";
    EXPECT_TRUE(names_in(output).empty()) << "the building folder stayed";
}

// ------------------------------------------------------------------ the real task worker

TEST_F(ExportTimelineTask, RunsInTheRealTaskWorkerChild) {
    builder.source("cam", "Cam").media("m", "a.mp4", "cam").scene("s1", "A").use("s1", "m");
    fs::create_directories(output);
    task::testing::Driver d;
    // Held in an optional, like the actor's handle below, so that the test can choose when each is
    // dropped.
    std::optional<quenda::ipc::IpcManagerHandle> manager;
    d.call([&] {
        auto started = quenda::ipc::IpcManager::start(quenda::ipc::IpcAddress::name("test-export-timeline.sock"));
        if (!started) quenda::base::fatal(started.error().detailed());
        manager.emplace(std::move(*started));
    });
    // Nothing reads `rx`, but it stays in scope so that the channel remains open for the actor's
    // commands, with room for 10000 of them.
    auto [tx, rx] = rt::mpsc::channel<GenericCommand>(10000);
    std::optional<actors::TaskActorHandle> handle =
        quenda::testing::real_executable_task_actor(d, *manager, std::move(tx));
    const auto created = d.wait(
        d.spawn(handle->create_request(ExportTimelineTaskArgs{builder.build(), output}, task::TaskPriority::Normal)));
    ASSERT_TRUE(created) << created.error().message();
    const auto outcome = d.wait(d.spawn(handle->execute(*created)));
    ASSERT_TRUE(outcome) << outcome.error().message();
    const auto* result = outcome->get_if<ExportTimelineTaskResult>();
    // The outcome can hold the result of any task type, and get_if gives null for another one, so
    // this has to be checked before the reads below.
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->export_dir, output / "Export_me");
    EXPECT_EQ(read_text(result->export_dir / "medias" / "S1_Cam.mp4"), "content of m");
    EXPECT_EQ(outside_check(result->export_dir / "project.xml", result->export_dir / "medias"), "");
    // The child logs into this session, where the application's children look for it.
    EXPECT_EQ(child_log_lines_with("copying media "), 1u);

    // The order matters: the actor's handle goes first, then the workers get time to idle out and
    // end, and the manager is dropped only when no child is left.
    handle.reset();
    d.settle();
    // Past the workers' idle time-out: every child ends.
    d.advance(std::chrono::seconds(10));
    // A process needs real time to exit after the driver's time has moved on, so each child found
    // is waited for. The set is read again afterwards to show that none was started meanwhile.
    for (const pid_t pid : children()) d.runtime.block_on(process_end(pid));
    EXPECT_TRUE(children().empty());
    manager.reset();
    d.settle();
}

}  // namespace

int main(int argc, char** argv) { return service_rig::run_test_parent(argc, argv, "export-timeline-test", log_root); }
