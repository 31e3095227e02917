#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include <quenda/base/error.hpp>

namespace quenda::muxer {

struct MuxInput {
    std::filesystem::path path;
    // Seconds into the file that become time 0 of the output; 0 or more.
    double start_offset = 0;
    // How long the source lasts from the file's start (seconds), where the project knows it (a
    // recording's media duration): a video's picture ends there, whatever the file holds after
    // it. Absent (or not after the offset), the picture ends where the file does.
    std::optional<double> duration = std::nullopt;
};

// Receives the progress fraction; an error (nobody listens any more) stops the muxing.
using ProgressSender = std::function<base::Status(float)>;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct MuxOptions {
    // Its extension chooses the container.
    std::filesystem::path output_path;
    // When 0 or more: the output, created by the caller (who keeps this descriptor), written
    // through it; `output_path` then only names it.
    int output_fd = -1;
    std::optional<MuxInput> audio;
    std::optional<MuxInput> video;
    ProgressSender progress;
    bool prefers_hardware_encoder = false;
    // The monotonic clock that paces progress reports; the steady clock when empty.
    Clock clock;
};

// Decodes the audio of one file and the video of another, each from its own start offset,
// and encodes them into one new file, interleaved by time. Runs on the calling thread; on
// failure the output is left unfinished.
base::Status mux(MuxOptions options);

}  // namespace quenda::muxer
