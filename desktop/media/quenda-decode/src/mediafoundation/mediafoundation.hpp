#pragma once

#include <memory>

#include <quenda/decode/decoder.hpp>

namespace quenda::decode::mediafoundation {

// The platform decoder for recordings (MP4 and MOV): video only, NV12 or BGRA at an
// optional even target size, times in 100-nanosecond units.
base::Result<std::unique_ptr<Decoder>> open_media_foundation_decoder(DecoderOptions options);

}  // namespace quenda::decode::mediafoundation
