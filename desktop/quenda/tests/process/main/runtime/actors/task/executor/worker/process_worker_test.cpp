// Process task workers with real children. This test program doubles as the task-worker
// child: the service rig's task worker with its test kinds (echo, updates, throw,
// wait_cancel, stuck_read), or, with QUENDA_TEST_STRAY_RESULT set, a worker that answers every request
// with a result for an id it was never sent first. The executor and the workers run on a
// current-thread runtime with a manual clock.

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/folder_calls/mounts.hpp>
#include <quenda/log/lines.hpp>
#include <quenda/log/log.hpp>
#include <quenda/log/logger.hpp>
#include <quenda/platform/process.hpp>
#include <quenda/rt/async_fd.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/task/digest.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/fuse_mount.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/store/model/tasks.hpp>
#include <quenda/store/model/tasks_state.hpp>

#include "ipc/manager.hpp"
#include "process/main/runtime/actors/task/executor.hpp"
#include "process/main/runtime/actors/task/executor/spawner.hpp"
#include "process/main/runtime/actors/task/executor/worker/process.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"
#include "process/service/service_process.hpp"
#include <quenda/app_testing/service_rig.hpp>
#include <quenda/app_testing/test_parent.hpp>
#include <quenda/app_testing/child_processes.hpp>
#include <quenda/app_testing/scripted.hpp>
#include "tasks/kind_info.hpp"
#include "tasks/kinds.hpp"

namespace fs = std::filesystem;
namespace ipc = quenda::ipc;
namespace rt = quenda::rt;
namespace svc = quenda::service;
namespace task = quenda::task;
namespace base = quenda::base;
namespace actors = quenda::process::main::runtime::actors::task;
namespace store = quenda::store;
using service_rig::RigTaskArgs;
using service_rig::RigTaskResult;
using service_rig::RigTaskUpdate;
using task::testing::Driver;

namespace {

using quenda::testing::children;
using quenda::testing::process_end;

constexpr const char* kStrayVariable = "QUENDA_TEST_STRAY_RESULT";
constexpr task::TaskRequestId kStrayOffset = 1000;

fs::path log_root;

fs::path self() { return *quenda::platform::current_executable(); }

// ------------------------------------------------------------------ the session's logs

struct LogFile {
    std::uint32_t pid = 0;
    std::string text;
};

// Where each log file stood when the running test began: a test reads only its own lines.
std::map<fs::path, std::streamoff> log_start;

void mark_log_start() {
    quenda::log::flush();
    log_start.clear();
    for (const auto& entry : fs::recursive_directory_iterator(log_root))
        if (entry.path().extension() == ".log")
            log_start[entry.path()] = static_cast<std::streamoff>(fs::file_size(entry.path()));
}

std::vector<LogFile> log_files() {
    quenda::log::flush();
    std::vector<LogFile> files;
    for (const auto& entry : fs::recursive_directory_iterator(log_root)) {
        if (entry.path().extension() != ".log") continue;
        std::ifstream in(entry.path());
        std::string header;
        std::getline(in, header);
        if (const auto start = log_start.find(entry.path()); start != log_start.end() && start->second > in.tellg())
            in.seekg(start->second);
        std::stringstream rest;
        rest << in.rdbuf();
        auto read = quenda::log::read_log_header(header);
        // The lines are JSON: the quotes of the texts looked for come escaped.
        std::string text = rest.str();
        for (auto at = text.find("\\\""); at != std::string::npos; at = text.find("\\\"", at + 1)) text.erase(at, 1);
        files.push_back({read ? read->pid : 0, std::move(text)});
    }
    return files;
}

std::string session_log() {
    std::string all;
    for (const LogFile& file : log_files()) all += file.text;
    return all;
}

using service_rig::count_of;

// The processes whose log holds `part`. A child's lines come when they come: the limit only
// guards against a hang.
std::set<std::uint32_t> pids_logging(const std::string& part) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::set<std::uint32_t> pids;
    while (pids.empty() && std::chrono::steady_clock::now() < deadline) {
        for (const LogFile& file : log_files())
            if (file.text.find(part) != std::string::npos) pids.insert(file.pid);
        if (pids.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pids;
}

// ------------------------------------------------------------------ child processes

std::vector<std::string> command_line(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> words;
    std::string word;
    while (std::getline(in, word, '\0')) words.push_back(word);
    return words;
}

// ------------------------------------------------------------------ the rig's kinds

constexpr std::array<std::string_view, 5> kRigKinds{"echo", "updates", "throw", "wait_cancel", "stuck_read"};

// The kinds the reading rig adds to those, each named once.
constexpr std::array<std::string_view, 4> kReadingRigKinds{"tells_when_asked", "cancel_cleanup", "held_read", "spins"};

// The digest of a rig kind's arguments, the kind `Kinds[I]`.
template <const auto& Kinds, std::size_t I>
base::Result<std::string> rig_hash(const task::TaskArgs& args) {
    const auto* a = args.get_if<RigTaskArgs>();
    if (a == nullptr) return base::fail("Invalid task arguments");
    return task::request_hash(Kinds[I], *a);
}

// The kind mapped to "true" and "project" to the text.
template <const auto& Kinds, std::size_t I>
task::Labels rig_labels(const task::TaskArgs& args) {
    const auto* a = args.get_if<RigTaskArgs>();
    if (a == nullptr) return {};
    return task::labels_from_pairs({{Kinds[I], "true"}, {"project", a->text}});
}

// Only the stuck read's worker is ended when its Cancel stalls, unless `kept`.
template <std::size_t I>
constexpr task::TaskKindInfo rig_info(bool kept) {
    return {kRigKinds[I], "RigTaskResult", task::TaskProfile::IOBound, false, std::nullopt, false,
            &rig_hash<kRigKinds, I>, &rig_labels<kRigKinds, I>, !kept && kRigKinds[I] == "stuck_read"};
}

constexpr std::array<task::TaskKindInfo, 5> rig_infos(bool kept) {
    return {rig_info<0>(kept), rig_info<1>(kept), rig_info<2>(kept), rig_info<3>(kept), rig_info<4>(kept)};
}
constexpr std::array<task::TaskKindInfo, 5> kRigInfos = rig_infos(false);
// The same kinds, none of whose workers is ended when a Cancel stalls.
constexpr std::array<task::TaskKindInfo, 5> kKeptRigInfos = rig_infos(true);

const task::TaskKindInfo* rig_kind(std::string_view kind) {
    for (const auto& info : kRigInfos)
        if (info.name == kind) return &info;
    return nullptr;
}

const task::TaskKindInfo* kept_rig_kind(std::string_view kind) {
    for (const auto& info : kKeptRigInfos)
        if (info.name == kind) return &info;
    return nullptr;
}

// Rows of the program's own kinds table, whose stalled Cancel the stuck read stands in for.
constexpr std::array<std::string_view, 13> kStallRows{
    "check_permissions", "request_permissions", "read_disk_stats", "import_media",
    "recover_media",     "transcribe_media",    "compute_thumbnail", "compute_waveform",
    "source_thumbnail",  "export_video",        "export_timeline",   "export_recordings",
    "dev_export_render_timeline"};

// The rig's kinds, the stuck read's worker ended when its Cancel stalls as the kinds table's
// row kStallRows[Row] has it (the table the program's workers are given).
template <std::size_t Row>
const task::TaskKindInfo* rig_kind_as_row(std::string_view kind) {
    static const std::array<task::TaskKindInfo, 5> infos = [] {
        std::array<task::TaskKindInfo, 5> out = kKeptRigInfos;
        const task::TaskKindInfo* row = quenda::tasks::find_task_worker_kind_info(kStallRows[Row]);
        if (row == nullptr) base::fatal("no kind " + std::string(kStallRows[Row]));
        for (task::TaskKindInfo& info : out)
            if (info.name == "stuck_read") info.worker_ended_when_cancel_stalls = row->worker_ended_when_cancel_stalls;
        return out;
    }();
    for (const auto& info : infos)
        if (info.name == kind) return &info;
    return nullptr;
}

// Whether what a stalled stuck read left is still held by something other than its worker,
// as the clearing after the worker's end finds it.
std::atomic<bool> rig_leftovers_held{true};

// Where the stuck read's leftovers lie, and the folder its drive holds it in.
fs::path rig_folder(const task::TaskArgs& /*args*/) { return fs::temp_directory_path(); }

// A pass of a clear: a call about the rig's folder, as the kinds' clears make theirs.
rt::Task<base::Result<bool>> clear_rig_leftovers(task::TaskArgs args) {
    auto calling = quenda::folder_calls::call<bool>(rig_folder(args), []() -> base::Result<bool> { return !rig_leftovers_held.load(); });
    co_return co_await std::move(calling);
}

// The rig's kinds, what the stuck read leaves cleared by `Clear` once its ended worker has gone.
template <rt::Task<base::Result<bool>> (*Clear)(task::TaskArgs)>
const task::TaskKindInfo* clearing_rig_kind(std::string_view kind) {
    static const std::array<task::TaskKindInfo, 5> infos = [] {
        std::array<task::TaskKindInfo, 5> out = kRigInfos;
        for (task::TaskKindInfo& info : out) {
            if (info.name != "stuck_read") continue;
            info.after_ended_worker = Clear;
            info.leftovers_folder = &rig_folder;
        }
        return out;
    }();
    for (const auto& info : infos)
        if (info.name == kind) return &info;
    return nullptr;
}

// A clear that its drive holds until the test lets it go: it says when it has begun, and whether
// it was let go or gave up waiting (a clear on the runtime's own thread is never let go).
struct HeldClear {
    std::mutex mutex;
    std::condition_variable changed;
    bool begun = false;
    bool let_go = false;
    bool gave_up = false;
};
HeldClear held_clear;

rt::Task<base::Result<bool>> clear_when_let_go(task::TaskArgs args) {
    auto calling = quenda::folder_calls::call<bool>(rig_folder(args), []() -> base::Result<bool> {
        std::unique_lock lock(held_clear.mutex);
        held_clear.begun = true;
        held_clear.changed.notify_all();
        // The limit only guards against a hang.
        held_clear.gave_up = !held_clear.changed.wait_for(lock, std::chrono::seconds(10), [] { return held_clear.let_go; });
        return true;
    });
    co_return co_await std::move(calling);
}

// The stuck read held by its drive once it has told its one step, and not bounded before it:
// a run that tells nothing from its start (a request the child has not taken) is not held there.
std::optional<fs::path> rig_held_after_step(const task::TaskArgs& args, const task::TaskUpdate& last) {
    const auto* step = last.get_if<RigTaskUpdate>();
    if (step == nullptr || step->step != 1) return std::nullopt;
    return rig_folder(args);
}
// The stuck read never bounded: the whole run may rightly go on untold.
std::optional<fs::path> rig_never_held(const task::TaskArgs&, const task::TaskUpdate&) { return std::nullopt; }

// A run of one of the program's kinds whose file lies in the temp folder, and the progress it
// last told: the stuck read's one step stands in for it.
struct ToldRow {
    std::string_view kind;
    task::TaskArgs args;
    task::TaskUpdate told;
};
const std::array<ToldRow, 4>& told_rows() {
    static const std::array<ToldRow, 4> rows = [] {
        const fs::path folder = fs::temp_directory_path();
        store::Project project;
        project.name = "Demo";
        return std::array<ToldRow, 4>{
            ToldRow{"recover_media", task::TaskArgs(store::RecoverMediaTaskArgs{"p", folder / "take.mp4"}),
                    task::TaskUpdate(store::RecoverMediaTaskUpdate(0.4F))},
            ToldRow{"export_timeline", task::TaskArgs(store::ExportTimelineTaskArgs{project, folder}),
                    task::TaskUpdate(store::ExportTimelineTaskUpdate{store::ExportTimelineTaskUpdate::Progress{0.8}})},
            ToldRow{"export_recordings", task::TaskArgs(store::ExportRecordingsTaskArgs{project, folder, {}, {}}),
                    task::TaskUpdate(store::ExportRecordingsTaskUpdate{store::ExportRecordingsTaskUpdate::Progress{0.4}})},
            ToldRow{"transcribe_media",
                    task::TaskArgs(store::TranscribeMediaTaskArgs{"p", folder / "take.mp4", folder / "model", folder / "vad"}),
                    task::TaskUpdate(store::TranscribeMediaTaskUpdate{store::TranscribeMediaTaskUpdate::Progress{40.0F}})}};
    }();
    return rows;
}
// The stuck read held, once it has told its one step, where the kinds table's bound says a run
// of told_rows()[Row] is held having told that progress.
template <std::size_t Row>
std::optional<fs::path> rig_held_as_row(const task::TaskArgs&, const task::TaskUpdate& last) {
    const auto* step = last.get_if<RigTaskUpdate>();
    if (step == nullptr || step->step != 1) return std::nullopt;
    const ToldRow& row = told_rows()[Row];
    const task::TaskKindInfo* info = quenda::tasks::find_task_worker_kind_info(row.kind);
    if (info == nullptr) base::fatal("no kind " + std::string(row.kind));
    if (info->held_by == nullptr || !info->worker_ended_when_cancel_stalls) return std::nullopt;
    return info->held_by(row.args, row.told);
}

// The rig's kinds, the stuck read bounded on its progress by `held_by`.
template <std::optional<fs::path> (*HeldBy)(const task::TaskArgs&, const task::TaskUpdate&)>
const task::TaskKindInfo* bounded_rig_kind(std::string_view kind) {
    static const std::array<task::TaskKindInfo, 5> infos = [] {
        std::array<task::TaskKindInfo, 5> out = kRigInfos;
        for (task::TaskKindInfo& info : out)
            if (info.name == "stuck_read") info.held_by = HeldBy;
        return out;
    }();
    for (const auto& info : infos)
        if (info.name == kind) return &info;
    return nullptr;
}

// The stuck read, and the echo, read the file their text names, as a thumbnail reads its media:
// a run that tells nothing is looked at by a call that reads that file.
std::optional<fs::path> rig_file_read(const task::TaskArgs& args) {
    const auto* a = args.get_if<RigTaskArgs>();
    if (a == nullptr) return std::nullopt;
    return fs::path(a->text);
}

// The folder of the file the clean-up's text names, as an export's destination: what an ended
// worker of that kind leaves lies there.
fs::path rig_leftovers_folder(const task::TaskArgs& args) {
    const auto* a = args.get_if<RigTaskArgs>();
    return a != nullptr ? fs::path(a->text).parent_path() : fs::path();
}

// The reading rig's kind `kReadingRigKinds[I]`, its worker ended when its Cancel stalls.
template <std::size_t I>
task::TaskKindInfo reading_rig_info() {
    return {kReadingRigKinds[I], "RigTaskResult", task::TaskProfile::IOBound, false, std::nullopt, false,
            &rig_hash<kReadingRigKinds, I>, &rig_labels<kReadingRigKinds, I>, true};
}

// The rig's kinds, the stuck read, the echo and the wait for a Cancel reading their file (the
// last, which tells nothing, as a thumbnail's decode, ended when its Cancel stalls),
// "tells_when_asked", "held_read" and "spins", which read their file too and whose workers are
// ended when their Cancel stalls, and "cancel_cleanup", which reads none and is not bounded on its
// progress but leaves something in its file's folder, as a recordings' export does in its
// destination.
const task::TaskKindInfo* reading_rig_kind(std::string_view kind) {
    static const std::array<task::TaskKindInfo, 9> infos = [] {
        std::array<task::TaskKindInfo, 9> out{};
        std::copy(kRigInfos.begin(), kRigInfos.end(), out.begin());
        out[5] = reading_rig_info<0>();
        out[6] = reading_rig_info<1>();
        out[6].leftovers_folder = &rig_leftovers_folder;
        out[7] = reading_rig_info<2>();
        out[8] = reading_rig_info<3>();
        for (task::TaskKindInfo& info : out) {
            if (info.name == "wait_cancel") info.worker_ended_when_cancel_stalls = true;
            if (info.name != "updates" && info.name != "throw" && info.name != "cancel_cleanup") info.reads = &rig_file_read;
        }
        return out;
    }();
    for (const auto& info : infos)
        if (info.name == kind) return &info;
    return nullptr;
}

// The looks at the files of one folder held on their calls' threads, as a drive that stops
// answering holds them, until let go; a look at a file of another folder goes on at once.
struct HeldLooks {
    fs::path folder;
    std::function<void(const fs::path&)> meanwhile;  // on the look's thread, before it is held
    std::mutex mutex;
    std::condition_variable changed;
    int held = 0;
    bool let_go = false;

    void look(const fs::path& file) {
        if (!quenda::folder_calls::lies_in(file, folder)) return;
        if (meanwhile) meanwhile(file);
        std::unique_lock lock(mutex);
        ++held;
        changed.notify_all();
        // The limit only guards against a hang.
        (void)changed.wait_for(lock, std::chrono::seconds(60), [this] { return let_go; });
    }
    int held_now() {
        const std::lock_guard lock(mutex);
        return held;
    }
    void release() {
        const std::lock_guard lock(mutex);
        let_go = true;
        changed.notify_all();
    }
};

task::Labels labels_of(std::string_view kind, std::string text) {
    return rig_kind(kind)->labels(task::TaskArgs(RigTaskArgs{std::move(text), 0}));
}

task::SharedTaskRequest rig_request(task::TaskRequestId id, std::string kind, std::string text,
                                    std::uint64_t count = 0) {
    auto r = std::make_shared<task::TaskRequest>();
    r->id = id;
    r->kind = std::move(kind);
    r->args = task::TaskArgs(RigTaskArgs{std::move(text), count});
    r->hash = "h" + std::to_string(id);
    r->profile = task::TaskProfile::IOBound;
    return r;
}

std::string text_of(const task::TaskOutcome& outcome) {
    if (!outcome) return "error " + outcome.error().debug();
    const auto* r = outcome->get_if<RigTaskResult>();
    return r != nullptr ? r->text : "not a rig result";
}

std::string describe(std::string_view kind, std::string text) {
    return actors::describe_process_worker(labels_of(kind, std::move(text)));
}

// ------------------------------------------------------------------ fixture

rt::Task<std::vector<actors::TaskUpdateEntry>> read_updates(rt::mpsc::Receiver<actors::TaskUpdateEntry>* updates,
                                                            std::size_t count) {
    std::vector<actors::TaskUpdateEntry> out;
    while (out.size() < count) {
        auto next = co_await updates->recv();
        if (!next) break;
        out.push_back(std::move(*next));
    }
    co_return out;
}

// Whether a rig run told the step `step`, the updates before it (an earlier run's among them)
// passed over; false once the queue has closed.
rt::Task<bool> told_step(rt::mpsc::Receiver<actors::TaskUpdateEntry>* updates, std::uint64_t step) {
    for (;;) {
        auto next = co_await updates->recv();
        if (!next) co_return false;
        if (const auto* told = next->second.get_if<RigTaskUpdate>(); told != nullptr && told->step == step) co_return true;
    }
}

rt::Task<std::vector<std::uint64_t>> read_steps(actors::TaskUpdateReceiver* receiver, std::size_t count) {
    std::vector<std::uint64_t> steps;
    while (steps.size() < count) {
        auto next = co_await receiver->recv();
        if (!next) break;
        steps.push_back(next->get_if<RigTaskUpdate>()->step);
    }
    co_return steps;
}

class ProcessTaskWorkers : public ::testing::Test {
protected:
    void SetUp() override {
        mark_log_start();
        service_rig::register_rig_types();
        auto [tx, rx] = rt::mpsc::channel<actors::TaskUpdateEntry>(actors::kTaskUpdateQueueCapacity);
        updates.emplace(std::move(tx));
        update_queue.emplace(std::move(rx));
        d.call([this] {
            auto started = ipc::IpcManager::start(ipc::IpcAddress::name("test-quenda_main.sock"));
            if (!started) base::fatal(started.error().detailed());
            manager.emplace(std::move(*started));
        });
    }
    void TearDown() override {
        end_workers();
        EXPECT_TRUE(children().empty());
    }
    // The executor and its spawner gone, past any idle drop and release time-out: then every
    // child ends, none is left behind (a case of several rows ends each row so).
    void end_workers() {
        executor.reset();
        spawner.reset();
        d.settle();
        d.advance(std::chrono::seconds(10));
        for (const pid_t pid : children()) d.runtime.block_on(process_end(pid));
    }

    std::shared_ptr<actors::ProcessTaskWorkerSpawner> make_spawner(actors::ProcessTaskWorkerOptions options) {
        return std::make_shared<actors::ProcessTaskWorkerSpawner>(*manager, *updates, std::move(options));
    }
    actors::ProcessTaskWorkerOptions rig_options(task::TaskKindLookup kinds = &rig_kind) const { return {kinds, self()}; }

    task::SharedTaskWorker spawn_worker(const task::SharedTaskRequest& request) {
        spawner = make_spawner(rig_options());
        auto spawned = d.wait(d.spawn(spawner->spawn(request)));
        if (!spawned) base::fatal(spawned.error().detailed());
        return *spawned;
    }
    void start_executor(task::TaskKindLookup kinds = &rig_kind) {
        spawner = make_spawner(rig_options(kinds));
        d.call([this, kinds] { executor = actors::create_scoped_worker_executor(spawner, 4, kinds); });
        d.settle();
    }
    task::TaskOutcome execute(const task::SharedTaskRequest& request) {
        return d.wait(d.spawn(executor->execute(request)));
    }
    bool busy(const task::SharedTaskWorker& w) { return d.wait(d.spawn(w->is_busy())); }
    std::vector<task::TaskRequestId> active(const task::SharedTaskWorker& w) {
        std::vector<task::TaskRequestId> ids;
        for (const auto& r : d.wait(d.spawn(w->active_requests()))) ids.push_back(r->id);
        return ids;
    }
    rt::Instant last_activity(const task::SharedTaskWorker& w) { return d.wait(d.spawn(w->last_activity())); }
    // The one child, once its "stuck_read" run has sent its one update (it runs, and has gone
    // into its read); -1 when there is no such child.
    pid_t stuck_child() {
        const auto running = d.wait(d.spawn(read_updates(&*update_queue, 1)));
        const auto started = children();
        if (running.size() != 1 || started.size() != 1) return -1;
        return *started.begin();
    }

    // Task 1's Cancel, and the clock moved past every bound a Cancel that stalls is given: its
    // worker is ended.
    void cancel_past_its_bounds() {
        EXPECT_TRUE(d.wait(d.spawn(executor->cancel(1))));
        for (int bound = 0; bound < 3; ++bound) {
            d.settle();
            d.advance(actors::kCancelledRunBound);
        }
    }

    Driver d;
    std::optional<ipc::IpcManagerHandle> manager;
    std::optional<actors::TaskUpdateSender> updates;
    std::optional<rt::mpsc::Receiver<actors::TaskUpdateEntry>> update_queue;
    std::shared_ptr<actors::ProcessTaskWorkerSpawner> spawner;
    std::shared_ptr<task::ScopedWorkerExecutor> executor;
};

// ------------------------------------------------------------------ tests

TEST(ProcessTaskWorkerDescription, IsTheAffinityInTheMapsOwnOrder) {
    const auto labels = task::labels_from_pairs({{"export_video", "true"}, {"project", "p1"}});
    const std::string text = actors::describe_process_worker(labels);
    const std::string video_first = R"([Process ({"export_video": "true", "project": "p1"})])";
    const std::string project_first = R"([Process ({"project": "p1", "export_video": "true"})])";
    EXPECT_TRUE(text == video_first || text == project_first) << text;
    EXPECT_EQ(text.find(labels.begin()->first), std::string("[Process ({\"").size()) << text;
    EXPECT_EQ(actors::describe_process_worker({}), "[Process ({})]");
}

TEST_F(ProcessTaskWorkers, SameLabelsShareOneChildOtherLabelsStartAnotherAndIdleOnesEnd) {
    start_executor();
    EXPECT_EQ(text_of(execute(rig_request(1, "echo", "p1"))), "p1");
    const auto first = children();
    ASSERT_EQ(first.size(), 1u);
    const pid_t a = *first.begin();
    const auto words = command_line(a);
    ASSERT_EQ(words.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(words.begin() + 1, words.end() - 1),
              (std::vector<std::string>{"service", "--service", "task_worker", "--ipc"}));
    EXPECT_NE(words.back().find(":::"), std::string::npos) << words.back();

    EXPECT_EQ(text_of(execute(rig_request(2, "echo", "p1"))), "p1");
    EXPECT_EQ(children(), first);
    const auto ran_first = pids_logging("Received task request: [kind=echo, id=1,");
    EXPECT_EQ(ran_first, (std::set<std::uint32_t>{static_cast<std::uint32_t>(a)}));
    EXPECT_EQ(pids_logging("Received task request: [kind=echo, id=2,"), ran_first);

    EXPECT_EQ(text_of(execute(rig_request(3, "echo", "p2"))), "p2");
    const auto both = children();
    ASSERT_EQ(both.size(), 2u);
    const std::string log = session_log();
    EXPECT_EQ(count_of(log, "Spawning process task worker: " + describe("echo", "p1")), 1u);
    EXPECT_EQ(count_of(log, "Spawning process task worker: " + describe("echo", "p2")), 1u);
    EXPECT_EQ(count_of(log, "Spawning service 'task_worker' with IPC channel"), 2u);

    // Exactly one second idle is not more than one second.
    d.advance(std::chrono::seconds(1));
    EXPECT_EQ(count_of(session_log(), "Dropping task worker after inactivity period"), 0u);
    d.advance(std::chrono::seconds(1));
    const std::string later = session_log();
    EXPECT_EQ(count_of(later, "Dropping task worker after inactivity period " + describe("echo", "p1")), 1u);
    EXPECT_EQ(count_of(later, "Dropping task worker after inactivity period " + describe("echo", "p2")), 1u);
    for (const pid_t pid : both) d.runtime.block_on(process_end(pid));
    EXPECT_TRUE(children().empty());
}

TEST_F(ProcessTaskWorkers, BusyActiveAndLastActivityFollowEveryRunHoweverItEnds) {
    const auto first = rig_request(1, "wait_cancel", "p1");
    const auto worker = spawn_worker(first);
    const rt::Instant created = d.clock.now();
    EXPECT_EQ(worker->describe(), describe("wait_cancel", "p1"));
    EXPECT_TRUE(worker->accepts(*rig_request(9, "wait_cancel", "p1")));
    EXPECT_FALSE(worker->accepts(*rig_request(9, "wait_cancel", "p2")));
    EXPECT_FALSE(worker->accepts(*rig_request(9, "echo", "p1")));
    EXPECT_FALSE(busy(worker));
    EXPECT_TRUE(active(worker).empty());
    EXPECT_EQ(last_activity(worker), created);

    // A run that the child ends as cancelled.
    auto run = d.spawn(worker->execute(first));
    d.settle();
    EXPECT_TRUE(busy(worker));
    EXPECT_EQ(active(worker), std::vector<task::TaskRequestId>{1});
    d.advance(std::chrono::milliseconds(250));
    EXPECT_TRUE(d.wait(d.spawn(worker->cancel(1))));
    const auto cancelled = d.wait(std::move(run));
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().is_cancelled());
    d.settle();
    EXPECT_FALSE(busy(worker));
    EXPECT_TRUE(active(worker).empty());
    EXPECT_EQ(last_activity(worker), created + std::chrono::milliseconds(250));

    // A run dropped while it waits for the child.
    auto dropped = d.spawn(worker->execute(rig_request(2, "wait_cancel", "p1")));
    d.settle();
    EXPECT_EQ(active(worker), std::vector<task::TaskRequestId>{2});
    d.advance(std::chrono::milliseconds(250));
    dropped.abort();
    d.settle();
    EXPECT_FALSE(busy(worker));
    EXPECT_TRUE(active(worker).empty());
    EXPECT_EQ(last_activity(worker), created + std::chrono::milliseconds(500));

    // The worker goes on serving.
    EXPECT_EQ(text_of(d.wait(d.spawn(worker->execute(rig_request(3, "echo", "p1"))))), "p1");
}

// A cancellation asked for before its request has gone out to the child (the execution not
// yet run, or waiting behind another run) is sent after the request, never before it, where
// the child would not know the id and the run would go on.
TEST_F(ProcessTaskWorkers, ACancellationAskedForBeforeItsRequestWentOutEndsTheRunAsCancelled) {
    const auto first = rig_request(1, "wait_cancel", "p1");
    const auto worker = spawn_worker(first);
    // A run the child never ends is dropped, so that the worker can let the child go.
    const auto finished = [&](auto& run) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!run.is_finished() && std::chrono::steady_clock::now() < deadline) {
            d.settle();
            if (!run.is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (run.is_finished()) return true;
        run.abort();
        d.settle();
        return false;
    };

    // Cancelled between execute() and the execution's first step.
    rt::Task<task::TaskOutcome> executing = worker->execute(first);
    EXPECT_TRUE(d.wait(d.spawn(worker->cancel(1))));
    auto run = d.spawn(std::move(executing));
    ASSERT_TRUE(finished(run));
    const auto cancelled = d.wait(std::move(run));
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().is_cancelled());

    // Cancelled while it waits for the worker's run before it.
    auto running = d.spawn(worker->execute(rig_request(2, "wait_cancel", "p1")));
    auto waiting = d.spawn(worker->execute(rig_request(3, "wait_cancel", "p1")));
    d.settle();
    EXPECT_EQ(active(worker), std::vector<task::TaskRequestId>{2});
    EXPECT_TRUE(d.wait(d.spawn(worker->cancel(3))));
    EXPECT_TRUE(d.wait(d.spawn(worker->cancel(2))));
    ASSERT_TRUE(finished(running));
    const auto running_ended = d.wait(std::move(running));
    ASSERT_FALSE(running_ended);
    EXPECT_TRUE(running_ended.error().is_cancelled());
    ASSERT_TRUE(finished(waiting));
    const auto waiting_ended = d.wait(std::move(waiting));
    ASSERT_FALSE(waiting_ended);
    EXPECT_TRUE(waiting_ended.error().is_cancelled());

    EXPECT_EQ(count_of(session_log(), "Received task cancellation for unknown request ID"), 0u);
    EXPECT_EQ(text_of(d.wait(d.spawn(worker->execute(rig_request(4, "echo", "p1"))))), "p1");
}

TEST_F(ProcessTaskWorkers, KilledChildFailsItsRunWithCrashedAndItsWorkerUntilDropped) {
    start_executor();
    auto run = d.spawn(executor->execute(rig_request(1, "wait_cancel", "p1")));
    d.settle();
    const auto running = children();
    ASSERT_EQ(running.size(), 1u);
    const pid_t pid = *running.begin();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    const auto crashed = d.wait(std::move(run));
    ASSERT_FALSE(crashed);
    EXPECT_EQ(crashed.error(), task::TaskError::crashed());
    EXPECT_EQ(count_of(session_log(), "Process task worker crashed, affinity " + describe("wait_cancel", "p1")), 1u);

    const auto refused = execute(rig_request(2, "wait_cancel", "p1"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), task::TaskError::other("service_handle: [name=task_worker, pid=" + std::to_string(pid) +
                                                      "] service is already terminated"));
    EXPECT_EQ(count_of(session_log(), "Process task worker crashed"), 1u);

    // Once dropped, the scope gets a new child.
    d.advance(std::chrono::seconds(2));
    auto fresh = d.spawn(executor->execute(rig_request(3, "wait_cancel", "p1")));
    d.settle();
    const auto now = children();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(*now.begin(), pid);
    // Its run ends through the child, so nothing holds the worker after the test.
    EXPECT_TRUE(d.wait(d.spawn(executor->cancel(3))));
    const auto fresh_ended = d.wait(std::move(fresh));
    ASSERT_FALSE(fresh_ended);
    EXPECT_TRUE(fresh_ended.error().is_cancelled());
}

// A task stuck in a system call never reads its token: a second after its cancellation went
// out, the run ends as Cancelled and its child is ended, rather than holding the run (and a
// quit waiting for it) for as long as the call lasts. The dead worker is then dropped as a
// crashed one is.
TEST_F(ProcessTaskWorkers, ACancelledRunStuckInASystemCallEndsCancelledWithinTheBoundAndItsChildWithIt) {
    start_executor();
    auto stuck = d.spawn(executor->execute(rig_request(1, "stuck_read", "p1")));
    const pid_t pid = stuck_child();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(d.wait(d.spawn(executor->cancel(1))));
    d.settle();
    EXPECT_FALSE(stuck.is_finished());

    d.advance(actors::kCancelledRunBound);
    const bool ended = quenda::testing::eventually([&] {
        d.settle();
        return stuck.is_finished();
    }, std::chrono::seconds(30));
    if (!ended) {
        // Let go of the run, and of the child it is stuck in.
        stuck.abort();
        d.settle();
        ::kill(pid, SIGKILL);
        FAIL() << "the cancelled run never ended";
    }
    // Answered once the child has gone, reaped: what it held open (an import's unfinished
    // copy, whose lock keeps it from the sweep that follows the failure) has gone with it.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the run was answered before its child ended";
    const auto cancelled = d.wait(std::move(stuck));
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().is_cancelled()) << cancelled.error().debug();
    EXPECT_TRUE(quenda::testing::eventually([&] {
        d.settle();
        return !fs::exists("/proc/" + std::to_string(pid));
    })) << "the child was never reaped";
    const std::string log = session_log();
    EXPECT_EQ(count_of(log, "Ending task worker " + describe("stuck_read", "p1") +
                                ": its task 1 did not end within 500 ms of its cancellation"),
              1u);
    EXPECT_EQ(count_of(log, "Process task worker crashed"), 0u);

    d.advance(std::chrono::seconds(2));
    EXPECT_EQ(count_of(session_log(), "Dropping task worker after inactivity period " + describe("stuck_read", "p1")),
              1u);
}

// A kind whose own clean-up after a Cancel must finish (an export removing its unfinished
// file) keeps its worker however long the clean-up lasts: its run ends only through the child.
TEST_F(ProcessTaskWorkers, ACancelledRunOfAKindThatKeepsItsWorkerIsNotEndedByTheBound) {
    start_executor(&kept_rig_kind);
    auto stuck = d.spawn(executor->execute(rig_request(1, "stuck_read", "p1")));
    const pid_t pid = stuck_child();
    ASSERT_GT(pid, 0);
    cancel_past_its_bounds();
    d.settle();
    EXPECT_FALSE(stuck.is_finished());
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid))) << "the child was ended";
    EXPECT_EQ(count_of(session_log(), "did not end within 500 ms of its cancellation"), 0u);
    // Let go of it: the child's loss ends the run.
    ::kill(pid, SIGKILL);
    const auto ended = d.wait(std::move(stuck));
    EXPECT_FALSE(ended);
}

// The program's kinds table: a stalled Cancel of every kind ends its worker within the bound
// (what it left is cleared once the worker has gone).
template <std::size_t... Rows>
std::array<std::pair<std::string_view, task::TaskKindLookup>, sizeof...(Rows)> stall_rows(std::index_sequence<Rows...>) {
    return {std::pair{kStallRows[Rows], &rig_kind_as_row<Rows>}...};
}

TEST_F(ProcessTaskWorkers, TheKindsTableEndsTheStalledWorkerOfEveryKind) {
    for (const auto& [kind, lookup] : stall_rows(std::make_index_sequence<kStallRows.size()>())) {
        SCOPED_TRACE(kind);
        start_executor(lookup);
        auto stuck = d.spawn(executor->execute(rig_request(1, "stuck_read", "p1")));
        const pid_t pid = stuck_child();
        ASSERT_GT(pid, 0);
        const std::string ending = "Ending task worker " + describe("stuck_read", "p1") +
                                   ": its task 1 did not end within 500 ms of its cancellation";
        const std::size_t ended_before = count_of(session_log(), ending);
        cancel_past_its_bounds();
        d.settle();
        EXPECT_EQ(count_of(session_log(), ending), ended_before + 1);
        EXPECT_TRUE(quenda::testing::eventually([&] {
            d.settle();
            return stuck.is_finished() && !fs::exists("/proc/" + std::to_string(pid));
        })) << "the stalled worker was kept";
        // Let go of a kept one: the child's loss ends the run.
        if (!stuck.is_finished()) ::kill(pid, SIGKILL);
        (void)d.wait(std::move(stuck));
        end_workers();
    }
}

// What a stalled run left and something besides its ended worker still holds (a process the
// worker forked) is cleared again after each pause, until it is let go and no more then; held
// past the bound, it is left to its kind's next sweep with a warning, and no pass follows.
TEST_F(ProcessTaskWorkers, WhatAnEndedWorkerLeftHeldIsClearedAgainUntilLetGoAndNoLongerThanTheBound) {
    const std::string given_up = "What task 1 left is still held 61 s after its worker ended: it stays until its next sweep";
    for (const bool let_go : {true, false}) {
        SCOPED_TRACE(let_go ? "let go after two more passes" : "held for good");
        rig_leftovers_held = true;
        std::atomic<int> passes{0};
        std::atomic<bool> last_cleared{false};
        const actors::ScopedClearingWatch watched([&](bool cleared) {
            last_cleared = cleared;
            ++passes;
        });
        const std::size_t given_up_before = count_of(session_log(), given_up);
        start_executor(&clearing_rig_kind<&clear_rig_leftovers>);
        auto stuck = d.spawn(executor->execute(rig_request(1, "stuck_read", "p1")));
        ASSERT_GT(stuck_child(), 0);
        cancel_past_its_bounds();
        ASSERT_TRUE(quenda::testing::eventually([&] {
            d.settle();
            return stuck.is_finished() && passes.load() >= 1;
        })) << "nothing was cleared once the worker had gone";
        EXPECT_FALSE(last_cleared.load());
        // One pause on the clock at a time (none is longer): true once a pass followed.
        const auto passed_again = [&] {
            const int before = passes.load();
            return quenda::testing::eventually([&] {
                d.advance(actors::kClearAgainLongestPause);
                d.settle();
                return passes.load() > before;
            }, std::chrono::seconds(5));
        };
        if (let_go) {
            EXPECT_TRUE(passed_again()) << "not cleared again while held";
            EXPECT_TRUE(passed_again()) << "not cleared again while held";
            rig_leftovers_held = false;
            EXPECT_TRUE(passed_again()) << "not cleared again once let go";
            EXPECT_TRUE(last_cleared.load());
        } else {
            for (int pause = 0; pause < 100 && count_of(session_log(), given_up) == given_up_before; ++pause)
                ASSERT_TRUE(passed_again()) << "not cleared again while held, after " << pause << " pauses";
            EXPECT_EQ(count_of(session_log(), given_up), given_up_before + 1);
        }
        const int settled = passes.load();
        for (int pause = 0; pause < 40; ++pause) {
            d.advance(actors::kClearAgainLongestPause);
            d.settle();
        }
        EXPECT_EQ(passes.load(), settled) << "cleared again after the clearing ended";
        EXPECT_EQ(count_of(session_log(), given_up), given_up_before + (let_go ? 0 : 1));
        (void)d.wait(std::move(stuck));
        end_workers();
    }
}

// The quit waits for the clearings after the workers it ended: one is under way from its worker's
// end until its last pass, whether or not the worker has gone yet. The wait ends at its deadline
// with the folder of each clearing still under way then (its drive or what shares its files holds
// it), and once the last has ended, before that deadline.
TEST_F(ProcessTaskWorkers, TheQuitsWaitForTheClearingsEndsWithTheLastOrAtItsDeadlineNamingWhatIsLeft) {
    EXPECT_EQ(d.wait(d.spawn(actors::wait_for_clearings(d.clock.now()))), std::vector<fs::path>{})
        << "a clearing was under way before any worker was ended";
    rig_leftovers_held = true;
    std::atomic<int> passes{0};
    const actors::ScopedClearingWatch watched([&](bool) { ++passes; });
    start_executor(&clearing_rig_kind<&clear_rig_leftovers>);
    auto stuck = d.spawn(executor->execute(rig_request(1, "stuck_read", "p1")));
    ASSERT_GT(stuck_child(), 0);
    cancel_past_its_bounds();
    ASSERT_TRUE(quenda::testing::eventually([&] {
        d.settle();
        return stuck.is_finished() && passes.load() >= 1;
    })) << "nothing was cleared once the worker had gone";
    EXPECT_EQ(actors::clearings_under_way(), std::vector<fs::path>{rig_folder({})});

    // Held past the deadline: named.
    auto until_deadline = d.spawn(actors::wait_for_clearings(d.clock.now() + std::chrono::seconds(1)));
    d.settle();
    EXPECT_FALSE(until_deadline.is_finished()) << "the wait ended while a clearing was under way";
    d.advance(std::chrono::seconds(1));
    ASSERT_TRUE(quenda::testing::eventually([&] {
        d.settle();
        return until_deadline.is_finished();
    })) << "the wait went on past its deadline";
    EXPECT_EQ(d.wait(std::move(until_deadline)), std::vector<fs::path>{rig_folder({})});

    // Let go: the wait ends with the clearing, long before its deadline.
    auto until_cleared = d.spawn(actors::wait_for_clearings(d.clock.now() + std::chrono::hours(1)));
    d.settle();
    EXPECT_FALSE(until_cleared.is_finished());
    rig_leftovers_held = false;
    ASSERT_TRUE(quenda::testing::eventually([&] {
        d.advance(actors::kClearAgainLongestPause);
        return until_cleared.is_finished();
    }, std::chrono::seconds(10))) << "the wait did not end with the clearing";
    EXPECT_EQ(d.wait(std::move(until_cleared)), std::vector<fs::path>{});
    EXPECT_EQ(actors::clearings_under_way(), std::vector<fs::path>{});
    (void)d.wait(std::move(stuck));
    end_workers();
}

// The clear after an ended worker waits on its drive as a folder call does, on a thread of its
// own: while a drive holds it, the runtime that ended the worker goes on with its other runs.
TEST_F(ProcessTaskWorkers, AClearItsDriveHoldsHoldsNoThreadOfTheRuntime) {
    start_executor(&clearing_rig_kind<&clear_when_let_go>);
    auto stuck = d.spawn(executor->execute(rig_request(1, "stuck_read", "p1")));
    ASSERT_GT(stuck_child(), 0);
    cancel_past_its_bounds();
    const bool begun = quenda::testing::eventually([&] {
        d.settle();
        const std::lock_guard lock(held_clear.mutex);
        return held_clear.begun;
    });
    ASSERT_TRUE(begun) << "nothing was cleared once the worker had gone";
    // Another scope's run, on the same runtime, while the clear is held.
    EXPECT_EQ(text_of(execute(rig_request(2, "echo", "p2"))), "p2");
    {
        const std::lock_guard lock(held_clear.mutex);
        held_clear.let_go = true;
    }
    held_clear.changed.notify_all();
    (void)d.wait(std::move(stuck));
    end_workers();
    const std::lock_guard lock(held_clear.mutex);
    EXPECT_FALSE(held_clear.gave_up) << "the clear held the runtime's thread: nothing could let it go";
}

// A run that tells nothing for a folder call's bound where its kind says a drive holds it (an
// import's copy, an export's writes) fails at once naming that folder, its child ended and not
// waited for, and its worker takes nothing more. Where its kind does not bound it, it goes on
// however long it is untold, and only its Cancel ends it.
TEST_F(ProcessTaskWorkers, ARunThatTellsNothingWhereADriveHoldsItFailsNamingTheFolderAndLosesItsChild) {
    struct Row {
        std::string_view what;
        task::TaskKindLookup lookup;
        bool held;
    };
    const std::array<Row, 6> rows{Row{"bounded after its step", &bounded_rig_kind<&rig_held_after_step>, true},
                                  Row{"never bounded", &bounded_rig_kind<&rig_never_held>, false},
                                  Row{"a recovery copying", &bounded_rig_kind<&rig_held_as_row<0>>, true},
                                  Row{"a timeline's export writing its document", &bounded_rig_kind<&rig_held_as_row<1>>, true},
                                  Row{"a recordings' export encoding", &bounded_rig_kind<&rig_held_as_row<2>>, false},
                                  Row{"a transcription recognising", &bounded_rig_kind<&rig_held_as_row<3>>, false}};
    const std::string drive = "The drive did not answer: " + fs::temp_directory_path().string();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::size_t said_before = count_of(session_log(), "told nothing for 5 s: " + drive);
        const auto request = rig_request(1, "stuck_read", "p1");
        spawner = make_spawner(rig_options(row.lookup));
        auto spawned = d.wait(d.spawn(spawner->spawn(request)));
        ASSERT_TRUE(spawned) << spawned.error().detailed();
        const task::SharedTaskWorker worker = *spawned;
        auto stuck = d.spawn(worker->execute(request));
        const pid_t pid = stuck_child();
        ASSERT_GT(pid, 0);
        // Just short of the bound, nothing ends.
        d.advance(quenda::folder_calls::kAnswerBound - std::chrono::milliseconds(10));
        d.settle();
        EXPECT_FALSE(stuck.is_finished()) << "ended before the bound";
        for (int bound = 0; bound < 2; ++bound) {
            d.advance(quenda::folder_calls::kAnswerBound);
            d.settle();
        }
        if (!row.held) {
            EXPECT_FALSE(stuck.is_finished()) << "an untold run that is not bounded was ended";
            EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid))) << "the child of a run not bounded was ended";
            EXPECT_TRUE(worker->accepts(*rig_request(2, "stuck_read", "p1")));
            EXPECT_TRUE(d.wait(d.spawn(worker->cancel(1))));
            for (int bound = 0; bound < 2; ++bound) {
                d.advance(actors::kCancelledRunBound);
                d.settle();
            }
            const auto cancelled = d.wait(std::move(stuck));
            ASSERT_FALSE(cancelled);
            EXPECT_TRUE(cancelled.error().is_cancelled()) << cancelled.error().debug();
            end_workers();
            continue;
        }
        if (!stuck.is_finished()) {
            // Let go of the run, and of the child it is stuck in.
            stuck.abort();
            d.settle();
            ::kill(pid, SIGKILL);
            FAIL() << "the held run was not ended at its bound";
        }
        const auto failed = d.wait(std::move(stuck));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), task::TaskError::other(drive));
        EXPECT_EQ(count_of(session_log(), "told nothing for 5 s: " + drive), said_before + 1);
        EXPECT_EQ(count_of(session_log(), "Process task worker crashed"), 0u);
        // Its scope's next run goes to a child of its own.
        EXPECT_FALSE(worker->accepts(*rig_request(2, "stuck_read", "p1"))) << "the ended worker takes more runs";
        EXPECT_TRUE(quenda::testing::eventually([&] {
            d.settle();
            return !fs::exists("/proc/" + std::to_string(pid));
        })) << "the held child was not ended";
        end_workers();
    }
}

// Four runs of one priority class, which has one worker, and two of another: the first, about a
// folder whose drive then holds its look, fails "The drive did not answer: <folder>" at its
// look's bound; the two queued behind it about that folder fail with it at once, never given a
// worker; the run of the other class about that folder, whose own look is not due yet, is ended
// with them, as is a run of another kind that leaves its work in that folder, but not the one of
// that class about it that told its progress within the bound; and the queued run about a
// working folder starts at once and answers, the clock not moved again.
TEST_F(ProcessTaskWorkers, RunsAboutAFolderFoundHeldFailAtOnceAndARunAboutAWorkingFolderGoesOn) {
    quenda::testing::TempDir dir;
    const fs::path held = dir.path() / "held";
    const fs::path working = dir.path() / "working";
    fs::create_directories(held);
    fs::create_directories(working);
    HeldLooks looks;
    looks.folder = held;
    const actors::ScopedReadingLook seam([&looks](const fs::path& file) { looks.look(file); });
    const auto request = [](task::TaskRequestId id, std::string kind, const fs::path& file, task::TaskPriority priority) {
        auto r = std::make_shared<task::TaskRequest>(*rig_request(id, std::move(kind), file.string()));
        r->profile = task::TaskProfile::CPUBound;
        r->priority = priority;
        return task::SharedTaskRequest(std::move(r));
    };
    // Four processors: one worker for the low class, two for the normal one.
    start_executor(&reading_rig_kind);
    auto first = d.spawn(executor->execute(request(1, "stuck_read", held / "a.mp4", task::TaskPriority::Low)));
    ASSERT_EQ(d.wait(d.spawn(read_updates(&*update_queue, 1))).size(), 1u) << "the first run never ran";
    // A run that reads no file of the folder but leaves its work there, as an export does in its
    // destination, and that tells nothing more.
    auto leaving = std::make_shared<task::TaskRequest>(*rig_request(7, "cancel_cleanup", (held / "g.mov").string()));
    leaving->priority = task::TaskPriority::High;
    auto leaver = d.spawn(executor->execute(task::SharedTaskRequest(std::move(leaving))));
    ASSERT_EQ(d.wait(d.spawn(read_updates(&*update_queue, 1))).size(), 1u) << "the leaving run never ran";
    auto second = d.spawn(executor->execute(request(2, "stuck_read", held / "b.mp4", task::TaskPriority::Low)));
    auto third = d.spawn(executor->execute(request(3, "echo", held / "c.mp4", task::TaskPriority::Low)));
    auto beside = d.spawn(executor->execute(request(4, "echo", working / "d.mp4", task::TaskPriority::Low)));
    d.settle();
    EXPECT_FALSE(beside.is_finished()) << "the class's one worker was not taken";
    // The first run's look is due, and its drive holds it.
    d.advance(quenda::folder_calls::kAnswerBound);
    ASSERT_TRUE(quenda::testing::eventually([&] {
        d.settle();
        return looks.held_now() == 1;
    })) << "the first run's file was never looked at";
    d.advance(std::chrono::seconds(1));
    auto other_class = d.spawn(executor->execute(request(5, "wait_cancel", held / "e.mp4", task::TaskPriority::Normal)));
    ASSERT_TRUE(quenda::testing::eventually([&] {
        d.settle();
        return count_of(session_log(), "Received task request: [kind=wait_cancel, id=5,") == 1;
    })) << "the other class's run never ran";
    // A run of that class about the held folder that has told its progress within the bound
    // moves on: its drive answers it, whatever the first run's look found.
    auto telling = d.spawn(executor->execute(request(6, "stuck_read", held / "f.mp4", task::TaskPriority::Normal)));
    ASSERT_EQ(d.wait(d.spawn(read_updates(&*update_queue, 1))).size(), 1u) << "the telling run never told";
    // The look runs out its bound: from here the clock stays.
    d.advance(quenda::folder_calls::kAnswerBound - std::chrono::seconds(1));
    const bool over = quenda::testing::eventually(
        [&] {
            d.settle();
            return first.is_finished() && second.is_finished() && third.is_finished() && beside.is_finished() &&
                   other_class.is_finished() && leaver.is_finished();
        },
        std::chrono::seconds(20));
    const std::string log = session_log();
    looks.release();
    if (!over) {
        for (auto* run : {&first, &second, &third, &beside, &other_class, &telling, &leaver})
            if (!run->is_finished()) run->abort();
        d.settle();
        for (const pid_t pid : children()) ::kill(pid, SIGKILL);
        FAIL() << "the runs about the held folder waited for their own bounds, and the working folder's behind them";
    }
    const task::TaskError drive = task::TaskError::other("The drive did not answer: " + held.string());
    for (auto* run : {&first, &second, &third, &other_class, &leaver}) {
        const task::TaskOutcome failed = d.wait(std::move(*run));
        ASSERT_FALSE(failed) << text_of(failed);
        EXPECT_EQ(failed.error(), drive);
    }
    EXPECT_EQ(text_of(d.wait(std::move(beside))), (working / "d.mp4").string());
    d.settle();
    EXPECT_FALSE(telling.is_finished()) << "a run that told its progress within the bound was ended";
    telling.abort();
    d.settle();
    for (const pid_t pid : children()) ::kill(pid, SIGKILL);
    for (const char* queued : {"b.mp4", "c.mp4"}) {
        const std::string kind = queued[0] == 'b' ? "stuck_read" : "echo";
        EXPECT_EQ(count_of(log, "Spawning process task worker: " + describe(kind, (held / queued).string())), 0u)
            << queued << " was given a worker";
    }
    EXPECT_EQ(count_of(log, "Process task worker crashed"), 0u);
    EXPECT_TRUE(quenda::testing::eventually([] { return quenda::folder_calls::unanswered_folders() == 0; }))
        << "the held look never gave its folder back";
    end_workers();
}

// A run that tells nothing, looked at by a call that reads its file: a file removed while that
// look is under way is the run's own failure to tell, not its drive's, and a run that told its
// progress while the look was held past its bound has moved on. Neither is ended, bound after
// bound, until its Cancel.
TEST_F(ProcessTaskWorkers, ARunIsNotEndedForALookAtAFileRemovedMeanwhileOrWhileItToldItsProgress) {
    enum class Meanwhile { Removed, Told, Nothing };
    struct Row {
        std::string_view what;
        std::string kind;
        // What happens in the look: the file goes; or the run tells and the look is held; or
        // nothing, the look answered.
        Meanwhile meanwhile;
    };
    const std::array<Row, 3> rows{Row{"its file removed", "stuck_read", Meanwhile::Removed},
                                  Row{"its progress told", "tells_when_asked", Meanwhile::Told},
                                  Row{"a slow decode busy reading nothing", "spins", Meanwhile::Nothing}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        quenda::testing::TempDir dir;
        const fs::path file = dir.path() / "take.mp4";
        std::ofstream(file) << "media";
        HeldLooks looks;
        looks.folder = dir.path();
        looks.meanwhile = [&row](const fs::path& looked) {
            if (row.meanwhile == Meanwhile::Removed) {
                fs::remove(looked);
            } else if (row.meanwhile == Meanwhile::Told) {
                std::ofstream(looked.string() + ".tell") << "told";
            }
        };
        const bool told = row.meanwhile == Meanwhile::Told;
        if (!told) looks.release();
        const actors::ScopedReadingLook seam([&looks](const fs::path& looked) { looks.look(looked); });
        const auto request = rig_request(1, row.kind, file.string());
        spawner = make_spawner(rig_options(&reading_rig_kind));
        auto spawned = d.wait(d.spawn(spawner->spawn(request)));
        ASSERT_TRUE(spawned) << spawned.error().detailed();
        task::SharedTaskWorker worker = *spawned;
        auto run = d.spawn(worker->execute(request));
        const pid_t pid = stuck_child();
        ASSERT_GT(pid, 0);
        d.advance(quenda::folder_calls::kAnswerBound);
        ASSERT_TRUE(quenda::testing::eventually([&] {
            d.settle();
            return looks.held_now() == 1;
        })) << "the file was never looked at";
        if (told) {
            // Its second step, told once it saw the look: the first came as it started.
            ASSERT_TRUE(d.wait(d.spawn(told_step(&*update_queue, 2)))) << "the run never told its progress";
            // The look held past its bound: its folder does not answer.
            d.advance(quenda::folder_calls::kAnswerBound);
            ASSERT_TRUE(quenda::testing::eventually([&] {
                d.settle();
                return quenda::folder_calls::unanswered_folders() == 1;
            })) << "the held look did not run out its bound";
            d.settle();
            EXPECT_FALSE(run.is_finished()) << "a run that told its progress during its look was ended";
            looks.release();
            ASSERT_TRUE(quenda::testing::eventually([] { return quenda::folder_calls::unanswered_folders() == 0; }))
                << "the held look never gave its folder back";
        }
        for (int bound = 0; bound < 3; ++bound) {
            // The clock moves only once no look is under way: a look it overtook would run out its
            // bound on the clock alone, whatever its drive.
            ASSERT_TRUE(quenda::testing::eventually([&] {
                d.settle();
                return quenda::folder_calls::calls_under_way() == 0;
            })) << "a look never ended";
            d.advance(quenda::folder_calls::kAnswerBound);
            d.settle();
            if (!told) {
                ASSERT_TRUE(quenda::testing::eventually([&] {
                    d.settle();
                    return looks.held_now() >= bound + 2;
                })) << "the file was not looked at again";
            }
        }
        EXPECT_FALSE(run.is_finished()) << "the run was ended for its look";
        EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid))) << "the run's child was ended";
        EXPECT_EQ(count_of(session_log(), "The drive did not answer"), 0u);
        EXPECT_TRUE(d.wait(d.spawn(worker->cancel(1))));
        for (int bound = 0; bound < 2; ++bound) {
            d.advance(actors::kCancelledRunBound);
            d.settle();
        }
        const task::TaskOutcome cancelled = d.wait(std::move(run));
        ASSERT_FALSE(cancelled);
        EXPECT_TRUE(cancelled.error().is_cancelled()) << cancelled.error().debug();
        // A run that heeds its Cancel keeps its worker: let go of it.
        worker.reset();
        ::kill(pid, SIGKILL);
        end_workers();
    }
}

// A drive that answers the main's look at a run's file while it holds the worker's own read of
// it (here the tests' pass-through drive holding the reads of every process but this one): the
// run, which tells nothing, fails "The drive did not answer: <folder>" a bound after a look finds
// its worker in that read, its worker ended; the run queued behind it in its class about that
// folder fails at once, never given a worker, and so does a running run of another class about
// it; the run queued about a working folder starts and answers, the clock not moved again.
TEST_F(ProcessTaskWorkers, ARunWhoseDriveHoldsItsWorkersReadButAnswersTheLookFailsAndItsFoldersRunsWithIt) {
    quenda::testing::TempDir dir;
    fs::create_directories(dir.path() / "under" / "held");
    const fs::path working = dir.path() / "working";
    fs::create_directories(working);
    for (const char* name : {"a.mp4", "b.mp4", "e.mp4"}) {
        std::ofstream media(dir.path() / "under" / "held" / name, std::ios::binary);
        media << std::string(std::size_t{4} << 20, 'm');
    }
    using quenda::testing::FuseMount;
    auto mounted = FuseMount::mount(FuseMount::Kind::Passthrough, dir.path() / "under", dir.path() / "drive");
    if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
    FuseMount& drive = std::get<FuseMount>(mounted);
    const fs::path held = drive / "held";
    drive.hold_only(FuseMount::kHoldsReadsOfOthers);
    std::atomic<int> looks{0};
    const actors::ScopedReadingLook seam([&looks, &held](const fs::path& file) {
        if (quenda::folder_calls::lies_in(file, held / "a.mp4")) ++looks;
    });
    const auto request = [](task::TaskRequestId id, std::string kind, const fs::path& file, task::TaskPriority priority) {
        auto r = std::make_shared<task::TaskRequest>(*rig_request(id, std::move(kind), file.string()));
        r->profile = task::TaskProfile::CPUBound;
        r->priority = priority;
        return task::SharedTaskRequest(std::move(r));
    };
    // Four processors: one worker for the low class, two for the normal one.
    start_executor(&reading_rig_kind);
    auto first = d.spawn(executor->execute(request(1, "held_read", held / "a.mp4", task::TaskPriority::Low)));
    ASSERT_EQ(d.wait(d.spawn(read_updates(&*update_queue, 1))).size(), 1u) << "the first run never ran";
    ASSERT_TRUE(quenda::testing::eventually([&] { return drive.calls_held() >= 1; })) << "the worker's read was not held";
    auto queued = d.spawn(executor->execute(request(2, "echo", held / "b.mp4", task::TaskPriority::Low)));
    auto beside = d.spawn(executor->execute(request(3, "echo", working / "d.mp4", task::TaskPriority::Low)));
    auto other_class = d.spawn(executor->execute(request(4, "wait_cancel", held / "e.mp4", task::TaskPriority::Normal)));
    ASSERT_TRUE(quenda::testing::eventually([&] {
        d.settle();
        return count_of(session_log(), "Received task request: [kind=wait_cancel, id=4,") == 1;
    })) << "the other class's run never ran";
    // The first look answers and finds the worker in its read; the second, a bound later, finds
    // it there still: from here the clock stays.
    for (int bound = 0; bound < 2; ++bound) {
        d.advance(quenda::folder_calls::kAnswerBound);
        ASSERT_TRUE(quenda::testing::eventually([&] {
            d.settle();
            return looks.load() == bound + 1 && quenda::folder_calls::calls_under_way() == 0;
        })) << "the held run's file was not looked at, or its look was not answered";
        d.settle();
    }
    const bool over = quenda::testing::eventually(
        [&] {
            d.settle();
            return first.is_finished() && queued.is_finished() && beside.is_finished() && other_class.is_finished();
        },
        std::chrono::seconds(20));
    const std::string log = session_log();
    if (!over) {
        for (auto* run : {&first, &queued, &beside, &other_class})
            if (!run->is_finished()) run->abort();
        d.settle();
        drive.hold_only(0);
        mounted.emplace<std::string>();
        for (const pid_t pid : children()) ::kill(pid, SIGKILL);
        FAIL() << "the run its drive holds kept its worker, and the working folder's run waited behind it";
    }
    const task::TaskError not_answered = task::TaskError::other("The drive did not answer: " + held.string());
    for (auto* run : {&first, &queued, &other_class}) {
        const task::TaskOutcome failed = d.wait(std::move(*run));
        ASSERT_FALSE(failed) << text_of(failed);
        EXPECT_EQ(failed.error(), not_answered);
    }
    EXPECT_EQ(text_of(d.wait(std::move(beside))), (working / "d.mp4").string());
    EXPECT_EQ(count_of(log, "its worker held in a read of its file: The drive did not answer: " + held.string()), 1u);
    EXPECT_EQ(count_of(log, "Spawning process task worker: " + describe("echo", (held / "b.mp4").string())), 0u)
        << "the queued run about the held folder was given a worker";
    EXPECT_EQ(count_of(log, "Process task worker crashed"), 0u);
    // The drive answers what it held and goes (it is a child of this test too): the ended
    // worker goes, and its folder with it.
    drive.hold_only(0);
    mounted.emplace<std::string>();
    end_workers();
    const auto again = std::make_shared<task::TaskRequest>(*rig_request(5, "echo", (held / "b.mp4").string()));
    EXPECT_FALSE(actors::refused_for_held_drive(&reading_rig_kind, *again))
        << "the folder stayed held once the worker had gone";
}

TEST_F(ProcessTaskWorkers, TheResultOfAnAbandonedRunEndsTheLoopAndTheWaitingRunCrashes) {
    // The first run's 40 updates fill the update queue, which nobody reads yet, so its result
    // comes only after the second run waits.
    const auto worker = spawn_worker(rig_request(1, "updates", "p1", 40));
    const pid_t pid = *children().begin();
    auto abandoned = d.spawn(worker->execute(rig_request(1, "updates", "p1", 40)));
    d.settle();
    EXPECT_EQ(active(worker), std::vector<task::TaskRequestId>{1});
    abandoned.abort();
    d.settle();
    auto waiting = d.spawn(worker->execute(rig_request(2, "wait_cancel", "p1")));
    d.settle();
    EXPECT_EQ(active(worker), std::vector<task::TaskRequestId>{2});

    const auto relayed = d.wait(d.spawn(read_updates(&*update_queue, 40)));
    ASSERT_EQ(relayed.size(), 40u);
    for (std::size_t i = 0; i < relayed.size(); ++i) {
        EXPECT_EQ(relayed[i].first, 1u);
        EXPECT_EQ(relayed[i].second.get_if<RigTaskUpdate>()->step, i + 1);
    }
    const auto outcome = d.wait(std::move(waiting));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), task::TaskError::crashed());
    const std::string log = session_log();
    EXPECT_EQ(count_of(log, "Failed to handle task worker message: Failed to send task result: 1"), 1u);
    EXPECT_EQ(count_of(log, "Process task worker crashed"), 0u);
    // The child is ended through its handle.
    d.runtime.block_on(process_end(pid));
}

TEST_F(ProcessTaskWorkers, AResultForAnIdNeverSentIsWarnedAboutOnceAndChangesNothing) {
    const quenda::testing::ScopedEnv stray(kStrayVariable, "1");
    const auto worker = spawn_worker(rig_request(1, "echo", "p1"));
    EXPECT_EQ(text_of(d.wait(d.spawn(worker->execute(rig_request(1, "echo", "p1"))))), "p1");
    EXPECT_EQ(text_of(d.wait(d.spawn(worker->execute(rig_request(2, "echo", "p1"))))), "p1");
    const std::string log = session_log();
    EXPECT_EQ(count_of(log, "Received task result for unknown request ID: 1001"), 1u);
    EXPECT_EQ(count_of(log, "Received task result for unknown request ID: 1002"), 1u);
    EXPECT_EQ(count_of(log, "Failed to handle task worker message"), 0u);
}

TEST_F(ProcessTaskWorkers, ADirectSpawnOfAKindOutsideTheRegistryFails) {
    spawner = make_spawner(rig_options());
    const auto spawned = d.wait(d.spawn(spawner->spawn(rig_request(1, "nope", "p1"))));
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().message(), "Task not found for kind: nope");
    EXPECT_TRUE(children().empty());
    EXPECT_FALSE(actors::WorkerKindFilter(&rig_kind).can_execute(*rig_request(1, "nope", "p1")));
    EXPECT_TRUE(actors::WorkerKindFilter(&rig_kind).can_execute(*rig_request(1, "echo", "p1")));
    // The product's registry does not hold the rig's kinds.
    auto product = make_spawner({});
    const auto refused = d.wait(d.spawn(product->spawn(rig_request(2, "echo", "p1"))));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Task not found for kind: echo");
}

// The task actor over process workers of the rig's kinds.
struct ActorRig {
    std::optional<actors::TaskActorHandle> handle;
    std::optional<rt::mpsc::Receiver<quenda::store::GenericCommand>> commands;
};

TEST_F(ProcessTaskWorkers, ProgressReachesASubscriberThroughTheTaskActorInOrder) {
    ActorRig rig;
    auto [tx, rx] = rt::mpsc::channel<quenda::store::GenericCommand>(10000);
    rig.commands.emplace(std::move(rx));
    const ipc::IpcManagerHandle ipc = *manager;
    d.call([&] {
        rig.handle = actors::init_task_actor(
            [ipc](actors::TaskUpdateSender u) -> task::SharedTaskWorkerSpawner {
                return std::make_shared<actors::ProcessTaskWorkerSpawner>(
                    ipc, std::move(u), actors::ProcessTaskWorkerOptions{&rig_kind, self()});
            },
            std::make_shared<task::testing::MemoryCache>(), std::move(tx), actors::TaskKindTables{&rig_kind, &rig_kind});
    });
    const auto created = d.wait(
        d.spawn(rig.handle->create_request("updates", task::TaskArgs(RigTaskArgs{"p1", 12}), task::TaskPriority::Normal)));
    ASSERT_TRUE(created) << created.error().message();
    const task::SharedTaskRequest request = *created;
    auto receiver = d.wait(d.spawn(rig.handle->subscribe_task_updates(request->id)));
    // Through the manager, the executor, the worker and the actor's forwarder; the actor's
    // own execute would also close the broadcast at its end (below).
    const auto outcome = d.wait(d.spawn(rig.handle->manager.execute(request)));
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->get_if<RigTaskResult>()->text, "p1");
    // The outcome can come while the forwarder still holds the last updates: they are waited for.
    const auto steps = d.wait(d.spawn(read_steps(&receiver, 12)));
    EXPECT_EQ(steps, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(receiver.try_recv(), std::unexpected(rt::broadcast::TryRecvError{rt::broadcast::TryRecvError::Kind::Empty}));

    // Through the actor's execute, which ends the broadcast: every update reaches the
    // subscriber before it closes, in order. As many as the broadcast holds: it is read only
    // once the execution has ended.
    constexpr std::uint64_t kSteps = actors::kTaskUpdateBroadcastCapacity;
    const auto listed = d.wait(d.spawn(
        rig.handle->create_request("updates", task::TaskArgs(RigTaskArgs{"p1", kSteps}), task::TaskPriority::Normal)));
    ASSERT_TRUE(listed);
    auto listener = d.wait(d.spawn(rig.handle->subscribe_task_updates((*listed)->id)));
    const auto ended = d.wait(d.spawn(rig.handle->execute(*listed)));
    ASSERT_TRUE(ended) << ended.error().message();
    std::vector<std::uint64_t> heard;
    for (auto update = listener.try_recv(); update; update = listener.try_recv())
        heard.push_back(update->get_if<RigTaskUpdate>()->step);
    std::vector<std::uint64_t> all(kSteps);
    std::iota(all.begin(), all.end(), 1);
    EXPECT_EQ(heard, all);
    EXPECT_EQ(listener.try_recv(), std::unexpected(rt::broadcast::TryRecvError{rt::broadcast::TryRecvError::Kind::Closed}));

    // Nobody subscribed to this one: its updates pass and are dropped.
    const auto unheard = d.wait(
        d.spawn(rig.handle->create_request("updates", task::TaskArgs(RigTaskArgs{"p1", 5}), task::TaskPriority::Normal)));
    ASSERT_TRUE(unheard);
    const auto second = d.wait(d.spawn(rig.handle->execute(*unheard)));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(pids_logging("Received task request: [kind=updates, id=" + std::to_string((*unheard)->id) + ","),
              pids_logging("Received task request: [kind=updates, id=" + std::to_string(request->id) + ","));
    rig.handle.reset();
    d.settle();
}

TEST_F(ProcessTaskWorkers, TheRealExecutableRunsARequestThroughTheTaskActor) {
    quenda::tasks::register_task_types();
    quenda::testing::TempDir dir;
    auto [tx, rx] = rt::mpsc::channel<quenda::store::GenericCommand>(10000);
    std::optional<actors::TaskActorHandle> handle =
        quenda::testing::real_executable_task_actor(d, *manager, std::move(tx));
    const auto created = d.wait(d.spawn(
        handle->create_request(quenda::store::ReadDiskStatsTaskArgs{{dir.path()}}, task::TaskPriority::Normal)));
    ASSERT_TRUE(created) << created.error().message();
    const auto outcome = d.wait(d.spawn(handle->execute(*created)));
    if (outcome) {
        EXPECT_NE(outcome->get_if<quenda::store::DiskStatsTaskResult>(), nullptr);
    } else {
        EXPECT_NE(outcome.error().message().find("task body not built yet: read_disk_stats"), std::string::npos)
            << outcome.error().message();
    }
    const std::string log = session_log();
    EXPECT_NE(log.find("Spawning process task worker: [Process ({\"read_disk_stats\": \"true\"})]"), std::string::npos);
    handle.reset();
    d.settle();
}

// ------------------------------------------------------------------ the stray-result child

struct StrayTaskWorker {
    rt::Task<base::Status> run(task::TaskWorkerArgs /*args*/, svc::ServiceConnection<svc::TaskWorkerKind> connection,
                               rt::CancellationToken termination) {
        auto stopping = termination.cancelled();
        for (;;) {
            auto next = connection.receive();
            auto event = co_await rt::select(stopping, next);
            if (event.index() == 0) co_return base::Status{};
            auto& message = std::get<1>(event);
            if (!message) co_return base::Status{};
            const auto* request = std::get_if<task::TaskRequest>(&message->value);
            if (request == nullptr) continue;
            const auto* args = request->args.get_if<RigTaskArgs>();
            const std::string text = args != nullptr ? args->text : "";
            for (const auto& [id, answer] : {std::pair{request->id + kStrayOffset, std::string("stray")},
                                             std::pair{request->id, text}}) {
                const task::TaskWorkerServiceMessage result{task::TaskWorkerServiceMessage::TaskResult{
                    id, task::TaskOutcome(std::in_place, task::TaskResult(RigTaskResult{answer}))}};
                auto send = connection.send(result);
                if (auto sent = co_await std::move(send); !sent) co_return sent;
            }
        }
    }
};

int run_stray_child(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) != "service") return -1;
    std::string name;
    std::string port;
    for (int i = 2; i + 1 < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--service") name = argv[++i];
        else if (word == "--ipc") port = argv[++i];
    }
    service_rig::register_rig_types();
    quenda::log::LoggerConfig config;
    config.level = quenda::log::LevelFilter::Debug;
    config.name = name;
    if (const char* dir = std::getenv("QUENDA_TEST_LOG_DIR")) config.log_dir = dir;
    (void)quenda::log::Logger::init_slave(std::move(config));
    namespace proc = quenda::process::service;
    static const proc::ServiceEntry table[] = {proc::service_entry<svc::TaskWorkerKind, StrayTaskWorker>};
    const bool success = proc::run_service_process(name, port, false, table);
    quenda::log::flush();
    return success ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv(kStrayVariable) != nullptr) {
        if (const int status = run_stray_child(argc, argv); status >= 0) return status;
    }
    if (const int status = service_rig::run_child(argc, argv); status >= 0) return status;
    return service_rig::run_test_parent(argc, argv, "process-task-workers-test", log_root);
}
