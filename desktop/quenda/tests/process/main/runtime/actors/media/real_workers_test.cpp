// The page's media services and the import actor over the task actor whose workers are
// task-worker children of the real quenda executable, on media made with the ffmpeg command
// line in a project's real media folder.

#include <quenda/app_testing/actor_fixture.hpp>
#include <quenda/app_testing/media_helpers.hpp>
#include "process/main/runtime/actors/import/import_actor.hpp"
#include "process/main/runtime/actors/media/media_requests.hpp"
#include <quenda/app_testing/scene_project.hpp>
#include <quenda/app_testing/child_processes.hpp>
#include "tasks/kinds.hpp"
#include <quenda/app_testing/test_parent.hpp>

#include <quenda/media_testing/fixtures.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/thumbnail/thumbnail.hpp>

#include <algorithm>
#include <regex>

namespace {

namespace fs = std::filesystem;
namespace base = quenda::base;
namespace rt = quenda::rt;
namespace store = quenda::store;
namespace win = quenda::window;
namespace qtask = quenda::task;
namespace media = quenda::process::main::runtime::actors::media;
namespace imp = quenda::process::main::runtime::actors::import;
namespace rec = quenda::process::main::runtime::actors::recovery;
namespace project = quenda::process::main::runtime::actors::project;
namespace K = store::variants::CommandKind;
using quenda::command_testing::drain_analytics;
using quenda::log::Level;
using quenda::media_testing::MediaFixtures;
using quenda::media_testing_helpers::add_project;
using quenda::media_testing_helpers::Answer;
using quenda::media_testing_helpers::Calls;
using quenda::media_testing_helpers::Imported;
using quenda::media_testing_helpers::listing;
using quenda::media_testing_helpers::put_project;
using quenda::media_testing_helpers::read_all;
using quenda::media_testing_helpers::record_call;
using quenda::media_testing_helpers::run_import;
using quenda::media_testing_helpers::source_of;
using quenda::media_testing_helpers::text_of;

// Cancels the import through the id it is given once the call `at` arrives.
rt::Task<base::Status> cancel_at(Calls calls, std::size_t at, imp::ImportActor actor, qtask::TaskRequestId id,
                                 float percentage) {
    // The call is recorded before the count is compared, so `at` counts from one and the
    // cancellation is sent once: with `at` 5 the fifth call finds a size of 5 and cancels, while
    // the sixth finds 6 and returns at once.
    calls->emplace_back(id, percentage);
    if (calls->size() != at) co_return base::Status{};
    auto cancelling = actor.cancel_import(id);
    auto cancelled = co_await std::move(cancelling);
    EXPECT_TRUE(cancelled) << cancelled.error().message();
    // Success is returned even after cancelling, so that a failed import comes from the
    // cancellation and not from an error of this callback.
    co_return base::Status{};
}

// Runs the media handler and the importer on one runtime, `d`, and hands both the same task
// workers, command sender and project map. Commands stay in the queue until a case takes them with
// sent(), since no command actor runs here to apply them.
class RealWorkers : public ::testing::Test {
protected:
    RealWorkers() {
        quenda::command_testing::analytics_events();
        // Events left by an earlier case are thrown away, because the import cases compare the
        // whole list of events.
        drain_analytics();
        quenda::tasks::register_task_types();
        // Made before any case runs: in_medias() copies straight into this folder, and copy_file
        // does not create missing parents.
        fs::create_directories(medias);
    }

    void SetUp() override {
        // Comes first, because the media actor and the importer below are both built from
        // `*workers.handle`.
        workers.start(d);
        // Ties "p" to the bundle's real folder. The store is filled separately: the cases that ask
        // for a picture or a waveform also put a project "p" there, the import cases do not.
        d.runtime.block_on(add_project(projects.project_handles, "p", bundle.path()));
        d.call([this] {
            // The receiver ends with this lambda, so nothing answers a recovery request in these
            // cases.
            auto [sender, receiver] = rt::mpsc::channel<rec::RecoveryRequest>(1);
            handler = std::make_shared<media::MediaRequestHandler>(
                media::init_media_actor(manager, *workers.handle, projects, commands.first,
                                        rec::RecoveryActorHandle{sender, std::make_shared<rec::ProjectActorSlot>()}));
        });
        importer.emplace(imp::ImportActor{*workers.handle, commands.first, projects});
    }
    // The handler and the importer were given the workers' handle, so they are let go before the
    // workers stop; the runtime `d` is still there for that stop.
    void TearDown() override {
        handler.reset();
        importer.reset();
        workers.stop(d);
    }

    // A copy of a made file in the project's media folder.
    fs::path in_medias(const fs::path& made, const std::string& name) const {
        // Without an overwrite option copy_file throws when the name is taken, so each name can be
        // used once in a case.
        fs::copy_file(made, medias / name);
        return medias / name;
    }
    // Blocks until the answer is there. Requests that must overlap are therefore spawned by the
    // case itself and waited for afterwards.
    Answer ask(std::string tag, std::vector<std::string> parts) {
        return d.wait(d.spawn(win::serve_resource(win::ResourceRequest{std::move(tag), std::move(parts)}, {handler})));
    }
    // Empties the queue without waiting: it sees what has been sent by now, and a second call
    // returns only what came since. Call it after the work that sends has been waited for.
    std::vector<store::GenericCommand> sent() {
        std::vector<store::GenericCommand> out;
        while (auto command = commands.second.try_recv()) out.push_back(std::move(*command));
        return out;
    }

    MediaFixtures made;
    quenda::testing::TempDir bundle;
    quenda::testing::TempDir sources;
    // Initialised from `bundle`, which must stay declared above it.
    fs::path medias = bundle / "medias";
    store::StoreManager manager{store::testing::fixed_environment()};
    // No project actor runs here: its queue is never read.
    project::ProjectActorHandle projects{rt::mpsc::channel<project::ProjectActorRequest>(project::kRequestCapacity).first,
                                         std::make_shared<rt::RwLock<project::ProjectHandleMap>>()};
    // Both ends live as long as the fixture. Were the receiver dropped, the channel would be
    // closed and a sent command would fail instead of waiting here for sent().
    std::pair<rt::mpsc::Sender<store::GenericCommand>, rt::mpsc::Receiver<store::GenericCommand>> commands =
        rt::mpsc::channel<store::GenericCommand>(100);
    quenda::testing::LogCapture logs;
    // After what the runtime's tasks use, so that they end first.
    qtask::testing::Driver d;
    quenda::testing::RealTaskWorkers workers;
    win::SharedResourceHandler handler;
    std::optional<imp::ImportActor> importer;
};

TEST_F(RealWorkers, TwoIdenticalWaveformRequestsAtOnceShareOneComputation) {
    store::Project p = quenda::runtime_testing::scene_project();
    auto& m = quenda::runtime_testing::add_clip(p, "m1");
    m.location = in_medias(made.wav({.seconds = 1.0}), "m1.wav").string();
    m.tracks = {store::MediaTrack::Audio};
    put_project(manager, std::move(p));

    // Both requests are spawned before either is waited for; waiting for the first here would test
    // a repeated request and not two at once.
    auto first = d.spawn(win::serve_resource(win::ResourceRequest{"waveform", {"p", "m1", "50"}}, {handler}));
    auto second = d.spawn(win::serve_resource(win::ResourceRequest{"waveform", {"p", "m1", "50"}}, {handler}));
    const Answer one = d.wait(std::move(first));
    const Answer two = d.wait(std::move(second));
    ASSERT_TRUE(one) << one.error().message();
    ASSERT_TRUE(two) << two.error().message();
    // Counts the results put in the cache: a second computation would have stored its own and made
    // this 2.
    EXPECT_EQ(workers.cache->state->sets, 1);
    EXPECT_EQ(one->content_type, "application/json");
    const std::string text = text_of(one);
    EXPECT_EQ(text_of(two), text);
    // Two points' worth of bytes a second at 50 points a second: 100 values.
    const std::string head = R"({"waveform":[)";
    const std::string tail = R"(],"pps":50.0})";
    ASSERT_TRUE(text.starts_with(head)) << text;
    ASSERT_TRUE(text.ends_with(tail)) << text;
    const std::string values = text.substr(head.size(), text.size() - head.size() - tail.size());
    // 99 commas separate 100 values.
    EXPECT_EQ(std::count(values.begin(), values.end(), ','), 99) << values;
    // Plain whole numbers of one to three digits, with no sign, fraction, space or empty entry.
    EXPECT_TRUE(std::regex_match(values, std::regex("([0-9]{1,3},)*[0-9]{1,3}"))) << values;
}

TEST_F(RealWorkers, ATakeShowsItsScreenAtHalfItsDurationOrAtTheStartWhenShort) {
    // At 5 pictures a second, 5 s is picture 25, which is not a multiple of the 10-picture group:
    // the expected still lies inside a group, not at its regular start.
    const fs::path screen = in_medias(made.h264("mp4", {.width = 160, .height = 90, .fps = 5, .seconds = 10, .gop = 10}, false),
                                      "screen.mp4");
    const fs::path short_screen =
        in_medias(made.h264("mp4", {.width = 160, .height = 90, .fps = 5, .seconds = 2, .gop = 5}, false), "short.mp4");
    const fs::path camera =
        in_medias(made.h264("mp4", {.width = 96, .height = 96, .fps = 5, .seconds = 2, .gop = 10}, false), "camera.mp4");
    store::Project p = quenda::runtime_testing::scene_project();
    // The source id links a clip's media to the camera or screen source inserted below, which is
    // how the two clips of the take can be told apart. The duration is the stored one, set by hand
    // and not read from the file.
    auto recorded = [&p](const std::string& id, const fs::path& file, const std::string& source, double duration) {
        auto& m = quenda::runtime_testing::add_clip(p, id);
        m.location = file.string();
        m.tracks = {store::MediaTrack::Video};
        m.project_source = source;
        m.duration = duration;
    };
    recorded("cam", camera, "src-cam", 2.0);
    recorded("scr", screen, "src-scr", 10.0);
    p.sources.insert_or_assign("src-cam", source_of("src-cam", store::SourceKind::Camera{}));
    p.sources.insert_or_assign("src-scr", source_of("src-scr", store::SourceKind::Screen{false}));
    // Passed as a copy, since `p` is changed and put again for the short recording.
    put_project(manager, p);

    // The expected picture, made in this process with a box of 400 by 400. The answers are
    // compared with it byte for byte, so the worker has to use the same size and encoding.
    auto still = [](const fs::path& file, double time) {
        auto made_here = quenda::thumbnail::create_thumbnail({file, time, 400, 400});
        // An ASSERT returns without a value and so cannot be used in a lambda that returns a
        // string.
        if (!made_here) base::fatal(made_here.error().message());
        return std::string(made_here->bytes.begin(), made_here->bytes.end());
    };
    // The moving test picture: the time shows. (Pictures are compared as bools: their bytes
    // make unreadable failure messages.)
    ASSERT_FALSE(still(screen, 5.0) == still(screen, 0.0));
    // Half of the short recording is 1 s. If its picture there equalled the first one, the last
    // check of this case could not tell the two choices apart.
    ASSERT_FALSE(still(short_screen, 1.0) == still(short_screen, 0.0));

    const Answer middle = ask("take_thumbnail", {"p", "s", "t"});
    ASSERT_TRUE(middle) << middle.error().message();
    EXPECT_EQ(middle->content_type, "image/jpeg");
    EXPECT_TRUE(text_of(middle) == still(screen, 5.0)) << "not the screen's picture at 5 s";

    // The screen recording of 2 s: its first picture.
    p.medias.at("scr").location = short_screen.string();
    // Changed together with the location: half of the old 10 s would be 5 s, past the end of the 2
    // s file.
    p.medias.at("scr").duration = 2.0;
    put_project(manager, p);
    const Answer start = ask("take_thumbnail", {"p", "s", "t"});
    ASSERT_TRUE(start) << start.error().message();
    EXPECT_TRUE(text_of(start) == still(short_screen, 0.0)) << "not the short screen's first picture";
}

// The extension is in capitals on purpose: the copy gets a new name but has to keep ".MP4" exactly
// as the source wrote it.
TEST_F(RealWorkers, AnImportCopiesUnderAFreshIdAndCreatesTheReadyMediaTheTaskDescribed) {
    const fs::path talk = sources / "talk.MP4";
    fs::copy_file(made.h264("mp4", {.width = 160, .height = 120, .seconds = 0.5}), talk);
    // Shared, because the callback keeps its own reference while the case reads the list after the
    // import.
    const Calls calls = std::make_shared<Calls::element_type>();
    const Imported imported = d.wait(d.spawn(run_import(*importer, "p", talk, [calls](qtask::TaskRequestId id, float percentage) {
        return record_call(calls, id, percentage);
    })));
    ASSERT_TRUE(imported) << imported.error().message();

    const std::string name = imported->id + ".MP4";
    // The form of a random (version 4) UUID in lower case: the third group starts with 4 and the
    // fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.MP4")))
        << name;
    // The whole listing is compared, so a temporary file left beside the copy would fail the case.
    EXPECT_EQ(listing(medias), std::vector<std::string>{name});
    EXPECT_EQ(read_all(medias / name), read_all(talk));
    EXPECT_EQ(imported->location, (medias / name).string());
    EXPECT_EQ(imported->status, store::MediaStatus(store::MediaStatus::Ready{}));
    EXPECT_EQ(imported->tracks, (std::vector<store::MediaTrack>{store::MediaTrack::Video, store::MediaTrack::Audio}));
    ASSERT_TRUE(imported->duration);
    // Compared with what the probe reports for the source, as the encoded length need not be
    // exactly the 0.5 s asked for.
    EXPECT_NEAR(*imported->duration, std::stod(quenda::media_testing::probe_format_entry(talk, "duration")), 0.05);
    ASSERT_TRUE(imported->audio_stats);
    EXPECT_GT(imported->audio_stats->max_peak, 0.1);
    // Exactly one command, carrying the very media that the import returned and scoped to its id.
    EXPECT_EQ(sent(), (std::vector<store::GenericCommand>{store::GenericCommand{
                          .kind = K::MediaCreate{*imported}, .scope = store::Scope(store::MediaScope{"p", imported->id})}}));
    EXPECT_EQ(drain_analytics(), (std::vector<std::string>{"desktop.media.import.started", "desktop.media.import.succeeded"}));
    ASSERT_FALSE(calls->empty());
    EXPECT_EQ(calls->front().second, 0.0F);
}

// A short video followed by a long sparse tail, so the copy runs long enough to be cancelled
// while it reads: the fifth progress call is the copy's first (after the forwarder's own 0.0
// and the task's checks).
TEST_F(RealWorkers, CancellingThroughTheProgressIdFailsTheImport) {
    const fs::path big = sources / "big.mp4";
    fs::copy_file(made.h264("mp4", {.width = 64, .height = 48, .seconds = 0.2}, false), big);
    // 4 GiB. The wide type matters: 4 shifted left by 30 does not fit a 32-bit int. The added tail
    // is a hole, which takes hardly any disk space where the file system supports sparse files.
    fs::resize_file(big, std::uintmax_t{4} << 30);
    const Calls calls = std::make_shared<Calls::element_type>();
    // The callback captures this handle by value, so it can cancel while the import runs through
    // the other one.
    const imp::ImportActor actor = *importer;
    const Imported imported =
        d.wait(d.spawn(run_import(*importer, "p", big, [calls, actor](qtask::TaskRequestId id, float percentage) {
            return cancel_at(calls, 5, actor, id, percentage);
        })));
    ASSERT_FALSE(imported);
    // At least five, not exactly: further progress may arrive between the cancellation and the end
    // of the task.
    ASSERT_GE(calls->size(), 5u);
    EXPECT_EQ(calls->front().second, 0.0F);
    const auto errors = logs.matching("Failed to run import media task: ");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, Level::Error);
    EXPECT_EQ(drain_analytics(), (std::vector<std::string>{"desktop.media.import.started", "desktop.media.import.failed"}));
    // A cancelled import must not announce a media, so no create command may be waiting.
    EXPECT_TRUE(sent().empty());
    // The partial copy is gone with the run.
    EXPECT_TRUE(listing(medias).empty());
    fs::remove(big);
}

}  // namespace

namespace {
fs::path log_root;
}

// Hands the whole run to run_test_parent and exits with its result. `log_root` is still an empty
// path at this point, as nothing here sets it.
int main(int argc, char** argv) { return service_rig::run_test_parent(argc, argv, "media-actor-workers", log_root); }
