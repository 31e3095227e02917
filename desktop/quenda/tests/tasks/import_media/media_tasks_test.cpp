// The media task bodies (import, thumbnails, waveforms, repair of recordings) each run in a
// real task-worker child (the quenda executable) through the task actor, on media made with
// the ffmpeg command line.

#include "ipc/manager.hpp"
#include <quenda/app_testing/media_helpers.hpp>
#include "process/main/runtime/actors/task/executor.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"
#include <quenda/app_testing/child_processes.hpp>
#include <quenda/app_testing/scripted.hpp>
#include "tasks/import_media/import_media.hpp"
#include "tasks/kinds.hpp"
#include "tasks/recover_media/recover_media.hpp"
#include <quenda/app_testing/test_parent.hpp>

#include <quenda/media_testing/fixtures.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/fuse_mount.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/thumbnail/image.hpp>
#include <quenda/thumbnail/thumbnail.hpp>
#include <quenda/store/model/tasks.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace base = quenda::base;
namespace rt = quenda::rt;
namespace ipc = quenda::ipc;
namespace store = quenda::store;
namespace qtask = quenda::task;
namespace actors = quenda::process::main::runtime::actors::task;
using qtask::testing::Driver;
using quenda::media_testing::MediaFixtures;
using quenda::testing::children;
using quenda::media_testing_helpers::listing;
using quenda::media_testing_helpers::read_all;
using quenda::testing::process_end;

rt::Task<std::optional<qtask::TaskUpdate>> next_update(actors::TaskUpdateReceiver* updates) {
    auto receiving = updates->recv();
    auto next = co_await std::move(receiving);
    if (!next) co_return std::nullopt;
    co_return std::move(*next);
}

float import_percentage(const qtask::TaskUpdate& update) {
    const auto* typed = update.get_if<store::ImportMediaTaskUpdate>();
    if (typed == nullptr) return -1;
    return std::get<store::ImportMediaTaskUpdate::Progress>(typed->value).percentage;
}

// The run's failure text (TaskError Other), or a note why there is none.
std::string failure(const qtask::TaskExecution& outcome) {
    if (outcome) return "succeeded";
    const auto* error = outcome.error().task_error();
    if (error == nullptr || error->other_message() == nullptr) return "not Other: " + outcome.error().message();
    return *error->other_message();
}

struct Finished {
    qtask::TaskExecution outcome;
    std::vector<qtask::TaskUpdate> updates;
};

// Stands beside a run that might wait in the open of the FIFO `fifo`, which nothing else ever
// writes: should the run not be over by the wait limit, the test fails with `what`, and the
// FIFO is opened for writing and closed again until the run is over, letting its reader go.
class FifoRelease {
public:
    FifoRelease(fs::path fifo, std::string what) : fifo_(std::move(fifo)), what_(std::move(what)) {}
    FifoRelease(const FifoRelease&) = delete;
    FifoRelease& operator=(const FifoRelease&) = delete;
    ~FifoRelease() {
        done_ = true;
        thread_.join();
    }

private:
    void watch() {
        if (quenda::testing::eventually([this] { return done_.load(); })) return;
        ADD_FAILURE() << what_;
        while (!done_) {
            const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    fs::path fifo_;
    std::string what_;
    std::atomic<bool> done_{false};
    std::thread thread_{[this] { watch(); }};
};

// The two files hold the same bytes.
bool same_bytes(const fs::path& a, const fs::path& b) {
    std::ifstream one(a, std::ios::binary);
    std::ifstream two(b, std::ios::binary);
    std::vector<char> x(std::size_t{1} << 20);
    std::vector<char> y(x.size());
    while (one && two) {
        one.read(x.data(), static_cast<std::streamsize>(x.size()));
        two.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (one.gcount() != two.gcount() || !std::equal(x.begin(), x.begin() + one.gcount(), y.begin())) return false;
    }
    return one.eof() && two.eof();
}

// A short video followed by a long sparse tail (the container's index comes before it): a copy
// that lasts.
fs::path long_source(MediaFixtures& media, const fs::path& dir, std::uintmax_t size) {
    const fs::path source = dir / "big.mp4";
    fs::copy_file(media.h264("mp4", {.width = 64, .height = 48, .seconds = 0.2}, false), source);
    fs::resize_file(source, size);
    return source;
}

class MediaTasks : public ::testing::Test {
protected:
    static void SetUpTestSuite() { quenda::tasks::register_task_types(); }

    void SetUp() override {
        workers.start(d);
        handle = &*workers.handle;
    }
    void TearDown() override { workers.stop(d); }

    template <class Args>
    qtask::SharedTaskRequest request(Args args) {
        auto created = d.wait(d.spawn(handle->create_request(std::move(args), qtask::TaskPriority::Normal)));
        if (!created) base::fatal(created.error().message());
        return *created;
    }
    // Runs the request to its end and takes every update it sent.
    template <class Args>
    Finished run(Args args) {
        const auto r = request(std::move(args));
        auto updates = d.wait(d.spawn(handle->subscribe_task_updates(r->id)));
        Finished out{d.wait(d.spawn(handle->execute(r))), {}};
        for (auto u = d.wait(d.spawn(next_update(&updates))); u; u = d.wait(d.spawn(next_update(&updates))))
            out.updates.push_back(std::move(*u));
        return out;
    }
    template <class Result>
    static const Result& result(const Finished& r) {
        if (!r.outcome) base::fatal("the run failed: " + r.outcome.error().message());
        const Result* typed = r.outcome->get_if<Result>();
        if (typed == nullptr) base::fatal("a result of another type");
        return *typed;
    }
    store::ImportMediaTaskArgs import_args(fs::path source) const { return {"p", std::move(source), target}; }

    MediaFixtures media;
    quenda::testing::TempDir project;
    fs::path target = project / "imported";
    Driver d;
    quenda::testing::RealTaskWorkers workers;
    actors::TaskActorHandle* handle = nullptr;
};

// ------------------------------------------------------------------ import

TEST_F(MediaTasks, ImportsAVideoWithItsTracksDurationAndStatisticsAndProgressFromZeroUpwards) {
    const fs::path source = media.h264("mp4", {.width = 160, .height = 120, .seconds = 1.0});
    const Finished r = run(import_args(source));
    const auto& imported = result<store::ImportMediaTaskResult>(r);
    EXPECT_EQ(imported.imported_path, target);
    EXPECT_EQ(imported.tracks, (std::vector<store::MediaTrack>{store::MediaTrack::Video, store::MediaTrack::Audio}));
    ASSERT_TRUE(imported.duration);
    EXPECT_NEAR(*imported.duration, std::stod(quenda::media_testing::probe_format_entry(source, "duration")), 0.05);
    ASSERT_TRUE(imported.audio_stats);
    EXPECT_GT(imported.audio_stats->max_peak, 0.1);
    EXPECT_EQ(read_all(target), read_all(source));
    // The copy took the target's name: nothing else of it is left.
    EXPECT_EQ(listing(project.path()), std::vector<std::string>{"imported"});

    std::vector<float> progress;
    for (const auto& u : r.updates) progress.push_back(import_percentage(u));
    // The measure's own, between 10 and 20, only where it took more than its interval.
    std::erase_if(progress, [](float p) { return p > 10.0f && p < 20.0f; });
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(std::vector<float>(progress.begin(), progress.begin() + 3), (std::vector<float>{0, 10, 20}));
    for (std::size_t i = 3; i < progress.size(); ++i) {
        EXPECT_GE(progress[i], progress[i - 1]) << i;
        EXPECT_LE(progress[i], 100.0f) << i;
    }
}

TEST_F(MediaTasks, ImportsAudioOnlyMp4AndPicturesByTheirTracks) {
    struct Case {
        const char* name;
        fs::path source;
        std::vector<store::MediaTrack> tracks;
        bool timed;
    };
    const fs::path audio = media.make("voice.mp4", {"-f", "lavfi", "-i", "sine=frequency=300:duration=1", "-c:a", "aac"});
    const fs::path clip_mov = project / "CLIP.MOV";
    fs::copy_file(media.h264("mov", {.width = 160, .height = 120, .seconds = 0.5}, false), clip_mov);
    // The user chose a link: what it leads to is imported.
    const fs::path link = project / "chosen.mp4";
    fs::create_symlink(audio, link);
    const std::vector<Case> cases{
        {"audio-only mp4", audio, {store::MediaTrack::Audio}, true},
        {"link to an audio-only mp4", link, {store::MediaTrack::Audio}, true},
        {"upper-case MOV", clip_mov, {store::MediaTrack::Video}, true},
        {"png", media.image("png", 64, 48), {store::MediaTrack::Image}, false},
        {"jpg", media.image("jpg", 64, 48), {store::MediaTrack::Image}, false},
    };
    for (const Case& c : cases) {
        const Finished r = run(import_args(c.source));
        ASSERT_TRUE(r.outcome) << c.name << ": " << r.outcome.error().message();
        const auto& imported = result<store::ImportMediaTaskResult>(r);
        EXPECT_EQ(imported.tracks, c.tracks) << c.name;
        EXPECT_EQ(imported.duration.has_value(), c.timed) << c.name;
        const bool audible = std::find(c.tracks.begin(), c.tracks.end(), store::MediaTrack::Audio) != c.tracks.end();
        EXPECT_EQ(imported.audio_stats.has_value(), audible) << c.name;
        EXPECT_EQ(read_all(target), read_all(c.source)) << c.name;
    }
}

TEST_F(MediaTasks, ImportRefusesWhatItCannotTakeWithTheMessageAndTheUpdatesSoFar) {
    const fs::path wav = project / "clip.wav";
    fs::copy_file(media.wav({.seconds = 0.5}), wav);
    const fs::path bare = project / "clip";
    fs::copy_file(wav, bare);
    const fs::path damaged = project / "damaged.png";
    fs::copy_file(media.truncated(media.image("png", 200, 200), 0.3), damaged);
    struct Case {
        fs::path source;
        std::string message;
        std::vector<float> progress;
    };
    const std::vector<Case> cases{
        {project / "missing.mp4", "File does not exist", {0}},
        {wav, "Invalid file format Some(\"wav\")", {0}},
        {bare, "Invalid file format None", {0}},
        {damaged, quenda::thumbnail::decode_rgba_image(damaged).error().message(), {0, 10}},
    };
    for (const Case& c : cases) {
        const Finished r = run(import_args(c.source));
        EXPECT_EQ(failure(r.outcome), c.message) << c.source;
        std::vector<float> progress;
        for (const auto& u : r.updates) progress.push_back(import_percentage(u));
        EXPECT_EQ(progress, c.progress) << c.source;
        EXPECT_FALSE(fs::exists(target)) << c.source;
    }
}

// A source this account may not open is told by what its name leads to: behind a folder that may
// not be searched there is none, a FIFO that may not be read is no regular file, and only a
// regular file that may not be read fails with the open's own error.
TEST_F(MediaTasks, ASourceTheUserMayNotOpenIsToldByWhatItsNameLeadsTo) {
    if (::geteuid() == 0) GTEST_SKIP() << "the superuser may open them all";
    const fs::path closed = project / "closed";
    fs::create_directory(closed);
    std::ofstream(closed / "clip.mp4") << "bytes";
    const fs::path fifo = project / "x.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0200), 0);
    const fs::path unreadable = project / "locked.mp4";
    std::ofstream(unreadable) << "bytes";
    fs::permissions(unreadable, fs::perms::owner_write);
    // Searchable again at the end, so that the folder can go.
    struct Reopened {
        fs::path folder;
        ~Reopened() {
            std::error_code ec;
            fs::permissions(folder, fs::perms::owner_all, ec);
        }
    };
    const Reopened reopened{closed};
    fs::permissions(closed, fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        fs::path source;
        std::string message;
    };
    const std::vector<Case> cases{
        {closed / "clip.mp4", "File does not exist"},
        {fifo, "File is not a regular file"},
        {unreadable, "Failed to open source file: Permission denied (os error 13)"},
    };
    for (const Case& c : cases) {
        const Finished r = run(import_args(c.source));
        EXPECT_EQ(failure(r.outcome), c.message) << c.source;
        ASSERT_EQ(r.updates.size(), 1u) << c.source;
        EXPECT_EQ(import_percentage(r.updates.front()), 0.0f) << c.source;
        EXPECT_FALSE(fs::exists(target)) << c.source;
    }
}

// A FIFO that nothing ever writes, chosen as the source: the run fails at once, without waiting
// in its open, and its worker takes the next run.
TEST_F(MediaTasks, AFifoAsTheSourceFailsAtOnceAndHoldsNoWorker) {
    const fs::path fifo = project / "x.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Finished refused = [&] {
        const FifoRelease release(fifo, "the worker waited in the open of the FIFO");
        return run(import_args(fifo));
    }();
    EXPECT_EQ(failure(refused.outcome), "File is not a regular file");
    ASSERT_EQ(refused.updates.size(), 1u);
    EXPECT_EQ(import_percentage(refused.updates.front()), 0.0f);
    EXPECT_FALSE(fs::exists(target));

    const fs::path png = media.image("png", 16, 16);
    const Finished next = run(import_args(png));
    EXPECT_TRUE(next.outcome) << failure(next.outcome);
    EXPECT_EQ(read_all(target), read_all(png));
}

// Whether the thread `tid` of this process is in the system call `number`, waiting.
bool in_system_call(pid_t tid, long number) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long current = -1;
    return static_cast<bool>(in >> current) && current == number;
}

// A FIFO chosen as the source is refused without ever being opened for reading: a writer
// waiting in its open (which any reader's open lets go) still waits once the run has ended.
TEST_F(MediaTasks, AFifoAsTheSourceIsNeverOpenedForReading) {
    const fs::path fifo = project / "x.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<pid_t> writer_tid{0};
    std::atomic<bool> released{false};
    std::atomic<bool> opened_before_release{false};
    std::thread writer([&] {
        writer_tid = static_cast<pid_t>(::syscall(SYS_gettid));
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        opened_before_release = !released.load();
        if (fd >= 0) ::close(fd);
    });
    // Let go of the writer however the test ends: a reader of the test's own.
    const std::unique_ptr<std::thread, std::function<void(std::thread*)>> joined(&writer, [&](std::thread* t) {
        released = true;
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        t->join();
        if (reader >= 0) ::close(reader);
    });
    ASSERT_TRUE(quenda::testing::eventually([&] { return writer_tid != 0 && in_system_call(writer_tid, SYS_openat); }))
        << "the writer never waited in the FIFO's open";

    const Finished refused = run(import_args(fifo));
    EXPECT_EQ(failure(refused.outcome), "File is not a regular file");
    EXPECT_TRUE(in_system_call(writer_tid, SYS_openat)) << "the FIFO was opened for reading";
    EXPECT_FALSE(opened_before_release.load()) << "the FIFO was opened for reading";
}

// A video followed by bytes of no pattern, over two steps of the copy and part of a third:
// the target is the source byte for byte, whether the kernel copies between the files or
// the copy goes through the buffer (a source on another file system, where it exists).
TEST_F(MediaTasks, ImportCopiesAFileOfSeveralStepsByteForByte) {
    const std::uintmax_t size = 2 * quenda::tasks::import_media::kCopyStepSize + 12345;
    const fs::path clip = media.h264("mp4", {.width = 64, .height = 48, .seconds = 0.2}, false);
    std::mt19937 random(89);
    std::string tail(size - fs::file_size(clip), '\0');
    for (char& c : tail) c = static_cast<char>(random());
    std::vector<fs::path> folders{project.path()};
    if (fs::is_directory("/dev/shm")) folders.emplace_back("/dev/shm");
    for (const fs::path& folder : folders) {
        const fs::path source = folder / ("quenda-import-" + std::to_string(::getpid()) + ".mp4");
        // Removed however the case ends (a folder outside the test's own).
        const std::unique_ptr<const fs::path, void (*)(const fs::path*)> removed(&source, [](const fs::path* p) {
            std::error_code ignored;
            fs::remove(*p, ignored);
        });
        fs::copy_file(clip, source, fs::copy_options::overwrite_existing);
        std::ofstream(source, std::ios::binary | std::ios::app) << tail;
        ASSERT_EQ(fs::file_size(source), size);
        const Finished r = run(import_args(source));
        EXPECT_TRUE(r.outcome) << folder << ": " << failure(r.outcome);
        EXPECT_TRUE(read_all(target) == read_all(source)) << folder;
    }
}

// A file already at the target's name is replaced by the whole copy, and nothing of the copy
// stays beside it; a folder there is kept as it was, and the run fails.
TEST_F(MediaTasks, ImportReplacesAnExistingTargetFileAndKeepsAFolder) {
    std::ofstream(target) << std::string(100000, 'x');
    const fs::path png = media.image("png", 32, 32);
    const Finished r = run(import_args(png));
    ASSERT_TRUE(r.outcome) << r.outcome.error().message();
    EXPECT_EQ(read_all(target), read_all(png));
    EXPECT_EQ(listing(project.path()), std::vector<std::string>{"imported"});

    fs::remove(target);
    fs::create_directory(target);
    std::ofstream(target / "notes.txt") << "the user's";
    const Finished refused = run(import_args(png));
    EXPECT_TRUE(failure(refused.outcome).starts_with("Failed to create target file: ")) << failure(refused.outcome);
    EXPECT_EQ(read_all(target / "notes.txt"), "the user's");
    EXPECT_EQ(listing(project.path()), std::vector<std::string>{"imported"});
}

// ".imported.<16 hex digits>.part", the hidden copy of the fixture's target.
bool is_hidden_copy(const std::string& name) {
    constexpr std::string_view kPrefix = ".imported.";
    return name.size() == kPrefix.size() + 16 + 5 && name.starts_with(kPrefix) && name.ends_with(".part");
}

// A long source, so that the copy runs long enough to be cancelled while it reads. It is
// written under a hidden name meanwhile, and the cancelled run leaves nothing of it.
TEST_F(MediaTasks, CancellingDuringTheCopyEndsCancelledAndLeavesNothing) {
    quenda::testing::TempDir sources;
    const fs::path big = long_source(media, sources.path(), std::uintmax_t{4} << 30);
    const auto r = request(import_args(big));
    auto updates = d.wait(d.spawn(handle->subscribe_task_updates(r->id)));
    auto running = d.spawn(handle->execute(r));
    std::vector<float> progress;
    // The fourth update is the copy's first tick.
    while (progress.size() < 4) {
        auto u = d.wait(d.spawn(next_update(&updates)));
        ASSERT_TRUE(u);
        progress.push_back(import_percentage(*u));
    }
    const std::vector<std::string> copying = listing(project.path());
    ASSERT_EQ(copying.size(), 1u);
    EXPECT_TRUE(is_hidden_copy(copying.front())) << copying.front();
    ASSERT_TRUE(d.wait(d.spawn(handle->cancel(r->id))));
    const auto outcome = d.wait(std::move(running));
    ASSERT_FALSE(outcome);
    ASSERT_NE(outcome.error().task_error(), nullptr) << outcome.error().message();
    EXPECT_TRUE(outcome.error().task_error()->is_cancelled()) << outcome.error().message();
    EXPECT_EQ(listing(project.path()), std::vector<std::string>{});
}

// A source cut short while it is copied (once the copy's progress has moved) fails the run: what
// was measured and probed is no longer what it holds. Nothing of its copy is left.
TEST_F(MediaTasks, ASourceCutShortDuringItsCopyFailsAndLeavesNothing) {
    quenda::testing::TempDir sources;
    const fs::path big = long_source(media, sources.path(), std::uintmax_t{4} << 30);
    const auto r = request(import_args(big));
    auto updates = d.wait(d.spawn(handle->subscribe_task_updates(r->id)));
    auto running = d.spawn(handle->execute(r));
    for (;;) {
        auto u = d.wait(d.spawn(next_update(&updates)));
        ASSERT_TRUE(u) << "the copy ended before its progress moved";
        if (import_percentage(*u) > 20.0f) break;
    }
    fs::resize_file(big, std::uintmax_t{10} << 20);
    const auto outcome = d.wait(std::move(running));
    EXPECT_EQ(failure(outcome), "the source changed while it was copied");
    EXPECT_EQ(listing(project.path()), std::vector<std::string>{});
}

// Calls `on_update` with the number of each update it takes (from 1), inside the run's send:
// the run goes on only once it has returned.
class HookedContext final : public qtask::TaskContext {
public:
    [[nodiscard]] rt::CancellationToken cancellation_token() const override { return token; }
    rt::Task<base::Result<void>> send_update(qtask::TaskUpdate) override {
        if (on_update) on_update(++updates);
        co_return base::Result<void>{};
    }
    rt::CancellationToken token;
    std::size_t updates = 0;
    std::function<void(std::size_t)> on_update;
};

// The fourth update of a run on `d` is the first tick of its copy: it is made to come, once bytes
// reach a copy in `folder` (its first step runs, so its progress interval has started).
std::thread tick_once_copying(Driver& d, fs::path folder) {
    return std::thread([&d, folder = std::move(folder)] {
        const auto written = [&] {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(folder, ec)) {
                const std::uintmax_t size = entry.file_size(ec);
                if (!ec && size > 0) return true;
            }
            return false;
        };
        ASSERT_TRUE(quenda::testing::eventually(written)) << "the copy never began";
        d.clock.advance(quenda::tasks::import_media::kProgressInterval);
    });
}

// Cancelled at the first tick of its copy, with a step of it in flight: the run waits for the
// step and ends Cancelled, and by the time its outcome is known nothing of its copy is left in
// the target's folder.
TEST(ImportCancellation, ACancelledRunLeavesNothingOnceItsOutcomeIsKnown) {
    quenda::tasks::register_task_types();
    MediaFixtures media;
    quenda::testing::TempDir dir;
    const fs::path source = long_source(media, dir.path(), std::uintmax_t{4} << 30);
    const fs::path folder = dir / "medias";
    fs::create_directory(folder);

    Driver d;
    auto context = std::make_shared<HookedContext>();
    context->on_update = [token = context->token](std::size_t n) {
        if (n == 4) token.cancel();
    };
    auto running = d.spawn(quenda::tasks::import_media::run({"p", source, folder / "m.mp4"}, context));
    std::thread ticker = tick_once_copying(d, folder);
    const auto outcome = d.wait(std::move(running));
    ticker.join();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is_cancelled()) << outcome.error().to_string();
    EXPECT_TRUE(fs::is_empty(folder)) << listing(folder).front();
}

// Cancelled once its copy is whole, just before it takes its name: the run ends Cancelled, and
// nothing of its copy is left, under either name.
TEST(ImportCancellation, ACancellationJustBeforeTheNamingKeepsTheCopyFromItsName) {
    quenda::tasks::register_task_types();
    MediaFixtures media;
    quenda::testing::TempDir dir;
    const fs::path folder = dir / "medias";
    fs::create_directory(folder);
    Driver d;
    auto context = std::make_shared<HookedContext>();
    std::vector<std::string> whole;
    const quenda::tasks::import_media::ScopedBeforeNaming cancelling([&] {
        whole = listing(folder);
        context->token.cancel();
    });
    const auto outcome =
        d.wait(d.spawn(quenda::tasks::import_media::run({"p", media.image("png", 64, 48), folder / "m.png"}, context)));
    ASSERT_EQ(whole.size(), 1u) << "the seam was never reached";
    EXPECT_TRUE(whole.front().starts_with(".m.png.")) << whole.front();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is_cancelled()) << outcome.error().to_string();
    EXPECT_EQ(listing(folder), std::vector<std::string>{});
}

// The source's name is given to a FIFO that nothing ever writes once the run has opened it (at
// the update 10, before its probe) or once it has probed it (at the update 20, before its copy):
// the run goes on with the file it opened, and copies the bytes that file held.
TEST(ImportSource, ASourceReplacedByAFifoAfterItsOpenIsReadAsOpened) {
    quenda::tasks::register_task_types();
    MediaFixtures media;
    const fs::path clip = media.h264("mp4", {.width = 64, .height = 48, .seconds = 0.3});
    const std::string bytes = read_all(clip);
    for (const std::size_t swapped_at : {std::size_t{2}, std::size_t{3}}) {
        SCOPED_TRACE(swapped_at);
        quenda::testing::TempDir dir;
        const fs::path source = dir / "clip.mp4";
        fs::copy_file(clip, source);
        const fs::path target = dir / "m.mp4";
        Driver d;
        auto context = std::make_shared<HookedContext>();
        context->on_update = [&](std::size_t n) {
            if (n != swapped_at) return;
            fs::remove(source);
            ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
        };
        const auto outcome = [&] {
            const FifoRelease release(source, "the run waited in the open of the FIFO at its source's name");
            return d.wait(d.spawn(quenda::tasks::import_media::run({"p", source, target}, context)));
        }();
        ASSERT_TRUE(outcome) << outcome.error().to_string();
        EXPECT_EQ(outcome->tracks,
                  (std::vector<store::MediaTrack>{store::MediaTrack::Video, store::MediaTrack::Audio}));
        EXPECT_TRUE(outcome->audio_stats);
        EXPECT_TRUE(read_all(target) == bytes);
    }
}

// The source's name is given to another file after the run has looked at what it leads to and
// before it opens that for reading: the run opens the file it looked at, not the one that took
// the name, and copies the bytes that file held.
TEST(ImportSource, ASourceReplacedBetweenItsLookAndItsOpenIsReadAsLookedAt) {
    quenda::tasks::register_task_types();
    MediaFixtures media;
    const fs::path clip = media.h264("mp4", {.width = 64, .height = 48, .seconds = 0.3});
    const fs::path silent = media.h264("mp4", {.width = 32, .height = 24, .seconds = 0.6}, false);
    quenda::testing::TempDir dir;
    const fs::path source = dir / "clip.mp4";
    fs::copy_file(clip, source);
    const fs::path target = dir / "m.mp4";
    std::vector<fs::path> swapped;
    const quenda::tasks::import_media::ScopedBeforeReopening swapping([&](const fs::path& looked_at) {
        swapped.push_back(looked_at);
        fs::copy_file(silent, dir / "other.mp4");
        fs::rename(dir / "other.mp4", looked_at);
    });
    Driver d;
    auto context = std::make_shared<HookedContext>();
    const auto outcome = d.wait(d.spawn(quenda::tasks::import_media::run({"p", source, target}, context)));
    ASSERT_EQ(swapped, std::vector<fs::path>{source}) << "the seam was not reached once";
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome->tracks, (std::vector<store::MediaTrack>{store::MediaTrack::Video, store::MediaTrack::Audio}));
    EXPECT_TRUE(outcome->audio_stats);
    EXPECT_TRUE(read_all(target) == read_all(clip)) << "the copy holds what took the source's name";
}

// The measure's reads, each held where it begins until the test lets it go.
struct MeasureGate {
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    int let_go = 0;
    bool open = false;
};
MeasureGate measure_gate;

void hold_at_measure_gate() {
    std::unique_lock lock(measure_gate.mutex);
    const int read = ++measure_gate.arrived;
    measure_gate.changed.notify_all();
    measure_gate.changed.wait(lock, [&] { return measure_gate.open || measure_gate.let_go >= read; });
}

// Every read let go, and the seam gone, however the test ends.
struct OpenedMeasureGateAtEnd {
    ~OpenedMeasureGateAtEnd() {
        {
            const std::lock_guard lock(measure_gate.mutex);
            measure_gate.open = true;
        }
        measure_gate.changed.notify_all();
        quenda::tasks::import_media::set_measure_read_hold(nullptr);
    }
};

// Updates in the order sent, read from the test's thread.
class ProgressContext final : public qtask::TaskContext {
public:
    [[nodiscard]] rt::CancellationToken cancellation_token() const override { return token_; }
    rt::Task<base::Result<void>> send_update(qtask::TaskUpdate update) override {
        const std::lock_guard lock(mutex_);
        told_.push_back(import_percentage(update));
        co_return base::Result<void>{};
    }
    std::vector<float> told() {
        const std::lock_guard lock(mutex_);
        return told_;
    }
    void cancel() const { token_.cancel(); }

private:
    rt::CancellationToken token_;
    std::mutex mutex_;
    std::vector<float> told_;
};

// The measure tells its progress on its interval only when its reads moved on since: with a read
// held (by the test here, by a drive that stops answering in the program) it tells nothing
// however many intervals pass; each read let go is told at the next interval, above what it told
// before and below 20; 20 comes once it has ended, then the copy's.
// An import of a clip with sound on `d`, its measure's reads held at the gate from the first.
class HeldMeasure {
public:
    explicit HeldMeasure(Driver& d) : d_(d) {
        const std::lock_guard lock(measure_gate.mutex);
        measure_gate.arrived = measure_gate.let_go = 0;
        measure_gate.open = false;
    }
    rt::JoinHandle<std::expected<store::ImportMediaTaskResult, qtask::TaskError>> start() {
        quenda::tasks::import_media::set_measure_read_hold(&hold_at_measure_gate);
        return d_.spawn(quenda::tasks::import_media::run({"p", source, target}, context));
    }
    // Whether the measure's read `read` (from 1) has reached the gate.
    bool held_at(int read) {
        return quenda::testing::eventually([&] {
            d_.settle();
            const std::lock_guard lock(measure_gate.mutex);
            return measure_gate.arrived >= read;
        });
    }

    Driver& d_;
    MediaFixtures media;
    quenda::testing::TempDir dir;
    const fs::path source = media.h264("mp4", {.width = 64, .height = 48, .seconds = 1.0});
    const fs::path target = dir / "m.mp4";
    std::shared_ptr<ProgressContext> context = std::make_shared<ProgressContext>();
    // Before the driver's end, which waits for the measure's thread.
    OpenedMeasureGateAtEnd opened;
};

TEST(ImportMeasure, TellsItsProgressOnlyWhenItsReadsMovedOn) {
    namespace import_media = quenda::tasks::import_media;
    quenda::tasks::register_task_types();
    Driver d;
    HeldMeasure held(d);
    const fs::path& source = held.source;
    const fs::path& target = held.target;
    const std::shared_ptr<ProgressContext>& context = held.context;
    auto running = held.start();
    const auto held_at = [&](int read) { return held.held_at(read); };
    ASSERT_TRUE(held_at(1)) << "the measure never read";
    std::vector<float> told{0, 10};
    for (int read = 1; read <= 3; ++read) {
        SCOPED_TRACE(read);
        for (int interval = 0; interval < 3; ++interval) d.advance(import_media::kMeasureInterval);
        ASSERT_EQ(context->told(), told) << "told while its read was held";
        {
            const std::lock_guard lock(measure_gate.mutex);
            measure_gate.let_go = read;
        }
        measure_gate.changed.notify_all();
        ASSERT_TRUE(held_at(read + 1)) << "the measure ended after " << read << " reads";
        d.advance(import_media::kMeasureInterval);
        ASSERT_TRUE(quenda::testing::eventually([&] {
            d.settle();
            return context->told().size() == told.size() + 1;
        })) << "the read let go was not told";
        const float now = context->told().back();
        EXPECT_GT(now, told.back());
        EXPECT_LT(now, 20.0f);
        told.push_back(now);
    }
    {
        const std::lock_guard lock(measure_gate.mutex);
        measure_gate.open = true;
    }
    measure_gate.changed.notify_all();
    const auto outcome = d.wait(std::move(running));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_TRUE(outcome->audio_stats);
    const std::vector<float> all = context->told();
    ASSERT_GT(all.size(), told.size());
    EXPECT_EQ(std::vector<float>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(told.size())), told);
    EXPECT_EQ(all[told.size()], 20.0f);
    EXPECT_TRUE(read_all(target) == read_all(source));
}

// Cancelled while the first read of its measure is held: once that read goes on, the measure
// stops there (it reads the whole clip in 8 otherwise) and the run ends Cancelled, never told
// measured, with nothing of a copy made.
TEST(ImportMeasure, ACancellationStopsTheMeasuresReads) {
    quenda::tasks::register_task_types();
    Driver d;
    HeldMeasure held(d);
    auto running = held.start();
    ASSERT_TRUE(held.held_at(1)) << "the measure never read";
    held.context->cancel();
    {
        const std::lock_guard lock(measure_gate.mutex);
        measure_gate.open = true;
    }
    measure_gate.changed.notify_all();
    const auto outcome = d.wait(std::move(running));
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is_cancelled()) << outcome.error().to_string();
    EXPECT_EQ(held.context->told(), (std::vector<float>{0, 10}));
    {
        const std::lock_guard lock(measure_gate.mutex);
        EXPECT_EQ(measure_gate.arrived, 1) << "the measure read on once cancelled";
    }
    EXPECT_EQ(listing(held.dir.path()), std::vector<std::string>{});
}

// The next open of a project removes the copies that imports killed with their process left,
// and nothing else: not one a running import holds, not another account's, not a link or a
// folder at such a name, not a name of another making.
TEST(ImportLeftovers, AbandonedCopiesAloneAreRemoved) {
    quenda::testing::TempDir medias;
    quenda::testing::TempDir elsewhere;
    std::ofstream(elsewhere / "notes.txt") << "the user's notes";
    const auto write = [&](const std::string& name) { std::ofstream(medias / name) << "bytes"; };
    const std::string media = "0f8c2b1e-3d4a-4b5c-8d6e-7f8091a2b3c4";
    const std::vector<std::string> abandoned = {
        "." + media + ".mp4.0123456789abcdef.part",
        ".1a2b3c4d-0000-4000-8000-00000000000a.MOV.00000000000000ff.part",
    };
    for (const auto& name : abandoned) write(name);
    std::vector<std::string> kept = {
        media + ".mp4",
        "." + media + ".wav.0123456789abcdef.part",
        "." + media + ".mp4.0123456789ABCDEF.part",
        "." + media + ".mp4.0123.part",
        "." + media + ".0123456789abcdef.part",
        ".notes.mp4.0123456789abcdef.part",
        ".0F8C2B1E-3D4A-4B5C-8D6E-7F8091A2B3C4.mp4.0123456789abcdef.part",
        ".imported.0123456789abcdef.part",
    };
    for (const auto& name : kept) write(name);
    // One a running import holds: its lock.
    const std::string held = ".1a2b3c4d-0000-4000-8000-00000000000b.png.0000000000000001.part";
    write(held);
    const int holder = ::open((medias / held).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    kept.push_back(held);
    // Another account's, where this one may give a file away.
    const std::string theirs = ".1a2b3c4d-0000-4000-8000-00000000000c.jpg.0000000000000002.part";
    write(theirs);
    if (::chown((medias / theirs).c_str(), 65534, 65534) == 0) {
        kept.push_back(theirs);
    } else {
        fs::remove(medias / theirs);
    }
    const std::string link = ".1a2b3c4d-0000-4000-8000-00000000000d.mp4.0000000000000003.part";
    fs::create_symlink(elsewhere / "notes.txt", medias / link);
    const std::string folder = ".1a2b3c4d-0000-4000-8000-00000000000e.mp4.0000000000000004.part";
    fs::create_directory(medias / folder);
    kept.insert(kept.end(), {link, folder});

    const std::vector<fs::path> still_held = quenda::tasks::import_media::remove_abandoned_copies(medias.path());
    ::close(holder);
    EXPECT_EQ(still_held, std::vector<fs::path>{medias / held});

    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(listing(medias.path()), kept);
    EXPECT_EQ(read_all(elsewhere / "notes.txt"), "the user's notes");
}

// A project opened again while one of its imports copies (its open removes the abandoned
// copies): the copy, held by its run, stays, and the run gives it its name whole.
TEST(ImportLeftovers, AProjectOpenedAgainKeepsTheCopyOfARunningImport) {
    quenda::tasks::register_task_types();
    MediaFixtures media;
    quenda::testing::TempDir dir;
    const fs::path source = long_source(media, dir.path(), std::uintmax_t{256} << 20);
    const fs::path folder = dir / "medias";
    fs::create_directory(folder);
    const std::string name = "0f8c2b1e-3d4a-4b5c-8d6e-7f8091a2b3c4.mp4";

    Driver d;
    auto context = std::make_shared<HookedContext>();
    std::vector<std::string> before;
    std::vector<std::string> after;
    context->on_update = [&](std::size_t n) {
        if (n != 4) return;
        before = listing(folder);
        quenda::tasks::import_media::remove_abandoned_copies(folder);
        after = listing(folder);
    };
    auto running = d.spawn(quenda::tasks::import_media::run({"p", source, folder / name}, context));
    std::thread ticker = tick_once_copying(d, folder);
    const auto outcome = d.wait(std::move(running));
    ticker.join();
    ASSERT_EQ(before.size(), 1u) << "the copy was not caught while it ran";
    EXPECT_TRUE(before.front().starts_with("." + name + ".") && before.front().ends_with(".part")) << before.front();
    EXPECT_EQ(after, before);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(listing(folder), std::vector<std::string>{name});
    EXPECT_TRUE(same_bytes(folder / name, source));
}

TEST(ImportProgress, IsTwentyPlusEightyTimesTheCopiedShare) {
    EXPECT_EQ(quenda::tasks::import_media::copy_progress(0, 100), 20.0f);
    EXPECT_EQ(quenda::tasks::import_media::copy_progress(50, 100), 60.0f);
    EXPECT_EQ(quenda::tasks::import_media::copy_progress(100, 100), 100.0f);
    EXPECT_EQ(quenda::tasks::import_media::copy_progress(0, 0), 100.0f);
    // A source that grew while it was copied.
    EXPECT_GT(quenda::tasks::import_media::copy_progress(150, 100), 100.0f);
}

// ------------------------------------------------------------------ thumbnails and waveforms

TEST_F(MediaTasks, ThumbnailsFitIntoFourHundredSquareAsJpeg) {
    struct Case {
        const char* name;
        fs::path source;
        std::uint32_t width;
        std::uint32_t height;
    };
    const fs::path upper = project / "photo.PNG";
    fs::copy_file(media.image("png", 300, 150), upper);
    const std::vector<Case> cases{
        {"landscape picture", media.image("png", 1920, 1080), 400, 225},
        {"portrait picture", media.image("jpg", 1080, 1920), 225, 400},
        // The platform decoder bounds the frame and makes its sides even: 400 x 224.
        {"landscape video", media.h264("mp4", {.width = 1920, .height = 1080, .seconds = 0.2}, false), 400, 224},
        {"small picture", media.image("png", 100, 100), 400, 400},
        {"upper-case extension", upper, 400, 200},
    };
    for (const Case& c : cases) {
        const Finished r = run(store::ComputeThumbnailTaskArgs{"p", c.source, 0.0});
        ASSERT_TRUE(r.outcome) << c.name << ": " << r.outcome.error().message();
        const auto& thumbnail = result<store::ComputeThumbnailTaskResult>(r).thumbnail;
        EXPECT_EQ(thumbnail.format, store::ThumbnailFormat::Jpeg) << c.name;
        EXPECT_EQ(std::pair(thumbnail.width, thumbnail.height), std::pair(c.width, c.height)) << c.name;
        // A complete JPEG file.
        ASSERT_GT(thumbnail.bytes.size(), 4u) << c.name;
        EXPECT_EQ(thumbnail.bytes[0], 0xFF);
        EXPECT_EQ(thumbnail.bytes[1], 0xD8);
        EXPECT_TRUE(r.updates.empty()) << c.name;
    }
    const fs::path garbage = media.garbage("noise.mp4");
    const Finished bad = run(store::ComputeThumbnailTaskArgs{"p", garbage, 0.0});
    EXPECT_EQ(failure(bad.outcome),
              qtask::error_to_string(quenda::thumbnail::create_thumbnail({garbage, 0.0, 400, 400}).error()));
}

TEST_F(MediaTasks, WaveformsGiveTwoBytesPerPointOfNormalisedAudio) {
    std::vector<float> tone(16000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.25f * std::sin(static_cast<float>(i) * 0.1f);
    const fs::path second = media.float_wav("tone.wav", tone, 16000);
    const fs::path silence = media.float_wav("silence.wav", std::vector<float>(16000, 0.0f), 16000);
    std::vector<float> longer(24000, 0.0f);
    for (std::size_t i = 0; i < longer.size(); ++i) longer[i] = 0.5f * std::sin(static_cast<float>(i) * 0.05f);
    const fs::path one_and_a_half = media.float_wav("longer.wav", longer, 16000);
    struct Case {
        const char* name;
        fs::path source;
        float pps;
        std::size_t bytes;
    };
    const std::vector<Case> cases{
        {"50 points a second", second, 50, 100}, {"silence", silence, 50, 100},
        {"above 16000", second, 16001, 0},       {"negative", second, -1, 0},
        {"zero: one point", second, 0, 2},       {"1.5 s at one a second", one_and_a_half, 1, 4},
    };
    for (const Case& c : cases) {
        const Finished r = run(store::ComputeWaveformTaskArgs{"p", c.source, c.pps});
        ASSERT_TRUE(r.outcome) << c.name << ": " << r.outcome.error().message();
        const auto& waveform = result<store::ComputeWaveformTaskResult>(r).waveform;
        EXPECT_EQ(waveform.size(), c.bytes) << c.name;
        EXPECT_TRUE(r.updates.empty()) << c.name;
    }
    const auto& quiet = result<store::ComputeWaveformTaskResult>(run(store::ComputeWaveformTaskArgs{"p", silence, 50}));
    EXPECT_EQ(quiet.waveform, std::vector<std::uint8_t>(100, 127));
    // Normalised: the tone's loudest point reaches full scale whatever its level.
    const auto& loud = result<store::ComputeWaveformTaskResult>(run(store::ComputeWaveformTaskArgs{"p", second, 0}));
    EXPECT_EQ(loud.waveform, (std::vector<std::uint8_t>{0, 255}));
}

// Thumbnails and waveforms tell nothing while they decode, so nothing bounds them on their
// progress. Held by a drive that stopped answering, each gives up its place among the workers of
// its priority class once a call that reads its file goes unanswered too, failing "The drive did
// not answer: <folder>": as many as that class has places, held at once, leave the thumbnails
// and waveforms of a working project to be made meanwhile.
TEST_F(MediaTasks, ThumbnailsAndWaveformsOfAWorkingProjectAreMadeWhileOthersAreHeldByAHungDrive) {
    using quenda::testing::FuseMount;
    quenda::testing::TempDir dir;
    fs::create_directories(dir / "share");
    const fs::path clip = media.h264("mp4", {.width = 160, .height = 120, .seconds = 1.0});
    const std::size_t places =
        actors::executor_constraints(actors::available_processors()).max_low_priority_cpu_workers;
    for (std::size_t i = 0; i < places; ++i) fs::copy_file(clip, dir / "share" / ("held" + std::to_string(i) + ".mp4"));
    auto mounted = FuseMount::mount(FuseMount::Kind::Passthrough, dir / "share", dir / "drive");
    if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
    FuseMount& drive = std::get<FuseMount>(mounted);
    const fs::path working_clip = project / "working.mp4";
    fs::copy_file(clip, working_clip);
    const fs::path working_sound = project / "working.wav";
    fs::copy_file(media.wav({.seconds = 1.0}), working_sound);
    const auto low = [&](auto args) {
        auto created = d.wait(d.spawn(handle->create_request(std::move(args), qtask::TaskPriority::Low)));
        if (!created) base::fatal(created.error().message());
        return d.spawn(handle->execute(*created));
    };

    // The drive's own program is a child of this process too.
    const std::size_t before = children().size();
    drive.hold();
    // Thumbnails and waveforms of the held drive's files, one run for each place.
    std::vector<rt::JoinHandle<qtask::TaskExecution>> held;
    for (std::size_t i = 0; i < places; ++i) {
        const fs::path file = drive / ("held" + std::to_string(i) + ".mp4");
        held.push_back(i % 2 == 0 ? low(store::ComputeThumbnailTaskArgs{"h", file, 0.0})
                                  : low(store::ComputeWaveformTaskArgs{"h", file, 50}));
    }
    ASSERT_TRUE(quenda::testing::eventually([&] {
        d.settle();
        return children().size() == before + places;
    })) << "the held runs did not all start";
    auto thumbnail = low(store::ComputeThumbnailTaskArgs{"p", working_clip, 0.0});
    auto waveform = low(store::ComputeWaveformTaskArgs{"p", working_sound, 50});
    // Time moves a second at a time, the runs' real work going on between.
    const bool made = quenda::testing::eventually([&] {
        d.advance(std::chrono::seconds(1));
        return thumbnail.is_finished() && waveform.is_finished();
    }, std::chrono::seconds(60));
    ASSERT_TRUE(made) << "the working project's thumbnail and waveform waited for the held runs";
    const auto thumbnail_made = d.wait(std::move(thumbnail));
    ASSERT_TRUE(thumbnail_made) << thumbnail_made.error().message();
    EXPECT_FALSE(thumbnail_made->get_if<store::ComputeThumbnailTaskResult>()->thumbnail.bytes.empty());
    const auto waveform_made = d.wait(std::move(waveform));
    ASSERT_TRUE(waveform_made) << waveform_made.error().message();
    EXPECT_EQ(waveform_made->get_if<store::ComputeWaveformTaskResult>()->waveform.size(), 100u);
    for (auto& run : held) {
        const auto failed = d.wait(std::move(run));
        EXPECT_EQ(failure(failed), "The drive did not answer: " + drive.path().string());
    }
}

// ------------------------------------------------------------------ recovery

// A fragmented MP4 recording of one video stream, cut at half its bytes.
fs::path damaged_recording(MediaFixtures& media, const fs::path& dir) {
    const fs::path whole = media.make("fragmented.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=30:duration=4",
                                                         "-c:v", "libx264", "-g", "15", "-pix_fmt", "yuv420p", "-movflags",
                                                         "frag_keyframe+empty_moov"});
    const fs::path path = dir / "a.mp4";
    fs::copy_file(media.truncated(whole, 0.5), path);
    return path;
}

TEST_F(MediaTasks, ARecordingCutInHalfIsRepairedInPlace) {
    const fs::path dir = project / "medias";
    fs::create_directories(dir);
    const fs::path path = damaged_recording(media, dir);
    const Finished r = run(store::RecoverMediaTaskArgs{"p", path});
    ASSERT_TRUE(r.outcome) << r.outcome.error().message();
    const double duration = result<store::RecoverMediaTaskResult>(r).duration;
    EXPECT_GT(duration, 0.5);
    EXPECT_LT(duration, 4.0);
    EXPECT_NEAR(duration, std::stod(quenda::media_testing::probe_format_entry(path, "duration")), 0.05);
    EXPECT_EQ(listing(dir), std::vector<std::string>{"a.mp4"});
}

// The routine fails after it has started the copy: the recording is left as it was, and
// nothing beside it. A recording killed before its first fragment holds no picture at all,
// and is not passed off as repaired with a duration of 0.
TEST_F(MediaTasks, AFailedRecoveryLeavesNoPartialCopy) {
    const fs::path dir = project / "medias";
    fs::create_directories(dir);
    const fs::path two_streams = media.make("two.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1",
                                                        "-f", "lavfi", "-i", "sine=duration=1", "-c:v", "libx264",
                                                        "-c:a", "aac", "-shortest"});
    std::string index_only = read_all(damaged_recording(media, media.dir()));
    const auto first_fragment = index_only.find("moof");
    ASSERT_NE(first_fragment, std::string::npos);
    index_only.resize(first_fragment - 4);
    const fs::path killed_early = media.dir() / "killed_early.mp4";
    std::ofstream(killed_early, std::ios::binary).write(index_only.data(), static_cast<std::streamsize>(index_only.size()));

    struct Case {
        fs::path recording;
        std::string failure;
    };
    for (const Case& c : {Case{two_streams, "Expected a single stream, found 2"}, Case{killed_early, "No packets found"}}) {
        SCOPED_TRACE(c.failure);
        fs::copy_file(c.recording, dir / "a.mp4", fs::copy_options::overwrite_existing);
        const Finished r = run(store::RecoverMediaTaskArgs{"p", dir / "a.mp4"});
        EXPECT_EQ(failure(r.outcome), c.failure);
        EXPECT_EQ(listing(dir), std::vector<std::string>{"a.mp4"});
        EXPECT_EQ(read_all(dir / "a.mp4"), read_all(c.recording));
    }
}

TEST_F(MediaTasks, ARecoveryThatCannotStartSaysWhy) {
    const fs::path missing = project / "missing.mp4";
    const Finished gone = run(store::RecoverMediaTaskArgs{"p", missing});
    EXPECT_EQ(failure(gone.outcome), "Input file does not exist");
    EXPECT_EQ(gone.outcome.error().message(), "other Input file does not exist");
    const Finished root = run(store::RecoverMediaTaskArgs{"p", "/"});
    EXPECT_EQ(failure(root.outcome), "Failed to get input file directory");
    const Finished up = run(store::RecoverMediaTaskArgs{"p", project / "x" / ".."});
    EXPECT_EQ(failure(up.outcome), "Failed to get input file name");
    EXPECT_TRUE(listing(project.path()).empty());
}

TEST(RecoverMedia, LabelsNameThePathAndTheProject) {
    quenda::tasks::register_task_types();
    const auto* kind = quenda::tasks::find_task_kind("recover_media");
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->labels(qtask::TaskArgs(store::RecoverMediaTaskArgs{"p1", "/projects/x/medias/a.mp4"})),
              qtask::labels_from_pairs({{"recover_media", "/projects/x/medias/a.mp4"}, {"project", "p1"}}));
}

TEST(RecoverMedia, TheCopySitsBesideTheRecording) {
    EXPECT_EQ(quenda::tasks::recover_media::repaired_copy_path("/d", "a.mp4"), fs::path("/d/recovery-a.mp4"));
}

// Records the updates a body sends.
class RecordingContext final : public qtask::TaskContext {
public:
    [[nodiscard]] rt::CancellationToken cancellation_token() const override { return token_; }
    rt::Task<base::Result<void>> send_update(qtask::TaskUpdate update) override {
        updates.push_back(std::move(update));
        co_return base::Result<void>{};
    }
    std::vector<qtask::TaskUpdate> updates;

private:
    rt::CancellationToken token_;
};

// The routine's clock moves one second every tenth reading, so a few packets report their
// progress: fewer than the channel holds, so the forwarder loses none of them.
TEST(RecoverMedia, ProgressReachesTheRequesterInTheRoutinesOrder) {
    quenda::tasks::register_task_types();
    MediaFixtures media;
    const fs::path path = damaged_recording(media, media.dir());
    auto context = std::make_shared<RecordingContext>();
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    auto readings = std::make_shared<int>(0);
    quenda::recovery::Clock clock = [now, readings] {
        if (++*readings % 10 == 0) *now += std::chrono::seconds(1);
        return *now;
    };
    Driver d;
    const auto outcome = d.wait(
        d.spawn(quenda::tasks::recover_media::run_with_clock(store::RecoverMediaTaskArgs{"p", path}, context, clock)));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    ASSERT_GE(context->updates.size(), 2u);
    float last = 0;
    for (const auto& update : context->updates) {
        const auto* typed = update.get_if<store::RecoverMediaTaskUpdate>();
        ASSERT_NE(typed, nullptr);
        const float value = std::get<0>(typed->value);
        EXPECT_GE(value, last);
        EXPECT_LE(value, 1.0f);
        last = value;
    }
}

}  // namespace

namespace {
fs::path log_root;
}

int main(int argc, char** argv) { return service_rig::run_test_parent(argc, argv, "media-tasks", log_root); }
