#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include <quenda/base/error.hpp>

namespace quenda::waveform {

struct WaveformRequest {
    std::filesystem::path path;
    // Points per second of audio.
    float pps = 100;
    // Scale the audio so that its loudest value reaches full scale.
    bool normalize = false;
};

// Two bytes per point, lower then upper: the lowest and highest value of the point's stretch
// of audio (decoded in mono at 16 kHz), bent by a cubic curve that lifts quiet passages.
// A byte b stands for b / 127.5 - 1.
base::Result<std::vector<std::uint8_t>> generate_waveform(const WaveformRequest& request);

}  // namespace quenda::waveform
