#pragma once

// The decoding benchmarks' common input and yardstick: a 60-second 1920x1080 30 fps H.264
// clip generated once per program, and the ffmpeg CLI decoding it to RGBA on one thread.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "run_program.hpp"
#include "scratch_dir.hpp"

namespace quenda::bench {

inline constexpr int kClipSeconds = 60;
inline constexpr int kClipFps = 30;
inline constexpr int kClipFrames = kClipSeconds * kClipFps;

// Made on first use in a temporary folder that goes when the program ends.
inline const std::filesystem::path& h264_1080p30_clip() {
    struct Clip {
        ScratchDir dir;
        std::filesystem::path file = dir / "input_1080p30.mp4";
        Clip() {
            const int rc = run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                                        "-i",
                                        "testsrc2=size=1920x1080:rate=" + std::to_string(kClipFps) +
                                            ":duration=" + std::to_string(kClipSeconds),
                                        "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", file.string()});
            if (rc != 0) throw std::runtime_error("ffmpeg could not make the input");
        }
    };
    static const Clip clip;
    return clip.file;
}

// Frames per second of `ffmpeg -threads 1 -i FILE -pix_fmt rgba -f null -` over the clip,
// or nothing when ffmpeg fails.
inline std::optional<double> ffmpeg_cli_decode_fps() {
    const auto start = std::chrono::steady_clock::now();
    const int rc = run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-threads", "1", "-i",
                                h264_1080p30_clip().string(), "-pix_fmt", "rgba", "-f", "null", "-"});
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) return std::nullopt;
    return kClipFrames / secs;
}

// The reference benchmark both decoding benchmarks run first: the command line's decode of the
// clip, its rate kept in `cli_fps` for their ratios.
inline double cli_fps = 0;

inline void ffmpeg_cli(benchmark::State& state) {
    h264_1080p30_clip();  // made before the clock starts
    double fps = 0;
    for (auto _ : state) {
        const auto measured = ffmpeg_cli_decode_fps();
        if (!measured) state.SkipWithError("ffmpeg failed");
        fps = measured.value_or(0);
    }
    cli_fps = fps;
    state.counters["fps"] = fps;
}

}  // namespace quenda::bench
