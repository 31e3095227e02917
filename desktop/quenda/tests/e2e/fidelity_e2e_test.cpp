// Takes recorded through the whole main process as its pages drive it, with the Xvfb monitor
// redrawn all the time and a microphone on the daemon's sine source (which hands its audio
// over two seconds at a time and reports seconds of latency), on a pipe source fed in real
// time, or on a null source: the screen and the microphone start together in the take. Then
// a project opened and left alone stays untouched on disk, and a capture child that ends
// because nobody previews any more logs no error.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/json/json.hpp>
#include <quenda/store/content.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/testing/child_process.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/testing/xvfb.hpp>

#include <quenda/app_testing/capture_rig.hpp>
#include <quenda/app_testing/e2e_rig.hpp>
#include <quenda/app_testing/test_parent.hpp>

namespace {

namespace fs = std::filesystem;
namespace store = quenda::store;
namespace K = store::variants::CommandKind;
using quenda::e2e::eventually;
using namespace std::chrono_literals;

constexpr std::uint32_t kMonitorWidth = 640;
constexpr std::uint32_t kMonitorHeight = 360;

// A corner of the monitor repainted every few milliseconds: the screen gives a frame at
// every chance it has, as a busy user's screen does.
class Flicker {
public:
    Flicker()
        : window_(std::to_string(x_.window("flicker", 0, 0, 32, 32))),
          painter_([this](const std::stop_token& stop) {
              for (std::uint32_t step = 1; !stop.stop_requested(); ++step) {
                  x_.request("fill " + window_ + " " + std::to_string(step * 2654435761u & 0xFFFFFFu));
                  std::this_thread::sleep_for(3ms);
              }
          }) {}
    ~Flicker() {
        painter_.request_stop();
        painter_.join();
        x_.request("close " + window_);
    }
    Flicker(const Flicker&) = delete;
    Flicker& operator=(const Flicker&) = delete;

private:
    quenda::testing::XClient x_;
    std::string window_;
    std::jthread painter_;
};

// A pipe source fed a quiet tone in real time, 10 ms at a time on a fixed schedule.
class PipeFeed {
public:
    explicit PipeFeed(const quenda::e2e::Rig& rig) : path_(dir_.path() / "fidelity.pipe") {
        const auto loaded = rig.pulse().pactl({"load-module", "module-pipe-source", "source_name=fidelity_pipe",
                                                "file=" + path_.string(), "format=float32le", "rate=48000",
                                                "channels=1"});
        EXPECT_EQ(loaded.status, 0) << loaded.err;
        // A device's pace, never faster: the pipe holds two blocks at most, a block nobody
        // takes is lost, and a writer held up (a loaded machine) goes on from now instead of
        // catching up in a burst, which would hand the source more sound than time has passed.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd_, 0);
        if (fd_ >= 0) {
            EXPECT_GE(::fcntl(fd_, F_SETPIPE_SZ, 4096), 0);
        }
        writer_ = std::jthread([this](const std::stop_token& stop) {
            std::vector<float> block(480);
            auto due = std::chrono::steady_clock::now();
            for (std::uint64_t n = 0; !stop.stop_requested();) {
                for (float& v : block) v = 0.1F * float(std::sin(double(n++) * 2 * M_PI * 440 / 48000));
                if (::write(fd_, block.data(), block.size() * sizeof(float)) < 0 && errno != EAGAIN) return;
                due += 10ms;
                due = std::max(due, std::chrono::steady_clock::now());
                std::this_thread::sleep_until(due);
            }
        });
    }
    ~PipeFeed() {
        writer_.request_stop();
        writer_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    PipeFeed(const PipeFeed&) = delete;
    PipeFeed& operator=(const PipeFeed&) = delete;

private:
    quenda::testing::TempDir dir_;
    fs::path path_;
    int fd_ = -1;
    std::jthread writer_;
};

struct Slots {
    std::string project_id;
    std::string screen;
    std::string microphone;
};

std::optional<Slots> bound_slots(const store::Store& state) {
    if (state.root.projects.size() != 1) return std::nullopt;
    const store::Project& project = state.root.projects.begin()->second;
    Slots slots{project.id, {}, {}};
    for (const auto& [id, slot] : project.sources) {
        if (!slot.binded_source) continue;
        if (slot.kind.is<store::SourceKind::Screen>() && slots.screen.empty()) slots.screen = id;
        if (slot.kind.is<store::SourceKind::Microphone>() && slots.microphone.empty()) slots.microphone = id;
    }
    if (slots.screen.empty() || slots.microphone.empty()) return std::nullopt;
    return slots;
}

const store::ProjectSource& slot(const store::Store& state, const Slots& slots, const std::string& id) {
    return state.root.projects.at(slots.project_id).sources.at(id);
}

// The start offsets of a take's screen and microphone clips once both media are ready.
struct Offsets {
    double screen = -1;
    double microphone = -1;
};

std::optional<Offsets> offsets(const store::Store& state, const Slots& slots, const std::string& scene_id,
                               const std::string& take_id) {
    const store::Project& project = state.root.projects.at(slots.project_id);
    const auto scene = project.scenes.find(scene_id);
    if (scene == project.scenes.end()) return std::nullopt;
    const auto take = scene->second.takes.find(take_id);
    if (take == scene->second.takes.end() || take->second.clips.size() != 2) return std::nullopt;
    Offsets out;
    for (const auto& [id, clip] : take->second.clips) {
        const auto media = project.medias.find(clip.media);
        if (media == project.medias.end() || !media->second.status.is<store::MediaStatus::Ready>()) return std::nullopt;
        const bool sound = media->second.tracks == std::vector<store::MediaTrack>{store::MediaTrack::Audio};
        (sound ? out.microphone : out.screen) = clip.start_offset;
    }
    if (out.screen < 0 || out.microphone < 0) return std::nullopt;
    return out;
}

// A take of the monitor and `microphone`, recorded for about two seconds.
std::optional<Offsets> record_take(quenda::e2e::Rig& rig, const std::string& microphone, std::string& trace) {
    rig.send({K::RequestProjectCreate{}});
    std::optional<Slots> slots;
    if (!eventually([&] { return (slots = bound_slots(rig.state())).has_value(); })) {
        trace = "slots not bound";
        return std::nullopt;
    }
    if (!eventually([&] { return rig.state().root.app.sources.contains(microphone); })) {
        trace = microphone + " not detected";
        return std::nullopt;
    }
    rig.send({K::ProjectSourceBindingUpdate{microphone, std::nullopt},
              store::Scope(store::ProjectSourceScope{slots->project_id, slots->microphone})});
    if (!eventually([&] { return slot(rig.state(), *slots, slots->microphone).binded_source == microphone; })) {
        trace = "microphone not bound";
        return std::nullopt;
    }
    const std::string scene_id = "scene-1";
    store::Scene scene;
    scene.id = scene_id;
    rig.send({K::ProjectSceneCreate{std::move(scene), {}, {}, true}, store::Scope(store::ProjectScope{slots->project_id})});
    if (!eventually([&] { return rig.state().root.projects.at(slots->project_id).scenes.size() == 1; })) return std::nullopt;
    const store::RecorderTarget target{slots->project_id, scene_id, {slots->screen, slots->microphone}};
    const std::vector<store::SourceSpec> previewed{
        {*slot(rig.state(), *slots, slots->screen).binded_source, std::nullopt}, {microphone, std::nullopt}};
    rig.send({K::RequestRecorderOpen{false, target}});
    rig.send({K::RequestSourcesPreviewRegister{previewed, "recorder"}});
    if (!eventually([&] { return rig.state().root.recorder.status.is<store::RecorderStatus::Ready>(); })) {
        trace = "recorder not ready";
        return std::nullopt;
    }
    rig.send({K::RequestRecorderStartRecording{}});
    std::optional<std::string> take_id;
    if (!eventually([&] {
            const auto& recorder = rig.state().root.recorder;
            if (recorder.status.is<store::RecorderStatus::Recording>()) take_id = recorder.active_take;
            return take_id.has_value();
        })) {
        trace = "no recording";
        return std::nullopt;
    }
    std::this_thread::sleep_for(2500ms);  // the take's length
    rig.send({K::RequestRecorderStopRecording{}});
    std::optional<Offsets> found;
    if (!eventually([&] { return (found = offsets(rig.state(), *slots, scene_id, *take_id)).has_value(); }, 120s))
        trace = "media not ready: " + quenda::json::debug_text(rig.state().root.projects.at(slots->project_id).medias);
    return found;
}

TEST(Fidelity, TheScreenAndTheMicrophoneOfATakeStartTogetherWhateverTheMicrophonesSource) {
    struct Case {
        const char* source;
    };
    for (const Case& c : {Case{"sine_input"}, Case{"fidelity_pipe"}, Case{"fidelity_null"}}) {
        SCOPED_TRACE(c.source);
        quenda::e2e::Rig rig;
        std::optional<PipeFeed> pipe;
        if (std::string(c.source) == "fidelity_pipe") pipe.emplace(rig);
        if (std::string(c.source) == "fidelity_null") {
            const auto loaded = rig.pulse().pactl({"load-module", "module-null-source", "source_name=fidelity_null",
                                                    "format=float32le", "rate=48000", "channels=1"});
            ASSERT_EQ(loaded.status, 0) << loaded.err;
        }
        Flicker flicker;
        std::string trace;
        const auto take = record_take(rig, c.source, trace);
        ASSERT_TRUE(take) << trace;
        EXPECT_NEAR(take->screen, take->microphone, 0.020) << "screen " << take->screen << ", microphone "
                                                           << take->microphone;
    }
}

std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<fs::path> project_file_under(const fs::path& root) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename() == "project.qdproj") return it->path();
    return std::nullopt;
}

const store::Project* only_project(const store::Store& state) {
    return state.root.projects.size() == 1 ? &state.root.projects.begin()->second : nullptr;
}

bool saved(const store::Store& state) {
    const store::Project* project = only_project(state);
    return project != nullptr && project->storage_status == store::ProjectStorageStatus::Saved;
}

TEST(Fidelity, AProjectOpenedAndLeftAloneIsLeftUntouchedOnDisk) {
    quenda::e2e::Rig rig;
    rig.send({K::RequestProjectCreate{}});
    ASSERT_TRUE(eventually([&] { return saved(rig.state()); }));
    const std::string id = only_project(rig.state())->id;
    const auto file = project_file_under(rig.home());
    ASSERT_TRUE(file);
    rig.send({K::RequestProjectClose{}, store::Scope(store::ProjectScope{id})});
    ASSERT_TRUE(eventually([&] { return rig.state().root.projects.empty(); }));
    const std::string bytes = read_bytes(*file);
    const auto written = fs::last_write_time(*file);

    auto updates = rig.store_manager().subscribe();
    rig.send({K::RequestProjectOpen{file->parent_path().string(), std::nullopt, false}});
    ASSERT_TRUE(eventually([&] { return only_project(rig.state()) != nullptr; }));
    // Two auto-save periods with nothing changed: the project is never dirty, and nothing
    // it holds is patched.
    std::vector<std::string> changes;
    std::vector<store::ProjectStorageStatus> statuses;
    const auto until = std::chrono::steady_clock::now() + 11s;
    while (std::chrono::steady_clock::now() < until) {
        while (auto update = updates.try_recv()) {
            const auto* records = update->patch();
            if (records == nullptr) continue;
            for (const auto& record : *records)
                if (store::project_content_changed(record.patch->kind)) changes.push_back(store::debug_text(*update));
        }
        const store::Store state = rig.state();
        if (const store::Project* project = only_project(state);
            project && (statuses.empty() || statuses.back() != project->storage_status))
            statuses.push_back(project->storage_status);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(changes.empty()) << changes.size() << " changes, first: " << changes.front();
    EXPECT_EQ(std::ranges::count(statuses, store::ProjectStorageStatus::Dirty), 0);
    EXPECT_EQ(fs::last_write_time(*file), written);
    EXPECT_TRUE(read_bytes(*file) == bytes);
}

// Every error line the program and its children have logged so far, but those of the start-up's
// preload of the speech model: the rig has no module server, so the preload fails, and it runs
// a few seconds after the start, which on a loaded machine is any moment of a test.
std::set<std::string> error_lines() {
    std::set<std::string> out;
    std::istringstream lines(capture_rig::log_text());
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\"level\":1,") == std::string::npos) continue;
        if (line.find("unable to download module") != std::string::npos ||
            line.find("unable to preload whisper model") != std::string::npos)
            continue;
        out.insert(line);
    }
    return out;
}

TEST(Fidelity, ACaptureChildThatEndsBecauseNobodyPreviewsLogsNoError) {
    quenda::e2e::Rig rig;
    const std::vector<store::SourceSpec> previewed{{capture_rig::kMonitorId, std::nullopt},
                                                   {capture_rig::kCameraId, std::nullopt},
                                                   {capture_rig::kMicrophoneId, std::nullopt}};
    rig.send({K::RequestSourcesPreviewRegister{previewed, "main"}});
    ASSERT_TRUE(eventually([&] { return rig.state().root.capture.ready_sources.size() == 3; }));
    ASSERT_TRUE(eventually([&] { return quenda::testing::child_with("local_capture").has_value(); }));
    const std::set<std::string> before = error_lines();
    rig.send({K::RequestSourcesPreviewUnregister{{capture_rig::kMonitorId, capture_rig::kCameraId,
                                                 capture_rig::kMicrophoneId},
                                                "main"}});
    ASSERT_TRUE(eventually([&] { return !quenda::testing::child_with("local_capture"); }));
    std::vector<std::string> errors;
    std::ranges::set_difference(error_lines(), before, std::back_inserter(errors));
    EXPECT_TRUE(errors.empty()) << errors.size() << " error lines, first: " << errors.front();
}

}  // namespace

int main(int argc, char** argv) {
    if (const int child = quenda::e2e::run_child(argc, argv); child >= 0) return child;
    // Small monitors for every test of the program: the screen is grabbed whole, often.
    (void)quenda::testing::Xvfb::shared(kMonitorWidth, kMonitorHeight);
    return service_rig::run_test_parent(argc, argv, "fidelity-capture-test", capture_rig::log_root);
}
