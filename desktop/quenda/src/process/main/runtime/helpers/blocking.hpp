#pragma once

// Work that holds a thread for long, run by its callers on the runtime's blocking pool
// (hashing a whole file is in file_hash.hpp).

#include <quenda/base/error.hpp>
#include <quenda/rt/broadcast.hpp>
#include <quenda/transcribe/transcriber.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quenda::process::main::runtime::helpers {

// The two model files a transcriber loads.
struct TranscriberSettings {
    std::filesystem::path whisper_model_path;
    std::filesystem::path silero_vad_model_path;
};

// Decodes the media's audio as 16 kHz mono and transcribes it. Progress fractions go to
// `progress` (dropped while nobody listens); the run stops early once `abort` is set.
// Fails with "Failed to create decoder", "Failed to create transcriber" or "Failed to
// process", each with its cause.
base::Result<std::vector<transcribe::TranscribedSegment>> transcribe_media_blocking(
    std::filesystem::path media_path, TranscriberSettings settings, rt::broadcast::Sender<float> progress,
    std::shared_ptr<std::atomic<bool>> abort);

}  // namespace quenda::process::main::runtime::helpers
