// A take of a 1920×1080 screen redrawn 60 times a second and a microphone, recorded by the
// local_capture child (this program doubles as it) under an Xvfb and a PulseAudio daemon the
// program starts itself. The drawing client (this program too, as a separate process) stamps
// each frame's number into it and once a second shows a white frame and plays a 10 ms click
// into the daemon's null sink; the microphone is a remap source over that sink's monitor.
// Printed from the files and the reported offsets:
//  - dropped frames: numbers drawn during the take but missing from the MP4, over those drawn
//    (goal: under 0.5 %), and where they were lost;
//  - frame-time jitter: 99th percentile of |interval − 1/60 s| between recorded frames
//    (goal: under 10 ms);
//  - audio/video sync: the largest difference between a click and its flash on the take's
//    time line, against the difference the drawing client logged (goal: under 20 ms);
//  - CPU seconds per recorded second of the child, beside `ffmpeg -f x11grab -f pulse` with
//    the same libx264 settings recording the same display and source right after it (goal:
//    at most 1.25 times ffmpeg's), and ffmpeg's own dropped frames.
// 15 s takes by default; QUENDA_BENCH_RECORD_SECONDS sets another length (60 for the full run).
// QUENDA_BENCH_KEEP_LOG prints the take's log lines after the figures. The take is the one
// benchmark of the program (Google Benchmark's flags choose, list or repeat it; the goals' four
// figures are its counters too); a guard process removes the daemons and folders it leaves,
// however it ends. Frame times in our files count in 1/120 s, the encoder's clock, so
// intervals read in steps of 8.3 ms.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/log/logger.hpp>
#include <quenda/platform/process.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/testing/child_process.hpp>
#include <quenda/testing/pulse_daemon.hpp>
#include <quenda/testing/xvfb.hpp>
#include <quenda/store/model/services.hpp>

#include "../cpu_seconds.hpp"
#include "../leftover_guard.hpp"
#include "../ipc/peer_process.hpp"
#include "../run_program.hpp"
#include "../scratch_dir.hpp"
#include "drawing_client.hpp"
#include "ipc/manager.hpp"
#include "process/service/service_process.hpp"
#include "service/handle.hpp"
#include "service/kinds.hpp"
#include "take_analysis.hpp"

namespace {

namespace fs = std::filesystem;
namespace ipc = quenda::ipc;
namespace rt = quenda::rt;
namespace svc = quenda::service;
namespace store = quenda::store;
namespace lc = quenda::bench::local_capture;
using Message = store::LocalCaptureServiceMessage;
using quenda::testing::Xvfb;

constexpr const char* kScreenId = "QA-1";
constexpr const char* kLogDirVariable = "QUENDA_BENCH_LOG_DIR";

// When argv is a service process's, runs it and returns its status; otherwise -1.
int run_service_child(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) != "service") return -1;
    std::string name, port;
    for (int i = 2; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "--service") name = argv[i + 1];
        if (std::string_view(argv[i]) == "--ipc") port = argv[i + 1];
    }
    quenda::log::LoggerConfig config;
    config.level = quenda::log::LevelFilter::Info;
    config.name = name;
    if (const char* dir = std::getenv(kLogDirVariable)) config.log_dir = dir;
    (void)quenda::log::Logger::init_slave(std::move(config));
    const bool success =
        quenda::process::service::run_service_process(name, port, false, quenda::process::service::product_services());
    quenda::log::flush();
    return success ? 0 : 1;
}

// On the private daemon: a mono 48 kHz null sink and the microphone over its monitor, both the
// defaults. False when pactl refused one of them.
bool load_devices(const quenda::testing::PulseDaemon& daemon) {
    const std::vector<std::vector<std::string>> commands{
        {"load-module", "module-null-sink", std::string("sink_name=") + lc::kSinkName, "rate=48000", "channels=1",
         "channel_map=mono", "format=float32le"},
        {"load-module", "module-remap-source", std::string("source_name=") + lc::kMicrophoneName,
         std::string("master=") + lc::kSinkName + ".monitor"},
        {"set-default-source", lc::kMicrophoneName},
        {"set-default-sink", lc::kSinkName}};
    for (const auto& command : commands) {
        if (daemon.pactl(command).status != 0) return false;
    }
    return true;
}

// The drawing client: this program in its drawing role, until `stop`. Made once it draws, so
// that a take started next has its frames and clicks from the start.
class DrawingClient {
public:
    explicit DrawingClient(fs::path log) : log_(std::move(log)) {
        const auto self = quenda::platform::current_executable();
        int fds[2];
        if (!self || ::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = quenda::bench::spawn_program({self->string(), "draw", log_.string()}, quenda::bench::Errors::Shown, fds[1]);
        ::close(fds[1]);
        // Its line, or the end of the pipe when it failed (`stop` says so).
        char c = 0;
        for (ssize_t got; (got = ::read(fds[0], &c, 1)) != 0 && c != '\n';) {
            if (got < 0 && errno != EINTR) break;
        }
        ::close(fds[0]);
    }
    ~DrawingClient() { (void)stop(); }
    DrawingClient(const DrawingClient&) = delete;
    DrawingClient& operator=(const DrawingClient&) = delete;

    std::optional<lc::DrawingLog> stop() {
        if (pid_ <= 0) return std::nullopt;
        ::kill(pid_, SIGTERM);
        const int status = quenda::bench::wait_for_exit(pid_);
        pid_ = -1;
        if (status != 0) return std::nullopt;
        return lc::read_drawing_log(log_);
    }

private:
    fs::path log_;
    pid_t pid_ = -1;
};

// CPU seconds (user and system) a process has used so far.
double cpu_seconds_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto paren = line.rfind(')');
    if (paren == std::string::npos) return 0;
    std::istringstream fields(line.substr(paren + 2));
    std::string field;
    double ticks = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index >= 14) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The program's own name holds the service's: look for the argument pair.
std::optional<pid_t> service_child() {
    return quenda::testing::child_with(std::string_view("--service\0local_capture", 23));
}
std::optional<pid_t> x_server() { return quenda::testing::child_with(std::string_view("Xvfb\0", 5)); }

struct Take {
    fs::path screen;
    fs::path cursor;
    fs::path microphone;
};

struct Recorded {
    std::string error;
    double screen_offset = 0;
    double microphone_offset = 0;
    double screen_duration = 0;
    double microphone_duration = 0;
    double child_cpu = 0;    // the local_capture child, from the start request to the finished files
    double x_cpu = 0;        // the X server over the same time
    double parent_cpu = 0;   // this process (the receiving side) over the same time
    double wall = 0;
};

store::LocalCaptureArgs capture_args() {
    store::LocalCaptureArgs args;
    args.sources = {{kScreenId, store::LocalCaptureSourceConfiguration{store::LocalCaptureSourceConfiguration::Screen{}}},
                    {lc::kMicrophoneName, std::nullopt}};
    args.queue_configuration = store::LocalCaptureQueueConfiguration::HighQuality;
    args.enable_screen_capture_refresh = true;
    return args;
}

store::LocalCaptureMainMessage start_message(const Take& take) {
    store::LocalCaptureRecordingOptions options;
    options.context = {"project", "scene", "take"};
    options.destination_ids.insert_or_assign(kScreenId, "m-screen");
    options.destination_ids.insert_or_assign(lc::kMicrophoneName, "m-microphone");
    options.destination_paths.insert_or_assign("m-screen", take.screen);
    options.destination_paths.insert_or_assign("m-microphone", take.microphone);
    options.destination_cursor_tracking_paths.insert_or_assign("m-screen", take.cursor);
    options.preferred_video_encoder = store::VideoEncoderKind::Hardware;
    return store::LocalCaptureMainMessage{
        store::LocalCaptureMainMessage::StartRecording{{kScreenId, lc::kMicrophoneName}, std::move(options)}};
}

// The next message that is neither a preview nor a level; updates the offsets and durations.
rt::Task<std::optional<Message>> next_message(rt::mpsc::Receiver<Message>* rx, Recorded* recorded) {
    for (;;) {
        auto message = co_await rx->recv();
        if (!message) co_return std::nullopt;
        if (message->is<Message::PreviewVideoPacket>() || message->is<Message::AudioLevelUpdate>()) continue;
        if (const auto* updates = message->get_if<Message::MediaUpdates>()) {
            for (const auto& update : updates->updates) {
                const bool screen = update.media_id == "m-screen";
                if (update.offset) (screen ? recorded->screen_offset : recorded->microphone_offset) = *update.offset;
                if (update.duration) (screen ? recorded->screen_duration : recorded->microphone_duration) = *update.duration;
            }
        } else if (!message->is<Message::StatusUpdate>() && !message->is<Message::SourceReady>()) {
            std::cerr << "local_capture: " << quenda::json::debug_text(*message) << '\n';
        }
        co_return message;
    }
}

rt::Task<Recorded> record(ipc::IpcManagerHandle manager, Take take, double seconds) {
    Recorded recorded;
    auto spawned = svc::spawn_service<svc::LocalCaptureKind>(manager, capture_args(),
                                                             {.executable = *quenda::platform::current_executable()});
    auto handle = co_await std::move(spawned);
    if (!handle) {
        recorded.error = handle.error().detailed();
        co_return recorded;
    }
    auto taken = handle->take_receiver();
    auto receiver = co_await std::move(taken);
    if (!receiver) {
        recorded.error = "no receiver";
        co_return recorded;
    }
    auto* rx = &*receiver;
    enum class Phase { Starting, Recording, Stopping, Done } phase = Phase::Starting;
    std::optional<pid_t> child;
    double cpu_before = 0, own_before = 0, x_before = 0;
    const auto x = x_server();
    std::chrono::steady_clock::time_point started;
    while (phase != Phase::Done) {
        auto message = co_await next_message(rx, &recorded);
        if (!message) {
            recorded.error = "the local_capture child ended early";
            break;
        }
        if (const auto* updates = message->get_if<Message::MediaUpdates>()) {
            if (phase == Phase::Stopping && !updates->updates.empty() && updates->updates.front().duration) {
                recorded.child_cpu = child ? cpu_seconds_of(*child) - cpu_before : 0;
                recorded.parent_cpu = quenda::bench::cpu_seconds(RUSAGE_SELF) - own_before;
                recorded.x_cpu = x ? cpu_seconds_of(*x) - x_before : 0;
                recorded.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                phase = Phase::Done;
            }
            continue;
        }
        const auto* update = message->get_if<Message::StatusUpdate>();
        if (update == nullptr) continue;
        if (phase == Phase::Starting && update->status.is<store::LocalCaptureStatus::Ready>()) {
            child = service_child();
            cpu_before = child ? cpu_seconds_of(*child) : 0;
            own_before = quenda::bench::cpu_seconds(RUSAGE_SELF);
            x_before = x ? cpu_seconds_of(*x) : 0;
            started = std::chrono::steady_clock::now();
            auto send = handle->send(start_message(take));
            (void)co_await std::move(send);
            phase = Phase::Recording;
        } else if (const auto* status = update->status.get_if<store::LocalCaptureStatus::Recording>();
                   status != nullptr && phase == Phase::Recording && status->time >= seconds) {
            auto send = handle->send(store::LocalCaptureMainMessage{store::LocalCaptureMainMessage::StopRecording{}});
            (void)co_await std::move(send);
            phase = Phase::Stopping;
        }
    }
    auto stop = handle->terminate(std::chrono::seconds(10));
    co_await std::move(stop);
    while (co_await rx->recv()) {
    }
    co_return recorded;
}

struct Reference {
    std::string error;
    double cpu = 0;
    double x_cpu = 0;  // the X server while ffmpeg ran
};

// ffmpeg recording the same monitor and microphone with the encoder settings of ours.
Reference record_with_ffmpeg(const std::string& display, const fs::path& video, const fs::path& audio, double seconds) {
    const std::string length = fmt::format("{:.3f}", seconds);
    const std::vector<std::string> argv{
        "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
        "-f", "x11grab", "-framerate", std::to_string(lc::kFramesPerSecond), "-video_size",
        fmt::format("{}x{}", lc::kWidth, lc::kHeight), "-draw_mouse", "0", "-i", display + ".0+0,0",
        "-f", "pulse", "-sample_rate", "48000", "-channels", "1", "-i", lc::kMicrophoneName,
        "-map", "0:v", "-t", length, "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency",
        "-x264-params", "force-cfr=0", "-b:v", "30M", "-g", "120", "-pix_fmt", "yuv420p", "-sws_flags", "neighbor",
        "-fps_mode", "passthrough", "-movflags", "frag_keyframe+empty_moov", video.string(),
        "-map", "1:a", "-t", length, "-c:a", "pcm_f32le", audio.string()};
    Reference out;
    const auto x = x_server();
    const double x_before = x ? cpu_seconds_of(*x) : 0;
    const pid_t pid = quenda::bench::spawn_program(argv);
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out.error = "ffmpeg failed";
    out.x_cpu = x ? cpu_seconds_of(*x) - x_before : 0;
    out.cpu = quenda::bench::cpu_seconds(usage);
    return out;
}

// The child's log lines over the take, for where frames went.
struct ChildLog {
    std::uint64_t capture_skipped = 0;   // grabs the screen session's pacing left out
    std::uint64_t lagged = 0;            // packets the service fell behind on
    std::uint64_t encoder_skipped = 0;   // screen samples the encoder queue had no room for
    std::uint64_t encoder_dropped = 0;   // frames the encoder left out for their times
    std::vector<std::string> rates;      // the screen session's capture rates
};

std::uint64_t number_after(const std::string& line, const std::string& key) {
    const auto at = line.find(key);
    if (at == std::string::npos) return 0;
    return std::strtoull(line.c_str() + at + key.size(), nullptr, 10);
}

// The log files under `root`: one per process of the session.
std::set<fs::path> log_files(const fs::path& root) {
    std::set<fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().extension() == ".log") out.insert(entry.path());
    return out;
}

// From the files that `earlier` does not hold: the children of this take.
ChildLog read_child_log(const fs::path& root, const std::set<fs::path>& earlier) {
    quenda::log::flush();
    ChildLog log;
    for (const auto& file : log_files(root)) {
        if (earlier.contains(file)) continue;
        std::ifstream in(file);
        bool recording = false;
        for (std::string line; std::getline(in, line);) {
            if (line.find("Starting recording session") != std::string::npos) recording = true;
            if (!recording) continue;
            if (line.find("Screen capture stats") != std::string::npos) {
                log.capture_skipped += number_after(line, "skipped_frames=");
                const auto rate = line.find("capture_rate=");
                if (rate != std::string::npos) log.rates.push_back(line.substr(rate + 13, line.find(' ', rate + 13) - rate - 13));
            }
            if (line.find("Lagged ") != std::string::npos) log.lagged += number_after(line, "Lagged ");
            // The session's counters run from its start: the last report holds them all.
            if (line.find("[" + std::string(kScreenId) + "] total:") != std::string::npos)
                log.encoder_skipped = number_after(line, "encoder skipped: ");
            if (line.find("Video Encoder Stats") != std::string::npos)
                log.encoder_dropped = number_after(line, "skipped_frames=");
            if (line.find("Finalizing recording session") != std::string::npos) recording = false;
        }
    }
    return log;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

void print_frames(const char* who, const lc::FrameFigures& f) {
    fmt::print("{}: frames {}..{} drawn {}, missing {} ({:.3f} %: {} while frames came late, {} at the normal "
               "period), repeated {}, unreadable {}\n",
               who, f.first, f.last, f.drawn, f.missing, f.dropped_percent(), f.missing_late, f.missing_paced,
               f.repeated, f.unreadable);
    fmt::print("{}: jitter p99 {:.2f} ms, max {:.2f} ms, longest interval {:.2f} ms\n", who, f.jitter_p99_ms,
               f.jitter_max_ms, f.longest_gap_ms);
}

double recorded_seconds(const std::vector<lc::RecordedFrame>& frames) {
    if (frames.empty()) return 0;
    return frames.back().time - frames.front().time + 1.0 / lc::kFramesPerSecond;
}

// What every take of this process shares: the folder, the logger and the environment the
// children inherit.
struct Session {
    quenda::bench::ScratchDir dir{"quenda-bench-record-"};
    fs::path log_root = dir / "logs";
    bool logging = false;

    Session() {
        for (const char* sub : {"logs", "run", "data", "config"}) fs::create_directories(dir / sub);
        ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        ::setenv(kLogDirVariable, log_root.c_str(), 1);
        quenda::log::LoggerConfig config;
        config.level = quenda::log::LevelFilter::Info;
        config.name = "record-bench";
        config.log_dir = log_root;
        auto started = quenda::log::Logger::init_master(std::move(config));
        if (!started) std::cerr << started.error().detailed() << '\n';
        logging = started.has_value();
    }
};

Session& session() {
    static Session s;
    return s;
}

// One take and its reference in `folder`, with the figures printed and set as counters; the
// error, or an empty text.
std::string record_take(benchmark::State& state, const fs::path& folder, const fs::path& log_root, double seconds) {
    fs::create_directories(folder / "media");
    const std::set<fs::path> earlier_logs = log_files(log_root);

    const Xvfb& x = Xvfb::shared(lc::kWidth, lc::kHeight);
    const quenda::testing::PulseDaemon sound;
    if (!sound.ready() || !load_devices(sound)) return "the PulseAudio daemon did not start";
    DrawingClient drawing(folder / "drawing.log");

    const Take take{folder / "media" / "screen.mp4", folder / "media" / "screen.cursor",
                    folder / "media" / "microphone.wav"};
    Recorded ours;
    {
        auto runtime = rt::Runtime::multi_thread(2, "bench-runtime");
        if (!runtime) return "no runtime";
        auto manager = runtime->block_on(quenda::bench::start_manager(ipc::IpcAddress::name("bench-quenda_main.sock")));
        if (!manager) return manager.error().detailed();
        ours = runtime->block_on(record(*manager, take, seconds));
    }
    if (!ours.error.empty()) return "recording failed: " + ours.error;
    const fs::path ffmpeg_video = folder / "media" / "ffmpeg.mp4";
    const fs::path ffmpeg_audio = folder / "media" / "ffmpeg.wav";
    const Reference reference = record_with_ffmpeg(x.display(), ffmpeg_video, ffmpeg_audio, seconds);
    const auto drawn = drawing.stop();
    if (!drawn) return "the drawing client failed";
    if (!reference.error.empty()) std::cerr << reference.error << '\n';

    const auto frames = lc::read_video(take.screen);
    const auto clicks = lc::read_click_onsets(take.microphone);
    const auto figures = lc::frame_figures(frames);
    const auto sync = lc::sync_figures(frames, ours.screen_offset, clicks, ours.microphone_offset, *drawn);
    const auto child_log = read_child_log(log_root, earlier_logs);
    const auto reference_frames = lc::read_video(ffmpeg_video);
    const auto reference_figures = lc::frame_figures(reference_frames);
    fmt::print("take: {:.0f} s asked, screen {:.3f} s (offset {:.4f} s), microphone {:.3f} s (offset {:.4f} s), "
               "{} frames in the file, {} clicks heard\n",
               seconds, ours.screen_duration, ours.screen_offset, ours.microphone_duration, ours.microphone_offset,
               frames.size(), clicks.size());
    const auto regularity = lc::drawing_figures(*drawn, figures.first, figures.last);
    fmt::print("drawing: {} frames over the take, interval deviation p99 {:.2f} ms, {} drawn more than half a "
               "period late\n",
               regularity.frames, regularity.deviation_p99_ms, regularity.late);
    print_frames("ours", figures);
    fmt::print("ours: where frames went: screen session pacing skipped {}, service lagged {} packets, encoder "
               "skipped {}, encoder dropped for their times {}; capture rates [{}]\n",
               child_log.capture_skipped, child_log.lagged, child_log.encoder_skipped, child_log.encoder_dropped,
               fmt::join(child_log.rates, " "));
    fmt::print("ours: A/V sync over {} flashes: largest {:.2f} ms, mean {:+.2f} ms (flashes lost {}, clicks not found "
               "{})\n",
               sync.pairs, sync.largest_ms, sync.mean_ms, sync.flashes_lost, sync.clicks_lost);
    const double ours_rate = ours.child_cpu / std::max(ours.screen_duration, 1e-9);
    const double reference_seconds = recorded_seconds(reference_frames);
    const double reference_rate = reference.cpu / std::max(reference_seconds, 1e-9);
    fmt::print("ours: child CPU {:.2f} s over {:.2f} s wall = {:.3f} CPU s per recorded s, {:.1f} ms per frame in the "
               "file (receiving side {:.2f} s, X server {:.2f} s)\n",
               ours.child_cpu, ours.wall, ours_rate, 1000 * ours.child_cpu / std::max<double>(1, double(frames.size())),
               ours.parent_cpu, ours.x_cpu);
    print_frames("ffmpeg", reference_figures);
    fmt::print("ffmpeg: CPU {:.2f} s over {:.3f} s recorded = {:.3f} CPU s per recorded s, {:.1f} ms per frame in the "
               "file (X server {:.2f} s)\n",
               reference.cpu, reference_seconds, reference_rate,
               1000 * reference.cpu / std::max<double>(1, double(reference_frames.size())), reference.x_cpu);
    const double ratio = reference_rate > 0 ? ours_rate / reference_rate : 0;
    fmt::print("goals: dropped {:.3f} % < 0.5 % {}; jitter p99 {:.2f} ms < 10 ms {}; A/V sync {:.2f} ms < 20 ms {}; "
               "CPU {:.2f}x ffmpeg <= 1.25x {}\n",
               figures.dropped_percent(), verdict(figures.drawn > 0 && figures.dropped_percent() < 0.5),
               figures.jitter_p99_ms, verdict(frames.size() > 1 && figures.jitter_p99_ms < 10), sync.largest_ms,
               verdict(sync.pairs > 0 && sync.largest_ms < 20), ratio, verdict(ratio > 0 && ratio <= 1.25));
    if (std::getenv("QUENDA_BENCH_KEEP_LOG") != nullptr) {
        for (const auto& file : log_files(log_root)) {
            if (earlier_logs.contains(file)) continue;
            std::ifstream in(file);
            std::cout << in.rdbuf();
        }
    }
    state.counters["dropped_percent"] = figures.dropped_percent();
    state.counters["jitter_p99_ms"] = figures.jitter_p99_ms;
    state.counters["av_sync_ms"] = sync.largest_ms;
    state.counters["cpu_ratio_to_ffmpeg"] = ratio;
    return {};
}

void record_take_beside_ffmpeg(benchmark::State& state) {
    double seconds = 15;
    if (const char* text = std::getenv("QUENDA_BENCH_RECORD_SECONDS")) seconds = std::max(1.0, std::atof(text));
    Session& s = session();
    if (!s.logging) {
        state.SkipWithError("the logger did not start");
        return;
    }
    int takes = 0;
    for (auto _ : state) {
        const fs::path folder = s.dir / ("take-" + std::to_string(++takes));
        const std::string error = record_take(state, folder, s.log_root, seconds);
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
}

BENCHMARK(record_take_beside_ffmpeg)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "draw") return lc::run_drawing_client(argc, argv);
    if (const int status = run_service_child(argc, argv); status >= 0) return status;
    quenda::bench::guard_leftovers();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
