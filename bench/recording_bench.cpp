// Recording start and stop latency through the whole main process, beside the same
// local_capture child driven directly, in the same run, under the end-to-end rig's Xvfb and
// PulseAudio daemon (this program doubles as every child; the camera is the rig's synthetic
// one). The rig's project binds its Screen, Camera and Microphone slots itself.
//  - direct_local_capture: a local_capture child of the sources and settings the program
//    would start it with, driven by this program: start from StartRecording to the start
//    offsets of every source in its MediaUpdates, stop from StopRecording to its finalised
//    MediaUpdates.
//  - main_process: the recorder opened on the three slots with their previews running, the
//    recorder Ready: start from "request.recorder.start_recording" (as a page sends it) until
//    every clip of the new take has its start offset in the store, stop from
//    "request.recorder.stop_recording" until every medium of the take is Ready in the store.
// Each records kTakes takes of about kHoldSeconds and reports start_median_ms and
// stop_median_ms (and the largest of each); main_process also reports the differences to the
// direct medians (goal: at most 50 ms each). The direct takes run first, before the program's
// own capture child exists, so the two never capture at once.
//  - first_screen_frame (after the direct takes): the direct child recording the screen and
//    the microphone while a window redraws a numbered picture every 2 ms; each take's screen
//    file is read back and each frame's time set against when the drawing of the picture it
//    shows was asked for. first_excess_median_ms and first_excess_max_ms: how much later than
//    the others' the first frame's time lies after its picture (goal: near 0, and within one
//    60 fps period, 16.7 ms); others_spread_max_ms: how far the other frames lie from their
//    median (the file keeps times to 1/120 s).

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <quenda/media_testing/fixtures.hpp>
#include <quenda/platform/process.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/time/time.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/store/model/services.hpp>

#include <quenda/app_testing/capture_rig.hpp>
#include <quenda/app_testing/e2e_rig.hpp>
#include "ipc/manager.hpp"
#include "ipc/peer_process.hpp"
#include "leftover_guard.hpp"
#include "run_program.hpp"
#include "process/main/runtime/actors/local_capture/local_capture_actor.hpp"
#include <quenda/app_testing/project_helper.hpp>
#include "service/handle.hpp"
#include "service/kinds.hpp"
#include <quenda/app_testing/test_parent.hpp>

namespace {

namespace fs = std::filesystem;
namespace store = quenda::store;
namespace rt = quenda::rt;
namespace ipc = quenda::ipc;
namespace svc = quenda::service;
namespace K = store::variants::CommandKind;
namespace capture = quenda::process::main::runtime::actors::local_capture;
namespace mt = quenda::media_testing;
using Clock = std::chrono::steady_clock;
using Message = store::LocalCaptureServiceMessage;

constexpr int kTakes = 10;
constexpr auto kHold = std::chrono::seconds(1);
constexpr auto kLimit = std::chrono::seconds(60);

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n == 0) return 0;
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Latencies {
    std::vector<double> start_ms;
    std::vector<double> stop_ms;
    std::string error;
};

// The rig, its project's bound slots and the direct medians, shared by the two benchmarks.
struct Shared {
    quenda::e2e::Rig* rig = nullptr;
    std::string project_id;
    std::string scene_id;
    std::vector<std::string> slots;          // screen, camera, microphone
    std::vector<store::SourceSpec> sources;  // what they are bound to, in the same order
    std::optional<double> direct_start_ms;
    std::optional<double> direct_stop_ms;
};
Shared& shared() {
    static Shared s;
    return s;
}

void report(benchmark::State& state, const Latencies& latencies) {
    if (!latencies.error.empty()) {
        state.SkipWithError(latencies.error.c_str());
        return;
    }
    state.counters["start_median_ms"] = median(latencies.start_ms);
    state.counters["start_max_ms"] = *std::max_element(latencies.start_ms.begin(), latencies.start_ms.end());
    state.counters["stop_median_ms"] = median(latencies.stop_ms);
    state.counters["stop_max_ms"] = *std::max_element(latencies.stop_ms.begin(), latencies.stop_ms.end());
}

// ---------------------------------------------------------------- direct

// The child's messages, previews and levels passed over.
class Child {
public:
    explicit Child(rt::mpsc::Receiver<Message>* rx) : rx_(rx) {}

    // The next message that matters, or none when the child ended or `until` passed.
    rt::Task<std::optional<Message>> next(Clock::time_point until) {
        while (Clock::now() < until) {
            auto message = co_await rx_->recv();
            if (!message) co_return std::nullopt;
            if (message->is<Message::PreviewVideoPacket>() || message->is<Message::AudioLevelUpdate>()) continue;
            co_return message;
        }
        co_return std::nullopt;
    }
    // Reads (and forgets) messages until `until`.
    rt::Task<void> drain(Clock::time_point until) {
        while (Clock::now() < until) {
            auto message = co_await rx_->recv();
            if (!message) co_return;
        }
    }

private:
    rt::mpsc::Receiver<Message>* rx_;
};

bool is_ready(const Message& message) {
    const auto* update = message.get_if<Message::StatusUpdate>();
    return update != nullptr && update->status.is<store::LocalCaptureStatus::Ready>();
}

store::LocalCaptureMainMessage start_message(const std::vector<store::SourceSpec>& sources, const fs::path& folder,
                                             int take, store::VideoEncoderKind encoder) {
    store::LocalCaptureRecordingOptions options;
    options.context = {"project", "scene", "take-" + std::to_string(take)};
    const std::string video = encoder == store::VideoEncoderKind::HardwareLegacy ? ".mp4" : ".mov";
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const std::string media = "m" + std::to_string(take) + "-" + std::to_string(i);
        options.destination_ids.insert_or_assign(sources[i].source, media);
        // Screen, camera, microphone: the first has the cursor file, the last is sound.
        options.destination_paths.insert_or_assign(media, folder / (media + (i + 1 == sources.size() ? ".wav" : video)));
        if (i == 0) options.destination_cursor_tracking_paths.insert_or_assign(media, folder / (media + ".cursor"));
        ids.push_back(sources[i].source);
    }
    options.preferred_video_encoder = encoder;
    return store::LocalCaptureMainMessage{store::LocalCaptureMainMessage::StartRecording{std::move(ids), std::move(options)}};
}

// What a run of takes does around each take: before its start, once the child is Ready (then
// the child's messages are read for `settle`, and `offset` more passes unread, so that the
// start does not follow the child's last message), and once its files are final, with the
// take's number.
struct TakeHooks {
    std::function<void(int)> before_start = [](int) {};
    Clock::duration settle{};
    std::function<Clock::duration(int)> offset = [](int) { return Clock::duration{}; };
    std::function<void(int)> finalised = [](int) {};
};

rt::Task<Latencies> drive_directly(ipc::IpcManagerHandle manager, store::LocalCaptureArgs args,
                                   std::vector<store::SourceSpec> sources, fs::path folder, store::VideoEncoderKind encoder,
                                   TakeHooks hooks) {
    Latencies out;
    auto spawning = svc::spawn_service<svc::LocalCaptureKind>(manager, std::move(args),
                                                              {.executable = *quenda::platform::current_executable()});
    auto handle = co_await std::move(spawning);
    if (!handle) {
        out.error = handle.error().detailed();
        co_return out;
    }
    auto taking = handle->take_receiver();
    auto receiver = co_await std::move(taking);
    if (!receiver) {
        out.error = "no receiver";
        co_return out;
    }
    Child child(&*receiver);
    for (int take = 0; take < kTakes && out.error.empty(); ++take) {
        // Ready: at the start, and again once the last take's session has ended.
        for (;;) {
            auto message = co_await child.next(Clock::now() + kLimit);
            if (!message) {
                out.error = "the local_capture child never became ready";
                break;
            }
            if (is_ready(*message)) break;
        }
        if (!out.error.empty()) break;
        hooks.before_start(take);
        auto settling = child.drain(Clock::now() + hooks.settle);
        co_await std::move(settling);
        if (const Clock::duration offset = hooks.offset(take); offset > Clock::duration{}) {
            auto waiting = rt::sleep(offset);
            co_await std::move(waiting);
        }

        const auto started = Clock::now();
        auto starting = handle->send(start_message(sources, folder, take, encoder));
        (void)co_await std::move(starting);
        std::set<std::string> offsets;
        while (offsets.size() < sources.size()) {
            auto message = co_await child.next(started + kLimit);
            if (!message) {
                out.error = "no start offsets from the local_capture child";
                break;
            }
            if (const auto* updates = message->get_if<Message::MediaUpdates>())
                for (const auto& update : updates->updates)
                    if (update.offset) offsets.insert(update.media_id);
        }
        if (!out.error.empty()) break;
        out.start_ms.push_back(milliseconds(Clock::now() - started));

        auto holding = child.drain(Clock::now() + kHold);
        co_await std::move(holding);
        const auto stopped = Clock::now();
        auto stopping = handle->send(store::LocalCaptureMainMessage{store::LocalCaptureMainMessage::StopRecording{}});
        (void)co_await std::move(stopping);
        for (;;) {
            auto message = co_await child.next(stopped + kLimit);
            if (!message) {
                out.error = "no finalised media from the local_capture child";
                break;
            }
            const auto* updates = message->get_if<Message::MediaUpdates>();
            if (updates != nullptr && !updates->updates.empty() && updates->updates.front().duration) break;
        }
        if (!out.error.empty()) break;
        out.stop_ms.push_back(milliseconds(Clock::now() - stopped));
        hooks.finalised(take);
    }
    auto ending = handle->terminate(std::chrono::seconds(10));
    co_await std::move(ending);
    while (auto left = co_await receiver->recv()) {
    }
    co_return out;
}

// kTakes takes of `sources` by a local_capture child of the program's settings driven from
// here, their files in `folder`.
Latencies take_directly(const std::vector<store::SourceSpec>& sources, const fs::path& folder, TakeHooks hooks) {
    auto& s = shared();
    auto runtime = rt::Runtime::multi_thread(2, "bench-direct");
    auto manager = runtime->block_on(quenda::bench::start_manager(ipc::IpcAddress::name("bench-direct.sock")));
    if (!manager) return {{}, {}, manager.error().detailed()};
    const store::Store now = s.rig->state();
    const auto settings = runtime->block_on(capture::read_local_capture_settings(s.rig->store_manager().store()));
    return runtime->block_on(drive_directly(*manager, capture::local_capture_args(sources, settings), sources, folder,
                                            now.root.settings.preferred_video_encoder, std::move(hooks)));
}

void direct_local_capture(benchmark::State& state) {
    auto& s = shared();
    for (auto _ : state) {
        const quenda::testing::TempDir folder;
        const Latencies latencies = take_directly(s.sources, folder.path(), {});
        report(state, latencies);
        if (latencies.error.empty()) {
            s.direct_start_ms = median(latencies.start_ms);
            s.direct_stop_ms = median(latencies.stop_ms);
        }
    }
}

// ---------------------------------------------------------------- through the main process

bool eventually(const std::function<bool()>& condition) { return quenda::e2e::eventually(condition, kLimit); }

const store::RecorderStatus& recorder_status(const store::Store& state) { return state.root.recorder.status; }

// Every medium of the take Ready with its duration.
bool take_ready(const store::Store& state, const std::string& take_id) {
    const auto& s = shared();
    const store::Project& project = state.root.projects.at(s.project_id);
    const auto scene = project.scenes.find(s.scene_id);
    if (scene == project.scenes.end()) return false;
    const auto take = scene->second.takes.find(take_id);
    if (take == scene->second.takes.end() || take->second.clips.empty()) return false;
    for (const auto& [id, clip] : take->second.clips) {
        const auto media = project.medias.find(clip.media);
        if (media == project.medias.end() || !media->second.status.is<store::MediaStatus::Ready>() ||
            !media->second.duration)
            return false;
    }
    return true;
}

// The clips whose start offset a batch of applied changes sets.
void note_start_offsets(const store::StoreUpdate& update, std::set<std::string>& clips) {
    const auto* records = update.patch();
    if (records == nullptr) return;
    for (const store::GenericPatchRecord& record : *records) {
        const auto* clip = record.patch->kind.get_if<store::ClipPatch>();
        const auto* scope = record.patch->scope.get_if<store::ClipScope>();
        if (clip != nullptr && scope != nullptr && clip->start_offset) clips.insert(scope->clip_id);
    }
}

// Polls the store's updates until `done` holds after one; false after the limit.
template <class Done>
bool follow(rt::broadcast::Receiver<store::StoreUpdate>& updates, Clock::time_point since, Done done) {
    while (Clock::now() - since < kLimit) {
        bool changed = false;
        while (auto update = updates.try_recv()) {
            changed = true;
            if (done(&*update)) return true;
        }
        if (changed && done(nullptr)) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
}

Latencies record_through_main_process() {
    auto& s = shared();
    auto& rig = *s.rig;
    Latencies out;
    const store::RecorderTarget target{s.project_id, s.scene_id, s.slots};
    rig.send({K::RequestRecorderOpen{false, target}});
    rig.send({K::RequestSourcesPreviewRegister{s.sources, "recorder"}});
    auto updates = rig.store_manager().subscribe();
    for (int take = 0; take < kTakes; ++take) {
        if (!eventually([&] { return recorder_status(rig.state()).is<store::RecorderStatus::Ready>(); })) {
            out.error = "the recorder was never Ready";
            return out;
        }
        while (updates.try_recv()) {
        }
        const auto started = Clock::now();
        rig.send({K::RequestRecorderStartRecording{}});
        std::set<std::string> clips;
        const bool offsets = follow(updates, started, [&](const store::StoreUpdate* update) {
            if (update != nullptr) note_start_offsets(*update, clips);
            return clips.size() >= s.slots.size();
        });
        if (!offsets) {
            out.error = "the take's start offsets never reached the store";
            return out;
        }
        out.start_ms.push_back(milliseconds(Clock::now() - started));
        const std::optional<std::string> take_id = rig.state().root.recorder.active_take;
        if (!take_id) {
            out.error = "no active take";
            return out;
        }

        std::this_thread::sleep_for(kHold);
        while (updates.try_recv()) {
        }
        const auto stopped = Clock::now();
        rig.send({K::RequestRecorderStopRecording{}});
        const bool ready = follow(updates, stopped, [&](const store::StoreUpdate* update) {
            return update == nullptr && take_ready(rig.state(), *take_id);
        });
        if (!ready) {
            out.error = "the take's media never became Ready";
            return out;
        }
        out.stop_ms.push_back(milliseconds(Clock::now() - stopped));
    }
    rig.send({K::RequestRecorderClose{false}});
    return out;
}

void main_process(benchmark::State& state) {
    auto& s = shared();
    for (auto _ : state) {
        const Latencies latencies = record_through_main_process();
        report(state, latencies);
        if (!latencies.error.empty()) return;
        if (s.direct_start_ms) state.counters["start_over_direct_ms"] = median(latencies.start_ms) - *s.direct_start_ms;
        if (s.direct_stop_ms) state.counters["stop_over_direct_ms"] = median(latencies.stop_ms) - *s.direct_stop_ms;
    }
}

// ---------------------------------------------------------------- the first frame's time

// Picture n over the monitor's top left corner, drawn every 2 ms by a thread of its own:
// kPictureBits blocks in a row, white for a set bit and black for a clear one (bit 0 at the
// left), which the recording's compression keeps. When each drawing was asked for is kept
// on the capture clock.
class NumberedPictures {
public:
    static constexpr int kPictureBits = 16;
    static constexpr std::uint16_t kBlock = 32;

    explicit NumberedPictures(const std::string& display)
        : c_(xcb_connect(display.c_str(), nullptr)), asked_(std::size_t{1} << kPictureBits, 0) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        const std::uint32_t values[] = {screen->black_pixel, 1};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, kPictureBits * kBlock, kBlock, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                          values);
        for (std::size_t i = 0; i < 2; ++i) {
            gcs_[i] = xcb_generate_id(c_);
            const std::uint32_t colour = i == 0 ? screen->black_pixel : screen->white_pixel;
            xcb_create_gc(c_, gcs_[i], window_, XCB_GC_FOREGROUND, &colour);
        }
        xcb_map_window(c_, window_);
        sync();
        drawing_ = std::jthread([this](const std::stop_token& stop) {
            for (std::uint32_t n = 1; n < asked_.size() && !stop.stop_requested(); ++n) {
                asked_[n] = now_ns();
                paint(n);
                if (n % 4 == 0) sync();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~NumberedPictures() {
        stop();
        xcb_destroy_window(c_, window_);
        sync();
        xcb_disconnect(c_);
    }
    NumberedPictures(const NumberedPictures&) = delete;
    NumberedPictures& operator=(const NumberedPictures&) = delete;

    void stop() {
        drawing_.request_stop();
        if (drawing_.joinable()) drawing_.join();
    }
    // When the drawing of each picture was asked for (ns, by number; 0 for none), once the
    // drawing has stopped.
    [[nodiscard]] const std::vector<std::int64_t>& asked() const { return asked_; }

    // The number a frame's kPictureBits x kBlock pixels of grey (one byte each) show.
    static std::uint32_t shown(const std::string& grey, std::size_t offset) {
        std::uint32_t n = 0;
        for (int bit = 0; bit < kPictureBits; ++bit) {
            const std::size_t centre = offset + std::size_t{kBlock / 2} * kPictureBits * kBlock + bit * kBlock + kBlock / 2;
            if (static_cast<unsigned char>(grey[centre]) >= 128) n |= 1u << bit;
        }
        return n;
    }

private:
    static std::int64_t now_ns() {
        auto now = quenda::time::Time::now();
        return now ? now->value : 0;
    }
    void paint(std::uint32_t n) {
        for (std::uint32_t value = 0; value < 2; ++value) {
            std::vector<xcb_rectangle_t> blocks;
            for (int bit = 0; bit < kPictureBits; ++bit)
                if (((n >> bit) & 1u) == value)
                    blocks.push_back({static_cast<std::int16_t>(bit * kBlock), 0, kBlock, kBlock});
            if (!blocks.empty())
                xcb_poly_fill_rectangle(c_, window_, gcs_[value], static_cast<std::uint32_t>(blocks.size()), blocks.data());
        }
        xcb_flush(c_);
    }
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    xcb_connection_t* c_;
    xcb_window_t window_ = 0;
    std::array<xcb_gcontext_t, 2> gcs_{};
    std::vector<std::int64_t> asked_;
    std::jthread drawing_;
};

// How much later than the other frames' the first frame's time is after the drawing of its
// picture was asked for (ms): each frame's time less the asking of the picture it shows, the
// first's less the median of the others'; with the largest spread of the others about their
// median. None when the file shows too few pictures drawn during the take.
struct FirstFrame {
    double excess_ms = 0;
    double others_spread_ms = 0;
};
std::optional<FirstFrame> first_frame_of(const fs::path& screen, const std::vector<std::int64_t>& asked_at) {
    const auto asked_for = [&](std::uint32_t n) { return n < asked_at.size() ? asked_at[n] : 0; };
    const auto times = mt::probe_video_frame_times(screen);
    constexpr int kWidth = NumberedPictures::kPictureBits * NumberedPictures::kBlock;
    const std::string crop = "crop=" + std::to_string(kWidth) + ":" + std::to_string(NumberedPictures::kBlock) + ":0:0";
    const auto grey = quenda::bench::program_output({mt::find_program("ffmpeg"), "-v", "error", "-nostdin", "-i",
                                                     screen.string(), "-map", "0:v:0", "-fps_mode", "passthrough",
                                                     "-vf", crop, "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    const std::size_t bytes = std::size_t{kWidth} * NumberedPictures::kBlock;
    if (!grey || grey->size() != times.size() * bytes || times.size() < 3) return std::nullopt;
    std::vector<double> lags;  // ms, on the file's clock less the asking
    for (std::size_t i = 0; i < times.size(); ++i) {
        const std::int64_t asked = asked_for(NumberedPictures::shown(*grey, i * bytes));
        if (asked == 0) return std::nullopt;
        lags.push_back((times[i] - times[0]) * 1e3 - double(asked - asked_for(NumberedPictures::shown(*grey, 0))) / 1e6);
    }
    const double others = median(std::vector<double>(lags.begin() + 1, lags.end()));
    FirstFrame out{lags[0] - others, 0};
    for (std::size_t i = 1; i < lags.size(); ++i) out.others_spread_ms = std::max(out.others_spread_ms, std::abs(lags[i] - others));
    return out;
}

void first_screen_frame(benchmark::State& state) {
    auto& s = shared();
    for (auto _ : state) {
        const quenda::testing::TempDir folder;
        const std::string display = capture_rig::xvfb().display();
        const bool legacy = s.rig->state().root.settings.preferred_video_encoder == store::VideoEncoderKind::HardwareLegacy;
        std::optional<NumberedPictures> pictures;
        std::vector<std::vector<std::int64_t>> asked;  // by take
        TakeHooks hooks;
        hooks.before_start = [&](int) { pictures.emplace(display); };
        // Drawn for a while first, so that the capture follows a screen that keeps changing; the
        // takes start at points spread over a frame period after the child's last message (a
        // preview that follows a grab), as a person's click falls anywhere between two frames.
        hooks.settle = std::chrono::milliseconds(300);
        hooks.offset = [](int take) { return std::chrono::milliseconds(take * 7 % 17); };
        hooks.finalised = [&](int) {
            pictures->stop();
            asked.push_back(pictures->asked());
            pictures.reset();
        };
        // The screen and the microphone; the files are read once every take is over.
        const Latencies latencies = take_directly({s.sources.front(), s.sources.back()}, folder.path(), std::move(hooks));
        pictures.reset();
        std::vector<FirstFrame> firsts;
        for (std::size_t take = 0; take < asked.size(); ++take) {
            const fs::path screen = folder.path() / ("m" + std::to_string(take) + "-0" + (legacy ? ".mp4" : ".mov"));
            if (auto first = first_frame_of(screen, asked[take])) firsts.push_back(*first);
        }
        if (!latencies.error.empty() || firsts.empty()) {
            state.SkipWithError(latencies.error.empty() ? "no take showed its pictures" : latencies.error.c_str());
            return;
        }
        std::vector<double> excess;
        double spread = 0;
        for (const FirstFrame& first : firsts) {
            excess.push_back(first.excess_ms);
            spread = std::max(spread, first.others_spread_ms);
        }
        state.counters["takes"] = static_cast<double>(firsts.size());
        state.counters["first_excess_median_ms"] = median(excess);
        state.counters["first_excess_max_ms"] = *std::max_element(excess.begin(), excess.end());
        state.counters["others_spread_max_ms"] = spread;
    }
}

// The direct takes first, before the program's own capture child exists.
BENCHMARK(direct_local_capture)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(first_screen_frame)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(main_process)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The project's slots of each kind (screen, camera, microphone) once all are bound.
bool find_bound_slots(const store::Store& state) {
    auto& s = shared();
    const auto project = state.root.projects.find(s.project_id);
    if (project == state.root.projects.end()) return false;
    std::map<int, std::pair<std::string, std::string>> found;  // by kind: slot, source
    for (const auto& [id, slot] : project->second.sources) {
        if (!slot.binded_source) continue;
        const int order = slot.kind.is<store::SourceKind::Screen>() ? 0 : slot.kind.is<store::SourceKind::Camera>() ? 1 : 2;
        found.try_emplace(order, id, *slot.binded_source);
    }
    if (found.size() != 3) return false;
    s.slots.clear();
    s.sources.clear();
    for (const auto& [order, pair] : found) {
        s.slots.push_back(pair.first);
        s.sources.push_back(store::SourceSpec{pair.second, std::nullopt});
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (const int child = quenda::e2e::run_child(argc, argv); child >= 0) return child;
    // The rig's Xvfb, PulseAudio daemon and folders go however the run ends.
    quenda::bench::guard_leftovers();
    // The children's log session and runtime folder, as the end-to-end tests have them.
    const quenda::testing::TempDir root;
    if (!service_rig::start_log_session(root.path(), "recording-bench", capture_rig::log_root,
                                        quenda::log::LevelFilter::Info))
        return 2;

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    int status = 0;
    {
        quenda::e2e::Rig rig;
        quenda::e2e::ProjectHelper helper(rig);
        auto project = helper.make_project_with_take();
        auto& s = shared();
        if (project) {
            s.rig = &rig;
            s.project_id = project->project_id;
            s.scene_id = project->scene_id;
        }
        if (!project || !quenda::e2e::eventually([&] { return find_bound_slots(rig.state()); })) {
            std::fprintf(stderr, "the project's slots were never bound: %s\n",
                         project ? "" : project.error().message().c_str());
            status = 1;
        } else {
            benchmark::RunSpecifiedBenchmarks();
        }
        s.rig = nullptr;
    }
    benchmark::Shutdown();
    return status;
}
