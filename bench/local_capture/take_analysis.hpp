#pragma once

// Reading a recorded take back: the frame numbers stamped in a video file with their
// presentation times, the clicks in an audio file, and the figures drawn from them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "drawing_client.hpp"

namespace quenda::bench::local_capture {

struct RecordedFrame {
    double time = 0;           // presentation time in the file, seconds
    std::int64_t number = -1;  // the stamp, -1 when unreadable
    bool white = false;        // a flash
};

// Every frame of the file's first video stream in presentation order; empty on failure.
std::vector<RecordedFrame> read_video(const std::filesystem::path& file);

// The onsets (seconds in the file) of the clicks in a WAV file: where the level rises after
// a quiet gap. Empty on failure.
std::vector<double> read_click_onsets(const std::filesystem::path& wav);

struct FrameFigures {
    std::int64_t first = -1;          // first and last stamp recorded
    std::int64_t last = -1;
    std::int64_t drawn = 0;           // numbers drawn from first to last
    std::int64_t missing = 0;         // of those, not in the file
    std::int64_t missing_late = 0;    // lost where the recorded frames are more than 1.5 periods apart
    std::int64_t missing_paced = 0;   // lost while frames came at their period (capture beat against drawing)
    std::int64_t repeated = 0;        // frames holding the number of the frame before
    std::int64_t unreadable = 0;
    double jitter_p99_ms = 0;         // p99 of |interval − 1/60 s|
    double jitter_max_ms = 0;
    double longest_gap_ms = 0;
    [[nodiscard]] double dropped_percent() const { return drawn > 0 ? 100.0 * double(missing) / double(drawn) : 0; }
};

FrameFigures frame_figures(const std::vector<RecordedFrame>& frames);

struct DrawingFigures {
    std::int64_t frames = 0;
    double deviation_p99_ms = 0;  // p99 of |interval − 1/60 s| between drawn frames
    std::int64_t late = 0;        // frames drawn more than half a period after their due time
};

// How regularly the client drew frames `first` to `last`.
DrawingFigures drawing_figures(const DrawingLog& log, std::int64_t first, std::int64_t last);

struct SyncFigures {
    int pairs = 0;          // flashes recorded with their click found
    int flashes_lost = 0;   // flashes whose white frame is not in the file
    int clicks_lost = 0;    // clicks not found near where their flash says
    double largest_ms = 0;  // largest |error|
    double mean_ms = 0;     // mean signed error (click later than it should be: positive)
};

// Each flash and its click on the take's time line (file time minus the file's offset), the
// difference compared with the one the drawing client logged.
SyncFigures sync_figures(const std::vector<RecordedFrame>& frames, double video_offset,
                         const std::vector<double>& click_onsets, double audio_offset, const DrawingLog& log);

}  // namespace quenda::bench::local_capture
