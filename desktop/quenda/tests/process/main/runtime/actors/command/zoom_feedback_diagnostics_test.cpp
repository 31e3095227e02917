// Zoom proposals from recorded clicks over real cursor files, the feedback report from the
// store's draft (to the account actor's queue, and through the real actor to the local
// account API), and the diagnostics export into the documents folder under its notification.

#include <quenda/app_testing/account_fixture.hpp>
#include <quenda/app_testing/api_server.hpp>

#include <quenda/app_testing/hung_folder.hpp>
#include <quenda/base/quoted.hpp>
#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/folder_calls/testing.hpp>

#include "process/main/runtime/actors/command/shell_handlers.hpp"
#include "process/main/runtime/heuristics/screen_zoom.hpp"
#include "shared/diagnostics.hpp"
#include "util/directory.hpp"
#include <quenda/app_testing/scene_project.hpp>
#include <quenda/store/testing/segment_builders.hpp>

#include <quenda/cursor_records/cursor_file.hpp>

#include <quenda/async_archive/testing/zip_check.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <random>
#include <regex>
#include <variant>

namespace {

using namespace quenda::account_testing;
namespace store = quenda::store;
namespace rt = quenda::rt;
namespace base = quenda::base;
namespace fs = std::filesystem;
namespace cursor_records = quenda::cursor_records;
namespace zip = quenda::async_archive::testing;
namespace screen_zoom = quenda::process::main::runtime::heuristics::screen_zoom;
using quenda::testing::ScopedEnv;
using quenda::testing::TempDir;

// ------------------------------------------------------------------ zoom hints

// Presses of a mouse button, each (time pressed, time released), in seconds of the recording.
using Clicks = std::vector<std::pair<double, double>>;

// An event of `kind` at `seconds` of the recording, at one place of a 1920x1080 screen.
cursor_records::CursorEvent cursor_event(double seconds, std::uint8_t kind) {
    cursor_records::CursorEvent event;
    event.time = {static_cast<std::int64_t>(seconds * 1e9), 1'000'000'000};
    event.width = 1920;
    event.height = 1080;
    event.x = 100;
    event.y = 100;
    event.kind = kind;
    return event;
}

void write_clicks(const fs::path& path, const Clicks& clicks) {
    auto file = cursor_records::create_cursor_file(path);
    ASSERT_TRUE(file) << file.error().message();
    const auto write = [&](double seconds, std::uint8_t kind) {
        ASSERT_TRUE(cursor_records::write_cursor_event(*file, cursor_event(seconds, kind)));
    };
    for (const auto& [down, up] : clicks) {
        write(down, cursor_records::kCursorPress);
        write(up, cursor_records::kCursorRelease);
    }
}

store::ScreenZoomHint hint(double start, double end) {
    store::ScreenZoomHint h;
    h.screen_zoom.zoom_factor = 1.5;
    h.range.start = store::TimelinePosition::Absolute{start};
    h.range.end = store::TimelinePosition::Absolute{end};
    return h;
}

std::pair<double, double> seconds_of(const store::ScreenZoomHint& h) {
    return {h.range.start.get_if<store::TimelinePosition::Absolute>()->project_time,
            h.range.end.get_if<store::TimelinePosition::Absolute>()->project_time};
}

// A screen media of `project` shown on the first screen lane for 60 s from project time `at`,
// with its cursor file in `folder` when given clicks.
void add_screen(store::Project& project, const fs::path& folder, const std::string& media, double at,
                std::optional<Clicks> clicks) {
    store::Media& m = quenda::runtime_testing::add_clip(project, media);
    m.tracks = {store::MediaTrack::Video};
    m.duration = 60.0;
    if (clicks) {
        m.cursor_tracking_location = (folder / (media + ".cursor")).string();
        write_clicks(folder / (media + ".cursor"), *clicks);
    }
    project.scenes.at("s").timeline.segments.insert_or_assign(
        "v-" + media, store::testing::segment("v-" + media, at, 60.0,
                                              store::testing::video("s", "t", "c-" + media,
                                                                    store::VideoContentKind::Screen)));
}

class ZoomHints : public ActorTest {
protected:
    // Project "p": screen media shown one after the other on the first screen lane, each 60 s
    // from project time `at`, with its cursor file when given clicks.
    void add_screen(const std::string& media, double at, std::optional<Clicks> clicks) {
        ::add_screen(project, files.path(), media, at, std::move(clicks));
    }
    void publish() { manager.store()->blocking_write()->root.projects.insert_or_assign("p", project); }

    void request(std::optional<store::TimelineRange> range = std::nullopt, std::optional<std::uint32_t> interaction = 7,
                 std::string id = "p") {
        ASSERT_TRUE(dispatch(scoped(K::RequestProjectTimelineScreenZoomHints{std::move(range)}, project_scope(id),
                                    interaction)));
        settle();
    }

    // The hints of the one command sent back, checked for its scope and interaction.
    std::vector<store::ScreenZoomHint> sent_hints(std::optional<std::uint32_t> interaction = 7) {
        auto commands = tapped();
        EXPECT_EQ(commands.size(), 1u);
        if (commands.size() != 1) return {};
        EXPECT_EQ(commands[0].scope, std::optional(project_scope("p")));
        EXPECT_EQ(commands[0].interaction, interaction);
        EXPECT_FALSE(commands[0].transaction);
        EXPECT_FALSE(commands[0].source_window);
        const auto* apply = commands[0].kind.get_if<K::ProjectTimelineScreenZoomApplyHints>();
        EXPECT_NE(apply, nullptr);
        return apply ? apply->hints : std::vector<store::ScreenZoomHint>{};
    }

    store::Project project = quenda::runtime_testing::scene_project();
    TempDir files;
};

TEST_F(ZoomHints, ClicksBecomeHintsOfFactorOneAndAHalf) {
    add_screen("m-a", 0.0, Clicks{{10.0, 10.1}, {10.5, 10.6}, {40.4, 40.5}});
    add_screen("m-b", 60.0, Clicks{{0.4, 0.5}});
    publish();
    request();
    const auto hints = sent_hints();
    ASSERT_EQ(hints.size(), 3u);
    // Two clicks half a second apart make one hint from a second before the first.
    const auto [start, end] = seconds_of(hints[0]);
    EXPECT_DOUBLE_EQ(start, 9.0);
    EXPECT_GE(end - start, 3.0);
    EXPECT_NEAR(end, 12.5, 1e-6);
    EXPECT_EQ(hints[1].screen_zoom, hint(0, 0).screen_zoom);
    EXPECT_NEAR(seconds_of(hints[1]).first, 39.4, 1e-6);
    // The second media's click at 0.4 s of its own time sits at 60.4 s of the project.
    EXPECT_NEAR(seconds_of(hints[2]).first, 59.4, 1e-6);
    EXPECT_TRUE(logs.contains(Level::Info, screen_zoom::kLogTarget, "Calculating screen zoom hints..."));
    EXPECT_TRUE(logs.contains(Level::Info, screen_zoom::kLogTarget, "Loading 2 cursor paths..."));
    EXPECT_TRUE(logs.contains(Level::Info, screen_zoom::kLogTarget, "Resolved 2 medias cursor pressed segments."));
    EXPECT_TRUE(logs.contains(Level::Info, screen_zoom::kLogTarget, "Generated 3 screen zoom hints."));
}

TEST_F(ZoomHints, AClickNearTheStartBeginsAtZero) {
    add_screen("m-a", 0.0, Clicks{{0.4, 0.5}});
    publish();
    request(std::nullopt, std::nullopt);
    EXPECT_EQ(sent_hints(std::nullopt), std::vector{hint(0.0, 3.0)});
}

TEST_F(ZoomHints, ARangeCutsTheHintsToIt) {
    // Padded, the presses give 18-25 s and 31-35 s.
    add_screen("m-a", 0.0, Clicks{{19.0, 25.0}, {32.0, 35.0}});
    publish();
    store::TimelineRange range;
    range.start = store::TimelinePosition::Absolute{20.0};
    range.end = store::TimelinePosition::Absolute{30.0};
    request(range);
    EXPECT_EQ(sent_hints(), std::vector{hint(20.0, 25.0)});
}

TEST_F(ZoomHints, WithoutCursorFilesAnEmptyListIsSent) {
    add_screen("m-a", 0.0, std::nullopt);
    publish();
    request();
    EXPECT_TRUE(sent_hints().empty());
    EXPECT_TRUE(logs.contains(Level::Info, screen_zoom::kLogTarget, "Loading 0 cursor paths..."));
    EXPECT_TRUE(logs.contains(Level::Info, screen_zoom::kLogTarget, "Resolved 0 medias cursor pressed segments."));
    EXPECT_TRUE(logs.contains(Level::Info, screen_zoom::kLogTarget, "Generated 0 screen zoom hints."));
}

TEST_F(ZoomHints, AnUnreadableCursorFileIsSkippedWithItsOwnLine) {
    add_screen("m-a", 0.0, Clicks{{10.0, 10.1}});
    add_screen("m-b", 60.0, Clicks{{10.0, 10.1}});
    std::ofstream(files / "m-b.cursor", std::ios::trunc) << "garbage";
    publish();
    request();
    EXPECT_EQ(sent_hints(), std::vector{hint(9.0, 12.0)});
    const auto failed = logs.matching("Failed to load cursor pressed segments for media m-b, skipping: ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, Level::Error);
    EXPECT_EQ(log_count("Failed to dispatch command"), 0u);
}

// A long take's cursor file on a drive that answers each read late, as a share at 1.5 MB/s does,
// but steadily: its whole read takes longer than the bound, and the click at its very end counts
// all the same; so it does from a drive so slow (100 kB/s) that a part of the most bytes a call
// reads would itself take longer than the bound.
TEST_F(ZoomHints, ALongTakesCursorFileOnADriveThatAnswersEachReadLateIsReadWhole) {
    struct Case {
        const char* name;
        int moves;  // 34 bytes each
        std::int64_t bytes_a_second;
    };
    const Case cases[] = {{"1.5 MB/s", 270'000, 1'500'000}, {"100 kB/s", 24'000, 100'000}};
    add_screen("m-a", 0.0, Clicks{});
    publish();
    const fs::path cursor = files / "m-a.cursor";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes{0, 0, 0, 1};
        const auto add = [&bytes](double seconds, std::uint8_t kind) {
            const auto record = cursor_records::serialize_event(cursor_event(seconds, kind));
            bytes.insert(bytes.end(), {0, 0, 0, static_cast<std::uint8_t>(record.size())});
            bytes.insert(bytes.end(), record.begin(), record.end());
        };
        // Moves through the first 39 s, then the take's one click.
        for (int i = 0; i < c.moves; ++i) add(39.0 * i / c.moves, cursor_records::kCursorMove);
        add(40.0, cursor_records::kCursorPress);
        add(40.1, cursor_records::kCursorRelease);
        std::ofstream(cursor, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        const rt::ManualClock drive_clock = clock;
        const quenda::project_testing::LateReads late(files.path(), [drive_clock, rate = c.bytes_a_second](std::size_t asked) {
            drive_clock.advance(std::chrono::nanoseconds(static_cast<std::int64_t>(asked) * 1'000'000'000 / rate));
        });
        ASSERT_TRUE(dispatch(scoped(K::RequestProjectTimelineScreenZoomHints{std::nullopt}, project_scope("p"), 7)));
        std::vector<GenericCommand> sent;
        ASSERT_TRUE(runtime.block_on(quenda::folder_calls::testing::run_until_true([&] {
            for (auto& command : tapped()) sent.push_back(std::move(command));
            return !sent.empty();
        }))) << "no hints were sent";
        ASSERT_EQ(sent.size(), 1u);
        const auto* apply = sent[0].kind.get_if<K::ProjectTimelineScreenZoomApplyHints>();
        ASSERT_NE(apply, nullptr);
        EXPECT_EQ(apply->hints, std::vector{hint(39.0, 42.0)});
        EXPECT_EQ(log_count("Failed to load cursor pressed segments"), 0u);
    }
}

TEST_F(ZoomHints, ARelativeRangeOnAnUnknownSceneFailsAndSendsNothing) {
    add_screen("m-a", 0.0, Clicks{{10.0, 10.1}});
    publish();
    store::TimelineRange range;
    range.start = store::TimelinePosition::Relative{"ghost", 0.0};
    range.end = store::TimelinePosition::Absolute{30.0};
    request(range);
    EXPECT_TRUE(tapped().empty());
    EXPECT_TRUE(logs.contains(Level::Error, command::kLogTarget, "Failed to dispatch command: Scene not found ghost"));
}

TEST_F(ZoomHints, AClosedProjectLogsOnlyThatItIsNotFound) {
    request(std::nullopt, 7, "closed");
    EXPECT_TRUE(tapped().empty());
    EXPECT_TRUE(logs.contains(Level::Error, command::kLogTarget,
                              "Project not found for screen zoom hints command, aborting: closed"));
    EXPECT_EQ(log_count("Calculating screen zoom hints"), 0u);
    EXPECT_EQ(log_count("Failed to dispatch command"), 0u);
}

// ------------------------------------------------------------------ feedback

class FeedbackSend : public ActorTest {
protected:
    void set_reporting(std::optional<store::FeedbackReportDraft> draft,
                       std::optional<store::FeedbackReportingStatus> status = std::nullopt) {
        auto root = manager.store()->blocking_write();
        root->root.feedback_reporting.draft = std::move(draft);
        root->root.feedback_reporting.status = std::move(status);
    }
    std::vector<account::requests::SendFeedback> reports() {
        std::vector<account::requests::SendFeedback> out;
        while (auto request = account_queue.second.try_recv()) {
            if (auto* report = std::get_if<account::requests::SendFeedback>(&request->value)) out.push_back(*report);
        }
        return out;
    }
    TempDir files;
};

TEST_F(FeedbackSend, APendingReportIsNotSentAgain) {
    set_reporting(store::FeedbackReportDraft{store::FeedbackReportKind::Idea, "idea", std::nullopt, {}},
                  store::FeedbackReportingStatus::Pending{0.5});
    ASSERT_TRUE(dispatch(scoped(K::RequestFeedbackReportingSend{})));
    settle();
    EXPECT_TRUE(reports().empty());
    EXPECT_TRUE(logs.contains(Level::Warn, command::kLogTarget, "Feedback reporting is already in progress, skipping"));
}

TEST_F(FeedbackSend, TheDraftIsSentWithItsDefaultsAndWithoutMissingAttachments) {
    std::ofstream(files / "present.txt") << "here";
    const std::string present = (files / "present.txt").string();
    const std::string missing = (files / "missing.txt").string();
    struct Case {
        const char* name;
        std::optional<store::FeedbackReportDraft> draft;
        std::optional<store::FeedbackReportingStatus> status;
        store::FeedbackReportKind kind;
        std::string description;
        std::optional<std::string> email;
        std::vector<std::string> attachments;
    };
    const Case cases[] = {
        {"no draft", std::nullopt, std::nullopt, store::FeedbackReportKind::Bug, "", std::nullopt, {}},
        {"a draft without kind or description",
         store::FeedbackReportDraft{std::nullopt, std::nullopt, "me@example.com", {}}, store::FeedbackReportingStatus::Success{},
         store::FeedbackReportKind::Bug, "", "me@example.com", {}},
        {"a whole draft after a failure",
         store::FeedbackReportDraft{store::FeedbackReportKind::UrgentBug, "it broke", std::nullopt, {present, missing}},
         store::FeedbackReportingStatus::Failure{"before"}, store::FeedbackReportKind::UrgentBug, "it broke", std::nullopt,
         {present}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_reporting(c.draft, c.status);
        ASSERT_TRUE(dispatch(scoped(K::RequestFeedbackReportingSend{})));
        settle();
        const auto sent = reports();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].kind, c.kind);
        EXPECT_EQ(sent[0].description, c.description);
        EXPECT_EQ(sent[0].email, c.email);
        EXPECT_EQ(sent[0].attachment_paths, c.attachments);
    }
    const auto warnings = logs.matching("Attachment path does not exist, skipping it for feedback reporting: ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].text, "Attachment path does not exist, skipping it for feedback reporting: " + missing);
    EXPECT_EQ(warnings[0].level, Level::Warn);
    EXPECT_EQ(log_count("Failed to dispatch command"), 0u);
}

// Through the real account actor to the local API.
class FeedbackToTheApi : public DataTest {
protected:
    ApiServer server{clock};
    ScopedEnv api_env{"QUENDA_API_BASE_URL", server.origin().c_str()};
};

TEST_F(FeedbackToTheApi, TheServerReceivesTheReport) {
    {
        auto root = manager.store()->blocking_write();
        root->root.feedback_reporting.draft = store::FeedbackReportDraft{store::FeedbackReportKind::Idea,
                                                                          "a better zoom", std::nullopt, {}};
    }
    auto with_actor = context(queue.first);
    with_actor.account = runtime.block_on(call_spawn_account(queue.first));
    actor = runtime.block_on(start_actor(std::move(with_actor), manager, std::move(queue.second)));
    send(scoped(K::RequestFeedbackReportingSend{}));
    settle_until([&] { return !server.requests("/feedback/report").empty(); });
    const auto received = server.requests("/feedback/report");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_NE(received[0].body.find("a better zoom"), std::string::npos) << received[0].body;
    EXPECT_EQ(log_count("Failed to dispatch command"), 0u);
}

// ------------------------------------------------------------------ diagnostics

// The handler sends its notification commands to the tap; the test reads them, then hands
// them to the real command actor so that the store holds the notification. The documents
// folder is the home folder unless the test names another in the user-dirs file.
class DiagnosticsExport : public DataTest {
protected:
    DiagnosticsExport() {
        manager.store()->blocking_write()->root.app.notifications.clear();
        fs::create_directories(home / "config");
        start();
    }

    void documents_at(const fs::path& folder) {
        std::ofstream(home / "config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"" << folder.string() << "\"\n";
    }

    // The created notification's command, then its update's; both then reach the store.
    void export_now(std::optional<std::string> message, std::vector<std::string> attachments = {}) {
        ASSERT_TRUE(dispatch(scoped(K::RequestExportDiagnostics{std::move(message), std::move(attachments)})));
        sent.clear();
        settle_until([&] {
            for (auto& command : tapped()) sent.push_back(std::move(command));
            return sent.size() >= 2;
        });
        settle();
        for (auto& command : tapped()) sent.push_back(std::move(command));
        ASSERT_EQ(sent.size(), 2u);
        for (const auto& command : sent) send(command);
        const std::string id = created().id;
        settle_until([&] {
            const auto store = manager.store()->blocking_read();
            const auto found = store->root.app.notifications.find(id);
            return found != store->root.app.notifications.end() && found->second.kind != store::NotificationKind::Info;
        });
    }

    const store::Notification& created() const { return sent[0].kind.get_if<K::NotificationCreate>()->notification; }
    const store::NotificationUpdate& update() const { return sent[1].kind.get_if<K::NotificationUpdate>()->update; }

    const store::Notification& only_notification() {
        shown = state();
        EXPECT_EQ(shown.root.app.notifications.size(), 1u);
        return shown.root.app.notifications.begin()->second;
    }

    // The files of the folder whose names look like an archive's (finished or not).
    static std::vector<fs::path> archives_in(const fs::path& folder) {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            if (entry.path().filename().string().starts_with("quenda-diagnostics-")) out.push_back(entry.path());
        }
        return out;
    }

    ScopedEnv config_env{"XDG_CONFIG_HOME", (home / "config").c_str()};
    ScopedEnv support_env{"QUENDA_SUPPORT_EMAIL", nullptr};
    std::vector<GenericCommand> sent;
    store::Store shown;
};

TEST_F(DiagnosticsExport, TheArchiveLandsInTheDocumentsFolderUnderOneNotification) {
    fs::create_directories(home / "Documents");
    documents_at(home / "Documents");
    std::ofstream(home / "note.txt") << "attached";
    export_now("it froze", {(home / "note.txt").string()});

    const auto archives = archives_in(home / "Documents");
    ASSERT_EQ(archives.size(), 1u);
    const std::string name = archives[0].filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(quenda-diagnostics-\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.zip)"))) << name;
    const auto checked = zip::unzip_test(archives[0]);
    EXPECT_EQ(checked.status, 0) << checked.output;
    const auto entries = zip::names(zip::expect_readable(archives[0]));
    EXPECT_NE(std::find(entries.begin(), entries.end(), "attachments/note.txt"), entries.end());
    EXPECT_NE(std::find(entries.begin(), entries.end(), "message.txt"), entries.end());
    EXPECT_NE(std::find(entries.begin(), entries.end(), "system_info.txt"), entries.end());

    // In progress first: Info, no progress, in the foreground.
    EXPECT_EQ(created().title, "Exporting diagnostics...");
    EXPECT_EQ(created().kind, store::NotificationKind::Info);
    EXPECT_EQ(created().progress, std::nullopt);
    EXPECT_EQ(created().description, std::nullopt);
    EXPECT_EQ(created().foreground, std::optional(true));
    EXPECT_TRUE(created().actions.empty());
    EXPECT_EQ(update().title, std::optional<std::string>("Diagnostics exported"));
    EXPECT_EQ(update().clear_progress, std::optional(true));

    const store::Notification& note = only_notification();
    EXPECT_EQ(note.id, created().id);
    EXPECT_EQ(note.title, "Diagnostics exported");
    EXPECT_EQ(note.kind, store::NotificationKind::Success);
    EXPECT_EQ(note.progress, std::nullopt);
    EXPECT_EQ(note.closeable, std::optional(true));
    EXPECT_EQ(note.foreground, std::optional(true));
    EXPECT_EQ(note.description, std::optional<std::string>("The diagnostics have been exported in your Documents folder."));
    ASSERT_EQ(note.actions.size(), 1u);
    EXPECT_EQ(note.actions[0].label, "Show in File Manager");
    ASSERT_TRUE(note.actions[0].command);
    const store::GenericCommand& show = **note.actions[0].command;
    const auto* open = show.kind.get_if<K::RequestOpenFileInFolder>();
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->path, archives[0].string());
    EXPECT_FALSE(show.scope || show.interaction || show.transaction || show.source_window);
    EXPECT_TRUE(logs.contains(Level::Info, command::kLogTarget, "Exporting diagnostics to " + archives[0].string()));
    EXPECT_EQ(log_count("Failed to"), 0u);
}

TEST_F(DiagnosticsExport, WithoutMessageOrAttachmentsItSucceedsAndNamesTheSupportAddress) {
    ScopedEnv support{"QUENDA_SUPPORT_EMAIL", "help@example.com"};
    export_now(std::nullopt);
    const auto archives = archives_in(home.path());
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(zip::unzip_test(archives[0]).status, 0);
    const auto entries = zip::names(zip::expect_readable(archives[0]));
    EXPECT_EQ(std::find(entries.begin(), entries.end(), "message.txt"), entries.end());
    EXPECT_NE(std::find(entries.begin(), entries.end(), "system_info.txt"), entries.end());
    EXPECT_EQ(only_notification().title, "Diagnostics exported");
    EXPECT_EQ(only_notification().description,
              std::optional<std::string>("The diagnostics have been exported in your Documents folder. You can send them "
                                         "to us at help@example.com"));
}

// While it lives, no file of this process may grow past `bytes` (a write beyond fails with
// EFBIG instead of raising SIGXFSZ).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = previous_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        ::signal(SIGXFSZ, previous_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    sighandler_t previous_handler_ = SIG_DFL;
};

TEST_F(DiagnosticsExport, AnArchiveThatCannotBeWrittenLeavesNothingAndSaysSo) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        // The error the export fails with.
        std::string failure;
        // The most the archive may grow to while it is written.
        std::optional<rlim_t> size_limit = std::nullopt;
        // How the finished archive's naming calls answer, when not as the system does.
        std::optional<quenda::util::directory::PlacingCalls> placing = std::nullopt;
        // Files attached to the report.
        std::vector<std::string> attachments = {};
    };
    // A documents "folder" that is a file: nothing can be created in it. An archive that may
    // not grow past a kilobyte while an attachment is larger: it fails after it was begun. An
    // archive written whole that no way of naming takes (a file system without the rename that
    // replaces nothing or hard links, whose rename then fails too): its ".part" and the name it
    // reserved go.
    const Case cases[] = {
        {"documents is a file", [](const fs::path& documents) { std::ofstream(documents) << "not a folder"; },
         "Not a directory (os error 20)"},
        {"an archive that cannot grow",
         [this](const fs::path& documents) {
             fs::create_directories(documents);
             std::string noise(256u << 10, '\0');
             std::uint32_t state = 0x2545f491u;
             for (char& byte : noise) {
                 state = state * 1664525u + 1013904223u;
                 byte = static_cast<char>(state >> 24);
             }
             std::ofstream(home / "noise.bin", std::ios::binary) << noise;
         },
         "File too large (os error 27)", 1024, std::nullopt, {(home / "noise.bin").string()}},
        {"an archive that cannot be named", [](const fs::path& documents) { fs::create_directories(documents); },
         "Input/output error (os error 5)", std::nullopt,
         quenda::util::directory::PlacingCalls{
             [](int, const char*, int, const char*) { return errno = EINVAL, -1; },
             [](int, const char*, int, const char*) { return errno = EPERM, -1; },
             [](int, const char*, int, const char*) { return errno = EIO, -1; }}},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path documents = home / ("docs-" + std::to_string(round++));
        c.prepare(documents);
        documents_at(documents);
        const std::size_t failed_before = log_count("Failed to export diagnostics: ");
        {
            std::optional<FileSizeLimit> limit;
            if (c.size_limit) limit.emplace(*c.size_limit);
            std::optional<quenda::util::directory::ScopedPlacingCalls> placing;
            if (c.placing) placing.emplace(*c.placing);
            export_now("message", c.attachments);
        }
        const store::Notification& note = only_notification();
        EXPECT_EQ(note.title, "Diagnostics export failed");
        EXPECT_EQ(note.kind, store::NotificationKind::Failure);
        EXPECT_EQ(note.description, std::optional<std::string>("The diagnostics could not be exported. Please let us "
                                                                "know if the problem persists."));
        EXPECT_EQ(note.progress, std::nullopt);
        EXPECT_EQ(note.closeable, std::optional(true));
        EXPECT_TRUE(note.actions.empty());
        EXPECT_EQ(log_count("Failed to export diagnostics: "), failed_before + 1);
        EXPECT_EQ(log_count("Failed to export diagnostics: " + c.failure), 1u);
        if (fs::is_directory(documents)) {
            EXPECT_TRUE(archives_in(documents).empty());
        }
        EXPECT_TRUE(archives_in(home.path()).empty());
        // The next round starts without this notification.
        manager.store()->blocking_write()->root.app.notifications.clear();
        fs::remove_all(home / "data" / "quenda" / "logs");
    }
    EXPECT_EQ(log_count("Failed to dispatch command"), 0u);
}

// ------------------------------------------------------------------ a drive that holds its calls

namespace handlers = quenda::process::main::runtime::actors::command::handlers;
using quenda::process::main::runtime::actors::CommandSender;
using quenda::project_testing::HungFolder;
using Asked = std::vector<rt::JoinHandle<base::Status>>;
using Hints = std::vector<store::ScreenZoomHint>;

rt::Task<Asked> ask_zoom_hints(CommandSender commands, store::StoreLock store, std::string project, int times) {
    Asked asked;
    for (int i = 0; i < times; ++i)
        asked.push_back(rt::spawn(handlers::propose_screen_zooms(commands, store, project, std::nullopt, 7)));
    co_return asked;
}

rt::Task<Asked> ask_diagnostics(CommandSender commands, std::vector<std::string> attachments, int times) {
    Asked asked;
    for (int i = 0; i < times; ++i)
        asked.push_back(rt::spawn(handlers::export_diagnostics(commands, attachments, std::string("held"))));
    co_return asked;
}

rt::Task<base::Status> joined(rt::JoinHandle<base::Status> handle) {
    auto joining = std::move(handle);
    auto ended = co_await std::move(joining);
    if (!ended) co_return base::fail("the ask was dropped");
    co_return std::move(*ended);
}

std::size_t threads_now() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// Project "p" has its take's cursor file on a share, project "q" on a working drive; an
// attachment lies on each. The documents folder is a folder of its own in the home folder.
class HeldShare : public DataTest {
protected:
    HeldShare() {
        fs::create_directories(home / "config");
        fs::create_directories(documents);
        std::ofstream(home / "config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"" << documents.string() << "\"\n";
        std::ofstream(share / "note.txt") << "on the share";
        std::ofstream(files / "note.txt") << "on a working drive";
        for (const auto& [id, folder, media] : {std::tuple{"p", &share, "m-held"}, std::tuple{"q", &files, "m-working"}}) {
            store::Project project = quenda::runtime_testing::scene_project();
            project.id = id;
            add_screen(project, folder->path(), media, 0.0, Clicks{{10.0, 10.1}});
            manager.store()->blocking_write()->root.projects.insert_or_assign(id, std::move(project));
        }
    }

    enum class Kind { ZoomHints, Diagnostics };
    // `times` asks of the kind about the share (held) or the working drive.
    Asked ask(Kind kind, bool held, int times) {
        if (kind == Kind::ZoomHints) return runtime.block_on(ask_zoom_hints(tap.first, manager.store(), held ? "p" : "q", times));
        const TempDir& folder = held ? share : files;
        return runtime.block_on(ask_diagnostics(tap.first, {(folder / "note.txt").string()}, times));
    }
    bool run_until(std::function<bool()> holds) {
        return runtime.block_on(quenda::folder_calls::testing::run_until_true(std::move(holds)));
    }
    static bool all_finished(const Asked& asked) {
        return std::ranges::all_of(asked, [](const auto& handle) { return handle.is_finished(); });
    }
    std::size_t archives() const {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(documents)) count += entry.path().extension() == ".zip";
        return count;
    }
    // The hints sent for `project` so far.
    std::vector<Hints> hints_for(const std::string& project) {
        for (auto& command : tapped()) sent.push_back(std::move(command));
        std::vector<Hints> out;
        for (const auto& command : sent) {
            const auto* apply = command.kind.get_if<K::ProjectTimelineScreenZoomApplyHints>();
            if (apply != nullptr && command.scope == std::optional(project_scope(project))) out.push_back(apply->hints);
        }
        return out;
    }
    // Lets the held calls return and waits until the share counts as answering again, so that
    // no test after this one meets it.
    void let_the_share_answer(HungFolder& hung) {
        hung.release();
        EXPECT_TRUE(quenda::testing::eventually([] { return quenda::folder_calls::unanswered_folders() == 0; }));
    }

    ScopedEnv config_env{"XDG_CONFIG_HOME", (home / "config").c_str()};
    fs::path documents = home / "Documents";
    TempDir share;
    TempDir files;
    std::vector<GenericCommand> sent;
};

// Seventy asks of each kind about a share whose every call hangs keep one thread between them,
// not one each: an ask of the same kind about a working drive is answered meanwhile, and once the
// share answers again every held ask ends as it would have.
TEST_F(HeldShare, SeventyAsksAboutItHoldUpNoAskAboutAWorkingDrive) {
    constexpr int kAsks = 70;
    for (const Kind kind : {Kind::ZoomHints, Kind::Diagnostics}) {
        SCOPED_TRACE(kind == Kind::ZoomHints ? "zoom hints" : "diagnostics archives");
        sent.clear();
        const std::size_t archives_before = archives();
        const std::size_t threads_before = threads_now();
        HungFolder hung(share.path());
        const Asked held = ask(kind, true, kAsks);
        std::size_t most_threads = threads_before;
        const auto watching = [&most_threads](const std::function<bool()>& done) {
            return [&most_threads, done] {
                most_threads = std::max(most_threads, threads_now());
                return done();
            };
        };
        ASSERT_TRUE(run_until(watching([] { return HungFolder::waiting() > 0; }))) << "no ask reached the share";

        Asked working = ask(kind, false, 1);
        ASSERT_TRUE(run_until(watching([&working] { return all_finished(working); })))
            << "the ask about a working drive was not answered while the share holds";
        const auto answered = runtime.block_on(joined(std::move(working[0])));
        EXPECT_TRUE(answered) << answered.error().message();
        if (kind == Kind::ZoomHints) {
            EXPECT_EQ(hints_for("q"), std::vector<Hints>{Hints{hint(9.0, 12.0)}});
        } else {
            EXPECT_EQ(archives(), archives_before + 1);
        }
        EXPECT_FALSE(all_finished(held)) << "a held ask ended though the share never answered";
        EXPECT_LE(most_threads, threads_before + 8) << "the held asks took a thread each";

        let_the_share_answer(hung);
        ASSERT_TRUE(run_until([&held] { return all_finished(held); })) << "a held ask never ended once the share answered";
        if (kind == Kind::ZoomHints) {
            EXPECT_EQ(hints_for("p").size(), static_cast<std::size_t>(kAsks));
        } else {
            EXPECT_EQ(archives(), archives_before + 1 + kAsks);
        }
    }
}

// An ask whose file lies on the share ends within the bound: the zoom hints leave its take out,
// naming the share; the diagnostics archive fails, naming the share, and leaves no ".part".
TEST_F(HeldShare, AnAskAboutItEndsWithinTheBoundNamingIt) {
    for (const Kind kind : {Kind::ZoomHints, Kind::Diagnostics}) {
        SCOPED_TRACE(kind == Kind::ZoomHints ? "zoom hints" : "diagnostics archive");
        sent.clear();
        HungFolder hung(share.path());
        const Asked held = ask(kind, true, 1);
        ASSERT_TRUE(run_until([] { return HungFolder::waiting() > 0; })) << "the ask never reached the share";
        // Once only: what the ask does after its failure (letting its files go) has a bound too.
        clock.advance(quenda::folder_calls::kAnswerBound);
        ASSERT_TRUE(run_until([&held] { return all_finished(held); })) << "the ask never ended";
        const std::string unanswered = "The drive did not answer: " + share.path().string();
        if (kind == Kind::ZoomHints) {
            EXPECT_EQ(hints_for("p"), std::vector<Hints>{Hints{}});
            EXPECT_TRUE(logs.contains(Level::Error, screen_zoom::kLogTarget,
                                      "Failed to load cursor pressed segments for media m-held, skipping: " + unanswered));
        } else {
            EXPECT_TRUE(logs.contains(Level::Error, command::kLogTarget, "Failed to export diagnostics: " + unanswered));
            std::vector<fs::path> left;
            for (const auto& entry : fs::directory_iterator(documents)) left.push_back(entry.path());
            EXPECT_TRUE(left.empty()) << left.front();
        }
        let_the_share_answer(hung);
    }
}

// A feedback report's attachment on the share is left out once the bound has run out, with a line
// naming the share; the report goes with the others.
TEST_F(HeldShare, AFeedbackAttachmentOnItIsLeftOutWithinTheBound) {
    const std::string held = (share / "note.txt").string();
    const std::string working = (files / "note.txt").string();
    manager.store()->blocking_write()->root.feedback_reporting.draft =
        store::FeedbackReportDraft{store::FeedbackReportKind::Bug, "it froze", std::nullopt, {held, working}};
    HungFolder hung(share.path());
    ASSERT_TRUE(dispatch(scoped(K::RequestFeedbackReportingSend{})));
    ASSERT_TRUE(run_until([] { return HungFolder::waiting() > 0; })) << "the attachment on the share was never looked at";
    clock.advance(quenda::folder_calls::kAnswerBound);
    std::optional<account::requests::SendFeedback> report;
    ASSERT_TRUE(run_until([&] {
        while (auto request = account_queue.second.try_recv()) {
            if (auto* sent = std::get_if<account::requests::SendFeedback>(&request->value)) report = *sent;
        }
        return report.has_value();
    })) << "the report was never sent";
    EXPECT_EQ(report->attachment_paths, std::vector{working});
    EXPECT_TRUE(logs.contains(Level::Warn, command::kLogTarget,
                              "Attachment path could not be looked at, skipping it for feedback reporting: " + held +
                                  ": The drive did not answer: " + share.path().string()));
    let_the_share_answer(hung);
}

// An attachment on a drive that answers each read late, as a share at 1.5 MB/s does, but steadily:
// its whole read takes longer than the bound, and the archive takes it whole all the same; so it
// does from a drive so slow (100 kB/s) that a part of the most bytes a call adds would itself take
// longer than the bound.
TEST_F(HeldShare, AnAttachmentOnADriveThatAnswersEachReadLateIsTakenWhole) {
    struct Case {
        const char* name;
        std::size_t size;
        std::int64_t bytes_a_second;
    };
    const Case cases[] = {
        {"1.5 MB/s", 9 * (std::size_t{1} << 20) + 4321, 1'500'000},
        {"100 kB/s", (std::size_t{3} << 19) + 4321, 100'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes(c.size, '\0');
        std::mt19937 noise(7);
        for (char& byte : bytes) byte = static_cast<char>(noise());
        const fs::path recording = files / "recording.bin";
        std::ofstream(recording, std::ios::binary) << bytes;
        const rt::ManualClock drive_clock = clock;
        const quenda::project_testing::LateReads late(files.path(), [drive_clock, rate = c.bytes_a_second](std::size_t asked) {
            drive_clock.advance(std::chrono::nanoseconds(static_cast<std::int64_t>(asked) * 1'000'000'000 / rate));
        });
        Asked asked = runtime.block_on(ask_diagnostics(tap.first, {recording.string()}, 1));
        ASSERT_TRUE(run_until([&asked] { return all_finished(asked); })) << "the export never ended";
        EXPECT_TRUE(runtime.block_on(joined(std::move(asked.front()))));
        ASSERT_EQ(archives(), 1u) << "no archive was exported";
        for (const auto& entry : fs::directory_iterator(documents)) {
            if (entry.path().extension() != ".zip") continue;
            // Every entry's CRC checked: the attachment's entry holds its bytes whole.
            const auto check = quenda::async_archive::testing::expect_readable(entry.path());
            const auto found = std::find_if(check.entries.begin(), check.entries.end(),
                                            [](const auto& e) { return e.name == "attachments/recording.bin"; });
            ASSERT_NE(found, check.entries.end()) << "the attachment is not in the archive";
            EXPECT_EQ(found->file_size, bytes.size()) << "the attachment is not whole";
            fs::remove(entry.path());
        }
    }
}

// A documents folder whose drive holds its calls fails the export within the bound, naming that
// folder; the ".part" made there once the drive answers again goes with the call that made it.
TEST_F(HeldShare, AnExportIntoADocumentsFolderThatHoldsFailsWithinTheBound) {
    HungFolder hung(documents);
    const Asked held = runtime.block_on(ask_diagnostics(tap.first, {}, 1));
    ASSERT_TRUE(run_until([] { return HungFolder::waiting() > 0; })) << "the documents folder was never asked";
    clock.advance(quenda::folder_calls::kAnswerBound);
    ASSERT_TRUE(run_until([&held] { return all_finished(held); })) << "the export never ended";
    EXPECT_TRUE(logs.contains(Level::Error, command::kLogTarget,
                              "Failed to export diagnostics: The drive did not answer: " + documents.string()));
    let_the_share_answer(hung);
    EXPECT_TRUE(quenda::testing::eventually([this] { return fs::is_empty(documents); }))
        << "the export left a file in the documents folder";
}

// The start's sweep of a documents folder of thousands of files on a drive that gives each entry
// of its listing late, but steadily (the whole listing takes longer than the bound): the ".part" an
// ended export left goes all the same, and the folder never counts as one that did not answer.
TEST_F(HeldShare, AnAbandonedPartInALargeDocumentsFolderOnASlowDriveIsRemoved) {
    constexpr int kFiles = 3000;
    for (int i = 0; i < kFiles; ++i) std::ofstream(documents / ("note-" + std::to_string(i) + ".txt"));
    const fs::path abandoned = documents / "quenda-diagnostics-2024-05-01_10-00-00.zip.0123456789abcdef.part";
    std::ofstream(abandoned) << "cut short";
    const rt::ManualClock drive_clock = clock;
    // 2 ms an entry: 6 s for the whole listing.
    const quenda::project_testing::LateReads late(
        documents, [drive_clock](std::size_t) { drive_clock.advance(std::chrono::milliseconds(2)); });
    runtime.block_on(handlers::remove_abandoned_diagnostics_parts());
    EXPECT_FALSE(fs::exists(abandoned)) << "the abandoned part was left";
    EXPECT_EQ(log_count("Unfinished diagnostics archives were not looked for"), 0u);
    EXPECT_TRUE(logs.contains(Level::Info, "quenda::shared::diagnostics",
                              "Removed an unfinished diagnostics archive: " + base::quoted_path(abandoned)));
    EXPECT_EQ(quenda::folder_calls::unanswered_folders(), 0u);
}

}  // namespace
