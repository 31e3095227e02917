#pragma once

#include <cstdint>

namespace quenda::avbridge {

// How a video's values become colours: FFmpeg's AVColorSpace, AVColorRange,
// AVColorPrimaries and AVColorTransferCharacteristic values (2 and 0 are "unspecified").
struct ColorDescription {
    int matrix = 2;
    int range = 0;
    int primaries = 2;
    int transfer = 2;

    // BT.601 in limited range (SMPTE 170M): what the program's own YUV pictures are.
    static ColorDescription bt601_limited();

    bool operator==(const ColorDescription&) const = default;
};

// The matrix families a YUV picture is turned into RGB with.
enum class YuvMatrix : std::uint8_t { Bt601, Bt709, Bt2020 };

// The matrix to read a picture of this description with: its tagged matrix, else the
// common rule for untagged video (BT.601 below 720 lines, BT.709 from 720).
YuvMatrix yuv_matrix(const ColorDescription& description, std::uint32_t height);
// Whether its values use the full 0-255 range (tagged so, or a full-range "J" format).
bool is_full_range(const ColorDescription& description, int raw_pixel_format);

}  // namespace quenda::avbridge
