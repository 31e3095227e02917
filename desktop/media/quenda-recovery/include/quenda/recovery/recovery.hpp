#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include <quenda/base/error.hpp>

namespace quenda::recovery {

// Receives a progress value; fails when nobody listens any more (recovery ignores that).
using ProgressSender = std::function<base::Status(float)>;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct RecoveryArgs {
    // The damaged recording; never modified.
    std::filesystem::path input_path;
    // The file to write; its extension chooses the container, so it carries the input's.
    std::filesystem::path output_path;
    // Optional: the copied fraction, at most one value per half second of work.
    ProgressSender progress;
    // The monotonic clock that paces progress; the steady clock when empty.
    Clock clock;
};

// Copies the one stream of an unfinished MP4, MOV or WAV recording packet by packet into a
// complete file of the same container, and returns the duration of what was copied in
// seconds; a recording with no whole packet fails with "No packets found". Blocks the
// calling thread until done.
base::Result<double> recover_file(RecoveryArgs args);

}  // namespace quenda::recovery
