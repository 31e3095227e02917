// A project's folder whose drive stops answering holds only that project, in the whole program:
// the real main role runs in a child of this test with a driver of its own, which opens two
// projects and leaves a third closed, edits them with the auto-save held, and then holds every
// file-system call about the second one's folder for good (<quenda/app_testing/hung_folder.hpp>,
// this program's own definitions of those calls). It asks what the page asks about that folder
// (its rename, its delete, an open of the third project by its folder, the recent projects'
// refresh), each followed by a new project, and edits the first project last; the test quits,
// reads the first project's file back with SQLite, and checks that only the second is named as
// not written and that nothing of the program outlives it.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <quenda/dialog/scripted.hpp>
#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/folder_calls/mounts.hpp>
#include <quenda/log/logger.hpp>
#include <quenda/rt/workers.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/testing/files.hpp>
#include <quenda/testing/fuse_mount.hpp>
#include <quenda/testing/piped_child.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <quenda/app_testing/e2e_rig.hpp>
#include <quenda/app_testing/hung_folder.hpp>

#include "process/main/runtime/runtime_context.hpp"
#include "tasks/import_media/import_media.hpp"
#include "tasks/kinds.hpp"
#include "quit_rig.hpp"

// Named: a unity batch may join this file with another end-to-end file of the program.
namespace hung_folder_e2e {
namespace {

namespace fs = std::filesystem;
namespace store = quenda::store;
namespace K = store::variants::CommandKind;
using quenda::quit_testing::shown;
using quenda::quit_testing::kEdited;
using quenda::quit_testing::kEdits;
using quenda::quit_testing::kExitVariable;
using quenda::quit_testing::occurrences;
using quenda::quit_testing::saved_width;
using quenda::quit_testing::say;
using quenda::testing::PipedChild;

// The argument that makes this program the main process of these tests.
constexpr std::string_view kHungFolderMain = "--main-hung-folder";

// The driver's words on standard output.
// Followed by "<id> <file>": the project the quit must write, and the one whose folder hangs.
constexpr std::string_view kWritten = "driver: written ";
constexpr std::string_view kHung = "driver: hung ";
// Followed by "<what> <milliseconds>": the time a new project took to be answered after the ask.
constexpr std::string_view kAnswered = "driver: answered after ";
constexpr std::string_view kUnanswered = "driver: unanswered after ";
// Followed by what was asked: an ask that never reached the hung folder.
constexpr std::string_view kNeverHeld = "driver: never held by the folder: ";

// How long the driver waits for a new project, beyond the 2 s the program promises: a longer wait
// only tells a slow answer from none.
constexpr auto kAnswerWait = std::chrono::seconds(30);

// What the drivers of hung folders share: the projects they make, open, edit and close, and the
// time each new project took to be answered.
class ProjectsDriver : public quenda::quit_testing::PageDriver {
public:
    explicit ProjectsDriver(std::shared_ptr<quenda::dialog::ScriptedDialogs> dialogs) : dialogs_(std::move(dialogs)) {}

protected:
    using Clock = std::chrono::steady_clock;

    // Once the program has started, with the auto-save held: only the quit's closes and saves
    // write the edits; false once the driver stops.
    bool started(store::StoreManager& manager) {
        const auto ready = [](const store::Store& now) {
            return !now.root.app.sources.empty() && !now.root.app.audio_output_devices.empty();
        };
        if (!settled(manager, ready)) return false;
        auto_save_held_.emplace();
        return true;
    }

    // A new project, once the store has it; none once the driver stops or after the wait.
    std::optional<std::string> create(store::StoreManager& manager, const Sender& commands) {
        std::set<std::string> before;
        for (const auto& [id, project] : auto(manager.store()->blocking_read()->root.projects)) before.insert(id);
        const auto asked_at = Clock::now();
        send(commands, K::RequestProjectCreate{std::nullopt, std::nullopt});
        std::optional<std::string> made;
        (void)until([&] {
            for (const auto& [id, project] : auto(manager.store()->blocking_read()->root.projects))
                if (!before.contains(id) && handles_->blocking_read()->contains(id)) made = id;
            return made.has_value() || Clock::now() - asked_at > kAnswerWait;
        });
        return made;
    }

    // Says how long a new project took to be answered; false when it never was.
    bool answered(store::StoreManager& manager, const Sender& commands, std::string_view what) {
        const auto asked_at = Clock::now();
        const bool made = create(manager, commands).has_value();
        tell(what, asked_at, made);
        return made;
    }

    static void tell(std::string_view what, Clock::time_point asked_at, bool done) {
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked_at);
        say(std::string(done ? kAnswered : kUnanswered) + std::string(what) + " " + std::to_string(took.count()));
    }

    bool edit(store::StoreManager& manager, const Sender& commands, const std::string& id) {
        for (std::int32_t width = 1; width <= kEdits; ++width)
            send(commands, K::ProjectRenderTargetUpdate{store::RenderTarget{.template_ = "youtube", .width = width, .height = 1080}},
                 store::Scope(store::ProjectScope{id}));
        return until([&] { return manager.store()->blocking_read()->root.projects.at(id).render_target.width == kEdits; });
    }

    fs::path root_of(const std::string& id) const {
        const auto handles = handles_->blocking_read();
        const auto it = handles->find(id);
        return it == handles->end() ? fs::path() : it->second.root_path;
    }

    // A closed project, once it is closed; false once the driver stops.
    bool closed(store::StoreManager& manager, const Sender& commands, const std::string& id) {
        send(commands, K::RequestProjectClose{}, store::Scope(store::ProjectScope{id}));
        return until([&] { return !handles_->blocking_read()->contains(id) && !manager.store()->blocking_read()->root.projects.contains(id); });
    }

    // The project open in `folder`, once it is; none after the wait.
    std::optional<std::string> open_in(store::StoreManager& manager, const fs::path& folder, Clock::time_point asked_at) {
        std::optional<std::string> id;
        (void)until([&] {
            for (const auto& [each, handle] : auto(*handles_->blocking_read()))
                if (handle.root_path == folder && manager.store()->blocking_read()->root.projects.contains(each)) id = each;
            return id.has_value() || Clock::now() - asked_at > kAnswerWait;
        });
        return id;
    }

    static bool has_ready_media(const store::Store& now, const std::string& id) {
        const store::Project& project = now.root.projects.at(id);
        return std::any_of(project.medias.begin(), project.medias.end(), [](const auto& media) {
            return media.second.status == store::MediaStatus{store::MediaStatus::Ready{}};
        });
    }

    // The notifications shown now with `title`.
    static std::size_t notified(const store::Store& now, std::string_view title) {
        return static_cast<std::size_t>(std::count_if(now.root.app.notifications.begin(), now.root.app.notifications.end(),
                                                      [title](const auto& each) { return each.second.title == title; }));
    }

    // A scene of the project `id`, once the store has it; false once the driver stops.
    bool scene_made(store::StoreManager& manager, const Sender& commands, const std::string& id, const std::string& scene_id) {
        store::Scene scene;
        scene.id = scene_id;
        send(commands, K::ProjectSceneCreate{std::move(scene), {}, {}, true}, store::Scope(store::ProjectScope{id}));
        return until([&] { return manager.store()->blocking_read()->root.projects.at(id).scenes.contains(scene_id); });
    }

    // Runs the driver's `run` on a thread of its own, with the running program's store and queue.
    template <class Self>
    void start_run(const quenda::process::main::runtime::RuntimeContext& context,
                   void (Self::*run)(store::StoreManager, Sender)) {
        handles_ = context.project->project_handles;
        thread_ = std::thread(run, static_cast<Self*>(this), context.store_manager, context.command_sender);
    }

    std::shared_ptr<quenda::dialog::ScriptedDialogs> dialogs_;
    quenda::process::main::runtime::actors::project::ProjectHandles handles_;
    std::optional<quenda::process::main::runtime::actors::project::ScopedAutoSaveHold> auto_save_held_;
};

class Driver : public ProjectsDriver {
public:
    using ProjectsDriver::ProjectsDriver;

    void start(const quenda::process::main::runtime::RuntimeContext& context) { start_run(context, &Driver::run); }

private:
    void run(store::StoreManager manager, Sender commands) {
        const auto state = [&] { return *manager.store()->blocking_read(); };
        if (!started(manager)) return;
        const auto written = create(manager, commands);
        auto hung = create(manager, commands);
        // Named so that no new project's name is tried in its place: a new project looks only at
        // names of the time it is made.
        if (!written || !hung) return;
        send(commands, K::RequestProjectRename{std::nullopt, *hung, "On the share"});
        if (!until([&] { return root_of(*hung).filename() == "On the share.qdprojbundle" && state().root.projects.contains(*hung); }))
            return;
        const auto closed = create(manager, commands);
        if (!closed) return;
        const fs::path closed_folder = root_of(*closed);
        send(commands, K::RequestProjectClose{}, store::Scope(store::ProjectScope{*closed}));
        if (!until([&] { return !handles_->blocking_read()->contains(*closed) && !state().root.projects.contains(*closed); }))
            return;
        if (!edit(manager, commands, *hung)) return;
        const fs::path hung_folder = root_of(*hung);
        say(std::string(kHung) + *hung + " " + (hung_folder / "project.qdproj").string());
        // Held for good: never released, as the program never sees that drive again.
        static const auto* const holding = new quenda::project_testing::HungFolder(hung_folder);
        (void)holding;

        // Each ask about the hung folder reaches it before the new project is asked: the actor is
        // asked for it while the ask is held. The first one's look waits in the drive; a later one
        // waits behind it without a thread of its own, or is refused at once once the folder has
        // not answered within the bound.
        using quenda::project_testing::HungFolder;
        const auto held_then_created = [&](std::string_view what, store::CommandKind ask) {
            const std::size_t waiting = HungFolder::waiting(hung_folder);
            const auto asked_at = Clock::now();
            send(commands, std::move(ask));
            // Looked at while the ask goes: it may reach the folder's calls only once an earlier
            // ask's call has run out its bound (behind that ask's other steps), and be refused then.
            // Only what stays true once true: the calls awaited now rise and fall with other asks.
            const auto held = [&] {
                return quenda::folder_calls::unanswered_folders() > 0 || HungFolder::waiting(hung_folder) > waiting;
            };
            if (!until([&] { return held() || Clock::now() - asked_at > kAnswerWait; })) return false;
            if (!held()) {
                say(std::string(kNeverHeld) + std::string(what));
                return false;
            }
            return answered(manager, commands, what);
        };
        if (!held_then_created("its rename", K::RequestProjectRename{hung_folder.string(), std::nullopt, "Renamed"})) return;
        dialogs_->answer_choice(quenda::dialog::DialogChoice::ok());  // "Delete project?"
        if (!held_then_created("its delete", K::RequestProjectDelete{std::nullopt, hung_folder.string()})) return;
        // Compared with the open projects' folders, the hung one among them.
        const auto asked_at = Clock::now();
        send(commands, K::RequestProjectOpen{closed_folder.string(), std::nullopt, false});
        if (!until([&] { return state().root.projects.contains(*closed) || Clock::now() - asked_at > kAnswerWait; })) return;
        tell("the open of the third project by its folder", asked_at, state().root.projects.contains(*closed));
        if (!answered(manager, commands, "the open of the third project by its folder, then a new project")) return;
        if (!held_then_created("the recent projects' refresh", K::RequestRecentProjectsRefresh{})) return;

        if (!edit(manager, commands, *written)) return;
        say(std::string(kWritten) + *written + " " + (root_of(*written) / "project.qdproj").string());
        say(kEdited);
        if (std::getenv(kExitVariable) != nullptr) send(commands, K::RequestExit{});
    }
};

int run_hung_folder_main() {
    if (!quenda::quit_testing::start_main_logging()) return 2;
    auto dialogs = std::make_shared<quenda::dialog::ScriptedDialogs>();
    Driver driver(dialogs);
    return quenda::quit_testing::run_driven_main(driver, dialogs);
}

const quenda::e2e::ChildRole kHungFolderRole{std::string(kHungFolderMain), &run_hung_folder_main};

// ------------------------------------------------------------------ a drive that fails in part

// The argument that makes this program the main process of the cases of a drive that fails in
// part, and the variable that names the case:
// - "medias": B's drive lists and answers every look but holds each removal; B's medias are
//   deleted ("Delete ALL medias"), then a new project is asked;
// - "opens <n>": a closed project H on a drive that answers every look and holds each open; n
//   opens of H, then an open of a closed project C on a working drive and a new project; the
//   exit is asked 2 s after the opens;
// - "projects": the projects folder holds every call, A lying elsewhere; 20 new projects and 20
//   refreshes asked at once;
// - "data": B's database answers every call by path but holds its reads, writes and syncs;
// - "imports <n>": a share beside the projects folder holds every call; n imports into A from
//   it, then a new project;
// - "zoom <n>": the same share holds the cursor file of a take of project Z (on a working
//   drive); n zoom-hints asks of Z;
// - "archives <n>": n diagnostics archives, each with an attachment on that share, which holds
//   every call; once the steps below are done, the driver waits for each of them to fail;
// - "renames <n>": n closed projects in that share, which answers every look and holds each
//   move; a rename of each.
// The last three are followed by the steps on working drives (the working steps): A's rename,
// duplicate and export (of the clip kPartClipVariable names, imported into A first), a
// diagnostics archive and a new project, each answer said; then whether A is still open.
// A's last edits come after the asks, and the driver says how many workers the runtime has.
constexpr std::string_view kPartMain = "--main-hung-part";
constexpr const char* kPartVariable = "QUENDA_TEST_HUNG_PART";
constexpr int kProjectsAsks = 20;
// Set to a number, the child runs on two of the processors it may use (that number's pair), as
// taskset would run it: its runtime then has two workers.
constexpr const char* kTwoProcessorsVariable = "QUENDA_TEST_TWO_PROCESSORS";
// Followed by the number of the runtime's workers.
constexpr std::string_view kWorkers = "driver: workers ";
constexpr const char* kPartClipVariable = "QUENDA_TEST_HUNG_PART_CLIP";
// Said when A is no longer among the open projects after the working steps.
constexpr std::string_view kGone = "driver: A is gone from the open projects";
// Followed by "<folder> <milliseconds>": the held share, and how long after their ask every
// archive about it had failed.
constexpr std::string_view kHeldArchivesFailed = "driver: the held archives failed ";
constexpr std::string_view kHeldArchivesStayed = "driver: a held archive did not fail";
// Followed by its name: a failed archive's part still in the documents folder (the home folder).
constexpr std::string_view kPartLeft = "driver: an archive's part is left: ";

class PartDriver : public ProjectsDriver {
public:
    using ProjectsDriver::ProjectsDriver;

    void start(const quenda::process::main::runtime::RuntimeContext& context) {
        // Called on the main runtime: its own count of its workers.
        workers_ = quenda::rt::current_runtime_workers();
        start_run(context, &PartDriver::run);
    }

private:
    using HungFolder = quenda::project_testing::HungFolder;

    void run(store::StoreManager manager, Sender commands) {
        if (!started(manager)) return;
        say(std::string(kWorkers) + std::to_string(workers_));
        std::istringstream words(std::getenv(kPartVariable) != nullptr ? std::getenv(kPartVariable) : "");
        std::string part;
        int opens = 0;
        words >> part >> opens;
        // B first: the quit comes to it before A wherever it takes the projects in order.
        std::optional<std::string> hung;
        if (part == "medias" || part == "data") {
            hung = create(manager, commands);
            if (!hung) return;
        }
        auto written = create(manager, commands);
        if (!written) return;
        const fs::path projects_folder = root_of(*written).parent_path();

        fs::path held;
        HungFolder::Holds holds = HungFolder::Holds::Every;
        fs::path working;  // a closed project on a working drive
        std::optional<std::string> zoomed;  // Z
        if (hung) {
            if (!edit(manager, commands, *hung)) return;
            held = root_of(*hung);
            holds = part == "medias" ? HungFolder::Holds::OnlyUnlink : HungFolder::Holds::OnlyData;
            if (part == "medias") std::ofstream(handles_->blocking_read()->at(*hung).medias_path / "take.mp4") << "take";
            say(std::string(kHung) + *hung + " " + (held / "project.qdproj").string());
        } else if (part == "opens") {
            const auto h = create(manager, commands);
            const auto c = create(manager, commands);
            if (!h || !c) return;
            held = root_of(*h);
            working = root_of(*c);
            if (!closed(manager, commands, *h) || !closed(manager, commands, *c)) return;
            holds = HungFolder::Holds::OnlyOpen;
        } else if (part == "imports" || followed_by_working_steps(part)) {
            held = projects_folder.parent_path() / "Share";
            fs::create_directories(held);
            show_as_a_share(held);
            if (!scene_made(manager, commands, *written, kSceneOfA)) return;
            if (part == "imports") {
                for (const char* name : {"a.mp4", "b.mp4"}) std::ofstream(held / name) << name;
            } else {
                const char* clip = std::getenv(kPartClipVariable);
                if (clip == nullptr) return;
                clip_ = clip;
                send(commands, K::RequestMediaImport{clip_.string(), kSceneOfA, true},
                     store::Scope(store::ProjectScope{*written}));
                if (!until([&] { return has_ready_media(*manager.store()->blocking_read(), *written); })) return;
            }
            if (part == "zoom") {
                zoomed = with_cursor_file_in(manager, commands, held);
                if (!zoomed) return;
            } else if (part == "archives") {
                std::ofstream(held / "note.txt") << "on the share";
            } else if (part == "renames") {
                const auto r = create(manager, commands);
                if (!r) return;
                const fs::path bundle = root_of(*r);
                if (!closed(manager, commands, *r)) return;
                for (int k = 0; k < opens; ++k)
                    fs::copy(bundle, held / ("Held " + std::to_string(k) + ".qdprojbundle"), fs::copy_options::recursive);
                holds = HungFolder::Holds::OnlyRename;
            }
        } else if (part == "projects") {
            // A moves out of the projects folder: only what lies in it is held.
            const fs::path bundle = root_of(*written);
            if (!closed(manager, commands, *written)) return;
            const fs::path elsewhere = projects_folder.parent_path() / "Elsewhere" / bundle.filename();
            fs::create_directories(elsewhere.parent_path());
            fs::copy(bundle, elsewhere, fs::copy_options::recursive);
            const auto asked_at = Clock::now();
            send(commands, K::RequestProjectOpen{elsewhere.string(), std::nullopt, false});
            written = open_in(manager, elsewhere, asked_at);
            if (!written) return;
            held = projects_folder;
        } else {
            return;
        }
        // Held for good: never released, as the program never sees that drive again.
        static const auto* const holding = new HungFolder(held, holds);
        (void)holding;

        std::optional<Clock::time_point> opens_asked;
        std::optional<Clock::time_point> archives_asked;
        if (part == "medias") {
            dialogs_->answer_choice(quenda::dialog::DialogChoice::ok());  // "Delete ALL medias?"
            send(commands, K::RequestProjectContentsDelete{true, false}, store::Scope(store::ProjectScope{*hung}));
            if (!reaches_the_drive("B's media delete")) return;
            if (!answered(manager, commands, "a new project beside B's media delete")) return;
        } else if (part == "opens") {
            opens_asked = Clock::now();
            for (int k = 0; k < opens; ++k) send(commands, K::RequestProjectOpen{held.string(), std::nullopt, false});
            if (!reaches_the_drive("the opens of H")) return;
            const auto asked_at = Clock::now();
            send(commands, K::RequestProjectOpen{working.string(), std::nullopt, false});
            const bool opened = open_in(manager, working, asked_at).has_value();
            tell("the open of C beside the opens of H", asked_at, opened);
            if (!opened || !answered(manager, commands, "a new project beside the opens of H")) return;
        } else if (part == "imports") {
            const store::Scope scope{store::ProjectScope{*written}};
            for (int k = 0; k < opens; ++k)
                send(commands,
                     K::RequestMediaImport{(held / (k % 2 == 0 ? "a.mp4" : "b.mp4")).string(), kSceneOfA, true},
                     scope);
            if (!reaches_the_drive("the imports from the share")) return;
            if (!answered(manager, commands, "a new project beside the imports from the share")) return;
        } else if (part == "projects") {
            for (int k = 0; k < kProjectsAsks; ++k) {
                send(commands, K::RequestProjectCreate{std::nullopt, std::nullopt});
                send(commands, K::RequestRecentProjectsRefresh{});
            }
            if (!reaches_the_drive("the new projects and the refreshes")) return;
        } else if (part == "zoom") {
            for (int k = 0; k < opens; ++k)
                send(commands, K::RequestProjectTimelineScreenZoomHints{std::nullopt}, store::Scope(store::ProjectScope{*zoomed}));
            if (!reaches_the_drive("the zoom-hints asks")) return;
        } else if (part == "archives") {
            archives_asked = Clock::now();
            for (int k = 0; k < opens; ++k)
                send(commands, K::RequestExportDiagnostics{std::string("held"), {(held / "note.txt").string()}});
            if (!reaches_the_drive("the diagnostics archives")) return;
        } else if (part == "renames") {
            for (int k = 0; k < opens; ++k)
                send(commands, K::RequestProjectRename{(held / ("Held " + std::to_string(k) + ".qdprojbundle")).string(),
                                                       std::nullopt, "Renamed " + std::to_string(k)});
            // Each move its own bundle's, none waiting behind another: as many in the drive at once
            // as one drive's calls may be.
            if (!reaches_the_drive("each rename's move", std::min(static_cast<std::size_t>(opens), quenda::folder_calls::kCallsPerDrive)))
                return;
        }
        if (followed_by_working_steps(part) && !working_steps(manager, commands, *written, projects_folder.parent_path()))
            return;
        if (archives_asked) {
            // Each within its bound: the first runs it out, and the folder refuses the others then.
            const auto failed = [&] {
                return notified(*manager.store()->blocking_read(), "Diagnostics export failed") >= static_cast<std::size_t>(opens);
            };
            (void)until([&] { return failed() || Clock::now() - *archives_asked > kAnswerWait; });
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *archives_asked);
            say(failed() ? std::string(kHeldArchivesFailed) + held.string() + " " + std::to_string(took.count())
                         : std::string(kHeldArchivesStayed));
            // Each failed archive has let its part go before its failure was shown.
            for (const auto& entry : fs::directory_iterator(std::getenv("HOME"))) {
                const std::string name = entry.path().filename().string();
                if (name.starts_with("quenda-diagnostics-") && name.ends_with(".part")) say(std::string(kPartLeft) + name);
            }
        }

        if (!edit(manager, commands, *written)) return;
        say(std::string(kWritten) + *written + " " + (root_of(*written) / "project.qdproj").string());
        say(kEdited);
        // While the opens still wait in the drive, within their bound.
        if (opens_asked) std::this_thread::sleep_until(*opens_asked + std::chrono::seconds(2));
        if (std::getenv(kExitVariable) != nullptr) send(commands, K::RequestExit{});
    }

    static inline const std::string kSceneOfA = "5b0c1e8a-2f4d-4a6b-9c3e-7d1f0a2b4c6e";

    static bool followed_by_working_steps(const std::string& part) {
        return part == "zoom" || part == "archives" || part == "renames";
    }

    // A new project Z whose one take's screen media has its cursor file in `share`, once the take
    // is on Z's timeline.
    std::optional<std::string> with_cursor_file_in(store::StoreManager& manager, const Sender& commands,
                                                   const fs::path& share) {
        const auto z = create(manager, commands);
        const std::string scene_id = "3f9a2c41-8d7e-4b60-a1c5-9e2d7f0b3a68";
        if (!z || !scene_made(manager, commands, *z, scene_id)) return std::nullopt;
        std::ofstream(share / "take.cursor") << "cursor";
        store::Media media;
        media.id = "9c4e1a7b-2d3f-4e58-b6a0-7f1c2d3e4a5b";
        media.tracks = {store::MediaTrack::Video};
        media.status = store::MediaStatus::Ready{};
        media.duration = 1.0;
        media.location = clip_.string();
        media.cursor_tracking_location = (share / "take.cursor").string();
        store::Take take{"e1d2c3b4-a596-4877-8899-aabbccddeeff", std::string("Take 1"), 1.0, 2.0, {}};
        const store::Clip clip{"0a1b2c3d-4e5f-4607-8819-2a3b4c5d6e7f", media.id, store::MediaTrack::Video, 0.0, std::nullopt};
        take.clips.insert_or_assign(clip.id, clip);
        const std::string take_id = take.id;
        const store::Scope scope{store::SceneScope{*z, scene_id}};
        send(commands, K::TakeCreate{std::move(take), {std::move(media)}}, scope);
        send(commands, K::ProjectTimelineTakeAddToScene{scene_id, take_id, false}, scope);
        if (!until([&] { return !manager.store()->blocking_read()->root.projects.at(*z).scenes.at(scene_id).timeline.segments.empty(); }))
            return std::nullopt;
        return z;
    }

    // A's rename, duplicate and export, a diagnostics archive and a new project, on working drives,
    // each answer said; then whether A is still open. False once the driver stops, a step is not
    // answered or A is gone.
    bool working_steps(store::StoreManager& manager, const Sender& commands, const std::string& a, const fs::path& beside) {
        const auto state = [&] { return *manager.store()->blocking_read(); };
        const auto step = [&](std::string_view what, store::CommandKind ask, std::optional<store::Scope> scope,
                              const std::function<bool()>& done) {
            const auto asked_at = Clock::now();
            send(commands, std::move(ask), std::move(scope));
            (void)until([&] { return done() || Clock::now() - asked_at > kAnswerWait; });
            tell(what, asked_at, done());
            return done();
        };
        if (!step("A's rename", K::RequestProjectRename{std::nullopt, a, "Renamed A"}, std::nullopt, [&] {
                return root_of(a).filename() == "Renamed A.qdprojbundle" && state().root.projects.contains(a);
            }))
            return false;
        std::set<std::string> before;
        for (const auto& [id, project] : state().root.projects) before.insert(id);
        if (!step("A's duplicate", K::RequestProjectDuplicate{std::nullopt, a}, std::nullopt, [&] {
                const store::Store now = state();
                return std::any_of(now.root.projects.begin(), now.root.projects.end(), [&](const auto& each) {
                    return !before.contains(each.first) && each.second.name.starts_with("Copy of ") &&
                           handles_->blocking_read()->contains(each.first);
                });
            }))
            return false;
        fs::create_directories(beside / "Exports");
        dialogs_->answer_file(beside / "Exports" / "A.mp4");
        // Answered once under way; its end is awaited after the other steps.
        const auto export_asked = Clock::now();
        const auto exported_whole = [&] { return notified(state(), "Export complete") > 0; };
        if (!step("A's export", K::RequestProjectExportVideo{1.0, 30}, store::Scope(store::ProjectScope{a}),
                  [&] { return notified(state(), "Exporting video...") > 0 || exported_whole(); }))
            return false;
        const std::size_t exported = notified(state(), "Diagnostics exported");
        if (!step("a diagnostics archive", K::RequestExportDiagnostics{std::string("working"), {clip_.string()}},
                  std::nullopt, [&] { return notified(state(), "Diagnostics exported") > exported; }))
            return false;
        if (!answered(manager, commands, "a new project after the working steps")) return false;
        (void)until([&] { return exported_whole() || Clock::now() - export_asked > kAnswerWait; });
        if (!exported_whole()) {
            say(std::string(kUnanswered) + "A's export's end");
            return false;
        }
        const bool open = state().root.projects.contains(a) && handles_->blocking_read()->contains(a);
        if (!open) say(kGone);
        return open;
    }

    // The folder `share` shown as a drive of its own, as a network share mounted in the home is,
    // though it lies on the home's disk: the folder calls count its folders apart from the home's.
    static void show_as_a_share(const fs::path& share) {
        std::string point;
        for (const char c : share.string()) point += c == ' ' ? std::string("\\040") : std::string(1, c);
        quenda::folder_calls::set_mount_table_source([line = "9999 1 0:9999 / " + point + " rw - cifs //host/share rw\n"] {
            std::ifstream info("/proc/self/mountinfo");
            return std::string(std::istreambuf_iterator<char>(info), std::istreambuf_iterator<char>()) + line;
        });
    }

    // True once `calls` calls of the asks wait in the held drive; said otherwise.
    bool reaches_the_drive(std::string_view what, std::size_t calls = 1) {
        const auto asked_at = Clock::now();
        const auto held = [calls] { return HungFolder::waiting() >= calls; };
        if (!until([&] { return held() || Clock::now() - asked_at > kAnswerWait; })) return false;
        if (!held()) say(std::string(kNeverHeld) + std::string(what));
        return held();
    }

    // The clip A's export shows, and Z's take stands for.
    fs::path clip_;
    // The main runtime's workers.
    std::size_t workers_ = 0;
};

// Narrows this process to two of the processors it may use, before any thread starts: the
// pair-th two of them, counted round, so that cases side by side are not all on the same two.
void keep_to_two_processors(std::size_t pair) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return;
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) allowed.push_back(cpu);
    if (allowed.size() < 2) return;
    const std::size_t first = (2 * pair) % allowed.size();
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(allowed[first], &two);
    CPU_SET(allowed[(first + 1) % allowed.size()], &two);
    (void)::sched_setaffinity(0, sizeof two, &two);
}

int run_part_main() {
    if (const char* pair = std::getenv(kTwoProcessorsVariable)) keep_to_two_processors(std::strtoul(pair, nullptr, 10));
    if (!quenda::quit_testing::start_main_logging()) return 2;
    auto dialogs = std::make_shared<quenda::dialog::ScriptedDialogs>();
    PartDriver driver(dialogs);
    return quenda::quit_testing::run_driven_main(driver, dialogs);
}

const quenda::e2e::ChildRole kPartRole{std::string(kPartMain), &run_part_main};

// ------------------------------------------------------------------ a drive that holds every call

// The argument that makes this program the main process of the held drive's test, and the
// variable that names the drive's folder: the driver opens a project there (made at its open).
// Without it the driver only says that the program has started.
constexpr std::string_view kHeldDriveMain = "--main-held-drive";
constexpr const char* kDriveVariable = "QUENDA_TEST_HELD_DRIVE";
constexpr std::string_view kStarted = "driver: started";
// Followed by the project's folder on the drive.
constexpr std::string_view kOpenOnDrive = "driver: open on the drive ";
// Set to a clip: once told the drive is held, the driver imports the clip into a new project.
constexpr const char* kImportVariable = "QUENDA_TEST_IMPORT_BESIDE";
// Set: the projects open on the drive are kSavedOnDrive, each edited and then written by a save
// (the auto-save's request, asked at once) before the drive holds; a project A on a working drive is then edited with the
// auto-save held, and the driver says it after kWritten.
constexpr const char* kSavedVariable = "QUENDA_TEST_SAVED_ON_DRIVE";
// More than the quit's 5 s hold if each clean project's close waited out its second.
constexpr int kSavedOnDrive = 6;
// Set: once told the drive is held, the driver opens the recorder window for a new project on a
// working drive, and says so.
constexpr const char* kRecorderVariable = "QUENDA_TEST_RECORDER_BESIDE";
constexpr std::string_view kRecorderAsked = "driver: the recorder window asked beside the held drive";
constexpr std::string_view kImported = "driver: imported beside the held drive";
constexpr std::string_view kNotImported = "driver: the import beside the held drive did not end";

class HeldDriveDriver : public quenda::quit_testing::PageDriver {
public:
    void start(const quenda::process::main::runtime::RuntimeContext& context) {
        handles_ = context.project->project_handles;
        project_requests_.emplace(context.project->requests);
        thread_ = std::thread(&HeldDriveDriver::run, this, context.store_manager, context.command_sender);
    }

private:
    void run(store::StoreManager manager, Sender commands) {
        if (std::getenv(kSavedVariable) == nullptr || std::getenv(kDriveVariable) == nullptr) project_requests_.reset();
        if (!settled(manager, [](const store::Store&) { return true; })) return;
        say(kStarted);
        const char* drive = std::getenv(kDriveVariable);
        if (drive == nullptr) return;
        if (std::getenv(kSavedVariable) != nullptr) {
            saved_beside(manager, commands, drive);
            return;
        }
        const fs::path folder = fs::path(drive) / "On the drive.qdprojbundle";
        const std::optional<std::string> id = open_on_drive(manager, commands, folder);
        // Edits the quit's save still has to write, on the held drive: no auto-save's tick writes
        // them first, nor is writing them as the drive stops answering.
        auto_save_held_.emplace();
        if (!id || !edited(manager, commands, *id)) return;
        say(std::string(kOpenOnDrive) + folder.string());
        say(kEdited);
        if (const char* clip = std::getenv(kImportVariable)) import_beside(manager, commands, clip);
        if (std::getenv(kRecorderVariable) != nullptr) recorder_beside(manager, commands);
        // Asked once the test has held the drive (a line on standard input).
        if (std::getenv(kExitVariable) != nullptr) {
            std::string line;
            if (std::getline(std::cin, line)) send(commands, K::RequestExit{});
        }
    }

    // A new project, once the store has it.
    std::optional<std::string> created(store::StoreManager& manager, const Sender& commands) {
        std::set<std::string> before;
        for (const auto& [each, project] : auto(manager.store()->blocking_read()->root.projects)) before.insert(each);
        send(commands, K::RequestProjectCreate{std::nullopt, std::nullopt});
        std::string made;
        if (!until([&] {
                for (const auto& [each, project] : auto(manager.store()->blocking_read()->root.projects))
                    if (!before.contains(each) && handles_->blocking_read()->contains(each)) made = each;
                return !made.empty();
            }))
            return std::nullopt;
        return made;
    }

    // A project made in the projects folder, closed, and copied to `folder` on the drive to be
    // opened there; its id once open.
    std::optional<std::string> open_on_drive(store::StoreManager& manager, const Sender& commands, const fs::path& folder) {
        const auto state = [&] { return *manager.store()->blocking_read(); };
        const std::optional<std::string> made = created(manager, commands);
        if (!made) return std::nullopt;
        const fs::path bundle = handles_->blocking_read()->at(*made).root_path;
        send(commands, K::RequestProjectClose{}, store::Scope(store::ProjectScope{*made}));
        if (!until([&] { return !handles_->blocking_read()->contains(*made) && !state().root.projects.contains(*made); }))
            return std::nullopt;
        fs::copy(bundle, folder, fs::copy_options::recursive);
        send(commands, K::RequestProjectOpen{folder.string(), std::nullopt, false});
        std::string id;
        if (!until([&] {
                for (const auto& [each, handle] : auto(*handles_->blocking_read()))
                    if (handle.root_path == folder && state().root.projects.contains(each)) id = each;
                return !id.empty();
            }))
            return std::nullopt;
        return id;
    }

    bool edited(store::StoreManager& manager, const Sender& commands, const std::string& id) {
        for (std::int32_t width = 1; width <= kEdits; ++width)
            send(commands, K::ProjectRenderTargetUpdate{store::RenderTarget{.template_ = "youtube", .width = width, .height = 1080}},
                 store::Scope(store::ProjectScope{id}));
        return until([&] { return manager.store()->blocking_read()->root.projects.at(id).render_target.width == kEdits; });
    }

    // The projects on the drive edited and written by their saves (their files read back), then
    // A on a working drive edited with the auto-save held: only A has edits its file lacks.
    void saved_beside(store::StoreManager& manager, const Sender& commands, const fs::path& drive) {
        std::vector<fs::path> files;
        std::vector<std::string> ids;
        for (int k = 1; k <= kSavedOnDrive; ++k) {
            const fs::path folder = drive / ("Saved " + std::to_string(k) + ".qdprojbundle");
            const std::optional<std::string> id = open_on_drive(manager, commands, folder);
            if (!id || !edited(manager, commands, *id)) return;
            ids.push_back(*id);
            files.push_back(folder / "project.qdproj");
        }
        // Written now rather than at the auto-save's next tick.
        const bool saved = saved_now(handles_, *project_requests_, ids);
        project_requests_.reset();
        if (!saved) return;
        const auto written = [](const fs::path& file) {
            quenda::sqlite_manager::testing::RawDatabase db(file);
            sqlite3_busy_timeout(db.handle(), 10000);  // beside the auto-save's own write
            return db.rows("SELECT render_target FROM projects").at(0).at(0).find("\"width\":" + std::to_string(kEdits)) !=
                   std::string::npos;
        };
        if (!until([&] { return std::all_of(files.begin(), files.end(), written); })) return;
        const quenda::process::main::runtime::actors::project::ScopedAutoSaveHold held;
        const std::optional<std::string> a = created(manager, commands);
        if (!a || !edited(manager, commands, *a)) return;
        const fs::path a_file = handles_->blocking_read()->at(*a).root_path / "project.qdproj";
        // Let go: the open projects' map is the runtime's alone to release.
        handles_.reset();
        say(std::string(kWritten) + *a + " " + a_file.string());
        say(kEdited);
        if (std::getenv(kExitVariable) != nullptr) {
            std::string line;
            if (std::getline(std::cin, line)) send(commands, K::RequestExit{});
        }
        // Held until the driver stops: the quit writes A.
        (void)until([] { return false; });
    }

    // Once the test has held the drive (a line on standard input), a new project on a working
    // drive with a scene: its id, or none.
    std::optional<std::string> scene_beside(store::StoreManager& manager, const Sender& commands) {
        const auto state = [&] { return *manager.store()->blocking_read(); };
        std::string line;
        if (!std::getline(std::cin, line)) return std::nullopt;
        const std::optional<std::string> id = created(manager, commands);
        if (!id) return std::nullopt;
        store::Scene scene;
        scene.id = std::string(kSceneBeside);
        send(commands, K::ProjectSceneCreate{std::move(scene), {}, {}, true}, store::Scope(store::ProjectScope{*id}));
        if (!until([&] { return state().root.projects.at(*id).scenes.contains(std::string(kSceneBeside)); })) return std::nullopt;
        return id;
    }
    static constexpr std::string_view kSceneBeside = "c41a7e52-6b0f-4e7d-9a55-1f0e2d3c4b5a";

    // The recorder window opened for that project's scene.
    void recorder_beside(store::StoreManager& manager, const Sender& commands) {
        const std::optional<std::string> id = scene_beside(manager, commands);
        if (!id) return;
        send(commands, K::RequestRecorderOpen{false, store::RecorderTarget{*id, std::string(kSceneBeside), {}}});
        say(kRecorderAsked);
    }

    // An import into that project's scene, which a task worker of its own makes.
    void import_beside(store::StoreManager& manager, const Sender& commands, const std::string& clip) {
        const auto state = [&] { return *manager.store()->blocking_read(); };
        const std::optional<std::string> made = scene_beside(manager, commands);
        if (!made) return;
        const std::string id = *made;
        const store::Scope scope{store::ProjectScope{id}};
        const std::string scene_id(kSceneBeside);
        send(commands, K::RequestMediaImport{clip, scene_id, true}, scope);
        const auto asked_at = std::chrono::steady_clock::now();
        const auto ready = [&] {
            const store::Store now = state();
            const store::Project& project = now.root.projects.at(id);
            return std::any_of(project.medias.begin(), project.medias.end(), [](const auto& media) {
                return media.second.status == store::MediaStatus{store::MediaStatus::Ready{}};
            });
        };
        (void)until([&] { return ready() || std::chrono::steady_clock::now() - asked_at > kAnswerWait; });
        say(ready() ? kImported : kNotImported);
    }

    quenda::process::main::runtime::actors::project::ProjectHandles handles_;
    // The project actor's queue, until the saves the driver asks are asked.
    std::optional<quenda::process::main::runtime::actors::project::RequestSender> project_requests_;
    std::optional<quenda::process::main::runtime::actors::project::ScopedAutoSaveHold> auto_save_held_;
};

int run_held_drive_main() {
    if (!quenda::quit_testing::start_main_logging()) return 2;
    HeldDriveDriver driver;
    return quenda::quit_testing::run_driven_main(driver, std::make_shared<quenda::dialog::ScriptedDialogs>());
}

const quenda::e2e::ChildRole kHeldDriveRole{std::string(kHeldDriveMain), &run_held_drive_main};

// ------------------------------------------------------------------ a task whose file stops answering

// The argument that makes this program the main process of the held task's test: the driver
// makes a project (the auto-save held) and runs a task whose own file lies on the drive's folder
// (kDriveVariable): with kHeldTaskTakeVariable, an export of that take into the drive, or, with
// kHeldImportVariable, an import of that file from the drive. Once the task is under way (the
// export's progress shows, the import's copy is being written) it says so, and waits for a line:
// the drive is held. With kCancelHeldTaskVariable set it then cancels the task; otherwise it
// lets the task run into its bound. It says how the task's notification ended and how long that
// took from there, then edits the project (the quit must write those edits) and says that it is
// done.
constexpr std::string_view kHeldTaskMain = "--main-held-task";
constexpr const char* kCancelHeldTaskVariable = "QUENDA_TEST_CANCEL_HELD_TASK";
constexpr const char* kHeldTaskTakeVariable = "QUENDA_TEST_HELD_EXPORT_TAKE";
constexpr const char* kHeldImportVariable = "QUENDA_TEST_HELD_IMPORT";
// Set with kHeldImportVariable to a folder of the test's: the import is under way once its
// measure reads (the task worker makes "measuring" there), not once its copy is written; and
// kMeasureWayVariable says how the measure's reads go on in the worker: "held", the first waits
// until "held" is made there (the test holds the drive first), and the next ones reach the
// drive; "slow", each of its first eight reads answers a second late, as a slow drive's, and the
// ninth makes "slow" there (the measure read on past the bound).
constexpr const char* kMeasureGateVariable = "QUENDA_TEST_MEASURE_GATE";
constexpr const char* kMeasureWayVariable = "QUENDA_TEST_MEASURE_WAY";
constexpr int kSlowMeasureReads = 8;

void make_file(const fs::path& path) {
    const int made = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (made >= 0) ::close(made);
}

// The worker's side of kMeasureWayVariable: only system calls and the clock, on the measure's
// thread.
void read_as_the_measure_gate_says() {
    static std::atomic<int> reads{0};
    const int read = ++reads;
    const fs::path gate = std::getenv(kMeasureGateVariable);
    if (read == 1) make_file(gate / "measuring");
    if (std::string_view(std::getenv(kMeasureWayVariable)) == "held") {
        for (int ticks = 0; read == 1 && ticks < 6000 && !fs::exists(gate / "held"); ++ticks)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return;
    }
    if (read <= kSlowMeasureReads) std::this_thread::sleep_for(std::chrono::seconds(1));
    if (read == kSlowMeasureReads + 1) make_file(gate / "slow");
}

// In a task worker of a case that sets it (every process of this program reads the variable).
const bool measure_gate_installed = [] {
    if (std::getenv(kMeasureGateVariable) == nullptr || std::getenv(kMeasureWayVariable) == nullptr) return false;
    quenda::tasks::import_media::set_measure_read_hold(&read_as_the_measure_gate_says);
    return true;
}();
constexpr std::string_view kTaskRunning = "driver: the task runs on the drive";
// Followed by the notification's end ("gone" or its title) and the milliseconds from the drive's
// hold (or the Cancel).
constexpr std::string_view kTaskEnded = "driver: the task ended as ";
constexpr std::string_view kTaskStayed = "driver: the task did not end";
constexpr auto kTaskEndWait = std::chrono::seconds(60);

class HeldTaskDriver : public ProjectsDriver {
public:
    using ProjectsDriver::ProjectsDriver;

    void start(const quenda::process::main::runtime::RuntimeContext& context) { start_run(context, &HeldTaskDriver::run); }

private:
    // The task's notification: its title, progress and Cancel command.
    struct Shown {
        std::string title;
        std::optional<store::GenericCommand> cancel;
        std::optional<double> progress;
    };
    static std::optional<Shown> task_shown(const store::Store& now, bool import) {
        for (const auto& [id, notification] : now.root.app.notifications) {
            if (!notification.title.starts_with(import ? "Import" : "Export")) continue;
            Shown shown{notification.title, std::nullopt, notification.progress};
            for (const store::NotificationAction& action : notification.actions)
                if (action.label == "Cancel" && action.command) shown.cancel = **action.command;
            return shown;
        }
        return std::nullopt;
    }

    // A copy of the import being written in the project's media folder.
    static bool copying(const fs::path& medias) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(medias, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with('.') && name.ends_with(".part")) return true;
        }
        return false;
    }

    void run(store::StoreManager manager, Sender commands) {
        const auto state = [&] { return *manager.store()->blocking_read(); };
        if (!started(manager)) return;
        const char* drive = std::getenv(kDriveVariable);
        const char* take = std::getenv(kHeldTaskTakeVariable);
        const char* held_source = std::getenv(kHeldImportVariable);
        if (drive == nullptr || (take == nullptr && held_source == nullptr)) return;
        const bool import = held_source != nullptr;
        const auto id = create(manager, commands);
        if (!id) return;
        const store::Scope scope{store::ProjectScope{*id}};
        const std::string scene_id = "5d0c3b2a-7e6f-4a1b-9c8d-2e3f4a5b6c7d";
        if (!scene_made(manager, commands, *id, scene_id)) return;
        if (import) {
            send(commands, K::RequestMediaImport{held_source, scene_id, true}, scope);
            const char* gate = std::getenv(kMeasureGateVariable);
            if (!until([&] { return gate != nullptr ? fs::exists(fs::path(gate) / "measuring") : copying(root_of(*id) / "medias"); }))
                return;
        } else {
            send(commands, K::RequestMediaImport{take, scene_id, true}, scope);
            if (!until([&] { return has_ready_media(state(), *id); })) return;
            dialogs_->answer_file(fs::path(drive) / "Held export.mp4");
            send(commands, K::RequestProjectExportVideo{1.0, 30}, scope);
            if (!until([&] {
                    const auto shown = task_shown(state(), false);
                    return shown && shown->progress && *shown->progress > 0.0;
                }))
                return;
        }
        const std::optional<Shown> running = task_shown(state(), import);
        if (!running) return;
        say(kTaskRunning);
        std::string line;
        if (!std::getline(std::cin, line)) return;
        auto from = Clock::now();
        if (std::getenv(kCancelHeldTaskVariable) != nullptr) {
            std::optional<Shown> shown = task_shown(state(), import);
            if (!shown || !shown->cancel) return;
            from = Clock::now();
            if (!commands.try_send(std::move(*shown->cancel))) say("driver: a command was refused");
        }
        std::optional<Shown> ended;
        const bool over = until([&] {
            ended = task_shown(state(), import);
            return !ended || ended->title != running->title || Clock::now() - from > kTaskEndWait;
        });
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from);
        if (!over || (ended && ended->title == running->title)) {
            say(kTaskStayed);
            return;
        }
        say(std::string(kTaskEnded) + (ended ? ended->title : std::string("gone")) + " " + std::to_string(took.count()));
        if (!edit(manager, commands, *id)) return;
        say(std::string(kWritten) + *id + " " + (root_of(*id) / "project.qdproj").string());
        say(kEdited);
    }
};

int run_held_task_main() {
    if (!quenda::quit_testing::start_main_logging()) return 2;
    auto dialogs = std::make_shared<quenda::dialog::ScriptedDialogs>();
    HeldTaskDriver driver(dialogs);
    return quenda::quit_testing::run_driven_main(driver, dialogs);
}

const quenda::e2e::ChildRole kHeldTaskRole{std::string(kHeldTaskMain), &run_held_task_main};

// ------------------------------------------------------------------ a copy from a slow drive

// The argument that makes this program the main process of a copy from a slow drive, and its
// variables: kSlowDriveVariable, the folder a slow drive shows, kSlowDriveFilesVariable, the real
// folder behind it, and kSlowMediaVariable, a media file. The driver says the projects folder,
// makes a project, closes it and puts its bundle, with that media in its medias folder, in the
// real folder; it then asks for a duplicate of the bundle as the drive shows it, and says the
// copy's folder and the milliseconds it took, or its failure, then kSlowCopyDone.
constexpr std::string_view kSlowCopyMain = "--main-slow-copy";
constexpr const char* kSlowDriveVariable = "QUENDA_TEST_SLOW_DRIVE";
constexpr const char* kSlowDriveFilesVariable = "QUENDA_TEST_SLOW_DRIVE_FILES";
constexpr const char* kSlowMediaVariable = "QUENDA_TEST_SLOW_MEDIA";
// Followed by a folder.
constexpr std::string_view kProjectsFolder = "driver: projects folder ";
// Followed by "<milliseconds> <folder>", or by "<milliseconds> <error>".
constexpr std::string_view kCopied = "driver: copied after ";
constexpr std::string_view kCopyFailed = "driver: the copy failed after ";
constexpr std::string_view kSlowCopyDone = "driver: done";

class SlowCopyDriver : public ProjectsDriver {
public:
    using ProjectsDriver::ProjectsDriver;

    void start(const quenda::process::main::runtime::RuntimeContext& context) { start_run(context, &SlowCopyDriver::run); }

private:
    void run(store::StoreManager manager, Sender commands) {
        if (!started(manager)) return;
        const char* drive = std::getenv(kSlowDriveVariable);
        const char* files = std::getenv(kSlowDriveFilesVariable);
        const char* media = std::getenv(kSlowMediaVariable);
        if (drive == nullptr || files == nullptr || media == nullptr) return;
        if (!copy_from(manager, commands, drive, files, media)) return;
        say(kSlowCopyDone);
    }

    bool copy_from(store::StoreManager& manager, const Sender& commands, const fs::path& drive, const fs::path& files,
                   const fs::path& media) {
        const auto state = [&] { return *manager.store()->blocking_read(); };
        const auto source = create(manager, commands);
        if (!source) return false;
        const fs::path bundle = root_of(*source);
        const fs::path medias = handles_->blocking_read()->at(*source).medias_path;
        say(std::string(kProjectsFolder) + bundle.parent_path().string());
        if (!closed(manager, commands, *source)) return false;
        fs::copy(bundle, files / bundle.filename(), fs::copy_options::recursive);
        fs::copy_file(media, files / bundle.filename() / medias.lexically_relative(bundle) / media.filename());

        std::set<std::string> sessions;
        for (const auto& [id, session] : state().root.project_loading_sessions) sessions.insert(id);
        const auto asked_at = Clock::now();
        send(commands, K::RequestProjectDuplicate{(drive / bundle.filename()).string(), std::nullopt});
        std::optional<std::string> copy;
        std::optional<std::string> failure;
        if (!until([&] {
                const store::Store now = state();
                for (const auto& [id, project] : now.root.projects)
                    if (project.name.starts_with("Copy of ") && handles_->blocking_read()->contains(id)) copy = id;
                for (const auto& [id, session] : now.root.project_loading_sessions) {
                    const auto* error = session.status.get_if<store::ProjectLoadingSessionStatus::Error>();
                    if (!sessions.contains(id) && error != nullptr) failure = error->error;
                }
                return copy || failure;
            }))
            return false;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked_at);
        say(copy ? std::string(kCopied) + std::to_string(took.count()) + " " + root_of(*copy).string()
                 : std::string(kCopyFailed) + std::to_string(took.count()) + " " + *failure);
        return true;
    }
};

int run_slow_copy_main() {
    if (!quenda::quit_testing::start_main_logging()) return 2;
    auto dialogs = std::make_shared<quenda::dialog::ScriptedDialogs>();
    SlowCopyDriver driver(dialogs);
    return quenda::quit_testing::run_driven_main(driver, dialogs);
}

const quenda::e2e::ChildRole kSlowCopyRole{std::string(kSlowCopyMain), &run_slow_copy_main};

// ------------------------------------------------------------------ held runs beside a new import

// The argument that makes this program the main process of the held runs' test, run on two
// processors (its task runs of low priority then have one worker), and its variables:
// kDriveVariable, the folder of a drive that the test then makes hold every read of a file;
// kHeldRunsVariable, the rows' numbers of runs held ("4 9"); kImportVariable, a clip. Before the
// hold, the driver puts a project of each row on the drive, the clip imported into it (its media
// there), says kRunsReady and waits for a line. Then, row by row, it asks what the page asks of
// that project's media, as the page does ("quenda://resource/..."): that many thumbnails at
// distinct times, the last ask a waveform; once the first has failed it imports the clip into a
// new project A on a working drive and asks two thumbnails and a waveform of A's media. It says
// each of A's answers after kAnswered ("<row> <what> <milliseconds>", from its ask) or after
// kUnanswered, and each held ask's end after kHeldEnded; then kRowsDone.
constexpr std::string_view kHeldRunsMain = "--main-held-runs";
constexpr const char* kHeldRunsVariable = "QUENDA_TEST_HELD_RUNS";
constexpr std::string_view kRunsReady = "driver: the held runs' projects are on the drive";
constexpr std::string_view kHeldEnded = "driver: a held run ended ";
constexpr std::string_view kRowsDone = "driver: every row asked";

class HeldRunsDriver : public ProjectsDriver {
public:
    using ProjectsDriver::ProjectsDriver;

    void start(const quenda::process::main::runtime::RuntimeContext& context) {
        resources_.emplace(context.resource_manager);
        start_run(context, &HeldRunsDriver::run);
    }

private:
    // An ask of the page's, answered or not.
    struct Asked {
        std::string what;
        Clock::time_point at;
        std::optional<std::uint16_t> status;
        Clock::time_point answered_at;
    };
    struct Asks {
        std::mutex mutex;
        std::vector<Asked> asked;
    };

    // Asks `path` of the resource manager, as the page's web view does.
    void ask(const std::shared_ptr<Asks>& asks, std::string what, const std::string& path) {
        std::size_t index = 0;
        {
            const std::lock_guard lock(asks->mutex);
            index = asks->asked.size();
            asks->asked.push_back(Asked{std::move(what), Clock::now(), std::nullopt, {}});
        }
        resources_->handle_request(quenda::window::HttpRequest{.uri = "quenda://resource/" + path}, nullptr,
                                   [asks, index](quenda::window::HttpResponse response) {
                                       const std::lock_guard lock(asks->mutex);
                                       asks->asked[index].status = response.status;
                                       asks->asked[index].answered_at = Clock::now();
                                   });
    }
    static std::vector<Asked> asked(const std::shared_ptr<Asks>& asks) {
        const std::lock_guard lock(asks->mutex);
        return asks->asked;
    }

    // The scene made in `id` and the clip imported into it: its ready media's id, or none.
    std::optional<std::string> imported(store::StoreManager& manager, const Sender& commands, const std::string& id,
                                        const std::string& clip) {
        const std::string scene_id = "7e2d9c41-3b5a-4f6e-8d1c-0a9b8c7d6e5f";
        if (!scene_made(manager, commands, id, scene_id)) return std::nullopt;
        send(commands, K::RequestMediaImport{clip, scene_id, true}, store::Scope(store::ProjectScope{id}));
        std::optional<std::string> media;
        (void)until([&] {
            for (const auto& [each, made] : manager.store()->blocking_read()->root.projects.at(id).medias)
                if (made.status == store::MediaStatus{store::MediaStatus::Ready{}}) media = each;
            return media.has_value();
        });
        return media;
    }

    // A new project moved to `folder` on the drive and opened there: its id, or none.
    std::optional<std::string> on_drive(store::StoreManager& manager, const Sender& commands, const fs::path& folder) {
        const std::optional<std::string> made = create(manager, commands);
        if (!made) return std::nullopt;
        const fs::path bundle = root_of(*made);
        if (!closed(manager, commands, *made)) return std::nullopt;
        fs::copy(bundle, folder, fs::copy_options::recursive);
        fs::remove_all(bundle);
        const auto asked_at = Clock::now();
        send(commands, K::RequestProjectOpen{folder.string(), std::nullopt, false});
        return open_in(manager, folder, asked_at);
    }

    void run(store::StoreManager manager, Sender commands) {
        if (!started(manager)) return;
        const char* drive = std::getenv(kDriveVariable);
        const char* rows_text = std::getenv(kHeldRunsVariable);
        const char* clip = std::getenv(kImportVariable);
        if (drive == nullptr || rows_text == nullptr || clip == nullptr) return;
        std::vector<int> rows;
        std::istringstream rows_in(rows_text);
        for (int runs = 0; rows_in >> runs;) rows.push_back(runs);
        // Each row's project on the drive and its media.
        std::vector<std::pair<std::string, std::string>> held;
        for (std::size_t row = 0; row < rows.size(); ++row) {
            const auto id = on_drive(manager, commands, fs::path(drive) / ("Held " + std::to_string(row) + ".qdprojbundle"));
            if (!id) return;
            const auto media = imported(manager, commands, *id, clip);
            if (!media) return;
            held.emplace_back(*id, *media);
        }
        say(kRunsReady);
        std::string line;
        if (!std::getline(std::cin, line)) return;
        for (std::size_t row = 0; row < rows.size(); ++row) {
            const auto& [b, media] = held[row];
            auto b_asks = std::make_shared<Asks>();
            for (int k = 0; k < rows[row]; ++k) {
                if (k + 1 == rows[row]) {
                    ask(b_asks, "waveform", "waveform/" + b + "/" + media + "/100");
                } else {
                    ask(b_asks, "thumbnail", "thumbnail/" + b + "/" + media + "/" + std::to_string(0.1 * (k + 1)));
                }
            }
            // Once the first held run has failed, a new import beside them.
            if (!until([&] { return asked(b_asks).front().status.has_value(); })) return;
            const std::optional<std::string> a = create(manager, commands);
            if (!a) return;
            const auto a_media = imported(manager, commands, *a, clip);
            if (!a_media) return;
            auto a_asks = std::make_shared<Asks>();
            ask(a_asks, "thumbnail", "thumbnail/" + *a + "/" + *a_media + "/0.5");
            ask(a_asks, "thumbnail", "thumbnail/" + *a + "/" + *a_media + "/1.0");
            ask(a_asks, "waveform", "waveform/" + *a + "/" + *a_media + "/100");
            const auto all_answered = [&](const std::shared_ptr<Asks>& asks) {
                const auto now = asked(asks);
                return std::all_of(now.begin(), now.end(), [](const Asked& each) { return each.status.has_value(); });
            };
            const auto a_asked_at = Clock::now();
            (void)until([&] { return all_answered(a_asks) || Clock::now() - a_asked_at > kAnswerWait; });
            for (const Asked& each : asked(a_asks)) {
                const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                    (each.status ? each.answered_at : Clock::now()) - each.at);
                const bool done = each.status == std::uint16_t{200};
                say(std::string(done ? kAnswered : kUnanswered) + std::to_string(rows[row]) + " " + each.what + " " +
                    std::to_string(took.count()));
            }
            (void)until([&] { return all_answered(b_asks) || Clock::now() - a_asked_at > kAnswerWait; });
            for (const Asked& each : asked(b_asks)) {
                const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                    (each.status ? each.answered_at : Clock::now()) - each.at);
                say(std::string(kHeldEnded) + std::to_string(rows[row]) + " " +
                    (each.status ? std::to_string(*each.status) : std::string("none")) + " " + std::to_string(took.count()));
            }
        }
        say(kRowsDone);
    }

    std::optional<quenda::window::ResourceManager> resources_;
};

int run_held_runs_main() {
    keep_to_two_processors(0);
    if (!quenda::quit_testing::start_main_logging()) return 2;
    auto dialogs = std::make_shared<quenda::dialog::ScriptedDialogs>();
    HeldRunsDriver driver(dialogs);
    return quenda::quit_testing::run_driven_main(driver, dialogs);
}

const quenda::e2e::ChildRole kHeldRunsRole{std::string(kHeldRunsMain), &run_held_runs_main};

// ------------------------------------------------------------------ the test's side

// The "<id> <file>" the driver said after `word`.
std::pair<std::string, fs::path> said_project(const std::string& out, std::string_view word) {
    const auto at = out.find(word);
    if (at == std::string::npos) return {};
    const auto start = at + word.size();
    const std::string line = out.substr(start, out.find('\n', start) - start);
    const auto space = line.find(' ');
    return {line.substr(0, space), line.substr(space + 1)};
}

// The rest of the line the driver said after `word`.
std::string said_after(const std::string& out, std::string_view word) {
    const auto at = out.find(word);
    if (at == std::string::npos) return {};
    const auto start = at + word.size();
    return out.substr(start, out.find('\n', start) - start);
}

// Each "<what> <milliseconds>" the driver said after `word`.
std::vector<std::pair<std::string, long>> said_times(const std::string& out, std::string_view word) {
    std::vector<std::pair<std::string, long>> times;
    for (auto at = out.find(word); at != std::string::npos; at = out.find(word, at + 1)) {
        const auto start = at + word.size();
        const std::string line = out.substr(start, out.find('\n', start) - start);
        const auto space = line.rfind(' ');
        times.emplace_back(line.substr(0, space), std::stol(line.substr(space + 1)));
    }
    return times;
}

std::string not_saved(const std::string& id) { return "Project " + id + " was not saved before the program ends: "; }

class HungFolderEndToEnd : public quenda::quit_testing::QuitRig {};

// Each way of quitting, after the four asks about the hung folder in one run: every new project
// asked beside them is answered within 2 s, the first project's last edits are in its file, and
// the quit names the hung project alone.
TEST_F(HungFolderEndToEnd, AHungFolderHoldsOnlyItsOwnProject) {
    struct Way {
        const char* what;
        bool exit;      // the driver asks for "request.exit"
        bool windowed;  // the test closes the main window, as its user does
    };
    // Side by side where the machine has room: only the last has the main window.
    const Way ways[] = {{"SIGTERM", false, false}, {"request.exit", true, false}, {"the main window closed", false, true}};
    quenda::quit_testing::side_by_side(ways, [&](const Way& way, std::size_t) {
        SCOPED_TRACE(way.what);
        quenda::testing::TempDir home;
        fs::create_directories(home.path() / "run");
        quenda::testing::EnvOverrides variables;
        if (way.exit) variables.emplace_back(kExitVariable, "1");
        PipedChild main({fs::read_symlink("/proc/self/exe").string(), std::string(kHungFolderMain)},
                        quenda::quit_testing::main_env(home.path(), display(), way.windowed, variables));
        std::string out = main.read_until(kEdited, std::chrono::seconds(240));
        EXPECT_EQ(out.find(kNeverHeld), std::string::npos) << shown(out);
        if (out.find(kEdited) == std::string::npos) {
            ADD_FAILURE() << "the driver never said \"" << kEdited << "\"\n" << shown(out) << main.err();
            main.kill(SIGKILL);
        } else if (way.windowed) {
            EXPECT_TRUE(quenda::quit_testing::close_main_window()) << shown(out) << main.err();
        } else if (!way.exit) {
            main.kill(SIGTERM);
        }
        const quenda::quit_testing::Ended ended = quenda::quit_testing::end_of(main, out);
        quenda::quit_testing::outlived_under(before_, home.path());
        out = ended.out;
        const std::string& err = ended.err;
        const int status = ended.status;
        const std::string log = ended.log();

        const auto answers = said_times(out, kAnswered);
        EXPECT_EQ(answers.size(), 5u) << log;
        EXPECT_EQ(said_times(out, kUnanswered).size(), 0u) << log;
        for (const auto& [what, ms] : answers) EXPECT_LT(ms, 2000) << what << "\n" << log;
        const auto [written, written_file] = said_project(out, kWritten);
        const auto [hung, hung_file] = said_project(out, kHung);
        ASSERT_FALSE(written.empty() || hung.empty()) << log;
        EXPECT_EQ(saved_width(written_file), kEdits) << log;
        EXPECT_EQ(occurrences(err, not_saved(written)), 0u) << log;
        EXPECT_EQ(occurrences(err, not_saved(hung)), 1u) << log;
        EXPECT_EQ(occurrences(err, "was not saved before the program ends"), 1u) << log;
        EXPECT_EQ(status, 1) << log;
    });
    quenda::quit_testing::reap_what_is_left(before_);
}

// A drive that fails in part holds only its own project, whichever calls it holds: every new
// project and open of a working project asked beside it is answered within 2 s, A's last edits
// are in its file, and the quit ends in its usual time naming only the held project (if one is
// open) as not saved. After many asks about a held share, the steps on working drives are each
// answered within 2 s and A is still open.
TEST_F(HungFolderEndToEnd, ADriveThatFailsInPartHoldsOnlyItsOwnProject) {
    struct Case {
        const char* what;
        const char* part;  // the driver's case
        bool exit;         // the driver asks for "request.exit", else the test sends SIGTERM
        bool two_workers;  // the child runs on two processors, its runtime with two workers
        bool named;        // B is open on the held drive: the quit names it as not saved
        std::size_t answers;
    };
    const Case cases[] = {
        {"B's removals held, its medias deleted, SIGTERM", "medias", false, false, true, 1},
        {"B's removals held, its medias deleted, request.exit", "medias", true, false, true, 1},
        {"2 opens of H, whose opens hang", "opens 2", true, false, false, 2},
        {"3 opens of H, whose opens hang", "opens 3", true, false, false, 2},
        {"10 opens of H, whose opens hang", "opens 10", true, false, false, 2},
        {"the projects folder held, 20 new projects and refreshes", "projects", true, true, false, 0},
        {"B's database reads, writes and syncs held", "data", true, false, true, 0},
        {"2 imports from a share that holds every call, two workers, SIGTERM", "imports 2", false, true, false, 1},
        {"70 imports from a share that holds every call, two workers, request.exit", "imports 70", true, true, false, 1},
        {"70 zoom-hints asks of a take whose cursor file lies on a held share, two workers, request.exit", "zoom 70",
         true, true, false, 5},
        {"70 diagnostics archives with an attachment on a held share, two workers, SIGTERM", "archives 70", false, true,
         false, 5},
        {"20 renames whose moves a share holds, two workers, request.exit", "renames 20", true, true, false, 5},
    };
    const fs::path clip_file = clip();
    quenda::quit_testing::side_by_side(cases, [&](const Case& c, std::size_t k) {
        SCOPED_TRACE(c.what);
        quenda::testing::TempDir home;
        fs::create_directories(home.path() / "run");
        // A's rename, duplicate and export, a diagnostics archive and a new project follow the asks.
        const std::string_view part(c.part);
        const bool working_steps = part.starts_with("zoom") || part.starts_with("archives") || part.starts_with("renames");
        quenda::testing::EnvOverrides variables{{kPartVariable, c.part}};
        if (c.exit) variables.emplace_back(kExitVariable, "1");
        if (c.two_workers) variables.emplace_back(kTwoProcessorsVariable, std::to_string(k));
        if (working_steps) variables.emplace_back(kPartClipVariable, clip_file.string());
        PipedChild main({fs::read_symlink("/proc/self/exe").string(), std::string(kPartMain)},
                        quenda::quit_testing::main_env(home.path(), display(), false, variables));
        std::string out = main.read_until(kEdited, std::chrono::seconds(240));
        // The driver asks for request.exit right after saying it.
        const auto quit_at = std::chrono::steady_clock::now();
        EXPECT_EQ(out.find(kNeverHeld), std::string::npos) << shown(out);
        if (out.find(kEdited) == std::string::npos) {
            ADD_FAILURE() << "the driver never said \"" << kEdited << "\"\n" << shown(out) << main.err();
            main.kill(SIGKILL);
        } else if (!c.exit) {
            main.kill(SIGTERM);
        }
        const quenda::quit_testing::Ended ended = quenda::quit_testing::end_of(main, out);
        quenda::quit_testing::outlived_under(before_, home.path());
        out = ended.out;
        const std::string& err = ended.err;
        const std::string log = ended.log();

        if (c.two_workers) {
            EXPECT_NE(out.find(std::string(kWorkers) + "2\n"), std::string::npos) << log;
        }
        const auto answers = said_times(out, kAnswered);
        EXPECT_EQ(answers.size(), c.answers) << log;
        EXPECT_EQ(said_times(out, kUnanswered).size(), 0u) << log;
        for (const auto& [what, ms] : answers) EXPECT_LT(ms, 2000) << what << "\n" << log;
        const auto [written, written_file] = said_project(out, kWritten);
        ASSERT_FALSE(written.empty()) << log;
        EXPECT_EQ(saved_width(written_file), kEdits) << log;
        EXPECT_EQ(occurrences(err, not_saved(written)), 0u) << log;
        const auto [hung, hung_file] = said_project(out, kHung);
        EXPECT_EQ(hung.empty(), !c.named) << log;
        if (c.named) {
            EXPECT_EQ(occurrences(err, not_saved(hung)), 1u) << log;
        }
        EXPECT_EQ(occurrences(err, "was not saved before the program ends"), c.named ? 1u : 0u) << log;
        EXPECT_EQ(ended.status, c.named ? 1 : 0) << log;
        if (working_steps) {
            EXPECT_EQ(out.find(kGone), std::string::npos) << log;
            EXPECT_EQ(occurrences(err, "Project not found"), 0u) << log;
            // Its usual time: nothing the share holds is waited for (a job held on the blocking
            // pool costs the runtime's end its 1 s bound).
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ended.at - quit_at);
            EXPECT_LT(took, std::chrono::seconds(1)) << "the quit took " << took.count() << " ms\n" << log;
            EXPECT_EQ(occurrences(err, "The runtime did not end within"), 0u) << log;
        }
        if (part.starts_with("archives")) {
            // Every held archive fails within the bound (5 s, with room for a loaded machine), naming the share.
            const auto failed = said_times(out, kHeldArchivesFailed);
            EXPECT_EQ(out.find(kPartLeft), std::string::npos) << log;
            ASSERT_EQ(failed.size(), 1u) << log;
            EXPECT_LT(failed[0].second, 15000) << log;
            const auto archives = static_cast<std::size_t>(std::stoul(std::string(part.substr(part.find(' ') + 1))));
            EXPECT_EQ(occurrences(err, "Failed to export diagnostics: The drive did not answer: " + failed[0].first), archives)
                << log;
        }
    });
    quenda::quit_testing::reap_what_is_left(before_);
}

// The main socket's files under the runtime folder `run`.
std::vector<fs::path> main_sockets(const fs::path& run) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(run, ec))
        if (entry.path().filename().string().find("quenda_main.sock") != std::string::npos) found.push_back(entry.path());
    return found;
}

// Released before a child still held is killed and waited for, whichever way the case ends.
struct ReleasedAtEnd {
    quenda::testing::FuseMount& drive;
    ~ReleasedAtEnd() { drive.release(); }
};

// The instance lock's file under the runtime folder `run`, held with flock(2): free when this
// process can take it (and lets it go again at once).
bool lock_free(const fs::path& run) {
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(run, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(quenda::process::main::kSingleInstanceLockPrefix) || !name.ends_with(".lock")) continue;
        const int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return true;
        const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return taken;
    }
    return true;
}

// A home for a main child with its runtime folder, and a drive in it that can be made to hold
// every call, over its folder "under"; or why there is none here.
std::variant<quenda::testing::FuseMount, std::string> holdable_drive_in(const quenda::testing::TempDir& home) {
    fs::create_directories(home.path() / "run");
    fs::create_directories(home.path() / "under");
    return quenda::testing::FuseMount::mount_holdable(home.path() / "under", home.path() / "drive");
}

// The same on the tests' pass-through drive, which answers the flush a close sends, as a share
// does: held, a close of a file of it waits.
std::variant<quenda::testing::FuseMount, std::string> flushing_drive_in(const quenda::testing::TempDir& home) {
    fs::create_directories(home.path() / "run");
    fs::create_directories(home.path() / "under");
    return quenda::testing::FuseMount::mount(quenda::testing::FuseMount::Kind::Passthrough, home.path() / "under",
                                             home.path() / "drive");
}

// The ways a user quits, for the cases that try each.
struct QuitWay {
    const char* what;
    bool exit;      // the driver asks for "request.exit", else the test quits
    bool windowed;  // the test closes the main window, else it sends SIGTERM
};
constexpr QuitWay kQuitWays[] = {
    {"SIGTERM", false, false}, {"request.exit", true, false}, {"the main window closed", false, true}};

// A project open on a drive that then holds every call, and each way of quitting: the kernel
// keeps the process's threads that wait on the drive, but nothing else of it stays: its window
// goes, its socket's file is removed before its lock is let go, and a second start opens its
// window while the first process still waits; a line names the drive's folder. The drive's
// release ends it.
TEST_F(HungFolderEndToEnd, AProcessHeldByADriveKeepsNothingASecondStartNeeds) {
    for (const QuitWay& way : kQuitWays) {
        SCOPED_TRACE(way.what);
        quenda::testing::TempDir home;
        auto mounted = holdable_drive_in(home);
        if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
        quenda::testing::FuseMount& drive = std::get<quenda::testing::FuseMount>(mounted);
        const auto env = [&](bool first) {
            quenda::testing::EnvOverrides variables;
            if (first) variables.emplace_back(kDriveVariable, drive.path().string());
            if (first && way.exit) variables.emplace_back(kExitVariable, "1");
            return quenda::quit_testing::main_env(home.path(), display(), true, variables);
        };
        const std::vector<std::string> argv{fs::read_symlink("/proc/self/exe").string(), std::string(kHeldDriveMain)};
        const fs::path run = home.path() / "run";

        quenda::testing::XClient x;
        const auto window_shown = [&x] { return x.request("find Quenda") != "-"; };
        // The drive's programs and the X client are the test's own.
        before_ = quenda::testing::children();
        PipedChild first(argv, env(true));
        const ReleasedAtEnd released{drive};
        std::string out = first.read_until(kEdited, std::chrono::seconds(120));
        ASSERT_NE(out.find(kEdited), std::string::npos) << shown(out) << first.err();
        const auto at = out.find(kOpenOnDrive) + kOpenOnDrive.size();
        const std::string folder = out.substr(at, out.find('\n', at) - at);
        ASSERT_TRUE(window_shown()) << shown(out) << first.err();
        ASSERT_FALSE(main_sockets(run).empty()) << shown(out) << first.err();
        drive.hold();
        if (way.exit) {
            first.write_line("held");
        } else if (way.windowed) {
            EXPECT_TRUE(quenda::quit_testing::close_main_window()) << first.err();
        } else {
            first.kill(SIGTERM);
        }
        // Within the exit's bound, with room for a loaded machine. A start that finds the lock
        // free must find the socket's name free too: the lock is looked at first, so that a
        // socket's file seen after it was let go was there once the lock was free.
        bool lock_before_socket = false;
        const bool window_gone = quenda::testing::eventually(
            [&] {
                lock_before_socket = lock_before_socket || (lock_free(run) && !main_sockets(run).empty());
                return !window_shown() && main_sockets(run).empty() && lock_free(run);
            },
            std::chrono::seconds(30));
        EXPECT_TRUE(window_gone) << first.err();
        EXPECT_FALSE(lock_before_socket) << first.err();
        // The line comes once the remote files' closes are left to the drive; standard output
        // ends only with the last child that holds it, which may be one the drive holds too.
        EXPECT_TRUE(quenda::testing::eventually(
            [&] { return first.err().find("The process cannot end until the drive") != std::string::npos; },
            std::chrono::seconds(30)))
            << first.err();
        const std::string err = first.err();
        // Still there: its threads wait on the drive.
        EXPECT_FALSE(quenda::quit_testing::ends_within(first.pid(), std::chrono::seconds(0))) << shown(out) << err;
        const auto error_at = err.find("The process cannot end until the drive");
        EXPECT_NE(error_at, std::string::npos) << shown(out) << err;
        if (error_at != std::string::npos) {
            const std::string error_line =
                err.substr(err.rfind('\n', error_at) + 1, err.find('\n', error_at) - err.rfind('\n', error_at) - 1);
            EXPECT_NE(error_line.find(folder), std::string::npos) << error_line;
            EXPECT_NE(error_line.find("[ERROR]"), std::string::npos) << error_line;
            EXPECT_NE(error_line.find("fusermount -u -z '" + drive.path().string() + "'"), std::string::npos) << error_line;
        }

        {
            PipedChild second(argv, env(false));
            const std::string said = second.read_until(kStarted, std::chrono::seconds(120));
            EXPECT_NE(said.find(kStarted), std::string::npos) << said << second.err();
            // The first's window is gone (above): this one is the second's.
            EXPECT_TRUE(quenda::testing::eventually(window_shown, std::chrono::seconds(30))) << second.err();
            second.kill(SIGTERM);
            EXPECT_TRUE(quenda::quit_testing::ends_within(second.pid(), std::chrono::seconds(40))) << second.err();
            EXPECT_EQ(second.wait(), 0) << second.err();
        }

        drive.release();
        EXPECT_TRUE(quenda::quit_testing::ends_within(first.pid(), std::chrono::seconds(40))) << err;
        out += first.read_to_end(quenda::quit_testing::kHungQuit);
        (void)first.wait();
        quenda::quit_testing::reap_what_is_left(before_);
    }
}

// Projects written before their drive holds every call, then each way of quitting: nothing of
// them is left to write, so the quit waits for none of them and names none; it writes A, on a
// working drive, and ends with status 0 (the process's end, which its threads held by the drive
// keep, comes once the drive lets go).
TEST_F(HungFolderEndToEnd, AQuitWithEveryProjectWrittenEndsWithStatusZeroWhileADriveHoldsThem) {
    for (const QuitWay& way : kQuitWays) {
        SCOPED_TRACE(way.what);
        quenda::testing::TempDir home;
        auto mounted = holdable_drive_in(home);
        if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
        quenda::testing::FuseMount& drive = std::get<quenda::testing::FuseMount>(mounted);
        quenda::testing::EnvOverrides variables{{kDriveVariable, drive.path().string()}, {kSavedVariable, "1"}};
        if (way.exit) variables.emplace_back(kExitVariable, "1");
        // The drive's programs are the test's own.
        before_ = quenda::testing::children();
        PipedChild main({fs::read_symlink("/proc/self/exe").string(), std::string(kHeldDriveMain)},
                        quenda::quit_testing::main_env(home.path(), display(), way.windowed, variables));
        const ReleasedAtEnd released{drive};
        std::string out = main.read_until(kEdited, std::chrono::seconds(240));
        ASSERT_NE(out.find(kEdited), std::string::npos) << shown(out) << main.err();
        drive.hold();
        if (way.exit) {
            main.write_line("held");
        } else if (way.windowed) {
            EXPECT_TRUE(quenda::quit_testing::close_main_window()) << main.err();
        } else {
            main.kill(SIGTERM);
        }
        // The drive lets go only once the quit has given its status (a write it let go of would
        // end then, late).
        EXPECT_TRUE(quenda::testing::eventually(
            [&] {
                return main.err().find("The process cannot end until the drive") != std::string::npos ||
                       quenda::quit_testing::ends_within(main.pid(), std::chrono::seconds(0));
            },
            std::chrono::seconds(60)))
            << "the quit never ended nor said its drive held it\n" << main.err();
        drive.release();
        const quenda::quit_testing::Ended ended = quenda::quit_testing::end_of(main, out);
        quenda::quit_testing::reap_what_is_left(before_);
        const std::string log = ended.log();

        EXPECT_EQ(ended.status, 0) << log;
        EXPECT_EQ(occurrences(ended.err, "was not saved before the program ends"), 0u) << log;
        EXPECT_EQ(occurrences(ended.err, "The runtime did not end within"), 0u) << log;
        const auto [a, a_file] = said_project(ended.out, kWritten);
        ASSERT_FALSE(a.empty()) << log;
        EXPECT_EQ(saved_width(a_file), kEdits) << log;
    }
}

// A project's file open on a drive whose program has stopped: an import into a project on a
// working drive starts its task worker all the same and ends, and the process that starts the
// children ends with the program. The drive answers flushes, as a share does, so a close of a
// file of it waits while it is held: a child started by the main itself would close its
// inherited copy of the project's database at its exec and never run; the spawner holds none.
TEST_F(HungFolderEndToEnd, AnImportCompletesWhileAnotherProjectsDriveHoldsEveryCall) {
    quenda::testing::TempDir home;
    auto mounted = flushing_drive_in(home);
    if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
    quenda::testing::FuseMount& drive = std::get<quenda::testing::FuseMount>(mounted);
    before_ = quenda::testing::children();
    quenda::testing::EnvOverrides variables{{kDriveVariable, drive.path().string()}, {kImportVariable, clip().string()}};
    PipedChild main({fs::read_symlink("/proc/self/exe").string(), std::string(kHeldDriveMain)},
                    quenda::quit_testing::main_env(home.path(), display(), false, variables));
    const ReleasedAtEnd released{drive};
    std::string out = main.read_until(kEdited, std::chrono::seconds(120));
    ASSERT_NE(out.find(kEdited), std::string::npos) << shown(out) << main.err();
    // The process that starts the children, while it runs.
    std::set<pid_t> spawners;
    for (const auto& thread : fs::directory_iterator("/proc/" + std::to_string(main.pid()) + "/task")) {
        std::ifstream list(thread.path() / "children");
        for (pid_t pid = 0; list >> pid;) {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name == "quenda-spawner") spawners.insert(pid);
        }
    }
    drive.hold();
    main.write_line("held");
    out += main.read_until(std::string(kImported), std::chrono::seconds(90));
    EXPECT_NE(out.find(kImported), std::string::npos) << shown(out) << main.err();
    main.kill(SIGTERM);
    drive.release();
    EXPECT_TRUE(quenda::quit_testing::ends_within(main.pid(), std::chrono::seconds(40))) << shown(out) << main.err();
    (void)main.wait();
    EXPECT_FALSE(spawners.empty());
    for (const pid_t pid : spawners)
        EXPECT_TRUE(quenda::testing::eventually([pid] {
            const auto fields = quenda::testing::stat_fields(pid);
            return !fields || fields->front() == "Z";
        }))
            << "the spawner " << pid << " outlived the program";
    quenda::quit_testing::reap_what_is_left(before_);
}

// The processes forked from `main` that have not gone on to a program of their own: their
// command line is still the main's.
std::vector<pid_t> forks_without_exec(pid_t main) {
    std::vector<pid_t> found;
    const std::string own = quenda::quit_testing::command_line(main);
    std::error_code ec;
    for (const auto& thread : fs::directory_iterator("/proc/" + std::to_string(main) + "/task", ec)) {
        std::ifstream list(thread.path() / "children");
        for (pid_t pid = 0; list >> pid;)
            if (quenda::quit_testing::command_line(pid) == own) found.push_back(pid);
    }
    return found;
}

// A project's file open on a drive that answers flushes, as a share does, and then holds every
// call: the recorder window, opened through the main window for a project on a working drive,
// starts no process of the main's own that would have to close its copy of that file. Such a
// fork waits in that close for good, holding every descriptor it was given (the main socket and
// the display's connection among them), and never becomes the web page's process.
TEST_F(HungFolderEndToEnd, ARecorderWindowOpenedBesideAHeldDriveForksNothingThatInheritsItsFile) {
    quenda::testing::TempDir home;
    auto mounted = flushing_drive_in(home);
    if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
    quenda::testing::FuseMount& drive = std::get<quenda::testing::FuseMount>(mounted);
    quenda::testing::XClient x;  // before the children are counted: it outlives the main
    before_ = quenda::testing::children();
    quenda::testing::EnvOverrides variables{{kDriveVariable, drive.path().string()}, {kRecorderVariable, "1"}};
    PipedChild main({fs::read_symlink("/proc/self/exe").string(), std::string(kHeldDriveMain)},
                    quenda::quit_testing::main_env(home.path(), display(), true, variables));
    const ReleasedAtEnd released{drive};
    std::string out = main.read_until(kEdited, std::chrono::seconds(120));
    ASSERT_NE(out.find(kEdited), std::string::npos) << shown(out) << main.err();
    // The recorder's window is any the main shows but its main window (which it hides meanwhile).
    ASSERT_TRUE(quenda::testing::eventually([&x] { return x.request("find Quenda") != "-"; }, std::chrono::seconds(30)))
        << "the main window was never made\n" << main.err();
    const std::string main_window = x.request("find Quenda");
    const auto recorder_is_shown = [&] {
        std::istringstream shown(x.request("shown " + std::to_string(main.pid())));
        for (std::string window; shown >> window;)
            if (window.find_first_not_of("0123456789") == std::string::npos && window != main_window) return true;
        return false;
    };
    drive.hold();
    main.write_line("held");
    out += main.read_until(kRecorderAsked, std::chrono::seconds(60));
    ASSERT_NE(out.find(kRecorderAsked), std::string::npos) << shown(out) << main.err();
    // A fork on its way to its exec is one for a moment only: one seen twice, a second apart, is
    // held. The recorder's window is made, its page and all, before it is shown, and its opening
    // then waits up to 3 s for its sources and prepares them: the watch goes on for 5 s once the
    // window is shown (for 15 s in all at most, should it never be).
    std::set<pid_t> seen;
    std::set<pid_t> held;
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> recorder_shown;
    while (held.empty()) {
        const auto now = std::chrono::steady_clock::now();
        if (!recorder_shown && recorder_is_shown()) recorder_shown = now;
        if (now - start >= std::chrono::seconds(15) || (recorder_shown && now - *recorder_shown >= std::chrono::seconds(5)))
            break;
        for (const pid_t pid : forks_without_exec(main.pid()))
            if (!seen.insert(pid).second) held.insert(pid);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (held.empty()) {
        EXPECT_TRUE(recorder_shown) << "the recorder window was not shown within 15 s\n" << main.err();
    }
    std::string where;
    for (const pid_t pid : held) {
        const std::string proc = "/proc/" + std::to_string(pid);
        std::ifstream comm(proc + "/comm");
        std::ifstream stack(proc + "/stack");
        where += std::to_string(pid) + " " + std::string(std::istreambuf_iterator<char>(comm), {}) +
                 std::string(std::istreambuf_iterator<char>(stack), {});
    }
    EXPECT_TRUE(held.empty()) << "forks of the main held before their exec:\n" << where << main.err();
    main.kill(SIGTERM);
    drive.release();
    EXPECT_TRUE(quenda::quit_testing::ends_within(main.pid(), std::chrono::seconds(40))) << shown(out) << main.err();
    (void)main.wait();
    quenda::quit_testing::reap_what_is_left(before_);
}

// A task whose own file lies on a drive that then holds every call (an export's destination, an
// import's source): its Cancel ends it for the user at once, and left alone it fails once its
// writes or reads have made no progress for 5 s, naming the drive's folder; the worker the drive
// holds is let go, not waited for. The quit then writes the project's last edits, names no
// project and ends with status 0, the drive still holding the worker or not; an export's hidden
// file goes once the drive answers again, or at the next start when it answered only after the
// quit.
TEST_F(HungFolderEndToEnd, ATaskWhoseFileStopsAnsweringEndsAtItsCancelOrItsBound) {
    struct Row {
        const char* what;
        bool import;
        bool cancel;
        const char* ended_as;
        // kMeasureWayVariable's, for an import held in its measure or whose measure reads slowly.
        std::string_view measure;
    };
    const std::array<Row, 6> rows{Row{"an export, cancelled", false, true, "Export cancelled", {}},
                                  Row{"an export, left to its bound", false, false, "Export failed", {}},
                                  Row{"an import, cancelled", true, true, "gone", {}},
                                  Row{"an import, left to its bound", true, false, "Import failed", {}},
                                  Row{"an import held in its measure, left to its bound", true, false, "Import failed", "held"},
                                  Row{"an import whose measure reads slowly", true, false, "gone", "slow"}};
    // Made before the rows go side by side: the fixtures are made once, on this thread.
    const fs::path with_sound = fixtures().h264("mp4", {.width = 64, .height = 48, .seconds = 2.0});
    const fs::path short_start = fixtures().h264("mp4", {.width = 64, .height = 48, .seconds = 0.2}, false);
    const fs::path take = long_clip();
    quenda::quit_testing::side_by_side(rows, [&](const Row& row, std::size_t) {
        SCOPED_TRACE(row.what);
        quenda::testing::TempDir home;
        auto mounted = holdable_drive_in(home);
        if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
        quenda::testing::FuseMount& drive = std::get<quenda::testing::FuseMount>(mounted);
        quenda::testing::EnvOverrides variables{{kDriveVariable, drive.path().string()}};
        const bool slow = row.measure == "slow";
        const fs::path gate = home.path() / "gate";
        if (!row.measure.empty()) {
            fs::create_directories(gate);
            variables.emplace_back(kMeasureGateVariable, gate.string());
            variables.emplace_back(kMeasureWayVariable, std::string(row.measure));
        }
        if (slow) {
            // A clip with sound: its measure reads it more than kSlowMeasureReads times.
            fs::copy_file(with_sound, home.path() / "under" / "clip.mp4");
            variables.emplace_back(kHeldImportVariable, (drive.path() / "clip.mp4").string());
        } else if (row.import) {
            // A short clip with a long sparse tail, made on the drive: its copy takes a while.
            fs::copy_file(short_start, home.path() / "under" / "large.mp4");
            fs::resize_file(home.path() / "under" / "large.mp4", std::uintmax_t{4} << 30);
            variables.emplace_back(kHeldImportVariable, (drive.path() / "large.mp4").string());
        } else {
            variables.emplace_back(kHeldTaskTakeVariable, take.string());
        }
        if (row.cancel) variables.emplace_back(kCancelHeldTaskVariable, "1");
        PipedChild main({fs::read_symlink("/proc/self/exe").string(), std::string(kHeldTaskMain)},
                        quenda::quit_testing::main_env(home.path(), display(), false, variables));
        const ReleasedAtEnd released{drive};
        std::string out = main.read_until(kTaskRunning, std::chrono::seconds(120));
        ASSERT_NE(out.find(kTaskRunning), std::string::npos) << shown(out) << main.err();
        if (!slow) drive.hold();
        if (!row.measure.empty()) make_file(gate / "held");
        main.write_line("held");
        out += main.read_until(kEdited, std::chrono::seconds(90));
        const auto ended = said_times(out, kTaskEnded);
        ASSERT_EQ(ended.size(), 1u) << shown(out) << main.err();
        EXPECT_EQ(ended[0].first, row.ended_as) << shown(out);
        // The Cancel within a second, the bound's 5 s, each with room for a loaded machine; the
        // slow measure's eight seconds with as much.
        EXPECT_LT(ended[0].second, row.cancel ? 2000 : slow ? 30000 : 15000) << shown(out);
        const auto hidden = [&] {
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(home.path() / "under"))
                if (quenda::tasks::is_video_export_part(entry.path().filename().string(), drive.path() / "Held export.mp4"))
                    names.push_back(entry.path().filename().string());
            return names;
        };
        if (!row.cancel) {
            drive.release();
            EXPECT_TRUE(quenda::testing::eventually([&] { return hidden().empty(); }, std::chrono::seconds(30)))
                << "the export's hidden file stayed once the drive answered";
        }
        main.kill(SIGTERM);
        // The drive answers once the main has ended (a worker it holds keeps standard output
        // open until then, whose end the main's end would otherwise wait out).
        EXPECT_TRUE(quenda::quit_testing::ends_within(main.pid(), quenda::quit_testing::kHungQuit))
            << shown(out) << main.err();
        drive.release();
        const quenda::quit_testing::Ended quit = quenda::quit_testing::end_of(main, out);
        quenda::quit_testing::outlived_under(before_, home.path());
        const std::string log = quit.log();
        const auto [written, written_file] = said_project(quit.out, kWritten);
        ASSERT_FALSE(written.empty()) << log;
        EXPECT_EQ(saved_width(written_file), kEdits) << log;
        EXPECT_EQ(occurrences(quit.err, "was not saved before the program ends"), 0u) << log;
        EXPECT_EQ(quit.status, 0) << log;
        if (!row.cancel) {
            EXPECT_EQ(occurrences(log, "told nothing for 5 s: The drive did not answer: " + drive.path().string()),
                      slow ? 0u : 1u)
                << log;
        }
        if (!row.measure.empty()) {
            // Held in its measure, it made no copy; read slowly, it made its media, whole.
            std::vector<std::string> medias;
            for (const auto& entry : fs::directory_iterator(written_file.parent_path() / "medias"))
                medias.push_back(entry.path().filename().string());
            EXPECT_EQ(medias.size(), slow ? 1u : 0u) << log;
            if (slow && !medias.empty()) {
                EXPECT_TRUE(fs::exists(gate / "slow")) << "the measure did not read on past the bound\n" << log;
                EXPECT_FALSE(medias.front().starts_with('.')) << medias.front();
            }
        }
        if (row.cancel && !row.import) {
            // The drive answered only after the quit: nothing of that run was left to sweep the
            // export's hidden file but the next start.
            ASSERT_EQ(hidden().size(), 1u) << log;
            PipedChild again({fs::read_symlink("/proc/self/exe").string(), std::string(kHeldTaskMain)},
                             quenda::quit_testing::main_env(home.path(), display(), false, {}));
            EXPECT_TRUE(quenda::testing::eventually([&] { return hidden().empty(); }))
                << "the next start left the export's hidden file\n" << again.err();
            again.kill(SIGTERM);
            const quenda::quit_testing::Ended next = quenda::quit_testing::end_of(again, "");
            quenda::quit_testing::outlived_under(before_, home.path());
            EXPECT_EQ(next.status, 0) << next.log();
        }
    });
    quenda::quit_testing::reap_what_is_left(before_);
}

// A share that gives its bytes slowly but steadily: 1 MiB from it takes longer than the five
// seconds a drive may go without answering.
constexpr std::uint64_t kSlowReadRate = 200'000;

// A duplicate of a project that lies on a drive reading at kSlowReadRate, its media 1.5 MiB: the
// copy is whole, byte for byte, a project of its own in the projects folder, and nothing of its
// building is left there.
TEST_F(HungFolderEndToEnd, ACopyFromADriveThatReadsSlowlyButSteadilyIsWhole) {
    quenda::testing::TempDir home;
    fs::create_directories(home.path() / "run");
    fs::create_directories(home.path() / "under");
    auto mounted = quenda::testing::FuseMount::mount(quenda::testing::FuseMount::Kind::Passthrough, home.path() / "under",
                                                     home.path() / "drive", std::nullopt, kSlowReadRate);
    if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
    const quenda::testing::FuseMount& drive = std::get<quenda::testing::FuseMount>(mounted);
    before_ = quenda::testing::children();
    quenda::testing::TempDir files;
    std::string bytes((std::size_t{3} << 19) + 4321, '\0');
    std::uint32_t seed = 2463534242u;
    for (char& byte : bytes) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        byte = static_cast<char>(seed);
    }
    quenda::testing::write_file(files.path() / "take.mp4", bytes);
    quenda::testing::EnvOverrides variables{{kSlowDriveVariable, drive.path().string()},
                                            {kSlowDriveFilesVariable, (home.path() / "under").string()},
                                            {kSlowMediaVariable, (files.path() / "take.mp4").string()}};
    PipedChild main({fs::read_symlink("/proc/self/exe").string(), std::string(kSlowCopyMain)},
                    quenda::quit_testing::main_env(home.path(), display(), false, variables));
    std::string out = main.read_until(kSlowCopyDone, std::chrono::seconds(180));
    main.kill(SIGTERM);
    const quenda::quit_testing::Ended ended = quenda::quit_testing::end_of(main, out);
    quenda::quit_testing::reap_what_is_left(before_);
    const std::string log = ended.log();
    EXPECT_EQ(ended.status, 0) << log;
    EXPECT_EQ(ended.out.find(kCopyFailed), std::string::npos) << log;
    const fs::path copy = said_project(ended.out, kCopied).second;
    const fs::path projects = said_after(ended.out, kProjectsFolder);
    ASSERT_FALSE(copy.empty() || projects.empty()) << log;
    EXPECT_EQ(copy.parent_path(), projects) << log;
    std::ifstream copied(copy / "medias" / "take.mp4", std::ios::binary);
    const std::string copied_bytes{std::istreambuf_iterator<char>(copied), std::istreambuf_iterator<char>()};
    EXPECT_EQ(copied_bytes.size(), bytes.size()) << log;
    EXPECT_TRUE(copied_bytes == bytes) << "the copied media is not whole\n" << log;
    quenda::sqlite_manager::testing::RawDatabase db(copy / "project.qdproj");
    const auto rows = db.rows("SELECT name FROM projects");
    ASSERT_EQ(rows.size(), 1u) << log;
    EXPECT_TRUE(rows.at(0).at(0).starts_with("Copy of ")) << rows.at(0).at(0);
    for (const std::string& name : quenda::testing::names_in(projects))
        EXPECT_FALSE(name.starts_with(".")) << "left in the projects folder: " << name;
}

// Runs of the page's thumbnails and waveforms about a project's media on a drive that then holds
// every read of a file, four of them and, in a second row, nine: the first is found held by the
// look at its file and fails "The drive did not answer: <folder>", and those behind it fail with
// it at once, so that a project A imported then on a working drive has its two thumbnails and its
// waveform within the 2 s the program promises (with room for a loaded machine), although the
// program runs on two processors, with one worker for those runs. The same where the drive holds
// only the task workers' reads and answers the main process's from its cache, as a share's
// client does.
TEST_F(HungFolderEndToEnd, ANewImportsThumbnailsComeAtOnceBesideRunsAHeldDriveHolds) {
    using Drive = quenda::testing::FuseMount;
    for (const unsigned holds : {Drive::kHoldsReads, Drive::kHoldsReadsOfTaskWorkers}) {
        SCOPED_TRACE(holds == Drive::kHoldsReads ? "every read held" : "the task workers' reads held");
        quenda::testing::TempDir home;
        auto mounted = flushing_drive_in(home);
        if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
        quenda::testing::FuseMount& drive = std::get<quenda::testing::FuseMount>(mounted);
        before_ = quenda::testing::children();
        quenda::testing::EnvOverrides variables{
            {kDriveVariable, drive.path().string()}, {kHeldRunsVariable, "4 9"}, {kImportVariable, clip().string()}};
        PipedChild main({fs::read_symlink("/proc/self/exe").string(), std::string(kHeldRunsMain)},
                        quenda::quit_testing::main_env(home.path(), display(), false, variables));
        const ReleasedAtEnd released{drive};
        std::string out = main.read_until(kRunsReady, std::chrono::seconds(120));
        ASSERT_NE(out.find(kRunsReady), std::string::npos) << shown(out) << main.err();
        drive.hold_only(holds);
        main.write_line("held");
        out += main.read_until(kRowsDone, std::chrono::seconds(150));
        // The reads answered again, then the quit.
        drive.hold_only(0);
        main.kill(SIGTERM);
        const quenda::quit_testing::Ended quit = quenda::quit_testing::end_of(main, out);
        quenda::quit_testing::outlived_under(before_, home.path());
        const std::string log = quit.log();
        ASSERT_NE(quit.out.find(kRowsDone), std::string::npos) << log;
        EXPECT_EQ(said_times(quit.out, kUnanswered).size(), 0u) << log;
        const auto answers = said_times(quit.out, kAnswered);
        ASSERT_EQ(answers.size(), 6u) << log;
        for (const auto& [what, ms] : answers) EXPECT_LT(ms, 4000) << what << "\n" << log;
        // Every held ask failed, none left unanswered.
        const auto ended = said_times(quit.out, kHeldEnded);
        EXPECT_EQ(ended.size(), 13u) << log;
        for (const auto& [what, ms] : ended) EXPECT_EQ(what.substr(what.find(' ') + 1), "500") << what << "\n" << log;
        EXPECT_GE(drive.calls_held(), 2u) << "the drive held no worker's read\n" << log;
    }
}

}  // namespace
}  // namespace hung_folder_e2e
