#pragma once

#include <quenda/base/error.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quenda::vad::testing {

// Samples of a mono WAV file (16-bit PCM or 32-bit float) and its rate.
struct Wav {
    int sample_rate = 0;
    std::vector<float> samples;
};
base::Result<Wav> read_wav(const std::filesystem::path& path);

// Speech for the text: espeak-ng writes it, sox turns it into 16 kHz mono 16-bit PCM, and
// the file is read back. `work_dir` holds the intermediate files.
base::Result<std::vector<float>> speak(const std::string& text, const std::filesystem::path& work_dir);

// The first and last samples whose magnitude exceeds the threshold.
struct Extent {
    std::size_t first = 0;
    std::size_t last = 0;
};
std::optional<Extent> audible_extent(std::span<const float> samples, float threshold);

}  // namespace quenda::vad::testing
