// Generates 30 distinct 1080p NV12 frames (a moving gradient over fixed texture, like a busy
// screen) and measures, in frames per second over 600 frames (the 30 in a loop, 30 fps):
//  - ffmpeg_cli: `ffmpeg -f rawvideo -pix_fmt nv12 ... -stream_loop 19 -i FRAMES -c:v libx264
//    -b:v 30M -preset veryfast -tune zerolatency -x264-params force-cfr=0
//    -force_key_frames expr:gte(t,n_forced*2) -movflags frag_keyframe+empty_moov
//    -flush_packets 1 OUT.mp4`: the recording's own encoder settings, and
//  - encoder: the encoder with the recording options (video, fragmented, quality 2), which
//    open libx264 with that preset and tuning,
// and reports the encoder's ratio to the CLI.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <quenda/encode/encoder.hpp>

#include "run_program.hpp"
#include "scratch_dir.hpp"

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr int kDistinct = 30;
// Keep this a multiple of kDistinct: the CLI encodes whole passes over the file, while the encoder
// loop counts single frames, and both rates are computed from kFrames.
constexpr int kFrames = 600;

using quenda::bench::run_program;

// A sample that shares ownership of pixels made beforehand. The 600 samples of a run refer to just
// 30 buffers and differ otherwise only in their time, so the timed loop generates no pixels.
class Nv12Frame : public quenda::sample::NativeVideoSample {
public:
    Nv12Frame(std::shared_ptr<const std::vector<std::uint8_t>> bytes, quenda::time::Time time)
        : bytes_(std::move(bytes)), time_(time) {}
    std::uint32_t width() const override { return kWidth; }
    std::uint32_t height() const override { return kHeight; }
    quenda::time::Time time() const override { return time_; }
    // Data keeps a plain reference to the vector, not a share in it. The pixels must be kept alive
    // by the frame or another owner while the returned object is in use; here the static Input
    // does so until exit.
    std::unique_ptr<quenda::sample::VideoSampleData> data() const override { return std::make_unique<Data>(*bytes_); }

private:
    class Data : public quenda::sample::VideoSampleData {
    public:
        explicit Data(const std::vector<std::uint8_t>& b) : b_(b) {}
        quenda::sample::VideoSamplePlanes planes() const override {
            const std::span<const std::uint8_t> all(b_);
            const std::size_t luma = std::size_t{kWidth} * kHeight;
            // NV12 is a full luma plane (1920 * 1080 = 2,073,600 bytes) followed by half as many
            // bytes of interleaved U and V. A chroma row has 960 pairs of two bytes, hence the
            // same row length of 1920.
            return {quenda::sample::VideoSampleFormat::NV12, {{all.first(luma), kWidth}, {all.subspan(luma), kWidth}}};
        }
        std::optional<quenda::sample::SharedSampleData> shared_data() const override { return std::nullopt; }

    private:
        const std::vector<std::uint8_t>& b_;
    };
    std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
    quenda::time::Time time_;
};

// Holds the same frames twice: as one raw file for the CLI to read and as buffers in memory for
// the encoder.
struct Input {
    quenda::bench::ScratchDir dir;
    // Initialised from dir, so dir has to stay declared before it.
    std::filesystem::path raw = dir / "frames_1080p.nv12";
    std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> frames;

    Input() {
        std::mt19937 rng(7);
        std::vector<std::uint8_t> texture(std::size_t{kWidth} * kHeight);
        // Noise of 0 to 23 that is made once and added to every frame, so it stays still while the
        // gradient moves beneath it.
        for (auto& t : texture) t = static_cast<std::uint8_t>(rng() % 24);
        std::ofstream out(raw, std::ios::binary);
        for (int f = 0; f < kDistinct; ++f) {
            auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::size_t{kWidth} * kHeight * 3 / 2);
            auto& b = *bytes;
            // The gradient shifts by 8 pixels per frame. The cast keeps the low eight bits of the
            // sum: in the last corner of frame 0, 199 + 39 plus a texture value of 23 is 261,
            // stored as 5.
            for (std::uint32_t y = 0; y < kHeight; ++y)
                for (std::uint32_t x = 0; x < kWidth; ++x)
                    b[std::size_t{y} * kWidth + x] =
                        static_cast<std::uint8_t>(((x + 8 * f) * 200 / kWidth + y * 40 / kHeight) +
                                                  texture[std::size_t{y} * kWidth + x]);
            const std::size_t luma = std::size_t{kWidth} * kHeight;
            for (std::uint32_t y = 0; y < kHeight / 2; ++y)
                for (std::uint32_t x = 0; x < kWidth; x += 2) {
                    // x steps over U and V pairs, so it is always even here. U runs from 96 to 158
                    // and shifts by 4 per frame; V depends on the row alone and runs from 160 down
                    // to 97.
                    b[luma + std::size_t{y} * kWidth + x] = static_cast<std::uint8_t>(96 + (x + 4 * f) % 64);
                    b[luma + std::size_t{y} * kWidth + x + 1] = static_cast<std::uint8_t>(160 - y % 64);
                }
            // Frames are appended in the order of the vector, so looping the file gives the same
            // sequence as indexing with i % kDistinct.
            out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
            frames.push_back(std::move(bytes));
        }
    }
};

// Made on the first call and shared by both benchmarks. Each calls it before its timed loop, which
// keeps generating and writing the frames out of the figures.
const Input& input() {
    static const Input in;
    return in;
}

// Carries the CLI's result over to the encoder benchmark. It stays 0 when the CLI benchmark has
// not run, for example when filtered out, and the ratio is then left out.
double cli_fps = 0;

void ffmpeg_cli(benchmark::State& state) {
    const auto& in = input();
    const auto out = in.dir / "cli.mp4";
    double fps = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // ffmpeg applies options to the next file named, so the size, rate and loop count must
        // precede -i and the encoder settings must follow it. -stream_loop counts repeats after
        // the first pass: 600 / 30 - 1 = 19 gives 20 passes. The size and rate are spelled out
        // here and must match the constants and the sample times below.
        const int rc = run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "rawvideo",
                            "-pix_fmt", "nv12", "-s", "1920x1080", "-r", "30", "-stream_loop",
                            std::to_string(kFrames / kDistinct - 1), "-i", in.raw.string(), "-c:v", "libx264", "-b:v",
                            "30M", "-preset", "veryfast", "-tune", "zerolatency", "-x264-params", "force-cfr=0",
                            "-pix_fmt", "nv12", "-force_key_frames", "expr:gte(t,n_forced*2)", "-movflags",
                            "frag_keyframe+empty_moov", "-flush_packets", "1", out.string()});
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (rc != 0) state.SkipWithError("ffmpeg failed");
        fps = kFrames / secs;
    }
    cli_fps = fps;
    state.counters["fps"] = fps;
}

void encoder(benchmark::State& state) {
    const auto& in = input();
    double fps = 0;
    for (auto _ : state) {
        // The clock also covers creating the encoder and finishing the file, as the CLI's time
        // includes starting the process and closing its output.
        const auto start = std::chrono::steady_clock::now();
        quenda::encode::EncoderOptions options;
        options.path = in.dir / "encoder.mp4";
        options.video = true;
        options.fragmented = true;
        options.quality_level = 2;
        auto e = quenda::encode::create_encoder(options);
        if (!e) {
            state.SkipWithError(e.error().detailed().c_str());
            return;
        }
        for (int i = 0; i < kFrames; ++i) {
            // Times are i / 30 seconds: sample 45 reuses buffer 15 and is shown at 1.5 s.
            const auto sample = std::make_shared<Nv12Frame>(in.frames[i % kDistinct], quenda::time::Time{i, 30});
            if (auto st = (*e)->send_video_sample(sample); !st) {
                state.SkipWithError(st.error().detailed().c_str());
                return;
            }
        }
        // Kept inside the timing so that work still pending after the last send is counted.
        if (auto st = (*e)->finish(); !st) {
            state.SkipWithError(st.error().detailed().c_str());
            return;
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        fps = kFrames / secs;
    }
    state.counters["fps"] = fps;
    // Above 1 means that the encoder was faster than the CLI.
    if (cli_fps > 0) state.counters["ratio_to_cli"] = fps / cli_fps;
}

}  // namespace

// Registered in this order so that the CLI's figure is there for the ratio.
BENCHMARK(ffmpeg_cli)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(encoder)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
