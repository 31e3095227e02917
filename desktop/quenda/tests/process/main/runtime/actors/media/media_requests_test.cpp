// The page's media services through the resource dispatch, over the command actor's real
// store, the task actor with scripted workers (so each computation is seen and answered by
// the test) and a project whose media folder is a real temporary directory.

#include <quenda/app_testing/actor_fixture.hpp>
#include <quenda/app_testing/media_helpers.hpp>
#include "process/main/runtime/actors/media/media_requests.hpp"
#include <quenda/app_testing/scene_project.hpp>
#include <quenda/app_testing/scripted.hpp>
#include "tasks/kinds.hpp"

#include <quenda/app_testing/hung_folder.hpp>
#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/folder_calls/testing.hpp>
#include <quenda/testing/files.hpp>
#include <quenda/testing/fuse_mount.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/store/model/tasks.hpp>

#include <quenda/rt/broadcast.hpp>
#include <quenda/window/resource.hpp>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace base = quenda::base;
namespace rt = quenda::rt;
namespace store = quenda::store;
namespace win = quenda::window;
namespace qtask = quenda::task;
namespace media = quenda::process::main::runtime::actors::media;
namespace rec = quenda::process::main::runtime::actors::recovery;
namespace project = quenda::process::main::runtime::actors::project;
using quenda::media_testing_helpers::add_project;
using quenda::media_testing_helpers::put_project;
using quenda::media_testing_helpers::Answer;
using quenda::media_testing_helpers::source_of;
using quenda::media_testing_helpers::text_of;
using quenda::task::testing::run_call;

// A resource manager of the pages, as the window's, stopped when the case ends.
struct PagesManager {
    PagesManager()
        : created(win::ResourceManager::create(rt::broadcast::channel<win::ManagerEvent>(win::kManagerEventCapacity).first,
                                               false)) {}
    PagesManager(const PagesManager&) = delete;
    PagesManager& operator=(const PagesManager&) = delete;
    ~PagesManager() {
        if (created) created->stop();
    }
    base::Result<win::ResourceManager> created;
};

class MediaRequests : public quenda::command_testing::ActorTest {
protected:
    MediaRequests() {
        quenda::tasks::register_task_types();
        fs::create_directories(medias);
        std::ofstream(medias / "m1.mp4") << "movie";
        std::ofstream(medias / "x.MP4") << "upper";
        std::ofstream(outside / "secret.mp4") << "not ours";
        store::Project p = quenda::runtime_testing::scene_project();
        auto located = [&](const std::string& id, fs::path file, std::vector<store::MediaTrack> tracks,
                           std::optional<std::string> source = std::nullopt, std::optional<double> duration = std::nullopt) {
            auto& m = quenda::runtime_testing::add_clip(p, id);
            m.location = file.string();
            m.tracks = std::move(tracks);
            m.project_source = std::move(source);
            m.duration = duration;
        };
        using T = store::MediaTrack;
        located("m1", medias / "m1.mp4", {T::Video, T::Audio});
        located("upper", medias / "x.MP4", {T::Video});
        located("away", outside / "secret.mp4", {T::Video});
        located("gone", medias / "gone.mp4", {T::Video});
        // Paths that name the media folder on their way out of it.
        fs::create_directory_symlink(outside.path(), medias / "linked");
        located("climbs", medias / ".." / ".." / fs::relative(outside.path() / "secret.mp4", medias / ".." / ".."), {T::Video});
        located("linked", medias / "linked" / "secret.mp4", {T::Video});
        quenda::runtime_testing::add_clip(p, "nowhere");
        // The take of scene "s": a camera clip, then a screen clip and an audio-only one.
        located("cam", medias / "cam.mp4", {T::Video}, "src-cam", 2.0);
        located("scr", medias / "scr.mp4", {T::Video, T::Audio}, "src-scr", 10.0);
        located("mic", medias / "mic.wav", {T::Audio}, "src-mic", 30.0);
        p.sources.insert_or_assign("src-cam", source_of("src-cam", store::SourceKind::Camera{}));
        p.sources.insert_or_assign("src-scr", source_of("src-scr", store::SourceKind::Screen{false}));
        p.sources.insert_or_assign("src-mic", source_of("src-mic", store::SourceKind::Microphone{}));
        put_project(manager, std::move(p));
    }

    void SetUp() override {
        start();
        spawner->clock = clock;
        runtime.block_on(add_project(project_handle.project_handles, "p", bundle.path()));
        runtime.block_on(run_call([&] {
            auto tasks = quenda::media_testing_helpers::scripted_task_actor(spawner, queue.first);
            auto [sender, receiver] = rt::mpsc::channel<rec::RecoveryRequest>(1);
            auto handle = media::init_media_actor(manager, std::move(tasks), project_handle, tap.first,
                                                  rec::RecoveryActorHandle{sender, std::make_shared<rec::ProjectActorSlot>()});
            handler = std::make_shared<media::MediaRequestHandler>(std::move(handle));
        }));
    }

    // A request that needs no computation.
    Answer ask(std::string tag, std::vector<std::string> parts) {
        return runtime.block_on(win::serve_resource(win::ResourceRequest{std::move(tag), std::move(parts)}, {handler}));
    }
    // A request left running until the test answers its task.
    rt::JoinHandle<Answer> begin(std::string tag, std::vector<std::string> parts) {
        std::optional<rt::JoinHandle<Answer>> join;
        runtime.block_on(run_call([&] { join.emplace(rt::spawn(win::serve_resource(win::ResourceRequest{tag, parts}, {handler}))); }));
        settle();
        return std::move(*join);
    }
    Answer end(rt::JoinHandle<Answer> join) {
        settle();
        return runtime.block_on(qtask::testing::join(std::move(join)));
    }
    qtask::SharedTaskRequest running(qtask::TaskRequestId id) {
        auto worker = spawner->worker_of(id);
        if (worker == nullptr) return nullptr;
        return worker->active.at(0);
    }
    // Project q, whose media m1 lies in the media folder of its bundle `other`.
    void add_q(const quenda::testing::TempDir& other) {
        fs::create_directories(other / "medias");
        std::ofstream(other / "medias" / "m1.mp4") << "other movie";
        register_q(other.path());
    }
    // Project q of the bundle `other`, whose medias/m1.mp4 is there already.
    void register_q(const fs::path& other) {
        const fs::path other_medias = other / "medias";
        store::Project q = quenda::runtime_testing::scene_project();
        q.id = "q";
        quenda::runtime_testing::add_clip(q, "m1").location = (other_medias / "m1.mp4").string();
        manager.store()->blocking_write()->root.projects.insert_or_assign("q", std::move(q));
        runtime.block_on(add_project(project_handle.project_handles, "q", other));
    }
    void finish(qtask::TaskRequestId id, qtask::TaskOutcome outcome) {
        auto worker = spawner->worker_of(id);
        ASSERT_NE(worker, nullptr) << "task " << id << " is not running";
        worker->finish(id, std::move(outcome));
        settle();
    }

    quenda::testing::TempDir bundle;
    quenda::testing::TempDir outside;
    fs::path medias = bundle / "medias";
    std::shared_ptr<qtask::testing::SpawnerScript> spawner = std::make_shared<qtask::testing::SpawnerScript>();
    win::SharedResourceHandler handler;
};

struct Refused {
    const char* tag;
    std::vector<std::string> parts;
    std::uint16_t status;
    const char* message;
};

TEST_F(MediaRequests, RefusesBadParametersAndUnknownOrUnsafeMediasWithoutAnyTask) {
    const std::vector<Refused> cases{
        {"media", {}, 400, "Missing 'project_id' parameter"},
        {"media", {"p"}, 400, "Missing 'id' parameter"},
        {"thumbnail", {"p"}, 400, "Missing 'id' parameter"},
        {"take_thumbnail", {"p"}, 400, "Missing 'scene_id' parameter"},
        {"take_thumbnail", {"p", "s"}, 400, "Missing 'take_id' parameter"},
        {"waveform", {"p", "m1"}, 400, "Missing 'pps' parameter"},
        // Checked before the store: this project does not exist.
        {"waveform", {"nope", "m1", "abc"}, 400, "Invalid 'pps' parameter value"},
        {"waveform", {"nope", "m1", "50"}, 404, "Project not found"},
        {"media", {"p", "nope"}, 404, "Media not found"},
        {"waveform", {"p", "nowhere", "50"}, 404, "Media location not found"},
        {"take_thumbnail", {"nope", "s", "t"}, 404, "Take not found"},
        // Outside the project's media folder: never opened nor computed.
        {"media", {"p", "away"}, 404, "Media location not found"},
        {"thumbnail", {"p", "away", "1"}, 404, "Media location not found"},
        {"waveform", {"p", "away", "50"}, 404, "Media location not found"},
        {"media", {"p", "climbs"}, 404, "Media location not found"},
        {"media", {"p", "linked"}, 404, "Media location not found"},
    };
    for (const Refused& c : cases) {
        const Answer answer = ask(c.tag, c.parts);
        ASSERT_FALSE(answer) << c.tag << " " << c.message;
        EXPECT_EQ(answer.error().status(), c.status) << c.tag << " " << c.message;
        EXPECT_EQ(answer.error().message(), c.message) << c.tag;
    }
    EXPECT_TRUE(spawner->started->empty());
}

TEST_F(MediaRequests, MediaServesTheFileWithTheTypeOfItsExactExtension) {
    const Answer movie = ask("media", {"p", "m1", "ignored"});
    ASSERT_TRUE(movie) << movie.error().message();
    EXPECT_EQ(movie->content_type, "video/mp4");
    // Named, never read into the answer: the resource manager sends it in chunks.
    EXPECT_TRUE(std::holds_alternative<quenda::window::ResourceBody::File>(movie->body.value));
    EXPECT_EQ(text_of(movie), "movie");
    const Answer upper = ask("media", {"p", "upper"});
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->content_type, "application/octet-stream");

    const Answer vanished = ask("media", {"p", "gone"});
    ASSERT_FALSE(vanished);
    EXPECT_EQ(vanished.error().status(), 500);
    EXPECT_EQ(vanished.error().message(), "No such file or directory");
}

// p's media folder does not answer (every look at it held): a request for q's media is served
// meanwhile, and the one for p's fails once its bound has run out, naming p's media folder.
TEST_F(MediaRequests, AMediaFolderThatDoesNotAnswerHoldsUpOnlyItsOwnRequests) {
    quenda::testing::TempDir other;
    add_q(other);
    const auto run_until = [this](std::function<bool()> holds) {
        return runtime.block_on(quenda::folder_calls::testing::run_until_true(std::move(holds)));
    };

    quenda::project_testing::HungFolder hung(medias);
    std::optional<rt::JoinHandle<Answer>> held;
    runtime.block_on(run_call([&] {
        held.emplace(rt::spawn(win::serve_resource(win::ResourceRequest{"media", {"p", "m1"}}, {handler})));
    }));
    ASSERT_TRUE(run_until([] { return quenda::project_testing::HungFolder::waiting() > 0; })) << "p's media was never looked at";

    const Answer served = ask("media", {"q", "m1"});
    ASSERT_TRUE(served) << served.error().message();
    EXPECT_EQ(text_of(served), "other movie");
    EXPECT_FALSE(held->is_finished()) << "p's request ended though its folder never answers";

    ASSERT_TRUE(run_until([&] {
        clock.advance(quenda::folder_calls::kAnswerBound);
        return held->is_finished();
    })) << "p's request was never answered";
    const Answer refused = runtime.block_on(qtask::testing::join(std::move(*held)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status(), 500);
    EXPECT_EQ(refused.error().message(), "The drive did not answer: " + medias.string());
    hung.release();
}

// The page's answers as the web view gets them from the resource manager's thread.
struct MediaPageAnswers {
    std::mutex mutex;
    std::vector<win::HttpResponse> answers;

    std::size_t count() {
        const std::lock_guard lock(mutex);
        return answers.size();
    }
};

void ask_media_page(const win::ResourceManager& pages, std::string uri, const std::shared_ptr<MediaPageAnswers>& into) {
    pages.handle_request(win::HttpRequest{.uri = std::move(uri)}, nullptr, [into](win::HttpResponse response) {
        const std::lock_guard lock(into->mutex);
        into->answers.push_back(std::move(response));
    });
}

std::string page_body(win::HttpResponse& response) {
    if (!response.file) return response.body;
    std::string body;
    for (auto chunk = response.file->next_chunk(); chunk && !chunk->empty(); chunk = response.file->next_chunk()) body += *chunk;
    return body;
}

using quenda::testing::descriptors_on;

// Through a real resource manager, as the page asks: 70 medias of p whose opens p's drive holds
// (a share whose cached attributes still answer) hold no thread of the manager's and none of its
// blocking pool, so that q's media is served meanwhile; each of p's then fails within the bound,
// naming p's media folder.
TEST_F(MediaRequests, SeventyMediasWhoseOpensHangHoldUpNoOtherFoldersPage) {
    constexpr std::size_t kHeld = 70;
    quenda::testing::TempDir other;
    add_q(other);
    const PagesManager manager_of_pages;
    ASSERT_TRUE(manager_of_pages.created) << manager_of_pages.created.error().message();
    const win::ResourceManager& pages = *manager_of_pages.created;
    const auto registered = runtime.block_on(pages.register_handler(handler));
    ASSERT_TRUE(registered) << registered.error().message();
    const auto drive_until = [this](std::function<bool()> holds) {
        return runtime.block_on(quenda::folder_calls::testing::run_until_true(std::move(holds)));
    };

    using quenda::project_testing::HungFolder;
    HungFolder hung(medias, HungFolder::Holds::OnlyOpen);
    auto held = std::make_shared<MediaPageAnswers>();
    for (std::size_t k = 0; k < kHeld; ++k) ask_media_page(pages, "quenda://resource/media/p/m1", held);
    // At least as many as a blocking pool has threads wait for p's drive, in it or for their turn
    // at it.
    ASSERT_TRUE(drive_until([&] { return HungFolder::waiting(medias / "m1.mp4") + quenda::folder_calls::answers_awaited() >= 64; }))
        << "p's opens never reached its drive";

    auto served = std::make_shared<MediaPageAnswers>();
    ask_media_page(pages, "quenda://resource/media/q/m1", served);
    ASSERT_TRUE(drive_until([&] { return served->count() == 1; })) << "q's media was not served while p's opens hang";
    {
        const std::lock_guard lock(served->mutex);
        EXPECT_EQ(served->answers.front().status, 200);
        EXPECT_EQ(page_body(served->answers.front()), "other movie");
    }
    EXPECT_EQ(held->count(), 0u) << "p's requests ended though its drive never answers";

    ASSERT_TRUE(drive_until([&] { return held->count() == kHeld; })) << "p's requests were not all answered";
    const std::lock_guard lock(held->mutex);
    for (win::HttpResponse& answer : held->answers) {
        EXPECT_EQ(answer.status, 500);
        EXPECT_NE(answer.body.find(medias.string()), std::string::npos) << answer.body;
    }
}

// A served file's read that its drive holds mid-read, made on a thread of the web view's, fails
// within the bound naming the file's folder, and the thread goes on; a later read about that
// folder fails at once, while a file of another drive is read meanwhile.
TEST_F(MediaRequests, AServedFilesReadThatItsDriveHoldsFailsWithinTheBound) {
    quenda::testing::TempDir dir;
    fs::create_directories(dir / "share" / "medias");
    {
        // Far more than the drive reads ahead of a read.
        std::ofstream movie(dir / "share" / "medias" / "m1.mp4", std::ios::binary);
        const std::string block(1 << 20, 'q');
        for (int n = 0; n < 32; ++n) movie << block;
    }
    using quenda::testing::FuseMount;
    auto mounted = FuseMount::mount_holdable(dir / "share", dir / "drive");
    if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
    FuseMount& drive = std::get<FuseMount>(mounted);
    register_q(drive.path());
    const PagesManager manager_of_pages;
    ASSERT_TRUE(manager_of_pages.created) << manager_of_pages.created.error().message();
    const win::ResourceManager& pages = *manager_of_pages.created;
    ASSERT_TRUE(runtime.block_on(pages.register_handler(handler)));
    const auto run_until = [this](std::function<bool()> holds) {
        return runtime.block_on(quenda::folder_calls::testing::run_until_true(std::move(holds)));
    };
    auto answers = std::make_shared<MediaPageAnswers>();
    ask_media_page(pages, "quenda://resource/media/q/m1", answers);
    ask_media_page(pages, "quenda://resource/media/q/m1", answers);
    ask_media_page(pages, "quenda://resource/media/p/m1", answers);
    ASSERT_TRUE(run_until([&] { return answers->count() == 3; })) << "the medias were not served";
    const std::lock_guard lock(answers->mutex);
    // q's two streams and p's, in the order they were answered.
    std::vector<win::FileStream*> of_q;
    win::HttpResponse* of_p = nullptr;
    for (win::HttpResponse& answer : answers->answers) {
        ASSERT_TRUE(answer.file) << answer.body;
        if (answer.file->size() == 32u << 20) of_q.push_back(&*answer.file);
        else of_p = &answer;
    }
    ASSERT_TRUE(of_q.size() == 2 && of_p != nullptr);
    win::FileStream& held = *of_q[0];
    std::vector<char> buffer(16 << 20);
    // As much as a step reads ahead, so that the next read is a step of its own.
    const auto first = held.read(std::span(buffer).first(win::FileStream::kReadAhead));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(*first, win::FileStream::kReadAhead);

    drive.hold();
    std::optional<base::Result<std::size_t>> read;
    std::atomic<bool> ended = false;
    std::thread page([&] {
        read = held.read(buffer);
        ended = true;
    });
    struct ReleasedThenJoined {
        FuseMount& drive;
        std::thread& page;
        ~ReleasedThenJoined() {
            drive.release();
            page.join();
        }
    } const done{drive, page};
    const std::string refused = "The drive did not answer: " + (drive / "medias").string();
    ASSERT_TRUE(quenda::testing::eventually([&] { return ended.load(); }, std::chrono::seconds(20)))
        << "the held read never ended";
    ASSERT_TRUE(read.has_value());
    ASSERT_FALSE(*read) << "the held read gave " << **read << " bytes";
    EXPECT_EQ(read->error().message(), refused);
    auto again = of_q[1]->read(buffer);
    ASSERT_FALSE(again) << "a read about the held folder gave " << *again << " bytes";
    EXPECT_EQ(again.error().message(), refused);
    EXPECT_EQ(page_body(*of_p), "movie");
}

// The page's stream of a served file ends on a thread of the web view's: its close, which p's
// drive holds as a share holds the flush a close sends, waits on no such thread, and the file is
// closed once the drive answers.
TEST_F(MediaRequests, AServedFilesCloseHoldsNoThreadOfThePage) {
    Answer movie = ask("media", {"p", "m1"});
    ASSERT_TRUE(movie) << movie.error().message();
    auto* file = std::get_if<win::ResourceBody::File>(&movie->body.value);
    ASSERT_TRUE(file != nullptr && file->opened) << "the media was not opened for the page";
    std::optional<win::FileStream> stream = std::move(file->opened);
    movie = std::unexpected(win::ResourceError::not_found("let go"));
    const fs::path opened = fs::canonical(medias / "m1.mp4");
    ASSERT_EQ(descriptors_on(opened), 1u);

    using quenda::project_testing::HungFolder;
    HungFolder hung(medias, HungFolder::Holds::OnlyClose);
    std::atomic<bool> ended = false;
    std::thread page([&] {
        stream.reset();
        ended = true;
    });
    struct ReleasedThenJoined {
        HungFolder& hung;
        std::thread& page;
        ~ReleasedThenJoined() {
            hung.release();
            page.join();
        }
    } const done{hung, page};
    const auto run_until = [this](std::function<bool()> holds) {
        return runtime.block_on(quenda::folder_calls::testing::run_until_true(std::move(holds)));
    };
    ASSERT_TRUE(run_until([&] { return ended.load() && HungFolder::waiting(opened) == 1; }))
        << "the page's stream did not end while its file's close waits in the drive";
    hung.release();
    EXPECT_TRUE(run_until([&] { return descriptors_on(opened) == 0; })) << "the served file was never closed";
}

TEST_F(MediaRequests, WaveformRunsOneTaskForTwoIdenticalRequestsAndEchoesPps) {
    auto first = begin("waveform", {"p", "m1", "50"});
    auto second = begin("waveform", {"p", "m1", "50"});
    ASSERT_EQ(spawner->started->size(), 1u);
    const auto request = running(1);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->kind, "compute_waveform");
    EXPECT_EQ(request->priority, qtask::TaskPriority::Low);
    EXPECT_EQ(*request->args.get_if<store::ComputeWaveformTaskArgs>(),
              (store::ComputeWaveformTaskArgs{"p", medias / "m1.mp4", 50.0F}));
    finish(1, qtask::testing::ok(store::ComputeWaveformTaskResult{{0, 7, 255}}));
    for (auto* join : {&first, &second}) {
        const Answer answer = end(std::move(*join));
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(answer->content_type, "application/json");
        EXPECT_EQ(text_of(answer), R"({"waveform":[0,7,255],"pps":50.0})");
    }
}

TEST_F(MediaRequests, AnInfinitePpsIsPassedOnAndWrittenAsNull) {
    auto join = begin("waveform", {"p", "m1", "inf"});
    const auto request = running(1);
    ASSERT_NE(request, nullptr);
    EXPECT_TRUE(std::isinf(request->args.get_if<store::ComputeWaveformTaskArgs>()->pps));
    finish(1, qtask::testing::ok(store::ComputeWaveformTaskResult{}));
    const Answer answer = end(std::move(join));
    ASSERT_TRUE(answer);
    EXPECT_EQ(text_of(answer), R"({"waveform":[],"pps":null})");
}

TEST_F(MediaRequests, ThumbnailsTakeTheirTimeOrZeroAndAnswerJpeg) {
    struct Case {
        std::vector<std::string> parts;
        double time;
        // The same arguments as an earlier case: answered from the result cache.
        bool cached;
    };
    qtask::TaskRequestId id = 0;
    for (const Case& c : {Case{{"p", "m1", "abc"}, 0.0, false}, Case{{"p", "m1"}, 0.0, true},
                          Case{{"p", "m1", "2.5"}, 2.5, false}, Case{{"p", "m1", "1e1"}, 10.0, false}}) {
        auto join = begin("thumbnail", c.parts);
        ++id;  // every request takes an id, the cached one too
        if (!c.cached) {
            const auto request = running(id);
            ASSERT_NE(request, nullptr) << c.time;
            EXPECT_EQ(*request->args.get_if<store::ComputeThumbnailTaskArgs>(),
                      (store::ComputeThumbnailTaskArgs{"p", medias / "m1.mp4", c.time}));
            store::Thumbnail picture;
            picture.bytes = {1, 2, 3};
            finish(id, qtask::testing::ok(store::ComputeThumbnailTaskResult{picture}));
        }
        const Answer answer = end(std::move(join));
        ASSERT_TRUE(answer) << c.time;
        EXPECT_EQ(answer->content_type, "image/jpeg");
        EXPECT_EQ(text_of(answer), std::string("\x01\x02\x03"));
    }
    EXPECT_EQ(spawner->started->size(), 3u);
}

TEST_F(MediaRequests, TakeThumbnailPrefersTheScreenAtHalfItsDurationThenTheCamera) {
    auto join = begin("take_thumbnail", {"p", "s", "t"});
    auto request = running(1);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(*request->args.get_if<store::ComputeThumbnailTaskArgs>(),
              (store::ComputeThumbnailTaskArgs{"p", medias / "scr.mp4", 5.0}));
    finish(1, std::unexpected(qtask::TaskError::other("broken media")));
    const Answer failed = end(std::move(join));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().status(), 500);

    // Without the screen clip: the camera's media of 2 s, at 0.0; the microphone never.
    manager.store()->blocking_write()->root.projects.at("p").scenes.at("s").takes.at("t").clips.erase("c-scr");
    join = begin("take_thumbnail", {"p", "s", "t"});
    request = running(2);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(*request->args.get_if<store::ComputeThumbnailTaskArgs>(),
              (store::ComputeThumbnailTaskArgs{"p", medias / "cam.mp4", 0.0}));
    finish(2, qtask::testing::ok(store::ComputeThumbnailTaskResult{}));
    EXPECT_TRUE(end(std::move(join)));
}

TEST(MediaNumbers, ParseTheUsualFloatSyntaxWholeTextOnly) {
    EXPECT_EQ(media::parse_f32("50"), 50.0F);
    EXPECT_EQ(media::parse_f32("+1.5e2"), 150.0F);
    EXPECT_EQ(media::parse_f32(".5"), 0.5F);
    EXPECT_TRUE(std::isinf(*media::parse_f32("-infinity")));
    EXPECT_TRUE(std::isnan(*media::parse_f32("NaN")));
    EXPECT_TRUE(std::isinf(*media::parse_f32("1e39")));
    // Out of range below: zero, whether written with an exponent or with leading zeros.
    const std::string tiny = "0." + std::string(60, '0') + "1";
    for (const std::string& small : {std::string("1e-50"), tiny, std::string("1000e-60"), std::string("1e-99999999999999999999")})
        EXPECT_EQ(media::parse_f32(small), 0.0F) << small;
    EXPECT_TRUE(std::signbit(*media::parse_f32("-" + tiny)));
    EXPECT_EQ(media::parse_f64("0." + std::string(400, '0') + "1"), 0.0);
    EXPECT_TRUE(std::isinf(*media::parse_f32("0.0001e45")));
    EXPECT_TRUE(std::isinf(*media::parse_f32("1e99999999999999999999")));
    for (const char* bad : {"", "abc", "1.5x", " 1", "++1", "0x10", "nan(1)"}) EXPECT_FALSE(media::parse_f32(bad)) << bad;
    EXPECT_EQ(media::media_content_type("a/b.mov"), "video/quicktime");
    EXPECT_EQ(media::media_content_type("a/b"), "application/octet-stream");
}

}  // namespace
