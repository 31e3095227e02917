// 600 synthetic 1920×1080 YUYV frames (ten distinct ones, cycled) converted to NV12:
//  - ffmpeg_cli: `ffmpeg -f rawvideo -pix_fmt yuyv422 -s 1920x1080 -i FRAMES -pix_fmt nv12
//    -f null -`, the ten frames read 60 times over (-stream_loop), and
//  - camera_session: the camera session's frame writer converting each frame into a buffer
//    of a shared-memory pool,
// both in frames per second, the best of three runs each (the machine is shared); the
// session's run also reports its ratio to the CLI's.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <quenda/shared_pool/producer.hpp>

#include "camera/camera_session.hpp"
#include "run_program.hpp"
#include "scratch_dir.hpp"

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::uint32_t kRow = kWidth * 2;
constexpr int kDistinct = 10;
constexpr int kFrames = 600;

using quenda::bench::run_program;

// A moving diagonal ramp of luma with slowly changing chroma, one frame per offset.
std::vector<std::uint8_t> yuyv_frame(int n) {
    std::vector<std::uint8_t> frame(std::size_t{kRow} * kHeight);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        auto* row = frame.data() + std::size_t{kRow} * y;
        for (std::uint32_t x = 0; x < kWidth; x += 2) {
            row[x * 2] = static_cast<std::uint8_t>(x + y + n * 7);
            row[x * 2 + 1] = static_cast<std::uint8_t>(64 + (y + n) % 128);
            row[x * 2 + 2] = static_cast<std::uint8_t>(x + 1 + y + n * 7);
            row[x * 2 + 3] = static_cast<std::uint8_t>(192 - (x + n) % 128);
        }
    }
    return frame;
}

struct Input {
    quenda::bench::ScratchDir dir;
    std::filesystem::path file = dir / "frames_1080p.yuyv";
    std::vector<std::vector<std::uint8_t>> frames;
    Input() {
        std::ofstream out(file, std::ios::binary);
        for (int n = 0; n < kDistinct; ++n) {
            frames.push_back(yuyv_frame(n));
            out.write(reinterpret_cast<const char*>(frames.back().data()), static_cast<std::streamsize>(frames.back().size()));
        }
        if (!out) throw std::runtime_error("cannot write the frames");
    }
};

const Input& input() {
    static const Input in;
    return in;
}

double cli_fps = 0;

void ffmpeg_cli(benchmark::State& state) {
    const auto& file = input().file;
    double fps = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int rc = run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-stream_loop",
                                    std::to_string(kFrames / kDistinct - 1), "-f", "rawvideo", "-pix_fmt", "yuyv422",
                                    "-s", "1920x1080", "-i", file.string(), "-pix_fmt", "nv12", "-f", "null", "-"});
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (rc != 0) state.SkipWithError("ffmpeg failed");
        fps = std::max(fps, kFrames / secs);
    }
    cli_fps = fps;
    state.counters["fps"] = fps;
}

void camera_session(benchmark::State& state) {
    const auto& frames = input().frames;
    // The pool's consumer lock files go to a runtime folder of the run's own, removed with it.
    const auto runtime_dir = input().dir / "run";
    std::filesystem::create_directories(runtime_dir);
    ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    auto pool = quenda::shared_pool::SharedMemoryProducerPool::create(
        {.reuse_delay_ms = 0, .scope = "benchcamera" + std::to_string(::getpid())});
    const quenda::capture::camera::CameraConfiguration native{0x56595559, kWidth, kHeight, 30};  // "YUYV"
    auto writer = quenda::capture::camera::FrameWriter::create(native, kRow, quenda::sample::VideoSampleFormat::NV12, pool);
    if (!writer) {
        state.SkipWithError(writer.error().detailed().c_str());
        return;
    }
    double fps = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int n = 0; n < kFrames; ++n) {
            auto sample = writer->write({frames[n % kDistinct], static_cast<std::uint64_t>(n) * 33'333'333});
            if (!sample) {
                state.SkipWithError(sample.error().detailed().c_str());
                return;
            }
            benchmark::DoNotOptimize((*sample)->width());
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        fps = std::max(fps, kFrames / secs);
    }
    state.counters["fps"] = fps;
    if (cli_fps > 0) state.counters["ratio_to_cli"] = fps / cli_fps;
}

}  // namespace

// Registered in this order so that the CLI's figure is there for the ratio.
BENCHMARK(ffmpeg_cli)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(camera_session)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
