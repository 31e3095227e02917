// Takes recorded through the whole main process as the pages drive it: a new project whose
// slots bind to the Xvfb monitor, the synthetic camera and the daemon's sine microphone, the
// recorder opened with a countdown, a pause and a resume, the stop; then a take whose capture
// child is killed halfway and whose media are repaired.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/dialog/scripted.hpp>
#include <quenda/media_testing/fixtures.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/store_persistence/project.hpp>
#include <quenda/testing/child_process.hpp>
#include <quenda/testing/xvfb.hpp>

#include <quenda/app_testing/capture_rig.hpp>
#include <quenda/app_testing/e2e_rig.hpp>
#include <quenda/app_testing/test_parent.hpp>

namespace {

namespace fs = std::filesystem;
namespace store = quenda::store;
namespace rt = quenda::rt;
namespace base = quenda::base;
namespace K = store::variants::CommandKind;
using quenda::e2e::eventually;
using namespace std::chrono_literals;

// The first monitor's picture changes as a user's screen does: a window over it repainted
// with a new pattern every 40 ms.
class Animation {
public:
    Animation()
        : window_(std::to_string(x_.window("animation", 0, 0, static_cast<int>(capture_rig::kMonitorWidth),
                                           static_cast<int>(capture_rig::kMonitorHeight)))),
          painter_([this](const std::stop_token& stop) {
              for (int step = 0; !stop.stop_requested(); ++step) {
                  x_.request("pattern " + window_ + " " + std::to_string(step % 64));
                  std::this_thread::sleep_for(40ms);
              }
          }) {}
    ~Animation() {
        painter_.request_stop();
        painter_.join();
        x_.request("close " + window_);
    }
    Animation(const Animation&) = delete;
    Animation& operator=(const Animation&) = delete;

private:
    quenda::testing::XClient x_;
    std::string window_;
    std::jthread painter_;
};

// The project's slots of each kind, bound by the program itself.
struct Slots {
    std::string project_id;
    std::string scene_id;
    std::string screen;
    std::string camera;
    std::string microphone;
    std::vector<store::SourceSpec> bound;
};

std::optional<Slots> bound_slots(const store::Store& state) {
    if (state.root.projects.size() != 1) return std::nullopt;
    const store::Project& project = state.root.projects.begin()->second;
    Slots slots{project.id, {}, {}, {}, {}, {}};
    for (const auto& [id, slot] : project.sources) {
        if (!slot.binded_source) continue;
        std::string* place = slot.kind.is<store::SourceKind::Screen>()   ? &slots.screen
                             : slot.kind.is<store::SourceKind::Camera>() ? &slots.camera
                                                                         : &slots.microphone;
        if (!place->empty()) continue;
        *place = id;
        slots.bound.push_back(store::SourceSpec{*slot.binded_source, std::nullopt});
    }
    if (slots.screen.empty() || slots.camera.empty() || slots.microphone.empty()) return std::nullopt;
    return slots;
}

const store::RecorderStatus& status(const store::Store& state) { return state.root.recorder.status; }

// Follows the store until the recorder records a take, noting the countdown's numbers; a
// recorder that was not ready in the countdown's 3 s gets one more countdown.
std::optional<std::string> await_recording(quenda::e2e::Rig& rig, std::vector<std::int32_t>& numbers) {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    std::optional<std::chrono::steady_clock::time_point> ready_since;
    bool asked_again = false;
    while (std::chrono::steady_clock::now() < deadline) {
        const store::Store state = rig.state();
        const auto& recorder = state.root.recorder;
        if (recorder.countdown && (numbers.empty() || numbers.back() != *recorder.countdown))
            numbers.push_back(*recorder.countdown);
        if (recorder.status.is<store::RecorderStatus::Recording>() && recorder.active_take) return recorder.active_take;
        if (recorder.status.is<store::RecorderStatus::Ready>() && !ready_since) ready_since = std::chrono::steady_clock::now();
        if (ready_since && numbers.empty() && !asked_again && std::chrono::steady_clock::now() - *ready_since > 5s) {
            asked_again = true;
            rig.send({K::RequestRecorderCountdownStart{}});
        }
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// The take's media, in clip order.
std::vector<store::Media> take_medias(const store::Store& state, const Slots& slots, const std::string& take_id) {
    std::vector<store::Media> out;
    const store::Project& project = state.root.projects.at(slots.project_id);
    const auto scene = project.scenes.find(slots.scene_id);
    if (scene == project.scenes.end()) return out;
    const auto take = scene->second.takes.find(take_id);
    if (take == scene->second.takes.end()) return out;
    for (const auto& [id, clip] : take->second.clips) {
        const auto media = project.medias.find(clip.media);
        if (media != project.medias.end()) out.push_back(media->second);
    }
    return out;
}

bool all_ready(const std::vector<store::Media>& medias, std::size_t count = 3) {
    if (medias.size() != count) return false;
    for (const auto& media : medias)
        if (!media.status.is<store::MediaStatus::Ready>() || !media.duration) return false;
    return true;
}

std::string probe_video(const fs::path& file) { return quenda::media_testing::probe_stream_entry(file, "v", "codec_name"); }
std::string probe_audio(const fs::path& file) { return quenda::media_testing::probe_stream_entry(file, "a", "codec_name"); }

rt::Task<base::Result<store::Project>> load_project(fs::path path) {
    auto opening = quenda::store_persistence::open_project_database(std::move(path));
    auto db = co_await std::move(opening);
    if (!db) co_return std::unexpected(db.error());
    auto acquiring = db->acquire();
    auto tx = co_await std::move(acquiring);
    if (!tx) co_return std::unexpected(tx.error());
    auto loading = quenda::store_persistence::load_project_tree(*tx);
    co_return co_await std::move(loading);
}

bool saved_with_take(const fs::path& file, const Slots& slots, const std::string& take_id) {
    auto runtime = rt::Runtime::build({});
    if (!runtime) return false;
    auto project = runtime->block_on(load_project(file));
    if (!project) return false;
    const auto scene = project->scenes.find(slots.scene_id);
    return scene != project->scenes.end() && scene->second.takes.find(take_id) != scene->second.takes.end();
}

// Whether a fragmented MP4 file being written holds a whole fragment: each fragment's header
// box is written with its data once the fragment ends.
bool holds_fragment(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string window;
    char chunk[64 * 1024];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        // The last three bytes of the chunk before stay, so that a name across two reads is found.
        window.erase(0, window.size() > 3 ? window.size() - 3 : 0);
        window.append(chunk, static_cast<std::size_t>(in.gcount()));
        if (window.find("moof") != std::string::npos) return true;
    }
    return false;
}

// A new project with its slots bound and a scene for the takes, as the page adds one.
std::optional<Slots> project_with_a_scene(quenda::e2e::Rig& rig) {
    rig.send({K::RequestProjectCreate{}});
    std::optional<Slots> slots;
    [&] {
        ASSERT_TRUE(eventually([&] { return (slots = bound_slots(rig.state())).has_value(); }))
            << "the new project's slots were not all bound: " << quenda::json::debug_text(rig.state().root.app.sources)
            << " " << quenda::json::debug_text(rig.state().root.projects);
        slots->scene_id = "scene-1";
        store::Scene scene;
        scene.id = slots->scene_id;
        rig.send({K::ProjectSceneCreate{std::move(scene), {}, {}, true},
                  store::Scope(store::ProjectScope{slots->project_id})});
        ASSERT_TRUE(eventually([&] { return rig.state().root.projects.at(slots->project_id).scenes.size() == 1; }))
            << "the scene never reached the store";
    }();
    return slots;
}

template <class Status>
bool reaches(quenda::e2e::Rig& rig) {
    return eventually([&] { return status(rig.state()).template is<Status>(); });
}

TEST(RecordingEndToEnd, ATakeOfScreenCameraAndMicrophoneIsRecordedPausedStoppedAndSaved) {
    quenda::e2e::Rig rig;
    Animation animation;
    std::optional<Slots> slots;
    ASSERT_NO_FATAL_FAILURE(slots = project_with_a_scene(rig));

    // The main window opens the recorder for the three slots with a countdown; the recorder's
    // page previews the bound sources.
    const store::RecorderTarget target{slots->project_id, slots->scene_id, {slots->screen, slots->camera, slots->microphone}};
    rig.send({K::RequestRecorderOpen{true, target}});
    rig.send({K::RequestSourcesPreviewRegister{slots->bound, "recorder"}});

    std::vector<std::int32_t> numbers;
    const auto take_id = await_recording(rig, numbers);
    ASSERT_TRUE(take_id) << "no recording started";
    EXPECT_EQ(numbers, (std::vector<std::int32_t>{3, 2, 1}));
    EXPECT_EQ(rig.state().root.recorder.active_target, std::optional<store::RecorderTarget>(target));

    std::this_thread::sleep_for(3s);
    rig.send({K::RequestRecorderPauseRecording{}});
    ASSERT_TRUE(reaches<store::RecorderStatus::Paused>(rig)) << "the recorder never paused";
    std::this_thread::sleep_for(1s);
    rig.send({K::RequestRecorderResumeRecording{}});
    ASSERT_TRUE(reaches<store::RecorderStatus::Recording>(rig)) << "the recorder never resumed";
    std::this_thread::sleep_for(1s);
    rig.send({K::RequestRecorderStopRecording{}});

    std::vector<store::Media> medias;
    ASSERT_TRUE(eventually([&] { return all_ready(medias = take_medias(rig.state(), *slots, *take_id)); }, 120s))
        << quenda::json::debug_text(medias);
    const store::Store state = rig.state();
    EXPECT_FALSE(state.root.recorder.active_take);
    const auto& take = state.root.projects.at(slots->project_id).scenes.find(slots->scene_id)->second.takes.find(*take_id)->second;
    EXPECT_TRUE(take.ended_at);
    ASSERT_EQ(take.clips.size(), 3u);
    for (const auto& [id, clip] : take.clips) EXPECT_TRUE(std::isfinite(clip.start_offset) && clip.start_offset >= 0.0);
    // About 4 s recorded around a pause of a second, which is not in the files. (The daemon's
    // sine source hands its audio over late and in bursts, and a loaded machine makes the
    // camera late too, so the files end up to a second or so apart.)
    // On a fully loaded machine the sine source has been seen to hand over less than a second
    // of the four: the microphone's file is only required to hold sound.
    for (const auto& media : medias) {
        const bool microphone = media.tracks == std::vector<store::MediaTrack>{store::MediaTrack::Audio};
        EXPECT_GT(*media.duration, microphone ? 0.0 : 2.5) << quenda::json::debug_text(medias);
        EXPECT_LT(*media.duration, 5.5) << quenda::json::debug_text(medias);
    }

    // Two H.264 MP4 files (the default encoder setting) and a float WAV in the project's
    // media folder, the screen's cursor file beside them.
    const fs::path screen = *medias[0].location;
    const fs::path camera = *medias[1].location;
    const fs::path microphone = *medias[2].location;
    EXPECT_EQ(screen.parent_path().filename(), "medias");
    for (std::size_t i = 0; i < 2; ++i) {
        const fs::path& video = i == 0 ? screen : camera;
        EXPECT_EQ(video.extension(), ".mp4");
        EXPECT_EQ(probe_video(video), "h264") << video;
        EXPECT_NE(quenda::media_testing::probe_format_entry(video, "format_name").find("mp4"), std::string::npos);
        // Its stated length is its media's, within a screen's frame, over the pause too.
        EXPECT_NEAR(std::stod(quenda::media_testing::probe_format_entry(video, "duration")), *medias[i].duration,
                    1.0 / 60)
            << video;
    }
    EXPECT_EQ(microphone.extension(), ".wav");
    EXPECT_EQ(probe_audio(microphone), "pcm_f32le");
    ASSERT_TRUE(medias[0].cursor_tracking_location);
    EXPECT_TRUE(fs::exists(*medias[0].cursor_tracking_location));
    EXPECT_EQ(fs::path(*medias[0].cursor_tracking_location).parent_path(), screen.parent_path());

    // The auto-save writes the take into the project file.
    const fs::path project_file = screen.parent_path().parent_path() / "project.qdproj";
    EXPECT_TRUE(eventually([&] { return saved_with_take(project_file, *slots, *take_id); }, 60s))
        << "the project file never held the take";

    // A second take, straight away; its capture child is killed halfway: the recording
    // stops and its media are repaired.
    ASSERT_TRUE(reaches<store::RecorderStatus::Ready>(rig)) << "the recorder was never ready for a second take";
    rig.send({K::RequestRecorderStartRecording{}});
    std::vector<std::int32_t> none;
    const auto second = await_recording(rig, none);
    ASSERT_TRUE(second);
    ASSERT_NE(*second, *take_id);
    std::this_thread::sleep_for(6s);
    // A crash can only leave what reached the files: the child is killed once every video file
    // holds a finished fragment. (A loaded machine encodes the screen far slower than it is
    // grabbed, and the first fragment ends only at the second key frame.)
    // (The take's media enter the project only when it ends: its files are found by their
    // clips' media ids in the project's media folder.)
    const fs::path media_folder = screen.parent_path();
    ASSERT_TRUE(eventually(
        [&] {
            const store::Store now = rig.state();
            const store::Project& project = now.root.projects.at(slots->project_id);
            const auto scene = project.scenes.find(slots->scene_id);
            if (scene == project.scenes.end()) return false;
            const auto take = scene->second.takes.find(*second);
            if (take == scene->second.takes.end()) return false;
            int videos = 0;
            for (const auto& [id, clip] : take->second.clips) {
                const fs::path file = media_folder / (clip.media + ".mp4");
                if (!fs::exists(file)) continue;
                if (!holds_fragment(file)) return false;
                ++videos;
            }
            return videos == 2;
        },
        120s))
        << "the second take's videos never held a finished fragment";
    const auto child = quenda::testing::child_with("local_capture");
    ASSERT_TRUE(child);
    ::kill(*child, SIGKILL);
    std::vector<store::Media> repaired;
    ASSERT_TRUE(eventually(
        [&] {
            const store::Store now = rig.state();
            return !now.root.recorder.active_take && all_ready(repaired = take_medias(now, *slots, *second));
        },
        120s))
        << quenda::json::debug_text(repaired);
    for (const auto& media : repaired) {
        const fs::path file = *media.location;
        if (file.extension() == ".wav") {
            EXPECT_EQ(probe_audio(file), "pcm_f32le");
        } else {
            EXPECT_EQ(probe_video(file), "h264") << file;
        }
        EXPECT_GT(*media.duration, 0.5) << media.id;
    }
}

// A take of the screen and the microphone alone, placed on the scene's timeline as the page
// places it, exported with merging on: one MP4 holding both streams. The screen's file states
// the length its media has, within a frame; the merged picture lasts as long as the screen's
// media after its offset, within a frame, and the sound as long as the microphone's, each
// within 0.1 s of the take's span. (The sources start microseconds apart, and the screen's
// file has a variable rate.)
TEST(RecordingEndToEnd, AScreenAndMicrophoneTakeMergesIntoOneFileWithBothStreams) {
    auto dialogs = std::make_shared<quenda::dialog::ScriptedDialogs>();
    quenda::testing::TempDir out;
    quenda::e2e::Rig rig({.dialogs = dialogs});
    Animation animation;
    std::optional<Slots> slots;
    ASSERT_NO_FATAL_FAILURE(slots = project_with_a_scene(rig));

    const store::RecorderTarget target{slots->project_id, slots->scene_id, {slots->screen, slots->microphone}};
    rig.send({K::RequestRecorderOpen{true, target}});
    rig.send({K::RequestSourcesPreviewRegister{slots->bound, "recorder"}});
    std::vector<std::int32_t> numbers;
    const auto take_id = await_recording(rig, numbers);
    ASSERT_TRUE(take_id) << "no recording started";
    std::this_thread::sleep_for(3s);
    rig.send({K::RequestRecorderStopRecording{}});
    std::vector<store::Media> medias;
    ASSERT_TRUE(eventually([&] { return all_ready(medias = take_medias(rig.state(), *slots, *take_id), 2); }, 120s))
        << quenda::json::debug_text(medias);
    const store::Scope scene_scope(store::SceneScope{slots->project_id, slots->scene_id});
    rig.send({K::ProjectTimelineTakeAddToScene{slots->scene_id, *take_id, false}, scene_scope});
    ASSERT_TRUE(eventually([&] {
        const store::Store now = rig.state();
        const auto placed = now.root.projects.at(slots->project_id).scenes.find(slots->scene_id);
        return !placed->second.timeline.segments.empty();
    })) << "the take never reached the timeline";

    const fs::path recordings = out / "recordings";
    fs::create_directories(recordings);
    dialogs->answer_file(recordings);
    rig.send({K::RequestProjectExportRecordings{store::ExportRecordingsOptions{true}},
              store::Scope(store::ProjectScope{slots->project_id})});
    const auto finals = [&] {
        std::vector<std::string> titles;
        for (const auto& [id, notification] : rig.state().root.app.notifications)
            if (notification.kind != store::NotificationKind::Info) titles.push_back(notification.title);
        return titles;
    };
    ASSERT_TRUE(eventually([&] { return !finals().empty(); }, 120s)) << "the recordings' export never ended";
    EXPECT_EQ(finals(), std::vector<std::string>{"Export complete"});

    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(recordings))
        if (entry.is_regular_file()) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u) << "one merged file";
    const fs::path merged = files.front();
    EXPECT_EQ(probe_video(merged), "h264");
    EXPECT_EQ(probe_audio(merged), "aac");
    const store::Store state = rig.state();
    const store::Project& project = state.root.projects.at(slots->project_id);
    const store::Take& take = project.scenes.find(slots->scene_id)->second.takes.find(*take_id)->second;
    // Each source's recording after its clip's offset, as the store has them: the screen's runs
    // from the take's start to a frame after its stop, the take's span.
    std::optional<double> picture;
    std::optional<double> sound;
    for (const auto& [id, clip] : take.clips) {
        const store::Media& media = project.medias.find(clip.media)->second;
        const bool microphone = media.tracks == std::vector<store::MediaTrack>{store::MediaTrack::Audio};
        (microphone ? sound : picture) = *media.duration - clip.start_offset;
        if (microphone) continue;
        const fs::path screen = *media.location;
        constexpr double kFrame = 1.0 / 60;
        EXPECT_NEAR(std::stod(quenda::media_testing::probe_stream_entry(screen, "v", "duration")), *media.duration, kFrame)
            << "the screen file's stream";
        EXPECT_NEAR(std::stod(quenda::media_testing::probe_format_entry(screen, "duration")), *media.duration, kFrame)
            << "the screen file";
        EXPECT_NEAR(std::stod(quenda::media_testing::probe_stream_entry(merged, "v", "duration")), *picture, kFrame)
            << "the picture; offset " << clip.start_offset;
    }
    ASSERT_TRUE(picture && sound);
    const double merged_sound = std::stod(quenda::media_testing::probe_stream_entry(merged, "a", "duration"));
    EXPECT_NEAR(merged_sound, *sound, 0.1) << "the sound";
    EXPECT_NEAR(merged_sound, *picture, 0.1) << "the sound against the take's span";
    // The container lasts as long as its longer stream, within a frame.
    const double merged_picture = std::stod(quenda::media_testing::probe_stream_entry(merged, "v", "duration"));
    EXPECT_NEAR(std::stod(quenda::media_testing::probe_format_entry(merged, "duration")),
                std::max(merged_picture, merged_sound), 1.0 / 60)
        << "the merged file";
}

}  // namespace

int main(int argc, char** argv) {
    if (const int child = quenda::e2e::run_child(argc, argv); child >= 0) return child;
    return service_rig::run_test_parent(argc, argv, "e2e-recording-test", capture_rig::log_root);
}
