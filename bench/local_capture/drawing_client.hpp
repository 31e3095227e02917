#pragma once

// The drawing client of the recording benchmark: a separate process on the benchmark's X
// server and sound server that redraws the first 1920×1080 monitor 60 times a second, stamps
// each frame's number into it as blocks, and once a second shows a white frame and plays a
// 10 ms click into the null sink. It logs every frame's and click's instant on the monotonic
// clock in a file read back with `read_drawing_log`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>


namespace quenda::bench::local_capture {

inline constexpr std::uint32_t kWidth = 1920;
inline constexpr std::uint32_t kHeight = 1080;
inline constexpr int kFramesPerSecond = 60;
inline constexpr const char* kSinkName = "bench_sink";
inline constexpr const char* kMicrophoneName = "bench_mic";

// The stamp: bit i of the frame number as block i of the first row (white for one), its
// complement in the second row below, so that a misread frame is told apart.
inline constexpr int kStampBits = 16;
inline constexpr std::uint32_t kStampBlock = 96;

// Whether frame `number` is a flash (all white but for the stamp), and which one.
inline bool is_flash(std::int64_t number) { return number > 0 && number % kFramesPerSecond == 0; }

struct DrawingLog {
    // Frame number → monotonic nanoseconds once the server had drawn it.
    std::vector<std::int64_t> frame_ns;
    // Flash index k (frame k·60) → monotonic nanoseconds at which its click starts to play,
    // by the latency the sound server reported; absent when no click went out for it.
    std::vector<std::optional<std::int64_t>> click_ns;
};

// The client's main: argv = {program, "draw", log path}. Writes a line on its standard output
// once it draws, its sound playing; runs until SIGTERM.
int run_drawing_client(int argc, char** argv);

std::optional<DrawingLog> read_drawing_log(const std::filesystem::path& path);

}  // namespace quenda::bench::local_capture
