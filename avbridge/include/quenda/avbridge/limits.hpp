#pragma once

#include <cstdint>

namespace quenda::avbridge {

// FFmpeg's own guards for decoding untrusted files: no picture above 8192 × 8192 pixels and
// no audio frame above 2^20 samples is allocated. open_input applies them to the decoders
// it runs while reading stream information; decoders of the program set them too.
inline constexpr std::int64_t kMaxDecodePixels = std::int64_t{8192} * 8192;
inline constexpr std::int64_t kMaxDecodeSamples = std::int64_t{1} << 20;

}  // namespace quenda::avbridge
