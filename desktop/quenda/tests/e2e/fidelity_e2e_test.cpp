// Takes recorded through the whole main process as its pages drive it, with the Xvfb monitor
// redrawn all the time and a microphone on the daemon's sine source (which hands its audio
// over two seconds at a time and reports seconds of latency), on a pipe source fed in real
// time, on a sink's monitor or on a null source: the screen and the microphone files start
// together and are as long as each other. A pipe source fed a click at every flash of a window,
// 0.2 % faster than real time for 30 s and then 0.2 % slower, or holding a backlog of
// seconds when the take starts, gives every click within 40 ms of its flash, read back from
// the files (every click the feed could place, on a loaded machine). Then a project opened and
// left alone stays untouched on disk, and a capture child that ends because nobody previews any
// more logs no error.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <quenda/json/json.hpp>
#include <quenda/media_testing/fixtures.hpp>
#include <quenda/store/content.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/testing/child_process.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/testing/xvfb.hpp>
#include <quenda/time/time.hpp>

#include <quenda/app_testing/capture_rig.hpp>
#include <quenda/app_testing/e2e_rig.hpp>
#include <quenda/app_testing/test_parent.hpp>

namespace {

namespace fs = std::filesystem;
namespace store = quenda::store;
namespace K = store::variants::CommandKind;
namespace mt = quenda::media_testing;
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

// Nanoseconds on the capture clock.
std::int64_t capture_now() {
    auto now = quenda::time::Time::now();
    return now ? now->value : 0;
}

// A window that flashes white for 100 ms at a time on the black square it otherwise shows.
constexpr int kFlashX = 300;
constexpr int kFlashY = 150;
constexpr int kFlashSide = 48;

struct PipeFeedOptions {
    std::size_t pipe_bytes = 4096;
    double frames_per_second = 48'000;
    // A flash of the window and a click in the sound at the same instant, this often; none at 0.
    std::chrono::milliseconds flash_period{0};
    // Nothing is written until `release`.
    bool held = false;
};

// A pipe source fed a quiet tone, 10 ms at a time, each block written once the time it holds
// has passed, as a device hands over what it captured: frame n is due when the feed's clock
// has run n frames at its rate. A writer held up catches up as far as the pipe takes it; a
// block that has waited 100 ms (nobody reads the source) is left out, as a device loses what
// nobody takes. With flashes, a thread of their own flashes the window, and each click begins
// at the frame due at its flash's instant.
//
// On a loaded machine the feed is itself held up, and a flash whose click it cannot place
// gets none:
// - The flash's instant lies between the asking for it and the X client's answer that it is
//   drawn: a flash answered more than 10 ms after it was asked for is known no closer than that.
// - A flash the writer takes up only after its instant's frames are written (the flasher held
//   up before it told the writer, or the writer before it took the flash up).
// - A writer held up for more than 20 ms hands its blocks over late and then in a burst, as no
//   device does. When they stay late over a few reads the program takes them for audio lost
//   and re-anchors, and its timing settles again within a moment: a click not begun yet within
//   half a second after such a hold-up (or four times the hold-up, if longer) is left out.
class PipeFeed {
public:
    explicit PipeFeed(const quenda::e2e::Rig& rig, PipeFeedOptions options = {})
        : options_(options), path_(dir_.path() / "fidelity.pipe"), rate_(options.frames_per_second),
          released_(!options.held) {
        const auto loaded = rig.pulse().pactl({"load-module", "module-pipe-source", "source_name=fidelity_pipe",
                                                "file=" + path_.string(), "format=float32le", "rate=48000",
                                                "channels=1"});
        EXPECT_EQ(loaded.status, 0) << loaded.err;
        fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd_, 0);
        if (fd_ >= 0) {
            EXPECT_GE(::fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(options.pipe_bytes)), 0);
        }
        writer_ = std::jthread([this](const std::stop_token& stop) { write_until(stop); });
        if (options.flash_period.count() > 0) {
            x_.emplace();
            window_ = std::to_string(x_->window("flash", kFlashX, kFlashY, kFlashSide, kFlashSide));
            x_->request("fill " + window_ + " 0");
            flasher_ = std::jthread([this](const std::stop_token& stop) { flash_until(stop); });
        }
    }
    ~PipeFeed() {
        flasher_.request_stop();
        writer_.request_stop();
        if (flasher_.joinable()) flasher_.join();
        writer_.join();
        if (fd_ >= 0) ::close(fd_);
        if (x_) x_->request("close " + window_);
    }
    PipeFeed(const PipeFeed&) = delete;
    PipeFeed& operator=(const PipeFeed&) = delete;

    void release() {
        const std::lock_guard lock(mutex_);
        released_ = true;
    }
    // How many flashes have got no click so far.
    [[nodiscard]] std::size_t unclicked() const {
        const std::lock_guard lock(mutex_);
        return unclicked_;
    }
    // From now on the feed runs at `frames_per_second`.
    void set_rate(double frames_per_second) {
        const std::lock_guard lock(mutex_);
        const std::int64_t now = capture_now();
        base_frames_ = frames_at(now);
        base_ns_ = now;
        rate_ = frames_per_second;
    }

private:
    static constexpr std::size_t kBlock = 480;
    static constexpr std::size_t kClickFrames = 480;
    static constexpr std::chrono::nanoseconds kDrawnWithin = 10ms;
    // How far behind the frames already written a flash's instant may lie and still get its
    // click (2 ms, beyond a turn of the writer).
    static constexpr double kTakenUpWithinFrames = 96;
    static constexpr std::chrono::nanoseconds kFlashLength = 100ms;
    static constexpr std::chrono::nanoseconds kHeldUp = 20ms;
    static constexpr std::chrono::nanoseconds kSettled = 500ms;

    // Under the mutex: how many frames are due by `ns`.
    [[nodiscard]] double frames_at(std::int64_t ns) const {
        return base_frames_ + static_cast<double>(ns - base_ns_) * rate_ / 1e9;
    }

    // Waits until the capture clock reaches `ns`; false when stopped first.
    static bool wait_until(const std::stop_token& stop, std::int64_t ns) {
        while (!stop.stop_requested()) {
            if (capture_now() >= ns) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    void flash_until(const std::stop_token& stop) {
        const std::int64_t period = std::chrono::nanoseconds(options_.flash_period).count();
        std::optional<std::int64_t> next;
        while (!next && !stop.stop_requested()) {
            std::this_thread::sleep_for(1ms);
            const std::lock_guard lock(mutex_);
            if (started_ns_) next = *started_ns_ + period;
        }
        while (next && wait_until(stop, *next)) {
            const std::int64_t asked = capture_now();
            x_->request("fill " + window_ + " 16777215");
            // Drawn by the time the request returns: the click begins at that instant.
            const std::int64_t drawn = capture_now();
            {
                const std::lock_guard lock(mutex_);
                if (drawn_ns_) ++unclicked_;  // the writer never took the one before up
                drawn_ns_.reset();
                if (drawn - asked <= kDrawnWithin.count())
                    drawn_ns_ = drawn;
                else
                    ++unclicked_;
            }
            // Flashes a hold-up made the flasher miss are not made up back to back.
            while (*next <= drawn) *next += period;
            if (!wait_until(stop, drawn + kFlashLength.count())) return;
            x_->request("fill " + window_ + " 0");
        }
    }

    void write_until(const std::stop_token& stop) {
        std::vector<float> block(kBlock);
        std::uint64_t written = 0;
        // The frame the next click begins at, if any: a plain number, as GCC's optimiser warns
        // that an optional's might be unset here.
        constexpr std::uint64_t kNoClick = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t click = kNoClick;
        std::int64_t last_turn = 0;
        std::int64_t settled_at = 0;  // the clicks not begun before this are left out
        while (!stop.stop_requested()) {
            std::this_thread::sleep_for(1ms);
            const std::lock_guard lock(mutex_);
            if (!released_) continue;
            const std::int64_t now = capture_now();
            if (!started_ns_) started_ns_ = base_ns_ = now;
            const auto held_up = [&](std::int64_t since, std::int64_t at) {
                if (at - since > kHeldUp.count())
                    settled_at = std::max(settled_at, at + std::max(kSettled.count(), 4 * (at - since)));
            };
            if (last_turn != 0) held_up(last_turn, now);
            last_turn = now;
            if (drawn_ns_) {
                const double frame = std::ceil(frames_at(*drawn_ns_));
                drawn_ns_.reset();
                if (frame + kTakenUpWithinFrames >= static_cast<double>(written))
                    click = std::max<std::uint64_t>(written, static_cast<std::uint64_t>(frame));
                else
                    ++unclicked_;
            }
            const double due = frames_at(now);
            while (static_cast<double>(written + kBlock) <= due) {
                // A click not begun yet, near a hold-up (this turn's too): left out.
                if (click != kNoClick && click >= written && click < written + kBlock) {
                    held_up(now, capture_now());
                    if (now < settled_at) {
                        click = kNoClick;
                        ++unclicked_;
                    }
                }
                for (std::size_t i = 0; i < kBlock; ++i) {
                    const std::uint64_t n = written + i;
                    float v = 0.1F * float(std::sin(double(n) * 2 * M_PI * 440 / 48000));
                    if (click != kNoClick && n >= click && n < click + kClickFrames)
                        v = 0.9F * float(std::sin(double(n - click) * 2 * M_PI * 2000 / 48000));
                    block[i] = v;
                }
                const auto bytes = static_cast<ssize_t>(block.size() * sizeof(float));
                const ssize_t sent = fd_ >= 0 ? ::write(fd_, block.data(), block.size() * sizeof(float)) : bytes;
                if (sent < 0 && errno != EAGAIN) return;
                const bool waited_long = due - static_cast<double>(written + kBlock) > 0.1 * rate_;
                if (sent != bytes && !waited_long) break;  // the pipe is full: again in a moment
                written += kBlock;
                if (click != kNoClick && written >= click + kClickFrames) click = kNoClick;
            }
        }
    }

    PipeFeedOptions options_;
    quenda::testing::TempDir dir_;
    fs::path path_;
    int fd_ = -1;
    std::optional<quenda::testing::XClient> x_;
    std::string window_;
    mutable std::mutex mutex_;
    std::optional<std::int64_t> started_ns_;
    std::optional<std::int64_t> drawn_ns_;  // a flash drawn whose click is not placed yet
    std::size_t unclicked_ = 0;
    double base_frames_ = 0;
    std::int64_t base_ns_ = 0;
    double rate_;
    bool released_;
    std::jthread writer_;
    std::jthread flasher_;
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

// The start offsets of a take's screen and microphone clips once both media are ready, and
// their files.
struct Offsets {
    double screen = -1;
    double microphone = -1;
    fs::path screen_file;
    fs::path microphone_file;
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
        if (media->second.location) (sound ? out.microphone_file : out.screen_file) = *media->second.location;
    }
    if (out.screen < 0 || out.microphone < 0) return std::nullopt;
    return out;
}

// What a take does beside the recording: before the sources are previewed (and so captured),
// and while it records (two and a half seconds by default).
struct TakeScript {
    std::function<void()> before_preview = [] {};
    std::function<void()> during = [] { std::this_thread::sleep_for(2500ms); };
};

// A take of the monitor and `microphone`.
std::optional<Offsets> record_take(quenda::e2e::Rig& rig, const std::string& microphone, std::string& trace,
                                   const TakeScript& script = {}) {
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
    script.before_preview();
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
    script.during();
    rig.send({K::RequestRecorderStopRecording{}});
    std::optional<Offsets> found;
    if (!eventually([&] { return (found = offsets(rig.state(), *slots, scene_id, *take_id)).has_value(); }, 120s))
        trace = "media not ready: " + quenda::json::debug_text(rig.state().root.projects.at(slots->project_id).medias);
    return found;
}

double file_seconds(const fs::path& file) {
    const std::string duration = mt::probe_format_entry(file, "duration");
    return duration.empty() || duration == "N/A" ? -1 : std::stod(duration);
}

TEST(Fidelity, TheScreenAndTheMicrophoneFilesOfATakeStartTogetherAndLastAsLongWhateverTheMicrophonesSource) {
    struct Case {
        const char* source;
    };
    for (const Case& c : {Case{"sine_input"}, Case{"fidelity_pipe"}, Case{"fidelity_monitor"}, Case{"fidelity_null"}}) {
        SCOPED_TRACE(c.source);
        quenda::e2e::Rig rig;
        std::optional<PipeFeed> pipe;
        if (std::string(c.source) == "fidelity_pipe") pipe.emplace(rig);
        if (std::string(c.source) == "fidelity_null") {
            const auto loaded = rig.pulse().pactl({"load-module", "module-null-source", "source_name=fidelity_null",
                                                    "format=float32le", "rate=48000", "channels=1"});
            ASSERT_EQ(loaded.status, 0) << loaded.err;
        }
        // A microphone over a sink's monitor (the monitor itself is not offered as one).
        if (std::string(c.source) == "fidelity_monitor") {
            for (const std::vector<std::string>& command :
                 {std::vector<std::string>{"load-module", "module-null-sink", "sink_name=fidelity_sink", "rate=48000",
                                           "channels=1", "channel_map=mono", "format=float32le"},
                  std::vector<std::string>{"load-module", "module-remap-source", "source_name=fidelity_monitor",
                                           "master=fidelity_sink.monitor"}}) {
                const auto loaded = rig.pulse().pactl(command);
                ASSERT_EQ(loaded.status, 0) << loaded.err;
            }
        }
        Flicker flicker;
        std::string trace;
        const auto take = record_take(rig, c.source, trace);
        ASSERT_TRUE(take) << trace;
        // The take begins at one instant for both: the screen's picture showing then (one
        // grabbed up to two frame periods before moves the instant back to its own time), and
        // the microphone's sound from then on, the part the capture handed over before the take
        // began too. Only a microphone whose sound from that instant was never captured starts
        // later, and every source here is captured before the take begins: the clips start
        // together, loaded machine or not.
        EXPECT_NEAR(take->screen, take->microphone, 0.040) << "screen " << take->screen << ", microphone "
                                                           << take->microphone;
        // Both end at the stop, the screen's file with its last picture lasting a screen
        // frame's 1/60 s past it, however long the screen showed that picture before.
        const double screen = file_seconds(take->screen_file);
        const double microphone = file_seconds(take->microphone_file);
        std::cout << fmt::format("{}: screen file {:.3f} s from {:.3f}, microphone file {:.3f} s from {:.3f}\n",
                                 c.source, screen, take->screen, microphone, take->microphone);
        EXPECT_GT(screen, 2.0);
        EXPECT_NEAR(microphone, screen, 0.040) << "screen " << screen << " s, microphone " << microphone << " s";
    }
}

// A flash as the screen file shows it. It was drawn after the frame before the first frame
// that shows it, and by that first frame. While the capture keeps up, frames come a regular
// frame apart (the screen changes all the time), and the check's bound allows for that one
// frame; after a longer gap (the capture held up on a loaded machine) the flash's instant is
// that much less known. `from` is a regular frame after the frame before, or `by` if that comes
// sooner.
struct Flash {
    double from = 0;
    double by = 0;
};

// The usual time from one frame to the next: the median of the file's frame gaps.
double regular_frame_gap(const std::vector<double>& times) {
    std::vector<double> gaps;
    for (std::size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
    if (gaps.empty()) return 0;
    std::ranges::nth_element(gaps, gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2));
    return gaps[gaps.size() / 2];
}

// The flashes of the window in a take's screen file and the clicks in its microphone file,
// both on the take's time line (file time less the clip's start offset).
struct FlashesAndClicks {
    std::vector<Flash> flashes;
    std::vector<double> clicks;
};

FlashesAndClicks flashes_and_clicks(const Offsets& take) {
    FlashesAndClicks out;
    const auto times = mt::probe_video_frame_times(take.screen_file);
    // The flashing square, averaged down to one grey value a frame.
    const std::string crop = fmt::format("crop=iw*{0}/{2}:ih*{0}/{3}:iw*{4}/{2}:ih*{5}/{3},scale=1:1:flags=area",
                                         kFlashSide - 8, kFlashSide, kMonitorWidth, kMonitorHeight, kFlashX + 4,
                                         kFlashY + 4);
    const auto pictures = quenda::testing::run_child({mt::find_program("ffmpeg"), "-v", "error", "-nostdin", "-i",
                                                      take.screen_file.string(), "-map", "0:v:0", "-fps_mode",
                                                      "passthrough", "-vf", crop, "-pix_fmt", "gray", "-f", "rawvideo", "-"});
    EXPECT_EQ(pictures.status, 0) << pictures.err;
    EXPECT_EQ(pictures.out.size(), times.size());
    const double frame = regular_frame_gap(times);
    for (std::size_t i = 1; i < std::min(times.size(), pictures.out.size()); ++i) {
        const auto grey = [&](std::size_t k) { return static_cast<unsigned char>(pictures.out[k]); };
        if (grey(i) > 128 && grey(i - 1) <= 128)
            out.flashes.push_back(
                {std::min(times[i - 1] + frame, times[i]) - take.screen, times[i] - take.screen});
    }
    const auto sound = quenda::testing::run_child({mt::find_program("ffmpeg"), "-v", "error", "-nostdin", "-i",
                                                   take.microphone_file.string(), "-ac", "1", "-ar", "48000", "-f",
                                                   "f32le", "-"});
    EXPECT_EQ(sound.status, 0) << sound.err;
    std::vector<float> values(sound.out.size() / sizeof(float));
    std::memcpy(values.data(), sound.out.data(), values.size() * sizeof(float));
    // A click begins where the level rises over the tone after 50 ms without one.
    std::int64_t last_loud = -48'000;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (std::abs(values[i]) < 0.5F) continue;
        if (std::int64_t(i) - last_loud > 2'400 && i > 0) out.clicks.push_back(double(i) / 48'000 - take.microphone);
        last_loud = std::int64_t(i);
    }
    return out;
}

// A flash with its click, and how far the click lies outside the flash's span (positive: the
// sound is late). While the capture keeps up, the span is the flash's first frame alone.
struct Pair {
    double flash = 0;
    double click = 0;
    double beyond = 0;
};

// Every flash with a click within half a second, each click within 40 ms of its flash's span;
// the take is `seconds` long with a flash every `period`, and `unclicked` of the feed's flashes
// during it got no click.
void expect_clicks_on_their_flashes(const Offsets& take, double seconds, double period, std::size_t unclicked) {
    const auto found = flashes_and_clicks(take);
    std::vector<Pair> pairs;
    for (const Flash& flash : found.flashes) {
        const auto nearest = std::min_element(found.clicks.begin(), found.clicks.end(), [&](double a, double b) {
            return std::abs(a - flash.by) < std::abs(b - flash.by);
        });
        if (nearest == found.clicks.end() || std::abs(*nearest - flash.by) >= 0.5) continue;
        const double click = *nearest;
        const double beyond = click > flash.by ? click - flash.by : click < flash.from ? click - flash.from : 0.0;
        pairs.push_back({flash.by, click, beyond});
    }
    // Each pair as the flash's time, the click less the flash's first frame, and how far it lies
    // beyond the span where the span is more than that frame.
    std::string errors;
    for (const Pair& pair : pairs) {
        errors += fmt::format(" {:.1f}s:{:+.1f}", pair.flash, (pair.click - pair.flash) * 1000);
        if (std::abs(pair.beyond - (pair.click - pair.flash)) > 1e-4) errors += fmt::format("({:+.1f})", pair.beyond * 1000);
    }
    std::cout << fmt::format("{} flashes, {} clicks, {} pairs, {} flashes unclicked; "
                             "click - flash in ms at take time:{}\n",
                             found.flashes.size(), found.clicks.size(), pairs.size(), unclicked, errors);
    // A flash may be lost to a frame the encoder skipped on a loaded machine, or get no click
    // from a feed held up; most are there, and a take checked at less than half is no check.
    const auto expected = static_cast<std::size_t>(seconds / period);
    EXPECT_GE(pairs.size() + unclicked + 3, expected) << errors;
    EXPECT_GE(pairs.size() * 2, expected) << "the machine held the feed up too often" << errors;
    ASSERT_FALSE(pairs.empty());
    EXPECT_LT(pairs.front().flash, 3 * period) << "a pair at the start of the take" << errors;
    EXPECT_GT(pairs.back().flash, seconds - 3 * period) << "a pair at the end of the take" << errors;
    for (const Pair& pair : pairs)
        EXPECT_LE(std::abs(pair.beyond), 0.040) << "the click of the flash at " << pair.flash << " s";
}

// 30 s at 48,096 frames a second of the capture clock, then 30 s at 47,904: a microphone's
// crystal 2000 ppm fast, then as much slow. Timed by its count alone, the sound would be 60 ms
// behind the picture at the turn, half as much again as a click may be off its flash.
TEST(Fidelity, AMicrophoneFedFasterThenSlowerThanRealTimeStaysWithThePictureForTheWholeTake) {
    quenda::e2e::Rig rig;
    PipeFeed pipe(rig, {.frames_per_second = 48'096, .flash_period = 2000ms});
    Flicker flicker;
    std::string trace;
    std::size_t unclicked = 0;
    const TakeScript script{[] {},
                            [&] {
                                const std::size_t before = pipe.unclicked();
                                std::this_thread::sleep_for(30s);
                                pipe.set_rate(47'904);
                                std::this_thread::sleep_for(30s);
                                unclicked = pipe.unclicked() - before;
                            }};
    const auto take = record_take(rig, "fidelity_pipe", trace, script);
    ASSERT_TRUE(take) << trace;
    expect_clicks_on_their_flashes(*take, 60, 2, unclicked);
}

// The pipe source reads its pipe only while a stream records from it: what the feed wrote
// before reaches the stream when the take's capture starts, more than the stream takes at its
// first read (a 2 s backlog the stream takes whole, and times right by its count alone).
TEST(Fidelity, AMicrophoneThatConnectsToABacklogIsTimedWhenItsAudioWasCaptured) {
    quenda::e2e::Rig rig;
    PipeFeed pipe(rig, {.pipe_bytes = 1 << 20, .flash_period = 1000ms, .held = true});
    Flicker flicker;
    std::string trace;
    std::size_t unclicked = 0;
    const TakeScript script{[&] {
                                pipe.release();
                                std::this_thread::sleep_for(3500ms);
                            },
                            [&] {
                                const std::size_t before = pipe.unclicked();
                                std::this_thread::sleep_for(6s);
                                unclicked = pipe.unclicked() - before;
                            }};
    const auto take = record_take(rig, "fidelity_pipe", trace, script);
    ASSERT_TRUE(take) << trace;
    expect_clicks_on_their_flashes(*take, 6, 1, unclicked);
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

// The only project, with its wallpapers (the last step of its preparation that changes the store;
// the default wallpaper comes with its high-resolution path) and not waiting to be saved. A
// project that nothing has changed since its creation stays New: its file has held it from the
// creation on. What the preparation still sends after this (the source refreshes, the background's
// prefetch) changes nothing saved, here as at the reopening.
bool settled(const store::Store& state) {
    const store::Project* project = only_project(state);
    if (project == nullptr || (project->storage_status != store::ProjectStorageStatus::New &&
                               project->storage_status != store::ProjectStorageStatus::Saved))
        return false;
    for (const auto& [id, wallpaper] : project->wallpapers)
        if (wallpaper.high_res_path) return true;
    return false;
}

TEST(Fidelity, AProjectOpenedAndLeftAloneIsLeftUntouchedOnDisk) {
    quenda::e2e::Rig rig;
    // The sources first: a project made after them is bound at its creation, and nothing changes
    // it afterwards, however late the machine lets the creation come.
    ASSERT_TRUE(eventually([&] { return rig.state().root.app.sources.size() >= 4; })) << "the rig's four sources";
    rig.send({K::RequestProjectCreate{}});
    ASSERT_TRUE(eventually([&] { return settled(rig.state()); })) << "the new project's preparation";
    const std::string id = only_project(rig.state())->id;
    const auto file = project_file_under(rig.home());
    ASSERT_TRUE(file);
    rig.send({K::RequestProjectClose{}, store::Scope(store::ProjectScope{id})});
    ASSERT_TRUE(eventually([&] { return rig.state().root.projects.empty(); })) << "the project's close";
    const std::string bytes = read_bytes(*file);
    const auto written = fs::last_write_time(*file);

    auto updates = rig.store_manager().subscribe();
    rig.send({K::RequestProjectOpen{file->parent_path().string(), std::nullopt, false}});
    ASSERT_TRUE(eventually([&] { return only_project(rig.state()) != nullptr; })) << "the project's open";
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
