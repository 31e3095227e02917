#pragma once

// Reads the countdown sounds' WAV bytes: a RIFF file of 32-bit float samples (format tag 3)
// on one channel. Chunks other than "fmt " and "data" are skipped.

#include <quenda/base/error.hpp>

#include <cstdint>
#include <span>
#include <vector>

namespace quenda::process::main::runtime::actors::sound_effect {

struct DecodedSound {
    std::uint32_t sample_rate = 0;
    std::vector<float> samples;
};

[[nodiscard]] base::Result<DecodedSound> decode_wav(std::span<const std::uint8_t> bytes);

}  // namespace quenda::process::main::runtime::actors::sound_effect
